/*
 * Carries out calendar create, update and cancel actions on CalDAV or Google, and judges proposals
 * before they get that far. execute is the entry point: a client factory passed by the caller
 * sends the action through ce_in_process and the caldav_ functions or calendar_google, while
 * without one the action becomes a native_mcp tool call. Both routes look at plan entries first
 * and at the configured provider after that. CalDAV edits read a resource, rewrite its iCalendar
 * text line by line and save it back. The gates near the end read the events and action_outbox
 * tables and return verdicts. The default client factory and the Google reads sit in process-wide
 * slots behind one mutex and must be set before a route that relies on them runs.
 */
#include "actions/executors/calendar.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "actions/executors/calendar_google.hpp"
#include "actions/executors/calendar_plan.hpp"
#include "actions/executors/native_mcp.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/environment.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace kavio::actions::executors::calendar {

using nlohmann::ordered_json;
namespace cg = calendar_google;
namespace cp = calendar_plan;

namespace {

// Function-local statics are built on first use, so a setter may run during static initialisation
// elsewhere. This one mutex guards both slots below.
std::mutex& ce_mutex() {
  static std::mutex m;
  return m;
}
ClientFactory& ce_factory_slot() {
  static ClientFactory f;
  return f;
}
GoogleReads& ce_reads_slot() {
  static GoogleReads r;
  return r;
}

// Hands back a reference into cfg, or a shared empty object when the section is missing or not an
// object, so callers can call find on the result without checks. The reference lives no longer
// than cfg does.
const ordered_json& ce_section(const ordered_json& cfg, const char* name) {
  static const ordered_json empty = ordered_json::object();
  if (!cfg.is_object()) return empty;
  auto c = cfg.find(name);
  return c != cfg.end() && c->is_object() ? *c : empty;
}

std::string ce_calendar_setting(const ordered_json& cfg, const char* key) {
  return util::text_or_json(ce_section(cfg, "calendars"), key);
}

// The cap of 18 digits keeps a later std::stoll in range: the largest value that passes is
// 999999999999999999, below the signed 64-bit limit of about 9.22e18.
bool ce_digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// [a-z_]+:[0-9]+ in full.
bool ce_matter_ref(const std::string& ref) {
  // The first colon splits name and number: graph_node:12 passes, while :12 fails on the empty
  // name and graph_node:12a fails on the digits. The number has no length cap because a matter ref
  // is compared as text and not converted.
  const auto colon = ref.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!((ref[i] >= 'a' && ref[i] <= 'z') || ref[i] == '_')) return false;
  const std::string digits = ref.substr(colon + 1);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Parsing runs with exceptions off, so malformed text yields a discarded value, which is not an
// object and turns into {}. A row with a broken payload therefore reads as one with no fields.
ordered_json ce_object(const std::string& text) {
  ordered_json doc = ordered_json::parse(text, nullptr, false);
  return doc.is_object() ? doc : ordered_json::object();
}

// Keeps two cases apart: nullopt means the text was not a JSON array, an empty vector means an
// array without strings. Elements that are not strings are dropped silently.
std::optional<std::vector<std::string>> ce_list(const std::string& text) {
  ordered_json doc = ordered_json::parse(text, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : doc)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

EventRow ce_event_row(const store::Row& r) {
  EventRow e;
  e.id = r.get_int("id");
  e.source = r.get_text("source");
  e.ts = r.get_text("ts");
  e.ts_end = r.opt_text("ts_end");
  e.payload = ce_object(r.get_text("payload"));
  return e;
}

std::optional<EventRow> ce_event_by_id(store::Db& con, std::int64_t id) {
  auto r = con.query_one("SELECT id, source, ts, ts_end, payload FROM events WHERE id = ?1", {id});
  if (!r) return std::nullopt;
  return ce_event_row(*r);
}

// The record id is read throughout as uid, a colon, then a start; callers split it at the first
// colon because the start text may hold colons of its own.
std::string ce_source_record_id(const EventRow& row) { return util::text_or_json(row.payload, "source_record_id"); }

// --- iCalendar text ---

std::string ce_ics_escape(const std::string& s) {
  // Escapes what iCalendar text treats as syntax. A raw newline would end the property and let the
  // rest of the text be read as new lines, so it becomes a backslash and n; carriage returns are
  // dropped, which makes CRLF count as one break.
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == ';' || c == ',') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// Content lines of at most 75 octets, folded on character boundaries.
std::string ce_fold(const std::string& line) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    // n is the byte length of one UTF-8 character: bytes whose top two bits are 10 continue the
    // character before them and must not be cut off from it.
    std::size_t n = 1;
    while (i + n < line.size() && (static_cast<unsigned char>(line[i + n]) & 0xC0) == 0x80) ++n;
    // The continuation line starts with a space that counts towards its own limit, hence count
    // restarts at 1. A line of 80 ASCII bytes becomes 75 bytes, then a space and the other 5.
    if (count + n > 75) {
      out += "\r\n ";
      count = 1;
    }
    out.append(line, i, n);
    count += n;
    i += n;
  }
  return out + "\r\n";
}

std::string ce_ics_utc(util::Instant t) {
  // Instants carry microseconds, and date::format would print a fraction for %S at that precision.
  // Flooring to whole seconds gives the plain form, such as 20240510T090000Z.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return date::format("%Y%m%dT%H%M%SZ", secs);
}

// Undoes folding before properties are looked at, since a name or value may be split over physical
// lines. Accepts both CRLF and bare LF and drops blank lines.
std::vector<std::string> ce_unfold(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  std::size_t i = 0;
  while (i <= text.size()) {
    const auto nl = text.find('\n', i);
    std::string line = text.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Exactly one leading space or tab marks a continuation and is removed; further blanks belong
    // to the value. With no line before it there is nothing to continue, so such a first line is
    // kept as it is.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) lines.back() += line.substr(1);
    else if (!line.empty()) lines.push_back(line);
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  return lines;
}

std::string ce_prop_name(const std::string& line) {
  // Parameters begin at a semicolon, so DTSTART;TZID=Europe/Berlin:20240510T090000 gives dtstart.
  // A line with neither mark is returned whole, in lower case.
  const auto end = line.find_first_of(":;");
  return util::ascii_lower(line.substr(0, end));
}

std::string ce_prop_value(const std::string& line) {
  // The value starts after the first colon outside a quoted parameter.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) return line.substr(i + 1);
  }
  // A line without a value separator reads as an empty value.
  return "";
}

// Reverses ce_ics_escape. Both characters of a pair are consumed together, so an escaped backslash
// followed by n stays a backslash and an n instead of turning into a newline. A lone backslash at
// the very end is kept.
std::string ce_ics_unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    out += (n == 'n' || n == 'N') ? '\n' : n;
  }
  return out;
}

}  // namespace

// Returns the unescaped description of the event with this uid, passing over overrides that carry
// a RECURRENCE-ID. The choice waits until END:VEVENT because the UID may come after the
// description. An event without a description and an event that is not there both give an empty
// string.
std::string _live_description(const std::string& ics, const std::string& uid) {
  bool in_event = false, mine = false, exception = false;
  std::string description;
  for (const auto& line : ce_unfold(ics)) {
    const std::string name = ce_prop_name(line);
    if (name == "begin" && util::ascii_lower(ce_prop_value(line)) == "vevent") {
      in_event = true;
      // State from the previous event must not leak into the next one, or its description could be
      // returned under the wrong uid.
      mine = exception = false;
      description.clear();
    } else if (name == "end" && util::ascii_lower(ce_prop_value(line)) == "vevent") {
      if (mine && !exception) return description;
      in_event = false;
    } else if (in_event && name == "uid") {
      mine = util::trim(ce_prop_value(line)) == uid;
    } else if (in_event && name == "recurrence-id") {
      exception = true;
    } else if (in_event && name == "description") {
      description = ce_ics_unescape(ce_prop_value(line));
    }
  }
  return "";
}

