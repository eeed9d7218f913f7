// A program of the machine for the process tests of many nodes: posts the
// warning message as the door does after a failed test, with the inputs
// from its command line, and kelv.msg in the current directory.
#include <cstdlib>

#include "bbsdata/posting.h"
#include "machine/program.h"
#include "machine/runtime.h"

int dos_main(int argc, char** argv)
{
    if (argc != 5) {
        dos_printf("usage: posting_probe NODE1_DIR CONFERENCE CALLER SYSOP\n");
        return 2;
    }
    WarningMessage message{argv[1], int16_t(std::atoi(argv[2])), argv[3], argv[4]};
    post_warning_message(message);
    return 0;
}
