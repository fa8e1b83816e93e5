// Request dispatch of the window: the registry's rows in their order, with
// the redirects and static files between its first GET rows and the rest,
// and the handler of each row. A row without a handler is absent, so its
// path answers as unknown.

#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <nlohmann/json.hpp>

#include "capabilities/brains.hpp"
#include "capabilities/doctor.hpp"
#include "capabilities/snapshot.hpp"
#include "calendar/setup.hpp"
#include "commitments/projectors.hpp"
#include "connectors/browser/insights.hpp"
#include "graph/path_index.hpp"
#include "llm/json_call.hpp"
#include "commitments/review_routes.hpp"
#include "components/components.hpp"
#include "connectors/whatsapp/pairing.hpp"
#include "connectors/whatsapp/reader.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "deliver/channels.hpp"
#include "deliver/test_notification.hpp"
#include "actions/executors/native_mcp.hpp"
#include "engagement/engagement.hpp"
#include "actions/ledger.hpp"
#include "gaps/gaps.hpp"
#include "graph/lookups.hpp"
#include "graph/routes.hpp"
#include "inbox/routes.hpp"
#include "interview/intake.hpp"
#include "interview/routes.hpp"
#include "intake/processing_window.hpp"
#include "llm/inference.hpp"
#include "llm/llm_log.hpp"
#include "llm/local_model_setup.hpp"
#include "llm/model_activity.hpp"
#include "mcp/connections.hpp"
#include "privacy/scrub.hpp"
#include "modules/routes.hpp"
#include "config/profile_paths.hpp"
#include "privacy/vault.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/routes.hpp"
#include "webserver/onboarding_routes.hpp"
#include "webserver/route_registry.hpp"
#include "preparation/documents.hpp"
#include "preparation/replies.hpp"
#include "work_generation/work_generation.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "config/db_path.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "views/agency_view.hpp"
#include "webserver/chat_routes.hpp"
#include "webserver/companion_routes.hpp"
#include "views/mind_view.hpp"
#include "webserver/pages.hpp"
#include "webserver/schema_version.hpp"
#include "http/settings_writer.hpp"
#include "connectors/messages/imap/login.hpp"
#include "connectors/messages/imap/poll.hpp"
#include "webserver/static_files.hpp"
#include "voice/availability.hpp"
#include "agenda/day/refresh.hpp"
#include "agenda/day/routes.hpp"
#include "state_views/state_derive.hpp"
#include "state_views/context_view.hpp"
#include "state_views/arrival_profile.hpp"
#include "state_views/arrival_progress.hpp"
#include "state_views/user_insights.hpp"
#include "consequence/consequence.hpp"
#include "state_views/state_series.hpp"
#include "state_views/state_view.hpp"
#include "agenda/day/tomorrow_routes.hpp"
#include "webserver/window_server.hpp"
#include "views/work_view.hpp"
#include "words/platform_words.hpp"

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

// The probes' command runner on a server: Keychain questions go to the
// server's own Keychain runner, every other command runs as a child.
capabilities::Runner server_runner(WindowServer& server) {
  const auto fallback = capabilities::doctor::default_runner();
  const auto keychain = server.keychain_runner();
  if (!keychain) return fallback;
  return [fallback, keychain](const std::vector<std::string>& argv) -> std::pair<int, std::string> {
    if (!argv.empty() && argv[0] == "security") {
      const auto r = keychain(platform::keychain::KeychainCommand{argv, std::nullopt});
      return {r.exit_code, r.output};
    }
    return fallback(argv);
  };
}

// Answers the stored snapshot text as it is, so the window renders what the
// core derived and every reader (the strip, Inside, `kavio-core
// capabilities`) counts from the same one; collects afresh when the stored
// one is older than ROUTE_FRESH_SECONDS, and always for the owner's recheck.
void answer_capabilities(WindowServer& server, Exchange& ex, int max_age_seconds) {
  store::Db con = server.con();
  capabilities::Probes probes;
  probes.runner = server_runner(server);
  const std::string text =
      capabilities::stored_or_refreshed_text(con, *server.cfg(), server.clock(), max_age_seconds, probes);
  con.close();
  ex.send(200, text, "application/json");
}

void get_capabilities(WindowServer& server, Exchange& ex) {
  answer_capabilities(server, ex, capabilities::ROUTE_FRESH_SECONDS);
}

void get_capabilities_recheck(WindowServer& server, Exchange& ex) { answer_capabilities(server, ex, -1); }

