#include "inbox/planning_hooks.hpp"
#include "cli/cli.hpp"
#include "feedback/signals.hpp"
#include "features/lab.hpp"
#include "gaps/gaps.hpp"
#include "presence/pulse.hpp"
#include "features/situation_runtime.hpp"
#include "features/states.hpp"
#include "features/interruptibility.hpp"
#include "mcp/native_sources.hpp"

#include "cli/calendar_account.hpp"
#include "cli/calendar_writes.hpp"
#include "cli/voice_commands.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "actions/commands.hpp"
#include "actions/native_mcp_server.hpp"
#include "agenda/day_planner_material.hpp"
#include "agenda/plan_calendar.hpp"
#include "agenda/priorities.hpp"
#include "assistant/agenda.hpp"
#include "threads/unanswered.hpp"
#include "assistant/handoff.hpp"
#include "assistant/loop.hpp"
#include "assistant/prompt.hpp"
#include "assistant/context.hpp"
#include "calendar/task_duration.hpp"
#include "chat/commands.hpp"
#include "chat/delegated_talk.hpp"
#include "chat/grants.hpp"
#include "consequence/work_catalogue.hpp"
#include "responsibility/local_message_context.hpp"
#include "work_generation/work_generation.hpp"
#include "chat/plan_gate.hpp"
#include "chat/plan_tools.hpp"
#include "memory/memory.hpp"
#include "capabilities/commands.hpp"
#include "calendar/sync.hpp"
#include "commitments/commands.hpp"
#include "commitments/obligations.hpp"
#include "companion/conversations.hpp"
#include "companion/senses.hpp"
#include "connectors/device/device.hpp"
#include "commitments/projection.hpp"
#include "engagement/engagement.hpp"
#include "responsibility/deadline_watch.hpp"
#include "responsibility/duty_checks.hpp"
#include "responsibility/duty_roster.hpp"
#include "agenda/commitment_triage.hpp"
#include "responsibility/meeting_brief.hpp"
#include "responsibility/social_attention.hpp"
#include "config/config.hpp"
#include "demo/demo.hpp"
#include "connectors/location/location.hpp"
#include "connectors/messages/imap/login.hpp"
#include "connectors/whatsapp/commands.hpp"
#include "deliver/channels.hpp"
#include "components/components.hpp"
#include "graph/commands.hpp"
#include "graph/project.hpp"
#include "intake/service_constants.hpp"
#include "chat/local_answers.hpp"
#include "graph/learning.hpp"
#include "interview/commands.hpp"
#include "interview/intake.hpp"
#include "jobs/commands.hpp"
#include "jobs/calendar_jobs.hpp"
#include "jobs/message_work_seams.hpp"
#include "jobs/messages_job.hpp"
#include "ledger/ledger.hpp"
#include "llm/bundled_guardian.hpp"
#include "mcp/capabilities.hpp"
#include "mcp/commands.hpp"
#include "agenda/day_close.hpp"
#include "agenda/day_draft.hpp"
#include "agenda/day_planner.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/whole_life_context.hpp"
#include "consequence/module_home.hpp"
#include "consequence/consequence.hpp"
#include "store/row_json.hpp"
#include "consequence/operations.hpp"
#include "memory/ambitions.hpp"
#include "memory/behavior.hpp"
#include "memory/commands.hpp"
#include "memory/memory.hpp"
#include "memory/owner_changes.hpp"
#include "memory/preferences.hpp"
#include "mcp/native_server.hpp"
#include "modules/connections.hpp"
#include "observations/observations.hpp"
#include "preparation/replies.hpp"
#include "chat/send.hpp"
#include "privacy/commands.hpp"
#include "shell/command.hpp"
#include "store/commands.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "onboarding/nugget_import.hpp"
#include "onboarding/onboarding.hpp"
#include "webserver/agency_view.hpp"
#include "webserver/day_routes.hpp"
#include "webserver/serve.hpp"
#include "webserver/thread_routes.hpp"
#include "util/process.hpp"
#include "util/unavailable.hpp"

