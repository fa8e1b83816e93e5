/*
 * Turns a requested action into a checked, normalised parameter set, or throws
 * ActionValidationError. validate_params is the main path: it resolves the type name against the
 * table in ACTION_TYPES, copies the parameters, checks the required keys, runs the branch for that
 * type, and sends calendar.create, calendar.update and calendar.cancel through plan_mirror_checks
 * last. Calendar times pass through read_stamp, are compared as UTC instants in calendar_span and
 * are written back by write_stamp in one uniform shape. The only shared state is two constant
 * tables built on first use, so calls don't depend on one another. The helpers rely on checks made
 * before them, so the order of steps inside validate_params matters.
 */
#include "actions/registry.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "connectors/whatsapp/jid.hpp"
#include "net/public_address.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::registry {

namespace {

using Micros = std::chrono::microseconds;
using Wall = std::chrono::local_time<Micros>;

bool starts_with_ci(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && util::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

[[noreturn]] void refuse(const std::string& message) { throw ActionValidationError(message); }

// The pointer refers into obj and lasts only as long as the entry does. A null pointer means the
// key is absent; a key holding JSON null still gives a pointer.
const ordered_json* member(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Counts the bytes that don't have the UTF-8 continuation form 10xxxxxx, so the two bytes C3 A4
// count as one character.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// ---- time text ---------------------------------------------------------------

struct Stamp {
  // Clock time exactly as written, not shifted to UTC; instant_of applies the offset when two
  // stamps are compared.
  Wall wall;
  std::optional<int> offset;   // minutes east of UTC; none: naive
};

// Reads exactly n ASCII digits starting at position at. The length check comes first, so callers
// may probe past the end, and out is left alone on failure. Callers ask for at most four digits,
// which keeps v far from overflow.
bool digits(const std::string& s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Reads a date at the start of s and sets pos to the first character after it: 10 for
// "2030-05-02", 8 for "20300502". The compact form must end the text or be followed by "T". What
// follows the date is left to the caller, so a caller wanting a date alone must compare pos with
// the length.
std::optional<std::chrono::year_month_day> read_date(const std::string& s, std::size_t& pos) {
  int y = 0, m = 0, d = 0;
  if (digits(s, 0, 4, y) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2, m) && s[7] == '-' && digits(s, 8, 2, d)) {
    pos = 10;
  } else if (digits(s, 0, 4, y) && digits(s, 4, 2, m) && digits(s, 6, 2, d) && (s.size() == 8 || s[8] == 'T')) {
    pos = 8;
  } else {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // The digits alone would let 2030-02-30 through; ok() refuses days and months that the calendar
  // doesn't have.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// ISO 8601 extended date-time (a blank may stand for the "T"); a date alone
// reads as midnight without an offset. Every "Z" reads as +00:00.
std::optional<Stamp> read_stamp(const std::string& raw) {
  std::string s;
  for (char c : util::trim(raw)) {
    if (c == 'Z') s += "+00:00";
    else s += c;
  }
  std::size_t pos = 0;
  auto ymd = read_date(s, pos);
  if (!ymd) return std::nullopt;
  Stamp out;
  auto day = std::chrono::local_days{*ymd};
  // Nothing after the date: the offset stays empty, which calendar_span later refuses, so a bare
  // date can't become a calendar time.
  if (pos == s.size()) {
    out.wall = Wall{std::chrono::duration_cast<Micros>(day.time_since_epoch())};
    return out;
  }
  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  int hh = 0, mm = 0, ss = 0;
  long long micros = 0;
  // The length test stands before s[pos + 2] is read, and both the hour and the minute need two
  // digits. Seconds are optional, so "09:00" is enough.
  if (!digits(s, pos, 2, hh) || s.size() < pos + 5 || s[pos + 2] != ':' ||
      !digits(s, pos + 3, 2, mm))
    return std::nullopt;
  pos += 5;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, ss)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      std::size_t n = 0;
      long long frac = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Only the first six fraction digits count; later ones are consumed but dropped, so
        // ".1234567" gives 123456 microseconds.
        if (n < 6) frac = frac * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0) return std::nullopt;
      // Scales short fractions up to microseconds: ".5" is read as 5 with n = 1, and five more
      // zeros make it 500000.
      for (std::size_t i = n; i < 6; ++i) frac *= 10;
      micros = frac;
    }
  }
  // The range check waits until the whole time is read. A leap second written as 60 is refused.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  if (pos < s.size()) {
    const char sign = s[pos];
    if (sign != '+' && sign != '-') return std::nullopt;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(s, pos, 2, oh)) return std::nullopt;
    pos += 2;
    // The colon and the minutes are optional: "+02", "+0200" and "+02:00" all give 120, while
    // "-01:30" gives -90.
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (pos < s.size()) {
      if (!digits(s, pos, 2, om)) return std::nullopt;
      pos += 2;
    }
    if (pos != s.size() || oh > 23 || om > 59) return std::nullopt;
    out.offset = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  out.wall = Wall{std::chrono::duration_cast<Micros>(day.time_since_epoch())} + std::chrono::hours(hh) +
             std::chrono::minutes(mm) + std::chrono::seconds(ss) + Micros(micros);
  return out;
}

