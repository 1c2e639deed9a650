// Shared body of the log-family fuzz targets: decode the input as a log file would be decoded,
// then build every given kind from the text. Errors of our own hierarchy (marquetel::Error) are
// the parsers' way of refusing bad input and are swallowed; anything else (std::out_of_range,
// std::bad_alloc, a sanitizer report, a crash) escapes to libFuzzer and is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "marquetel/errors.hpp"
#include "marquetel/log_abc.hpp"
#include "marquetel/text.hpp"

namespace korvane_fuzz {

// Silences the diagnostic logger once: zone warnings on every run would drown libFuzzer's output.
inline void quiet_diagnostics() {
  static const bool done = [] {
    marquetel::set_diagnostic_sink([](std::string_view, marquetel::LogLevel, std::string_view) {});
    return true;
  }();
  (void)done;
}

// The input as read_log_text would hand it to a parser; false when it does not decode (a file
// that does not decode never reaches a parser).
inline bool decode_input(const std::uint8_t* data, std::size_t size, std::string& text) {
  try {
    text =
        marquetel::text::decode_cp1252(std::string_view(reinterpret_cast<const char*>(data), size));
    return true;
  } catch (const marquetel::Error&) {
    return false;
  }
}

// Builds each kind from `text` and reads the values every caller reads. Only marquetel::Error is
// caught.
inline void build_all(std::string_view text, const std::vector<const marquetel::LogKind*>& kinds) {
  for (const marquetel::LogKind* kind : kinds) {
    try {
      std::unique_ptr<marquetel::Marquetel> log = kind->build(text);
      (void)log->crc();
      (void)log->checksum();
      (void)log->timezone();
    } catch (const marquetel::Error&) {
    }
  }
}

}  // namespace korvane_fuzz
