// The posting's reading of its template, kelv.msg, on any bytes: the whole
// posting runs on a small TriBBS tree, and the text it stores is one
// NUL-terminated text of CR-ended pieces of at most 255 characters, no line
// feed in it, within the 40000 bytes of the text buffer, pointed at by the
// one header it wrote.
#include <filesystem>
#include <string>

#include "bbsdata/datafile.h"
#include "bbsdata/posting.h"
#include "fuzz/fuzz_target.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "tests/support/tribbs_fixture.h"

namespace {

constexpr size_t text_buffer_size = 40000;
constexpr size_t piece_limit = 255;

const FixtureTree& tree()
{
    static const FixtureTree made = fixture_make_tree(fuzz_dir() + "/BBS", "C:\\BBS", fuzz_dir() + "/NODE1", 1,
                                                      {{"The Sysop", ""}, {"John Doe", ""}});
    return made;
}

// A run of the program on a machine just powered on, in the drive's root.
void power_on()
{
    std::filesystem::current_path(fuzz_dir());
    machine_test_reset({{"KELV_DRIVE_C", fuzz_dir().c_str()}});
    share_present = false;
    hold_lock = false;
    bbs_node_dir.clear();
    bbs_main_dir.clear();
}

// The program's end: its exit routines close what the posting left open.
void end_program()
{
    machine_test_run([] { dos_exit(0); });
    datafile_close_all();
}

bool stored_as_pieces(const std::string& text)
{
    if (text.empty() || text.size() > text_buffer_size || text.back() != '\0')
        return false;
    size_t piece = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        char c = text[i];
        if (c == '\0' || c == '\n')
            return false;
        piece = c == '\r' ? 0 : piece + 1;
        if (piece > piece_limit)
            return false;
    }
    return text.size() == 1 || text[text.size() - 2] == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const FixtureTree& bbs = tree();
    std::filesystem::remove(bbs.headers(1));
    std::filesystem::remove(bbs.texts(1));
    fuzz_write("kelv.msg", data, size);
    power_on();
    WarningMessage message{"C:\\NODE1", 1, "John Doe", "The Sysop"};
    int status = machine_test_run([&] { post_warning_message(message); });
    end_program();
    fuzz_check(status == -1, "the posting ends normally");

    fuzz_check(fixture_file_size(bbs.headers(1)) == int64_t(fixture_header_size), "one header");
    std::string header = fixture_record(bbs.headers(1), fixture_header_size, 1);
    std::string texts = read_file(bbs.texts(1));
    fuzz_check(fixture_i32(header, 295) == 0 && fixture_i32(header, 299) == int32_t(texts.size()),
               "the header points at the whole text file");
    fuzz_check(stored_as_pieces(texts), "the text is stored as CR-ended pieces and one NUL");
    return 0;
}
