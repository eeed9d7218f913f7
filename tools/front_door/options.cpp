/*
 * Turns the command line into an Options and holds the --help text. parse_options walks the
 * arguments once from left to right and writes each value straight into the caller's Options, so
 * options not given keep their defaults and the last of a repeated option wins. It stops at the
 * first error and returns its text, with what was set before left in place; an empty result means
 * success.
 */
#include "tools/front_door/options.h"

#include <cstdlib>
#include <string>

namespace {

constexpr int max_nodes = 99;

// Accepts the text only as a whole: 12x stops at x and is refused, as is an empty text. A value
// too large for long comes back as its limit, which lies outside the ranges used here. On failure
// out keeps its value.
bool parse_number(const char* text, int low, int high, int& out)
{
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < low || value > high)
        return false;
    out = int(value);
    return true;
}

}  // namespace

// The defaults are written out here by hand, so a change to the constants in options.h needs one
// here too.
const char usage[] = "usage: front_door [--port N] [--listen ADDR] [--nodes N] [--per-address N] [--dir DIR]\n"
                     "                  [--files DIR] [--tmux] [--hard] [--charset cp437|utf8|ascii|auto]\n"
                     "       front_door --help | --version\n"
                     "Answers telnet callers on ADDR:N (default 127.0.0.1:2323) and runs the door\n"
                     "for each on a free node of the demo BBS in DIR (default ./demo-nodes, made\n"
                     "when missing), up to the given number of nodes at once (default 4), and at\n"
                     "most --per-address nodes (default 2) for callers from one address. The door's\n"
                     "title screens and warning template (kelv.cop, kelv.bop, kelv.msg) are\n"
                     "copied into DIR from the --files directory (default the demo's) where DIR\n"
                     "lacks them. With --tmux each door runs in a window of the current tmux\n"
                     "session, the sysop's view; otherwise headless, its local messages in\n"
                     "DIR/nodeN/door.out and its sysop console on DIR/nodeN/console.sock, where\n"
                     "kelvmon DIR shows every node.\n"
                     "Ctrl-C or SIGTERM stops answering; calls in progress finish, and a second\n"
                     "Ctrl-C ends them through the door's own exit (with --hard, the first does).\n"
                     "--charset: what the callers' terminals show; auto (the default) asks each\n"
                     "caller's terminal for its type and, unless that names a BBS terminal, where\n"
                     "its cursor goes after a UTF-8 character: one column is UTF-8; otherwise a\n"
                     "terminal of today (xterm, PuTTY, screen and the like) is served ASCII and\n"
                     "any other CP437.\n"
                     "Call in with: telnet localhost N\n";

// The position of a name is cast to Charset below, so the order must match the enumeration.
const char* const charset_names[] = {"auto", "cp437", "utf8", "ascii"};

std::string parse_options(int argc, char** argv, Options& options)
{
    const std::string nodes_range = "from 1 to " + std::to_string(max_nodes);
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool has_value = i + 1 < argc;
        if (option == "--tmux") {
            options.tmux = true;
        } else if (option == "--hard") {
            options.hard = true;
        } else if (option == "--port" || option == "--nodes" || option == "--per-address" || option == "--listen" ||
                   option == "--dir" || option == "--charset" || option == "--files") {
            if (!has_value)
                return option + " needs a value";
            // The next argument is taken whatever it looks like: --dir --hard sets the directory
            // to --hard.
            std::string value = argv[++i];
            // The comparison comes first, so the number is parsed, and stored, only for the option
            // it belongs to.
            if (option == "--port" && !parse_number(value.c_str(), 1, 65535, options.port))
                return "--port " + value + ": not a port number from 1 to 65535";
            if (option == "--nodes" && !parse_number(value.c_str(), 1, max_nodes, options.nodes))
                return "--nodes " + value + ": not a number of nodes " + nodes_range;
            if (option == "--per-address" && !parse_number(value.c_str(), 1, max_nodes, options.per_address))
                return "--per-address " + value + ": not a number of nodes " + nodes_range;
            if (option == "--listen")
                options.listen = value;
            if (option == "--dir")
                options.dir = value;
            if (option == "--files")
                options.files = value;
            if (option == "--charset") {
                // utf8 is found at index 2, which is Charset::utf8; -1 stays for an unknown name.
                int found = -1;
                for (int c = 0; c < 4; ++c)
                    if (value == charset_names[c])
                        found = c;
                if (found < 0)
                    return "--charset " + value + ": not one of cp437, utf8, ascii, auto";
                options.charset = Charset(found);
            }
        } else {
            // An argument without dashes ends up here too, since no positional ones are taken.
            return "unknown option " + option;
        }
    }
    return "";
}
