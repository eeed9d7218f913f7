// kelvweb's command line.
#pragma once
#include <string>

struct WebOptions {
    std::string nodes_dir;
    std::string listen_host = "127.0.0.1";
    std::string listen_port = "8023";
    std::string front_door_host = "127.0.0.1";
    std::string front_door_port = "2323";
    std::string cert_file;  // both set: HTTPS and wss
    std::string key_file;
    bool set_password = false;
    bool help = false;
    bool version = false;
};

extern const char kelvweb_usage[];

// The options, or the reason they are wrong.
std::string web_options_parse(int argc, char** argv, WebOptions& options);
