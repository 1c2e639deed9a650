// The error classes' out-of-line parts: the report text of ValidationError.
//
// The report reads
//   "2 validation errors for XP4PredictorRow\n"
//   "date_time\n"
//   "  Field required\n"
//   "speed\n"
//   "  Input should be a valid integer"
// one location line and one indented message line per failed field, in the order the checks
// failed; an item without a location (a whole-record check) has only its message line.
#include "marquetel/errors.hpp"

#include <utility>

namespace marquetel {
namespace {

std::string validation_report(const std::string& model,
                              const std::vector<ValidationError::Item>& items) {
  std::string out = std::to_string(items.size());
  out += items.size() == 1 ? " validation error for " : " validation errors for ";
  out += model;
  for (const auto& item : items) {
    out += '\n';
    if (!item.loc.empty()) {
      out += item.loc;
      out += '\n';
    }
    out += "  ";
    out += item.msg;
  }
  return out;
}

}  // namespace

ValidationError::ValidationError(std::string model, std::vector<Item> items)
    : ValueError(validation_report(model, items)),
      model_(std::move(model)),
      items_(std::move(items)) {}

}  // namespace marquetel