namespace {

// The UIDs of the VEVENTs of a resource.
std::vector<std::string> ce_uids(const std::string& ics) {
  // A UID outside a VEVENT is ignored. A resource with several VEVENTs of the same UID yields that
  // UID several times, which does not matter to the membership test in _find_event.
  std::vector<std::string> out;
  bool in_event = false;
  for (const auto& line : ce_unfold(ics)) {
    const std::string name = ce_prop_name(line);
    if (name == "begin" && util::ascii_lower(ce_prop_value(line)) == "vevent") in_event = true;
    else if (name == "end" && util::ascii_lower(ce_prop_value(line)) == "vevent") in_event = false;
    else if (in_event && name == "uid") out.push_back(util::trim(ce_prop_value(line)));
  }
  return out;
}

std::string ce_uuid() {
  // Cuts random hex into the 8-4-4-4-rest layout of a UUID; the digits are used just as random_hex
  // returns them.
  std::string h = util::random_hex(32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// --- matter words ---

bool ce_generic(const std::string& w) {
  // English and German words too common to show that two entries concern the same thing. They must
  // be in lower case, as the text is lowered before the lookup, and words under three letters need
  // no entry because flush drops them already.
  static const std::set<std::string> words = {
      "and",  "bei",  "das",  "dem",  "den",  "der",   "die",    "for",     "mit",     "the",
      "und",  "von",  "you",  "zum",  "zur",  "call",  "from",   "meet",    "with",    "your",
      "about", "event", "remind", "termin", "meeting", "treffen", "reminder", "appointment"};
  return words.count(w) > 0;
}

// Decides where words end. ASCII digits and punctuation are not letters; beyond ASCII, what is not
// excluded below counts, so umlauts and other scripts stay within a word. 0xD7 and 0xF7 are the
// multiplication and division signs amid the Latin letters.
bool ce_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;   // punctuation, symbols, arrows
  if (c >= 0x3000 && c <= 0x303F) return false;
  return true;
}

// Reduces a summary to the words that can identify its subject. "Meeting mit Steuerberater 15:00"
// gives just "steuerberater": the first two words are generic and the digits and colon are
// separators. A failure in rehydration or case mapping falls back to plainer text, so a gate still
// gets an answer.
std::set<std::string> ce_matter_words(store::Db& con, const std::string& summary) {
  std::string text = summary;
  try {
    text = privacy::rehydrate(con, summary);
  } catch (const std::exception&) {
    text = summary;
  }
  try {
    text = util::case_mapped(text, util::LetterCase::Lower);
  } catch (const std::exception&) {
    text = util::ascii_lower(text);
  }
  std::set<std::string> out;
  std::string word;
  // Counts code points, not bytes: "öl" takes three bytes but has two letters, so it is dropped.
  std::size_t letters = 0;
  auto flush = [&] {
    if (letters >= 3 && !ce_generic(word)) out.insert(word);
    word.clear();
    letters = 0;
  };
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < text.size()) {
    const std::size_t before = pos;
    if (!util::next_code_point(text, pos, c)) {
      // After an invalid sequence the scan moves on by one byte from where it stood, which ends
      // the current word and guarantees progress.
      pos = before + 1;
      flush();
      continue;
    }
    if (ce_letter(c)) {
      word.append(text, before, pos - before);
      ++letters;
    } else {
      flush();
    }
  }
  // Text that ends in a letter has no separator after it, so the last word must be flushed here.
  flush();
  return out;
}

// An empty set shares nothing, so a summary made up of generic words cannot match another entry by
// its words.
bool ce_share(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& w : a)
    if (b.count(w)) return true;
  return false;
}

// Picks the refs that say what an action is about. Refs to events themselves are left out, and a
// graph_node ref counts when the same list also names a change to that node: graph_node:7 stays if
// graph_change:7 or graph_change:7@ plus some suffix is present, and is dropped otherwise.
std::vector<std::string> ce_matter_refs(const std::vector<std::string>& refs) {
  std::set<std::string> changed_nodes;
  for (const auto& r : refs) {
    const std::string prefix = "graph_change:";
    if (r.rfind(prefix, 0) != 0) continue;
    const auto at = r.find('@', prefix.size());
    // Takes the node part between the prefix and the first @, or up to the end when there is no @.
    changed_nodes.insert(r.substr(prefix.size(), at == std::string::npos ? std::string::npos : at - prefix.size()));
  }
  std::vector<std::string> out;
  for (const auto& r : refs) {
    if (!ce_matter_ref(r)) continue;
    if (r.rfind("event:", 0) == 0 || r.rfind("events:", 0) == 0) continue;
    if (r.rfind("graph_node:", 0) == 0 && !changed_nodes.count(r.substr(11))) continue;
    out.push_back(r);
  }
  return out;
}

// --- execution helpers ---

ordered_json ce_call(const ordered_json& cfg, const std::string& tool, const ordered_json& arguments) {
  return native_mcp::call(cfg, tool, arguments);
}

std::string ce_google_calendar_id(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                  const std::string& account, const std::string& name) {
  GoogleReads reads;
  {
    // The functions are copied under the lock and called after it is released, so a slow read does
    // not hold up the setters, and a read that comes back to these slots cannot deadlock on the
    // mutex.
    std::lock_guard lock(ce_mutex());
    reads = ce_reads_slot();
  }
  if (!reads.calendar_id_for_name) throw CalendarExecutionError("Google calendar reads are not wired in this process");
  return reads.calendar_id_for_name(con, cfg, clock, account, name);
}

std::string ce_google_instance(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                               const std::string& calendar_id, const std::string& event_id, const std::string& account,
                               const std::optional<std::string>& start) {
  GoogleReads reads;
  {
    std::lock_guard lock(ce_mutex());
    reads = ce_reads_slot();
  }
  if (!reads.instance_id) throw CalendarExecutionError("Google calendar reads are not wired in this process");
  return reads.instance_id(con, cfg, clock, calendar_id, event_id, account, start);
}

// Expects an answer of the form {"event": {"id": ...}}. Any other shape gives an empty string,
// which execute turns into an error.
std::string ce_event_id(const ordered_json& answer) {
  if (answer.is_object())
    if (auto ev = answer.find("event"); ev != answer.end() && ev->is_object()) return util::text_or_json(*ev, "id");
  return "";
}

}  // namespace

// Sets the factory that _client falls back on when its caller passes an empty one. Clients made
// earlier are not affected.
void set_default_client_factory(ClientFactory factory) {
  std::lock_guard lock(ce_mutex());
  ce_factory_slot() = std::move(factory);
}
KAVIO_SEAM("actions.executors.calendar.client_factory", ce_factory_slot());

