// Header fields of a request or reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Header fields in the order they were added; names compare without regard to case.
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;
    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// A header name in canonical form: the first letter and every letter after a hyphen in upper
// case, the rest in lower case ("content-type" becomes "Content-Type"). Names holding a space or
// other byte not allowed in a field name are returned unchanged.
std::string canonical_header_name(std::string_view name);
// The same, appended to `out`.
void append_canonical_header_name(std::string& out, std::string_view name);

}  // namespace platform
