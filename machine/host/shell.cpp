#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "machine/host/shell.h"

#include "machine/host/terminal.h"

extern char** environ;

namespace {

const char* shell_program()
{
    const char* shell = std::getenv("SHELL");
    return shell && *shell ? shell : "/bin/sh";
}

// The shell runs as a command would under system(): default signal handling
// and an empty signal mask in the child, whatever the door has set up.
pid_t start_shell(const char* program, bool on_terminal)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // On the terminal, the shell's errors and prompt go to the screen too.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (on_terminal)
        posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);

    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, program, &files, &attr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return pid;
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// A shell with job control takes the terminal for its own process group and
// may not give it back when it dies.
void take_terminal_back()
{
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == getpgrp())
        return;
    struct sigaction ignore {
    }, previous;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &previous);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    sigaction(SIGTTOU, &previous, nullptr);
}

}  // namespace

int shell_run(void (*handed_back)())
{
    bool on_terminal = terminal_active();
    if (on_terminal)
        terminal_suspend();
    handed_back();
    std::fflush(stdout);

    struct sigaction ignore {
    }, previous_int, previous_quit;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &previous_int);
    sigaction(SIGQUIT, &ignore, &previous_quit);

    pid_t pid = start_shell(shell_program(), on_terminal);
    int status = pid < 0 ? -1 : wait_for(pid);
    take_terminal_back();

    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGQUIT, &previous_quit, nullptr);
    if (on_terminal)
        terminal_resume();
    return status;
}
