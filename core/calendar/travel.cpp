/*
 * Turns flight confirmation mails into flight events, and checks those events against the mails
 * again before handing them out. sync_bookings parses recent mails with _parse, groups them by
 * booking and writes at most one new or updated row per group, then withdraws older rows for the
 * same flights. vetted_events reads the rows back and keeps those that a mail listed in their
 * provenance still supports. Both depend on the mail permissions, the Admit callback and the
 * owner's confirmed name. Parsing gives up when a mail is ambiguous, so a doubtful mail yields no
 * flight.
 */
#include "calendar/travel.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <map>
#include <set>

#include "accounts/source_permissions.hpp"
#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/utf8.hpp"

namespace kavio::calendar::travel {

namespace {

using privacy::Regex;

// Sunday comes first because only_date compares these indexes with date::weekday::c_encoding(),
// where Sunday is 0.
constexpr const char* WEEKDAYS[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
constexpr const char* MONTHS[] = {"january", "february", "march",     "april",   "may",      "june",
                                  "july",    "august",   "september", "october", "november", "december"};

// Accepts the full name or its first three letters in any case: "Tue" gives 2, while "Tues" gives
// -1.
int weekday_index(const std::string& word) {
  const std::string w = privacy::casefold(word);
  for (int i = 0; i < 7; ++i)
    if (w == WEEKDAYS[i] || w == std::string(WEEKDAYS[i]).substr(0, 3)) return i;
  return -1;
}
// Counts from 1 to match date::month, so "Sep" gives 9.
int month_index(const std::string& word) {
  const std::string w = privacy::casefold(word);
  for (int i = 0; i < 12; ++i)
    if (w == MONTHS[i] || w == std::string(MONTHS[i]).substr(0, 3)) return i + 1;
  return -1;
}

// An optional group that took no part in the match reads as an empty string.
std::string group(const privacy::Match& m, std::size_t g) { return m.has(g) ? std::string(m.str(g)) : std::string(); }

// The groups of every match.
std::vector<std::vector<std::string>> all_matches(const Regex& re, const std::string& text, std::size_t groups) {
  // Index 0 holds the whole match, so each inner vector has groups + 1 entries and m[2] is the
  // pattern's second group.
  std::vector<std::vector<std::string>> out;
  re.scan(text, [&](const privacy::Match& m) {
    std::vector<std::string> g;
    for (std::size_t i = 0; i <= groups; ++i) g.push_back(group(m, i));
    out.push_back(std::move(g));
  });
  return out;
}

// HTML character references unescaped (the named ones mail uses, and numeric ones).
std::string unescape(const std::string& s) {
  static const std::map<std::string, std::string> named{{"amp", "&"},  {"lt", "<"},   {"gt", ">"},
                                                        {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      const auto semi = s.find(';', i);
      // A semicolon more than ten bytes after the ampersand belongs to ordinary text. The
      // ampersand is then copied as it is, like that of an unknown name.
      if (semi != std::string::npos && semi - i <= 10) {
        const std::string name = s.substr(i + 1, semi - i - 1);
        if (auto it = named.find(name); it != named.end()) {
          out += it->second;
          i = semi + 1;
          continue;
        }
        if (name.size() > 1 && name[0] == '#') {
          // std::stoul throws when there are no digits or the number is too large; the reference
          // then stays in the text unchanged.
          try {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const unsigned long cp = std::stoul(name.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10);
            // Zero, surrogates and values past the last code point cannot be written as valid
            // text. "&#8364;" passes and is appended as the UTF-8 bytes of the euro sign.
            if (cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
              util::append_utf8(out, static_cast<char32_t>(cp));
              i = semi + 1;
              continue;
            }
          } catch (const std::exception&) {
          }
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// Line breaks are replaced before the other tags, because the second pattern would turn them into
// spaces and the patterns anchored to line starts in _parse and _own_booking would lose their
// lines.
std::string visible_text(const std::string& body) {
  static const Regex breaks(R"(<\s*br\s*/?\s*>|</\s*(p|div|tr)\s*>)", Regex::Caseless);
  static const Regex tags(R"(<[^>]*>)");
  std::string t = unescape(body);
  t = breaks.replace(t, std::string_view("\n"));
  t = tags.replace(t, std::string_view(" "));
  return t;
}

std::optional<util::Instant> wall_time(const date::year_month_day& day, int hour, int minute, const std::string& zone) {
  // Checked by hand because adding 24 hours to a day would quietly give the next day.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  try {
    const auto local = date::local_days(day) + std::chrono::hours(hour) + std::chrono::minutes(minute);
    // to_sys without a choose argument throws when the local time does not map to exactly one
    // instant. In Berlin on 30 March 2025, 02:30 was skipped, so it gives nullopt. An unknown zone
    // name ends the same way.
    return std::chrono::time_point_cast<std::chrono::seconds>(date::locate_zone(zone)->to_sys(local));
  } catch (const std::exception&) {
    return std::nullopt;   // a clock-change time: none or two instants
  }
}

// The only date from `from` through `from + span` days with that day, month and weekday.
std::optional<date::year_month_day> only_date(date::sys_days from, int span, int day, int month, int weekday) {
  std::optional<date::year_month_day> hit;
  for (int i = 0; i <= span; ++i) {
    const date::sys_days d = from + date::days(i);
    const date::year_month_day ymd(d);
    // The mail lines carry no year, so the weekday decides it: 14 March as a Friday fits 2025, but
    // not 2026, when it is a Saturday.
    if (static_cast<unsigned>(ymd.day()) != static_cast<unsigned>(day) ||
        static_cast<unsigned>(ymd.month()) != static_cast<unsigned>(month) ||
        static_cast<int>(date::weekday(d).c_encoding()) != weekday)
      continue;
    // A second hit means the date is ambiguous. With the spans used here, 370 and 2 days, it
    // cannot occur, since the same date a year later falls one or two weekdays on.
    if (hit) return std::nullopt;
    hit = ymd;
  }
  return hit;
}

// Only a name the user has confirmed counts. An empty result makes _own_booking refuse every mail
// that names a passenger.
std::string owner_name(store::Db& con) {
  auto r = con.query_one("SELECT value FROM person_profile WHERE key = 'preferred_name' AND "
                         "COALESCE(user_confirmed, 0) IN (1, 'true') LIMIT 1");
  if (!r || r->is_null("value")) return "";
  auto v = r->opt_text("value");
  return v ? privacy::casefold(privacy::strip(*v)) : std::string();
}

bool mail_allows(store::Db& con, accounts::Flag flag) { return accounts::permission(con, "mail", flag, true); }

// Bulk mail is refused before the callback is asked, and an empty callback admits nothing.
bool admitted(store::Db& con, const store::Row& row, const Admit& admit) {
  return row.get_int("is_bulk") == 0 && admit && admit(con, row);
}

std::optional<std::int64_t> message_ref_id(const std::string& ref) {
  if (ref.rfind("message:", 0) != 0) return std::nullopt;
  const std::string d = ref.substr(8);
  // Eighteen digits always fit in 64 bits, so stoll cannot overflow. "message:42" gives 42, and
  // "message:4x" gives nullopt.
  if (d.empty() || d.size() > 18 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(d);
}

constexpr const char* MAIL_COLUMNS = "SELECT * FROM messages";

// Malformed text and JSON that is not an object both come back as null, so callers test
// is_object() before reading keys.
Json payload_of(const std::string& text) {
  Json p = Json::parse(text, nullptr, false);
  return p.is_object() ? p : Json();
}

// Sorting the keys makes equal payloads produce equal text, whatever order the keys were added in.
std::string store_payload(const Json& p) { return util::json_text(util::sorted_keys(p), util::JsonForm::Readable); }

// Seconds are cut off, not rounded. The zone must be one the time zone database knows, or
// locate_zone throws; the callers pass zones from AIRPORTS.
std::string hhmm(util::Instant t, const std::string& zone) {
  const auto z = date::make_zoned(date::locate_zone(zone), t);
  return date::format("%H:%M", std::chrono::time_point_cast<std::chrono::minutes>(z.get_local_time()));
}

}  // namespace

// Aliases must be lower case with single spaces and no punctuation, because match_airport reduces
// its input to that form before comparing. The table is static, so pointers to its entries stay
// valid after the call.
const std::vector<Airport>& AIRPORTS() {
  static const std::vector<Airport> table{
      {"BER", "Europe/Berlin", {"ber", "berlin brandenburg", "berlin brandenburg airport"}, "Berlin Brandenburg"},
      {"LGW", "Europe/London", {"lgw", "london gatwick", "gatwick", "gatwick airport"}, "London Gatwick"},
      {"LHR", "Europe/London", {"lhr", "london heathrow", "heathrow", "heathrow airport"}, "London Heathrow"},
      {"LCY", "Europe/London", {"lcy", "london city", "london city airport"}, "London City"},
      {"STN", "Europe/London", {"stn", "london stansted", "stansted", "stansted airport"}, "London Stansted"},
      {"FRA", "Europe/Berlin", {"fra", "frankfurt", "frankfurt airport"}, "Frankfurt"},
      {"MUC", "Europe/Berlin", {"muc", "munich", "munich airport"}, "Munich"},
  };
  return table;
}

// The whole text must equal an alias, optionally followed by that airport's code. "London Gatwick
// (LGW)" reduces to "london gatwick lgw" and matches, while "London" alone gives nullptr.
const Airport* match_airport(const std::string& text) {
  std::string clean;
  bool gap = false;
  for (char c : privacy::casefold(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The space is written only once a further letter or digit follows, so leading and trailing
      // punctuation leaves none behind.
      if (gap && !clean.empty()) clean += ' ';
      clean += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  for (const auto& a : AIRPORTS()) {
    std::string code = a.code;
    std::transform(code.begin(), code.end(), code.begin(), ::tolower);
    for (const auto& alias : a.aliases)
      if (clean == alias || clean == alias + " " + code) return &a;
  }
  return nullptr;
}

// Decides whether a mail confirms the owner's own trip. Forwarded and marketing mail is refused
// first, then the subject must have the wording of a confirmation or reminder, and last, every
// passenger named must be the owner.
bool _own_booking(const std::string& subject, const std::string& text, const std::string& owner) {
  static const Regex forwarded(R"(^\s*fwd?:)", Regex::Caseless);
  static const Regex marketing(R"(\b(offer|offers|sale|deal|deals|inspiration|newsletter|discount)\b)",
                               Regex::Caseless);
  static const Regex own_subject(R"(^your\s+(booking|flight|trip)\b|^(booking|flight)\s+reminder\b.*\byour\b)",
                                 Regex::Caseless);
  static const Regex named_line(R"(^[ \t]*(passenger|traveller|traveler|booked for)[ \t]*:[ \t]*(.+?)[ \t]*$)",
                                Regex::Caseless | Regex::Multiline);
  static const Regex booking_for(R"(your booking for\s+(\p{L}[\p{L} .'\-]{1,65}))", Regex::Caseless);
  if (forwarded.search(subject) || privacy::casefold(text).find("forwarded message") != std::string::npos) return false;
  if (marketing.search(subject)) return false;
  // "Your flight to Munich" passes, and so does "Flight reminder: your trip", but "Booking
  // confirmed" does not.
  if (!own_subject.search(privacy::strip(privacy::casefold(subject)))) return false;
  std::vector<std::string> named;
  for (const auto& m : all_matches(named_line, text, 2)) named.push_back(m[2]);
  privacy::Match bm;
  if (booking_for.search(subject, bm)) named.push_back(privacy::strip(group(bm, 1)));
  // A mail that names nobody is accepted on its subject alone. Once someone is named, an unknown
  // owner or a single other passenger refuses the mail.
  if (named.empty()) return true;
  if (owner.empty()) return false;
  // The lookarounds demand a whole name, so the owner "ann" is not found in "Anna". They cover all
  // letters and digits in Unicode, and regex_literal keeps a dot in the name from acting as a
  // pattern.
  const Regex whole("(?<![\\p{L}\\p{N}_])" + privacy::regex_literal(owner) + "(?![\\p{L}\\p{N}_])", Regex::Caseless);
  return std::all_of(named.begin(), named.end(), [&](const std::string& n) { return whole.search(n); });
}

// Builds an itinerary from exactly one depart line and one arrive line, taking the year from the
// time the mail was sent. It yields nullopt if an airport, date or time cannot be settled.
// vetted_events repeats this parse later, so a change to the rules here also decides whether
// stored flights are still shown.
std::optional<Itinerary> _parse(std::int64_t message_id, const std::string& ts, const std::string& body,
                                const std::string& owner) {
  static const std::string weekday =
      "(monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun)";
  static const std::string month =
      "(january|february|march|april|may|june|july|august|september|october|november|december|"
      "jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)";
  // The weekday and month strings each bring their own group, which makes seven: direction, place,
  // weekday, day, month, hour, minute. "Depart: London Gatwick (LGW) on Fri 14 March at 07:35"
  // fills all of them. The indexes used below shift if a group is added.
  static const Regex line("\\b(depart|arrive)[ \\t]*:[ \\t]*([A-Za-z0-9 (),.\\-]{2,80}?)[ \\t]+(?:on[ \\t]+)?" + weekday +
                              ",?[ \\t]+(\\d{1,2})[ \\t]+" + month + "[ \\t]+(?:at[ \\t]+)?(\\d{1,2}):(\\d{2})\\b",
                          Regex::Caseless);
  static const Regex reference(
      R"(^[ \t]*(booking reference|reservation reference|confirmation code)[ \t]*:[ \t]*([A-Za-z0-9][A-Za-z0-9\-]{4,39})[ \t]*$)",
      Regex::Caseless | Regex::Multiline);
  static const Regex revised(R"(\b(changed|rescheduled|amended|updated|new itinerary)\b)", Regex::Caseless);
  static const Regex withdrawn(R"(\b(cancelled|canceled|voided)\b)", Regex::Caseless);

  const std::string text = visible_text(privacy::valid_utf8(body));
  // The first line of the visible text serves as the subject; without a newline, that is the whole
  // text.
  const std::string subject = text.substr(0, text.find('\n'));
  if (!_own_booking(subject, text, owner)) return std::nullopt;

  struct Leg {
    const Airport* airport;
    int weekday, day, month, hour, minute;
  };
  std::vector<Leg> departs, arrives;
  for (const auto& m : all_matches(line, text, 7)) {
    const Airport* a = match_airport(m[2]);
    // One unknown airport rejects the whole mail. Skipping just that line could make a longer trip
    // look like a single flight.
    if (!a) return std::nullopt;
    Leg leg{a, weekday_index(m[3]), std::stoi(m[4]), month_index(m[5]), std::stoi(m[6]), std::stoi(m[7])};
    (privacy::casefold(m[1]) == "depart" ? departs : arrives).push_back(leg);
  }
  // Return trips and connections have several legs and are refused, because nothing here pairs up
  // departures and arrivals.
  if (departs.size() != 1 || arrives.size() != 1) return std::nullopt;
  const Leg& dep = departs[0];
  const Leg& arr = arrives[0];

  auto sent = util::parse_iso_instant(ts, false);
  if (!sent) return std::nullopt;
  // The search for the departure date starts on the day the mail was sent as seen at the departure
  // airport. A mail sent at 23:30 UTC on 30 June starts from 1 July for Berlin.
  const auto local_sent = date::make_zoned(date::locate_zone(dep.airport->zone), *sent).get_local_time();
  const date::sys_days first{date::floor<date::days>(local_sent).time_since_epoch()};
  auto dep_day = only_date(first, 370, dep.day, dep.month, dep.weekday);
  if (!dep_day) return std::nullopt;
  // The arrival must fall on the departure day or one of the two days after it, and its own
  // weekday has to agree.
  auto arr_day = only_date(date::sys_days(*dep_day), 2, arr.day, arr.month, arr.weekday);
  if (!arr_day) return std::nullopt;
  auto departure = wall_time(*dep_day, dep.hour, dep.minute, dep.airport->zone);
  auto arrival = wall_time(*arr_day, arr.hour, arr.minute, arr.airport->zone);
  // Both times are instants by now, so the comparison holds across zones: leaving Berlin at 10:00
  // and reaching London at 10:00 local time is one hour in the air.
  if (!departure || !arrival || *arrival <= *departure || *arrival - *departure > std::chrono::hours(48))
    return std::nullopt;

  Itinerary it;
  it.origin = dep.airport->code;
  it.destination = arr.airport->code;
  it.departure = *departure;
  it.arrival = *arrival;
  // The key covers both airports and both UTC times, so a flight moved by ten minutes gets a new
  // route key. The booking key below leaves the times out and therefore survives such a change.
  it.route_key = util::sha256_hex(it.origin + "|" + it.destination + "|" + util::iso_utc(*departure) + "|" +
                                  util::iso_utc(*arrival))
                     .substr(0, 24);
  // A set of upper-case references lets a repeated one count once. Two different references leave
  // booking_key unset, since neither can be preferred.
  std::set<std::string> refs;
  for (const auto& m : all_matches(reference, text, 2)) {
    std::string r = m[2];
    std::transform(r.begin(), r.end(), r.begin(), ::toupper);
    refs.insert(r);
  }
  if (refs.size() == 1) it.booking_key = util::sha256_hex(*refs.begin() + "|" + it.origin + "|" + it.destination);
  // Both flags come from the subject line only; the same words further down in the mail have no
  // effect.
  it.revised = revised.search(subject);
  it.withdrawn = withdrawn.search(subject);
  it.message_id = message_id;
  it.message_time = util::iso_utc(*sent);
  return it;
}

// Returns the number of rows inserted or updated, and commits only if there were any. A second run
// over the same mails finds equal payloads and writes nothing. Without the Derive permission for
// mail it returns 0 before reading any mail.
int sync_bookings(store::Db& con, const Json& cfg, const util::Clock& clock, const Admit& admit) {
  if (!mail_allows(con, accounts::Flag::Derive)) return 0;
  const auto now = clock.now();
  const std::string owner = owner_name(con);
  std::map<std::string, std::vector<Itinerary>> groups;
  std::vector<std::string> order;
  // With the newest mails first, the row limit drops the oldest ones. The upper bound allows
  // timestamps up to a day ahead of the clock.
  for (const auto& r : con.query(std::string(MAIL_COLUMNS) +
                                     " WHERE source = 'mail' AND processed = 1 AND ts >= ? AND ts <= ? "
                                     "ORDER BY ts DESC, id DESC LIMIT ?",
                                 {util::iso_utc(now - std::chrono::hours(24 * _RECENT_MAIL_DAYS)),
                                  util::iso_utc(now + std::chrono::hours(24)),
                                  static_cast<std::int64_t>(_MAX_MAIL_ROWS)})) {
    if (!admitted(con, r, admit)) continue;
    auto it = _parse(r.get_int("id"), r.get_text("ts"), r.get_text("body"), owner);
    // Flights that landed more than 48 hours ago are left alone, and their existing rows are not
    // touched through this mail.
    if (!it || it->arrival < now - std::chrono::hours(48)) continue;
    // A mail without a usable reference is grouped by its route key, so it joins only mails for
    // exactly the same airports and times.
    const std::string key = it->booking_key.value_or(it->route_key);
    if (!groups.count(key)) order.push_back(key);
    groups[key].push_back(std::move(*it));
  }
  // Existing flight rows by booking key, else route key.
  struct Existing {
    std::int64_t id;
    Json payload;
  };
  std::map<std::string, std::vector<Existing>> index;
  for (const auto& r : con.query("SELECT id, payload FROM events WHERE source = 'message' AND type = 'flight' "
                                 "ORDER BY id")) {
    Json p = payload_of(r.get_text("payload"));
    // A row without a route key cannot be matched to a mail, so it is neither updated nor
    // withdrawn here.
    if (!p.is_object() || !p.contains("route_key") || !p["route_key"].is_string()) continue;
    const std::string key =
        p.contains("booking_key") && p["booking_key"].is_string() ? p["booking_key"].get<std::string>()
                                                                 : p["route_key"].get<std::string>();
    index[key].push_back({r.get_int("id"), p});
    // A row with a booking key is also listed under its route, so a mail without a reference can
    // find it. Rows arrive by id, which makes front() the oldest one in each list.
    if (key != p["route_key"].get<std::string>()) index[p["route_key"].get<std::string>()].push_back({r.get_int("id"), p});
  }
  int changes = 0;
  for (const auto& key : order) {
    auto mails = groups[key];   // newest first
    const Itinerary* latest = &mails[0];
    for (const auto& m : mails)
      if (std::make_pair(m.message_time, m.message_id) > std::make_pair(latest->message_time, latest->message_id))
        latest = &m;
    std::set<std::string> routes, current, superseded;
    bool current_revised = false;
    for (const auto& m : mails) {
      routes.insert(m.route_key);
      const std::string ref = "message:" + std::to_string(m.message_id);
      // Mails that agree with the latest route become its provenance, and the others are recorded
      // as superseded. Only the first group is used later by vetted_events as support.
      if (m.route_key == latest->route_key) {
        current.insert(ref);
        current_revised = current_revised || m.revised;
      } else {
        superseded.insert(ref);
      }
    }
    // Two routes in one booking conflict unless a mail for the latest route says it was changed.
    // With mails for 07:35 and then 09:10, the later subject "Your flight has changed" makes the
    // row active; a plain "Your flight" makes it conflicting, and vetted_events holds it back.
    const bool conflict = routes.size() > 1 && !current_revised && !latest->withdrawn;
    const std::string status = latest->withdrawn ? "withdrawn" : conflict ? "conflicting" : "active";
    const Existing* previous = nullptr;
    // The group's key is tried first, then the route of each mail. That finds the row of a flight
    // first stored without a reference.
    if (auto f = index.find(key); f != index.end() && !f->second.empty()) previous = &f->second.front();
    for (std::size_t i = 0; !previous && i < mails.size(); ++i)
      if (auto f = index.find(mails[i].route_key); f != index.end() && !f->second.empty()) previous = &f->second.front();

    const Airport* from = nullptr;
    const Airport* to = nullptr;
    // Both pointers are sure to be set, because _parse took the two codes from this same table.
    for (const auto& a : AIRPORTS()) {
      if (a.code == latest->origin) from = &a;
      if (a.code == latest->destination) to = &a;
    }
    Json p;
    p["summary"] = "Flight " + from->code + " → " + to->code;
    p["departure_airport"] = from->code;
    p["arrival_airport"] = to->code;
    p["departure_zone"] = from->zone;
    p["arrival_zone"] = to->zone;
    p["travel_display"] = hhmm(latest->departure, from->zone) + " " + from->label + " → " +
                          hhmm(latest->arrival, to->zone) + " " + to->label + " (local times)";
    p["route_key"] = latest->route_key;
    p["source_record_id"] = "flight:" + key;
    p["booking_key"] = latest->booking_key ? Json(*latest->booking_key) : Json(nullptr);
    p["provenance"] = std::vector<std::string>(current.begin(), current.end());
    p["superseded_provenance"] = std::vector<std::string>(superseded.begin(), superseded.end());
    p["location"] = from->label;
    p["temporal_basis"] = "explicit_itinerary";
    p["confidence"] = 0.96;
    p["sensitivity"] = 1;
    p["user_confirmed"] = false;
    p["status"] = status;
    Json history = previous && previous->payload.contains("itinerary_history") &&
                           previous->payload["itinerary_history"].is_array()
                       ? previous->payload["itinerary_history"]
                       : Json::array();
    const std::string dep = util::iso_utc(latest->departure), arr = util::iso_utc(latest->arrival);
    std::int64_t kept_id = 0;
    if (!previous) {
      if (!history.empty()) p["itinerary_history"] = history;
      con.exec("INSERT INTO events(ts, ts_end, source, type, payload, tier) VALUES (?, ?, 'message', 'flight', ?, 1)",
               {dep, arr, store_payload(p)});
      kept_id = con.last_insert_rowid();
      ++changes;
    } else {
      kept_id = previous->id;
      Json old = previous->payload;
      Json candidate = p;
      if (!history.empty()) candidate["itinerary_history"] = history;
      // The history and the superseded_by mark come from the stored row, not the mails. They are
      // copied into the candidate so that they do not count as a difference by themselves.
      if (previous->payload.contains("superseded_by")) candidate["superseded_by"] = previous->payload["superseded_by"];
      if (util::sorted_keys(candidate) != util::sorted_keys(old)) {
        // The old route and its provenance go into the history only when the route changed, so a
        // further mail about the same flight adds no entry.
        if (old.value("route_key", std::string()) != latest->route_key)
          history.push_back({{"route_key", old.value("route_key", std::string())},
                             {"provenance", old.contains("provenance") ? old["provenance"] : Json::array()}});
        if (!history.empty()) p["itinerary_history"] = history;
        con.exec("UPDATE events SET ts = ?, ts_end = ?, payload = ? WHERE id = ?", {dep, arr, store_payload(p), kept_id});
        ++changes;
      }
    }
    // Once a booking has a settled row, other active rows for its routes are withdrawn and pointed
    // at it. A conflict withdraws nothing, since it is not clear which route holds.
    if (latest->booking_key && !conflict) {
      std::set<std::int64_t> done{kept_id};
      for (const auto& route : routes)
        if (auto f = index.find(route); f != index.end())
          for (const auto& e : f->second) {
            // The kept row is already in the set, and a row can be listed under several keys, so
            // each one is handled once.
            if (!done.insert(e.id).second) continue;
            // The payload is read again because the index was filled before this loop, and an
            // earlier group may have rewritten the row since.
            auto cur = con.scalar_text("SELECT payload FROM events WHERE id = ?", {e.id});
            Json q = cur ? payload_of(*cur) : Json();
            if (!q.is_object() || q.value("status", std::string()) != "active") continue;
            q["status"] = "withdrawn";
            q["superseded_by"] = kept_id;
            con.exec("UPDATE events SET payload = ? WHERE id = ?", {store_payload(q), e.id});
            ++changes;
          }
    }
  }
  if (changes > 0) con.commit();
  (void)cfg;
  return changes;
}

// Returns flights as stored, but only after parsing a cited mail again. A flight disappears from
// the result when its mail is deleted, no longer admitted or parsed differently, without any write
// to the table.
std::vector<occurrences::EventRow> vetted_events(store::Db& con, const Admit& admit) {
  std::vector<occurrences::EventRow> out;
  // The flights first: on a day without one the mail permissions and the
  // owner's name are not read at all.
  const auto flights = con.query("SELECT id, ts, ts_end, source, type, payload, tier, ingested_at FROM events "
                                 "WHERE source = 'message' AND type = 'flight' ORDER BY ts, id");
  if (flights.empty()) return out;
  // Two permissions are needed here, whereas sync_bookings asks for Derive alone, so flights can
  // be stored and still not be returned.
  if (!mail_allows(con, accounts::Flag::Derive) || !mail_allows(con, accounts::Flag::Proactive)) return out;
  const std::string owner = owner_name(con);
  for (const auto& r : flights) {
    Json p = payload_of(r.get_text("payload"));
    if (!p.is_object() || !p.contains("provenance") || !p["provenance"].is_array()) continue;
    std::vector<std::int64_t> ids;
    for (const auto& ref : p["provenance"])
      if (ref.is_string())
        if (auto id = message_ref_id(ref.get<std::string>())) ids.push_back(*id);
    // Withdrawn and conflicting rows stop here, as do rows with no readable message reference. On
    // this non-const object, [] adds null for a missing route_key, so the string test fails and
    // the row is skipped.
    if (p.value("status", Json()) != "active" || ids.empty() || p.value("temporal_basis", Json()) != "explicit_itinerary" ||
        !p["route_key"].is_string())
      continue;
    if (!p.contains("departure_airport") || !p.contains("arrival_airport") || !p["departure_airport"].is_string() ||
        !p["arrival_airport"].is_string() || !match_airport(p["departure_airport"].get<std::string>()) ||
        !match_airport(p["arrival_airport"].get<std::string>()))
      continue;
    bool supported = false;
    for (std::int64_t id : ids) {
      auto m = con.query_one(std::string(MAIL_COLUMNS) + " WHERE id = ? AND source = 'mail' AND processed = 1", {id});
      if (!m || !admitted(con, *m, admit)) continue;
      auto it = _parse(id, m->get_text("ts"), m->get_text("body"), owner);
      // One mail is enough, but it must give the same route key and the same start and end as the
      // row. The times are compared as text, so ts and ts_end have to be in the form iso_utc
      // writes, as sync_bookings stores them.
      if (it && !it->withdrawn && it->route_key == p["route_key"].get<std::string>() &&
          util::iso_utc(it->departure) == r.get_text("ts") && r.opt_text("ts_end") == util::iso_utc(it->arrival)) {
        supported = true;
        break;
      }
    }
    if (!supported) continue;
    occurrences::EventRow e;
    e.id = r.get_int("id");
    e.ts = r.get_text("ts");
    e.ts_end = r.opt_text("ts_end");
    e.source = r.get_text("source");
    e.type = r.get_text("type");
    e.payload = r.get_text("payload");
    // A null tier reads as 1, the value sync_bookings inserts.
    e.tier = r.opt_int("tier").value_or(1);
    e.ingested_at = r.opt_text("ingested_at").value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kavio::calendar::travel
