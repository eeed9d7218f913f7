// A call on a host line kept as it went, in the asciicast v2 format: one
// JSON header line (version 2, 80 x 25, the call's start in seconds since
// 1970, the title "Node N: CALLER"), then one line per event,
// [seconds, "o", text] for what the caller was sent and [seconds, "i", text]
// for what the caller typed, seconds of real time since the call's start.
// What was sent is the PC's CP437 as a utf8 line sends it; what was typed is
// the PC's CP437 as it received it, in UTF-8.
//
// The recording is written in pieces as the call goes, under a temporary name
// (".STAMP-N.PID.part") in a directory only the user may write; kept, it is
// renamed to STAMP-nodeN.cast (STAMP: YYYYMMDD-HHMMSS, the local time of the
// call's start; -2, -3... after a name taken already), and the oldest kept
// beyond the directory's limit are removed. A process that dies leaves only
// the temporary name, which the next recording in the directory removes.
// A recording that cannot be written is dropped with one line on standard
// error; the call goes on as it would without it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

constexpr int recording_keep_default = 200;
constexpr size_t recording_size_limit = size_t(4) << 20;
// The start of a call (the title's art) is kept up to this much of the
// limit; past the limit, the rest is the end of the call, and the header
// says which part was left out: "omitted": {"from": S, "to": S}.
constexpr size_t recording_head_budget = size_t(1) << 20;
// Written events wait at most this long in memory.
constexpr int64_t recording_write_interval_us = 100000;

struct RecordingSettings {
    std::string dir;                    // KELV_RECORD; empty: nothing is recorded
    bool keep_all = false;              // KELV_RECORD_ALL=1: every call kept, not only those the door hung up
    int keep = recording_keep_default;  // KELV_RECORD_KEEP: kept recordings in the directory at most
};

struct Recording;
struct RecordingDrop {
    void operator()(Recording* recording) const;  // removes what was written
};
using RecordingPtr = std::unique_ptr<Recording, RecordingDrop>;

// The directory may hold recordings: a directory of the user's that no one
// else may write. False with the reason otherwise.
bool recording_dir_usable(const std::string& dir, std::string& why);
// A call starts now (steady microseconds from clock, which tests replace);
// nullptr, with one line reported, when nothing can be recorded there.
RecordingPtr recording_open(const RecordingSettings& settings, int64_t (*clock)() = nullptr);
// The call's node and the caller's name (CP437), for the title and the
// file's name; until then, what the call sends and receives waits in memory.
void recording_name(Recording& recording, int node, const char* caller);
// A byte the PC sent to the caller; bytes the PC received from the caller.
void recording_sent(Recording& recording, uint8_t cp437);
void recording_typed(Recording& recording, const uint8_t* cp437, size_t count);
// The line's output has gone: what waits is written when it has waited long
// enough.
void recording_flush(Recording& recording);
// The call ended: kept under its name, or removed.
void recording_end(RecordingPtr recording, bool keep);
// The text as a JSON string, with its quotes; text is UTF-8.
std::string recording_json_string(const std::string& text);
