#include "platform/formats/form.hpp"

#include <algorithm>
#include <array>

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace platform {

namespace urls = boost::urls;

namespace {

const urls::encoding_opts plus_as_space{true};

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
    std::string decode() const { return escaped_ ? checked_.decode(plus_as_space) : std::string(raw_); }
    bool decodes_to(std::string_view s) const {
        return escaped_ ? urls::decode_view(checked_, plus_as_space) == s : raw_ == s;
    }

private:
    std::string_view raw_;
    bool escaped_ = false;
    urls::pct_string_view checked_;
};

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

// Unusable pieces are left out by the lenient readers.
constexpr auto skip_fault = [](PieceFault, const Component*) { return false; };

std::size_t query_separators(std::string_view raw) {
    return static_cast<std::size_t>(std::ranges::count(raw, '&'));
}

// A field's name as an error shows it: quoted, and cut short when long.
std::string shown_name(std::string_view name) {
    constexpr std::size_t max_shown = 200;
    std::string out = "\"";
    out.append(name.substr(0, max_shown));
    if (name.size() > max_shown) out += "...";
    out += '"';
    return out;
}

FormError too_large(std::string what) {
    return {true, std::move(what)};
}

FormError malformed(std::string what) {
    return {false, std::move(what)};
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

// RFC 2045 token characters: visible ASCII except the "tspecials".
constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c)
        t[c] = std::string_view(R"(()<>@,;:\"/[]?=)").find(char(c)) == std::string_view::npos;
    return t;
}();

bool is_token_char(char c) {
    return token_chars[static_cast<unsigned char>(c)];
}

bool is_tspecial(char c) {
    return c > 0x20 && c < 0x7f && !is_token_char(c);
}

// Frees the buffer too, which clear() does not.
void release(std::string& s) {
    std::string().swap(s);
}

// Appends without letting the capacity pass `max_size`, so a cap on the bytes kept caps the memory
// they take as well. The caller has checked that the result fits.
void append_capped(std::string& s, std::string_view bytes, std::size_t max_size) {
    const std::size_t need = s.size() + bytes.size();
    if (need > s.capacity()) s.reserve(std::min(std::max(need, 2 * s.capacity()), max_size));
    s.append(bytes);
}

}  // namespace

FormValues parse_query(std::string_view raw) {
    FormValues out;
    // Each field costs far more memory than its bytes on the wire: a query of too many fields is
    // refused whole rather than turned into millions of strings.
    const auto separators = query_separators(raw);
    if (separators >= max_query_fields) return out;
    out.reserve(separators + 1);
    visit_query(
        raw,
        [&](const Component& name, const Component& value) {
            out.emplace_back(name.decode(), value.decode());
            return false;
        },
        skip_fault);
    return out;
}

namespace {

// Reads all of `raw` into `out` (when given), or says why it cannot be read whole.
std::optional<FormError> read_whole(std::string_view raw, std::string_view where, FormValues* out) {
    const auto separators = query_separators(raw);
    if (separators >= max_query_fields)
        return too_large(std::string(where) + ": more than " + std::to_string(max_query_fields) + " fields");
    if (out != nullptr) out->reserve(separators + 1);
    std::optional<FormError> fault;
    visit_query(
        raw,
        [&](const Component& name, const Component& value) {
            if (out != nullptr) out->emplace_back(name.decode(), value.decode());
            return false;
        },
        [&](PieceFault f, const Component* name) {
            const std::string field = name ? "field " + shown_name(name->decode()) : "a field name";
            fault = malformed(std::string(where) + ": " + field +
                              (f == PieceFault::semicolon ? " holds a ';'" : " has an invalid escape"));
            return true;
        });
    if (fault && out != nullptr) *out = FormValues();
    return fault;
}

}  // namespace

std::optional<FormError> query_fault(std::string_view raw, std::string_view where) {
    return read_whole(raw, where, nullptr);
}

std::optional<FormError> form_fault(const Request& r) {
    if (r.body_form_error) return r.body_form_error;
    if (r.raw_query.empty()) return std::nullopt;
    return query_fault(r.raw_query, "query string");
}

std::optional<std::string> first_query_value(std::string_view raw_query, std::string_view name) {
    std::optional<std::string> found;
    visit_query(
        raw_query,
        [&](const Component& n, const Component& v) {
            if (!n.decodes_to(name)) return false;
            found = v.decode();
            return true;
        },
        skip_fault);
    return found;
}

std::string query_escape(std::string_view s) {
    return urls::encode(s, urls::unreserved_chars, plus_as_space);
}

