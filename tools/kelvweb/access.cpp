/*
 * Keeps two maps in memory, timed by the steady clock: login sessions by token, and failed
 * password tries by address. open adds a session and touch both checks and renews it, so a session
 * lasts as long as it is used. may_try is asked before a password is checked, and failed or
 * succeeded is told the outcome afterwards; the caller passes in the time.
 */
#include "tools/kelvweb/access.h"

#include <sodium.h>

#include <algorithm>

std::string Sessions::open(WebClock::time_point now)
{
    for (auto it = last_used_.begin(); it != last_used_.end();)
        it = now - it->second >= idle_limit ? last_used_.erase(it) : std::next(it);
    // Idle sessions are gone by now, so a live one is dropped only when 256 remain; the map never
    // grows past that.
    if (last_used_.size() >= most)
        last_used_.erase(std::min_element(last_used_.begin(), last_used_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
    unsigned char bits[32];
    randombytes_buf(bits, sizeof bits);
    char hex[2 * sizeof bits + 1];
    sodium_bin2hex(hex, sizeof hex, bits, sizeof bits);
    last_used_[hex] = now;
    return hex;
}

bool Sessions::touch(const std::string& token, WebClock::time_point now)
{
    auto it = last_used_.find(token);
    if (it == last_used_.end())
        return false;
    if (now - it->second >= idle_limit) {
        last_used_.erase(it);
        return false;
    }
    it->second = now;
    return true;
}

void Sessions::close(const std::string& token)
{
    last_used_.erase(token);
}

bool LoginGuard::may_try(const std::string& address, WebClock::time_point now)
{
    auto it = records_.find(address);
    return it == records_.end() || now >= it->second.held_until;
}

void LoginGuard::failed(const std::string& address, WebClock::time_point now)
{
    forget_old(now);
    Record& record = records_[address];
    // Only failures under a minute old count: after tries at 0, 10, 20 and 30 seconds, one at 65
    // seconds drops the first, which leaves 4 and no hold.
    while (!record.failures.empty() && now - record.failures.front() >= window)
        record.failures.pop_front();
    record.failures.push_back(now);
    if (int(record.failures.size()) >= tries) {
        record.held_until = now + hold;
        record.failures.clear();
    }
}

void LoginGuard::succeeded(const std::string& address)
{
    records_.erase(address);
}

// Addresses whose tries and hold are over are dropped; when too many are
// still kept, the guard keeps the held ones first.
void LoginGuard::forget_old(WebClock::time_point now)
{
    std::erase_if(records_, [&](const auto& entry) {
        const Record& r = entry.second;
        return now >= r.held_until && (r.failures.empty() || now - r.failures.back() >= window);
    });
    if (records_.size() < addresses_kept)
        return;
    std::erase_if(records_, [&](const auto& entry) { return now >= entry.second.held_until; });
}
