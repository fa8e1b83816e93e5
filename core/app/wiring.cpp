#include "app/wiring.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "actions/agency.hpp"
#include "actions/executors/code.hpp"
#include "actions/executors/native_mcp.hpp"
#include "actions/ledger_needs.hpp"
#include "capabilities/check_seams.hpp"
#include "agenda/planner/commitment_triage.hpp"
#include "responsibility/responsibility_work.hpp"
#include "threads/views/thread_detail.hpp"
#include "threads/views/engagement_view.hpp"
#include "threads/views/thread_index.hpp"
#include "threads/thread_seams.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/agent/operator_status.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/care/care_seams.hpp"
#include "interview/routes.hpp"
#include "graph/curiosity.hpp"
#include "threads/views/source_matter.hpp"
#include "modules/module_birth.hpp"
#include "consequence/disposal.hpp"
#include "consequence/feedback.hpp"
#include "agenda/event_roles.hpp"
#include "agenda/day/day_close.hpp"
#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/planner/day_planner.hpp"
#include "agenda/day/day_view.hpp"
#include "agenda/planner/day_planner_material.hpp"
#include "agenda/plan_calendar.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/planner/priorities.hpp"
#include "agenda/tomorrow/whole_day_review.hpp"
#include "agenda/planner/whole_life_context.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "util/json_text.hpp"
#include "assistant/agenda.hpp"
#include "assistant/context.hpp"
#include "assistant/handoff.hpp"
#include "assistant/loop.hpp"
#include "assistant/prompt.hpp"
#include "calendar/calendar_from_obligations.hpp"
#include "calendar/custody_signal.hpp"
#include "calendar/mac_mirror.hpp"
#include "calendar/task_duration.hpp"
#include "chat/agent/delegated_talk.hpp"
#include "chat/chat_turns.hpp"
#include "chat/plan/plan_gate.hpp"
#include "chat/plan/plan_tools.hpp"
#include "chat/talk/local_answers.hpp"
#include "chat/talk/turn.hpp"
#include "chat/tools/read_tools.hpp"
#include "chat/tools/send.hpp"
#include "chat/verify/grants.hpp"
#include "commitments/obligations.hpp"
#include "commitments/projection.hpp"
#include "companion/conversations.hpp"
#include "companion/senses.hpp"
#include "components/components.hpp"
#include "config/config.hpp"
#include "connectors/device/device.hpp"
#include "consequence/consequence.hpp"
#include "consequence/module_home.hpp"
#include "consequence/operations.hpp"
#include "consequence/work_catalogue.hpp"
#include "deliver/voice.hpp"
#include "engagement/engagement.hpp"
#include "features/interruptibility.hpp"
#include "features/lab.hpp"
#include "features/sense_readings.hpp"
#include "features/situation_runtime.hpp"
#include "features/states.hpp"
#include "feedback/signals.hpp"
#include "gaps/gaps.hpp"
#include "graph/learning.hpp"
#include "graph/project.hpp"
#include "inbox/inbox.hpp"
#include "intake/admission.hpp"
#include "intake/decisions.hpp"
#include "intake/reason.hpp"
#include "intake/service_constants.hpp"
#include "intervene/gate.hpp"
#include "intervene/interactions.hpp"
#include "interview/intake.hpp"
#include "jobs/calendar_jobs.hpp"
#include "ledger/ledger.hpp"
#include "llm/caretaker_judgement.hpp"
#include "mcp/capabilities.hpp"
#include "mcp/native_sources.hpp"
#include "memory/memory.hpp"
#include "memory/memory_formation.hpp"
#include "memory/owner_changes.hpp"
#include "memory/playbooks.hpp"
#include "memory/preferences.hpp"
#include "modules/connections.hpp"
#include "observations/observations.hpp"
#include "persona/registry.hpp"
#include "preparation/basis.hpp"
#include "preparation/documents.hpp"
#include "preparation/replies.hpp"
#include "presence/pulse.hpp"
#include "privacy/scrub.hpp"
#include "promises/promises.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/deadline_watch.hpp"
#include "responsibility/duty_checks.hpp"
#include "responsibility/duty_roster.hpp"
#include "responsibility/local_message_context.hpp"
#include "responsibility/meeting_brief.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/social_attention.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "threads/style/thread_style.hpp"
#include "threads/threads.hpp"
#include "threads/unanswered.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "voice/barge.hpp"
#include "voice/voice_pack.hpp"
#include "views/agency_view.hpp"
#include "routes/day.hpp"
#include "views/work_view.hpp"
#include "work_generation/work_generation.hpp"

namespace kavio::app::wiring {

using nlohmann::ordered_json;
using store::Db;
using store::Row;

// The owner's WhatsApp service constants go into the client library's table
// when a command first reads it. A missing file is the doctor's to report; a
// refused or unreadable one is said here too, since the command runs without it.
void service_constants() {
  namespace sc = intake::service_constants;
  sc::install_on_first_use([] {
    sc::Status status;
    try {
      status = sc::install(config::load_config());
    } catch (const std::exception&) {
      return;   // an unreadable configuration is every command's own failure to report
    }
    if (status.state == sc::State::Refused || status.state == sc::State::Unreadable)
      std::fprintf(stderr, "quendo: WhatsApp service constants not used (%s): %s\n", status.path.c_str(),
                   status.detail.c_str());
  });
}

namespace {
std::string own_program() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("this program's path is unreadable: " + ec.message());
  return exe.string();
}
}  // namespace