void get_brains(WindowServer& server, Exchange& ex) {
  ordered_json cfg = *server.cfg();
  cfg["model"] = llm::inference::configured_model(cfg);
  const ordered_json& model = cfg["model"];
  const bool has_model = model.is_object() && !model.empty();
  const auto runner = server_runner(server);
  const capabilities::Tri key = server.brains_key_cache().get(model, server.clock().now(), [&]() -> capabilities::Tri {
    if (!has_model) return false;
    return capabilities::cloud_key_on_file(cfg, runner);
  });
  store::Db con = server.con();
  ordered_json body = capabilities::brains_status(con, cfg, server.clock(), key);
  body["usage"] = llm::llm_log::usage_summary(con, &server.clock());
  body["egress"] = llm::llm_log::egress_summary(con, &server.clock());
  con.close();
  ex.json(body);
}

void post_phone_key(WindowServer&, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  ex.deny(410, "Pair the Kavio iPhone app from Phone connection");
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

// Registers one owner connection, disabled and with nothing approved.
void post_connections_add(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object() || body.size() != 2 || !body.contains("id") ||
      !body["id"].is_string() || !body.contains("manifest") || !body["manifest"].is_object()) {
    ex.deny(400, "expected JSON {id, manifest}");
    return;
  }
  store::Db con = server.con();
  try {
    mcp::connections::register_connection(con, server.clock(), body["id"].get<std::string>(), body["manifest"]);
  } catch (const mcp::connections::InvalidRequest& e) {
    con.close();
    ex.deny(400, e.what());
    return;
  }
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["connections"] = mcp::connections::list_connections(con);
  // Tools become action capabilities only through their own review screen.
  reply["action_capabilities"] = ordered_json::array();
  con.close();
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

// The packaged small model's setup state and the owner's retry of a failed one.
void get_private_ai(WindowServer& server, Exchange& ex) {
  ordered_json status = llm::local_model_setup::public_status(*server.cfg());
  if (status.is_object() && status.contains("detail") && status["detail"].is_string())
    status["detail"] = platform::words::localize(status["detail"].get<std::string>());
  ex.json(status);
}

void post_private_ai_retry(WindowServer&, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  ex.json(llm::local_model_setup::retry_download());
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

// The owner's review of detected promises; nothing here reaches a model.
void get_review_pending(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  auto a = commitments::review::pending(con, *cfg,
                                        scheduler::foreground::rest_line(con, *cfg, server.clock()));
  con.close();
  ex.json(a.body, a.status);
}

void post_review_decide(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto cfg = server.cfg();
  auto a = commitments::review::decide(con, *cfg, server.clock(), *raw);
  con.close();
  if (a.status == 400) return ex.deny(400, a.error);
  ex.json(a.body, a.status);
}

// The window claims the foreground lease before it starts recording; the
// body carries nothing.
void post_voice_claim(WindowServer& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  store::Db con = server.con();
  scheduler::foreground::claim(con, server.clock());
  con.close();
  ex.json(ordered_json{{"claimed", true}});
}

// The work-area routes: each request on its own connection.
void answer(Exchange& ex, const modules::routes::Answer& a) { ex.json(a.body, a.status); }

void get_modules(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  answer(ex, modules::routes::get_modules(con));
}

void post_modules(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  answer(ex, modules::routes::post_modules(con, server.clock(), *raw));
}

void get_module_connections(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  answer(ex, modules::routes::get_connections(con, ex.request().path));
}

void get_settings_modules(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  answer(ex, modules::routes::get_settings(con, *server.cfg()));
}

void post_settings_modules(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  answer(ex, modules::routes::post_settings(con, server.clock(), *server.cfg(), *raw));
}

// Work that awaits the owner's word, and the question inbox.
void get_responsibilities(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  responsibility::routes::ReplyHooks hooks;
  hooks.view = [cfg](store::Db& c, const util::Clock& clock, const ordered_json& record) {
    return preparation::replies::reply_view(c, *cfg, clock, record);
  };
  // The reads' call log rows guard nothing: one sync before the answer.
  store::DeferredSync one_sync(con);
  const auto a = responsibility::routes::get_responsibilities(con, server.clock(), hooks);
  one_sync.finish();
  con.close();
  ex.json(a.body, a.status);
}

// The day's work digest, and the records on file about one block of the day.
void get_day_work(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto [status, body] = views::work_view::day_work_route(con, server.clock(), *server.cfg());
  con.close();
  ex.json(body, status);
}

void get_day_work_linked(WindowServer& server, Exchange& ex) {
  std::optional<std::string> source_ref, block_id;
  for (const auto& [k, v] : parse_query(ex.request().query)) {
    if (k == "source_ref" && !source_ref) source_ref = v;
    if (k == "block_id" && !block_id) block_id = v;
  }
  store::Db con = server.con();
  const auto [status, body] = views::work_view::day_work_linked_route(con, server.clock(), *server.cfg(), source_ref, block_id);
  con.close();
  ex.json(body, status);
}

// Prepared documents and the owner's decision on one.
void get_drafts(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto [status, body] = preparation::drafts_route(con, server.clock());
  con.close();
  ex.json(body, status);
}

void post_drafts_decide(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto [status, body] = preparation::decide_route(con, server.clock(), *raw);
  con.close();
  ex.json(body, status);
}

void post_responsibilities_observe(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto a = responsibility::routes::post_observe(con, server.clock(), *raw);
  con.close();
  ex.json(a.body, a.status);
}

// The owner's tap on one reply option, and his edit or dismissal.
void post_responsibilities_reply(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto cfg = server.cfg();
  // The send syncs what led to it first; what it left is synced once before
  // the answer.
  store::DeferredSync one_sync(con);
  const auto [status, body] = preparation::replies::select_route(con, *cfg, server.clock(), *raw);
  one_sync.finish();
  con.close();
  ex.json(body, status);
}

void post_responsibilities_reply_decide(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto [status, body] = preparation::replies::decide_route(con, server.clock(), *raw);
  con.close();
  ex.json(body, status);
}

// The guided sessions and the life interview (routes of the interview room).
std::optional<std::string> first_query_value(const Exchange& ex, const std::string& name) {
  for (const auto& [k, v] : parse_query(ex.request().query))
    if (k == name) return v;
  return std::nullopt;
}

void reply(Exchange& ex, const interview::routes::Answer& a) {
  if (a.status != 200) return ex.deny(a.status, a.body.value("error", ""));
  ex.json(a.body);
}

void get_guided_sessions(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto a = interview::routes::get_guided_sessions(con);
  con.close();
  reply(ex, a);
}

void get_guided_session(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto a = interview::routes::get_guided_session(con, first_query_value(ex, "id"));
  con.close();
  reply(ex, a);
}

void post_guided_answer(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto a = interview::routes::post_guided_answer(con, server.clock(), *raw);
  con.close();
  reply(ex, a);
}

void get_interview_pending(WindowServer& server, Exchange& ex) {
  const auto seed = interview::configured_seed(*server.cfg());
  store::Db con = server.con();
  const auto a = interview::routes::get_interview_pending(con, seed, server.clock(), first_query_value(ex, "qid"));
  con.close();
  reply(ex, a);
}

void get_interview_spotlight(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto a = interview::routes::get_interview_spotlight(con);
  con.close();
  reply(ex, a);
}

void get_interview_progress(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  const auto a = interview::routes::get_interview_progress(con);
  con.close();
  reply(ex, a);
}

void post_interview_answer(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const auto seed = interview::configured_seed(*server.cfg());
  store::Db con = server.con();
  const auto a = interview::routes::post_interview_answer(con, seed, server.clock(), *raw);
  con.close();
  reply(ex, a);
}

void get_inbox(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  auto a = inbox::routes::get_inbox(con, server.clock());
  // The intake's open asks, each with the message it asks about.
  if (a.status == 200 && a.body.is_object()) a.body["message_questions"] = views::agency_view::open_ask_decisions(con);
  con.close();
  ex.json(a.body, a.status);
}

void post_inbox_answer(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto a = inbox::routes::post_answer(con, server.clock(), *raw);
  con.close();
  ex.json(a.body, a.status);
}

void post_inbox_withdraw(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto a = inbox::routes::post_withdraw(con, server.clock(), *raw);
  con.close();
  ex.json(a.body, a.status);
}

// The day agenda: every route answers the agenda payload or an error.
template <class F>
void agenda_route(WindowServer& server, Exchange& ex, bool with_body, F&& fn) {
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
  agenda_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return state_views::state_derive::get_derived(c, cfg, clk);
  });
}
void get_states_series(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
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
  agenda_route(server, ex, true, state_views::state_derive::post_check);
}

