/*
 * Takes one caller through the daily test: it answers the standard options, sets up the door
 * session, fills daily_test, then shows the title and asks the question. Control does not come
 * back from run_daily_test, which ends the program through test_outcome.
 */
#include <cstring>

#include "daily_test/daily_test.h"
#include "door/session.h"
#include "machine/program.h"
#include "machine/runtime.h"

namespace {

const char usage[] = "usage: kelv CONFIG [LOCAL | IRQ]\n"
                     "       kelv --help | --version\n"
                     "The door's daily security test, started by the BBS for a caller with the\n"
                     "name of the door's configuration file (made with kelvcfg). LOCAL logs on a\n"
                     "caller at the sysop's keyboard, tested against the caller in TRIBBS.SYS;\n"
                     "IRQ (1-15) is the serial port's non-standard interrupt line. The PC's\n"
                     "drives and lines are KELV_* settings in the environment: see kelv(1).\n";

}  // namespace

int dos_main(int argc, char** argv)
{
    // Both option checks come before door_init, so a call for help or a refused option starts no
    // door session.
    if (tool_answered_standard_option(argc, argv, "kelv", usage))
        return 0;
    if (argc > 1 && tool_refused_option(argv[1], "kelv"))
        return tool_status_usage;
    door_init(argc, argv);
    std::strcpy(door_session.program_title, "Kelvane 10.0");
    // Seeds the dos_rand draw by which run_daily_test picks its question.
    dos_srand(unsigned(dos_time()));
    // door_init has taken the name in capitals and knows it fits.
    std::strcpy(daily_test.config_file, argv[1]);
    load_caller_data(daily_test.config_file);
    show_title_screen();
    run_daily_test();
}