// Needs a stamp with an offset, since it dereferences it unchecked. Subtracting the offset yields
// UTC: 17:30+02:00 becomes 15:30. Stamps with different offsets can be compared only in this form.
Micros instant_of(const Stamp& s) { return s.wall.time_since_epoch() - std::chrono::minutes(*s.offset); }

// Needs a stamp with an offset. Seconds are always written, even if the input had none, and a
// fraction appears only when it isn't zero. zulu chooses "Z" over "+00:00" and has no effect on
// other offsets.
std::string write_stamp(const Stamp& s, bool zulu) {
  // floor rather than truncation keeps rest between zero and one day even before 1970, where the
  // time since the epoch is negative.
  const auto day = std::chrono::floor<std::chrono::days>(s.wall);
  const std::chrono::year_month_day ymd{day};
  const auto rest = s.wall - day;
  const long long total = rest.count();
  const long long secs = total / 1000000, frac = total % 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600, (secs / 60) % 60,
                secs % 60);
  std::string out = buf;
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%06lld", frac);
    out += buf;
  }
  const int off = *s.offset;
  if (off == 0 && zulu) return out + "Z";
  // The sign is printed separately, so the division works on the magnitude: -90 gives "-01:30".
  const int a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 60, a % 60);
  return out + buf;
}

// Must look at the raw text, because read_stamp turns "Z" into "+00:00" and the parsed stamp no
// longer tells which was written.
bool ends_in_z(const std::string& raw) {
  const std::string t = util::trim(raw);
  return !t.empty() && t.back() == 'Z';
}

// ---- parameter helpers -------------------------------------------------------

bool missing(const ordered_json* v) {
  // Absent, null and blank strings count as missing. An empty list, an empty object, 0 and false
  // count as present, so a type that can't take those must refuse them in its own branch.
  if (!v || v->is_null()) return true;
  return v->is_string() && util::trim(v->get<std::string>()).empty();
}

void set_trimmed_text(ordered_json& p, const char* key) {
  // The lookup comes first because p[key] on a mutable object would insert a null entry for an
  // optional key the caller never gave. A key present with null becomes "".
  if (auto* v = member(p, key)) p[key] = util::trim(as_text(*v));
}
void set_text(ordered_json& p, const char* key) {
  if (auto* v = member(p, key)) p[key] = as_text(*v);
}

bool matches_jid(const std::string& s) { return connectors::whatsapp::phone_user_jid(s); }

