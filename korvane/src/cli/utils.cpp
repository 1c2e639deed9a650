// Console output and error boundaries.
#include "korvane/cli/utils.hpp"

#include <cxxabi.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>
#include <vector>

#include "korvane/config.hpp"
#include "korvane/db/database.hpp"
#include "korvane/exceptions.hpp"

namespace korvane::cli {

// ---------------------------------------------------------------------------------------------
// Console

namespace {

// Set by make_console_output_safe when the locale's character set is not UTF-8: text is then
// converted to it, with "?" for what it cannot hold.
struct ConsoleCharset {
  bool convert = false;
  // Set together with convert and read only while that is true; it goes to iconv_open as the
  // target character set.
  std::string codeset;
};

// One instance for the process, written by make_console_output_safe and read by console_text.
// Until that call convert is false, so earlier output, such as a group usage error, goes out as
// UTF-8.
ConsoleCharset& console_charset() {
  static ConsoleCharset charset;
  return charset;
}

std::string console_text(std::string_view text) {
  // The text is made valid first because the loops below step through it by whole UTF-8 sequences.
  std::string valid = to_valid_utf8(text);
  const ConsoleCharset& cs = console_charset();
  if (!cs.convert) return valid;
  iconv_t cd = iconv_open(cs.codeset.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Unknown character set: ASCII is the safe subset of every console.
    std::string out;
    for (std::size_t i = 0; i < valid.size();) {
      const std::size_t n = utf8_sequence_length(valid, i);
      // A character of several bytes becomes one "?", not one for each byte.
      out += n == 1 ? valid[i] : '?';
      i += n;
    }
    return out;
  }
  std::string out;
  // Converts one character at a time, so that a character the console cannot hold costs only
  // itself and not the rest of the text.
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t n = utf8_sequence_length(valid, i);
    // Four bytes hold the longest UTF-8 sequence.
    char in_buf[4];
    std::copy_n(valid.data() + i, n, in_buf);
    char out_buf[16];
    char* in = in_buf;
    char* outp = out_buf;
    std::size_t in_left = n, out_left = sizeof out_buf;
    if (iconv(cd, &in, &in_left, &outp, &out_left) == static_cast<std::size_t>(-1)) {
      out += '?';
      // Puts the descriptor back into its initial state, so the failed character cannot affect the
      // next one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      // iconv has moved outp past the last byte it wrote, so the range holds just the converted
      // bytes.
      out.append(out_buf, outp);
    }
    i += n;
  }
  iconv_close(cd);
  return out;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// An unknown name gives an empty view, which echo_styled treats as no colour.
std::string_view sgr_colour(std::string_view colour) {
  if (colour == "red") return "31";
  if (colour == "bright_red") return "91";
  if (colour == "yellow") return "33";
  if (colour == "green") return "32";
  if (colour == "cyan") return "36";
  return {};
}

}  // namespace

void make_console_output_safe() {
  // With the signal ignored, writing to a closed pipe (output piped into "head", say) fails as a
  // write error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  ConsoleCharset& cs = console_charset();
  cs.convert = false;
  // The empty name selects the locale set in the environment. It is read through a separate locale
  // object, so the process's global locale stays as it was.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  // The environment may name a locale that is not installed; "C" then stands in, and its character
  // set leads to conversion.
  if (loc == static_cast<locale_t>(0))
    loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return;
  // Copied into a string before freelocale, because the returned pointer may not outlive the
  // locale object.
  const std::string codeset = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  if (codeset != "UTF-8") {
    cs.convert = true;
    cs.codeset = codeset;
  }
}

void echo_styled(std::string_view text, std::string_view colour, Weight weight) {
  std::string out;
  const std::string body = console_text(text);
  const std::string_view code = sgr_colour(colour);
  // Escape sequences are written only to a terminal, so redirected output stays plain text. Bold
  // red text becomes ESC[31m, ESC[1m, the text and ESC[0m.
  if (stdout_is_terminal() && (!code.empty() || weight != Weight::normal)) {
    if (!code.empty()) out += "\x1b[" + std::string(code) + "m";
    if (weight == Weight::bold) out += "\x1b[1m";
    if (weight == Weight::dim) out += "\x1b[2m";
    out += body;
    // The reset comes before the line end, so the style does not run into the next line.
    out += "\x1b[0m";
  } else {
    out = body;
  }
  out += '\n';
  std::cout << out << std::flush;
}

void echo_err(std::string_view text) { std::cerr << console_text(text) << '\n' << std::flush; }

void log_and_notify(std::string_view message, std::string_view level) {
  log_and_notify(message, parse_level(level));
}

// The log gets the message as given; only the console copy passes through console_text. Errors too
// are shown on standard output, since echo_styled writes there.
void log_and_notify(std::string_view message, Level level) {
  app_log(level, message);
  switch (level) {
    case Level::error:
      echo_styled(message, CONFIG.cli.COLOR_ERROR, Weight::bold);
      break;
    case Level::critical:
      echo_styled(message, CONFIG.cli.COLOR_CRITICAL, Weight::bold);
      break;
    case Level::warning:
      echo_styled(message, CONFIG.cli.COLOR_WARNING);
      break;
    case Level::info:
      echo_styled(message, CONFIG.cli.COLOR_INFO);
      break;
    case Level::debug:
      echo_styled(message, CONFIG.cli.COLOR_DEBUG, Weight::dim);
      break;
  }
}

// Splits one failure in two: the detailed text goes only to the log, the short one only to the
// console.
void log_verbose_error(std::string_view user_message, std::string_view detailed_message) {
  app_log(Level::error, detailed_message);
  echo_styled(user_message, CONFIG.cli.COLOR_ERROR, Weight::bold);
}

// ---------------------------------------------------------------------------------------------
// Tracebacks and boundaries

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  // A name that cannot be demangled is shown in its raw form.
  std::string result = (status == 0 && out) ? out.get() : name;
  // An exception raised with std::throw_with_nested is a wrapper type around the real one.
  static constexpr std::string_view kNested = "std::_Nested_exception<";
  // "std::_Nested_exception<korvane::db::DbApiError>" becomes "korvane::db::DbApiError", so the
  // traceback names the type that was thrown.
  if (result.rfind(kNested, 0) == 0 && result.back() == '>') {
    result = result.substr(kNested.size(), result.size() - kNested.size() - 1);
  }
  return result;
}