namespace kavio::cli {

namespace {

void activate_once() {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) components::activate();
}

// The owner's WhatsApp service constants go into the client library's table
// when a command first reads it. A missing file is the doctor's to report; a
// refused or unreadable one is said here too, since the command runs without it.
void install_service_constants() {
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

// The planning material's readers of the rooms above the agenda, and the
// ledger sweep's priority refresh. The thread index is not installed here:
// its room does not offer it yet, and an empty reader gives no open matters.
void install_planning_material() {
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
  agenda::day_planner::set_material_seams(std::move(seams));
  agenda::whole_life_context::BriefSeams brief;
  brief.graph_node_allowed = [](store::Db& con, std::int64_t node_id, const util::Clock& clock) {
    return chat::grants::_graph_node_allowed(chat::grants::ordinary_view(con), node_id, &clock);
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
    for (const auto& e : work_generation::work_catalogue())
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
      return work_generation::_brief(value, refs).has_value();
    } catch (const std::exception&) {
      return false;
    }
  };
  brief.copied_source = [](store::Db& con, const nlohmann::ordered_json& value, const std::string& user) {
    return work_generation::_copied_source(&con, value, user);
  };
  brief.source_permitted = [](store::Db& con, const std::string& source) {
    return chat::grants::_permitted(chat::grants::ordinary_view(con), source);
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
  ledger::set_priority_refresh([](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
    return static_cast<long long>(agenda::priorities::refresh(con, cfg, clock));
  });
}

// The life interview's walker behind the chat's interview phrases, and its
// goals bridge in the ledger sweep. The seed follows the configured persona.
void install_interview() {
  ledger::set_goals_bridge([](store::Db& con) { return static_cast<long long>(interview::sync_goals_from_beliefs(con)); });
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

// Verbs looked at before any parsing: only the first argument counts.
std::optional<int> run_verb(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  for (const auto& [verb, entry] : verb_entries()) {
    if (argv[0] == verb) return entry(std::vector<std::string>(argv.begin() + 1, argv.end()));
  }
  return std::nullopt;
}

// The delivery callable of the draft commands' notices: the channel router.
actions::agency::Push action_push() { return deliver::channel_router(); }

actions::commands::Draft draft_of(const Args& a) {
  actions::commands::Draft d;
  d.tainted = a["tainted"].get<bool>();
  if (a["source_ref"].is_array()) d.source_refs = a["source_ref"].get<std::vector<std::string>>();
  d.notify = a["notify"].get<bool>();
  return d;
}

int hypothesis_verdict(const Args& a, bool confirm) {
  store::Db con = store::open_db();
  return features::lab::hypothesis_verdict(con, util::SystemClock(), a["hypothesis_id"].get<std::int64_t>(), confirm,
                                           std::cout, std::cerr);
}

// The owner-state loops reach lower rooms through two seams: the lab's
// verdicts on the feedback path, the pulse's plan audits in the gaps lane.
void install_owner_state_loops() {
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

int promise_mark(const char* verb, const Args& a) {
  store::Db con = store::open_db();
  return commitments::commands::promise_mark(con, verb, a["promise_id"].get<std::int64_t>(), std::cout);
}

}  // namespace

std::vector<std::pair<std::string, VerbEntry>>& verb_entries() {
  static std::vector<std::pair<std::string, VerbEntry>> table = {
      {"mcp-serve", [](const std::vector<std::string>&) { return mcp::native_server::main(); }},
      {"mcp-microsoft-action-serve",
       [](const std::vector<std::string>& rest) { return actions::native_mcp_server::microsoft_main(rest); }},
      {"mcp-action-serve", [](const std::vector<std::string>&) { return actions::native_mcp_server::main(); }},
      {"mcp-nugget-serve", [](const std::vector<std::string>&) { return mcp::native_server::nugget_main(); }},
      {"connections", [](const std::vector<std::string>& rest) { return mcp::commands::main(rest, actions::commands::propose_mcp_call); }},
  };
  return table;
}

const std::map<std::string, Handler>& handlers() {
  auto text = [](const Args& a, const char* key) -> std::optional<std::string> {
    const auto& v = a[key];
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  };
  static const std::map<std::string, Handler> table = {
      {"vault.add",
       [](const Args& a) {
         privacy::VaultAddArgs v;
         v.real_value = a["real_value"].get<std::string>();
         v.kind = a["kind"].get<std::string>();
         v.role = a["role"].get<std::string>();
         if (a["variant"].is_array()) v.variants = a["variant"].get<std::vector<std::string>>();
         v.safe_facts = a["safe_facts"].get<std::string>();
         v.sensitivity = a["sensitivity"].get<std::int64_t>();
         return privacy::vault_add_cmd(v);
       }},
      {"run",
       [](const Args& a) {
         return jobs::cmd_run(a["job"].get<std::string>(),
                              a["startup_catchup"].is_boolean() && a["startup_catchup"].get<bool>());
       }},
      {"serve",
       [](const Args& a) {
         webserver::ServeOptions o;
         if (a["port"].is_number_integer()) o.port = a["port"].get<int>();
         o.open = a["open"].get<bool>();
         o.with_jobs = a["with_jobs"].get<bool>();
         o.promise_reading_built = jobs::promise_reading_built();
         o.people_reading_built = jobs::people_reading_built();
         o.finalise_prompt = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
           assistant::prompt::finalise(con, cfg, clock);
         };
         return webserver::cmd_serve(o);
       }},
      {"mute", [](const Args& a) { return cmd_mute(a["duration"].get<std::string>()); }},
      {"company", [](const Args& a) { return cmd_company(a["duration"].get<std::string>()); }},
      {"say-test", [](const Args& a) { return cmd_say_test(a["text"].get<std::string>()); }},
      {"private-model-runtime",
       [](const Args& a) {
         return llm::bundled_local::run(a["parent"].get<long long>(), a["port"].get<long long>());
       }},
      {"shell",
       [](const Args& a) {
         std::optional<int> port;
         if (a["port"].is_number_integer()) port = a["port"].get<int>();
         return shell::cmd_shell(port, a["show"].get<bool>());
       }},
      {"graph.sync",
       [](const Args&) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         const auto report = commitments::projection::nightly(con, cfg, util::SystemClock());
         graph::project::write_sync_report(con, report, std::cout);
         return 0;
       }},
      // sense: the machine-reading senses, off until the owner switches them on.
      {"sense.list",
       [](const Args&) {
         store::Db con = store::open_db();
         return connectors::device::sense_command(con, "list", "", std::cout, std::cerr);
       }},
      {"sense.enable",
       [](const Args& a) {
         store::Db con = store::open_db();
         return connectors::device::sense_command(con, "enable", a["source"].get<std::string>(), std::cout, std::cerr);
       }},
      {"sense.disable",
       [](const Args& a) {
         store::Db con = store::open_db();
         return connectors::device::sense_command(con, "disable", a["source"].get<std::string>(), std::cout,
                                                  std::cerr);
       }},
      {"graph.tidy",
       [](const Args& a) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return graph::graph_tidy(con, cfg, util::SystemClock(), a["apply"].is_boolean() && a["apply"].get<bool>(),
                                  commitments::projection::tidy_model(), std::cout, std::cerr);
       }},
      // learning: the curiosity ledger; a goal's next-action question takes
      // its answer first.
      {"learning.list",
       [](const Args& a) {
         store::Db con = store::open_db();
         return graph::learning_list(con, static_cast<int>(a["limit"].get<std::int64_t>()), std::cout);
       }},
      {"learning.answer",
       [](const Args& a) {
         store::Db con = store::open_db();
         return graph::learning_answer(con, a["question_id"].get<std::int64_t>(), a["answer"].get<std::string>(),
                                       std::cout, memory::ambitions::answer);
       }},
      {"learning.dismiss",
       [](const Args& a) {
         store::Db con = store::open_db();
         return graph::learning_dismiss(con, a["question_id"].get<std::int64_t>(), std::cout);
       }},
      // place: the owner names the places the phone's dwell visits found.
      {"place.list",
       [](const Args&) {
         store::Db con = store::open_db();
         return connectors::location::place_list(con, std::cout);
       }},
      {"place.name",
       [](const Args& a) {
         store::Db con = store::open_db();
         return connectors::location::place_name(con, a["place_id"].get<std::int64_t>(), a["label"].get<std::string>(),
                                                 util::SystemClock(), std::cout, std::cerr);
       }},
      {"goal.add",
       [](const Args& a) {
         store::Db con = store::open_db();
         std::vector<std::string> metrics;
         if (a["metric"].is_array()) metrics = a["metric"].get<std::vector<std::string>>();
         return graph::goal_add(con, util::SystemClock(), a["title"].get<std::string>(),
                                a["domain"].get<std::string>(), a["priority"].get<std::string>(), metrics, std::cout,
                                std::cerr);
       }},
      {"goal.list",
       [](const Args&) {
         store::Db con = store::open_db();
         return graph::goal_list(con, std::cout, features::read_feature);
       }},
      {"goal.done",
       [](const Args& a) {
         store::Db con = store::open_db();
         return graph::goal_done(con, a["goal_id"].get<std::int64_t>(), std::cout);
       }},
      {"goal.pause",
       [](const Args& a) {
         store::Db con = store::open_db();
         return graph::goal_pause(con, a["goal_id"].get<std::int64_t>(), std::cout);
       }},
      {"mail.test-login",
       [](const Args&) {
         const auto cfg = config::load_config();
         return connectors::messages::imap::mail_test_login_command(
             cfg, platform::keychain::default_keychain_runner(), {}, std::cout, std::cerr);
       }},
      {"calendar.connect",
       [](const Args& a) {
         const auto cfg = config::load_config();
         return calendar_account::connect(cfg, config::config_path(), a["account"].get<std::string>(), {}, std::cout,
                                          std::cerr);
       }},
      {"calendar.set-secret",
       [](const Args&) {
         return calendar_account::set_secret(calendar_account::read_hidden_line,
                                             platform::keychain::default_keychain_runner(), std::cout, std::cerr);
       }},
      {"calendar.plan-calendar",
       [text](const Args& a) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         const std::optional<std::string> arg = text(a, "calendar");
         return agenda::plan_mirror::plan_calendar_command(
             con, cfg, util::SystemClock(), arg,
             [](const std::string& v) {
               config::persist_override(nlohmann::ordered_json{{"calendars", {{"kavio_calendar", v}}}});
             },
             std::cout, std::cerr);
       }},
      {"calendar.status",
       [](const Args&) {
         const auto cfg = config::load_config();
         return calendar_account::status(cfg, {}, {}, std::cout);
       }},
      {"sync.calendar",
       [](const Args&) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return calendar::sync_calendar_command(con, cfg, util::SystemClock(), std::cout, std::cerr);
       }},
      // promise and log: the owner's commitments.
      {"promise.add",
       [text](const Args& a) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return commitments::commands::promise_add(con, cfg, util::SystemClock(), a["what"].get<std::string>(),
                                                   a["to"].get<std::string>(), text(a, "due"), std::cout, std::cerr);
       }},
      {"promise.list",
       [](const Args&) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return commitments::commands::promise_list(con, cfg, std::cout);
       }},
      {"promise.confirm",
       [](const Args& a) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return commitments::commands::promise_confirm(con, cfg, util::SystemClock(),
                                                       a["promise_id"].get<std::int64_t>(), std::cout);
       }},
      {"promise.done", [](const Args& a) { return promise_mark("done", a); }},
      {"promise.broke", [](const Args& a) { return promise_mark("broke", a); }},
      {"promise.renegotiate", [](const Args& a) { return promise_mark("renegotiate", a); }},
      {"promise.reject", [](const Args& a) { return promise_mark("reject", a); }},
      {"log",
       [text](const Args& a) {
         const bool promise = a["promise"].is_boolean() && a["promise"].get<bool>();
         const auto cfg = promise ? config::load_config() : nlohmann::ordered_json::object();
         store::Db con = store::open_db();
         return commitments::commands::log(con, cfg, util::SystemClock(), a["text"].get<std::string>(), promise,
                                           text(a, "to"), text(a, "due"), std::cout, std::cerr);
       }},
      // chat, why and hypothesis list: the assistant's answers and explanations.
      {"chat",
       [text](const Args& a) {
         const auto ask = text(a, "ask");
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         if (!ask) return chat::commands::chat_repl(con, cfg, util::SystemClock(), std::cin, std::cout);
         return chat::commands::chat_ask(con, cfg, util::SystemClock(), *ask, std::cout, std::cerr);
       }},
      {"why",
       [](const Args& a) {
         store::Db con = store::open_db();
         std::optional<std::int64_t> id;
         if (a["rec_id"].is_number_integer()) id = a["rec_id"].get<std::int64_t>();
         return chat::commands::why(con, id, std::cout);
       }},
      {"hypothesis.list",
       [](const Args&) {
         store::Db con = store::open_db();
         return chat::commands::hypothesis_list(con, std::cout);
       }},
      {"hypothesis.confirm", [](const Args& a) { return hypothesis_verdict(a, true); }},
      {"hypothesis.reject", [](const Args& a) { return hypothesis_verdict(a, false); }},
      {"vault.list", [](const Args&) { return privacy::vault_list_cmd(); }},
      {"quarantine.review", [](const Args&) { return privacy::quarantine_review_cmd(); }},
      {"backup", [text](const Args& a) { return store::cmd_backup(text(a, "to")); }},
      // agency and action: the owner's drive of the write agency.
      {"agency.status", [](const Args&) { store::Db con = store::open_db(); return actions::commands::agency_status(con, std::cout); }},
      {"agency.on", [](const Args&) { store::Db con = store::open_db(); return actions::commands::agency_switch(con, true, std::cout); }},
      {"agency.off", [](const Args&) { store::Db con = store::open_db(); return actions::commands::agency_switch(con, false, std::cout); }},
      {"agency.policy",
       [](const Args& a) {
         store::Db con = store::open_db();
         return actions::commands::agency_policy(con, util::SystemClock(), a["scope"].get<std::string>(),
                                                 a["mode"].get<std::string>(), a["reason"].get<std::string>(), std::cout);
       }},
      {"action.draft-email",
       [](const Args& a) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return actions::commands::draft_email(con, cfg, util::SystemClock(), action_push(), a["to"].get<std::string>(),
                                               a["subject"].get<std::string>(), a["body"].get<std::string>(), draft_of(a),
                                               std::cout);
       }},
      {"action.draft-calendar",
       [](const Args& a) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return actions::commands::draft_calendar(
             con, cfg, util::SystemClock(), action_push(), a["summary"].get<std::string>(), a["start"].get<std::string>(),
             a["end"].get<std::string>(), a["calendar"].get<std::string>(), a["location"].get<std::string>(),
             a["description"].get<std::string>(), draft_of(a), std::cout);
       }},
      {"action.request-code",
       [](const Args& a) {
         store::Db con = store::open_db();
         return actions::commands::request_code(con, util::SystemClock(), a["title"].get<std::string>(),
                                                a["body"].get<std::string>(), std::cout);
       }},
      {"action.list",
       [text](const Args& a) {
         store::Db con = store::open_db();
         return actions::commands::list(con, util::SystemClock(), text(a, "status"), a["limit"].get<int>(), std::cout);
       }},
      {"action.approve",
       [](const Args& a) {
         store::Db con = store::open_db();
         return actions::commands::approve(con, util::SystemClock(), a["action_id"].get<std::int64_t>(), std::cout);
       }},
      {"action.reject",
       [](const Args& a) {
         store::Db con = store::open_db();
         return actions::commands::reject(con, util::SystemClock(), a["action_id"].get<std::int64_t>(), std::cout);
       }},
      {"action.send",
       [](const Args& a) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return actions::commands::send(con, cfg, util::SystemClock(), a["action_id"].get<std::int64_t>(), std::cout,
                                        std::cerr);
       }},
      {"action.run-ready",
       [](const Args& a) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return actions::commands::run_ready(con, cfg, util::SystemClock(), a["limit"].get<int>(), std::cout, std::cerr);
       }},
      {"memory.remember",
       [text](const Args& a) {
         memory::RememberArgs m;
         m.key = a["key"].get<std::string>();
         m.value = a["value"].get<std::string>();
         m.kind = a["kind"].get<std::string>();
         m.confidence = a["confidence"].get<double>();
         m.user_confirmed = !a["unconfirmed"].get<bool>();
         m.source_ref = a["source_ref"].get<std::string>();
         if (a["evidence"].is_array()) m.evidence = a["evidence"].get<std::vector<std::string>>();
         m.valid_from = text(a, "valid_from");
         m.valid_until = text(a, "valid_until");
         store::Db con = store::open_db();
         return memory::remember_cmd(con, util::SystemClock(), m, std::cout, std::cerr);
       }},
      {"memory.list",
       [](const Args& a) {
         store::Db con = store::open_db();
         return memory::list_cmd(con, util::SystemClock(), a["limit"].get<int>(), std::cout);
       }},
      {"memory.retire",
       [](const Args& a) {
         store::Db con = store::open_db();
         return memory::retire_cmd(con, util::SystemClock(), a["memory_id"].get<std::int64_t>(),
                                   a["status"].get<std::string>(), std::cout);
       }},
      // behavior: the owner's lessons on the assistant's conduct.
      {"behavior.add",
       [](const Args& a) {
         store::Db con = store::open_db();
         return memory::behavior::add_cmd(con, util::SystemClock(),
                                          {a["cue"].get<std::string>(), a["desired"].get<std::string>(),
                                           a["current"].get<std::string>(), a["why"].get<std::string>(),
                                           a["source_ref"].get<std::string>()},
                                          std::cout);
       }},
      {"behavior.list",
       [](const Args& a) {
         store::Db con = store::open_db();
         return memory::behavior::list_cmd(con, a["limit"].get<int>(), std::cout);
       }},
      {"behavior.why",
       [](const Args& a) {
         store::Db con = store::open_db();
         return memory::behavior::why_cmd(con, util::SystemClock(), a["behavior_id"].get<std::int64_t>(),
                                          a["why"].get<std::string>(), std::cout);
       }},
      {"behavior.retire",
       [](const Args& a) {
         store::Db con = store::open_db();
         return memory::behavior::retire_cmd(con, util::SystemClock(), a["behavior_id"].get<std::int64_t>(), std::cout);
       }},
      // doctor and capabilities: is it alive, and what can it do now.
      {"doctor", [](const Args&) { return capabilities::commands::doctor(std::cout); }},
      {"capabilities", [](const Args& a) { return capabilities::commands::capabilities(a["json"].get<bool>(), std::cout); }},
      {"capabilities.trust",
       [](const Args& a) {
         return capabilities::commands::trust(a["capability"].get<std::string>(), a["note"].get<std::string>(), std::cout);
       }},
      {"capabilities.revoke",
       [](const Args& a) { return capabilities::commands::revoke(a["capability"].get<std::string>(), std::cout); }},
      // wa: the WhatsApp reader's pairing, the service constants' status and the programs' builds.
      {"wa.pair", [](const Args&) { return connectors::whatsapp::commands::pair(std::cout, std::cerr); }},
      {"wa.status", [](const Args&) { return connectors::whatsapp::commands::status(std::cout); }},
      {"wa.build", [](const Args&) { return connectors::whatsapp::commands::build("tarvel", std::cout, std::cerr); }},
      {"wa.sender-build",
       [](const Args&) { return connectors::whatsapp::commands::build("pellis", std::cout, std::cerr); }},
      // interview, believe and intake: the life interview and the personal model.
      {"interview.next",
       [](const Args&) {
         const auto seed = interview::configured_seed(config::load_config());
         store::Db con = store::open_db();
         return interview::commands::interview_next(con, util::SystemClock(), seed, std::cout);
       }},
      {"interview.answer",
       [](const Args& a) {
         const auto seed = interview::configured_seed(config::load_config());
         store::Db con = store::open_db();
         return interview::commands::interview_answer(con, util::SystemClock(), seed,
                                                      a["question_id"].get<std::int64_t>(),
                                                      a["value"].get<std::string>(), std::cout, std::cerr);
       }},
      {"interview.list",
       [](const Args& a) {
         const auto seed = interview::configured_seed(config::load_config());
         store::Db con = store::open_db();
         return interview::commands::interview_list(con, util::SystemClock(), seed, a["limit"].get<int>(), std::cout);
       }},
      {"interview.status",
       [](const Args&) {
         const auto seed = interview::configured_seed(config::load_config());
         store::Db con = store::open_db();
         return interview::commands::interview_status(con, util::SystemClock(), seed, std::cout);
       }},
      {"believe",
       [](const Args&) {
         store::Db con = store::open_db();
         return interview::commands::believe_list(con, std::cout);
       }},
      {"believe.set",
       [](const Args& a) {
         store::Db con = store::open_db();
         return interview::commands::believe_set(con, util::SystemClock(), a["key"].get<std::string>(),
                                                 a["value"].get<std::string>(), std::cout);
       }},
      {"believe.confirm",
       [](const Args& a) {
         store::Db con = store::open_db();
         return interview::commands::believe_confirm(con, a["key"].get<std::string>(), std::cout);
       }},
      {"intake.list",
       [](const Args& a) {
         store::Db con = store::open_db();
         return interview::commands::intake_list(con, a["limit"].get<int>(), a["open"].get<bool>(), std::cout);
       }},
      {"demo.seed",
       [](const Args&) {
         const auto cfg = config::load_config();
         store::Db con = store::open_db();
         return demo::seed_command(con, cfg, util::SystemClock(), std::cout, std::cerr);
       }},
      {"migrate-home",
       [text](const Args& a) {
         return store::cmd_migrate_home(a["execute"].get<bool>(), a["overwrite_fresh_destination"].get<bool>(),
                                        text(a, "source_dir"), text(a, "dest_dir"));
       }},
      {"nugget-import",
       [text](const Args& a) {
         return onboarding::nugget_import::cmd_nugget_import(text(a, "corpus").value_or(""), a["execute"].get<bool>(),
                                                             a["json"].get<bool>());
       }},
      {"init",
       [](const Args&) {
         return onboarding::cmd_init([](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
           assistant::prompt::finalise(con, cfg, clock);
         });
       }},
  };
  return table;
}


