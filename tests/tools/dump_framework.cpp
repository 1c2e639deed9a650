// IxsHeaderLog: a log kind that exists only in this tool, so that the framework itself (reading,
// line splitting, the IXS header hooks, field coercion, the accessors and the JSON shapes) can be
// checked end to end through golden files before any real family is built.
//
// Its own fields:
//   "lines":  the log's lines as the base construction cuts them;
//   "rows":   one ValueRow per line "VALUE <text>": <text> as given and coerced to a double, a
//             whole number and a flag;
//   "labels": the distinct texts of the lines "LABEL <text>", as a set.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dump_common.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/record.hpp"
#include "marquetel/text.hpp"

namespace {

struct ValueRow : marquetel::Record<ValueRow> {
  static constexpr std::string_view kRecordName = "ValueRow";
  std::string text;
  std::optional<double> value;
  std::optional<std::int64_t> whole;
  std::optional<bool> flag;

  static const std::vector<marquetel::FieldDef<ValueRow>>& fields() {
    using marquetel::Conversion;
    static const std::vector<marquetel::FieldDef<ValueRow>> defs = {
        {"text", &ValueRow::text, Conversion::kNone, true},
        {"value", &ValueRow::value, Conversion::kCoercedFloat},
        {"whole", &ValueRow::whole, Conversion::kCoercedInt},
        {"flag", &ValueRow::flag, Conversion::kCoercedBool},
    };
    return defs;
  }
};

class IxsHeaderLog : public marquetel::Marquetel {
 public:
  explicit IxsHeaderLog(std::string_view text)
      : Marquetel(text, {&marquetel::ixs_crc_chk_from_lines, &marquetel::ixs_timezone_from_lines}) {
    for (std::string_view line : marquetel::text::split_lines(text)) {
      lines_.emplace_back(line);
      if (line.substr(0, 6) == "VALUE ") {
        marquetel::Value v{std::string(line.substr(6))};
        rows_.push_back(ValueRow::build({{"text", v}, {"value", v}, {"whole", v}, {"flag", v}}));
      } else if (line.substr(0, 6) == "LABEL ") {
        labels_.emplace(line.substr(6));
      }
    }
  }
  static const marquetel::LogKind& log_kind();
  const marquetel::LogKind& kind() const override;

  std::vector<std::string> lines_;
  std::vector<ValueRow> rows_;
  std::set<std::string> labels_;
};

MARQUETEL_DEFINE_KIND(IxsHeaderLog, marquetel::Marquetel)

bool dump_framework(const marquetel::Marquetel& log, marquetel_dump::Json& out) {
  const auto* ixs = dynamic_cast<const IxsHeaderLog*>(&log);
  if (ixs == nullptr) return false;
  out["lines"] = ixs->lines_;
  out["rows"] = marquetel_dump::records_json(ixs->rows_);
  out["labels"] = marquetel_dump::set_json(ixs->labels_);
  return true;
}

const bool registered =
    marquetel_dump::register_family({&IxsHeaderLog::log_kind()}, &dump_framework);

}  // namespace
