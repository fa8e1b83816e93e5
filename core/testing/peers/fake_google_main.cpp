// A stateful fake of Google Calendar (API v3 under /calendar/v3) for the
// accounts whose tokens the identity fake signs: each account has its
// primary calendar (id = the address); calendars made through the API, or
// by /_peer/calendar, are listed with the account's access role.
//
//   users/me/calendarList[/<id>]          GET (pageToken)
//   calendars                              POST (summary, timeZone)
//   calendars/<id>                         GET
//   calendars/<id>/events                  GET (timeMin, timeMax, singleEvents,
//                                          showDeleted, maxResults, pageToken), POST
//   calendars/<id>/events/<event>          GET, PATCH, PUT, DELETE
//   calendars/<id>/events/<event>/instances GET (timeMin, timeMax, maxResults, pageToken)
//
// A repeating event ("RRULE:FREQ=DAILY|WEEKLY" with INTERVAL, COUNT or
// UNTIL) lists as instances "<series>_<YYYYMMDDTHHMMSSZ>" (all-day:
// "<series>_<YYYYMMDD>") carrying recurringEventId and originalStartTime; an
// instance that is patched or deleted is kept as an exception. A deleted
// event lists as cancelled with showDeleted and answers 410 to a read; the
// instances of a single event are that event. Every write gives a new etag
// and a later `updated`. Times need an offset; client-chosen ids are 5 to
// 1024 characters of a-v and 0-9.
//
// Control: POST /_peer/calendar {id, summary, roles: {account: role},
// summary_override: {account: text}} adds or replaces a calendar.
//
//   kavio_fake_google --cert F --key F --token-key F
#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <set>

#include "testing/peers/fake_http.hpp"
#include "testing/peers/peer_main.hpp"
#include "testing/peers/peer_token.hpp"

namespace {

using namespace kavio::testing::peers::fake_http;

// Counted from the first occurrence, not from the requested window, and applied even where COUNT
// or UNTIL would allow more. For a daily series that is 1000 days from its start. It also ends the
// loop when occurrences() is called without a time limit.
constexpr std::size_t MAX_INSTANCES = 1000;   // of one series without an end

// The body is the source; the other members are derived from it by refresh(). Code that edits body
// must call refresh() afterwards, directly or through stamp_write(), or listings send old text and
// sort by old times.
struct Event {
  Json body;
  std::string text;   // body.dump(), kept with every write: listings send it as it is
  // Instants in seconds, used for window tests, sorting and working out occurrences.
  long start = 0, end = 0;
  bool all_day = false;
};

// One calendar as shared by its accounts. The id is also its key in `calendars`, and for a primary
// calendar it is the account's address.
struct Calendar {
  std::string id, summary, time_zone = "UTC";
  std::map<std::string, std::string> roles;              // account -> accessRole
  std::map<std::string, std::string> summary_override;   // account -> text
  // Lets a token that has just the calendar.app.created scope work with the events of this
  // calendar.
  bool app_created = false;
  // Keyed by event id. An exception's key is the id its generated instance would have, which is
  // how a listing knows to leave the generated one out. Deleted events stay here with status
  // "cancelled".
  std::map<std::string, Event> events;                   // single events, series and exceptions
};

// Guards the four variables below. handle(), control() and the reset hook take it; the helpers
// expect it to be held already and must not lock it again, as it is not recursive.
std::mutex mu;
std::map<std::string, Calendar> calendars;
// Calendar ids in the order they were added, for a stable listing. It must hold the same ids as
// `calendars`, once each, because the listing looks them up with at(), which throws on a missing
// key.
std::vector<std::string> calendar_order;
// This and etag_seq are not cleared by a reset, so stamps and etags keep rising across resets and
// an old etag cannot come back.
long long last_update_ms = 0;
long long etag_seq = 0;

// The message appears both at the top and inside the single entry of `errors`; the reason, which
// tells apart errors that share a code, is only in that entry.
Json google_error(int code, const std::string& message, const std::string& reason) {
  return {{"error",
           {{"code", code},
            {"message", message},
            {"errors", Json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})}}}};
}

// Default answer for a bare status. main() also hands it to the service as its error body, so it
// has to accept any code; unlisted ones become a backend error with the given status.
Json error_for(int status) {
  switch (status) {
    case 400: return google_error(400, "Bad Request", "badRequest");
    case 401: return google_error(401, "Request had invalid authentication credentials.", "authError");
    case 403: return google_error(403, "Forbidden", "forbidden");
    case 404: return google_error(404, "Not Found", "notFound");
    case 409: return google_error(409, "The requested identifier already exists.", "duplicate");
    case 410: return google_error(410, "Resource has been deleted", "deleted");
    case 429: return google_error(429, "Rate Limit Exceeded", "rateLimitExceeded");
    default: return google_error(status, "Backend Error", "backendError");
  }
}

// Returns void so that handlers can write `return fail(...)`. Functions returning bool use the
// comma form `return fail(...), false`.
void fail(Response& res, int status, const std::string& message, const std::string& reason) {
  res.json(status, google_error(status, message, reason));
}

void fail(Response& res, int status) { res.json(status, error_for(status)); }

// Strictly increasing even when writes share a millisecond or the clock steps back: with a last
// stamp of 5000 ms and a clock at 4990, the result is 5001 ms. Advances last_update_ms, so call it
// once per stamp.
std::string stamp_now() {
  long long ms = std::max(now_ms(), last_update_ms + 1);
  last_update_ms = ms;
  return format_instant(static_cast<long>(ms / 1000), 0, static_cast<int>(ms % 1000));
}

