// libcurl plumbing shared by the e-mail backends and the version-announcement client.
#include "curl_support.hpp"

#include <cstdlib>
#include <mutex>

namespace korvane::detail {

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
  if (bundle != nullptr && *bundle != '\0') set_option(h, CURLOPT_CAINFO, bundle, "CA file");
}

void append_to(CurlSlist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw CurlError(CURLE_OUT_OF_MEMORY, "out of memory");
  list.release();
  list.reset(grown);
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n')
      out += ' ';
    else if (u < 0x20 && c != '\t')
      continue;
    else
      out += c;
  }
  return out;
}

std::string curl_failure_text(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && *errbuf != '\0') {
    std::string text(errbuf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

}  // namespace korvane::detail