void get_agenda(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return agenda::routes::get_agenda(c, cfg, clk);
  });
}
void post_agenda_create(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, true, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return agenda::routes::post_create(c, cfg, clk);
  });
}
void post_agenda_accept(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_accept);
}
void post_agenda_add(WindowServer& server, Exchange& ex) { agenda_route(server, ex, true, agenda::routes::post_add); }
void post_agenda_event_role(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_event_role);
}

void post_agenda_observe(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, true, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string& b) {
    agenda::routes::LoopSeams seams;
    seams.after = [&clk](store::Db& con) { responsibility::reconcile(con, clk); };
    return agenda::routes::post_observe(c, cfg, clk, b, seams);
  });
}
void post_agenda_replan(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, true, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string& b) {
    return agenda::routes::post_replan(c, cfg, clk, b);
  });
}
void post_agenda_recover(WindowServer& server, Exchange& ex) { agenda_route(server, ex, true, agenda::routes::post_recover); }
void post_agenda_undo(WindowServer& server, Exchange& ex) { agenda_route(server, ex, true, agenda::routes::post_undo); }

void post_refresh(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, true, [&server](store::Db& c, const ordered_json& cfg, const util::Clock& clk,
                                           const std::string& b) {
    agenda::refresh::Seams seams;
    seams.snapshot = [&server](store::Db& con, const ordered_json& conf, const util::Clock& clock) {
      capabilities::Probes probes;
      probes.runner = server_runner(server);
      probes.serving_port = server.port();
      ordered_json s = capabilities::refresh_snapshot(con, conf, clock, probes);
      const ordered_json view = capabilities::snapshot_view(s);
      for (const auto& [k, v] : view.items()) s[k] = v;
      return s;
    };
    return agenda::routes::post_refresh(c, cfg, clk, b, seams);
  });
}