// The duty roster hands its `existing` duties to the engagement standing
// duties, its commitments check records deadline crossings first, dated
// items and meetings open work only where thread care admits it, and a
// meeting is read only when it may be used proactively and without the
// calendar entries our own actions wrote; a promise the commitment triage
// took out of play raises no attention.
void install_duty_seams() {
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
  meeting_brief::set_refs_allowed([](store::Db& con, const std::vector<std::string>& refs, const util::Clock& clock) {
    return assistant::context::proactive_refs_allowed(con, refs, &clock);
  });
  meeting_brief::set_action_echo([](store::Db& con, std::int64_t node) { return consequence::_action_echo(con, node); });
  social_attention::set_promise_settled([](store::Db& con, std::int64_t id, const std::string& what) {
    const auto v = agenda::commitment_triage::verdict_for(con, id, what);
    return v && agenda::commitment_triage::is_not_work(v->verdict);
  });
}

// The task-duration estimate reads the owner's estimates from memory, the
// reported durations from the day close, and permits a reference only when
// it may be used proactively and cited now.
void install_task_duration() {
  namespace td = calendar::task_duration;
  td::Seams seams;
  seams.refs_allowed = [](store::Db& con, const nlohmann::ordered_json&, const util::Clock& clock,
                          const std::vector<std::string>& refs) {
    return assistant::context::proactive_refs_allowed(con, refs, &clock) &&
           chat::grants::_refs_allowed(chat::grants::ordinary_view(con), refs, std::nullopt, &clock);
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

namespace {

// The interruptibility probes: one presence_reading under native-device,
// only while device collection is on.
void install_presence_probes() {
  features::set_presence_probes([](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
    features::Probes probes;
    if (!connectors::device::_collect_allowed(con)) return probes;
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

}  // namespace

int main(const std::vector<std::string>& argv) {
  // The program's own help needs none of the hooks and components below.
  if (argv.size() == 1 && (argv[0] == "--help" || argv[0] == "-h")) {
    std::fputs(program_help().c_str(), stdout);
    return 0;
  }
  install_service_constants();
  install_calendar_writes();
  install_presence_probes();
  install_owner_state_loops();
  install_planning_material();
  install_interview();
  chat::grants::install_memory_citation_check();
  webserver::day_routes::install_gate();
  agenda::plan_mirror::set_block_allowed(
      [](store::Db& con, const nlohmann::ordered_json& block) { return chat::plan_gate::_block_allowed(con, block); });
  chat::plan_tools::install();
  memory::install_owner_change_seam();
  assistant::context::install_caretaker_check();
  chat::delegated_talk::set_evidence_usable(
      [](store::Db& con, const std::vector<std::string>& refs, const util::Clock& clock) {
        return assistant::context::proactive_refs_allowed(con, refs, &clock);
      });
  preparation::replies::install();
  // Reply bindings and the chat's send tool read the reader's contacts
  // through the native-source server.
  const auto whatsapp_contacts = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
    return mcp::native_sources::call(con, cfg, clock, "whatsapp", "whatsapp_contacts", nlohmann::ordered_json::object());
  };
  preparation::replies::set_contacts_call(whatsapp_contacts);
  chat::send::set_contacts_call(whatsapp_contacts);
  assistant::agenda::install_direction_check();
  assistant::loop::install_review_slice();
  assistant::handoff::install_preparation_hooks();
  assistant::handoff::install_care_hold();
  inbox::install_planning_hooks();
  agenda::day_planner::install_pass();
  agenda::day_draft::set_request_repair(
      [](store::Db& con, const util::Clock& clock) { threads::unanswered::reconcile(con, clock); });
  agenda::plan_records::set_teaching_signature(memory::preferences::teaching_signature);
  consequence::install_day_planner();
  agenda::whole_life_context::set_seams(
      {[](store::Db& con, const std::string& source, const std::optional<std::string>& module) {
         return chat::grants::_permitted(chat::grants::ordinary_view(con), source, module);
       },
       [](store::Db& con, const std::vector<std::string>& refs, const std::optional<std::string>& module,
          const util::Clock& clock) {
         return chat::grants::_refs_allowed(chat::grants::ordinary_view(con), refs, module, &clock);
       }});
  install_task_duration();
  assistant::loop::install_judgement_route();
  engagement::install([] {
    try {
      return config::load_config();
    } catch (const std::exception&) {
      return nlohmann::ordered_json::object();   // duties fall back to their defaults
    }
  });
  engagement::install_thread_care();
  consequence::install_module_birth();
  jobs::install_message_work();
  jobs::install_obligation_calendar();
  actions::agency_view::install_thread_view();
  webserver::install_thread_seams();
  install_duty_seams();
  install_voice_seams();
  observations::install();
  modules::set_capability_listing([](store::Db& con) { return mcp::capabilities::listing(con); });
  companion::senses::install();
  companion::conversations::install();
  try {
    if (auto status = run_verb(argv)) return *status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quendo: %s\n", e.what());
    return 1;
  }

  activate_once();
  auto parser = build_parser();
  ParseOutcome outcome = parser->parse(argv);
  if (outcome.finished) {
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.status;
  }
  const auto& table = handlers();
  auto it = table.find(outcome.handler);
  if (it == table.end()) return util::not_available(outcome.args.command.front());
  try {
    return it->second(outcome.args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quendo: %s\n", e.what());
    return 1;
  }
}

int main_entry(int argc, char** argv) {
  util::ignore_sigpipe();
  // The desktop shell sends our output to its core.log and asks for it unbuffered.
  if (const char* unbuffered = std::getenv("KAVIO_UNBUFFERED_OUTPUT"); unbuffered && *unbuffered)
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int status = main(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace kavio::cli
