#pragma once

// Sends a text file with a "more" prompt every 22 line feeds; a file that
// cannot be opened is skipped silently.
void door_show_file(const char* path);
