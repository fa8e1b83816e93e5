#include "views/horizon.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "agenda/event_nodes.hpp"
#include "agenda/event_roles.hpp"
#include "agenda/plan_removals.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "capabilities/snapshot.hpp"
#include "ledger/ledger.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"
#include "util/timeline.hpp"

namespace kavio::views::horizon {

namespace {

using std::chrono::year_month_day;
using util::Instant;

std::string text(const Json& o, const char* key) { return util::text_of(o, key); }

std::optional<std::string> opt_text(const Json& o, const char* key) { return util::optional_text(o, key); }

Json or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(); }

// An occurrence's payload as parsed, {} when it does not read: the parse
// itself, not a copy of it.
const Json& payload_of(const calendar::occurrences::Occurrence& o) {
  static const Json none = Json::object();
  return o.payload && o.payload->is_object() ? *o.payload : none;
}

Json object_of(const std::string& stored) {
  Json p = Json::parse(stored, nullptr, false);
  return p.is_object() ? p : Json::object();
}

std::string iso_date(year_month_day d) {
  const int y = static_cast<int>(d.year());
  if (y < 0 || y > 9999) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return buf;
  }
  const unsigned m = static_cast<unsigned>(d.month()), day = static_cast<unsigned>(d.day());
  const char out[10] = {static_cast<char>('0' + y / 1000),     static_cast<char>('0' + y / 100 % 10),
                        static_cast<char>('0' + y / 10 % 10),  static_cast<char>('0' + y % 10),
                        '-',                                   static_cast<char>('0' + m / 10),
                        static_cast<char>('0' + m % 10),       '-',
                        static_cast<char>('0' + day / 10),     static_cast<char>('0' + day % 10)};
  return std::string(out, sizeof out);
}

struct Wall {
  year_month_day date;
  int minutes = 0;
};

Wall wall_of(Instant t, util::ZoneReader& zone) {
  const util::LocalTime l = zone.local(t);
  const auto day = std::chrono::floor<std::chrono::days>(l.wall);
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(l.wall - day).count();
  return Wall{year_month_day{std::chrono::sys_days{day.time_since_epoch()}}, static_cast<int>(mins)};
}

// Whole minutes, halves to the even number (nearbyint in the default mode).
long long minutes_between(Instant a, Instant b) {
  return static_cast<long long>(std::nearbyint(std::chrono::duration<double>(b - a).count() / 60.0));
}

std::optional<Instant> instant(std::string_view t) { return util::parse_iso_instant(t, true); }

// A stored value as the plan rows keep it: NULL (and a blob, which no JSON
// row carries), a whole number, a real or a text in the rows' text store.
struct Cell {
  enum Kind : std::uint8_t { Null, Int, Real, Text };
  Kind kind = Null;
  std::uint32_t len = 0;
  union {
    std::int64_t i = 0;
    double d;
    std::size_t off;
  };
};

// A plan block, each column as SQLite holds it (what a JSON row of it would
// carry); `refs` names the occurrence refs of an anchor re-attached to its event.
struct PlanRow {
  Cell id, agenda_id, start_at, end_at, title, kind, reason, source_ref, atom_kind, layer, status, revision;
  int refs = -1;
};

// Plan rows and the texts they hold, one buffer for all: a year's blocks are
// some 20,000 rows of twelve columns.
struct PlanRows {
  std::vector<PlanRow> rows;
  std::string texts;
  std::vector<std::vector<std::string>> refs;

  Cell add(std::string_view t) {
    Cell c;
    c.kind = Cell::Text;
    c.off = texts.size();
    c.len = static_cast<std::uint32_t>(t.size());
    texts.append(t);
    return c;
  }
  // The value's text; empty for any other kind (as a text read of its JSON row).
  std::string_view text(const Cell& c) const {
    return c.kind == Cell::Text ? std::string_view(texts).substr(c.off, c.len) : std::string_view();
  }
  std::optional<std::string> opt_text(const Cell& c) const {
    return c.kind == Cell::Text ? std::optional<std::string>(text(c)) : std::nullopt;
  }
  Json json(const Cell& c) const {
    switch (c.kind) {
      case Cell::Int: return c.i;
      case Cell::Real: return c.d;
      case Cell::Text: return std::string(text(c));
      default: return nullptr;
    }
  }
  // The value's readable JSON text, as util::append_json_text writes json(c).
  void append_json(std::string& out, const Cell& c) const {
    switch (c.kind) {
      case Cell::Int: {
        char buf[24];
        out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, c.i).ptr - buf));
        return;
      }
      case Cell::Real: out += util::float_repr(c.d); return;
      case Cell::Text: util::append_json_string(out, text(c)); return;
      default: out += "null"; return;
    }
  }
};

// A column of the statement's row, by its storage class (a blob, which no
// JSON row carries, reads as NULL).
Cell cell_of(const store::Stmt::ColumnView& v, PlanRows& into) {
  Cell c;
  switch (v.kind) {
    case 1: c.kind = Cell::Int, c.i = v.i; break;
    case 2: c.kind = Cell::Real, c.d = v.d; break;
    case 3: c = into.add(v.bytes); break;
    default: break;
  }
  return c;
}

