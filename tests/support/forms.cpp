/*
 * Splits raw text at each '&', and copies fields into lists the caller owns.
 */
#include "support/forms.hpp"

#include "platform/formats/query.hpp"

namespace platform {

FormValues lenient_query(std::string_view raw) {
    FormValues out;
    while (!raw.empty()) {
        const auto amp = raw.find('&');
        // Read alone, a bad piece costs only itself: "a=1&b=%zz&c=3" keeps a and c.
        auto [pairs, fault] = read_query(raw.substr(0, amp), "query");
        raw.remove_prefix(amp == std::string_view::npos ? raw.size() : amp + 1);
        if (fault) continue;
        for (auto& pair : pairs) out.push_back(std::move(pair));
    }
    return out;
}

FormValues copied(const FormFields& fields) {
    FormValues out;
    for (const auto& [name, value] : fields) out.emplace_back(name, value);
    return out;
}

}  // namespace platform
