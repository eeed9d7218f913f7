// The PC's own configuration: KELV_* settings from the environment, or the
// ones a test gave. Only machine/ reads them.
#pragma once
#include <initializer_list>

struct MachineSetting {
    const char* name;  // "KELV_VIDEO", ...
    const char* value;
};

// nullptr when the setting is not given.
const char* setting_get(const char* name);
// Changes each time the settings are given afresh, so that what was worked
// out from them can be kept until then.
unsigned settings_generation();
void settings_from_environment();
void settings_for_test(std::initializer_list<MachineSetting> settings);
