/*
 * Holds the single instances of the entry-point state and board hooks.
 */
#include "machine/cpu/entry_point.h"

EntryPoint machine_entry;
BoardLink machine_board;
