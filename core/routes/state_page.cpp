/*
 * Answers the State page's HTTP requests by opening a store connection, taking the configuration
 * and clock from the server, and passing them to the state view builders. Most reads follow the
 * same path: open, build the JSON, close the connection, then answer, so the connection isn't held
 * while the reply is written. The two POST handlers that change the owner's data read the request
 * body before they open the store. Nothing is routed until register_state_routes has run.
 */
#include "routes/state_page.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commitments/projectors.hpp"
#include "config/db_path.hpp"
#include "connectors/browser/insights.hpp"
#include "consequence/consequence.hpp"
#include "graph/path_index.hpp"
#include "http/frame.hpp"
#include "http/query.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "llm/json_call.hpp"
#include "state_views/arrival_profile.hpp"
#include "state_views/arrival_progress.hpp"
#include "state_views/context_view.hpp"
#include "state_views/state_derive.hpp"
#include "state_views/state_series.hpp"
#include "state_views/state_view.hpp"
#include "state_views/user_insights.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::routes::state_routes {

using http::parse_query;
using nlohmann::ordered_json;

// The first value of a query key, decoded.
namespace {

std::optional<std::string> first_query_value(const Exchange& ex, const std::string& name) {
  // Walks the pairs in parse order and returns a copy of the first match, so the result doesn't
  // depend on the parsed query staying alive.
  for (const auto& [k, v] : parse_query(ex.request().query))
    if (k == name) return v;
  return std::nullopt;
}

// The State page's reads and its check: each answers its payload or an error.
template <class F>
void state_route(RouteHost& server, Exchange& ex, bool with_body, F&& fn) {
  // Stays empty when with_body is false; the callback still receives it, so GET and POST callbacks
  // share one signature.
  std::string body;
  if (with_body) {
    // Read before the store is opened, so a body that can't be read costs no connection.
    auto raw = ex.read_body();
    if (!raw) return;
    body = *raw;
  }
  store::Db con = server.con();
  // This local handle keeps the configuration alive while fn works on the plain reference.
  const auto cfg = server.cfg();
  const auto a = fn(con, *cfg, server.clock(), body);
  con.close();
  ex.json(a.body, a.status);
}

}  // namespace

void get_states_derived(RouteHost& server, Exchange& ex) {
  state_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return state_views::state_derive::get_derived(c, cfg, clk);
  });
}
void get_states_series(RouteHost& server, Exchange& ex) {
  // The series builder returns only a payload, so it is wrapped in an Answer with a fixed 200.
  state_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return state_views::state_derive::Answer{200, state_views::state_series::build(c, cfg, &clk)};
  });
}
// The State page reads on its own read-only connection with a short busy
// wait, so a long writer never holds the page for the store's 30 seconds.
void get_state(RouteHost& server, Exchange& ex) {
  store::Db con = store::Db::open(config::resolve_db_path(server.store_path()), {.create = false, .read_only = true});
  con.query("PRAGMA busy_timeout = " + std::to_string(state_views::state_view::READ_BUSY_TIMEOUT_MS));
  const auto cfg = server.cfg();
  const ordered_json body = state_views::state_view::build(con, *cfg, server.clock());
  con.close();
  ex.json(body);
}
void get_context(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const ordered_json body = state_views::context_view::build(con, *cfg, server.clock());
  con.close();
  ex.json(body);
}
void get_context_evidence(RouteHost& server, Exchange& ex) {
  const auto id = first_query_value(ex, "id");
  // Digits only, at most 18: the largest 64-bit value has 19 digits, so the std::stoll below can't
  // overflow. A sign, a space or an empty id gets the 400.
  if (!id || id->empty() || id->size() > 18 || !std::all_of(id->begin(), id->end(), ::isdigit))
    return ex.deny(400, "finding id required");
  store::Db con = server.con();
  const auto cfg = server.cfg();
  try {
    const ordered_json body = state_views::context_view::evidence(con, *cfg, std::stoll(*id));
    con.close();
    ex.json(body);
  } catch (const util::ValueError&) {
    ex.deny(404, "unknown finding");
  }
}
void get_user_insights(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const ordered_json body = state_views::user_insights::snapshot(con, *cfg, server.clock());
  con.close();
  ex.json(body);
}
namespace {

// The judgement queue's waiting changes, as the consequence pass reads them.
state_views::arrival_progress::WaitingWork judgement_queue(const ordered_json& cfg, const util::Clock& clock) {
  // Captures by reference, so the returned callable must not outlive cfg or clock. Both callers
  // hold the configuration in a local until their build has returned.
  return [&cfg, &clock](store::Db& con, int limit) {
    consequence::PendingOptions options;
    options.clock = &clock;
    options.cfg = &cfg;
    std::vector<std::int64_t> ids;
    // Keeps the order in which the consequence pass returns its rows and takes just the node ids.
    for (const auto& row : consequence::pending(con, limit, options)) ids.push_back(row.node_id);
    return ids;
  };
}
}  // namespace

