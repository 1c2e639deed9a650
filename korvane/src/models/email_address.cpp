// E-mail addresses: a display name is dropped, the local part is checked character by
// character, the domain goes through IDNA (UTS #46) both ways so that it is stored in one form.
// Every refusal goes through bad_address, so all reasons carry the same prefix.
#include "models/email_address.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"

namespace korvane {

namespace {

// Throws the ValueError that to_address turns into a failure of one field. The runtime_error
// thrown when ICU cannot supply its data is not caught there and ends the whole read.
[[noreturn]] void bad_address(const std::string& reason) {
  throw marquetel::ValueError("value is not a valid email address: " + reason);
}

bool is_name_char(char32_t c) {
  static constexpr std::u32string_view kPunct = U"!#$%&'*+-/=?^_`{|}~";
  // u_isalnum takes letters and digits of any script, so "Jörg" is a name. A period is not in
  // kPunct, so a name such as "J. Doe" counts only when quoted.
  return u_isalnum(static_cast<UChar32>(c)) || kPunct.find(c) != std::u32string_view::npos;
}

// True when `prefix` is a display name: words of name characters separated by white space, or
// one quoted text; then optional white space. "" is allowed.
bool is_display_name(std::u32string_view prefix) {
  std::size_t end = prefix.size();
  while (end > 0 && marquetel::text::is_space(prefix[end - 1])) --end;
  prefix = prefix.substr(0, end);
  if (prefix.empty()) return true;
  // At least one character must stand between the quotes; what it is does not matter, so a quoted
  // name may hold periods or angle brackets.
  if (prefix.front() == U'"') return prefix.size() >= 3 && prefix.back() == U'"';
  // True just after a name character, and a blank is accepted only then: "Ann Lee" passes, " Ann"
  // does not.
  bool in_word = false;
  for (char32_t c : prefix) {
    if (marquetel::text::is_space(c)) {
      if (!in_word) return false;  // the name starts with a word; one run of blanks between words
      in_word = false;
    } else if (is_name_char(c)) {
      in_word = true;
    } else {
      return false;
    }
  }
  return in_word;
}

// The address inside "Name <address>" or "<address>"; the text itself otherwise.
std::u32string strip_display_name(const std::u32string& text) {
  if (text.size() < 3 || text.back() != U'>') return text;
  for (std::size_t pos = 0; pos + 2 < text.size(); ++pos) {
    if (text[pos] != U'<') continue;
    const std::u32string_view inside(text.data() + pos + 1, text.size() - pos - 2);
    if (inside.find(U'\n') != std::u32string_view::npos) continue;
    if (is_display_name(std::u32string_view(text).substr(0, pos))) return std::u32string(inside);
  }
  // The closing '>' then stays at the end of the text, so the later checks refuse the address.
  return text;
}

// Takes ASCII letters only, unlike is_name_char; check_local_part judges characters from 0x80 up
// by is_unsafe instead.
bool is_atext_ascii(char32_t c) {
  static constexpr std::u32string_view kSpecials = U"!#$%&'*+-/=?^_`{|}~";
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         kSpecials.find(c) != std::u32string_view::npos;
}

// Characters that must never appear in an address: controls, format and private-use
// characters, unassigned code points, surrogates and every kind of blank or separator.
bool is_unsafe(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return marquetel::text::is_space(c);
  }
}

// Composes characters, so that "é" typed as one code point or as "e" plus U+0301 gives the same
// stored address.
std::string nfc(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance belongs to ICU and must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is not available");
  const icu::UnicodeString normalized =
      normalizer->normalize(icu::UnicodeString::fromUTF8(utf8), status);
  if (U_FAILURE(status)) bad_address("The email address is not valid Unicode.");
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Expects text already in NFC. Lengths here are code points, not bytes: 64 times "é" passes,
// though it takes 128 bytes of the total limit in normalize_email_address. The check for empty
// text comes first because front() and back() need a character.
void check_local_part(const std::u32string& local) {
  if (local.empty()) bad_address("There must be something before the @-sign.");
  if (local.front() == U'"') bad_address("Quoted local parts are not allowed here.");
  if (local.size() > 64) {
    bad_address("The email address is too long before the @-sign (" +
                std::to_string(local.size() - 64) + " character" +
                (local.size() - 64 == 1 ? "" : "s") + " too many).");
  }
  for (char32_t c : local) {
    // A period is let through here wherever it stands; the checks after the loop judge its
    // position.
    if (c == U'.' || is_atext_ascii(c) || (c >= 0x80 && !is_unsafe(c))) continue;
    bad_address("The email address contains invalid characters before the @-sign.");
  }
  if (local.front() == U'.') bad_address("An email address cannot start with a period.");
  if (local.back() == U'.') {
    bad_address("An email address cannot have a period immediately before the @-sign.");
  }
  if (local.find(U"..") != std::u32string::npos) {
    bad_address("An email address cannot have two periods in a row.");
  }
}

// The UTS #46 processor: maps to lower case, turns an internationalised domain into its ASCII
// form and back, and refuses what IDNA refuses.
const UIDNA* uts46() {
  // Opened once, on first use, and kept until the program ends. A failed opening is remembered as
  // null, so later calls throw as well.
  static UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The nontransitional flags keep letters such as "ß": "faß.de" becomes "xn--fa-hia.de", not
    // "fass.de". STD3 rules are not requested, so IDNA lets an ASCII character such as '_' through
    // and the label loop in check_domain has to refuse it.
    UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  if (idna == nullptr) throw std::runtime_error("IDNA is not available");
  return idna;
}

// The ASCII form of `domain`, or nullopt when IDNA refuses it.
std::optional<std::string> idna_to_ascii(std::string_view domain) {
  char ascii[1024];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t ascii_len =
      uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()), ascii,
                             sizeof ascii, &info, &status);
  // IDNA reports a bad name in info.errors while status still shows success, so both must be
  // tested. A result too long for the buffer is refused, not cut.
  if (U_FAILURE(status) || info.errors != 0 || ascii_len <= 0 ||
      ascii_len >= static_cast<int32_t>(sizeof ascii))
    return std::nullopt;
  return std::string(ascii, static_cast<std::size_t>(ascii_len));
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Returns the domain in its normal (lower-case Unicode) form.
std::string check_domain(const std::string& domain) {
  if (domain.empty()) bad_address("There must be something after the @-sign.");
  if (domain.front() == '[')
    bad_address("A bracketed IP address after the @-sign is not allowed here.");
  if (domain.front() == '.')
    bad_address("An email address cannot have a period immediately after the @-sign.");
  if (domain.back() == '.') bad_address("An email address cannot end with a period.");
  if (domain.find("..") != std::string::npos)
    bad_address("An email address cannot have two periods in a row.");
  // Must run before IDNA, whose mapping drops characters such as the soft hyphen (U+00AD) without
  // an error and would hide them.
  for (char32_t c : marquetel::text::decode_utf8(domain)) {
    if (is_unsafe(c)) bad_address("The part after the @-sign contains invalid characters.");
  }

  const std::optional<std::string> ascii_form = idna_to_ascii(domain);
  if (!ascii_form)
    bad_address("The part after the @-sign is not a valid internationalised domain name.");
  const std::string& ascii_domain = *ascii_form;

  if (ascii_domain.find('.') == std::string::npos) {
    bad_address("The part after the @-sign is not valid. It should have a period.");
  }
  if (ascii_domain.size() > 253) bad_address("The email address is too long after the @-sign.");
  // Lengths are measured on the ASCII form, as DNS limits apply to it: "bücher" counts as
  // "xn--bcher-kva", 13 characters.
  for (std::string_view label : marquetel::text::split(ascii_domain, ".")) {
    // IDNA maps the ideographic full stop (U+3002) to a period, so a domain ending in one passes
    // the earlier check for a last period. front() and back() below need a label that is not
    // empty.
    if (label.empty()) bad_address("An email address cannot have two periods in a row.");
    if (label.size() > 63) {
      bad_address("After the @-sign, periods cannot be separated by so many characters (" +
                  std::to_string(label.size() - 63) + " character" +
                  (label.size() - 63 == 1 ? "" : "s") + " too many).");
    }
    for (char c : label) {
      // Capitals need no case here, since the mapping has already made them lower case.
      const bool ldh = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ldh) bad_address("The part after the @-sign contains invalid characters.");
    }
    if (label.front() == '-')
      bad_address("An email address cannot have a hyphen immediately after a period.");
    if (label.back() == '-')
      bad_address("An email address cannot have a hyphen immediately before a period.");
  }
  const char last = ascii_domain.back();
  // Refuses a last label that ends in a digit, such as "mail.123".
  if (!(last >= 'a' && last <= 'z')) {
    bad_address(
        "The part after the @-sign is not valid. It is not within a valid top-level domain.");
  }
  for (std::string_view special : {"arpa", "invalid", "local", "localhost", "onion", "test"}) {
    // The leading period makes the match cover a whole label: "a.test" is refused, "a.contest" is
    // not.
    const std::string suffix = "." + std::string(special);
    if (ascii_domain == special ||
        (ascii_domain.size() > suffix.size() &&
         ascii_domain.compare(ascii_domain.size() - suffix.size(), suffix.size(), suffix) == 0)) {
      bad_address(
          "The part after the @-sign is a special-use or reserved name that cannot be used with "
          "email.");
    }
  }

