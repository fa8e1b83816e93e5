/*
 * Each handler opens its own database connection, hands the work to a function of another module,
 * closes the connection and only then writes the JSON answer. The POST handlers read the body
 * before that and return with no answer of their own when there is none. Graph corrections also
 * carry a set of hooks, built afresh for each request, through which the responsibility, action,
 * gap and commitment ledgers take part without the graph code calling them by name. An empty
 * result from the verdict or from the correction becomes a 404.
 */
#include "routes/mind.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/ledger.hpp"
#include "commitments/projectors.hpp"
#include "gaps/gaps.hpp"
#include "graph/lookups.hpp"
#include "graph/routes.hpp"
#include "http/frame.hpp"
#include "http/query.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "privacy/vault.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"
#include "views/mind_view.hpp"

namespace kavio::routes::mind_routes {

using http::log_line;
using http::parse_query;
using nlohmann::ordered_json;
using util::truthy;
using views::belief_labels;
using views::mind_names;
using views::mind_page;

// The owner's verdict on one waiting unknown name.
void post_mind_names(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  // The last argument turns exceptions off, so malformed text gives a discarded value, and the
  // test below answers it with the same 400 as a missing id.
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("id")) {
    ex.deny(400, "expected JSON {id, know}");
    return;
  }
  if (!body["id"].is_number_integer()) {   // booleans and floats are not ids
    ex.deny(400, "id must be a number");
    return;
  }
  const std::int64_t id = body["id"].get<std::int64_t>();
  // An absent "know" counts as no, so {"id": 7} alone is a verdict that the name is not known.
  const bool know = body.contains("know") && truthy(body["know"]);
  std::optional<std::string> role;
  if (body.contains("role") && !body["role"].is_null()) {
    // A role that is not a string goes on as its JSON text, so the number 5 arrives as "5". Null
    // and absent both leave role empty.
    role = body["role"].is_string() ? body["role"].get<std::string>() : body["role"].dump();
  }
  store::Db con = server.con();
  std::optional<privacy::NameVerdict> verdict;
  try {
    verdict = privacy::resolve_quarantine_name(con, id, know, role);
  } catch (const privacy::RoleHoldsName& e) {
    // Whatever the refused verdict left uncommitted is undone before the connection goes, and the
    // exception's text becomes the owner's refusal.
    con.rollback();
    con.close();
    ex.deny(400, e.what());
    return;
  }
  con.close();
  if (!verdict) {
    ex.deny(404, "nothing is waiting under that number");
    return;
  }
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  // The alias key is in every successful reply. A default-built JSON value is null, which stands
  // for a verdict without an alias.
  reply["alias"] = verdict->alias ? ordered_json(*verdict->alias) : ordered_json();
  reply["remaining"] = verdict->remaining;
  ex.json(reply);
}

void get_mind(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body = mind_page(con, server.clock(), belief_labels(*server.cfg()));
  con.close();
  ex.json(body);
}

// The owner's recent named graph reads, newest first.
void get_graph_lookups(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body = graph::graph_lookups(con, parse_query(ex.request().query));
  con.close();
  ex.json(body);
}

void get_mind_names(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body;
  {
    // The batch spans just this block, so it ends after the names are read and before the
    // connection closes.
    privacy::DisplayBatch display;
    body = mind_names(con);
  }
  con.close();
  ex.json(body);
}

namespace {

// The ledgers that retire work resting on a corrected or rejected node; each
// joins the correction's one transaction.
graph::CorrectionHooks correction_hooks(RouteHost& server, const std::shared_ptr<const ordered_json>& cfg) {
  // The hooks hold cfg by shared pointer, so one configuration stays alive and unchanged for the
  // whole correction. The server is held by reference, so the hooks must not outlive it.
  graph::CorrectionHooks h;
  h.finalise_prompt = [&server, cfg](store::Db& con, const util::Clock&) { server.finalise_prompt(con, *cfg); };
  h.interview_label = belief_labels(*cfg);
  h.record_premise_change = [](store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids,
                               const std::string& change, const std::string& detail) {
    const ordered_json s = responsibility::record_premise_change(con, clock, ids, change, detail, false);
    graph::PremiseChange pc;
    // The ledger reports in JSON while the hook's result is plain id lists, so both arrays are
    // copied over number by number.
    for (const auto& a : s["action_ids"]) pc.action_ids.push_back(a.get<std::int64_t>());
    for (const auto& g : s["gap_ids"]) pc.gap_ids.push_back(g.get<std::int64_t>());
    return pc;
  };
  h.reject_action = [](store::Db& con, const util::Clock& clock, std::int64_t id) {
    return actions::ledger::reject_action(con, clock, id, false);
  };
  h.resolve_gaps = [](store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids,
                      const std::string& reason) { return gaps::resolve_ids(con, clock, ids, reason); };
  h.project_promise = [cfg](store::Db& con, const util::Clock& clock, std::int64_t promise_id) {
    // The correction has landed; a failed refresh is redone by the next
    // graph sync from the corrected row.
    try {
      commitments::projectors::project_promise(con, *cfg, clock, promise_id);
    } catch (const std::exception&) {
      // Only the projection's own unfinished work is undone here. The error stops at this point,
      // so the owner still gets the answer to the correction itself.
      con.rollback();
      log_line("quendo: promise projection after a correction failed; the next graph sync redoes it");
    }
  };
  return h;
}

}  // namespace

// The owner's corrections of the knowledge graph; the body is a JSON object.
void post_graph_correction(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  // Eight paths share this handler, so the path is passed on to tell which correction is meant.
  // The configuration is fetched once here, and all the hooks work from that one.
  auto answer = graph::correction_route(ex.request().path, *raw, con, server.clock(), correction_hooks(server, server.cfg()));
  con.close();
  if (!answer) {
    ex.deny(404, "not found");
    return;
  }
  // The graph code returns its body as text and picks the status. The text is parsed again because
  // the exchange takes a JSON value.
  ex.json(ordered_json::parse(answer->body), answer->status);
}

void register_mind_routes() {
  http::register_route("GET", "/api/mind/names", get_mind_names);
  http::register_route("GET", "/api/mind", get_mind);
  http::register_route("GET", "/api/graph/lookups", get_graph_lookups);
  http::register_route("POST", "/api/mind/names", post_mind_names);
  for (const char* path : {"/api/mind/correct", "/api/mind/confirm", "/api/mind/graph/correct", "/api/graph/correct",
                           "/api/mind/graph/confirm", "/api/graph/confirm", "/api/mind/graph/reject",
                           "/api/graph/reject"})
    http::register_route("POST", path, post_graph_correction);
}

}  // namespace kavio::routes::mind_routes