void get_arrival_progress(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const ordered_json body =
      state_views::arrival_progress::snapshot(con, *cfg, server.clock(), judgement_queue(*cfg, server.clock()));
  con.close();
  ex.json(body);
}
void get_activity(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const ordered_json body = state_views::arrival_progress::activity(con, *cfg, server.clock(), std::nullopt,
                                                                    judgement_queue(*cfg, server.clock()));
  con.close();
  ex.json(body);
}
// The owner's decision on one first-scan fact, then the compiled prompt
// refreshed from the confirmed particulars.
void post_arrival_profile_decide(RouteHost& server, Exchange& ex) {
  namespace ap = state_views::arrival_profile;
  auto raw = ex.read_body();
  if (!raw) return;
  // With the last argument false a syntax error gives a discarded value instead of an exception.
  // That case is tested first because a discarded value isn't an object either and would get the
  // wrong message.
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "expected JSON");
  if (!body.is_object()) return ex.deny(400, "Expected a profile decision.");
  const auto key = body.find("key"), action = body.find("action");
  // Both must be strings, so the get calls below can't throw a type error.
  if (key == body.end() || !key->is_string() || action == body.end() || !action->is_string())
    return ex.deny(400, ap::DECISION_REFUSED);
  // Separates a missing value from an explicit null: without the field the optional stays empty,
  // with "value": null it holds a JSON null.
  std::optional<ordered_json> value;
  if (body.contains("value")) value = body["value"];
  store::Db con = server.con();
  const auto cfg = server.cfg();
  try {
    ap::decide_scan(con, server.clock(), key->get<std::string>(), action->get<std::string>(), value);
  } catch (const util::ValueError&) {
    return ex.deny(400, ap::DECISION_REFUSED);
  }
  // Runs on the same connection after the decision, so the prompt is built with that decision
  // visible.
  server.finalise_prompt(con, *cfg);
  // Commits only when a transaction is still open at this point.
  if (con.in_transaction()) con.commit();
  con.close();
  ex.json(ordered_json{{"ok", true}});
}
// The owner's browsing analysis: the forced extraction on the local model,
// then the owner node and the findings projected into the graph.
void post_context_analyse(RouteHost& server, Exchange& ex) {
  namespace cv = state_views::context_view;
  // The body's content isn't used; the call reads it off the connection and stops the handler when
  // that fails.
  if (!ex.read_body()) return;
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const util::Clock& clock = server.clock();
  if (const auto reason = cv::blocked_reason(con, *cfg)) return ex.deny(400, *reason);
  // The steps capture locals by reference, so they must be run before this handler returns, as
  // analyse does here.
  cv::AnalysisSteps steps;
  steps.extract = [&](store::Db& c) {
    const auto ask = [&](const std::string& system, const std::string& user, const ordered_json& schema,
                         const std::string& purpose) {
      return llm::json_call::ollama_json(*cfg, system, user, &c, purpose, schema, &clock, true);
    };
    return connectors::browser::insights::extract_recent(c, *cfg, clock, ask, true);
  };
  steps.project = [&](store::Db& c) {
    graph::project::Tally tally;
    // The owner comes first because the findings are projected with the value this returns.
    const auto owner = commitments::projectors::project_owner(c, clock, tally);
    commitments::projectors::project_browser_insights(c, clock, tally, owner, *cfg);
    // Committed before the path index is refreshed, so a refresh that fails leaves the projected
    // nodes stored.
    c.commit();
    graph::path_index::refresh(c, *cfg);
  };
  try {
    const ordered_json run = cv::analyse(con, *cfg, clock, steps);
    con.close();
    ex.json(run);
  } catch (const util::ValueError& e) {
    // The status hangs on the exact exception text: a run already in progress gives 409, another
    // ValueError 503, both with the same message to the page. Rewording the thrown text would turn
    // the 409 into a 503.
    ex.deny(std::string_view(e.what()) == "An analysis is already running" ? 409 : 503, cv::BUSY_MESSAGE);
  } catch (const std::exception&) {
    // The exception's own text isn't sent to the page.
    ex.deny(503, cv::FAILED_MESSAGE);
  }
}
void post_states_check(RouteHost& server, Exchange& ex) {
  // post_check takes the four arguments state_route passes, so it needs no lambda around it.
  state_route(server, ex, true, state_views::state_derive::post_check);
}

void register_state_routes() {
  http::register_route("GET", "/api/state", get_state);
  http::register_route("GET", "/api/user-insights", get_user_insights);
  http::register_route("GET", "/api/arrival-progress", get_arrival_progress);
  http::register_route("GET", "/api/activity", get_activity);
  http::register_route("GET", "/api/states/series", get_states_series);
  http::register_route("GET", "/api/states/derived", get_states_derived);
  http::register_route("GET", "/api/context", get_context);
  http::register_route("GET", "/api/context/evidence", get_context_evidence);
  http::register_route("POST", "/api/context/analyse", post_context_analyse);
  http::register_route("POST", "/api/states/check", post_states_check);
  http::register_route("POST", "/api/arrival-profile/decide", post_arrival_profile_decide);
}

}  // namespace kavio::routes::state_routes
