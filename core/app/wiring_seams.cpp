// The seams once filled inside their own rooms (or nowhere): the chat tools'
// calendar and memory search, the calendar tools' read-back and mail read,
// the standing review's slice, the consequence engine's day planner, the
// graph's path index, the plan calendar list and the caretaker's operations.
#include "app/wiring.hpp"

#include <nlohmann/json.hpp>

#include "agenda/day/day_close.hpp"
#include "agenda/planner/day_planner_material.hpp"
#include "agenda/tomorrow/planning_refresh.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "assistant/agenda.hpp"
#include "assistant/loop.hpp"
#include "calendar/readback.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/talk_narration.hpp"
#include "chat/plan/plan_gate.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "chat/tools/general_tools.hpp"
#include "chat/tools/playbook_tools.hpp"
#include "chat/tools/read_tools.hpp"
#include "chat/tools/web_tools.hpp"
#include "chat/verify/continuity.hpp"
#include "chat/verify/grants.hpp"
#include "graph/path_index.hpp"
#include "graph/utility.hpp"
#include "preparation/documents.hpp"
#include "util/errors.hpp"
#include "consequence/operations.hpp"
#include "jobs/calendar_jobs.hpp"
#include "llm/api_keys.hpp"
#include "llm/caretaker_judgement.hpp"
#include "llm/json_call.hpp"
#include "memory/memory_formation.hpp"
#include "llm/model_setup_routes.hpp"
#include "responsibility/duty_routes.hpp"
#include "routes/accounts.hpp"
#include "routes/agency.hpp"
#include "routes/agenda.hpp"
#include "routes/calendar.hpp"
#include "routes/capabilities.hpp"
#include "routes/chat.hpp"
#include "routes/companion.hpp"
#include "routes/connections.hpp"
#include "routes/corpus_file.hpp"
#include "routes/day.hpp"
#include "routes/interview.hpp"
#include "routes/knowledge.hpp"
#include "routes/mail_send.hpp"
#include "routes/mind.hpp"
#include "routes/model_activity.hpp"
#include "routes/modules.hpp"
#include "routes/onboarding.hpp"
#include "routes/owner_work.hpp"
#include "routes/plan_calendar.hpp"
#include "routes/preferences.hpp"
#include "routes/protected_memory.hpp"
#include "routes/settings.hpp"
#include "routes/setup.hpp"
#include "routes/state_page.hpp"
#include "routes/threads.hpp"
#include "routes/views.hpp"
#include "routes/voice.hpp"
#include "routes/whatsapp.hpp"

namespace kavio::app::wiring {

using nlohmann::ordered_json;

// The general search and read of the calendar kind are the calendar tools'
// search and read over the retained calendar records, the ones the calendar
// readers keep and the day view shows; memory search matches the ranked
// current memories of the memory ledger.
void chat_tool_services() {
  auto& general = chat::general_tools::services();
  general.calendar = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::string_view name,
                        const ordered_json& arguments, bool) {
    return chat::calendar_tools::execute(con, cfg, clock, std::string(name), arguments);
  };
  general.memory_search = chat::general_tools::memory_keyword_search;
  auto& calendar = chat::calendar_tools::services();
  // The provider read-back the readback sweep makes, for one action.
  calendar.observe = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& action) {
    return calendar::readback::observe(con, cfg, clock, action, jobs::calendar_readback_seams());
  };
  calendar.source_read = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& args) {
    return chat::read_tools::execute(con, cfg, clock, "source_read", args);
  };
}

