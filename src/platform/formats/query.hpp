// Reading URL-encoded forms: the pairs of a query or body, and the fields of a request's form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/request.hpp"

namespace platform {

// The pairs of a URL query or URL-encoded body, in order. Pieces are split on '&' and at their
// first '='; "+" and %XX decode to any byte. Empty pieces are skipped. A piece holding ';' or a
// malformed escape makes the form unreadable: the lenient lookup below leaves such pieces out.
inline constexpr std::size_t max_query_fields = 10000;

// Why the query or URL-encoded body `raw` cannot be read whole, or nullopt when it can. `where`
// starts the error's text ("query string", "form body").
std::optional<FormError> query_fault(std::string_view raw, std::string_view where);

// The fields of the query or URL-encoded text `raw`, read whole; or no fields and why it cannot be
// read whole.
std::pair<FormValues, std::optional<FormError>> read_query(std::string_view raw, std::string_view where);

// Why the request's form cannot be read whole: its body's fault, else its query's.
std::optional<FormError> form_fault(const Request& r);

// The first value of `name` in a raw query: nullopt when absent, "" for "name=" or "name".
std::optional<std::string> first_query_value(std::string_view raw_query, std::string_view name);

// The value of a form field: a view of the request's form or query where the request holds the
// value as it reads (so valid while the request is), else the value decoded, held here.
class FormValue {
public:
    FormValue() = default;
    explicit FormValue(std::string_view held) : held_(held) {}
    explicit FormValue(std::string decoded) : decoded_(std::move(decoded)), owned_(true) {}

    std::string_view text() const { return owned_ ? std::string_view(decoded_) : held_; }

private:
    std::string_view held_;
    std::string decoded_;
    bool owned_ = false;
};

// The first value of `name` in the request's body form, else in its query; "" when absent.
FormValue form_value(const Request& r, std::string_view name);

}  // namespace platform
