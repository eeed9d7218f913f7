// The demo BBS that the front door serves: the door's files, a configuration
// file and a directory for each node, the TriBBS tree, and the drop file of
// each call.
#pragma once
#include <string>

struct Options;

const char* const demo_caller = "Demo Caller";
const char* const demo_phone = "555-867-5309";
const char* const demo_birth_date = "04/01/70";
const char* const demo_sysop = "Demo Sysop";
const char* const demo_bbs = "Kelvane Demo BBS";
const char* const demo_rate = "38400";
const char* const demo_port = "1";

// NODE1 for node 1, the name of its configuration file and directory.
std::string node_name(int n);
// The absolute path of node n's console socket.
std::string console_socket(const Options& options, int n);
// Where the doors keep the recordings of their calls: KELV_RECORD when the
// sysop set it, else the recordings folder of the nodes' directory.
std::string recordings_dir(const Options& options);

// The demo BBS: the door's files, one configuration file and one directory
// per node, the TriBBS tree the warning messages go into, and the
// recordings' directory (made only the user's when it is the nodes' own).
bool prepare_bbs(const Options& options);

// The drop file the BBS leaves for the door: the demo user, remote at 38400
// on COM1.
void write_dropfile(const Options& options, int n);
