// The SMTP backend: renders the report as a base64 text/plain message and hands it to the
// server through libcurl. See the header for the message layout.
//
// libcurl needs to be held to the behaviour we want in four places:
// - STARTTLS uses CURLUSESSL_ALL: "try" would quietly go on in clear text when the server does
//   not offer the upgrade.
// - A recipient that the server refuses must not abort the others (MAIL_RCPT_ALLLOWFAILS).
// - libcurl skips the login without a word when the server's EHLO offers no AUTH and then sends
//   unauthenticated. We watch the commands going out (their presence, never their text) and
//   abort before the first byte of DATA when a required login never happened.
// - The time-out bounds the connection and each network step (connect time-out, server
//   response time-out, low-speed limit), never the whole send.
// - libcurl sends QUIT itself when the handle is cleaned up, waits up to the time-out for its
//   reply and does not report it. After a failed or interrupted transfer that wait is not
//   worth having (a server silent after the data would cost the time-out twice), and after
//   Ctrl-C no wait is: the connection is cut first (shutdown of its socket), so that QUIT fails
//   at once. libcurl opens and closes the socket through our callbacks, so a cut never reaches
//   a descriptor it has given back.
#include "korvane/email/smtp_backend.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "curl_support.hpp"
#include "korvane/config.hpp"
#include "korvane/exceptions.hpp"
#include "korvane/interrupt.hpp"
#include "korvane/log.hpp"
#include "models/email_address.hpp"

namespace korvane::email {

namespace {

using korvane::detail::CurlError;
using korvane::detail::set_option;

// A failure found by this module (not by libcurl); becomes the cause of the EmailSendError.
class SmtpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& reason) { throw SmtpFailure(reason); }

// Refuses a value that could end a header line or an SMTP command early.
void require_single_line(std::string_view what, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    fail(std::string(what) + " must not contain line breaks or NUL characters");
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void base64_lines(std::string_view data, std::string& out) {
  constexpr std::size_t kLineChars = 76;  // MIME limit
  const std::string encoded = base64(data);
  for (std::size_t at = 0; at < encoded.size(); at += kLineChars) {
    out.append(encoded, at, kLineChars);
    out += "\r\n";
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `text` as it may stand in a header field: unchanged when it is ASCII, else as RFC 2047
// encoded words (UTF-8, base64), each of at most 39 bytes of text so that a word stays within
// 64 characters, on folded lines. A character is never split between two words.
std::string header_text(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  constexpr std::size_t kWordBytes = 39;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(start + kWordBytes, text.size());
    // Back off to the first byte of a character (continuation bytes are 10xxxxxx).
    while (end < text.size() && end > start + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

// smtp_server becomes the host part of the URL and nothing else: a host name, an IPv4 address
// or an IPv6 address (bracketed or not). Anything else could redirect the connection (user
// info, a path, another port), so it is refused.
std::string url_host(const std::string& server) {
  std::string_view s = server;
  bool bracketed = s.size() > 2 && s.front() == '[' && s.back() == ']';
  std::string_view inner = bracketed ? s.substr(1, s.size() - 2) : s;
  bool ipv6 = inner.find(':') != std::string_view::npos;
  bool ok = !inner.empty() && inner.size() <= 253;
  for (char c : inner) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    bool allowed = ipv6 ? (hex || c == ':' || c == '.')
                        : ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    if (!allowed) ok = false;
  }
  if (bracketed && !ipv6) ok = false;
  if (!ok) fail("smtp_server is not a host name or IP address: '" + server + "'");
  return ipv6 ? "[" + std::string(inner) + "]" : std::string(inner);
}

std::string build_url(const std::string& server, long port) {
  korvane::detail::CurlUrl url(curl_url());
  if (!url) throw CurlError(CURLE_OUT_OF_MEMORY, "out of memory");
  std::string host = url_host(server);
  std::string port_text = std::to_string(port);
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK)
    fail("smtp_server is not a host name or IP address: '" + server + "'");
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
    fail("cannot build the SMTP address for '" + server + "'");
  std::string result(text);
  curl_free(text);
  return result;
}

// What the transfer callbacks share.
struct Transfer {
  std::string_view message;
  std::size_t sent = 0;
  bool smtputf8_needed = false;   // an address of the message has a local part that is not ASCII
  bool smtputf8_offered = false;  // the server's latest EHLO reply lists SMTPUTF8
  bool smtputf8_missing = false;  // set when the envelope was not started for want of it
  bool login_required = false;
  bool login_sent = false;     // an AUTH command went out
  bool login_missing = false;  // set when the data callback refused to start
  std::string last_refusal;    // the server's last 4xx/5xx reply line
};

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_IN) {
    // An EHLO reply lists one extension per line: "250-SMTPUTF8" or, last, "250 SMTPUTF8".
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      if (line.size() == 12 && line.starts_with("250") && (line[3] == '-' || line[3] == ' ') &&
          strncasecmp(line.data() + 4, "SMTPUTF8", 8) == 0)
        t->smtputf8_offered = true;
      start = end + 1;
    }
    // A multi-line reply arrives line by line or in one block; keep the last line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::size_t cut = text.find_last_of("\r\n");
    if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
    // A refusal is followed by libcurl's QUIT and its 221, so keep the last 4xx/5xx line.
    if (!text.empty() && (text.front() == '4' || text.front() == '5')) t->last_refusal.assign(text);
  } else if (type == CURLINFO_HEADER_OUT) {
    // Only whether an AUTH command was sent; its text (credentials) is never kept.
    if (text.size() >= 5 && strncasecmp(text.data(), "AUTH ", 5) == 0) t->login_sent = true;
    // A new EHLO (after STARTTLS) brings a new list of extensions.
    if (text.size() >= 5 && strncasecmp(text.data(), "EHLO ", 5) == 0) t->smtputf8_offered = false;
  }
  return 0;
}

// Runs once the connection stands (greeting, EHLO, STARTTLS, login) and before MAIL FROM: an
// address that needs SMTPUTF8 goes to a server that offers it, or not at all.
int before_envelope(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->smtputf8_needed && !t->smtputf8_offered) {
    t->smtputf8_missing = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t on_read(char* buffer, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->login_required && !t->login_sent) {
    t->login_missing = true;
    return CURL_READFUNC_ABORT;
  }
  std::size_t n = std::min(size * nitems, t->message.size() - t->sent);
  std::memcpy(buffer, t->message.data() + t->sent, n);
  t->sent += n;
  return n;
}

// The reason text of a failed transfer: libcurl's text plus the server's own words when it
// refused something.
std::string failure_reason(CURLcode rc, const char* errbuf, const Transfer& t) {
  std::string reason = korvane::detail::curl_failure_text(rc, errbuf);
  const std::string& reply = t.last_refusal;
  if (!reply.empty() && reason.find(reply) == std::string::npos)
    reason += " (server reply: " + korvane::detail::quoted_server_text(reply) + ")";
  return reason;
}

// The sockets of one transfer, opened and closed by libcurl through these callbacks, so that
// the connection can be cut from outside libcurl (another thread included) without touching a
// descriptor that was closed meanwhile. Must outlive the handle.
class SocketCutter {
 public:
  void install(CURL* h) {
    set_option(h, CURLOPT_OPENSOCKETFUNCTION, open_socket, "open-socket callback");
    set_option(h, CURLOPT_OPENSOCKETDATA, this, "open-socket data");
    set_option(h, CURLOPT_CLOSESOCKETFUNCTION, close_socket, "close-socket callback");
    set_option(h, CURLOPT_CLOSESOCKETDATA, this, "close-socket data");
  }
  // Shuts every open socket down both ways: a wait on it ends at once and nothing more is sent.
  // libcurl still closes them.
  void cut() noexcept {
    std::lock_guard lock(mutex_);
    for (curl_socket_t fd : open_) shutdown(fd, SHUT_RDWR);
  }