// The double quotes are part of the value, and If-Match is compared with them included. The
// counter rises before use, so the first tag ends in 1.
std::string new_etag() {
  std::string tag = "\"";
  tag += std::to_string(3400000000000000LL + ++etag_seq);
  tag += '"';
  return tag;
}

// Reduces a scope written as a URL to its last path segment, so "x/auth/calendar.events" and plain
// "calendar.events" both give "calendar.events".
std::string scope_name(const std::string& scope) {
  const auto slash = scope.rfind('/');
  return slash == std::string::npos ? scope : scope.substr(slash + 1);
}

// One match out of `wanted` is enough. Claims without a scopes array grant nothing, and entries
// that are not strings are skipped.
bool has_scope(const Json& claims, std::initializer_list<const char*> wanted) {
  if (!claims.contains("scopes") || !claims["scopes"].is_array()) return false;
  for (const auto& s : claims["scopes"]) {
    if (!s.is_string()) continue;
    const std::string name = scope_name(s.get<std::string>());
    for (const char* w : wanted)
      if (name == w) return true;
  }
  return false;
}

void insufficient_scopes(Response& res) {
  Json body = google_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions");
  body["error"]["status"] = "PERMISSION_DENIED";
  res.json(403, body);
}

// Finds the account's own calendar or creates it with the account as owner. One that control()
// stored earlier under this address is used as it is, roles included. The reference stays valid
// while other calendars are added, since map nodes do not move.
Calendar& primary_of(const std::string& account) {
  auto it = calendars.find(account);
  if (it == calendars.end()) {
    Calendar c;
    c.id = c.summary = account;
    c.roles[account] = "owner";
    calendar_order.push_back(account);
    it = calendars.emplace(account, std::move(c)).first;
  }
  return it->second;
}

// The calendar behind a path id for this account, with its role; none when
// the account cannot see it.
Calendar* calendar_for(const std::string& account, const std::string& id, std::string& role) {
  Calendar* c = nullptr;
  // Both spellings lead to the same calendar, and this path may create it; other ids are only
  // looked up.
  if (id == "primary" || id == account) {
    c = &primary_of(account);
  } else if (auto it = calendars.find(id); it != calendars.end()) {
    c = &it->second;
  }
  if (!c) return nullptr;
  auto r = c->roles.find(account);
  // A role of "none" counts like no role, so callers answer 404 and do not reveal that the
  // calendar exists.
  if (r == c->roles.end() || r->second == "none") return nullptr;
  role = r->second;
  return c;
}

bool writable(const std::string& role) { return role == "owner" || role == "writer"; }

// The account must have a role here, because at() throws without one; callers check that first.
// The same calendar gives different entries per account: the role, the override of the summary and
// the primary mark all depend on who asks.
Json list_entry(const Calendar& c, const std::string& account) {
  Json e = {{"kind", "calendar#calendarListEntry"}, {"etag", "\"1\""}, {"id", c.id}, {"summary", c.summary}};
  if (auto o = c.summary_override.find(account); o != c.summary_override.end()) e["summaryOverride"] = o->second;
  e["timeZone"] = c.time_zone;
  e["accessRole"] = c.roles.at(account);
  if (c.id == account) e["primary"] = true;
  return e;
}

// Reads a start or end object: {dateTime with offset} or {date}.
bool read_when(const Json& v, long& seconds, bool& all_day) {
  if (!v.is_object()) return false;
  // dateTime wins if both members are strings. The outputs are written only on success.
  if (v.contains("dateTime") && v["dateTime"].is_string()) {
    auto i = parse_instant(v["dateTime"].get<std::string>());
    // A bare date inside dateTime is refused, as is a full time inside date below, so all_day can
    // be trusted to match the member that was sent.
    if (!i || i->date_only) return false;
    seconds = i->seconds;
    all_day = false;
    return true;
  }
  if (v.contains("date") && v["date"].is_string()) {
    auto i = parse_instant(v["date"].get<std::string>());
    if (!i || !i->date_only) return false;
    seconds = i->seconds;
    all_day = true;
    return true;
  }
  return false;
}

// A repeat rule reduced to arithmetic on seconds. In count and until, -1 means that there is no
// such limit.
struct Rule {
  long step = 0;   // seconds between occurrences
  long count = -1;
  long until = -1;
};

