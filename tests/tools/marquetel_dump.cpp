// marquetel_dump [--class NAME] FILE
//
// Prints one JSON object for a log file: "candidates" (the class names the log type detector gives
// for FILE, in order), then, for the first candidate or the class named by --class (built from the
// file's text), "class", "crc", "checksum", "timezone", "unrecognized_lines" and the family's own
// fields. A failure prints {"error": {"type": CLASS, "message": TEXT}} and exits with 1; a usage
// error goes to standard error with exit code 2.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "detail/kinds.hpp"
#include "dump_common.hpp"
#include "marquetel/detector.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"

namespace marquetel_dump {
namespace {

// Pairs the log kinds registered together with the function that writes their own fields. The dump
// function, not the kinds vector, decides whether a given log belongs to the family.
struct Family {
  std::vector<const marquetel::LogKind*> kinds;
  DumpFn dump;
};

// Built on the first call, so a registration that runs during another source file's static
// initialization still finds a constructed vector.
std::vector<Family>& families() {
  static std::vector<Family> all;
  return all;
}

// Flat list across families in registration order, kept beside families() so that name lookup and
// the usage text need no nested loop. Both register_family overloads must append to the two lists
// together.
std::vector<const marquetel::LogKind*>& kinds_list() {
  static std::vector<const marquetel::LogKind*> all;
  return all;
}

struct Detection {
  std::vector<const marquetel::LogKind*> kinds;
  std::optional<std::string> text;
};

// The log type detector's answer for `path`: the candidate kinds and the file's text.
Detection detect_candidates(const std::filesystem::path& path) {
  marquetel::LogIdentification found = marquetel::get_log_info(path);
  return {std::move(found.candidates), std::move(found.text)};
}

Json error_json(std::string_view type, std::string_view message) {
  Json err = Json::object();
  err["type"] = type;
  err["message"] = message;
  Json out = Json::object();
  out["error"] = std::move(err);
  return out;
}

void print(const Json& out) {
  // Invalid UTF-8 in a log would make dump() throw by default; the replace handler substitutes
  // U+FFFD instead. This matters because main also prints from its catch handlers, where nothing
  // would catch a second exception.
  std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

int usage(std::string_view problem) {
  std::cerr << "marquetel_dump: " << problem << "\nusage: marquetel_dump [--class NAME] FILE\n";
  if (!registered_kinds().empty()) {
    std::cerr << "classes:";
    for (const auto* k : registered_kinds()) std::cerr << ' ' << k->name;
    std::cerr << '\n';
  }
  return 2;
}

}  // namespace

// Kinds are appended without a duplicate check; find_kind returns the earliest entry for a
// repeated name.
bool register_family(std::initializer_list<const marquetel::LogKind*> kinds, DumpFn dump) {
  families().push_back({std::vector<const marquetel::LogKind*>(kinds), dump});
  for (const auto* k : kinds) kinds_list().push_back(k);
  return true;
}

// Looks the kinds up by family name. An unknown family returns false and leaves both lists
// untouched.
bool register_family(std::string_view family, DumpFn dump) {
  const std::vector<const marquetel::LogKind*>* kinds = marquetel::detail::family_log_kinds(family);
  if (kinds == nullptr) return false;
  families().push_back({*kinds, dump});
  for (const auto* k : *kinds) kinds_list().push_back(k);
  return true;
}

const std::vector<const marquetel::LogKind*>& registered_kinds() { return kinds_list(); }

const marquetel::LogKind* find_kind(std::string_view name) {
  for (const auto* k : kinds_list())
    if (k->name == name) return k;
  return nullptr;
}

// Writes the common fields first, then offers the log to each family in registration order until
// one returns true. If none accepts it, the output keeps just the common fields.
void dump_log(const marquetel::Marquetel& log, Json& out) {
  out["class"] = log.kind().name;
  out["crc"] = log.crc();
  out["checksum"] = log.checksum();
  out["timezone"] = log.timezone().name();
  if (const auto& lines = log.unrecognized_lines()) {
    out["unrecognized_lines"] = *lines;
  } else {
    out["unrecognized_lines"] = nullptr;
  }
  for (const Family& f : families())
    if (f.dump(log, out)) return;
}

// JSON has no literal for non-finite numbers and the library would write null, so they become
// strings: negative infinity gives "-inf", while 1.5 stays a number.
Json double_json(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

Json timestamp_json(const marquetel::Timestamp& t) { return t.isoformat(); }

Json value_json(const marquetel::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        // An empty value becomes null, which keeps it distinct from the string "nan".
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return double_json(x);
        } else if constexpr (std::is_same_v<T, marquetel::Timestamp>) {
          return timestamp_json(x);
        } else {
          return Json(x);
        }
      },
      v);
}

}  // namespace marquetel_dump

int main(int argc, char** argv) {
  using namespace marquetel_dump;
  std::optional<std::string> class_name;
  std::optional<std::filesystem::path> file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--class") {
      // The option consumes the next argument whatever it looks like, and a repeated --class
      // overrides the earlier one.
      if (i + 1 >= argc) return usage("--class needs a class name");
      class_name = argv[++i];
    } else if (!file && (arg.empty() || arg[0] != '-')) {
      file = std::filesystem::path(arg);
    } else {
      return usage("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (!file) return usage("no FILE given");
  const marquetel::LogKind* chosen = nullptr;
  if (class_name) {
    chosen = find_kind(*class_name);
    // Checked before the file is touched, so a wrong name is a usage error with exit code 2, not a
    // JSON error.
    if (chosen == nullptr) return usage("unknown class '" + *class_name + "'");
  }

  Json out = Json::object();
  try {
    // Detection runs even with --class, so "candidates" is still reported and a detection failure
    // ends the run.
    Detection found = detect_candidates(*file);
    Json names = Json::array();
    for (const auto* k : found.kinds) names.push_back(k->name);
    out["candidates"] = std::move(names);
    std::string text;
    if (chosen != nullptr) {
      text = marquetel::read_log_text(*file);
    } else if (found.kinds.empty()) {
      // No candidate is a normal result: the output holds an empty "candidates" array and the exit
      // code is 0.
      print(out);
      return 0;
    } else {
      chosen = found.kinds.front();
      // Reuses the text the detector already read; this relies on text being present whenever
      // there is a candidate.
      text = std::move(*found.text);
    }
    std::unique_ptr<marquetel::Marquetel> log = chosen->build(text);
    dump_log(*log, out);
  } catch (const marquetel::Error& e) {
    // Prints a fresh object and drops the partly filled one, so standard output carries a single
    // JSON document.
    print(error_json(e.type_name(), e.what()));
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    // The bare reason: the path in what() would tie golden files to one checkout.
    print(error_json("FileSystemError", e.code().message()));
    return 1;
  } catch (const std::exception& e) {
    print(error_json("Exception", e.what()));
    return 1;
  }
  print(out);
  return 0;
}