// The chat's read tools: the interaction snapshot of the continuity room,
// the day close projected afresh under the chat's source check, the
// playbook metadata and the thread's prepared work from the preparation
// listing.
void chat_reads() {
  namespace grants = chat::grants;
  auto& s = chat::read_tools::services();
  s.interactions = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::optional<std::int64_t> id,
                      int limit) {
    try {
      return chat::continuity::snapshot(con, cfg, clock, limit, id ? ordered_json(*id) : ordered_json(), 0);
    } catch (const util::ValueError&) {
      return ordered_json{{"items", ordered_json::array()}, {"withheld", 0}, {"open_count", 0}, {"has_more", false},
                          {"next_offset", nullptr}};
    }
  };
  s.day_close = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& date) {
    ordered_json p = agenda::day_close::read(con, cfg, clock, date, [&con, &clock](const std::vector<std::string>& refs) {
      return grants::refs_allowed(grants::ordinary_view(con), refs, std::nullopt, &clock);
    });
    p["agenda"] = p["agenda_id"];
    p["source_refs"] = p["evidence_refs"];
    return p;
  };
  s.playbook = [](store::Db& con, const std::string& scope, const std::string& applicability) {
    static const util::SystemClock clock;
    return chat::playbook_tools::metadata(con, clock, scope, applicability);
  };
  // The thread's drafts, newest first: their metadata up to the limit, the
  // count of all and of those current as documents.
  s.prepared = [](store::Db& con, std::int64_t node_id, int limit) {
    const util::SystemClock clock;
    const ordered_json listing = preparation::listing(con, clock, node_id);
    const ordered_json drafts = listing.contains("drafts") && listing["drafts"].is_array() ? listing["drafts"]
                                                                                            : ordered_json::array();
    ordered_json items = ordered_json::array();
    long long current = 0;
    for (const auto& d : drafts) {
      const std::string disposition = d.value("disposition", ordered_json()).is_string()
                                          ? d["disposition"].get<std::string>()
                                          : std::string();
      if (d.value("stale", true) == false && disposition != "not_now" && disposition != "not_useful" &&
          disposition != "superseded" && d.value("presentation", std::string()) == "document")
        ++current;
      if (static_cast<int>(items.size()) >= limit) continue;
      ordered_json item = ordered_json::object();
      for (const char* k : {"id", "responsibility_id", "version", "created_at", "kind", "disposition", "stale",
                            "presentation", "work_state", "execution_state", "can_approve"})
        item[k] = d.contains(k) ? d[k] : ordered_json(nullptr);
      items.push_back(std::move(item));
    }
    return ordered_json{{"status", "ok"},
                        {"items", items},
                        {"total_count", drafts.size()},
                        {"current_count", current}};
  };
}

// The agent loop's public web family is the web tools; terminal narration
// is offered where the narration room says it may be.
void chat_operator_services() {
  auto& s = chat::chat_operator::services();
  s.web_catalogue = [] { return chat::web_tools::catalogue(); };
  s.web_execute = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& name,
                     const ordered_json& args, const std::string& request_key, const std::string& owner_request,
                     const ordered_json& selection, const ordered_json& search_receipt) {
    return chat::web_tools::execute(con, cfg, clock, name, args, ordered_json(request_key), ordered_json(owner_request),
                                    selection, search_receipt);
  };
  s.web_replay = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                    const chat::operator_store::OperatorStep& step) {
    return step.result && chat::web_tools::replay_permitted(con, cfg, clock, step.name, *step.result);
  };
  s.narration_available = [](store::Db&, const ordered_json& cfg) { return chat::talk_narration::available(cfg); };
}

// Tomorrow's work case reads the planner's material for its basis digests
// (default options, or whole-day mode with the evidence filter), reconciles
// current source evidence across the saved plans before it plans, and checks
// one planner reference alone with the plan gate.
void tomorrow_reads() {
  namespace tw = agenda::tomorrow_work;
  tw::Hooks h = tw::hooks();
  h.material = [](store::Db& con, const ordered_json* cfg, const util::Clock& clock, std::int64_t agenda_id,
                  const std::string& horizon, bool whole_day, const tw::EvidenceOk& ok) {
    agenda::day_planner::MaterialOptions o;
    if (whole_day) {
      o.cfg = cfg;
      o.evidence_allows = ok;
    }
    const auto m = agenda::day_planner::_material(con, clock, agenda_id, horizon, o);
    tw::Material out;
    std::size_t from = 0;
    while (from <= m.text.size()) {
      const auto end = m.text.find('\n', from);
      out.lines.push_back(m.text.substr(from, end == std::string::npos ? std::string::npos : end - from));
      if (end == std::string::npos) break;
      from = end + 1;
    }
    out.actionable = m.basis.contains("candidate_refs") && m.basis["candidate_refs"].is_array() &&
                     !m.basis["candidate_refs"].empty();
    if (m.basis.contains("open_work") && m.basis["open_work"].is_array()) out.open_work = m.basis["open_work"];
    return out;
  };
  h.reconcile_sources = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
    agenda::planning_refresh::reconcile(con, cfg, clock);
  };
  h.planner_ref_allowed = [](store::Db& con, const ordered_json&, const std::string& ref) {
    return chat::plan_gate::planner_refs_allowed(con, {ref});
  };
  tw::set_hooks(std::move(h));
}