// The action client starts this very program as its action server: every
// program built through the application answers `mcp-action-serve`.
void action_server() { action_server(own_program()); }
void action_server(const std::string& program) { actions::executors::native_mcp::init({program}); }

// Every program built here answers `action send <id>` (app::own_action_server).
void action_send() { actions::ledger::init({own_program()}); }

// The planning material's readers of the rooms above the agenda (the thread
// index's open matters among them).
// The planner pass as tomorrow's planner (its `plan_day` hook), the pass
// reading the persona's stance through tomorrow's persona hook.
void tomorrow_planner() {
  namespace day_planner = agenda::day_planner;
  namespace tw = agenda::tomorrow_work;
  using Json = nlohmann::ordered_json;
  day_planner::PassSeams seams = day_planner::pass_seams();
  seams.stance = [](store::Db& con, const Json& cfg) {
    const auto& h = tw::hooks();
    return h.persona_stance ? h.persona_stance(con, cfg) : std::string();
  };
  day_planner::set_pass_seams(std::move(seams));
  tw::Hooks h = tw::hooks();
  h.plan_day = [](store::Db& con, const Json& cfg, const util::Clock& clock, const tw::PlanRequest& req) {
    day_planner::PlanOptions o;
    o.commit = false;   // the work case records the result in the same transaction
    o.interactive = req.interactive;
    if (req.ask)
      o.ask = [ask = req.ask](store::Db&, const std::string& system, const std::string& user, const Json&,
                              const std::string& purpose) {
        const Json j = ask(system, user, purpose);
        return j.is_string() ? j.get<std::string>() : util::compact_json(j);
      };
    o.before_write = req.before_write;
    o.window_context = req.window_lines;
    o.evidence_ok = req.evidence_ok;
    o.whole_day = req.whole_day;
    o.is_cancelled = req.is_cancelled;
    const day_planner::PlanResult r = day_planner::plan_day(con, cfg, clock, req.agenda_id, req.horizon, o);
    Json out = Json::object();
    out["status"] = r.effective_status();
    out["written"] = r.written;
    out["reason_codes"] = r.reason_codes;
    out["question"] = r.question ? Json(*r.question) : Json(nullptr);
    out["goal_ref"] = r.question_goal_ref ? Json(*r.question_goal_ref) : Json(nullptr);
    out["guessed"] = r.guessed;
    out["evidence_refs"] = r.evidence_refs;
    out["agenda_id"] = r.agenda_id;
    out["local_date"] = r.target_date;
    return out;
  };
  tw::set_hooks(std::move(h));
}

