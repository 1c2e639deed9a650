// Regex over PCRE2 with Python `re` semantics (see regex.hpp).
//
// Three compiled forms of each pattern: unanchored for search, anchored at the start for match,
// anchored at both ends for fullmatch. Anchoring at compile time keeps the JIT usable for all
// three (match-time anchoring options make PCRE2 fall back to the interpreter).

#define PCRE2_CODE_UNIT_WIDTH 8
#include "detail/regex.hpp"

#include <pcre2.h>

#include <mutex>

#include "marquetel/errors.hpp"

namespace marquetel {
namespace {

constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

// The members of the white-space class, for use inside [...].
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\x0B\\f\\r\\x1C-\\x1F\\x20\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// Rewrites Python-only escapes into PCRE2 ones: \s and \S to the explicit white-space class,
// \Z to \z. Inside a character class \s becomes the class members; \S there has no exact PCRE2
// form and keeps PCRE2's meaning (none of our patterns uses it).
std::string rewrite_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 32);
  bool in_class = false;
  std::size_t class_start = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      ++i;
      if (n == 's') {
        if (in_class) {
          out += kSpaceMembers;
        } else {
          out += '[';
          out += kSpaceMembers;
          out += ']';
        }
      } else if (n == 'S' && !in_class) {
        out += "[^";
        out += kSpaceMembers;
        out += ']';
      } else if (n == 'Z' && !in_class) {
        out += "\\z";
      } else {
        out += '\\';
        out += n;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      class_start = i + 1;
      if (class_start < p.size() && p[class_start] == '^') {
        out += '^';
        ++i;
        class_start = i + 1;
      }
      // A ']' right at the start of a class is a literal.
      if (class_start < p.size() && p[class_start] == ']') {
        out += "\\]";
        ++i;
      }
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

[[noreturn]] void throw_pcre2(const std::string& what, int code, const std::string& pattern) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  throw ValueError(what + ": " + reinterpret_cast<const char*>(buf) + " (pattern " + pattern + ")");
}

CodePtr compile(const std::string& pattern, uint32_t options) {
  struct CtxDeleter {
    void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
  };
  std::unique_ptr<pcre2_compile_context, CtxDeleter> ctx(pcre2_compile_context_create(nullptr));
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options | PCRE2_UTF | PCRE2_UCP, &err, &offset, ctx.get());
  if (code == nullptr)
    throw_pcre2("bad pattern at position " + std::to_string(offset), err, pattern);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort: the interpreter serves otherwise
  return CodePtr(code);
}