// The event's repeat rule; none when it does not repeat. `ok` is false for
// a rule this fake does not expand.
std::optional<Rule> rule_of(const Json& body, bool& ok) {
  // Three results are possible: a rule, nothing with `ok` true for a single event, and nothing
  // with `ok` false for a rule that cannot be expanded. Callers that validate must look at `ok`,
  // not just at the missing rule.
  ok = true;
  if (!body.contains("recurrence")) return std::nullopt;
  const Json& rec = body["recurrence"];
  // An empty array is accepted and means a single event; a value that is not an array is an error.
  if (!rec.is_array()) ok = false;
  if (!rec.is_array() || rec.empty()) return std::nullopt;
  Rule r;
  bool seen = false;
  for (const auto& line : rec) {
    // Exactly one RRULE line is supported. A second one, or any other kind of line such as EXDATE,
    // makes the whole rule unsupported, so it is not silently expanded wrongly.
    if (!line.is_string() || line.get<std::string>().rfind("RRULE:", 0) != 0 || seen) {
      ok = false;
      return std::nullopt;
    }
    seen = true;
    std::string freq;
    long interval = 1;
    std::string parts = line.get<std::string>().substr(6);
    std::size_t start = 0;
    // Walks the parts between semicolons. "FREQ=WEEKLY;INTERVAL=2;COUNT=3" gives freq WEEKLY,
    // interval 2 and count 3, so step becomes 1209600 seconds.
    while (start < parts.size()) {
      auto semi = parts.find(';', start);
      // The last part has no semicolon after it and runs to the end of the string.
      if (semi == std::string::npos) semi = parts.size();
      const std::string part = parts.substr(start, semi - start);
      start = semi + 1;
      const auto eq = part.find('=');
      if (eq == std::string::npos) {
        ok = false;
        return std::nullopt;
      }
      const std::string k = part.substr(0, eq), v = part.substr(eq + 1);
      try {
        if (k == "FREQ") {
          freq = v;
        } else if (k == "INTERVAL") {
          interval = std::stol(v);
        } else if (k == "COUNT") {
          r.count = std::stol(v);
        } else if (k == "UNTIL") {
          // YYYYMMDD or YYYYMMDDTHHMMSSZ
          std::string iso = v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2);
          if (v.size() == 16 && v[8] == 'T' && v[15] == 'Z')
            iso += "T" + v.substr(9, 2) + ":" + v.substr(11, 2) + ":" + v.substr(13, 2) + "Z";
          else if (v.size() != 8)
            throw std::invalid_argument("UNTIL");
          auto i = parse_instant(iso);
          if (!i) throw std::invalid_argument("UNTIL");
          // A plain date includes that whole day, so its last second, 23:59:59, becomes the limit.
          r.until = i->seconds + (i->date_only ? 86399 : 0);
        } else {
          // Keys such as BYDAY are refused, since ignoring them would yield wrong dates.
          throw std::invalid_argument(k);
        }
      } catch (const std::exception&) {
        // Also reached when INTERVAL or COUNT is no number, or when UNTIL is so short that
        // substr() throws.
        ok = false;
        return std::nullopt;
      }
    }
    // A missing FREQ leaves freq empty and is refused here. An interval below 1 would keep
    // occurrences() from moving forward.
    if (interval < 1 || (freq != "DAILY" && freq != "WEEKLY")) {
      ok = false;
      return std::nullopt;
    }
    // Steps are fixed lengths in seconds, so occurrences keep the same UTC time of day and do not
    // follow daylight saving changes.
    r.step = interval * (freq == "DAILY" ? 86400L : 7 * 86400L);
  }
  return r;
}

// Builds the suffix of an instance id from the UTC form of its start: 2024-03-05T09:30:00Z becomes
// "20240305T093000Z", or "20240305" when all-day.
std::string instance_stamp(long start, bool all_day) {
  const std::string iso = format_instant(start);   // YYYY-MM-DDTHH:MM:SSZ
  std::string s = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
  if (!all_day) s += "T" + iso.substr(11, 2) + iso.substr(14, 2) + iso.substr(17, 2) + "Z";
  return s;
}

// Writes an instant in the style of `like`, usually the series' own start or end. The offset and
// timeZone are copied from it, so an event entered at +02:00 has its instances shown at +02:00
// too. Without a readable dateTime the offset is 0.
Json when_json(long seconds, bool all_day, const Json& like) {
  if (all_day) return {{"date", format_date(seconds)}};
  int offset = 0;
  if (like.is_object() && like.contains("dateTime"))
    if (auto i = parse_instant(like["dateTime"].get<std::string>())) offset = i->offset_min;
  Json w = {{"dateTime", format_instant(seconds, offset)}};
  if (like.is_object() && like.contains("timeZone")) w["timeZone"] = like["timeZone"];
  return w;
}

