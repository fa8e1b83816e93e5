// Request dispatch of the window: the registry's rows in their order, with
// the redirects and static files between its first GET rows and the rest,
// and the handler of each row. A row without a handler is absent, so its
// path answers as unknown.

#include <filesystem>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>

#include "commitments/projectors.hpp"
#include "connectors/browser/insights.hpp"
#include "graph/path_index.hpp"
#include "llm/json_call.hpp"
#include "components/components.hpp"
#include "actions/ledger.hpp"
#include "gaps/gaps.hpp"
#include "graph/lookups.hpp"
#include "graph/routes.hpp"
#include "llm/model_activity.hpp"
#include "privacy/vault.hpp"
#include "responsibility/responsibility.hpp"
#include "webserver/route_registry.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "config/db_path.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "views/mind_view.hpp"
#include "webserver/pages.hpp"
#include "webserver/schema_version.hpp"
#include "webserver/static_files.hpp"
#include "voice/availability.hpp"
#include "state_views/state_derive.hpp"
#include "state_views/context_view.hpp"
#include "state_views/arrival_profile.hpp"
#include "state_views/arrival_progress.hpp"
#include "state_views/user_insights.hpp"
#include "consequence/consequence.hpp"
#include "state_views/state_series.hpp"
#include "state_views/state_view.hpp"
#include "webserver/window_server.hpp"

namespace kavio::webserver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using views::belief_labels;
using views::mind_names;
using views::mind_page;

