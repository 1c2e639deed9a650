// Text that goes into log lines and messages: file names and other outside bytes are made valid
// UTF-8 first, so a badly named file can never break a log file or the console.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a valid one (overlong
// forms, surrogates and values past U+10FFFF included). Requires: i < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// A path as it is shown in messages: valid UTF-8, control characters written as \xNN.
std::string path_for_message(const std::filesystem::path& path);

}  // namespace korvane
