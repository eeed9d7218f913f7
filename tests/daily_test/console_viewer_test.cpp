// The daily test watched by viewers of the console socket: what they see is
// the door's screen memory, and the sysop's keys they send work as local ones.
#include "tests/daily_test/daily_fixture.h"

#include "door/input.h"
#include "machine/board/console.h"
#include "machine/host/keys.h"
#include "machine/machine.h"
#include "machine/board/machine_state.h"
#include "tests/support/console_viewer.h"

namespace {

// Scan codes of keys that have no character; they are sent with character 0, as the BIOS reports
// such keys.
constexpr uint8_t scan_f7 = 0x41;
constexpr uint8_t scan_f10 = 0x44;
constexpr uint8_t scan_alt_d = 0x20;

// Door and viewer share one process, so nothing moves between them until the machine gets a turn.
// Tests therefore send the viewer's keys first, call machine_idle so that the machine takes them
// in, and only then run the door.
class ConsoleViewerTest : public DailyFixture {
protected:
    std::string path;
    TestViewer viewer;

    void SetUp() override
    {
        DailyFixture::SetUp();
        path = dir.path + "/console.sock";
        // Set after the base SetUp, which resets the machine, and before the socket is opened from
        // this path.
        machine.config.console_socket = path;
        std::string error;
        ASSERT_TRUE(console_open_socket(error)) << error;
        std::strcpy(door_session.caller_phone, "555-123-4567");
        std::strcpy(daily_test.birth_date, "01/02/70\n");
        std::strcpy(daily_test.node1_dir, empty_tribbs_dir().c_str());
        door_session.ansi_enabled = 1;
        door_session.minutes_allowed = 60;
        // The first colour sequence asks for bright yellow on blue, and the bytes above 127 check
        // that such characters reach the viewer unchanged.
        write_file("kelv.cop", "\x1b[0;1;33;44mTHE TITLE\x1b[0;37;40m\r\n\xC9\xCD\xCD\xBB\r\n");
        // Drawn after minutes_allowed is set, since the line shows the time left.
        door_status_line();
        ASSERT_TRUE(viewer_connect(viewer, path));
        machine_idle();
    }

    // Each test opens a socket of its own, so the console is released before the next one starts.
    void TearDown() override { console_release(); }

    // The door waits a moment, as it does after the script has run out.
    static void door_waits()
    {
        machine_idle();
        machine_idle();
    }

    // No F9 is scripted here, so the run ends with machine_test_keys_exhausted at the point where
    // the door wants a key and none is left. The screen then stays as the caller would see it.
    static int run_test()
    {
        machine_test_next_rand(0);  // the phone number test
        return machine_test_run([] {
            show_title_screen();
            run_daily_test();
        });
    }

    static void type_from(TestViewer& v, const std::string& text)
    {
        for (char c : text) {
            // The cast keeps characters above 127 from turning negative where char is signed.
            BiosKey key = key_for_character(uint8_t(c));
            viewer_send_key(v, key.scan, key.character);
        }
    }

