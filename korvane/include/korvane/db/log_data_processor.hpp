// The stored forms of a log's time stamps and of its site: pure functions that both database
// workers apply to every row they build or compare. No database access here.
#pragma once

#include <string>
#include <string_view>

#include "marquetel/time.hpp"

namespace korvane::db {

// The same instant as a naive UTC timestamp, microseconds kept. A naive `dt` is taken to be UTC
// already and comes back unchanged; an aware one is converted with the offset its zone has at
// that wall-clock time (the offset before a transition for skipped and repeated times).
// Never throws.
marquetel::Timestamp normalize_datetime_to_naive_utc(const marquetel::Timestamp& dt);

// The location id of a log: `crc` immediately followed by `checksum`, unchanged (no trimming, no
// change of case, no padding and no length check).
std::string create_location_id(std::string_view crc, std::string_view checksum);

}  // namespace korvane::db