void post_agenda_remove(WindowServer& server, Exchange& ex) { agenda_route(server, ex, true, agenda::routes::post_remove); }
void post_agenda_removal_feedback(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_removal_feedback);
}
void post_agenda_removal_withdraw(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_removal_withdraw);
}
void get_day_tomorrow_work(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, false, [](store::Db& c, const ordered_json& cfg, const util::Clock& clk, const std::string&) {
    return agenda::routes::get_tomorrow_work(c, cfg, clk);
  });
}
void post_day_tomorrow_retry(WindowServer& server, Exchange& ex) {
  agenda_route(server, ex, true, agenda::routes::post_tomorrow_retry);
}
void get_agenda_removals(WindowServer& server, Exchange& ex) {
  std::optional<std::string> days;
  for (const auto& [k, v] : parse_query(ex.request().query))
    if (k == "days") days = v;
  agenda_route(server, ex, false, [&](store::Db& c, const ordered_json&, const util::Clock& clk, const std::string&) {
    return agenda::routes::get_removals(c, clk, days);
  });
}

// The owner's test notice through the configured channel; no row is kept.
void post_test_notification(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const bool has_token = server.token() && !server.token()->empty();
  const auto a = deliver::test_notification(*server.cfg(), has_token, *raw, deliver::channel_router(),
                                            companion_test_hooks(server));
  if (a.status != 200) return ex.deny(a.status, a.error);
  ex.json(a.body);
}

// The setup page's Calendars section: feed names, the first read, the page's facts.
void post_setup_calendars(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  auto parsed = calendar::setup::parse_calendars_body(*raw);
  if (auto* err = std::get_if<std::string>(&parsed)) return ex.deny(400, *err);
  const auto& body = std::get<calendar::setup::CalendarsBody>(parsed);
  persist_cfg_override(server, calendar::setup::calendars_override(body));
  store::Db con = server.con();
  calendar::setup::grant_for(con, body);
  con.commit();
  ex.json(ordered_json{{"ok", true}});
}

void post_setup_sync_calendar(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  ex.json(calendar::setup::sync_calendar_reply(con, *server.cfg(), server.clock(), server.keychain_runner()));
}

void get_setup_info(WindowServer& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body = calendar::setup::setup_info(con, *server.cfg(), server.port());
  // The page names the store the addresses go to in this platform's words.
  body["secret_store"] = platform::words::SECRET_STORE;
  body["this_computer"] = platform::words::THIS_COMPUTER;
  ex.json(body);
}

// The Sources page's WhatsApp steps: the reader's session choice and
// pairing, and the sender's enable, pair, select and cancel.
namespace wa = connectors::whatsapp;

wa::sender::Profile wa_profile(WindowServer& server) { return {server.db_path(), server.cfg_path()}; }

// The candidates' labels in this platform's words ("this Mac" elsewhere reads "this computer").
ordered_json wa_session_state(WindowServer& server) {
  ordered_json state = wa::reader::current(*server.cfg(), server.db_path(), server.cfg_path());
  for (auto& c : state["candidates"]) c["label"] = platform::words::localize(c["label"].get<std::string>());
  return state;
}

