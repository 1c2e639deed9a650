// Checking the e-mail addresses of the settings file (email_from_addr, email_to_addrs,
// email_reply_to_addr) without any network lookup.
//
// Accepted forms, after trimming: "local@domain", or that address inside a display name:
// "Name <local@domain>" (words of letters, digits and !#$%&'*+-/=?^_`{|}~), "\"Any text\"
// <local@domain>", "<local@domain>". The last "@" splits local part and domain.
//   local part  1 to 64 characters: ASCII letters, digits, !#$%&'*+-/=?^_`{|}~ and non-ASCII
//               characters other than controls, format and private-use characters, unassigned
//               code points and blanks; dots only between them, one at a time; never quoted
//   domain      a name IDNA accepts (Unicode or its ASCII form), with a period, labels of 1 to
//               63 letters, digits and inner hyphens in the ASCII form (253 at most in all),
//               ending in a letter, and no special-use name (arpa, invalid, local, localhost,
//               onion, test) nor a name below one; no bracketed IP address
// The whole text has at most 2048 characters, the normal form at most 254 bytes. Anything else
// is refused with the reason of the first rule it breaks.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Checks one e-mail address and returns its normal form: trimmed, display name and angle
// brackets dropped, NFC, domain in lower case (in its Unicode form).
// Throws marquetel::ValueError "value is not a valid email address: <reason>", and
// std::runtime_error when ICU cannot give its normaliser or IDNA processor.
std::string normalize_email_address(std::string_view text);

// How an address ("local@domain", as normalize_email_address gives it) travels in SMTP: the
// domain in its ASCII (IDNA) form when it is not ASCII already; the local part as it is.
// Throws marquetel::ValueError when IDNA refuses the domain.
std::string with_ascii_domain(std::string_view address);
// True when the part before the last "@" (the whole text without one) is ASCII; SMTP takes any
// other local part only from a server that offers SMTPUTF8.
bool local_part_is_ascii(std::string_view address);

}  // namespace korvane
