#include <cstring>

#include "daily_test/daily_test.h"
#include "door/session.h"
#include "machine/program.h"
#include "machine/runtime.h"

int dos_main(int argc, char** argv)
{
    door_init(argc, argv);
    std::strcpy(door_session.program_title, "Kelvane 10.0");
    dos_srand(unsigned(dos_time()));
    // door_init has taken the name in capitals and knows it fits.
    std::strcpy(daily_test.config_file, argv[1]);
    load_caller_data(daily_test.config_file);
    show_title_screen();
    run_daily_test();
}