void set_google_reads(GoogleReads reads) {
  std::lock_guard lock(ce_mutex());
  ce_reads_slot() = std::move(reads);
}
KAVIO_SEAM("actions.executors.calendar.google_reads.calendar_id_for_name", ce_reads_slot().calendar_id_for_name);
KAVIO_SEAM("actions.executors.calendar.google_reads.instance_id", ce_reads_slot().instance_id);

// A blank or missing setting means caldav. An unknown name is returned as it is, in lower case,
// and it is up to the caller to reject it.
std::string provider_name(const ordered_json& cfg) {
  std::string p = util::ascii_lower(util::trim(ce_calendar_setting(cfg, "write_provider")));
  return p.empty() ? "caldav" : p;
}

// Tells whether writes are configured. The CalDAV branch looks at settings and the environment
// without making a client, so true says nothing about whether the server would accept the login.
bool writable(const ordered_json& cfg) {
  const std::string provider = provider_name(cfg);
  if (provider == "google") {
    try {
      return cg::writable(cfg);
    } catch (const std::exception&) {
      return false;
    }
  }
  if (provider != "caldav") return false;
  const CaldavWriteSettings set = read_caldav_write_settings(cfg);
  // The prefix test comes before the environment is read, as in _client, so the two agree on which
  // variables may hold the password.
  const std::string& var = set.password_env;
  if (set.url.empty() || set.username.empty() || var.rfind(CALDAV_PASSWORD_PREFIX, 0) != 0)
    return false;
  const auto value = util::env_get(var);
  return value && !value->empty();
}

// Picks the calendar by precedence: the one in the params, then actions.calendar.default_calendar,
// then the first usable name in calendars.include, then custody_calendar. Names of ICS feeds are
// passed over in the last two steps: with include set to Holidays and Family and a feed named
// Holidays, the result is Family. Throws when nothing is left.
std::string default_write_calendar(const ordered_json& cfg, const ordered_json& params) {
  if (const std::string c = util::trim(util::text_or_json(params, "calendar")); !c.empty()) return c;
  const ordered_json& actions = ce_section(cfg, "actions");
  if (auto cal = actions.find("calendar"); cal != actions.end() && cal->is_object())
    if (const std::string c = util::trim(util::text_or_json(*cal, "default_calendar")); !c.empty()) return c;
  const ordered_json& cals = ce_section(cfg, "calendars");
  std::set<std::string> feeds;
  if (auto ics = cals.find("ics"); ics != cals.end() && ics->is_array())
    for (const auto& f : *ics) {
      // A feed may be given as a plain string or as an object with a name. Both are trimmed like
      // the candidates, so the later comparison is between equal forms.
      if (f.is_string()) feeds.insert(util::trim(f.get<std::string>()));
      else if (f.is_object()) feeds.insert(util::trim(util::text_or_json(f, "name")));
    }
  std::vector<std::string> candidates;
  if (auto inc = cals.find("include"); inc != cals.end() && inc->is_array())
    for (const auto& e : *inc)
      if (e.is_string()) candidates.push_back(util::trim(e.get<std::string>()));
  // Added after the include entries so that it serves as the last resort.
  candidates.push_back(util::trim(util::text_or_json(cals, "custody_calendar")));
  for (const auto& c : candidates)
    if (!c.empty() && !feeds.count(c)) return c;
  throw CalendarExecutionError("no writable calendar is configured");
}

std::string _write_calendar_name(const ordered_json& cfg, const ordered_json& params) {
  return default_write_calendar(cfg, params);
}

// The source alone is not enough: the part of the record id before the first colon must hold
// something, since that is the uid later used to find the entry upstream. An id without a colon
// counts as a uid as a whole.
bool is_calendar_event(const EventRow& row) {
  if (row.source != "calendar") return false;
  const std::string rid = ce_source_record_id(row);
  const auto colon = rid.find(':');
  return !util::trim(rid.substr(0, colon)).empty();
}

EventRow local_event(store::Db& con, const std::string& event_ref) {
  // The digits are checked before std::stoll runs, because that would throw its own exception
  // types on bad or oversized input, while callers here catch CalendarExecutionError.
  const std::string ref = util::trim(event_ref);
  if (ref.rfind("event:", 0) != 0 || !ce_digits(ref.substr(6)))
    throw CalendarExecutionError("calendar event_ref must look like event:<id>");
  auto row = ce_event_by_id(con, std::stoll(ref.substr(6)));
  if (!row) throw CalendarExecutionError("no local event " + event_ref);
  return *row;
}

// Adds the source and uid check to local_event, so code after it can rely on a record id with a
// uid that is not blank.
EventRow _calendar_row(store::Db& con, const std::string& event_ref) {
  EventRow row = local_event(con, event_ref);
  if (!is_calendar_event(row))
    throw CalendarExecutionError(event_ref + " is not a calendar event (source " + row.source + ")");
  return row;
}

// Splits a stored event into upstream id, calendar name and start. The id is cut at its first @,
// so a record id of abc@host:2024-05-10T09:00:00Z gives abc.
std::tuple<std::string, std::string, std::string> remote_ref(store::Db& con, const ordered_json&,
                                                              const std::string& event_ref) {
  const EventRow row = _calendar_row(con, event_ref);
  const std::string rid = ce_source_record_id(row);
  const auto colon = rid.find(':');
  const std::string uid = rid.substr(0, colon);
  std::string start = colon == std::string::npos ? "" : rid.substr(colon + 1);
  if (util::trim(uid).empty()) throw CalendarExecutionError(event_ref + " has no upstream event id");
  // The suffix must be present and the uid longer than it, so a uid made of the suffix alone is
  // not taken for a Google one.
  const bool google = uid.size() > std::string(GOOGLE_UID_SUFFIX).size() &&
                      uid.find(GOOGLE_UID_SUFFIX) != std::string::npos;
  // The start inside the record id is used for a Google uid with at most one @. In the other cases
  // the event's own stored timestamp stands in for it.
  if (std::count(uid.begin(), uid.end(), '@') > 1 || !google) start = row.ts;
  return {uid.substr(0, uid.find('@')), util::text_or_json(row.payload, "calendar"), start};
}

// --- CalDAV helpers ---

std::unique_ptr<CaldavClient> _client(const CaldavWriteSettings& set, const ClientFactory& factory) {
  const std::string& url = set.url;
  const std::string& user = set.username;
  const std::string& var = set.password_env;
  // Only a variable of the CalDAV family is ever read: the setting names a
  // variable, never any secret of the core's environment.
  if (url.empty() || user.empty() || var.empty() || var.rfind(CALDAV_PASSWORD_PREFIX, 0) != 0)
    throw CalendarExecutionError("CalDAV is not configured");
  const auto value = util::env_get(var);
  if (!value || value->empty()) throw CalendarExecutionError(var + " is not set");
  // A factory passed by the caller wins over the process default. The slot is copied under the
  // lock and the factory runs after the lock is gone.
  ClientFactory f = factory;
  if (!f) {
    std::lock_guard lock(ce_mutex());
    f = ce_factory_slot();
  }
  if (!f) throw CalendarExecutionError("CalDAV writes are not wired in this process");
  return f(CaldavLogin{url, user, *value, set.ca_file});
}

// The name must match exactly, including case. If two calendars share a display name, the first
// one the client lists is used.
CaldavCalendar _calendar_by_name(CaldavClient& client, const std::string& name) {
  for (const auto& c : client.calendars())
    if (c.display_name == name) return c;
  throw CalendarExecutionError("calendar '" + name + "' not found");
}

