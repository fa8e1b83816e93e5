/*
 * Answers read-only calendar tools with GET requests to the Google Calendar API. The handlers at
 * the end take text arguments from the tool call and pass them on with the loaded configuration.
 * The functions they call check the account and the other arguments first, then obtain one token
 * and use it for all their requests. Requests go through _get, which turns a scope refusal or a
 * gone resource into a flag in the reply and other failures into exceptions; the two listings stop
 * paging on either flag. Calls can replace the token source and the transport.
 */
#include "mcp/native/google_calendar.hpp"

#include <cctype>
#include <chrono>

#include "accounts/google_auth.hpp"
#include "keychain/keychain.hpp"
#include "mcp/native/context.hpp"
#include "mcp/native/handlers.hpp"
#include "net/http_client.hpp"
#include "util/clock.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::mcp::native_server::google_calendar {

namespace ga = accounts::google_auth;

namespace {

// Percent-encodes byte by byte, so a multi-byte character becomes several escapes. With keep_at
// false "a/b@x" gives "a%2Fb%40x", with true "a%2Fb@x". Encoding "/" keeps an id from opening a
// further path segment.
std::string gc_encode(const std::string& id, bool keep_at) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative value is undefined for isalnum and would index hex
  // below its start.
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_at && c == '@')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Fields are encoded one pair at a time so that the first gets "?" and later ones "&". No fields
// give an empty string, which leaves the URL as it was.
std::string gc_query(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += out.empty() ? "?" : "&";
    out += ga::form_encode({{k, v}});
  }
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): the bytes 68 C3 A9 count as
// 2. The id limits are therefore in characters, not bytes.
std::size_t gc_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Returns on an exact match in the configured list and refuses otherwise: no Google section, no
// array, no match, or an empty account, which is refused even if the list holds an empty string.
void gc_account(const Json& cfg, const std::string& account) {
  const Json* g = ga::settings_section(cfg);
  if (g) {
    auto list = g->find("accounts");
    if (list != g->end() && list->is_array())
      for (const auto& a : *list)
        if (a.is_string() && !account.empty() && a.get<std::string>() == account) return;
  }
  throw ToolRefusal("Unconfigured Google account");
}

// The limit is inclusive: 512 characters pass, 513 are refused.
void gc_ids(const std::string& calendar_id, const std::string& event_id) {
  if (calendar_id.empty() || event_id.empty() || gc_chars(calendar_id) > MAX_ID_CHARS ||
      gc_chars(event_id) > MAX_ID_CHARS)
    throw ToolRefusal("Invalid calendar or event id");
}

Reply gc_default_get(const Json& cfg, const std::string& url, const std::string& token) {
  net::HttpRequest q;
  q.method = "GET";
  q.url = url;
  q.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  q.timeout_seconds = TIMEOUT_SECONDS;
  q.max_body_bytes = MAX_PAGE_BYTES;
  q.ca_file = ga::google_ca_file(cfg);
  const net::HttpResponse r = net::http_request(q);
  return {r.status, r.body};
}

// The default token exchange uses the same CA file setting as the default GET, so both requests
// rely on the same anchors.
std::string gc_token(const Json& cfg, const std::string& account, const Calls& calls) {
  if (calls.token) return calls.token(account);
  return ga::access_token(cfg, account, ga::token_transport(ga::google_ca_file(cfg)),
                          platform::keychain::default_keychain_runner(), ga::no_packaged_client());
}

// A missing key or a value other than the boolean true reads as false, so it can be asked of an
// ordinary API reply as well.
bool gc_flag(const Json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string gc_events_url(const Json& cfg, const std::string& calendar_id) {
  return api_root(cfg) + "/calendars/" + calendar_segment(calendar_id) + "/events";
}

}  // namespace

