/*
 * Turns English or German words about a day, a clock time and a length into a UTC start and end.
 * spoken() rewrites the words into a small English form with digits, ct_strict reads one day, one
 * clock or range and one length from it, and _instant places the wall time in the configured zone.
 * resolve runs this chain once. resolve_stated repeats it, adding to the text what the last
 * failure asked for, and resolve_proposed takes typed fields instead of text. Unreadable input
 * comes back as a needs_clarification object with a reason; a missing or unknown zone can throw.
 */
#include "chat/tools/calendar_time.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <set>
#include <stdexcept>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "util/errors.hpp"

namespace kavio::chat::calendar_time {

using nlohmann::ordered_json;
using privacy::Match;
using privacy::Regex;
using Table = std::vector<std::pair<std::string, int>>;

namespace {

// ---------------------------------------------------------------- text forms

std::string ct_ymd(std::chrono::year_month_day d) {
  // This zero-padded form is one that ct_read_day understands; resolve_stated relies on that when
  // it adds a day from an earlier message to the text.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// "HH:MM" of a wall time.
template <class Dur>
std::string ct_hm_of(std::chrono::local_time<Dur> wall) {
  // Seconds are cut off, not rounded. At 15:45:59 the floor leaves 945 minutes since midnight,
  // which gives 945 / 60 = 15 and 945 % 60 = 45.
  const auto m = std::chrono::floor<std::chrono::minutes>(wall);
  const auto day = std::chrono::floor<std::chrono::days>(m);
  const long long mins = (m - day).count();
  char buf[48];  // room for any two long long values, not only a time of day
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", mins / 60, mins % 60);
  return buf;
}

// ---------------------------------------------------------------- tables

const Table& ct_english_hours() {
  // "a" and "an" mean 1 in a length such as "an hour", but as hours they would turn articles into
  // clock times, so they are left out.
  static const Table t = [] {
    Table out;
    for (const auto& [w, v] : _NUMBERS())
      if (w != "a" && w != "an") out.emplace_back(w, v);
    return out;
  }();
  return t;
}

// Runs to 23 because German clock times are spoken in 24 hours. Umlaut words are listed in both
// spellings, and ct_value needs an exact match.
const Table& ct_german_hours() {
  static const Table t = {{"eins", 1},      {"ein", 1},          {"eine", 1},           {"zwei", 2},
                          {"drei", 3},      {"vier", 4},         {"fünf", 5},           {"fuenf", 5},
                          {"sechs", 6},     {"sieben", 7},       {"acht", 8},           {"neun", 9},
                          {"zehn", 10},     {"elf", 11},         {"zwölf", 12},         {"zwoelf", 12},
                          {"dreizehn", 13}, {"vierzehn", 14},    {"fünfzehn", 15},      {"fuenfzehn", 15},
                          {"sechzehn", 16}, {"siebzehn", 17},    {"achtzehn", 18},      {"neunzehn", 19},
                          {"zwanzig", 20},  {"einundzwanzig", 21}, {"zweiundzwanzig", 22}, {"dreiundzwanzig", 23}};
  return t;
}

const Table& ct_hour_words() {
  static const Table t = [] {
    Table out = ct_english_hours();
    for (const auto& p : ct_german_hours()) out.push_back(p);
    return out;
  }();
  return t;
}

// Minutes used with past, to, vor and nach. Quarters have rules of their own in spoken(), and
// "twenty five" is written with a space because hyphens before letters have been replaced by then.
const Table& ct_past_minutes() {
  static const Table t = {{"five", 5},   {"ten", 10},   {"twenty", 20}, {"twenty five", 25}, {"fünf", 5},
                          {"fuenf", 5},  {"zehn", 10},  {"zwanzig", 20}, {"5", 5},           {"10", 10},
                          {"20", 20},    {"25", 25}};
  return t;
}

// Monday is 0, the same count ct_read_day uses for today's weekday; the two must stay in step.
const Table& ct_weekdays() {
  static const Table t = {{"monday", 0}, {"tuesday", 1},  {"wednesday", 2}, {"thursday", 3},
                          {"friday", 4}, {"saturday", 5}, {"sunday", 6}};
  return t;
}

// spoken() replaces these names, which is why ct_read_day can do with the English weekdays. Months
// are not replaced and so appear in ct_months in both languages.
const std::vector<std::pair<std::string, std::string>>& ct_german_weekdays() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"montag", "monday"},     {"dienstag", "tuesday"},   {"mittwoch", "wednesday"}, {"donnerstag", "thursday"},
      {"freitag", "friday"},    {"samstag", "saturday"},   {"sonnabend", "saturday"}, {"sonntag", "sunday"}};
  return t;
}

const Table& ct_months() {
  static const Table t = {{"january", 1}, {"januar", 1},  {"february", 2}, {"februar", 2},   {"march", 3},
                          {"märz", 3},    {"april", 4},   {"may", 5},      {"mai", 5},       {"june", 6},
                          {"juni", 6},    {"july", 7},    {"juli", 7},     {"august", 8},    {"september", 9},
                          {"october", 10}, {"oktober", 10}, {"november", 11}, {"december", 12}, {"dezember", 12}};
  return t;
}

// Words that may surround a lone clock without changing it. spoken() drops them when it decides
// whether a message such as "yeah, three please" is nothing but a time.
const std::set<std::string>& ct_fillers() {
  static const std::set<std::string> s = {
      "yes",   "yeah", "yep",      "ok",    "okay",  "sure", "right", "correct", "so",   "well",   "um",
      "uh",    "ja",   "genau",    "doch",  "no",    "nein", "nope",  "actually", "probably", "maybe", "at",
      "about", "around", "say",    "like",  "max",   "maximum", "ish", "sharp",   "please", "then",  "that",
      "is",    "it",   "its",      "it's",  "that's", "thats", "make", "let's",   "lets",   "the",   "time"};
  return s;
}

std::vector<std::string> ct_names(const Table& t) {
  std::vector<std::string> out;
  for (const auto& p : t) out.push_back(p.first);
  return out;
}

// Gives -1 for a word not in the table. Callers test for a value above 0, so a table must not use
// 0 for a word that is looked up that way.
int ct_value(const Table& t, const std::string& name) {
  for (const auto& [w, v] : t)
    if (w == name) return v;
  return -1;
}

// The returned reference stays valid after the lock is released: entries are not erased, and the
// expression sits behind a pointer. The lock covers lookup and compiling, while matching runs
// outside it. Patterns made from user text would let the cache grow without end.
const Regex& ct_rx(const std::string& pattern) {
  // Patterns are built from fixed tables: one compilation per text, kept.
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& slot = cache[pattern];
  if (!slot) slot = std::make_unique<Regex>(pattern, Regex::None);
  return *slot;
}

std::string ct_hour_alt() { return _alternatives(ct_names(ct_hour_words())); }
std::string ct_english_hour_alt() { return _alternatives(ct_names(ct_english_hours())); }
std::string ct_german_hour_alt() { return _alternatives(ct_names(ct_german_hours())); }

// An hour token: digits or an hour word, not followed by a word character or ":".
std::string ct_H() { return "(?<![\\w:])(\\d{1,2}|" + ct_hour_alt() + ")(?![\\w:])"; }

// A lookahead put after an hour to reject numbers that count something else, so "at five euros" or
// "around 3 kids" does not become a clock time.
const std::string& ct_unit_guard() {
  static const std::string g =
      "(?!\\s*(?:[€$£%]|(?:euros?|dollars?|pounds?|cents?|km|kilomet\\w*|miles?|kids?|kinder|people|minutes?|mins?|"
      "minuten|hours?|hrs?|stunden?|days?|tag|tage|tagn|tagen|weeks?|woche|wochen|times?|mal|street|st|road|rd|"
      "avenue|straße|strasse|str)\\b))";
  return g;
}

