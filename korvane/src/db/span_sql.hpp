// The statements of the loads are written as SQL with their parameters in place: the text and the
// list of what is bound cannot disagree, because a parameter's placeholder is made from where it
// stands in the text. A load binds the same few values everywhere (its site and its span), so a
// parameter is named by that role, and the values are filled in per load.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/db/database.hpp"
#include "marquetel/time.hpp"

namespace korvane::db::detail {

// What a load's statement takes as a parameter: the site, and the earliest and the latest
// instant of the span it reads or changes.
enum class SpanParam : std::uint8_t { kLocIp, kLocId, kMinDt, kMaxDt };

// A statement's text for one dialect and transport, and its parameters in the order the text
// takes them (a positional "?" cannot be named twice, so a value used twice is listed twice).
struct SpanStatement {
  std::string sql;
  std::vector<SpanParam> params;

  // The values of `params`, in their order.
  std::vector<Value> values(const std::string& loc_ip, const std::string& loc_id,
                            const marquetel::Timestamp& min_dt,
                            const marquetel::Timestamp& max_dt) const;

  friend bool operator==(const SpanStatement& s, std::string_view text) { return s.sql == text; }
  friend std::ostream& operator<<(std::ostream& out, const SpanStatement& s) {
    return out << s.sql;
  }
};

// A piece of a statement: text with parameters standing in it, not yet numbered. Pieces are
// values joined with +, in any grouping and evaluated in any order; the placeholders are numbered
// only when the whole is made a statement, from the first parameter of its text to the last, so a
// piece used twice (the span of a subquery and of the query around it) gets its own numbers each
// time. Several statements joined into one text are numbered as one in the same way.
class SpanSql {
 public:
  SpanSql() = default;
  // Text without parameters, converted where a piece is expected so that text and pieces join
  // with +. Requires text that holds no placeholder of its own.
  SpanSql(std::string text) : texts_{std::move(text)} {}
  SpanSql(const char* text) : texts_{text} {}

  // The parameter `p` alone. A time (kMinDt, kMaxDt) stands where a stored timestamp column is
  // compared with it, and is written as the dialect compares one (Dialect::timestamp_operand).
  static SpanSql param(SpanParam p);

  SpanSql& operator+=(const SpanSql& tail);
  friend SpanSql operator+(SpanSql head, const SpanSql& tail) { return head += tail; }

  // The statement in `dialect`'s terms with `placeholder`'s placeholders ("$1", "$2", ... or
  // "?"), numbered in the order the parameters stand in the text, and its parameter list.
  SpanStatement statement(const Dialect& dialect, PlaceholderFn placeholder) const;

 private:
  // The text before each parameter, then the text after the last one: always one more than
  // params_.
  std::vector<std::string> texts_{std::string()};
  std::vector<SpanParam> params_;
};

}  // namespace korvane::db::detail