// Brings the derived members in line with body. It does not report bad times, so the body must
// have passed check_event() or come from make_instance().
void refresh(Event& e) {
  read_when(e.body["start"], e.start, e.all_day);
  bool ignored;
  // The end's all-day flag is dropped because check_event() has already required it to equal the
  // start's.
  read_when(e.body["end"], e.end, ignored);
  // Invalid UTF-8 is replaced here, where a plain dump() would throw.
  e.text = e.body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The generated instance of a series at one occurrence (before exceptions).
Event make_instance(const Event& series, long start) {
  // Starts from the series' body, so the instance inherits its summary, status, etag and other
  // members.
  Event e;
  e.body = series.body;
  // Without this the instance would look like a series itself and be expanded again once stored as
  // an exception.
  e.body.erase("recurrence");
  const std::string id = series.body["id"].get<std::string>() + "_" + instance_stamp(start, series.all_day);
  e.body["id"] = id;
  e.body["recurringEventId"] = series.body["id"];
  // Start and originalStartTime are equal at first. If a patch later moves the start,
  // originalStartTime still tells which occurrence it was.
  e.body["originalStartTime"] = when_json(start, series.all_day, series.body["start"]);
  e.body["start"] = when_json(start, series.all_day, series.body["start"]);
  // Keeps the series' duration: if the series runs from 09:00 to 10:00, each instance ends one
  // hour after its own start.
  e.body["end"] = when_json(start + (series.end - series.start), series.all_day, series.body["end"]);
  refresh(e);
  return e;
}

// Occurrence starts of a series from its first up to (not including) `before`.
std::vector<long> occurrences(const Event& series, const Rule& r, long before) {
  std::vector<long> out;
  // Goes from the first occurrence even if a listing wants a late window, because COUNT is counted
  // from there. A daily series with COUNT=3 gives start, start + 86400 and start + 172800.
  for (long t = series.start; t < before && out.size() < MAX_INSTANCES; t += r.step) {
    if (r.count >= 0 && static_cast<long>(out.size()) >= r.count) break;
    // UNTIL is inclusive: an occurrence that starts exactly at the limit is kept.
    if (r.until >= 0 && t > r.until) break;
    out.push_back(t);
  }
  return out;
}

// The instance an id names in this calendar, made from its series, with any
// exception applied; none when the id names no occurrence.
std::optional<Event> instance_by_id(const Calendar& c, const std::string& id) {
  // The stamp has no underscore, so the last one separates the series id from it. events_route()
  // looks for a stored event under the full id first and comes here only when there is none.
  const auto us = id.rfind('_');
  if (us == std::string::npos) return std::nullopt;
  auto s = c.events.find(id.substr(0, us));
  if (s == c.events.end()) return std::nullopt;
  bool ok;
  auto r = rule_of(s->second.body, ok);
  // An id built on a single event names no occurrence.
  if (!r) return std::nullopt;
  for (long t : occurrences(s->second, *r, std::numeric_limits<long>::max())) {
    // Stamps are made and compared as text, so an id matches only if the rule really produces that
    // start. A well-formed date between two occurrences finds nothing.
    if (id.substr(us + 1) != instance_stamp(t, s->second.all_day)) continue;
    return make_instance(s->second, t);   // a deleted series' status comes with it
  }
  return std::nullopt;
}

// Deleting sets this status and keeps the event, so reads can answer 410 and listings can show it
// on request.
bool cancelled(const Event& e) { return e.body.value("status", "") == "cancelled"; }

// Excluding the underscore matters beyond format: a client cannot pick an id that would pass for
// an instance of a series.
bool valid_event_id(const std::string& id) {
  if (id.size() < 5 || id.size() > 1024) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'v') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The alphabet has exactly the 32 characters valid_event_id() accepts, so taking a byte modulo 32
// cannot give a bad one. The result is cut to at most 26 characters.
std::string new_event_id() {
  static const char* alphabet = "0123456789abcdefghijklmnopqrstuv";
  std::string raw = random_id(20), out;
  for (unsigned char ch : raw) out += alphabet[ch % 32];
  return out.substr(0, 26);
}

// Checks the times and the rule of an event body; false with the answer set.
bool check_event(const Json& body, Response& res) {
  long s, e;
  bool sd, ed;
  // The comma form writes the answer first and then yields false, so the caller only has to
  // return.
  if (!body.contains("start")) return fail(res, 400, "Missing start time.", "required"), false;
  if (!body.contains("end")) return fail(res, 400, "Missing end time.", "required"), false;
  if (!read_when(body["start"], s, sd)) return fail(res, 400, "Invalid start time.", "invalid"), false;
  if (!read_when(body["end"], e, ed)) return fail(res, 400, "Invalid end time.", "invalid"), false;
  // Refuses a date paired with a dateTime, and an end at or before the start. An all-day event on
  // one day therefore needs the next day as its end.
  if (sd != ed || e <= s) return fail(res, 400, "The specified time range is empty.", "timeRangeEmpty"), false;
  bool ok;
  // The rule itself is not needed here; the call is made for `ok`.
  rule_of(body, ok);
  if (!ok) return fail(res, 400, "Invalid recurrence rule.", "invalid"), false;
  return true;
}

// Merges a patch into an event body: objects recursively, nulls remove,
// anything else replaces.
void merge(Json& into, const Json& patch) {
  // Patching {"a":{"x":1,"y":2}} with {"a":{"x":null,"z":3}} leaves {"a":{"y":2,"z":3}}. Arrays
  // are replaced whole, not joined.
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null()) into.erase(k);
    else if (v.is_object() && into.contains(k) && into[k].is_object()) merge(into[k], v);
    else into[k] = v;
  }
}

// Last step of a write, after the other changes to the body. The new etag and time go in before
// refresh(), so the kept text contains them. A missing sequence starts at 0; updates raise it
// before calling this.
void stamp_write(Event& e) {
  e.body["etag"] = new_etag();
  e.body["updated"] = stamp_now();
  if (!e.body.contains("sequence")) e.body["sequence"] = 0;
  refresh(e);
}

// A slice of a sorted listing: where it starts and how many items it may hold, 250 unless asked
// otherwise.
struct Page {
  std::size_t offset = 0, size = 250;
};