// Reused match data (the program runs on one thread per log; thread_local keeps it safe anyway).
pcre2_match_data* match_data_for(uint32_t pairs) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
  thread_local uint32_t capacity = 0;
  if (capacity < pairs) {
    capacity = pairs < 32 ? 32 : pairs;
    data.reset(pcre2_match_data_create(capacity, nullptr));
  }
  return data.get();
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  CodePtr search_code;
  CodePtr match_code;
  CodePtr full_code;
  int groups = 0;
};

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = std::string(pattern);
  uint32_t flags = 0;
  // Python's multi-line "^" also matches after a line feed that ends the subject; PCRE2's
  // does only with ALT_CIRCUMFLEX.
  if (options.multiline) flags |= PCRE2_MULTILINE | PCRE2_ALT_CIRCUMFLEX;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.verbose) flags |= PCRE2_EXTENDED;
  std::string rewritten = rewrite_pattern(pattern);
  impl_->search_code = compile(rewritten, flags);
  impl_->match_code = compile(rewritten, flags | PCRE2_ANCHORED);
  impl_->full_code = compile(rewritten, flags | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  uint32_t count = 0;
  pcre2_pattern_info(impl_->search_code.get(), PCRE2_INFO_CAPTURECOUNT, &count);
  impl_->groups = static_cast<int>(count);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

int Regex::group_count() const { return impl_->groups; }
const std::string& Regex::pattern() const { return impl_->pattern; }

int Regex::group_index(std::string_view name) const {
  std::string n(name);
  int idx = pcre2_substring_number_from_name(impl_->search_code.get(),
                                             reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return idx < 0 ? -1 : idx;
}

std::optional<Match> Regex::run(std::string_view subject, std::size_t pos, unsigned kind) const {
  // kind: 0 search, 1 match, 2 fullmatch; higher bits are extra match options.
  const pcre2_code* code = (kind & 3) == 0   ? impl_->search_code.get()
                           : (kind & 3) == 1 ? impl_->match_code.get()
                                             : impl_->full_code.get();
  uint32_t extra = kind & ~3u;
  pcre2_match_data* md = match_data_for(static_cast<uint32_t>(impl_->groups) + 1);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                       extra, md, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw_pcre2("pattern match failed", rc, impl_->pattern);
  Match m;
  m.re_ = this;
  m.subject_ = subject;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  const std::size_t n = static_cast<std::size_t>(impl_->groups) + 1;
  m.pairs_ = n;
  std::size_t* out = m.inline_.data();
  if (n > Match::kInlinePairs) {
    m.heap_.resize(2 * n);
    out = m.heap_.data();
  }
  const std::size_t set = static_cast<std::size_t>(rc);  // groups beyond rc-1 are unset
  for (std::size_t i = 0; i < n; ++i) {
    const bool taken = i < set && ov[2 * i] != PCRE2_UNSET;
    out[2 * i] = taken ? ov[2 * i] : kUnset;
    out[2 * i + 1] = taken ? ov[2 * i + 1] : kUnset;
  }
  return m;
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, 0);
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, 1);
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const { return run(subject, 0, 2); }

std::size_t Regex::for_each_match(std::string_view subject,
                                  const std::function<void(const Match&)>& on_match) const {
  std::size_t count = 0;
  std::size_t pos = 0;
  bool last_empty = false;
  while (pos <= subject.size()) {
    // After an empty match, the next one may not be empty at the same place (Python's rule).
    // The first run has checked the subject's UTF-8; later runs need not check it again.
    unsigned options = pos == 0 ? 0u : PCRE2_NO_UTF_CHECK;
    if (last_empty) options |= PCRE2_NOTEMPTY_ATSTART;
    auto m = run(subject, pos, options);
    if (!m) break;
    ++count;
    last_empty = m->start() == m->end();
    pos = m->end();
    on_match(*m);
  }
  return count;
}

std::vector<Match> Regex::finditer(std::string_view subject) const {
  std::vector<Match> out;
  for_each_match(subject, [&out](const Match& m) { out.push_back(m); });
  return out;
}

std::string_view Match::group(int i) const {
  if (!matched(i)) return {};
  const std::size_t* ov = offsets();
  std::size_t s = ov[2 * static_cast<std::size_t>(i)];
  return subject_.substr(s, ov[2 * static_cast<std::size_t>(i) + 1] - s);
}

std::string_view Match::group(std::string_view name) const { return group(re_->group_index(name)); }

std::optional<std::string_view> Match::group_opt(int i) const {
  if (!matched(i)) return std::nullopt;
  return group(i);
}

std::optional<std::string_view> Match::group_opt(std::string_view name) const {
  return group_opt(re_->group_index(name));
}

bool Match::matched(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= pairs_) return false;
  return offsets()[2 * static_cast<std::size_t>(i)] != kUnset;
}

std::size_t Match::start(int i) const {
  return matched(i) ? offsets()[2 * static_cast<std::size_t>(i)] : std::string_view::npos;
}

std::size_t Match::end(int i) const {
  return matched(i) ? offsets()[2 * static_cast<std::size_t>(i) + 1] : std::string_view::npos;
}

int Match::group_count() const { return static_cast<int>(pairs_) - 1; }

}  // namespace marquetel
