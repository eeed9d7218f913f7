/*
 * Edits NUL-terminated strings inside their own buffers; no routine lengthens its text, and each
 * returns the pointer it was given.
 */
#include "bbsdata/strings.h"

#include <cstring>

namespace {

// ASCII letters only: other bytes of code page 437 pass unchanged.
char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

}  // namespace

char* strip_newline(char* s)
{
    size_t length = std::strlen(s);
    if (length > 0 && s[length - 1] == '\n')
        s[length - 1] = '\0';
    return s;
}

char* trim_blanks(char* s)
{
    size_t length = std::strlen(s);
    while (length > 0 && s[length - 1] == ' ')
        s[--length] = '\0';
    size_t start = 0;
    while (s[start] == ' ')
        ++start;
    // The ranges overlap, and the extra byte carries the NUL: "  Al " moves 3 bytes from offset 2.
    std::memmove(s, s + start, length - start + 1);
    return s;
}

char* capitalize_words(char* s)
{
    bool word_start = true;
    for (char* p = s; *p; ++p) {
        if (*p == ' ') {
            word_start = true;
            // Only a blank starts a word, so "o'NEIL-smith" becomes "O'neil-smith".
            continue;
        }
        *p = word_start ? ascii_upper(*p) : ascii_lower(*p);
        word_start = false;
    }
    return s;
}