void planning_material() {
  agenda::day_planner::MaterialSeams seams;
  seams.ranked_memory = [](store::Db& con, const util::Clock& clock) {
    std::vector<nlohmann::ordered_json> rows;
    for (const auto& row : memory::ranked(con, clock, std::nullopt, true)) {
      const auto until = row.until();
      rows.push_back({{"id", row.id},
                      {"kind", row.kind},
                      {"key", row.key},
                      {"value", row.value},
                      {"valid_until", until ? nlohmann::ordered_json(*until) : nlohmann::ordered_json(nullptr)},
                      {"updated_at", row.updated_at},
                      {"trust", memory::trust(row)},
                      {"preference", row.kind == "preference"}});
    }
    return rows;
  };
  seams.proactive_refs_allowed = [](store::Db& con, const std::vector<std::string>& refs) {
    return assistant::context::proactive_refs_allowed(con, refs);
  };
  // The material names a teaching row by its plan reference.
  seams.teaching = [](store::Db& con) {
    std::vector<nlohmann::ordered_json> rows;
    for (const auto& t : memory::preferences::teaching(con))
      rows.push_back({{"ref", t.value("plan_ref", "")},
                      {"text", t.value("text", "")},
                      {"updated_at", t.contains("updated_at") ? t["updated_at"] : nlohmann::ordered_json(nullptr)},
                      {"preference", t.value("kind", "") == "preference"}});
    return rows;
  };
  seams.sensor_lines = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
    return features::context_lines(con, cfg, clock);
  };
  // The thread index's open matters, one page in its order, in the shape the
  // material reads (a matter is named by its graph node).
  seams.open_threads = [](store::Db& con, const util::Clock& clock, const std::string& zone) {
    threads::IndexRequest req;
    req.timezone = zone;
    const ordered_json page = threads::index(con, clock, req);
    std::vector<ordered_json> out;
    if (!page.contains("items") || !page["items"].is_array()) return out;
    const auto text = [](const ordered_json& j, const char* key) {
      return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    for (const auto& item : page["items"]) {
      if (!item.contains("node_id") || !item["node_id"].is_number_integer()) continue;
      const std::int64_t node = item["node_id"].get<std::int64_t>();
      std::vector<std::int64_t> cases;
      if (item.contains("responsibility_ids") && item["responsibility_ids"].is_array())
        for (const auto& id : item["responsibility_ids"])
          if (id.is_number_integer()) cases.push_back(id.get<std::int64_t>());
      const ordered_json resolution = item.value("resolution", ordered_json());
      out.push_back({{"ref", "graph_node:" + std::to_string(node)},
                     {"node_id", node},
                     {"group", text(item, "group")},
                     {"resolution", resolution.is_object() ? text(resolution, "state") : std::string()},
                     {"subject", text(item, "display_title")},
                     {"lead", text(item, "lead")},
                     {"status", text(item, "status")},
                     {"quiet", text(item, "importance") == "quiet"},
                     {"only_pending_documents", !cases.empty() && responsibility_work::only_pending_documents(con, clock, cases)},
                     {"primary_module", item.value("primary_module", ordered_json())},
                     {"work_eligible", item.value("work_eligible", false)},
                     {"importance", item.value("importance", ordered_json())}});
    }
    return out;
  };
  agenda::day_planner::set_material_seams(std::move(seams));
  agenda::whole_life_context::BriefSeams brief;
  brief.graph_node_allowed = [](store::Db& con, std::int64_t node_id, const util::Clock& clock) {
    return chat::grants::graph_node_allowed(chat::grants::ordinary_view(con), node_id, &clock);
  };
  brief.message_refs = [](store::Db& con, const std::vector<std::string>& refs) {
    return local_message_context::message_refs(con, refs);
  };
  brief.messages = [](store::Db& con, const std::vector<std::string>& refs, int limit) {
    local_message_context::Options o;
    o.limit = limit;
    return local_message_context::for_message_refs(con, refs, o);
  };
  brief.work_catalogue = [] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : consequence::work_catalogue())
      out.push_back({{"id", e.id}, {"work", e.work}, {"prepared_output", e.prepared_output},
                     {"associated_operations", e.associated_operations}});
    return out;
  };
  brief.owner_memory = [](store::Db& con, const util::Clock& clock,
                          std::int64_t id) -> std::optional<nlohmann::ordered_json> {
    const auto r = con.query_one("SELECT * FROM memory_items WHERE id = ?", {id});
    if (!r) return std::nullopt;
    const auto row = memory::row_from(*r);
    if (memory::local_only(row) || memory::trust(row) != "owner" || !memory::current(row, &clock)) return std::nullopt;
    return store::row_json(*r);
  };
  brief.brief_ok = [](const nlohmann::ordered_json& value, const std::vector<std::string>& refs) {
    try {
      return work_generation::cleaned_brief(value, refs).has_value();
    } catch (const std::exception&) {
      return false;
    }
  };
  brief.copied_source = [](store::Db& con, const nlohmann::ordered_json& value, const std::string& user) {
    return work_generation::copied_source(&con, value, user);
  };
  brief.source_permitted = [](store::Db& con, const std::string& source) {
    return chat::grants::source_permitted(chat::grants::ordinary_view(con), source);
  };
  agenda::whole_life_context::set_brief_seams(std::move(brief));
  agenda::day_draft::set_remembered_facts([](store::Db& con, const util::Clock& clock) {
    std::vector<agenda::day_draft::RememberedFact> out;
    for (const auto& row : memory::ranked(con, clock, std::nullopt, true)) {
      const std::string t = memory::trust(row);
      if (memory::local_only(row) && (t == "owner" || t == "inferred"))
        out.push_back({row.id, memory::revision(row), row.value});
    }
    return out;
  });
}

// The ledger sweep's step 7: the day planner's priority refresh and the
// interview's goals bridge.
void ledger_sweep() {
  ledger::Needs needs;
  needs.priority_refresh = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
    return static_cast<long long>(agenda::priorities::refresh(con, cfg, clock));
  };
  needs.goals_bridge = [](store::Db& con) { return static_cast<long long>(interview::sync_goals_from_beliefs(con)); };
  ledger::init(std::move(needs));
}

// The life interview's walker behind the chat's interview phrases. The seed
// follows the configured persona.
void interview_walker() {
  const auto seed_of = [](const nlohmann::ordered_json& cfg) { return interview::configured_seed(cfg); };
  auto& s = chat::local_answers::services();
  s.next_question = [seed_of](store::Db& con, const nlohmann::ordered_json& cfg,
                              const util::Clock& clock) -> std::optional<chat::local_answers::InterviewQuestion> {
    const auto seed = seed_of(cfg);
    interview::refresh(con, clock, seed);
    interview::auto_resolve(con, clock, seed);
    const auto row = interview::next_question(con, seed);
    if (!row) return std::nullopt;
    return chat::local_answers::InterviewQuestion{row->get_int("id"), row->get_text("question"), row->get_text("why")};
  };
  s.answer_question = [seed_of](store::Db& con, const util::Clock& clock, std::int64_t id,
                                const std::string& answer) -> std::pair<std::optional<std::string>, std::string> {
    nlohmann::ordered_json cfg = nlohmann::ordered_json::object();
    try {
      cfg = config::load_config();
    } catch (const std::exception&) {
      // the configured persona is unreadable: the shipped one asks
    }
    try {
      return {interview::answer(con, clock, seed_of(cfg), id, answer), ""};
    } catch (const interview::IntakeError& e) {
      return {std::nullopt, e.what()};
    }
  };
  s.dismiss_question = [](store::Db& con, const util::Clock&, std::int64_t id) {
    graph::learning::dismiss_question(con, id);
  };
}

// The owner-state loops reach lower rooms through two seams: the lab's
// verdicts on the feedback path, the pulse's plan audits in the gaps lane.
void owner_state_loops() {
  feedback::set_hypothesis_verdict([](store::Db& con, std::int64_t id, const std::string& verdict,
                                      const util::Clock& clock) { features::lab::decide(con, id, verdict, clock); });
  std::vector<gaps::LawAudit> audits;
  for (const auto& audit : presence::pulse::LAW_AUDITS()) {
    audits.push_back({audit.name, [run = audit.run](store::Db& con, const nlohmann::ordered_json& cfg,
                                                    const util::Clock& clock) {
                        std::vector<gaps::AuditFinding> out;
                        for (const auto& f : run(con, cfg, clock)) out.push_back({f.key, f.line, f.salience.value_or(0)});
                        return out;
                      }});
  }
  gaps::set_law_audits(std::move(audits));
}

