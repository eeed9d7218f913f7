#include "tools/kelvmon/cast.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "machine/host/utf8.h"

namespace {

constexpr size_t largest_file = 64u << 20;  // more than any recording the door keeps
constexpr int deepest_value = 16;

// A JSON value, as much of it as a recording's lines hold.
struct Json {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    double value = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json* member(const char* name) const
    {
        for (const auto& [key, item] : members)
            if (key == name)
                return &item;
        return nullptr;
    }
};

struct JsonReader {
    const std::string& in;
    size_t at = 0;

    void skip_space()
    {
        while (at < in.size() && (in[at] == ' ' || in[at] == '\t' || in[at] == '\r' || in[at] == '\n'))
            ++at;
    }

    bool take(char c)
    {
        skip_space();
        if (at < in.size() && in[at] == c) {
            ++at;
            return true;
        }
        return false;
    }

    bool word(const char* w)
    {
        size_t n = std::strlen(w);
        if (in.compare(at, n, w) != 0)
            return false;
        at += n;
        return true;
    }

    bool hex4(uint32_t& code)
    {
        if (at + 4 > in.size())
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            char c = in[at++];
            int digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'       ? c - 'a' + 10
                : c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                             : -1;
            if (digit < 0)
                return false;
            code = code << 4 | uint32_t(digit);
        }
        return true;
    }

    void put(std::string& out, char32_t c)
    {
        uint8_t bytes[utf8_max_length];
        out.append(reinterpret_cast<const char*>(bytes), utf8_encode(c, bytes));
    }

