#pragma once

// Sends a text file with a "more" prompt every 22 line feeds; a file that
// cannot be opened is skipped silently. A remote caller whose carrier goes
// while it is sent ends the session (status 0), as the key wait would.
void door_show_file(const char* path);
