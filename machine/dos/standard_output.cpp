/*
 * Formats the program's standard output and chooses where its bytes end up. The printing calls all
 * pass through write_out, which first shows the bytes on the emulated screen if that is in use,
 * then captures, keeps or hands them to the process. Bytes kept while the terminal is active stay
 * in standard_output until they are released or forgotten.
 */
#include "machine/dos/standard_output.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "machine/bios/console_link.h"
#include "machine/bios/video.h"
#include "machine/host/process_io.h"
#include "machine/runtime.h"

OutputState standard_output;

namespace {

// Where a COM line is the process's standard output, the caller must not see
// ours: it goes to standard error.
void write_process_output(const char* bytes, size_t count)
{
    if (standard_output.to_stderr)
        process_write_stderr(bytes, count);
    else
        process_write_stdout(bytes, count);
}

// As DOS's text-mode standard output: the screen sees LF as CR LF.
void teletype(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == '\n')
            bios_video_teletype('\r');
        bios_video_teletype(uint8_t(bytes[i]));
    }
}

void write_out(const char* bytes, size_t count)
{
    OutputState& output = standard_output;
    if (bios_console.screen_in_use())
        teletype(bytes, count);
    // Test mode comes first, so captured bytes reach neither the kept text nor the process.
    if (machine_entry.test_mode) {
        output.captured.append(bytes, count);
    } else if (bios_console.terminal_active()) {
        output.kept.append(bytes, count);
    } else {
        write_process_output(bytes, count);
    }
    machine_entry_point();
}

}  // namespace

void standard_output_power_on(bool stdout_is_line)
{
    // The reset clears to_stderr too, so the setup's value has to be stored after it.
    standard_output = {};
    standard_output.to_stderr = stdout_is_line;
}

int dos_vprintf(const char* format, va_list args)
{
    char small[256];
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return length;
    }
    // The terminating zero needs a place: 255 characters still fit in small, 256 take the second
    // pass, which uses the copy because the first pass has consumed args.
    if (size_t(length) < sizeof small) {
        write_out(small, size_t(length));
    } else {
        std::vector<char> large(size_t(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        write_out(large.data(), size_t(length));
    }
    va_end(again);
    return length;
}

int dos_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = dos_vprintf(format, args);
    va_end(args);
    return length;
}

int dos_putchar(int c)
{
    char byte = char(c);
    write_out(&byte, 1);
    return uint8_t(byte);
}

int dos_fputs_stdout(const char* s)
{
    write_out(s, std::strlen(s));
    return 0;
}

void standard_output_release_kept()
{
    std::string& kept = standard_output.kept;
    // Bypasses write_out, so the text is not shown on the emulated screen a second time.
    write_process_output(kept.data(), kept.size());
    kept.clear();
}

void standard_output_forget_kept()
{
    standard_output.kept.clear();
}
