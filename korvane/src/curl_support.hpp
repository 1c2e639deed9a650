// Shared plumbing for the parts of the program that talk to outside services through libcurl
// (the SMTP and Mailtrap e-mail backends and the version-announcement client): handle owners,
// the site's certificate-authority file, checked option setting, bounded reading of a reply and
// cleaning and bounding of server text before it reaches a log line.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::detail {

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A libcurl failure, with the code it came from. The text never holds credentials.
class CurlError : public std::runtime_error {
 public:
  CurlError(CURLcode code, const std::string& text) : std::runtime_error(text), code_(code) {}
  CURLcode code() const noexcept { return code_; }

 private:
  CURLcode code_;
};

// A new easy handle (libcurl initialised once per process before the first one).
// Throws CurlError when libcurl cannot make one.
CurlEasy make_easy();

// Sets one option; throws CurlError naming `what` when libcurl refuses it (for instance a
// protocol that this libcurl was built without).
template <class T>
void set_option(CURL* h, CURLoption option, T value, const char* what) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK)
    throw CurlError(rc, std::string("cannot set ") + what + ": " + curl_easy_strerror(rc));
}

// Certificates are always verified. A site with its own certificate authority (and the tests)
// names its CA file in CURL_CA_BUNDLE, as curl's own command-line tool reads it; without it the
// system's trusted roots apply.
void apply_tls_settings(CURL* h);

// Runs the transfer set up on `h` and returns libcurl's result. A Ctrl-C pressed while it runs
// stops it within about a second (libcurl polls the interrupt flag through its progress
// callback, even while the peer says nothing) and throws Interrupted, so that the command
// ends through the program's usual "Aborted!" exit. Only the transfer is stopped: cleaning up
// the handle afterwards may still talk to the server and wait for its answer (SMTP's QUIT), so
// a caller whose server may be the one that stalled cuts the connection first (the SMTP
// backend does). A Ctrl-C that came before the transfer started does not stop it: that
// interrupt is already on its way out (the closing steps of an interrupted run still send its
// report), and a second Ctrl-C ends the program at once. Installs its own progress callback on
// `h`.
CURLcode perform(CURL* h);

// A web service's reply body is read up to this size and no further (far above any real reply),
// and parsed as JSON only when it nests no deeper than this: a reply past either limit is a
// malformed reply, whatever the service meant by it.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;
inline constexpr int kMaxReplyDepth = 64;

// The body of a reply as the write callback of read_reply_into() collects it.
struct ReplyBody {
  std::string text;
  bool too_large = false;  // the reply went past kMaxReplyBytes; the transfer was stopped there
};

// Makes `h` collect the reply body into `body`, stopping the transfer (CURLE_WRITE_ERROR) with
// `body.too_large` set once it would pass kMaxReplyBytes.
void read_reply_into(CURL* h, ReplyBody& body);

// True when `text`, read as JSON, opens more than `limit` arrays and objects inside one another
// (brackets inside strings do not count). Looks at each byte once, without recursion, so that
// only a document that passed it is handed to the recursive JSON code.
bool nests_deeper_than(std::string_view text, int limit);

// Appends `line` to `list`; throws CurlError when libcurl runs out of memory.
void append_to(CurlSlist& list, const std::string& line);

// What a server sends back, as a console line or run-log record may quote it: every CR and LF
// replaced by a blank and other control characters dropped, so that it cannot start a forged
// line of our run log, and cut after kMaxQuotedChars characters with a mark that says how long
// it was ("... [cut: 1000 of 1000141 characters shown]"), so that one reply cannot flood the
// console, the run log or the mailed report.
inline constexpr std::size_t kMaxQuotedChars = 1000;
std::string quoted_server_text(std::string_view text);

// The text of a failed transfer: libcurl's detailed message when it wrote one into `errbuf`,
// else the generic text of `code`.
std::string curl_failure_text(CURLcode code, const char* errbuf);

}  // namespace korvane::detail
