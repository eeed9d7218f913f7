// Decoding of the byte sequences that terminals send (xterm, tmux, the Linux
// console) into the (scan code, character) pairs a PC BIOS stores.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct BiosKey {
    uint8_t scan;
    uint8_t character;
};

struct KeyDecoder {
    uint8_t pending[32];
    size_t count;
};

// Emits every complete key. An Esc that may start a sequence stays pending.
void key_decoder_feed(KeyDecoder& decoder, const uint8_t* bytes, size_t count, std::vector<BiosKey>& out);
// No further byte came in time: what is pending is taken as typed (a lone Esc
// is the Esc key).
void key_decoder_flush(KeyDecoder& decoder, std::vector<BiosKey>& out);

// The pair a PC keyboard gives for a CP437 character typed as it is.
BiosKey key_for_character(uint8_t character);
