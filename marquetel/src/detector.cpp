// The log type detector. The patterns are this module's own copies: a kind's parser may read its
// lines more loosely or more strictly than the detector recognises them.

#include "marquetel/detector.hpp"

#include "detail/detector.hpp"
#include "marquetel/equip_data_log.hpp"
#include "marquetel/errors.hpp"
#include "marquetel/gcp_log.hpp"
#include "marquetel/hxp3_log.hpp"
#include "marquetel/text.hpp"
#include "marquetel/xp4_log.hpp"

namespace marquetel {
namespace {

constexpr std::size_t kHeaderLines = 150;

struct Entry {
  const LogKind* kind;
  Regex pattern;
};

const std::vector<Entry>& identifier_entries() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> e;
    auto add = [&e](const LogKind& kind, std::string_view pattern) {
      e.push_back(Entry{&kind, Regex(pattern)});
    };
#ifndef MARQUETEL_WITHOUT_XP4_LOG
    add(XP4SystemEventLog::log_kind(),
        R"(Crossing System Event Log\s{16}[0-9]{2}-[0-9]{2}-[0-9]{2}\s{4}[0-9:]{8})");
    add(XP4TrainDataLog::log_kind(),
        R"(Train Data Log\s{16}[0-9]{2}-[0-9]{2}-[0-9]{2}\s{4}[0-9:]{8})");
    add(XP4TrainRecordLog::log_kind(),
        R"(Train Record Log\s{16}[0-9]{2}-[0-9]{2}-[0-9]{2}\s{4}[0-9:]{8})");
#endif
#ifndef MARQUETEL_WITHOUT_GCP_LOG
    add(GCPEventLog::log_kind(),
        R"(CRC\s+Date/Time\s+Equipment\s+Sitename\s+Card/Slot\s+Type\s+Entry Text)");
    add(GCPTrainHistoryLog::log_kind(), R"(Train History Log \(All Moves\))");
    add(GCPTrainMoveLog::log_kind(), R"(Train Move History Report \(All Moves\))");
#endif
#ifndef MARQUETEL_WITHOUT_EQUIP_DATA_LOG
    add(IXSVPM3DataLog::log_kind(),
        "\nData Log                [0-9]{2}-[0-9]{2}-[0-9]{2}    [0-9:]{8}");
    add(VHLCDataLog::log_kind(), "\n[0-9:]{8} [0-9]{2}[A-Z]{3}[0-9]{2}");
    add(MLKIIDataLog::log_kind(), "\n[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}[0-9:\\.]{8} [AP]M");
    add(XVPIDataLog::log_kind(), "\n ?[0-9]{1,2}/[0-9]{2}/[0-9]{4}  ?[0-9:]{7,8}");
    add(XVPIMMSLog::log_kind(), "\n ?[0-9]{1,2}/[0-9]{1,2}/[0-9]{2} [0-9:]{8}.[0-9]{3}");
    add(IXSVPM2GDALog::log_kind(), R"(Application CRC= [0-9A-F]{4}\s+Checksum= [0-9A-F]{4})");
    add(MicroAideCWR72B::log_kind(),
        "\n[0-9:.]{8}[.][0-9]{2}\\s{2}[0-9/]{8}\\s{2}.{20}\\s{2}[a-zA-Z0-9_. -]{8}\\s{2}"
        "[a-zA-Z0-9_. -]{8}\\s{2}[ADLSTV][0-9]{2}");
#endif
#ifndef MARQUETEL_WITHOUT_GCP_LOG
    add(GCPStatLog::log_kind(), R"(^[0-9A-Fa-f]{3}\s+\d{2}[A-Z]{3}\d{2}\s+\d{2}:\d{2}:\d{2}\.\d)");
#endif
    return e;
  }();
  return entries;
}

