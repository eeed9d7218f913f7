/*
 * Checks how the program recognises the multitasker it runs under and how it gives up its time
 * slice there. Each environment is simulated by a machine setting, and a table lists the
 * interrupts expected for detection and for release. The interrupt log supplies the calls made, in
 * order, and the virtual clock shows whether a release let time pass. Release depends on the kind
 * that detection stored, so detection has to run first.
 */
#include "pc/multitask.h"

#include <gtest/gtest.h>

#include <vector>

#include "machine/testing.h"

namespace {

struct Call {
    uint8_t vector;
    uint16_t ax, bx, cx, dx;
    // Lets whole vectors of calls be compared, order included.
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c)
{
    // The vector is widened to int because a uint8_t would print as a character.
    return os << std::hex << "INT " << int(c.vector) << " AX=" << c.ax << " BX=" << c.bx << " CX=" << c.cx
              << " DX=" << c.dx;
}

std::vector<Call> calls_made()
{
    std::vector<Call> calls;
    for (const InterruptCall& c : machine_test_int_log())
        calls.push_back({c.vector, c.in.ax, c.in.bx, c.in.cx, c.in.dx});
    return calls;
}

// Registers a call does not use are expected to be zero, so a leftover value shows up as a
// difference.
const Call desqview_test{0x21, 0x2B01, 0, 0x4445, 0x5351};
const Call windows_test{0x2F, 0x1600, 0, 0, 0};
const Call version_query{0x21, 0x3000, 0, 0, 0};
const Call windows_release{0x2F, 0x1680, 0, 0, 0};

struct Environment {
    const char* setting;
    int16_t kind;
    std::vector<Call> detection;
    std::vector<Call> release;
    bool gives_time_back;  // the environment's clock moves on to its next tick
};

class MultitaskerTest : public ::testing::TestWithParam<Environment> {
protected:
    void SetUp() override
    {
        machine_test_reset({{"KELV_MULTITASKER", GetParam().setting}});
        // The kind is a global that outlives a test; without this, a detection that stored nothing
        // could pass on the last test's result.
        multitasker_kind = multitasker_none;
    }
};

TEST_P(MultitaskerTest, DetectsItsKindWithTheTestsBeforeIt)
{
    EXPECT_EQ(multitasker_detect(), GetParam().kind);
    EXPECT_EQ(multitasker_kind, GetParam().kind);
    // Detection stops at the first match: DESQview needs one call, Windows two, while "none" goes
    // through four.
    EXPECT_EQ(calls_made(), GetParam().detection);
}

TEST_P(MultitaskerTest, ReleasesTheWayTheEnvironmentExpects)
{
    // The calls made here are cleared from the log at the start of each pass.
    multitasker_detect();
    for (int pass = 0; pass < 2; ++pass) {
        // Each release starts from registers of its own, never from what the last one left.
        machine_test_clear_logs();
        int64_t before = machine_test_now_ms();
        // For "os2-21" and "host" no interrupt is logged, yet the clock must move on.
        multitasker_release();
        EXPECT_EQ(calls_made(), GetParam().release);
        int64_t waited = machine_test_now_ms() - before;
        if (GetParam().gives_time_back) {
            EXPECT_GT(waited, 0);
            EXPECT_LE(waited, 55);  // one tick of 18.2 per second
        } else {
            EXPECT_EQ(waited, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environments, MultitaskerTest,
    ::testing::Values(
        Environment{"none", multitasker_none, {desqview_test, windows_test, version_query, version_query}, {}, false},
        Environment{"desqview",
                    multitasker_desqview,
                    {desqview_test},
                    {{0x15, 0x101A, 0, 0, 0}, {0x15, 0x1000, 0, 0, 0}, {0x15, 0x1025, 0, 0, 0}},
                    true},
        Environment{"windows", multitasker_windows, {desqview_test, windows_test}, {windows_release}, true},
        Environment{
            "os2-20", multitasker_os2_20, {desqview_test, windows_test, version_query}, {windows_release}, true},
        Environment{
            "os2-21", multitasker_os2_21, {desqview_test, windows_test, version_query, version_query}, {}, true},
        Environment{"host", multitasker_host, {desqview_test, windows_test, version_query, version_query}, {}, true}),
    [](const ::testing::TestParamInfo<Environment>& info) {
        // Test names may hold only letters, digits and underscores, so "os2-20" becomes "os2_20".
        std::string name = info.param.setting;
        for (char& c : name)
            if (c == '-')
                c = '_';
        return name;
    });

}  // namespace