// Fills `page` from the query, or answers 400 and returns false. Parameters that are absent leave
// the defaults.
bool read_page(const Request& req, Page& page, Response& res) {
  if (auto m = req.param("maxResults")) {
    try {
      std::size_t used = 0;
      const long n = std::stol(*m, &used);
      // stol() stops at the first character that is no digit, so comparing the used length rejects
      // input such as "10x".
      if (used != m->size() || n < 1) throw std::invalid_argument("maxResults");
      // A value above 2500 is lowered to 2500, not refused.
      page.size = static_cast<std::size_t>(std::min(n, 2500L));
    } catch (const std::exception&) {
      fail(res, 400, "Invalid value for maxResults", "invalid");
      return false;
    }
  }
  // The configured cap can only shrink a page: with a cap of 2, a request for 50 gets 2, and one
  // for 1 still gets 1.
  if (const int cap = page_cap(); cap > 0) page.size = std::min<std::size_t>(page.size, static_cast<std::size_t>(cap));
  // A token is the base64url form of "offset:<n>", as answer_page() writes it; an empty one means
  // the first page. It holds just a position, so events added or removed between two requests
  // shift what the next page starts with.
  if (auto t = req.param("pageToken"); t && !t->empty()) {
    auto raw = kavio::testing::peers::base64url_decode(*t);
    try {
      if (!raw || raw->rfind("offset:", 0) != 0) throw std::invalid_argument("pageToken");
      page.offset = std::stoul(raw->substr(7));
    } catch (const std::exception&) {
      fail(res, 400, "Invalid page token", "invalid");
      return false;
    }
  }
  return true;
}

// The listing answer: the fixed members, then the page's items as kept.
void answer_page(Response& res, const Calendar& c, const std::string& role, const std::vector<const Event*>& items,
                 const Page& page) {
  // The answer is joined as text so that the events' kept JSON need not be parsed or dumped again.
  // The summary and time zone go through Json to be quoted and escaped; role comes from a fixed
  // set of words and needs no escaping. The etag shows the current counter without raising it, as
  // reading is no write.
  std::string body = "{\"kind\":\"calendar#events\",\"etag\":\"\\\"" + std::to_string(3400000000000000LL + etag_seq) +
                     "\\\"\",\"summary\":" + Json(c.summary).dump() + ",\"updated\":\"" +
                     format_instant(static_cast<long>(std::max(last_update_ms, now_ms()) / 1000)) +
                     "\",\"timeZone\":" + Json(c.time_zone).dump() + ",\"accessRole\":\"" + role +
                     "\",\"defaultReminders\":[],\"items\":[";
  // With 5 items and a page size of 2, offset 2 stops at 4 and a next token follows; offset 4
  // stops at 5 and none does. An offset past the end gives an empty list without a token.
  const std::size_t stop = std::min(items.size(), page.offset + page.size);
  // Adds up the final length beforehand so that a long listing is built with one allocation. The
  // 256 covers the closing part and the token.
  std::size_t size = body.size() + 256;
  for (std::size_t i = page.offset; i < stop; ++i) size += items[i]->text.size() + 1;
  body.reserve(size);
  for (std::size_t i = page.offset; i < stop; ++i) {
    if (i > page.offset) body += ',';
    body += items[i]->text;
  }
  body += ']';
  if (stop < items.size())
    body += ",\"nextPageToken\":\"" + kavio::testing::peers::base64url("offset:" + std::to_string(stop)) + "\"";
  body += '}';
  res.status = 200;
  res.body = std::move(body);
  res.header("Content-Type", "application/json; charset=UTF-8");
}

// A bound that was not sent stays at the limit of long, so the comparisons in list_events() need
// no special case for it.
bool read_window(const Request& req, long& lo, long& hi, Response& res) {
  lo = std::numeric_limits<long>::min();
  hi = std::numeric_limits<long>::max();
  for (const char* name : {"timeMin", "timeMax"}) {
    auto v = req.param(name);
    if (!v) continue;
    auto i = parse_instant(*v);
    // A bare date is refused, as a window bound has to be an exact instant.
    if (!i || i->date_only) {
      fail(res, 400, "Bad Request", "badRequest");
      return false;
    }
    (std::string(name) == "timeMin" ? lo : hi) = i->seconds;
  }
  return true;
}

// Serves both the event listing and the instances of one series. only_series is null for the
// first; for the second it names the series and forces expansion whatever singleEvents says.
void list_events(const Request& req, Response& res, const Calendar& c, const std::string& role,
                 const std::string* only_series) {
  long lo, hi;
  Page page;
  if (!read_window(req, lo, hi, res) || !read_page(req, page, res)) return;
  const bool single = only_series || req.param("singleEvents").value_or("false") == "true";
  const bool deleted = req.param("showDeleted").value_or("false") == "true";
  std::vector<const Event*> items;
  // `items` keeps pointers to these elements. A deque leaves them in place on push_back, while a
  // growing vector would move them and leave the pointers dangling.
  std::deque<Event> made;   // instances generated for this answer
  for (const auto& [id, e] : c.events) {
    // For one series, keeps the series itself, which is needed for expansion, and its stored
    // exceptions, recognised by recurringEventId.
    if (only_series && id != *only_series && e.body.value("recurringEventId", "") != *only_series) continue;
    bool ok;
    auto r = rule_of(e.body, ok);
    // A series that is cancelled, or is listed without singleEvents, skips this block and is
    // treated below as one event.
    if (r && single && !cancelled(e)) {
      for (long t : occurrences(e, *r, hi)) {
        // An exception, under the instance's own id, stands in for it.
        if (c.events.count(id + "_" + instance_stamp(t, e.all_day))) continue;
        made.push_back(make_instance(e, t));
        const Event& m = made.back();
        // The window is tested by overlap: an event from 09:00 to 10:00 is left out for timeMin
        // 10:00 but kept for 09:59.
        if (m.end > lo && m.start < hi) items.push_back(&m);
      }
      continue;
    }
    if (only_series && id == *only_series) continue;
    // This also hides the cancelled exceptions. Their generated instance was already skipped
    // above, so a deleted occurrence does not reappear.
    if (cancelled(e) && !deleted) continue;
    if (e.end > lo && e.start < hi) items.push_back(&e);
  }
  // The id settles equal starts. Ids are unique within a calendar, so the order is the same on
  // each request, which the offsets in page tokens rely on.
  std::sort(items.begin(), items.end(), [](const Event* a, const Event* b) {
    if (a->start != b->start) return a->start < b->start;
    return a->body["id"].get_ref<const std::string&>() < b->body["id"].get_ref<const std::string&>();
  });
  answer_page(res, c, role, items, page);
}

