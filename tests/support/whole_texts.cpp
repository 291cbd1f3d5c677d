/*
 * Gives callers a finished string where the service's writers append to one: each function starts
 * from an empty string, hands it to the writer and returns it by value, with the error beside it
 * where there is one.
 */
#include "support/whole_texts.hpp"

#include "platform/formats/json_form.hpp"
#include "platform/token/token_signer.hpp"

namespace platform::json {

std::pair<std::string, Error> to_json(const boost::json::value& v) {
    std::string out;
    // The writer may have appended part of the text before it failed, so a fresh empty string goes
    // back instead of `out`.
    if (auto err = write_value(out, v)) return {std::string(), std::move(err)};
    return {std::move(out), Error()};
}

}  // namespace platform::json

namespace platform::jwt {

std::string base64url_encode(std::string_view data) {
    std::string out;
    append_base64url(out, data);
    return out;
}

std::pair<std::string, Error> sign_hs256(std::string_view header_json, std::string_view claims_json,
                                         std::string_view key) {
    std::string token;
    // The text goes back as the writer left it, so it is empty on an error as long as append_hs256
    // leaves nothing behind.
    Error e = append_hs256(token, header_json, claims_json, key);
    return {std::move(token), std::move(e)};
}

}  // namespace platform::jwt
