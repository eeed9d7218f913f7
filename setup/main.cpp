// kelvcfg: the sysop's setup utility for the door's configuration file.
#include <cstring>

#include "machine/machine.h"
#include "machine/program.h"
#include "machine/runtime.h"
#include "setup/banner.h"
#include "setup/menu.h"
#include "setup/settings.h"

namespace {

const char usage[] = "usage: kelvcfg [CONFIG]\n"
                     "       kelvcfg --help | --version\n"
                     "The full-screen setup utility of the door's configuration file CONFIG\n"
                     "(default Kelv.cfg in the current directory, made with defaults when it\n"
                     "is missing), on a terminal of at least 80 x 25. A letter opens its field;\n"
                     "Enter alone keeps the value; Esc does nothing (Backspace erases what was\n"
                     "typed). G writes the file and opens another; X writes it and leaves.\n";

}  // namespace

int dos_main(int argc, char** argv)
{
    // Options are answered before the keyboard test, so --help works without a terminal too.
    if (tool_answered_standard_option(argc, argv, "kelvcfg", usage))
        return 0;
    if (argc > 1 && tool_refused_option(argv[1], "kelvcfg"))
        return tool_status_usage;
    if (!machine_has_keyboard()) {
        dos_printf("kelvcfg needs a terminal: run it on the sysop's console.\n");
        return 1;
    }
    // The field also holds the terminating zero, so a name of exactly its size is already too
    // long. setup_copy_field would cut it without a word, and another file would be opened.
    if (argc > 1 && std::strlen(argv[1]) >= sizeof setup_settings.config_file) {
        dos_printf("kelvcfg: the file name %s is longer than %zu characters.\n", argv[1],
                   sizeof setup_settings.config_file - 1);
        return 1;
    }
    // The default file, the banner, and one second to read it.
    setup_copy_field(setup_settings.config_file, sizeof setup_settings.config_file, "Kelv.cfg");
    setup_show_banner();
    dos_delay(1000);
    // The header, the file loaded or created, the menu until X.
    setup_draw_header();
    // A named file replaces the default set above; its length has been checked by now.
    if (argc > 1)
        setup_copy_field(setup_settings.config_file, sizeof setup_settings.config_file, argv[1]);
    // When the file cannot be opened, this fills in the defaults and tries to write them under the
    // same name.
    setup_read_config(setup_settings.config_file);
    // Does not return: X in the menu ends the program with status 0.
    setup_menu();
}