std::string encode_form(const FormValues& values) {
    std::string out;
    for (const auto& [name, value] : values) {
        if (!out.empty()) out += '&';
        out += query_escape(name);
        out += '=';
        out += query_escape(value);
    }
    return out;
}

std::string form_value(const Request& r, std::string_view name) {
    for (const auto& [n, v] : r.body_form)
        if (n == name) return v;
    return first_query_value(r.raw_query, name).value_or(std::string());
}

std::optional<MediaType> parse_media_type(std::string_view s) {
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    auto token = [&] {
        const auto start = i;
        while (i < s.size() && is_token_char(s[i])) ++i;
        return s.substr(start, i - start);
    };
    // A quoted string; a backslash escapes only a tspecial, and stays literal before anything else
    // (some clients send unescaped Windows paths).
    auto quoted = [&]() -> std::optional<std::string> {
        std::string out;
        for (++i; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                ++i;
                return out;
            }
            if (c == '\r' || c == '\n') return std::nullopt;
            if (c == '\\' && i + 1 < s.size() && is_tspecial(s[i + 1])) ++i;
            out += s[i];
        }
        return std::nullopt;
    };

    MediaType m;
    skip_space();
    const auto type = token();
    if (type.empty()) return std::nullopt;
    m.type = lowered(type);
    if (i < s.size() && s[i] == '/') {
        ++i;
        const auto subtype = token();
        if (subtype.empty()) return std::nullopt;
        m.type += '/';
        m.type += lowered(subtype);
    }
    for (;;) {
        skip_space();
        if (i == s.size()) return m;
        if (s[i] != ';') return std::nullopt;
        ++i;
        skip_space();
        if (i == s.size()) return m;  // a trailing ';' is common and harmless
        auto name = lowered(token());
        if (name.empty()) return std::nullopt;
        skip_space();
        if (i == s.size() || s[i] != '=') return std::nullopt;
        ++i;
        skip_space();
        std::string value;
        if (i < s.size() && s[i] == '"') {
            auto q = quoted();
            if (!q) return std::nullopt;
            value = std::move(*q);
        } else {
            value = token();
            if (value.empty()) return std::nullopt;
        }
        if (std::ranges::any_of(m.params, [&](const auto& p) { return p.first == name; }))
            return std::nullopt;
        m.params.emplace_back(std::move(name), std::move(value));
    }
}

// The boundary is at most 70 characters (RFC 2046) and never holds a line break, so a partial
// match of the delimiter can only restart at its leading CR: the state machine never needs to keep
// the bytes it has matched, only their count.
MultipartReader::MultipartReader(std::string_view boundary, HeldMemory* held)
    : delimiter_("\r\n--"), held_(held) {
    delimiter_ += boundary;
    if (boundary.empty())
        fail(malformed("multipart body: no boundary"));
    else if (boundary.size() > 70 || boundary.find_first_of("\r\n") != std::string_view::npos)
        fail(malformed("multipart body: invalid boundary"));
}

void MultipartReader::feed(std::string_view chunk) {
    std::size_t i = 0;
    while (i < chunk.size() && state_ != State::failed && state_ != State::epilogue) {
        if (state_ == State::body && matched_ == 0 && chunk[i] != '\r') {
            // Everything up to the next CR is content.
            const auto cr = std::min(chunk.find('\r', i), chunk.size());
            content(chunk.substr(i, cr - i));
            i = cr;
        } else if (step(chunk[i])) {
            ++i;
        }
    }
}

