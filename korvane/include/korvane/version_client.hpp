// The client of the version-announcement service, and release numbers.
//
// `new_version_msg` sends one request per call:
//   POST <base address>/message/getmessages/  (https only, certificate verified)
//   Content-Type: application/x-www-form-urlencoded
//   token=<access token>&Channel=korvane_stable&Time=0
// and reads the first announcement's "content" as a release number. The request is bounded in
// time (connecting, and the whole exchange, 30 s each): a service that accepts the connection
// but never answers counts as unreachable. Why a request gave no answer (a time-out, a
// certificate, a refused redirect, an HTTP error status) is written to the run log. A reply is
// read up to 1 MiB and parsed only when it nests at most 64 levels deep; a larger or deeper one
// is malformed. Ctrl-C stops a waiting request (Interrupted). The base
// address and the access token come from the environment variables KORVANE_VERSION_SERVICE_URL and
// KORVANE_VERSION_SERVICE_TOKEN; while either is unset no request is made and the answer is
// "Could not determine if a new version is available.". The token goes into the request body
// and nowhere else: no message or log line shows it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A release number: dotted whole numbers, optionally led by "v", optionally followed by a
// pre-release mark "a", "b" or "rc" and its number ("1.7.0rc1"); surrounding blanks are
// ignored. Ordered numerically from the left, missing components counting as 0 ("1.6" equals
// "1.6.0", "1.10.0" is above "1.9.0"); a pre-release sorts before its final release, a before
// b before rc.
class ReleaseNumber {
 public:
  // Throws marquetel::ValueError "Invalid version: '<text>'" for any other text.
  static ReleaseNumber parse(std::string_view text);

  friend bool operator==(const ReleaseNumber& a, const ReleaseNumber& b) {
    return compare(a, b) == 0;
  }
  friend bool operator<(const ReleaseNumber& a, const ReleaseNumber& b) {
    return compare(a, b) < 0;
  }
  friend bool operator>(const ReleaseNumber& a, const ReleaseNumber& b) {
    return compare(a, b) > 0;
  }

 private:
  static int compare(const ReleaseNumber& a, const ReleaseNumber& b);

  std::vector<std::string> release_;  // digits without leading zeros; trailing zeros dropped
  int pre_kind_ = 3;                  // 0 a, 1 b, 2 rc, 3 final
  std::string pre_number_;            // digits without leading zeros
};

// The message channels of the service.
enum class MessageChannels { StableReleaseVersion };
// The channel's name on the service: StableReleaseVersion -> "korvane_stable".
std::string_view to_string(MessageChannels channel) noexcept;

class VersionAnnouncementClient {
 public:
  // Takes the base address and the access token from the environment (see the file comment).
  VersionAnnouncementClient();
  // Connecting, and the whole request, each get this long.
  static constexpr std::chrono::seconds kTimeLimit{30};

  // With the given base address (e.g. "https://host/api") and access token; a request gives up
  // after `time_limit` for connecting and again for the whole exchange.
  VersionAnnouncementClient(std::string base_address, std::string access_token,
                            std::chrono::seconds time_limit = kTimeLimit);

  // One of "There is a new version available." (the first announcement is above
  // `check_version`), "Application is currently up-to-date." (equal or older) or "Could not
  // determine if a new version is available." (service unreachable or unset, an error reply, no
  // announcement). Throws Interrupted when Ctrl-C stops the
  // request. Throws marquetel::ValueError for a malformed reply: a body larger than 1 MiB,
  // nesting deeper than 64 levels or not JSON, an error reply without "message", a reply without
  // "messages", a first announcement without a valid release number in "content".
  std::string new_version_msg(const ReleaseNumber& check_version) const;

 private:
  std::string base_address_;
  std::string access_token_;
  std::chrono::seconds time_limit_;
};

}  // namespace korvane
