// kelvcfg: the sysop's setup utility for the door's configuration file.
#include <cstring>

#include "machine/machine.h"
#include "machine/program.h"
#include "machine/runtime.h"
#include "setup/banner.h"
#include "setup/menu.h"
#include "setup/settings.h"

int dos_main(int argc, char** argv)
{
    if (!machine_has_keyboard()) {
        dos_printf("kelvcfg needs a terminal: run it on the sysop's console.\n");
        return 1;
    }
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
    if (argc > 1)
        setup_copy_field(setup_settings.config_file, sizeof setup_settings.config_file, argv[1]);
    setup_read_config(setup_settings.config_file);
    setup_menu();
}
