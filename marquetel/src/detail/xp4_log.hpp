// Internals of the XP4 logs that their tests reach: the column tables of the predictor detail
// table and of the train record log, and the MDR status cleaning.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "marquetel/text.hpp"

namespace marquetel::detail {

// Width of each predictor table column, in field order; the widths add up to 103.
inline constexpr std::array<std::pair<std::string_view, int>, 61> kXP4HeaderWidths = {{
    {"date_time", 18}, {"isl1", 1},  {"isl2", 1},  {"isl3", 1},  {"isl4", 2},  {"mdr1", 1},
    {"mdr2", 1},       {"mdr3", 1},  {"mdr4", 1},  {"mdr5", 1},  {"mdr6", 1},  {"mdr7", 1},
    {"mdr8", 1},       {"mdr9", 1},  {"mdr10", 1}, {"mdr11", 1}, {"mdr12", 2}, {"aux1", 1},
    {"aux2", 1},       {"aux3", 1},  {"aux4", 1},  {"aux5", 1},  {"aux6", 1},  {"aux7", 1},
    {"aux8", 1},       {"aux9", 1},  {"aux10", 1}, {"aux11", 1}, {"aux12", 2}, {"cwe1", 1},
    {"cwe2", 1},       {"cwe3", 1},  {"cwe4", 1},  {"cwe5", 1},  {"cwe6", 1},  {"cwe7", 1},
    {"cwe8", 1},       {"cwe9", 1},  {"cwe10", 1}, {"cwe11", 1}, {"cwe12", 2}, {"ap1", 1},
    {"ap2", 1},        {"ap3", 1},   {"ap4", 1},   {"ap5", 1},   {"ap6", 1},   {"ap7", 1},
    {"ap8", 1},        {"ap9", 1},   {"ap10", 1},  {"ap11", 1},  {"ap12", 2},  {"tk1rx", 4},
    {"tk1ph", 3},      {"tk2rx", 4}, {"tk2ph", 3}, {"tk3rx", 4}, {"tk3ph", 3}, {"tk4rx", 4},
    {"tk4ph", 3},
}};

// The predictor table's column ranges, laid end to end from position 0 in the order of
// kXP4HeaderWidths: (0, 18, date_time) first, (100, 103, tk4ph) last.
constexpr std::array<text::Column, 61> compute_xp4_col_slices() {
  std::array<text::Column, 61> out{};
  std::ptrdiff_t pos = 0;
  for (std::size_t i = 0; i < kXP4HeaderWidths.size(); ++i) {
    out[i] = {pos, pos + kXP4HeaderWidths[i].second, kXP4HeaderWidths[i].first};
    pos += kXP4HeaderWidths[i].second;
  }
  return out;
}
inline constexpr std::array<text::Column, 61> kXP4ColSlices = compute_xp4_col_slices();

// The text that marks the predictor table's header line.
inline constexpr std::string_view kXP4HeaderText =
    "Date     Time   1234 123456789012 123456789012 123456789012 123456789012 RX  PH RX  PH RX"
    "  PH RX  PH";

// The train record columns: (start, end, field name), in field order.
inline constexpr std::array<text::Column, 9> kXP4TrColSlices = {{
    {18, 23, "track"},
    {24, 40, "mdr_status"},
    {41, 44, "det_speed"},
    {45, 48, "avg_speed"},
    {49, 52, "isl_speed"},
    {53, 69, "direction"},
    {70, 76, "detect_mode"},
    {77, 83, "actual_warning_time"},
    {84, 91, "predicted_warning_time"},
}};

// An MDR status without its trailing "(<digits>)": "MDR2(02)" -> "MDR2", "MDR2 (02)" -> "MDR2 ",
// "MDR2(1)(2)" -> "MDR2(1)"; any other text is returned unchanged ("MDR2(A)").
std::string clean_mdr_status(std::string_view raw);

}  // namespace marquetel::detail
