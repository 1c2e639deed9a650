// The e-mail addresses of the settings file: what is accepted, its normal form and the reason
// given for a refusal.
#include "models/email_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_throw_msg.hpp"
#include "marquetel/errors.hpp"

namespace {

using korvane::normalize_email_address;

// Accept-or-refuse table that meets the limits on the local part and on the whole address exactly,
// then passes each by one. A row asks just whether the call throws; the returned form and the
// wording of a refusal are compared in the two tests that follow.
TEST(EmailAddressTest, EmailAddressRules) {
  struct Case {
    std::string address;
    bool ok;
  };
  // U+00E9 takes two bytes in UTF-8, so 32 of them fill a 64-byte local part with half as many
  // characters. That makes the length rows tell bytes from characters: counted in characters, the
  // refused address would be 32 + 1 + 190 = 223 long and would pass a limit of 254.
  std::string local32;
  for (int i = 0; i < 32; ++i) local32 += "\u00e9";
  // 64 bytes of local part + "@" + domain: 189 bytes of domain give 254 in all.
  const std::string domain189 =
      std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(63, 'c') + ".com";
  // Near misses sit beside the refusals: test.com and build.testing are accepted, so a reserved
  // name such as "test" must not be matched as a second-level label or as the start of a longer
  // one. The extra "d" makes the first domain label 61 characters, still within the 63 that DNS
  // allows, so the total length alone decides that row.
  const std::vector<Case> cases = {
      {"user@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"user@test.com", true},
      {"user@build.testing", true},
      {"用户@例子.广告", true},
      {local32 + "@" + domain189, true},         // 254 bytes
      {local32 + "@" + "d" + domain189, false},  // 255 bytes
      {"user@example", false},
      {"user@example.local.", false},
      {"user@example.local", false},
      {"user@LOCALHOST", false},
      {"user@example.c0m1", false},
      {"user@[192.168.0.1]", false},
      {"\"quoted\"@example.com", false},
      {"a..b@example.com", false},
      {".a@example.com", false},
      {"a b@example.com", false},
      {"a@-example.com", false},
      {std::string(65, 'a') + "@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.ok) {
      EXPECT_NO_THROW(korvane::normalize_email_address(c.address));
    } else {
      // The exception type is what counts here; RefusalReasons pins the text.
      EXPECT_THROW(korvane::normalize_email_address(c.address), marquetel::ValueError);
    }
  }
  // This input has no @-sign and far more than 64 leading characters, yet the length message is
  // expected, so the 2048 limit has to be tested before the address is taken apart. 2049 is the
  // first length beyond it.
  EXPECT_THROW_MSG(korvane::normalize_email_address(std::string(2049, 'a')), marquetel::ValueError,
                   "value is not a valid email address: Length must not exceed 2048 characters");
}

TEST(EmailAddressTest, NormalForm) {
  struct Case {
    std::string input;
    std::string expected;
    const char* why;
  };
  // A quoted display name may itself hold "<" and ">", so the address cannot be looked for at the
  // first angle bracket. The NFC row goes in as e plus U+0301, three bytes, and comes out as
  // U+00E9, two bytes. Lower-casing applies after the @-sign and has to cover letters outside
  // ASCII, as U+00DC shows.
  const std::vector<Case> cases = {
      {" \t user@example.com \u00a0", "user@example.com", "white space trimmed"},
      {"User.Name@EXAMPLE.Com", "User.Name@example.com", "domain lower-cased, local part kept"},
      {"Report Bot <bot@example.com>", "bot@example.com", "display name of words"},
      {"Bot<bot@example.com>", "bot@example.com", "display name without a blank"},
      {"<bot@example.com>", "bot@example.com", "angle brackets alone"},
      {"\"Ops, night <shift>\" <ops@example.com>", "ops@example.com", "quoted display name"},
      {"Jos\u0065\u0301@example.com", "Jos\u00e9@example.com", "local part in NFC"},
      {"x@B\u00dcRO.example", "x@b\u00fcro.example", "Unicode domain lower-cased"},
      {"x@xn--bro-hoa.example", "x@b\u00fcro.example", "ASCII form of a domain turned back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The strings are compared byte for byte, so a result that merely looks right, such as one
    // with a decomposed accent, fails.
    EXPECT_EQ(normalize_email_address(c.input), c.expected);
  }
}

TEST(EmailAddressTest, RefusalReasons) {
  struct Case {
    std::string input;
    std::string reason;  // after "value is not a valid email address: "; "" when accepted
  };
  // The longest label DNS allows; it is used once as it is and once with an "x" added, to hold
  // both sides of the limit.
  const std::string label63(63, 'x');
  const std::vector<Case> cases = {
      {"", "An email address must have an @-sign."},
      {"user.example.com", "An email address must have an @-sign."},
      {"Bad;Name <a@example.com>",
       "The email address contains invalid characters before the @-sign."},
      {"@example.com", "There must be something before the @-sign."},
      {"\"a\"@example.com", "Quoted local parts are not allowed here."},
      {std::string(65, 'a') + "@example.com",
       "The email address is too long before the @-sign (1 character too many)."},
      {std::string(66, 'a') + "@example.com",
       "The email address is too long before the @-sign (2 characters too many)."},
      {"a\u200bb@example.com", "The email address contains invalid characters before the @-sign."},
      {".a@example.com", "An email address cannot start with a period."},
      {"a.@example.com", "An email address cannot have a period immediately before the @-sign."},
      {"a..b@example.com", "An email address cannot have two periods in a row."},
      {"a@", "There must be something after the @-sign."},
      {"a@[192.168.0.1]", "A bracketed IP address after the @-sign is not allowed here."},
      {"a@.example.com", "An email address cannot have a period immediately after the @-sign."},
      {"a@example.com.", "An email address cannot end with a period."},
      {"a@example..com", "An email address cannot have two periods in a row."},
      {"a@exa mple.com", "The part after the @-sign contains invalid characters."},
      {"a@example", "The part after the @-sign is not valid. It should have a period."},
      {"a@exa_mple.com", "The part after the @-sign contains invalid characters."},
      {"a@b@example.com", "The email address contains invalid characters before the @-sign."},
      {"a@" + label63 + ".com", ""},
      {"a@" + label63 + "x.com",
       "The part after the @-sign is not a valid internationalised domain name."},
      {"a@-example.com", "The part after the @-sign is not a valid internationalised domain name."},
      {"a@example.c0m1",
       "The part after the @-sign is not valid. It is not within a valid top-level domain."},
      {"a@example.com1",
       "The part after the @-sign is not valid. It is not within a valid top-level domain."},
      {"a@mail.onion",
       "The part after the @-sign is a special-use or reserved name that cannot be used with "
       "email."},
      {"a@LocalHost", "The part after the @-sign is not valid. It should have a period."},
      {"a@Mail.LocalHost",
       "The part after the @-sign is a special-use or reserved name that cannot be used with "
       "email."},
      {std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + ".com",
       "The email address is too long (4 bytes too many)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.reason.empty()) {
      // The accepted address is already in normal form, so the input doubles as the expected
      // result.
      EXPECT_EQ(normalize_email_address(c.input), c.input);
    } else {
      EXPECT_THROW_MSG(normalize_email_address(c.input), marquetel::ValueError,
                       "value is not a valid email address: " + c.reason);
    }
  }
}

}  // namespace