bool plan_event_id_ok(const std::string& id) {
  // Ids are 1 to 1024 characters from an ASCII set spelled out below, so the result doesn't depend
  // on the locale.
  if (id.empty() || id.size() > 1024) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void check_plan_event_ref(const std::string& ref) {
  const std::string prefix = "plan_event:";
  if (ref.rfind(prefix, 0) != 0) refuse("not a plan event ref: '" + ref + "'");
  if (!plan_event_id_ok(ref.substr(prefix.size()))) refuse("malformed plan event id in '" + ref + "'");
}

std::string url_host(const std::string& url) {
  auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 literal has to be handled before the port is cut, because its own colons
  // would otherwise end the host early.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return util::ascii_lower(close == std::string::npos ? rest.substr(1) : rest.substr(1, close - 1));
  }
  if (auto colon = rest.find(':'); colon != std::string::npos) rest = rest.substr(0, colon);
  return util::ascii_lower(rest);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void check_public_host(const std::string& endpoint) {
  const std::string host = url_host(endpoint);
  if (host.empty()) refuse("email.unsubscribe endpoint has no host");
  // The suffixes carry their leading dot so that only whole labels match: "printer.local" is
  // refused, "notlocal" is not.
  if (host == "localhost" || ends_with(host, ".local") || ends_with(host, ".internal") ||
      ends_with(host, ".localdomain") || ends_with(host, ".home.arpa"))
    refuse("email.unsubscribe endpoint points at a local host (" + host + ")");
  if (non_public_ip_literal(host)) refuse("email.unsubscribe endpoint points at a non-public address (" + host + ")");
}

// Expects a normalised type name and parameters that have been through their branch in
// validate_params: for calendar.update, changes must be known to be an object, since the key()
// calls below throw on a list.
void plan_mirror_checks(const std::string& type, ordered_json& p) {
  if (auto* pm = member(p, "plan_mirror")) {
    std::size_t pos = 0;
    std::optional<std::chrono::year_month_day> ymd;
    if (pm->is_string()) {
      const std::string t = util::trim(pm->get<std::string>());
      ymd = read_date(t, pos);
      // A date followed by anything else, such as a time, doesn't count; pos must have reached the
      // end of the trimmed text.
      if (ymd && pos != t.size()) ymd.reset();
    }
    if (!ymd) refuse("plan_mirror must be the plan's local date (YYYY-MM-DD)");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd->year()), static_cast<unsigned>(ymd->month()),
                  static_cast<unsigned>(ymd->day()));
    // Stored in the dashed form whichever way it was written: "20300101" becomes "2030-01-01".
    p["plan_mirror"] = std::string(buf);
    if (type == "calendar.create") {
      auto* cal = member(p, "calendar");
      if (cal && !util::trim(as_text(*cal)).empty() && !cal->is_null())
        refuse("a plan-mirror entry goes to the plan calendar; it names no other");
    }
  }
  if (type == "calendar.create") return;
  const std::string ref = util::trim(as_text(p["event_ref"]));
  // Refs without this prefix get no further checks here. Those with it must carry a well-formed
  // id, for cancel as well as update.
  if (ref.rfind("plan_event:", 0) != 0) return;
  check_plan_event_ref(ref);
  if (type == "calendar.cancel") return;
  ordered_json& changes = p["changes"];
  static const std::vector<std::string> allowed = {"description", "end", "start", "summary"};
  // An empty set of changes is refused with the same text as an unlisted key.
  bool ok = !changes.empty();
  for (auto it = changes.begin(); ok && it != changes.end(); ++it)
    ok = std::find(allowed.begin(), allowed.end(), it.key()) != allowed.end();
  if (!ok) refuse("a plan-mirror update changes only ['description', 'end', 'start', 'summary']");
  // Must run before the span check: get<std::string>() throws nlohmann's own type error on a
  // number or null, not an ActionValidationError.
  for (auto it = changes.begin(); it != changes.end(); ++it) it.value() = as_text(it.value());
  const bool has_start = changes.contains("start"), has_end = changes.contains("end");
  if (has_start != has_end) refuse("a plan-mirror update moves start and end together");
  if (has_start) {
    // Called without limits, so no maximum applies and the disposition is "kept" whatever the
    // length; that is why d is dropped.
    auto [s, e, d] = calendar_span(changes["start"].get<std::string>(), changes["end"].get<std::string>());
    (void)d;
    changes["start"] = s;
    changes["end"] = e;
  }
}

}  // namespace

std::string as_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return util::compact_json(v);
}

bool non_public_ip_literal(const std::string& host) { return net::public_address::special_purpose(host); }

