// One request's reply as libcurl hands it over: its head's fields and its body, within the limits.
#include "platform/client/reply_hop.hpp"

#include <algorithm>
#include <string_view>

#include "platform/client/client_response.hpp"

namespace platform {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// libcurl hands over the head of every reply it reads, interim (1xx) and proxy ones included;
// each status line starts a new head, and what follows the blank line is trailers.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        hop.fields.clear();
        hop.head_done = false;
        // "HTTP/1.1 200 OK", or "HTTP/2 200 " with no reason phrase
        auto rest = line.substr(std::min(line.find(' '), line.size()));
        rest = trim(rest);
        const auto space = rest.find(' ');
        hop.status_line_reason =
            space == std::string_view::npos ? std::string() : std::string(trim(rest.substr(space + 1)));
        return n;
    }
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    line = trim(line);
    if (line.empty()) {
        hop.head_done = true;
        return n;
    }
    if (hop.head_done) return n;
    // A field is held until the exchange ends; libcurl bounds each line but not their number.
    if (!hop.held.add(line.size() + sizeof(Headers::Field))) {
        hop.over_budget = true;
        return 0;  // makes libcurl stop with a write error
    }
    if (continuation) {
        if (!hop.fields.empty()) (hop.fields.back().value += ' ') += line;
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    hop.fields.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const std::size_t n = size * count;
    if (hop.body.size() + n > max_reply_body) {
        hop.body_too_large = true;
        return 0;  // makes libcurl stop with a write error
    }
    const std::size_t capacity = hop.body.capacity();
    hop.body.append(data, n);
    if (hop.body.capacity() > capacity && !hop.held.add(hop.body.capacity() - capacity)) {
        hop.over_budget = true;
        return 0;
    }
    return n;
}

}  // namespace platform
