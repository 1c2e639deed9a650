// Row records: typed structs whose fields are also reachable by name.
//
// A row record type R derives from Record<R>, holds its fields as ordinary members (std::optional
// for fields that may be empty) with their defaults as member initialisers, and declares
//   static constexpr std::string_view kRecordName = "XP4PredictorRow";
//   static const std::vector<FieldDef<R>>& fields();   // declaration order
// Record<R> then gives field_names(), get(name), to_mapping(), copy_with() and the checked
// constructor build(): every given value goes through its field's conversion and checks, and all
// failures are reported together in one ValidationError; an omitted field keeps its default
// without conversion or check; a name that is no field is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "marquetel/errors.hpp"
#include "marquetel/time.hpp"

namespace marquetel {

// A field's value read by name: empty (std::monostate, Python's None), a boolean, a whole number,
// a double, a text or a timestamp.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Timestamp>;

// Python ==: numbers compare by value across kinds (1 == 1.0, true == 1), NaN differs from
// everything including itself, empty equals only empty, texts and timestamps by value.
bool values_equal(const Value& a, const Value& b);

// Field values given by name to a checked constructor or to copy_with.
using FieldInputs = std::vector<std::pair<std::string_view, Value>>;

// Conversions run on a given value before the field's type check.
//   coerce_bool:  exactly "1" -> true, exactly "0" -> false, anything else (any kind) -> empty.
//   coerce_int:   text: stripped; "", ".", "..", "...", "-", "+++", "TX-OFF" -> empty; a
//                 whole-number text -> its value (empty when it does not fit 64 bits); else empty.
//                 Empty stays empty. Any other kind of value: TypeError.
//   coerce_float: text: stripped; "", ".", "..", "...", "TX-OFF" -> empty; a decimal text -> the
//                 nearest double; else empty. Empty stays empty. Any other kind: TypeError.
std::optional<bool> coerce_bool(const Value& v);
std::optional<std::int64_t> coerce_int(const Value& v);
std::optional<double> coerce_float(const Value& v);

enum class Conversion { kNone, kCoercedBool, kCoercedInt, kCoercedFloat };

template <class R>
using MemberPtr = std::variant<std::string R::*, std::optional<std::string> R::*, std::int64_t R::*,
                               std::optional<std::int64_t> R::*, double R::*,
                               std::optional<double> R::*, bool R::*, std::optional<bool> R::*,
                               Timestamp R::*, std::optional<Timestamp> R::*>;

template <class R>
struct FieldDef {
  std::string_view name;
  MemberPtr<R> member;
  Conversion conversion = Conversion::kNone;
  bool required = false;  // must be given to build()
  // A further check of the converted value; returns "" when it passes, else the message.
  std::string (*check)(const Value&) = nullptr;
};

namespace detail {
// Stores `v` into the member after the type check; returns "" or the type error message.
template <class R>
std::string assign_checked(R& row, const MemberPtr<R>& member, Value v, bool check_type);
template <class R>
Value read_member(const R& row, const MemberPtr<R>& member);
}  // namespace detail

template <class R>
class Record {
 public:
  // The field names, in declaration order.
  static std::vector<std::string_view> field_names() {
    std::vector<std::string_view> names;
    for (const auto& f : R::fields()) names.push_back(f.name);
    return names;
  }

  // The value of the field `name`. Throws ValueError when R has no such field.
  Value get(std::string_view name) const {
    for (const auto& f : R::fields())
      if (f.name == name) return detail::read_member(self(), f.member);
    throw ValueError(std::string(R::kRecordName) + " has no field '" + std::string(name) + "'");
  }

  // Every field and its value, in declaration order.
  std::vector<std::pair<std::string_view, Value>> to_mapping() const {
    std::vector<std::pair<std::string_view, Value>> out;
    out.reserve(R::fields().size());
    for (const auto& f : R::fields())
      out.emplace_back(f.name, detail::read_member(self(), f.member));
    return out;
  }

  // A copy in which the named fields take the given values, without conversion or check (a value
  // of a kind the member cannot hold is still a TypeError). Unknown names are ignored.
  R copy_with(const FieldInputs& values) const {
    R copy = self();
    for (const auto& [name, value] : values)
      for (const auto& f : R::fields())
        if (f.name == name) {
          std::string err = detail::assign_checked(copy, f.member, value, true);
          if (!err.empty()) throw TypeError(std::string(name) + ": " + err);
        }
    return copy;
  }

