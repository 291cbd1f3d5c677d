// The request handlers, with the records they build: Claims for test tokens and File for the index
// page.
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/held_memory.hpp"
#include "platform/base/output.hpp"
#include "platform/client/http_client.hpp"
#include "platform/formats/console_text.hpp"
#include "platform/formats/form_encoding.hpp"
#include "platform/formats/json_form.hpp"
#include "platform/formats/json_read.hpp"
#include "platform/formats/plain_format.hpp"
#include "platform/formats/query.hpp"
#include "platform/page/template_file.hpp"
#include "platform/page/templates.hpp"
#include "platform/server/cookies.hpp"
#include "platform/server/routing_replies.hpp"
#include "platform/token/token_signer.hpp"
#include "server.hpp"
#include "texts.hpp"

namespace oauth_voq {

// ---- GET /index -------------------------------------------------------------------------------

// The record the page template sees, by its field names. Beside the two fixed texts, the public
// settings of the code exchange (never the secret), so that the page starts from what the service
// runs with: the redirect URI as the exchange sends it (its default when unset), the others empty
// when unset; and why the service cannot trade codes, naming the settings, never their values
// (empty when it can).
struct File {
    std::string Name{texts::page_name};
    std::string Other{texts::page_other};
    std::string ClientID;
    std::string RedirectURI;
    std::string TokenURL;
    std::string SettingsProblem;
};

// Looked at on every request and parsed again whenever it changed, so that an edit of the page
// shows on the next one.
static constexpr const char* index_template_path = "template/jwt.html";

namespace {

// The page's own error replies: the message as HTML text, with the route's Content-Type.
void page_error(platform::Response& w, int status, std::string_view message) {
    w.write_header(status);
    w.write(platform::html_escape(message) + "\n");
}

// Logs why the page could not be had as the file holds it now. While the file cannot be read, the
// page last parsed from it is served; with none, the caller is told why rather than given an
// empty page. A file that does not parse gives the empty page. True when the reply is made.
bool report_page_failure(platform::Response& w, const platform::HtmlTemplate* page,
                         const platform::Error& err) {
    const std::string message = std::string(texts::next_error_prefix) + err.message();
    platform::log(message);
    if (page != nullptr) return false;
    if (err.code() == platform::template_unreadable) {
        page_error(w, 500, message);
    } else {
        w.write_header(200);
    }
    return true;
}

}  // namespace

platform::Handler server::handleIndex() {
    auto page_file = std::make_shared<const platform::TemplateFile>(index_template_path);
    // The values are the same for every request: the settings are read once, at start.
    const File file{.ClientID = settings.client_id,
                    .RedirectURI = settings.redirect_uri,
                    .TokenURL = settings.token_url,
                    .SettingsProblem = settings.problem};
    platform::TemplateValues values{{"Name", file.Name},         {"Other", file.Other},
                                    {"ClientID", file.ClientID}, {"RedirectURI", file.RedirectURI},
                                    {"TokenURL", file.TokenURL}, {"SettingsProblem", file.SettingsProblem}};
    return [page_file, values = std::move(values)](platform::Response& w, platform::Request&) {
        w.header().set("Content-Type", "text/html");
        auto [page, err] = page_file->current();
        if (err && report_page_failure(w, page, err)) return;
        // The page is made, or its kept render given, only while the budget has room for it.
        platform::HeldMemory rendering;
        if (!rendering.add(page->size_hint())) return page_error(w, 503, "page past the memory budget");
        w.write_header(200);
        if (auto kept = page->kept_render(values)) return w.write(std::move(kept));
        auto [out, render_err] = page->render(values);
        if (render_err) {
            w.write(std::move(out));
            return platform::log(std::string(texts::next_error_prefix) + render_err.message());
        }
        w.write(page->keep_render(std::move(out), values, std::move(rendering)));
    };
}

// ---- GET /oauth/redirect and POST /oauth/refresh ----------------------------------------------

ExchangeSettings read_exchange_settings() {
    auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v != nullptr ? v : "";
    };
    ExchangeSettings s{env("OAUTH_CLIENT_ID"), env("OAUTH_CLIENT_SECRET"), env("OAUTH_REDIRECT_URI"),
                       env("OAUTH_TOKEN_URL"), ""};
    if (s.redirect_uri.empty()) s.redirect_uri = "http://localhost:8080/callback";

