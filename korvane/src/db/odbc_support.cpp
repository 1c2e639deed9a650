#include "db/odbc_support.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <iterator>

#include "db/database_detail.hpp"
#include "korvane/db/database.hpp"

namespace korvane::db::detail {

static_assert(sizeof(SQLWCHAR) == sizeof(UChar), "unixODBC's SQLWCHAR must be UTF-16");

std::u16string to_wide(std::string_view text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  out.resize(static_cast<std::size_t>(U_SUCCESS(err) ? len : 0));
  return out;
}

std::string from_wide(const char16_t* text, std::size_t length) {
  std::string out(length * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text,
                     static_cast<int32_t>(length), 0xFFFD, nullptr, &err);
  out.resize(static_cast<std::size_t>(U_SUCCESS(err) ? len : 0));
  return out;
}

[[noreturn]] void translate_failure(SQLSMALLINT type, SQLHANDLE handle, std::string_view label) {
  std::string message;
  std::string first_state;
  bool interface = false;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[1024];
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, text,
                                  static_cast<SQLSMALLINT>(std::size(text)), &len);
    if (!ok(rc)) break;
    const std::string st = from_wide(reinterpret_cast<const char16_t*>(state), 5);
    const std::string msg = from_wide(reinterpret_cast<const char16_t*>(text),
                                      std::min<std::size_t>(len, std::size(text) - 1));
    if (first_state.empty()) first_state = st;
    if (st.starts_with("IM") || msg.find("Can't open lib") != std::string::npos) interface = true;
    if (!message.empty()) message += '\n';
    message += "[" + st + "] " + msg;
  }
  if (message.empty()) message = "ODBC call failed without a diagnostic record";
  if (interface) throw DbInterfaceError(message, first_state, std::string(label));
  if (is_operational_state(first_state) || first_state == "HYT00" || first_state == "HYT01")
    throw DbOperationalError(message, first_state, std::string(label));
  throw DbError(message, first_state, std::string(label));
}

}  // namespace korvane::db::detail