// Built once and never changed, so references into it stay valid for the whole run. Each row gives
// name, scope, required keys, target key and default policy; the two trailing flags are false
// where left out. The target need not be a required key: calendar.create may lack "calendar", and
// target_for then returns "". Names must be lower case with dots, since normalize_action_type
// turns every underscore into a dot before comparing.
const std::vector<ActionType>& ACTION_TYPES() {
  static const std::vector<ActionType> types = {
      {"mcp.call", "mcp.call", {"connection_id", "tool", "schema_hash", "arguments"}, "tool", "conversation_confirm"},
      {"email.send", "email.send", {"to", "subject", "body"}, "to", "conversation_confirm"},
      {"whatsapp.send", "whatsapp.send", {"account_id", "recipient_jid", "body", "source_ref"}, "recipient_jid",
       "conversation_confirm"},
      {"email.unsubscribe", "email.unsubscribe", {"sender", "method", "endpoint"}, "sender", "conversation_confirm"},
      {"calendar.create", "calendar.create", {"summary", "start", "end"}, "calendar", "auto", true},
      {"calendar.provision", "calendar.provision", {"summary"}, "summary", "conversation_confirm", true, true},
      {"calendar.update", "calendar.update", {"event_ref", "changes", "reason"}, "event_ref", "auto", true},
      {"calendar.cancel", "calendar.cancel", {"event_ref", "summary", "reason"}, "event_ref", "notify_grace", true},
      {"memory.note", "memory.note", {"body"}, "domain", "auto"},
      {"promise.archive", "promise.archive", {"promise_ids", "reason"}, "reason", "auto"},
      {"code.change", "code", {"title", "request"}, "title", "conversation_confirm"},
      {"code.merge", "code.merge", {"change_action_id", "branch", "base", "commit", "diff"}, "branch",
       "conversation_confirm"},
  };
  return types;
}

// A new method needs more than a row here: validate_params spells both names in its refusal text
// and expects a "mailto:" endpoint for anything but one_click.
const std::vector<std::string>& UNSUBSCRIBE_METHODS() {
  static const std::vector<std::string> m = {"one_click", "mailto"};
  return m;
}

// " EMAIL_SEND " becomes "email.send", and "code_change_request" becomes "code.change.request" and
// then the registered "code.change". The refusal shows the normalised name, not the caller's
// spelling.
std::string normalize_action_type(const std::string& action_type) {
  std::string t = util::ascii_lower(util::trim(action_type));
  std::replace(t.begin(), t.end(), '_', '.');
  if (t == "code.change.request") t = "code.change";
  for (const auto& a : ACTION_TYPES())
    if (a.name == t) return t;
  refuse("unknown action type: " + t);
}

const ActionType& type_for(const std::string& action_type) {
  const std::string t = normalize_action_type(action_type);
  for (const auto& a : ACTION_TYPES())
    if (a.name == t) return a;
  refuse("unknown action type: " + t);
}

bool is_registered(const std::string& action_type) {
  try {
    normalize_action_type(action_type);
    return true;
  } catch (const ActionValidationError&) {
    return false;
  }
}

std::string scope_for(const std::string& action_type) { return type_for(action_type).scope; }
std::string default_policy_for(const std::string& action_type) { return type_for(action_type).default_policy; }

// Checks in order that both times are readable, carry offsets and lie in the right order, then
// decides whether to shorten. Without limits nothing is shortened. Limits of zero or less fall
// back to the built-in 480 and 60 minutes.
std::tuple<std::string, std::string, std::string> calendar_span(const std::string& start, const std::string& end,
                                                                 const std::optional<Limits>& limits) {
  long long max_minutes = 0;   // 0: no maximum
  long long default_minutes = DEFAULT_EVENT_MINUTES;
  if (limits) {
    max_minutes = limits->max_event_minutes > 0 ? limits->max_event_minutes : DEFAULT_MAX_EVENT_MINUTES;
    if (limits->default_event_minutes > 0) default_minutes = limits->default_event_minutes;
  }
  auto s = read_stamp(start);
  auto e = read_stamp(end);
  if (!s || !e) refuse("calendar entry needs a readable start and end time");
  if (!s->offset || !e->offset) refuse("calendar entry times must carry a timezone offset");
  // Measured between UTC instants: 17:30+02:00 to 18:30Z lasts three hours, although the clock
  // times differ by one.
  const Micros length = instant_of(*e) - instant_of(*s);
  if (length <= Micros::zero()) refuse("calendar entry must end after it starts");
  const Micros day = std::chrono::minutes(1440);
  // Entries of whole days starting at local midnight escape the maximum: 00:00 to 00:00 two days
  // later is 2880 minutes and stays as it is with a maximum of 480.
  const bool whole_days = length % day == Micros::zero() &&
                          (s->wall - std::chrono::floor<std::chrono::days>(s->wall)) == Micros::zero();
  const bool start_z = ends_in_z(start), end_z = ends_in_z(end);
  if (max_minutes == 0 || length <= std::chrono::minutes(max_minutes) || whole_days)
    return {write_stamp(*s, start_z), write_stamp(*e, end_z), "kept"};
  // The new end is counted from the start and takes its offset: with 480 and 60, 09:00+02:00 to
  // 18:00+02:00 (540 minutes) ends at 10:00+02:00.
  Stamp clamped{s->wall + std::chrono::minutes(default_minutes), s->offset};
  return {write_stamp(*s, start_z), write_stamp(clamped, end_z), "clamped"};
}