std::string api_root(const Json& cfg) {
  std::string root = util::trim(ga::setting(cfg, "api_root"));
  // Tested after trimming, so a setting of blanks counts as unset too. Trailing slashes go because
  // the paths appended start with "/": "v3//" becomes "v3".
  if (root.empty()) root = DEFAULT_API_ROOT;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string calendar_segment(const std::string& id) { return gc_encode(id, true); }
std::string event_segment(const std::string& id) { return gc_encode(id, false); }

bool scope_refused(const std::string& text) {
  return util::ascii_lower(text).find("insufficient authentication scopes") != std::string::npos;
}

Json _get(const Json& cfg, const std::string& url, const std::string& token, const Calls& calls) {
  const Reply r = calls.get ? calls.get(url, token) : gc_default_get(cfg, url, token);
  // A 403 for another reason, such as a quota, matches none of the flags below and ends in the
  // exception with its status.
  if (r.status == 403) {
    // With exceptions turned off, a malformed body gives a discarded value, which is not an
    // object; the message then stays empty.
    const Json doc = Json::parse(r.body, nullptr, false);
    std::string message;
    if (doc.is_object())
      if (auto e = doc.find("error"); e != doc.end() && e->is_object()) message = util::text_or_json(*e, "message");
    if (scope_refused(message)) return Json{{"scope_refused", true}};
  }
  if (r.status == 404 || r.status == 410) return Json{{"gone", true}};
  if (r.status < 200 || r.status >= 300) throw std::runtime_error("Google Calendar returned " + std::to_string(r.status));
  // A 2xx without content is an empty object, so callers can look up keys without a special case.
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json doc = Json::parse(r.body, nullptr, false);
  if (!doc.is_object()) throw std::runtime_error("Google Calendar returned an unreadable answer");
  return doc;
}

// The calendar list follows nextPageToken for up to LIST_MAX_PAGES pages, so
// an account with more calendars than one page is never taken as listed in
// full: `complete` is false when a further token was left unread.
Json list_calendars(const Json& cfg, const std::string& account, const Calls& calls) {
  gc_account(cfg, account);
  const std::string token = gc_token(cfg, account, calls);
  Json calendars = Json::array();
  std::string page_token;
  bool complete = false;
  for (int page = 0; page < LIST_MAX_PAGES; ++page) {
    std::vector<std::pair<std::string, std::string>> query;
    if (!page_token.empty()) query.emplace_back("pageToken", page_token);
    const Json reply = _get(cfg, api_root(cfg) + "/users/me/calendarList" + gc_query(query), token, calls);
    // Calendars gathered from earlier pages are dropped here, so a refused scope comes with an
    // empty list.
    if (gc_flag(reply, "scope_refused"))
      return Json{{"scope_refused", true}, {"calendars", Json::array()}, {"complete", false}};
    // Leaves complete false, unlike in list_events: a missing calendar list is not taken for an
    // empty one.
    if (gc_flag(reply, "gone")) break;
    if (auto items = reply.find("items"); items != reply.end() && items->is_array())
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        const std::string role = util::text_or_json(item, "accessRole");
        const std::string id = util::trim(util::text_or_json(item, "id"));
        // Calendars the account can merely read are skipped, as are entries without an id, which
        // could not be addressed later.
        if ((role != "owner" && role != "writer") || id.empty()) continue;
        const std::string summary = util::text_or_json(item, "summary");
        std::string name = util::text_or_json(item, "summaryOverride");
        // The account's own name for the calendar wins, then the calendar's summary, then its id,
        // so name is never empty. The summary field keeps the plain summary, even when empty.
        if (name.empty()) name = summary;
        if (name.empty()) name = id;
        auto p = item.find("primary");
        Json entry{{"id", id},
                   {"name", name},
                   {"summary", summary},
                   {"primary", p != item.end() && p->is_boolean() && p->get<bool>()}};
        // Writable but not owned: someone else's calendar, whose people see our changes.
        if (role == "writer") entry["shared"] = true;
        calendars.push_back(std::move(entry));
      }
    page_token = util::text_or_json(reply, "nextPageToken");
    // No further token means this was the last page. If the fourth page still carries one, the
    // loop runs out and complete stays false.
    if (page_token.empty()) {
      complete = true;
      break;
    }
  }
  return Json{{"scope_refused", false}, {"calendars", std::move(calendars)}, {"complete", complete}};
}

Json list_events(const Json& cfg, const std::string& account, const std::string& calendar_id,
                 const std::string& time_min, const std::string& time_max, const Calls& calls) {
  gc_account(cfg, account);
  const auto lo = util::parse_iso_instant(time_min, false);
  const auto hi = util::parse_iso_instant(time_max, false);
  // The comparison is strict, so a window whose two ends are equal is refused along with a
  // reversed one.
  if (!lo || !hi || !(*lo < *hi)) throw ToolRefusal("Invalid calendar window");
  // The limit is inclusive: 370 days are 31,968,000 seconds and pass; one second more is refused.
  if (std::chrono::duration_cast<std::chrono::seconds>(*hi - *lo).count() > MAX_WINDOW_SECONDS)
    throw ToolRefusal("Calendar window exceeds limit");
  if (calendar_id.empty() || gc_chars(calendar_id) > MAX_ID_CHARS) throw ToolRefusal("Invalid calendar id");
  // Fetched after the checks, so a bad argument costs no token request.
  const std::string token = gc_token(cfg, account, calls);
  Json items = Json::array();
  std::string page_token;
  bool complete = false, refused = false;
  for (int page = 0; page < LIST_MAX_PAGES; ++page) {
    // The window and filters are sent again with each page token. singleEvents expands a series
    // into its occurrences, and showDeleted makes cancelled events appear in the list instead of
    // just vanishing. Four pages of 2,500 bound one listing at 10,000 events.
    std::vector<std::pair<std::string, std::string>> query = {{"timeMin", time_min},
                                                              {"timeMax", time_max},
                                                              {"singleEvents", "true"},
                                                              {"showDeleted", "true"},
                                                              {"maxResults", std::to_string(LIST_PAGE_SIZE)}};
    if (!page_token.empty()) query.emplace_back("pageToken", page_token);
    const Json reply = _get(cfg, gc_events_url(cfg, calendar_id) + gc_query(query), token, calls);
    // Items from earlier pages are kept, but complete stays false.
    if (gc_flag(reply, "scope_refused")) {
      refused = true;
      break;
    }
    // A gone calendar has nothing left to read, so the listing counts as complete.
    if (gc_flag(reply, "gone")) {
      complete = true;
      break;
    }
    if (auto list = reply.find("items"); list != reply.end() && list->is_array())
      for (const auto& item : *list)
        if (item.is_object()) items.push_back(item);
    page_token = util::text_or_json(reply, "nextPageToken");
    if (page_token.empty()) {
      complete = true;
      break;
    }
  }
  Json out{{"items", std::move(items)}, {"complete", complete}};
  // A refused scope is no absence: a caller that must not write without
  // reading tells it from a page cap.
  if (refused) out["scope_refused"] = true;
  return out;
}

