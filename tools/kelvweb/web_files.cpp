/*
 * Turns a request path into a file on disk that may be served, and supplies that file's content
 * type and bytes. web_roots_find picks the two root directories, and web_static_file decodes and
 * checks the path's segments, then resolves them against one of the roots. The text checks come
 * first; the file system is asked only about paths that pass them. A refusal at either stage is an
 * empty optional, without a reason.
 */
#include "tools/kelvweb/web_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path's segments with their escapes undone; none when an escape is bad
// or stands for a separator or NUL, or a segment is empty, "." or "..".
std::optional<std::vector<std::string>> segments_of(const std::string& path)
{
    // Starts with one empty segment, so an empty path, like a leading, doubled or trailing slash,
    // leaves an empty segment for the last loop to refuse.
    std::vector<std::string> segments(1);
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '/') {
            segments.emplace_back();
            continue;
        }
        if (c == '%') {
            // Both digits must lie inside the path: "%4" at its end gives -1. "%41" gives 4 * 16 +
            // 1 = 65, 'A'.
            int high = i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
            int low = high >= 0 ? hex_value(path[i + 2]) : -1;
            if (low < 0)
                return std::nullopt;
            c = char(high * 16 + low);
            // Skips the two digits, so a decoded '%' is never decoded again: "%252e" becomes the
            // literal "%2e".
            i += 2;
            if (c == '/' || c == '\\' || c == '\0')
                return std::nullopt;
        }
        if (c == '\\' || c == '\0' || c == '?' || c == '#')
            return std::nullopt;
        segments.back() += c;
    }
    // Checked after decoding, so "%2e%2e" is refused just as ".." is.
    for (const std::string& s : segments)
        if (s.empty() || s == "." || s == "..")
            return std::nullopt;
    return segments;
}

// Joins the segments from index from onwards to root; the result is the canonical path, with
// symbolic links resolved.
std::optional<std::string> inside(const std::string& root, const std::vector<std::string>& segments, size_t from)
{
    if (root.empty())
        return std::nullopt;
    std::error_code error;
    fs::path base = fs::canonical(root, error);
    if (error)
        return std::nullopt;
    fs::path file = base;
    for (size_t i = from; i < segments.size(); ++i)
        file /= segments[i];
    fs::path real = fs::canonical(file, error);
    if (error || !fs::is_regular_file(real, error))
        return std::nullopt;
    // A symbolic link out of the root is not followed.
    auto [end, rest] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    // Compared by whole components: a root /srv/web is no prefix of /srv/web2/a.js.
    if (end != base.end())
        return std::nullopt;
    return real.string();
}

}  // namespace

WebRoots web_roots_find()
{
    std::error_code error;
    fs::path bin = fs::read_symlink("/proc/self/exe", error).parent_path();
    fs::path installed = bin / KELV_INSTALLED_WEB_FILES;
    // An error from read_symlink is tested first, before this call overwrites it.
    if (!error && fs::is_regular_file(installed / "grid.html", error))
        return {installed.string(), (installed / "vendor").string()};
    return {KELV_WEB_FILES, KELV_WEB_VENDOR};
}

std::optional<std::string> web_static_file(const WebRoots& roots, const std::string& path)
{
    auto segments = segments_of(path);
    if (!segments)
        return std::nullopt;
    const std::string& first = segments->front();
    // Exactly one name may follow "vendor", which is itself dropped by starting at index 1.
    if (first == "vendor")
        return segments->size() == 2 ? inside(roots.vendor, *segments, 1) : std::nullopt;
    const std::string& last = segments->back();
    if (first == "node_modules" || first == "tests" || last.starts_with(".") || last.starts_with("package") ||
        last.ends_with(".html"))
        return std::nullopt;
    return inside(roots.pages, *segments, 0);
}

std::string web_page_file(const WebRoots& roots, const std::string& name)
{
    return (fs::path(roots.pages) / name).string();
}

std::string web_content_type(const std::string& path)
{
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".cast", "application/x-asciicast"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (auto [ending, type] : types)
        if (path.ends_with(ending))
            return type;
    return "application/octet-stream";
}

std::optional<std::string> web_read_file(const std::string& path, size_t most)
{
    std::error_code error;
    auto size = fs::file_size(path, error);
    // Tested before reading, so an oversized file is never loaded; exactly most bytes still pass.
    if (error || size > most)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    // An empty file inserts nothing and yields an empty string, not none.
    text << in.rdbuf();
    return text.str();
}
