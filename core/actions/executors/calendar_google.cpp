/*
 * Creates, changes, cancels and lists Google Calendar events and calendars over the REST API, and
 * turns calendar names and repeating events into the ids those calls need. An operation that talks
 * to Google first fills in its collaborators with cg_resolve, then gets a bearer token for one
 * account, builds an escaped URL and sends it through the transport, which is api_request unless
 * the caller injected another. Failures travel as exceptions, and an HTTP failure carries its
 * status, because the recovery paths choose by status. No state is kept here between calls; the
 * settings, the database and Google hold it all.
 */
#include "actions/executors/calendar_google.hpp"

#include <algorithm>
#include <cctype>

#include "keychain/keychain.hpp"
#include "mcp/native/google_calendar.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::actions::executors::calendar_google {

using nlohmann::ordered_json;
namespace ga = accounts::google_auth;
namespace gcal = ::kavio::mcp::native_server::google_calendar;

namespace {

// The first 200 characters, cut on a character boundary.
std::string cg_head(const std::string& body) {
  // n counts bytes and chars counts characters. The inner loop pulls in the UTF-8 continuation
  // bytes (10xxxxxx) that follow a lead byte, so 200 two-byte letters give a 400-byte prefix and
  // no letter is split.
  std::size_t n = 0, chars = 0;
  while (n < body.size() && chars < 200) {
    ++n;
    while (n < body.size() && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) ++n;
    ++chars;
  }
  return body.substr(0, n);
}

// Picks the text for an error message: error.message when the body is JSON of that shape, else the
// start of the raw body. The parse does not throw; an HTML error page becomes a discarded value,
// fails is_object and is quoted as it came.
std::string cg_detail(const std::string& body) {
  const ordered_json doc = ordered_json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto err = doc.find("error");
    if (err != doc.end() && err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) return cg_head(msg->get<std::string>());
    }
  }
  return cg_head(body);
}

// The collaborators of one operation after defaults are filled in, so the code below calls them
// without testing for unset ones.
struct Resolved {
  Transport transport;
  platform::keychain::KeychainRunner runner;
  ga::TokenTransport token_transport;
  ga::ClientReader reader;
};

// Each member of calls that is set wins over its default, so a test can replace one collaborator
// and keep the rest.
Resolved cg_resolve(const ordered_json& cfg, const Calls& calls) {
  Resolved r;
  const std::string ca = ca_file(cfg);
  // The lambda captures ca by value because it is returned inside r and runs after this function's
  // locals are gone.
  r.transport = calls.transport ? calls.transport
                                : Transport([ca](const std::string& method, const std::string& url, const std::string& token,
                                                 const std::optional<ordered_json>& body, const Headers& headers) {
                                    return api_request(method, url, token, body, ca, MAX_REPLY_BYTES, headers);
                                  });
  r.runner = calls.runner ? calls.runner : platform::keychain::default_keychain_runner();
  r.token_transport = calls.token_transport ? calls.token_transport : ga::token_transport(ca);
  r.reader = calls.reader ? calls.reader : ga::no_packaged_client();
  return r;
}

std::string cg_token(const ordered_json& cfg, const std::string& account, const Resolved& r) {
  return ga::access_token(cfg, account, r.token_transport, r.runner, r.reader);
}

// The account that writes act for. It throws before any token is asked for, so a setup without an
// account fails without a network call.
std::string cg_account(const ordered_json& cfg) {
  const std::string account = write_target(cfg).first;
  if (account.empty()) throw GoogleCalendarError("no Google account is connected");
  return account;
}

std::string cg_events_url(const ordered_json& cfg, const std::string& calendar_id) {
  return api_root(cfg) + "/calendars/" + path_segment(calendar_id) + "/events";
}

// Builds the query string with its leading question mark, or an empty string for no fields. Two
// fields such as timeMin and maxResults give ?timeMin=...&maxResults=1, each pair encoded
// separately.
std::string cg_query(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += out.empty() ? "?" : "&";
    out += ga::form_encode({{k, v}});
  }
  return out;
}

