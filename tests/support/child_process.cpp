/*
 * Forks a program with its standard output and error joined on one pipe, and collects what arrives
 * there in the child's output. The argument and environment arrays are built before the fork, so
 * the new process just redirects, may wait for a go byte, changes directory and executes.
 * child_read drains the pipe without waiting; child_finish alternates it with poll until the pipe
 * closes and then reaps, which is when status gets its value.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

std::vector<std::string> child_environment(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string& change : changes) {
        size_t eq = change.find('=');
        std::string prefix = change.substr(0, eq) + "=";
        // Earlier entries of the name go first, so the last change wins: "A=1" then "A=2" leaves
        // A=2. The "=" in the prefix keeps "TERM" from removing "TERMINFO=...".
        std::erase_if(env,
                      [&prefix](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
        if (eq != std::string::npos)
            env.push_back(change);
    }
    return env;
}

// The pointers lead into the strings' own buffers, so the vector must outlive the exec call and
// stay unchanged until then.
std::vector<char*> child_pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

Child child_start(const ChildLaunch& launch)
{
    std::vector<std::string> argv_strings{launch.program};
    argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env_strings = child_environment(launch.env);
    std::vector<char*> argv = child_pointers(argv_strings);
    std::vector<char*> envp = child_pointers(env_strings);
    Child child;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        char go;
        // End of file counts as a refusal: if the holder closes its end without writing, the
        // program never starts and the status is 127.
        if (launch.hold_fd >= 0 && read(launch.hold_fd, &go, 1) != 1)
            _exit(127);
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
            _exit(127);
        execvpe(launch.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent kept this write end open, read could never report end of file and
    // child_finish would not return.
    close(out[1]);
    if (child.pid < 0) {
        close(out[0]);
        return child;
    }
    child.out_fd = out[0];
    fcntl(child.out_fd, F_SETFL, O_NONBLOCK);
    return child;
}

bool child_read(Child& child)
{
    char buf[4096];
    while (child.out_fd >= 0) {
        ssize_t n = read(child.out_fd, buf, sizeof buf);
        if (n > 0) {
            child.output.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        close(child.out_fd);
        child.out_fd = -1;
    }
    return false;
}

void child_finish(Child& child)
{
    while (child_read(child)) {
        pollfd ready{child.out_fd, POLLIN, -1};
        poll(&ready, 1, -1);
    }
    int status = 0;
    // A program that exits with 3 gives 3; one killed by SIGKILL (9) gives 137.
    if (child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid)
        child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Child child_run(const ChildLaunch& launch)
{
    Child child = child_start(launch);
    child_finish(child);
    return child;
}
