/*
 * Turns the KELV_ settings into machine.config and the state of the COM ports. machine_configure
 * runs one reader per setting or group of settings, and each returns false with a message in error
 * when a value is unusable, which ends the configuration there. The ports come after the general
 * settings, because plugging in their lines decides whether standard input and output are still
 * free for the console. Two small queries at the end give callers text about a port without a line
 * and about a drive.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "machine/devices/calendar.h"
#include "machine/host/settings.h"
#include "machine/board/machine_state.h"
#include "machine/board/com_line.h"
#include "machine/board/com_ports.h"
#include "machine/board/interrupt_controllers.h"
#include "machine/host/files.h"
#include "machine/machine.h"

namespace {

// These limits are also written out in the error messages of the clock readers, so change both
// together.
constexpr int clock_rate_max = 3600;
constexpr int clock_first_year = 1980;
constexpr int clock_last_year = 2099;

struct Choice {
    const char* text;
    int value;
};

constexpr Choice video_choices[] = {
    {"vga", int(VideoAdapter::vga)}, {"cga", int(VideoAdapter::cga)}, {"mda", int(VideoAdapter::mda)}};
constexpr Choice multitasker_choices[] = {
    {"host", int(Multitasker::host)},         {"none", int(Multitasker::none)},
    {"desqview", int(Multitasker::desqview)}, {"windows", int(Multitasker::windows)},
    {"os2-20", int(Multitasker::os2_20)},     {"os2-21", int(Multitasker::os2_21)}};
constexpr Choice share_choices[] = {{"1", 1}, {"0", 0}};
constexpr Choice console_choices[] = {{"auto", 1}, {"none", 0}};
// As an array, its sizeof is 8 with the terminating zero. read_console subtracts one to get the 7
// characters of the prefix.
constexpr char console_socket_prefix[] = "socket:";

struct ComSettings {
    const char* line;
    const char* irq;
};

// Indexed like com_ports.com, so entry 0 names the settings of COM1.
constexpr ComSettings com_settings[com_port_count] = {{"KELV_COM1", "KELV_COM1_IRQ"},
                                                      {"KELV_COM2", "KELV_COM2_IRQ"},
                                                      {"KELV_COM3", "KELV_COM3_IRQ"},
                                                      {"KELV_COM4", "KELV_COM4_IRQ"}};

std::string wrong(const char* name, const char* value, const std::string& expected)
{
    return std::string(name) + "=" + value + ": expected " + expected;
}

// The first choice is the default.
template <size_t N> bool read_choice(const char* name, const Choice (&choices)[N], int& out, std::string& error)
{
    // An unset setting takes the default, but one set to an empty string is compared like any
    // other text and refused. The comparison is exact, upper and lower case included.
    const char* value = setting_get(name);
    if (!value) {
        out = choices[0].value;
        return true;
    }
    std::string expected;
    for (const Choice& choice : choices) {
        if (std::strcmp(value, choice.text) == 0) {
            out = choice.value;
            return true;
        }
        // The list for the message grows while the choices fail to match. KELV_VIDEO=ega ends as
        // "KELV_VIDEO=ega: expected one of vga, cga, mda".
        expected += expected.empty() ? choice.text : std::string(", ") + choice.text;
    }
    error = wrong(name, value, "one of " + expected);
    return false;
}

// When the setting is absent, clock_start_us is left as it was, so clock_start_given must be
// consulted before using it.
bool read_clock_start(MachineConfig& config, std::string& error)
{
    const char* value = setting_get("KELV_CLOCK_START");
    config.clock_start_given = value != nullptr;
    if (!value)
        return true;
    // atoi stops at the first character that is no digit, so 2026-01-01T23:59:30 yields 2026 for
    // the range check.
    int year = std::atoi(value);
    if (!calendar_parse_local(value, config.clock_start_us) || year < clock_first_year || year > clock_last_year) {
        error = wrong("KELV_CLOCK_START", value, "a local time such as 2026-01-01T23:59:30, years 1980-2099");
        return false;
    }
    return true;
}

bool read_clock_rate(MachineConfig& config, std::string& error)
{
    const char* value = setting_get("KELV_CLOCK_RATE");
    config.clock_rate = 1;
    if (!value)
        return true;
    size_t length = std::strlen(value);
    // Digits only, so signs, blanks and trailing letters are refused, and at most four of them, so
    // atoi cannot overflow. Anything else becomes rate 0, which the range check below rejects
    // along with 0 itself and, say, 5000.
    bool digits = length > 0 && length <= 4 && std::strspn(value, "0123456789") == length;
    int rate = digits ? std::atoi(value) : 0;
    if (rate < 1 || rate > clock_rate_max) {
        error = wrong("KELV_CLOCK_RATE", value, "whole seconds per second, 1-3600");
        return false;
    }
    config.clock_rate = rate;
    return true;
}

// auto, none, or socket:PATH, where the console is served to viewers.
bool read_console(MachineConfig& config, std::string& error)
{
    const char* value = setting_get("KELV_CONSOLE");
    const char* group = setting_get("KELV_CONSOLE_GROUP");
    config.console_socket.clear();
    config.console_group = group ? group : "";
    // The prefix is tested before the fixed choices, since read_choice compares whole strings and
    // would refuse any path.
    if (value && std::strncmp(value, console_socket_prefix, sizeof console_socket_prefix - 1) == 0) {
        config.console_socket = value + sizeof console_socket_prefix - 1;
        config.console_auto = false;
        // A bare "socket:" names no path and is an error.
        if (!config.console_socket.empty())
            return true;
        error = wrong("KELV_CONSOLE", value, "auto, none or socket:PATH");
        return false;
    }
    // Reached only without a socket, where a group would have no effect. It is refused rather than
    // silently ignored.
    if (group) {
        error = std::string("KELV_CONSOLE_GROUP=") + group + ": only with KELV_CONSOLE=socket:PATH";
        return false;
    }
    int console = 0;
    if (!read_choice("KELV_CONSOLE", console_choices, console, error)) {
        // Replaces the message of read_choice, which lists only auto and none, with one that names
        // the socket form too. value cannot be null here, because read_choice succeeds for an
        // unset setting.
        error = wrong("KELV_CONSOLE", value, "auto, none or socket:PATH");
        return false;
    }
    config.console_auto = console != 0;
    return true;
}

// KELV_RECORD=DIR, KELV_RECORD_ALL=0|1, KELV_RECORD_KEEP=N: where calls
// on the host lines are recorded, whether every one is kept, how many.
bool read_recording(RecordingSettings& settings, std::string& error)
{
    const char* dir = setting_get("KELV_RECORD");
    const char* all = setting_get("KELV_RECORD_ALL");
    const char* keep = setting_get("KELV_RECORD_KEEP");
    // Set but empty is an error, while unset leaves settings.dir empty.
    if (dir && !*dir) {
        error = "KELV_RECORD=: expected a directory";
        return false;
    }
    settings.dir = dir ? dir : "";
    if (all && std::strcmp(all, "0") != 0 && std::strcmp(all, "1") != 0) {
        error = wrong("KELV_RECORD_ALL", all, "0 or 1");
        return false;
    }
    settings.keep_all = all && std::strcmp(all, "1") == 0;
    settings.keep = recording_keep_default;
    if (!keep)
        return true;
    size_t length = std::strlen(keep);
    // Six digits at most keep the value within 999999. Other text gives 0 and fails the test for
    // less than 1.
    bool digits = length > 0 && length <= 6 && std::strspn(keep, "0123456789") == length;
    settings.keep = digits ? std::atoi(keep) : 0;
    if (settings.keep < 1) {
        error = wrong("KELV_RECORD_KEEP", keep, "a number of recordings, 1-999999");
        return false;
    }
    return true;
}

// Accepts a whole decimal number and writes irq only on success. "5" gives 5, while an empty
// string, "5a" and the cascade line are refused. A number too large for strtol comes back as the
// largest long and fails the range test.
bool parse_irq(const char* value, int& irq)
{
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (!*value || *end || n < 1 || n >= irq_lines || n == pic_cascade_irq)
        return false;
    irq = int(n);
    return true;
}

// Behind each port the host line of its KELV_COMn setting, or none; its IRQ
// as wired or as KELV_COMn_IRQ jumpers it; KELV_FOSSIL's driver; where
// their calls are recorded.
bool read_com_ports(std::string& error)
{
    // Read once and copied into each line below. A bad recording setting therefore fails the
    // configuration even when no port has a line.
    RecordingSettings record;
    if (!read_recording(record, error))
        return false;
    for (int i = 0; i < com_port_count; i++) {
        ComPort& com = com_ports.com[i];
        const ComSettings& names = com_settings[i];
        com_port_clear(com);
        // Its members as they initialise themselves: the line's 64 KB output
        // buffer is not cleared first, as it holds nothing yet.
        auto line = std::make_unique_for_overwrite<ComLine>();
        std::string why;
        const char* value = setting_get(names.line);
        if (!line_parse(value, line->host, why)) {
            error = std::string(names.line) + ": " + why;
            return false;
        }
        if (!line_prepare(line->host, why)) {
            error = std::string(names.line) + "=" + value + ": " + why;
            return false;
        }
        line->record = record;
        // The line must be complete by now, since the move hands it to the port and leaves this
        // pointer empty. With no host line the object is simply dropped and the port stays as
        // com_port_clear left it.
        if (line->host.kind != line_none)
            com_port_plug(com, com_line_backend, std::move(line));
        // The standard wiring goes in first and parse_irq overwrites it only for a valid jumper,
        // so COM1 has IRQ 4 unless told otherwise.
        com_ports.irq_of[i] = com_wiring[i].irq;
        const char* irq = setting_get(names.irq);
        if (irq && !parse_irq(irq, com_ports.irq_of[i])) {
            error = std::string(names.irq) + "=" + irq + ": expected an IRQ line 1-15 other than 2";
            return false;
        }
    }
    const char* fossil = setting_get("KELV_FOSSIL");
    if (fossil && std::strcmp(fossil, "0") != 0 && std::strcmp(fossil, "1") != 0) {
        error = "KELV_FOSSIL: 0 or 1";
        return false;
    }
    com_ports.fossil_installed = fossil && std::strcmp(fossil, "1") == 0;
    return true;
}

}  // namespace

bool machine_configure(std::string& error)
{
    MachineConfig& config = machine.config;
    int video, multitasker, share;
    // The chain stops at the first failure, so video, multitasker and share have values only once
    // it has passed. They are copied into config after that.
    if (!read_choice("KELV_VIDEO", video_choices, video, error) ||
        !read_choice("KELV_MULTITASKER", multitasker_choices, multitasker, error) ||
        !read_choice("KELV_SHARE", share_choices, share, error) || !read_console(config, error) ||
        !read_clock_start(config, error) || !read_clock_rate(config, error)) {
        return false;
    }
    config.video = VideoAdapter(video);
    config.multitasker = Multitasker(multitasker);
    config.share_loaded = share != 0;
    if (!read_com_ports(error))
        return false;
    // Standard input and output carry the caller: the sysop's screen stays away.
    if (com_ports_stdio_in_use())
        config.console_auto = false;
    return true;
}

// Returns the name of the setting to fill in for a port with no line, such as KELV_COM2 for port
// 2. Null means the port has something behind it or the number is outside 1-4.
const char* machine_com_missing_line(int port)
{
    if (port < 1 || port > com_port_count)
        return nullptr;
    const ComPort& com = com_ports.com[port - 1];
    return com.backend == &com_no_line_backend ? com_settings[port - 1].line : nullptr;
}

const char* machine_drive_note(const char* dos_path)
{
    // Static so that the returned pointer outlives the call. The next call overwrites the text, so
    // callers must use or copy it before then.
    static std::string note;
    note = files_drive_note(dos_path);
    return note.c_str();
}
