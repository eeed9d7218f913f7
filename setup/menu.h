// kelvcfg's screens: the header, the menu and the prompt box of an item.
#pragma once

void setup_draw_header();
// Until X, which writes the file, clears the screen and exits with status 0.
[[noreturn]] void setup_menu();
// Asks for a new value of item A-G and stores it when the processed entry
// is not empty; true when it did.
bool field_prompt(char item);
