// Whole texts made by the appending writers the service uses, for tests and fuzz targets that
// compare what they write.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "platform/base/error.hpp"

namespace platform::json {

// The JSON form of `v` (json::write_value), or an error and an empty text.
std::pair<std::string, Error> to_json(const boost::json::value& v);

}  // namespace platform::json

namespace platform::jwt {

// The base64url form of `data` (jwt::append_base64url).
std::string base64url_encode(std::string_view data);

// The HS256 token of the two JSON texts under `key` (jwt::append_hs256), or an error and an
// empty text.
std::pair<std::string, Error> sign_hs256(std::string_view header_json, std::string_view claims_json,
                                         std::string_view key);

}  // namespace platform::jwt