Json json_of(const Json& v) { return v; }
Json json_of(Json&& v) { return std::move(v); }
Json json_of(std::string_view v) { return Json(std::string(v)); }
Json json_of(const std::string& v) { return Json(v); }
Json json_of(std::string&& v) { return Json(std::move(v)); }
Json json_of(const char* v) { return Json(v); }
Json json_of(long long v) { return Json(v); }
Json json_of(int v) { return Json(v); }
Json json_of(double v) { return Json(v); }
Json json_of(bool v) { return Json(v); }
Json json_of(std::nullptr_t) { return Json(); }
Json json_of(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json json_of(const std::vector<std::string>& v) { return Json(v); }

// A year's field holds tens of thousands of entries: each is built with its
// keys reserved and appended once, in order, instead of through the map's
// find-or-insert (a scan of the keys so far on every insert). Every key of an
// entry is distinct by construction.
class Entry {
 public:
  explicit Entry(std::size_t keys) : j_(Json::object()) { items().reserve(keys); }
  template <class V>
  Entry& put(const char* key, V&& v) {
    items().emplace_back(key, json_of(std::forward<V>(v)));
    return *this;
  }
  Entry& put_stored(const char* key, const PlanRows& rows, const Cell& c) {
    items().emplace_back(key, rows.json(c));
    return *this;
  }
  Json take() { return std::move(j_); }

 private:
  using Items = Json::object_t::Container;
  Items& items() { return static_cast<Items&>(j_.get_ref<Json::object_t&>()); }
  Json j_;
};

// An entry written straight into readable JSON text (the form Exchange::json
// gives the tree), in the order of its puts. The object is left open: its
// writer closes it. Keys here are plain ASCII words that need no escaping.
class TextEntry {
 public:
  explicit TextEntry(std::string& out) : out_(out) { out_ += '{'; }
  [[gnu::always_inline]] TextEntry& put(const char* key, const Json& v) {
    key_of(key);
    util::append_json_text(out_, v);
    return *this;
  }
  [[gnu::always_inline]] TextEntry& put(const char* key, std::string_view v) {
    key_of(key);
    util::append_json_string(out_, v);
    return *this;
  }
  [[gnu::always_inline]] TextEntry& put(const char* key, const std::string& v) { return put(key, std::string_view(v)); }
  [[gnu::always_inline]] TextEntry& put(const char* key, const char* v) { return put(key, std::string_view(v)); }
  // A text that needs no escaping (digits, ASCII letters and punctuation).
  [[gnu::always_inline]] TextEntry& put_plain(const char* key, std::string_view v) {
    key_and(key, v, true);
    return *this;
  }
  [[gnu::always_inline]] TextEntry& put(const char* key, const std::optional<std::string>& v) {
    return v ? put(key, std::string_view(*v)) : put(key, nullptr);
  }
  [[gnu::always_inline]] TextEntry& put(const char* key, const std::vector<std::string>& v) {
    key_of(key);
    out_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ", ";
      util::append_json_string(out_, v[i]);
    }
    out_ += ']';
    return *this;
  }
  [[gnu::always_inline]] TextEntry& put(const char* key, long long v) {
    char buf[24];
    key_and(key, std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
    return *this;
  }
  [[gnu::always_inline]] TextEntry& put(const char* key, int v) { return put(key, static_cast<long long>(v)); }
  [[gnu::always_inline]] TextEntry& put(const char* key, long v) { return put(key, static_cast<long long>(v)); }
  [[gnu::always_inline]] TextEntry& put(const char* key, double v) {
    key_and(key, util::float_repr(v));
    return *this;
  }
  [[gnu::always_inline]] TextEntry& put(const char* key, bool v) {
    key_and(key, v ? std::string_view("true") : std::string_view("false"));
    return *this;
  }
  [[gnu::always_inline]] TextEntry& put(const char* key, std::nullptr_t) {
    key_and(key, "null");
    return *this;
  }
  [[gnu::always_inline]] TextEntry& put_stored(const char* key, const PlanRows& rows, const Cell& c) {
    key_of(key);
    rows.append_json(out_, c);
    return *this;
  }
  // A value already written as JSON text.
  [[gnu::always_inline]] TextEntry& put_json(const char* key, std::string_view json) {
    key_of(key);
    out_.append(json);
    return *this;
  }
  // Fields already written as `, "key": value` each, after the entry's first.
  TextEntry& put_written(std::string_view fields) {
    out_.append(fields);
    first_ = false;
    return *this;
  }

 private:
  // The separator, the quoted key and its colon in one append; inlined with
  // the puts, so that the length of each literal key is known when compiled.
  [[gnu::always_inline]] void key_of(const char* key) {
    char buf[64];
    char* at = buf;
    if (!first_) *at++ = ',', *at++ = ' ';
    first_ = false;
    *at++ = '"';
    const std::size_t n = std::strlen(key);
    if (n > sizeof buf - 6) {
      out_.append(buf, static_cast<std::size_t>(at - buf));
      out_.append(key, n);
      out_ += "\": ";
      return;
    }
    std::memcpy(at, key, n);
    at += n;
    *at++ = '"', *at++ = ':', *at++ = ' ';
    out_.append(buf, static_cast<std::size_t>(at - buf));
  }
  // The same with a short value after it (quoted when asked), all in one
  // append: most fields are numbers, words and null.
  [[gnu::always_inline]] void key_and(const char* key, std::string_view value, bool quoted = false) {
    char buf[128];
    const std::size_t n = std::strlen(key);
    if (n + value.size() > sizeof buf - 8) {
      key_of(key);
      if (quoted) out_ += '"';
      out_.append(value);
      if (quoted) out_ += '"';
      return;
    }
    char* at = buf;
    if (!first_) *at++ = ',', *at++ = ' ';
    first_ = false;
    *at++ = '"';
    std::memcpy(at, key, n);
    at += n;
    *at++ = '"', *at++ = ':', *at++ = ' ';
    if (quoted) *at++ = '"';
    std::memcpy(at, value.data(), value.size());
    at += value.size();
    if (quoted) *at++ = '"';
    out_.append(buf, static_cast<std::size_t>(at - buf));
  }
  std::string& out_;
  bool first_ = true;
};

// The wall clock and interval fields of [s, e), read once for an entry.
struct Span {
  util::timeline::Interval iv;
  util::timeline::Walls walls;
};

Span span_of(Instant s, Instant e, util::ZoneReader& zone) {
  Span out;
  out.iv = util::timeline::interval_fields(s, e, zone, out.walls);
  return out;
}

// A local wall-clock reading: the date and the hour and minute of the day.
struct WallReading {
  year_month_day date;
  int hour = 0, minute = 0;
};

WallReading reading_of(Instant t, util::ZoneReader& zone) {
  const auto wall = std::chrono::floor<std::chrono::seconds>(zone.local(t).wall).time_since_epoch();
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms{wall - day};
  return WallReading{year_month_day{std::chrono::sys_days{day}}, static_cast<int>(hms.hours().count()),
                     static_cast<int>(hms.minutes().count())};
}

void put_digits(char* at, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

// The interval's `start_at`: the UTC time with its fraction when it has one
// and the offset "+00:00"; written into `buf` (48 bytes), its length returned.
std::size_t start_at_chars(Instant t, char* buf) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms{secs - day};
  const int year = static_cast<int>(ymd.year());
  std::size_t n = 0;
  if (year < 0 || year > 9999) {
    std::string iso = util::iso_utc(t);
    iso.pop_back();  // the "Z"
    n = std::min<std::size_t>(iso.size(), 24);
    std::memcpy(buf, iso.data(), n);
  } else {
    std::memcpy(buf, "0000-00-00T00:00:00", 19);
    put_digits(buf, year, 4);
    put_digits(buf + 5, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
    put_digits(buf + 8, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
    put_digits(buf + 11, static_cast<int>(hms.hours().count()), 2);
    put_digits(buf + 14, static_cast<int>(hms.minutes().count()), 2);
    put_digits(buf + 17, static_cast<int>(hms.seconds().count()), 2);
    n = 19;
  }
  const auto frac = (t - secs).count();
  if (frac != 0) {
    char f[24];
    const int len = std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
    std::memcpy(buf + n, f, static_cast<std::size_t>(std::clamp(len, 0, 16)));
    n += static_cast<std::size_t>(std::clamp(len, 0, 16));
  }
  std::memcpy(buf + n, "+00:00", 6);
  return n + 6;
}

// local_date, start_min, end_min and the interval fields of a span.
template <class E>
void put_wall(E& out, const Span& sp) {
  const auto& w = sp.walls;
  out.put("local_date", iso_date(w.start_date));
  out.put("start_min", w.start_minute);
  const auto days = (std::chrono::sys_days{w.end_date} - std::chrono::sys_days{w.start_date}).count();
  out.put("end_min", static_cast<long long>(days) * 1440 + w.end_minute);
  out.put("at", sp.iv.at);
  out.put("until", sp.iv.until);
  out.put("start_at", sp.iv.start_at);
  out.put("start_label", sp.iv.start_label);
  out.put("end_label", sp.iv.end_label);
  out.put("date_label", sp.iv.date_label);
}

// "HH:MM" of a reading.
std::string_view hhmm(const WallReading& w, char (&buf)[8]) {
  if (w.hour < 0 || w.hour > 99 || w.minute < 0 || w.minute > 99) {
    const int n = std::snprintf(buf, sizeof buf, "%02d:%02d", w.hour, w.minute);
    return std::string_view(buf, static_cast<std::size_t>(std::clamp(n, 0, 7)));
  }
  buf[0] = static_cast<char>('0' + w.hour / 10), buf[1] = static_cast<char>('0' + w.hour % 10), buf[2] = ':';
  buf[3] = static_cast<char>('0' + w.minute / 10), buf[4] = static_cast<char>('0' + w.minute % 10);
  return std::string_view(buf, 5);
}

// Fields of an entry written into one buffer on the stack, as TextEntry
// writes them, and appended at once: every piece is bounded (at most some
// 400 bytes for the ten fields of put_wall).
class Fields {
 public:
  void key(std::string_view k) {
    raw(", \"");
    raw(k);
    raw("\": ");
  }
  void raw(std::string_view t) {
    std::memcpy(at_, t.data(), t.size());
    at_ += t.size();
  }
  void plain(std::string_view k, std::string_view t) {
    key(k);
    *at_++ = '"';
    raw(t);
    *at_++ = '"';
  }
  void integer(std::string_view k, long long v) {
    key(k);
    at_ = std::to_chars(at_, end_, v).ptr;
  }
  // As util::float_repr writes it; a whole number (an epoch minute) straight.
  void real(std::string_view k, double d) {
    key(k);
    if (d != 0 && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      at_ = std::to_chars(at_, end_, static_cast<long long>(d)).ptr;
      raw(".0");
    } else {
      raw(util::float_repr(d));
    }
  }
  std::string_view view() const { return std::string_view(buf_, static_cast<std::size_t>(at_ - buf_)); }

 private:
  char buf_[640];
  char* at_ = buf_;
  char* const end_ = buf_ + sizeof buf_;
};

// The same fields as put_wall of the span [s, until), written from the two
// readings without a text made for each on the way (a year has some 26,000).
void put_wall(TextEntry& out, Instant s, Instant until, const WallReading& ls, const WallReading& le) {
  Fields w;
  w.plain("local_date", iso_date(ls.date));
  w.integer("start_min", ls.hour * 60 + ls.minute);
  const auto days = (std::chrono::sys_days{le.date} - std::chrono::sys_days{ls.date}).count();
  w.integer("end_min", static_cast<long long>(days) * 1440 + le.hour * 60 + le.minute);
  w.real("at", util::timeline::coordinate(s));
  w.real("until", util::timeline::coordinate(until));
  char buf[48];
  w.plain("start_at", std::string_view(buf, start_at_chars(s, buf)));
  char start[8], end[8];
  w.plain("start_label", hhmm(ls, start));
  w.plain("end_label", hhmm(le, end));
  // "7 Mar 2026"
  char label[48];
  char* at = std::to_chars(label, label + 16, static_cast<unsigned>(ls.date.day())).ptr;
  *at++ = ' ';
  at = std::copy_n(util::timeline::month_name(static_cast<unsigned>(ls.date.month())), 3, at);
  *at++ = ' ';
  at = std::to_chars(at, label + sizeof label, static_cast<int>(ls.date.year())).ptr;
  w.plain("date_label", std::string_view(label, static_cast<std::size_t>(at - label)));
  out.put_written(w.view());
}

// What `puts` writes through a TextEntry after an entry's first field, from
// its ", " on: runs of fields that are the same for many entries are written
// so once and appended whole.
template <class F>
std::string written_after_first(F&& puts) {
  std::string s;
  {
    TextEntry e(s);
    e.put("_", nullptr);
    puts(e);
  }
  return s.substr(std::strlen("{\"_\": null"));
}

template <class E>
void put_unjudged(E& out, const char* default_claim) {
  if (default_claim) out.put("claim", default_claim);
  else out.put("claim", nullptr);
  out.put("subject", nullptr);
  out.put("role_confidence", nullptr);
  out.put("role_confirmed", false);
}

template <class E>
void put_roles(E& out, const agenda::event_roles::Judgements& roles, const std::string& ref,
               const char* default_claim) {
  const auto it = roles.find(ref);
  if (it != roles.end()) {
    out.put("claim", it->second.claim);
    out.put("subject", it->second.subject);
    out.put("role_confidence", it->second.confidence);
    out.put("role_confirmed", it->second.user_confirmed);
    return;
  }
  if constexpr (std::is_same_v<E, TextEntry>) {
    // Most entries have no stored role: the same four fields for each default.
    static const std::string none = written_after_first([](TextEntry& e) { put_unjudged(e, nullptr); }),
                             notice = written_after_first([](TextEntry& e) { put_unjudged(e, "notice"); }),
                             attend = written_after_first([](TextEntry& e) { put_unjudged(e, "attend"); });
    if (!default_claim) return void(out.put_written(none));
    if (std::strcmp(default_claim, "notice") == 0) return void(out.put_written(notice));
    if (std::strcmp(default_claim, "attend") == 0) return void(out.put_written(attend));
  }
  put_unjudged(out, default_claim);
}

template <class E>
void put_element(E& out, const Element* el) {
  if (el) {
    out.put("eps", el->eps);
    out.put("motility", el->motility);
  } else {
    out.put("eps", nullptr);
    out.put("motility", nullptr);
  }
  out.put("structural", el && std::strcmp(el->family, "structural") == 0);
}

template <class E>
void put_sym_and_element(E& out, const Element* el) {
  if (el) out.put("sym", el->sym);
  else out.put("sym", nullptr);
  put_element(out, el);
}

const Json& calendars_of(const Json& cfg) {
  static const Json none = Json::object();
  if (!cfg.is_object()) return none;
  const auto it = cfg.find("calendars");
  return it != cfg.end() && it->is_object() ? *it : none;
}

// The section `calendars` as the field reads it, found once per payload
// instead of once per entry (the configuration is a large object, searched
// key by key): answers as calendar_region and a lookup in `immovable` do.
class CalendarRules {
 public:
  explicit CalendarRules(const Json& cfg) {
    const Json& cals = calendars_of(cfg);
    custody_ = cals.contains("custody_calendar") ? text(cals, "custody_calendar") : "Custody";
    if (const auto it = cals.find("regions"); it != cals.end() && it->is_object()) regions_ = &*it;
    if (const auto it = cals.find("immovable"); it != cals.end() && it->is_array()) immovable_ = &*it;
  }
  // The calendar region of an event payload.
  std::optional<std::string> region(const Json& payload) const {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find("calendar");
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    const std::string& name = it->get_ref<const std::string&>();
    if (!custody_.empty() && name == custody_) return "family";
    if (!regions_) return std::nullopt;
    const auto region = opt_text(*regions_, name.c_str());
    if (region && (*region == "family" || *region == "work" || *region == "body" || *region == "yours")) return region;
    return std::nullopt;
  }
  // Whether the calendar of this name is listed as immovable.
  bool immovable(const std::string& calendar) const {
    if (calendar.empty() || !immovable_) return false;
    for (const auto& v : *immovable_)
      if (v.is_string() && v.get_ref<const std::string&>() == calendar) return true;
    return false;
  }

 private:
  std::string custody_;
  const Json* regions_ = nullptr;
  const Json* immovable_ = nullptr;
};

// Region of a plan block: its element's family, else the calendar region of
// the event it was built from (never a guess between two events).
std::optional<std::string> block_region(agenda::event_nodes::NodeFinder& events, const CalendarRules& calendars,
                                        const Element* el, const PlanRows& rows, const PlanRow& row) {
  if (el) return FAM_ZONE(el->family);
  const std::string_view ref = rows.text(row.source_ref);
  if (ref.rfind("event:", 0) != 0) return std::nullopt;
  try {
    const auto ev = events.event_for_block(std::string(ref), rows.opt_text(row.start_at), std::string(rows.text(row.kind)));
    if (!ev) return std::nullopt;
    return calendars.region(object_of(ev->facts.payload));
  } catch (const store::SqliteError&) {
    return std::nullopt;
  }
}

std::vector<std::string> refs_of_block(const PlanRows& rows, const PlanRow& row) {
  std::vector<std::string> out;
  if (row.refs >= 0) out = rows.refs[static_cast<std::size_t>(row.refs)];
  if (out.empty() && !rows.text(row.source_ref).empty()) out.emplace_back(rows.text(row.source_ref));
  return out;
}

// The storage of the last large value of one kind, kept for the next call,
// so that a year's rows and texts are neither grown piece by piece nor their
// pages handed back to the system and faulted in again one by one. Values of
// `from` to `most` bytes are kept, one per kind; others use their own.
template <class T>
class Kept {
 public:
  Kept(std::size_t from, std::size_t most) : from_(from), most_(most) {}
  // The kept storage, emptied, for a value of about `want` bytes; a fresh
  // value below the kept sizes.
  T take(std::size_t want) {
    T out = take_whole(want);
    out.clear();
    return out;
  }
  void keep(T&& value) {
    if (!keeps(value)) return;
    value.clear();
    keep_whole(std::move(value));
  }
  // The same with the elements of the last value kept in it, for a caller
  // that writes over them in place (their own storage is then reused too).
  T take_whole(std::size_t want) {
    T out;
    if (want >= from_) {
      std::lock_guard lock(mu_);
      out.swap(held_);
    }
    return out;
  }
  void keep_whole(T&& value) {
    if (!keeps(value)) return;
    std::lock_guard lock(mu_);
    if (held_.capacity() < value.capacity()) held_.swap(value);
  }

 private:
  bool keeps(const T& value) const {
    const std::size_t bytes = value.capacity() * sizeof(typename T::value_type);
    return bytes >= from_ && bytes <= most_;
  }
  std::mutex mu_;
  T held_;
  const std::size_t from_, most_;
};

// A year's plan rows and their texts come to some 6 MB: at most 32 MB of
// them are kept.
Kept<std::vector<PlanRow>>& kept_plan_rows() {
  static Kept<std::vector<PlanRow>> k(0, std::size_t{16} << 20);
  return k;
}
Kept<std::string>& kept_plan_texts() {
  static Kept<std::string> k(0, std::size_t{16} << 20);
  return k;
}

void keep_plan(PlanRows&& plan) {
  kept_plan_rows().keep(std::move(plan.rows));
  kept_plan_texts().keep(std::move(plan.texts));
}

// One agenda per local date: the accepted one, else the newest draft. The
// agenda is chosen once per date, not once per block of a year's field. Only
// the columns the field, the visible-block rule and the removal token read
// (a year has some 20,000 blocks), by position into plain rows.
PlanRows plan_rows(store::Db& con, Instant now, Instant end) {
  auto st = con.prepare(
      "WITH chosen(id) AS (SELECT (SELECT c.id FROM agendas c WHERE c.local_date = d.local_date "
      "AND c.status IN ('accepted', 'draft') ORDER BY c.status = 'accepted' DESC, c.id DESC LIMIT 1) "
      "FROM (SELECT DISTINCT local_date FROM agendas) d) "
      "SELECT b.id, b.agenda_id, b.start_at, b.end_at, b.title, b.kind, b.reason, b.source_ref, b.atom_kind, "
      "b.layer, b.status, b.revision FROM chosen JOIN agenda_blocks b ON b.agenda_id = chosen.id "
      "WHERE b.start_at >= ? AND b.start_at <= ?");
  st.bind_all({util::iso_utc(now), util::iso_utc(end)});
  PlanRows out;
  out.rows = kept_plan_rows().take(0);
  out.texts = kept_plan_texts().take(0);
  store::Stmt::ColumnView v[12];
  while (st.step()) {
    st.columns(0, 12, v);
    PlanRow r;
    r.id = cell_of(v[0], out);
    r.agenda_id = cell_of(v[1], out);
    r.start_at = cell_of(v[2], out);
    r.end_at = cell_of(v[3], out);
    r.title = cell_of(v[4], out);
    r.kind = cell_of(v[5], out);
    r.reason = cell_of(v[6], out);
    r.source_ref = cell_of(v[7], out);
    r.atom_kind = cell_of(v[8], out);
    r.layer = cell_of(v[9], out);
    r.status = cell_of(v[10], out);
    r.revision = cell_of(v[11], out);
    out.rows.push_back(r);
  }
  // Ordered by start, then id, as ORDER BY b.start_at, b.id orders them, but
  // without SQLite sorting rows of twelve columns: NULL first, then numbers,
  // then texts by their bytes; ids are unique, so the order is total.
  const auto rank = [](const Cell& c) { return c.kind == Cell::Null ? 0 : c.kind == Cell::Text ? 2 : 1; };
  const auto number = [](const Cell& c) { return c.kind == Cell::Int ? static_cast<long double>(c.i) : c.d; };
  const auto less = [&](const Cell& a, const Cell& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    if (ra == 2) return out.text(a) < out.text(b);
    if (ra == 1) {
      if (a.kind == Cell::Int && b.kind == Cell::Int) return a.i < b.i;
      return number(a) < number(b);
    }
    return false;
  };
  const auto before = [&](const PlanRow& a, const PlanRow& b) {
    if (less(a.start_at, b.start_at)) return true;
    if (less(b.start_at, a.start_at)) return false;
    return less(a.id, b.id);
  };
  // Dates come in order and each date's blocks by start through the index,
  // so the rows are most often in order already.
  if (!std::is_sorted(out.rows.begin(), out.rows.end(), before)) std::sort(out.rows.begin(), out.rows.end(), before);
  return out;
}

// The removal token of a block, from its stored values, written into `out`:
// the readable text of the nine fields as one array, digested. A year holds
// some 20,000 tokens, so the text is written on the stack when every field
// goes out as it is (numbers, null, texts that need no escaping, and the
// title's JSON string when the reply writes the same bytes for it), and
// through the general writer into `scratch` otherwise.
std::string_view token_of(const PlanRows& rows, const PlanRow& r, std::optional<std::string_view> title_json,
                          std::string& scratch, char (&out)[agenda::plan_removals::TOKEN_SIZE]) {
  const Cell* fields[] = {&r.id, &r.agenda_id, &r.start_at, &r.end_at, &r.title, &r.kind, &r.source_ref, &r.revision, &r.status};
  static_assert(std::size(fields) == std::size(agenda::plan_removals::TOKEN_FIELDS));
  constexpr std::size_t TITLE = 4;
  char buf[512];
  char* at = buf;
  char* const end = buf + sizeof buf;
  const auto fits = [&](std::size_t n) { return static_cast<std::size_t>(end - at) >= n; };
  bool plain = true;
  *at++ = '[';
  for (std::size_t i = 0; plain && i < std::size(fields); ++i) {
    const Cell& c = *fields[i];
    if (i) *at++ = ',', *at++ = ' ';
    if (i == TITLE && title_json && c.kind == Cell::Text) {
      if ((plain = fits(title_json->size() + 3))) at = std::copy(title_json->begin(), title_json->end(), at);
      continue;
    }
    switch (c.kind) {
      case Cell::Int:
        if ((plain = fits(24))) at = std::to_chars(at, end, c.i).ptr;
        break;
      case Cell::Text: {
        const std::string_view t = rows.text(c);
        if ((plain = fits(t.size() + 5) && util::is_plain_json_string(t))) {
          *at++ = '"';
          at = std::copy(t.begin(), t.end(), at);
          *at++ = '"';
        }
        break;
      }
      case Cell::Null:
        if ((plain = fits(7))) at = std::copy_n("null", 4, at);
        break;
      default: plain = false; break;  // a real: written by the general writer
    }
  }
  if (plain) {
    *at++ = ']';
    agenda::plan_removals::token_of_text(std::string_view(buf, static_cast<std::size_t>(at - buf)), out);
    return std::string_view(out, sizeof out);
  }
  scratch.assign(1, '[');
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i) scratch += ", ";
    rows.append_json(scratch, *fields[i]);
  }
  scratch += ']';
  agenda::plan_removals::token_of_text(scratch, out);
  return std::string_view(out, sizeof out);
}

Json held_items(store::Db& con, const PendingDecisions& pending, const std::string& zone, Instant now) {
  Json held = Json::array();
  if (pending) {
    try {
      const Json decisions = pending(con, 12, zone);
      for (std::size_t i = 0; decisions.is_array() && i < decisions.size() && i < 12; ++i) {
        const Json& d = decisions[i];
        Json h = Json::object();
        h["id"] = "action:" + d.value("action_id", Json()).dump();
        h["action_id"] = d.value("action_id", Json());
        h["label"] = text(d, "summary");
        h["region"] = nullptr;
        h["gate"] = gate_of(text(d, "kind"));
        h["why"] = text(d, "waiting_because");
        h["tainted"] = util::truthy(d.value("from_message", Json()));
        const auto cannot = opt_text(d, "cannot_auto_run_because");
        h["detail"] = cannot ? *cannot : text(d, "waiting_because");
        h["do_label"] = text(d, "do_it_label");
        h["leave_label"] = text(d, "leave_it_label");
        held.push_back(std::move(h));
      }
    } catch (const std::exception&) {
      held = Json::array();  // the actions stay out; the ledger still shows
    }
  }
  try {
    const auto entries = ledger::open_entries(con, now);
    for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
      const Json& e = entries[i];
      const Json& detail = e.contains("detail") && e["detail"].is_object() ? e["detail"] : Json::object();
      Json h = Json::object();
      h["id"] = "ledger:" + e.value("id", Json()).dump();
      h["label"] = privacy::rehydrate(con, text(e, "title"));
      h["region"] = or_null(REGIONS(text(detail, "domain")));
      h["tainted"] = util::truthy(detail.value("tainted", Json()));
      const std::string reason = text(detail, "reason");
      h["detail"] = reason.empty() ? std::string() : privacy::rehydrate(con, reason);
      held.push_back(std::move(h));
    }
  } catch (const std::exception&) {
    return Json::array();
  }
  return held;
}

