// A fake of the Microsoft Graph routes the core uses, for tokens the
// identity fake signs:
//   POST /v1.0/me/sendMail                    202, the mail kept (Mail.Send)
//   GET  /v1.0/me/mailFolders/inbox/messages  $select, $top, $filter
//        ("receivedDateTime ge <instant>"), $orderby ("receivedDateTime
//        asc|desc") (Mail.Read)
//   GET  /v1.0/me/calendar/calendarView       startDateTime, endDateTime,
//        $top, $select (Calendars.Read)
// Listings are paged by @odata.nextLink (an absolute link back here).
//
// Control (POST /_peer/<route>):
//   messages {account, items: [...]}   appends to the account's inbox
//   events   {account, items: [...]}   appends to the account's calendar
//   sent     {}                         answers the mails sent so far
//
//   kavio_fake_graph --cert F --key F --token-key F
#include <algorithm>
#include <mutex>

#include "testing/peers/fake_http.hpp"
#include "testing/peers/peer_main.hpp"

namespace {

using namespace kavio::testing::peers::fake_http;

// Guards the three stores below. handle holds it for the whole of a route, so send_mail, messages
// and calendar_view run with it held and must not take it again, as std::mutex is not recursive.
// The HTTP layer has its own mutex, which page_cap takes while this one is held, so the order is
// this one first, then that one.
std::mutex mu;
std::map<std::string, std::vector<Json>> inbox, calendar;   // by account
// Starts as an array, not null, so that the control route "sent" answers [] before a mail has gone
// out.
Json sent = Json::array();

void graph_error(Response& res, int status, const std::string& code, const std::string& message) {
  res.json(status, {{"error", {{"code", code}, {"message", message}}}});
}

// Gives a body for a status that no route here chose: the HTTP layer calls it for a scripted
// failure without its own body, and with 500 when the handler throws. A status outside the list,
// say 502, gets the code InternalServerError.
Json error_for(int status) {
  const char* code = status == 400   ? "BadRequest"
                     : status == 401 ? "InvalidAuthenticationToken"
                     : status == 403 ? "ErrorAccessDenied"
                     : status == 404 ? "ResourceNotFound"
                     : status == 429 ? "TooManyRequests"
                     : status == 503 ? "ServiceNotAvailable"
                                     : "InternalServerError";
  return {{"error", {{"code", code}, {"message", "Scripted failure."}}}};
}

bool has_scope(const Json& claims, std::initializer_list<const char*> wanted) {
  // The contains test has to come first, since operator[] on a const Json needs the key to exist.
  // A token without a scopes array is granted nothing.
  if (!claims.contains("scopes") || !claims["scopes"].is_array()) return false;
  for (const auto& s : claims["scopes"]) {
    if (!s.is_string()) continue;
    std::string name = s.get<std::string>();
    // Cuts a scope down to what follows its last slash, so "graph/Mail.Read" and plain "Mail.Read"
    // both match "Mail.Read".
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    for (const char* w : wanted)
      if (name == w) return true;
  }
  return false;
}

std::vector<std::string> select_fields(const Request& req) {
  std::vector<std::string> out;
  const std::string s = req.param("$select").value_or("");
  std::size_t start = 0;
  while (start < s.size()) {
    auto comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    // Empty names are skipped: "id,,subject" gives id and subject. A missing $select gives an
    // empty list, which project takes to mean the whole item.
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

Json project(const Json& item, const std::vector<std::string>& fields) {
  if (fields.empty()) return item;
  Json out = Json::object();
  // The etag and the id are kept even when $select leaves them out. A selected field the item
  // lacks is left out, not answered as null.
  if (item.contains("@odata.etag")) out["@odata.etag"] = item["@odata.etag"];
  if (item.contains("id")) out["id"] = item["id"];
  for (const auto& f : fields)
    if (item.contains(f)) out[f] = item[f];
  return out;
}

// A page of `items` from $skiptoken on, $top long (and the page cap), with
// the link to the next page.
void answer_page(const Request& req, Response& res, const std::vector<Json>& items, const std::string& context,
                 long default_top) {
  // skip is an index into the list as filtered and sorted for this request, so the caller must
  // build the same list in the same order for each page.
  long top = default_top, skip = 0;
  try {
    if (auto t = req.param("$top")) top = std::stol(*t);
    if (auto s = req.param("$skiptoken")) skip = std::stol(*s);
  } catch (const std::exception&) {
    // std::stol throws both for text that is no number and for one out of range; both become a 400
    // here and not the 500 an escaping exception would give.
    return graph_error(res, 400, "BadRequest", "Invalid $top or $skiptoken.");
  }
  if (top < 1 || top > 1000 || skip < 0) return graph_error(res, 400, "BadRequest", "Invalid $top or $skiptoken.");
  // The cap from the page_size control only shortens a page: with $top=50 and a cap of 2 the page
  // has 2 items, with a cap of 0 it has up to 50.
  if (const int cap = page_cap(); cap > 0) top = std::min<long>(top, cap);
  const auto fields = select_fields(req);
  Json value = Json::array();
  // With 25 items and a page of 10, stop is 10, then 20, then 25. A skip past the end gives stop =
  // 25, so the loop does not run and the answer is an empty page without a link.
  const std::size_t stop = std::min(items.size(), static_cast<std::size_t>(skip + top));
  for (std::size_t i = static_cast<std::size_t>(skip); i < stop; ++i) value.push_back(project(items[i], fields));
  Json out = {{"@odata.context", base_url() + "/v1.0/$metadata#" + context}, {"value", value}};
  if (stop < items.size()) {
    std::string link = base_url() + req.path + "?";
    // The link repeats the other parameters, $filter, $orderby and $top among them, so that the
    // next request rebuilds this list. They were decoded when the request was read and so are
    // encoded again; the old $skiptoken is dropped, or param would find it before the new one.
    for (const auto& [k, v] : req.query)
      if (k != "$skiptoken") link += url_encode(k) + "=" + url_encode(v) + "&";
    out["@odata.nextLink"] = link + "$skiptoken=" + std::to_string(stop);
  }
  res.json(200, out);
}

// A missing or unreadable time counts as 0, the epoch: such an item sorts as the oldest and falls
// out of any filter for a later time.
long instant_of(const Json& v) {
  if (v.is_string())
    if (auto i = parse_instant(v.get<std::string>())) return i->seconds;
  return 0;
}

// Graph writes calendar times as {dateTime, timeZone} without an offset.
long when_of(const Json& v) {
  if (!v.is_object() || !v.contains("dateTime") || !v["dateTime"].is_string()) return 0;
  std::string t = v["dateTime"];
  // Brings the time to a form parse_instant takes, which demands an offset:
  // "2024-05-01T09:00:00.0000000" is cut to its first 19 characters and gets a "Z", so it is read
  // as UTC.
  if (auto dot = t.find('.'); dot != std::string::npos) t = t.substr(0, dot);
  if (t.size() == 19) t += "Z";
  auto i = parse_instant(t);
  return i ? i->seconds : 0;
}

void messages(const Request& req, Response& res, const std::string& account) {
  // A copy, so that filtering and sorting leave the stored inbox in the order the items were
  // added. That is also the order answered without $orderby.
  std::vector<Json> items = inbox[account];
  if (auto f = req.param("$filter")) {
    const std::string prefix = "receivedDateTime ge ";
    // rfind with position 0 tests for a prefix. Another operator or property gives nullopt, as
    // does an unreadable instant, and both end in the 400 below.
    auto since = f->rfind(prefix, 0) == 0 ? parse_instant(f->substr(prefix.size())) : std::nullopt;
    if (!since) return graph_error(res, 400, "BadRequest", "Invalid filter clause");
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const Json& m) { return instant_of(m.value("receivedDateTime", Json())) < since->seconds; }),
                items.end());
  }
  if (auto o = req.param("$orderby")) {
    if (*o != "receivedDateTime asc" && *o != "receivedDateTime desc" && *o != "receivedDateTime")
      return graph_error(res, 400, "BadRequest", "Invalid orderby clause");
    const bool desc = *o == "receivedDateTime desc";
    // Stable, so that mails with the same time keep their order from one page request to the next
    // and none is repeated or lost at a page border.
    std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
      const long x = instant_of(a.value("receivedDateTime", Json())), y = instant_of(b.value("receivedDateTime", Json()));
      return desc ? x > y : x < y;
    });
  }
  answer_page(req, res, items, "users('" + account + "')/mailFolders('inbox')/messages", 10);
}