  // Converts back from the ASCII form instead of returning the input, so that "BÜCHER.example" and
  // "xn--bcher-kva.example" are both stored as "bücher.example".
  char unicode[1024];
  UIDNAInfo info2 = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t unicode_len = uidna_nameToUnicodeUTF8(uts46(), ascii_domain.data(),
                                                      static_cast<int32_t>(ascii_domain.size()),
                                                      unicode, sizeof unicode, &info2, &status);
  if (U_FAILURE(status) || info2.errors != 0 || unicode_len <= 0 ||
      unicode_len >= static_cast<int32_t>(sizeof unicode)) {
    bad_address("The part after the @-sign is not a valid internationalised domain name.");
  }
  return std::string(unicode, static_cast<std::size_t>(unicode_len));
}

}  // namespace

bool local_part_is_ascii(std::string_view address) {
  // Without an '@', rfind gives npos and the whole text is judged.
  return is_ascii(address.substr(0, address.rfind('@')));
}

std::string with_ascii_domain(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || is_ascii(address.substr(at + 1))) return std::string(address);
  const std::optional<std::string> domain = idna_to_ascii(address.substr(at + 1));
  if (!domain)
    bad_address("The part after the @-sign is not a valid internationalised domain name.");
  return std::string(address.substr(0, at + 1)) + *domain;
}