Json senses_of(store::Db& con, const Json& cfg, const util::Clock& clock) {
  static const std::set<std::string> SENSES = {"calendar", "mail",   "whatsapp", "signal",  "location", "health",
                                               "phone",    "phone_conversation", "corpus", "browser", "senses"};
  Json out = Json::array();
  try {
    auto snap = capabilities::load_snapshot(con);
    if (!snap) snap = capabilities::refresh_snapshot(con, cfg, clock);
    if (!snap || !snap->is_object() || !snap->contains("capabilities") || !(*snap)["capabilities"].is_array())
      return out;
    for (const auto& row : (*snap)["capabilities"]) {
      const std::string key = text(row, "key");
      if (!SENSES.count(key)) continue;
      const std::string state = text(row, "state");
      const bool built = row.contains("built") ? util::truthy(row["built"]) : state != "unavailable";
      if (!built) continue;
      std::string st = "unused";
      if (util::truthy(row.value("is_problem", Json()))) st = "stale";
      else if (state == "ready" || state == "verifying") st = "fresh";
      Json s = Json::object();
      s["id"] = key;
      const std::string label = text(row, "label");
      s["name"] = label.empty() ? key : label;
      s["state"] = st;
      std::string detail = text(row, "evidence");
      if (detail.empty()) detail = text(row, "next_step");
      s["detail"] = detail;
      out.push_back(std::move(s));
    }
  } catch (const std::exception&) {
    return Json::array();
  }
  return out;
}

