// A drop-file reader of one format (KELV_FUZZ_BBS_TYPE) on any bytes: it
// fills the session with texts that fit their fields, or ends the program
// with its one-line start-up error.
#include <cstring>

#include "door/dropfile.h"
#include "door/session.h"
#include "fuzz/fuzz_target.h"
#include "machine/testing.h"

namespace {

struct DropfileName {
    const char* bbs_type;
    const char* file;
};

constexpr DropfileName dropfile_names[] = {
    {"GAP", "DOOR.SYS"},    {"PCB", "PCBOARD.SYS"},   {"SF", "SFDOORS.DAT"}, {"RBBS", "DORINFO1.DEF"},
    {"WC", "CALLINFO.BBS"}, {"TRIBBS", "TRIBBS.SYS"}, {"WWIV", "CHAIN.TXT"},
};
constexpr size_t pcboard_size = 128;  // PCBOARD.SYS; the rest of the input is USERS

const char* dropfile_name()
{
    // A type that isn't in the table gives null. The entry point checks for that before
    // write_dropfile uses the name.
    for (const DropfileName& name : dropfile_names)
        if (std::strcmp(name.bbs_type, KELV_FUZZ_BBS_TYPE) == 0)
            return name.file;
    return nullptr;
}

void write_dropfile(const uint8_t* data, size_t size)
{
    if (std::strcmp(KELV_FUZZ_BBS_TYPE, "PCB") != 0) {
        fuzz_write(dropfile_name(), data, size);
        return;
    }
    // PCB input is cut in two: 200 bytes give a PCBOARD.SYS of 128 and a USERS of 72, while 100
    // bytes give a PCBOARD.SYS of 100 and an empty USERS.
    size_t first = size < pcboard_size ? size : pcboard_size;
    fuzz_write("PCBOARD.SYS", data, first);
    fuzz_write("USERS", data + first, size - first);
}

bool fits(const char* field)
{
    // The search for the NUL ends at door_text_size, so a field without one gives that size and
    // fails instead of being read past its end.
    return strnlen(field, door_text_size) < size_t(door_text_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const DropfileReader reader = dropfile_reader(KELV_FUZZ_BBS_TYPE);
    fuzz_check(reader != nullptr && dropfile_name() != nullptr, "the format has a reader");
    write_dropfile(data, size);
    machine_test_reset({{"KELV_DRIVE_C", fuzz_dir().c_str()}});
    // The session is a global that outlives one input, so it starts from its defaults each time;
    // otherwise a text left by the input before could be the one checked below.
    door_session = door_session_defaults();
    // Drive C is the scratch directory, so the reader finds here the files just written.
    std::strcpy(door_session.dropfile_dir, "C:\\");
    int status = machine_test_run(reader);
    fuzz_check(status == -1 || status == 1, "the reader returns or stops with status 1");
    if (status == 1)
        fuzz_check(machine_test_stdout().rfind("\xFE ", 0) == 0, "a start-up error begins with the block");
    for (const char* field :
         {door_session.caller_name, door_session.caller_alias, door_session.caller_location, door_session.caller_phone})
        fuzz_check(fits(field), "a text of the session fits its field");
    return 0;
}
