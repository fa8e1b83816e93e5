/*
 * Finds clock and date wording in text with regular expressions and turns it into minutes of the
 * day. A clock is read in two steps: a loose pattern finds candidates, then an anchored grammar
 * accepts each one or rejects it as ambiguous. dated_clock works line by line, joining the date
 * reader with explicit_clocks, so an unreadable clock beside the wanted date ends the search
 * without an answer. unique_local_instant stands apart and uses the time zone library to turn a
 * date and a minute into a UTC instant. The compiled patterns are function-local statics, built on
 * first use.
 */
#include "temporal_evidence/temporal_evidence.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <string>
#include <vector>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"

namespace kavio::temporal_evidence {

using privacy::Match;
using privacy::Regex;

// Order matters: the am/pm form comes before plain HH:MM, or "5:30 pm" would match as "5:30" and
// lose its half of the day. The digit lookbehinds stop "24:00" from matching as "4:00". The first
// form ends in a lookahead because \b after the dot of "p.m." would demand a word character next.
const char* const TIME_IN_WORDS =
    "(?<!\\d)(?:[01]?\\d|2[0-3])(?::[0-5]\\d)?\\s*(?:a\\.m\\.|p\\.m\\.|am|pm)(?![\\p{L}\\p{N}_])"
    "|(?<!\\d)(?:[01]?\\d|2[0-3]):[0-5]\\d(?!\\d)"
    "|\\bat\\s+(?:[01]?\\d|2[0-3])\\s*(?:o['\u2019]?clock|uhr)\\b"
    "|\\bum\\s+(?:[01]?\\d|2[0-3])(?::[0-5]\\d)?\\s*uhr\\b"
    "|\\b(?:noon|midday|midnight)\\b";

namespace {

const Regex& temporal_clock_re() {
  static const Regex re(TIME_IN_WORDS, Regex::Caseless);
  return re;
}

// The grammar one matched clock must read as, once lower-cased and stripped of dots.
const Regex& temporal_clock_grammar() {
  static const Regex re(
      "^(?:(?:at|um)\\s+)?(\\d{1,2})(?::(\\d{2}))?(?:\\s*(am|pm))?(?:\\s*(o['\u2019]?clock|uhr))?$");
  return re;
}

const char* const TEMPORAL_MONTHS =
    "(january|januar|february|februar|march|m\u00e4rz|april|may|mai|june|juni|july|juli|august|september|"
    "october|oktober|november|december|dezember)";

// Groups 1 and 2 hold month then day, 3 and 4 day then month, 5 the optional year. The closing \b
// keeps "May 2026" from being read as 20 May.
const Regex& temporal_date_re() {
  static const Regex re = [] {
    std::string pattern = "\\b(?:";
    pattern += TEMPORAL_MONTHS;
    pattern += "\\s+(\\d{1,2})(?:st|nd|rd|th)?|(\\d{1,2})(?:st|nd|rd|th|\\.)?\\s+(?:of\\s+)?";
    pattern += TEMPORAL_MONTHS;
    pattern += ")(?:,?\\s+(20\\d\\d))?\\b";
    return Regex(pattern, Regex::Caseless);
  }();
  return re;
}

const Regex& temporal_zone_re() {
  static const Regex re("\\b(?:UTC|GMT|CET|CEST|EST|PST)\\b|[+-]\\d{2}:\\d{2}");
  return re;
}

// Each spelling in TEMPORAL_MONTHS needs an entry here. One that is missing gives 0, which no
// valid date has as its month.
unsigned temporal_month_number(std::string_view word) {
  const std::string w = privacy::casefold(word);
  static const std::vector<std::pair<const char*, unsigned>> names = {
      {"january", 1},  {"januar", 1},    {"february", 2}, {"februar", 2}, {"march", 3},     {"m\u00e4rz", 3},
      {"april", 4},    {"may", 5},       {"mai", 5},      {"june", 6},    {"juni", 6},      {"july", 7},
      {"juli", 7},     {"august", 8},    {"september", 9}, {"october", 10}, {"oktober", 10}, {"november", 11},
      {"december", 12}, {"dezember", 12}};
  for (const auto& [name, n] : names)
    if (w == name) return n;
  return 0;
}

int temporal_number(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// One clock expression's minute of the day, or none when it is ambiguous or malformed.
std::optional<int> temporal_read_clock(std::string_view words) {
  std::string w;
  for (char c : privacy::to_lower(words))
    if (c != '.') w.push_back(c);
  w = privacy::strip(w);
  if (w == "noon" || w == "midday") return 720;
  if (w == "midnight") return 0;
  Match m;
  if (!temporal_clock_grammar().search(w, m)) return std::nullopt;
  int hour = temporal_number(m.str(1));
  const bool has_minutes = m.has(2);
  const int minutes = has_minutes ? temporal_number(m.str(2)) : 0;
  if (minutes > 59) return std::nullopt;
  if (m.has(3)) {
    if (hour < 1 || hour > 12) return std::nullopt;
    // The remainder sends 12 to 0 before the half day is added: "12 am" gives 0, "12pm" gives 12
    // and "5pm" gives 17.
    hour = hour % 12 + (m.str(3) == "pm" ? 12 : 0);
  } else {
    if (hour > 23) return std::nullopt;
    // "at 5 o'clock" could be morning or evening; "um 17 Uhr" cannot.
    if (!has_minutes && !(m.has(4) && m.str(4) == "uhr")) return std::nullopt;
  }
  return hour * 60 + minutes;
}

struct TemporalDate {
  unsigned day = 0, month = 0;
  std::optional<int> year;
};

std::vector<TemporalDate> temporal_dates(std::string_view text) {
  std::vector<TemporalDate> out;
  Match m;
  std::size_t at = 0;
  while (at <= text.size() && temporal_date_re().search(text, m, at)) {
    TemporalDate d;
    if (m.has(1)) {
      d.month = temporal_month_number(m.str(1));
      d.day = static_cast<unsigned>(temporal_number(m.str(2)));
    } else {
      d.day = static_cast<unsigned>(temporal_number(m.str(3)));
      d.month = temporal_month_number(m.str(4));
    }
    if (m.has(5)) d.year = temporal_number(m.str(5));
    out.push_back(d);
    // Searching resumes behind the match; after an empty one it moves a further place, so the loop
    // cannot stand still.
    at = m.end() > m.start() ? m.end() : m.end() + 1;
  }
  return out;
}

}  // namespace

bool has_time_in_words(std::string_view text) { return temporal_clock_re().search(text); }

std::set<int> explicit_clocks(std::string_view text) {
  std::set<int> out;
  Match m;
  std::size_t at = 0;
  while (at <= text.size() && temporal_clock_re().search(text, m, at)) {
    const auto minute = temporal_read_clock(m.str());
    // One unreadable clock discards those already gathered: "17:00 or at 5 o'clock" gives an empty
    // set, not 1020.
    if (!minute) return {};
    out.insert(*minute);
    at = m.end() > m.start() ? m.end() : m.end() + 1;
  }
  return out;
}

std::optional<int> dated_clock(std::string_view text, std::chrono::year_month_day date) {
  const unsigned day = static_cast<unsigned>(date.day()), month = static_cast<unsigned>(date.month());
  const int year = static_cast<int>(date.year());
  std::set<int> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const auto dates = temporal_dates(line);
    bool matching = false;
    for (const auto& d : dates)
      if (d.day == day && d.month == month && d.year.value_or(year) == year) matching = true;
    if (!matching) continue;
    // A second date or a zone on a matching line ends the whole search, even if another line would
    // have given a clear answer.
    if (dates.size() != 1 || temporal_zone_re().search(line)) return std::nullopt;
    const std::set<int> clocks = explicit_clocks(line);
    if (clocks.size() != 1) return std::nullopt;
    // Lines that repeat the same minute collapse in the set, while two different minutes leave two
    // entries and so no answer.
    found.insert(*clocks.begin());
  }
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

std::optional<util::Instant> unique_local_instant(std::chrono::year_month_day date, int minute_of_day,
                                                  const std::string& zone) {
  if (!date.ok() || minute_of_day < 0 || minute_of_day >= 24 * 60) return std::nullopt;
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto days = std::chrono::local_days{date}.time_since_epoch();
  const date::local_seconds wall{std::chrono::duration_cast<std::chrono::seconds>(days) +
                                 std::chrono::minutes(minute_of_day)};
  const date::local_info info = tz->get_info(wall);
  std::set<std::chrono::sys_seconds> kept;
  for (const auto& offset : {info.first.offset, info.second.offset}) {
    // For a unique time the library fills in only the first offset, so the second must not be
    // tried.
    if (info.result == date::local_info::unique && offset != info.first.offset) continue;
    const std::chrono::sys_seconds sys{wall.time_since_epoch() - offset};
    // Only a conversion that reads back as the same wall time exists.
    if (tz->to_local(sys) == wall) kept.insert(sys);
  }
  // In a forward change neither offset reads back, leaving none; in a backward change both do,
  // leaving two.
  if (kept.size() != 1) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::microseconds>(*kept.begin());
}

bool has_named_date(std::string_view text) { return temporal_date_re().search(text); }

}  // namespace kavio::temporal_evidence
