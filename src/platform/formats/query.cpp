#include "platform/formats/query.hpp"

#include <algorithm>
#include <array>

#include "platform/base/ascii.hpp"
#include "platform/formats/form_internal.hpp"

namespace platform {

using form_detail::malformed;
using form_detail::read_whole;
using form_detail::shown_name;
using form_detail::too_large;

namespace {

// Writes `raw`, its escapes checked, decoded at `out`, which has room for it: "+" decodes to a
// space. Returns the end of what it wrote.
char* decode(std::string_view raw, char* out) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        }
        *out++ = c;
    }
    return out;
}

// A name or value of a query as sent, its escapes checked. Most hold no escape and no '+': they
// are used as they are.
struct Component {
    std::string_view raw;
    bool escaped = false;  // holds a '%' or a '+'

    // Writes the text decoded at `out`, which has room for it; returns the end of what it wrote.
    char* decode_to(char* out) const {
        return escaped ? platform::decode(raw, out) : std::copy(raw.begin(), raw.end(), out);
    }
    // Decodes into `out`, replacing what it held: the pair being filled takes its text at once.
    void decode_into(std::string& out) const {
        out.resize(raw.size());  // nothing decodes longer than it is sent
        out.resize(static_cast<std::size_t>(decode_to(out.data()) - out.data()));
    }
    std::string decode() const {
        std::string out;
        decode_into(out);
        return out;
    }
    // The text as sent where it holds no escape, else decoded.
    FormValue value() const { return escaped ? FormValue(decode()) : FormValue(raw); }
    bool decodes_to(std::string_view s) const { return escaped ? decode() == s : raw == s; }
};

// The bytes that end a name or value or must be decoded or refused: '&', '=', ';', '%', '+'.
constexpr std::array<bool, 256> special = [] {
    std::array<bool, 256> t{};
    for (const char c : std::string_view("&=;%+")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// The place of the first special byte of `raw` at or after `i`, or its size when none is.
std::size_t next_special(std::string_view raw, std::size_t i) {
    while (i < raw.size() && !special[static_cast<unsigned char>(raw[i])]) ++i;
    return i;
}

// Adds a name and value decoded, each written once into its place.
void add_pair(FormValues& out, const Component& name, const Component& value) {
    auto& [n, v] = out.emplace_back();
    name.decode_into(n);
    value.decode_into(v);
}

enum class PieceFault { semicolon, bad_escape };

// Calls `on_pair` with the name and value of each usable piece of a query, in order, and
// `on_fault` with the fault of each unusable one and its name (null when the name itself cannot
// be read), until either returns true. A piece is what lies between two '&'.
template <class F, class G>
void visit_query(std::string_view raw, F&& on_pair, G&& on_fault) {
    // What the special bytes of a piece's name, then of its value, have shown.
    struct Marks {
        bool escaped = false;     // a '%' or a '+'
        bool bad_escape = false;  // a '%' not followed by two hex digits
        bool semicolon = false;
    };
    std::size_t begin = 0;                    // the piece's start
    std::size_t eq = std::string_view::npos;  // its first '=', once met
    Marks name_marks, value_marks;
    for (std::size_t i = next_special(raw, 0);; i = next_special(raw, i + 1)) {
        if (i < raw.size() && raw[i] != '&') {
            Marks& marks = eq == std::string_view::npos ? name_marks : value_marks;
            switch (raw[i]) {
                case '=':
                    if (eq == std::string_view::npos) eq = i;
                    break;
                case ';': marks.semicolon = true; break;
                case '+': marks.escaped = true; break;
                default:  // '%'
                    marks.escaped = true;
                    if (raw.size() - i < 3 || hex_value(raw[i + 1]) < 0 || hex_value(raw[i + 2]) < 0)
                        marks.bad_escape = true;
            }
            continue;
        }
        // The piece ends at i.
        if (i != begin) {
            const bool has_value = eq != std::string_view::npos;
            const Component name{raw.substr(begin, (has_value ? eq : i) - begin), name_marks.escaped};
            const Component value =
                has_value ? Component{raw.substr(eq + 1, i - eq - 1), value_marks.escaped} : Component{};
            // ';' used to separate pairs too; a piece holding one would be read differently by
            // different parsers, so it is never guessed at.
            if (name_marks.semicolon || value_marks.semicolon) {
                const bool named = !name_marks.semicolon && !name_marks.bad_escape;
                if (on_fault(PieceFault::semicolon, named ? &name : nullptr)) return;
            } else if (name_marks.bad_escape) {
                if (on_fault(PieceFault::bad_escape, nullptr)) return;
            } else if (value_marks.bad_escape) {
                if (on_fault(PieceFault::bad_escape, &name)) return;
            } else if (on_pair(name, value)) {
                return;
            }
        }
        if (i >= raw.size()) return;
        begin = i + 1;
        eq = std::string_view::npos;
        name_marks = value_marks = Marks();
    }
}

// Unusable pieces are left out by the lenient lookup.
constexpr auto skip_fault = [](PieceFault, const Component*) { return false; };

std::size_t query_separators(std::string_view raw) {
    std::size_t n = 0;
    for (auto at = raw.find('&'); at != std::string_view::npos; at = raw.find('&', at + 1)) ++n;
    return n;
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
    // The text is a copy of `raw`, and each name and value a view of its own place there: one
    // that holds no escape is what it says already, an escaped one is decoded over its place,
    // which it never outgrows.
    auto fault = read_all(
        raw, where,
        [&](std::size_t n) {
            out.reserve(n);
            text.assign(raw.begin(), raw.end());
        },
        [&](const Component& name, const Component& value) {
            const auto place = [&](const Component& c) {
                if (c.raw.empty()) return std::string_view();
                char* at = text.data() + (c.raw.data() - raw.data());
                return std::string_view(
                    at, c.escaped ? static_cast<std::size_t>(c.decode_to(at) - at) : c.raw.size());
            };
            const std::string_view n = place(name);
            out.emplace_back(n, place(value));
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
