/*
 * Converts text between UTF-8 and the UTF-16 that ODBC's wide calls use, and turns a handle's
 * diagnostic records into a typed exception. Both record loops number records from 1 and stop at
 * the first that cannot be read, with the text decoded by from_wide. They must run before another
 * ODBC call on the same handle, because that call discards the records.
 */
#include "db/odbc_support.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <iterator>

#include "db/database_detail.hpp"
#include "korvane/db/database.hpp"

namespace korvane::db::detail {

static_assert(sizeof(SQLWCHAR) == sizeof(UChar), "unixODBC's SQLWCHAR must be UTF-16");

std::u16string to_wide(std::string_view text) {
  // UTF-8 never has fewer bytes than UTF-16 has units, so the byte count is room enough, plus one
  // for the terminator.
  std::u16string out(text.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  // Cuts the spare room, terminator included; a failed conversion gives an empty string, not an
  // exception.
  out.resize(static_cast<std::size_t>(U_SUCCESS(err) ? len : 0));
  return out;
}

std::string from_wide(const char16_t* text, std::size_t length) {
  // A single unit needs at most three bytes and a surrogate pair four, so two units get 7 bytes
  // with the terminator.
  std::string out(length * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text,
                     static_cast<int32_t>(length), 0xFFFD, nullptr, &err);
  out.resize(static_cast<std::size_t>(U_SUCCESS(err) ? len : 0));
  return out;
}

namespace {

// One diagnostic record of `handle`: its SQLSTATE and message.
struct DiagRecord {
  std::string state;
  std::string message;
};

// Reads record `i` (from 1); false when there is none.
bool read_record(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT i, DiagRecord& out) {
  SQLWCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLWCHAR text[1024];
  SQLSMALLINT len = 0;
  const SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, text,
                                      static_cast<SQLSMALLINT>(std::size(text)), &len);
  if (!ok(rc)) return false;
  out.state = from_wide(reinterpret_cast<const char16_t*>(state), 5);
  // The driver reports the full message length even when it cut the text: 1500 is clamped to the
  // 1023 units held.
  out.message = from_wide(reinterpret_cast<const char16_t*>(text),
                          std::min<std::size_t>(len, std::size(text) - 1));
  return true;
}

// Class 00 (success) and class 01 (warning) report no failure.
bool is_error_state(std::string_view state) {
  return !state.starts_with("00") && !state.starts_with("01");
}

// Exclusive bound on the record number: the loops stop after record 19.
constexpr SQLSMALLINT kMaxRecords = 20;

}  // namespace

bool has_error_record(SQLSMALLINT type, SQLHANDLE handle) {
  DiagRecord r;
  for (SQLSMALLINT i = 1; i < kMaxRecords && read_record(type, handle, i, r); ++i)
    if (is_error_state(r.state)) return true;
  return false;
}

[[noreturn]] void translate_failure(SQLSMALLINT type, SQLHANDLE handle, std::string_view label) {
  std::string message;
  std::string first_state;
  std::string first_error_state;
  bool interface = false;
  DiagRecord r;
  for (SQLSMALLINT i = 1; i < kMaxRecords && read_record(type, handle, i, r); ++i) {
    if (first_state.empty()) first_state = r.state;
    if (first_error_state.empty() && is_error_state(r.state)) first_error_state = r.state;
    // The driver manager can report a library that fails to load under a warning state, so the
    // message is searched too.
    if (r.state.starts_with("IM") || r.message.find("Can't open lib") != std::string::npos)
      interface = true;
    if (!message.empty()) message += '\n';
    message += "[" + r.state + "] " + r.message;
  }
  if (message.empty()) message = "ODBC call failed without a diagnostic record";
  // A warning in front of the error (a batch's earlier statement) does not decide the kind.
  const std::string state = first_error_state.empty() ? first_state : first_error_state;
  // Tested before the state, so an interface failure wins whatever the other records say.
  if (interface) throw DbInterfaceError(message, state, std::string(label));
  if (is_operational_state(state) || state == "HYT00" || state == "HYT01")
    throw DbOperationalError(message, state, std::string(label));
  throw DbError(message, state, std::string(label));
}

}  // namespace korvane::db::detail