// Reads a time in two steps: text that carries its own offset is taken as it stands, and text
// without one is read as wall time in tz, or in UTC when tz is empty. With Europe/Berlin,
// 2024-06-01T10:00 becomes 08:00 UTC.
util::Instant _parse_dt(const std::string& raw, const std::string& tz) {
  const std::string text = util::trim(raw);
  if (auto aware = util::parse_iso_instant(text, false)) return *aware;
  auto naive = util::parse_iso_instant(text, true);
  if (!naive) throw CalendarExecutionError("invalid calendar time '" + raw + "'");
  // The second parse yields the written clock fields as if they were UTC; moving the same count
  // into local_time marks them as wall time, still to be converted.
  const date::local_time<std::chrono::microseconds> wall{naive->time_since_epoch()};
  try {
    // Without a choice to_sys throws on a wall time that occurs twice or not at all when clocks
    // change. earliest takes the first of the two: 02:30 in Berlin on the night summer time ends
    // means 00:30 UTC. An unknown zone name makes locate_zone throw, which is reported below as a
    // calendar error.
    return date::locate_zone(tz.empty() ? "UTC" : tz)->to_sys(wall, date::choose::earliest);
  } catch (const std::exception&) {
    throw CalendarExecutionError("invalid calendar time zone '" + tz + "'");
  }
}

// Builds a calendar with one event. Times are converted to UTC, so the text needs no time zone
// block. An event of zero length is refused along with one that ends before it starts.
std::string _event_ics(const std::string& tz, const ordered_json& params) {
  const util::Instant start = _parse_dt(util::text_or_json(params, "start"), tz);
  const util::Instant end = _parse_dt(util::text_or_json(params, "end"), tz);
  if (!(end > start)) throw CalendarExecutionError("calendar.create end must be after start");
  std::string uid = util::trim(util::text_or_json(params, "uid"));
  // A uid made up here exists nowhere but in the returned text; caldav_create reads it back from
  // there.
  if (uid.empty()) uid = "kavio-" + ce_uuid() + "@" + PSEUDO_DOMAIN;
  std::string out;
  out += ce_fold("BEGIN:VCALENDAR");
  out += ce_fold(std::string("PRODID:") + PRODID);
  out += ce_fold("VERSION:2.0");
  out += ce_fold("BEGIN:VEVENT");
  out += ce_fold("UID:" + uid);
  out += ce_fold("DTSTAMP:" + ce_ics_utc(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())));
  out += ce_fold("SUMMARY:" + ce_ics_escape(util::text_or_json(params, "summary")));
  out += ce_fold("DTSTART:" + ce_ics_utc(start));
  out += ce_fold("DTEND:" + ce_ics_utc(end));
  // Location and description are left out when empty instead of being written as blank properties.
  if (const std::string l = util::text_or_json(params, "location"); !l.empty()) out += ce_fold("LOCATION:" + ce_ics_escape(l));
  if (const std::string d = util::text_or_json(params, "description"); !d.empty())
    out += ce_fold("DESCRIPTION:" + ce_ics_escape(d));
  out += ce_fold("END:VEVENT");
  out += ce_fold("END:VCALENDAR");
  return out;
}

// Finds an event by asking for a time window and then matching the UID in each returned resource.
// The window reaches a day beyond both ends to allow for times that differ from the local copy: a
// start of 2024-05-10T09:00Z with no end searches from 09:00Z on the 9th to 09:00Z on the 11th.
CaldavResource _find_event(const std::string& tz, CaldavClient& client, const CaldavCalendar& calendar,
                           const std::string& uid, const std::string& start, const std::string& end) {
  const util::Instant s = _parse_dt(start, tz);
  const util::Instant e = end.empty() ? s : _parse_dt(end, tz);
  const auto day = std::chrono::hours(24);
  for (auto& r : client.search(calendar, s - day, e + day)) {
    const auto uids = ce_uids(r.ics);
    if (std::find(uids.begin(), uids.end(), uid) != uids.end()) return r;
  }
  throw CalendarExecutionError("upstream calendar event is unavailable");
}

namespace {

// A series (or one of its overrides) lives in one resource: an edit made to
// it would move or delete every occurrence, so only single events change.
void ce_single_event(const CaldavResource& found) {
  for (const auto& line : ce_unfold(found.ics)) {
    const std::string name = ce_prop_name(line);
    if (name == "rrule" || name == "rdate" || name == "recurrence-id")
      throw CalendarExecutionError(REPEATING_EVENT);
  }
}

}  // namespace

// Rewrites one event inside the iCalendar text and passes lines outside it through, refolded. Each
// VEVENT is held in block until its END line, because the UID that decides whether to edit it may
// come after the properties to be replaced.
std::string _apply_changes(const std::string& tz, const std::string& ics, const std::string& uid,
                           const ordered_json& changes) {
  std::vector<std::pair<std::string, std::string>> set;   // property name (lower) -> full line
  // The presence of a key decides, not its value: an empty location still replaces the old one,
  // while an absent key leaves the property as it was.
  for (const char* k : {"summary", "location", "description"})
    if (changes.contains(k)) set.emplace_back(k, std::string(k == std::string("summary") ? "SUMMARY" : k == std::string("location") ? "LOCATION" : "DESCRIPTION") + ":" + ce_ics_escape(util::text_or_json(changes, k)));
  // New times are written in UTC. The old line goes together with its parameters, so no TZID is
  // left to contradict the Z.
  if (changes.contains("start")) set.emplace_back("dtstart", "DTSTART:" + ce_ics_utc(_parse_dt(util::text_or_json(changes, "start"), tz)));
  if (changes.contains("end")) set.emplace_back("dtend", "DTEND:" + ce_ics_utc(_parse_dt(util::text_or_json(changes, "end"), tz)));
  if (changes.contains("start") && changes.contains("end") &&
      !(_parse_dt(util::text_or_json(changes, "end"), tz) > _parse_dt(util::text_or_json(changes, "start"), tz)))
    throw CalendarExecutionError("calendar.update end must be after start");
  std::string out;
  std::vector<std::string> block;
  bool in_event = false;
  bool changed = false;
  for (const auto& line : ce_unfold(ics)) {
    const std::string name = ce_prop_name(line);
    if (!in_event && name == "begin" && util::ascii_lower(ce_prop_value(line)) == "vevent") {
      in_event = true;
      block = {line};
      continue;
    }
    if (in_event && name == "end" && util::ascii_lower(ce_prop_value(line)) == "vevent") {
      in_event = false;
      bool mine = false, exception = false;
      for (const auto& l : block) {
        if (ce_prop_name(l) == "uid" && util::trim(ce_prop_value(l)) == uid) mine = true;
        if (ce_prop_name(l) == "recurrence-id") exception = true;
      }
      // One event is edited at most: the first with this uid that is not an override of a single
      // occurrence.
      const bool edit = mine && !exception && !changed;
      for (const auto& l : block) {
        const std::string n = ce_prop_name(l);
        // Old lines are matched by name without parameters, so DTSTART;TZID=... is dropped when a
        // new start is set. The replacements follow after the kept lines, just before END:VEVENT.
        if (edit && std::any_of(set.begin(), set.end(), [&](const auto& p) { return p.first == n; })) continue;
        out += ce_fold(l);
      }
      if (edit) {
        for (const auto& p : set) out += ce_fold(p.second);
        changed = true;
      }
      out += ce_fold(line);
      continue;
    }
    if (in_event) block.push_back(line);
    else out += ce_fold(line);
  }
  // Without a match the text would be unchanged, and saving it would look like a successful edit,
  // so this counts as a failure.
  if (!changed) throw CalendarExecutionError("upstream calendar event is unavailable");
  return out;
}

