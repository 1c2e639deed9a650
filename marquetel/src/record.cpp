// Field coercion for row records and the by-name value comparison that column usage relies on.
//
// Equipment fills fixed-width columns with many forms of "no value" (blanks, runs of dots,
// "TX-OFF", a lone dash, plus signs, stars, half-written numbers). The coercions turn a raw column
// text into an optional bool / whole number / double, giving the empty value for anything that
// holds no number, so that a record field never fails on such filler.
#include "marquetel/record.hpp"

#include <array>
#include <cmath>
#include <string>

#include "marquetel/text.hpp"

namespace marquetel {
namespace {

// The Python-style type name of a value, for wrong-type messages.
std::string_view kind_name(const Value& v) {
  switch (v.index()) {
    case 0:
      return "NoneType";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "float";
    case 4:
      return "str";
    default:
      return "datetime";
  }
}

[[noreturn]] void throw_not_text(std::string_view conversion, const Value& v) {
  throw TypeError(std::string(conversion) + " expects a text, got " + std::string(kind_name(v)));
}

// Python int == float: exact, never through a lossy conversion (2**53 + 1 != 2.0**53).
bool int_equals_double(std::int64_t i, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // Every double in [-2**63, 2**63) that is whole converts to int64 exactly.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

// Numbers of any kind as (is_number, is_int, int value, double value); bool counts as 0 / 1.
struct Num {
  bool is_number = false;
  bool is_int = false;
  std::int64_t i = 0;
  double d = 0.0;
};

Num as_number(const Value& v) {
  if (auto b = std::get_if<bool>(&v)) return {true, true, *b ? 1 : 0, 0.0};
  if (auto n = std::get_if<std::int64_t>(&v)) return {true, true, *n, 0.0};
  if (auto d = std::get_if<double>(&v)) return {true, false, 0, *d};
  return {};
}

}  // namespace

bool values_equal(const Value& a, const Value& b) {
  Num na = as_number(a);
  Num nb = as_number(b);
  if (na.is_number || nb.is_number) {
    if (!na.is_number || !nb.is_number) return false;
    if (na.is_int && nb.is_int) return na.i == nb.i;
    if (!na.is_int && !nb.is_int) return na.d == nb.d;  // NaN != NaN, as wanted
    return na.is_int ? int_equals_double(na.i, nb.d) : int_equals_double(nb.i, na.d);
  }
  if (a.index() != b.index()) return false;
  if (std::holds_alternative<std::monostate>(a)) return true;
  if (auto s = std::get_if<std::string>(&a)) return *s == std::get<std::string>(b);
  const auto& ta = std::get<Timestamp>(a);
  const auto& tb = std::get<Timestamp>(b);
  // Python: a naive and an aware datetime are simply unequal (only ordering them fails).
  if (ta.is_aware() != tb.is_aware()) return false;
  return ta == tb;
}

std::optional<bool> coerce_bool(const Value& v) {
  // Only the exact texts count: " 1", "01" and a real boolean are no flag values.
  if (auto s = std::get_if<std::string>(&v)) {
    if (*s == "1") return true;
    if (*s == "0") return false;
  }
  return std::nullopt;
}

// The placeholder lists are checked after stripping; every placeholder also fails the number
// grammar, so the lists only make the intent explicit.
std::optional<std::int64_t> coerce_int(const Value& v) {
  static constexpr std::array<std::string_view, 6> kPlaceholders = {".", "..",  "...",
                                                                    "-", "+++", "TX-OFF"};
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) throw_not_text("CoercedInt", v);
  std::string_view t = text::strip(*s);
  if (t.empty()) return std::nullopt;
  for (auto p : kPlaceholders)
    if (t == p) return std::nullopt;
  // parse_int gives nullopt for a value beyond 64 bits too: such a column holds no usable number.
  if (auto n = text::parse_int(t)) return static_cast<std::int64_t>(*n);
  return std::nullopt;
}

std::optional<double> coerce_float(const Value& v) {
  static constexpr std::array<std::string_view, 4> kPlaceholders = {".", "..", "...", "TX-OFF"};
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) throw_not_text("CoercedFloat", v);
  std::string_view t = text::strip(*s);
  if (t.empty()) return std::nullopt;
  for (auto p : kPlaceholders)
    if (t == p) return std::nullopt;
  return text::parse_float(t);
}

namespace detail {

// No input value in the text: a settings record may carry secrets in its fields.
std::string type_error_message(std::string_view expected, const Value& got) {
  return "Input should be " + std::string(expected) + ", got " + std::string(kind_name(got));
}

}  // namespace detail
}  // namespace marquetel
