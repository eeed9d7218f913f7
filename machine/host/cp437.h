// Code page 437 and Unicode.
#pragma once
#include <cstdint>

// The glyph of every code 0-255 as the PC's character generator draws it.
char32_t cp437_to_unicode(uint8_t code);
// -1 when the character has no CP437 code.
int cp437_from_unicode(char32_t c);