    std::vector<std::string> missing;
    if (s.client_id.empty()) missing.push_back("OAUTH_CLIENT_ID");
    if (s.client_secret.empty()) missing.push_back("OAUTH_CLIENT_SECRET");
    if (s.token_url.empty()) missing.push_back("OAUTH_TOKEN_URL");
    if (!missing.empty()) {
        for (const auto& name : missing) s.problem += (s.problem.empty() ? "" : ", ") + name;
        s.problem += missing.size() == 1 ? " is not set" : " are not set";
        return s;
    }
    // Only https: the request carries the client secret.
    const auto url = boost::urls::parse_absolute_uri(s.token_url);
    if (!url || url->scheme_id() != boost::urls::scheme::https || url->host().empty())
        s.problem = "OAUTH_TOKEN_URL is not an https URL";
    return s;
}

namespace {

boost::json::value error_reply(std::string_view text) {
    return boost::json::object{{"error", text}};
}

// What an error reply's member shows of itself: a token endpoint's text could be megabytes, and
// the caller needs only its start. A cut text ends on a whole UTF-8 character, and says it was cut.
constexpr std::size_t max_echoed_error = 512;

std::string echoed(std::string_view text) {
    if (text.size() <= max_echoed_error) return std::string(text);
    std::size_t end = max_echoed_error;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "... (cut at " + std::to_string(max_echoed_error) + " bytes)";
}

// The OAuth "error" and "error_description" members of an error reply, when it has them.
std::string oauth_error(const platform::json::Document& reply) {
    const auto* object = reply ? reply->if_object() : nullptr;
    if (object == nullptr) return "";
    std::string text;
    if (const auto* e = object->if_contains("error"); e != nullptr && e->is_string())
        text = ": " + echoed(e->get_string());
    if (const auto* d = object->if_contains("error_description"); d != nullptr && d->is_string())
        text += (text.empty() ? ": " : " (") + echoed(d->get_string()) + (text.empty() ? "" : ")");
    return text;
}

// What the caller gets of a usable token reply: its access token (a code exchange without the
// page's flow cookie), or the whole object, so that the page sees the id_token, expires_in, scope
// and refresh_token.
enum class TokenReply { access_token, whole_object };

// Answers the caller once the token endpoint has answered (or could not be reached); `value` is
// its reply's body read as JSON.
void reply_with_token(platform::Response& w, platform::Request& r, const platform::ClientResponse& reply,
                      platform::json::Document& value, const platform::Error& err, TokenReply form) {
    if (err) {
        platform::log(platform::console_text(err.message()));  // it may quote a Location
        // 503 when this service had no room for the exchange, 502 when the exchange failed.
        const int status = err.code() == platform::exchange_unavailable ? 503 : 502;
        server::response(w, r, error_reply(err.message()), status);
        return;
    }
    platform::standard_output().write("response Status: " + platform::console_text(reply.status) + "\n");
    platform::standard_output().write("response Headers: " + platform::plain::header_map(reply.headers) +
                                      "\n");

    if (value.is_past_budget()) {
        server::response(w, r, error_reply("token endpoint reply past the memory budget"), 503);
        return;
    }
    if (reply.status_code < 200 || reply.status_code > 299) {
        server::response(w, r, error_reply("token endpoint answered " + reply.status + oauth_error(value)),
                         502);
        return;
    }
    auto* object = value ? value->if_object() : nullptr;
    auto* token = object ? object->if_contains("access_token") : nullptr;
    const char* problem = !value              ? "token endpoint reply is not JSON"
                          : object == nullptr ? "token endpoint reply is not a JSON object"
                          : token == nullptr  ? "token endpoint reply has no access_token"
                          : token->is_null()  ? "token endpoint reply has a null access_token"
                                              : nullptr;
    if (problem != nullptr) {
        server::response(w, r, error_reply(problem), 502);
        return;
    }
    // The reply to the caller takes at most 6 bytes per byte of the endpoint's (a "<" becomes
    // \u003c): counted until it is made, and refused while the budget has no room for it.
    platform::HeldMemory room;
    if (!room.add(6 * reply.body.size() + 16)) {
        server::response(w, r, error_reply("token reply past the memory budget"), 503);
        return;
    }
    if (form == TokenReply::whole_object) {
        server::response(w, r, std::move(*value), 200);  // moved, as the token below
        return;
    }
    if (const auto* text = token->if_string()) {
        server::response(w, r, std::string_view(text->data(), text->size()), 200);
        return;
    }
    server::response(w, r, std::move(*token), 200);  // moved: a copy would be made level by level
}

// Posts `fields` (in ascending order of their names) to the token endpoint; the reply to the caller
// follows once the token endpoint has answered, on the caller's connection. `code` is the claim on
// the code traded, if any: spent when the token endpoint takes the code, else dropped.
void post_to_token_endpoint(platform::HttpClient& client, const ExchangeSettings& settings,
                            const platform::FormValues& fields, platform::PendingReply later, TokenReply form,
                            platform::SpentValues::Claim code = {}) {
    std::string body = platform::encode_form(fields);
    platform::Headers headers;
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    headers.add("Content-Length", std::to_string(body.size()));
    headers.add("Accept", "application/json");

    // A caller that leaves before the token endpoint answers takes the exchange with it (and the
    // claim on its code, which the exchange's completion holds).
    auto read = [claim = std::move(code), form](
                    platform::ClientResponse reply,
                    platform::Error err) mutable -> platform::PendingReply::Finish {
        // Spent before the caller hears of it: a second landing with the code is refused from now.
        if (!err && reply.status_code >= 200 && reply.status_code <= 299) {
            claim.spend();
        } else {
            claim.drop();
        }
        // Read here, on the client's thread, whose stack has room for the deepest value read: a
        // deep reply takes neither a thread of its own nor the stack of the caller's loop.
        auto value = err ? platform::json::Document() : platform::json::read_value(reply.body);
        return [reply = std::move(reply), value = std::move(value), err = std::move(err), form](
                   platform::Response& w, platform::Request& r) mutable {
            reply_with_token(w, r, reply, value, err, form);
        };
    };
    client.http_post(settings.token_url, std::move(headers), std::move(body), std::move(later),
                     std::move(read));
}

// The page's flow cookie: what the browser that started the sign-in expects of its landing, and
// the PKCE verifier of its code.
constexpr std::string_view flow_cookie_name = "oauth_flow";
// Sent with every reply after a trade was tried: the flow is over, and the cookie must not meet a
// later landing. Its attributes are those the page sets it with, else the browser keeps it.
constexpr std::string_view flow_cookie_cleared = "oauth_flow=; Path=/oauth/redirect; Max-Age=0; SameSite=Lax";

struct FlowCookie {
    std::string state;
    std::optional<std::string> code_verifier;
    std::optional<std::string> iss;
};

// The flow cookie's fields, form-encoded: `state` once and not empty, `code_verifier` and `iss`
// at most once each; other fields are left for later pages. Nothing when the request has no flow
// cookie, and an error when it is sent twice or cannot be read so. Its values never go into a
// console line.
std::pair<std::optional<FlowCookie>, bool> read_flow_cookie(const platform::Request& r) {
    const auto sent = platform::cookie_values(r.headers, flow_cookie_name);
    if (sent.empty()) return {std::nullopt, false};
    if (sent.size() > 1) return {std::nullopt, true};
    const auto [fields, fault] = platform::read_query(sent.front(), "cookie");
    if (fault) return {std::nullopt, true};
    FlowCookie cookie;
    bool has_state = false;
    for (const auto& [name, value] : fields) {
        std::optional<std::string>* slot = name == "code_verifier" ? &cookie.code_verifier
                                           : name == "iss"         ? &cookie.iss
                                                                   : nullptr;
        if (name == "state") {
            if (has_state) return {std::nullopt, true};
            has_state = true;
            cookie.state = value;
        } else if (slot != nullptr) {
            if (slot->has_value()) return {std::nullopt, true};
            *slot = value;
        }
    }
    if (cookie.state.empty()) return {std::nullopt, true};
    return {std::move(cookie), false};
}

// "2027-01-02T22:30:00Z"
std::string utc_time_text(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    return {text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm)};
}

