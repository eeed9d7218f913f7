// The front door's command line: its options, their defaults and --help.
#pragma once
#include <string>

// What --help prints.
extern const char usage[];

constexpr int default_port = 2323;
constexpr int default_nodes = 4;
constexpr int default_per_address = 2;
const char* const default_listen = "127.0.0.1";

// Past auto, in the order of CallerCharset.
enum class Charset { auto_detect, cp437, utf8, ascii };

struct Options {
    int port = default_port;
    std::string listen = default_listen;
    int nodes = default_nodes;
    int per_address = default_per_address;
    std::string dir = "demo-nodes";
    std::string files;  // empty: the demo's
    bool tmux = false;
    Charset charset = Charset::auto_detect;
    bool hard = false;  // stopping ends the calls in progress too
};

// The --charset values, in the order of Charset.
extern const char* const charset_names[4];

// What is wrong with the command line, naming the option; empty when nothing is.
std::string parse_options(int argc, char** argv, Options& options);
