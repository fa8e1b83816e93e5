/*
 * Connects the day page's routes to the agenda handlers: run reads the body where there is one,
 * opens a database, calls the handler and sends its status and body. The view and the review also
 * receive a Gate, callbacks through which agenda code asks the chat grants which references may be
 * used; accept and decline take none.
 */
#include "routes/day.hpp"

#include <nlohmann/json.hpp>

#include "agenda/day/day_page_routes.hpp"
#include "chat/verify/grants.hpp"
#include "chat/plan/plan_gate.hpp"
#include "store/db.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"

namespace kavio::routes::day_page {

using http::RouteHost;

namespace {

bool refs_allowed(store::Db& con, const std::vector<std::string>& refs, const std::optional<std::string>& module) {
  return chat::grants::refs_allowed(chat::grants::ordinary_view(con), refs, module);
}

// Without a body `fn` gets an empty string. The database is closed before the answer is sent, so a
// slow client does not hold it open.
template <class F>
void run(RouteHost& server, Exchange& ex, bool with_body, F&& fn) {
  std::string body;
  if (with_body) {
    auto raw = ex.read_body();
    if (!raw) return;
    body = std::move(*raw);
  }
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const auto a = fn(con, *cfg, server.clock(), body);
  con.close();
  ex.json(a.body, a.status);
}

}  // namespace

agenda::day_view::Gate gate() {
  agenda::day_view::Gate g;
  g.refs = [](const nlohmann::ordered_json& block) { return chat::plan_gate::block_refs(block); };
  g.planner_refs_allowed = [](store::Db& con, const std::vector<std::string>& refs, const util::Clock& clock) {
    return chat::plan_gate::planner_refs_allowed(con, refs, nullptr, &clock);
  };
  g.refs_allowed = refs_allowed;
  g.refs_check = [](store::Db& con) {
    // The check keeps a reference to its view: both live as long as the checker.
    struct Bound {
      // The view is declared before the check, so it is built first and the check binds to a
      // finished object.
      explicit Bound(store::Db& c) : view(chat::grants::ordinary_view(c)), check(view) {}
      chat::grants::SourceView view;
      chat::grants::RefsCheck check;
    };
    // A std::function must be copyable, and copies share this one object; copying Bound itself
    // would leave the new check referring to the old view.
    auto bound = std::make_shared<Bound>(con);
    return std::function<bool(const std::vector<std::string>&)>(
        [bound](const std::vector<std::string>& refs) { return bound->check.allowed(refs); });
  };
  return g;
}

void get_day(RouteHost& server, Exchange& ex) {
  // Passed by address below; it outlives the call because run returns only after the handler has
  // finished.
  const auto g = gate();
  run(server, ex, false, [&](store::Db& c, const nlohmann::ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return agenda::routes::get_day(c, cfg, clk, &g);
  });
}

void post_day_review(RouteHost& server, Exchange& ex) {
  const auto g = gate();
  run(server, ex, true, [&](store::Db& c, const nlohmann::ordered_json& cfg, const util::Clock& clk, const std::string& b) {
    return agenda::routes::post_day_review(c, cfg, clk, b, &g);
  });
}

void post_day_accept(RouteHost& server, Exchange& ex) { run(server, ex, true, agenda::routes::post_day_accept); }
void post_day_decline(RouteHost& server, Exchange& ex) { run(server, ex, true, agenda::routes::post_day_decline); }


void register_day_routes() {
  http::register_route("GET", "/api/day", get_day);
  http::register_route("POST", "/api/day/review", post_day_review);
  http::register_route("POST", "/api/day/accept", post_day_accept);
  http::register_route("POST", "/api/day/decline", post_day_decline);
}
}  // namespace kavio::routes::day_page