void caldav_create(const CaldavWriteSettings& set, const ordered_json& args, const ClientFactory& factory) {
  // The text is built before a client exists, so bad times fail without any contact with the
  // server.
  const std::string ics = _event_ics(set.zone, args);
  auto client = _client(set, factory);
  const CaldavCalendar cal = _calendar_by_name(*client, util::text_or_json(args, "calendar"));
  std::string uid = util::trim(util::text_or_json(args, "uid"));
  // When the uid was made up in _event_ics, the save must use that same one. The list cannot be
  // empty because _event_ics writes a UID line inside its VEVENT.
  if (uid.empty()) uid = ce_uids(ics).front();
  client->save(cal, "", uid, ics);
}

void caldav_update(const CaldavWriteSettings& set, const ordered_json& args, const ClientFactory& factory) {
  auto client = _client(set, factory);
  const CaldavCalendar cal = _calendar_by_name(*client, util::text_or_json(args, "calendar"));
  const std::string uid = util::text_or_json(args, "uid");
  const std::string line = util::text_or_json(args, "description_line");
  // An added line goes below the description as the calendar holds it now,
  // under the server's version check, so text written after the proposal
  // stays; a line already there is not written twice. A conflict re-reads
  // and tries once more.
  for (int attempt = 0;; ++attempt) {
    // The search is inside the loop so that a second attempt works on the server's new text and
    // its new etag; reusing the first result would conflict again.
    const CaldavResource found = _find_event(set.zone, *client, cal, uid, util::text_or_json(args, "start"), util::text_or_json(args, "end"));
    ce_single_event(found);
    ordered_json changes =
        args.contains("changes") && args["changes"].is_object() ? args["changes"] : ordered_json::object();
    // With no line to add, the changes do not depend on the present description, and a plain save
    // without the etag is used.
    if (util::trim(line).empty()) {
      client->save(cal, found.href, uid, _apply_changes(set.zone, found.ics, uid, changes));
      return;
    }
    const std::string live = util::trim(_live_description(found.ics, uid));
    // This also covers a repeated run after the first one succeeded: the line is found and nothing
    // is written a second time.
    if (live.find(line) != std::string::npos) return;
    // The merged text takes the place of a description given in changes. A live text of "Bring ID"
    // and the line "Use gate 2" become two lines in that order.
    changes["description"] = live.empty() ? line : live + "\n" + line;
    try {
      client->save_if_match(cal, found.href, uid, _apply_changes(set.zone, found.ics, uid, changes), found.etag);
      return;
    } catch (const CaldavConflict&) {
      // Attempt 0 goes round again and attempt 1 passes the conflict on, so there are at most two
      // conditional saves.
      if (attempt >= 1) throw;
    }
  }
}

void caldav_cancel(const CaldavWriteSettings& set, const ordered_json& args, const ClientFactory& factory) {
  auto client = _client(set, factory);
  const CaldavCalendar cal = _calendar_by_name(*client, util::text_or_json(args, "calendar"));
  const std::string uid = util::text_or_json(args, "uid");
  const CaldavResource found = _find_event(set.zone, *client, cal, uid, util::text_or_json(args, "start"), util::text_or_json(args, "end"));
  // The check must come before the removal: remove takes the whole resource, which for a series
  // would delete all its occurrences.
  ce_single_event(found);
  client->remove(found.href);
}

// --- execution ---

