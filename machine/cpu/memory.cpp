#include "machine/board/machine_state.h"

uint8_t machine_memory[memory_size + memory_slack];