    // Takes in what the door has sent, then compares each cell and the cursor with the door's own
    // screen, stopping at the first difference so that the message can name it.
    static ::testing::AssertionResult sees_the_screen(TestViewer& v)
    {
        viewer_take(v);
        if (!v.view.greeted)
            return ::testing::AssertionFailure() << "no hello";
        for (int row = 1; row <= video_rows; ++row)
            for (int col = 1; col <= video_columns; ++col) {
                // Rows and columns count from 1, and a cell is two bytes, character then
                // attribute. With 80 columns, row 2 column 1 is at (80 + 0) * 2 = 160.
                int at = ((row - 1) * video_columns + col - 1) * 2;
                if (v.view.screen[at] != machine_test_char(row, col) ||
                    v.view.screen[at + 1] != machine_test_attr(row, col))
                    return ::testing::AssertionFailure()
                        << "row " << row << " column " << col << ": viewer " << viewer_row_text(v, row) << "\n door   "
                        << machine_test_row_text(row);
            }
        // The viewer's cursor counts from 0, the door's from 1.
        if (v.view.cursor.row + 1 != machine_test_cursor_row() || v.view.cursor.col + 1 != machine_test_cursor_col())
            return ::testing::AssertionFailure() << "cursor";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(ConsoleViewerTest, TwoViewersSeeTheTitleAsTheDoorDrawsIt)
{
    TestViewer second;
    ASSERT_TRUE(viewer_connect(second, path));
    EXPECT_EQ(run_test(), machine_test_keys_exhausted);
    door_waits();
    ASSERT_NE(row_of("THE TITLE"), 0);
    ASSERT_NE(row_of("-=Hit-A-Key=-"), 0);
    EXPECT_TRUE(sees_the_screen(viewer));
    EXPECT_TRUE(sees_the_screen(second));
    // Byte 1 is the attribute of the top left cell: blue background 1 and bright yellow 14 give
    // 0x1E.
    EXPECT_EQ(viewer.view.screen[1], 0x1E) << "in its colours";
}

TEST_F(ConsoleViewerTest, TheViewerSeesTheQuizAndAnswersIt)
{
    // The blank answers the title's key prompt and the digits go to the phone question, where the
    // dash appears by itself after the third.
    type_from(viewer, " 555");
    machine_idle();
    EXPECT_EQ(run_test(), machine_test_keys_exhausted);
    door_waits();
    ASSERT_NE(row_of("Your Phone Number!!!!"), 0);
    ASSERT_NE(row_of("555-"), 0);
    EXPECT_TRUE(sees_the_screen(viewer));
}

TEST_F(ConsoleViewerTest, TheViewerChatsWithTheCaller)
{
    type_from(viewer, " ");
    // F10 comes after the blank that leaves the title, so chat opens over the quiz. It is not
    // closed, and the keys run out inside it.
    viewer_send_key(viewer, scan_f10, 0);
    type_from(viewer, "Hello from the sysop\r");
    machine_idle();
    EXPECT_EQ(run_test(), machine_test_keys_exhausted);
    door_waits();
    ASSERT_NE(row_of("[ Chat Mode ]"), 0);
    EXPECT_EQ(row_of("Hello from the sysop"), 1);
    EXPECT_TRUE(sees_the_screen(viewer));
}

TEST_F(ConsoleViewerTest, AfterTheViewersChatTheQuizIsBack)
{
    type_from(viewer, " ");
    viewer_send_key(viewer, scan_f10, 0);
    // Esc closes the chat, after which the quiz screen must be restored for door and viewer alike.
    type_from(viewer, "Hello\r\x1b");
    machine_idle();
    EXPECT_EQ(run_test(), machine_test_keys_exhausted);
    door_waits();
    EXPECT_EQ(row_of("[ Chat Mode ]"), 0);
    ASSERT_NE(row_of("Your Phone Number!!!!"), 0);
    EXPECT_TRUE(sees_the_screen(viewer));
}

TEST_F(ConsoleViewerTest, F7FromTheViewerGivesFiveMinutes)
{
    ASSERT_NE(row_of("Time Left:  60"), 0);
    viewer_send_key(viewer, scan_f7, 0);
    machine_idle();
    // F7 is handled inside door_getc and not returned as a key, so the call goes on waiting until
    // the keys run out. The limit goes from 60 to 65 minutes.
    EXPECT_EQ(machine_test_run([] { door_getc(); }), machine_test_keys_exhausted);
    door_waits();
    EXPECT_EQ(door_session.minutes_allowed, 65);
    viewer_take(viewer);
    EXPECT_NE(viewer_row_text(viewer, 25).find("Time Left:  65"), std::string::npos) << viewer_row_text(viewer, 25);
}

// From a viewer this key must not open a DOS shell: neither the screen nor the standard output may
// show its messages, and the one visible effect is a single bell.
TEST_F(ConsoleViewerTest, AltDFromTheViewerRingsTheBellAndChangesNothing)
{
    viewer_send_key(viewer, scan_alt_d, 0);
    machine_idle();
    EXPECT_EQ(machine_test_run([] { door_getc(); }), machine_test_keys_exhausted);
    door_waits();
    EXPECT_EQ(row_of("dropped to DOS"), 0);
    EXPECT_EQ(machine_test_stdout().find("Type EXIT"), std::string::npos);
    viewer_take(viewer);
    EXPECT_EQ(viewer.view.bells, 1u);
    EXPECT_TRUE(sees_the_screen(viewer));
}

}  // namespace