// Accepts a token matched by ct_H or a word from the tables. Digits are not held to 23 here;
// ct_read_clock refuses larger hours later.
int ct_hour_value(const std::string& token) {
  if (!token.empty() && std::isdigit(static_cast<unsigned char>(token[0]))) return std::stoi(token);
  return ct_value(ct_hour_words(), token);
}

std::string ct_two(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// Wraps the hour into 0 to 23 and writes 0 as 12. Hours up to 12 get no leading zero, which
// ct_read_clock takes as "am or pm not known"; 15 stays 15 and is certain.
std::string ct_clock_text(int h, int m) {
  h = ((h % 24) + 24) % 24;
  if (h <= 12) return std::to_string(h == 0 ? 12 : h) + ":" + ct_two(m);
  return std::to_string(h) + ":" + ct_two(m);
}
std::string ct_past(int h, int m) { return ct_clock_text(h, m); }
// Minutes before the hour. "Quarter to one" has h = 1 and m = 15: the hour before is 0, written as
// 12, and 60 - 15 gives 12:45.
std::string ct_to(int h, int m) { return ct_clock_text(h - 1 <= 0 ? 12 : h - 1, 60 - m); }
// For German phrases that name the coming hour, with m counted from the hour before. "Halb vier"
// has h = 4 and m = 30 and gives 3:30; "dreiviertel vier" gives 3:45.
std::string ct_minus_half(int h, int m) { return ct_clock_text(h - 1 <= 0 ? 12 : h - 1, m); }

std::string ct_sub(const std::string& text, const std::string& pattern, const std::function<std::string(const Match&)>& fn) {
  return ct_rx(pattern).replace(text, fn);
}
std::string ct_sub_literal(const std::string& text, const std::string& pattern, const std::string& to) {
  return ct_rx(pattern).replace(text, std::string_view(to));
}

// Step 20's figure rule: "1545" -> "15:45", "3.45" -> "3:45"; none when no clock.
std::optional<std::string> ct_figure(const std::string& fig) {
  // Separators are dropped and the last two digits are the minutes. "345" gives 3:45, "1575" gives
  // none because 75 is no minute, and a lone "5" is too short.
  std::string digits;
  for (char c : fig)
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() < 3 || digits.size() > 4) return std::nullopt;
  const std::string hour = digits.substr(0, digits.size() - 2), minute = digits.substr(digits.size() - 2);
  if (std::stoi(hour) > 23 || std::stoi(minute) > 59) return std::nullopt;
  return hour + ":" + minute;
}

// ---------------------------------------------------------------- shared patterns

const std::string CLOCK = R"((?:\d{1,2}(?::\d{2})?\s*(?:am|pm)|\d{1,2}:\d{2}|\d{1,2}|noon|midnight))";
// Group 1 is the figure without its cue word. A plain number such as 3 is accepted as a clock
// because "at" or "from" stands before it. The string is built from CLOCK at start-up, so CLOCK
// must stay above it.
const std::string CUED = R"(\b(?:at|from)\s+()" + CLOCK + R"()\b)";
// Without a cue a figure needs minutes, am or pm, or one of the two words. Otherwise the 3 in "3
// kids" would be a time.
const std::string BARE = R"(\b(?:\d{1,2}(?::\d{2})?\s*(?:am|pm)|\d{1,2}:\d{2}|noon|midnight)\b)";
// Groups 1 and 2 are the two ends. A range's first end also matches CUED, which ct_strict has to
// allow for.
const std::string RANGE = R"(\b(?:from|at)\s+()" + CLOCK + R"()\s*(?:to|until|–|-)\s*()" + CLOCK + R"()\b)";
// Group 1 is the amount and group 2 the unit. The cue word is required, so "2 hours" alone is not
// a stated length.
const std::string DURATION =
    R"(\b(?:for|lasting|duration)\s+(\d+(?:\.\d+)?|a|an|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)\s*(hours?|hrs?|minutes?|mins?)\b)";
const std::string HALF_HOUR = R"(\bfor half an hour\b)";

// One hit with its place in the text, kept so that hits can be tested for lying inside one
// another. The strings are copies and outlive the match.
struct Span {
  std::size_t start, end;
  std::string text, g1, g2;
};

std::vector<Span> ct_all(const std::string& pattern, const std::string& text) {
  std::vector<Span> out;
  ct_rx(pattern).scan(text, [&](const Match& m) {
    // A group that took no part in the match becomes an empty string.
    Span s{m.start(), m.end(), std::string(m.str()), m.has(1) ? std::string(m.str(1)) : "",
           m.has(2) ? std::string(m.str(2)) : ""};
    out.push_back(std::move(s));
  });
  return out;
}

// ---------------------------------------------------------------- failures

struct Fail {
  std::string reason;
  // Set for ambiguous_am_pm, where it holds the figure as read; resolve_stated uses it to find the
  // place for the suffix.
  std::optional<std::string> clock;
};

Resolution ct_failure(const Fail& f) {
  Resolution r = {{"status", "needs_clarification"}, {"reason", f.reason}, {"basis", "owner_text"}};
  if (f.clock) r["clock"] = *f.clock;
  return r;
}

// ---------------------------------------------------------------- readers

struct Clock24 {
  int hour = 0, minute = 0;
};

// Reads one clock figure; a Fail for what cannot be read certainly.
std::variant<Clock24, Fail> ct_read_clock(const std::string& raw) {
  // Lowercased and without blanks, so "3:45 PM" is read as "3:45pm".
  std::string f;
  for (char c : privacy::to_lower(raw))
    if (!std::isspace(static_cast<unsigned char>(c))) f += c;
  if (f == "noon") return Clock24{12, 0};
  if (f == "midnight") return Clock24{0, 0};
  Match m;
  if (!ct_rx(R"(^(\d{1,2})(?::(\d{2}))?(am|pm)?$)").search(f, m)) return Fail{"unsupported_clock", {}};
  int h = std::stoi(std::string(m.str(1)));
  const int mi = m.has(2) ? std::stoi(std::string(m.str(2))) : 0;
  if (mi > 59 || h > 23) return Fail{"invalid_clock", {}};
  if (m.has(3)) {
    if (h < 1 || h > 12) return Fail{"invalid_clock", {}};
    // 12 counts as 0 before the half is added: 12am gives 0, 12pm gives 12, 3pm gives 15.
    h = h % 12 + (m.str(3) == "pm" ? 12 : 0);
    return Clock24{h, mi};
  }
  // From 1 to 12 the half of the day is open, so the figure is handed back in the failure. A
  // leading zero marks a 24-hour time: "03:45" is certain, "3:45" is not, and 0 or 13 and above
  // need no suffix.
  if (h >= 1 && h <= 12 && f[0] != '0') return Fail{"ambiguous_am_pm", f};
  return Clock24{h, mi};
}

// The calendar day in the owner's zone, which around midnight can differ from the UTC day.
std::chrono::year_month_day ct_today(const util::Instant now, const std::string& zone) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(util::to_local(now, zone).wall));
}