// The duty roster hands its `existing` duties to the engagement standing
// duties, its commitments check records deadline crossings first, dated
// items and meetings open work only where thread care admits it, and a
// meeting is read only when it may be used proactively and without the
// calendar entries our own actions wrote; a promise the commitment triage
// took out of play raises no attention.
void duty_seams() {
  duty_roster::set_standing_duties(
      {[](store::Db& con, const nlohmann::ordered_json& cfg, const std::string& duty) {
         return engagement::enabled(con, cfg, duty);
       },
       [](store::Db& con, const std::string& duty, bool on) { engagement::set_enabled(con, duty, on); }});
  duty_checks::set_deadline_crossings([](store::Db& con, const util::Clock& clock) {
    return commitments::obligations::enqueue_deadline_crossings(con, clock);
  });
  deadline_watch::set_work_admitted(
      [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t node) {
        return engagement::can_work(con, cfg, clock, node);
      });
  meeting_brief::Needs brief;
  brief.refs_allowed = [](store::Db& con, const std::vector<std::string>& refs, const util::Clock& clock) {
    return assistant::context::proactive_refs_allowed(con, refs, &clock);
  };
  brief.action_echo = [](store::Db& con, std::int64_t node) { return consequence::action_echo(con, node); };
  meeting_brief::init(std::move(brief));
  social_attention::set_promise_settled([](store::Db& con, std::int64_t id, const std::string& what) {
    const auto v = agenda::commitment_triage::verdict_for(con, id, what);
    return v && agenda::commitment_triage::is_not_work(v->verdict);
  });
}

// The task-duration estimate reads the owner's estimates from memory, the
// reported durations from the day close, and permits a reference only when
// it may be used proactively and cited now.
void task_duration() {
  namespace td = calendar::task_duration;
  td::Seams seams;
  seams.refs_allowed = [](store::Db& con, const nlohmann::ordered_json&, const util::Clock& clock,
                          const std::vector<std::string>& refs) {
    return assistant::context::proactive_refs_allowed(con, refs, &clock) &&
           chat::grants::refs_allowed(chat::grants::ordinary_view(con), refs, std::nullopt, &clock);
  };
  seams.owner_estimates = [](store::Db& con, const util::Clock& clock, const std::string& key) {
    std::vector<td::OwnerEstimate> out;
    for (const auto& row : con.query("SELECT * FROM memory_items WHERE key = ? AND kind = ? AND user_confirmed = 1 "
                                     "AND status = 'active' ORDER BY created_at DESC, id DESC",
                                     {key, std::string(td::ESTIMATE_KIND)})) {
      const memory::MemoryRow m = memory::row_from(row);
      if (memory::current(m, &clock)) out.push_back({m.id, m.value});
    }
    return out;
  };
  seams.reported_samples = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                              std::string_view title, std::string_view source_ref, std::string_view atom_kind,
                              const std::function<bool(const std::vector<std::string>&)>& allowed) {
    return agenda::day_close::reported_samples(con, cfg, clock, title, source_ref, atom_kind, allowed);
  };
  td::set_seams(std::move(seams));
}

// The interruptibility probes: one presence_reading under native-device,
// only while device collection is on.
void presence_probes() {
  features::set_presence_probes([](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
    features::Probes probes;
    if (!connectors::device::collect_allowed(con)) return probes;
    const auto reply = mcp::native_sources::call(con, cfg, clock, "device", "presence_reading",
                                                 nlohmann::ordered_json::object());
    auto reading = [&](const char* key) -> std::optional<bool> {
      if (reply.is_object() && reply.contains(key) && reply[key].is_boolean()) return reply[key].get<bool>();
      return std::nullopt;
    };
    const auto locked = reading("screen_locked"), audio = reading("audio_active");
    probes.screen_locked = [locked] { return locked; };
    probes.audio_active = [audio] { return audio; };
    return probes;
  });
}


