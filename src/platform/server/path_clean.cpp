/*
 * Puts paths in canonical form by text alone. clean_path roots its input, passes it to clean and
 * restores the trailing slash that clean drops; is_clean_path checks the same rules segment by
 * segment without allocating, so the two must change together. escape_path is a separate, last
 * step, since it would encode a "%" already present.
 */
#include "platform/server/path_clean.hpp"

#include "platform/base/percent.hpp"

namespace platform {

std::string clean(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::string out;
    out.reserve(p.size());
    if (rooted) out.push_back('/');
    // `floor` is where ".." may back up to: past it lie only leading ".." segments of a relative
    // path, which stay.
    std::size_t floor = out.size();
    std::size_t i = rooted ? 1 : 0;
    while (i < p.size()) {
        std::size_t end = p.find('/', i);
        if (end == std::string_view::npos) end = p.size();
        const std::string_view seg = p.substr(i, end - i);
        i = end + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (out.size() > floor) {
                const std::size_t cut = out.rfind('/');
                // Cuts the last segment with its slash but keeps the root: "/a/b" is cut at 2 to
                // "/a", while for "/a" the slash at 0 lies below floor 1, so "/" stays.
                out.resize(cut == std::string::npos || cut < floor ? floor : cut);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out.append("..");
                floor = out.size();
            }
            continue;
        }
        if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
        out.append(seg);
    }
    if (out.empty()) return ".";
    return out;
}

bool is_clean_path(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    // Every segment is a name: none empty (but the one after a trailing slash), none "." or "..".
    for (std::size_t i = 1; i <= p.size();) {
        std::size_t end = p.find('/', i);
        if (end == std::string_view::npos) end = p.size();
        const std::string_view seg = p.substr(i, end - i);
        if (seg == "." || seg == ".." || (seg.empty() && end != p.size())) return false;
        i = end + 1;
    }
    return true;
}

std::string clean_path(std::string_view p) {
    if (p.empty()) return "/";
    std::string rooted;
    if (p.front() != '/') {
        rooted.reserve(p.size() + 1);
        rooted.push_back('/');
        rooted.append(p);
        // p now views the local string, which must outlive the uses of p below.
        p = rooted;
    }
    std::string cleaned = clean(p);
    // The root already ends in a slash, so "/a/../" gives "/" and not "//".
    if (p.back() == '/' && cleaned != "/") cleaned.push_back('/');
    return cleaned;
}

std::string escape_path(std::string_view path) {
    static constexpr ByteSet keep = url_unreserved_and("$&+,/:;=@");
    return percent_encode(path, keep);
}

}  // namespace platform
