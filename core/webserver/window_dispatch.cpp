// Request dispatch of the window: the registry's rows in their order, with
// the redirects and static files between its first GET rows and the rest,
// and the handler of each row. A row without a handler is absent, so its
// path answers as unknown.

#include <filesystem>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>

#include "components/components.hpp"
#include "webserver/route_registry.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "webserver/pages.hpp"
#include "webserver/schema_version.hpp"
#include "webserver/static_files.hpp"
#include "voice/availability.hpp"
#include "webserver/window_server.hpp"

namespace kavio::webserver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Answers a request by trying a fixed sequence of sources and stopping at the first that takes it.
// A GET goes through the registry's early rows, the redirect table, the static files, the
// registry's other GET rows and the server's extra rows; a POST goes through the registry and the
// extra rows alone. Each step reports with a bool whether it has replied, and that result keeps a
// later step from sending a second reply; when none does, the request ends in a 404. The route
// tables are static data handed out as spans, null handlers included, so they have to be bound to
// handlers before a request can run through them.
struct Redirect {
  // Compared with the whole request path, so "/setup" matches and "/setup/" does not.
  const char* path;
  // Sent as the status, and also decides whether query parameters are carried over: only 308 rows
  // do that.
  int code;
  // For a 308 row with "surface=", carried parameters are appended with "&", so such a location
  // must already hold its "?" and must not end in a fragment.
  const char* location;
};

// Scanned from the top, first match wins, so a path should appear once. The two 302 rows end in a
// fragment; text appended after the "#" would become part of the fragment and not of the query,
// which is why carrying is tied to code 308.
const Redirect REDIRECTS[] = {
    {"/field", 308, "/"},
    {"/context", 308, "/"},
    {"/dayline", 308, "/?surface=calendar"},
    {"/workspace", 308, "/?surface=workspace"},
    {"/settings", 308, "/?surface=settings"},
    {"/inside", 308, "/?surface=inside"},
    {"/mind", 308, "/?surface=mind"},
    {"/sessions", 308, "/?surface=sessions"},
    {"/interview", 308, "/?surface=interview"},
    {"/state", 308, "/?surface=state"},
    {"/review", 308, "/?surface=review"},
    {"/intray", 308, "/?surface=intray"},
    {"/setup", 302, "/?surface=settings#sources"},
    {"/companion", 302, "/?surface=settings#phone-section"},
};

// Query names that survive a redirect to a surface; other names are dropped. A new deep-link
// parameter has to be added here, or it is lost when one of the old paths is opened with it.
const char* const CARRIED_KEYS[] = {"qid", "ref", "focus", "setup", "section"};

// Returns false without touching the exchange when no row matches, so the dispatcher can go on to
// static files and later rows. On a match the reply is complete when it returns true.
bool redirect(Exchange& ex) {
  const Request& req = ex.request();
  for (const auto& r : REDIRECTS) {
    if (req.path != r.path) continue;
    std::string location = r.location;
    // Both tests are needed. The rows that lead to plain "/" have no "?" to extend, so "&ref=a"
    // there would become part of the path, and the 302 rows have a fragment at the end.
    if (r.code == 308 && location.find("surface=") != std::string::npos) {
      const auto params = parse_query(req.query);
      // Distinct carried names in the order they first appear in the request. The pairs ref=a,
      // x=1, qid=2, ref=b give ref, qid: x is not carried and the second ref is already listed.
      std::vector<std::string> order;
      for (const auto& [k, v] : params) {
        bool carried = false;
        for (const char* c : CARRIED_KEYS) carried = carried || k == c;
        if (carried && std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);
      }
      // Collects the values grouped by name, keeping repeats. With the names ref, qid from the
      // example, kept becomes ref=a, ref=b, qid=2, so a repeated parameter keeps its values and
      // their relative order.
      std::vector<std::pair<std::string, std::string>> kept;
      for (const auto& name : order) {
        for (const auto& [k, v] : params) {
          if (k == name) kept.emplace_back(k, v);
        }
      }
      // The example on "/inside" ends as "/?surface=inside&ref=a&ref=b&qid=2". With nothing kept
      // the location stays as the table has it, without a trailing "&".
      if (!kept.empty()) location += "&" + form_encode(kept);
    }
    // A browser may store a 308 by default and then skip the server on later visits; no-store
    // prevents that, so a changed table row takes effect at once. The explicit zero length tells
    // the client that no body follows.
    ex.send_ordered(r.code, {{"Location", location}, {"Content-Length", "0"}, {"Cache-Control", "no-store"}}, "");
    return true;
  }
  return false;
}