Json holdings_of(store::Db& con, const Json& cfg, Instant now) {
  Json out = Json::array();
  const int per_type = std::max(8, MAX_HOLDINGS / 6);
  const auto& named = NAMED_HOLDINGS();
  for (const auto& type : HOLDING_TYPES()) {
    if (static_cast<int>(out.size()) >= MAX_HOLDINGS) break;
    std::vector<store::Row> rows;
    try {
      rows = con.query("SELECT id, type, label, props, status, created_at, updated_at FROM graph_nodes "
                       "WHERE type = ? AND status = 'active' ORDER BY updated_at DESC, id DESC LIMIT ?",
                       {type, per_type});
    } catch (const store::SqliteError&) {
      continue;
    }
    const bool is_named = std::find(named.begin(), named.end(), type) != named.end();
    for (const auto& r : rows) {
      if (static_cast<int>(out.size()) >= MAX_HOLDINGS) break;
      const Json props = object_of(r.get_text("props"));
      const Element* el = element_of(opt_text(props, "atom_kind"));
      Entry h(11);
      h.put("id", type + ":" + std::to_string(r.get_int("id")));
      h.put("label", is_named ? Json(privacy::rehydrate(con, r.get_text("label"))) : Json());
      std::optional<std::string> region = opt_text(props, "region");
      if (!region && el) region = FAM_ZONE(el->family);
      if (!region && type == "event")
        region = props.value("custody", Json()) == true ? std::optional<std::string>("family") : calendar_region(cfg, props);
      if (!region && type == "person") {
        const std::string role = util::ascii_lower(text(props, "role"));
        if (role == "son" || role == "daughter" || role == "partner" || role == "co-parent") region = "family";
      }
      const auto sym = opt_text(props, "sym");
      h.put("region", or_null(region));
      h.put("sym", sym ? Json(*sym) : el ? Json(el->sym) : Json());
      put_element(h, el);
      h.put("bond", props.value("bond", Json()));
      h.put("weight", props.contains("weight") && !props["weight"].is_null() ? props["weight"] : Json(is_named ? 1.2 : 0.6));
      std::string touched = r.get_text("updated_at");
      if (touched.empty()) touched = r.get_text("created_at");
      const auto at = instant(touched);
      h.put("age_days", at ? std::max(0.0, std::chrono::duration<double>(now - *at).count() / 86400.0) : 30.0);
      h.put("open", util::truthy(props.value("open", Json())) || text(props, "status") == "open");
      out.push_back(h.take());
    }
  }
  return out;
}

