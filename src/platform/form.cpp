#include "platform/form.hpp"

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

// Calls `on_pair` with the name and value of each usable piece of a query, in order, until it
// returns true.
template <class F>
void visit_query(std::string_view raw, F&& on_pair) {
    Component name, value;
    while (!raw.empty()) {
        const auto amp = raw.find('&');
        const auto piece = raw.substr(0, amp);
        raw.remove_prefix(amp == std::string_view::npos ? raw.size() : amp + 1);
        // ';' used to separate pairs too; a piece holding one would be read differently by
        // different parsers, so it is dropped rather than guessed at.
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        const auto eq = piece.find('=');
        if (!name.assign(piece.substr(0, eq)) ||
            !value.assign(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1)))
            continue;
        if (on_pair(name, value)) return;
    }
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
    const auto separators = static_cast<std::size_t>(std::ranges::count(raw, '&'));
    if (separators >= max_query_fields) return out;
    out.reserve(separators + 1);
    visit_query(raw, [&](const Component& name, const Component& value) {
        out.emplace_back(name.decode(), value.decode());
        return false;
    });
    return out;
}

std::optional<std::string> first_query_value(std::string_view raw_query, std::string_view name) {
    std::optional<std::string> found;
    visit_query(raw_query, [&](const Component& n, const Component& v) {
        if (!n.decodes_to(name)) return false;
        found = v.decode();
        return true;
    });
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
MultipartReader::MultipartReader(std::string_view boundary) : delimiter_("\r\n--") {
    delimiter_ += boundary;
    if (boundary.empty() || boundary.size() > 70 || boundary.find_first_of("\r\n") != std::string_view::npos)
        fail();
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
                state_ = c == '\r' ? State::lf : State::padding;
            } else {
                content(delimiter_);
                state_ = State::body;
                matched_ = 0;
                return false;
            }
            return true;
        case State::dash:
            if (c == '-') {
                end_part();
                state_ = State::final_padding;
                return true;
            }
            content(delimiter_);
            content("-");
            state_ = State::body;
            matched_ = 0;
            return false;
        case State::padding:
        case State::final_padding:
            if (c == '\r')
                state_ = state_ == State::padding ? State::lf : State::final_lf;
            else if (c != ' ' && c != '\t')
                fail();
            return true;
        case State::lf:
            if (c != '\n' || ++parts_ > max_parts) {
                fail();
                return true;
            }
            header_.clear();
            state_ = State::headers;
            return true;
        case State::headers:
            header_ += c;
            if (header_.size() > max_part_header) {
                fail();
            } else if (header_ == "\r\n" || header_.ends_with("\r\n\r\n")) {
                if (!start_part()) {
                    fail();
                    return true;
                }
                state_ = State::body;
                matched_ = 0;
            }
            return true;
        case State::final_lf:
            if (c == '\n')
                state_ = State::epilogue;
            else
                fail();
            return true;
        case State::epilogue:
        case State::failed: return true;
    }
    return true;
}

void MultipartReader::content(std::string_view bytes) {
    if (!text_part_ || bytes.empty()) return;
    const std::size_t left = max_multipart_text - text_bytes_;
    if (bytes.size() > left) return fail();
    append_capped(value_, bytes, value_.size() + left);
    text_bytes_ += bytes.size();
}

void MultipartReader::end_part() {
    if (!text_part_) return;
    fields_.emplace_back(std::move(name_), std::move(value_));
    name_.clear();
    value_.clear();
    text_part_ = false;
}

// Reads the header block in header_: lines ending in CRLF, then an empty line. The part must carry
// one Content-Disposition of "form-data" with a name; a filename makes it a file part.
bool MultipartReader::start_part() {
    std::string_view block = header_;
    block.remove_suffix(2);
    std::optional<std::string_view> disposition;
    while (!block.empty()) {
        const auto eol = block.find("\r\n");
        if (eol == std::string_view::npos) return false;
        const auto line = block.substr(0, eol);
        block.remove_prefix(eol + 2);
        // Obsolete line folding, a missing or empty field name and control bytes are refused.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !std::ranges::all_of(line.substr(0, colon), is_token_char))
            return false;
        auto value = line.substr(colon + 1);
        if (std::ranges::any_of(value, [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
            }))
            return false;
        if (!iequals(line.substr(0, colon), "content-disposition")) continue;
        if (disposition) return false;
        const auto first = value.find_first_not_of(" \t");
        value.remove_prefix(std::min(first, value.size()));
        disposition = value;
    }
    if (!disposition) return false;
    const auto media = parse_media_type(*disposition);
    if (!media || media->type != "form-data") return false;
    std::string_view name;
    bool file = false;
    for (const auto& [key, value] : media->params) {
        if (key == "name") name = value;
        // "filename*" is the RFC 2231 form of the same parameter.
        if ((key == "filename" || key.starts_with("filename*")) && !value.empty()) file = true;
    }
    if (name.empty()) return false;
    if (file) return true;
    if (name.size() > max_multipart_text - text_bytes_) return false;
    text_bytes_ += name.size();
    name_ = name;
    text_part_ = true;
    return true;
}

void MultipartReader::fail() {
    state_ = State::failed;
    text_part_ = false;
    release(header_);
    release(name_);
    release(value_);
    fields_ = FormValues();
}

FormValues MultipartReader::finish() {
    if (state_ != State::final_padding && state_ != State::epilogue) return {};
    return std::move(fields_);
}

FormBodyReader::FormBodyReader(std::string_view method, std::optional<std::string_view> content_type) {
    if (method != "POST" && method != "PUT" && method != "PATCH") return;
    if (!content_type) return;
    const auto media = parse_media_type(*content_type);
    if (!media) return;
    if (media->type == "application/x-www-form-urlencoded") {
        kind_ = Kind::urlencoded;
    } else if (media->type == "multipart/form-data") {
        for (const auto& [key, value] : media->params) {
            if (key != "boundary") continue;
            kind_ = Kind::multipart;
            multipart_.emplace(value);
        }
    }
}

void FormBodyReader::feed(std::string_view chunk) {
    switch (kind_) {
        case Kind::none: return;
        case Kind::urlencoded:
            if (too_large_) return;
            if (chunk.size() > max_urlencoded_body - body_.size()) {
                too_large_ = true;
                release(body_);
                return;
            }
            append_capped(body_, chunk, max_urlencoded_body);
            return;
        case Kind::multipart: multipart_->feed(chunk); return;
    }
}

FormValues FormBodyReader::finish() {
    switch (kind_) {
        case Kind::none: return {};
        case Kind::urlencoded: return too_large_ ? FormValues() : parse_query(body_);
        case Kind::multipart: return multipart_->finish();
    }
    return {};
}

}  // namespace platform
