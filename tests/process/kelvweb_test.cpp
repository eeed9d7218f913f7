// kelvweb on its own: what a browser without a session, or from another
// site, is refused; the static files' boundaries; the guard on the
// password; the session cookie; the password file. And before a front door
// with its nodes: a caller on the web page's socket gets a node, and the
// sysop's sockets show it on the grid and on its screen, and end it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/child_process.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

// The same secret appears form-encoded in the login tests, with its spaces sent as "+" or "%20",
// so changing it here means changing those strings too.
const char* const password = "right horse battery";
// The limit applies to each single wait for bytes and not to a whole answer, so a peer that keeps
// sending can hold a test for longer.
constexpr int answer_wait_ms = 30000;

// A status of 0 means no complete head arrived before the connection ended or the wait ran out.
// When fd is not -1 the test owns it and has to close it.
struct Answer {
    int status = 0;
    std::string headers;  // as sent, lines ending in CR LF
    std::string body;
    int fd = -1;       // kept open after an upgrade
    std::string rest;  // what came after the answer: a WebSocket's first frames
};

// The pattern needs a CR LF on both sides of the line. The status line supplies the first one, and
// read_answer keeps the last one in headers, so the first and the last header can both be found.
// The name is matched without regard to case, and a missing header gives an empty string, the same
// as an empty value.
std::string header(const Answer& a, const std::string& name)
{
    std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch m;
    return std::regex_search(a.headers, m, line) ? m[1].str() : "";
}

// Reads an answer's head and as much of its body as it names.
Answer read_answer(int fd)
{
    Answer a;
    std::string bytes;
    size_t head_end = std::string::npos;
    size_t want = std::string::npos;
    // Until the head is complete the wanted size is unknown, and npos keeps the loop reading.
    // After that it stops as soon as head and body are in, without waiting for the server to
    // close.
    while (want == std::string::npos || bytes.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, answer_wait_ms) <= 0)
            break;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        bytes.append(chunk, size_t(n));
        // The search runs over everything received so far, so a blank line split between two reads
        // is still found. Once found it is not looked for again, and a body may contain the same
        // four bytes.
        if (head_end == std::string::npos && (head_end = bytes.find("\r\n\r\n")) != std::string::npos) {
            a.headers = bytes.substr(0, head_end + 2);
            // The code starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 401 ..."
            // gives 401.
            a.status = std::atoi(a.headers.c_str() + 9);
            std::string length = header(a, "Content-Length");
            // Without a Content-Length the body counts as empty. That is what a 101 needs: the
            // bytes after its head are frames and belong in rest.
            want = head_end + 4 + (length.empty() ? 0 : std::stoul(length));
        }
    }
    if (head_end != std::string::npos) {
        // If the connection ended early the body is simply shorter than promised. The min in the
        // next line keeps the start of rest within the string in that case.
        a.body = bytes.substr(head_end + 4, want - head_end - 4);
        a.rest = bytes.substr(std::min(want, bytes.size()));
    }
    return a;
}