// Whether the failure may hide a create that happened.
bool cg_recoverable(const std::exception& e) {
  if (auto g = dynamic_cast<const GoogleCalendarError*>(&e)) {
    // No status means that no usable HTTP answer was judged, for example an unreadable body or a
    // wrong event id, so the event may exist all the same.
    if (!g->status()) return true;
    const int s = *g->status();
    // 409 counts because the id is derived from the idempotency key: a conflict can mean that an
    // earlier attempt already stored this event. Other 4xx answers are plain refusals.
    return s >= 500 || s == 408 || s == 409;
  }
  return dynamic_cast<const net::HttpError*>(&e) != nullptr;
}

// Yields nothing for an all-day event, whose time object holds date and not dateTime, and for text
// that does not parse as an instant.
std::optional<util::Instant> cg_instant(const ordered_json& time_obj) {
  if (!time_obj.is_object()) return std::nullopt;
  auto it = time_obj.find("dateTime");
  if (it == time_obj.end() || !it->is_string()) return std::nullopt;
  return util::parse_iso_instant(it->get<std::string>(), false);
}

// Keeps only calendars the account can write to, roles owner and writer, that have an id. The
// shown name is the user's own override, then the calendar's summary, then the id, so an entry's
// name is not empty.
std::vector<CalendarEntry> cg_entries(const ordered_json& answer) {
  std::vector<CalendarEntry> out;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const std::string role = util::text_or_json(item, "accessRole");
    const std::string id = util::trim(util::text_or_json(item, "id"));
    if ((role != "owner" && role != "writer") || id.empty()) continue;
    std::string name = util::text_or_json(item, "summaryOverride");
    if (name.empty()) name = util::text_or_json(item, "summary");
    if (name.empty()) name = id;
    auto p = item.find("primary");
    out.push_back({id, name, p != item.end() && p->is_boolean() && p->get<bool>()});
  }
  return out;
}

// The calendar list's items over its pages, following nextPageToken for at
// most gcal::LIST_MAX_PAGES pages so a server that never stops cannot hold us.
ordered_json cg_list_items(const ordered_json& cfg, const Resolved& r, const std::string& token) {
  // Items are returned raw, with read-only calendars still among them; cg_entries filters them for
  // list_calendars, while calendar_id_for_name searches the unfiltered list.
  ordered_json items = ordered_json::array();
  std::string page_token;
  for (int page = 0; page < gcal::LIST_MAX_PAGES; ++page) {
    const ordered_json answer =
        r.transport("GET", api_root(cfg) + "/users/me/calendarList" +
                               (page_token.empty() ? std::string() : cg_query({{"pageToken", page_token}})),
                    token, std::nullopt, {});
    if (auto got = answer.find("items"); got != answer.end() && got->is_array())
      for (const auto& item : *got) items.push_back(item);
    // An empty token marks the last page. When the page limit ends the loop first, the items
    // gathered so far are returned without an error.
    page_token = util::text_or_json(answer, "nextPageToken");
    if (page_token.empty()) break;
  }
  return items;
}

}  // namespace

std::string api_root(const ordered_json& cfg) { return gcal::api_root(cfg); }

std::string ca_file(const ordered_json& cfg) { return ga::google_ca_file(cfg); }

// The default transport: one request, one JSON object back. It throws GoogleCalendarError with the
// status for 400 and above, and without a status when the answer is not a JSON object;
// net::HttpError from the request passes through. cg_recoverable relies on this split.
ordered_json api_request(const std::string& method, const std::string& url, const std::string& token,
                      const std::optional<ordered_json>& payload, const std::string& ca, std::size_t max_bytes,
                      const Headers& headers) {
  net::HttpRequest q;
  q.method = method;
  q.url = url;
  q.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  for (const auto& h : headers) q.headers.push_back(h);
  if (payload) {
    q.headers.emplace_back("Content-Type", "application/json");
    q.body = payload->dump();
  }
  q.timeout_seconds = TIMEOUT_SECONDS;
  q.max_body_bytes = max_bytes;
  q.ca_file = ca;
  const net::HttpResponse r = net::http_request(q);
  // The words "returned" plus the number are matched by is_gone, so this text and that function
  // must change together.
  if (r.status >= 400)
    throw GoogleCalendarError("Google Calendar returned " + std::to_string(r.status) + ": " + cg_detail(r.body),
                              r.status);
  // A successful DELETE answers with no body, which would fail the parse below; a blank body is
  // therefore read as an empty object.
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return ordered_json::object();
  ordered_json doc = ordered_json::parse(r.body, nullptr, false);
  if (!doc.is_object()) throw GoogleCalendarError("Google Calendar returned an unreadable answer");
  return doc;
}

