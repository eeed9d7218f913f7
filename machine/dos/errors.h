// The run-time's last error, set by its file services.
#pragma once
#include "machine/host/dos_codes.h"

void dos_set_errno(int code);
