#include "machine/host/settings.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char setting_prefix[] = "KELV_";

std::vector<std::pair<std::string, std::string>> given;
unsigned generation = 0;

}  // namespace

// The pointer leads into the list, so it holds until the next load. Of duplicates the first wins.
const char* setting_get(const char* name)
{
    for (const auto& [setting, value] : given) {
        if (setting == name)
            return value.c_str();
    }
    return nullptr;
}

unsigned settings_generation()
{
    return generation;
}

void settings_from_environment()
{
    given.clear();
    ++generation;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, setting_prefix, sizeof setting_prefix - 1) != 0)
            continue;
        const char* equals = std::strchr(*entry, '=');
        if (!equals)
            continue;
        given.emplace_back(std::string(*entry, size_t(equals - *entry)), std::string(equals + 1));
    }
}

void settings_for_test(std::initializer_list<MachineSetting> settings)
{
    given.clear();
    ++generation;
    for (const MachineSetting& setting : settings) {
        if (setting.value)
            given.emplace_back(setting.name, setting.value);
    }
}
