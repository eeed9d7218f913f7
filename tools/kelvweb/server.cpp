/*
 * Serves the pages, the JSON and the WebSockets from coroutines on one io_context that a single
 * thread runs, so the state in Server needs no locks; only the password hash is worked out on
 * another thread. accept_all starts serve_http for each connection, directly or through serve_tls,
 * and respond answers plain requests while upgrade takes over those that become WebSockets. A node
 * or call page is a pair of coroutines, one for each direction, and either one ending makes the
 * other end. Beside them watch_nodes_always polls the consoles and sends the grid to its pages
 * when it has changed.
 */
#include "tools/kelvweb/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>  // before Asio, whose awaitable needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "machine/host/console_protocol.h"
#include "machine/host/keys.h"
#include "tools/kelvweb/access.h"
#include "tools/kelvweb/consoles.h"
#include "tools/kelvweb/password.h"
#include "tools/kelvweb/telnet_caller.h"
#include "tools/kelvweb/web_files.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using json = nlohmann::json;

namespace {

const char cookie_name[] = "kelvweb_session";
constexpr size_t sockets_most = 64;
constexpr size_t sockets_per_address = 16;
constexpr size_t message_most = 64 * 1024;
constexpr size_t queued_most = 1024 * 1024;  // a reader further behind is closed
constexpr size_t request_body_most = 16 * 1024;
constexpr auto request_time_limit = std::chrono::seconds(30);
constexpr auto grid_interval = std::chrono::milliseconds(250);
constexpr auto gone_shown = std::chrono::seconds(60);
constexpr auto dial_time_limit = std::chrono::seconds(10);
constexpr int merged_gap = 8;  // changed cells this close are sent as one run

// --- one WebSocket's outgoing messages

// What a page is sent. Writes go one at a time, in order; a close is the
// last. A page that reads too slowly for the queue's bound is cut off.
struct Outlet {
    virtual ~Outlet() = default;
    virtual void send(std::string message, bool binary = false) = 0;
    virtual void close(websocket::close_code code, const std::string& why = "") = 0;
};

template <class Stream> class Socket : public Outlet, public std::enable_shared_from_this<Socket<Stream>> {
public:
    explicit Socket(Stream stream)
        : ws(std::move(stream))
    {
    }
    websocket::stream<Stream> ws;

    void send(std::string message, bool binary = false) override
    {
        if (closing_)
            return;
        // The count includes the message being written, which leaves it only when its write is
        // done. Past 1 MiB the TCP socket is closed without a closing handshake, since a page that
        // does not read would not take one either; the pending read then fails and ends the page's
        // coroutine.
        queued_ += message.size();
        if (queued_ > queued_most) {
            closing_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            return;
        }
        queue_.push_back({std::move(message), binary});
        next();
    }

    void close(websocket::close_code code, const std::string& why = "") override
    {
        if (closing_)
            return;
        // From here send drops what it is given, but messages already queued still go out before
        // the close, because next starts the close only once the queue is empty.
        closing_ = true;
        close_code_ = code;
        close_why_ = why;
        next();
    }

private:
    struct Message {
        std::string bytes;
        bool binary;
    };

    void next()
    {
        // Beast allows one write at a time on a stream, and a close counts as one. The handler of
        // the running write calls next again, so nothing queued is left behind.
        if (writing_)
            return;
        auto self = this->shared_from_this();
        if (!queue_.empty()) {
            writing_ = true;
            ws.text(!queue_.front().binary);
            // The buffer points into the front message, which therefore stays in the queue until
            // the handler runs; a deque's push_back does not move the elements it holds. The
            // captured self keeps the Socket alive until then.
            ws.async_write(asio::buffer(queue_.front().bytes), [self](beast::error_code error, size_t) {
                self->writing_ = false;
                self->queued_ -= self->queue_.front().bytes.size();
                self->queue_.pop_front();
                if (error) {
                    self->closing_ = true;
                    self->queue_.clear();
                    return;
                }
                self->next();
            });
            return;
        }
        if (closing_ && !closed_) {
            // Set so that a later call of next cannot start a second close.
            closed_ = true;
            writing_ = true;
            ws.async_close(websocket::close_reason(close_code_, close_why_),
                           [self](beast::error_code) { self->writing_ = false; });
        }
    }

    std::deque<Message> queue_;
    size_t queued_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
    websocket::close_code close_code_ = websocket::close_code::normal;
    std::string close_why_;
};

// Bytes to a socket of ours (a console or the front door), in order; past
// the bound the peer is not reading and the link is cut.
template <class Peer> struct PeerWriter : std::enable_shared_from_this<PeerWriter<Peer>> {
    explicit PeerWriter(Peer& peer)
        : peer(peer)
    {
    }
    Peer& peer;
    // Two buffers, because the bytes handed to a write must not change while it runs: put appends
    // to pending, and next swaps it into in_flight.
    std::string pending, in_flight;
    bool writing = false;
    bool broken = false;

    void put(const std::string& bytes)
    {
        if (broken)
            return;
        pending += bytes;
        // Counts only what waits behind the current write. Closing the peer makes its pending read
        // fail as well, which ends the coroutine that feeds from it.
        if (pending.size() > message_most) {
            broken = true;
            beast::error_code ignored;
            peer.close(ignored);
            return;
        }
        next();
    }
    void next()
    {
        if (writing || pending.empty() || broken)
            return;
        writing = true;
        in_flight.swap(pending);
        // After the swap pending holds the bytes of the write before, which have been sent
        // already; without the clear they would go out again.
        pending.clear();
        asio::async_write(peer, asio::buffer(in_flight),
                          [self = this->shared_from_this()](beast::error_code error, size_t) {
                              self->writing = false;
                              self->broken = bool(error);
                              self->next();
                          });
    }
};

// --- the grid of nodes, watched for every page that shows it

struct Watched {
    std::string path;
    int fd = -1;
    ConsoleView view{};
    ConsoleStatus status;
    bool gone = false;
    WebClock::time_point gone_at{};
};

// --- the server

struct Server {
    Server(asio::io_context& io, const WebOptions& options)
        : io(io)
        , options(options)
    {
    }
    asio::io_context& io;
    WebOptions options;
    WebRoots roots = web_roots_find();
    // Set only when a certificate was given. Its presence also decides the scheme that
    // origin_is_ours expects and whether the cookie is marked Secure.
    std::optional<asio::ssl::context> tls;
    Sessions sessions;
    LoginGuard guard;
    // With one thread the checks run one after another; further logins wait their turn while the
    // pages go on being served.
    asio::thread_pool hashing{1};  // the password's deliberately slow check, off the serving thread
    size_t sockets_open = 0;
    std::map<std::string, size_t> sockets_of;
    std::map<int, Watched> watched;
    // The grid as last sent, compared by watch_nodes to tell whether the pages need a new one.
    std::string grid_json;
    // Weak pointers, so that being listed here does not keep a closed page alive; the page's own
    // coroutine and its pending writes do that.
    std::vector<std::weak_ptr<Outlet>> grid_pages;
    std::multimap<std::string, std::weak_ptr<Outlet>> sysop_pages;  // by their session: closed as it ends
};

// The sysop's sockets of a session that ended are closed.
void close_pages_of(Server& s, const std::string& token)
{
    auto [first, end] = s.sysop_pages.equal_range(token);
    for (auto it = first; it != end; ++it)
        if (auto page = it->second.lock())
            page->close(websocket::close_code::policy_error, "the session ended");
    s.sysop_pages.erase(first, end);
    // Entries of any session whose page has gone are swept out on the same occasion.
    std::erase_if(s.sysop_pages, [](const auto& entry) { return entry.second.expired(); });
}

// The sockets a page holds, counted while it is open.
struct SocketCount {
    SocketCount(Server& s, std::string address)
        : s(s)
        , address(std::move(address))
    {
        ++s.sockets_open;
        // The parameter of the same name has been moved from by now, so the member must be named
        // through this.
        ++s.sockets_of[this->address];
    }
    ~SocketCount()
    {
        --s.sockets_open;
        // The entry goes with the address's last open socket.
        if (--s.sockets_of[address] == 0)
            s.sockets_of.erase(address);
    }
    Server& s;
    std::string address;
};

std::string grid_of(Server& s)
{
    json nodes = json::array();
    // The map is ordered by node number, so equal states give equal text. watch_nodes relies on
    // that when it compares the new grid with the old.
    for (auto& [number, w] : s.watched)
        nodes.push_back({{"node", number},
                         {"caller", w.status.caller},
                         {"state", w.gone ? "gone" : w.status.state},
                         {"time_left", w.status.time_left},
                         {"keyboard", w.view.keyboard == console_keyboard_taken ? "taken" : "free"}});
    return json{{"type", "grid"}, {"nodes", nodes}}.dump();
}

void forget(Watched& w)
{
    if (w.fd >= 0)
        close(w.fd);
    // Marks the descriptor as closed, so that a second call, as web_serve makes at the end for
    // every node, does not close a number that may belong to something else by then.
    w.fd = -1;
}

// Every node's console is read as kelvmon reads it: a door that ended stays
// shown as gone a while; one that starts again on its node is taken afresh.
void watch_nodes(Server& s)
{
    auto now = WebClock::now();
    for (const ConsoleSocket& found : console_sockets(s.options.nodes_dir)) {
        Watched& w = s.watched[found.node];
        // A node with a working connection is left alone. One that is gone has no descriptor, so
        // it is tried again in each round until it answers or is dropped from the map.
        if (w.fd >= 0 && !w.gone)
            continue;
        int fd = console_connect(found.path);
        if (fd < 0)
            continue;
        ConsoleStatus kept = w.status;
        // A fresh Watched clears the old view, whose half-read message would garble the new
        // connection's bytes, and the gone mark. The caller and time are carried over so that the
        // grid does not blank them until the new screen says otherwise.
        w = Watched{};
        w.path = found.path;
        w.fd = fd;
        w.status.caller = kept.caller;
        w.status.time_left = kept.time_left;
        w.status.state = "busy";
    }
    for (auto& [number, w] : s.watched) {
        uint8_t bytes[8192];
        for (;;) {
            if (w.fd < 0)
                break;
            // Reads without waiting, since this runs on the thread that serves everything. The
            // loop empties the socket, and what comes later is left for the next round.
            ssize_t n = recv(w.fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            // 0 bytes means the door closed its end, and a failed feed that its bytes were not the
            // protocol; both count as the node being gone. The test on n comes first, so a
            // negative n never becomes a size.
            if (n <= 0 || !console_view_feed(w.view, bytes, size_t(n))) {
                forget(w);
                w.gone = true;
                w.gone_at = now;
                break;
            }
            console_read_status(w.view, w.status);
        }
    }
    for (auto it = s.watched.begin(); it != s.watched.end();) {
        // The entry stays for 60 seconds, with its last caller, and then leaves the grid. A
        // reconnection above resets gone and so cancels this.
        bool drop = it->second.gone && now - it->second.gone_at >= gone_shown;
        it = drop ? s.watched.erase(it) : std::next(it);
    }
    std::string grid = grid_of(s);
    // Nothing is sent while the text is the same, so a quiet board costs the pages no traffic. A
    // page that opens in between gets the current grid from grid_page.
    if (grid == s.grid_json)
        return;
    s.grid_json = grid;
    // Must come before the loop, which uses lock() without testing it. Nothing else runs between
    // the two, as this function never suspends.
    std::erase_if(s.grid_pages, [](auto& page) { return page.expired(); });
    for (auto& page : s.grid_pages)
        page.lock()->send(grid);
}

awaitable<void> watch_nodes_always(Server& s)
{
    asio::steady_timer timer(s.io);
    for (;;) {
        watch_nodes(s);
        // Set after the round is done, so the 250 ms lie between the end of one round and the
        // start of the next, and rounds cannot overlap. The loop has no exit: it ends when the
        // io_context is destroyed.
        timer.expires_after(grid_interval);
        co_await timer.async_wait(use_awaitable);
    }
}

// --- answers

Response answer(const Request& req, http::status status, std::string body, const std::string& type, bool cached = false)
{
    Response res{status, req.version()};
    res.set(http::field::server, "kelvweb");
    res.set(http::field::content_type, type);
    // The pages' terminals: xterm.js writes its layout into style elements, and
    // the replay player runs its terminal as WebAssembly. No inline script.
    res.set("Content-Security-Policy",
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "same-origin");  // a form of our own still names its Origin
    // Only the static files are answered with cached set; pages and JSON are not to be stored, so
    // they do not reappear from a browser's cache after the session ends.
    res.set(http::field::cache_control, cached ? "max-age=3600" : "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the body's assignment. serve_http
    // empties the body for HEAD later, and the length stays that of the GET.
    res.prepare_payload();
    return res;
}

Response text(const Request& req, http::status status, const std::string& body)
{
    return answer(req, status, body + "\n", "text/plain; charset=utf-8");
}

Response redirect(const Request& req, const std::string& to)
{
    // A 303 makes the browser fetch the target with GET, also after the POST of a login or logout.
    Response res = text(req, http::status::see_other, "see " + to);
    res.set(http::field::location, to);
    return res;
}

Response page(Server& s, const Request& req, const std::string& name, http::status status = http::status::ok)
{
    // Read from disk for each request, so a changed page shows without a restart.
    auto body = web_read_file(web_page_file(s.roots, name));
    if (!body)
        return text(req, http::status::internal_server_error, "the page " + name + " is not installed");
    return answer(req, status, std::move(*body), "text/html; charset=utf-8");
}

std::string session_token(const Request& req)
{
    std::string cookies(req[http::field::cookie]);
    // The equals sign is part of the comparison, so a cookie whose name merely begins the same way
    // does not match. From "a=1; kelvweb_session=5f" the second piece is " kelvweb_session=5f";
    // the space is skipped and the 16 characters of wanted are cut off, leaving "5f".
    std::string wanted = std::string(cookie_name) + "=";
    size_t at = 0;
    while (at < cookies.size()) {
        size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        std::string one = cookies.substr(at, end - at);
        size_t first = one.find_first_not_of(' ');
        if (first != std::string::npos && one.compare(first, wanted.size(), wanted) == 0)
            return one.substr(first + wanted.size());
        at = end + 1;
    }
    return "";
}

bool logged_in(Server& s, const Request& req)
{
    std::string token = session_token(req);
    // touch also restarts the idle time, so each request that passes here prolongs the session.
    return !token.empty() && s.sessions.touch(token, WebClock::now());
}

// The page that asks is one of ours: its Origin is this server as the
// request's Host names it.
bool origin_is_ours(Server& s, const Request& req)
{
    auto host = req[http::field::host];
    // A request without an Origin fails here. log_in and the logout therefore ask only when the
    // header is present, whereas upgrade asks in every case.
    return !host.empty() && req[http::field::origin] == (s.tls ? "https://" : "http://") + std::string(host);
}

std::string form_value(const std::string& body, const std::string& name)
{
    size_t at = 0;
    // When the last pair has been looked at, at becomes body.size() + 1, which ends the loop even
    // if the body ends in "&".
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos)
            end = body.size();
        std::string pair = body.substr(at, end - at);
        if (pair.starts_with(name + "=")) {
            std::string value;
            for (size_t i = name.size() + 1; i < pair.size(); ++i) {
                char c = pair[i];
                if (c == '+') {
                    // Each character is decoded once: "p%2Bq+r" becomes "p+q r", because a plus
                    // that comes out of %2B is not looked at again. A percent sign without two hex
                    // digits after it is kept as it stands, so stoi is never given text it would
                    // throw on.
                    c = ' ';
                } else if (c == '%' && i + 2 < pair.size() + 0 && std::isxdigit(uint8_t(pair[i + 1])) &&
                           std::isxdigit(uint8_t(pair[i + 2]))) {
                    c = char(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                }
                value += c;
            }
            return value;
        }
        at = end + 1;
    }
    return "";
}

std::string cookie_for(Server& s, const std::string& token, bool ending)
{
    std::string cookie = std::string(cookie_name) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    // An age of zero makes the browser drop the cookie. Path is the same as when it was set, or
    // the browser would take it for a different cookie.
    if (ending)
        cookie += "; Max-Age=0";
    // Not over plain HTTP, where browsers may not keep or return a cookie marked Secure.
    if (s.tls)
        cookie += "; Secure";
    return cookie;
}

awaitable<Response> log_in(Server& s, const Request& req, const std::string& address)
{
    if (req.count(http::field::origin) && !origin_is_ours(s, req))
        co_return text(req, http::status::forbidden, "not from this server's page");
    if (!std::string(req[http::field::content_type]).starts_with("application/x-www-form-urlencoded"))
        co_return text(req, http::status::unsupported_media_type, "a form, please");
    // Asked before the hash is worked out, so a held address costs no hashing time and is refused
    // even with the right password.
    if (!s.guard.may_try(address, WebClock::now()))
        co_return text(req, http::status::too_many_requests, "too many tries: wait a minute");
    std::string password = form_value(req.body(), "password");
    // Read at every try: a password set while we serve is the one asked for.
    std::string why;
    std::string hash = web_password_load(s.options.nodes_dir, why);
    if (hash.empty())
        std::fprintf(stderr, "kelvweb: %s\n", why.c_str());
    // Suspends this coroutine while the hash is worked out on the other thread, and resumes it on
    // the serving thread, so the guard and the sessions are touched from there alone. Without a
    // stored hash the result is false, and no work is done.
    bool right = co_await asio::co_spawn(
        s.hashing, [&]() -> awaitable<bool> { co_return !hash.empty() && web_password_matches(hash, password); },
        use_awaitable);
    std::fill(password.begin(), password.end(), '\0');
    if (!right) {
        s.guard.failed(address, WebClock::now());
        std::fprintf(stderr, "kelvweb: %s: a wrong password\n", address.c_str());
        co_return text(req, http::status::unauthorized, "wrong password");
    }
    s.guard.succeeded(address);
    Response res = redirect(req, "/");
    // Each login gets a new random token; logging in again in another browser leaves the earlier
    // session open.
    res.set(http::field::set_cookie, cookie_for(s, s.sessions.open(WebClock::now()), false));
    std::fprintf(stderr, "kelvweb: %s: the sysop logged in\n", address.c_str());
    co_return res;
}

// YYYYMMDD-HHMMSS-nodeN.cast, and -2, -3 ... after the node for a second
// call that started in the same second.
const std::regex recording_name(R"((\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})-node(\d{1,3})(-\d{1,4})?\.cast)");

// Where the doors keep their recordings: KELV_RECORD when the sysop set it,
// else the nodes directory's recordings folder, as the front door sets it.
std::string recordings_dir(Server& s)
{
    const char* set = std::getenv("KELV_RECORD");
    // A KELV_RECORD that is set but empty counts as not set.
    return set && *set ? set : (fs::path(s.options.nodes_dir) / "recordings").string();
}

Response incidents(Server& s, const Request& req)
{
    std::vector<std::pair<std::string, json>> found;
    std::error_code error;
    for (fs::directory_iterator it(recordings_dir(s), error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        std::smatch m;
        std::error_code bad;
        // regex_match has to match the whole name. Symbolic links are left out here, as recording
        // refuses them too.
        if (!std::regex_match(name, m, recording_name) || !it->is_regular_file(bad) || it->is_symlink(bad))
            continue;
        std::string time =
            m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "T" + m[4].str() + ":" + m[5].str() + ":" + m[6].str();
        std::string again = m[8].matched ? m[8].str().substr(1) : "1";
        // The number is padded to five digits so that text order is number order: "-2" gives 00002
        // and "-12" gives 00012, while a name without a suffix counts as 1. The pattern allows at
        // most four digits, so the padding is never negative.
        std::string order = time + std::string(5 - again.size(), '0') + again;
        found.push_back(
            {order,
             json{{"name", name}, {"node", std::stoi(m[7].str())}, {"time", time}, {"bytes", it->file_size(bad)}}});
    }
    // Newest first: by the time the name gives, then a later call of the same second first.
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
    json list = json::array();
    for (auto& [name, entry] : found)
        list.push_back(entry);
    return answer(req, http::status::ok, json{{"incidents", list}}.dump(), "application/json");
}

Response recording(Server& s, const Request& req, const std::string& name)
{
    // The pattern has no room for a slash, so a name that passes is a single file name inside the
    // recordings directory. This check must stay ahead of the path being built.
    if (!std::regex_match(name, recording_name))
        return text(req, http::status::not_found, "no such recording");
    fs::path path = fs::path(recordings_dir(s)) / name;
    std::error_code error;
    // symlink_status looks at the entry itself, so a link is not a regular file here, whatever it
    // points to.
    if (!fs::is_regular_file(fs::symlink_status(path, error)))
        return text(req, http::status::not_found, "no such recording");
    auto body = web_read_file(path.string());
    if (!body)
        return text(req, http::status::not_found, "no such recording");
    return answer(req, http::status::ok, std::move(*body), "application/x-asciicast");
}

// Node numbers as the pages name them: 1 to 999.
int node_number(const std::string& text)
{
    // 0 stands for "not a node number", and callers use it as false. A leading zero is refused, so
    // "7" is a node and "07" is not, and each node has one path.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos || text[0] == '0')
        return 0;
    return std::stoi(text);
}

std::string path_of(const Request& req)
{
    std::string target(req.target());
    // Without a question mark find returns npos, and substr then gives the whole target.
    return target.substr(0, target.find('?'));
}

awaitable<Response> respond(Server& s, const Request& req, const std::string& address)
{
    std::string path = path_of(req);
    // HEAD goes the way of GET; serve_http takes the body out of the answer afterwards.
    bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    bool post = req.method() == http::verb::post;
    // The static files, the login page and the call page come before the session check below,
    // since they must work for someone who has not logged in.
    if (path.starts_with("/static/")) {
        if (!get)
            co_return text(req, http::status::method_not_allowed, "GET only");
        auto file = web_static_file(s.roots, path.substr(8));
        auto body = file ? web_read_file(*file) : std::nullopt;
        if (!body)
            co_return text(req, http::status::not_found, "not found");
        co_return answer(req, http::status::ok, std::move(*body), web_content_type(*file), true);
    }
    if (path == "/login") {
        if (post)
            co_return co_await log_in(s, req, address);
        co_return get ? page(s, req, "login.html") : text(req, http::status::method_not_allowed, "GET or POST");
    }
    if (path == "/call")
        co_return get ? page(s, req, "call.html") : text(req, http::status::method_not_allowed, "GET only");
    bool pages = path == "/" || path == "/incidents" || (path.starts_with("/node/") && node_number(path.substr(6)));
    // A path handled further down must be listed here too, or it is answered with 404 before it
    // gets there. Unknown paths are turned away before the session check, so they do not prolong a
    // session.
    bool known = pages || path == "/logout" || path == "/api/nodes" || path == "/api/incidents" ||
        path.starts_with("/incidents/");
    if (!known)
        co_return text(req, http::status::not_found, "not found");
    // Everything past this point needs a session. A page is answered with the login form, so the
    // sysop can log in at the same address; the API paths, read by scripts, get plain text with
    // the same 401.
    if (!logged_in(s, req))
        co_return pages ? page(s, req, "login.html", http::status::unauthorized)
                        : text(req, http::status::unauthorized, "login needed");
    if (path == "/logout") {
        if (!post)
            co_return text(req, http::status::method_not_allowed, "POST only");
        if (req.count(http::field::origin) && !origin_is_ours(s, req))
            co_return text(req, http::status::forbidden, "not from this server's page");
        s.sessions.close(session_token(req));
        // The open WebSockets passed their login check when they were upgraded, so ending the
        // session does not stop them by itself.
        close_pages_of(s, session_token(req));
        Response res = redirect(req, "/login");
        res.set(http::field::set_cookie, cookie_for(s, "", true));
        co_return res;
    }
    if (!get)
        co_return text(req, http::status::method_not_allowed, "GET only");
    if (path == "/")
        co_return page(s, req, "grid.html");
    if (path == "/incidents")
        co_return page(s, req, "incidents.html");
    if (path.starts_with("/node/"))
        co_return page(s, req, "node.html");
    if (path == "/api/nodes")
        co_return answer(req, http::status::ok, grid_of(s), "application/json");
    if (path == "/api/incidents")
        co_return incidents(s, req);
    // Of the known paths only those beginning with "/incidents/" are left; its 11 characters are
    // cut off, and recording checks what remains.
    co_return recording(s, req, path.substr(11));
}

// --- the WebSockets

// The named keys of the sysop's buttons: the pair a PC keyboard gives.
std::optional<BiosKey> named_key(std::string name)
{
    for (char& c : name)
        c = char(std::toupper(uint8_t(c)));
    // Each pair is a scan code and a character; keys that stand for no character have 0 there.
    static const std::map<std::string, BiosKey> keys = {
        {"HOME", {0x47, 0}},         {"UP", {0x48, 0}},     {"PGUP", {0x49, 0}},     {"LEFT", {0x4B, 0}},
        {"RIGHT", {0x4D, 0}},        {"END", {0x4F, 0}},    {"DOWN", {0x50, 0}},     {"PGDN", {0x51, 0}},
        {"INS", {0x52, 0}},          {"DEL", {0x53, 0}},    {"ENTER", {0x1C, 0x0D}}, {"ESC", {0x01, 0x1B}},
        {"BACKSPACE", {0x0E, 0x08}}, {"TAB", {0x0F, 0x09}},
    };
    if (auto it = keys.find(name); it != keys.end())
        return it->second;
    // node_number serves as a strict parser for the digits. F1 is scan 0x3B and F10 is 0x3B + 9 =
    // 0x44.
    if (name.size() >= 2 && name[0] == 'F' && node_number(name.substr(1)) >= 1 && node_number(name.substr(1)) <= 10)
        return BiosKey{uint8_t(0x3B + node_number(name.substr(1)) - 1), 0};
    // Adding 32 gives the small letter, by which key_for_character finds the scan code; with Alt
    // the character is 0.
    if (name.size() == 5 && name.starts_with("ALT-") && name[4] >= 'A' && name[4] <= 'Z')
        return BiosKey{key_for_character(uint8_t(name[4] + 32)).scan, 0};
    // Ctrl with a letter gives the letter's place in the alphabet: for "CTRL-C" 0x43 - 0x40 = 3.
    if (name.size() == 6 && name.starts_with("CTRL-") && name[5] >= 'A' && name[5] <= 'Z')
        return BiosKey{key_for_character(uint8_t(name[5] + 32)).scan, uint8_t(name[5] - 0x40)};
    return std::nullopt;
}

// The page's message as the keys it stands for; none: it is not one a page sends.
std::optional<std::vector<BiosKey>> keys_of(const std::string& message, bool& release)
{
    // With exceptions turned off, bad JSON comes back as a discarded value, which is not an
    // object. In an object the [] operator adds a null for a missing member, so the type tests
    // below simply fail for it.
    json m = json::parse(message, nullptr, false);
    if (!m.is_object() || !m["type"].is_string())
        return std::nullopt;
    std::string type = m["type"];
    std::vector<BiosKey> keys;
    release = type == "release";
    // An empty list is a valid answer here, told apart from nullopt, which makes node_page close
    // the connection.
    if (release)
        return keys;
    if (type == "key" && m["name"].is_string()) {
        auto key = named_key(m["name"]);
        if (!key)
            return std::nullopt;
        keys.push_back(*key);
    } else if (type == "key" && m["scan"].is_number_unsigned() && m["char"].is_number_unsigned() && m["scan"] <= 255 &&
               m["char"] <= 255) {
        keys.push_back({m["scan"], m["char"]});
    } else if (type == "input" && m["data"].is_string()) {
        std::string data = m["data"];
        // The decoder lives for this one message, so nothing is carried over from one message to
        // the next, and the flush gives out what it still holds.
        KeyDecoder decoder{};
        key_decoder_feed(decoder, reinterpret_cast<const uint8_t*>(data.data()), data.size(), keys);
        key_decoder_flush(decoder, keys);
    } else {
        return std::nullopt;
    }
    return keys;
}

// The changed cells since what the page has, in runs.
void send_changes(Outlet& page, const ConsoleView& view, uint8_t* shown, bool everything)
{
    int cells = paint_bytes / 2;
    for (int i = 0; i < cells;) {
        auto differs = [&](int c) { return everything || std::memcmp(view.screen + c * 2, shown + c * 2, 2) != 0; };
        if (!differs(i)) {
            ++i;
            continue;
        }
        int end = i + 1, gap = 0;
        // A run goes on over up to 7 unchanged cells and ends at the eighth, because each message
        // has a cost of its own. With cells 10, 12 and 30 changed, the first run is 10 to 12 with
        // cell 11 sent along, and the second is cell 30 alone. Unchanged cells at the tail are not
        // sent, as end stays behind the last changed one.
        for (int c = i + 1; c < cells && gap < merged_gap; ++c) {
            if (differs(c)) {
                end = c + 1;
                gap = 0;
            } else {
                ++gap;
            }
        }
        page.send(console_cells_json(view.screen, i, end - i));
        i = end;
    }
    // Brings shown up to what the page now has. It must happen after the runs are found, since
    // they are found by comparing against it.
    std::memcpy(shown, view.screen, paint_bytes);
}

template <class Stream>
awaitable<void> node_feed(std::shared_ptr<Socket<Stream>> page,
                          std::shared_ptr<asio::local::stream_protocol::socket> console, int node)
{
    ConsoleView view{};
    uint8_t shown[paint_bytes] = {};
    uint64_t frames = 0, bells = 0;
    // No holder has this value, so the first state of the keyboard is sent whatever it is.
    int keyboard = -1;
    ConsoleStatus status, told;
    TerminalCursor cursor{};
    bool first = true;
    page->send(json{{"type", "hello"}, {"node", node}, {"columns", paint_columns}, {"rows", paint_rows}}.dump());
    try {
        uint8_t bytes[8192];
        for (;;) {
            size_t n = co_await console->async_read_some(asio::buffer(bytes), use_awaitable);
            if (!console_view_feed(view, bytes, n))
                break;
            // The view counts bells from the start of the connection. One chunk of bytes may hold
            // several, and the page gets a message for each.
            while (view.bells > bells) {
                ++bells;
                page->send(R"({"type":"bell"})");
            }
            if (int(view.keyboard) != keyboard) {
                keyboard = view.keyboard;
                const char* holder = keyboard == console_keyboard_yours ? "you"
                    : keyboard == console_keyboard_taken                ? "other"
                                                                        : "free";
                page->send(json{{"type", "keyboard"}, {"holder", holder}}.dump());
            }
            // Bytes that completed no frame leave the screen as the page has it. When a chunk
            // completes several frames, only the last is sent, as the comparison is with the
            // screen as it is now.
            if (view.frames == frames)
                continue;
            frames = view.frames;
            // On the first frame all cells are sent: shown starts as zeros, and cells that are
            // zero too would otherwise be left out.
            send_changes(*page, view, shown, first);
            if (first || std::memcmp(&cursor, &view.cursor, sizeof cursor) != 0) {
                cursor = view.cursor;
                page->send(json{{"type", "cursor"},
                                {"row", view.cursor.row},
                                {"col", view.cursor.col},
                                {"visible", bool(view.cursor.visible)}}
                               .dump());
            }
            first = false;
            // Sent after the cells and the cursor, so it marks the point where the page has the
            // whole frame.
            page->send(R"({"type":"frame"})");
            console_read_status(view, status);
            if (status != told) {
                told = status;
                page->send(json{{"type", "status"},
                                {"caller", status.caller},
                                {"time_left", status.time_left},
                                {"state", status.state}}
                               .dump());
            }
        }
    } catch (const boost::system::system_error&) {
    }
    // Reached when the door ends, when its bytes are not the protocol, or when node_page has
    // closed the console because the page left. In the last case the socket drops or fails these
    // messages, which does no harm.
    page->send(R"({"type":"gone"})");
    page->close(websocket::close_code::normal, "the node ended");
}

template <class Stream>
awaitable<void> node_page(Server& s, std::shared_ptr<Socket<Stream>> page, int fd, int node, const std::string& token)
{
    auto console = std::make_shared<asio::local::stream_protocol::socket>(s.io);
    // From here the socket object owns the descriptor and closes it.
    console->assign(asio::local::stream_protocol(), fd);
    auto to_node = std::make_shared<PeerWriter<asio::local::stream_protocol::socket>>(*console);
    // Runs beside the loop below and holds its own shared pointers, since it may end later than
    // this coroutine.
    asio::co_spawn(s.io, node_feed(page, console, node), asio::detached);
    beast::flat_buffer buffer;
    try {
        for (;;) {
            buffer.clear();
            co_await page->ws.async_read(buffer, use_awaitable);
            bool release = false;
            auto keys = keys_of(beast::buffers_to_string(buffer.data()), release);
            if (!keys) {
                page->close(websocket::close_code::bad_payload, "not a message of the node's page");
                break;
            }
            // A key is the sysop's only while the session lasts.
            if (!s.sessions.touch(token, WebClock::now())) {
                page->close(websocket::close_code::policy_error, "the session ended");
                break;
            }
            std::vector<uint8_t> out;
            for (BiosKey key : *keys)
                console_put_key(out, key.scan, key.character);
            // The release goes behind any keys, so it takes effect after them.
            if (release)
                console_put_message(out, console_msg_release, nullptr, 0);
            to_node->put(std::string(out.begin(), out.end()));
        }
    } catch (const boost::system::system_error&) {
    }
    beast::error_code ignored;
    // Makes the pending read in node_feed fail, which ends that coroutine. In the other direction,
    // node_feed closing the page makes the read above fail.
    console->close(ignored);
}

template <class Stream> awaitable<void> grid_page(Server& s, std::shared_ptr<Socket<Stream>> page)
{
    s.grid_pages.push_back(page);
    // The stored grid is empty only until the first round of watch_nodes has finished; later pages
    // get what the others were last sent.
    page->send(s.grid_json.empty() ? grid_of(s) : s.grid_json);
    beast::flat_buffer buffer;
    try {
        // The read must be kept pending although its data is dropped: Beast answers pings and
        // notices a close only while reading. It also keeps this coroutine, and so the page, alive
        // until the browser leaves.
        for (;;) {
            buffer.clear();
            co_await page->ws.async_read(buffer, use_awaitable);  // what a grid's page sends is not used
        }
    } catch (const boost::system::system_error&) {
    }
}

template <class Stream>
awaitable<void> call_feed(std::shared_ptr<Socket<Stream>> page, std::shared_ptr<tcp::socket> front_door,
                          std::shared_ptr<TelnetCaller> caller, std::shared_ptr<PeerWriter<tcp::socket>> to_door)
{
    try {
        uint8_t bytes[8192];
        for (;;) {
            size_t n = co_await front_door->async_read_some(asio::buffer(bytes), use_awaitable);
            std::string screen, answers;
            // Splits the door's bytes in two: what belongs on the screen goes to the page as a
            // binary message, and the answers to telnet's own commands go back to the door.
            // call_page uses the same TelnetCaller for the other direction.
            telnet_caller_receive(*caller, bytes, n, screen, answers);
            if (!answers.empty())
                to_door->put(answers);
            if (!screen.empty())
                page->send(std::move(screen), true);
        }
    } catch (const boost::system::system_error&) {
    }
    page->close(websocket::close_code::normal, "the call ended");
}

template <class Stream>
awaitable<void> call_page(Server& s, std::shared_ptr<Socket<Stream>> page, const std::string& address)
{
    auto front_door = std::make_shared<tcp::socket>(s.io);
    try {
        tcp::resolver resolver(s.io);
        auto found =
            co_await resolver.async_resolve(s.options.front_door_host, s.options.front_door_port, use_awaitable);
        asio::steady_timer limit(s.io);
        // Covers the connecting, not the name lookup before it. When the 10 seconds run out the
        // socket is closed, so async_connect fails and the caller is told as for any other
        // failure. Cancelling the timer runs its handler with an error, which leaves the socket
        // open.
        limit.expires_after(dial_time_limit);
        limit.async_wait([front_door](beast::error_code error) {
            beast::error_code ignored;
            if (!error)
                front_door->close(ignored);
        });
        co_await asio::async_connect(*front_door, found, use_awaitable);
        limit.cancel();
    } catch (const boost::system::system_error&) {
        std::fprintf(stderr, "kelvweb: %s: the front door at %s:%s does not answer\n", address.c_str(),
                     s.options.front_door_host.c_str(), s.options.front_door_port.c_str());
        page->close(websocket::close_code::internal_error, "the BBS does not answer");
        co_return;
    }
    std::fprintf(stderr, "kelvweb: %s: calls the BBS\n", address.c_str());
    auto caller = std::make_shared<TelnetCaller>();
    auto to_door = std::make_shared<PeerWriter<tcp::socket>>(*front_door);
    asio::co_spawn(s.io, call_feed(page, front_door, caller, to_door), asio::detached);
    beast::flat_buffer buffer;
    try {
        for (;;) {
            buffer.clear();
            co_await page->ws.async_read(buffer, use_awaitable);
            to_door->put(telnet_caller_send(*caller, beast::buffers_to_string(buffer.data())));
        }
    } catch (const boost::system::system_error&) {
    }
    beast::error_code ignored;
    // Ends the read in call_feed, so hanging up in the browser hangs up at the front door too.
    front_door->shutdown(tcp::socket::shutdown_both, ignored);
    front_door->close(ignored);
}

template <class Stream>
awaitable<void> refuse(Stream& stream, const Request& req, http::status status, const std::string& why)
{
    Response res = text(req, status, why);
    // The connection is not used again: upgrade has taken the stream from serve_http, and it
    // closes when upgrade returns.
    res.keep_alive(false);
    co_await http::async_write(stream, res, use_awaitable);
}

template <class Stream> awaitable<void> upgrade(Server& s, Stream stream, Request req, const std::string& address)
{
    std::string path = path_of(req);
    int node = path.starts_with("/ws/node/") ? node_number(path.substr(9)) : 0;
    bool call = path == "/ws/call";
    std::string token = session_token(req);
    if (!call && !node && path != "/ws/grid")
        co_return co_await refuse(stream, req, http::status::not_found, "not found");
    // The call page is open to callers without a login; the grid and the nodes are not.
    if (!call && !logged_in(s, req))
        co_return co_await refuse(stream, req, http::status::unauthorized, "login needed");
    if (!origin_is_ours(s, req))
        co_return co_await refuse(stream, req, http::status::forbidden, "not from this server's page");
    // Nothing suspends between this test and the counting below, so two connections cannot both
    // take the last place.
    if (s.sockets_open >= sockets_most || s.sockets_of[address] >= sockets_per_address)
        co_return co_await refuse(stream, req, http::status::service_unavailable, "too many connections");
    int fd = -1;
    // The last check that can refuse, so no earlier refusal has a descriptor to close. It comes
    // before the handshake, while a plain HTTP status can still say what is wrong.
    if (node && (fd = console_connect(console_socket_of(s.options.nodes_dir, node))) < 0)
        co_return co_await refuse(stream, req, http::status::not_found, "no such node");
    // Lives in this coroutine's frame, so the place is given back on every way out, including the
    // destruction of the frame at shutdown.
    SocketCount counted(s, address);
    // The WebSocket stream has timeouts of its own, and Beast wants the one of the TCP stream off;
    // the 30 seconds of the request would otherwise cut the page off.
    beast::get_lowest_layer(stream).expires_never();
    auto page = std::make_shared<Socket<Stream>>(std::move(stream));
    page->ws.read_message_max(message_most);
    page->ws.auto_fragment(false);
    // A quiet page (a grid where nothing changes, a caller thinking) stays:
    // it is pinged, and closed only when it stops answering.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;
    page->ws.set_option(timeouts);
    try {
        co_await page->ws.async_accept(req, use_awaitable);
    } catch (const boost::system::system_error&) {
        // Nobody owns the descriptor until node_page assigns it to a socket, so it is closed by
        // hand here.
        if (fd >= 0)
            close(fd);
        co_return;
    }
    if (!call)
        s.sysop_pages.emplace(token, page);
    if (node)
        co_await node_page(s, page, fd, node, token);
    else if (call)
        co_await call_page(s, page, address);
    else
        co_await grid_page(s, page);
}

template <class Stream> awaitable<void> serve_http(Server& s, Stream stream, std::string address)
{
    // Kept across requests, because a read may already take in the beginning of the next one.
    beast::flat_buffer buffer;
    try {
        for (;;) {
            // A parser reads one message only, so each request gets a new one.
            http::request_parser<http::string_body> parser;
            parser.body_limit(request_body_most);
            // Set anew for each request, and covers the wait for it to arrive as well as reading
            // and answering it; an idle connection is closed after 30 seconds.
            beast::get_lowest_layer(stream).expires_after(request_time_limit);
            co_await http::async_read(stream, buffer, parser, use_awaitable);
            Request req = parser.release();
            if (websocket::is_upgrade(req)) {
                // The stream has been moved away, so the loop cannot go on with it and nothing
                // after it may touch it.
                co_await upgrade(s, std::move(stream), std::move(req), address);
                co_return;
            }
            Response res = co_await respond(s, req, address);
            if (req.method() == http::verb::head)
                res.body().clear();
            co_await http::async_write(stream, res, use_awaitable);
            if (!res.keep_alive())
                break;
        }
    } catch (const boost::system::system_error&) {
        co_return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> serve_tls(Server& s, beast::tcp_stream stream, std::string address)
{
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *s.tls);
    try {
        // A client that connects and never finishes the handshake is dropped after the same 30
        // seconds.
        beast::get_lowest_layer(secure).expires_after(request_time_limit);
        co_await secure.async_handshake(asio::ssl::stream_base::server, use_awaitable);
    } catch (const boost::system::system_error&) {
        co_return;
    }
    co_await serve_http(s, std::move(secure), address);
}

awaitable<void> accept_all(Server& s, tcp::acceptor& acceptor)
{
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
        beast::error_code error;
        auto peer = socket.remote_endpoint(error);
        // The peer may have gone between the accept and this call; that connection is dropped and
        // the loop goes on.
        if (error)
            continue;
        std::string address = peer.address().to_string();
        beast::tcp_stream stream(std::move(socket));
        if (s.tls)
            asio::co_spawn(s.io, serve_tls(s, std::move(stream), address), asio::detached);
        else
            asio::co_spawn(s.io, serve_http(s, std::move(stream), address), asio::detached);
    }
}

// Listens and serves until a signal ends it.
int serve(Server& s)
{
    const WebOptions& options = s.options;
    asio::io_context& io = s.io;
    if (!options.cert_file.empty()) {
        s.tls.emplace(asio::ssl::context::tls_server);
        beast::error_code error;
        s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
        s.tls->use_certificate_chain_file(options.cert_file, error);
        // The key is loaded only after the certificate succeeded, so error still holds the first
        // failure.
        if (!error)
            s.tls->use_private_key_file(options.key_file, asio::ssl::context::pem, error);
        if (error) {
            std::fprintf(stderr, "kelvweb: %s / %s: %s\n", options.cert_file.c_str(), options.key_file.c_str(),
                         error.message().c_str());
            return 1;
        }
    }
    tcp::acceptor acceptor(io);
    try {
        tcp::resolver resolver(io);
        // A name with several addresses is listened to on the first one alone.
        tcp::endpoint at = *resolver.resolve(options.listen_host, options.listen_port).begin();
        acceptor.open(at.protocol());
        // Lets the server start again on the same port while connections of the one before are
        // still winding down.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(at);
        acceptor.listen();
    } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "kelvweb: cannot listen on %s:%s: %s\n", options.listen_host.c_str(),
                     options.listen_port.c_str(), e.code().message().c_str());
        return 1;
    }
    std::error_code error;
    // Only a warning: the server runs on, and page answers 500 for what it cannot read.
    if (!fs::is_regular_file(web_page_file(s.roots, "grid.html"), error))
        std::fprintf(stderr, "kelvweb: the pages are not in %s\n", s.roots.pages.c_str());
    auto bound = acceptor.local_endpoint();
    std::fprintf(stderr, "kelvweb: serving %s://%s:%u/ for the nodes in %s\n", s.tls ? "https" : "http",
                 bound.address().to_string().c_str(), unsigned(bound.port()), options.nodes_dir.c_str());
    asio::signal_set stop(io, SIGINT, SIGTERM);
    // stop makes run return without finishing the coroutines; their frames stay suspended until
    // web_serve destroys the io_context.
    stop.async_wait([&](beast::error_code, int) { io.stop(); });
    // Writing to a peer that has closed then gives an error, which ends that one connection, where
    // the signal would end the whole program.
    std::signal(SIGPIPE, SIG_IGN);
    asio::co_spawn(io, accept_all(s, acceptor), asio::detached);
    asio::co_spawn(io, watch_nodes_always(s), asio::detached);
    io.run();
    return 0;
}

}  // namespace

int web_serve(const WebOptions& options)
{
    std::string why;
    // Not a reason to stop: callers need no password, and log_in reads the file at each try, so
    // one set later works without a restart.
    if (web_password_load(options.nodes_dir, why).empty())
        std::fprintf(stderr, "kelvweb: %s: no sysop can log in until it is set\n", why.c_str());
    // The connections' coroutines use the server: they end, with the
    // io_context, before it does.
    std::optional<asio::io_context> io(std::in_place, 1);
    Server s(*io, options);
    int status = serve(s);
    io.reset();
    s.hashing.join();
    // These descriptors are plain numbers that no destructor closes.
    for (auto& [number, w] : s.watched)
        forget(w);
    if (status == 0)
        std::fprintf(stderr, "kelvweb: stopped\n");
    return status;
}
