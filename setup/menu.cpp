#include "setup/menu.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "bbsdata/strings.h"
#include "machine/conio.h"
#include "machine/runtime.h"
#include "setup/settings.h"

namespace {

constexpr int black = 0, blue = 1, green = 2, red = 4, light_grey = 7, yellow = 14, white = 15;

constexpr int header_bottom = 4;  // screen rows 1-4; the menu area is below
constexpr int menu_col = 20;
constexpr int exit_row = 21;
constexpr int selection_row = 24;

constexpr int box_left = 15, box_top = 11, box_right = 65, box_bottom = 15;
constexpr int box_width = box_right - box_left + 1;
constexpr int bar_row = 14;
constexpr size_t entry_chars = 80;  // the entry buffer holds 81

enum class EntryKind {
    text,    // blanks trimmed
    file,    // blanks trimmed; refused when longer than the field, which would name another file
    name,    // blanks trimmed, words capitalised
    number,  // the conference number, converted as typed
};

struct SetupItem {
    char key;
    int row;  // screen row of its menu line
    const char* label;
    const char* prompt;
    int bar_left, bar_right;
    EntryKind kind;
    char* field;  // nullptr for the number
    size_t size;
};

const SetupItem items[] = {
    {'A', 7, "A> .. Path to TriBBS node 1: ", "Please enter Path to node ONE", 34, 46, EntryKind::text,
     setup_settings.node1_dir, sizeof setup_settings.node1_dir},
    {'B', 9, "B> .. Path to this TriBBS node: ", "Please enter Path to THIS node", 34, 46, EntryKind::text,
     setup_settings.this_node_dir, sizeof setup_settings.this_node_dir},
    {'C', 11, "C> .. BBS Name: ", "Please enter the BBS Name", 20, 60, EntryKind::text, setup_settings.bbs_name,
     sizeof setup_settings.bbs_name},
    {'D', 13, "D> .. Sysops Name: ", "Please enter You're Name", 20, 60, EntryKind::name, setup_settings.sysop_name,
     sizeof setup_settings.sysop_name},
    {'E', 15, "E> .. Locked Baud Rate: ", "Please enter The Locked Baude Rate or 0", 34, 46, EntryKind::text,
     setup_settings.locked_baud, sizeof setup_settings.locked_baud},
    {'F', 17, "F> .. Conference Number: ", "Please enter The Conferance Number", 34, 46, EntryKind::number, nullptr, 0},
    {'G', 19, "G> .. Configuration File: ", "Please enter the new config file name", 34, 46, EntryKind::file,
     setup_settings.config_file, sizeof setup_settings.config_file},
};

const SetupItem* find_item(char key)
{
    for (const SetupItem& item : items) {
        if (item.key == key)
            return &item;
    }
    return nullptr;
}

std::string value_text(const SetupItem& item)
{
    return item.field != nullptr ? std::string(item.field) : std::to_string(setup_settings.conference);
}

int upper(int key)
{
    return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
}

// Centred on a row of the active window that starts in screen column 1.
void put_centred_on_screen(int row, const char* text)
{
    con_goto(40 - int(std::strlen(text)) / 2, row);
    con_printf("%s", text);
}

// Centred in the prompt box; what is too long to centre starts at the box's
// left edge and is cut at its right edge.
void put_centred_in_box(int row, const std::string& text)
{
    int length = int(text.size());
    if (length > box_width) {
        con_goto(1, row);
        con_printf("%.*s", box_width, text.c_str());
        return;
    }
    con_goto(box_width / 2 + 1 - length / 2, row);
    con_printf("%s", text.c_str());
}

void draw_menu()
{
    con_window(1, header_bottom + 1, 80, 25);
    con_text_background(blue);
    con_text_color(yellow);
    con_clear();
    for (const SetupItem& item : items) {
        con_goto(menu_col, item.row - header_bottom);
        con_text_color(yellow);
        con_printf("%s", item.label);
        con_text_color(white);
        con_printf("%s", value_text(item).c_str());
    }
    con_goto(menu_col, exit_row - header_bottom);
    con_text_color(red);
    con_printf("X");
    con_text_color(yellow);
    con_printf(" .. Exit to DOS");
    con_goto(menu_col, selection_row - header_bottom);
    con_printf("Please make you selection: ");
}

// On the box's last row, until a key is pressed.
void refuse_entry(const char* why)
{
    con_window(box_left, box_top, box_right, box_bottom);
    con_text_background(red);
    con_text_color(yellow);
    put_centred_in_box(box_bottom - box_top + 1, why);
    if (con_getch() == 0)
        con_getch();
}

bool store_entry(const SetupItem& item, char* entry)
{
    if (item.kind == EntryKind::number) {
        if (entry[0] == '\0')
            return false;
        setup_settings.conference = int16_t(setup_decimal(entry));
        return true;
    }
    trim_blanks(entry);
    if (item.kind == EntryKind::name)
        capitalize_words(entry);
    if (entry[0] == '\0')
        return false;
    if (item.kind == EntryKind::file && std::strlen(entry) >= item.size) {
        std::string why = "Longer than " + std::to_string(item.size - 1) + " characters: press a key";
        refuse_entry(why.c_str());
        return false;
    }
    setup_copy_field(item.field, item.size, entry);
    return true;
}

// The current file is written first, so nothing is lost by the switch.
void switch_file()
{
    setup_write_config(setup_settings.config_file);
    if (field_prompt('G')) {
        setup_draw_header();
        setup_read_config(setup_settings.config_file);
    }
}

// The screen is cleared first, so that a failed write's message stays on it.
[[noreturn]] void leave()
{
    con_window(1, 1, 80, 25);
    con_text_background(black);
    con_clear();
    setup_write_config(setup_settings.config_file);
    dos_exit(0);
}

}  // namespace

void setup_draw_header()
{
    con_window(1, 1, 80, header_bottom);
    con_text_background(light_grey);
    con_text_color(green);
    con_clear();
    put_centred_on_screen(2, "Kelvane Setup Utility version 1.0");
    put_centred_on_screen(3, "From Tallowmere");
    con_window(1, header_bottom + 1, 80, 25);
    con_text_background(blue);
    con_text_color(yellow);
    con_clear();
}

bool field_prompt(char key)
{
    const SetupItem* item = find_item(key);
    if (item == nullptr)
        return false;
    // The box.
    con_window(box_left, box_top, box_right, box_bottom);
    con_text_background(red);
    con_text_color(yellow);
    con_clear();
    // The prompt and the current value.
    put_centred_in_box(2, item->prompt);
    put_centred_in_box(3, "ie  " + value_text(*item));
    // The input bar, with the cursor at its left end.
    con_window(item->bar_left, bar_row, item->bar_right, bar_row);
    con_text_background(black);
    con_text_color(light_grey);
    con_clear();
    // The entry, processed and stored.
    char entry[entry_chars + 1];
    con_gets(entry, entry_chars);
    return store_entry(*item, entry);
}

void setup_menu()
{
    for (;;) {
        draw_menu();
        int key = upper(con_getch());
        if (key == 0) {
            con_getch();
        } else if (key >= 'A' && key <= 'F') {
            field_prompt(char(key));
        } else if (key == 'G') {
            switch_file();
        } else if (key == 'X') {
            leave();
        }
    }
}
