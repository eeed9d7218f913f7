// Who may see the sysop's side: the sessions that logged in, and the
// addresses held for guessing the password.
#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <string>

using WebClock = std::chrono::steady_clock;

class Sessions {
public:
    // A new session's token: 256 random bits, in hex.
    std::string open(WebClock::time_point now);
    // True, and the session's idle time restarted, when the token is a live session's.
    bool touch(const std::string& token, WebClock::time_point now);
    void close(const std::string& token);

    static constexpr auto idle_limit = std::chrono::hours(12);
    static constexpr size_t most = 256;  // the least recently used goes first

private:
    std::map<std::string, WebClock::time_point> last_used_;
};

class LoginGuard {
public:
    // False: the address is held, and its password is not to be checked.
    bool may_try(const std::string& address, WebClock::time_point now);
    void failed(const std::string& address, WebClock::time_point now);
    void succeeded(const std::string& address);

    static constexpr int tries = 5;
    static constexpr auto window = std::chrono::minutes(1);
    static constexpr auto hold = std::chrono::minutes(1);
    static constexpr size_t addresses_kept = 4096;

private:
    struct Record {
        std::deque<WebClock::time_point> failures;  // within the window
        WebClock::time_point held_until{};
    };
    void forget_old(WebClock::time_point now);
    std::map<std::string, Record> records_;
};
