// Termination signals end the program through its exit handlers at the next
// entry point; every other signal that ends the process gives the terminal
// back first and then takes its normal course.
#pragma once

void signals_install();
bool signals_exit_requested();