namespace {

// The UID of a plan entry on a CalDAV plan calendar: the prefix marks it as
// the assistant's, the action id keeps a retried write on one entry.
std::string ce_plan_uid(std::optional<std::int64_t> action_id) {
  return std::string(cp::CALDAV_PLAN_UID_PREFIX) + (action_id ? std::to_string(*action_id) : ce_uuid());
}

// The times the map holds for a plan entry: where a CalDAV search finds it.
std::pair<std::string, std::string> ce_plan_times(store::Db& con, const std::string& event_id) {
  const auto row = con.query_one("SELECT start_at, end_at FROM plan_calendar_events WHERE event_id = ?", {event_id});
  if (!row) throw CalendarExecutionError("plan entry " + event_id + " is not in the plan map");
  // These are the times as the map recorded them, so they bound the search in _find_event; the
  // match itself is by uid.
  return {row->get_text("start_at"), row->get_text("end_at")};
}

ordered_json ce_plan_caldav_args(const ordered_json& params, const std::string& calendar, const std::string& uid) {
  ordered_json args{{"calendar", calendar}, {"uid", uid}};
  // All five keys are set, with an empty string where the params have none; _event_ics leaves out
  // a blank location or description.
  for (const char* k : {"summary", "start", "end", "location", "description"}) args[k] = util::text_or_json(params, k);
  return args;
}

// Runs an action directly with the given factory. The result is a receipt for a created entry,
// google_event: or caldav_event: plus its id, or nullopt where there is none to record. Failures
// are thrown.
std::optional<std::string> ce_in_process(store::Db& con, const ordered_json& cfg, const std::string& type,
                                         const ordered_json& params, const ClientFactory& factory,
                                         std::optional<std::int64_t> action_id) {
  const std::string provider = provider_name(cfg);
  if (type == "calendar.create") {
    ordered_json p = params;
    // The key depends on nothing but the action id, so a retry of action 42 sends action-42 again.
    if (action_id) p["action_idempotency_key"] = "action-" + std::to_string(*action_id);
    if (!util::text_or_json(params, "plan_mirror").empty()) {
      // A plan entry goes to the plan calendar's own account, which may differ from the configured
      // provider; that is why this branch comes before the provider is looked at.
      const auto [account, calendar_id] = cp::resolve_target(cfg);
      if (account == cp::CALDAV_ACCOUNT) {
        const std::string uid = ce_plan_uid(action_id);
        caldav_create(read_caldav_write_settings(cfg), ce_plan_caldav_args(params, calendar_id, uid), factory);
        return "caldav_event:" + uid;
      }
      const std::string id = util::text_or_json(cg::create_event(cfg, p, calendar_id), "id");
      if (id.empty()) throw CalendarExecutionError("Google created the event but returned no id");
      return "google_event:" + id;
    }
    if (provider == "google") {
      const auto [account, calendar_id] = cg::write_target(cfg);
      std::string cal = calendar_id;
      // A calendar named in the params replaces the default write target, with the name resolved
      // under the same account.
      if (const std::string name = util::text_or_json(params, "calendar"); !name.empty())
        cal = cg::calendar_id_for_name(cfg, account, name);
      const std::string id = util::text_or_json(cg::create_event(cfg, p, cal), "id");
      if (id.empty()) return std::nullopt;
      return "google_event:" + id;
    }
    if (provider != "caldav") throw CalendarExecutionError("unsupported calendar write provider");
    ordered_json args = params;
    args["calendar"] = _write_calendar_name(cfg, params);
    caldav_create(read_caldav_write_settings(cfg), args, factory);
    return std::nullopt;
  }
  if (type != "calendar.update" && type != "calendar.cancel")
    throw CalendarExecutionError("unsupported calendar action " + type);
  const std::string ref = util::text_or_json(params, "event_ref");
  // Plan refs are resolved through own_event, not through the events table, so they must be taken
  // out before remote_ref or _calendar_row sees them.
  if (cp::is_plan_ref(ref)) {
    const auto [account, calendar_id, event_id] = cp::own_event(con, cfg, ref);
    if (account == cp::CALDAV_ACCOUNT) {
      const auto [start, end] = ce_plan_times(con, event_id);
      ordered_json args{{"calendar", calendar_id}, {"uid", event_id}, {"start", start}, {"end", end}};
      if (type == "calendar.update") {
        args["changes"] = params.contains("changes") && params["changes"].is_object() ? params["changes"] : ordered_json::object();
        caldav_update(read_caldav_write_settings(cfg), args, factory);
      } else {
        caldav_cancel(read_caldav_write_settings(cfg), args, factory);
      }
      return std::nullopt;
    }
    ordered_json p = params;
    // The Google calls get the upstream id in event_ref, so the local plan ref has to be replaced
    // in a copy of the params.
    p["event_ref"] = event_id;
    if (type == "calendar.update") {
      cg::update_event(cfg, p, calendar_id);
    } else {
      try {
        cg::cancel_event(cfg, p, calendar_id);
      } catch (const cg::GoogleCalendarError& e) {
        // Cancelling an entry that is already gone has reached its goal and counts as done. Other
        // Google errors are passed on.
        if (!cg::is_gone(e)) throw;
      }
    }
    return std::nullopt;
  }
  if (provider == "google") {
    const auto [event_id, name, start] = remote_ref(con, cfg, ref);
    const std::string account = cg::write_target(cfg).first;
    const std::string cal = cg::calendar_id_for_name(cfg, account, name);
    ordered_json p = params;
    // Resolves the stored id and start to the occurrence to act on. An empty start is sent as
    // nullopt, not as a blank time.
    p["event_ref"] = cg::instance_id(cfg, cal, event_id, account, start.empty() ? std::nullopt : std::optional(start));
    if (type == "calendar.update") cg::update_event(cfg, p, cal);
    else cg::cancel_event(cfg, p, cal);
    return std::nullopt;
  }
  if (provider != "caldav") throw CalendarExecutionError("unsupported calendar write provider");
  const EventRow row = _calendar_row(con, ref);
  const std::string rid = ce_source_record_id(row);
  const std::string uid = rid.substr(0, rid.find(':'));
  std::string cal_name = util::text_or_json(row.payload, "calendar");
  // The fallback gets empty params on purpose, so a calendar named in the action cannot redirect
  // an edit of an existing event.
  if (cal_name.empty()) cal_name = _write_calendar_name(cfg, ordered_json::object());
  const CaldavWriteSettings caldav = read_caldav_write_settings(cfg);
  auto client = _client(caldav, factory);
  const CaldavCalendar cal = _calendar_by_name(*client, cal_name);
  CaldavResource found;
  try {
    found = _find_event(caldav.zone, *client, cal, uid, row.ts, row.ts_end.value_or(row.ts));
  } catch (const CalendarExecutionError&) {
    // Replaces the general message with one that names the ref the caller used.
    throw CalendarExecutionError("could not find upstream event for " + ref);
  }
  // Stays outside the try block above, or the message about repeating events would be replaced by
  // the one about a missing event.
  ce_single_event(found);
  if (type == "calendar.update") {
    ordered_json changes = params.contains("changes") && params["changes"].is_object() ? params["changes"] : ordered_json::object();
    client->save(cal, found.href, uid, _apply_changes(caldav.zone, found.ics, uid, changes));
  } else {
    client->remove(found.href);
  }
  return std::nullopt;
}

}  // namespace

// Chooses between the two routes. A caller's factory leads to the in-process one; otherwise the
// action becomes a tool call, which needs a stored action id and a clock. Provisioning goes first
// because it uses neither.
std::optional<std::string> execute(store::Db& con, const ordered_json& cfg, const std::string& action_type,
                                   const ordered_json& params, const ClientFactory& client_factory,
                                   std::optional<std::int64_t> action_id, const util::Clock* clock) {
  if (action_type == "calendar.provision") return cg::create_calendar(cfg, params);
  if (client_factory) return ce_in_process(con, cfg, action_type, params, client_factory, action_id);
  if (!action_id) throw CalendarExecutionError("persisted calendar action id is required");
  if (!clock) throw CalendarExecutionError("calendar MCP reads require an injected Clock");
  const std::string provider = provider_name(cfg);
  if (provider != "caldav" && provider != "google") throw CalendarExecutionError("unsupported calendar write provider");
  const std::int64_t id = *action_id;
  if (action_type == "calendar.create") {
    ordered_json p = params;
    p["action_idempotency_key"] = "action-" + std::to_string(id);
    if (!util::text_or_json(params, "plan_mirror").empty()) {
      const auto [account, calendar_id] = cp::resolve_target(cfg);
      if (account == cp::CALDAV_ACCOUNT) {
        // The uid is derived from the action id, so a retried action names the same entry again,
        // and the receipt is known without looking at the tool's answer.
        const std::string uid = ce_plan_uid(id);
        ordered_json args = ce_plan_caldav_args(params, calendar_id, uid);
        args["action_id"] = id;
        ce_call(cfg, "caldav_create", args);
        return "caldav_event:" + uid;
      }
      const std::string ev = ce_event_id(ce_call(cfg, "google_create", {{"params", p}, {"calendar_id", calendar_id}, {"action_id", id}}));
      if (ev.empty()) throw CalendarExecutionError("Google created the event but returned no id");
      return "google_event:" + ev;
    }
    if (provider == "google") {
      const auto [account, target] = cg::write_target(cfg);
      std::string calendar_id = target;
      if (const std::string name = util::text_or_json(params, "calendar"); !name.empty())
        calendar_id = ce_google_calendar_id(con, cfg, *clock, account, name);
      const std::string ev = ce_event_id(ce_call(cfg, "google_create", {{"params", p}, {"calendar_id", calendar_id}, {"action_id", id}}));
      if (ev.empty()) throw CalendarExecutionError("Google created the event but returned no id");
      return "google_event:" + ev;
    }
    // Action 42 gets the uid kavio-action-42@ plus the domain. The receipt built from it is what
    // _retarget later uses to find the event in the events table, so the two formats must stay in
    // step.
    const std::string uid = "kavio-action-" + std::to_string(id) + "@" + PSEUDO_DOMAIN;
    ce_call(cfg, "caldav_create",
            {{"calendar", _write_calendar_name(cfg, params)},
             {"uid", uid},
             {"summary", util::text_or_json(params, "summary")},
             {"start", util::text_or_json(params, "start")},
             {"end", util::text_or_json(params, "end")},
             {"location", util::text_or_json(params, "location")},
             {"description", util::text_or_json(params, "description")},
             {"action_id", id}});
    return "caldav_event:" + uid;
  }
  if (action_type != "calendar.update" && action_type != "calendar.cancel")
    throw CalendarExecutionError("unsupported calendar action " + action_type);
  const bool update = action_type == "calendar.update";
  const std::string ref = util::text_or_json(params, "event_ref");
  if (cp::is_plan_ref(ref)) {
    const auto [account, calendar_id, event_id] = cp::own_event(con, cfg, ref);
    if (account == cp::CALDAV_ACCOUNT) {
      const auto [start, end] = ce_plan_times(con, event_id);
      ordered_json args{{"calendar", calendar_id}, {"uid", event_id}, {"start", start}, {"end", end}};
      if (update)
        args["changes"] = params.contains("changes") && params["changes"].is_object() ? params["changes"] : ordered_json::object();
      args["action_id"] = id;
      ce_call(cfg, update ? "caldav_update" : "caldav_cancel", args);
      return std::nullopt;
    }
    // Unlike the in-process route, the upstream id travels beside the params, which keep the
    // original ref.
    ce_call(cfg, update ? "google_update" : "google_cancel",
            {{"params", params}, {"calendar_id", calendar_id}, {"event_id", event_id}, {"action_id", id}});
    return std::nullopt;
  }
  if (provider == "google") {
    const auto [event_id, name, start] = remote_ref(con, cfg, ref);
    const std::string account = cg::write_target(cfg).first;
    const std::string calendar_id = ce_google_calendar_id(con, cfg, *clock, account, name);
    // The calendar name must be resolved first, since the occurrence is looked up within that
    // calendar id.
    const std::string occurrence = ce_google_instance(con, cfg, *clock, calendar_id, event_id, account,
                                                      start.empty() ? std::nullopt : std::optional(start));
    ce_call(cfg, update ? "google_update" : "google_cancel",
            {{"params", params}, {"calendar_id", calendar_id}, {"event_id", occurrence}, {"action_id", id}});
    return std::nullopt;
  }
  const EventRow row = _calendar_row(con, ref);
  const std::string rid = ce_source_record_id(row);
  const std::string uid = rid.substr(0, rid.find(':'));
  if (util::trim(uid).empty()) throw CalendarExecutionError(ref + " has no upstream CalDAV uid");
  std::string cal_name = util::text_or_json(row.payload, "calendar");
  if (cal_name.empty()) cal_name = _write_calendar_name(cfg, ordered_json::object());
  ordered_json args{{"calendar", cal_name}, {"uid", uid}, {"start", row.ts}, {"end", row.ts_end.value_or(row.ts)}};
  if (update) {
    args["changes"] = params.contains("changes") && params["changes"].is_object() ? params["changes"] : ordered_json::object();
    // Sent apart from changes, so the text to be added is not taken for a full replacement of the
    // description.
    if (const std::string line = util::text_or_json(params, "description_line"); !line.empty()) args["description_line"] = line;
  }
  args["action_id"] = id;
  ce_call(cfg, update ? "caldav_update" : "caldav_cancel", args);
  return std::nullopt;
}