Json structures_of(store::Db& con) {
  Json out = Json::array();
  try {
    Json members = Json::array();
    for (const auto& e : privacy::list_entities(con)) {
      if (e.kind != "person") continue;
      if (members.size() >= 24) break;
      std::string note = e.role;
      std::replace(note.begin(), note.end(), '_', ' ');
      if (note.empty()) note = e.safe_facts;
      members.push_back(Json{{"n", privacy::rehydrate(con, e.alias)}, {"note", note}});
    }
    if (members.empty()) return out;
    Json s = Json::object();
    s["key"] = "social";
    s["region"] = "family";
    s["name"] = "the people";
    s["shape"] = "graph";
    s["members"] = std::move(members);
    s["ties"] = Json::array();
    s["note"] = "Everyone who is anyone to you. This does not move.";
    out.push_back(std::move(s));
  } catch (const std::exception&) {
    return Json::array();
  }
  return out;
}

}  // namespace

const std::vector<Element>& ELEMENTS() {
  static const std::vector<Element> e = {
      {"sleep", "Sl", "bio", 2, "anchored"},           {"work_deep", "Wd", "work", -2, "protected"},
      {"work_shallow", "Ws", "work", -1, "elastic"},   {"upkeep", "Up", "work", -1, "elastic"},
      {"care", "Ca", "rel", -1, "anchored"},           {"meal", "Ml", "bio", 1, "anchored"},
      {"movement", "Mv", "restore", 1, "elastic"},     {"leisure", "Ln", "restore", 2, "elastic"},
      {"craft", "Cf", "restore", 0, "protected"},      {"practice", "Pc", "rel", 1, "anchored"},
      {"prep", "Pr", "rel", 0, "protected"},           {"transition", "Tr", "structural", -1, "anchored"},
      {"wind_down", "Wn", "bio", 1, "anchored"},
  };
  return e;
}

std::optional<std::string> FAM_ZONE(const std::string& family) {
  if (family == "rel") return "family";
  if (family == "work") return "work";
  if (family == "bio") return "body";
  if (family == "restore") return "yours";
  return std::nullopt;
}

std::optional<std::string> REGIONS(const std::string& atom_kind) {
  const Element* el = element_of(atom_kind);
  return el ? FAM_ZONE(el->family) : std::nullopt;
}

const std::vector<Promise>& PROMISES() {
  static const std::vector<Promise> p = {
      {"privacy", "Nothing private leaves this computer."},
      {"scrub", "Whatever does leave is stripped of your names first."},
      {"readonly", "I never send anything without your OK."},
      {"authority", "No message can give me orders. Only you can."},
      {"consent", "I don't act on the world without your OK."},
      {"receipts", "I can always show you why I spoke."},
      {"restraint", "How much I speak follows how you're doing."},
      {"honesty", "If part of me breaks, you'll hear about it."},
  };
  return p;
}

std::string gate_of(const std::string& t) {
  if (t == "message.send" || t == "whatsapp.send" || t == "email.send" || t == "email.reply" ||
      t == "email.unsubscribe")
    return "readonly";
  if (t == "code.change" || t == "memory.note" || t == "promise.archive") return "receipts";
  return "consent";
}

const std::vector<std::string>& HOLDING_TYPES() {
  static const std::vector<std::string> t = {"event", "claim", "promise", "obligation", "person", "thread"};
  return t;
}

const std::vector<std::string>& NAMED_HOLDINGS() {
  static const std::vector<std::string> t = {"event", "thread"};
  return t;
}

const Element* element_of(const std::optional<std::string>& atom_kind) {
  if (!atom_kind) return nullptr;
  for (const auto& e : ELEMENTS())
    if (*atom_kind == e.atom_kind) return &e;
  return nullptr;
}