// Works on a copy and returns it; keys it doesn't know are passed through. limits matters only for
// calendar.create.
ordered_json validate_params(const std::string& action_type, const ordered_json& params,
                             const std::optional<Limits>& limits) {
  const ActionType& type = type_for(action_type);
  const std::string& t = type.name;
  if (!params.is_object()) refuse("action params must be a mapping");
  ordered_json p = params;
  // "body" stands in for "request" only when that key is absent altogether. This has to come
  // before the required-key loop, which would otherwise refuse the call.
  if (t == "code.change" && !p.contains("request") && p.contains("body")) {
    p["request"] = p["body"];
    p.erase("body");
  }
  for (const auto& key : type.required)
    if (missing(member(p, key.c_str()))) refuse(t + " requires " + key);

  if (t == "mcp.call") {
    const ordered_json& args = p["arguments"];
    // {} is allowed for a tool without arguments. The bound applies to the bytes of the serialised
    // text.
    if (!args.is_object() || util::json_text(args).size() > 100000) refuse("MCP arguments must be a bounded object");
    const ordered_json& conn = p["connection_id"];
    bool ok = conn.is_string();
    if (ok) {
      const std::string c = conn.get<std::string>();
      // c[0] may be read only after the empty check. Upper case is refused, not folded.
      ok = !c.empty() && c.size() <= 64 && c[0] >= 'a' && c[0] <= 'z' &&
           std::all_of(c.begin(), c.end(), [](char ch) {
             return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
           });
    }
    if (!ok) refuse("Invalid MCP connection");
    const ordered_json& hash = p["schema_hash"];
    ok = hash.is_string() && hash.get<std::string>().size() == 64;
    if (ok) {
      const std::string h = hash.get<std::string>();
      ok = std::all_of(h.begin(), h.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
    }
    if (!ok) refuse("MCP action requires the reviewed schema hash");
    const ordered_json& tool = p["tool"];
    // Counted in characters, so 128 two-byte letters pass although they take 256 bytes.
    if (!tool.is_string() || code_points(tool.get<std::string>()) < 1 || code_points(tool.get<std::string>()) > 128)
      refuse("Invalid MCP tool");
  } else if (t == "email.send") {
    const ordered_json& to = p["to"];
    if (to.is_array()) {
      // Needed because the required-key check lets an empty list pass. Recipients are only
      // checked; string or list, they are stored as given.
      if (to.empty()) refuse("email.send requires at least one recipient");
      for (const auto& item : to)
        if (!item.is_string() || util::trim(item.get<std::string>()).empty())
          refuse("email.send requires at least one recipient");
    } else if (!to.is_string() || util::trim(to.get<std::string>()).empty()) {
      refuse("email.send requires a recipient");
    }
    set_trimmed_text(p, "subject");
    set_text(p, "body");
  } else if (t == "whatsapp.send") {
    set_trimmed_text(p, "account_id");
    set_trimmed_text(p, "recipient_jid");
    // The JIDs are trimmed first, so the text checked is the text stored.
    if (!matches_jid(p["account_id"].get<std::string>())) refuse("whatsapp.send requires a paired account id");
    if (!matches_jid(p["recipient_jid"].get<std::string>())) refuse("whatsapp.send requires a direct phone JID");
    set_text(p, "body");
    // The limit counts bytes, not characters.
    if (p["body"].get<std::string>().size() > 16000) refuse("whatsapp.send body is too long");
    set_trimmed_text(p, "source_ref");
  } else if (t == "email.unsubscribe") {
    p["sender"] = util::ascii_lower(util::trim(as_text(p["sender"])));
    const std::string method = util::ascii_lower(util::trim(as_text(p["method"])));
    const auto& methods = UNSUBSCRIBE_METHODS();
    if (std::find(methods.begin(), methods.end(), method) == methods.end())
      refuse("email.unsubscribe method must be one of ('one_click', 'mailto')");
    p["method"] = method;
    const std::string endpoint = util::trim(as_text(p["endpoint"]));
    // unsigned char keeps UTF-8 bytes above 127 from comparing as negative and thus as control
    // characters. The c < 32 test also catches NUL before strchr, which would find the terminator.
    for (unsigned char c : endpoint)
      if (c < 32 || std::strchr("\"'<>\\^`{|} \t\r\n", c))
        refuse("email.unsubscribe endpoint contains illegal characters");
    const std::string wanted = method == "one_click" ? "https://" : "mailto:";
    if (!starts_with_ci(endpoint, wanted))
      refuse("email.unsubscribe " + method + " endpoint must start with " + wanted);
    // Only the https form has a host to judge. The endpoint itself is stored trimmed but with its
    // upper and lower case kept.
    if (method == "one_click") check_public_host(endpoint);
    p["endpoint"] = endpoint;
    set_trimmed_text(p, "list_name");
  } else if (t == "calendar.create") {
    set_trimmed_text(p, "summary");
    auto [s, e, d] = calendar_span(as_text(p["start"]), as_text(p["end"]), limits);
    p["start"] = s;
    p["end"] = e;
    // Written only when the end was moved, so that the result records the change.
    if (d != "kept") p["span_disposition"] = d;
    set_trimmed_text(p, "calendar");
    set_trimmed_text(p, "location");
    set_text(p, "description");
  } else if (t == "calendar.provision") {
    set_trimmed_text(p, "summary");
    return p;
  } else if (t == "calendar.cancel") {
    set_trimmed_text(p, "event_ref");
    set_trimmed_text(p, "summary");
    set_text(p, "reason");
  } else if (t == "calendar.update") {
    set_trimmed_text(p, "event_ref");
    // Must be settled before plan_mirror_checks walks the keys of changes.
    if (!p["changes"].is_object()) refuse("calendar.update changes must be a mapping");
    set_text(p, "reason");
  } else if (t == "code.change") {
    set_trimmed_text(p, "title");
    set_text(p, "request");
  } else if (t == "code.merge") {
    const ordered_json& id = p["change_action_id"];
    if (!id.is_number_integer() || id.get<std::int64_t>() <= 0) refuse("code.merge requires its change action");
    for (const char* key : {"branch", "base", "commit"})
      if (!p[key].is_string()) refuse(std::string("code.merge requires ") + key);
  } else if (t == "promise.archive") {
    const ordered_json& ids = p["promise_ids"];
    bool ok = ids.is_array() && !ids.empty() && ids.size() <= 200;
    // nlohmann keeps integers as signed or unsigned. The unsigned ones are tested as such, since a
    // value beyond the int64 range could turn negative in the conversion. Booleans aren't integers
    // here, so true is refused.
    if (ok)
      for (const auto& id : ids)
        if (!id.is_number_integer() || (id.is_number_unsigned() ? id.get<std::uint64_t>() == 0 : id.get<std::int64_t>() <= 0))
          ok = false;
    if (!ok) refuse("promise.archive requires a bounded list of promise ids");
    set_trimmed_text(p, "reason");
  }
  // Runs after the branches because it relies on the trimmed event_ref and on changes being an
  // object.
  if (t == "calendar.create" || t == "calendar.update" || t == "calendar.cancel") plan_mirror_checks(t, p);
  return p;
}

// Reads the one key that the type names as its target. It doesn't validate, so incomplete
// parameters give a target or "", but an unregistered type still throws.
std::string target_for(const std::string& action_type, const ordered_json& params) {
  const ActionType& type = type_for(action_type);
  if (!params.is_object()) return "";
  auto it = params.find(type.target);
  if (it == params.end() || it->is_null()) return "";
  if (it->is_array()) {
    std::string out;
    for (std::size_t i = 0; i < it->size(); ++i) out += (i ? "," : "") + as_text((*it)[i]);
    return out;
  }
  // Without this an empty object would come out as its JSON text instead of "".
  if ((it->is_string() || it->is_object()) && it->empty()) return "";
  return as_text(*it);
}

}  // namespace kavio::actions::registry