// Model credentials not in the environment come from the platform's Keychain.
void keychain() { llm::api_keys::set_keychain_lookup(llm::api_keys::platform_key); }

// Multi-hop graph queries whose hops are alike ask the graph's path index
// for candidate paths first.
void path_index() { graph::utility::set_path_finder(graph::path_index::find_paths); }

// The plan calendar picker lists the writable calendars of the CalDAV
// server or of the Google account.
void plan_calendar_list() { routes::plan_calendar::set_list_function(routes::plan_calendar::native_list); }

// The window's route table names the handlers the concerns' routes register.
void window_routes() {
  llm::model_setup_routes::register_model_setup_routes();
  responsibility::register_duty_routes();
  routes::accounts_routes::register_accounts_routes();
  routes::agency_routes::register_agency_routes();
  routes::agenda_routes::register_agenda_routes();
  routes::calendar_routes::register_calendar_routes();
  routes::capability_routes::register_capability_routes();
  routes::chat_routes::register_chat_routes();
  routes::companion_routes::register_companion_routes();
  routes::connection_routes::register_connection_routes();
  routes::corpus_routes::register_corpus_routes();
  routes::day_page::register_day_routes();
  routes::interview_routes::register_interview_routes();
  routes::knowledge_routes::register_knowledge_routes();
  routes::mail_send_routes::register_mail_send_routes();
  routes::mind_routes::register_mind_routes();
  routes::model_activity_routes::register_model_activity_routes();
  routes::module_routes::register_module_routes();
  routes::onboarding_routes::register_onboarding_routes();
  routes::owner_work_routes::register_owner_work_routes();
  routes::plan_calendar::register_plan_calendar_routes();
  routes::preference_routes::register_preference_routes();
  routes::protected_memory_routes::register_protected_memory_routes();
  routes::settings_routes::register_settings_routes();
  routes::setup_routes::register_setup_routes();
  routes::state_routes::register_state_routes();
  routes::thread_routes::register_thread_routes();
  routes::view_routes::register_view_routes();
  routes::voice_routes::register_voice_routes();
  routes::whatsapp_routes::register_whatsapp_routes();
}

// The chat catch-up of memory formation asks the local model only.
void memory_local_call() {
  memory::memory_formation::set_local_call([](const ordered_json& cfg, store::Db& con, const util::Clock& clock,
                                              const std::string& system, const std::string& user,
                                              const std::string& purpose, const ordered_json& schema) {
    return llm::json_call::ollama_json(cfg, system, user, &con, purpose, schema, &clock, true);
  });
}

// The standing review's slice is the assistant loop.
void review_slice() { assistant::agenda::set_review_slice(assistant::loop::review_slice()); }

// The consequence engine's day planning is the day agenda's planner pass.
void day_planner() { consequence::set_day_planner(consequence::agenda_day_planner()); }

// The daemon's caretaker: every operation, the judgement included.
void caretaker() { llm::caretaker::install(llm::caretaker::caretaker_hooks()); }

// Jobs and commands call the model without the caretaker: each operation
// gives its switched-off answer.
void caretaker_off() {
  namespace ct = llm::caretaker;
  ct::Hooks off;
  off.enabled = [](const ct::json&) { return false; };
  off.handles = [](const ct::json&, std::string_view) { return false; };
  off.structured = [](store::Db*, const ct::json&, std::string_view, std::string_view, std::string_view,
                      const std::optional<ct::json>&, const util::Clock*, bool) -> ct::json {
    throw ct::Unavailable("small_local_model_unavailable");
  };
  off.local_config = [](const ct::json& cfg) {
    ct::json out = ct::mark_call(cfg);
    out["inference"]["mode"] = "hybrid";
    return out;
  };
  off.inspect = [](const ct::json&) -> ct::json { throw ct::Unavailable("small_local_model_unavailable"); };
  off.bundled_small = [](const std::string&) { return false; };
  off.record = [](store::Db*, const ct::json&, std::string_view, std::string_view, std::string_view,
                  const util::Clock*, bool) {};
  ct::install(std::move(off));
}

}  // namespace kavio::app::wiring