// The one day the text names, read against `today`.
std::variant<std::chrono::year_month_day, Fail> ct_read_day(const std::string& text, std::chrono::year_month_day today) {
  // Each pattern adds the days it finds, and the text is accepted when they all come down to one
  // day. Nothing is guessed between two.
  std::vector<std::chrono::sys_days> found;
  const std::chrono::sys_days base(today);
  // The first fault of a written date. It wins over days that were found elsewhere in the text.
  std::optional<Fail> early;
  auto add = [&](std::chrono::year_month_day d, bool yearless) {
    if (!d.ok()) {
      if (!early) early = Fail{"nonexistent_date", {}};
      return;
    }
    // A date without a year is taken in the current year. If it has already passed there, the year
    // is asked for rather than moved on to the next one.
    if (yearless && std::chrono::sys_days(d) < base && !early) early = Fail{"explicit_year_required", {}};
    found.push_back(std::chrono::sys_days(d));
  };
  for (const auto& s : ct_all(R"(\b(\d{4})-(\d{2})-(\d{2})\b)", text)) {
    Match m;
    // A Span carries two groups and a date needs three, so the matched piece is matched once more.
    ct_rx(R"((\d{4})-(\d{2})-(\d{2}))").search(s.text, m);
    add(std::chrono::year(std::stoi(std::string(m.str(1)))) / std::stoi(std::string(m.str(2))) / std::stoi(std::string(m.str(3))),
        false);
  }
  for (const auto& s : ct_all(R"(\b(?:(?:the\s+)?day after tomorrow|today|tomorrow)\b)", text)) {
    // "Day after tomorrow" is matched as one piece, so the "tomorrow" in it is not counted as a
    // second day.
    const int n = s.text.find("after") != std::string::npos ? 2 : s.text == "today" ? 0 : 1;
    found.push_back(base + std::chrono::days(n));
  }
  const std::string months = _alternatives(ct_names(ct_months()));
  // Day before month, as in "3rd may" or "3. mai 2030"; the next pattern takes the month first.
  ct_rx(R"(\b(\d{1,2})(?:st|nd|rd|th|\.)?\s+()" + months + R"()(?:\s+(\d{4}))?\b)")
      .scan(text, [&](const Match& m) {
        const unsigned d = static_cast<unsigned>(std::stoi(std::string(m.str(1))));
        const int mo = ct_value(ct_months(), std::string(m.str(2)));
        const bool yearless = !m.has(3);
        const int y = yearless ? static_cast<int>(today.year()) : std::stoi(std::string(m.str(3)));
        add(std::chrono::year(y) / mo / static_cast<int>(d), yearless);
      });
  // The closing word boundary matters for "3 may 2030": without it "may 20" would match here and
  // add the 20th as a second day.
  ct_rx(R"(\b()" + months + R"()\s+(\d{1,2})(?:st|nd|rd|th)?(?:,?\s+(\d{4}))?\b)").scan(text, [&](const Match& m) {
    const int mo = ct_value(ct_months(), std::string(m.str(1)));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(m.str(2))));
    const bool yearless = !m.has(3);
    const int y = yearless ? static_cast<int>(today.year()) : std::stoi(std::string(m.str(3)));
    add(std::chrono::year(y) / mo / static_cast<int>(d), yearless);
  });
  // c_encoding counts Sunday as 0; adding 6 and taking the rest by 7 gives Sunday 6 and Monday 0.
  const int today_wd = (std::chrono::weekday(base).c_encoding() + 6) % 7;   // monday 0
  ct_rx(R"(\b(?:(next|this)\s+)?()" + _alternatives(ct_names(ct_weekdays())) + R"()\b)")
      .scan(text, [&](const Match& m) {
        const int wd = ct_value(ct_weekdays(), std::string(m.str(2)));
        // Days ahead, from 0 to 6. On a Wednesday (2), "monday" (0) gives -2, then 5. Today's own
        // weekday gives 0, which "next" turns into 7; for other weekdays "next" changes nothing.
        int n = ((wd - today_wd) % 7 + 7) % 7;
        if (n == 0 && m.has(1) && m.str(1) == "next") n = 7;
        found.push_back(base + std::chrono::days(n));
      });
  if (early) return *early;
  std::sort(found.begin(), found.end());
  // "Tomorrow, friday" names one day twice when tomorrow is a Friday, so equal days are merged
  // before they are counted.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.empty()) return Fail{"explicit_supported_date_required", {}};
  if (found.size() > 1) return Fail{"ambiguous_date", {}};
  // Comes after a day was found, so "3/5" by itself is reported as a missing date. When
  // resolve_stated then adds "today", this check stops the text from being read as today.
  if (ct_rx(R"(\b\d{1,2}[/.]\d{1,2}(?:[/.]\d{2,4})?\b|\b(?:next|this)\s+(?:week|month|year)\b)").search(text))
    return Fail{"unsupported_date_expression", {}};
  return std::chrono::year_month_day(found.front());
}

// Clock times are read in the configured zone, so a text that names a zone or an offset is refused
// by ct_strict instead of being read wrongly.
bool ct_has_zone(const std::string& text) {
  return ct_rx(R"(\b(?:utc|gmt|cet|cest|est|edt|pst|pdt)\b|(?<=\d)[+-]\d{2}:\d{2}|\b(?:europe|america|asia|africa|australia)/)")
      .search(text);
}

