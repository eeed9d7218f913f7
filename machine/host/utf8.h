// UTF-8: one character read from a byte sequence, one written.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t utf8_max_length = 4;

struct Utf8Step {
    size_t length;  // bytes taken; 0 when the bytes so far only begin a sequence
    char32_t c;
    bool valid;  // false: the bytes taken are one broken or overlong sequence
};

// The character that starts at p (n >= 1 bytes there; p[0] >= 80h).
Utf8Step utf8_next(const uint8_t* p, size_t n);
// The bytes of c into out; their number.
size_t utf8_encode(char32_t c, uint8_t out[utf8_max_length]);
