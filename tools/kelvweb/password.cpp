/*
 * Sets, loads and checks the sysop's password, which is kept on disk as a libsodium hash string.
 * web_password_set reads the password, hashes it, and puts the new file in place by a rename.
 * web_password_load accepts only a file with the owner and mode that web_password_set gives it,
 * and its result is what web_password_matches expects.
 */
#include "tools/kelvweb/password.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

const char web_password_file[] = "web-password";

namespace {

constexpr size_t shortest_password = 8;
constexpr size_t longest_password = 1024;

// At file scope because a signal handler is handed nothing but the signal's number.
termios terminal_before{};

// A signal while the password is typed gives the terminal its echo back.
void restore_and_end(int signal)
{
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminal_before);
    // With the default action back, raising the signal again stops or ends the program as if it
    // had never been caught. The signal is blocked while its handler runs, so it takes effect when
    // this returns.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// One line of standard input; on a terminal, asked with the prompt and not
// echoed (the terminal's settings put back whatever happens).
bool read_secret(const char* prompt, std::string& line)
{
    bool terminal = isatty(STDIN_FILENO);
    if (terminal) {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        // The settings are saved before the handlers are installed, since a handler writes back
        // whatever terminal_before holds.
        tcgetattr(STDIN_FILENO, &terminal_before);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
            std::signal(signal, restore_and_end);
        termios quiet = terminal_before;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // False only when the input ends before any character; a last line without a newline still
    // counts.
    bool got = bool(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminal_before);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
            std::signal(signal, SIG_DFL);
        std::fprintf(stderr, "\n");
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return got;
}

}  // namespace

int web_password_set(const std::string& nodes_dir)
{
    std::error_code error;
    if (!fs::is_directory(nodes_dir, error)) {
        std::fprintf(stderr, "kelvweb: %s is not a directory\n", nodes_dir.c_str());
        return 2;
    }
    std::string password, again;
    if (!read_secret("New web password: ", password)) {
        std::fprintf(stderr, "kelvweb: no password given\n");
        return 2;
    }
    // Only a terminal is asked twice; piped input is one line, taken as it is.
    if (isatty(STDIN_FILENO) && (!read_secret("The same again: ", again) || again != password)) {
        sodium_memzero(password.data(), password.size());
        std::fprintf(stderr, "kelvweb: the two passwords differ; nothing changed\n");
        return 2;
    }
    sodium_memzero(again.data(), again.size());
    // The limits count bytes, so a character outside ASCII counts as more than one.
    if (password.size() < shortest_password || password.size() > longest_password) {
        sodium_memzero(password.data(), password.size());
        std::fprintf(stderr, "kelvweb: a password of %zu to %zu characters, please\n", shortest_password,
                     longest_password);
        return 2;
    }
    char hash[crypto_pwhash_STRBYTES];
    // The resulting string carries its own salt and cost settings, so nothing else has to be
    // stored to verify a password later. It fails when the memory for the hash cannot be had.
    int hashed = crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                   crypto_pwhash_MEMLIMIT_INTERACTIVE);
    sodium_memzero(password.data(), password.size());
    if (hashed != 0) {
        std::fprintf(stderr, "kelvweb: out of memory for the password's hash\n");
        return 1;
    }
    // A file of our own beside it, then renamed over the old one: the
    // password file is always whole, the old or the new.
    fs::path target = fs::path(nodes_dir) / web_password_file;
    // In the same directory as the target, since a rename replaces a file in one step only within
    // one file system.
    std::string temporary = (fs::path(nodes_dir) / ".web-password.XXXXXX").string();
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        std::fprintf(stderr, "kelvweb: cannot write in %s: %s\n", nodes_dir.c_str(), std::strerror(errno));
        return 1;
    }
    std::string line = std::string(hash) + "\n";
    // Mode 0600 is what web_password_load insists on. The fsync comes before the rename, so the
    // new name does not point at data that is not yet on disk.
    bool written =
        fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == ssize_t(line.size()) && fsync(fd) == 0;
    // close stands first so that it runs even when the write failed.
    written = close(fd) == 0 && written;
    if (!written || std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "kelvweb: cannot write %s: %s\n", target.c_str(), std::strerror(errno));
        unlink(temporary.c_str());
        return 1;
    }
    std::fprintf(stderr, "kelvweb: the web password is set (%s)\n", target.c_str());
    return 0;
}

std::string web_password_load(const std::string& nodes_dir, std::string& why)
{
    fs::path path = fs::path(nodes_dir) / web_password_file;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = path.string() + ": " + std::strerror(errno) + " (set it with kelvweb --set-password)";
        return "";
    }
    struct stat st { };
    // Room for the longest hash, its newline and a terminating zero; read is given one byte less
    // than the array.
    char text[crypto_pwhash_STRBYTES + 2] = {};
    // Owner and mode are taken from the open descriptor, so they belong to the very file that is
    // read, even if the name is replaced meanwhile.
    ssize_t n = fstat(fd, &st) == 0 ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    // Any permission for group or others is refused: mode 0640 leaves 040 after the mask.
    if (n <= 0 || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        why = path.string() + ": not a password file of ours, mode 0600";
        return "";
    }
    std::string hash(text, size_t(n));
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    if (!hash.starts_with(crypto_pwhash_STRPREFIX)) {
        why = path.string() + ": holds no Argon2id hash";
        return "";
    }
    return hash;
}

bool web_password_matches(const std::string& hash, const std::string& password)
{
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}
