#include <cstdlib>

#include "bbsdata/strings.h"
#include "daily_test/daily_test.h"
#include "machine/runtime.h"

// The daily test reads at most 80 characters per line; a longer line goes on
// as the next one.
constexpr int config_read_size = daily_text_size;

namespace {

void read_line(DosFile* file, char* field)
{
    dos_fgets(field, config_read_size, file);
}

void read_path(DosFile* file, char* field)
{
    read_line(file, field);
    strip_newline(field);
    trim_blanks(field);
}

}  // namespace

bool daily_config_read(const char* path, DailyConfig& config)
{
    DosFile* file = dos_fopen(path, "rt");
    if (!file)
        return false;
    config = {};
    char ignored[config_read_size] = "";
    char conference[config_read_size] = "";
    read_line(file, ignored);          // 1: BBS type
    read_path(file, config.node_dir);  // 2
    read_line(file, ignored);          // 3-5: for the door services
    read_line(file, ignored);
    read_line(file, ignored);
    read_path(file, config.node1_dir);  // 6
    read_line(file, ignored);           // 7: reserved
    read_line(file, conference);        // 8
    dos_fclose(file);
    config.conference = int16_t(std::strtol(conference, nullptr, 10));
    return true;
}
