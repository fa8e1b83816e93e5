// Wraps PCRE2's 8-bit API so that patterns are compiled once and matches come back as byte offsets
// into the caller's text. Searching, scanning, replacing and splitting all go through search_from,
// which runs one attempt in the thread's shared match data and copies the offsets into a Match
// before returning. A Match holds only a view of its subject, so the subject must outlive it. The
// code unit width has to be defined before pcre2.h is included, because the header maps its
// generic names to the 8-bit functions from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "privacy/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "privacy/text.hpp"

namespace kavio::privacy {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// This thread's match data, with room for at least `pairs` groups. A match
// is copied out before anything else can match on the thread, so every
// pattern shares it; it saves an allocation per match.
pcre2_match_data* thread_match_data(std::uint32_t pairs) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> md;
  thread_local std::uint32_t room = 0;
  if (!md || room < pairs) {
    // Grows only when a pattern needs more: after a request for 3 the room is 16, and a later
    // request for 20 replaces the block, which ends any pointer handed out earlier.
    room = std::max<std::uint32_t>(pairs, 16);
    md.reset(pcre2_match_data_create(room, nullptr));
    if (!md) {
      room = 0;
      throw std::bad_alloc();
    }
  }
  return md.get();
}

// One match attempt; falls back to the interpreter when the JIT stack runs out.
int run_match(pcre2_code* code, std::string_view subject, std::size_t start, pcre2_match_data* md,
              std::uint32_t options) {
  auto sp = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code, sp, subject.size(), start, options, md, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, sp, subject.size(), start, options | PCRE2_NO_JIT, md, nullptr);
  // No match is an ordinary negative result for the caller; every other error, such as a subject
  // that fails the UTF-8 check, throws.
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) throw std::runtime_error("pattern match failed");
  return rc;
}

}  // namespace

// An unset group and a group that matched nothing both give an empty view; has() tells them apart.
std::string_view Match::str(std::size_t g) const {
  if (!has(g)) return {};
  return subject.substr(groups[g].first, groups[g].second - groups[g].first);
}

bool Match::has(std::size_t g) const {
  return g < groups.size() && groups[g].first != std::string_view::npos;
}

Regex::Regex(std::string_view pattern, std::uint32_t flags) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  // "$" means the end of the subject unless the pattern asks otherwise, so
  // an anchored shape never accepts a trailing line break.
  if (!(flags & DollarBeforeNewline)) options |= PCRE2_DOLLAR_ENDONLY;
  if (flags & Caseless) options |= PCRE2_CASELESS;
  if (flags & Multiline) options |= PCRE2_MULTILINE;
  if (flags & DotAll) options |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &err, &off, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument(std::string("pattern refused: ") + reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);   // without JIT the interpreter serves
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  code_ = code;
  // Group 0, the whole match, is not in PCRE2's count, so "(a)(b)" gives 3.
  groups_ = captures + 1;
}

Regex::Regex(Regex&& o) noexcept : code_(o.code_), groups_(o.groups_) { o.code_ = nullptr; }
Regex& Regex::operator=(Regex&& o) noexcept {
  if (this != &o) {
    if (code_) pcre2_code_free(as_code(code_));
    code_ = o.code_;
    groups_ = o.groups_;
    // Ownership moves with the pointer; without the null both objects would free the same code.
    o.code_ = nullptr;
  }
  return *this;
}
Regex::~Regex() {
  if (code_) pcre2_code_free(as_code(code_));
}

bool Regex::search(std::string_view subject, Match& m, std::size_t start) const {
  return search_from(subject, m, start, false);
}

// A start equal to the size is allowed, since an empty match can sit at the very end. When there
// is no match, m keeps its earlier contents.
bool Regex::search_from(std::string_view subject, Match& m, std::size_t start, bool checked) const {
  if (start > subject.size()) return false;
  pcre2_match_data* md = thread_match_data(groups_);
  int rc = run_match(as_code(code_), subject, start, md, checked ? PCRE2_NO_UTF_CHECK : 0);
  if (rc < 0) return false;
  const std::uint32_t n = groups_;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  m.subject = subject;
  m.groups.assign(n, {std::string_view::npos, std::string_view::npos});
  // Walks the pattern's groups, not the returned count: for "(a)|(b)" on "a" PCRE2 returns 2, yet
  // group 2 must still be recorded as unset.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = {ov[2 * i], ov[2 * i + 1]};
  }
  return true;
}

bool Regex::search(std::string_view subject, std::size_t start) const {
  Match m;
  return search(subject, m, start);
}

bool Regex::search_valid(std::string_view subject, Match& m, std::size_t start) const {
  return search_from(subject, m, start, true);
}

bool Regex::search_valid(std::string_view subject, std::size_t start) const {
  Match m;
  return search_from(subject, m, start, true);
}

void Regex::scan(std::string_view subject, const std::function<void(const Match&)>& fn) const {
  std::size_t pos = 0;    // where the next search starts
  Match m;
  bool checked = false;   // the subject's UTF-8 is validated by the first search only
  while (pos <= subject.size() && search_from(subject, m, pos, checked)) {
    checked = true;
    fn(m);
    if (m.end() == m.start()) {
      // An empty match: step over one character so the loop moves on.
      if (m.end() >= subject.size()) break;
      // The next start must be a character boundary, as later searches skip the UTF-8 check. After
      // an empty match at 0 in "é" (two bytes), next goes from 1 to 2.
      std::size_t next = m.end() + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      pos = next;
    } else {
      pos = m.end();
    }
  }
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;   // subject copied up to here
  scan(subject, [&](const Match& m) {
    out.append(subject.substr(copied, m.start() - copied));
    out += fn(m);
    copied = m.end();
  });
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view literal) const {
  std::string lit(literal);
  return replace(subject, [&lit](const Match&) { return lit; });
}

// The text after the last match is always added, so "a,b," split on a comma gives "a", "b" and "",
// and an empty subject gives one empty piece. Empty matches do not cut.
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t pos = 0, piece = 0;
  Match m;
  bool checked = false;
  while (pos < subject.size() && search_from(subject, m, pos, checked)) {
    checked = true;
    if (m.end() == m.start()) {
      pos = m.end() + 1;
      continue;
    }
    out.emplace_back(subject.substr(piece, m.start() - piece));
    piece = pos = m.end();
  }
  out.emplace_back(subject.substr(piece));
  return out;
}

std::string regex_literal(std::string_view text) {
  std::string out;
  for (char32_t cp : decode(text)) {
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
      out.push_back(static_cast<char>(cp));
    } else {
      char buf[16];
      // The braces end the hex number, so a digit that follows stays separate: ".5" becomes
      // "\x{2E}5".
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  return out;
}

}  // namespace kavio::privacy
