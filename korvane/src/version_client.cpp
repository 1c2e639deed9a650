// The version-announcement client and release-number ordering. See the header for the request.
//
// Reading the service's reply, in this order:
//   transport failure of any kind (no connection, TLS, redirect to a non-https address, no reply
//     within the time limit) -> no announcements, the reason in the run log at DEBUG; Ctrl-C
//     while waiting -> Interrupted; an HTTP error status is not a failure by itself (the run
//     log notes it at DEBUG): its body is read
//   body larger than kMaxReplyBytes                 -> ValueError (reading stops there)
//   body nesting deeper than kMaxReplyDepth         -> ValueError
//   body not JSON                                   -> ValueError
//   JSON null                                       -> no announcements
//   not an object                                   -> ValueError
//   no "result", or "result" 1: needs "message"     -> no announcements (ValueError without it;
//                                                      the service's text is shown nowhere)
//   otherwise "messages": null -> none; a list -> the announcements; missing or another kind
//     -> ValueError
#include "korvane/version_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "curl_support.hpp"
#include "korvane/log.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace korvane {

namespace {

using nlohmann::json;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

[[noreturn]] void bad_reply(const std::string& what) {
  throw marquetel::ValueError("Malformed reply from the version-announcement service: " + what);
}

std::string strip_zeros(std::string_view digits) {
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string escape(CURL* h, const std::string& value) {
  char* e = curl_easy_escape(h, value.c_str(), static_cast<int>(value.size()));
  if (e == nullptr) throw korvane::detail::CurlError(CURLE_OUT_OF_MEMORY, "out of memory");
  std::string out(e);
  curl_free(e);
  return out;
}

// The reply body, or nullopt when the request could not be completed. The reason goes to the run
// log as detail only: the command's INFO and ERROR records are the ones a monitor counts. A reply
// larger than kMaxReplyBytes is malformed.
std::optional<std::string> post(const std::string& url, const std::string& token,
                                std::string_view channel, std::chrono::seconds time_limit) {
  using korvane::detail::set_option;
  char errbuf[CURL_ERROR_SIZE] = {0};
  korvane::detail::ReplyBody reply;
  long status = 0;
  try {
    auto easy = korvane::detail::make_easy();
    CURL* h = easy.get();
    std::string body =
        "token=" + escape(h, token) + "&Channel=" + escape(h, std::string(channel)) + "&Time=0";
    set_option(h, CURLOPT_ERRORBUFFER, errbuf, "error buffer");
    set_option(h, CURLOPT_NOSIGNAL, 1L, "no signals");
    set_option(h, CURLOPT_URL, url.c_str(), "URL");
    // The token travels in the body: never over anything but https, redirects included.
    set_option(h, CURLOPT_PROTOCOLS_STR, "https", "protocols");
    set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "https", "redirect protocols");
    set_option(h, CURLOPT_FOLLOWLOCATION, 1L, "redirects");
    set_option(h, CURLOPT_MAXREDIRS, 30L, "redirect limit");
    korvane::detail::apply_tls_settings(h);
    // Connecting (TLS included) and the whole exchange, each bounded on its own.
    const auto limit_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time_limit).count());
    set_option(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms, "connect time-out");
    set_option(h, CURLOPT_TIMEOUT_MS, limit_ms, "time-out");
    // POSTFIELDS sends application/x-www-form-urlencoded.
    set_option(h, CURLOPT_POSTFIELDS, body.c_str(), "body");
    set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()), "size");
    korvane::detail::read_reply_into(h, reply);
    const CURLcode rc = korvane::detail::perform(h);
    if (reply.too_large)
      bad_reply("the reply is larger than " +
                std::to_string(korvane::detail::kMaxReplyBytes >> 20) + " MiB");
    if (rc != CURLE_OK)
      throw korvane::detail::CurlError(rc, korvane::detail::curl_failure_text(rc, errbuf));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  } catch (const korvane::detail::CurlError& e) {
    app_log(Level::debug,
            "Version check request failed: " + korvane::detail::quoted_server_text(e.what()));
    return std::nullopt;
  }
  // An error status is not a failure by itself: its body is read as the reply.
  if (status < 200 || status > 299)
    app_log(Level::debug,
            "The version-announcement service answered with HTTP status " + std::to_string(status));
  return std::move(reply.text);
}

bool is_error_result(const json& reply) {
  auto it = reply.find("result");
  if (it == reply.end()) return true;
  if (it->is_number()) return it->get<double>() == 1.0;
  return it->is_boolean() && it->get<bool>();
}

// The announcements of the reply, or nullopt for none (see the file comment).
std::optional<json> read_announcements(const std::string& body) {
  if (korvane::detail::nests_deeper_than(body, korvane::detail::kMaxReplyDepth))
    bad_reply("the body nests deeper than " + std::to_string(korvane::detail::kMaxReplyDepth) +
              " levels");
  json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded()) bad_reply("the body is not JSON");
  if (reply.is_null()) return std::nullopt;
  if (!reply.is_object()) bad_reply("the body is not a JSON object");
  if (is_error_result(reply)) {
    if (!reply.contains("message")) bad_reply("an error reply without \"message\"");
    return std::nullopt;
  }
  auto messages = reply.find("messages");
  if (messages == reply.end()) bad_reply("no \"messages\"");
  if (messages->is_null()) return std::nullopt;
  if (!messages->is_array()) bad_reply("\"messages\" is not a list");
  return *messages;
}