// The length of an event from its two ISO instants, in whole seconds. It may be zero or negative,
// which the callers have to refuse; `fail` is written when there is no result.
std::optional<std::chrono::seconds> ct_event_length(const ordered_json& ev, Fail& fail, bool strict_fields) {
  if (!ev.is_object() || !ev.contains("start") || !ev.contains("end") || !ev["start"].is_string() ||
      !ev["end"].is_string()) {
    fail = Fail{strict_fields ? "verified_event_duration_required" : "invalid_current_duration", {}};
    return std::nullopt;
  }
  const auto s = util::parse_iso_instant(ev["start"].get<std::string>(), false);
  const auto e = util::parse_iso_instant(ev["end"].get<std::string>(), false);
  if (!s || !e) {
    fail = Fail{"invalid_current_duration", {}};
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(*e - *s);
}

// Result of one strict reading. When `fail` is set, the other fields may be empty or half filled
// and must not be used.
struct Strict {
  std::optional<Fail> fail;
  util::Instant start, end;
  std::string duration_basis;
  std::chrono::year_month_day day;
};

// Checks run in a set order: zone, day, clock, length, and last the order of start, end and now.
// resolve_stated repairs one reason at a time and counts on this, for example when a missing day
// is reported before a missing clock.
Strict ct_strict(const std::string& zone, util::Instant now, const std::string& norm, const ordered_json& current_event) {
  Strict out;
  auto failed = [&](Fail f) {
    out.fail = std::move(f);
    return out;
  };
  if (ct_has_zone(norm)) return failed({"explicit_timezone_not_supported", {}});
  const auto day = ct_read_day(norm, ct_today(now, zone));
  if (std::holds_alternative<Fail>(day)) return failed(std::get<Fail>(day));
  out.day = std::get<std::chrono::year_month_day>(day);
  const auto ranges = ct_all(RANGE, norm);
  const auto cued = ct_all(CUED, norm);
  if (ranges.size() > 1) return failed({"ambiguous_clock", {}});
  if (ranges.size() == 1)
    for (const auto& c : cued)
      if (c.start < ranges[0].start || c.end > ranges[0].end) return failed({"ambiguous_clock", {}});
  // Uncued figures are looked at when there is no cued one. Since "at 3pm" also matches BARE,
  // adding both lists would count one time twice.
  std::vector<Span> clocks = cued.empty() ? ct_all(BARE, norm) : cued;
  std::string first_fig, second_fig;
  if (ranges.empty()) {
    if (clocks.size() > 1) return failed({"ambiguous_clock", {}});
    if (clocks.empty()) return failed({"explicit_clock_required", {}});
    first_fig = cued.empty() ? clocks[0].text : clocks[0].g1;
  } else {
    first_fig = ranges[0].g1;
    second_fig = ranges[0].g2;
  }
  // Reads a figure and places it on the day found above. The text of a ValueError from _instant is
  // itself a reason code, such as nonexistent_dst_time, and is passed on unchanged.
  auto place = [&](const std::string& fig, util::Instant& at) -> std::optional<Fail> {
    const auto c = ct_read_clock(fig);
    if (std::holds_alternative<Fail>(c)) return std::get<Fail>(c);
    try {
      at = _instant(out.day, std::get<Clock24>(c).hour, std::get<Clock24>(c).minute, zone);
    } catch (const util::ValueError& e) {
      return Fail{e.what(), {}};
    }
    return std::nullopt;
  };
  if (auto f = place(first_fig, out.start)) return failed(*f);
  // The stated length.
  const auto durations = ct_all(DURATION, norm);
  const auto halves = ct_all(HALF_HOUR, norm);
  if (durations.size() + halves.size() > 1) return failed({"ambiguous_duration", {}});
  std::optional<double> minutes;
  if (durations.empty() && halves.empty()) {
    // "For 2 sessions" states some length that is not understood. It gets its own reason, so that
    // resolve_stated does not put the default length in its place.
    if (ct_rx(R"(\b(?:for|lasting|duration)\s+(?:\d|one\b|two\b|three\b|four\b|half\b))").search(norm))
      return failed({"unsupported_duration_expression", {}});
  } else if (!halves.empty()) {
    minutes = 30;
  } else {
    const Span& d = durations[0];
    // A word from the table gives its value; digits give -1 and go to std::stod, so "1.5 hours"
    // becomes 1.5 * 60 = 90 minutes.
    const int word = ct_value(_NUMBERS(), d.g1);
    const double amount = word > 0 ? word : std::stod(d.g1);
    minutes = amount * (d.g2[0] == 'h' ? 60 : 1);
    // In "for 1 hour 30 minutes" the matched phrase ends at "hour", and "30 minutes" lies outside
    // it. The text is refused instead of being taken as 60 minutes.
    for (const auto& other : ct_all(R"(\b(?:\d+|one|two|three|four)\s*(?:hours?|hrs?|minutes?|mins?)\b)", norm))
      if (other.start < d.start || other.end > d.end) return failed({"unsupported_duration_expression", {}});
  }
  out.duration_basis = "owner_text";
  // Both ends of a range are placed on the same day. A length given as well must equal the range
  // in elapsed minutes: 3pm to 5pm goes with 2 hours, not with 1.
  if (!ranges.empty()) {
    if (auto f = place(second_fig, out.end)) return failed(*f);
    if (minutes && std::chrono::duration<double, std::ratio<60>>(out.end - out.start).count() != *minutes)
      return failed({"conflicting_duration", {}});
  } else {
    // The current event lends its length when the text states none, and duration_basis records
    // that.
    if (!minutes && !current_event.is_null()) {
      Fail f;
      const auto len = ct_event_length(current_event, f, true);
      if (!len) return failed(f);
      minutes = static_cast<double>(len->count()) / 60.0;
      out.duration_basis = "current_event";
    }
    if (!minutes) return failed({"explicit_duration_required", {}});
    // Checked before the conversion to microseconds: 1e9 minutes are 6e16 microseconds, which
    // still fits in 64 bits.
    if (std::abs(*minutes) > 1e9) return failed({"invalid_date_time_context", {}});
    out.end = out.start + std::chrono::microseconds(std::llround(*minutes * 60e6));
  }
  // A range past midnight, such as 22:00 to 1:00, ends before it starts on the same day and is
  // refused here.
  if (out.end <= out.start) return failed({"invalid_duration_or_end", {}});
  // A start equal to the present moment is refused as well.
  if (out.start <= now) return failed({"start_is_not_future", {}});
  return out;
}

// Throws when no timezone is set. resolve turns that into a failure reason; the other public
// readers let it reach their caller.
std::string ct_zone_of(const ordered_json& cfg) {
  if (!cfg.is_object() || !cfg.contains("timezone") || !cfg["timezone"].is_string())
    throw std::runtime_error("timezone is not configured");
  return cfg["timezone"].get<std::string>();
}

std::string ct_local_hm(util::Instant t, const std::string& zone) {
  return ct_hm_of(util::to_local(t, zone).wall);
}

Resolution ct_success(const Strict& s, const std::string& zone, const std::string& basis) {
  return {{"status", "ok"},           {"start", util::iso_utc(s.start)}, {"end", util::iso_utc(s.end)},
          {"timezone", zone},         {"basis", basis},                  {"duration_basis", s.duration_basis}};
}

bool ct_has_clock(const std::string& norm) {
  return ct_rx(RANGE).search(norm) || ct_rx(CUED).search(norm) || ct_rx(BARE).search(norm);
}
bool ct_has_length(const std::string& norm) { return ct_rx(DURATION).search(norm) || ct_rx(HALF_HOUR).search(norm); }

// Must be given the raw words, because spoken() turns "this morning" and "tonight" into "today"
// and the hint would be lost. Morning words are tried first, so a text with both kinds gives am.
std::optional<std::string> ct_hint(const std::string& raw) {
  const std::string t = privacy::to_lower(raw);
  if (ct_rx(R"(\b(?:morning|breakfast|vormittag|vormittags|morgens|früh|fruehstück|frühstück|heute morgen)\b)").search(t))
    return "am";
  if (ct_rx(R"(\b(?:afternoon|evening|tonight|after lunch|after school|nachmittag|nachmittags|abend|abends|dinner|supper|abendessen|nach dem mittagessen)\b)")
          .search(t))
    return "pm";
  return std::nullopt;
}

bool ct_is_question(const std::string& s) {
  const std::string t = privacy::strip(s);
  return !t.empty() && t.back() == '?';
}

// Writes the suffix after the first figure that carries no am/pm and is not
// part of a longer figure; a figure without minutes only after a cue or dash.
std::optional<std::string> ct_insert_half(const std::string& text, const std::string& fig, const std::string& half) {
  // The figure goes into a pattern, so characters with a meaning there are escaped.
  std::string escaped;
  for (char c : fig) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  const bool has_minutes = fig.find(':') != std::string::npos;
  // A figure with minutes is recognised by itself. A plain "3" needs at, from, to, until or a dash
  // before it, so that the suffix does not land on the 3 of "3 kids".
  const std::string lead = has_minutes ? "(?<![\\d:])" : "(?:(?<=\\bat\\s)|(?<=\\bfrom\\s)|(?<=\\bto\\s)|(?<=\\buntil\\s)|(?<=-)|(?<=–)|(?<=-\\s)|(?<=–\\s))";
  // Figures that already carry am or pm are passed over, which lets a second call reach the other
  // end of a range.
  const std::string pattern = lead + escaped + "(?![\\d:])(?!\\s*(?:am|pm)\\b)";
  Match m;
  if (!ct_rx(pattern).search(text, m)) return std::nullopt;
  return text.substr(0, m.end()) + half + text.substr(m.end());
}

}  // namespace

// ---------------------------------------------------------------- public tables

const Table& _NUMBERS() {
  // "a" and "an" are here for lengths such as "for an hour"; ct_english_hours filters them out
  // again for clock times.
  static const Table t = {{"a", 1},    {"an", 1},    {"one", 1},   {"two", 2},    {"three", 3},
                          {"four", 4}, {"five", 5},  {"six", 6},   {"seven", 7},  {"eight", 8},
                          {"nine", 9}, {"ten", 10},  {"eleven", 11}, {"twelve", 12}};
  return t;
}

