// The pieces of the loads' statements, and their numbering into a statement of one transport.
#include "db/span_sql.hpp"

namespace korvane::db::detail {

std::vector<Value> SpanStatement::values(const std::string& loc_ip, const std::string& loc_id,
                                         const marquetel::Timestamp& min_dt,
                                         const marquetel::Timestamp& max_dt) const {
  std::vector<Value> out;
  out.reserve(params.size());
  // One value goes out per entry, so a role listed twice is bound twice and the values line up
  // with the placeholders.
  for (const SpanParam p : params) {
    switch (p) {
      case SpanParam::kLocIp:
        out.emplace_back(loc_ip);
        break;
      case SpanParam::kLocId:
        out.emplace_back(loc_id);
        break;
      case SpanParam::kMinDt:
        out.emplace_back(min_dt);
        break;
      case SpanParam::kMaxDt:
        out.emplace_back(max_dt);
        break;
    }
  }
  return out;
}

SpanSql SpanSql::param(SpanParam p) {
  SpanSql out;
  out.params_.push_back(p);
  // The default texts_ already holds the empty text before the parameter; this adds the one after
  // it.
  out.texts_.emplace_back();
  return out;
}

SpanSql& SpanSql::operator+=(const SpanSql& tail) {
  if (&tail == this) return *this += SpanSql(tail);  // the ranges below must not be our own
  // The text after our last parameter and the text before tail's first become one, which keeps
  // texts_ one longer than params_.
  texts_.back() += tail.texts_.front();
  texts_.insert(texts_.end(), tail.texts_.begin() + 1, tail.texts_.end());
  params_.insert(params_.end(), tail.params_.begin(), tail.params_.end());
  return *this;
}

SpanStatement SpanSql::statement(const Dialect& dialect, PlaceholderFn placeholder) const {
  SpanStatement out{texts_.front(), params_};
  // Parameter i stands between texts i and i + 1. With "$" placeholders and two site parameters,
  // the texts "a = ", " AND b = " and "" give "a = $1 AND b = $2".
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const std::string ph = placeholder(static_cast<int>(i + 1));
    const bool time = params_[i] == SpanParam::kMinDt || params_[i] == SpanParam::kMaxDt;
    out.sql += time ? dialect.timestamp_operand(ph) : ph;
    out.sql += texts_[i + 1];
  }
  return out;
}

}  // namespace korvane::db::detail