// --- gates ---

RetargetResult _retarget(store::Db& con, const std::vector<std::string>& refs, const std::optional<EventRow>& row) {
  // Looks for the one calendar event a ref was meant to name. It first follows receipts of
  // executed creates that share a source ref, and if they lead nowhere it looks for a calendar
  // event with the same summary and start as row. One hit is returned; several are reported as
  // ambiguous.
  std::vector<std::int64_t> found;
  auto add = [&](std::int64_t id) {
    // Two receipts may lead to the same event, and counting it twice would make a clear target
    // look ambiguous.
    if (std::find(found.begin(), found.end(), id) == found.end()) found.push_back(id);
  };
  if (!refs.empty()) {
    const std::set<std::string> wanted(refs.begin(), refs.end());
    auto stmt = con.prepare("SELECT result, source_refs FROM action_outbox WHERE action_type = 'calendar.create'"
                            " AND status = 'executed' AND result IS NOT NULL AND result != '' ORDER BY id DESC");
    // Receipts are gathered first, so the outbox statement has finished before the event lookups
    // begin.
    std::vector<std::string> receipts;
    while (stmt.step()) {
      const auto list = ce_list(stmt.get_text(1));
      if (!list) continue;
      if (std::none_of(list->begin(), list->end(), [&](const std::string& r) { return wanted.count(r) > 0; })) continue;
      receipts.push_back(stmt.get_text(0));
    }
    for (const auto& receipt : receipts) {
      std::string prefix;
      // The separator is part of the prefix: google_event:abc looks for abc@ and so does not match
      // a record id starting with abcd@. CalDAV record ids have the colon right after the uid.
      if (receipt.rfind("google_event:", 0) == 0) prefix = receipt.substr(13) + "@";
      else if (receipt.rfind("caldav_event:", 0) == 0) prefix = receipt.substr(13) + ":";
      // Drops a receipt of an unknown form, which leaves the prefix empty, and one without an id,
      // which leaves a bare separator.
      if (prefix.size() <= 1) continue;
      // json_extract raises an error on malformed JSON, which would end the whole query, so such
      // payloads are read as {}. Comparing with substr instead of LIKE keeps _ and % in an id from
      // acting as wildcards.
      auto ev = con.prepare("SELECT id, source, ts, ts_end, payload FROM events WHERE source = 'calendar'"
                            " AND substr(json_extract(CASE WHEN json_valid(payload) THEN payload ELSE '{}' END,"
                            " '$.source_record_id'), 1, length(?1)) = ?1 ORDER BY id");
      ev.bind_all({prefix});
      while (ev.step()) {
        store::Row r = ev.row();
        const EventRow e = ce_event_row(r);
        if (is_calendar_event(e)) add(e.id);
      }
    }
  }
  if (found.empty() && row) {
    const std::string summary = util::text_or_json(row->payload, "summary");
    const auto at = util::parse_iso_instant(row->ts, false);
    if (!summary.empty() && at) {
      // ts is compared as text, so the start is first brought into the form iso_utc produces. The
      // row itself is excluded, or it could be its own match.
      auto ev = con.prepare("SELECT id, source, ts, ts_end, payload FROM events WHERE source = 'calendar' AND ts = ?1"
                            " AND id != ?2 ORDER BY id");
      ev.bind_all({util::iso_utc(*at), row->id});
      while (ev.step()) {
        store::Row r = ev.row();
        const EventRow e = ce_event_row(r);
        if (is_calendar_event(e) && util::text_or_json(e.payload, "summary") == summary) add(e.id);
      }
    }
  }
  // None and several both come back without an id; the flag tells them apart, so the caller can
  // give the right reason.
  if (found.size() == 1) return {found.front(), false};
  return {std::nullopt, found.size() > 1};
}

// Checks what an update or cancel points at. The verdict is ok with the ref itself, retarget with
// a better ref, or refuse with a reason; other action types get an empty verdict. Plan refs pass
// without a look at the events table.
GateVerdict proposal_target(store::Db& con, const std::string& action_type, const ordered_json& params) {
  if (action_type != "calendar.update" && action_type != "calendar.cancel") return {};
  const std::string ref = util::trim(util::text_or_json(params, "event_ref"));
  if (cp::is_plan_ref(ref)) return {"ok", std::nullopt, ref};
  std::vector<std::string> matter;
  std::optional<EventRow> row;
  const bool event_ref = ref.rfind("event:", 0) == 0 && ce_digits(ref.substr(6));
  if (event_ref) {
    row = ce_event_by_id(con, std::stoll(ref.substr(6)));
    if (row && is_calendar_event(*row)) return {"ok", std::nullopt, ref};
    if (row) {
      const std::string rid = ce_source_record_id(*row);
      // A local event that is not a calendar entry may come from a matter, named by its record id.
      // That matter can lead to the entry created for it, so it becomes the search key.
      if (ce_matter_ref(rid)) matter.push_back(rid);
    }
  } else if (ce_matter_ref(ref)) {
    matter.push_back(ref);
  } else {
    return {"refuse", std::string(TARGET_NOT_EVENT_REF), std::nullopt};
  }
  // For a plain matter ref row is empty, so the search by summary and start is skipped and
  // receipts alone decide.
  const RetargetResult r = _retarget(con, matter, row);
  if (r.event_id) return {"retarget", std::string(TARGET_RETARGETED), "event:" + std::to_string(*r.event_id)};
  if (r.ambiguous) return {"refuse", std::string(TARGET_AMBIGUOUS), std::nullopt};
  // The reason depends on whether the event exists but is of another kind, or is not there at all.
  if (event_ref) return {"refuse", std::string(row ? TARGET_NOT_CALENDAR : TARGET_MISSING), std::nullopt};
  return {"refuse", std::string(TARGET_NOT_EVENT_REF), std::nullopt};
}

