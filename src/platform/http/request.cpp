// A request's fields, and the buffers it leaves to the next request read on its thread.
#include "platform/http/request.hpp"

#include <algorithm>
#include <array>

#include "platform/base/ascii.hpp"

namespace platform {

namespace {

// Buffers kept per thread, of each kind: more than the requests a loop thread holds at once,
// mostly one. Larger buffers than the common request needs go back to the heap.
constexpr std::size_t spares_kept = 8;
constexpr std::size_t largest_kept = 4096;  // bytes

template <class V>
struct Kept {
    std::array<V, spares_kept> items;
    std::size_t count = 0;

    V take() { return count == 0 ? V() : std::move(items[--count]); }
    void give(V& v) {
        if (v.capacity() == 0 || v.capacity() * sizeof(typename V::value_type) > largest_kept ||
            count == spares_kept)
            return;
        v.clear();
        items[count++] = std::move(v);
    }
};

// One object per thread, so that a request's buffers are taken and given back in one look-up.
struct Spares {
    Kept<std::vector<RequestHeaders::Field>> fields;
    Kept<std::vector<char>> texts;
    Kept<FormFields> forms;
};

Spares& spares() {
    thread_local Spares kept;
    return kept;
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

void make_spare_buffers() {
    (void)spares();
}

std::vector<char> spare_text() {
    return spares().texts.take();
}

FormFields spare_form_fields() {
    return spares().forms.take();
}

void Request::take_spare_buffers() {
    Spares& kept = spares();
    headers = RequestHeaders(kept.fields.take());
    head_text = kept.texts.take();
}

void Request::give_back_buffers() {
    Spares& kept = spares();
    std::vector<RequestHeaders::Field> fields = headers.release();
    kept.fields.give(fields);
    kept.texts.give(head_text);
    kept.forms.give(body_form);
    kept.texts.give(form_text);
}

}  // namespace platform
