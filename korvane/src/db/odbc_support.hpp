// What every part of the ODBC transport shares: text across the ODBC boundary (UTF-16, so no
// setting of the process locale can mangle a name), the handles' owners, and the one place where
// ODBC diagnostics become our failure kinds.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::db::detail {

std::u16string to_wide(std::string_view text);
std::string from_wide(const char16_t* text, std::size_t length);
inline SQLWCHAR* wptr(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

template <SQLSMALLINT Type>
struct HandleDeleter {
  void operator()(void* h) const noexcept {
    if constexpr (Type == SQL_HANDLE_DBC) SQLDisconnect(h);
    SQLFreeHandle(Type, h);
  }
};
using EnvPtr = std::unique_ptr<void, HandleDeleter<SQL_HANDLE_ENV>>;
// A connection handle; its deleter disconnects first (harmless when never connected).
using DbcPtr = std::unique_ptr<void, HandleDeleter<SQL_HANDLE_DBC>>;
using StmtPtr = std::unique_ptr<void, HandleDeleter<SQL_HANDLE_STMT>>;

inline bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Throws the failure that the diagnostics of `handle` describe: every diagnostic record as
// "[SQLSTATE] text", one per line; the kind follows the first record's SQLSTATE, except that
// unixODBC reports a driver library it cannot load as "Can't open lib" under 01000.
[[noreturn]] void translate_failure(SQLSMALLINT type, SQLHANDLE handle, std::string_view label);
inline void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, std::string_view label) {
  if (!ok(rc)) translate_failure(type, handle, label);
}

}  // namespace korvane::db::detail