// Each test gets its own scratch folder, port and server process, so counts of wrong passwords,
// sessions and open sockets start from nothing every time.
class KelvwebTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in the order of
    // declaration.
    std::string nodes = dir.path + "/nodes";
    int port = caller_free_port();
    // Read once, when SetUp starts the server. A derived fixture has to fill it before it calls
    // this SetUp.
    std::vector<std::string> extra_args;
    Child web;

    void SetUp() override
    {
        std::filesystem::create_directory(nodes);
        // The folder has to be there first, as the password file is written into it, and the
        // server then starts with a password already set.
        ASSERT_EQ(set_password(password).status, 0);
        std::vector<std::string> args = {nodes, "--listen", "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        web = child_start({KELV_BIN_DIR "/kelvweb", args, {}, {}});
        // It says where it serves once it listens.
        while (web.output.find("kelvweb: serving") == std::string::npos) {
            pollfd p{web.out_fd, POLLIN, 0};
            ASSERT_GT(poll(&p, 1, answer_wait_ms), 0) << web.output;
            ASSERT_TRUE(child_read(web)) << web.output;
        }
    }
    void TearDown() override
    {
        // Every test thus also checks the shutdown: on SIGTERM the server has to say that it
        // stopped and exit with 0, whatever sockets the test opened before.
        kill(web.pid, SIGTERM);
        child_finish(web);
        EXPECT_EQ(web.status, 0) << web.output;
        EXPECT_NE(web.output.find("kelvweb: stopped"), std::string::npos) << web.output;
    }

    // The secret goes in through standard input with a newline, as if typed. The caller judges the
    // returned status, since one test expects a refusal. The file "typed" stays in the scratch
    // folder with the plain password in it, and a later test points a link at it.
    Child set_password(const std::string& secret)
    {
        write_file(dir.path + "/typed", secret + "\n");
        return child_run(
            {"/bin/sh",
             {"-c", std::string(KELV_BIN_DIR "/kelvweb --set-password ") + nodes + " < " + dir.path + "/typed"},
             {},
             {}});
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    // One request on a connection of its own, from the loopback address given.
    Answer ask(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
               const std::string& body = "", const char* from = "127.0.0.1")
    {
        int fd = loopback_connect_from(from, "127.0.0.1", port);
        EXPECT_GE(fd, 0);
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        for (const std::string& h : headers)
            request += h + "\r\n";
        // A POST names its length even when it has no body, so a logout goes out with
        // "Content-Length: 0".
        if (!body.empty() || method == "POST")
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        // MSG_NOSIGNAL makes a send on a closed connection fail with an error here; a SIGPIPE
        // would end the whole test program.
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        Answer a = read_answer(fd);
        // Only an accepted upgrade leaves the connection open, and from then on the caller has to
        // close it.
        if (a.status == 101)
            a.fd = fd;
        else
            close(fd);
        return a;
    }

    // The secret goes into the body as it is, so the caller encodes it. No Origin is sent, and the
    // login still succeeds with the right password; a WebSocket upgrade without one is refused.
    Answer log_in(const std::string& secret, const char* from = "127.0.0.1")
    {
        return ask("POST", "/login", {"Content-Type: application/x-www-form-urlencoded"}, "password=" + secret, from);
    }

    // Each call logs in anew and so yields a separate session. Only the part before the first ";"
    // goes back to the server, as a browser would send it, without Path and the other attributes.
    std::string session_cookie()
    {
        Answer a = log_in("right+horse+battery");
        EXPECT_EQ(a.status, 303) << a.headers << a.body;
        std::string cookie = header(a, "Set-Cookie");
        return "Cookie: " + cookie.substr(0, cookie.find(';'));
    }

    // No Origin is added here, so that a test can leave it out or forge it. The key can be the
    // same each time because no test looks at the server's reply to it.
    Answer upgrade(const std::string& path, const std::vector<std::string>& extra)
    {
        std::vector<std::string> headers = {"Upgrade: websocket", "Connection: Upgrade",
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return ask("GET", path, headers);
    }
};

TEST_F(KelvwebTest, WithoutASessionEveryProtectedPageAndSocketIsRefused)
{
    struct Case {
        const char* method;
        const char* path;
    } protected_paths[] = {
        {"GET", "/"},          {"GET", "/node/1"},        {"GET", "/incidents"},
        {"GET", "/api/nodes"}, {"GET", "/api/incidents"}, {"GET", "/incidents/20270104-041500-node1.cast"},
        {"POST", "/logout"},
    };
    // 64 letters "a" have the form of a real session value, which is 64 hex digits, so the refusal
    // has to come from the session being unknown and not from a malformed cookie.
    std::string forged = "Cookie: kelvweb_session=" + std::string(64, 'a');
    for (const Case& c : protected_paths) {
        EXPECT_EQ(ask(c.method, c.path).status, 401) << c.path;
        EXPECT_EQ(ask(c.method, c.path, {forged}).status, 401) << c.path << " with a made-up session";
    }
    // The Origin is the right one here, which leaves the missing session as the only reason to
    // refuse.
    for (const char* socket : {"/ws/grid", "/ws/node/1"})
        EXPECT_EQ(upgrade(socket, {"Origin: " + origin()}).status, 401) << socket;
    // What a caller or a stranger may see.
    EXPECT_EQ(ask("GET", "/login").status, 200);
    EXPECT_EQ(ask("GET", "/call").status, 200);
    Answer page = ask("GET", "/");
    EXPECT_NE(page.body.find("password"), std::string::npos) << "the login form in the refusal";
    // rfind with position 0 is a test for a prefix: the policy has to begin this way, and what
    // follows is left open.
    EXPECT_EQ(header(page, "Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
    EXPECT_EQ(header(page, "Cache-Control"), "no-store");
}

TEST_F(KelvwebTest, ASessionOpensThePagesUntilLogout)
{
    std::string cookie = session_cookie();
    EXPECT_EQ(ask("GET", "/", {cookie}).status, 200);
    Answer grid = ask("GET", "/api/nodes", {cookie});
    EXPECT_EQ(grid.status, 200);
    // The whole text is compared, so the order of the keys and the lack of spaces count as well.
    // The list is empty because this fixture starts no front door.
    EXPECT_EQ(grid.body, R"({"nodes":[],"type":"grid"})");
    EXPECT_EQ(ask("GET", "/api/incidents", {cookie}).body, R"({"incidents":[]})");

    Answer out = ask("POST", "/logout", {cookie, "Origin: " + origin()});
    EXPECT_EQ(out.status, 303);
    // Max-Age=0 makes the browser drop its cookie. The next request sends the old cookie all the
    // same, to show that the server has forgotten the session too.
    EXPECT_NE(header(out, "Set-Cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(ask("GET", "/", {cookie}).status, 401) << "the session ended";
}

TEST_F(KelvwebTest, TheIncidentsAreListedNewestFirstAndServedToASession)
{
    std::string kept = nodes + "/recordings";
    std::filesystem::create_directory(kept);
    // These two lines come to 42 and 17 bytes, the 59 that the list has to report for each
    // recording.
    const std::string cast = "{\"version\": 2, \"width\": 80, \"height\": 25}\n[0.5, \"o\", \"hi\"]\n";
    // The last two names must stay out of the list: one is no recording at all, the other starts
    // with a dot and ends in ".part".
    for (const char* name : {"20270103-235959-node2.cast", "20270104-041500-node1.cast", "20270104-041500-node1-2.cast",
                             "notes.txt", ".20270104-050000-1.77.part"})
        write_file(kept + "/" + name, cast);
    // The link has a proper recording name and the latest date, so it would head the list if links
    // were followed. It has to be missing there and give 404 when asked for by name.
    std::filesystem::create_symlink(dir.path + "/typed", kept + "/20270105-000000-node3.cast");
    std::string cookie = session_cookie();
    Answer list = ask("GET", "/api/incidents", {cookie});
    // Two recordings share the time 04:15:00, and the one with "-2" has to come first. Sorting the
    // bare names downwards would not give this, since "." sorts above "-" and would put the plain
    // name ahead.
    EXPECT_EQ(list.body,
              R"({"incidents":[)"
              R"({"bytes":59,"name":"20270104-041500-node1-2.cast","node":1,"time":"2027-01-04T04:15:00"},)"
              R"({"bytes":59,"name":"20270104-041500-node1.cast","node":1,"time":"2027-01-04T04:15:00"},)"
              R"({"bytes":59,"name":"20270103-235959-node2.cast","node":2,"time":"2027-01-03T23:59:59"}]})");
    Answer one = ask("GET", "/incidents/20270103-235959-node2.cast", {cookie});
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(header(one, "Content-Type"), "application/x-asciicast");
    EXPECT_EQ(one.body, cast);
    // The session is valid, so a 404 here is about the name alone. The password file lies one
    // folder above the recordings, which is where both ".." forms point, with the slash encoded
    // and plain.
    for (const char* other : {"/incidents/notes.txt", "/incidents/20270105-000000-node3.cast",
                              "/incidents/..%2fweb-password", "/incidents/../web-password"})
        EXPECT_EQ(ask("GET", other, {cookie}).status, 404) << other;
}

TEST_F(KelvwebTest, TheSessionCookieIsHttpOnlyStrictAndRandom)
{
    EXPECT_EQ(log_in("wrong").status, 401);
    // The two logins write the spaces differently, and both forms have to decode to the same
    // password.
    Answer first = log_in("right+horse+battery");
    Answer second = log_in("right%20horse%20battery");
    ASSERT_EQ(first.status, 303);
    ASSERT_EQ(second.status, 303);
    EXPECT_EQ(header(first, "Location"), "/");
    // regex_match has to cover the whole header value, so an added, missing or reordered attribute
    // fails the test.
    std::regex flags("kelvweb_session=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Strict");
    std::smatch a, b;
    std::string one = header(first, "Set-Cookie"), two = header(second, "Set-Cookie");
    ASSERT_TRUE(std::regex_match(one, a, flags)) << one;
    ASSERT_TRUE(std::regex_match(two, b, flags)) << two;
    EXPECT_NE(a[1].str(), b[1].str());
    EXPECT_EQ(one.find("Secure"), std::string::npos) << "no Secure flag on plain HTTP";
}

TEST_F(KelvwebTest, AForgedOriginIsRefused)
{
    std::string cookie = session_cookie();
    // The three forgeries are another host, the right host and port under the wrong scheme, and
    // the "null" that browsers send for an opaque origin. The second shows that the scheme is
    // compared too.
    for (const std::string& forged :
         {std::string("Origin: http://evil.example"), std::string("Origin: https://127.0.0.1:") + std::to_string(port),
          std::string("Origin: null")}) {
        EXPECT_EQ(upgrade("/ws/grid", {cookie, forged}).status, 403) << forged;
        EXPECT_EQ(ask("POST", "/logout", {cookie, forged}).status, 403) << forged;
        // The password is right, so without the check on Origin this would be a 303 with a new
        // session.
        EXPECT_EQ(ask("POST", "/login", {forged, "Content-Type: application/x-www-form-urlencoded"},
                      "password=right+horse+battery")
                      .status,
                  403)
            << forged;
    }
    EXPECT_EQ(upgrade("/ws/grid", {cookie}).status, 403) << "no Origin at all";
    // This socket needs no session, yet it does need the right Origin.
    EXPECT_EQ(upgrade("/ws/call", {"Origin: http://evil.example"}).status, 403) << "the callers' socket too";

    Answer ours = upgrade("/ws/grid", {cookie, "Origin: " + origin()});
    EXPECT_EQ(ours.status, 101);
    close(ours.fd);
    EXPECT_EQ(ask("GET", "/", {cookie}).status, 200) << "the refused logout did not end the session";
}

TEST_F(KelvwebTest, OnlyFilesBelowTheStaticFoldersAreServed)
{
    // A file that is served comes first: it shows that the static route works, so the 404s below
    // are refusals and not a broken setup.
    Answer script = ask("GET", "/static/vendor/xterm.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_FALSE(script.body.empty());
    // The paths climb out with plain and encoded dots, slashes and backslashes, or hold a zero
    // byte, a broken escape, a "." segment or a doubled slash. The package.json, login.html and
    // node_modules paths climb nowhere: being asked for under /static is not enough to be served.
    const char* outside[] = {
        "/static/../CMakeLists.txt",
        "/static/vendor/../../CMakeLists.txt",
        "/static/%2e%2e/CMakeLists.txt",
        "/static/%2E%2E/%2E%2E/CMakeLists.txt",
        "/static/vendor/..%2f..%2fCMakeLists.txt",
        "/static/vendor%2f..%2f..%2fCMakeLists.txt",
        "/static/%2fetc%2fpasswd",
        "/static/..%5c..%5cCMakeLists.txt",
        "/static/vendor/xterm.js%00.css",
        "/static/vendor/%zz",
        "/static/./vendor/xterm.js",
        "/static//etc/passwd",
        "/static/package.json",
        "/static/login.html",
        "/static/node_modules/@xterm/xterm/lib/xterm.js",
        "/../CMakeLists.txt",
        "/%2e%2e/CMakeLists.txt",
    };
    for (const char* path : outside) {
        Answer a = ask("GET", path);
        EXPECT_EQ(a.status, 404) << path;
        // The text "project(" would come from a CMakeLists.txt, so this catches a file's content
        // being sent along with a 404.
        EXPECT_EQ(a.body.find("project("), std::string::npos) << path;
    }
}

TEST_F(KelvwebTest, TheSixthWrongPasswordWithinAMinuteIsRefusedWithoutChecking)
{
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(log_in("wrong").status, 401) << "try " << i;
    // Held: even the right password is not checked now.
    Answer held = log_in("right+horse+battery");
    // The status has to differ from the 401 of a wrong guess, and no cookie may come with it, or
    // the hold could be passed by guessing on.
    EXPECT_EQ(held.status, 429);
    EXPECT_TRUE(header(held, "Set-Cookie").empty());
    // Another address is not held.
    EXPECT_EQ(log_in("right+horse+battery", "127.0.0.2").status, 303);
    // A wrong guess from the second address is still checked and gets the plain 401, so the five
    // failures of the first address do not count against it.
    EXPECT_EQ(log_in("wrong", "127.0.0.2").status, 401);
}

TEST_F(KelvwebTest, SocketsArePerAddressLimitedAndBigFramesClose)
{
    std::string cookie = session_cookie();
    std::vector<int> open;
    // All of them belong to one session and one address and stay open together, since the limit is
    // on sockets open at the same time.
    for (int i = 0; i < 16; ++i) {
        Answer a = upgrade("/ws/grid", {cookie, "Origin: " + origin()});
        ASSERT_EQ(a.status, 101) << "socket " << i + 1;
        open.push_back(a.fd);
    }
    EXPECT_EQ(upgrade("/ws/grid", {cookie, "Origin: " + origin()}).status, 503) << "the 17th from one address";

    // A masked binary frame of 70 000 bytes: over 64 KiB.
    size_t length = 70000;
    // 0x82 is a final frame with opcode 2, binary. In the second byte 0x80 says that a mask
    // follows, and 127 says that the length comes in the next eight bytes.
    std::string frame = {char(0x82), char(0x80 | 127)};
    // The length goes out with its highest byte first: 70000 is 0x11170, so the eight bytes are
    // five zeros, then 0x01, 0x11 and 0x70.
    for (int shift = 56; shift >= 0; shift -= 8)
        frame += char((length >> shift) & 0xFF);
    // Masking is an XOR with these four bytes, so with zeros the payload travels unchanged.
    frame += std::string(4, '\0') + std::string(length, 'x');
    int fd = open.back();
    open.pop_back();
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    // The server's close frame (1009: too big), then the end of the connection.
    std::string got;
    // Reading goes on until the connection ends, so a server that sent the close frame but kept
    // the connection would fail at the poll.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, answer_wait_ms), 0);
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        got.append(chunk, size_t(n));
    }
    close(fd);
    // Grid messages may come before it, so the close frame is searched for by its first byte,
    // 0x88: final, opcode 8. One length byte follows and then the code, highest byte first: 0x03
    // and 0xF1 give 3 * 256 + 241 = 1009.
    size_t at = got.find(char(0x88));
    ASSERT_NE(at, std::string::npos) << "no close frame";
    ASSERT_GE(got.size(), at + 4);
    EXPECT_EQ(uint8_t(got[at + 2]) * 256 + uint8_t(got[at + 3]), 1009);
    // Its place is free again.
    Answer again = upgrade("/ws/grid", {cookie, "Origin: " + origin()});
    EXPECT_EQ(again.status, 101);
    open.push_back(again.fd);
    for (int o : open)
        close(o);
}

TEST_F(KelvwebTest, ThePasswordFileHoldsOnlyTheHashForTheSysopAlone)
{
    std::string file = nodes + "/web-password";
    struct stat st { };
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Read and write for the owner and nothing for group or others; the mask drops the file type
    // bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string stored = read_file(file);
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    // One word of the password is enough to look for, as a hash holds none of it in plain form.
    EXPECT_EQ(stored.find("horse"), std::string::npos);
    EXPECT_EQ(directory_names(nodes), (std::vector<std::string>{"web-password"})) << "no temporary file left";

    // A new password replaces the old; a short one changes nothing.
    EXPECT_NE(set_password("short").status, 0);
    // The refused attempt has to leave the file byte for byte as it was, so the old password stays
    // in force.
    EXPECT_EQ(read_file(file), stored);
    ASSERT_EQ(set_password("another good password").status, 0);
    EXPECT_NE(read_file(file), stored);
}

// A WebSocket's frames as the test reads them: the server sends them
// unmasked; ours are masked (with a zero mask, which a server must take).
struct Frame {
    int opcode = -1;  // -1: the connection ended
    std::string payload;
};

// Returns one frame and leaves the bytes after it in pending, so the same string has to be passed
// for the whole life of a socket. It starts out as the answer's rest, since the first frames may
// arrive together with the 101. A timeout and an ended connection both give opcode -1.
Frame read_frame(int fd, std::string& pending)
{
    for (;;) {
        if (pending.size() >= 2) {
            // The low seven bits are the length itself up to 125. The values 126 and 127 mean that
            // it follows in two or eight bytes.
            size_t length = uint8_t(pending[1]) & 0x7F, at = 2;
            if (length == 126 && pending.size() >= 4) {
                length = uint8_t(pending[2]) * 256 + uint8_t(pending[3]);
                at = 4;
            } else if (length == 127 && pending.size() >= 10) {
                length = 0;
                for (int i = 2; i < 10; ++i)
                    length = length * 256 + uint8_t(pending[size_t(i)]);
                at = 10;
            }
            // With 126 or 127 and the longer length not yet all there, at is still 2 and the loop
            // reads on. Without that check the marker itself would be taken for the length, and
            // every later frame would be read from the wrong place.
            if ((length < 126 || at > 2) && pending.size() >= at + length) {
                // The low four bits are the opcode. The bit that marks a final frame is not looked
                // at, so each frame counts as a whole message.
                Frame f{pending[0] & 0x0F, pending.substr(at, length)};
                pending.erase(0, at + length);
                return f;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, answer_wait_ms) <= 0)
            return {};
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return {};
        pending.append(chunk, size_t(n));
    }
}

void send_frame(int fd, const std::string& payload, int opcode = 1)
{
    std::string frame = {char(0x80 | opcode)};
    if (payload.size() < 126) {
        frame += char(0x80 | payload.size());
    } else {
        // Two length bytes reach up to 65535, so a payload has to stay below 64 KiB. One of 300
        // bytes sends 1 and 44.
        frame += char(0x80 | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xFF);
    }
    frame += std::string(4, '\0') + payload;
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

TEST_F(KelvwebTest, LoggingOutClosesTheSessionsSockets)
{
    std::string cookie = session_cookie();
    // Two logins with one password give two sessions, so ending the first can be told apart from
    // ending everything.
    std::string other = session_cookie();
    Answer grid = upgrade("/ws/grid", {cookie, "Origin: " + origin()});
    Answer kept = upgrade("/ws/grid", {other, "Origin: " + origin()});
    ASSERT_EQ(grid.status, 101);
    ASSERT_EQ(kept.status, 101);
    std::string pending = grid.rest;
    // The first grid message is taken off before the logout, so that the next frame read can be
    // the close.
    ASSERT_EQ(read_frame(grid.fd, pending).opcode, 1) << "the grid";
    EXPECT_EQ(ask("POST", "/logout", {cookie, "Origin: " + origin()}).status, 303);
    Frame last = read_frame(grid.fd, pending);
    EXPECT_EQ(last.opcode, 8);
    ASSERT_GE(last.payload.size(), 2u);
    // The payload of a close frame starts with its code, highest byte first: 3 * 256 + 240 = 1008.
    EXPECT_EQ(uint8_t(last.payload[0]) * 256 + uint8_t(last.payload[1]), 1008) << "policy: the session ended";
    // Another session's socket stays.
    EXPECT_EQ(ask("GET", "/api/nodes", {other}).status, 200);
    std::string kept_pending = kept.rest;
    // Opcode 9 is a ping, which a WebSocket server has to answer with a pong, opcode 10.
    send_frame(kept.fd, "still there?", 9);
    Frame answer;
    // Grid messages, opcode 1, may arrive ahead of the pong and are skipped. A close or an ended
    // connection also leaves the loop and fails the check below.
    while ((answer = read_frame(kept.fd, kept_pending)).opcode == 1) { }
    EXPECT_EQ(answer.opcode, 10) << "its pong, not a close";
    close(grid.fd);
    close(kept.fd);
}

// Adds a front door with two nodes in a terminal of its own. Both programs are given the same
// nodes folder, and the web server is told the front door's port.
class KelvwebNodesTest : public KelvwebTest {
protected:
    int door_port = caller_free_port();
    PtyHandle front_door;

    void SetUp() override
    {
        front_door = pty_start({KELV_BIN_DIR "/front_door",
                                {"--port", std::to_string(door_port), "--nodes", "2", "--dir", nodes},
                                {},
                                dir.path});
        ASSERT_TRUE(front_door);
        // The front door has to be up before the web server starts and a test places a call; this
        // text on its screen is taken as the sign.
        ASSERT_TRUE(pty_wait_for(*front_door, [](const PtyTerminal& t) {
            return pty_screen_contains(t, "call in with");
        })) << pty_screen_dump(*front_door);
        // Set before the base SetUp runs, as that is where the arguments are read.
        extra_args = {"--front-door", "127.0.0.1:" + std::to_string(door_port)};
        KelvwebTest::SetUp();
    }
};

// The caller's side: what the page's terminal would show, and its answer
// to the front door's question where the cursor is (a terminal that took
// the probe's character as one column).
bool call_shows(int fd, std::string& pending, std::string& screen, const std::string& text)
{
    // The output is gathered over all frames, so a text cut in two by a frame border is still
    // found. If an earlier call already brought it, this returns at once without reading.
    while (screen.find(text) == std::string::npos) {
        Frame f = read_frame(fd, pending);
        // The caller's screen comes in binary frames, so any other opcode, such as a close or -1
        // for a timeout, ends the wait.
        if (f.opcode != 2)
            return false;
        screen += f.payload;
        // ESC [6n asks the terminal for its cursor position. The reply names row 1, column 2, and
        // goes back as a text frame while the screen data is binary.
        if (f.payload.find("\x1b[6n") != std::string::npos)
            send_frame(fd, "\x1b[1;2R");
    }
    return true;
}

// The sysop's side: JSON messages, until one holds all the texts.
bool socket_says(int fd, std::string& pending, const std::vector<std::string>& texts, std::string* seen = nullptr)
{
    for (;;) {
        Frame f = read_frame(fd, pending);
        if (f.opcode != 1)
            return false;
        // With seen, messages are joined and the texts may be spread over several of them. Without
        // it, one single message has to hold them all.
        if (seen)
            *seen += f.payload;
        const std::string& in = seen ? *seen : f.payload;
        if (std::all_of(texts.begin(), texts.end(),
                        [&](const std::string& t) { return in.find(t) != std::string::npos; }))
            return true;
    }
}

TEST_F(KelvwebNodesTest, AWebCallerIsOnTheGridOnItsScreenAndTheSysopEndsTheCall)
{
    Answer call = upgrade("/ws/call", {"Origin: " + origin()});
    ASSERT_EQ(call.status, 101) << call.headers << call.body;
    std::string call_pending = call.rest, call_screen;
    // Waiting for the title prompt first puts the call in a known state, the "title" that the grid
    // is asked for below.
    ASSERT_TRUE(call_shows(call.fd, call_pending, call_screen, "-=Hit-A-Key=-")) << call_screen << web.output;

    std::string cookie = session_cookie();
    Answer grid = upgrade("/ws/grid", {cookie, "Origin: " + origin()});
    ASSERT_EQ(grid.status, 101);
    std::string grid_pending = grid.rest;
    // No gathered text is passed here, so node, caller and state have to stand together in one
    // message.
    EXPECT_TRUE(socket_says(grid.fd, grid_pending, {R"("node":1)", R"("caller":"Demo Caller")", R"("state":"title")"}));

    Answer node = upgrade("/ws/node/1", {cookie, "Origin: " + origin()});
    ASSERT_EQ(node.status, 101);
    std::string node_pending = node.rest, node_seen;
    // The greeting and the screen come as separate messages, so they are gathered in node_seen,
    // which the next checks search as well.
    ASSERT_TRUE(
        socket_says(node.fd, node_pending, {R"("type":"hello")", "-=Hit-A-Key=-", R"("type":"frame")"}, &node_seen))
        << node_seen;
    EXPECT_NE(node_seen.find(R"("first":0)"), std::string::npos) << "the whole screen first";
    EXPECT_NE(node_seen.find("Time Left:"), std::string::npos);
    // The session and the Origin are right and the front door was started with two nodes, so only
    // the number can be the reason.
    EXPECT_EQ(upgrade("/ws/node/9", {cookie, "Origin: " + origin()}).status, 404) << "no such node";

    // Not a key: the connection ends and nothing reaches the door.
    Answer other = upgrade("/ws/node/1", {cookie, "Origin: " + origin()});
    ASSERT_EQ(other.status, 101);
    std::string other_pending = other.rest;
    // Sent on a second socket to the same node, so that closing this one leaves the first free to
    // send the key below.
    send_frame(other.fd, R"({"type":"shell","command":"ls"})");
    Frame f;
    // Messages about the node may be on their way already and are read past until the close.
    while ((f = read_frame(other.fd, other_pending)).opcode == 1) { }
    EXPECT_EQ(f.opcode, 8) << "closed";
    close(other.fd);

    // The sysop's F9 ends the call: the caller's socket closes.
    send_frame(node.fd, R"({"type":"key","name":"F9"})");
    std::string held;
    // The server first confirms that this socket now holds the node. Only after that is the
    // caller's side read for its end.
    EXPECT_TRUE(socket_says(node.fd, node_pending, {R"("holder":"you")"}, &held)) << held;
    Frame last;
    // Remaining screen output is read past. The last frame has to be a real close, as a connection
    // that just broke off would give -1.
    while ((last = read_frame(call.fd, call_pending)).opcode == 2) { }
    EXPECT_EQ(last.opcode, 8) << "the call ended with a close frame";
    close(call.fd);
    close(grid.fd);
    close(node.fd);
}

}  // namespace