std::string path_segment(const std::string& id) { return gcal::calendar_segment(id); }

// The same key gives the same id each time, which lets create_event look up an event after an
// unclear failure and makes a repeated create collide instead of adding a second event.
std::string event_id_for_key(const std::string& key) { return "m" + util::sha256_hex(key); }

// The configured accounts, trimmed, without blanks and non-strings. Order matters: write_target
// takes the first one when no default account is set.
std::vector<std::string> accounts(const ordered_json& cfg) {
  std::vector<std::string> out;
  const ordered_json* g = ga::settings_section(cfg);
  if (!g) return out;
  auto list = g->find("accounts");
  if (list == g->end() || !list->is_array()) return out;
  for (const auto& a : *list)
    if (a.is_string() && !util::trim(a.get<std::string>()).empty()) out.push_back(util::trim(a.get<std::string>()));
  return out;
}

// Returns the account and calendar id that writes go to. With accounts a and b listed and no
// defaults set, the result is a and "primary". Without an account both parts are empty, even if a
// default calendar is configured.
std::pair<std::string, std::string> write_target(const ordered_json& cfg) {
  const auto listed = accounts(cfg);
  std::string account = util::trim(ga::setting(cfg, "default_account"));
  if (account.empty() && !listed.empty()) account = listed.front();
  if (account.empty()) return {"", ""};
  std::string calendar = util::trim(ga::setting(cfg, "default_calendar_id"));
  if (calendar.empty()) calendar = "primary";
  return {account, calendar};
}

// Looks the name up in the names setting by exact key, case and spaces included; only the id found
// is trimmed. An empty optional means there is no mapping.
std::optional<std::string> mapped_name(const ordered_json& cfg, const std::string& name) {
  const ordered_json* g = ga::settings_section(cfg);
  if (!g) return std::nullopt;
  auto names = g->find("names");
  if (names == g->end() || !names->is_object()) return std::nullopt;
  for (auto it = names->begin(); it != names->end(); ++it) {
    if (it.key() != name) continue;
    const std::string id = it->is_string() ? it->get<std::string>() : it->dump();
    return util::trim(id);
  }
  return std::nullopt;
}

// The stored name-to-id map. A failed read, a missing value or text that is not a JSON object all
// give an empty map, so callers see unknown names and no error.
ordered_json learned_ids(store::Db& con) {
  std::optional<std::string> text;
  try {
    text = store::kv_get(con, CALENDAR_IDS_KEY);
  } catch (const std::exception&) {
    return ordered_json::object();
  }
  if (!text) return ordered_json::object();
  ordered_json doc = ordered_json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : ordered_json::object();
}

// Needs both a client id and at least one connected account. The client id is tested first, so the
// accounts are not looked up when it is missing.
bool writable(const ordered_json& cfg, const Calls& calls) {
  const Resolved r = cg_resolve(cfg, calls);
  if (ga::client_id(cfg, r.reader).empty()) return false;
  return !ga::connected_accounts(cfg, r.runner).empty();
}

// Tells without asking Google whether a name can be turned into a calendar. The empty name passes
// because it stands for the default calendar, and the account's own address for its primary one.
// The address is compared without regard to ASCII case, a learned name exactly. A null con skips
// the learned names.
bool resolvable_name(const ordered_json& cfg, const std::string& name, store::Db* con) {
  if (name.empty()) return true;
  if (mapped_name(cfg, name)) return true;
  const std::string account = write_target(cfg).first;
  if (!account.empty() && util::ascii_lower(util::trim(name)) == util::ascii_lower(account)) return true;
  if (con) {
    const ordered_json ids = learned_ids(*con);
    if (ids.contains(util::trim(name))) return true;
  }
  return false;
}

bool scope_refused(const std::string& text) { return gcal::scope_refused(text); }

// Recognises a missing (404) or deleted (410) event from the message text, so it works on any
// std::exception that carries api_request's wording.
bool is_gone(const std::exception& error) {
  const std::string text = error.what();
  return text.find("returned 404") != std::string::npos || text.find("returned 410") != std::string::npos;
}