void calendar_view(const Request& req, Response& res, const std::string& account) {
  auto start = parse_instant(req.param("startDateTime").value_or(""));
  auto end = parse_instant(req.param("endDateTime").value_or(""));
  if (!start || !end)
    return graph_error(res, 400, "ErrorInvalidParameter",
                       "This request requires a time window specified by the query string parameters StartDateTime and "
                       "EndDateTime.");
  std::vector<Json> items;
  // Picks the events that overlap the window, with both borders exclusive. For 10:00 to 12:00, an
  // event from 09:30 to 10:30 is in, while one ending at 10:00 or one starting at 12:00 is out.
  for (const auto& e : calendar[account])
    if (when_of(e.value("end", Json())) > start->seconds && when_of(e.value("start", Json())) < end->seconds)
      items.push_back(e);
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return when_of(a.value("start", Json())) < when_of(b.value("start", Json())); });
  answer_page(req, res, items, "users('" + account + "')/calendar/calendarView", 10);
}

void send_mail(const Request& req, Response& res, const std::string& account) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which is not
  // an object and so gets the 400 below.
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("message") || !body["message"].is_object())
    return graph_error(res, 400, "ErrorInvalidRequest", "Cannot read the request body.");
  const Json& m = body["message"];
  if (!m.contains("toRecipients") || !m["toRecipients"].is_array() || m["toRecipients"].empty())
    return graph_error(res, 400, "ErrorInvalidRecipients", "At least one recipient is not valid.");
  // Each recipient is checked before the mail is stored, so a refused mail does not show up in
  // what "sent" answers.
  for (const auto& r : m["toRecipients"])
    if (!r.is_object() || !r.contains("emailAddress") || !r["emailAddress"].is_object() ||
        !r["emailAddress"].value("address", Json()).is_string())
      return graph_error(res, 400, "ErrorInvalidRecipients", "At least one recipient is not valid.");
  sent.push_back({{"account", account}, {"body", body}});
  res.status = 202;
}

