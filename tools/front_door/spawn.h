// Starting the door on a node for a call: headless in a session of its own,
// or in a tmux window that is handed the caller's connection over a Unix
// socket; and the other programs the front door runs.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

struct Caller;
struct Options;

// What stops the front door; blocked while a call's child is forked.
const int stop_signals[] = {SIGINT, SIGTERM};

// This program's directory, where the door and the TriBBS tools are.
std::string program_dir();
// Runs args[0] with args, env added to the environment; true when it exits 0.
bool run_and_wait(const std::vector<std::string>& args, const std::vector<std::string>& env);
// The door, kelv, beside this program.
std::string door_path();

// started_fd: the front door's end of a pipe that closes when the door has
// been started (the child's end closes on exec).
pid_t start_headless(const Options& options, int n, const Caller& caller, int caller_fd, int& started_fd);

// In the tmux window: takes the caller's connection and becomes the door.
int take_call(const Options& options, int n);
// The door in a new window of the tmux session, handed the caller's
// connection; its process, or -1.
pid_t start_in_tmux(const Options& options, int n, const Caller& caller, int caller_fd);
