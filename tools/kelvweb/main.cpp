// kelvweb: the BBS in a browser. The sysop's node grid, each node's screen
// with the sysop's keys, and the incident recordings behind a password; and
// callers' terminals on a web page, bridged to the front door's telnet port.
// A host program, like the front door and kelvmon: it speaks the console
// sockets' messages and telnet, and takes nothing from the machine but the
// host layer's code for them.
#include <sodium.h>

#include <cstdio>

#include "tools/kelvweb/options.h"
#include "tools/kelvweb/password.h"
#include "tools/kelvweb/server.h"

int main(int argc, char** argv)
{
    WebOptions options;
    std::string wrong = web_options_parse(argc, argv, options);
    if (options.help) {
        std::fputs(kelvweb_usage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("kelvweb (Kelvane) %s\n", KELV_VERSION);
        return 0;
    }
    if (!wrong.empty()) {
        std::fprintf(stderr, "kelvweb: %s\n%s", wrong.c_str(), kelvweb_usage);
        return 2;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "kelvweb: libsodium does not start\n");
        return 1;
    }
    if (options.set_password)
        return web_password_set(options.nodes_dir);
    return web_serve(options);
}