// The refusal of a code that was traded for a flow cookie already, or is being traded; nothing
// for a code the service does not know.
std::optional<std::string> used_code_refusal(const platform::SpentValues::Status& known) {
    using Use = platform::SpentValues::Use;
    if (known.use == Use::unknown) return std::nullopt;
    std::string text = known.use == Use::spent
                           ? std::string(texts::code_traded_at) + utc_time_text(known.spent_at)
                           : std::string(texts::code_being_traded);
    return text.append("; ").append(texts::code_used_once);
}

// Every reply may carry a token or say something of one: a browser must keep none of them
// (RFC 6749, 5.1). The reply keeps these fields for its completion too.
void never_cached(platform::Response& w) {
    w.header().set("Cache-Control", "no-store");
    w.header().set("Pragma", "no-cache");
}

}  // namespace

platform::Handler server::handleRedirect() {
    return [this](platform::Response& w, platform::Request& r) {
        never_cached(w);
        std::optional<std::string> code = platform::first_query_value(r.raw_query, "code");
        if (!code) {
            // The authorization server sends the browser back with "error" instead of a code
            // when it refused (RFC 6749, 4.1.2.1).
            const auto refusal = platform::first_query_value(r.raw_query, "error");
            if (refusal && !refusal->empty()) {
                std::string text = "authorization server refused: " + *refusal;
                const auto description = platform::first_query_value(r.raw_query, "error_description");
                if (description && !description->empty()) text += " (" + *description + ")";
                response(w, r, error_reply(text), 400);
                return;
            }
            response(w, r, error_reply("missing code parameter"), 400);
            return;
        }
        // With the page's flow cookie, the landing must be the one this browser's sign-in expects
        // before its code goes anywhere. A refused landing leaves the cookie be: a forged one must
        // not end the browser's real flow.
        const auto [flow, malformed] = read_flow_cookie(r);
        if (malformed) {
            response(w, r, error_reply(texts::flow_cookie_malformed), 400);
            return;
        }
        if (flow && platform::first_query_value(r.raw_query, "state") != flow->state) {
            response(w, r, error_reply(texts::state_mismatch), 400);
            return;
        }
        if (const auto iss = platform::first_query_value(r.raw_query, "iss");
            flow && iss && flow->iss && *iss != *flow->iss) {
            response(w, r, error_reply(texts::iss_mismatch), 400);
            return;
        }
        // A code traded for a flow cookie is never sent again, with or without one: the
        // authorization server would refuse it and revoke the tokens it gave for it. With the
        // cookie the code is claimed at once, until the token endpoint answers, so that a second
        // landing meanwhile is refused too; a claim not used is dropped when the handler returns.
        platform::SpentValues::Claimed claimed;
        if (flow)
            claimed = traded_codes.claim(*code);
        else
            claimed.status = traded_codes.look_up(*code);
        if (const auto refusal = used_code_refusal(claimed.status)) {
            response(w, r, error_reply(*refusal), 400);
            return;
        }
        if (!settings.problem.empty()) {
            response(w, r, error_reply(settings.problem), 500);
            return;
        }
        if (!flow) {
            post_to_token_endpoint(client, settings,
                                   {{"client_id", settings.client_id},
                                    {"client_secret", settings.client_secret},
                                    {"code", *code},
                                    {"grant_type", "authorization_code"},
                                    {"redirect_uri", settings.redirect_uri}},
                                   w.reply_later(), TokenReply::access_token);
            return;
        }
        if (!claimed.claim) {
            response(w, r, error_reply("code not traded: " + claimed.error.message()), 503);
            return;
        }
        platform::FormValues fields = {
            {"client_id", settings.client_id}, {"client_secret", settings.client_secret}, {"code", *code}};
        if (flow->code_verifier && !flow->code_verifier->empty())
            fields.emplace_back("code_verifier", *flow->code_verifier);
        fields.emplace_back("grant_type", "authorization_code");
        fields.emplace_back("redirect_uri", settings.redirect_uri);
        w.header().add("Set-Cookie", std::string(flow_cookie_cleared));
        post_to_token_endpoint(client, settings, fields, w.reply_later(), TokenReply::whole_object,
                               std::move(claimed.claim));
    };
}

