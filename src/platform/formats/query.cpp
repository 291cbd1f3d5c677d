#include "platform/formats/query.hpp"

#include <algorithm>

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>

#include "platform/formats/form_internal.hpp"

namespace platform {

namespace urls = boost::urls;

using form_detail::malformed;
using form_detail::plus_as_space;
using form_detail::read_whole;
using form_detail::shown_name;
using form_detail::too_large;

namespace {

// A name or value of a query as sent, its escapes checked.
class Component {
public:
    // False when an escape in `raw` is malformed.
    bool assign(std::string_view raw) {
        raw_ = raw;
        // Most names and values hold no escape and no '+': they are used as they are.
        escaped_ = std::ranges::any_of(raw, [](char c) { return c == '%' || c == '+'; });
        if (!escaped_) return true;
        const auto checked = urls::make_pct_string_view(raw);
        if (!checked) return false;
        checked_ = *checked;
        return true;
    }
    // Decodes into `out`, replacing what it held: the pair being filled takes its text at once.
    void decode_into(std::string& out) const {
        if (escaped_) {
            checked_.decode(plus_as_space, urls::string_token::assign_to(out));
        } else {
            out.assign(raw_);
        }
    }
    std::string decode() const {
        std::string out;
        decode_into(out);
        return out;
    }
    // Appends the text decoded to `text`, which has room for it: its place there.
    std::string_view decode_into(std::vector<char>& text) const {
        const std::size_t at = text.size();
        if (!escaped_) {
            text.insert(text.end(), raw_.begin(), raw_.end());
        } else {
            const auto decoded = urls::decode_view(checked_, plus_as_space);
            text.insert(text.end(), decoded.begin(), decoded.end());
        }
        return std::string_view(text.data() + at, text.size() - at);
    }
    // The text as sent where it holds no escape, else decoded.
    FormValue value() const { return escaped_ ? FormValue(decode()) : FormValue(raw_); }
    bool decodes_to(std::string_view s) const {
        return escaped_ ? urls::decode_view(checked_, plus_as_space) == s : raw_ == s;
    }

private:
    std::string_view raw_;
    bool escaped_ = false;
    urls::pct_string_view checked_;
};

// Adds a name and value decoded, each written once into its place.
void add_pair(FormValues& out, const Component& name, const Component& value) {
    auto& [n, v] = out.emplace_back();
    name.decode_into(n);
    value.decode_into(v);
}

enum class PieceFault { semicolon, bad_escape };

// Calls `on_pair` with the name and value of each usable piece of a query, in order, and
// `on_fault` with the fault of each unusable one and its name (null when the name itself cannot
// be read), until either returns true.
template <class F, class G>
void visit_query(std::string_view raw, F&& on_pair, G&& on_fault) {
    Component name, value;
    while (!raw.empty()) {
        const auto amp = raw.find('&');
        const auto piece = raw.substr(0, amp);
        raw.remove_prefix(amp == std::string_view::npos ? raw.size() : amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const auto raw_name = piece.substr(0, eq);
        // ';' used to separate pairs too; a piece holding one would be read differently by
        // different parsers, so it is never guessed at.
        if (piece.find(';') != std::string_view::npos) {
            const bool named = raw_name.find(';') == std::string_view::npos && name.assign(raw_name);
            if (on_fault(PieceFault::semicolon, named ? &name : nullptr)) return;
            continue;
        }
        if (!name.assign(raw_name)) {
            if (on_fault(PieceFault::bad_escape, nullptr)) return;
            continue;
        }
        if (!value.assign(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1))) {
            if (on_fault(PieceFault::bad_escape, &name)) return;
            continue;
        }
        if (on_pair(name, value)) return;
    }
}

// Unusable pieces are left out by the lenient lookup.
constexpr auto skip_fault = [](PieceFault, const Component*) { return false; };

std::size_t query_separators(std::string_view raw) {
    return static_cast<std::size_t>(std::ranges::count(raw, '&'));
}

}  // namespace

namespace form_detail {

namespace {

// Reads all of `raw`, passing each pair to `add`, or says why it cannot be read whole; `prepare`
// is told the count of pairs at most, once the text is known to hold no more than the limit.
template <class P, class A>
std::optional<FormError> read_all(std::string_view raw, std::string_view where, P&& prepare, A&& add) {
    const auto separators = query_separators(raw);
    if (separators >= max_query_fields)
        return too_large(std::string(where) + ": more than " + std::to_string(max_query_fields) + " fields");
    prepare(separators + 1);
    std::optional<FormError> fault;
    visit_query(
        raw,
        [&](const Component& name, const Component& value) {
            add(name, value);
            return false;
        },
        [&](PieceFault f, const Component* name) {
            const std::string field = name ? "field " + shown_name(name->decode()) : "a field name";
            fault = malformed(std::string(where) + ": " + field +
                              (f == PieceFault::semicolon ? " holds a ';'" : " has an invalid escape"));
            return true;
        });
    return fault;
}

}  // namespace

std::optional<FormError> read_whole(std::string_view raw, std::string_view where, FormValues* out) {
    auto fault = read_all(
        raw, where,
        [&](std::size_t n) {
            if (out != nullptr) out->reserve(n);
        },
        [&](const Component& name, const Component& value) {
            if (out != nullptr) add_pair(*out, name, value);
        });
    if (fault && out != nullptr) *out = FormValues();
    return fault;
}

std::optional<FormError> read_whole(std::string_view raw, std::string_view where, FormFields& out,
                                    std::vector<char>& text) {
    out.clear();
    text.clear();
    auto fault = read_all(
        raw, where,
        [&](std::size_t n) {
            out.reserve(n);
            text.reserve(raw.size());  // nothing decodes longer than it is sent
        },
        [&](const Component& name, const Component& value) {
            const std::string_view n = name.decode_into(text);
            out.emplace_back(n, value.decode_into(text));
        });
    if (fault) {
        out.clear();
        text.clear();
    }
    return fault;
}

}  // namespace form_detail

std::optional<FormError> query_fault(std::string_view raw, std::string_view where) {
    return read_whole(raw, where, nullptr);
}

std::pair<FormValues, std::optional<FormError>> read_query(std::string_view raw, std::string_view where) {
    FormValues values;
    auto fault = read_whole(raw, where, &values);
    return {std::move(values), std::move(fault)};
}

std::optional<FormError> form_fault(const Request& r) {
    if (r.body_form_error) return r.body_form_error;
    if (r.raw_query.empty()) return std::nullopt;
    return query_fault(r.raw_query, "query string");
}

namespace {

// The value of the first usable piece named `name`, as it stands in `raw_query`.
std::optional<Component> first_value(std::string_view raw_query, std::string_view name) {
    std::optional<Component> found;
    visit_query(
        raw_query,
        [&](const Component& n, const Component& v) {
            if (!n.decodes_to(name)) return false;
            found = v;
            return true;
        },
        skip_fault);
    return found;
}

}  // namespace

std::optional<std::string> first_query_value(std::string_view raw_query, std::string_view name) {
    const auto found = first_value(raw_query, name);
    return found ? std::optional<std::string>(found->decode()) : std::nullopt;
}

FormValue form_value(const Request& r, std::string_view name) {
    for (const auto& [n, v] : r.body_form)
        if (n == name) return FormValue(std::string_view(v));
    const auto found = first_value(r.raw_query, name);
    return found ? found->value() : FormValue();
}

}  // namespace platform