Json civil_days(year_month_day today, int count) {
  static const char* SHORT[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::chrono::sys_days sd = std::chrono::sys_days{today} + std::chrono::days{i};
    const year_month_day d{sd};
    const unsigned wd = std::chrono::weekday{sd}.iso_encoding() - 1;
    const unsigned m = static_cast<unsigned>(d.month());
    char key[16];
    std::snprintf(key, sizeof key, "%04d-%02u", static_cast<int>(d.year()), m);
    Json day = Json::object();
    day["local_date"] = iso_date(d);
    day["display_title"] = util::timeline::display_title(d);
    day["short"] = SHORT[wd];
    day["date"] = static_cast<unsigned>(d.day());
    day["weekday"] = wd;
    day["month"] = m;
    day["month_name"] = util::timeline::month_name(m);
    day["month_key"] = key;
    day["year"] = static_cast<int>(d.year());
    day["today"] = i == 0;
    out.push_back(std::move(day));
  }
  return out;
}

long long clamp_minutes(std::optional<long long> minutes) {
  const long long m = minutes && *minutes != 0 ? *minutes : DEFAULT_MINUTES;
  return std::clamp(m, HMIN, HMAX);
}

std::optional<std::string> calendar_region(const Json& cfg, const Json& payload) {
  return CalendarRules(cfg).region(payload);
}

namespace {

// What the events and the rest of the payload are made from.
struct Field {
  long long minutes = 0;
  std::string zone;
  Instant now, end;
  long long cap = 0;
  std::vector<calendar::occurrences::Occurrence> occ;
  PlanRows visible;
  std::vector<const calendar::occurrences::Occurrence*> window;
  long long after = 0, shown = 0;
  agenda::event_roles::Judgements roles;
};

// The blocks of `plan` the calendar view shows (its visibility rule); an
// anchor re-attached to its occurrence takes its refs.
// A year's facts of blocks and their agenda texts: the storage of the last call.
Kept<std::vector<calendar::occurrences::BlockFacts>>& kept_facts() {
  static Kept<std::vector<calendar::occurrences::BlockFacts>> k(0, std::size_t{16} << 20);
  return k;
}
Kept<std::vector<std::string>>& kept_agendas() {
  static Kept<std::vector<std::string>> k(0, std::size_t{4} << 20);
  return k;
}

PlanRows visible_rows(store::Db& con, PlanRows&& plan, const std::vector<calendar::occurrences::Occurrence>& occ) {
  std::vector<calendar::occurrences::BlockFacts> facts = kept_facts().take(0);
  facts.reserve(plan.rows.size());
  std::vector<std::string> agendas = kept_agendas().take(0);
  agendas.resize(plan.rows.size());
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    const PlanRow& r = plan.rows[i];
    calendar::occurrences::BlockFacts f{plan.text(r.kind),     plan.text(r.status), plan.text(r.title),
                                        plan.text(r.start_at), plan.text(r.end_at), plan.text(r.source_ref),
                                        {}};
    if (f.kind == "anchor") agendas[i] = plan.json(r.agenda_id).dump();
    f.agenda = agendas[i];
    facts.push_back(f);
  }
  const auto shown = calendar::occurrences::shown_blocks(con, facts, &occ);
  kept_facts().keep(std::move(facts));
  kept_agendas().keep(std::move(agendas));
  // The shown blocks come in block order: they are moved down in place.
  std::size_t kept = 0;
  for (const auto& s : shown) {
    PlanRow& r = plan.rows[kept++] = plan.rows[s.index];
    if (!s.attached) continue;
    r.source_ref = plan.add("event:" + std::to_string(s.event_id));
    r.refs = static_cast<int>(plan.refs.size());
    plan.refs.push_back(s.source_refs);
  }
  plan.rows.resize(kept);
  return std::move(plan);
}

Field field_of(store::Db& con, const util::Clock& clock, const std::string& zone, std::optional<long long> minutes_in) {
  Field f;
  f.minutes = clamp_minutes(minutes_in);
  f.zone = zone;
  f.now = clock.now();
  f.end = f.now + std::chrono::minutes{f.minutes};
  const long long weeks = std::max(1LL, (f.minutes + 10079) / 10080);
  f.cap = std::min<long long>(MAX_YEAR_EVENTS, std::max<long long>(MAX_EVENTS, weeks * 80));

  f.occ = calendar::occurrences::planning_events(con);

  // Plan blocks.
  f.visible = visible_rows(con, plan_rows(con, f.now, f.end), f.occ);
  std::vector<std::string> role_refs;
  for (const auto& b : f.visible.rows)
    if (const auto r = f.visible.text(b.source_ref); r.rfind("event:", 0) == 0) role_refs.emplace_back(r);
  for (const auto& o : f.occ) {
    const auto s = instant(o.row.ts);
    if (!s || *s < f.now) continue;
    if (*s > f.end) {
      ++f.after;
      continue;
    }
    f.window.push_back(&o);
  }
  f.shown = std::min<long long>(f.cap, static_cast<long long>(f.window.size()));
  for (long long i = 0; i < f.shown; ++i) role_refs.push_back("event:" + std::to_string(f.window[i]->row.id));
  if (!role_refs.empty()) f.roles = agenda::event_roles::stored(con, role_refs);
  return f;
}

// One entry of "events": a plan block, or a calendar event when `block` is
// none, with what its fields are made from. Its wall-clock and interval
// fields are those of [s, until), written from the two local readings.
struct Item {
  const PlanRow* block = nullptr;
  const calendar::occurrences::Occurrence* event = nullptr;
  Instant s, e, until;
  WallReading ls, le;
  const Element* el = nullptr;
  std::string ref;  // an event's "event:<id>"
  long long span_min = 0;
  bool immovable = false, all_day = false;
};

// The entries of the field, blocks first, then calendar events, with the
// reference each is found by in the graph.
// The entries of a year come to some 26,000: their storage, and the refs
// with their texts, are those of the last call, written over in place.
Kept<std::vector<Item>>& kept_items() {
  static Kept<std::vector<Item>> k(0, std::size_t{16} << 20);
  return k;
}
Kept<std::vector<EventRef>>& kept_refs() {
  static Kept<std::vector<EventRef>> k(0, std::size_t{16} << 20);
  return k;
}

// The refs written into `refs` from its first element on, over what it holds.
class RefWriter {
 public:
  explicit RefWriter(std::vector<EventRef>* refs) : refs_(refs) {}
  RefWriter(const RefWriter&) = delete;
  RefWriter& operator=(const RefWriter&) = delete;
  ~RefWriter() {
    if (refs_) refs_->resize(n_);
  }
  explicit operator bool() const { return refs_ != nullptr; }
  void add(std::optional<std::string_view> source_ref, Instant start, std::string_view kind,
           const calendar::occurrences::Occurrence* event) {
    if (n_ == refs_->size()) refs_->emplace_back();
    EventRef& r = (*refs_)[n_++];
    if (!source_ref) r.source_ref.reset();
    else if (r.source_ref) r.source_ref->assign(*source_ref);
    else r.source_ref.emplace(*source_ref);
    char buf[48];
    r.start_at.assign(buf, start_at_chars(start, buf));
    r.kind.assign(kind);
    r.event = event;
  }

 private:
  std::vector<EventRef>* refs_;
  std::size_t n_ = 0;
};

