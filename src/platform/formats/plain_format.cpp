/*
 * Turns values into plain text for traces and logs by appending to a string the caller owns. The
 * overloads for single values are the base; the map text and the header text are built on them,
 * the latter by grouping values under a name, writing each group as a list and handing the lists
 * to a map.
 */
#include "platform/formats/plain_format.hpp"

#include "platform/formats/console_text.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace platform::plain {

std::string address(const void* p) {
    const auto value = reinterpret_cast<std::uintptr_t>(p);
    if (value == 0) return "<nil>";
    // Two hex digits per byte plus "0x": 18 characters for an 8-byte pointer. There is no
    // terminator, so the length is passed on.
    char buf[2 + 2 * sizeof value];
    buf[0] = '0';
    buf[1] = 'x';
    const auto end = std::to_chars(buf + 2, buf + sizeof buf, value, 16).ptr;
    return std::string(buf, static_cast<std::size_t>(end - buf));
}

void append(std::string& out, std::string_view text) {
    out += text;
}

void append(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void append(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void append(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void append(std::string& out, const Error& error) {
    out += error ? error.message() : "<nil>";
}

void append(std::string& out, const Map& map) {
    out += map.text();
}

std::string Map::text() const {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(entries_.size());
    for (const auto& entry : entries_) sorted.push_back(&entry);
    // Sorts pointers, leaving the entries as they were added. Repeated keys are all written, and
    // the stable sort keeps them in the order added: b:1, a:2, b:3 gives map[a:2 b:1 b:3].
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string out = "map[";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i != 0) out += ' ';
        out += sorted[i]->first;
        out += ':';
        out += sorted[i]->second;
    }
    out += ']';
    return out;
}

std::string header_map(std::span<const std::pair<std::string_view, std::string_view>> fields) {
    std::map<std::string, std::vector<std::string>> grouped;
    // Grouping by the canonical name puts "set-cookie: a" and "Set-Cookie: b" together as
    // Set-Cookie:[a b].
    for (const auto& [name, value] : fields)
        grouped[console_text(platform::canonical_header_name(name))].push_back(console_text(value));
    Map map;
    for (const auto& [name, values] : grouped) {
        std::string list;
        Writer w(list);
        w.open_list();
        for (const auto& value : values) w.add(value);
        w.close();
        map.add(name, list);
    }
    return map.text();
}

std::string header_map(const Headers& headers) {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(headers.fields().size());
    // These are views into the headers, used only during this call.
    for (const auto& field : headers.fields()) fields.emplace_back(field.name, field.value);
    return header_map(fields);
}

}  // namespace platform::plain