// Answers 403 itself when it returns false, so the caller just returns.
bool require(const Json& claims, Response& res, std::initializer_list<const char*> scopes) {
  if (has_scope(claims, scopes)) return true;
  insufficient_scopes(res);
  return false;
}

void events_route(const Request& req, Response& res, const Json& claims, const std::string& account,
                  const std::vector<std::string>& seg) {
  // seg: calendars <id> events [<event> [instances]]
  std::string role;
  // The result is not checked yet: the scope test comes first, so a token without a fitting scope
  // gets 403 even for an unknown calendar.
  Calendar* c = calendar_for(account, seg[1], role);
  // False as well when the calendar cannot be seen, so a token holding only calendar.app.created
  // learns nothing about other calendars.
  const bool app = c && c->app_created;
  const bool reading = req.method == "GET";
  if (reading ? !has_scope(claims, {"calendar", "calendar.readonly", "calendar.events", "calendar.events.readonly",
                                    "calendar.events.owned", "calendar.events.owned.readonly"}) &&
                    !(app && has_scope(claims, {"calendar.app.created"}))
              : !has_scope(claims, {"calendar", "calendar.events", "calendar.events.owned"}) &&
                    !(app && has_scope(claims, {"calendar.app.created"})))
    return insufficient_scopes(res);
  if (!c) return fail(res, 404);
  // Scope and role are separate checks: a token allowed to write is still refused on a calendar
  // its account can merely read.
  if (!reading && !writable(role)) return fail(res, 403, "You need to have writer access to this calendar.", "requiredAccessLevel");

  if (seg.size() == 3) {
    if (req.method == "GET") return list_events(req, res, *c, role, nullptr);
    if (req.method != "POST") return fail(res, 405, "Method Not Allowed", "httpMethodNotAllowed");
    // Parsing without exceptions gives a discarded value for bad input, which is no object and so
    // falls into the parse error below.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return fail(res, 400, "Parse Error", "parseError");
    if (!check_event(body, res)) return;
    // An id that is not a string is ignored and a fresh one is made.
    std::string id = body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : new_event_id();
    if (!valid_event_id(id)) return fail(res, 400, "Invalid resource id value.", "invalid");
    // Deleted events still occupy their id, so creating one again under the same id gives 409.
    if (c->events.count(id)) return fail(res, 409);
    Event e;
    e.body = {{"kind", "calendar#event"}, {"etag", ""}, {"id", id}, {"status", "confirmed"}};
    // Members the server sets itself are not taken from the client; the rest of the body is kept
    // as sent.
    for (const auto& [k, v] : body.items())
      if (k != "kind" && k != "etag" && k != "id" && k != "created" && k != "updated" && k != "iCalUID") e.body[k] = v;
    // A new event cannot begin as deleted.
    if (!e.body["status"].is_string() || e.body["status"] == "cancelled") e.body["status"] = "confirmed";
    // Taken before the stamp that stamp_write() makes, so `updated` is at least one millisecond
    // after `created`.
    e.body["created"] = stamp_now();
    e.body["iCalUID"] = id + "@google.com";
    if (!e.body.contains("eventType")) e.body["eventType"] = "default";
    if (!e.body.contains("reminders")) e.body["reminders"] = {{"useDefault", true}};
    // `self` is true when the calendar is the account's own primary one.
    e.body["organizer"] = {{"email", c->id}, {"self", c->id == account}};
    stamp_write(e);
    // The text is read from the stored event, as `e` has been moved from by then.
    auto& kept = c->events[id] = std::move(e);
    res.status = 200;
    res.body = kept.text;
    res.header("Content-Type", "application/json; charset=UTF-8");
    return;
  }

  const std::string& eid = seg[3];
  auto it = c->events.find(eid);
  if (seg.size() == 5) {
    if (seg[4] != "instances" || req.method != "GET") return fail(res, 404);
    if (it == c->events.end()) return fail(res, 404);
    // This check and the next one mean that list_events() is reached only with a live series.
    if (cancelled(it->second)) return fail(res, 410);
    bool ok;
    if (!rule_of(it->second.body, ok)) {
      // A single event is its own one occurrence.
      Page page;
      if (!read_page(req, page, res)) return;
      return answer_page(res, *c, role, {&it->second}, page);
    }
    return list_events(req, res, *c, role, &eid);
  }

  // One event: a stored one, or an occurrence of a series made on demand.
  std::optional<Event> occurrence;
  // An occurrence that has not been changed exists only through its rule, so it is built here to
  // be read, patched or deleted like a stored event.
  if (it == c->events.end()) {
    occurrence = instance_by_id(*c, eid);
    if (!occurrence) return fail(res, 404);
  }
  // Refers into the map for a stored event. Both write paths below work on a copy and replace the
  // map entry last, when `current` is no longer needed.
  const Event& current = it != c->events.end() ? it->second : *occurrence;
  // Covers occurrences of a deleted series too, since they inherit its status.
  if (cancelled(current)) return fail(res, 410);
  if (req.method == "GET") {
    res.status = 200;
    res.body = current.text;
    res.header("Content-Type", "application/json; charset=UTF-8");
    return;
  }
  if (req.method == "DELETE") {
    // For an occurrence this stores a cancelled exception under the instance's id, which removes
    // that one date and leaves the series as it was. Deleting a series cancels its own entry.
    Event gone = current;
    gone.body["status"] = "cancelled";
    stamp_write(gone);
    c->events[eid] = std::move(gone);
    res.status = 204;
    return;
  }
  if (req.method != "PATCH" && req.method != "PUT") return fail(res, 405, "Method Not Allowed", "httpMethodNotAllowed");
  // A write made against an older version of the event is refused.
  if (const std::string want = req.header("If-Match"); !want.empty() && want != "*" &&
                                                        want != current.body.value("etag", std::string()))
    return fail(res, 412, "Precondition Failed", "conditionNotMet");
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return fail(res, 400, "Parse Error", "parseError");
  // Edits a copy, so a request refused further down leaves the stored event as it was.
  Event changed = current;
  // PUT replaces: it starts from the server's own members, so whatever the client leaves out
  // disappears. PATCH starts from the full current body. Both then share the merge below.
  if (req.method == "PUT") {
    Json kept = {{"kind", "calendar#event"}, {"id", eid}, {"status", "confirmed"}};
    for (const char* k : {"created", "iCalUID", "organizer", "recurringEventId", "originalStartTime"})
      if (current.body.contains(k)) kept[k] = current.body[k];
    changed.body = kept;
  }
  // Removed before merging, so neither a new value nor a null can change or erase these members.
  for (const char* fixed : {"id", "kind", "etag", "created", "updated", "iCalUID", "recurringEventId"}) body.erase(fixed);
  merge(changed.body, body);
  // The merged result is checked, not the patch, so a patch that sends just a new end is judged
  // against the stored start.
  if (!check_event(changed.body, res)) return;
  // An instance belongs to a series and cannot have a rule of its own.
  if (changed.body.contains("recurringEventId") && changed.body.contains("recurrence"))
    return fail(res, 400, "Invalid recurrence rule.", "invalid");
  changed.body["sequence"] = current.body.value("sequence", 0) + 1;
  stamp_write(changed);
  // For an occurrence this adds an exception under the instance's id; from then on listings show
  // it in place of the generated one.
  auto& kept = c->events[eid] = std::move(changed);
  res.status = 200;
  res.body = kept.text;
  res.header("Content-Type", "application/json; charset=UTF-8");
}