void handle(const Request& req, Response& res) {
  // The token comes before the route, so an unknown path without a valid token gets 401. After
  // that the order is path, method, scope: a wrong method is a 405 even when the scope is missing
  // too.
  auto claims = valid_token(req.bearer());
  if (!claims) {
    res.header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return graph_error(res, 401, "InvalidAuthenticationToken",
                       req.bearer().empty() ? "Access token is empty." : "Lifetime validation failed, the token is expired.");
  }
  const std::string account = claims->value("account", "");
  const auto denied = [&] { graph_error(res, 403, "ErrorAccessDenied", "Access is denied. Check credentials and try again."); };
  std::lock_guard lock(mu);
  const std::string& p = req.path;
  if (p == "/v1.0/me/sendMail") {
    if (req.method != "POST") return graph_error(res, 405, "Request_BadRequest", "Unsupported method.");
    if (!has_scope(*claims, {"Mail.Send"})) return denied();
    return send_mail(req, res, account);
  }
  if (p == "/v1.0/me/mailFolders/inbox/messages") {
    if (req.method != "GET") return graph_error(res, 405, "Request_BadRequest", "Unsupported method.");
    if (!has_scope(*claims, {"Mail.Read", "Mail.ReadBasic", "Mail.ReadWrite"})) return denied();
    return messages(req, res, account);
  }
  if (p == "/v1.0/me/calendar/calendarView") {
    if (req.method != "GET") return graph_error(res, 405, "Request_BadRequest", "Unsupported method.");
    if (!has_scope(*claims, {"Calendars.Read", "Calendars.ReadWrite"})) return denied();
    return calendar_view(req, res, account);
  }
  graph_error(res, 400, "BadRequest", "Resource not found for the segment '" + (req.segments.empty() ? "" : req.segments.back()) + "'.");
}

// Returns true when the route is known, also when it has answered with a refusal; false makes the
// HTTP layer answer 404.
bool control(const std::string& route, const Json& body, Response& res) {
  if (route == "sent") {
    std::lock_guard lock(mu);
    res.json(200, sent);
    return true;
  }
  if (route != "messages" && route != "events") return false;
  if (!refuse_unknown_fields(body, {"account", "items"}, res)) return true;
  if (!body.contains("account") || !body["account"].is_string()) return refuse_field("account", res), true;
  if (!body.contains("items") || !body["items"].is_array()) return refuse_field("items", res), true;
  // Checks the whole list before adding from it, so a bad item leaves the store unchanged.
  for (const auto& item : body["items"])
    if (!item.is_object()) return refuse_field("items", res), true;
  std::lock_guard lock(mu);
  auto& into = (route == "messages" ? inbox : calendar)[body["account"].get<std::string>()];
  for (const auto& item : body["items"]) into.push_back(item);
  // The count is the account's total after the call: 3 items added to 2 answer 5.
  res.json(200, {{"count", into.size()}});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kavio::testing::peers::peer_init();
  auto opts = options(argc, argv, "fake graph", {});
  // options accepts a missing --token-key, but without the key valid_token could not check the
  // tokens that each route here requires.
  if (opts["--token-key"].empty()) kavio::testing::peers::peer_refuse("fake graph: --token-key is required");
  Service s;
  s.name = "fake graph";
  s.handle = handle;
  s.control = control;
  s.error_body = error_for;
  s.reset = [] {
    std::lock_guard lock(mu);
    inbox.clear();
    calendar.clear();
    sent = Json::array();
  };
  run(std::move(s), opts);
}
