// Server text as the program quotes it in console lines and run-log records.
#include "curl_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvane::detail::kMaxQuotedChars;
using korvane::detail::quoted_server_text;

TEST(QuotedServerText, StaysOnOneLineAndIsCutAfterTheLimit) {
  // One short of the limit, so the line break appended in the table straddles the cut: 999
  // letters, CR, LF and 5,000 more make 6,001 characters, the first 1,000 end with the CR, and
  // that CR becomes the single blank before the mark.
  const std::string a999(kMaxQuotedChars - 1, 'a');
  const std::string a1000(kMaxQuotedChars, 'a');
  // 1,000 two-byte characters fill the limit: cutting counts characters, never splits one.
  std::string e1000;
  for (std::size_t i = 0; i < kMaxQuotedChars; ++i) e1000 += "\u00e9";
  struct Case {
    std::string text;
    std::string quoted;
    const char* why;
  };
  // The row with a NUL passes the length 11 because a plain literal would end at the NUL; NUL and
  // ESC vanish, while the tab and the printable "[31m" stay.
  const std::vector<Case> cases = {
      {"", "", "empty"},
      {"550 No such user\r\nX-Forged: yes", "550 No such user  X-Forged: yes",
       "line breaks become blanks"},
      {std::string("a\0b\x1b[31mc\td", 11), "ab[31mc\td", "other control characters go"},
      {a1000, a1000, "exactly at the limit: whole"},
      {a1000 + "b", a1000 + "... [cut: 1000 of 1001 characters shown]", "one past the limit"},
      {a999 + "\r\n" + std::string(5000, 'z'), a999 + " ... [cut: 1000 of 6001 characters shown]",
       "cut first, then cleaned: the count is the server's text"},
      {e1000 + "\u00e9\u00e9", e1000 + "... [cut: 1000 of 1002 characters shown]",
       "two-byte characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(quoted_server_text(c.text), c.quoted);
  }
}

}  // namespace