platform::Handler server::handleRefresh() {
    return [this](platform::Response& w, platform::Request& r) {
        never_cached(w);
        // A form that cannot be read whole could give a refresh token cut short or another one.
        if (const auto fault = platform::form_fault(r)) {
            response(w, r, error_reply(fault->what), fault->too_large ? 413 : 400);
            return;
        }
        const std::string refresh_token(platform::form_value(r, "refresh_token").text());
        if (refresh_token.empty()) {
            response(w, r, error_reply("missing refresh_token parameter"), 400);
            return;
        }
        if (!settings.problem.empty()) {
            response(w, r, error_reply(settings.problem), 500);
            return;
        }
        post_to_token_endpoint(client, settings,
                               {{"client_id", settings.client_id},
                                {"client_secret", settings.client_secret},
                                {"grant_type", "refresh_token"},
                                {"refresh_token", refresh_token}},
                               w.reply_later(), TokenReply::whole_object);
    };
}

// ---- POST /test -------------------------------------------------------------------------------

namespace {

// The registered claims of a JSON Web Token, held as one group behind the service's own claims.
struct RegisteredClaims {
    std::string audience;
    std::int64_t expires_at = 0;
    std::string id;
    std::int64_t issued_at = 0;
    std::string issuer;
    std::int64_t not_before = 0;
    std::string subject;  // never written: the Sub of Claims owns the key "sub"
};

}  // namespace

