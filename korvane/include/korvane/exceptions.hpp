// The application's own exceptions.
//
// The family is sorted by what resolves the error: a user-input error is fixed by correcting a
// file, a setting or an argument; a connection error by checking the outside system or trying
// again; a system error by repairing the installation. Each class builds its whole message from
// its constructor arguments, and `what()` is that message, unchanged.
//
// An outside failure that one of these wraps is kept as its cause: raise the wrapper inside the
// handler with std::throw_with_nested, and the run log's traceback walks the chain.
//
// `korvane::ConnectionError` and `korvane::SystemError` have nothing to do with the standard
// library's std::system_error or with network errors of any other library.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// The root. `recoverable` says whether the error can be resolved without repairing the
// installation; false unless given. Records where it was constructed, for tracebacks.
class KorvaneException : public std::exception {
 public:
  explicit KorvaneException(std::string message, bool recoverable = false,
                            std::source_location where = std::source_location::current());

  // The message, exactly as built.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  bool recoverable() const noexcept { return recoverable_; }
  // Where the exception was constructed (normally the throw site).
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  bool recoverable_;
  std::source_location where_;
};

// Data that the user provided is wrong. Always recoverable.
class UserInputError : public KorvaneException {
 public:
  explicit UserInputError(std::string message,
                          std::source_location where = std::source_location::current())
      : KorvaneException(std::move(message), true, where) {}
};

// The settings file is missing, misnamed, unreadable, not JSON or invalid. Message as given.
class InvalidConfigError : public UserInputError {
 public:
  explicit InvalidConfigError(std::string message,
                              std::source_location where = std::source_location::current())
      : UserInputError(std::move(message), where) {}
};

// "Invalid log type for '<file_path>': <reason>"
class InvalidLogTypeError : public UserInputError {
 public:
  InvalidLogTypeError(const std::string& file_path, const std::string& reason,
                      std::source_location where = std::source_location::current());
};

// "Invalid filename format for '<file_path>'. Expected format: <expected_format>"
class InvalidFilenameFormatError : public UserInputError {
 public:
  InvalidFilenameFormatError(const std::string& file_path, const std::string& expected_format,
                             std::source_location where = std::source_location::current());
};

// "Log type mismatch for '<file_path>': expected '<expected_type>', but found '<actual_type>'"
class LogTypeMismatchError : public UserInputError {
 public:
  LogTypeMismatchError(const std::string& file_path, const std::string& expected_type,
                       const std::string& actual_type,
                       std::source_location where = std::source_location::current());
};

// "Email backend '<backend>' missing required fields: " + the fields joined by ", " (an empty
// list leaves the message ending in ": ").
class EmailConfigurationError : public UserInputError {
 public:
  EmailConfigurationError(const std::string& backend,
                          const std::vector<std::string>& missing_fields,
                          std::source_location where = std::source_location::current());
};

// Communication with an outside system failed. Always recoverable.
class ConnectionError : public KorvaneException {
 public:
  explicit ConnectionError(std::string message,
                           std::source_location where = std::source_location::current())
      : KorvaneException(std::move(message), true, where) {}
};

// The base of database failures. Message as given.
class DatabaseError : public ConnectionError {
 public:
  explicit DatabaseError(std::string message,
                         std::source_location where = std::source_location::current())
      : ConnectionError(std::move(message), where) {}
};

// "Failed to connect to database '<conn_url>'", plus ": <reason>" when a non-empty reason is
// given. `conn_url` must already hide the password.
class DatabaseConnectionError : public DatabaseError {
 public:
  explicit DatabaseConnectionError(const std::string& conn_url, const std::string& reason = {},
                                   std::source_location where = std::source_location::current());
};

// "Failed to create table '<table>' in database '<conn_url>'", plus ": <reason>" when a non-empty
// reason is given: the database was reached, but refused to create the missing table (no right
// to create, a name it will not take). `conn_url` must already hide the password.
class TableCreationError : public DatabaseError {
 public:
  TableCreationError(const std::string& table, const std::string& conn_url,
                     const std::string& reason = {},
                     std::source_location where = std::source_location::current());
};

// The run stopped because the database session could not be ended cleanly (its rollback
// failed): the server keeps its transaction's locks until the program ends and drops the
// connection. The message is fixed.
class DatabaseSessionLeftOpenError : public DatabaseError {
 public:
  explicit DatabaseSessionLeftOpenError(
      std::source_location where = std::source_location::current());
};

// "Failed to send email via <backend>: <reason>"
class EmailSendError : public ConnectionError {
 public:
  EmailSendError(const std::string& backend, const std::string& reason,
                 std::source_location where = std::source_location::current());
};

// The installation or environment is wrong. Never recoverable.
class SystemError : public KorvaneException {
 public:
  explicit SystemError(std::string message,
                       std::source_location where = std::source_location::current())
      : KorvaneException(std::move(message), false, where) {}
};

}  // namespace korvane
