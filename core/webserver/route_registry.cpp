// The window's route table. Order matters only where two rows could match
// one request; it is kept as the table gives it all the same, so the list
// reads like the table and the dispatcher walks it top to bottom.
#include "webserver/route_registry.hpp"

namespace kavio::webserver {

namespace {

constexpr RouteRow WINDOW_ROUTE_ROWS[] = {
    {"GET", "/api/companion/", RouteMatch::Prefix},
    {"GET", "/auth", RouteMatch::Path},
    {"GET", "/api/living/scene", RouteMatch::Path},
    {"GET", "/api/living/permissions", RouteMatch::Path},
    {"GET", "/api/living/duties", RouteMatch::Path},
    {"GET", "/api/living/activity", RouteMatch::Path},
    {"GET", "/api/living/activity/call", RouteMatch::Path},
    {"GET", "/api/window", RouteMatch::Target},
    {"GET", "/api/health", RouteMatch::Target},
    {"GET", "/api/product", RouteMatch::Target},
    {"GET", "/api/capabilities", RouteMatch::Target},
    {"GET", "/api/state", RouteMatch::Target},
    {"GET", "/api/stage", RouteMatch::Target},
    {"GET", "/api/stage/stream", RouteMatch::Path},
    {"GET", "/api/connections", RouteMatch::Target},
    {"GET", "/api/modules/<id>/connections", RouteMatch::ModulesConnections},
    {"GET", "/api/modules", RouteMatch::Path},
    {"GET", "/api/model-activity", RouteMatch::Target},
    {"GET", "/api/chat/interactions", RouteMatch::Path},
    {"GET", "/api/chat/operator/pending", RouteMatch::Target},
    {"GET", "/api/chat/operator", RouteMatch::Path},
    {"GET", "/api/brains", RouteMatch::Target},
    {"GET", "/api/settings", RouteMatch::Target},
    {"GET", "/api/settings/plan-calendars", RouteMatch::Target},
    {"GET", "/api/settings/modules", RouteMatch::Target},
    {"GET", "/api/system-map", RouteMatch::Target},
    {"GET", "/api/setup/google-calendar/status", RouteMatch::Target},
    {"GET", "/api/setup/links", RouteMatch::Target},
    {"GET", "/api/voice/status", RouteMatch::Target},
    {"GET", "/api/voice/activity", RouteMatch::Target},
    {"GET", "/api/voice/fillers", RouteMatch::Target},
    {"GET", "/api/chat/outbound", RouteMatch::Target},
    {"GET", "/api/chat/bridges", RouteMatch::Target},
    {"GET", "/api/preferences", RouteMatch::Target},
    {"GET", "/api/user-insights", RouteMatch::Target},
    {"GET", "/api/arrival-progress", RouteMatch::Target},
    {"GET", "/api/activity", RouteMatch::Target},
    {"GET", "/api/first-scan", RouteMatch::Path},
    {"GET", "/api/onboarding/status", RouteMatch::Target},
    {"GET", "/api/onboarding/welcome", RouteMatch::Target},
    {"GET", "/api/onboarding/first-help", RouteMatch::Target},
    {"GET", "/api/onboarding/timezone", RouteMatch::Target},
    {"GET", "/api/guided-sessions", RouteMatch::Target},
    {"GET", "/api/guided-sessions/session", RouteMatch::Path},
    {"GET", "/api/setup/status", RouteMatch::Target},
    {"GET", "/api/setup/private-ai", RouteMatch::Target},
    {"GET", "/api/setup/info", RouteMatch::Target},
    {"GET", "/api/setup/whatsapp/status", RouteMatch::Target},
    {"GET", "/api/accounts", RouteMatch::Target},
    {"GET", "/api/setup/whatsapp-sender/status", RouteMatch::Target},
    {"GET", "/api/agency", RouteMatch::Target},
    {"GET", "/api/responsibilities", RouteMatch::Target},
    {"GET", "/api/drafts", RouteMatch::Target},
    {"GET", "/api/inbox", RouteMatch::Target},
    {"GET", "/api/mind/names", RouteMatch::Target},
    {"GET", "/api/review/pending", RouteMatch::Target},
    {"GET", "/api/intake/pending", RouteMatch::Target},
    {"GET", "/api/interview/pending", RouteMatch::Path},
    {"GET", "/api/interview/progress", RouteMatch::Target},
    {"GET", "/api/interview/spotlight", RouteMatch::Target},
    {"GET", "/api/mind", RouteMatch::Target},
    {"GET", "/api/mind/relationship-evidence", RouteMatch::Path},
    {"GET", "/api/chat/history", RouteMatch::Path},
    {"GET", "/api/agenda", RouteMatch::Target},
    {"GET", "/api/horizon", RouteMatch::Path},
    {"GET", "/api/graph/lookups", RouteMatch::Path},
    {"GET", "/api/calendar/edit", RouteMatch::Path},
    {"GET", "/api/intake/files", RouteMatch::Path},
    {"GET", "/api/corpus/file", RouteMatch::Path},
    {"GET", "/api/inside/items", RouteMatch::Path},
    {"GET", "/api/inside/item", RouteMatch::Path},
    {"GET", "/api/graph/node", RouteMatch::Path},
    {"GET", "/api/graph/search", RouteMatch::Path},
    {"GET", "/api/graph/map", RouteMatch::Path},
    {"GET", "/api/day", RouteMatch::Target},
    {"GET", "/api/calendar/week", RouteMatch::Path},
    {"GET", "/api/calendar/view", RouteMatch::Path},
    {"GET", "/api/states/series", RouteMatch::Path},
    {"GET", "/api/states/derived", RouteMatch::Path},
    {"GET", "/api/day.tomorrow.work", RouteMatch::Target},
    {"GET", "/api/day/work", RouteMatch::Target},
    {"GET", "/api/threads", RouteMatch::Path},
    {"GET", "/api/threads/detail", RouteMatch::Path},
    {"GET", "/api/threads/files/", RouteMatch::Prefix},
    {"GET", "/api/day/work/linked", RouteMatch::Path},
    {"GET", "/api/agenda/removals", RouteMatch::Path},
    {"GET", "/api/context", RouteMatch::Path},
    {"GET", "/api/context/evidence", RouteMatch::Path},
    {"POST", "/api/context/analyse", RouteMatch::Target},
    {"POST", "/api/companion/", RouteMatch::Prefix},
    {"POST", "/api/chat", RouteMatch::Target},
    {"POST", "/api/chat/interactions", RouteMatch::Target},
    {"POST", "/api/chat/operator/pending", RouteMatch::Target},
    {"POST", "/api/chat/operator/ack", RouteMatch::Target},
    {"POST", "/api/chat/protected-memory", RouteMatch::Target},
    {"POST", "/api/chat/cancel", RouteMatch::Target},
    {"POST", "/api/chat/outbound", RouteMatch::Target},
    {"POST", "/api/chat/bridge", RouteMatch::Target},
    {"POST", "/api/living/duties", RouteMatch::Target},
    {"POST", "/api/states/check", RouteMatch::Target},
    {"POST", "/api/settings", RouteMatch::Target},
    {"POST", "/api/settings/test-notification", RouteMatch::Target},
    {"POST", "/api/settings/model/models", RouteMatch::Target},
    {"POST", "/api/settings/model/test", RouteMatch::Target},
    {"POST", "/api/settings/model", RouteMatch::Target},
    {"POST", "/api/settings/modules", RouteMatch::Target},
    {"POST", "/api/speak", RouteMatch::Target},
    {"POST", "/api/verbalize", RouteMatch::Target},
    {"POST", "/api/transcribe", RouteMatch::Target},
    {"POST", "/api/voice/pack/retry", RouteMatch::Target},
    {"POST", "/api/voice/warm", RouteMatch::Target},
    {"POST", "/api/voice/claim", RouteMatch::Target},
    {"POST", "/api/onboarding/timezone", RouteMatch::Target},
    {"POST", "/api/onboarding/welcome", RouteMatch::Target},
    {"POST", "/api/onboarding/first-help", RouteMatch::Target},
    {"POST", "/api/onboarding/demo", RouteMatch::Target},
    {"POST", "/api/onboarding/demo/leave", RouteMatch::Target},
    {"POST", "/api/guided-sessions/answer", RouteMatch::Target},
    {"POST", "/api/setup/keychain", RouteMatch::Target},
    {"POST", "/api/setup/private-ai/retry", RouteMatch::Target},
    {"POST", "/api/setup/phone-key", RouteMatch::Target},
    {"POST", "/api/setup/calendars", RouteMatch::Target},
    {"POST", "/api/setup/sync-calendar", RouteMatch::Target},
    {"POST", "/api/setup/mail/test", RouteMatch::Target},
    {"POST", "/api/setup/mail/save", RouteMatch::Target},
    {"POST", "/api/setup/smtp/test", RouteMatch::Target},
    {"POST", "/api/setup/smtp/save", RouteMatch::Target},
    {"POST", "/api/setup/google-calendar/connect", RouteMatch::Target},
    {"POST", "/api/settings/plan-calendar/create", RouteMatch::Target},
    {"POST", "/api/setup/google-calendar/open", RouteMatch::Target},
    {"POST", "/api/setup/open", RouteMatch::Target},
    {"POST", "/api/setup/whatsapp/pair", RouteMatch::Target},
    {"POST", "/api/accounts", RouteMatch::Target},
    {"POST", "/api/setup/whatsapp-sender/enable", RouteMatch::Target},
    {"POST", "/api/setup/whatsapp-sender/pair", RouteMatch::Target},
    {"POST", "/api/setup/whatsapp-sender/select", RouteMatch::Target},
    {"POST", "/api/setup/whatsapp-sender/cancel", RouteMatch::Target},
    {"POST", "/api/setup/whatsapp/session", RouteMatch::Target},
    {"POST", "/api/agency/decide", RouteMatch::Target},
    {"POST", "/api/agency/grant", RouteMatch::Target},
    {"POST", "/api/connections/add", RouteMatch::Target},
    {"POST", "/api/preferences", RouteMatch::Target},
    {"POST", "/api/modules", RouteMatch::Target},
    {"POST", "/api/responsibilities/observe", RouteMatch::Target},
    {"POST", "/api/threads/update", RouteMatch::Target},
    {"POST", "/api/threads/instruct", RouteMatch::Target},
    {"POST", "/api/threads/inputs", RouteMatch::Path},
    {"POST", "/api/threads/inputs/remove", RouteMatch::Path},
    {"POST", "/api/threads/files", RouteMatch::Path},
    {"POST", "/api/responsibilities/reply/decide", RouteMatch::Target},
    {"POST", "/api/responsibilities/reply", RouteMatch::Target},
    {"POST", "/api/connections", RouteMatch::Target},
    {"POST", "/api/drafts/decide", RouteMatch::Target},
    {"POST", "/api/inbox/answer", RouteMatch::Target},
    {"POST", "/api/inbox/withdraw", RouteMatch::Target},
    {"POST", "/api/review/decide", RouteMatch::Target},
    {"POST", "/api/intake/decide", RouteMatch::Target},
    {"POST", "/api/interview/answer", RouteMatch::Target},
    {"POST", "/api/mind/names", RouteMatch::Target},
    {"POST", "/api/mind/identity/confirm", RouteMatch::Target},
    {"POST", "/api/mind/identity/reject", RouteMatch::Target},
    {"POST", "/api/arrival-profile/decide", RouteMatch::Target},
    {"POST", "/api/mind/correct", RouteMatch::Target},
    {"POST", "/api/mind/confirm", RouteMatch::Target},
    {"POST", "/api/mind/graph/correct", RouteMatch::Target},
    {"POST", "/api/graph/correct", RouteMatch::Target},
    {"POST", "/api/mind/graph/confirm", RouteMatch::Target},
    {"POST", "/api/graph/confirm", RouteMatch::Target},
    {"POST", "/api/mind/graph/reject", RouteMatch::Target},
    {"POST", "/api/graph/reject", RouteMatch::Target},
    {"POST", "/api/mind/relationship/decide", RouteMatch::Target},
    {"POST", "/api/mind/relationship/role", RouteMatch::Target},
    {"POST", "/api/agenda/remove", RouteMatch::Target},
    {"POST", "/api/calendar/edit", RouteMatch::Target},
    {"POST", "/api/calendar/refresh", RouteMatch::Target},
    {"POST", "/api/intake/files", RouteMatch::Target},
    {"POST", "/api/intake/note", RouteMatch::Target},
    {"POST", "/api/agenda/removal-feedback", RouteMatch::Target},
    {"POST", "/api/agenda/removal-withdraw", RouteMatch::Target},
    {"POST", "/api/agenda/create", RouteMatch::Target},
    {"POST", "/api/agenda/accept", RouteMatch::Target},
    {"POST", "/api/agenda/observe", RouteMatch::Target},
    {"POST", "/api/agenda/add", RouteMatch::Target},
    {"POST", "/api/agenda/replan", RouteMatch::Target},
    {"POST", "/api/agenda/recover", RouteMatch::Target},
    {"POST", "/api/agenda/undo", RouteMatch::Target},
    {"POST", "/api/agenda/event-role", RouteMatch::Target},
    {"POST", "/api/day/review", RouteMatch::Target},
    {"POST", "/api/day/accept", RouteMatch::Target},
    {"POST", "/api/day/decline", RouteMatch::Target},
    {"POST", "/api/day/tomorrow/retry", RouteMatch::Target},
    {"POST", "/api/refresh", RouteMatch::Target},
};

// Asked by the window's pages though the table has no row for them: the
// owner's capability recheck and the graph tidy proposals.
constexpr RouteRow WINDOW_EXTRA_ROUTE_ROWS[] = {
    {"GET", "/api/capabilities?recheck=1", RouteMatch::Target},
    {"GET", "/api/graph/tidy", RouteMatch::Target},
    {"POST", "/api/graph/tidy/decide", RouteMatch::Target},
};

}  // namespace

std::span<const RouteRow> ROUTE_TABLE() { return WINDOW_ROUTE_ROWS; }
std::span<const RouteRow> WINDOW_EXTRA_ROWS() { return WINDOW_EXTRA_ROUTE_ROWS; }

std::string row_key(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  return key;
}

bool route_matches(RouteMatch match, std::string_view path, const Request& req) {
  switch (match) {
    case RouteMatch::Target: return req.target == path;
    case RouteMatch::Path: return req.path == path;
    case RouteMatch::Prefix: return std::string_view(req.path).starts_with(path);
    case RouteMatch::ModulesConnections: {
      const std::string_view target = req.target;
      constexpr std::string_view pre = "/api/modules/", post = "/connections";
      return target.size() >= pre.size() + post.size() && target.starts_with(pre) && target.ends_with(post);
    }
  }
  return false;
}

RouteHandler built_handler(const RouteRow& row) {
  const auto& built = BUILT_HANDLERS();
  const auto it = built.find(row_key(row.method, row.path));
  return it == built.end() ? RouteHandler{} : it->second;
}

RouteRegistry::RouteRegistry(const HandlerChoice& choose) {
  std::size_t get_seen = 0;
  auto bind = [&](const RouteRow& row) {
    RouteHandler h = choose ? choose(row) : built_handler(row);
    const bool get = row.method == "GET";
    auto& rows = !get ? post_rows_ : get_seen < GET_ROWS_BEFORE_STATIC ? get_front_ : get_rows_;
    if (get) ++get_seen;
    if (h) rows.push_back(BoundRoute{&row, std::move(h)});
  };
  for (const auto& row : WINDOW_ROUTE_ROWS) bind(row);
  for (const auto& row : WINDOW_EXTRA_ROUTE_ROWS) bind(row);
}

const BoundRoute* RouteRegistry::find(const std::vector<BoundRoute>& rows, const Request& req) {
  for (const auto& r : rows) {
    if (route_matches(r.row->match, r.row->path, req)) return &r;
  }
  return nullptr;
}

}  // namespace kavio::webserver