namespace {

struct Redirect {
  const char* path;
  int code;
  const char* location;
};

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

const char* const CARRIED_KEYS[] = {"qid", "ref", "focus", "setup", "section"};

bool redirect(Exchange& ex) {
  const Request& req = ex.request();
  for (const auto& r : REDIRECTS) {
    if (req.path != r.path) continue;
    std::string location = r.location;
    if (r.code == 308 && location.find("surface=") != std::string::npos) {
      const auto params = parse_query(req.query);
      std::vector<std::string> order;
      for (const auto& [k, v] : params) {
        bool carried = false;
        for (const char* c : CARRIED_KEYS) carried = carried || k == c;
        if (carried && std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);
      }
      std::vector<std::pair<std::string, std::string>> kept;
      for (const auto& name : order) {
        for (const auto& [k, v] : params) {
          if (k == name) kept.emplace_back(k, v);
        }
      }
      if (!kept.empty()) location += "&" + form_encode(kept);
    }
    ex.send_ordered(r.code, {{"Location", location}, {"Content-Length", "0"}, {"Cache-Control", "no-store"}}, "");
    return true;
  }
  return false;
}

bool all_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

void get_auth(WindowServer& server, Exchange& ex) {
  std::string supplied;
  for (const auto& [k, v] : parse_query(ex.request().query)) {
    if (k == "token") {
      supplied = v;
      break;
    }
  }
  const auto& token = server.token();
  if (!token || !all_ascii(supplied) || !util::constant_time_equal(supplied, *token)) {
    ex.deny(401, "bad token");
    return;
  }
  std::string body;
  std::string type = "text/html; charset=utf-8";
  if (auto page = read_static(server.webui_dir(), "/")) {
    body = std::move(page->first);
    type = page->second;
  }
  ex.send_ordered(200,
                  {{"Content-Type", type},
                   {"Set-Cookie", std::string(SESSION_COOKIE) + "=" + *token + "; HttpOnly; SameSite=Lax; Path=/"},
                   {"Content-Length", std::to_string(body.size())},
                   {"Cache-Control", "no-store"},
                   {"Content-Security-Policy", CONTENT_SECURITY_POLICY}},
                  body);
}

void get_product(WindowServer& server, Exchange& ex) {
  const int version = server.store_probe().schema_version();
  // Asked on every start and by every probe: the text is made once per
  // schema version on each worker.
  thread_local std::optional<std::pair<int, std::string>> made;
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
  const auto nonce = ex.request().header("X-Kavio-Nonce");
  const auto& token = server.token();
  if (nonce && token && !token->empty() && nonce->size() >= 16 && nonce->size() <= 256 && all_ascii(*nonce))
    extra.emplace_back("X-Kavio-Proof", util::hmac_sha256_hex(*token, *nonce));
  ex.send(200, made->second, "application/json", extra);
}

void get_health(WindowServer& server, Exchange& ex) {
  std::string db_state = "ok";
  try {
    store::Db db = server.con();
    db.begin_immediate();
    db.rollback();
  } catch (const std::exception&) {
    db_state = "unavailable";
  }
  ordered_json body = ordered_json::object();
  body["ok"] = db_state == "ok";
  body["db"] = db_state;
  // Which voice halves this machine can run; a failing check goes to the dispatcher.
  const ordered_json avail = voice::availability();
  body["voice"] = ordered_json::object({{"tts", avail.value("tts", false)}, {"stt", avail.value("stt", false)}});
  ex.json(body);
}

using util::truthy;

// The owner's verdict on one waiting unknown name.
void post_mind_names(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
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
  const bool know = body.contains("know") && truthy(body["know"]);
  std::optional<std::string> role;
  if (body.contains("role") && !body["role"].is_null()) {
    role = body["role"].is_string() ? body["role"].get<std::string>() : body["role"].dump();
  }
  store::Db con = server.con();
  std::optional<privacy::NameVerdict> verdict;
  try {
    verdict = privacy::resolve_quarantine_name(con, id, know, role);
  } catch (const privacy::RoleHoldsName& e) {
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
  reply["alias"] = verdict->alias ? ordered_json(*verdict->alias) : ordered_json();
  reply["remaining"] = verdict->remaining;
  ex.json(reply);
}

void get_mind(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body = mind_page(con, server.clock(), belief_labels(*server.cfg()));
  con.close();
  ex.json(body);
}

// The owner's recent named graph reads, newest first.
void get_graph_lookups(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body = graph::graph_lookups(con, parse_query(ex.request().query));
  con.close();
  ex.json(body);
}

void get_mind_names(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body;
  {
    privacy::DisplayBatch display;
    body = mind_names(con);
  }
  con.close();
  ex.json(body);
}

void get_model_activity(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  ordered_json body = llm::model_activity::snapshot(con, *cfg);
  const auto rest = scheduler::foreground::rest_line(con, *cfg, server.clock());
  body["resting"] = rest ? ordered_json(*rest) : ordered_json(nullptr);
  con.close();
  ex.json(body);
}

// The ledgers that retire work resting on a corrected or rejected node; each
// joins the correction's one transaction.
graph::CorrectionHooks correction_hooks(WindowServer& server, const std::shared_ptr<const ordered_json>& cfg) {
  graph::CorrectionHooks h;
  if (const auto& finalise = server.params().finalise_prompt) {
    h.finalise_prompt = [finalise, cfg](store::Db& con, const util::Clock& clock) { finalise(con, *cfg, clock); };
  }
  h.interview_label = belief_labels(*cfg);
  h.record_premise_change = [](store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids,
                               const std::string& change, const std::string& detail) {
    const ordered_json s = responsibility::record_premise_change(con, clock, ids, change, detail, false);
    graph::PremiseChange pc;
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
      con.rollback();
      log_line("quendo: promise projection after a correction failed; the next graph sync redoes it");
    }
  };
  return h;
}

// The owner's corrections of the knowledge graph; the body is a JSON object.
void post_graph_correction(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  auto answer = graph::correction_route(ex.request().path, *raw, con, server.clock(), correction_hooks(server, server.cfg()));
  con.close();
  if (!answer) {
    ex.deny(404, "not found");
    return;
  }
  ex.json(ordered_json::parse(answer->body), answer->status);
}

// The first value of a query key, decoded.
std::optional<std::string> first_query_value(const Exchange& ex, const std::string& name) {
  for (const auto& [k, v] : parse_query(ex.request().query))
    if (k == name) return v;
  return std::nullopt;
}

// The State page's reads and its check: each answers its payload or an error.
template <class F>
void state_route(WindowServer& server, Exchange& ex, bool with_body, F&& fn) {
  std::string body;
  if (with_body) {
    auto raw = ex.read_body();
    if (!raw) return;
    body = *raw;
  }
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const auto a = fn(con, *cfg, server.clock(), body);
  con.close();
  ex.json(a.body, a.status);
}

void get_states_derived(WindowServer& server, Exchange& ex) {
  state_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return state_views::state_derive::get_derived(c, cfg, clk);
  });
}
void get_states_series(WindowServer& server, Exchange& ex) {
  state_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return state_views::state_derive::Answer{200, state_views::state_series::build(c, cfg, &clk)};
  });
}
// The State page reads on its own read-only connection with a short busy
// wait, so a long writer never holds the page for the store's 30 seconds.
void get_state(WindowServer& server, Exchange& ex) {
  store::Db con = store::Db::open(config::resolve_db_path(server.store_path()), {.create = false, .read_only = true});
  con.query("PRAGMA busy_timeout = " + std::to_string(state_views::state_view::READ_BUSY_TIMEOUT_MS));
  const auto cfg = server.cfg();
  const ordered_json body = state_views::state_view::build(con, *cfg, server.clock());
  con.close();
  ex.json(body);
}
void get_context(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const ordered_json body = state_views::context_view::build(con, *cfg, server.clock());
  con.close();
  ex.json(body);
}
void get_context_evidence(WindowServer& server, Exchange& ex) {
  const auto id = first_query_value(ex, "id");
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
void get_user_insights(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const ordered_json body = state_views::user_insights::snapshot(con, *cfg, server.clock());
  con.close();
  ex.json(body);
}
// The judgement queue's waiting changes, as the consequence pass reads them.
state_views::arrival_progress::WaitingWork judgement_queue(const ordered_json& cfg, const util::Clock& clock) {
  return [&cfg, &clock](store::Db& con, int limit) {
    consequence::PendingOptions options;
    options.clock = &clock;
    options.cfg = &cfg;
    std::vector<std::int64_t> ids;
    for (const auto& row : consequence::pending(con, limit, options)) ids.push_back(row.node_id);
    return ids;
  };
}
void get_arrival_progress(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const ordered_json body =
      state_views::arrival_progress::snapshot(con, *cfg, server.clock(), judgement_queue(*cfg, server.clock()));
  con.close();
  ex.json(body);
}
void get_activity(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const ordered_json body = state_views::arrival_progress::activity(con, *cfg, server.clock(), std::nullopt,
                                                                    judgement_queue(*cfg, server.clock()));
  con.close();
  ex.json(body);
}
// The owner's decision on one first-scan fact, then the compiled prompt
// refreshed from the confirmed particulars.
void post_arrival_profile_decide(WindowServer& server, Exchange& ex) {
  namespace ap = state_views::arrival_profile;
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "expected JSON");
  if (!body.is_object()) return ex.deny(400, "Expected a profile decision.");
  const auto key = body.find("key"), action = body.find("action");
  if (key == body.end() || !key->is_string() || action == body.end() || !action->is_string())
    return ex.deny(400, ap::DECISION_REFUSED);
  std::optional<ordered_json> value;
  if (body.contains("value")) value = body["value"];
  store::Db con = server.con();
  const auto cfg = server.cfg();
  try {
    ap::decide_scan(con, server.clock(), key->get<std::string>(), action->get<std::string>(), value);
  } catch (const util::ValueError&) {
    return ex.deny(400, ap::DECISION_REFUSED);
  }
  if (const auto& finalise = server.params().finalise_prompt) finalise(con, *cfg, server.clock());
  if (con.in_transaction()) con.commit();
  con.close();
  ex.json(ordered_json{{"ok", true}});
}
// The owner's browsing analysis: the forced extraction on the local model,
// then the owner node and the findings projected into the graph.
void post_context_analyse(WindowServer& server, Exchange& ex) {
  namespace cv = state_views::context_view;
  if (!ex.read_body()) return;
  store::Db con = server.con();
  const auto cfg = server.cfg();
  const util::Clock& clock = server.clock();
  if (const auto reason = cv::blocked_reason(con, *cfg)) return ex.deny(400, *reason);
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
    const auto owner = commitments::projectors::project_owner(c, clock, tally);
    commitments::projectors::project_browser_insights(c, clock, tally, owner, *cfg);
    c.commit();
    graph::path_index::refresh(c, *cfg);
  };
  try {
    const ordered_json run = cv::analyse(con, *cfg, clock, steps);
    con.close();
    ex.json(run);
  } catch (const util::ValueError& e) {
    ex.deny(std::string_view(e.what()) == "An analysis is already running" ? 409 : 503, cv::BUSY_MESSAGE);
  } catch (const std::exception&) {
    ex.deny(503, cv::FAILED_MESSAGE);
  }
}
void post_states_check(WindowServer& server, Exchange& ex) {
  state_route(server, ex, true, state_views::state_derive::post_check);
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
    {"GET", "/api/state", RouteMatch::Target, get_state},
    {"GET", "/api/stage", RouteMatch::Target, nullptr},
    {"GET", "/api/stage/stream", RouteMatch::Path, nullptr},
    {"GET", "/api/connections", RouteMatch::Target, nullptr},
    {"GET", "/api/modules/<id>/connections", RouteMatch::ModulesConnections, nullptr},
    {"GET", "/api/modules", RouteMatch::Path, nullptr},
    {"GET", "/api/model-activity", RouteMatch::Target, get_model_activity},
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
    {"GET", "/api/user-insights", RouteMatch::Target, get_user_insights},
    {"GET", "/api/arrival-progress", RouteMatch::Target, get_arrival_progress},
    {"GET", "/api/activity", RouteMatch::Target, get_activity},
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
    {"GET", "/api/mind/names", RouteMatch::Target, get_mind_names},
    {"GET", "/api/review/pending", RouteMatch::Target, nullptr},
    {"GET", "/api/intake/pending", RouteMatch::Target, nullptr},
    {"GET", "/api/interview/pending", RouteMatch::Path, nullptr},
    {"GET", "/api/interview/progress", RouteMatch::Target, nullptr},
    {"GET", "/api/interview/spotlight", RouteMatch::Target, nullptr},
    {"GET", "/api/mind", RouteMatch::Target, get_mind},
    {"GET", "/api/mind/relationship-evidence", RouteMatch::Path, nullptr},
    {"GET", "/api/chat/history", RouteMatch::Path, nullptr},
    {"GET", "/api/agenda", RouteMatch::Target, nullptr},
    {"GET", "/api/horizon", RouteMatch::Path, nullptr},
    {"GET", "/api/graph/lookups", RouteMatch::Path, get_graph_lookups},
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
    {"GET", "/api/states/series", RouteMatch::Path, get_states_series},
    {"GET", "/api/states/derived", RouteMatch::Path, get_states_derived},
    {"GET", "/api/day.tomorrow.work", RouteMatch::Target, nullptr},
    {"GET", "/api/day/work", RouteMatch::Target, nullptr},
    {"GET", "/api/threads", RouteMatch::Path, nullptr},
    {"GET", "/api/threads/detail", RouteMatch::Path, nullptr},
    {"GET", "/api/threads/files/", RouteMatch::Prefix, nullptr},
    {"GET", "/api/day/work/linked", RouteMatch::Path, nullptr},
    {"GET", "/api/agenda/removals", RouteMatch::Path, nullptr},
    {"GET", "/api/context", RouteMatch::Path, get_context},
    {"GET", "/api/context/evidence", RouteMatch::Path, get_context_evidence},
    {"POST", "/api/context/analyse", RouteMatch::Target, post_context_analyse},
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
    {"POST", "/api/states/check", RouteMatch::Target, post_states_check},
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
    {"POST", "/api/mind/names", RouteMatch::Target, post_mind_names},
    {"POST", "/api/mind/identity/confirm", RouteMatch::Target, nullptr},
    {"POST", "/api/mind/identity/reject", RouteMatch::Target, nullptr},
    {"POST", "/api/arrival-profile/decide", RouteMatch::Target, post_arrival_profile_decide},
    {"POST", "/api/mind/correct", RouteMatch::Target, post_graph_correction},
    {"POST", "/api/mind/confirm", RouteMatch::Target, post_graph_correction},
    {"POST", "/api/mind/graph/correct", RouteMatch::Target, post_graph_correction},
    {"POST", "/api/graph/correct", RouteMatch::Target, post_graph_correction},
    {"POST", "/api/mind/graph/confirm", RouteMatch::Target, post_graph_correction},
    {"POST", "/api/graph/confirm", RouteMatch::Target, post_graph_correction},
    {"POST", "/api/mind/graph/reject", RouteMatch::Target, post_graph_correction},
    {"POST", "/api/graph/reject", RouteMatch::Target, post_graph_correction},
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

bool run_rows(const std::vector<Route>& rows, WindowServer& server, Exchange& ex) {
  for (const auto& r : rows) {
    if (route_matches(r.match, r.path, ex.request())) {
      r.handler(server, ex);
      return true;
    }
  }
  return false;
}

bool run_row(const BoundRoute* row, WindowServer& server, Exchange& ex) {
  if (!row) return false;
  row->handler(server, ex);
  return true;
}

}  // namespace