// The claims of a test token. The caller's texts are views of the request's form.
struct Claims {
    std::string_view Sub;
    std::string_view IDEntreprise;
    std::string_view VoqPartnerID;
    std::span<const std::string_view> Roles;  // test tokens carry the fixed texts::test_roles
    RegisteredClaims registered;
};

namespace {

constexpr std::int64_t test_token_lifetime = 5 * 60 * 60;

// What a POST /test makes while it is served, at most, per byte of its sub, id_entreprise and
// voqPartnerId: the two traces, where the console shows a byte as \x80 (4 each), the claims JSON,
// where a byte may be \ufffd (6), and the token, base64url of the claims (8). The secret is
// decoded once at most. Beside them, the fixed texts of the traces, claims and token.
constexpr std::size_t test_work_per_field_byte = 2 * 4 + 6 + 8;
constexpr std::size_t test_work_fixed = 1024;

// The signing method of test tokens; the console trace shows it by its address.
struct SigningMethod {
    std::string_view name;
};
constexpr SigningMethod hs256{"HS256"};

// Map members in ascending order of their keys.
constexpr std::string_view token_header_json = R"({"alg":"HS256","typ":"JWT"})";

// The fixed roles of test tokens as the claims' JSON and their trace show them, made once: every
// test token carries the same (measured: 2.2 % fewer instructions per POST /test, 32,992 ->
// 32,254, now that the traces' fixed texts are made once too; bench/devices/role-texts.patch
// takes it back).
struct RoleTexts {
    std::string json;   // ["VOQ_PORTAIL_CABINET",...]
    std::string trace;  // [VOQ_PORTAIL_CABINET ...]
};
const RoleTexts& fixed_role_texts() {
    static const RoleTexts made = [] {
        RoleTexts t;
        platform::json::write_string_array(t.json, texts::test_roles);
        platform::plain::Writer w(t.trace);
        w.open_list();
        for (const auto role : texts::test_roles) w.add(role);
        w.close();
        return t;
    }();
    return made;
}
bool has_fixed_roles(const Claims& c) {
    return c.Roles.data() == texts::test_roles.data() && c.Roles.size() == texts::test_roles.size();
}

// Appends the claims in the JSON form.
void append_claims_json(std::string& out, const Claims& c) {
    namespace json = platform::json;
    // The fixed roles alone take 120; a byte of the fields takes at most 6 (\ufffd).
    out.reserve(out.size() + 320 + 6 * (c.Sub.size() + c.IDEntreprise.size() + c.VoqPartnerID.size()));
    json::ObjectWriter o(out);
    json::write_string(o.key("sub"), c.Sub);
    json::write_string(o.key("idEntreprise"), c.IDEntreprise);
    json::write_string(o.key("voqPartnerId"), c.VoqPartnerID);
    if (has_fixed_roles(c)) {
        o.key("roles").append(fixed_role_texts().json);
    } else {
        json::write_string_array(o.key("roles"), c.Roles);
    }
    const RegisteredClaims& r = c.registered;
    if (!r.audience.empty()) json::write_string(o.key("aud"), r.audience);
    if (r.expires_at != 0) json::write_integer(o.key("exp"), r.expires_at);
    if (!r.id.empty()) json::write_string(o.key("jti"), r.id);
    if (r.issued_at != 0) json::write_integer(o.key("iat"), r.issued_at);
    if (!r.issuer.empty()) json::write_string(o.key("iss"), r.issuer);
    if (r.not_before != 0) json::write_integer(o.key("nbf"), r.not_before);
    o.close();
}

// A text that a trace shows already, where it lies in the trace: shown again as a copy of it.
struct ShownText {
    std::size_t at = 0;
    std::size_t size = 0;
};
void append(std::string& out, ShownText text) {
    out.append(out, text.at, text.size);
}

// Appends the claims as the console shows them, the caller's texts as `fields` shows them in
// `out` already, with control bytes escaped.
void append_claims_trace(std::string& out, const Claims& c, const ShownText (&fields)[3]) {
    namespace plain = platform::plain;
    plain::Writer w(out);
    w.open_record_by_reference().add(fields[0]).add(fields[1]).add(fields[2]);
    if (has_fixed_roles(c)) {
        w.add(fixed_role_texts().trace);
    } else {
        w.open_list();
        for (const auto role : c.Roles) w.add(role);
        w.close();
    }
    const RegisteredClaims& r = c.registered;
    w.open_record()
        .add(r.audience)
        .add(r.expires_at)
        .add(r.id)
        .add(r.issued_at)
        .add(r.issuer)
        .add(r.not_before)
        .add(r.subject)
        .close()
        .close();
}

// The token before signing: raw text, method, header, claims, signature, verified flag. Only the
// claims' address differs from one request to the next.
void append_unsigned_token_trace(std::string& out, std::string_view claims_address) {
    namespace plain = platform::plain;
    static const std::string method = plain::address(&hs256);
    static const std::string header = plain::Map().add("alg", hs256.name).add("typ", "JWT").text();
    plain::Writer(out)
        .open_record_by_reference()
        .add("")
        .add(method)
        .add(header)
        .add(claims_address)
        .add("")
        .add(false)
        .close();
}

// Whether `c` holds what every test token's claims hold: the fixed roles, and of the registered
// claims the expiry alone.
bool has_test_token_shape(const Claims& c) {
    const RegisteredClaims& r = c.registered;
    return has_fixed_roles(c) && r.audience.empty() && r.id.empty() && r.issued_at == 0 && r.issuer.empty() &&
           r.not_before == 0 && r.subject.empty();
}

// For claims of that shape, the claims and token traces are the same but for five values: the
// three fields, the expiry and the claims' address. The six texts around them are made once, by
// the writers above with marks in the values' places, and each trace lays them out with its values
// in room made at once (measured: 4.6 % fewer instructions per POST /test, 33,802 -> 32,252;
// bench/devices/trace-texts.patch takes it back).
using TracePieces = std::array<std::string, 6>;
const TracePieces& test_token_trace_pieces() {
    static const TracePieces made = [] {
        constexpr std::string_view mark = "\x01";
        constexpr std::int64_t expiry_mark = std::numeric_limits<std::int64_t>::min();
        const std::string expiry_text = std::to_string(expiry_mark);
        Claims c;
        c.Roles = texts::test_roles;
        c.registered.expires_at = expiry_mark;
        std::string t = "\x01\x01\x01";
        const std::size_t start = t.size();
        append_claims_trace(t.append("claims "), c, {{0, 1}, {1, 1}, {2, 1}});
        append_unsigned_token_trace(t.append("token "), mark);
        const std::string_view text = std::string_view(t).substr(start);
        const std::string_view values[5] = {mark, mark, mark, expiry_text, mark};
        TracePieces pieces;
        std::size_t at = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            const std::size_t found = text.find(values[i], at);
            pieces[i] = text.substr(at, found - at);
            at = found + values[i].size();
        }
        pieces[5] = text.substr(at);
        return pieces;
    }();
    return made;
}