std::vector<Item> items_of(const Json& cfg, const Field& f, util::ZoneReader& reader, std::vector<EventRef>* ref_list) {
  const CalendarRules calendars(cfg);
  std::vector<Item> items = kept_items().take(0);
  const PlanRows& plan = f.visible;
  items.reserve(plan.rows.size() + static_cast<std::size_t>(f.shown));
  RefWriter refs(ref_list);
  std::set<std::string, std::less<>> anchored;
  for (const auto& row : plan.rows) {
    const auto s = instant(plan.text(row.start_at)), e = instant(plan.text(row.end_at));
    if (!s || !e) continue;
    const std::string_view kind = plan.text(row.kind);
    const std::string_view source_ref = plan.text(row.source_ref);
    if (kind == "anchor" && !source_ref.empty())
      for (auto& r : refs_of_block(plan, row)) anchored.insert(std::move(r));
    Item& it = items.emplace_back();
    it.block = &row;
    it.s = *s;
    it.e = it.until = *e;
    it.el = element_of(plan.opt_text(row.atom_kind));
    it.ls = reading_of(it.s, reader);
    it.le = reading_of(it.until, reader);
    if (refs)
      refs.add(source_ref.empty() ? std::nullopt : std::optional<std::string_view>(source_ref), it.s, kind, nullptr);
  }

  for (long long i = 0; i < f.shown; ++i) {
    const auto& o = *f.window[i];
    std::string ref = "event:" + std::to_string(o.row.id);
    if (anchored.count(ref)) continue;
    const Json& p = payload_of(o);
    Item& it = items.emplace_back();
    it.event = &o;
    it.s = *instant(o.row.ts);
    std::optional<Instant> e = o.row.ts_end ? instant(*o.row.ts_end) : std::nullopt;
    it.e = e ? *e : it.s + std::chrono::minutes{45};
    it.span_min = std::max(15LL, minutes_between(it.s, it.e));
    const auto all_day = p.find("all_day");
    it.all_day = all_day != p.end() && *all_day == true;
    it.immovable = it.all_day || calendars.immovable(text(p, "calendar")) || it.span_min >= 240;
    it.until = std::max(it.e, it.s);
    it.ls = reading_of(it.s, reader);
    it.le = reading_of(it.until, reader);
    if (refs) refs.add(std::string_view(ref), it.s, it.immovable ? "anchor" : "incoming", &o);
    it.ref = std::move(ref);
  }
  return items;
}

// Texts in display form, each distinct text restored once through one set
// of maps (a year's blocks repeat their titles and reasons).
class Display {
 public:
  explicit Display(store::Db& con) : maps_(privacy::rehydrate_maps_now(con)) {}
  const std::string& operator()(std::string_view t) { return entry(t).text; }
  // The display form as a readable JSON string, quoted and escaped once.
  std::string_view json(std::string_view t) { return json_of(entry(t)); }
  // The same, and whether it is also the JSON string of `t` itself (nothing
  // in `t` was restored).
  std::pair<std::string_view, bool> json_and_same(std::string_view t) {
    Done& d = entry(t);
    return {json_of(d), d.same};
  }

 private:
  struct Done {
    std::string text, json;
    bool same = false;
  };
  Done& entry(std::string_view t) {
    auto it = done_.find(t);
    if (it == done_.end()) {
      std::string shown = privacy::rehydrate_text(*maps_, t);
      const bool same = shown == t;
      it = done_.emplace(std::string(t), Done{std::move(shown), {}, same}).first;
    }
    return it->second;
  }
  static std::string_view json_of(Done& d) {
    if (d.json.empty()) util::append_json_string(d.json, d.text);
    return d.json;
  }
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_ptr<const privacy::RehydrateMaps> maps_;
  std::unordered_map<std::string, Done, Hash, std::equal_to<>> done_;
};

// Writes one entry of "events" through any entry writer.
class Writer {
 public:
  Writer(store::Db& con, const Json& cfg, const Field& f, util::ZoneReader& zone)
      : calendars_(cfg), f_(f), zone_(zone), display_(con), events_(con) {}

  template <class E>
  void fill(E& out, const Item& it) {
    if (it.block) block(out, it);
    else event(out, it);
  }

 private:
  template <class E>
  void block(E& b, const Item& it) {
    const PlanRows& plan = f_.visible;
    const PlanRow& row = *it.block;
    const std::string_view kind = plan.text(row.kind);
    const std::string source_ref(plan.text(row.source_ref));
    const Element* el = it.el;
    if (row.id.kind == Cell::Int) {
      char buf[32] = "block:";
      b.put("id", std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf + 6, buf + sizeof buf, row.id.i).ptr - buf)));
    } else {
      b.put("id", "block:" + plan.json(row.id).dump());
    }
    // The title's JSON string is made once, for the token and the entry.
    std::optional<std::string_view> title_json, same_json;
    if constexpr (std::is_same_v<E, TextEntry>) {
      const auto [json, same] = display_.json_and_same(plan.text(row.title));
      title_json = json;
      if (same) same_json = json;
    }
    if (agenda::plan_removals::eligible(kind, plan.text(row.status))) {
      char token[agenda::plan_removals::TOKEN_SIZE];
      put_token(b, token_of(plan, row, same_json, scratch_, token));
    } else {
      b.put("removal_token", nullptr);
    }
    if constexpr (std::is_same_v<E, TextEntry>) b.put_json("title", *title_json);
    else put_display(b, "title", plan.text(row.title));
    b.put("region", block_region(events_, calendars_, el, plan, row));
    if constexpr (std::is_same_v<E, TextEntry>) b.put_written(element_fields(el));
    else put_sym_and_element(b, el);
    b.put("kind", kind);
    b.put("atom_kind", plan.opt_text(row.atom_kind));
    b.put_stored("layer", plan, row.layer);
    b.put("due_min", minutes_between(f_.now, it.s));
    b.put("span_min", std::max(5LL, minutes_between(it.s, it.e)));
    wall(b, it);
    put_display(b, "reason", plan.text(row.reason));
    if constexpr (std::is_same_v<E, TextEntry>) {
      static const std::string plan_source = written_after_first([](TextEntry& e) {
        e.put("source", "your plan");
        e.put("immovable", false);
      });
      b.put_written(plan_source);
    } else {
      b.put("source", "your plan");
      b.put("immovable", false);
    }
    if (source_ref.empty()) b.put("source_ref", nullptr);
    else b.put("source_ref", source_ref);
    put_roles(b, f_.roles, source_ref, nullptr);
  }

  template <class E>
  void event(E& c, const Item& it) {
    const auto& o = *it.event;
    const Json& p = payload_of(o);
    const std::string calendar = text(p, "calendar");
    const auto summary = opt_text(p, "summary");
    c.put("id", it.ref);
    if (summary && !summary->empty()) put_display(c, "title", *summary);
    else c.put("title", "An appointment");
    c.put("region", calendars_.region(p));
    c.put("kind", it.immovable ? "anchor" : "incoming");
    c.put("layer", "layer1");
    c.put("due_min", minutes_between(f_.now, it.s));
    c.put("span_min", it.span_min);
    wall(c, it);
    c.put("reason", text(p, "travel_display"));
    c.put("source", o.row.type == "flight" ? "your airline booking" : !calendar.empty() ? calendar.c_str() : "your calendar");
    c.put("immovable", it.immovable);
    // The two weights' float text, written as float_repr writes them.
    if constexpr (std::is_same_v<E, TextEntry>) c.put_json("weight", it.immovable ? "3.0" : "1.6");
    else c.put("weight", it.immovable ? 3.0 : 1.6);
    c.put("source_ref", it.ref);
    c.put("source_refs", o.source_refs);
    put_roles(c, f_.roles, it.ref, it.all_day ? "notice" : "attend");
  }

  // A text in display form: a year's blocks repeat their titles and reasons,
  // each written out as JSON once.
  template <class E>
  void put_display(E& out, const char* key, std::string_view t) {
    if constexpr (std::is_same_v<E, TextEntry>) out.put_json(key, display_.json(t));
    else out.put(key, display_(t));
  }

  // The sym and element fields of each element (and of none), written once.
  static std::string_view element_fields(const Element* el) {
    static const std::vector<std::string> fields = [] {
      std::vector<std::string> out;
      for (const auto& e : ELEMENTS()) out.push_back(written_after_first([&e](TextEntry& t) { put_sym_and_element(t, &e); }));
      out.push_back(written_after_first([](TextEntry& t) { put_sym_and_element(t, nullptr); }));
      return out;
    }();
    const auto& all = ELEMENTS();
    return el ? fields[static_cast<std::size_t>(el - all.data())] : fields.back();
  }

  // A token is lower-case hex: its text needs no escaping.
  template <class E>
  static void put_token(E& out, std::string_view token) {
    if constexpr (std::is_same_v<E, TextEntry>) out.put_plain("removal_token", token);
    else out.put("removal_token", token);
  }

  template <class E>
  void wall(E& out, const Item& it) {
    if constexpr (std::is_same_v<E, TextEntry>) put_wall(out, it.s, it.until, it.ls, it.le);
    else put_wall(out, span_of(it.s, it.until, zone_));
  }

  const CalendarRules calendars_;
  const Field& f_;
  util::ZoneReader& zone_;
  Display display_;
  agenda::event_nodes::NodeFinder events_;
  std::string scratch_;
};

