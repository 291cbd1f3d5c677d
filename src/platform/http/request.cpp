// A request's fields, and the buffers it leaves to the next request read on its thread.
#include "platform/http/request.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"

namespace platform {

namespace {

// Buffers kept per thread, of each kind: more than the requests a loop thread holds at once,
// mostly one. Larger buffers than the common request needs go back to the heap.
constexpr std::size_t spares_kept = 8;
constexpr std::size_t largest_kept = 4096;  // bytes

template <class V>
std::vector<V>& spares() {
    thread_local std::vector<V> kept = [] {
        std::vector<V> v;
        v.reserve(spares_kept);
        return v;
    }();
    return kept;
}

template <class V>
V take_spare() {
    auto& kept = spares<V>();
    if (kept.empty()) return V();
    V v = std::move(kept.back());
    kept.pop_back();
    return v;
}

template <class V>
void give_spare(V&& v) {
    if (v.capacity() == 0 || v.capacity() * sizeof(typename V::value_type) > largest_kept) return;
    auto& kept = spares<V>();
    if (kept.size() == spares_kept) return;
    v.clear();
    kept.push_back(std::move(v));
}

}  // namespace

std::optional<std::string_view> RequestHeaders::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals(f.name, name)) return f.value;
    return std::nullopt;
}

std::size_t RequestHeaders::count(std::string_view name) const {
    return std::ranges::count_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::vector<char> spare_text() {
    return take_spare<std::vector<char>>();
}

FormFields spare_form_fields() {
    return take_spare<FormFields>();
}

Request Request::with_spare_buffers() {
    Request r;
    r.headers = RequestHeaders(take_spare<std::vector<RequestHeaders::Field>>());
    r.head_text = spare_text();
    return r;
}

Request::~Request() {
    give_spare(headers.release());
    give_spare(std::move(body_form));
    give_spare(std::move(head_text));
    give_spare(std::move(form_text));
}

}  // namespace platform