constexpr std::string_view kNewVersion = "There is a new version available.";
constexpr std::string_view kUpToDate = "Application is currently up-to-date.";
constexpr std::string_view kUnknown = "Could not determine if a new version is available.";

}  // namespace

ReleaseNumber ReleaseNumber::parse(std::string_view text) {
  auto invalid = [&]() -> ReleaseNumber {
    std::string shown =
        korvane::detail::quoted_server_text(marquetel::text::slice_chars(text, 0, 100));
    throw marquetel::ValueError("Invalid version: '" + shown + "'");
  };
  std::string_view s = text;
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);

  ReleaseNumber r;
  std::size_t i = 0;
  auto digits = [&]() -> std::string_view {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(start, i - start);
  };
  for (;;) {
    std::string_view part = digits();
    if (part.empty()) return invalid();
    r.release_.push_back(strip_zeros(part));
    if (i < s.size() && s[i] == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      ++i;
      continue;
    }
    break;
  }
  if (i < s.size()) {
    auto rest = s.substr(i);
    auto starts = [&](std::string_view p) {
      if (rest.size() < p.size()) return false;
      for (std::size_t k = 0; k < p.size(); ++k)
        if (marquetel::text::ascii_lower(rest[k]) != p[k]) return false;
      return true;
    };
    if (starts("rc")) {
      r.pre_kind_ = 2;
      i += 2;
    } else if (starts("a")) {
      r.pre_kind_ = 0;
      i += 1;
    } else if (starts("b")) {
      r.pre_kind_ = 1;
      i += 1;
    } else {
      return invalid();
    }
    std::string_view n = digits();
    r.pre_number_ = n.empty() ? "0" : strip_zeros(n);
    if (i != s.size()) return invalid();
  }
  while (r.release_.size() > 1 && r.release_.back() == "0") r.release_.pop_back();
  return r;
}

int ReleaseNumber::compare(const ReleaseNumber& a, const ReleaseNumber& b) {
  std::size_t n = std::max(a.release_.size(), b.release_.size());
  static const std::string kZero = "0";
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& x = k < a.release_.size() ? a.release_[k] : kZero;
    const std::string& y = k < b.release_.size() ? b.release_[k] : kZero;
    if (int c = compare_numbers(x, y); c != 0) return c;
  }
  if (a.pre_kind_ != b.pre_kind_) return a.pre_kind_ < b.pre_kind_ ? -1 : 1;
  return compare_numbers(a.pre_number_, b.pre_number_);
}

std::string_view to_string(MessageChannels channel) noexcept {
  switch (channel) {
    case MessageChannels::StableReleaseVersion:
      return "korvane_stable";
  }
  return "korvane_stable";
}

VersionAnnouncementClient::VersionAnnouncementClient()
    : VersionAnnouncementClient(env_or_empty("KORVANE_VERSION_SERVICE_URL"),
                                env_or_empty("KORVANE_VERSION_SERVICE_TOKEN")) {}

VersionAnnouncementClient::VersionAnnouncementClient(std::string base_address,
                                                     std::string access_token,
                                                     std::chrono::seconds time_limit)
    : base_address_(std::move(base_address)),
      access_token_(std::move(access_token)),
      time_limit_(time_limit) {}

std::string VersionAnnouncementClient::new_version_msg(const ReleaseNumber& check_version) const {
  if (base_address_.empty() || access_token_.empty()) return std::string(kUnknown);
  std::optional<std::string> body =
      post(base_address_ + "/message/getmessages/", access_token_,
           to_string(MessageChannels::StableReleaseVersion), time_limit_);
  if (!body) return std::string(kUnknown);
  std::optional<json> announcements = read_announcements(*body);
  if (!announcements || announcements->empty()) return std::string(kUnknown);

  const json& first = announcements->front();
  // An empty announcement (null, {}, or any other empty value) announces nothing.
  bool empty = first.is_null() || (first.is_structured() && first.empty()) ||
               (first.is_string() && first.get_ref<const std::string&>().empty()) ||
               (first.is_boolean() && !first.get<bool>()) ||
               (first.is_number() && first.get<double>() == 0.0);
  if (empty) return std::string(kUnknown);
  if (!first.is_object()) bad_reply("the first announcement is not an object");
  auto content = first.find("content");
  if (content == first.end()) bad_reply("the first announcement has no \"content\"");
  if (!content->is_string()) bad_reply("the first announcement's \"content\" is not a text");
  ReleaseNumber announced = ReleaseNumber::parse(content->get<std::string>());
  return std::string(announced > check_version ? kNewVersion : kUpToDate);
}

}  // namespace korvane
