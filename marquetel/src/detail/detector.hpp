// Internals of the log type detector that its tests reach: the HXP-3 tables.
#pragma once

#include <utility>
#include <vector>

#include "detail/regex.hpp"
#include "marquetel/log_abc.hpp"

namespace marquetel::detail {

// The identifier table (kind, pattern searched in the header), in order of trial.
const std::vector<std::pair<const LogKind*, const Regex*>>& LOG_IDENTIFIERS();
// The HXP-3 platform mark, searched in the header.
const Regex& HXP3_PLATFORM_RE();
// The HXP-3 section table (kind, title pattern), in order of trial. Each pattern must match a
// whole LF-separated segment of the text: the title alone on its line, white space around it.
const std::vector<std::pair<const LogKind*, const Regex*>>& HXP3_SECTION_IDENTIFIERS();
}  // namespace marquetel::detail
