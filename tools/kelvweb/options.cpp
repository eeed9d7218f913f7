/*
 * Turns the command line into a WebOptions, or into a sentence saying what is wrong with it. The
 * arguments are read once from left to right, a repeated option replacing its earlier value, and
 * the rules that need the whole line are checked after the loop.
 */
#include "tools/kelvweb/options.h"

#include <cstdlib>

const char kelvweb_usage[] =
    "usage: kelvweb NODES_DIR [--listen ADDR:PORT] [--front-door HOST:PORT] [--cert FILE --key FILE]\n"
    "       kelvweb --set-password NODES_DIR\n"
    "       kelvweb --help | --version\n"
    "Serves the BBS in a browser: behind the sysop's password (NODES_DIR/web-password, set\n"
    "with --set-password) the grid of the nodes below NODES_DIR, each node's screen live\n"
    "with the sysop's keys, and the kept incident recordings; and to callers, without a\n"
    "login, /call, a terminal bridged to the front door's telnet port. Listens on\n"
    "127.0.0.1:8023 by default; the front door is at 127.0.0.1:2323. With --cert and --key\n"
    "(PEM files) it speaks HTTPS.\n";

namespace {

// HOST:PORT, [V6]:PORT, or :PORT (the host kept).
bool split_address(const std::string& text, std::string& host, std::string& port)
{
    // The last colon parts host from port, because an IPv6 host has colons of its own:
    // "[::1]:8023" gives "[::1]" and "8023", and the brackets come off below.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return false;
    std::string h = text.substr(0, colon);
    std::string p = text.substr(colon + 1);
    // At most five digits reach atoi, so it cannot overflow; 0 and 65536 are refused by value.
    if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5 || std::atoi(p.c_str()) < 1 ||
        std::atoi(p.c_str()) > 65535)
        return false;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    // ":9000" has an empty host, so the one already in host stays. Neither output is touched until
    // the text has passed the checks above.
    if (!h.empty())
        host = h;
    port = p;
    return true;
}

}  // namespace

std::string web_options_parse(int argc, char** argv, WebOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Help and version end the parsing at once, so they work without a NODES_DIR and whatever
        // follows them is not looked at.
        if (option == "--help") {
            options.help = true;
            return "";
        }
        if (option == "--version") {
            options.version = true;
            return "";
        }
        if (option == "--set-password") {
            options.set_password = true;
            continue;
        }
        if (option == "--listen" || option == "--front-door" || option == "--cert" || option == "--key") {
            if (i + 1 >= argc)
                return option + " needs a value";
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with a dash.
            std::string value = argv[++i];
            if (option == "--listen" && !split_address(value, options.listen_host, options.listen_port))
                return "--listen " + value + ": not ADDR:PORT";
            if (option == "--front-door" && !split_address(value, options.front_door_host, options.front_door_port))
                return "--front-door " + value + ": not HOST:PORT";
            if (option == "--cert")
                options.cert_file = value;
            if (option == "--key")
                options.key_file = value;
            continue;
        }
        if (option.starts_with("-"))
            return "unknown option " + option;
        if (!options.nodes_dir.empty())
            return "one NODES_DIR only";
        options.nodes_dir = option;
    }
    if (options.nodes_dir.empty())
        return "NODES_DIR is needed";
    // True when exactly one of the two is given; both or neither passes.
    if (options.cert_file.empty() != options.key_file.empty())
        return "--cert and --key go together";
    return "";
}