bool is_redirect_path(const std::string& path) {
  for (const auto& r : REDIRECTS) {
    if (path == r.path) return true;
  }
  return false;
}

std::span<const ListedRow> LISTED_ROUTE_ROWS() { return WINDOW_ROUTE_ROWS; }
std::span<const ListedRow> LISTED_EXTRA_ROWS() { return WINDOW_EXTRA_ROUTE_ROWS; }

void dispatch_get(WindowServer& server, Exchange& ex) {
  const Request& req = ex.request();
  const RouteRegistry& routes = server.routes();
  if (run_row(routes.find_get_before_static(req), server, ex)) return;
  if (redirect(ex)) return;
  if (auto it = STATIC().find(req.path); it != STATIC().end() && !server.webui_dir().empty()) {
    // Read from disk on every request; a missing file counts as no entry.
    // Pages carry their security policy.
    if (it->second.content_type == "text/html; charset=utf-8") {
      if (send_page(ex, server.webui_dir(), req.path)) return;
    } else if (ex.send_file(200, (fs::path(server.webui_dir()) / it->second.file).string(),
                            it->second.content_type)) {
      return;
    }
  }
  if (run_row(routes.find_get(req), server, ex)) return;
  if (run_rows(server.extra_get_routes(), server, ex)) return;
  ex.deny(404, "not found");
}

void dispatch_post(WindowServer& server, Exchange& ex) {
  if (run_row(server.routes().find_post(ex.request()), server, ex)) return;
  if (run_rows(server.extra_post_routes(), server, ex)) return;
  // Unknown POST: the unread body is drained within the JSON cap or the
  // connection is closed by the frame.
  ex.deny(404, "not found");
}

}  // namespace kavio::webserver
