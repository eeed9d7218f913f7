// The replies a caller's terminal sends on its own, taken out of its keys.
#include <gtest/gtest.h>

#include <string>

#include "machine/host/terminal_replies.h"

namespace {

// The filter's clock counts microseconds.
constexpr int64_t ms = 1000;

std::string filtered(TerminalReplies& r, const std::string& bytes, int64_t now_us = 0)
{
    // Bytes held back by an earlier call may come out along with this input, so the output can be
    // longer than the input.
    std::string out(bytes.size() + terminal_reply_held_max, '\0');
    size_t n = terminal_replies_filter(r, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       reinterpret_cast<uint8_t*>(out.data()), now_us);
    out.resize(n);
    return out;
}

TEST(TerminalReplies, RepliesGoAndEverythingElsePassesAsItCame)
{
    struct Case {
        std::string in, out;
    };
    // Keys and queries share the ESC [ start with replies, so only the complete form decides. In
    // the row with three ESCs the first passes, the reply goes, and the last stays held because it
    // may begin another reply.
    const Case cases[] = {
        {"\x1b[3;3R", ""},
        {"\x1b[?1;1;5R", ""},  // the extended cursor report
        {"\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c", ""},
        {"\x1b[>0;95;0c", ""},
        {"\x1b[0n\x1b[3n", ""},
        {"a\x1b[1;1Rb", "ab"},
        {"\x1b[A\x1b[B\x1b[1~\x1b[24~\x1bOA\x1b[1;5D", "\x1b[A\x1b[B\x1b[1~\x1b[24~\x1bOA\x1b[1;5D"},
        {"\x1b[5n\x1b[c\x1b[2R\x1b[>1R", "\x1b[5n\x1b[c\x1b[2R\x1b[>1R"},  // no replies
        {"\x1b\x1b[2;2R\x1b", "\x1b"},
        {"\x1b[" + std::string(70, '1'), "\x1b[" + std::string(70, '1')},  // too long for a reply
    };
    for (const Case& c : cases) {
        TerminalReplies r{};
        EXPECT_EQ(filtered(r, c.in), c.out) << c.out;
    }
}

TEST(TerminalReplies, AReplySplitAcrossReadsIsHeldUntilItIsOneOrItsRestIsOverdue)
{
    TerminalReplies r{};
    uint8_t out[terminal_reply_held_max];
    EXPECT_EQ(filtered(r, "1\x1b[?6", 0), "1");
    // The rest comes 400 ms later, inside the 500 ms limit, so the joined reply disappears and
    // only "2" is left.
    EXPECT_EQ(filtered(r, "4;1c2", 400 * ms), "2");
    EXPECT_EQ(filtered(r, "\x1b[1", 1000 * ms), "");
    // Held since 1000 ms, the bytes are due at 1500 ms and not one millisecond earlier.
    EXPECT_EQ(terminal_replies_release_due(r, 1499 * ms, out), 0u);
    EXPECT_EQ(terminal_replies_release_due(r, 1500 * ms, out), 3u) << "a lone ESC or what follows it is a key";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "\x1b[1");
    // The start has already gone out as keys, so this tail no longer completes a reply and passes
    // too.
    EXPECT_EQ(filtered(r, ";1R3", 1600 * ms), ";1R3");
}

}  // namespace