void voice_seams() {
  deliver::voice::Seams s;
  s.owner_present = [](store::Db& con, const util::Clock& clock) {
    return scheduler::foreground::owner_present(con, clock);
  };
  s.read_custody = [](store::Db& con, const std::vector<nlohmann::ordered_json>& payloads,
                      const std::string& custody_calendar) {
    namespace cs = calendar::custody_signal;
    const cs::Names names = cs::aliases(con);
    const cs::CustodyDay day = cs::read_day(payloads, custody_calendar, names.owner, names.coparent);
    return std::make_pair(day.value, day.saw_blocks);
  };
  // How far speech got, on the interaction the gate registered for it.
  s.mark_interaction = [](store::Db& con, const std::string& interaction, const std::string& state) {
    intervene::interactions::mark_voice(con, util::SystemClock(), interaction, state);
  };
  s.barge_available = [] { return kavio::voice::barge::available(); };
  s.barge_watch = [](const std::string& text, const std::function<bool()>& stopped,
                     const std::function<void(const std::string&)>& barge) {
    kavio::voice::barge::watch(text, stopped, barge);
  };
  deliver::voice::set_seams(std::move(s));
  // The answer window's chat turn. The gate reaches it only through the
  // interaction it registered for the notice.
  intervene::Conversation conversation;
  conversation.answer_turn = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const std::string& heard, const std::string& interaction) {
    std::optional<std::int64_t> context;
    if (!interaction.empty() && interaction.find_first_not_of("0123456789") == std::string::npos &&
        interaction.size() <= 18)
      context = std::stoll(interaction);
    const auto answer = chat::turn::answer_turn(con, cfg, clock, heard, {}, {}, context).first;
    if (answer.empty()) return std::string();
    chat::chat_turns::ChatTurn row;
    row.created_at = util::iso_utc(clock.now());
    row.question = heard;
    row.reply_aliased = privacy::scrub(con, answer, false);
    row.model_replayable = false;
    row.channel = chat::chat_turns::CHANNEL_AMBIENT;
    chat::chat_turns::insert(con, row);
    con.commit();
    return answer;
  };
  intervene::set_conversation(std::move(conversation));
  components::set_pack_verifier(voice::voice_pack::verify_installed);
}



// The engagement policy in its neighbours' seams: admission's suppression,
// the reasoning's guide, schema, duties and receipt, and the thread-care
// stand-in of the preparation basis. cfg gives the configuration as it
// stands when a seam is asked.
void engagement_policy(std::function<ordered_json()> cfg) {
  auto config = std::make_shared<std::function<ordered_json()>>(std::move(cfg));
  auto current = [config]() -> ordered_json { return *config ? (*config)() : ordered_json::object(); };
  intake::admission::set_default_suppressed([](Db& con, std::int64_t id) { return engagement::suppressed(con, id); });
  // A tainted memory note is proven only against a current engagement record.
  memory::memory_formation::seams().engagement_stamp = [](Db& con, const Row& msg) -> std::optional<std::string> {
    const ordered_json policy = engagement::message_policy(con, msg);
    if (policy["current"] != true || !policy["receipt"].contains("at") || !policy["receipt"]["at"].is_string())
      return std::nullopt;
    return policy["receipt"]["at"].get<std::string>();
  };
  intake::reason::Engagement seam;
  seam.guide = engagement::GUIDE;
  seam.schema = engagement::SCHEMA();
  seam.enabled_duties = [current](Db& con) {
    const ordered_json c = current();
    std::vector<std::string> out;
    for (const engagement::Duty& d : engagement::DUTIES())
      if (engagement::enabled(con, c, d.id)) out.push_back(d.id);
    return out;
  };
  seam.record_message = [current](Db& con, const util::Clock& clock, const ordered_json& engagement, const Row& msg,
                                  const std::vector<Row>& window) {
    std::vector<Row> context;
    for (const Row& r : window)
      if (r.find_whole("id").value_or(0) != msg.find_whole("id").value_or(0)) context.push_back(r);
    return engagement::record_message(con, current(), clock, msg, engagement, &context, false).has_value();
  };
  intake::reason::set_engagement(std::move(seam));
  intake::decisions::Seams lanes = intake::decisions::seams();
  lanes.message_policy = [](Db& con, const ordered_json& c, const Row& msg) {
    return engagement::message_policy(con, msg, c.is_object() ? &c : nullptr);
  };
  intake::decisions::set_seams(std::move(lanes));
  preparation::CareContext care;
  // Every basis check re-checks work a model chose automatically.
  care.can_work = [current](Db& con, const util::Clock& clock, std::int64_t node_id) {
    return engagement::can_work(con, current(), clock, node_id, true);
  };
  // A batch of checks shares one care context: its open obligations and
  // promises are read once, not once per draft.
  care.shared_work_gate = [current](Db& con) {
    auto context = std::make_shared<threads::thread_care::MarkerContext>(con);
    return [current, context](Db& c, const util::Clock& clock, std::int64_t node_id) {
      return engagement::can_work(c, current(), clock, node_id, true, context.get());
    };
  };
  // The engine's own adjustment that kept a source leaves its drafts current.
  care.preserves_source = [](Db& con, std::int64_t node_id, const std::string& changed_at, std::int64_t revision) {
    return consequence_feedback::preserves_source(con, node_id, changed_at, revision);
  };
  care.meeting_brief_current = [](Db& con, const util::Clock& clock, const ordered_json& case_record) {
    return meeting_brief::case_current(con, clock, case_record);
  };
  // The assistant's handoff receipts, through the hooks handoff_reads installs.
  care.handoff_current = [](Db& con, const util::Clock& clock, const ordered_json& receipt, std::int64_t case_id) {
    return preparation::handoff_current(con, clock, receipt, case_id);
  };
  preparation::set_default_care(std::move(care));
  // An owner's change request names a draft only while its basis is current.
  threads::set_draft_current([](Db& con, const util::Clock& clock, const Row& draft) {
    return preparation::basis_current(con, draft, clock);
  });
  // Case jobs and the question inbox hold sources whose thread may not be
  // worked now. Thread care's own gate: a missing or inactive source node is
  // not its call but each caller's (a case job cancels it, the inbox settles
  // by the case's state).
  responsibility::set_thread_workable([](Db& con, const util::Clock& clock, std::int64_t node_id) {
    return threads::thread_care::can_work(con, clock, node_id);
  });
}

