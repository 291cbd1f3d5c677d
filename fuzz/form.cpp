// URL-encoded forms and media types: the lenient query reading, the first-value lookup, the body reader fed
// in pieces, and escaping. Decoding what the encoder wrote gives back the same pairs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>

#include "platform/formats/form_body.hpp"
#include "platform/formats/form_encoding.hpp"
#include "platform/formats/media_type.hpp"
#include "platform/formats/query.hpp"
#include "support/forms.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

// The pairs of `raw`, or the fault of its first unusable piece, with each name and value checked
// and decoded by Boost.URL: a reading apart from the readers' own scan, which they must agree with.
std::pair<platform::FormValues, std::string> read_apart(std::string_view raw) {
    namespace urls = boost::urls;
    const auto decoded = [](std::string_view s) -> std::optional<std::string> {
        const auto checked = urls::make_pct_string_view(s);
        if (!checked) return std::nullopt;
        std::string out;
        checked->decode(urls::encoding_opts(true), urls::string_token::assign_to(out));
        return out;
    };
    const auto shown = [](const std::string& name) {
        return "field \"" + name.substr(0, 200) + (name.size() > 200 ? "...\"" : "\"");
    };
    if (static_cast<std::size_t>(std::ranges::count(raw, '&')) >= platform::max_query_fields)
        return {{}, "form body: more than " + std::to_string(platform::max_query_fields) + " fields"};
    platform::FormValues pairs;
    while (!raw.empty()) {
        const std::string_view piece = raw.substr(0, raw.find('&'));
        raw.remove_prefix(std::min(raw.size(), piece.size() + 1));
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const auto n = decoded(name);
        if (piece.find(';') != std::string_view::npos) {
            const bool named = name.find(';') == std::string_view::npos && n;
            return {{}, "form body: " + (named ? shown(*n) : "a field name") + " holds a ';'"};
        }
        if (!n) return {{}, "form body: a field name has an invalid escape"};
        const auto v = decoded(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (!v) return {{}, "form body: " + shown(*n) + " has an invalid escape"};
        pairs.emplace_back(*n, *v);
    }
    return {std::move(pairs), ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] & 0x20 ? size : data[0] % 16 + 1;
    const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The whole text reads as it does apart, its first fault included.
    const auto [whole, whole_fault] = platform::read_query(raw, "form body");
    const auto [apart, apart_fault] = read_apart(raw);
    if (whole != apart || (whole_fault ? whole_fault->what : "") != apart_fault)
        fail("read_query disagrees with the reading apart", raw);

    const platform::FormValues pairs = platform::lenient_query(raw);
    for (const auto& [name, value] : pairs) {
        // The lookup finds the first pair of that name.
        std::string first;
        for (const auto& [n, v] : pairs) {
            if (n == name) {
                first = v;
                break;
            }
        }
        const auto found = platform::first_query_value(raw, name);
        if (!found || *found != first) fail("first_query_value disagrees with lenient_query", raw);
    }

    // Escaped output is plain ASCII without separators of its own and decodes to the same pairs.
    const std::string encoded = platform::encode_form(pairs);
    if (platform::lenient_query(encoded) != pairs) fail("encode_form does not round-trip", raw);
    for (const auto& [name, value] : pairs) {
        for (const std::string& s : {platform::query_escape(name), platform::query_escape(value)}) {
            for (const char c : s) {
                const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                std::string_view("-_.~+%").find(c) != std::string_view::npos;
                if (!ok) fail("query_escape left a special byte", s);
            }
        }
    }

    // A body that arrives in pieces reads as the whole text does, or is refused for the fault the
    // whole text has, with no fields.
    // Its length announced or not (a body announced and whole in one piece is read where it lies).
    platform::FormBodyReader reader("POST", "application/x-www-form-urlencoded; charset=utf-8");
    if (data[0] & 0x10) reader.expect_length(raw.size());
    for (std::size_t i = 0; i < raw.size(); i += piece) {
        reader.feed(raw.substr(i, piece));
        if (reader.refused()) fail("the body reader refused a body within its limits", raw);
    }
    const platform::FormValues body = platform::copied(reader.finish());
    const auto fault = platform::query_fault(raw, "form body");
    if (fault.has_value() != reader.fault().has_value() ||
        (fault && (fault->what != reader.fault()->what || fault->too_large != reader.fault()->too_large)))
        fail("the body reader's fault disagrees with query_fault", raw);
    if (body != (fault ? platform::FormValues() : pairs))
        fail("the body reader disagrees with lenient_query", raw);

    // Media types: whatever parses has a type that is the text's first word, itself in any case,
    // and unique, lower-case parameter names.
    if (const auto media = platform::parse_media_type(raw)) {
        const auto start = raw.find_first_not_of(" \t");
        if (start == std::string_view::npos || media->type.data() != raw.data() + start ||
            media->type.find_first_of(" \t;") != std::string_view::npos)
            fail("media type is not the text's first word", raw);
        std::string lower(media->type);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!media->is(lower)) fail("media type is not itself in lower case", raw);
        for (std::size_t i = 0; i < media->params.size(); ++i) {
            for (std::size_t j = i + 1; j < media->params.size(); ++j)
                if (media->params[i].first == media->params[j].first) fail("repeated parameter", raw);
        }
    }
    return 0;
}
