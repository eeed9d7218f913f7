// Termination signals end the program through its exit handlers at the next
// entry point; crash signals give the terminal back first.
#pragma once

void signals_install();
bool signals_exit_requested();
