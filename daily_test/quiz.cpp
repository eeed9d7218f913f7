/*
 * Shows the title, picks one of two questions at random and gives the caller three tries at it.
 * run_daily_test hands run_quiz a row of quiz_kinds and the stored answer; run_quiz has
 * masked_entry fill daily_test.entry and compares the two. Both ways out of the tries go through
 * test_outcome, which does not return.
 */
#include <cstring>

#include "daily_test/daily_test.h"
#include "door/input.h"
#include "door/output.h"
#include "door/session.h"
#include "door/show_file.h"
#include "machine/runtime.h"

// What sets the two tests apart; one procedure runs both.
struct QuizKind {
    const char* intro;
    const char* instructions;
    const char* mask;
    int16_t length;
    char separator;
    int16_t first_separator, second_separator;
    const char* wrong_answer;
    const char* failure;
    int16_t failure_code;
};

namespace {

const QuizKind quiz_kinds[] = {
    {
        "\t    Your Daily Test today is..... Your Phone Number!!!!\n\n\n",
        "\t    Please enter your phone number in the following manner\n\n",
        "\n\t\t\t\t###-###-####\n\t\t\t\t",
        12,
        '-',
        3,
        7,
        "\n\n\t\t\tIncorrect! You only get 3 trys!\n\n ",
        "\n\n\tYou don't know your phone number??????",
        outcome_phone_failed,
    },
    {
        "\t    Your Daily Test today is..... Your Birthdate!!!!\n\n\n",
        "\t    Please enter your date of birth in the following manner\n\n",
        "\n\t\t\t\tMM/DD/YY\n\t\t\t\t",
        8,
        '/',
        2,
        5,
        "\n\n\t\t      Incorrect! You only get 3 trys!\n\n",
        "\n\n\tYou don't know your Birthday??????",
        outcome_birth_date_failed,
    },
};

}  // namespace

constexpr int tries_allowed = 3;
constexpr int rand_range = 32768;

// Waits for one key, whichever it is, before the test clears the screen.
void show_title_screen()
{
    door_set_color(15, 0);
    door_cls();
    door_show_file(door_session.ansi_enabled ? "kelv.cop" : "kelv.bop");
    door_set_color(4, 0);
    if (!door_session.ansi_enabled)
        door_printf("\n");
    door_printf("                                -=Hit-A-Key=-");
    door_getc();
    door_cls();
}

void masked_entry(int16_t length, char separator, int16_t first_separator, int16_t second_separator)
{
    auto at_separator = [&](int16_t position) { return position == first_separator || position == second_separator; };
    std::memset(daily_test.entry, 0, sizeof daily_test.entry);
    int16_t position = 0;
    while (position < length) {
        // The separator is typed as soon as its place is reached, before the next key is read:
        // with places 3 and 7, the digits 555 put "555-" on the screen and leave position at 4.
        if (at_separator(position)) {
            daily_test.entry[position++] = separator;
            door_printf("%c", separator);
        }
        uint16_t key = door_getc();
        if (key >= '0' && key <= '9') {
            daily_test.entry[position++] = char(key);
            door_printf("%c", key);
        } else if (key == '\r') {
            // Enter ends the answer early. The '\r' stays in the entry and makes a short answer
            // differ from a stored one of full length. A full answer needs no Enter, as the loop
            // ends with its last character.
            daily_test.entry[position] = '\r';
            return;
        } else if (key == '\b' && position > 0) {
            door_printf("\b \b");
            --position;
            // Stepping back onto a separator takes the digit before it too: from "555-" position
            // goes from 4 to 3 and then to 2, leaving "55". Otherwise the loop would type the
            // separator again at once and the caller could never get past it.
            if (at_separator(position)) {
                door_printf("\b \b");
                --position;
            }
        }
    }
}

namespace {

[[noreturn]] void run_quiz(const QuizKind& kind, const char* stored)
{
    door_printf("%s", kind.intro);
    door_printf("%s", kind.instructions);
    for (int tries = 1;; ++tries) {
        // The fourth pass asks nothing: it shows the failure text while the line is still up, then
        // ends the program.
        if (tries > tries_allowed) {
            door_cls();
            door_printf("%s", kind.failure);
            door_printf("\n\n\tDroping Carrier....");
            test_outcome(kind.failure_code);
        }
        door_set_color(10, 0);
        door_printf("%s", kind.mask);
        door_set_color(12, 0);
        masked_entry(kind.length, kind.separator, kind.first_separator, kind.second_separator);
        // Only the first length characters count, so the line end kept in birth_date does no harm.
        // The stored text must have the mask's form, separators included, such as 03/06/96.
        if (std::strncmp(daily_test.entry, stored, size_t(kind.length)) == 0)
            test_outcome(outcome_passed);
        door_set_color(14, 0);
        if (tries < tries_allowed)
            door_printf("%s", kind.wrong_answer);
    }
}

}  // namespace

void run_daily_test()
{
    int32_t r = dos_rand();
    door_set_color(13, 0);
    // Halves the range of dos_rand: 16383 gives 32766 / 32768 = 0, the phone number, and 16384
    // gives 1, the birth date. The product needs more than 16 bits.
    int32_t test = (2 * r) / rand_range;
    if (test == 0)
        run_quiz(quiz_kinds[0], door_session.caller_phone);
    run_quiz(quiz_kinds[1], daily_test.birth_date);
}
