// Microsoft Graph reads of the native sources server: one inbox page and
// the calendar view. Every request and every continuation link must be
// HTTPS to the configured Graph host under /v1.0/me/ with no fragment; the
// access token comes from the sign-in inside this process; redirects are
// not followed and a page is bounded before it is read.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/google_auth.hpp"
#include "accounts/microsoft_auth.hpp"
#include "config/config.hpp"
#include "mcp/native/context.hpp"
#include "mcp/native/handlers.hpp"
#include "mcp/server.hpp"
#include "net/http_client.hpp"
#include "util/clock.hpp"
#include "util/json_values.hpp"

namespace kavio::mcp::native_server::handlers {

namespace {

constexpr const char* DEFAULT_GRAPH = "https://graph.microsoft.com";
// 8 MiB, set on each request, so the cap is per page and not per call.
constexpr std::size_t MAX_PAGE_BYTES = 8u << 20;
// Bounds the requests of one calendar call, however long the chain of continuation links is.
constexpr int MAX_CALENDAR_PAGES = 4;
// Asks Graph for plain text bodies, event times in UTC and ids that stay the same when an item
// moves to another folder.
constexpr const char* PREFER = "outlook.body-content-type=\"text\", outlook.timezone=\"UTC\", IdType=\"ImmutableId\"";

// Trailing slashes go because callers append paths that begin with one. The setting has to be a
// bare origin: with a path in it, the addresses built here fail check_url.
std::string graph_base(const Json& cfg) {
  std::string base = util::text_at(cfg, {"microsoft", "graph_url"});
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? DEFAULT_GRAPH : base;
}

// "https://host[:port]" of the base, lower-cased host.
std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const auto path = url.find('/', scheme + 3);
  std::string o = url.substr(0, path);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Compares the address with the configured origin, port included. A base without "://" has an
// empty origin, so every address is refused.
void check_url(const Json& cfg, const std::string& url) {
  const std::string origin = origin_of(graph_base(cfg));
  const bool ok = origin.rfind("https://", 0) == 0 && url.find('#') == std::string::npos &&
                  url.size() > origin.size() && origin_of(url) == origin &&
                  url.compare(origin.size(), 9, "/v1.0/me/") == 0 && url.find('@', 8) == std::string::npos;
  if (!ok) throw ToolRefusal("Invalid Microsoft continuation");
}

std::string encode(const std::string& s) {
  std::string out;
  // The bytes are taken as unsigned because isalnum must not get a negative value and %02X would
  // print one too long. The time "00:00" becomes "00%3A00" and a space becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      // Room for the percent sign, two hex digits and the closing null.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::string query(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string q;
  // Names are encoded too, so "$top" goes out as "%24top". An empty list gives no question mark.
  for (const auto& [k, v] : fields) q.append(q.empty() ? "?" : "&").append(encode(k)).append("=").append(encode(v));
  return q;
}

// The address is checked here again, before the token is put in a header, so links followed from
// an earlier page get the same test as the first address. A reply counts only with status 200 and
// an object holding a "value" array.
Json get(const Json& cfg, const std::string& url, const std::string& token) {
  check_url(cfg, url);
  net::HttpRequest r;
  r.method = "GET";
  r.url = url;
  r.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}, {"Prefer", PREFER}};
  r.timeout_seconds = 25;
  // A redirect then comes back as a status other than 200 and is refused below.
  r.follow_redirects = false;
  r.max_body_bytes = MAX_PAGE_BYTES;
  r.ca_file = util::text_at(cfg, {"microsoft", "ca_file"});
  net::HttpResponse res;
  try {
    res = net::http_request(r);
  } catch (const std::exception&) {
    // The fixed text keeps the transport error's own words out of the tool's reply.
    throw ToolRefusal("Microsoft read failed");
  }
  if (res.status != 200) throw ToolRefusal("Microsoft read failed");
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the next test.
  Json doc = Json::parse(res.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("value") || !doc["value"].is_array()) throw ToolRefusal("Invalid Microsoft response");
  return doc;
}

std::string token_for(const Json& cfg) {
  if (util::text_at(cfg, {"microsoft", "account"}).empty()) throw ToolRefusal("Microsoft is not connected");
  return accounts::microsoft_auth::access_token(cfg, config::config_path());
}

// Parsing serves only as a check; the caller's own text is returned and goes into the query.
std::string instant_arg(const Json& args, const char* key) {
  const std::string t = util::text_of(args, key);
  if (!util::parse_iso_instant(t, false)) throw ToolRefusal(std::string("Invalid ") + key + " time");
  return t;
}

}  // namespace

// Returns one page and the link to the next, empty on the last page. The caller sends that link
// back as the cursor. "since" must be valid even then, though the link is used as it stands and
// nothing is added to it.
Json microsoft_mail_page(const Json& args) {
  const Json cfg = call_config();
  if (util::text_at(cfg, {"microsoft", "account"}).empty()) throw ToolRefusal("Microsoft is not connected");
  const std::string since = instant_arg(args, "since");
  const std::string cursor = util::text_of(args, "cursor");
  const std::string url = cursor.empty() ? graph_base(cfg) + "/v1.0/me/mailFolders/inbox/messages" +
                                               query({{"$select", "id,conversationId,receivedDateTime,from,subject,body,isDraft"},
                                                      {"$top", "50"},
                                                      {"$filter", "receivedDateTime ge " + since},
                                                      {"$orderby", "receivedDateTime asc"}})
                                         : cursor;
  // get repeats this check, but its token argument is evaluated first. Checking here refuses a bad
  // cursor before a token is asked for.
  check_url(cfg, url);
  const Json page = get(cfg, url, token_for(cfg));
  const std::string next = page.contains("@odata.nextLink") && page["@odata.nextLink"].is_string()
                               ? page["@odata.nextLink"].get<std::string>()
                               : "";
  return Json{{"items", page["value"]}, {"next", next}};
}

// Follows the continuation links itself and returns the events of all pages read. One failed page
// refuses the whole call, so no partial list is returned for a failure.
Json microsoft_calendar(const Json& args) {
  const Json cfg = call_config();
  if (util::text_at(cfg, {"microsoft", "account"}).empty()) throw ToolRefusal("Microsoft is not connected");
  const std::string start = instant_arg(args, "start"), end = instant_arg(args, "end");
  std::string url = graph_base(cfg) + "/v1.0/me/calendar/calendarView" +
                    query({{"startDateTime", start},
                           {"endDateTime", end},
                           {"$top", "100"},
                           {"$select", "id,subject,start,end,isAllDay,isCancelled,responseStatus,location"}});
  check_url(cfg, url);
  // One token serves all pages of the call.
  const std::string token = token_for(cfg);
  Json items = Json::array();
  // Stays false if the fourth page still names a next one, which tells the caller that events are
  // left out.
  bool complete = false;
  for (int page = 0; page < MAX_CALENDAR_PAGES; ++page) {
    const Json doc = get(cfg, url, token);
    for (const auto& v : doc["value"]) items.push_back(v);
    const std::string next = doc.contains("@odata.nextLink") && doc["@odata.nextLink"].is_string()
                                 ? doc["@odata.nextLink"].get<std::string>()
                                 : "";
    if (next.empty()) {
      complete = true;
      break;
    }
    url = next;
  }
  return Json{{"items", std::move(items)}, {"complete", complete}};
}

}  // namespace kavio::mcp::native_server::handlers
