// The Mailtrap backend: one JSON POST to the sending API per report. See the header for the
// request.
#include "korvane/email/mailtrap_backend.hpp"

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "curl_support.hpp"
#include "korvane/config.hpp"
#include "korvane/exceptions.hpp"
#include "korvane/log.hpp"

namespace korvane::email {

namespace {

using korvane::detail::CurlError;
using korvane::detail::set_option;
using nlohmann::json;

// Carries the failures found here rather than by libcurl. send() catches it as a std::exception
// and nests it in the EmailSendError, whose reason is this text.
class MailtrapFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& reason) { throw MailtrapFailure(reason); }

// The environment is read at each call, and a variable that is set but empty counts as unset. An
// override is still held to the https restriction that send() puts on the handle.
std::string endpoint() {
  const char* override_url = std::getenv("KORVANE_MAILTRAP_API_URL");
  if (override_url != nullptr && *override_url != '\0') return override_url;
  return std::string(MAILTRAP_API_URL);
}

// Asked before each parse of a reply, because serializing a json tree recurses once per level and
// a deeply nested one could exhaust the stack.
bool too_deep(const std::string& body) {
  return korvane::detail::nests_deeper_than(body, korvane::detail::kMaxReplyDepth);
}

// "HTTP 401: Unauthorized, Invalid token" from an error reply; the service's "errors" is a list
// of texts (or one text). A body without them is left out rather than quoted: it could be any
// size and any shape.
std::string error_reply_reason(long status, const std::string& body) {
  std::string reason = "Mailtrap API error (HTTP " + std::to_string(status) + ")";
  if (too_deep(body)) return reason;
  // With exceptions off, a malformed body gives a discarded value. That is not an object, so the
  // reason stays at the HTTP status alone.
  json reply = json::parse(body, nullptr, false);
  if (reply.is_object() && reply.contains("errors")) {
    const json& errors = reply["errors"];
    std::string joined;
    if (errors.is_array()) {
      for (const auto& e : errors) {
        if (!joined.empty()) joined += ", ";
        // An entry that is not text is shown as compact JSON: ["Denied", {"code": 7}] becomes
        // Denied, {"code":7}.
        joined += e.is_string() ? e.get<std::string>()
                                : e.dump(-1, ' ', false, json::error_handler_t::replace);
      }
    } else {
      joined = errors.is_string() ? errors.get<std::string>()
                                  : errors.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // An empty list or empty text adds nothing, so the reason never ends in a bare colon.
    if (!joined.empty()) reason += ": " + korvane::detail::quoted_server_text(joined);
  }
  return reason;
}

}  // namespace

std::vector<std::string> MailtrapBackend::get_required_fields() {
  return required_fields_for(backend_name);
}

std::vector<std::string> MailtrapBackend::validate_config(const ProcessLogsConfig& config) {
  return missing_required_fields(backend_name, config);
}

// Any std::exception raised while building, sending or judging the request leaves as an
// EmailSendError. The success line is logged only after a 2xx status and a JSON object whose
// "success" is true.
void MailtrapBackend::send(const std::string& subject, const std::string& body,
                           const std::string& from_addr, const std::vector<std::string>& to_addrs) {
  const ProcessLogsConfig& cfg = config();
  std::string shown_reply;
  try {
    json mail;
    mail["from"] = {{"email", from_addr}, {"name", "Orvelin LogSender"}};
    // Starting from an explicit array makes an empty recipient list go out as [] instead of
    // leaving the key absent.
    mail["to"] = json::array();
    for (const auto& a : to_addrs) mail["to"].push_back({{"email", a}});
    if (!is_missing(cfg, SettingsField::email_reply_to_addr))
      mail["reply_to"] = {{"email", *cfg.email_reply_to_addr}};
    mail["subject"] = subject;
    mail["text"] = body;
    mail["category"] = "Execution Report";
    // The log text can hold bytes that are not UTF-8 (odd file names); they are sent as U+FFFD
    // rather than failing the report.
    std::string payload = mail.dump(-1, ' ', false, json::error_handler_t::replace);

    if (!cfg.mailtrap_token.has_value()) fail("Mailtrap token is not set");
    // The token becomes a header line: a line break would add headers of its own, a NUL would
    // cut it short. The token itself is never quoted.
    if (cfg.mailtrap_token->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      fail("Mailtrap token must not contain line breaks or NUL characters");

    // The default applies unless smtp_timeout is set; this backend shares that setting with the
    // SMTP one.
    long timeout = CONFIG.email.DEFAULT_SMTP_TIMEOUT;
    if (!is_missing(cfg, SettingsField::smtp_timeout))
      timeout = static_cast<long>(*cfg.smtp_timeout);

    auto easy = korvane::detail::make_easy();
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    korvane::detail::CurlSlist headers;
    korvane::detail::append_to(headers, "Authorization: Bearer " + *cfg.mailtrap_token);
    korvane::detail::append_to(headers, "Content-Type: application/json");
    std::string url = endpoint();
    korvane::detail::ReplyBody reply;
    set_option(h, CURLOPT_ERRORBUFFER, errbuf, "error buffer");
    set_option(h, CURLOPT_NOSIGNAL, 1L, "no signals");
    set_option(h, CURLOPT_URL, url.c_str(), "URL");
    // A URL of another scheme, such as a plain http override, fails before the token could travel
    // in clear text.
    set_option(h, CURLOPT_PROTOCOLS_STR, "https", "protocols");
    // A redirect is not followed, so a 302 comes back as the status and fails the range check
    // below.
    set_option(h, CURLOPT_FOLLOWLOCATION, 0L, "redirects");
    korvane::detail::apply_tls_settings(h);
    set_option(h, CURLOPT_CONNECTTIMEOUT, timeout, "connect time-out");
    // This bounds the whole request, connecting included: with 30 seconds, a connection that took
    // 25 leaves 5 for the exchange.
    set_option(h, CURLOPT_TIMEOUT, timeout, "time-out");
    set_option(h, CURLOPT_HTTPHEADER, headers.get(), "headers");
    // libcurl keeps this pointer instead of copying the text, so payload must stay unchanged until
    // the transfer has ended.
    set_option(h, CURLOPT_POSTFIELDS, payload.c_str(), "body");
    set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()), "size");
    korvane::detail::read_reply_into(h, reply);

    CURLcode rc = korvane::detail::perform(h);
    // Tested before rc, so an oversized reply is reported by its limit and not by the code the
    // transfer ended with. The shift turns bytes into MiB: 2097152 >> 20 is 2.
    if (reply.too_large)
      fail("Mailtrap API reply is larger than " +
           std::to_string(korvane::detail::kMaxReplyBytes >> 20) + " MiB");
    if (rc != CURLE_OK) throw CurlError(rc, korvane::detail::curl_failure_text(rc, errbuf));
    // By libcurl's default an exchange that ends in a 401 is still CURLE_OK, so the status is
    // judged separately.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) fail(error_reply_reason(status, reply.text));

    if (too_deep(reply.text))
      fail("Mailtrap API reply nests deeper than " +
           std::to_string(korvane::detail::kMaxReplyDepth) + " levels (HTTP " +
           std::to_string(status) + ")");
    json parsed = json::parse(reply.text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      fail("Mailtrap API reply is not a JSON object (HTTP " + std::to_string(status) + ")");
    auto success = parsed.find("success");
    // A 2xx status alone is not success: the flag must be the JSON boolean true, so a missing
    // flag, false, 1 or "true" all fail. The reason then takes any "errors" from the same reply.
    if (success == parsed.end() || *success != true) fail(error_reply_reason(status, reply.text));
    shown_reply = korvane::detail::quoted_server_text(
        parsed.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& e) {
    // The original exception stays reachable as the nested one, while its text also serves as the
    // visible reason.
    std::throw_with_nested(EmailSendError(std::string(backend_name), e.what()));
  }
  app_log(Level::info, "Email sent successfully via Mailtrap (response: " + shown_reply + ")");
}

}  // namespace korvane::email
