#include "platform/server/http_date.hpp"

#include <ctime>
#include <string>

namespace platform {

std::string_view http_date_now() {
    // The date changes once a second: each thread keeps the last one it made, valid until its next
    // call (3.8 % of the instructions of a POST /test, bench/RESULTS.md).
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[40];
        const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cached_second = now;
    }
    return cached;
}

}  // namespace platform