    // After the opening quote.
    bool string_body(std::string& out)
    {
        while (at < in.size()) {
            char c = in[at++];
            if (c == '"')
                return true;
            if (uint8_t(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= in.size())
                return false;
            char e = in[at++];
            static const char plain_from[] = "\"\\/bfnrt", plain_to[] = "\"\\/\b\f\n\r\t";
            if (const char* p = std::strchr(plain_from, e); p && e) {
                out += plain_to[p - plain_from];
                continue;
            }
            uint32_t code;
            if (e != 'u' || !hex4(code))
                return false;
            if (code >= 0xD800 && code < 0xDC00) {
                uint32_t low;
                if (!word("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000)
                    return false;
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else if (code >= 0xDC00 && code < 0xE000) {
                return false;
            }
            put(out, char32_t(code));
        }
        return false;
    }

    bool value(Json& v, int depth)
    {
        skip_space();
        if (at >= in.size() || depth > deepest_value)
            return false;
        char c = in[at];
        if (c == '"') {
            ++at;
            v.kind = Json::string;
            return string_body(v.text);
        }
        if (c == '[' || c == '{') {
            ++at;
            bool is_object = c == '{';
            v.kind = is_object ? Json::object : Json::array;
            if (take(is_object ? '}' : ']'))
                return true;
            do {
                Json item;
                std::string key;
                if (is_object && (!take('"') || !string_body(key) || !take(':')))
                    return false;
                if (!value(item, depth + 1))
                    return false;
                if (is_object)
                    v.members.emplace_back(std::move(key), std::move(item));
                else
                    v.items.push_back(std::move(item));
            } while (take(','));
            return take(is_object ? '}' : ']');
        }
        for (bool truth : {true, false})
            if (word(truth ? "true" : "false")) {
                v.kind = Json::boolean;
                v.value = truth;
                return true;
            }
        if (word("null"))
            return true;
        const char* start = in.c_str() + at;
        char* end = nullptr;
        double number = std::strtod(start, &end);
        if (end == start || !std::isfinite(number) || !(c == '-' || (c >= '0' && c <= '9')))
            return false;
        at += size_t(end - start);
        v.kind = Json::number;
        v.value = number;
        return true;
    }
};

// One whole JSON value in the line, nothing after it.
bool parse_line(const std::string& line, Json& v)
{
    JsonReader reader{line};
    if (!reader.value(v, 0))
        return false;
    reader.skip_space();
    return reader.at == line.size();
}

bool blank(const std::string& line)
{
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// An event line: [seconds, "o" or "i", text]; other kinds (markers, a
// change of size) are no event of ours: false with event unset, ok true.
bool parse_event(const std::string& line, CastEvent& event, bool& ok)
{
    Json v;
    ok = parse_line(line, v) && v.kind == Json::array && v.items.size() >= 3 && v.items[0].kind == Json::number &&
        v.items[0].value >= 0 && v.items[1].kind == Json::string && v.items[2].kind == Json::string;
    if (!ok || (v.items[1].text != "o" && v.items[1].text != "i"))
        return false;
    event.seconds = v.items[0].value;
    event.typed = v.items[1].text == "i";
    event.text = std::move(v.items[2].text);
    return true;
}

bool read_file(const std::string& path, std::string& bytes, bool& too_large, std::string& error)
{
    // Not blocking on a FIFO given by mistake: only a regular file is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st { };
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        error = "not a file";
        return false;
    }
    too_large = uint64_t(st.st_size) > largest_file;
    bytes.resize(size_t(std::min<uint64_t>(uint64_t(st.st_size), largest_file)));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    bytes.resize(got);
    close(fd);
    return true;
}

}  // namespace

bool cast_parse_header(const std::string& line, CastHeader& header)
{
    Json v;
    if (!parse_line(line, v) || v.kind != Json::object)
        return false;
    const Json* version = v.member("version");
    if (!version || version->kind != Json::number || version->value != 2)
        return false;
    auto size = [&](const char* name, int& out) {
        const Json* n = v.member(name);
        if (!n)
            return true;
        if (n->kind != Json::number || n->value < 1 || n->value > 1000 || n->value != std::floor(n->value))
            return false;
        out = int(n->value);
        return true;
    };
    if (!size("width", header.width) || !size("height", header.height))
        return false;
    if (const Json* t = v.member("timestamp"); t && t->kind == Json::number && t->value > 0 && t->value < 1e12)
        header.timestamp = int64_t(t->value);
    if (const Json* t = v.member("title"); t && t->kind == Json::string)
        header.title = t->text;
    if (const Json* o = v.member("omitted"); o && o->kind == Json::object) {
        const Json* from = o->member("from");
        const Json* to = o->member("to");
        if (from && to && from->kind == Json::number && to->kind == Json::number && from->value >= 0 &&
            to->value >= from->value) {
            header.omitted_from = from->value;
            header.omitted_to = to->value;
        }
    }
    return true;
}

bool cast_read(const std::string& path, Cast& cast, std::string& error)
{
    std::string bytes;
    bool too_large = false;
    if (!read_file(path, bytes, too_large, error))
        return false;
    size_t end = bytes.find('\n');
    std::string first = bytes.substr(0, end);
    if (blank(first)) {
        error = bytes.empty() ? "empty, not a recording" : "not a recording: its first line is empty";
        return false;
    }
    if (!cast_parse_header(first, cast.header)) {
        error = "not a recording (asciicast version 2): its first line is no such header";
        return false;
    }
    int number = 1;
    double last = 0;
    while (end != std::string::npos) {
        size_t from = end + 1;
        end = bytes.find('\n', from);
        std::string line = bytes.substr(from, end == std::string::npos ? std::string::npos : end - from);
        ++number;
        if (blank(line))
            continue;
        CastEvent event;
        bool ok;
        bool taken = parse_event(line, event, ok);
        if (!ok) {
            cast.cut_short = end == std::string::npos ? "its last line breaks off"
                                                      : "line " + std::to_string(number) + " is no event";
            return true;
        }
        if (!taken)
            continue;
        event.seconds = std::max(event.seconds, last);
        last = event.seconds;
        cast.events.push_back(std::move(event));
    }
    if (too_large)
        cast.cut_short = "only its first " + std::to_string(largest_file >> 20) + " MB are read";
    return true;
}
