// Shared parts of marquetel_dump, the golden-test tool that prints a parsed log as JSON.
//
// Each log family adds itself from its own file tests/tools/dump_<family>.cpp with a static
// registrar, naming the family (its kinds, for --class NAME, come from the library's list of
// kinds) and a function that writes the family's own fields:
//
//   bool dump_xp4(const marquetel::Marquetel& log, nlohmann::ordered_json& out);
//   static const bool registered = marquetel_dump::register_family("xp4_log", &dump_xp4);
//
// A dump function returns false when the object is none of its family's (the tool then tries the
// next family); it appends its fields to `out` after the common ones. The helpers below give every
// family the same JSON shapes: empty values as null, timestamps in ISO form, records as objects
// in field order, sets as sorted lists, non-finite doubles as "inf" / "-inf" / "nan".
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "marquetel/log_abc.hpp"
#include "marquetel/record.hpp"
#include "marquetel/time.hpp"

namespace marquetel_dump {

using Json = nlohmann::ordered_json;
using DumpFn = bool (*)(const marquetel::Marquetel& log, Json& out);

// Adds a family. Always returns true (its value only serves the static registrar).
bool register_family(std::initializer_list<const marquetel::LogKind*> kinds, DumpFn dump);
// The same for a family of the library, by its source name ("xp4_log").
bool register_family(std::string_view family, DumpFn dump);

// Every registered concrete kind, in registration order.
const std::vector<const marquetel::LogKind*>& registered_kinds();
// The registered kind called `name`, or nullptr.
const marquetel::LogKind* find_kind(std::string_view name);

// Writes the common fields (class, crc, checksum, timezone, unrecognized_lines) and then the
// fields of the first family whose dump function handles `log`.
void dump_log(const marquetel::Marquetel& log, Json& out);

// A double: finite ones as JSON numbers (shortest form that reads back the same), the others as
// the strings "inf", "-inf", "nan".
Json double_json(double d);
Json timestamp_json(const marquetel::Timestamp& t);
// null, bool, integer, double_json, string or timestamp_json.
Json value_json(const marquetel::Value& v);

template <class T>
Json optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, double>) {
    return double_json(*v);
  } else if constexpr (std::is_same_v<T, marquetel::Timestamp>) {
    return timestamp_json(*v);
  } else {
    return Json(*v);
  }
}

// A record as an object with every field in declaration order.
template <class R>
Json record_json(const marquetel::Record<R>& row) {
  Json obj = Json::object();
  for (const auto& [name, value] : row.to_mapping()) obj[std::string(name)] = value_json(value);
  return obj;
}

template <class R>
Json records_json(const std::vector<R>& rows) {
  Json list = Json::array();
  for (const R& row : rows) list.push_back(record_json(row));
  return list;
}

// A set as a sorted list (std::set is already ordered).
template <class T>
Json set_json(const std::set<T>& values) {
  Json list = Json::array();
  for (const T& v : values) list.push_back(v);
  return list;
}

}  // namespace marquetel_dump