// Deliverable preparations of a consequence pass become prepared documents
// and reply cases become reply options.
void prepared_documents() {
  consequence::ReplyPreparer replies;
  replies.available = [](store::Db& con, const util::Clock& clock, const ordered_json& pseudo) {
    return preparation::replies::reply_context(con, clock, pseudo).has_value();
  };
  replies.current = [](store::Db& con, const util::Clock& clock, const ordered_json& pseudo) {
    return preparation::replies::current_prepared_reply(con, clock, pseudo);
  };
  replies.prepare = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t case_id,
                       const std::string& request, const std::function<bool()>& current) {
    return preparation::replies::prepare_reply(con, cfg, clock, case_id, request, current);
  };
  consequence::set_reply_preparer(std::move(replies));
  responsibility_work::set_hooks(preparation::responsibility_work_hooks());
  consequence::set_document_producer(
      [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t case_id,
         const std::string& request, const consequence::Situation& situation,
         const std::function<bool()>& current) -> std::optional<std::string> {
        preparation::Situation sit;
        sit.lines = situation.lines;
        sit.evidence = situation.evidence;
        return preparation::produce(con, cfg, clock, case_id, request, sit, current);
      });
}


// Stored event roles (the calendar's role store) behind engagement's
// event references.
void event_roles() {
  engagement::set_event_roles([](Db& con, const std::vector<std::string>& refs) {
    std::map<std::string, engagement::EventRole> out;
    for (const auto& [ref, j] : agenda::event_roles::stored(con, refs)) out[ref] = {j.claim, j.subject.value_or("")};
    return out;
  });
}

// A graph-gap question's answer goes to its gap, through the memory ledger
// and the place names.
void gap_answer() {
  interview::routes::set_gap_answer([](Db& con, const util::Clock& clock, std::int64_t id, const std::string& value) {
    graph::gaps::answer_gap(con, clock, id, value, commitments::projection::gap_sinks());
  });
}

// A case's judgement and rationale are shown only when the write-time wording
// screen finds no problem in them.
void wording_screen() {
  responsibility::set_wording_screen(
      [](std::string_view text) { return threads::style::screen_text_problem(text).has_value(); });
}

// Thread care's code-proven end of a source stops consequence work on it.
void terminal_check() {
  consequence::set_terminal_check([](Db& con, const ordered_json&, const util::Clock& clock,
                                     std::int64_t node) -> std::optional<consequence::TerminalBoundary> {
    const ordered_json t = threads::thread_care::deterministic_terminal(con, clock, node);
    if (!t.is_object()) return std::nullopt;
    consequence::TerminalBoundary b;
    b.lifecycle = t.value("lifecycle", std::string());
    b.kind = t.contains("boundary_kind") && t["boundary_kind"].is_string() ? t["boundary_kind"].get<std::string>() : "";
    if (t.contains("expires_at") && t["expires_at"].is_string()) b.at = t["expires_at"].get<std::string>();
    return b;
  });
}

// A plan block reaches the calendar mirror only when the plan gate allows it.
void plan_block_allowed() {
  agenda::plan_mirror::set_block_allowed(
      [](store::Db& con, const nlohmann::ordered_json& block) { return chat::plan_gate::block_allowed(con, block); });
}

// Delegated talk cites only evidence that may be used proactively now.
void delegated_evidence() {
  chat::delegated_talk::set_evidence_usable(
      [](store::Db& con, const std::vector<std::string>& refs, const util::Clock& clock) {
        return assistant::context::proactive_refs_allowed(con, refs, &clock);
      });
}

// Reply bindings and the chat's send tool read the reader's contacts
// through the native-source server.
void whatsapp_contacts() {
  const auto call = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
    return mcp::native_sources::call(con, cfg, clock, "whatsapp", "whatsapp_contacts", nlohmann::ordered_json::object());
  };
  preparation::replies::set_contacts_call(call);
  chat::send::set_contacts_call(call);
}

// The day draft repairs unanswered requests first; plan records sign the
// teaching they read.
void day_draft_reads() {
  agenda::day_draft::set_request_repair(
      [](store::Db& con, const util::Clock& clock) { threads::unanswered::reconcile(con, clock); });
  agenda::plan_records::set_teaching_signature(memory::preferences::teaching_signature);
}

// The whole-life context asks the ordinary grants about sources and refs.
void whole_life_grants() {
  agenda::whole_life_context::set_seams(
      {[](store::Db& con, const std::string& source, const std::optional<std::string>& module) {
         return chat::grants::source_permitted(chat::grants::ordinary_view(con), source, module);
       },
       [](store::Db& con, const std::vector<std::string>& refs, const std::optional<std::string>& module,
          const util::Clock& clock) {
         return chat::grants::refs_allowed(chat::grants::ordinary_view(con), refs, module, &clock);
       }});
}

// Tomorrow's work case asks and withdraws its planner questions through the
// question inbox, and reads the configured persona's stance.
void planning_questions() {
  namespace tw = agenda::tomorrow_work;
  tw::Hooks h = tw::hooks();
  h.admit_question = [](Db& con, const util::Clock& clock, const std::string& question, const std::string& gate,
                        const ordered_json& source_refs, const std::string& asker) {
    // A plan result carries no tap choices, so none are passed.
    const inbox::Admission a = inbox::admit(con, clock, question, gate, ordered_json::array(), "", source_refs, asker,
                                            ordered_json::object(), false);
    return std::make_pair(a.id, a.reason);
  };
  h.withdraw_question = [](Db& con, const util::Clock& clock, std::int64_t inbox_id, const std::string& reason) {
    inbox::withdraw(con, clock, inbox_id, reason, false);
  };
  h.persona_stance = [](Db&, const ordered_json& cfg) -> std::string {
    try {
      return persona::load_persona(persona::configured_name(cfg)).compose_stance();
    } catch (const std::exception&) {
      return "";
    }
  };
  tw::set_hooks(std::move(h));
}