 private:
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<SocketCutter*>(user);
    std::lock_guard lock(self->mutex_);
    const curl_socket_t fd =
        socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) self->open_.push_back(fd);
    return fd;
  }
  static int close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<SocketCutter*>(user);
    std::lock_guard lock(self->mutex_);
    std::erase(self->open_, fd);
    return close(fd);
  }

  std::mutex mutex_;
  std::vector<curl_socket_t> open_;  // more than one while connection attempts race
};

// Cleans up `easy`, which sends QUIT and waits for its reply. A Ctrl-C during that wait (when
// none had come before the send) cuts the connection, so the wait ends at once.
void close_connection(korvane::detail::CurlEasy& easy, SocketCutter& cutter, bool watch_ctrl_c) {
  std::atomic<bool> closed = false;
  std::thread watcher;
  if (watch_ctrl_c) {
    watcher = std::thread([&] {
      while (!closed) {
        if (interrupt_requested()) {
          cutter.cut();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  easy.reset();
  closed = true;
  if (watcher.joinable()) watcher.join();
}

struct Connection {
  std::string server;
  long port;
  long timeout;
  bool starttls;
  bool auth;
  std::string login;                    // the user name, used only when auth
  std::optional<std::string> password;  // used only when auth
};

// Hands `message` over with the envelope `from_addr` and `to_addrs` (domains in ASCII form).
// `smtputf8_for`: the first address that needs SMTPUTF8, if any.
void transfer(const Connection& c, const std::string& from_addr,
              const std::vector<std::string>& to_addrs, const std::string& message,
              const std::optional<std::string>& smtputf8_for) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Without a password or without recipients nothing can be handed over. The connection is
  // still opened, upgraded and logged in as far as the settings allow, so that an unreachable
  // server or a failed upgrade is reported before what is missing, and stopped there.
  const bool no_password = c.auth && !c.password;
  const bool connect_only = no_password || to_addrs.empty();
  Transfer t;
  t.message = message;
  t.login_required = c.auth && !no_password;
  t.smtputf8_needed = smtputf8_for.has_value();

  korvane::detail::CurlSlist rcpts;
  for (const auto& a : to_addrs) korvane::detail::append_to(rcpts, a);
  SocketCutter cutter;
  const bool watch_ctrl_c = !interrupt_requested();
  // The handle comes last so that it goes first: its clean-up sends QUIT, which still reaches
  // the callbacks' data, the error buffer, the recipient list and the sockets.
  auto easy = korvane::detail::make_easy();
  CURL* h = easy.get();
  cutter.install(h);

  std::string url = build_url(c.server, c.port);
  set_option(h, CURLOPT_ERRORBUFFER, errbuf, "error buffer");
  set_option(h, CURLOPT_NOSIGNAL, 1L, "no signals");
  set_option(h, CURLOPT_URL, url.c_str(), "URL");
  set_option(h, CURLOPT_PROTOCOLS_STR, "smtp", "protocols");
  set_option(h, CURLOPT_CONNECTTIMEOUT, c.timeout, "connect time-out");
  set_option(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, c.timeout, "response time-out");
  set_option(h, CURLOPT_LOW_SPEED_LIMIT, 1L, "low-speed limit");
  set_option(h, CURLOPT_LOW_SPEED_TIME, c.timeout, "low-speed time");
  set_option(h, CURLOPT_USE_SSL, static_cast<long>(c.starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE),
             "STARTTLS");
  korvane::detail::apply_tls_settings(h);
  if (c.auth && c.password) {
    set_option(h, CURLOPT_USERNAME, c.login.c_str(), "user name");
    set_option(h, CURLOPT_PASSWORD, c.password->c_str(), "password");
  }
  // Greeting, EHLO, STARTTLS and AUTH, then no envelope.
  if (connect_only) set_option(h, CURLOPT_CONNECT_ONLY, 1L, "connect only");
  set_option(h, CURLOPT_PREREQFUNCTION, before_envelope, "pre-request callback");
  set_option(h, CURLOPT_PREREQDATA, &t, "pre-request data");
  // libcurl declares SMTPUTF8 in MAIL FROM when the server offers it and the sender or a
  // recipient is not ASCII.
  set_option(h, CURLOPT_MAIL_FROM, from_addr.c_str(), "sender");
  set_option(h, CURLOPT_MAIL_RCPT, rcpts.get(), "recipients");
  set_option(h, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L, "partial recipients");
  set_option(h, CURLOPT_UPLOAD, 1L, "upload");
  set_option(h, CURLOPT_READFUNCTION, on_read, "read callback");
  set_option(h, CURLOPT_READDATA, &t, "read data");
  set_option(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()), "size");
  // The debug callback only sees traffic while verbose is on; it prints nothing.
  set_option(h, CURLOPT_DEBUGFUNCTION, on_debug, "debug callback");
  set_option(h, CURLOPT_DEBUGDATA, &t, "debug data");
  set_option(h, CURLOPT_VERBOSE, 1L, "verbose");

  CURLcode rc = CURLE_OK;
  try {
    rc = korvane::detail::perform(h);
  } catch (const Interrupted&) {
    cutter.cut();
    throw;
  }
  if (rc != CURLE_OK) {
    cutter.cut();
    if (t.login_missing) fail("SMTP login failed: the server offers no authentication");
    if (t.smtputf8_missing)
      fail("The SMTP server does not offer SMTPUTF8, which the address '" + *smtputf8_for +
           "' needs (its local part is not ASCII)");
    throw CurlError(rc, failure_reason(rc, errbuf, t));
  }
  std::optional<std::string> missing;
  if (no_password)
    missing = "Email password must be configured";
  else if (connect_only && t.login_required && !t.login_sent)
    missing = "SMTP login failed: the server offers no authentication";
  else if (connect_only)
    missing = "No recipients given";
  close_connection(easy, cutter, watch_ctrl_c);
  if (missing) fail(*missing);
}

}  // namespace

std::vector<std::string> SMTPBackend::get_required_fields() {
  return required_fields_for(backend_name);
}

std::vector<std::string> SMTPBackend::validate_config(const ProcessLogsConfig& config) {
  return missing_required_fields(backend_name, config);
}

namespace detail {

std::string render_message(std::string_view subject, std::string_view body,
                           std::string_view from_addr, const std::vector<std::string>& to_addrs,
                           std::string_view reply_to) {
  // RFC 5322 caps a line at 998 characters; a long recipient list continues on folded lines,
  // which unfold to the same ", "-joined text.
  constexpr std::size_t kMaxLine = 998;
  std::string out;
  out += "Content-Type: text/plain; charset=\"";
  out += CONFIG.email.EMAIL_LOG_ENCODING;
  out += "\"\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n";
  out += "Subject: ";
  out += header_text(subject);
  out += "\r\nFrom: ";
  out += from_addr;
  out += "\r\nTo: ";
  std::size_t line_length = 4;
  for (std::size_t i = 0; i < to_addrs.size(); ++i) {
    const std::string& addr = to_addrs[i];
    if (i > 0) {
      // ", " now; fold instead when the next address (and its comma) would pass the limit.
      if (line_length + 2 + addr.size() + 1 > kMaxLine) {
        out += ",\r\n ";
        line_length = 1;
      } else {
        out += ", ";
        line_length += 2;
      }
    }
    out += addr;
    line_length += addr.size();
  }
  out += "\r\n";
  if (!reply_to.empty()) {
    out += "Reply-To: ";
    out += reply_to;
    out += "\r\n";
  }
  out += "\r\n";
  base64_lines(body, out);
  return out;
}

SmtpEndpoint smtp_endpoint(const ProcessLogsConfig& config) {
  SmtpEndpoint e{CONFIG.email.DEFAULT_SMTP_PORT, CONFIG.email.DEFAULT_SMTP_TIMEOUT};
  if (!is_missing(config, SettingsField::smtp_port)) e.port = static_cast<long>(*config.smtp_port);
  if (!is_missing(config, SettingsField::smtp_timeout))
    e.timeout_seconds = static_cast<long>(*config.smtp_timeout);
  return e;
}

}  // namespace detail

void SMTPBackend::send(const std::string& subject, const std::string& body,
                       const std::string& from_addr, const std::vector<std::string>& to_addrs) {
  const ProcessLogsConfig& cfg = config();
  try {
    require_single_line("The subject", subject);
    require_single_line("The sender address", from_addr);
    for (const auto& a : to_addrs) require_single_line("A recipient address", a);
    std::string reply_to =
        is_missing(cfg, SettingsField::email_reply_to_addr) ? "" : *cfg.email_reply_to_addr;
    require_single_line("The Reply-To address", reply_to);
    // On the wire every domain is in its ASCII form; a local part that is not ASCII needs
    // SMTPUTF8, which libcurl declares only for the envelope's addresses.
    std::optional<std::string> smtputf8_for;
    if (!local_part_is_ascii(from_addr)) smtputf8_for = from_addr;
    std::vector<std::string> to_wire;
    for (const auto& a : to_addrs) {
      if (!smtputf8_for && !local_part_is_ascii(a)) smtputf8_for = a;
      to_wire.push_back(with_ascii_domain(a));
    }
    if (!smtputf8_for && !reply_to.empty() && !local_part_is_ascii(reply_to))
      fail("The Reply-To address '" + reply_to +
           "' needs SMTPUTF8 (its local part is not ASCII), which is used only when the sender "
           "or a recipient needs it too");
    const std::string from_wire = with_ascii_domain(from_addr);
    std::string message = detail::render_message(
        subject, body, from_wire, to_wire, reply_to.empty() ? "" : with_ascii_domain(reply_to));

    auto endpoint = detail::smtp_endpoint(cfg);
    if (!cfg.smtp_server.has_value()) fail("SMTP server must be configured");

    Connection c{*cfg.smtp_server,
                 endpoint.port,
                 endpoint.timeout_seconds,
                 !is_missing(cfg, SettingsField::smtp_starttls),
                 !is_missing(cfg, SettingsField::smtp_auth),
                 from_addr,
                 {}};
    if (c.auth && !c.starttls)
      app_log(Level::warning,
              "SMTP authentication enabled without STARTTLS; credentials are sent unencrypted");
    if (!c.auth && !is_missing(cfg, SettingsField::email_pw))
      app_log(Level::warning, "smtp_auth is false; email_pw is ignored");
    // A missing password or recipient list fails only once the connection stands.
    if (c.auth) c.password = cfg.email_pw;
    transfer(c, from_wire, to_wire, message, smtputf8_for);
  } catch (const std::exception& e) {
    std::throw_with_nested(EmailSendError(std::string(backend_name), e.what()));
  }
  app_log(Level::info, "Email sent successfully via SMTP (" + *cfg.smtp_server + ")");
}

}  // namespace korvane::email
