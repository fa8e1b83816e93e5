/*
 * Connects the window's agenda, tomorrow and refresh requests to the functions that do the work.
 * Each handler goes through one shared template, which reads the body if asked, opens a
 * connection, takes the configuration, calls the given function and sends back the body and status
 * it returns. The handlers differ in how they adapt that call: some pass a function by name,
 * others use a lambda to drop an argument, add a query value or supply hooks that tie in case
 * reconciliation and the capability snapshot.
 */
#include "routes/agenda.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agenda/day/refresh.hpp"
#include "agenda/day/routes.hpp"
#include "agenda/day/tomorrow_routes.hpp"
#include "capabilities/snapshot.hpp"
#include "http/frame.hpp"
#include "http/query.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "responsibility/case_jobs.hpp"
#include "routes/capabilities.hpp"
#include "store/db.hpp"

namespace kavio::routes::agenda_routes {

using nlohmann::ordered_json;

namespace {

// fn is called with connection, configuration, clock and body text, and must return something with
// a body and a status. The status is passed on as it is, so refusals are decided in fn, not here.
template <class F>
void agenda_route(RouteHost& server, Exchange& ex, bool with_body, F&& fn) {
  std::string body;
  if (with_body) {
    auto raw = ex.read_body();
    // Without a readable body the handler ends before a connection is opened, and fn is not
    // called.
    if (!raw) return;
    body = *raw;
  }
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const auto a = fn(con, *cfg, server.clock(), body);
  // Closed before the reply is written, so the result must not depend on the open connection.
  con.close();
  ex.json(a.body, a.status);
}

}  // namespace

void get_agenda(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return agenda::routes::get_agenda(c, cfg, clk);
  });
}
// The body is read from the request but not handed on: post_create takes no input from it, so its
// content has no influence.
void post_agenda_create(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, true, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return agenda::routes::post_create(c, cfg, clk);
  });
}
// post_accept can take the four arguments as they come, so it is passed by name. The body reaches
// it as unparsed text, and checking it is left to that function, as with the other handlers
// written this way.
void post_agenda_accept(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_accept);
}
void post_agenda_add(RouteHost& server, Exchange& ex) { agenda_route(server, ex, true, agenda::routes::post_add); }
void post_agenda_event_role(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_event_role);
}

void post_agenda_observe(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, true, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string& b) {
    agenda::routes::LoopSeams seams;
    // The hook lets post_observe trigger case reconciliation on the connection it passes in. The
    // clock is captured by reference, so the hook is valid only while this request runs.
    seams.after = [&clk](store::Db& con) { responsibility::reconcile(con, clk); };
    return agenda::routes::post_observe(c, cfg, clk, b, seams);
  });
}
void post_agenda_replan(RouteHost& server, Exchange& ex) {
  // The lambda makes an ordinary four-argument call. A function passed by name is called through
  // its type, where default arguments do not apply.
  agenda_route(server, ex, true, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string& b) {
    return agenda::routes::post_replan(c, cfg, clk, b);
  });
}
void post_agenda_recover(RouteHost& server, Exchange& ex) { agenda_route(server, ex, true, agenda::routes::post_recover); }
void post_agenda_undo(RouteHost& server, Exchange& ex) { agenda_route(server, ex, true, agenda::routes::post_undo); }

void post_refresh(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, true, [&server](store::Db& c, const ordered_json& cfg, const util::Clock& clk,
                                           const std::string& b) {
    agenda::refresh::Seams seams;
    // This hook supplies the snapshot for the refresh. It needs the server for the host's runner
    // and the port being served, which the template does not pass on, hence the capture by
    // reference; it must not be kept beyond the request.
    seams.snapshot = [&server](store::Db& con, const ordered_json& conf, const util::Clock& clock) {
      capabilities::Probes probes;
      probes.runner = capability_routes::host_runner(server);
      probes.serving_port = server.port();
      ordered_json s = capabilities::refresh_snapshot(con, conf, clock, probes);
      const ordered_json view = capabilities::snapshot_view(s);
      // Lays the view's fields over the snapshot at top level: on a shared key the view wins, and
      // new keys go to the end. A snapshot {"a":1,"b":2} with a view {"b":3,"c":4} gives
      // {"a":1,"b":3,"c":4}. The view is a separate value, so writing to s does not disturb the
      // loop.
      for (const auto& [k, v] : view.items()) s[k] = v;
      return s;
    };
    return agenda::routes::post_refresh(c, cfg, clk, b, seams);
  });
}

void post_agenda_remove(RouteHost& server, Exchange& ex) { agenda_route(server, ex, true, agenda::routes::post_remove); }
void post_agenda_removal_feedback(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_removal_feedback);
}
void post_agenda_removal_withdraw(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_removal_withdraw);
}
void get_day_tomorrow_work(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return agenda::routes::get_tomorrow_work(c, cfg, clk);
  });
}
void post_day_tomorrow_retry(RouteHost& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_tomorrow_retry);
}
void get_agenda_removals(RouteHost& server, Exchange& ex) {
  // Stays empty when the query has no days, which lets get_removals tell an absent value from a
  // given one. The text is passed on unparsed, so "?days=7" arrives as "7"; if the key is
  // repeated, the last pair the loop meets wins.
  std::optional<std::string> days;
  for (const auto& [k, v] : http::parse_query(ex.request().query))
    if (k == "days") days = v;
  // Capturing days by reference works because the template calls the lambda before it returns.
  agenda_route(server, ex, false, [&](store::Db& c, const ordered_json&, const util::Clock& clk, const std::string&) {
    return agenda::routes::get_removals(c, clk, days);
  });
}

void register_agenda_routes() {
  http::register_route("GET", "/api/agenda", get_agenda);
  // This path is spelled with dots, while the retry route for tomorrow uses slashes; a client has
  // to use each spelling as registered.
  http::register_route("GET", "/api/day.tomorrow.work", get_day_tomorrow_work);
  http::register_route("GET", "/api/agenda/removals", get_agenda_removals);
  http::register_route("POST", "/api/agenda/remove", post_agenda_remove);
  http::register_route("POST", "/api/agenda/removal-feedback", post_agenda_removal_feedback);
  http::register_route("POST", "/api/agenda/removal-withdraw", post_agenda_removal_withdraw);
  http::register_route("POST", "/api/agenda/create", post_agenda_create);
  http::register_route("POST", "/api/agenda/accept", post_agenda_accept);
  http::register_route("POST", "/api/agenda/observe", post_agenda_observe);
  http::register_route("POST", "/api/agenda/add", post_agenda_add);
  http::register_route("POST", "/api/agenda/replan", post_agenda_replan);
  http::register_route("POST", "/api/agenda/recover", post_agenda_recover);
  http::register_route("POST", "/api/agenda/undo", post_agenda_undo);
  http::register_route("POST", "/api/agenda/event-role", post_agenda_event_role);
  http::register_route("POST", "/api/day/tomorrow/retry", post_day_tomorrow_retry);
  http::register_route("POST", "/api/refresh", post_refresh);
}

}  // namespace kavio::routes::agenda_routes