// Drops the display name, splits at the '@', brings each side to NFC before checking it, and joins
// the results. The returned address may hold non-ASCII characters on both sides; with_ascii_domain
// converts the domain alone.
std::string normalize_email_address(std::string_view text) {
  const std::u32string whole = marquetel::text::decode_utf8(marquetel::text::strip(text));
  // Counts code points of the whole text, display name included, before the search for brackets
  // starts.
  if (whole.size() > 2048) bad_address("Length must not exceed 2048 characters");
  const std::string address(
      marquetel::text::strip(marquetel::text::encode_utf8(strip_display_name(whole))));

  const std::size_t at = address.rfind('@');
  if (at == std::string::npos) bad_address("An email address must have an @-sign.");
  const std::string local = nfc(address.substr(0, at));
  check_local_part(marquetel::text::decode_utf8(local));
  const std::string domain = check_domain(nfc(address.substr(at + 1)));

  const std::string normalized = local + "@" + domain;
  // Counts UTF-8 bytes with the domain in its Unicode form, so it can refuse an address whose two
  // sides each passed their own limit.
  if (normalized.size() > 254) {
    const std::size_t over = normalized.size() - 254;
    bad_address("The email address is too long (" + std::to_string(over) + " byte" +
                (over == 1 ? "" : "s") + " too many).");
  }
  return normalized;
}

}  // namespace korvane
