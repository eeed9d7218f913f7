#include "machine/host/signals.h"

#include <signal.h>

#include "machine/host/lines.h"
#include "machine/host/terminal.h"

namespace {

volatile sig_atomic_t exit_requested = 0;

constexpr int termination_signals[] = {SIGTERM, SIGHUP, SIGINT};
// Every other signal whose normal course ends the process: a crash, an
// abort, a quit with its core dump, and those nobody here expects.
constexpr int ending_signals[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT, SIGQUIT,   SIGTRAP, SIGSYS,
                                  SIGXCPU, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};

void on_termination(int)
{
    exit_requested = 1;
}

// The handler is reset on entry, so raising again ends the process as the
// signal would have; the terminal, and the caller's descriptors as they
// came, are given back first where that still works.
void on_ending(int signal_number)
{
    lines_give_back_inherited();
    terminal_stop();
    raise(signal_number);
}

void install(int signal_number, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void signals_install()
{
    // No SA_RESTART: a blocking wait returns, and the next entry point exits.
    for (int signal_number : termination_signals)
        install(signal_number, on_termination, 0);
    for (int signal_number : ending_signals)
        install(signal_number, on_ending, SA_RESETHAND | SA_NODEFER);
    install(SIGPIPE, SIG_IGN, 0);
}

bool signals_exit_requested()
{
    return exit_requested != 0;
}