Json get_event(const Json& cfg, const std::string& account, const std::string& calendar_id,
               const std::string& event_id, const Calls& calls) {
  gc_account(cfg, account);
  gc_ids(calendar_id, event_id);
  const std::string token = gc_token(cfg, account, calls);
  Json reply = _get(cfg, gc_events_url(cfg, calendar_id) + "/" + event_segment(event_id), token, calls);
  // A missing event is an answer, a null event, and not an error.
  if (gc_flag(reply, "gone")) return Json{{"event", nullptr}};
  return Json{{"event", std::move(reply)}};
}

Json instance_id(const Json& cfg, const std::string& account, const std::string& calendar_id,
                 const std::string& event_id, const std::optional<std::string>& original_start, const Calls& calls) {
  gc_account(cfg, account);
  gc_ids(calendar_id, event_id);
  const std::string token = gc_token(cfg, account, calls);
  const std::string url = gc_events_url(cfg, calendar_id) + "/" + event_segment(event_id);
  const Json event = _get(cfg, url, token, calls);
  auto rec = event.find("recurrence");
  // An event that is gone or does not recur answers with the id it was asked for, after a single
  // request. The test for end() must come before rec is dereferenced.
  if (gc_flag(event, "gone") || rec == event.end() || rec->is_null() || (rec->is_array() && rec->empty()))
    return Json{{"event_id", event_id}};
  // Asked for at this point because only the event itself shows that it is a series; single events
  // need no start time.
  if (!original_start || original_start->empty())
    throw ToolRefusal("Recurring event has no original occurrence time");
  // Asks for one instance at most, with the original start as lower bound.
  const Json list = _get(cfg, url + "/instances" + gc_query({{"timeMin", *original_start}, {"maxResults", "1"}}),
                         token, calls);
  auto items = list.find("items");
  // Also covers a reply that carries a flag instead of items.
  if (items == list.end() || !items->is_array() || items->empty())
    throw ToolRefusal("Recurring event occurrence is unavailable");
  const std::string id = util::text_or_json((*items)[0], "id");
  return Json{{"event_id", id.empty() ? event_id : id}};
}

}  // namespace kavio::mcp::native_server::google_calendar

namespace kavio::mcp::native_server::handlers {

namespace gcal = google_calendar;

namespace {

// A text argument; a missing one reads as empty, anything else is refused.
std::string gh_text(const Json& args, const char* name, const char* refusal) {
  return util::text_or_refused(args, name, [&] { throw ToolRefusal(refusal); }).value_or("");
}

}  // namespace

Json google_list_calendars(const Json& args) {
  return gcal::list_calendars(call_config(), gh_text(args, "account", "Unconfigured Google account"));
}

Json google_list_events(const Json& args) {
  const std::string account = gh_text(args, "account", "Unconfigured Google account");
  // Loaded after the account argument, so an account of the wrong type is refused without reading
  // the configuration. The order in which C++ evaluates the arguments below is not fixed: with two
  // bad ones, either refusal may come first.
  const Json cfg = call_config();
  return gcal::list_events(cfg, account, gh_text(args, "calendar_id", "Invalid calendar id"),
                           gh_text(args, "time_min", "Invalid calendar window"),
                           gh_text(args, "time_max", "Invalid calendar window"));
}

Json google_get_event(const Json& args) {
  const std::string account = gh_text(args, "account", "Unconfigured Google account");
  return gcal::get_event(call_config(), account, gh_text(args, "calendar_id", "Invalid calendar or event id"),
                         gh_text(args, "event_id", "Invalid calendar or event id"));
}

Json google_instance_id(const Json& args) {
  const std::string account = gh_text(args, "account", "Unconfigured Google account");
  const std::string calendar_id = gh_text(args, "calendar_id", "Invalid calendar or event id");
  const std::string event_id = gh_text(args, "event_id", "Invalid calendar or event id");
  std::optional<std::string> start;
  // Missing and null both leave start unset; instance_id refuses that later, and just for a
  // series. A value that is not text is refused at once.
  if (auto it = args.find("original_start"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) throw ToolRefusal("Recurring event has no original occurrence time");
    start = it->get<std::string>();
  }
  return gcal::instance_id(call_config(), account, calendar_id, event_id, start);
}

}  // namespace kavio::mcp::native_server::handlers
