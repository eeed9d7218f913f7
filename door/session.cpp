#include "door/session.h"

#include <cstdlib>
#include <cstring>

#include "door/dropfile.h"
#include "door/output.h"
#include "door/session_read.h"
#include "door/status_line.h"
#include "machine/program.h"
#include "machine/runtime.h"
#include "pc/multitask.h"
#include "pc/serial.h"
#include "pc/video.h"

namespace {

int door_argc;
char** door_argv;

constexpr uint8_t blank_attribute = 7;  // light grey on black
constexpr int16_t irq_highest = 15;

void upper_case(char* text)
{
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z')
            *text = char(*text - 'a' + 'A');
}

void clear_screen()
{
    video_fill(1, 1, video_rows, video_columns, ' ', blank_attribute);
    video_cursor_move(1, 1);
}

// The name prompt of a local logon; a console without input ends the door
// instead of prompting for ever.
void local_logon()
{
    dos_printf("\xFE Local Logon\n");
    do {
        dos_printf("\xFE Please enter your name: ");
        if (!dos_gets(door_session.caller_name, sizeof door_session.caller_name)) {
            dos_printf("\n");
            startup_error("\xFE ERROR: No name entered on the console!\a\a\n");
        }
    } while (door_session.caller_name[0] == '\0');
    std::strcpy(door_session.caller_alias, door_session.caller_name);
}

void end_dropfile_dir()
{
    size_t length = std::strlen(door_session.dropfile_dir);
    if (length > 0 && door_session.dropfile_dir[length - 1] == '\\')
        return;
    if (length + 1 >= sizeof door_session.dropfile_dir)
        startup_error("\xFE ERROR: Drop file directory too long: %s!\a\a\n", door_session.dropfile_dir);
    door_session.dropfile_dir[length] = '\\';
    door_session.dropfile_dir[length + 1] = '\0';
}

void door_read_config()
{
    // The configuration file is named on the command line.
    if (door_argc < 2)
        startup_error("\xFE ERROR: Config file name not specified on command line!\a\a\n");

    // Open it, its name in capitals.
    char* config_name = door_argv[1];
    upper_case(config_name);
    if (std::strlen(config_name) >= sizeof session_file_name)
        startup_error("\xFE ERROR: Unable to open file: %s!\a\a\n", config_name);
    std::strcpy(session_file_name, config_name);
    session_file = dos_fopen(session_file_name, "rt");
    if (!session_file)
        startup_error("\xFE ERROR: Unable to open file: %s!\a\a\n", config_name);

    // The BBS type, the drop file's directory, the BBS's and the sysop's names, the locked rate.
    char bbs_type[session_buffer_size];
    std::strcpy(bbs_type, session_read_line());
    session_copy_text(door_session.dropfile_dir, session_read_line());
    session_copy_text(door_session.bbs_name, session_read_line());
    session_copy_text(door_session.sysop_name, session_read_line());
    door_session.locked_baud = int32_t(std::strtol(session_read_line(), nullptr, 10));
    dos_fclose(session_file);
    session_file = nullptr;

    // A local logon reads no drop file.
    if (door_argc > 2) {
        upper_case(door_argv[2]);
        if (std::strcmp(door_argv[2], "LOCAL") == 0) {
            local_logon();
            return;
        }
    }

    // Otherwise the drop file of the BBS type.
    end_dropfile_dir();
    upper_case(door_session.dropfile_dir);
    upper_case(bbs_type);
    DropfileReader read = dropfile_reader(bbs_type);
    if (!read)
        startup_error("\xFE Invalid BBS type %s!\a\a\n", bbs_type);
    read();
}

}  // namespace

void door_init(int argc, char** argv)
{
    // The command line kept, the multitasker and the screen found, the configuration read.
    door_argc = argc;
    door_argv = argv;
    multitasker_detect();
    video_init();
    door_read_config();
    machine_name_call(door_session.node_number, door_session.caller_name);

    // The first name.
    std::strcpy(door_session.caller_first_name, door_session.caller_name);
    if (char* blank = std::strchr(door_session.caller_first_name, ' '))
        *blank = '\0';

    // A FOSSIL driver, or a UART on a non-standard interrupt line.
    door_session.fossil_active = serial_detect_fossil();
    if (!door_session.fossil_active && argc > 2) {
        long irq = std::strtol(argv[2], nullptr, 10);
        if (irq < 0 || irq > irq_highest)
            startup_error("\xFE ERROR: Invalid Nonstandard IRQ!\a\a\n");
        door_session.nonstandard_irq = int16_t(irq);
    }

    // The port, at the locked rate when there is one. A caller's port
    // with no line behind it would hold every byte for the driver's allowance.
    if (door_session.connect_baud != 0) {
        if (const char* setting = serial_missing_line(door_session.com_port))
            startup_error("\xFE ERROR: COM%d has no line behind it: set %s!\a\a\n", door_session.com_port, setting);
    }
    serial_open(door_serial_settings());
    int32_t rate = door_session.locked_baud ? door_session.locked_baud : door_session.connect_baud;
    serial_set_port(rate, 8, 0, 1);

    // The port closes at exit; the session clock starts on a clear screen under the status line.
    dos_atexit(door_exit_handler);
    DosTime now = dos_gettime();
    door_session.start_time = {now.hour, now.minute, now.second};
    clear_screen();
    door_status_line();
}

SerialSettings door_serial_settings()
{
    SerialSettings settings;
    settings.local = door_session.connect_baud == 0;
    settings.fossil = door_session.fossil_active != 0;
    settings.port = door_session.com_port;
    settings.nonstandard_irq = door_session.nonstandard_irq;
    return settings;
}

void door_exit_handler()
{
    door_set_color(7, 0);
    dos_delay(1000);  // the last output leaves the port
    serial_close();
    clear_screen();
}