// The server's clock for the pairing run, which the server outlives.
std::shared_ptr<const util::Clock> wa_clock(WindowServer& server) {
  return std::shared_ptr<const util::Clock>(std::shared_ptr<const util::Clock>(), &server.clock());
}

wa::sender::StatusCall wa_status_call() {
  return [](const ordered_json& cfg, const std::string& account) {
    return actions::executors::native_mcp::call(cfg, "whatsapp_status", ordered_json{{"account_id", account}});
  };
}

void post_setup_whatsapp_session(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "invalid json");
  const std::string use = body.is_object() && body.contains("use") && body["use"].is_string()
                              ? body["use"].get<std::string>() : std::string();
  const auto choice = wa::reader::choose(use, *server.cfg(), server.db_path(), server.cfg_path());
  if (!choice) return ex.deny(400, "unknown session choice");
  persist_cfg_override(server, *choice);
  ex.json(ordered_json{{"ok", true}, {"session", wa_session_state(server)}});
}

void get_setup_whatsapp_status(WindowServer& server, Exchange& ex) {
  const auto cfg = server.cfg();
  const std::string store = paths::session(server.db_path(), server.cfg_path(), cfg.get());
  ordered_json body = wa::pairing::status(store);
  body["session"] = wa_session_state(server);
  ex.json(body);
}

void post_setup_whatsapp_pair(WindowServer& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  const auto cfg = server.cfg();
  wa::pairing::Options o;
  o.store = paths::session(server.db_path(), server.cfg_path(), cfg.get());
  o.spool = (fs::path(paths::spool(*cfg, server.db_path(), server.cfg_path())) / "whatsapp").string();
  o.clock = wa_clock(server);
  ordered_json body = wa::pairing::start_pairing(std::move(o))->status();
  const std::string state = body["state"].get<std::string>();
  if (state == "waiting_qr" || state == "qr_ready" || state == "paired")
    persist_cfg_path(server, {"messages", "whatsapp", "enabled"}, true);
  body["session"] = wa_session_state(server);
  ex.json(body);
}

void get_setup_whatsapp_sender_status(WindowServer& server, Exchange& ex) {
  const auto cfg = server.cfg();
  ordered_json body = ordered_json::object();
  body["sender"] = wa::sender::pairing::status(*cfg, wa_status_call(), &server.clock(), wa_profile(server));
  body["enabled"] = wa::sender::enabled(*cfg);
  body["selected_account_id"] = wa::sender::selected_account(*cfg);
  ex.json(body);
}

void post_setup_whatsapp_sender_enable(WindowServer& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  persist_cfg_path(server, {"actions", "whatsapp_sender", "enabled"}, true);
  ex.json(ordered_json{{"enabled", wa::sender::enabled(*server.cfg())}});
}

void post_setup_whatsapp_sender_pair(WindowServer& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  const auto cfg = server.cfg();
  if (!wa::sender::enabled(*cfg)) return ex.deny(409, "enable WhatsApp sending first");
  ex.json(wa::sender::pairing::start(*cfg, &server.clock(), wa_profile(server)));
}

void post_setup_whatsapp_sender_select(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "invalid json");
  const std::string account = body.is_object() && body.contains("account_id") && body["account_id"].is_string()
                                  ? body["account_id"].get<std::string>() : std::string();
  const auto cfg = server.cfg();
  const ordered_json shown = wa::sender::pairing::status(*cfg, wa_status_call(), &server.clock(), wa_profile(server));
  if (account.empty() || shown.value("state", "") != "ready" || shown.value("account_id", "") != account)
    return ex.deny(409, "sender account is not ready for selection");
  persist_cfg_override(server, ordered_json{{"actions", {{"whatsapp_sender", {{"enabled", true}, {"account_id", account}}}}}});
  ex.json(ordered_json{{"selected_account_id", account}, {"enabled", true}});
}

void post_setup_whatsapp_sender_cancel(WindowServer& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  ex.json(wa::sender::pairing::cancel(*server.cfg(), wa_profile(server)));
}

void companion_row(WindowServer& server, Exchange& ex) { dispatch_companion(server, ex); }