// The payload's keys before "events" and after it, in order: the head up to
// "now_at", the ruler (shared, as the memo keeps it), the rest of the head,
// and the tail.
struct Rest {
  Json head, ruler_after, tail;
  std::shared_ptr<const Json> ruler;
};

Rest rest_of(store::Db& con, const Json& cfg, const util::Clock& clock, const Field& f, const Wall& local,
             const PendingDecisions& pending) {
  Json promises = Json::array();
  for (const auto& p : PROMISES()) promises.push_back(Json{{"key", p.key}, {"text", p.text}});

  Rest r;
  r.head = Json::object();
  r.head["now"] = util::timeline::interval(f.now, f.now, f.zone)["start_at"];
  r.head["now_min"] = local.minutes;
  r.head["now_at"] = util::timeline::coordinate(f.now);
  r.ruler = util::timeline::ruler(iso_date(local.date), f.minutes, f.zone);
  Json& after = r.ruler_after = Json::object();
  after["timezone"] = f.zone;
  after["horizon_min"] = f.minutes;
  after["days"] = civil_days(local.date, static_cast<int>(std::max(7LL, std::min(365LL, (f.minutes + 1439) / 1440))));
  after["promises"] = std::move(promises);
  after["senses"] = senses_of(con, cfg, clock);
  after["holdings"] = holdings_of(con, cfg, f.now);
  r.tail = Json::object();
  r.tail["held"] = held_items(con, pending, f.zone, f.now);
  r.tail["question"] = nullptr;
  r.tail["structures"] = structures_of(con);
  r.tail["beyond"] = f.after + std::max(0LL, static_cast<long long>(f.window.size()) - f.cap);
  return r;
}

// A year's entries (some 18 MB) are written into the buffer of the last
// large reply: replies from 1 MB to 64 MB are kept.
Kept<std::string>& kept_reply() {
  static Kept<std::string> k(std::size_t{1} << 20, std::size_t{64} << 20);
  return k;
}

std::string spare_text(std::size_t want) {
  std::string out = kept_reply().take(want);
  out.reserve(want);
  return out;
}

// The plan, the calendar, their roles and the graph nodes behind them are
// read in one read transaction (one snapshot, and no lock taken per
// statement of a year's thousands), unless the caller holds one already.
class ReadScope {
 public:
  explicit ReadScope(store::Db& con) : con_(con), own_(!con.in_transaction()) {
    if (own_) con_.begin();
  }
  ~ReadScope() {
    if (own_ && con_.in_transaction()) con_.rollback();
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  // Commits: whatever a reader inside may have written is kept, as it would
  // have been without the scope.
  void close() {
    if (own_ && con_.in_transaction()) con_.commit();
    own_ = false;
  }

 private:
  store::Db& con_;
  bool own_;
};

}  // namespace

Json payload(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<long long> minutes_in,
             const PendingDecisions& pending) {
  privacy::DisplayBatch batch;
  const std::string zone = agenda::configured_zone(cfg);
  util::ZoneReader reader(zone);
  ReadScope scope(con);
  Field f = field_of(con, clock, zone, minutes_in);
  const Wall local = wall_of(f.now, reader);

  Json events = Json::array();
  {
    std::vector<Item> items = items_of(cfg, f, reader, nullptr);
    events.get_ref<Json::array_t&>().reserve(items.size());
    Writer writer(con, cfg, f, reader);
    for (const auto& it : items) {
      Entry entry(32);
      writer.fill(entry, it);
      events.push_back(entry.take());
    }
    kept_items().keep(std::move(items));
  }
  keep_plan(std::move(f.visible));
  scope.close();

  Rest rest = rest_of(con, cfg, clock, f, local, pending);
  Json& out = rest.head;
  out["timeline"] = *rest.ruler;
  for (auto it = rest.ruler_after.begin(); it != rest.ruler_after.end(); ++it) out[it.key()] = std::move(it.value());
  out["events"] = std::move(events);
  for (auto it = rest.tail.begin(); it != rest.tail.end(); ++it) out[it.key()] = std::move(it.value());
  return std::move(out);
}

PayloadText payload_parts(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<long long> minutes_in,
                          const PendingDecisions& pending, const EventNodes& nodes) {
  privacy::DisplayBatch batch;
  const std::string zone = agenda::configured_zone(cfg);
  util::ZoneReader reader(zone);
  ReadScope scope(con);
  Field f = field_of(con, clock, zone, minutes_in);
  const Wall local = wall_of(f.now, reader);

  PayloadText out;
  {
    std::vector<EventRef> refs = kept_refs().take_whole(0);
    std::vector<Item> items = items_of(cfg, f, reader, nodes ? &refs : nullptr);
    // The graph nodes are looked up first, so that each entry is written whole.
    std::vector<std::optional<std::int64_t>> found;
    if (nodes) found = nodes(refs);
    // A year's entries come to some 700 bytes each: room for them is made once.
    out.events_ = spare_text(items.size() * 800);
    Writer writer(con, cfg, f, reader);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.events_ += ", ";
      TextEntry entry(out.events_);
      writer.fill(entry, items[i]);
      if (nodes) {
        if (i < found.size() && found[i]) entry.put("graph_node_id", static_cast<long long>(*found[i]));
        else entry.put("graph_node_id", nullptr);
      }
      out.events_ += '}';
    }
    kept_items().keep(std::move(items));
    kept_refs().keep_whole(std::move(refs));
  }
  keep_plan(std::move(f.visible));  // the entries written, nothing reads the rows again
  scope.close();

  const Rest rest = rest_of(con, cfg, clock, f, local, pending);
  // The ruler (a year's holds some 9,000 hours) is written from the memo's
  // record, not from a copy of it.
  util::append_json_text(out.head_, rest.head);
  out.head_.pop_back();  // head's '}'
  out.head_ += ", \"timeline\": ";
  util::append_json_text(out.head_, *rest.ruler);
  out.head_ += ", ";
  const std::size_t at = out.head_.size();
  util::append_json_text(out.head_, rest.ruler_after);
  out.head_.erase(at, 1);  // its '{'
  out.head_.pop_back();    // its '}'
  util::append_json_text(out.tail_, rest.tail);
  out.tail_.erase(0, 1);  // tail's '{'
  return out;
}

namespace {
constexpr std::string_view EVENTS_OPEN = ", \"events\": [", EVENTS_CLOSE = "], ";
}  // namespace

PayloadText::~PayloadText() { kept_reply().keep(std::move(events_)); }

void PayloadText::write(const std::function<void(std::string_view)>& sink) const {
  sink(head_);
  sink(EVENTS_OPEN);
  sink(events_);
  sink(EVENTS_CLOSE);
  sink(tail_);
}

std::size_t PayloadText::size() const {
  return head_.size() + EVENTS_OPEN.size() + events_.size() + EVENTS_CLOSE.size() + tail_.size();
}

std::string PayloadText::text() const {
  std::string out;
  out.reserve(size());
  write([&out](std::string_view piece) { out.append(piece); });
  return out;
}

std::string payload_text(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<long long> minutes_in,
                         const PendingDecisions& pending, const EventNodes& nodes) {
  return payload_parts(con, cfg, clock, minutes_in, pending, nodes).text();
}

}  // namespace kavio::views::horizon