// Appends "claims " and "token " traces of `c`, its fields as `fields` shows them in `out`.
void append_claims_and_token_traces(std::string& out, const Claims& c, const ShownText (&fields)[3]) {
    const std::string address = platform::plain::address(&c);
    if (!has_test_token_shape(c)) {
        append_claims_trace(out.append("claims "), c, fields);
        return append_unsigned_token_trace(out.append("token "), address);
    }
    char expiry[24];
    const auto expiry_end = std::to_chars(expiry, expiry + sizeof expiry, c.registered.expires_at).ptr;
    const TracePieces& pieces = test_token_trace_pieces();
    const std::size_t at = out.size();
    std::size_t size = static_cast<std::size_t>(expiry_end - expiry) + address.size();
    for (const auto& piece : pieces) size += piece.size();
    for (const auto& field : fields) size += field.size;
    out.resize(at + size);
    char* o = out.data() + at;
    const auto put = [&o](const char* text, std::size_t n) {
        std::memcpy(o, text, n);
        o += n;
    };
    for (std::size_t i = 0; i < 3; ++i) {
        put(pieces[i].data(), pieces[i].size());
        put(out.data() + fields[i].at, fields[i].size);
    }
    put(pieces[3].data(), pieces[3].size());
    put(expiry, static_cast<std::size_t>(expiry_end - expiry));
    put(pieces[4].data(), pieces[4].size());
    put(address.data(), address.size());
    put(pieces[5].data(), pieces[5].size());
}

}  // namespace

