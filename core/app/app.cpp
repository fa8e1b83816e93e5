/*
 * Fills the program's seams at start-up from a table and refuses to go on while a required one is
 * empty. needs() gives the table, assemble() runs the entries that apply to the current road and
 * checks them, and build() adds a check of the declared seams, stores the report and turns trouble
 * into exit code 1. An empty result from build() means the caller may carry on. doctor() and
 * wiring_line() only read the stored report, so build() has to come first for them to say anything
 * real. own_action_server() stands apart and answers two command forms itself.
 */
#include "app/app.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "actions/commands.hpp"
#include "actions/executors/calendar.hpp"
#include "actions/executors/native_mcp.hpp"
#include "actions/ledger_needs.hpp"
#include "actions/native_mcp_server.hpp"
#include "agenda/planner/day_planner.hpp"
#include "agenda/planner/day_planner_material.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "assistant/loop.hpp"
#include "capabilities/commands.hpp"
#include "capabilities/doctor.hpp"
#include "capabilities/check_seams.hpp"
#include "chat/talk/local_answers.hpp"
#include "commitments/projection.hpp"
#include "config/config.hpp"
#include "deliver/channels.hpp"
#include "consequence/consequence.hpp"
#include "consequence/module_home.hpp"
#include "consequence/operations.hpp"
#include "engagement/engagement.hpp"
#include "intake/decisions.hpp"
#include "llm/caretaker_judgement.hpp"
#include "memory/memory_formation.hpp"
#include "modules/module_birth.hpp"
#include "privacy/scrub.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "threads/care/care_seams.hpp"
#include "util/clock.hpp"
#include "util/seams.hpp"
#include "webserver/route_registry.hpp"

#include "app/wiring.hpp"

