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
// "[SQLSTATE] text", one per line; the kind follows the first record's SQLSTATE that is not a
// warning (class 01) or a success (class 00), else the first record's, except that unixODBC
// reports a driver library it cannot load as "Can't open lib" under 01000.
[[noreturn]] void translate_failure(SQLSMALLINT type, SQLHANDLE handle, std::string_view label);

inline void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, std::string_view label) {
  if (!ok(rc)) translate_failure(type, handle, label);
}

// What the records of a statement's SQL_SUCCESS_WITH_INFO may be. SQL Server's drivers report a
// statement that fails inside a batch, when it is not the batch's last, as SQL_SUCCESS_WITH_INFO
// with its error among the records, and the server's messages that are no error (PRINT, a
// RAISERROR of severity 10 or less, a warning) under class 01: any record of another class is
// an error. psqlODBC reports every failing statement as SQL_ERROR, and a server's notices
// (NOTICE, WARNING) as SQL_SUCCESS_WITH_INFO under the SQLSTATE of their condition, of any class
// ("42P07" for a CREATE ... IF NOT EXISTS that skipped): there they are information.
enum class InfoRecords { kNotices, kMayHoldErrors };

// True when a diagnostic record of `handle` has a SQLSTATE outside classes 00 and 01.
bool has_error_record(SQLSMALLINT type, SQLHANDLE handle);

// check() for a call on the statement `stmt`, which also fails a SQL_SUCCESS_WITH_INFO that
// holds an error record when `info` says such records are errors.
inline void check_statement(SQLRETURN rc, SQLHSTMT stmt, std::string_view label, InfoRecords info) {
  if (!ok(rc) || (rc == SQL_SUCCESS_WITH_INFO && info == InfoRecords::kMayHoldErrors &&
                  has_error_record(SQL_HANDLE_STMT, stmt)))
    translate_failure(SQL_HANDLE_STMT, stmt, label);
}

}  // namespace korvane::db::detail
