// The sysop's web password: only its Argon2id hash is kept, in
// NODES_DIR/web-password, readable by the sysop alone.
#pragma once
#include <string>

extern const char web_password_file[];

// Reads the password from standard input (twice, without echo, from a
// terminal) and stores its hash. 0 when done, else the exit status, having
// said why on standard error.
int web_password_set(const std::string& nodes_dir);

// The stored hash, or "" when there is none (the reason in why).
std::string web_password_load(const std::string& nodes_dir, std::string& why);

// The password against the stored hash: costs the hash's work (deliberately slow).
bool web_password_matches(const std::string& hash, const std::string& password);
