// Stored forms of time stamps and site ids; see the header.
#include "korvane/db/log_data_processor.hpp"

namespace korvane::db {

marquetel::Timestamp normalize_datetime_to_naive_utc(const marquetel::Timestamp& dt) {
  return dt.is_aware() ? dt.to_naive_utc() : dt;
}

std::string create_location_id(std::string_view crc, std::string_view checksum) {
  std::string id;
  id.reserve(crc.size() + checksum.size());
  id += crc;
  id += checksum;
  return id;
}

}  // namespace korvane::db
