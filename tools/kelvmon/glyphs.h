// The door's CP437 as the sysop's terminal can show it: the glyphs
// themselves on a terminal of a UTF-8 locale, ASCII stand-ins on any other.
#pragma once
#include <cstdint>
#include <string>

// A printable ASCII stand-in for each CP437 code.
char ascii_stand_in(uint8_t code);
// The terminal takes UTF-8 when the locale of the environment says so.
bool locale_takes_utf8();
// Screen memory (character, attribute) with its characters as the terminal
// shows them: screen itself on UTF-8, else stand_ins filled in.
const uint8_t* shown_screen(bool utf8, const uint8_t* screen, uint8_t* stand_ins);
// CP437 text as the terminal shows it.
std::string shown_cp437(bool utf8, std::string text);
// UTF-8 text from a file as the terminal shows it: control characters and
// broken sequences as '?', on a terminal without UTF-8 the stand-ins of
// CP437's glyphs.
std::string shown_utf8(bool utf8, const std::string& text);
// UTF-8 text cut to the width, counted in characters; padded with spaces to
// it when asked.
std::string fitted(const std::string& text, int width, bool padded = false);