// Builds the JSON for a new event. The id is set only when there is an idempotency key; without it
// Google picks one and create_event cannot recover from an unclear failure.
ordered_json _event_body(const ordered_json& params) {
  ordered_json body = ordered_json::object();
  body["summary"] = util::text_or_json(params, "summary");
  body["start"] = ordered_json{{"dateTime", util::text_or_json(params, "start")}};
  body["end"] = ordered_json{{"dateTime", util::text_or_json(params, "end")}};
  const std::string key = util::text_or_json(params, "action_idempotency_key");
  if (!key.empty()) body["id"] = event_id_for_key(key);
  for (const char* k : {"location", "description"})
    if (const std::string v = util::text_or_json(params, k); !v.empty()) body[k] = v;
  const std::string plan = util::text_or_json(params, "plan_mirror");
  if (!plan.empty()) {
    // Turning off the default reminders and giving an empty override list leaves a plan entry with
    // no reminders at all. The private properties mark it as a plan entry and record its date.
    body["reminders"] = ordered_json{{"useDefault", false}, {"overrides", ordered_json::array()}};
    body["extendedProperties"] = ordered_json{{"private", {{PLAN_PROPERTY, "1"}, {PLAN_DATE_PROPERTY, plan}}}};
  }
  return body;
}

// Decides whether an event read back is the one that body asked for. Absent and empty text count
// as equal, so a body without a location matches an event without one. Private properties in body
// must be present with equal values; extra ones on the event are ignored.
bool _matches_creation(const ordered_json& body, const ordered_json& got) {
  // Google can still serve a deleted event under its id with status cancelled, and that must not
  // pass for a successful create.
  if (!got.is_object() || util::text_or_json(got, "status") == "cancelled") return false;
  for (const char* k : {"id", "summary", "location", "description"})
    if (util::text_or_json(got, k) != util::text_or_json(body, k)) return false;
  for (const char* k : {"start", "end"}) {
    auto want = body.find(k);
    auto seen = got.find(k);
    if (want == body.end() || seen == got.end()) return false;
    const auto a = cg_instant(*want);
    const auto b = cg_instant(*seen);
    // Times are compared as instants, since Google may answer in another offset: 10:00+02:00 and
    // 08:00Z on the same day match.
    if (!a || !b || *a != *b) return false;
  }
  auto ext = body.find("extendedProperties");
  if (ext != body.end() && ext->is_object() && ext->contains("private")) {
    const ordered_json& want = (*ext)["private"];
    const ordered_json* have = nullptr;
    if (auto ge = got.find("extendedProperties"); ge != got.end() && ge->is_object())
      if (auto gp = ge->find("private"); gp != ge->end() && gp->is_object()) have = &*gp;
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (!have || !have->contains(it.key()) || (*have)[it.key()] != *it) return false;
    }
  }
  return true;
}

// Posts the event and, when the outcome is unclear, reads it back under the id it asked for. An
// event that matches the body counts as created, which makes a retry with the same key harmless.
ordered_json create_event(const ordered_json& cfg, const ordered_json& params, const std::string& calendar_id,
                          const Calls& calls) {
  const std::string account = cg_account(cfg);
  const Resolved r = cg_resolve(cfg, calls);
  // The token is fetched outside the try, so a sign-in failure goes straight to the caller and is
  // not taken for a lost answer.
  const std::string token = cg_token(cfg, account, r);
  const ordered_json body = _event_body(params);
  const std::string asked = util::text_or_json(body, "id");
  const std::string url = cg_events_url(cfg, calendar_id.empty() ? write_target(cfg).second : calendar_id);
  try {
    ordered_json answer = r.transport("POST", url, token, body, {});
    if (asked.empty() || util::text_or_json(answer, "id") == asked) return answer;
    // Thrown inside the try on purpose of control flow: it has no status, so cg_recoverable
    // accepts it and the handler below looks the event up.
    throw GoogleCalendarError("Google did not return the requested event identity");
  } catch (const std::exception& e) {
    if (asked.empty() || !cg_recoverable(e)) throw;
    try {
      ordered_json back = r.transport("GET", url + "/" + path_segment(asked), token, std::nullopt, {});
      if (_matches_creation(body, back)) return back;
    } catch (const std::exception&) {
      // The original failure speaks.
    }
    // The inner handler has finished by now, so this rethrows the failure of the POST, not that of
    // the read-back.
    throw;
  }
}