// Advances by one byte; false when the byte must be looked at again in the new state.
bool MultipartReader::step(char c) {
    switch (state_) {
        case State::body:
            if (c == delimiter_[matched_]) {
                if (++matched_ == delimiter_.size()) state_ = State::after_delimiter;
                return true;
            }
            content(std::string_view(delimiter_).substr(0, matched_));
            matched_ = 0;
            return false;
        case State::after_delimiter:
            // "--boundary" ends a part only when followed by "--", padding or CRLF: "--boundaryX"
            // is content.
            if (c == '-') {
                state_ = State::dash;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                end_part();
                if (state_ != State::failed) state_ = c == '\r' ? State::lf : State::padding;
            } else {
                content(delimiter_);
                if (state_ == State::failed) return true;
                state_ = State::body;
                matched_ = 0;
                return false;
            }
            return true;
        case State::dash:
            if (c == '-') {
                end_part();
                if (state_ != State::failed) state_ = State::final_padding;
                return true;
            }
            content(delimiter_);
            content("-");
            if (state_ == State::failed) return true;
            state_ = State::body;
            matched_ = 0;
            return false;
        case State::padding:
        case State::final_padding:
            if (c == '\r')
                state_ = state_ == State::padding ? State::lf : State::final_lf;
            else if (c != ' ' && c != '\t')
                fail(malformed("multipart body: malformed boundary line"));
            return true;
        case State::lf:
            if (c != '\n') {
                fail(malformed("multipart body: malformed boundary line"));
            } else if (++parts_ > max_parts) {
                fail(too_large("multipart body: more than " + std::to_string(max_parts) + " parts"));
            } else {
                header_.clear();
                state_ = State::headers;
            }
            return true;
        case State::headers:
            header_ += c;
            if (header_.size() > max_part_header) {
                fail(too_large("multipart body: part header larger than " + std::to_string(max_part_header) +
                               " bytes"));
            } else if (header_ == "\r\n" || header_.ends_with("\r\n\r\n")) {
                if (auto e = start_part()) {
                    fail(std::move(*e));
                    return true;
                }
                if (state_ == State::failed) return true;
                state_ = State::body;
                matched_ = 0;
            }
            return true;
        case State::final_lf:
            if (c == '\n')
                state_ = State::epilogue;
            else
                fail(malformed("multipart body: malformed boundary line"));
            return true;
        case State::epilogue:
        case State::failed: return true;
    }
    return true;
}

bool MultipartReader::hold(std::size_t n) {
    if (held_ == nullptr || held_->add(n)) return true;
    fail_over_budget();
    return false;
}

void MultipartReader::content(std::string_view bytes) {
    if (!text_part_ || bytes.empty()) return;
    const std::size_t left = max_multipart_text - text_bytes_;
    if (bytes.size() > left)
        return fail(too_large("multipart body: field " + shown_name(name_) + " takes the text past " +
                              std::to_string(max_multipart_text) + " bytes"));
    const std::size_t capacity = value_.capacity();
    append_capped(value_, bytes, value_.size() + left);
    text_bytes_ += bytes.size();
    if (value_.capacity() > capacity) hold(value_.capacity() - capacity);
}

void MultipartReader::end_part() {
    if (!text_part_) return;
    if (!hold(sizeof(FormValues::value_type))) return;
    fields_.emplace_back(std::move(name_), std::move(value_));
    name_.clear();
    value_.clear();
    text_part_ = false;
}

// Reads the header block in header_: lines ending in CRLF, then an empty line. The part must carry
// one Content-Disposition of "form-data" with a name; a filename makes it a file part.
std::optional<FormError> MultipartReader::start_part() {
    const auto bad_header = [] { return malformed("multipart body: malformed part header"); };
    std::string_view block = header_;
    block.remove_suffix(2);
    std::optional<std::string_view> disposition;
    while (!block.empty()) {
        const auto eol = block.find("\r\n");
        if (eol == std::string_view::npos) return bad_header();
        const auto line = block.substr(0, eol);
        block.remove_prefix(eol + 2);
        // Obsolete line folding, a missing or empty field name and control bytes are refused.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !std::ranges::all_of(line.substr(0, colon), is_token_char))
            return bad_header();
        auto value = line.substr(colon + 1);
        if (std::ranges::any_of(value, [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
            }))
            return bad_header();
        if (!iequals(line.substr(0, colon), "content-disposition")) continue;
        if (disposition) return bad_header();
        const auto first = value.find_first_not_of(" \t");
        value.remove_prefix(std::min(first, value.size()));
        disposition = value;
    }
    if (!disposition) return malformed("multipart body: a part without Content-Disposition");
    const auto media = parse_media_type(*disposition);
    if (!media || media->type != "form-data") return bad_header();
    std::string_view name;
    bool file = false;
    for (const auto& [key, value] : media->params) {
        if (key == "name") name = value;
        // "filename*" is the RFC 2231 form of the same parameter.
        if ((key == "filename" || key.starts_with("filename*")) && !value.empty()) file = true;
    }
    if (name.empty()) return malformed("multipart body: a part without a field name");
    if (file) return std::nullopt;
    if (name.size() > max_multipart_text - text_bytes_)
        return too_large("multipart body: field " + shown_name(name) + " takes the text past " +
                         std::to_string(max_multipart_text) + " bytes");
    text_bytes_ += name.size();
    name_ = name;
    text_part_ = true;
    hold(name_.capacity());
    return std::nullopt;
}

void MultipartReader::fail(FormError e) {
    if (state_ == State::failed) return;
    state_ = State::failed;
    fault_ = std::move(e);
    text_part_ = false;
    release(header_);
    release(name_);
    release(value_);
    fields_ = FormValues();
}

