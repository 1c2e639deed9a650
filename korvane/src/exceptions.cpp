// Message building of the application's exceptions. Arguments go into the messages as they are:
// nothing is quoted, escaped or trimmed beyond the quote marks of the formats themselves.
#include "korvane/exceptions.hpp"

#include <utility>

namespace korvane {

// Takes the finished text by value and moves it into place, so a temporary built by a caller is
// not copied again. The constructors below put their whole message together first and hand it to
// their base along with `where`, unchanged, so the location stays the one they were given.
KorvaneException::KorvaneException(std::string message, bool recoverable,
                                   std::source_location where)
    : message_(std::move(message)), recoverable_(recoverable), where_(where) {}

InvalidLogTypeError::InvalidLogTypeError(const std::string& file_path, const std::string& reason,
                                         std::source_location where)
    : UserInputError("Invalid log type for '" + file_path + "': " + reason, where) {}

InvalidFilenameFormatError::InvalidFilenameFormatError(const std::string& file_path,
                                                       const std::string& expected_format,
                                                       std::source_location where)
    : UserInputError(
          "Invalid filename format for '" + file_path + "'. Expected format: " + expected_format,
          where) {}

// Both types are plain strings, so swapped arguments would compile and only the message would be
// wrong: the expected type comes first, then the one found.
LogTypeMismatchError::LogTypeMismatchError(const std::string& file_path,
                                           const std::string& expected_type,
                                           const std::string& actual_type,
                                           std::source_location where)
    : UserInputError("Log type mismatch for '" + file_path + "': expected '" + expected_type +
                         "', but found '" + actual_type + "'",
                     where) {}

namespace {

// Keeps the order and any duplicates of the list: {"host", "port"} gives "host, port", one field
// stands alone, and an empty list gives an empty string.
std::string join_fields(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The separator goes before each field but the first, so none is left at the end.
    if (i != 0) out += ", ";
    out += fields[i];
  }
  return out;
}

}  // namespace

EmailConfigurationError::EmailConfigurationError(const std::string& backend,
                                                 const std::vector<std::string>& missing_fields,
                                                 std::source_location where)
    : UserInputError(
          "Email backend '" + backend + "' missing required fields: " + join_fields(missing_fields),
          where) {}

// An empty reason drops the colon too: "db1" with "timeout" ends in "'db1': timeout", without a
// reason in "'db1'". The parentheses are needed because + binds tighter than ?:.
DatabaseConnectionError::DatabaseConnectionError(const std::string& conn_url,
                                                 const std::string& reason,
                                                 std::source_location where)
    : DatabaseError("Failed to connect to database '" + conn_url + "'" +
                        (reason.empty() ? std::string() : ": " + reason),
                    where) {}

TableCreationError::TableCreationError(const std::string& table, const std::string& conn_url,
                                       const std::string& reason, std::source_location where)
    : DatabaseError("Failed to create table '" + table + "' in database '" + conn_url + "'" +
                        (reason.empty() ? std::string() : ": " + reason),
                    where) {}

// The text is fixed. Its adjacent literals are joined as they stand, so the space ending each
// piece must stay.
DatabaseSessionLeftOpenError::DatabaseSessionLeftOpenError(std::source_location where)
    : DatabaseError(
          "The database session could not be ended cleanly, so the run stopped: the server "
          "releases the session's locks once the program ends; files not yet loaded stay for the "
          "next run",
          where) {}

// The colon is written even when `reason` is empty, unlike in the two database errors above that
// take a reason.
EmailSendError::EmailSendError(const std::string& backend, const std::string& reason,
                               std::source_location where)
    : ConnectionError("Failed to send email via " + backend + ": " + reason, where) {}

}  // namespace korvane