namespace {

// Trims the event id and refuses an empty one, which would otherwise leave a URL ending in
// /events/ with no event named. Both callers run it before asking for a token.
std::string cg_event_ref(const ordered_json& params, const char* empty_text) {
  const std::string id = util::trim(util::text_or_json(params, "event_ref"));
  if (id.empty()) throw GoogleCalendarError(empty_text);
  return id;
}

}  // namespace

// Patches only the fields in changes; what is not sent stays as Google has it. Plain start and end
// strings are wrapped as dateTime objects, while values that are already objects go through
// unchanged.
ordered_json update_event(const ordered_json& cfg, const ordered_json& params, const std::string& calendar_id,
                          const Calls& calls) {
  const std::string account = cg_account(cfg);
  const std::string event_id = cg_event_ref(params, "calendar.update needs the Google event id");
  const Resolved r = cg_resolve(cfg, calls);
  const std::string token = cg_token(cfg, account, r);
  ordered_json changes = ordered_json::object();
  if (params.is_object())
    if (auto c = params.find("changes"); c != params.end() && c->is_object()) changes = *c;
  for (const char* k : {"start", "end"})
    if (changes.contains(k) && changes[k].is_string()) changes[k] = ordered_json{{"dateTime", changes[k]}};
  const std::string url =
      cg_events_url(cfg, calendar_id.empty() ? write_target(cfg).second : calendar_id) + "/" + path_segment(event_id);
  const std::string line = util::trim(util::text_or_json(params, "description_line"));
  // Without a line to add nothing depends on the live text, so one PATCH without an etag is
  // enough.
  if (line.empty()) return r.transport("PATCH", url, token, changes, {});
  // An added line goes below the description as the event holds it now,
  // under the event's etag, so text written after the proposal stays; a
  // line already there is not written twice. A conflict re-reads and tries
  // once more.
  for (int attempt = 0;; ++attempt) {
    const ordered_json live = r.transport("GET", url, token, std::nullopt, {});
    const std::string now = util::trim(util::text_or_json(live, "description"));
    if (now.find(line) != std::string::npos) return live;
    // Built from the live text on each pass, and it replaces any description given in changes. A
    // live "Bring keys" becomes "Bring keys", a line break, then the new line.
    changes["description"] = now.empty() ? line : now + "\n" + line;
    Headers headers;
    if (const std::string etag = util::text_or_json(live, "etag"); !etag.empty()) headers.emplace_back("If-Match", etag);
    try {
      return r.transport("PATCH", url, token, changes, headers);
    } catch (const GoogleCalendarError& e) {
      // 412 is the answer when If-Match no longer holds. On attempt 0 it leads to a fresh read and
      // a second PATCH; on attempt 1 it is thrown, as is any other status at once.
      if (attempt >= 1 || e.status() != 412) throw;
    }
  }
}

// Deletes the event and returns an empty object for the usual empty answer. An event that is
// already gone raises an error like any other failure; is_gone can tell that case apart.
ordered_json cancel_event(const ordered_json& cfg, const ordered_json& params, const std::string& calendar_id,
                          const Calls& calls) {
  const std::string account = cg_account(cfg);
  const std::string event_id = cg_event_ref(params, "calendar.cancel needs the Google event id");
  const Resolved r = cg_resolve(cfg, calls);
  const std::string token = cg_token(cfg, account, r);
  const std::string url =
      cg_events_url(cfg, calendar_id.empty() ? write_target(cfg).second : calendar_id) + "/" + path_segment(event_id);
  ordered_json answer = r.transport("DELETE", url, token, std::nullopt, {});
  return answer.is_object() ? answer : ordered_json::object();
}

std::vector<CalendarEntry> list_calendars(const ordered_json& cfg, const std::string& account, const Calls& calls) {
  const Resolved r = cg_resolve(cfg, calls);
  try {
    const std::string token = cg_token(cfg, account, r);
    return cg_entries(ordered_json{{"items", cg_list_items(cfg, r, token)}});
  } catch (const GoogleCalendarError& e) {
    // A refusal for lack of scope gets its own type, with text and status kept, so a caller can
    // tell missing permission to list from other failures.
    if (scope_refused(e.what())) throw CalendarListRefused(e.what(), e.status());
    throw;
  }
}

