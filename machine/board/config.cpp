#include <cstdlib>
#include <cstring>
#include <string>

#include "machine/devices/calendar.h"
#include "machine/host/settings.h"
#include "machine/board/machine_state.h"
#include "machine/board/com_ports.h"
#include "machine/host/files.h"
#include "machine/machine.h"

namespace {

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
constexpr char console_socket_prefix[] = "socket:";

std::string wrong(const char* name, const char* value, const std::string& expected)
{
    return std::string(name) + "=" + value + ": expected " + expected;
}

// The first choice is the default.
template <size_t N> bool read_choice(const char* name, const Choice (&choices)[N], int& out, std::string& error)
{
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
        expected += expected.empty() ? choice.text : std::string(", ") + choice.text;
    }
    error = wrong(name, value, "one of " + expected);
    return false;
}

bool read_clock_start(MachineConfig& config, std::string& error)
{
    const char* value = setting_get("KELV_CLOCK_START");
    config.clock_start_given = value != nullptr;
    if (!value)
        return true;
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
    if (value && std::strncmp(value, console_socket_prefix, sizeof console_socket_prefix - 1) == 0) {
        config.console_socket = value + sizeof console_socket_prefix - 1;
        config.console_auto = false;
        if (!config.console_socket.empty())
            return true;
        error = wrong("KELV_CONSOLE", value, "auto, none or socket:PATH");
        return false;
    }
    if (group) {
        error = std::string("KELV_CONSOLE_GROUP=") + group + ": only with KELV_CONSOLE=socket:PATH";
        return false;
    }
    int console = 0;
    if (!read_choice("KELV_CONSOLE", console_choices, console, error)) {
        error = wrong("KELV_CONSOLE", value, "auto, none or socket:PATH");
        return false;
    }
    config.console_auto = console != 0;
    return true;
}

}  // namespace

bool machine_configure(std::string& error)
{
    MachineConfig& config = machine.config;
    int video, multitasker, share;
    if (!read_choice("KELV_VIDEO", video_choices, video, error) ||
        !read_choice("KELV_MULTITASKER", multitasker_choices, multitasker, error) ||
        !read_choice("KELV_SHARE", share_choices, share, error) || !read_console(config, error) ||
        !read_clock_start(config, error) || !read_clock_rate(config, error)) {
        return false;
    }
    config.video = VideoAdapter(video);
    config.multitasker = Multitasker(multitasker);
    config.share_loaded = share != 0;
    if (!com_ports_configure(error))
        return false;
    // Standard input and output carry the caller: the sysop's screen stays away.
    if (com_ports_stdio_in_use())
        config.console_auto = false;
    return true;
}

const char* machine_drive_note(const char* dos_path)
{
    static std::string note;
    note = files_drive_note(dos_path);
    return note.c_str();
}