struct FailureEntry {
  std::string kind;
  std::string message;
  std::string where;  // empty when unknown
};

// typeid on the reference gives the dynamic type, not std::exception. Only a KorvaneException
// carries a source location; for others where stays empty and format_traceback leaves that line
// out.
FailureEntry describe(const std::exception& e) {
  FailureEntry entry{demangle(typeid(e).name()), to_valid_utf8(e.what()), {}};
  if (const auto* own = dynamic_cast<const KorvaneException*>(&e)) {
    const auto& loc = own->where();
    entry.where = std::string("  File \"") + loc.file_name() + "\", line " +
                  std::to_string(loc.line()) + ", in " + loc.function_name();
  }
  return entry;
}

// The failure text of the boundary's first record: the exception's message.
std::string failure_text(const std::exception_ptr& error) {
  // An exception_ptr cannot be inspected directly; rethrowing it is how its object is reached.
  // Something thrown that is not a std::exception has no message and gives "".
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return to_valid_utf8(e.what());
  } catch (...) {
    return {};
  }
}

// The label of the database statement that failed ("lock site", "insert rows"), from the
// failure or one of its causes; "" when no statement of ours failed.
std::string failed_statement(std::exception_ptr error) {
  // Walks from the outermost failure inwards and returns the first label that is not empty. An
  // exception without a cause leaves next null, which ends the loop.
  for (int depth = 0; error && depth < 64; ++depth) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const db::DbApiError& e) {
      if (!e.statement().empty()) return e.statement();
      // std::throw_with_nested makes a type that derives from both the error and
      // std::nested_exception. Such an object lands in this first matching handler, so its cause
      // has to be looked up by a cast.
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
        next = nested->nested_ptr();
    } catch (const std::nested_exception& nested) {
      next = nested.nested_ptr();
    } catch (...) {
    }
    error = next;
  }
  return {};
}

}  // namespace

std::string format_traceback(std::exception_ptr error) {
  std::vector<FailureEntry> chain;  // outermost first
  // A cause chain is finite, but a cap keeps a pathological self-nesting from looping.
  for (int depth = 0; error && depth < 64; ++depth) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      chain.push_back(describe(e));
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
        next = nested->nested_ptr();
      }
    } catch (const std::nested_exception& nested) {
      chain.push_back({"std::nested_exception", {}, {}});
      next = nested.nested_ptr();
    } catch (...) {
      // Inside catch (...) there is no object to ask, but the runtime still knows its type: a
      // thrown int is listed as "int".
      const std::type_info* type = abi::__cxa_current_exception_type();
      chain.push_back({type ? demangle(type->name()) : "unknown exception", {}, {}});
    }
    error = next;
  }
  std::string out;
  // The chain was gathered from the outside in, so it is printed backwards: the root cause comes
  // first and the exception that reached the boundary last.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) {
      out += "\nThe above exception was the direct cause of the following exception:\n\n";
    }
    out += "Traceback (most recent call last):\n";
    if (!it->where.empty()) out += it->where + "\n";
    out += it->kind;
    if (!it->message.empty()) out += ": " + it->message;
    out += "\n";
  }
  return out;
}

namespace detail {

void report_boundary_failure(std::string_view operation_name, bool fatal) {
  // Must run while a handler is active, since the failure is taken from the exception being
  // handled. Holding it in error lets the helpers rethrow it several times.
  const std::exception_ptr error = std::current_exception();
  const std::string op = to_valid_utf8(operation_name);
  app_log(Level::error, "Unhandled exception in " + op + ": " + failure_text(error));
  app_log(Level::error, "Traceback: " + format_traceback(error));
  // The two records above keep their fixed text; which statement failed goes beside them.
  if (const std::string statement = failed_statement(error); !statement.empty())
    app_log(Level::debug, "The failed statement: " + to_valid_utf8(statement));
  if (fatal) {
    echo_styled(std::string(CONFIG.cli.SYMBOL_ERROR) + " A fatal error occurred during " + op +
                    " that caused the script to stop. See '" +
                    std::string(CONFIG.files.DEBUG_LOG_FILENAME) + "' for details.",
                CONFIG.cli.COLOR_ERROR, Weight::bold);
    // Leaves by exception so that the stack unwinds up to cli(), which returns the status. When
    // fatal is false the function returns normally and the caller can go on.
    throw ProgramExit{1};
  }
  echo_styled(std::string(CONFIG.cli.SYMBOL_WARNING) + " Error processing " + op +
                  ", continuing with next item.",
              CONFIG.cli.COLOR_WARNING);
}

}  // namespace detail

}  // namespace korvane::cli
