// A call's recording played in kelvmon: the door's screen rebuilt from what
// the caller was sent by a terminal model of the caller's 80 x 25, at the
// call's own pace or faster, paused, or stepped from one of the caller's keys
// to the next; below it the keys the caller typed, with their times.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/host/keys.h"
#include "machine/host/screen_paint.h"
#include "tools/kelvmon/cast.h"

struct VTerm;
struct VTermScreen;

struct Replay {
    Cast cast;
    double speed = 1;
    bool paused = false;
    size_t next = 0;           // the events before it have been played
    double position = 0;       // seconds into the call at anchor_ms
    int64_t anchor_ms = 0;     // on the steady clock
    std::vector<size_t> keys;  // the events the caller typed
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    bool cursor_visible = true;
};

enum class ReplayKey { played, leave, back };

// The recording read, its model made and playing from its start; false with
// what is wrong in error when the file is not a recording.
bool replay_open(Replay& replay, const std::string& path, double speed, int64_t now_ms, std::string& error);
void replay_close(Replay& replay);
// Plays what is due by now; the milliseconds until the next event is due
// (-1: nothing more comes unless a key is pressed).
int replay_advance(Replay& replay, int64_t now_ms);
// Space pauses and resumes, Left and Right step to the caller's previous and
// next key, q leaves, Esc goes back (to where the replay was opened from).
ReplayKey replay_key(Replay& replay, const BiosKey& key, int64_t now_ms);
// The screen, the keys line and the status line.
void replay_draw(const Replay& replay, ScreenPaint& paint, bool utf8, int64_t now_ms);