// Looks for reasons not to create an entry: a start that has passed, a matching calendar event, or
// a matching action already under way or done. An empty verdict means no objection was found.
GateVerdict create_gate(store::Db& con, util::Instant now, const ordered_json& params,
                        const std::vector<std::string>& source_refs) {
  const auto start = util::parse_iso_instant(util::text_or_json(params, "start"), false);
  if (!start) return {};
  // A create that stems from an agenda skips the checks below, including the one for a past start.
  for (const auto& r : source_refs)
    if (r.rfind("agenda:", 0) == 0 || r.rfind("agenda_block:", 0) == 0) return {};
  // A start equal to now counts as past.
  if (*start <= now) return {"refuse", std::string(CREATE_PAST), std::nullopt};
  const std::set<std::string> words = ce_matter_words(con, util::text_or_json(params, "summary"));
  const auto day = std::chrono::hours(24);
  {
    auto stmt = con.prepare("SELECT id, source, ts, ts_end, payload FROM events WHERE source = 'calendar'"
                            " AND ts >= ?1 AND ts <= ?2 ORDER BY ts, id");
    // The text range of a day on both sides narrows the rows; the exact comparison of instants
    // below decides.
    stmt.bind_all({util::iso_utc(*start - day), util::iso_utc(*start + day)});
    while (stmt.step()) {
      store::Row r = stmt.row();
      const EventRow e = ce_event_row(r);
      auto all_day = e.payload.find("all_day");
      // All-day entries are passed over, because their start marks a date and not an appointment
      // at that time.
      if (all_day != e.payload.end() && all_day->is_boolean() && all_day->get<bool>()) continue;
      const auto at = util::parse_iso_instant(e.ts, false);
      if (!at || *at != *start) continue;
      // The same start is not enough, as two appointments may coincide; the summaries must also
      // share a telling word.
      if (ce_share(words, ce_matter_words(con, util::text_or_json(e.payload, "summary"))))
        return {"refuse", std::string(CREATE_IN_CALENDAR), "event:" + std::to_string(e.id)};
    }
  }
  const std::vector<std::string> matter = ce_matter_refs(source_refs);
  // A stored start names the same instant only when its own date lies within
  // a day of the instant's UTC date (offsets stay under a day), so the
  // indexed range of start texts holds every candidate; the instants are
  // then compared exactly.
  const auto utc_day = std::chrono::floor<std::chrono::days>(*start);
  // For a start of 2024-05-10T23:30Z the range runs from 2024-05-09 up to but not including
  // 2024-05-12, which takes in 2024-05-11T01:30+02:00, the same instant written with an offset.
  auto date_text = [](std::chrono::sys_days d) { return util::iso_utc(util::Instant(d)).substr(0, 10); };
  // INDEXED BY makes SQLite refuse the statement when that index is missing or cannot serve it, so
  // the CASE expressions must stay in line with the index. Rows with malformed params give NULL
  // there and fall out of both comparisons.
  auto stmt = con.prepare("SELECT id, params, source_refs FROM action_outbox"
                          " INDEXED BY idx_action_outbox_calendar_start WHERE action_type = 'calendar.create'"
                          " AND status IN ('draft', 'proposed', 'approved', 'executing', 'executed')"
                          " AND (CASE WHEN json_valid(params) THEN json_extract(params, '$.start') END) >= ?1"
                          " AND (CASE WHEN json_valid(params) THEN json_extract(params, '$.start') END) < ?2"
                          " ORDER BY id");
  stmt.bind_all({date_text(utc_day - std::chrono::days(1)), date_text(utc_day + std::chrono::days(2))});
  while (stmt.step()) {
    const ordered_json p = ordered_json::parse(stmt.get_text(1), nullptr, false);
    const auto refs = ce_list(stmt.get_text(2));
    if (!p.is_object() || !refs) continue;
    const auto at = util::parse_iso_instant(util::text_or_json(p, "start"), false);
    if (!at || *at != *start) continue;
    const auto theirs = ce_matter_refs(*refs);
    const bool shared_ref = std::any_of(matter.begin(), matter.end(), [&](const std::string& m) {
      return std::find(theirs.begin(), theirs.end(), m) != theirs.end();
    });
    // Either sign is enough at the same instant: a common matter ref catches a duplicate under a
    // different title, and a common word catches one proposed from another source.
    if (shared_ref || ce_share(words, ce_matter_words(con, util::text_or_json(p, "summary"))))
      return {"refuse", std::string(CREATE_DUPLICATE), "action_outbox:" + std::to_string(stmt.get_int(0))};
  }
  return {};
}

std::string cant_change_line(const std::string& name) {
  const std::string n = util::trim(name);
  return "I can't change entries on " + (n.empty() ? std::string("that calendar") : n) + ".";
}

// Returns a sentence for the user when a Google write would aim at a calendar that cannot be
// changed, and nullopt when no such block was found, which includes the cases where this cannot be
// told.
std::optional<std::string> google_proposal_block(const ordered_json& cfg, store::Db* con, const std::string& action_type,
                                                 const ordered_json& params) {
  if (provider_name(cfg) != "google") return std::nullopt;
  std::string name;
  if (action_type == "calendar.create") {
    name = util::text_or_json(params, "calendar");
  } else if (action_type == "calendar.update" || action_type == "calendar.cancel") {
    if (!con) return std::nullopt;
    const GateVerdict target = proposal_target(*con, action_type, params);
    // A refused target gets no line here, as the verdict of proposal_target already carries its
    // reason. A retargeted one is checked under its new ref.
    if (target.verdict == "refuse" || !target.reference) return std::nullopt;
    try {
      const auto remote = remote_ref(*con, cfg, *target.reference);
      name = std::get<1>(remote);
      const EventRow row = _calendar_row(*con, *target.reference);
      // An event with this provenance and no Google suffix in its record id is blocked at once,
      // before its calendar name is looked up.
      if (util::text_or_json(row.payload, "provenance") == "mac" &&
          ce_source_record_id(row).find(GOOGLE_UID_SUFFIX) == std::string::npos)
        return cant_change_line(name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Without a name there is nothing to resolve; a create then goes to the default write target.
  if (name.empty()) return std::nullopt;
  if (cg::resolvable_name(cfg, name, con)) return std::nullopt;
  return cant_change_line(name);
}

}  // namespace kavio::actions::executors::calendar
