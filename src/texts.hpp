// Texts that log readers, scripts and the page's users already know, kept letter for letter as
// they have always been, the misspelt "servering" and the French messages included: they are not
// typos to fix. (The token table's column `refreh_token` is kept for the same reason, in store.cpp.)
#pragma once

#include <array>
#include <string_view>

namespace oauth_voq::texts {

inline constexpr std::string_view banner = "OAuth VOQ\n";
// Followed by the port number.
inline constexpr std::string_view serving_port = "servering http port ";
// Followed by the error's text, ")" and a line break.
inline constexpr std::string_view cannot_encode = "Cannot encode to json (err=";
// Followed by the error's text: a token could not be signed.
inline constexpr std::string_view error_prefix = "erreur ";
// Followed by the error's text: the page could not be read, parsed or sent.
inline constexpr std::string_view next_error_prefix = "erreur suivante ";

// The two fields of the page's record.
inline constexpr std::string_view page_name = "Varnok";
inline constexpr std::string_view page_other = "Dans le fichier";

// The code exchange's refusals when the page's flow cookie comes with the landing; the page shows
// its own hint when a refusal holds code_used_once.
inline constexpr std::string_view flow_cookie_malformed = "oauth_flow cookie is malformed";
inline constexpr std::string_view state_mismatch = "state does not match the one this browser sent";
inline constexpr std::string_view iss_mismatch = "iss does not match the issuer this browser expects";
inline constexpr std::string_view code_used_once = "a code works only once";
// Followed by the time of the trade (2027-01-02T22:30:00Z), "; " and code_used_once.
inline constexpr std::string_view code_traded_at = "this code was traded at ";
// Followed by "; " and code_used_once.
inline constexpr std::string_view code_being_traded = "this code is being traded by another request";

// The roles of every test token, in this order.
inline constexpr std::array<std::string_view, 4> test_roles = {"VOQ_PORTAIL_CABINET", "E_RELEVE_ADM_GEST",
                                                               "E_DOSSIER_GEST", "E_ENQUETE_GEST"};

}  // namespace oauth_voq::texts
