// libcurl plumbing shared by the e-mail backends and the version-announcement client.
#include "curl_support.hpp"

#include <cstdlib>
#include <mutex>

#include "korvane/interrupt.hpp"
#include "marquetel/text.hpp"

namespace korvane::detail {

namespace {

struct InterruptWatch {
  bool armed;          // no Ctrl-C yet when the transfer started
  bool fired = false;  // this watch stopped the transfer
};

// libcurl calls this at least once a second while a transfer waits; a non-zero result stops
// the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<InterruptWatch*>(user);
  if (watch != nullptr && watch->armed && interrupt_requested()) {
    // Lets perform() tell this stop from other transfer failures.
    watch->fired = true;
    return 1;
  }
  return 0;
}

}  // namespace

// A failed global initialisation is not retried: its code stays in init_rc, and every later call
// throws it again.
CurlEasy make_easy() {
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_rc != CURLE_OK)
    throw CurlError(init_rc,
                    std::string("cannot initialise libcurl: ") + curl_easy_strerror(init_rc));
  CurlEasy h(curl_easy_init());
  if (!h) throw CurlError(CURLE_FAILED_INIT, "cannot create a libcurl handle");
  return h;
}

void apply_tls_settings(CURL* h) {
  set_option(h, CURLOPT_SSL_VERIFYPEER, 1L, "certificate verification");
  set_option(h, CURLOPT_SSL_VERIFYHOST, 2L, "host name verification");
  const char* bundle = std::getenv("CURL_CA_BUNDLE");
  // An empty variable counts as unset.
  if (bundle != nullptr && *bundle != '\0') set_option(h, CURLOPT_CAINFO, bundle, "CA file");
}

CURLcode perform(CURL* h) {
  InterruptWatch watch{!interrupt_requested()};
  set_option(h, CURLOPT_XFERINFOFUNCTION, on_progress, "progress callback");
  set_option(h, CURLOPT_XFERINFODATA, &watch, "progress data");
  set_option(h, CURLOPT_NOPROGRESS, 0L, "progress");
  CURLcode rc = curl_easy_perform(h);
  // The handle outlives `watch` (cleaning it up may still talk to the server, e.g. SMTP QUIT).
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  // Set directly rather than through set_option(), so a refusal here cannot throw and hide the
  // transfer's own result.
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  // Tests the watch, not the global flag: a transfer that finished before the callback saw Ctrl-C
  // still returns its result.
  if (watch.fired) throw Interrupted{};
  return rc;
}

namespace {

size_t collect_bounded(char* data, size_t size, size_t nitems, void* user) {
  auto* body = static_cast<ReplyBody*>(user);
  const std::size_t n = size * nitems;
  // Subtracting avoids overflow in a sum, and cannot wrap while the text stays within the limit,
  // as this test keeps it. With 1,048,000 bytes held, 576 more fit and 577 are refused whole.
  if (n > kMaxReplyBytes - body->text.size()) {
    body->too_large = true;
    return 0;  // anything short of n stops the transfer
  }
  body->text.append(data, n);
  return n;
}

}  // namespace

// Only the address of `body` is stored, so it must outlive the transfer. It is not cleared here; a
// reused body would be appended to.
void read_reply_into(CURL* h, ReplyBody& body) {
  set_option(h, CURLOPT_WRITEFUNCTION, collect_bounded, "write callback");
  set_option(h, CURLOPT_WRITEDATA, &body, "write data");
}

// Tracks strings and escapes only to skip brackets inside them; it does not check that the text is
// valid JSON or that bracket kinds match.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth equal to the limit passes: with limit 1, "[]" is accepted and "[[" returns true at
      // its second bracket.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closing brackets are ignored at depth 0; a negative depth would let "]][[" pass a
      // limit of 1.
      --depth;
    }
  }
  return false;
}

void append_to(CurlSlist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw CurlError(CURLE_OUT_OF_MEMORY, "out of memory");
  // The old nodes are now part of `grown`, so ownership is dropped first; reset() alone would free
  // them while still linked. On failure above, `list` keeps its nodes.
  list.release();
  list.reset(grown);
}

std::string quoted_server_text(std::string_view text) {
  // Counted in characters, before cleaning, so the cut does not split a multi-byte character and
  // dropped control characters still count towards the limit.
  const std::size_t total = marquetel::text::char_count(text);
  const std::string_view shown =
      total > kMaxQuotedChars
          ? marquetel::text::slice_chars(text, 0, static_cast<std::ptrdiff_t>(kMaxQuotedChars))
          : text;
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    // Where char is signed, UTF-8 bytes above 0x7F would compare as negative and be dropped as
    // control characters.
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n')
      out += ' ';
    else if (u < 0x20 && c != '\t')
      continue;
    else
      out += c;
  }
  if (total > kMaxQuotedChars)
    out += "... [cut: " + std::to_string(kMaxQuotedChars) + " of " + std::to_string(total) +
           " characters shown]";
  return out;
}

// Trailing line ends are trimmed so that the message can be placed within a line; a null or empty
// buffer falls back to the generic text.
std::string curl_failure_text(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && *errbuf != '\0') {
    std::string text(errbuf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

}  // namespace korvane::detail