void handle(const Request& req, Response& res) {
  const auto& seg = req.segments;
  // At least three segments means that `rest` below has at least one element, so rest[0] can be
  // read.
  if (seg.size() < 3 || seg[0] != "calendar" || seg[1] != "v3") return fail(res, 404);
  auto claims = valid_token(req.bearer());
  if (!claims) {
    res.header("WWW-Authenticate", "Bearer realm=\"" + base_url() + "/\", error=\"invalid_token\"");
    Json body = google_error(401,
                             "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                             "cookie or other valid authentication credential.",
                             "authError");
    body["error"]["status"] = "UNAUTHENTICATED";
    return res.json(401, body);
  }
  const std::string account = claims->value("account", "");
  if (account.empty()) return fail(res, 401);
  std::vector<std::string> rest(seg.begin() + 2, seg.end());
  // Held to the end of the request, so the pointers and references into `calendars` that the
  // helpers return stay valid and one request sees one state.
  std::lock_guard lock(mu);
  // Creates the account's calendar on first contact, so that it is already in calendar_order when
  // the list is built.
  primary_of(account);
  if (rest.size() >= 3 && rest[0] == "users" && rest[1] == "me" && rest[2] == "calendarList") {
    if (req.method != "GET" || rest.size() > 4) return fail(res, 404);
    if (!require(*claims, res, {"calendar", "calendar.readonly", "calendar.calendarlist", "calendar.calendarlist.readonly"}))
      return;
    if (rest.size() == 4) {
      std::string role;
      const Calendar* c = calendar_for(account, rest[3], role);
      if (!c) return fail(res, 404);
      return res.json(200, list_entry(*c, account));
    }
    Json all = Json::array();
    for (const auto& id : calendar_order) {
      const Calendar& c = calendars.at(id);
      // Calendars the account has no role on are left out, which also makes the at() in
      // list_entry() hold.
      auto r = c.roles.find(account);
      if (r != c.roles.end() && r->second != "none") all.push_back(list_entry(c, account));
    }
    // Pages of the page-size cap, when one is set, with the listing's tokens.
    std::size_t offset = 0, size = all.size();
    if (auto t = req.param("pageToken"); t && !t->empty()) {
      auto raw = kavio::testing::peers::base64url_decode(*t);
      if (!raw || raw->rfind("offset:", 0) != 0) return fail(res, 400, "Invalid page token", "invalid");
      // Skips the seven characters of "offset:". Digits that cannot be read give 0, the first
      // page.
      offset = std::strtoul(raw->c_str() + 7, nullptr, 10);
    }
    // Without a cap, size stays at the full count and the list comes as one page. With 3 calendars
    // and a cap of 2, the first page has two and the token "offset:2"; the second has one and no
    // token.
    if (const int cap = page_cap(); cap > 0) size = static_cast<std::size_t>(cap);
    Json items = Json::array();
    for (std::size_t i = offset; i < all.size() && i < offset + size; ++i) items.push_back(all[i]);
    Json out = {{"kind", "calendar#calendarList"}, {"etag", "\"1\""}, {"items", items}};
    if (offset + size < all.size())
      out["nextPageToken"] = kavio::testing::peers::base64url("offset:" + std::to_string(offset + size));
    return res.json(200, out);
  }
  if (rest[0] != "calendars" || rest.size() < 1) return fail(res, 404);
  if (rest.size() == 1) {
    if (req.method != "POST") return fail(res, 405, "Method Not Allowed", "httpMethodNotAllowed");
    if (!require(*claims, res, {"calendar", "calendar.app.created", "calendar.calendars"})) return;
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return fail(res, 400, "Parse Error", "parseError");
    if (!body.contains("summary") || !body["summary"].is_string() || body["summary"].get<std::string>().empty())
      return fail(res, 400, "Missing title.", "required");
    Calendar c;
    std::string hex;
    // The first 16 bytes of the hash become 32 hex digits for the id.
    for (unsigned char ch : kavio::testing::peers::sha256_bytes(random_id(16)).substr(0, 16)) {
      static const char* digits = "0123456789abcdef";
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
    c.id = hex + "@group.calendar.google.com";
    c.summary = body["summary"];
    if (body.contains("timeZone") && body["timeZone"].is_string()) c.time_zone = body["timeZone"];
    // The creator becomes owner, which is what lets it write events here and see the calendar in
    // its list.
    c.roles[account] = "owner";
    c.app_created = true;
    calendar_order.push_back(c.id);
    // Built before the calendar is moved into the map, because it reads the calendar's members.
    const Json out = {{"kind", "calendar#calendar"}, {"etag", new_etag()}, {"id", c.id}, {"summary", c.summary},
                      {"timeZone", c.time_zone}};
    calendars.emplace(c.id, std::move(c));
    return res.json(200, out);
  }
  if (rest.size() == 2) {
    if (req.method != "GET") return fail(res, 405, "Method Not Allowed", "httpMethodNotAllowed");
    if (!require(*claims, res, {"calendar", "calendar.readonly", "calendar.calendars", "calendar.calendars.readonly",
                                "calendar.app.created"}))
      return;
    std::string role;
    const Calendar* c = calendar_for(account, rest[1], role);
    if (!c) return fail(res, 404);
    return res.json(200, {{"kind", "calendar#calendar"}, {"etag", "\"1\""}, {"id", c->id}, {"summary", c->summary},
                          {"timeZone", c->time_zone}});
  }
  if (rest[2] != "events" || rest.size() > 5) return fail(res, 404);
  events_route(req, res, *claims, account, rest);
}

// Returns false only for a route it does not know. True means that the answer is set, be it a
// success or a refusal.
bool control(const std::string& route, const Json& body, Response& res) {
  if (route != "calendar") return false;
  if (!refuse_unknown_fields(body, {"id", "summary", "roles", "summary_override", "time_zone"}, res)) return true;
  if (!body.contains("id") || !body["id"].is_string() || body["id"].get<std::string>().empty()) return refuse_field("id", res), true;
  if (!body.contains("roles") || !body["roles"].is_object()) return refuse_field("roles", res), true;
  Calendar c;
  c.id = body["id"];
  // The summary falls back to the id when it is not given.
  c.summary = body.value("summary", c.id);
  c.time_zone = body.value("time_zone", std::string("UTC"));
  static const std::set<std::string> roles = {"owner", "writer", "reader", "freeBusyReader", "none"};
  // Roles and overrides are checked while building a local calendar, before the lock is taken, so
  // a refused request changes nothing.
  for (const auto& [account, role] : body["roles"].items()) {
    if (!role.is_string() || !roles.count(role.get<std::string>())) return refuse_field("roles", res), true;
    c.roles[account] = role;
  }
  if (body.contains("summary_override")) {
    if (!body["summary_override"].is_object()) return refuse_field("summary_override", res), true;
    for (const auto& [account, text] : body["summary_override"].items()) {
      if (!text.is_string()) return refuse_field("summary_override", res), true;
      c.summary_override[account] = text;
    }
  }
  std::lock_guard lock(mu);
  if (auto it = calendars.find(c.id); it != calendars.end()) {
    // Replacing changes the settings but carries the events over and keeps the calendar's place in
    // the list. The app_created mark is not carried over and returns to false.
    c.events = std::move(it->second.events);
    it->second = std::move(c);
  } else {
    // Both containers are extended together. With an account's address as id this sets up its
    // primary calendar before the account's first request.
    calendar_order.push_back(c.id);
    calendars.emplace(c.id, std::move(c));
  }
  res.json(200, Json::object());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kavio::testing::peers::peer_init();
  auto opts = options(argc, argv, "fake google", {});
  if (opts["--token-key"].empty()) kavio::testing::peers::peer_refuse("fake google: --token-key is required");
  Service s;
  s.name = "fake google";
  s.handle = handle;
  s.control = control;
  s.error_body = error_for;
  // Clears both containers under one lock, since an id left in the order list would make the next
  // listing throw. Events go with their calendars, and primary ones are made again on the next
  // request.
  s.reset = [] {
    std::lock_guard lock(mu);
    calendars.clear();
    calendar_order.clear();
  };
  run(std::move(s), opts);
}