// The consequence engine's appointment boundary proves dated obligations
// through the seams the ingest job uses.
void obligation_calendar() {
  calendar::calendar_from_obligations::install(jobs::obligation_calendar_seams());
}

// The day view and the whole-day review outside a window request mask
// blocks by the window's citation checks; the review reads thread details
// and message excerpts.
void day_gate() {
  const agenda::day_view::Gate gate = routes::day_page::gate();
  agenda::day_view::set_gate(gate);
  agenda::whole_day_review::set_refs_allowed(gate.refs_allowed);
  agenda::whole_day_review::Seams s;
  s.block_refs = [](const ordered_json& block) { return chat::plan_gate::block_refs(block); };
  s.planner_refs_allowed = [](Db& con, const std::vector<std::string>& refs, const util::Clock& clock) {
    return chat::plan_gate::planner_refs_allowed(con, refs, nullptr, &clock);
  };
  s.thread_detail = [](Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t node_id) {
    return threads::detail(con, cfg, clock, node_id);
  };
  s.excerpt = [](Db& con, const std::vector<std::string>& refs, const std::string& zone, const util::Clock& clock,
                 int limit) {
    local_message_context::Options o;
    o.limit = limit;
    o.clock = &clock;
    o.time_zone = zone;
    return local_message_context::for_refs(con, refs, o);
  };
  agenda::whole_day_review::set_seams(std::move(s));
}

// The caretaker's proactive read test is the proactive grant; a playbook
// suggestion rests on a reviewed document under the same grant.
void caretaker_check() {
  llm::caretaker::set_proactive_reads_check(
      [](Db& con, const std::vector<std::string>& refs, const util::Clock* clock) {
        return assistant::context::proactive_refs_allowed(con, refs, clock);
      });
  memory::playbooks::Seams pb;
  pb.document_problem = [](const std::string& kind, const std::string& title, const std::string& body) {
    return preparation::document_problem(kind, title, body);
  };
  pb.basis_current = [](Db& con, const Row& draft, const util::Clock& clock) {
    return preparation::basis_current(con, draft, clock);
  };
  pb.proactive_allowed = [](Db& con, const std::vector<std::string>& refs, const util::Clock& clock) {
    return assistant::context::proactive_refs_allowed(con, refs, &clock);
  };
  memory::playbooks::set_seams(std::move(pb));
}

// The consequence engine reads the queued objective of a row as its
// direction; preparation and thread care read the assistant's handoff
// receipts.
void handoff_reads() {
  consequence::set_direction_check([](Db& con, const util::Clock& clock, const consequence::PendingRow& row) {
    return assistant::agenda::direction(con, clock, row);
  });
  preparation::set_handoff_hooks(assistant::handoff::preparation_hooks());
  threads::thread_care::set_assistant_hold(assistant::handoff::care_hold());
}