namespace kavio::app {

namespace {

bool on_serve(const Road& r) { return r.verb == "serve"; }
// Used both for the prepared_documents need and for the seams in seam_on_road(), so the wiring and
// the check for empty seams agree on when these are expected.
bool on_consequence_work(const Road& r) { return r.verb == "run" && (r.job == "work" || r.job == "prepare"); }

// Handed to engagement_policy as a function and not as a value, so the config is read when it is
// called. A config that fails to load becomes an empty object instead of an exception.
nlohmann::ordered_json current_config() {
  try {
    return config::load_config();
  } catch (const std::exception&) {
    return nlohmann::ordered_json::object();   // duties fall back to their defaults
  }
}

}  // namespace

// Every need of the program and where it is filled, in wiring order. A need
// filled by a room's own offer (a room handing its services to the rooms that
// read them) names that offer; the rest are wired in wiring.cpp and the
// wiring_*.cpp files beside it.
std::vector<Need> needs() {
  using wiring_fn = void (*)();
  // Without a filled function, assemble() counts a need as filled once its wire function has run
  // without throwing. Give one where the result can be looked up, so that a wire function that ran
  // but set nothing is noticed.
  const auto need = [](std::string name, wiring_fn fn, std::function<bool()> filled = {}) {
    Need n;
    n.name = std::move(name);
    n.wire = fn;
    n.filled = std::move(filled);
    return n;
  };
  // The list order is the order in which assemble() calls the wire functions, so moving an entry
  // changes when it runs relative to the others.
  std::vector<Need> t = {
      need("intake.service_constants", wiring::service_constants),
      need("llm.api_keys.keychain_lookup", wiring::keychain),
      need("memory.memory_formation.local_call", wiring::memory_local_call),
      need("graph.utility.path_finder", wiring::path_index),
      need("routes.plan_calendar.list_function", wiring::plan_calendar_list),
      need("webserver.route_table", wiring::window_routes, webserver::route_table_served),
      need("actions.native_mcp.server_command", wiring::action_server,
           [] { return !actions::executors::native_mcp::server_command().empty(); }),
      need("actions.ledger.send_command", wiring::action_send,
           [] { return !actions::ledger::send_command().empty(); }),
      need("actions.calendar_writes", wiring::calendar_writes,
           [] { return static_cast<bool>(intake::decisions::seams().calendar_writable); }),
      need("intake.decisions.propose", wiring::decision_proposals),
      need("intake.extract.stance", wiring::extraction_stance),
      need("intervene.gate.state_read", wiring::gate_state_read),
      need("modules.settings.action_rules", wiring::module_action_rules),
      need("features.presence_probes", wiring::presence_probes),
      need("feedback.hypothesis_verdict+gaps.law_audits", wiring::owner_state_loops),
      need("agenda.planning_material", wiring::planning_material,
           [] { return static_cast<bool>(agenda::day_planner::material_seams().open_threads); }),
      need("ledger.sweep.priority_refresh+goals_bridge", wiring::ledger_sweep),
      need("chat.local_answers.interview", wiring::interview_walker,
           [] { return static_cast<bool>(chat::local_answers::services().next_question); }),
      need("memory.citation_check+memory_formation.refs_allowed", wiring::memory_checks),
      need("agenda.day_view.gate+whole_day_review", wiring::day_gate),
      need("agenda.plan_mirror.block_allowed", wiring::plan_block_allowed),
      need("chat.plan_tools", wiring::plan_tools),
      need("actions.memory_policy.memory_seam+memory.formation+memory.playbooks", wiring::memory_room),
      need("llm.caretaker.proactive_reads_check+memory.playbooks", wiring::caretaker_check),
      need("chat.delegated_talk.evidence_usable", wiring::delegated_evidence),
      need("actions.ledger.reply_check+responsibility.stale_replies+imap.reply_invalidation+preparation.reply_care", wiring::reply_room),
      need("preparation.replies.contacts_call+chat.send.contacts_call", wiring::whatsapp_contacts),
      need("agenda.review_slice", wiring::review_slice),
      need("consequence.direction_check+preparation.handoff_hooks+threads.assistant_hold", wiring::handoff_reads),
      need("agenda.tomorrow_work.questions", wiring::planning_questions),
      need("agenda.tomorrow_work.material+reconcile_sources+planner_ref_allowed", wiring::tomorrow_reads),
      need("agenda.day_planner.pass", wiring::tomorrow_planner),
      need("agenda.day_draft+plan_records", wiring::day_draft_reads),
      need("consequence.day_planner", wiring::day_planner),
      need("agenda.whole_life_context.grants", wiring::whole_life_grants),
      need("calendar.task_duration", wiring::task_duration),
      need("consequence.assistant_loop+handoff_capture", wiring::judgement_route),
      need("engagement.policy", [] { wiring::engagement_policy(current_config); },
           [] { return static_cast<bool>(memory::memory_formation::seams().engagement_stamp); }),
      need("engagement.event_roles", wiring::event_roles),
      need("threads.thread_care.engagement", wiring::thread_care,
           [] { return threads::thread_care::engagement_installed(); }),
      need("modules.module_birth+actions.agency.owning_module", wiring::module_birth, [] { return modules::module_birth::installed(); }),
      need("consequence.terminal_check", wiring::terminal_check),
      need("responsibility.wording_screen", wiring::wording_screen,
           [] { return responsibility::wording_screen_wired(); }),
      need("interview.routes.gap_answer", wiring::gap_answer),
      need("commitments.projection.sense_days", wiring::sense_days,
           [] { return commitments::projection::sense_days_wired(); }),
      need("connectors.messages.work", wiring::message_work),
      need("calendar.from_obligations", wiring::obligation_calendar),
      need("threads.engagement_view.words", wiring::thread_view),
      need("threads.thread_seams+chat.read_tools.threads", wiring::thread_seams),
      need("responsibility.duty_seams", wiring::duty_seams),
      need("deliver.voice+intervene.conversation", wiring::voice_seams),
      need("deliver.text_check", wiring::push_text_check, [] { return deliver::text_check_installed(); }),
      need("mcp.ingress.drain_applies", wiring::ingress_drains),
      need("modules.capability_listing", wiring::capability_listing),
      need("capabilities.code_sandbox_check", wiring::code_sandbox_check,
           [] { return capabilities::seams::code_sandbox_check_installed(); }),
      need("connectors.mac.calendar_mirror", wiring::mac_mirror),
      need("chat.general_tools+calendar_tools", wiring::chat_tool_services),
      need("chat.read_tools.interactions+day_close+playbook+prepared", wiring::chat_reads),
      need("chat.chat_operator.web+narration", wiring::chat_operator_services),
  };
  // The caretaker judges only inside the daemon; jobs and commands call the
  // model without it.
  Need caretaker = need("llm.caretaker", wiring::caretaker);
  caretaker.on_road = on_serve;
  t.push_back(std::move(caretaker));
  Need caretaker_off = need("llm.caretaker_off", wiring::caretaker_off);
  // The exact opposite of the caretaker's own test, so one of the two applies on every road and
  // never both.
  caretaker_off.on_road = [](const Road& r) { return !on_serve(r); };
  t.push_back(std::move(caretaker_off));
  // Prepared documents and reply options only where a consequence pass runs
  // (`run work`, `run prepare`): elsewhere case jobs leave preparation pending.
  Need documents = need("consequence.prepared_documents", wiring::prepared_documents);
  // On other roads this need is skipped, neither wired nor reported. Its seams would still show up
  // as empty, so seam_on_road() has to excuse them under the same condition.
  documents.on_road = on_consequence_work;
  t.push_back(std::move(documents));

  // Optional: what this machine may lack.
  Need recogniser;
  // There is no wire function here: the need only looks at what is present. Being optional, it
  // adds its absent text to the report and does not stop the start.
  recogniser.name = "privacy.ner_factory";
  recogniser.filled = [] { return privacy::ner_engine() != nullptr; };
  recogniser.optional = true;
  recogniser.absent = "no name recogniser installed";
  t.push_back(std::move(recogniser));
  Need mac;
  mac.name = "connectors.mac.stores";
#ifdef __APPLE__
  // Settled when the program is built for its platform, not by looking at the machine at run time.
  mac.filled = [] { return true; };
#else
  mac.filled = [] { return false; };
#endif
  mac.optional = true;
  mac.absent = "no Mac readers on this machine";
  t.push_back(std::move(mac));
  return t;
}

// The job is the first argument after "run" that is not empty and does not begin with a dash:
// {"run", "-v", "work"} gives verb "run" and job "work". For other verbs job stays empty, and an
// empty argv gives a road with neither.
Road road_of(const std::vector<std::string>& argv) {
  Road r;
  if (argv.empty()) return r;
  r.verb = argv[0];
  if (r.verb == "run")
    for (std::size_t i = 1; i < argv.size(); ++i)
      if (!argv[i].empty() && argv[i][0] != '-') {
        r.job = argv[i];
        break;
      }
  return r;
}

// The need's name is kept on its own as well as in the message, so a handler need not pick it out
// of the text.
WiringFailed::WiringFailed(const std::string& need, const std::string& what)
    : std::runtime_error("wiring " + need + " failed: " + what), need_(need) {}

// Works in two passes: every wire function on this road runs before anything is checked, because a
// later entry may fill what an earlier one looks at. A wire or check function that throws ends the
// whole assembly, while a need that is merely unfilled is collected, so one report can name
// several.
Report assemble(const std::vector<Need>& table, const Road& road) {
  Report report;
  // These pointers refer into the caller's table, which stays unchanged for the length of the
  // call.
  std::vector<const Need*> taken;
  for (const Need& n : table) {
    // A need without on_road applies everywhere.
    if (n.on_road && !n.on_road(road)) continue;
    taken.push_back(&n);
    if (!n.wire) continue;
    try {
      n.wire();
    } catch (const std::exception& e) {
      throw WiringFailed(n.name, e.what());
    }
  }
  for (const Need* n : taken) {
    bool filled = false;
    try {
      // A need with neither a filled nor a wire function counts as unfilled.
      filled = n->filled ? n->filled() : static_cast<bool>(n->wire);
    } catch (const std::exception& e) {
      throw WiringFailed(n->name, e.what());
    }
    if (filled) continue;
    if (n->optional)
      report.absent.push_back(n->absent);
    else
      report.unwired.push_back("unwired: " + n->name);
  }
  return report;
}

namespace {

// Guards the two variables below. It is not recursive, so it must be free whenever build() goes on
// to store its report.
std::mutex build_mu;
bool built = false;
Report built_report;

}  // namespace

namespace {

// Seams only some roads fill; elsewhere they stay empty on purpose (the
// table's per-road needs fill them).
bool seam_on_road(const std::string& seam, const Road& road) {
  // Matched as prefixes, so an entry ending in a dot covers a whole group. A seam under
  // "consequence.reply_preparer." is expected on `run work` but excused on `serve`; a name that
  // matches no entry is expected on every road.
  static const std::vector<std::pair<std::string, bool (*)(const Road&)>> only = {
      {"consequence.document_producer", on_consequence_work},
      {"consequence.reply_preparer.", on_consequence_work},
      {"responsibility_work.hooks.", on_consequence_work},
  };
  for (const auto& [prefix, on] : only)
    if (seam.rfind(prefix, 0) == 0) return on(road);
  return true;
}

}  // namespace

// Goes by the seams the rooms declare and not by the table, so it also finds a seam for which
// nobody added a need.
std::vector<std::string> empty_seams(const Road& road) {
  std::vector<std::string> out;
  for (const auto& s : util::seams::declared())
    if (seam_on_road(s.name, road) && !s.filled()) out.push_back(s.name);
  return out;
}

std::optional<int> build(const Road& road, const std::vector<Need>& table) {
  Report report;
  try {
    report = assemble(table, road);
  } catch (const WiringFailed& e) {
    // A wire function that threw ends the start on every road, the doctor's included, and leaves
    // the stored report as it was.
    std::fprintf(stderr, "quendo: %s\n", e.what());
    return 1;
  }
  // Every seam a room declares is filled by now, whatever the table says.
  report.seams = util::seams::declared().size();
  // Added to the same list as the table's own findings, so either kind is enough to stop the
  // start. One gap can appear twice, once under the need's name and once under the seam's.
  for (const auto& name : empty_seams(road)) report.unwired.push_back("unwired: " + name);
  {
    // Stored before the decision below, so the doctor can show a report that lists empty needs.
    std::lock_guard lock(build_mu);
    built_report = report;
  }
  // The doctor starts anyway: its wiring row names what is empty.
  if (!report.unwired.empty() && road.verb != "doctor") {
    for (const auto& line : report.unwired) std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  return std::nullopt;
}

std::optional<int> build(const Road& road) {
  {
    // The lock is dropped at the end of this block because the other build() takes the same mutex
    // to store its report; holding it across that call would deadlock. Setting the flag while
    // still locked lets only one of several threads do the wiring.
    std::lock_guard lock(build_mu);
    if (built) return std::nullopt;
    built = true;
  }
  return build(road, needs());
}

const Report& last_report() {
  std::lock_guard lock(build_mu);
  return built_report;
}

namespace {

// The doctor's first row: the wiring, and in words what this machine lacks.
capabilities::doctor::Check wiring_row(const Report& r) {
  capabilities::doctor::Check c;
  c.name = "Wiring";
  // Only unwired needs make the row fail; what the machine lacks is mentioned but leaves it ok.
  c.ok = r.unwired.empty();
  // The first unwired line opens the text and the rest follow after semicolons. Two gaps and no
  // recogniser read "unwired: a; unwired: b; no name recogniser installed".
  std::string detail =
      r.unwired.empty() ? "every need wired, " + std::to_string(r.seams) + " seams filled" : r.unwired.front();
  for (std::size_t i = 1; i < r.unwired.size(); ++i) detail += "; " + r.unwired[i];
  for (const auto& a : r.absent) detail += "; " + a;
  c.detail = detail;
  return c;
}

}  // namespace

namespace {

// The action id of `action send <id>`, else none.
std::optional<std::int64_t> send_id(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || argv[0] != "action" || argv[1] != "send") return std::nullopt;
  const std::string& text = argv[2];
  // Digits only, so signs and spaces are turned down. Eighteen digits always fit in 64 signed
  // bits, whose largest value has nineteen, so stoll() below cannot overflow.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(text);
}

}  // namespace

// Returns an exit code when argv is one of its two forms, and none otherwise, so the caller can go
// on with the ordinary commands. This function does not call build() itself.
std::optional<int> own_action_server(const std::vector<std::string>& argv) {
  if (argv.size() == 1 && argv[0] == "mcp-action-serve") return actions::native_mcp_server::main();
  // Tests whether an id was given, not its value, so `action send 0` is also handled here.
  if (const auto id = send_id(argv)) {
    const auto cfg = config::load_config();
    store::Db con = store::open_db();
    return actions::commands::send(con, cfg, util::SystemClock(), *id, std::cout, std::cerr);
  }
  return std::nullopt;
}

int doctor() { return capabilities::commands::doctor(std::cout, {wiring_row(last_report())}); }

// The same row that doctor() puts into its report, as text on its own.
std::string wiring_line() { return capabilities::doctor::format_report({wiring_row(last_report())}); }

namespace testing {

// Passes its own table to the two-argument build(), which does not look at the once-only flag, so
// a test can call it repeatedly. The name must match exactly, or the table stays whole. With the
// entry gone assemble() cannot report it, which leaves empty_seams() to notice the gap.
std::optional<int> build_leaving_out(const Road& road, const std::string& need) {
  std::vector<Need> table;
  for (auto& n : needs())
    if (n.name != need) table.push_back(std::move(n));
  return build(road, table);
}

}  // namespace testing

}  // namespace kavio::app