  // The checked constructor (see the file comment). Throws ValidationError listing every failed
  // field, or TypeError when a coerced int/float field is given something other than text.
  static R build(const FieldInputs& inputs) {
    R row{};
    std::vector<ValidationError::Item> errors;
    const auto& defs = R::fields();
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const FieldDef<R>& f = defs[i];
      const Value* given = nullptr;
      // Callers usually pass the fields in declaration order: try the same position first.
      if (i < inputs.size() && inputs[i].first == f.name) {
        given = &inputs[i].second;
      } else {
        for (const auto& in : inputs)
          if (in.first == f.name) {
            given = &in.second;
            break;
          }
      }
      if (given == nullptr) {
        if (f.required) errors.push_back({std::string(f.name), "Field required"});
        continue;
      }
      Value v = convert(f.conversion, *given);
      if (f.check != nullptr) {
        std::string msg = f.check(v);
        if (!msg.empty()) {
          errors.push_back({std::string(f.name), std::move(msg)});
          continue;
        }
      }
      std::string err = detail::assign_checked(row, f.member, std::move(v), true);
      if (!err.empty()) errors.push_back({std::string(f.name), std::move(err)});
    }
    if (!errors.empty()) throw ValidationError(std::string(R::kRecordName), std::move(errors));
    return row;
  }

 private:
  const R& self() const { return static_cast<const R&>(*this); }
  static Value convert(Conversion c, const Value& v) {
    switch (c) {
      case Conversion::kNone:
        return v;
      case Conversion::kCoercedBool:
        if (auto b = coerce_bool(v)) return *b;
        return std::monostate{};
      case Conversion::kCoercedInt:
        if (auto n = coerce_int(v)) return *n;
        return std::monostate{};
      case Conversion::kCoercedFloat:
        if (auto d = coerce_float(v)) return *d;
        return std::monostate{};
    }
    return v;
  }
};

// Splits the fields of R into (used, unused) over `rows`: "date_time" and the names of
// `always_used` are always used (they need not be fields); another field is used when it holds at
// least two different non-empty values (values_equal), unused otherwise. Reads each row only for
// the fields still undecided.
template <class R>
std::pair<std::set<std::string>, std::set<std::string>> compute_used_unused(
    const std::vector<R>& rows, const std::set<std::string>& always_used = {}) {
  std::set<std::string> used(always_used.begin(), always_used.end());
  used.insert("date_time");
  struct Open {
    std::string_view name;
    const MemberPtr<R>* member;
    std::optional<Value> first;
    bool confirmed = false;
  };
  std::vector<Open> open;
  for (const auto& f : R::fields())
    if (!used.count(std::string(f.name))) open.push_back({f.name, &f.member, std::nullopt, false});
  std::size_t undecided = open.size();
  for (const R& row : rows) {
    if (undecided == 0) break;
    for (Open& o : open) {
      if (o.confirmed) continue;
      Value v = detail::read_member(row, *o.member);
      if (std::holds_alternative<std::monostate>(v)) continue;
      if (!o.first) {
        o.first = std::move(v);
      } else if (!values_equal(v, *o.first)) {
        o.confirmed = true;
        --undecided;
      }
    }
  }
  std::set<std::string> unused;
  for (const Open& o : open) (o.confirmed ? used : unused).insert(std::string(o.name));
  return {std::move(used), std::move(unused)};
}

// ---- implementation details ------------------------------------------------------------------

namespace detail {

template <class T>
struct Member;  // storage type -> how to read and store a Value

std::string type_error_message(std::string_view expected, const Value& got);

template <class R>
Value read_member(const R& row, const MemberPtr<R>& member) {
  return std::visit(
      [&](auto ptr) -> Value {
        const auto& field = row.*ptr;
        using F = std::decay_t<decltype(field)>;
        if constexpr (requires { field.has_value(); }) {
          if (!field.has_value()) return std::monostate{};
          return Value(*field);
        } else {
          (void)sizeof(F);
          return Value(field);
        }
      },
      member);
}

template <class T>
bool value_to(const Value& v, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    if (auto d = std::get_if<double>(&v)) return out = *d, true;
    if (auto n = std::get_if<std::int64_t>(&v)) return out = static_cast<double>(*n), true;
    return false;
  } else {
    if (auto p = std::get_if<T>(&v)) return out = *p, true;
    return false;
  }
}

template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, std::string>)
    return "a valid string";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "a valid integer";
  else if constexpr (std::is_same_v<T, double>)
    return "a valid number";
  else if constexpr (std::is_same_v<T, bool>)
    return "a valid boolean";
  else
    return "a valid datetime";
}

template <class R>
std::string assign_checked(R& row, const MemberPtr<R>& member, Value v, bool /*check_type*/) {
  return std::visit(
      [&](auto ptr) -> std::string {
        auto& field = row.*ptr;
        using F = std::decay_t<decltype(field)>;
        if constexpr (requires { field.has_value(); }) {
          using T = typename F::value_type;
          if (std::holds_alternative<std::monostate>(v)) {
            field.reset();
            return {};
          }
          T tmp{};
          if (!value_to(v, tmp)) return type_error_message(expected_name<T>(), v);
          field = std::move(tmp);
          return {};
        } else {
          if (!value_to(v, field)) return type_error_message(expected_name<F>(), v);
          return {};
        }
      },
      member);
}

}  // namespace detail
}  // namespace marquetel