// The window's route table, each row with its handler. Order matters only
// where two rows could match one request; it is kept as the table gives it
// all the same, so the list reads like the table and the dispatcher walks it
// top to bottom. A row listed with nullptr is served by the handler its
// concern registers (http/routes.hpp).
constexpr ListedRow WINDOW_ROUTE_ROWS[] = {
    {"GET", "/api/companion/", RouteMatch::Prefix, companion_row},
    {"GET", "/auth", RouteMatch::Path, get_auth},
    {"GET", "/api/living/scene", RouteMatch::Path, nullptr},
    {"GET", "/api/living/permissions", RouteMatch::Path, nullptr},
    {"GET", "/api/living/duties", RouteMatch::Path, nullptr},
    {"GET", "/api/living/activity", RouteMatch::Path, nullptr},
    {"GET", "/api/living/activity/call", RouteMatch::Path, nullptr},
    {"GET", "/api/window", RouteMatch::Target, nullptr},
    {"GET", "/api/health", RouteMatch::Target, get_health},
    {"GET", "/api/product", RouteMatch::Target, get_product},
    {"GET", "/api/capabilities", RouteMatch::Target, get_capabilities},
    {"GET", "/api/state", RouteMatch::Target, get_state},
    {"GET", "/api/stage", RouteMatch::Target, nullptr},
    {"GET", "/api/stage/stream", RouteMatch::Path, nullptr},
    {"GET", "/api/connections", RouteMatch::Target, nullptr},
    {"GET", "/api/modules/<id>/connections", RouteMatch::ModulesConnections, get_module_connections},
    {"GET", "/api/modules", RouteMatch::Path, get_modules},
    {"GET", "/api/model-activity", RouteMatch::Target, get_model_activity},
    {"GET", "/api/chat/interactions", RouteMatch::Path, get_chat_interactions},
    {"GET", "/api/chat/operator/pending", RouteMatch::Target, get_chat_operator_pending},
    {"GET", "/api/chat/operator", RouteMatch::Path, get_chat_operator},
    {"GET", "/api/brains", RouteMatch::Target, get_brains},
    {"GET", "/api/settings", RouteMatch::Target, nullptr},
    {"GET", "/api/settings/plan-calendars", RouteMatch::Target, nullptr},
    {"GET", "/api/settings/modules", RouteMatch::Target, get_settings_modules},
    {"GET", "/api/system-map", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/google-calendar/status", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/links", RouteMatch::Target, nullptr},
    {"GET", "/api/voice/status", RouteMatch::Target, nullptr},
    {"GET", "/api/voice/activity", RouteMatch::Target, nullptr},
    {"GET", "/api/voice/fillers", RouteMatch::Target, nullptr},
    {"GET", "/api/chat/outbound", RouteMatch::Target, get_chat_outbound},
    {"GET", "/api/chat/bridges", RouteMatch::Target, get_chat_bridges},
    {"GET", "/api/preferences", RouteMatch::Target, nullptr},
    {"GET", "/api/user-insights", RouteMatch::Target, get_user_insights},
    {"GET", "/api/arrival-progress", RouteMatch::Target, get_arrival_progress},
    {"GET", "/api/activity", RouteMatch::Target, get_activity},
    {"GET", "/api/first-scan", RouteMatch::Path, get_first_scan},
    {"GET", "/api/onboarding/status", RouteMatch::Target, get_onboarding_status},
    {"GET", "/api/onboarding/welcome", RouteMatch::Target, get_onboarding_welcome},
    {"GET", "/api/onboarding/first-help", RouteMatch::Target, get_first_help},
    {"GET", "/api/onboarding/timezone", RouteMatch::Target, get_onboarding_timezone},
    {"GET", "/api/guided-sessions", RouteMatch::Target, get_guided_sessions},
    {"GET", "/api/guided-sessions/session", RouteMatch::Path, get_guided_session},
    {"GET", "/api/setup/status", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/private-ai", RouteMatch::Target, get_private_ai},
    {"GET", "/api/setup/info", RouteMatch::Target, get_setup_info},
    {"GET", "/api/setup/whatsapp/status", RouteMatch::Target, get_setup_whatsapp_status},
    {"GET", "/api/accounts", RouteMatch::Target, nullptr},
    {"GET", "/api/setup/whatsapp-sender/status", RouteMatch::Target, get_setup_whatsapp_sender_status},
    {"GET", "/api/agency", RouteMatch::Target, nullptr},
    {"GET", "/api/responsibilities", RouteMatch::Target, get_responsibilities},
    {"GET", "/api/drafts", RouteMatch::Target, get_drafts},
    {"GET", "/api/inbox", RouteMatch::Target, get_inbox},
    {"GET", "/api/mind/names", RouteMatch::Target, get_mind_names},
    {"GET", "/api/review/pending", RouteMatch::Target, get_review_pending},
    {"GET", "/api/intake/pending", RouteMatch::Target, nullptr},
    {"GET", "/api/interview/pending", RouteMatch::Path, get_interview_pending},
    {"GET", "/api/interview/progress", RouteMatch::Target, get_interview_progress},
    {"GET", "/api/interview/spotlight", RouteMatch::Target, get_interview_spotlight},
    {"GET", "/api/mind", RouteMatch::Target, get_mind},
    {"GET", "/api/mind/relationship-evidence", RouteMatch::Path, nullptr},
    {"GET", "/api/chat/history", RouteMatch::Path, get_chat_history},
    {"GET", "/api/agenda", RouteMatch::Target, get_agenda},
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
    {"GET", "/api/day.tomorrow.work", RouteMatch::Target, get_day_tomorrow_work},
    {"GET", "/api/day/work", RouteMatch::Target, get_day_work},
    {"GET", "/api/threads", RouteMatch::Path, nullptr},
    {"GET", "/api/threads/detail", RouteMatch::Path, nullptr},
    {"GET", "/api/threads/files/", RouteMatch::Prefix, nullptr},
    {"GET", "/api/day/work/linked", RouteMatch::Path, get_day_work_linked},
    {"GET", "/api/agenda/removals", RouteMatch::Path, get_agenda_removals},
    {"GET", "/api/context", RouteMatch::Path, get_context},
    {"GET", "/api/context/evidence", RouteMatch::Path, get_context_evidence},
    {"POST", "/api/context/analyse", RouteMatch::Target, post_context_analyse},
    {"POST", "/api/companion/", RouteMatch::Prefix, companion_row},
    {"POST", "/api/inside/held/retry", RouteMatch::Target, nullptr},
    {"POST", "/api/chat", RouteMatch::Target, post_chat},
    {"POST", "/api/chat/interactions", RouteMatch::Target, post_chat_interactions},
    {"POST", "/api/chat/operator/pending", RouteMatch::Target, post_chat_operator_pending},
    {"POST", "/api/chat/operator/ack", RouteMatch::Target, post_chat_operator_ack},
    {"POST", "/api/chat/protected-memory", RouteMatch::Target, nullptr},
    {"POST", "/api/chat/cancel", RouteMatch::Target, post_chat_cancel},
    {"POST", "/api/chat/outbound", RouteMatch::Target, post_chat_outbound},
    {"POST", "/api/chat/bridge", RouteMatch::Target, post_chat_bridge},
    {"POST", "/api/living/duties", RouteMatch::Target, nullptr},
    {"POST", "/api/states/check", RouteMatch::Target, post_states_check},
    {"POST", "/api/settings", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/test-notification", RouteMatch::Target, post_test_notification},
    {"POST", "/api/settings/model/models", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/model/test", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/model", RouteMatch::Target, nullptr},
    {"POST", "/api/settings/modules", RouteMatch::Target, post_settings_modules},
    {"POST", "/api/speak", RouteMatch::Target, nullptr},
    {"POST", "/api/verbalize", RouteMatch::Target, nullptr},
    {"POST", "/api/transcribe", RouteMatch::Target, nullptr},
    {"POST", "/api/voice/pack/retry", RouteMatch::Target, nullptr},
    {"POST", "/api/voice/warm", RouteMatch::Target, nullptr},
    {"POST", "/api/voice/claim", RouteMatch::Target, post_voice_claim},
    {"POST", "/api/onboarding/timezone", RouteMatch::Target, post_onboarding_timezone},
    {"POST", "/api/onboarding/welcome", RouteMatch::Target, post_onboarding_welcome},
    {"POST", "/api/onboarding/first-help", RouteMatch::Target, post_first_help},
    {"POST", "/api/onboarding/demo", RouteMatch::Target, post_onboarding_demo},
    {"POST", "/api/onboarding/demo/leave", RouteMatch::Target, post_onboarding_demo_leave},
    {"POST", "/api/guided-sessions/answer", RouteMatch::Target, post_guided_answer},
    {"POST", "/api/setup/keychain", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/private-ai/retry", RouteMatch::Target, post_private_ai_retry},
    {"POST", "/api/setup/phone-key", RouteMatch::Target, post_phone_key},
    {"POST", "/api/setup/calendars", RouteMatch::Target, post_setup_calendars},
    {"POST", "/api/setup/sync-calendar", RouteMatch::Target, post_setup_sync_calendar},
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
    {"POST", "/api/setup/whatsapp/pair", RouteMatch::Target, post_setup_whatsapp_pair},
    {"POST", "/api/accounts", RouteMatch::Target, nullptr},
    {"POST", "/api/setup/whatsapp-sender/enable", RouteMatch::Target, post_setup_whatsapp_sender_enable},
    {"POST", "/api/setup/whatsapp-sender/pair", RouteMatch::Target, post_setup_whatsapp_sender_pair},
    {"POST", "/api/setup/whatsapp-sender/select", RouteMatch::Target, post_setup_whatsapp_sender_select},
    {"POST", "/api/setup/whatsapp-sender/cancel", RouteMatch::Target, post_setup_whatsapp_sender_cancel},
    {"POST", "/api/setup/whatsapp/session", RouteMatch::Target, post_setup_whatsapp_session},
    {"POST", "/api/agency/decide", RouteMatch::Target, nullptr},
    {"POST", "/api/agency/grant", RouteMatch::Target, nullptr},
    {"POST", "/api/connections/add", RouteMatch::Target, post_connections_add},
    {"POST", "/api/preferences", RouteMatch::Target, nullptr},
    {"POST", "/api/modules", RouteMatch::Target, post_modules},
    {"POST", "/api/responsibilities/observe", RouteMatch::Target, post_responsibilities_observe},
    {"POST", "/api/threads/update", RouteMatch::Target, nullptr},
    {"POST", "/api/threads/instruct", RouteMatch::Target, nullptr},
    {"POST", "/api/threads/inputs", RouteMatch::Path, nullptr},
    {"POST", "/api/threads/inputs/remove", RouteMatch::Path, nullptr},
    {"POST", "/api/threads/files", RouteMatch::Path, nullptr},
    {"POST", "/api/responsibilities/reply/decide", RouteMatch::Target, post_responsibilities_reply_decide},
    {"POST", "/api/responsibilities/reply", RouteMatch::Target, post_responsibilities_reply},
    {"POST", "/api/connections", RouteMatch::Target, nullptr},
    {"POST", "/api/drafts/decide", RouteMatch::Target, post_drafts_decide},
    {"POST", "/api/inbox/answer", RouteMatch::Target, post_inbox_answer},
    {"POST", "/api/inbox/withdraw", RouteMatch::Target, post_inbox_withdraw},
    {"POST", "/api/review/decide", RouteMatch::Target, post_review_decide},
    {"POST", "/api/intake/decide", RouteMatch::Target, nullptr},
    {"POST", "/api/interview/answer", RouteMatch::Target, post_interview_answer},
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
    {"POST", "/api/agenda/remove", RouteMatch::Target, post_agenda_remove},
    {"POST", "/api/calendar/edit", RouteMatch::Target, nullptr},
    {"POST", "/api/calendar/refresh", RouteMatch::Target, nullptr},
    {"POST", "/api/intake/files", RouteMatch::Target, nullptr},
    {"POST", "/api/intake/note", RouteMatch::Target, nullptr},
    {"POST", "/api/agenda/removal-feedback", RouteMatch::Target, post_agenda_removal_feedback},
    {"POST", "/api/agenda/removal-withdraw", RouteMatch::Target, post_agenda_removal_withdraw},
    {"POST", "/api/agenda/create", RouteMatch::Target, post_agenda_create},
    {"POST", "/api/agenda/accept", RouteMatch::Target, post_agenda_accept},
    {"POST", "/api/agenda/observe", RouteMatch::Target, post_agenda_observe},
    {"POST", "/api/agenda/add", RouteMatch::Target, post_agenda_add},
    {"POST", "/api/agenda/replan", RouteMatch::Target, post_agenda_replan},
    {"POST", "/api/agenda/recover", RouteMatch::Target, post_agenda_recover},
    {"POST", "/api/agenda/undo", RouteMatch::Target, post_agenda_undo},
    {"POST", "/api/agenda/event-role", RouteMatch::Target, post_agenda_event_role},
    {"POST", "/api/day/review", RouteMatch::Target, nullptr},
    {"POST", "/api/day/accept", RouteMatch::Target, nullptr},
    {"POST", "/api/day/decline", RouteMatch::Target, nullptr},
    {"POST", "/api/day/tomorrow/retry", RouteMatch::Target, post_day_tomorrow_retry},
    {"POST", "/api/refresh", RouteMatch::Target, post_refresh},
};

// Asked by the window's pages though the table has no row for them: the
// owner's capability recheck and the graph tidy proposals.
constexpr ListedRow WINDOW_EXTRA_ROUTE_ROWS[] = {
    {"GET", "/api/capabilities?recheck=1", RouteMatch::Target, get_capabilities_recheck},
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
