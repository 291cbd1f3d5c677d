// Path cleaning. A cleaned path is in clean form and cleaning it again changes nothing; the
// request path the multiplexer redirects to is clean once decoded, so a redirect never loops.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/path_clean.hpp"
#include "platform/request_target.hpp"
#include "platform/serve_mux.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view result) {
    std::fprintf(stderr, "%s: %.*s -> %.*s\n", what, static_cast<int>(input.size()), input.data(),
                 static_cast<int>(result.size()), result.data());
    std::abort();
}

// No empty segment (repeated or trailing slash), no "." segment, and ".." only as leading segments
// of a relative path.
bool clean_form(std::string_view p) {
    if (p == "." || p == "/") return true;
    if (p.empty() || p.back() == '/') return false;
    const bool rooted = p.front() == '/';
    if (rooted) p.remove_prefix(1);
    bool leading = !rooted;
    while (true) {
        const auto slash = p.find('/');
        const std::string_view seg = p.substr(0, slash);
        if (seg.empty() || seg == ".") return false;
        if (seg == "..") {
            if (!leading) return false;
        } else {
            leading = false;
        }
        if (slash == std::string_view::npos) return true;
        p.remove_prefix(slash + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view p(reinterpret_cast<const char*>(data), size);

    const std::string c = platform::clean(p);
    if (!clean_form(c)) fail("clean: not in clean form", p, c);
    if (platform::clean(c) != c) fail("clean: cleaning again changes the path", p, c);
    if (!p.empty() && (p.front() == '/') != (c.front() == '/')) fail("clean: rootedness changed", p, c);

    const std::string cp = platform::clean_path(p);
    if (cp.empty() || cp.front() != '/') fail("clean_path: not rooted", p, cp);
    const std::string_view body = cp.size() > 1 && cp.back() == '/'
                                      ? std::string_view(cp).substr(0, cp.size() - 1)
                                      : std::string_view(cp);
    if (!clean_form(body)) fail("clean_path: not in clean form", p, cp);
    if (platform::clean_path(cp) != cp) fail("clean_path: cleaning again changes the path", p, cp);
    if (platform::is_clean_path(p) != (cp == p)) fail("is_clean_path: disagrees with clean_path", p, cp);
    if (!platform::is_clean_path(cp)) fail("is_clean_path: a cleaned path is not clean", p, cp);
    if (cp != "/" && (cp.back() == '/') != (p.back() == '/'))
        fail("clean_path: trailing slash changed", p, cp);

    // The Location of a redirect, as sent, decodes to the clean path.
    const std::string location = platform::escape_path(cp);
    std::string decoded, query;
    if (!platform::parse_request_target("GET", location, decoded, query) || decoded != cp || !query.empty())
        fail("the redirect target does not decode to the clean path", p, location);
    return 0;
}