namespace {

// The live settings for readers called without them (the chat tools): the
// owner's zone matters to the words of a detail.
ordered_json live_config() {
  try {
    return config::load_config();
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

}  // namespace

// The threads room's needs of the rooms above it (the day-work item, the
// preparation's listing and reply card, the question inbox, the ledgers),
// and the chat's thread readers.
void thread_seams() {
  namespace ob = commitments::obligations;
  namespace pr = promises;
  threads::ThreadSeams s;
  s.case_item = [](store::Db& con, const util::Clock& clock, const std::string& zone, const ordered_json& record) {
    return views::work_view::case_item(con, clock, zone, record);
  };
  s.draft_listing = [](store::Db& con, const util::Clock& clock, std::int64_t node) {
    return preparation::listing(con, clock, node);
  };
  s.reply_view = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& record) {
    return preparation::replies::reply_view(con, cfg, clock, record);
  };
  s.admit_question = [](store::Db& con, const util::Clock& clock, const std::string& question, const ordered_json& gates,
                        const ordered_json& choices, const std::string& reading, const ordered_json& refs,
                        const std::string& asker, const ordered_json& cfg) {
    const auto a = inbox::admit(con, clock, question, gates, choices, reading, refs, asker, cfg, false);
    return a.id ? ordered_json{{"id", *a.id}} : ordered_json{{"reason", a.reason.value_or("")}};
  };
  s.sync_promise = [](store::Db& con, const util::Clock& clock, std::int64_t promise) -> std::optional<std::int64_t> {
    const auto row = pr::get_promise(con, promise);
    if (!row) return std::nullopt;
    ob::SyncCounts counts;
    return ob::sync_promise_row(con, clock, *row, counts);
  };
  s.close_obligation = [](store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& state) {
    ob::close(con, clock, id, state, std::nullopt, false);
  };
  s.promise_status = [](store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& status) {
    pr::set_status(con, id, status, &clock, false);
  };
  s.confirm_promise = [](store::Db& con, std::int64_t id) { return pr::confirm_promise(con, id, false); };
  s.insert_promise = [](store::Db& con, const pr::NewPromise& p) { return pr::insert_promise(con, p); };
  threads::set_thread_seams(std::move(s));

  auto& reads = chat::read_tools::services();
  reads.thread_index = [](store::Db& con, const util::Clock& clock, const std::optional<std::string>& module, int limit) {
    threads::IndexRequest req;
    req.module = module.value_or("");
    req.limit = limit;
    const auto cfg = live_config();
    req.timezone = util::configured_zone(cfg);
    req.stall_days = threads::stall_days(cfg);
    std::vector<ordered_json> out;
    try {
      for (auto& row : threads::index(con, clock, req)["items"]) out.push_back(std::move(row));
    } catch (const util::ValueError&) {
      return out;   // a module outside the catalogue lists nothing
    }
    return out;
  };
  reads.thread_detail = [](store::Db& con, const util::Clock& clock, std::int64_t node) -> std::optional<ordered_json> {
    try {
      return threads::detail(con, live_config(), clock, node);
    } catch (const util::ValueError&) {
      return std::nullopt;
    }
  };
}

// The engagement view's words and gates: the question inbox's live gates,
// the agency view's action words, day work's outcomes.
void thread_view() {
  threads::engagement_view::ViewSeams seams;
  seams.gate_live = [](store::Db& con, const util::Clock& clock, const std::string& kind, std::int64_t gate) {
    return inbox::gate_state(con, clock, kind, gate).state == "live";
  };
  seams.carried = [](store::Db& con, const store::Row& question, const std::string& kind) {
    return !inbox::carried_reason(con, question, kind).has_value();
  };
  seams.action_details = [](store::Db& con, const std::string& type, const nlohmann::ordered_json& params) {
    const views::agency_view::Details d = views::agency_view::action_details(con, type, params);
    return nlohmann::ordered_json{{"title", d.title}, {"fields", d.fields}};
  };
  seams.approve_label = [](const std::string& type) { return views::agency_view::approve_label(type); };
  seams.waiting_because = [](const std::vector<std::string>& codes, bool tainted) {
    return views::agency_view::waiting_because(codes, tainted);
  };
  seams.taint_explanation = [](bool tainted) { return views::agency_view::taint_explanation(tainted); };
  seams.outcome_words = [](store::Db& con, const nlohmann::ordered_json& record) {
    return views::work_view::outcome_words(con, record);
  };
  seams.published_or_selected = [](const nlohmann::ordered_json& record) {
    return preparation::has_published_or_selected_receipt(record);
  };
  threads::engagement_view::set_view_seams(std::move(seams));
}

// Module birth reads the rooms above it through the consequence engine's
// links; the agency view asks it which module owns a case.
void module_birth() {
  modules::module_birth::install(consequence::module_birth_links());
  actions::agency::set_owning_module(
      [](Db& con, const std::optional<std::int64_t>& case_id, const std::vector<std::string>& refs) {
        return modules::module_birth::owning_module(con, case_id, refs);
      });
}

// The Mac Calendar reader's events land through the calendar mirror.
void mac_mirror() { connectors::mac::calendar::set_mirror(calendar::mac_mirror()); }

// The phone's day readings reach the projection pass as graph readings.
void sense_days() {
  namespace sr = features::sense_readings;
  using commitments::projectors::SenseDay;
  commitments::projection::Needs needs;
  auto& s = needs.sense_days;
  // The fields both kinds of reading share; each adds its own.
  const auto day_of = [](auto& d) {
    SenseDay day;
    day.day = std::move(d.day);
    day.start = std::move(d.start);
    day.end = std::move(d.end);
    day.summary = std::move(d.summary);
    return day;
  };
  s.body_days = [day_of](Db& con, const ordered_json& cfg, const util::Clock& clock) {
    std::vector<SenseDay> out;
    for (auto& d : sr::body_days(con, cfg, clock)) {
      SenseDay day = day_of(d);
      day.bands = std::move(d.bands);
      out.push_back(std::move(day));
    }
    return out;
  };
  s.notable = [](const ordered_json& bands) { return sr::notable(bands); };
  s.routine_days = [day_of](Db& con, const ordered_json& cfg, const util::Clock& clock) {
    std::vector<SenseDay> out;
    for (auto& d : sr::routine_days(con, cfg, clock)) {
      SenseDay day = day_of(d);
      day.flags = std::move(d.flags);
      day.evidence = std::move(d.evidence);
      out.push_back(std::move(day));
    }
    return out;
  };
  s.routine_notable = [](const ordered_json& flags) { return sr::routine_notable(flags); };
  commitments::projection::init(std::move(needs));
}

// The module settings list what the connections can do.
void capability_listing() {
  modules::set_capability_listing([](store::Db& con) { return mcp::capabilities::listing(con); });
}

// A collection waits at most this long for the probe box.
constexpr std::chrono::seconds SANDBOX_CHECK_LIMIT{10};

void code_sandbox_check() {
  capabilities::seams::set_code_sandbox_check([](const nlohmann::ordered_json& cfg) {
    const auto p = actions::executors::code::sandbox_check(actions::read_code_change_settings(cfg), SANDBOX_CHECK_LIMIT);
    capabilities::seams::SandboxReading r;
    r.ok = p.ok;
    r.detail = p.detail;
    r.caps_dropped = p.caps_dropped;
    r.unprivileged = p.unprivileged;
    r.new_session = p.new_session;
    r.die_with_parent = p.die_with_parent;
    return r;
  });
}

}  // namespace kavio::app::wiring