// True for an empty string, so callers that need content must check for it separately.
bool all_ascii(std::string_view s) {
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and the comparison below would not catch them.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Exchanges the token in the query for a session cookie and returns the start page in the same
// reply, without a redirect. When the server has no token, each request here is refused with 401.
void get_auth(WindowServer& server, Exchange& ex) {
  std::string supplied;
  // The first "token" parameter decides; later ones are ignored. Without one, supplied stays empty
  // and goes through the same check as a given value.
  for (const auto& [k, v] : parse_query(ex.request().query)) {
    if (k == "token") {
      supplied = v;
      break;
    }
  }
  const auto& token = server.token();
  // The order counts: the test for a missing token must come first because the last test
  // dereferences it. The comparison runs in constant time so that the reply time does not tell how
  // much of a guess was right.
  if (!token || !all_ascii(supplied) || !util::constant_time_equal(supplied, *token)) {
    ex.deny(401, "bad token");
    return;
  }
  std::string body;
  std::string type = "text/html; charset=utf-8";
  // A start page that cannot be read does not fail the sign-in: the reply is still 200 with the
  // cookie, an empty body and the HTML type set above.
  if (auto page = read_static(server.webui_dir(), "/")) {
    body = std::move(page->first);
    type = page->second;
  }
  // HttpOnly keeps page scripts from reading the token, Path=/ makes the browser send the cookie
  // for the whole site, and with no expiry given it lasts for the browser session. The reply
  // carries the token, so no-store keeps it out of caches. The length is taken from body after the
  // page has been moved into it.
  ex.send_ordered(200,
                  {{"Content-Type", type},
                   {"Set-Cookie", std::string(SESSION_COOKIE) + "=" + *token + "; HttpOnly; SameSite=Lax; Path=/"},
                   {"Content-Length", std::to_string(body.size())},
                   {"Cache-Control", "no-store"},
                   {"Content-Security-Policy", CONTENT_SECURITY_POLICY}},
                  body);
}

// Identifies the running core and, on request, proves that it holds the launch token. The body is
// cached, but the proof is computed per request because it depends on the caller's nonce.
void get_product(WindowServer& server, Exchange& ex) {
  // Read on each request, since it is the key of the cached text below; a schema change while the
  // process runs is noticed on the next call.
  const int version = server.store_probe().schema_version();
  // Asked on every start and by every probe: the text is made once per
  // schema version on each worker.
  thread_local std::optional<std::pair<int, std::string>> made;
  // Rebuilds on a thread's first call and whenever the version differs: a thread that cached
  // version 7 and now reads 8 replaces its text. Each thread has its own copy, so no lock is
  // needed. The other fields are not part of the key and must stay constant while the process
  // runs.
  if (!made || made->first != version) {
    ordered_json body = ordered_json::object();
    body["product"] = "kavio-core";
    body["api_version"] = components::CORE_API_VERSION;
    body["core_version"] = components::CORE_VERSION();
    body["schema_version"] = version;
    made.emplace(version, util::readable_json(body));
  }
  // A client that holds the launch token can check that we hold it too
  // before handing it over: the answer is bound to its fresh nonce.
  Headers extra;
  // The nonce is optional. If it is absent or fails a check below, the reply still goes out as
  // 200, just without the proof header, so a client must treat a missing header as "not proven".
  const auto nonce = ex.request().header("X-Kavio-Nonce");
  const auto& token = server.token();
  // Accepts 16 to 256 bytes, both ends included, so 15 or 257 bytes give no proof. The presence
  // tests stand before the dereferences. An empty token is excluded because a digest made with an
  // empty key could be computed by anyone and would prove nothing.
  if (nonce && token && !token->empty() && nonce->size() >= 16 && nonce->size() <= 256 && all_ascii(*nonce))
    extra.emplace_back("X-Kavio-Proof", util::hmac_sha256_hex(*token, *nonce));
  // The client computes the same HMAC from its own token and nonce and compares; the token itself
  // does not appear in the reply.
  ex.send(200, made->second, "application/json", extra);
}

// Reports the store's state in the body instead of failing the request, so a caller has to read
// "ok" and "db" to learn of a broken database.
void get_health(WindowServer& server, Exchange& ex) {
  std::string db_state = "ok";
  try {
    // Opening a connection alone might not show that a transaction can start, so one is begun and
    // rolled back at once, leaving no change behind. An exception from any of these three calls
    // gives "unavailable".
    store::Db db = server.con();
    db.begin_immediate();
    db.rollback();
  } catch (const std::exception&) {
    db_state = "unavailable";
  }
  ordered_json body = ordered_json::object();
  // Depends on the database alone; missing voice halves do not make the health check negative.
  body["ok"] = db_state == "ok";
  body["db"] = db_state;
  // Which voice halves this machine can run; a failing check goes to the dispatcher.
  const ordered_json avail = voice::availability();
  // A key that is absent from the availability object is reported as false. The call is outside
  // the try block above, so a voice failure is not mistaken for a database failure.
  body["voice"] = ordered_json::object({{"tts", avail.value("tts", false)}, {"stt", avail.value("stt", false)}});
  ex.json(body);
}


// The window's route table, each row with its handler. Order matters only
// where two rows could match one request; it is kept as the table gives it
// all the same, so the list reads like the table and the dispatcher walks it
// top to bottom. A row listed with nullptr is served by the handler its
// concern registers (http/routes.hpp).
constexpr ListedRow WINDOW_ROUTE_ROWS[] = {
    {"GET", "/api/companion/", RouteMatch::Prefix, nullptr},
    {"GET", "/auth", RouteMatch::Path, get_auth},
    {"GET", "/api/living/scene", RouteMatch::Path, nullptr},
    {"GET", "/api/living/permissions", RouteMatch::Path, nullptr},
    {"GET", "/api/living/duties", RouteMatch::Path, nullptr},
    {"GET", "/api/living/activity", RouteMatch::Path, nullptr},
    {"GET", "/api/living/activity/call", RouteMatch::Path, nullptr},
    {"GET", "/api/window", RouteMatch::Target, nullptr},
    {"GET", "/api/health", RouteMatch::Target, get_health},
    {"GET", "/api/product", RouteMatch::Target, get_product},
    {"GET", "/api/capabilities", RouteMatch::Target, nullptr},
    {"GET", "/api/state", RouteMatch::Target, nullptr},
    {"GET", "/api/stage", RouteMatch::Target, nullptr},
    {"GET", "/api/stage/stream", RouteMatch::Path, nullptr},
    {"GET", "/api/connections", RouteMatch::Target, nullptr},
    {"GET", "/api/modules/<id>/connections", RouteMatch::ModulesConnections, nullptr},
    {"GET", "/api/modules", RouteMatch::Path, nullptr},
    {"GET", "/api/model-activity", RouteMatch::Target, nullptr},
    {"GET", "/api/chat/interactions", RouteMatch::Path, nullptr},
    {"GET", "/api/chat/operator/pending", RouteMatch::Target, nullptr},
    {"GET", "/api/chat/operator", RouteMatch::Path, nullptr},
    {"GET", "/api/brains", RouteMatch::Target, nullptr},
    {"GET", "/api/settings", RouteMatch::Target, nullptr},
    {"GET", "/api/settings/plan-calendars", RouteMatch::Target, nullptr},
    {"GET", "/api/settings/modules", RouteMatch::Target, nullptr},
    {"GET", "/api/system-map", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/google-calendar/status", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/links", RouteMatch::Target, nullptr},
    {"GET", "/api/voice/status", RouteMatch::Target, nullptr},
    {"GET", "/api/voice/activity", RouteMatch::Target, nullptr},
    {"GET", "/api/voice/fillers", RouteMatch::Target, nullptr},
    {"GET", "/api/chat/outbound", RouteMatch::Target, nullptr},
    {"GET", "/api/chat/bridges", RouteMatch::Target, nullptr},
    {"GET", "/api/preferences", RouteMatch::Target, nullptr},
    {"GET", "/api/user-insights", RouteMatch::Target, nullptr},
    {"GET", "/api/arrival-progress", RouteMatch::Target, nullptr},
    {"GET", "/api/activity", RouteMatch::Target, nullptr},
    {"GET", "/api/first-scan", RouteMatch::Path, nullptr},
    {"GET", "/api/onboarding/status", RouteMatch::Target, nullptr},
    {"GET", "/api/onboarding/welcome", RouteMatch::Target, nullptr},
    {"GET", "/api/onboarding/first-help", RouteMatch::Target, nullptr},
    {"GET", "/api/onboarding/timezone", RouteMatch::Target, nullptr},
    {"GET", "/api/guided-sessions", RouteMatch::Target, nullptr},
    {"GET", "/api/guided-sessions/session", RouteMatch::Path, nullptr},
    {"GET", "/api/setup/status", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/private-ai", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/info", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/whatsapp/status", RouteMatch::Target, nullptr},
    {"GET", "/api/accounts", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/whatsapp-sender/status", RouteMatch::Target, nullptr},
    {"GET", "/api/agency", RouteMatch::Target, nullptr},
    {"GET", "/api/responsibilities", RouteMatch::Target, nullptr},
    {"GET", "/api/drafts", RouteMatch::Target, nullptr},
    {"GET", "/api/inbox", RouteMatch::Target, nullptr},
    {"GET", "/api/mind/names", RouteMatch::Target, nullptr},
    {"GET", "/api/review/pending", RouteMatch::Target, nullptr},
    {"GET", "/api/intake/pending", RouteMatch::Target, nullptr},
    {"GET", "/api/interview/pending", RouteMatch::Path, nullptr},
    {"GET", "/api/interview/progress", RouteMatch::Target, nullptr},
    {"GET", "/api/interview/spotlight", RouteMatch::Target, nullptr},
    {"GET", "/api/mind", RouteMatch::Target, nullptr},
    {"GET", "/api/mind/relationship-evidence", RouteMatch::Path, nullptr},
    {"GET", "/api/chat/history", RouteMatch::Path, nullptr},
    {"GET", "/api/agenda", RouteMatch::Target, nullptr},
    {"GET", "/api/horizon", RouteMatch::Path, nullptr},
    {"GET", "/api/graph/lookups", RouteMatch::Path, nullptr},
    {"GET", "/api/calendar/edit", RouteMatch::Path, nullptr},
    {"GET", "/api/intake/files", RouteMatch::Path, nullptr},
    {"GET", "/api/corpus/file", RouteMatch::Path, nullptr},
    {"GET", "/api/inside/items", RouteMatch::Path, nullptr},
    {"GET", "/api/inside/item", RouteMatch::Path, nullptr},
    {"GET", "/api/inside/held", RouteMatch::Path, nullptr},
    {"GET", "/api/graph/node", RouteMatch::Path, nullptr},
    {"GET", "/api/graph/search", RouteMatch::Path, nullptr},
    {"GET", "/api/graph/map", RouteMatch::Path, nullptr},
    {"GET", "/api/day", RouteMatch::Target, nullptr},
    {"GET", "/api/calendar/week", RouteMatch::Path, nullptr},
    {"GET", "/api/calendar/view", RouteMatch::Path, nullptr},
    {"GET", "/api/states/series", RouteMatch::Path, nullptr},
    {"GET", "/api/states/derived", RouteMatch::Path, nullptr},
    {"GET", "/api/day.tomorrow.work", RouteMatch::Target, nullptr},
    {"GET", "/api/day/work", RouteMatch::Target, nullptr},
    {"GET", "/api/threads", RouteMatch::Path, nullptr},
    {"GET", "/api/threads/detail", RouteMatch::Path, nullptr},
    {"GET", "/api/threads/files/", RouteMatch::Prefix, nullptr},
    {"GET", "/api/day/work/linked", RouteMatch::Path, nullptr},
    {"GET", "/api/agenda/removals", RouteMatch::Path, nullptr},
    {"GET", "/api/context", RouteMatch::Path, nullptr},
    {"GET", "/api/context/evidence", RouteMatch::Path, nullptr},
    {"POST", "/api/context/analyse", RouteMatch::Target, nullptr},
    {"POST", "/api/companion/", RouteMatch::Prefix, nullptr},
    {"POST", "/api/inside/held/retry", RouteMatch::Target, nullptr},
    {"POST", "/api/chat", RouteMatch::Target, nullptr},
    {"POST", "/api/chat/interactions", RouteMatch::Target, nullptr},
    {"POST", "/api/chat/operator/pending", RouteMatch::Target, nullptr},
    {"POST", "/api/chat/operator/ack", RouteMatch::Target, nullptr},
    {"POST", "/api/chat/protected-memory", RouteMatch::Target, nullptr},
    {"POST", "/api/chat/cancel", RouteMatch::Target, nullptr},
    {"POST", "/api/chat/outbound", RouteMatch::Target, nullptr},
    {"POST", "/api/chat/bridge", RouteMatch::Target, nullptr},
    {"POST", "/api/living/duties", RouteMatch::Target, nullptr},
    {"POST", "/api/states/check", RouteMatch::Target, nullptr},
    {"POST", "/api/settings", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/test-notification", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/model/models", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/model/test", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/model", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/modules", RouteMatch::Target, nullptr},
    {"POST", "/api/speak", RouteMatch::Target, nullptr},
    {"POST", "/api/verbalize", RouteMatch::Target, nullptr},
    {"POST", "/api/transcribe", RouteMatch::Target, nullptr},
    {"POST", "/api/voice/pack/retry", RouteMatch::Target, nullptr},
    {"POST", "/api/voice/warm", RouteMatch::Target, nullptr},
    {"POST", "/api/voice/claim", RouteMatch::Target, nullptr},
    {"POST", "/api/onboarding/timezone", RouteMatch::Target, nullptr},
    {"POST", "/api/onboarding/welcome", RouteMatch::Target, nullptr},
    {"POST", "/api/onboarding/first-help", RouteMatch::Target, nullptr},
    {"POST", "/api/onboarding/demo", RouteMatch::Target, nullptr},
    {"POST", "/api/onboarding/demo/leave", RouteMatch::Target, nullptr},
    {"POST", "/api/guided-sessions/answer", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/keychain", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/private-ai/retry", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/phone-key", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/calendars", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/sync-calendar", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/mail/test", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/mail/save", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/smtp/test", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/smtp/save", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/google-calendar/connect", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/google-calendar/client", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/signal/status", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/signal/link", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/signal/cancel", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/plan-calendar/create", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/google-calendar/open", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/open", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/whatsapp/pair", RouteMatch::Target, nullptr},
    {"POST", "/api/accounts", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/whatsapp-sender/enable", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/whatsapp-sender/pair", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/whatsapp-sender/select", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/whatsapp-sender/cancel", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/whatsapp/session", RouteMatch::Target, nullptr},
    {"POST", "/api/agency/decide", RouteMatch::Target, nullptr},
    {"POST", "/api/agency/grant", RouteMatch::Target, nullptr},
    {"POST", "/api/connections/add", RouteMatch::Target, nullptr},
    {"POST", "/api/preferences", RouteMatch::Target, nullptr},
    {"POST", "/api/modules", RouteMatch::Target, nullptr},
    {"POST", "/api/responsibilities/observe", RouteMatch::Target, nullptr},
    {"POST", "/api/threads/update", RouteMatch::Target, nullptr},
    {"POST", "/api/threads/instruct", RouteMatch::Target, nullptr},
    {"POST", "/api/threads/inputs", RouteMatch::Path, nullptr},
    {"POST", "/api/threads/inputs/remove", RouteMatch::Path, nullptr},
    {"POST", "/api/threads/files", RouteMatch::Path, nullptr},
    {"POST", "/api/responsibilities/reply/decide", RouteMatch::Target, nullptr},
    {"POST", "/api/responsibilities/reply", RouteMatch::Target, nullptr},
    {"POST", "/api/connections", RouteMatch::Target, nullptr},
    {"POST", "/api/drafts/decide", RouteMatch::Target, nullptr},
    {"POST", "/api/inbox/answer", RouteMatch::Target, nullptr},
    {"POST", "/api/inbox/withdraw", RouteMatch::Target, nullptr},
    {"POST", "/api/review/decide", RouteMatch::Target, nullptr},
    {"POST", "/api/intake/decide", RouteMatch::Target, nullptr},
    {"POST", "/api/interview/answer", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/names", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/identity/confirm", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/identity/reject", RouteMatch::Target, nullptr},
    {"POST", "/api/arrival-profile/decide", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/correct", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/confirm", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/graph/correct", RouteMatch::Target, nullptr},
    {"POST", "/api/graph/correct", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/graph/confirm", RouteMatch::Target, nullptr},
    {"POST", "/api/graph/confirm", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/graph/reject", RouteMatch::Target, nullptr},
    {"POST", "/api/graph/reject", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/relationship/decide", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/relationship/role", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/remove", RouteMatch::Target, nullptr},
    {"POST", "/api/calendar/edit", RouteMatch::Target, nullptr},
    {"POST", "/api/calendar/refresh", RouteMatch::Target, nullptr},
    {"POST", "/api/intake/files", RouteMatch::Target, nullptr},
    {"POST", "/api/intake/note", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/removal-feedback", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/removal-withdraw", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/create", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/accept", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/observe", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/add", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/replan", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/recover", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/undo", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/event-role", RouteMatch::Target, nullptr},
    {"POST", "/api/day/review", RouteMatch::Target, nullptr},
    {"POST", "/api/day/accept", RouteMatch::Target, nullptr},
    {"POST", "/api/day/decline", RouteMatch::Target, nullptr},
    {"POST", "/api/day/tomorrow/retry", RouteMatch::Target, nullptr},
    {"POST", "/api/refresh", RouteMatch::Target, nullptr},
};

// Asked by the window's pages though the table has no row for them: the
// owner's capability recheck and the graph tidy proposals.
constexpr ListedRow WINDOW_EXTRA_ROUTE_ROWS[] = {
    {"GET", "/api/capabilities?recheck=1", RouteMatch::Target, nullptr},
    {"GET", "/api/graph/tidy", RouteMatch::Target, nullptr},
    {"POST", "/api/graph/tidy/decide", RouteMatch::Target, nullptr},
};

// Walks a plain list in order and runs the first match. The handler is called without a null test,
// so the list must hold bound rows only. True means that a handler ran, not that it succeeded: an
// error reply also ends the search, and an exception passes through to the caller.
bool run_rows(const std::vector<Route>& rows, WindowServer& server, Exchange& ex) {
  for (const auto& r : rows) {
    if (route_matches(r.match, r.path, ex.request())) {
      r.handler(server, ex);
      return true;
    }
  }
  return false;
}

// Companion to run_rows for a lookup the registry has already done: a null row means no match and
// returns false, which lets the dispatchers chain the two kinds of search in the same way.
bool run_row(const BoundRoute* row, WindowServer& server, Exchange& ex) {
  if (!row) return false;
  row->handler(server, ex);
  return true;
}

}  // namespace

// Uses the same table as the redirect itself, so the two cannot disagree about a path. Expects the
// path without its query: "/inside" is true, "/inside?ref=a" is false.
bool is_redirect_path(const std::string& path) {
  for (const auto& r : REDIRECTS) {
    if (path == r.path) return true;
  }
  return false;
}

// The span points at an array with static storage, so it stays valid after the call and needs no
// copy. Rows with a null handler are included; a caller must supply their handlers or leave them
// out before running them.
std::span<const ListedRow> LISTED_ROUTE_ROWS() { return WINDOW_ROUTE_ROWS; }
// Kept apart from the main list so that a reader of the table can tell the extra rows from the
// listed ones. The same rule on null handlers applies.
std::span<const ListedRow> LISTED_EXTRA_ROWS() { return WINDOW_EXTRA_ROUTE_ROWS; }

// The order of the steps sets the precedence when several could answer one path. Each step returns
// as soon as it has replied, so a step added here must do the same or a second reply would follow.
void dispatch_get(WindowServer& server, Exchange& ex) {
  const Request& req = ex.request();
  const RouteRegistry& routes = server.routes();
  // These rows come ahead of redirects and files, so neither can take over a path that one of them
  // matches.
  if (run_row(routes.find_get_before_static(req), server, ex)) return;
  // Runs before the file lookup, so an old page path is redirected even if a static entry exists
  // under the same path. POST has no such step.
  if (redirect(ex)) return;
  // The iterator is compared with end() from a separate call, so STATIC() has to return the same
  // container each time. With no web UI directory set, the file step is skipped entirely and the
  // request goes on to the remaining rows.
  if (auto it = STATIC().find(req.path); it != STATIC().end() && !server.webui_dir().empty()) {
    // Read from disk on every request; a missing file counts as no entry.
    // Pages carry their security policy.
    if (it->second.content_type == "text/html; charset=utf-8") {
      // Chosen by an exact match on the content type, charset included; an HTML entry listed with
      // any other spelling would go out through send_file instead. On false the search goes on
      // below, which relies on false meaning that nothing has been sent yet.
      if (send_page(ex, server.webui_dir(), req.path)) return;
    } else if (ex.send_file(200, (fs::path(server.webui_dir()) / it->second.file).string(),
                            it->second.content_type)) {
      return;
    }
  }
  // Also reached when a static entry exists but its file could not be sent, so such a path can
  // still be answered by a row and otherwise ends in the 404.
  if (run_row(routes.find_get(req), server, ex)) return;
  // Comes after the registry, so when a registry row and an extra row match the same request, the
  // registry row wins.
  if (run_rows(server.extra_get_routes(), server, ex)) return;
  ex.deny(404, "not found");
}

// Has no redirect or file step: a POST to "/settings", for example, is not forwarded to the
// settings surface and gets the 404 unless a row matches it.
void dispatch_post(WindowServer& server, Exchange& ex) {
  if (run_row(server.routes().find_post(ex.request()), server, ex)) return;
  // Tried only after the registry finds nothing, the same precedence as for GET.
  if (run_rows(server.extra_post_routes(), server, ex)) return;
  // Unknown POST: the unread body is drained within the JSON cap or the
  // connection is closed by the frame.
  ex.deny(404, "not found");
}

}  // namespace kavio::webserver