void MultipartReader::fail_over_budget() {
    over_budget_ = true;
    fail(too_large("multipart body: not enough memory"));
}

FormValues MultipartReader::finish() {
    if (state_ == State::failed) return {};
    if (state_ != State::final_padding && state_ != State::epilogue) {
        fail(malformed(text_part_ ? "multipart body: cut short in field " + shown_name(name_)
                                  : std::string("multipart body: cut short")));
        return {};
    }
    return std::move(fields_);
}

namespace {

// The "type/subtype" that a media type starts with, in lower case, whatever follows it.
std::string leading_media_type(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    if (i == start || i == s.size() || s[i] != '/') return {};
    const std::size_t slash = i++;
    while (i < s.size() && is_token_char(s[i])) ++i;
    if (i == slash + 1) return {};
    return lowered(s.substr(start, i - start));
}

}  // namespace

FormBodyReader::FormBodyReader(std::string_view method, std::optional<std::string_view> content_type,
                               HeldMemory* held)
    : held_(held) {
    if (method != "POST" && method != "PUT" && method != "PATCH") return;
    if (!content_type) return;
    const auto media = parse_media_type(*content_type);
    if (!media) {
        // A form we read whose parameters cannot be read (two boundaries, a parameter without a
        // value) is refused: taken for no form, it would give a token made from nothing.
        const std::string type = leading_media_type(*content_type);
        if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data")
            fault_ = malformed("form body: unreadable Content-Type");
        return;
    }
    if (media->type == "application/x-www-form-urlencoded") {
        kind_ = Kind::urlencoded;
    } else if (media->type == "multipart/form-data") {
        kind_ = Kind::multipart;
        const auto boundary =
            std::ranges::find_if(media->params, [](const auto& p) { return p.first == "boundary"; });
        multipart_.emplace(boundary == media->params.end() ? std::string_view() : boundary->second, held);
    }
}

void FormBodyReader::expect_length(std::uint64_t length) {
    if (kind_ != Kind::urlencoded) return;
    if (length > max_urlencoded_body) {
        fault_ = too_large("form body: larger than " + std::to_string(max_urlencoded_body) + " bytes");
        release(body_);
        return;
    }
    expected_ = static_cast<std::size_t>(length);
}

void FormBodyReader::feed(std::string_view chunk) {
    switch (kind_) {
        case Kind::none: return;
        case Kind::urlencoded: {
            if (fault_ || over_budget_) return;
            if (chunk.size() > max_urlencoded_body - body_.size())
                return expect_length(body_.size() + chunk.size());
            const std::size_t capacity = body_.capacity();
            // The buffer grows with what arrives, never ahead of it on the announced length alone
            // (an announcement costs the sender nothing); it stops at that length when known.
            if (const std::size_t needed = body_.size() + chunk.size(); needed > capacity) {
                std::size_t grown = std::max(needed, 2 * capacity);
                if (expected_ >= needed) grown = std::min(grown, expected_);
                body_.reserve(grown);
            }
            append_capped(body_, chunk, max_urlencoded_body);
            if (held_ != nullptr && body_.capacity() > capacity && !held_->add(body_.capacity() - capacity)) {
                over_budget_ = true;
                release(body_);
            }
            return;
        }
        case Kind::multipart: multipart_->feed(chunk); return;
    }
}

FormValues FormBodyReader::finish() {
    switch (kind_) {
        case Kind::none: return {};
        case Kind::urlencoded: {
            if (fault_ || over_budget_) return {};
            FormValues values;
            if ((fault_ = read_whole(body_, "form body", &values))) {
                release(body_);
                return {};
            }
            if (held_ != nullptr) {
                // The fields take the place of the body they were read from, which goes with
                // the reader.
                std::size_t size = values.capacity() * sizeof(FormValues::value_type);
                for (const auto& [name, value] : values) size += name.capacity() + value.capacity();
                if (size <= body_.capacity()) {
                    held_->remove(body_.capacity() - size);
                } else if (!held_->add(size - body_.capacity())) {
                    over_budget_ = true;
                    return {};
                }
            }
            return values;
        }
        case Kind::multipart: return multipart_->finish();
    }
    return {};
}

const std::optional<FormError>& FormBodyReader::fault() const {
    return kind_ == Kind::multipart ? multipart_->fault() : fault_;
}

bool FormBodyReader::refused() const {
    const auto& f = fault();
    return f && f->too_large;
}

bool FormBodyReader::over_budget() const {
    return kind_ == Kind::multipart ? multipart_->over_budget() : over_budget_;
}

}  // namespace platform