// The HXP-3 section titles. A title counts on a line of its own, white space around it allowed.
// Each LF-separated segment is matched whole: the same answer as a multi-line search for
// "^\s*TITLE\s*$", without its quadratic cost on long runs of blank lines.
struct Section {
  const LogKind* kind;
  std::string_view needle;  // cheap pre-test before the pattern
  Regex segment_pattern;
};

const std::vector<Section>& section_entries() {
  static const std::vector<Section> sections = [] {
    std::vector<Section> s;
#ifndef MARQUETEL_WITHOUT_HXP3_LOG
    s.push_back(Section{&HXP3TrainRecordLog::log_kind(), "Train Record Log",
                        Regex(R"(\s*Train Record Log\s*)")});
    s.push_back(Section{&HXP3SystemEventLog::log_kind(), "System Event Log",
                        Regex(R"(\s*System Event Log\s*)")});
    s.push_back(Section{&HXP3TrainDataLog::log_kind(), " - Train Data Log",
                        Regex(R"(\s*Track #\d+ - Train Data Log\s*)")});
#endif
    return s;
  }();
  return sections;
}

bool section_present(const Section& section, std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view segment = text.substr(start, end - start);
    if (segment.find(section.needle) != std::string_view::npos &&
        section.segment_pattern.fullmatch(segment))
      return true;
    if (end == text.size()) break;
    start = end + 1;
  }
  return false;
}

// The first kHeaderLines lines, joined with LF. Only the text up to the kHeaderLines-th LF is cut
// into lines: every LF is a break, so those lines all lie inside that prefix, and a long log is
// not split whole just to keep its first lines.
std::string header_of(std::string_view text) {
  std::size_t cut = 0;
  for (std::size_t n = 0; n < kHeaderLines && cut != std::string_view::npos; ++n) {
    std::size_t lf = text.find('\n', cut);
    cut = lf == std::string_view::npos ? lf : lf + 1;
  }
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<std::string_view> lines = text::split_lines(text);
  if (lines.size() > kHeaderLines) lines.resize(kHeaderLines);
  std::string header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) header.push_back('\n');
    header.append(lines[i]);
  }
  return header;
}

}  // namespace

const std::vector<std::pair<const LogKind*, const Regex*>>& detail::LOG_IDENTIFIERS() {
  static const std::vector<std::pair<const LogKind*, const Regex*>> table = [] {
    std::vector<std::pair<const LogKind*, const Regex*>> t;
    for (const Entry& e : identifier_entries()) t.emplace_back(e.kind, &e.pattern);
    return t;
  }();
  return table;
}

namespace detail {

const Regex& HXP3_PLATFORM_RE() {
  static const Regex platform("Harmon Crossing Processor, HXP-3");
  return platform;
}

const std::vector<std::pair<const LogKind*, const Regex*>>& HXP3_SECTION_IDENTIFIERS() {
  static const std::vector<std::pair<const LogKind*, const Regex*>> table = [] {
    std::vector<std::pair<const LogKind*, const Regex*>> t;
    for (const Section& s : section_entries()) t.emplace_back(s.kind, &s.segment_pattern);
    return t;
  }();
  return table;
}

}  // namespace detail

std::vector<const LogKind*> identify_log_text(std::string_view text) {
  const std::string header = header_of(text);
  for (const Entry& e : identifier_entries())
    if (e.pattern.search(header)) return {e.kind};
  std::vector<const LogKind*> found;
  if (!detail::HXP3_PLATFORM_RE().search(header)) return found;
  for (const Section& s : section_entries())
    if (section_present(s, text)) found.push_back(s.kind);
  return found;
}

LogIdentification get_log_info(const std::filesystem::path& log_path) {
  if (!has_valid_log_extension(log_path)) throw InvalidFileTypeError();
  std::string text = read_log_text(log_path);
  LogIdentification result;
  result.candidates = identify_log_text(text);
  if (!result.candidates.empty()) result.text = std::move(text);
  return result;
}

}  // namespace marquetel