// Returns the id of a calendar named summary, making one only if the account has no writable,
// non-primary calendar shown under exactly that name.
std::string create_calendar(const ordered_json& cfg, const ordered_json& params, const Calls& calls) {
  const std::string account = cg_account(cfg);
  const std::string summary = util::text_or_json(params, "summary");
  // A retried provision reuses the calendar an earlier attempt made.
  try {
    for (const auto& c : list_calendars(cfg, account, calls))
      if (!c.primary && c.name == summary) return c.id;
  } catch (const ga::GoogleAuthError&) {
    // Creating needs a token for the same account, so a sign-in failure ends here. Any other
    // failure to list is swallowed and the calendar is created.
    throw;
  } catch (const std::exception&) {
  }
  const Resolved r = cg_resolve(cfg, calls);
  const std::string token = cg_token(cfg, account, r);
  const ordered_json answer = r.transport(
      "POST", api_root(cfg) + "/calendars", token, ordered_json{{"summary", summary}, {"timeZone", util::configured_zone(cfg)}}, {});
  const std::string id = util::trim(util::text_or_json(answer, "id"));
  if (id.empty()) throw GoogleCalendarError("Google created no calendar id");
  return id;
}

// Goes from cheap to costly: the empty name, the configured mapping and the account's own address
// are settled from the settings, and only then is Google's list fetched.
std::string calendar_id_for_name(const ordered_json& cfg, const std::string& account, const std::string& name,
                                 const Calls& calls) {
  const auto target = write_target(cfg);
  if (name.empty()) return target.second;
  if (auto mapped = mapped_name(cfg, name)) return *mapped;
  if (!target.first.empty() && util::ascii_lower(util::trim(name)) == util::ascii_lower(target.first)) return "primary";
  const Resolved r = cg_resolve(cfg, calls);
  ordered_json items;
  try {
    items = cg_list_items(cfg, r, cg_token(cfg, account, r));
  } catch (const GoogleCalendarError& e) {
    // With no permission to list, the name cannot be looked up, so the default calendar id is
    // returned in place of an error.
    if (scope_refused(e.what())) return target.second;
    throw;
  }
  const std::string wanted = util::trim(name);
  // A calendar matches by its own summary or by the user's override, trimmed but case-sensitive.
  // The first match in Google's order wins.
  for (const auto& item : items)
    if (item.is_object() && (util::trim(util::text_or_json(item, "summary")) == wanted || util::trim(util::text_or_json(item, "summaryOverride")) == wanted))
      return util::text_or_json(item, "id");
  throw GoogleCalendarError("no Google calendar named '" + name + "' — map it in calendars.google.names");
}

// Gives the id to use for one occurrence. An event without recurrence keeps its own id; for a
// series, the id of a single occurrence is needed, since the series id would address every repeat.
std::string instance_id(const ordered_json& cfg, const std::string& calendar_id, const std::string& event_id,
                        const std::string& account, const std::optional<std::string>& original_start,
                        const Calls& calls) {
  const Resolved r = cg_resolve(cfg, calls);
  const std::string token = cg_token(cfg, account, r);
  const std::string url = cg_events_url(cfg, calendar_id) + "/" + path_segment(event_id);
  const ordered_json event = r.transport("GET", url, token, std::nullopt, {});
  auto rec = event.find("recurrence");
  if (rec == event.end() || rec->is_null() || (rec->is_array() && rec->empty())) return event_id;
  // Without a recorded start the occurrence cannot be told apart, so this throws rather than
  // return the id of the whole series.
  if (!original_start || original_start->empty())
    throw GoogleCalendarError(event_id + " repeats and the mirror did not record which occurrence");
  // timeMin set to the recorded start and maxResults 1 ask for just one occurrence from that point
  // on, and the first item is used.
  const ordered_json list = r.transport(
      "GET", url + "/instances" + cg_query({{"timeMin", *original_start}, {"maxResults", "1"}}), token, std::nullopt, {});
  auto items = list.find("items");
  if (items == list.end() || !items->is_array() || items->empty())
    throw GoogleCalendarError(event_id + " repeats but has no occurrence at " + *original_start);
  const std::string id = util::text_or_json((*items)[0], "id");
  return id.empty() ? event_id : id;
}

}  // namespace kavio::actions::executors::calendar_google
