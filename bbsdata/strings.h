// String routines of both programs, in place. A blank is the byte 20h only.
#pragma once

char* strip_newline(char* s);     // removes one trailing line feed
char* trim_blanks(char* s);       // removes the blanks at both ends
char* capitalize_words(char* s);  // first character of each blank-separated word upper, the rest lower