platform::Handler server::handleTest() {
    return [](platform::Response& w, platform::Request& r) {
        // A form that cannot be read whole would give a token made from what happened to survive.
        if (const auto fault = platform::form_fault(r)) {
            response(w, r, error_reply(fault->what), fault->too_large ? 413 : 400);
            return;
        }
        // Views of the form where it holds the values as they read, so that nothing is copied.
        const platform::FormValue sub = platform::form_value(r, "sub");
        const platform::FormValue id_entreprise = platform::form_value(r, "id_entreprise");
        const platform::FormValue voq_partner_id = platform::form_value(r, "voqPartnerId");
        const platform::FormValue secret_value = platform::form_value(r, "secret");
        const std::string_view secret = secret_value.text();
        Claims claims;
        claims.Sub = sub.text();
        claims.IDEntreprise = id_entreprise.text();
        claims.VoqPartnerID = voq_partner_id.text();
        // What is made of the fields is counted before it is made, so that a large form past the
        // budget's room is refused rather than made into traces and a token the budget never saw.
        const std::size_t fields =
            claims.Sub.size() + claims.IDEntreprise.size() + claims.VoqPartnerID.size();
        platform::HeldMemory work;
        if (!work.add(test_work_fixed + fields * test_work_per_field_byte + secret.size())) {
            response(w, r, error_reply("token past the memory budget"), 503);
            return;
        }

        claims.Roles = texts::test_roles;
        claims.registered.expires_at =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + test_token_lifetime;
        // This request's traces, in order, made in one piece straight into the console's output.
        // Reserved whole, so that a large one is never copied as it grows.
        platform::standard_output().write_made([&](std::string& trace) {
            trace.reserve(trace.size() + 320 + 8 * fields);  // about 270 bytes, 150 of them the claims
            trace.append("sub\n");
            // The fields go into the token as sent; the traces show them with control bytes
            // escaped, each escaped once and copied into the claims.
            const auto add_trace = [&](std::string_view label, std::string_view value) {
                trace.append(label);
                const std::size_t at = trace.size();
                platform::append_console_text(trace, value);
                return ShownText{at, trace.size() - at};
            };
            const ShownText shown[3] = {add_trace("sub ", claims.Sub),
                                        add_trace("idEntreprise ", claims.IDEntreprise),
                                        add_trace("voqPartnerID ", claims.VoqPartnerID)};
            append_claims_and_token_traces(trace, claims, shown);
        });

        // The reply is the token as a JSON string. A token's characters (base64url and '.')
        // never need an escape, so it is signed straight into the body between its quotes
        // rather than written and then copied through the JSON string writer (measured: 2.6 %
        // fewer instructions per POST /test, bench/RESULTS.md). The claims and the body are made
        // in the room the replies before left.
        std::string& claims_text = w.scratch();
        append_claims_json(claims_text, claims);
        std::string& body = w.body_buffer();
        // The token's three segments, its quotes and the line break the reply ends with.
        body.reserve((token_header_json.size() + claims_text.size()) * 4 / 3 + 48 + 3);
        body += '"';
        if (const platform::Error err =
                platform::jwt::append_hs256(body, token_header_json, claims_text, secret)) {
            body.clear();
            platform::log(std::string(texts::error_prefix) + err.message());
            w.write_header(500);
            return;
        }
        body += '"';
        json_response(w, 200);
    };
}

}  // namespace oauth_voq
