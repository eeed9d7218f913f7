// The page's files: found beside the installed program, or in the source
// and build trees; only regular files below them are ever served.
#pragma once
#include <optional>
#include <string>

struct WebRoots {
    std::string pages;   // the pages, their scripts and styles
    std::string vendor;  // the npm packages' files the pages load
};

WebRoots web_roots_find();

// The file that a request path below /static/ names ("grid.js",
// "vendor/xterm.js"), or none: an escape that is no plain character (an
// encoded slash, backslash or NUL, a bad %), a "." or ".." segment, a page or
// package file, anything not a regular file inside its root.
std::optional<std::string> web_static_file(const WebRoots& roots, const std::string& path);

// A page of the pages' root ("grid.html").
std::string web_page_file(const WebRoots& roots, const std::string& name);

std::string web_content_type(const std::string& path);

// The whole file, or none.
std::optional<std::string> web_read_file(const std::string& path, size_t most = size_t(64) << 20);