const Table& _MINUTES() {
  // Minutes spoken after an hour, as in "three forty five" or "three oh five". Single digits need
  // the "oh" or "o", so "three five" is not read as 3:05.
  static const Table t = [] {
    Table out = {{"ten", 10},     {"eleven", 11},   {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14},
                 {"fifteen", 15}, {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
                 {"twenty", 20},  {"thirty", 30},   {"forty", 40},    {"fifty", 50}};
    const Table units = {{"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}, {"five", 5},
                         {"six", 6}, {"seven", 7}, {"eight", 8}, {"nine", 9}};
    // Joins tens and units: "forty" and "five" become "forty five" with 40 + 5 = 45.
    for (const auto& [tens, tv] : Table{{"twenty", 20}, {"thirty", 30}, {"forty", 40}, {"fifty", 50}})
      for (const auto& [u, uv] : units) out.emplace_back(tens + " " + u, tv + uv);
    for (const auto& [u, uv] : units) out.emplace_back("oh " + u, uv);
    for (const auto& [u, uv] : units) out.emplace_back("o " + u, uv);
    return out;
  }();
  return t;
}

// Puts longer names first, because an alternation takes the first branch that fits: with "twenty"
// before "twenty five", the "five" would be left over. Names of equal length keep their order.
std::string _alternatives(const std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, std::size_t>> order;   // (length, index)
  for (std::size_t i = 0; i < names.size(); ++i) order.emplace_back(privacy::char_count(names[i]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (const auto& [len, i] : order) {
    if (!out.empty()) out += "|";
    for (char c : names[i]) {
      if (std::string("\\^$.|?*+()[]{}-").find(c) != std::string::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

// Sorts a failure reason into the three questions of ASK(), and the returned words are its keys. A
// reason in neither set, such as one about the zone, counts as "time", so a new reason about days
// or lengths must be added here.
std::string missing(const std::string& reason) {
  static const std::set<std::string> day = {"explicit_supported_date_required", "ambiguous_date", "explicit_year_required",
                                            "unsupported_date_expression", "invalid_proposed_day", "nonexistent_date"};
  static const std::set<std::string> length = {"explicit_duration_required", "ambiguous_duration",
                                               "unsupported_duration_expression", "conflicting_duration",
                                               "invalid_duration_or_end"};
  if (day.count(reason)) return "day";
  if (length.count(reason)) return "length";
  return "time";
}

const std::map<std::string, std::string>& ASK() {
  static const std::map<std::string, std::string> m = {
      {"time", "Ask them one short question about this matter: what time is it? Say nothing of how times are read."},
      {"day", "Ask them one short question about this matter: which day is it? Say nothing of how times are read."},
      {"length", "Ask them one short question about this matter: how long is it? Say nothing of how times are read."}};
  return m;
}

util::Instant _instant(std::chrono::year_month_day day, int hour, int minute, const std::string& zone) {
  // Throws for a zone name the database does not know.
  const auto* tz = date::locate_zone(zone);
  const auto local = std::chrono::local_days(day) + std::chrono::hours(hour) + std::chrono::minutes(minute);
  const date::local_seconds wall{std::chrono::duration_cast<std::chrono::seconds>(local.time_since_epoch())};
  // Both folds are placed and kept when converting back gives the same wall time.
  const auto info = tz->get_info(wall);
  std::vector<date::sys_seconds> hits;
  // Away from clock changes the second period is empty and is skipped.
  for (const auto& zi : {info.first, info.second}) {
    if (zi.end == zi.begin) continue;
    const date::sys_seconds utc{wall.time_since_epoch() - zi.offset};
    // Takes Berlin at 02:30. When clocks go back, offsets +2 and +1 give 00:30 and 01:30 UTC, and
    // both convert back to 02:30, so there are two hits. When clocks go forward, they convert back
    // to 01:30 and 03:30, so there is none.
    if (tz->to_local(utc) == wall && std::find(hits.begin(), hits.end(), utc) == hits.end()) hits.push_back(utc);
  }
  if (hits.size() > 1) throw util::ValueError("ambiguous_dst_fold");
  if (hits.empty()) throw util::ValueError("nonexistent_dst_time");
  return util::Instant(std::chrono::duration_cast<std::chrono::microseconds>(hits[0].time_since_epoch()));
}

// Rewrites step by step, and the order matters: longer phrases go before the shorter ones they
// contain, and German before English. resolve_stated feeds the result back through resolve, so a
// rule must leave text that is already rewritten as it is.
std::string spoken(const std::string& input) {
  std::string t = privacy::to_lower(privacy::valid_utf8(input));
  t = ct_sub_literal(t, "\u2019", "'");
  // The dots go first, so that later rules see plain am and pm.
  t = ct_sub_literal(t, R"(a\.m\.)", "am");
  t = ct_sub_literal(t, R"(p\.m\.)", "pm");
  // Replaces hyphens before a letter, as in "twenty-five". A hyphen before a digit stays, which
  // keeps "3-5" and dates like 2030-05-03 whole.
  t = ct_sub_literal(t, R"((?<=\w)-(?=\p{L}))", " ");
  // Has to run before "morgen" becomes "tomorrow", since "heute morgen" means this morning.
  t = ct_sub_literal(t, R"(\bheute morgen\b)", "today");
  t = ct_sub_literal(t, R"(\b(?:übermorgen|uebermorgen)\b)", "day after tomorrow");
  // "Guten morgen", "am morgen" and "jeden morgen" speak of the morning and are left alone.
  t = ct_sub_literal(t, R"((?<!guten )(?<!am )(?<!jeden )\bmorgen\b)", "tomorrow");
  t = ct_sub_literal(t, R"(\b(?:heute|tonight|this morning|this afternoon|this evening)\b)", "today");
  t = ct_sub_literal(t, R"(\bn(?:ä|ae)chste[nrs]?\b)", "next");
  t = ct_sub_literal(t, R"(\bdiese[nrs]?\b)", "this");
  for (const auto& [de, en] : ct_german_weekdays()) t = ct_sub_literal(t, "\\b" + de + "\\b", en);
  t = ct_sub_literal(t, R"(\bf(?:ü|ue)r\b)", "for");
  // Drops the hedge so that the number follows "for" directly, as DURATION demands; "für" has
  // become "for" just before.
  t = ct_sub_literal(t, R"(\bfor\s+(?:about|around|roughly|circa|ca\.|ca|etwa|ungefähr)\s+)", "for ");
  t = ct_sub_literal(t, R"(\bfor (?:eine )?halbe stunde\b)", "for half an hour");
  t = ct_sub_literal(t, R"(\beine stunde\b)", "an hour");
  // German lengths are turned into digits before the clock rules run, so the "zwei" in "zwei
  // stunden" is not taken for an hour.
  t = ct_sub(t, "\\b(" + ct_german_hour_alt() + ")\\s+(stunden|minuten)\\b", [](const Match& m) {
    return std::to_string(ct_value(ct_german_hours(), std::string(m.str(1)))) +
           (m.str(2) == "stunden" ? " hours" : " minutes");
  });
  t = ct_sub(t, R"(\b(\d+)\s+stunden?\b)", [](const Match& m) { return std::string(m.str(1)) + " hours"; });
  t = ct_sub(t, R"(\b(\d+)\s+minuten\b)", [](const Match& m) { return std::string(m.str(1)) + " minutes"; });
  t = ct_sub_literal(t, R"(\bmidday\b)", "noon");
  t = ct_sub_literal(t, R"(\bmitternacht\b)", "midnight");
  // German clock phrases.
  const std::string H = ct_H();
  const std::string past_alt = _alternatives(ct_names(ct_past_minutes()));
  auto hv = [](const Match& m, int g) { return ct_hour_value(std::string(m.str(g))); };
  // "Fünf vor halb vier" is 3:25 and "fünf nach halb vier" 3:35. This must come before the plain
  // "halb" rule, which would turn "halb vier" into 3:30 and leave "fünf vor" behind.
  t = ct_sub(t, "\\b(?:fünf|fuenf|5)\\s+(vor|nach)\\s+halb\\s+" + H, [&](const Match& m) {
    return ct_minus_half(hv(m, 2), m.str(1) == "vor" ? 25 : 35);
  });
  t = ct_sub(t, "\\b(?:dreiviertel|drei viertel)\\s+" + H, [&](const Match& m) { return ct_minus_half(hv(m, 1), 45); });
  t = ct_sub(t, "\\bviertel\\s+vor\\s+" + H, [&](const Match& m) { return ct_to(hv(m, 1), 15); });
  t = ct_sub(t, "\\bviertel\\s+nach\\s+" + H, [&](const Match& m) { return ct_past(hv(m, 1), 15); });
  t = ct_sub(t, "\\bhalb\\s+" + H, [&](const Match& m) { return ct_minus_half(hv(m, 1), 30); });
  // "Zehn vor vier" gives ct_to(4, 10), which is 3:50.
  t = ct_sub(t, "(?<![\\w:])(" + past_alt + ")\\s+vor\\s+" + H, [&](const Match& m) {
    return ct_to(hv(m, 2), ct_value(ct_past_minutes(), std::string(m.str(1))));
  });
  t = ct_sub(t, "(?<![\\w:])(" + past_alt + ")\\s+nach\\s+" + H, [&](const Match& m) {
    return ct_past(hv(m, 2), ct_value(ct_past_minutes(), std::string(m.str(1))));
  });
  // Uhr forms.
  t = ct_sub(t, H + "\\s*uhr\\s*(\\d{1,2})\\b", [&](const Match& m) {
    return std::to_string(hv(m, 1)) + ":" + ct_two(std::stoi(std::string(m.str(2))));
  });
  t = ct_sub(t, H + "\\s*uhr\\b", [&](const Match& m) { return std::to_string(hv(m, 1)) + ":00"; });
  // "15:30 uhr" merely loses its last word. The two rules before it do not touch it, because ct_H
  // refuses a number that stands next to a colon.
  t = ct_sub(t, R"((?<![\d:])(\d{1,2}:\d{2})\s*uhr\b)", [](const Match& m) { return std::string(m.str(1)); });
  // English clock phrases.
  const std::string& guard = ct_unit_guard();
  t = ct_sub(t, "\\b(?:a\\s+)?quarter\\s+(?:to|before)\\s+" + H, [&](const Match& m) { return ct_to(hv(m, 1), 15); });
  t = ct_sub(t, "\\b(?:a\\s+)?quarter\\s+(?:past|after)\\s+" + H, [&](const Match& m) { return ct_past(hv(m, 1), 15); });
  // English "half four" is 4:30, while German "halb vier" is 3:30; the two rules must not share a
  // helper.
  t = ct_sub(t, "\\bhalf\\s+(?:past\\s+)?" + H + guard, [&](const Match& m) { return ct_past(hv(m, 1), 30); });
  t = ct_sub(t, "(?<![\\w:])(" + past_alt + ")\\s+(?:minutes\\s+)?(?:past|after)\\s+" + H + guard, [&](const Match& m) {
    return ct_past(hv(m, 2), ct_value(ct_past_minutes(), std::string(m.str(1))));
  });
  // After from, between or von, "ten to five" is a range and not 4:50, so the lookbehinds skip it.
  t = ct_sub(t, "(?<![\\w:])(?<!from )(?<!between )(?<!von )(" + past_alt + ")\\s+(?:minutes\\s+)?(?:to|before)\\s+" + H + guard,
             [&](const Match& m) { return ct_to(hv(m, 2), ct_value(ct_past_minutes(), std::string(m.str(1)))); });
  // "Three forty five" becomes 3:45; with the guard, "three twenty minutes" is left as it is.
  t = ct_sub(t, "\\b(" + ct_english_hour_alt() + ")\\s+(" + _alternatives(ct_names(_MINUTES())) + ")\\b" + guard,
             [](const Match& m) {
               return std::to_string(ct_value(ct_english_hours(), std::string(m.str(1)))) + ":" +
                      ct_two(ct_value(_MINUTES(), std::string(m.str(2))));
             });
  // Adds "at" so that CUED finds the hour. "At 3 o'clock" becomes "at at 3", which still matches
  // once, at the second "at".
  t = ct_sub(t, "(?<![\\w:])(\\d{1,2}|" + ct_hour_alt() + ")\\s*(?:o'clock|oclock)\\b",
             [&](const Match& m) { return "at " + std::to_string(hv(m, 1)); });
  t = ct_sub(t, "\\b(" + ct_english_hour_alt() + ")\\s*(am|pm)\\b", [](const Match& m) {
    return std::to_string(ct_value(ct_english_hours(), std::string(m.str(1)))) + std::string(m.str(2));
  });
  t = ct_sub(t, R"(\b(\d{1,2})h(\d{2})\b)", [](const Match& m) { return std::string(m.str(1)) + ":" + std::string(m.str(2)); });
  // Figures after a cue.
  const std::string figure_cues = _alternatives({"at", "um", "gegen", "ab", "around", "about", "circa", "ca", "ca.",
                                                 "roughly", "by", "until", "till", "probably", "maybe", "say", "like",
                                                 "from", "von"});
  // "At 1545" becomes "at 15:45" and "by 3.45" becomes "by 3:45". The lookahead for a hyphen keeps
  // the year of a date such as 2030-05-03 out.
  t = ct_sub(t, "\\b(" + figure_cues + ")(\\s+)(\\d{3,4}|\\d{1,2}[.\\s]\\d{2})(?![\\d:\\-])" + guard,
             [](const Match& m) {
               const std::string cue(m.str(1)), fig(m.str(3));
               const auto clock = ct_figure(fig);
               // Four digits from 1900 to 2099 are taken as a year, so "by 2030" stays. After "at"
               // or "um" they are a time: "at 2015" becomes 20:15.
               const bool year = fig.size() == 4 && std::all_of(fig.begin(), fig.end(), ::isdigit) &&
                                 std::stoi(fig) >= 1900 && std::stoi(fig) <= 2099 && cue != "at" && cue != "um";
               if (!clock || year) return std::string(m.str());
               return cue + std::string(m.str(2)) + *clock;
             });
  const std::string cues = _alternatives({"at", "um", "gegen", "ab", "around", "about", "circa", "ca", "ca.", "roughly",
                                          "by", "until", "till", "probably", "maybe", "say", "like", "from", "von", "to",
                                          "bis"});
  // Hour words become digits after a cue, the end of a range included: "from three to five"
  // becomes "from 3 to 5".
  t = ct_sub(t, "\\b(" + cues + ")(\\s+)(" + ct_hour_alt() + ")\\b" + guard, [](const Match& m) {
    return std::string(m.str(1)) + std::string(m.str(2)) +
           std::to_string(ct_value(ct_hour_words(), std::string(m.str(3))));
  });
  // CUED knows at and from, so "around 3" becomes "at 3". By, until and till are not renamed,
  // since they do not name a start.
  t = ct_sub_literal(t,
                     "\\b(?:um|gegen|ab|around|about|circa|ca\\.|ca|roughly|probably|maybe)\\s+(?=\\d{1,2}(?::\\d{2}|\\s*(?:am|pm))?\\b(?!:)" +
                         guard + ")",
                     "at ");
  t = ct_sub_literal(t, R"(\bvon\s+(?=\d))", "from ");
  // Needs the "from" made by the rule above; together they turn "von 3 bis 5" into "from 3 to 5",
  // the form RANGE reads.
  t = ct_sub(t, R"(\b(from\s+\d{1,2}(?::\d{2})?(?:\s*(?:am|pm))?\s+)bis(?=\s+\d))",
             [](const Match& m) { return std::string(m.str(1)) + "to"; });
  // A whole message that is one clock.
  const std::string joined = ct_sub_literal(t, R"( - )", " ");
  // An answer such as "yeah, three" has no cue and would not be seen as a clock. If one token is
  // left after the fillers are dropped and it reads as a time, the whole message becomes "at 3".
  std::vector<std::string> tokens;
  ct_rx(R"([\w:.'\-]+)").scan(joined, [&](const Match& m) {
    std::string tok(m.str());
    std::string bare = tok;
    auto trim_chars = [](std::string s, const std::string& chars) {
      while (!s.empty() && chars.find(s.front()) != std::string::npos) s.erase(0, 1);
      while (!s.empty() && chars.find(s.back()) != std::string::npos) s.pop_back();
      return s;
    };
    if (ct_fillers().count(trim_chars(bare, ".'-"))) return;
    tokens.push_back(trim_chars(tok, ".-"));
  });
  auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // "3 45" arrives as two tokens and is joined to "3.45", which ct_figure then turns into 3:45.
  if (tokens.size() == 2 && digits(tokens[0]) && digits(tokens[1]) && tokens[1].size() == 2)
    tokens = {tokens[0] + "." + tokens[1]};
  if (tokens.size() == 1) {
    const std::string& tok = tokens[0];
    std::optional<std::string> value;
    if (const int v = ct_value(ct_hour_words(), tok); v > 0) {
      value = std::to_string(v);
    } else if (ct_rx(R"(^(?:\d{3,4}|\d{1,2}\.\d{2})$)").search(tok)) {
      // A figure that is no clock gives none here, and the text is returned as it was rewritten.
      value = ct_figure(tok);
    } else if (ct_rx(R"(^\d{1,2}$)").search(tok) && std::stoi(tok) <= 24) {
      value = tok;
    }
    // The rest of the message was fillers, so nothing of meaning is dropped.
    if (value) return "at " + *value;
  }
  return t;
}

// One reading of the text without guesses: a missing or open part is a failure with its reason.
// Exceptions, such as the one for an unknown zone, also end as a failure and do not reach the
// caller.
Resolution resolve(const ordered_json& cfg, const util::Clock& clock, const ordered_json& owner_request,
                   const ordered_json& current_event) {
  if (!owner_request.is_string() || privacy::strip(owner_request.get<std::string>()).empty())
    return ct_failure({"owner_request_required", {}});
  const std::string norm = spoken(owner_request.get<std::string>());
  try {
    const std::string zone = ct_zone_of(cfg);
    date::locate_zone(zone);
    const Strict s = ct_strict(zone, clock.now(), norm, current_event);
    if (s.fail) return ct_failure(*s.fail);
    return ct_success(s, zone, "owner_text");
  } catch (const std::exception&) {
    return ct_failure({"invalid_date_time_context", {}});
  }
}

// Checks a day, a time and a length that arrive as separate typed fields. The time has to be HH:MM
// in 24 hours, so the question of am or pm does not arise.
Resolution resolve_proposed(const ordered_json& cfg, const util::Clock& clock, const ordered_json& day,
                            const ordered_json& local_time, const ordered_json& duration_minutes,
                            const ordered_json& duration_basis, const ordered_json& current_event) {
  const std::string zone = ct_zone_of(cfg);
  date::locate_zone(zone);
  const util::Instant now = clock.now();
  std::chrono::year_month_day d{};
  // The match views its subject, so each subject outlives its match.
  const std::string day_text = day.is_string() ? day.get<std::string>() : std::string();
  const std::string time_text = local_time.is_string() ? local_time.get<std::string>() : std::string();
  Match m;
  // Comparing a JSON value that is not a string with a text gives false, so other types fall
  // through to the refusal.
  if (day == "today" || day == "tomorrow") {
    d = std::chrono::year_month_day(std::chrono::sys_days(ct_today(now, zone)) + std::chrono::days(day == "tomorrow" ? 1 : 0));
  } else if (day.is_string() && ct_rx(R"(^(\d{4})-(\d{2})-(\d{2})$)").search(day_text, m)) {
    d = std::chrono::year(std::stoi(std::string(m.str(1)))) / std::stoi(std::string(m.str(2))) / std::stoi(std::string(m.str(3)));
    if (!d.ok()) return ct_failure({"invalid_proposed_day", {}});
  } else {
    return ct_failure({"invalid_proposed_day", {}});
  }
  if (!local_time.is_string() || !ct_rx(R"(^(\d{2}):(\d{2})$)").search(time_text, m))
    return ct_failure({"invalid_clock", {}});
  const int h = std::stoi(std::string(m.str(1))), mi = std::stoi(std::string(m.str(2)));
  if (h > 23 || mi > 59) return ct_failure({"invalid_clock", {}});
  Strict s;
  try {
    s.start = _instant(d, h, mi, zone);
  } catch (const util::ValueError& e) {
    // The ValueError text is the reason code for a time that clock changes skip or repeat; other
    // exceptions count as an invalid clock.
    return ct_failure({e.what(), {}});
  } catch (const std::exception&) {
    return ct_failure({"invalid_clock", {}});
  }
  std::chrono::seconds length{};
  // The event's length is used when both duration fields are null. If one of them is set, both are
  // checked and the event is not asked.
  if (duration_minutes.is_null() && duration_basis.is_null() && !current_event.is_null()) {
    Fail f;
    const auto len = ct_event_length(current_event, f, false);
    if (!len) return ct_failure({"invalid_current_duration", {}});
    length = *len;
    s.duration_basis = "current_event";
  } else {
    // The integer test comes first, because get<long long>() would throw on text. The range is 1
    // minute to 1440, a full day.
    if (!duration_minutes.is_number_integer() || duration_minutes.is_boolean() ||
        duration_minutes.get<long long>() < 1 || duration_minutes.get<long long>() > 1440 ||
        !(duration_basis == "stated" || duration_basis == "estimated"))
      return ct_failure({"explicit_duration_required", {}});
    length = std::chrono::minutes(duration_minutes.get<long long>());
    s.duration_basis = duration_basis.get<std::string>();
  }
  // Catches an event whose end is not after its start; typed minutes are at least 1 by now.
  if (length.count() <= 0) return ct_failure({"invalid_duration_or_end", {}});
  if (s.start <= now) return ct_failure({"start_is_not_future", {}});
  // Typed minutes stop at a day, so this concerns the length of an event. It is tested before the
  // addition, which would otherwise have to hold a very distant end.
  if (length > std::chrono::hours(24LL * 366 * 5000)) return ct_failure({"invalid_duration_or_end", {}});
  s.end = s.start + length;
  Resolution r = {{"status", "ok"},
                  {"start", util::iso_utc(s.start)},
                  {"end", util::iso_utc(s.end)},
                  {"start_local", local_time},
                  {"timezone", zone},
                  {"basis", "typed_proposal"},
                  {"duration_basis", s.duration_basis}};
  return r;
}

// Reads a message as a person would mean it: gaps are filled first from earlier messages, then
// round by round from today, the default minutes and the likelier half of the day. What stays open
// is returned as the failure of the last reading.
Resolution resolve_stated(const ordered_json& cfg, const util::Clock& clock, const ordered_json& owner_request,
                          const ordered_json& minutes, const std::vector<std::pair<std::string, util::Instant>>& earlier,
                          const ordered_json& current_event) {
  if (!owner_request.is_string()) return ct_failure({"owner_request_required", {}});
  const std::string zone = ct_zone_of(cfg);
  date::locate_zone(zone);
  const std::string raw = owner_request.get<std::string>();
  std::optional<std::string> hint = ct_hint(raw);
  std::string text = spoken(raw);
  // Gathering what this message lacks from his earlier messages.
  bool lacks_clock = !ct_has_clock(text), lacks_length = !ct_has_length(text), lacks_day = false;
  for (const auto& [words, when] : earlier) {
    if (ct_is_question(words)) continue;
    // The day is looked for in earlier messages if there is one that is not a question; with none,
    // lacks_day stays false and the rounds below deal with a missing day. One such message settles
    // it, hence the break.
    lacks_day = std::holds_alternative<Fail>(ct_read_day(text, ct_today(when, zone)));
    break;
  }
  // The first message in the given order that has a missing part supplies it, and later ones no
  // longer change it. Questions are skipped, as they state nothing.
  for (const auto& [words, when] : earlier) {
    if (!lacks_clock && !lacks_day && !lacks_length) break;
    if (ct_is_question(words)) continue;
    const std::string e = spoken(words);
    if (lacks_clock && ct_has_clock(e)) {
      const auto ranges = ct_all(RANGE, e);
      const auto cued = ct_all(CUED, e);
      std::vector<std::string> pieces;
      for (const auto& r : ranges) pieces.push_back(r.text);
      for (const auto& c : cued) {
        bool inside = false;
        // A cued clock inside a range comes along with the range. Adding it again would put a
        // second clock in the text and make it ambiguous.
        for (const auto& r : ranges) inside = inside || (c.start >= r.start && c.end <= r.end);
        if (!inside) pieces.push_back(c.text);
      }
      if (ranges.empty() && cued.empty())
        for (const auto& b : ct_all(BARE, e)) pieces.push_back(b.text);
      for (const auto& p : pieces) text += " " + p;
      // The hint is taken from the message that gave the clock, unless this message has one of its
      // own.
      if (!hint) hint = ct_hint(words);
      lacks_clock = false;
    }
    if (lacks_day) {
      // "Tomorrow" in an earlier message counts from the day that message was sent. It is added as
      // a written date, so it does not move when the text is read today.
      const auto d = ct_read_day(e, ct_today(when, zone));
      if (std::holds_alternative<std::chrono::year_month_day>(d)) {
        text += " " + ct_ymd(std::get<std::chrono::year_month_day>(d));
        lacks_day = false;
      }
    }
    if (lacks_length) {
      auto phrases = ct_all(DURATION, e);
      if (phrases.empty()) phrases = ct_all(HALF_HOUR, e);
      if (!phrases.empty()) {
        text += " " + phrases[0].text;
        lacks_length = false;
      }
    }
  }
  // Zero minutes mean that no default length is set.
  const bool has_minutes = minutes.is_number() && !minutes.is_boolean() && minutes.get<double>() != 0;
  bool minutes_used = false, chose_half = false;
  std::optional<std::string> first_half;
  std::optional<std::string> first_fig;
  Resolution last;
  const auto now_local = util::to_local(clock.now(), zone).wall;
  const int now_minutes = static_cast<int>(
      std::chrono::duration_cast<std::chrono::minutes>(now_local - std::chrono::floor<std::chrono::days>(now_local)).count());
  // 7:00 as minutes after midnight, used when the configuration has no wake_time or one that is
  // not in H:MM form.
  int wake = 7 * 60;
  if (cfg.is_object() && cfg.contains("baseline") && cfg["baseline"].is_object() &&
      cfg["baseline"].contains("wake_time") && cfg["baseline"]["wake_time"].is_string()) {
    const std::string wake_text = cfg["baseline"]["wake_time"].get<std::string>();
    Match wm;
    if (ct_rx(R"(^(\d{1,2}):(\d{2})$)").search(wake_text, wm))
      wake = std::stoi(std::string(wm.str(1))) * 60 + std::stoi(std::string(wm.str(2)));
  }
  // Each round reads the text again and adds one missing part. A day, a length and the halves of
  // both ends of a range fit into eight rounds; the bound ends the loop if an addition does not
  // help.
  for (int round = 0; round < 8; ++round) {
    last = resolve(cfg, clock, text, current_event);
    if (last["status"] == "ok") {
      const auto start = util::parse_iso_utc(last["start"].get<std::string>());
      Resolution r = last;
      r["start_local"] = ct_local_hm(*start, zone);
      // "next_sensible" marks a start whose am or pm was put in by the rounds below, also when a
      // word like "evening" decided it.
      r["clock_basis"] = chose_half ? "next_sensible" : "owner_text";
      if (minutes_used) r["duration_basis"] = "configured_default";
      return r;
    }
    const std::string reason = last["reason"].get<std::string>();
    // Today is assumed for a new entry. With a current event the missing day goes back as the
    // failure.
    if (reason == "explicit_supported_date_required" && current_event.is_null()) {
      // The day is checked before the clock, so a text with neither reports the day; asking for
      // the time is more useful here.
      if (!ct_has_clock(spoken(text))) return ct_failure({"explicit_clock_required", {}});
      text += " today";
    } else if (reason == "explicit_duration_required" && has_minutes) {
      // A fraction is cut off, so 45.5 is written as 45 minutes.
      text += " for " + std::to_string(static_cast<long long>(minutes.get<double>())) + " minutes";
      minutes_used = true;
    } else if (reason == "ambiguous_am_pm") {
      const std::string fig = last.value("clock", std::string());
      Match fm;
      ct_rx(R"(^(\d{1,2})(?::(\d{2}))?$)").search(fig, fm);
      const int hour = fm.has(1) ? std::stoi(std::string(fm.str(1))) : 0;
      const int minute = fm.has(2) ? std::stoi(std::string(fm.str(2))) : 0;
      // The figure in the failure comes from the rewritten text, so the suffix is placed in that
      // text and not in the original one.
      const std::string norm = spoken(text);
      // The first open figure is the start. Its half is chosen by a hint, then by the day and the
      // time now; the end of a range follows from it below.
      if (!first_half) {
        std::optional<std::string> half = hint;
        if (!half) {
          const auto day = ct_read_day(norm, ct_today(clock.now(), zone));
          const bool today = std::holds_alternative<std::chrono::year_month_day>(day) &&
                             std::get<std::chrono::year_month_day>(day) == ct_today(clock.now(), zone);
          if (!today) {
            // On another day 7 to 11 are morning hours and the rest are pm: 9 becomes 9am, 3
            // becomes 3pm and 12 is noon.
            half = (hour >= 7 && hour <= 11) ? "am" : "pm";
          } else {
            // 12 counts as 0 in its half. "3:30" gives 3 * 60 + 30 = 210 for am and 15 * 60 + 30 =
            // 930 for pm.
            const int am = (hour % 12) * 60 + minute, pm = (hour % 12 + 12) * 60 + minute;
            const bool am_ok = am > now_minutes, pm_ok = pm > now_minutes;
            // With both halves still ahead, am is taken if it is not before waking. At 1:00, "at
            // 3" has 180 and 900 ahead of 60, but 180 is below 420, so nothing is chosen and the
            // question goes back.
            if (am_ok && pm_ok) {
              if (am >= wake) half = "am";
            } else if (am_ok) {
              half = "am";
            } else if (pm_ok) {
              half = "pm";
            }
          }
        }
        if (!half) return last;
        const auto next = ct_insert_half(norm, fig, *half);
        if (!next) return last;
        text = *next;
        first_half = half;
        first_fig = fig;
        chose_half = true;
      } else {
        // For the end of a range the start's half is tried first. "From 11 to 1" has 11am as its
        // start: 1am would end before it, so the other half gives 1pm.
        const std::string other = *first_half == "am" ? "pm" : "am";
        std::optional<std::string> taken;
        for (const auto& half : {*first_half, other}) {
          const auto next = ct_insert_half(norm, fig, half);
          if (!next) continue;
          const auto r = resolve(cfg, clock, *next, current_event);
          // Another failure than a wrong end is accepted, because the next round can repair or
          // report it.
          if (r["status"] == "ok" || r.value("reason", std::string()) != "invalid_duration_or_end") {
            taken = *next;
            break;
          }
        }
        if (!taken) return last;
        text = *taken;
      }
    } else {
      // Reasons without a repair, such as two different days, are returned at once.
      return last;
    }
  }
  return last;
}

// Gives the fields of a time that the words state themselves, or none. It uses resolve and not
// resolve_stated, so a time with an open am or pm gives none instead of a guess.
std::optional<ordered_json> source_time_fields(const ordered_json& cfg, const util::Clock& clock, const std::string& words) {
  const std::string zone = ct_zone_of(cfg);
  date::locate_zone(zone);
  Resolution r = resolve(cfg, clock, words);
  bool unknown_length = false;
  if (r["status"] != "ok" && r["reason"] == "explicit_duration_required") {
    // The added minute serves to get past the length check and read the start. It does not appear
    // in the result, where the end and the length stay null.
    r = resolve(cfg, clock, words + " for 1 minute");
    unknown_length = true;
  }
  if (r["status"] != "ok") return std::nullopt;
  const auto start = util::parse_iso_utc(r["start"].get<std::string>());
  const auto end = util::parse_iso_utc(r["end"].get<std::string>());
  const auto len = *end - *start;
  // duration_minutes is a whole number, so a length such as 1.5 minutes gives no result instead of
  // a rounded one.
  if (len % std::chrono::minutes(1) != std::chrono::microseconds(0)) return std::nullopt;
  const auto wall = util::to_local(*start, zone).wall;
  ordered_json out = {{"day", ct_ymd(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(wall)))},
                      {"local_time", ct_hm_of(wall)},
                      {"duration_minutes", nullptr},
                      {"start", r["start"]},
                      {"end", nullptr}};
  if (!unknown_length) {
    out["duration_minutes"] = std::chrono::duration_cast<std::chrono::minutes>(len).count();
    out["end"] = r["end"];
  }
  return out;
}

}  // namespace kavio::chat::calendar_time
