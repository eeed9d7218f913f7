// The configuration file on any bytes, read as the door reads it at start-up
// (lines 1-5, then the drop file of the BBS type that line 1 names, from the
// directory of line 2) and as the daily test reads it (lines 2, 6 and 8,
// then the copy of TRIBBS.SYS from the directory of line 2).
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daily_test/daily_test.h"
#include "door/session.h"
#include "fuzz/fuzz_target.h"
#include "machine/testing.h"

namespace {

constexpr const char* config_name = "KELV.CFG";

// A caller's TRIBBS.SYS in the root, for a configuration that names it.
void write_tribbs_sys()
{
    static const std::string lines = dos_lines({"1", "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x",
                                                "01/02/70", "1", "0", "0", "x", "x", "N", "x", "x", "JD"});
    write_file(fuzz_dir() + "/TRIBBS.SYS", lines);
}

bool fits(const char* field, size_t size)
{
    return strnlen(field, size) < size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        write_tribbs_sys();
        ready = true;
    }
    fuzz_write(config_name, data, size);
    machine_test_reset({{"KELV_DRIVE_C", fuzz_dir().c_str()}});
    std::filesystem::current_path(fuzz_dir());

    DailyConfig config;
    fuzz_check(daily_config_read(config_name, config), "the file opens");
    fuzz_check(fits(config.node_dir, sizeof config.node_dir) && fits(config.node1_dir, sizeof config.node1_dir),
               "the daily test's paths fit their fields");

    door_session = door_session_defaults();
    std::string program = "kelv", file = config_name;
    std::vector<char*> argv = {program.data(), file.data(), nullptr};
    int status = machine_test_run([&] { door_init(2, argv.data()); });
    fuzz_check(status == -1 || status == 1, "the door starts or stops with status 1");
    for (const char* field :
         {door_session.dropfile_dir, door_session.bbs_name, door_session.sysop_name, door_session.caller_name})
        fuzz_check(fits(field, door_text_size), "a text of the session fits its field");

    status = machine_test_run([] { load_caller_data(config_name); });
    fuzz_check(status == -1 || status == 0, "the caller's data loads, or the outcome ends the door with status 0");
    fuzz_check(fits(daily_test.node1_dir, sizeof daily_test.node1_dir) &&
                   fits(daily_test.user_name, sizeof daily_test.user_name) &&
                   fits(daily_test.birth_date, sizeof daily_test.birth_date),
               "the daily test's texts fit their fields");
    std::filesystem::remove(fuzz_dir() + "/kelv.log");
    return 0;
}
