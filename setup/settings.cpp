#include "setup/settings.h"

#include <cstring>
#include <string>

#include "bbsdata/strings.h"
#include "machine/runtime.h"

SetupSettings setup_settings;

namespace {

constexpr int line_chars = 79;
constexpr size_t temp_path_size = 260;

void set_defaults()
{
    setup_copy_field(setup_settings.this_node_dir, sizeof setup_settings.this_node_dir, "C:\\TriBBS");
    setup_copy_field(setup_settings.bbs_name, sizeof setup_settings.bbs_name, "The UnKnown BBS");
    setup_copy_field(setup_settings.sysop_name, sizeof setup_settings.sysop_name, "Joe Sysop");
    setup_copy_field(setup_settings.locked_baud, sizeof setup_settings.locked_baud, "38400");
    setup_copy_field(setup_settings.node1_dir, sizeof setup_settings.node1_dir, "C:\\TriBBS");
    setup_settings.reserved = 0;
    setup_settings.conference = 1;
}

void clear_lines()
{
    setup_settings.this_node_dir[0] = '\0';
    setup_settings.bbs_name[0] = '\0';
    setup_settings.sysop_name[0] = '\0';
    setup_settings.locked_baud[0] = '\0';
    setup_settings.node1_dir[0] = '\0';
    setup_settings.reserved = 0;
    setup_settings.conference = 0;
}

// One line, its first 79 characters kept; the rest of a longer line is
// dropped so that the following lines keep their places. Empty at the end
// of the file.
void read_line(DosFile* f, char (&line)[line_chars + 1])
{
    if (dos_fgets(line, sizeof line, f) == nullptr) {
        line[0] = '\0';
        return;
    }
    if (std::strchr(line, '\n') != nullptr)
        return;
    int c;
    do {
        c = dos_fgetc(f);
    } while (c != dos_eof && c != '\n');
}

void read_text_line(DosFile* f, char* field, size_t size, bool capitalize)
{
    char line[line_chars + 1];
    read_line(f, line);
    trim_blanks(line);
    if (capitalize)
        capitalize_words(line);
    strip_newline(line);
    setup_copy_field(field, size, line);
}

uint16_t read_number_line(DosFile* f)
{
    char line[line_chars + 1];
    read_line(f, line);
    return setup_decimal(line);
}

// The directory part of the name, with its separator.
std::string directory_of(const char* name)
{
    std::string path(name);
    size_t end = path.find_last_of("\\/:");
    path.erase(end == std::string::npos ? 0 : end + 1);
    return path;
}

}  // namespace

void setup_copy_field(char* field, size_t size, const char* src)
{
    size_t length = std::strlen(src);
    if (length > size - 1)
        length = size - 1;
    std::memcpy(field, src, length);
    field[length] = '\0';
}

uint16_t setup_decimal(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    uint16_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = uint16_t(value * 10 + (*p - '0'));
    return negative ? uint16_t(-value) : value;
}

void setup_read_config(const char* name)
{
    // Open; without a file, the defaults, written at once.
    DosFile* f = dos_fopen(name, "r");
    if (f == nullptr) {
        set_defaults();
        setup_write_config(name);
        return;
    }
    // The lines in order; those the file lacks stay empty.
    clear_lines();
    char type[line_chars + 1];
    read_line(f, type);
    read_text_line(f, setup_settings.this_node_dir, sizeof setup_settings.this_node_dir, false);
    read_text_line(f, setup_settings.bbs_name, sizeof setup_settings.bbs_name, false);
    read_text_line(f, setup_settings.sysop_name, sizeof setup_settings.sysop_name, true);
    read_text_line(f, setup_settings.locked_baud, sizeof setup_settings.locked_baud, false);
    read_text_line(f, setup_settings.node1_dir, sizeof setup_settings.node1_dir, false);
    setup_settings.reserved = read_number_line(f);
    setup_settings.conference = int16_t(read_number_line(f));
    dos_fclose(f);
}

void setup_write_config(const char* name)
{
    // The new file beside the old one, under a name of its own: whatever
    // another user left in the directory is never written through.
    char temp[temp_path_size];
    DosFile* f = dos_fcreate_unique(directory_of(name).c_str(), "w", temp, sizeof temp);
    if (f == nullptr) {
        dos_printf("\nError opening %s \n", name);
        return;
    }
    // All eight lines.
    const SetupSettings& s = setup_settings;
    bool written = dos_fprintf(f, "TRIBBS\n%s\n%s\n%s\n%s\n%s\n%u\n%d\n", s.this_node_dir, s.bbs_name, s.sysop_name,
                               s.locked_baud, s.node1_dir, unsigned(s.reserved), int(s.conference)) >= 0;
    written = dos_fclose(f) == 0 && written;
    if (!written) {
        dos_remove(temp);
        dos_printf("\nError writing %s \n", name);
        return;
    }
    // Only a complete file takes the old one's place.
    if (dos_rename(temp, name) != 0) {
        dos_remove(temp);
        dos_printf("\nError opening %s \n", name);
    }
}
