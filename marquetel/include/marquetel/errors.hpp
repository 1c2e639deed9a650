// Error classes of the marquetel library, and the general error kinds that the library and the
// Korvane application share.
//
// Every class derives from `Error` (and so from std::exception); `type_name()` gives the class name
// that reports and tracebacks show. File-system failures are std::filesystem::filesystem_error and
// are not wrapped.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace marquetel {

// The common base: an error that carries a message (which may be empty).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message = {}) : std::runtime_error(message) {}
  virtual const char* type_name() const noexcept { return "Error"; }
};

#define MARQUETEL_ERROR_CLASS(Name, Base)                             \
  class Name : public Base {                                          \
   public:                                                            \
    explicit Name(const std::string& message = {}) : Base(message) {} \
    const char* type_name() const noexcept override { return #Name; } \
  }

// A malformed value or a passed limit.
MARQUETEL_ERROR_CLASS(ValueError, Error);
// A byte that has no character in the log files' code page.
MARQUETEL_ERROR_CLASS(DecodeError, ValueError);
// A value of the wrong kind handed to a conversion.
MARQUETEL_ERROR_CLASS(TypeError, Error);
// An index or position outside a sequence.
MARQUETEL_ERROR_CLASS(IndexError, Error);
// A zone name that the IANA time-zone database does not hold. Not a ValueError: parsers that
// tolerate bad values must not swallow it.
MARQUETEL_ERROR_CLASS(ZoneNotFoundError, Error);
// An abstract operation that a kind does not supply.
MARQUETEL_ERROR_CLASS(NotImplementedError, Error);

// "Base class for exceptions in this module."
MARQUETEL_ERROR_CLASS(MarquetelError, Error);
// "Raised when an invalid file type is selected."
MARQUETEL_ERROR_CLASS(InvalidFileTypeError, MarquetelError);
// "Raised when data from within a file is not as expected."
MARQUETEL_ERROR_CLASS(FileFormatError, MarquetelError);
// "Raised when a line in the log file cannot be parsed."
MARQUETEL_ERROR_CLASS(UnrecognizedLineError, MarquetelError);

#undef MARQUETEL_ERROR_CLASS

// A record (row record or settings record) that failed its checks: one error lists every failed
// field. The message is the report:
//   "<N> validation error(s) for <Model>\n<loc>\n  <msg>\n<loc>\n  <msg>..."
class ValidationError : public ValueError {
 public:
  struct Item {
    std::string loc;  // the field name ("" for a whole-record check)
    std::string msg;  // what is wrong, in words
  };
  ValidationError(std::string model, std::vector<Item> items);
  const char* type_name() const noexcept override { return "ValidationError"; }
  const std::string& model() const noexcept { return model_; }
  const std::vector<Item>& items() const noexcept { return items_; }

 private:
  std::string model_;
  std::vector<Item> items_;
};

}  // namespace marquetel
