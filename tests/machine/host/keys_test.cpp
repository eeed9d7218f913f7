/*
 * Feeds the decoder bytes as various terminals send them and compares the keys that come out with
 * BIOS key words. The feed and flush helpers wrap the decoder's two calls, and decode runs both on
 * a fresh decoder. Unfinished input stays in the KeyDecoder between feeds, so tests about split or
 * delayed input keep one decoder and call the helpers themselves. Flushing stands for the time-out
 * after which no more bytes are expected. The last tests check key_for_character without a
 * decoder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/host/keys.h"

namespace {

// Keys as the BIOS word: scan code high, character low.
using Pairs = std::vector<uint16_t>;

uint16_t pair_of(BiosKey k)
{
    // Scan 1Eh with character 61h gives 1E61h, the letter a; F10 has no character and gives 4400h.
    return uint16_t(k.scan << 8 | k.character);
}

Pairs pairs_of(const std::vector<BiosKey>& keys)
{
    Pairs pairs;
    for (BiosKey k : keys)
        pairs.push_back(pair_of(k));
    return pairs;
}

std::string describe(const Pairs& pairs)
{
    std::string text;
    // One word takes six characters, as in "1E61h ", and a terminator, so eight bytes are enough.
    char word[8];
    for (uint16_t p : pairs) {
        std::snprintf(word, sizeof word, "%04Xh ", p);
        text += word;
    }
    return text.empty() ? "(none)" : text;
}

// The length comes from the string, so a zero byte can be fed like any other. The result is empty
// while the decoder still waits for the rest of a sequence.
Pairs feed(KeyDecoder& decoder, const std::string& bytes)
{
    std::vector<BiosKey> out;
    key_decoder_feed(decoder, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
    return pairs_of(out);
}

// Ends the wait for more bytes: a lone ESC becomes the Esc key, while a sequence that was cut
// short gives nothing.
Pairs flush(KeyDecoder& decoder)
{
    std::vector<BiosKey> out;
    key_decoder_flush(decoder, out);
    return pairs_of(out);
}

// Fed whole, then timed out: what the BIOS buffer gets.
Pairs decode(const std::string& bytes)
{
    // An all-zero decoder is the empty starting state, so nothing carries over from one call to
    // the next.
    KeyDecoder decoder{};
    Pairs pairs = feed(decoder, bytes);
    for (uint16_t p : flush(decoder))
        pairs.push_back(p);
    return pairs;
}

// kbd_get_key's value for the pair: the character, or 256 + scan code.
int door_key_value(uint16_t pair)
{
    // F10 is 4400h: its low byte is 0, so the value is 256 + 68 = 324. Enter is 1C0Dh and gives
    // its character, 13.
    return (pair & 0xFF) ? (pair & 0xFF) : 256 + (pair >> 8);
}

struct SequenceCase {
    // A label for the failure message only; the decoder is not told which terminal is in use.
    const char* terminal;
    std::string bytes;
    uint16_t pair;
};

class KeySequence : public testing::TestWithParam<SequenceCase> { };

TEST_P(KeySequence, DecodesToOnePair)
{
    const SequenceCase& c = GetParam();
    Pairs pairs = decode(c.bytes);
    // Comparing whole vectors also catches a missing key or an extra one, not just a wrong one.
    EXPECT_EQ(pairs, Pairs{c.pair}) << c.terminal << ": " << describe(pairs);
}

// Modifiers on function and cursor keys are ignored, so Ctrl+F1 gives the same 3B00h as F1. A
// control character keeps its letter's scan code: 04h becomes 2004h, with D's 20h. Characters
// decoded from UTF-8 have scan code 0. Some literals are split, as in "\x1b" "d", because a hex
// escape swallows every hex digit that follows. ESC O and ESC [ count as Alt keys only when
// nothing more arrives, since both also open longer sequences.
const SequenceCase sequence_cases[] = {
    // Typed characters.
    {"any", "a", 0x1E61},
    {"any", "A", 0x1E41},
    {"any", "1", 0x0231},
    {"any", "0", 0x0B30},
    {"any", " ", 0x3920},
    {"any", "!", 0x0221},
    {"any", "~", 0x297E},
    {"any", "/", 0x352F},
    {"any", "?", 0x353F},
    {"any", "\\", 0x2B5C},
    {"any", "|", 0x2B7C},
    {"any", "\r", 0x1C0D},
    {"any", "\n", 0x1C0D},
    {"any", "\x7f", 0x0E08},
    {"any", "\b", 0x0E08},
    {"any", "\t", 0x0F09},
    {"any", "\x01", 0x1E01},
    {"any", "\x04", 0x2004},
    {"any", "\x03", 0x2E03},
    {"any", "\x1a", 0x2C1A},
    {"any", std::string(1, '\0'), 0x0300},
    // Function keys.
    {"xterm F1", "\x1bOP", 0x3B00},
    {"xterm F2", "\x1bOQ", 0x3C00},
    {"xterm F3", "\x1bOR", 0x3D00},
    {"xterm F4", "\x1bOS", 0x3E00},
    {"xterm F5", "\x1b[15~", 0x3F00},
    {"xterm F6", "\x1b[17~", 0x4000},
    {"xterm F7", "\x1b[18~", 0x4100},
    {"xterm F8", "\x1b[19~", 0x4200},
    {"xterm F9", "\x1b[20~", 0x4300},
    {"xterm F10", "\x1b[21~", 0x4400},
    {"xterm F11", "\x1b[23~", 0x8500},
    {"xterm F12", "\x1b[24~", 0x8600},
    {"rxvt F1", "\x1b[11~", 0x3B00},
    {"rxvt F4", "\x1b[14~", 0x3E00},
    {"linux F1", "\x1b[[A", 0x3B00},
    {"linux F5", "\x1b[[E", 0x3F00},
    {"linux F10", "\x1b[21~", 0x4400},
    {"xterm Ctrl+F1", "\x1b[1;5P", 0x3B00},
    {"xterm Shift+F10", "\x1b[21;2~", 0x4400},
    {"old xterm Shift+F1", "\x1bO2P", 0x3B00},
    // Editing and cursor keys.
    {"xterm Home", "\x1b[H", 0x4700},
    {"xterm End", "\x1b[F", 0x4F00},
    {"xterm app Home", "\x1bOH", 0x4700},
    {"xterm app End", "\x1bOF", 0x4F00},
    {"tmux Home", "\x1b[1~", 0x4700},
    {"tmux End", "\x1b[4~", 0x4F00},
    {"rxvt Home", "\x1b[7~", 0x4700},
    {"rxvt End", "\x1b[8~", 0x4F00},
    {"rxvt Shift+Home", "\x1b[7$", 0x4700},
    {"rxvt Ctrl+End", "\x1b[8^", 0x4F00},
    {"Insert", "\x1b[2~", 0x5200},
    {"Delete", "\x1b[3~", 0x5300},
    {"PgUp", "\x1b[5~", 0x4900},
    {"PgDn", "\x1b[6~", 0x5100},
    {"Up", "\x1b[A", 0x4800},
    {"Down", "\x1b[B", 0x5000},
    {"Right", "\x1b[C", 0x4D00},
    {"Left", "\x1b[D", 0x4B00},
    {"app Up", "\x1bOA", 0x4800},
    {"app Down", "\x1bOB", 0x5000},
    {"app Right", "\x1bOC", 0x4D00},
    {"app Left", "\x1bOD", 0x4B00},
    {"xterm Ctrl+Up", "\x1b[1;5A", 0x4800},
    {"xterm Shift+Alt+Left", "\x1b[1;4D", 0x4B00},
    {"xterm Ctrl+Home", "\x1b[1;5H", 0x4700},
    {"xterm Ctrl+PgDn", "\x1b[6;5~", 0x5100},
    {"rxvt Shift+Up", "\x1b[a", 0x4800},
    {"Shift+Tab", "\x1b[Z", 0x0F00},
    // Esc and Alt.
    {"Esc", "\x1b", 0x011B},
    {"Alt+D",
     "\x1b"
     "d",
     0x2000},
    {"Alt+Shift+D",
     "\x1b"
     "D",
     0x2000},
    {"Alt+X", "\x1bx", 0x2D00},
    {"Alt+1",
     "\x1b"
     "1",
     0x7800},
    {"Alt+9",
     "\x1b"
     "9",
     0x8000},
    {"Alt+0",
     "\x1b"
     "0",
     0x8100},
    {"Alt+-", "\x1b-", 0x8200},
    {"Alt+=", "\x1b=", 0x8300},
    {"Alt+O", "\x1bO", 0x1800},
    {"Alt+[", "\x1b[", 0x1A00},
    // UTF-8 to CP437.
    {"UTF-8 e acute", "\xc3\xa9", 0x0082},
    {"UTF-8 box corner", "\xe2\x94\x8c", 0x00DA},
    {"UTF-8 pound", "\xc2\xa3", 0x009C},
    {"UTF-8 full block", "\xe2\x96\x88", 0x00DB},
    {"UTF-8 no-break space", "\xc2\xa0", 0x00FF},
};

// The cases are numbered rather than named, because labels such as "xterm Ctrl+F1" hold characters
// that gtest names do not allow.
INSTANTIATE_TEST_SUITE_P(Terminals, KeySequence, testing::ValuesIn(sequence_cases));

TEST(KeyDecoder, DoorKeyValuesOfTheSysopKeys)
{
    struct Case {
        std::string bytes;
        int value;
    };
    // Keys without a character start at 256, clear of every character code: Alt-D is 2000h, so 256
    // + 32 = 288, and Home is 256 + 71 = 327.
    const Case cases[] = {
        {"\x1b[21~", 324},  // F10
        {"\x1b[H", 327},    // Home
        {"\x1b[1~", 327},
        {"\x1b"
         "d",
         288},              // Alt-D
        {"\x1b[17~", 320},  // F6
        {"\x1b[18~", 321},  // F7
        {"\x1b[20~", 323},  // F9
        {"\x1b[A", 328},    // cursor up
        {"\r", 13},
        {"\x7f", 8},
        {"\x1b", 27},
        {"0", 48},
        {"1", 49},
        {"2", 50},
        {"3", 51},
        {"4", 52},
        {"5", 53},
        {"6", 54},
        {"7", 55},
        {"8", 56},
        {"9", 57},
    };
    for (const Case& c : cases) {
        Pairs pairs = decode(c.bytes);
        // Must stop the test on failure, since pairs[0] is read next and the vector could be
        // empty.
        ASSERT_EQ(pairs.size(), 1u) << describe(pairs);
        EXPECT_EQ(door_key_value(pairs[0]), c.value) << describe(pairs);
    }
}

TEST(KeyDecoder, KeysInARowComeOutInOrder)
{
    // The last ESC directly follows F1's ESC O P, so that sequence has to be closed for ESC and d
    // to be read as Alt+D (2000h).
    Pairs pairs = decode("a\x1b[21~"
                         "b\x1bOP\x1b"
                         "d\r");
    EXPECT_EQ(pairs, (Pairs{0x1E61, 0x4400, 0x3062, 0x3B00, 0x2000, 0x1C0D})) << describe(pairs);
}

TEST(KeyDecoder, SequenceSplitAcrossFeedsWaitsForItsEnd)
{
    const std::string f10 = "\x1b[21~";
    // Cuts the five bytes at each inner position, 1 to 4. The first part must give nothing, and
    // the second must complete the key without a flush.
    for (size_t split = 1; split < f10.size(); ++split) {
        KeyDecoder decoder{};
        EXPECT_TRUE(feed(decoder, f10.substr(0, split)).empty()) << "split at " << split;
        Pairs pairs = feed(decoder, f10.substr(split));
        EXPECT_EQ(pairs, Pairs{0x4400}) << "split at " << split << ": " << describe(pairs);
        // Nothing may stay held, or it would be joined to the next key.
        EXPECT_EQ(decoder.count, 0u);
    }
}

TEST(KeyDecoder, Utf8SplitAcrossFeeds)
{
    KeyDecoder decoder{};
    EXPECT_TRUE(feed(decoder, "\xe2").empty());
    EXPECT_TRUE(feed(decoder, "\x95").empty());
    // The bytes E2 95 90 only make a character together; CP437 has it at CDh.
    EXPECT_EQ(feed(decoder, "\x90"), Pairs{0x00CD});  // U+2550, double horizontal
}

TEST(KeyDecoder, LoneEscStaysPendingUntilFlushed)
{
    KeyDecoder decoder{};
    EXPECT_TRUE(feed(decoder, "\x1b").empty());
    EXPECT_EQ(flush(decoder), Pairs{0x011B});
    // The first flush has used up the ESC, so a second one must not repeat it.
    EXPECT_TRUE(flush(decoder).empty());
}

// Without a flush in between, the decoder cannot know that time has passed, so a letter in a later
// feed still joins the pending ESC.
TEST(KeyDecoder, EscThenLetterInALaterFeedIsAlt)
{
    KeyDecoder decoder{};
    EXPECT_TRUE(feed(decoder, "\x1b").empty());
    EXPECT_EQ(feed(decoder, "d"), Pairs{0x2000});
}

TEST(KeyDecoder, EscBeforeAControlKeyIsEscThenThatKey)
{
    struct Case {
        std::string bytes;
        Pairs pairs;
    };
    // Enter, space, a second ESC and a character from outside ASCII do not combine with ESC into
    // an Alt key, so both keys must come out, Esc first.
    const Case cases[] = {
        {"\x1b\x1b", {0x011B, 0x011B}},
        {"\x1b\r", {0x011B, 0x1C0D}},
        {"\x1b ", {0x011B, 0x3920}},
        {"\x1b\xc3\xa9", {0x011B, 0x0082}},
    };
    for (const Case& c : cases) {
        Pairs pairs = decode(c.bytes);
        EXPECT_EQ(pairs, c.pairs) << describe(pairs);
    }
}

TEST(KeyDecoder, UnknownSequencesAreDroppedWhole)
{
    const std::string unknown[] = {
        "\x1b[99~",          // no such key number
        "\x1b[4294967307~",  // nor one that wraps round to 11 (F1) in 32 bits
        "\x1b[200~",         // paste start
        "\x1b[27;5;9~",      // modifyOtherKeys
        "\x1b[?1;2c",        // an answer to a query
        "\x1b[I",            // focus in
        "\x1b[[Z",           // not a console function key
        "\x1bOx",            // keypad in application mode
    };
    for (const std::string& bytes : unknown) {
        // The z shows where the sequence was taken to end. If it were dropped only in part,
        // leftovers such as "9~" would be typed ahead of it.
        Pairs pairs = decode(bytes + "z");
        EXPECT_EQ(pairs, Pairs{0x2C7A}) << describe(pairs);  // only the z that followed
    }
}

TEST(KeyDecoder, SequenceCutShortIsDroppedWhenNoMoreComes)
{
    // ESC [ alone is Alt+[, but once further bytes have followed it is a sequence, and the flush
    // drops it instead of typing its pieces.
    EXPECT_TRUE(decode("\x1b[1;5").empty());
    EXPECT_TRUE(decode("\x1b[[").empty());
    EXPECT_TRUE(decode("\x1bO2").empty());
}

TEST(KeyDecoder, BrokenSequenceGivesBackTheByteThatEndedIt)
{
    // A carriage return cannot belong to the sequence, so ESC [ 1 is discarded and Enter (1C0Dh)
    // still arrives.
    Pairs pairs = decode("\x1b[1\r");
    EXPECT_EQ(pairs, Pairs{0x1C0D}) << describe(pairs);
}

TEST(KeyDecoder, OverlongSequenceIsDroppedAndWhatFollowsIsTyped)
{
    // A hundred digits are more than a key sequence needs. None of them may be typed, nor the
    // closing ~, and only the x (2D78h) comes through.
    Pairs pairs = decode("\x1b[" + std::string(100, '1') + "~x");
    EXPECT_EQ(pairs, Pairs{0x2D78}) << describe(pairs);
}

TEST(KeyDecoder, BadUtf8IsDroppedWithoutLosingWhatFollows)
{
    struct Case {
        std::string bytes;
        Pairs pairs;
    };
    // The a after each bad sequence shows that decoding picks up again at once. In the "lead cut
    // short" case it is also the byte that reveals the error, and it must still be typed.
    const Case cases[] = {
        {"\xff"
         "a",
         {0x1E61}},  // never a UTF-8 byte
        {"\x80"
         "a",
         {0x1E61}},  // continuation without a lead
        {"\xc3"
         "a",
         {0x1E61}},  // lead cut short
        {"\xc0\xa1"
         "a",
         {0x1E61}},  // overlong form of '!'
        {"\xed\xa0\x80"
         "a",
         {0x1E61}},  // a surrogate
        {"\xe2\x82\xac"
         "a",
         {0x1E61}},  // the euro sign: no CP437 code
        {"\xf0\x9f\x98\x80"
         "a",
         {0x1E61}},        // an emoji
        {"\xe2\x94", {}},  // cut short at the end
    };
    for (const Case& c : cases) {
        Pairs pairs = decode(c.bytes);
        EXPECT_EQ(pairs, c.pairs) << describe(pairs);
    }
}

TEST(KeyForCharacter, PairsOfAPcKeyboard)
{
    struct Case {
        uint8_t character;
        uint16_t pair;
    };
    // Characters on one key share its scan code: '-' is 0C2Dh and '_' is 0C5Fh. Codes from 80h up
    // have no key here and get scan code 0.
    const Case cases[] = {
        {'a', 0x1E61},  {'z', 0x2C7A},  {'Z', 0x2C5A},  {'m', 0x326D},  {'q', 0x1071},  {'p', 0x1970},  {'1', 0x0231},
        {'9', 0x0A39},  {'0', 0x0B30},  {'-', 0x0C2D},  {'_', 0x0C5F},  {'=', 0x0D3D},  {'[', 0x1A5B},  {']', 0x1B5D},
        {';', 0x273B},  {'\'', 0x2827}, {'"', 0x2822},  {'`', 0x2960},  {',', 0x332C},  {'.', 0x342E},  {' ', 0x3920},
        {'@', 0x0340},  {'^', 0x075E},  {'*', 0x092A},  {'\r', 0x1C0D}, {'\b', 0x0E08}, {'\t', 0x0F09}, {0x1B, 0x011B},
        {0x04, 0x2004}, {0x11, 0x1011}, {0x1A, 0x2C1A}, {0x82, 0x0082}, {0xDA, 0x00DA}, {0xFF, 0x00FF},
    };
    for (const Case& c : cases) {
        uint16_t pair = pair_of(key_for_character(c.character));
        EXPECT_EQ(pair, c.pair) << "character " << int(c.character) << " gave " << describe({pair});
    }
}

TEST(KeyForCharacter, EveryPrintableCharacterKeepsItsCode)
{
    for (int c = 0x20; c < 0x7F; ++c) {
        BiosKey k = key_for_character(uint8_t(c));
        EXPECT_EQ(k.character, c);
        // Scan code 0 is what characters without a key get, so each code from 20h to 7Eh needs a
        // real one.
        EXPECT_NE(k.scan, 0) << "character " << c;
    }
}

}  // namespace
