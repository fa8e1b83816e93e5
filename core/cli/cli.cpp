/*
 * Turns a command line into one handler call and an exit status. main answers bare help itself,
 * lets app::build assemble the program, then tries the verbs, which take raw arguments and bypass
 * the parser. Other lines are parsed into Args and a handler path such as "goal.add", which is
 * looked up in a table merged once from the row functions. A handler unpacks its arguments, loads
 * the config and opens the database where it needs them, and passes the standard streams on. A
 * standard exception from a verb or a handler becomes one line on stderr and status 1.
 */
#include "cli/cli.hpp"
#include "features/lab.hpp"
#include "features/states.hpp"

#include "app/app.hpp"
#include "cli/calendar_account.hpp"
#include "cli/voice_commands.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "actions/commands.hpp"
#include "actions/native_mcp_server.hpp"
#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/plan_calendar.hpp"
#include "assistant/prompt.hpp"
#include "calendar/sync.hpp"
#include "capabilities/commands.hpp"
#include "chat/plan/plan_gate.hpp"
#include "chat/talk/commands.hpp"
#include "commitments/commands.hpp"
#include "commitments/obligations.hpp"
#include "commitments/projection.hpp"
#include "components/components.hpp"
#include "config/config.hpp"
#include "connectors/device/device.hpp"
#include "connectors/location/location.hpp"
#include "connectors/messages/imap/login.hpp"
#include "connectors/whatsapp/commands.hpp"
#include "deliver/channels.hpp"
#include "demo/demo.hpp"
#include "graph/commands.hpp"
#include "graph/project.hpp"
#include "graph/utility_receipts.hpp"
#include "interview/commands.hpp"
#include "interview/intake.hpp"
#include "jobs/commands.hpp"
#include "jobs/messages_job.hpp"
#include "llm/bundled_guardian.hpp"
#include "mcp/capabilities.hpp"
#include "mcp/commands.hpp"
#include "mcp/native_server.hpp"
#include "memory/ambitions.hpp"
#include "memory/behavior.hpp"
#include "memory/commands.hpp"
#include "memory/memory.hpp"
#include "modules/connections.hpp"
#include "onboarding/nugget_import.hpp"
#include "onboarding/onboarding.hpp"
#include "privacy/commands.hpp"
#include "shell/command.hpp"
#include "store/commands.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/environment.hpp"
#include "util/json_values.hpp"
#include "util/process.hpp"
#include "util/unavailable.hpp"
#include "app/serve.hpp"

namespace kavio::cli {

namespace {

// exchange returns the flag's former value, so just the first caller sees false and activates the
// components. A second call of main in the same process passes straight through, and two threads
// cannot both win.
void activate_once() {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) components::activate();
}

// Verbs looked at before any parsing: only the first argument counts.
std::optional<int> run_verb(const std::vector<std::string>& argv) {
  // An empty command line is no verb and goes on to the parser. The empty optional means "not a
  // verb", which keeps it apart from a verb that ran and returned 0.
  if (argv.empty()) return std::nullopt;
  for (const auto& [verb, entry] : verb_entries()) {
    // The match is exact, and the verb itself is cut off before the call: `connections list x`
    // hands its entry {"list", "x"}.
    if (argv[0] == verb) return entry(std::vector<std::string>(argv.begin() + 1, argv.end()));
  }
  return std::nullopt;
}

// The delivery callable of the draft commands' notices: the channel router.
actions::agency::Push action_push() { return deliver::channel_router(); }

// Shared by the mail and calendar drafts. tainted and notify must be booleans in the parsed
// arguments, since get<bool> throws on a null. source_ref may be missing, which leaves source_refs
// as Draft sets it up.
actions::commands::Draft draft_of(const Args& a) {
  actions::commands::Draft d;
  d.tainted = a["tainted"].get<bool>();
  if (a["source_ref"].is_array()) d.source_refs = a["source_ref"].get<std::vector<std::string>>();
  d.notify = a["notify"].get<bool>();
  return d;
}

// One body serves hypothesis.confirm and hypothesis.reject, and `confirm` is the sole difference
// between them. The database handle is a local, so it outlives the call that borrows it.
int hypothesis_verdict(const Args& a, bool confirm) {
  store::Db con = store::open_db();
  return features::lab::hypothesis_verdict(con, util::SystemClock(), a["hypothesis_id"].get<std::int64_t>(), confirm,
                                           std::cout, std::cerr);
}

// The verb word goes through unchanged. The rows done, broke, renegotiate and reject differ in
// that word alone, so its spelling has to be one that commitments::commands::promise_mark knows.
int promise_mark(const char* verb, const Args& a) {
  store::Db con = store::open_db();
  return commitments::commands::promise_mark(con, verb, a["promise_id"].get<std::int64_t>(), std::cout);
}

// One command family's handlers, keyed by their command path.
using HandlerRows = std::vector<std::pair<std::string, Handler>>;

// The program itself: the vault's add, one job, the daemon, voice, the model guardian, the shell.
HandlerRows program_rows() {
  // The first member of a row is the path the parser reports, with dots between command levels. It
  // must match the parser's spelling exactly, or main finds no row and ends in not_available.
  return {
    {"vault.add",
     [](const Args& a) {
       privacy::VaultAddArgs v;
       v.real_value = a["real_value"].get<std::string>();
       v.kind = a["kind"].get<std::string>();
       v.role = a["role"].get<std::string>();
       // A repeatable option is an array when given. Testing for that first lets the command run
       // without it, because converting a null to a vector would throw.
       if (a["variant"].is_array()) v.variants = a["variant"].get<std::vector<std::string>>();
       v.safe_facts = a["safe_facts"].get<std::string>();
       v.sensitivity = a["sensitivity"].get<std::int64_t>();
       return privacy::vault_add_cmd(v);
     }},
    {"run",
     [](const Args& a) {
       // is_boolean is tested before get, so a missing startup_catchup counts as false instead of
       // throwing. The && order matters here.
       return jobs::cmd_run(a["job"].get<std::string>(),
                            a["startup_catchup"].is_boolean() && a["startup_catchup"].get<bool>());
     }},
    {"serve",
     [](const Args& a) {
       app::ServeOptions o;
       // Without an integer port the field is not assigned, so ServeOptions keeps its own default.
       // open and with_jobs have no such test and must be booleans.
       if (a["port"].is_number_integer()) o.port = a["port"].get<int>();
       o.open = a["open"].get<bool>();
       o.with_jobs = a["with_jobs"].get<bool>();
       // The server gets this step as a callable and supplies the database, config and clock
       // itself. The lambda captures nothing, so it holds no reference to this handler's locals
       // and may outlive them. init passes the same step.
       o.finalise_prompt = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
         assistant::prompt::finalise(con, cfg, clock);
       };
       return app::cmd_serve(o);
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
       // A missing port is handed on as an empty optional, so the shell command can tell "not
       // given" from a number the owner typed.
       std::optional<int> port;
       if (a["port"].is_number_integer()) port = a["port"].get<int>();
       return shell::cmd_shell(port, a["show"].get<bool>());
     }},
  };
}

// The graph and what feeds it: sync, senses, tidy, the curiosity ledger, places and goals.
HandlerRows graph_rows() {
  return {
    {"graph.sync",
     [](const Args&) {
       const auto cfg = config::load_config();
       store::Db con = store::open_db();
       // This runs the nightly projection on demand with the system clock. The report is written
       // out but not inspected, so the status is 0 unless something throws, which main turns into
       // 1.
       const auto report = commitments::projection::nightly(con, cfg, util::SystemClock());
       graph::project::write_sync_report(con, report, std::cout);
       return 0;
     }},
    // sense: the machine-reading senses, off until the owner switches them on.
    {"sense.list",
     [](const Args&) {
       store::Db con = store::open_db();
       // The three sense commands share one function and choose their work by this word. Listing
       // concerns no single source, while enable and disable pass the one the owner named.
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
       // The flag is true just when apply is present and set, so a bare `graph tidy` passes false.
       // The type test comes first because get<bool> throws on a null.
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
       // The last argument is a callback into the goals' own code. graph::learning_answer gets it
       // from here instead of calling that module by name.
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
       // Metrics are optional: without the option the goal is added with an empty list. The other
       // text fields are read unconditionally and must be strings by the time the handler runs.
       std::vector<std::string> metrics;
       if (a["metric"].is_array()) metrics = a["metric"].get<std::vector<std::string>>();
       return graph::goal_add(con, util::SystemClock(), a["title"].get<std::string>(),
                              a["domain"].get<std::string>(), a["priority"].get<std::string>(), metrics, std::cout,
                              std::cerr);
     }},
    {"goal.list",
     [](const Args&) {
       store::Db con = store::open_db();
       // The reader of feature values goes in as a function, so goal_list gets those values
       // through its caller.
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
  };
}

// Mail and calendar accounts, the plan calendar, the day's plan and calendar sync.
HandlerRows calendar_rows() {
  return {
    {"mail.test-login",
     [](const Args&) {
       return connectors::messages::imap::mail_test_login_command(
           connectors::messages::read_imap_settings(config::load_config()), platform::keychain::default_keychain_runner(), {}, std::cout, std::cerr);
     }},
    {"calendar.connect",
     [](const Args& a) {
       const auto cfg = config::load_config();
       // The empty braces are the Calls argument. connect then chooses the Keychain runner itself
       // and sends diagnostics to the error stream given here. The config's path travels with its
       // values because the grant is recorded as well as checked.
       return calendar_account::connect(cfg, config::config_path(), a["account"].get<std::string>(), {}, std::cout,
                                        std::cerr);
     }},
    {"calendar.set-secret",
     [](const Args&) {
       // The reader is passed as a function and not called here, so the prompt appears when the
       // command asks for the secret. Neither the config nor the database is touched by this
       // handler.
       return calendar_account::store_client_secret(calendar_account::read_hidden_line,
                                                    platform::keychain::default_keychain_runner(), std::cout, std::cerr);
     }},
    {"calendar.plan-calendar",
     [](const Args& a) {
       const auto cfg = config::load_config();
       store::Db con = store::open_db();
       const std::optional<std::string> arg = util::optional_text(a.values, "calendar");
       return agenda::plan_mirror::plan_calendar_command(
           con, cfg, util::SystemClock(), arg,
           [](const std::string& v) {
             // The command's save step, with a single setting in the override: a chosen "Plans"
             // becomes {"calendars": {"kavio_calendar": "Plans"}}. The doubled braces matter,
             // since nlohmann reads a list of key and value pairs as an object.
             config::persist_override(nlohmann::ordered_json{{"calendars", {{"kavio_calendar", v}}}});
           },
           std::cout, std::cerr);
     }},
    {"agenda.plan",
     [](const Args& a) {
       const auto cfg = config::load_config();
       store::Db con = store::open_db();
       // The clock has a name here because the command and the callback below share it. The
       // callback holds con and clock by reference, so it is valid just while this handler runs
       // and must not be stored beyond that.
       const util::SystemClock clock;
       return agenda::day_draft::plan_command(
           con, cfg, clock, a["date"].get<std::string>(),
           [&con, &clock](const std::string& ref) {
             // The gate takes a list, so a single reference is asked about as a list of one, and
             // the answer concerns that reference alone.
             return chat::plan_gate::planner_refs_allowed(con, std::vector<std::string>{ref}, nullptr, &clock);
           },
           std::cout, std::cerr);
     }},
    {"calendar.status",
     [](const Args&) {
       const auto cfg = config::load_config();
       // The two empty arguments are the Keychain runner and the client reader, and status
       // replaces both with its defaults.
       return calendar_account::status(cfg, {}, {}, std::cout);
     }},
    {"sync.calendar",
     [](const Args&) {
       const auto cfg = config::load_config();
       store::Db con = store::open_db();
       return calendar::sync_calendar_command(con, cfg, util::SystemClock(), std::cout, std::cerr);
     }},
  };
}

// add, list and confirm load the config as well as the database. The four marking commands go
// through promise_mark, which needs the database alone, so they do not depend on a readable
// config.
HandlerRows promise_rows() {
  return {
    // promise and log: the owner's commitments.
    {"promise.add",
     [](const Args& a) {
       const auto cfg = config::load_config();
       store::Db con = store::open_db();
       return commitments::commands::promise_add(con, cfg, util::SystemClock(), a["what"].get<std::string>(),
                                                 a["to"].get<std::string>(), util::optional_text(a.values, "due"), std::cout, std::cerr);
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
     [](const Args& a) {
       const bool promise = a["promise"].is_boolean() && a["promise"].get<bool>();
       // Just a log entry that is also a promise needs the config. A plain `log` passes an empty
       // object and does not load the file, so both branches still give the command the same type.
       const auto cfg = promise ? config::load_config() : nlohmann::ordered_json::object();
       store::Db con = store::open_db();
       return commitments::commands::log(con, cfg, util::SystemClock(), a["text"].get<std::string>(), promise,
                                         util::optional_text(a.values, "to"), util::optional_text(a.values, "due"), std::cout, std::cerr);
     }},
  };
}

// Rows for chat, explanations and hypotheses, with three upkeep commands at the end. vault.list,
// quarantine.review and backup get no database handle from their rows, unlike the others here.
HandlerRows answer_rows() {
  return {
    // chat, why and hypothesis list: the assistant's answers and explanations.
    {"chat",
     [](const Args& a) {
       const auto ask = util::optional_text(a.values, "ask");
       const auto cfg = config::load_config();
       store::Db con = store::open_db();
       // The presence of ask picks the mode. Without it the session reads its turns from standard
       // input; with it there is one question, and the command returns after that. Past this line
       // *ask is known to hold a value.
       if (!ask) return chat::commands::chat_repl(con, cfg, util::SystemClock(), std::cin, std::cout);
       return chat::commands::chat_ask(con, cfg, util::SystemClock(), *ask, std::cout, std::cerr);
     }},
    {"why",
     [](const Args& a) {
       store::Db con = store::open_db();
       std::optional<std::int64_t> id;
       // Without an integer rec_id the optional stays empty. No number is used to mean "none
       // given", so an id of 0 would still reach the command as an id.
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
    {"backup", [](const Args& a) { return store::cmd_backup(util::optional_text(a.values, "to")); }},
  };
}

// Drafting, approval and sending are separate commands, linked by the action id the owner types.
// The two draft commands, send and run-ready load the config; the other rows work without it. The
// two drafts are also the rows that get the push callable for notices.
HandlerRows agency_rows() {
  return {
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
       // Seven texts follow the push callable, and the compiler cannot tell them apart. Keep the
       // order summary, start, end, calendar, location, description, or values land in the wrong
       // field without an error; draft_of supplies the shared options.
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
     [](const Args& a) {
       store::Db con = store::open_db();
       return actions::commands::list(con, util::SystemClock(), util::optional_text(a.values, "status"), a["limit"].get<int>(), std::cout);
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
       // send acts on the one id it is given, whereas run-ready below takes a limit and no id.
       // Both pass the error stream as well, which approve and reject do not.
       return actions::commands::send(con, cfg, util::SystemClock(), a["action_id"].get<std::int64_t>(), std::cout,
                                      std::cerr);
     }},
    {"action.run-ready",
     [](const Args& a) {
       const auto cfg = config::load_config();
       store::Db con = store::open_db();
       return actions::commands::run_ready(con, cfg, util::SystemClock(), a["limit"].get<int>(), std::cout, std::cerr);
     }},
  };
}

// Durable memory and the owner's lessons on conduct.
HandlerRows memory_rows() {
  return {
    {"memory.remember",
     [](const Args& a) {
       // The arguments are gathered before the database is opened, so a value of the wrong type
       // throws while the database is still untouched.
       memory::RememberArgs m;
       m.key = a["key"].get<std::string>();
       m.value = a["value"].get<std::string>();
       m.kind = a["kind"].get<std::string>();
       m.confidence = a["confidence"].get<double>();
       // The flag is phrased in the negative and is turned round here: without --unconfirmed the
       // value is false, and user_confirmed becomes true.
       m.user_confirmed = !a["unconfirmed"].get<bool>();
       m.source_ref = a["source_ref"].get<std::string>();
       if (a["evidence"].is_array()) m.evidence = a["evidence"].get<std::vector<std::string>>();
       // Both ends of the validity period are independent optionals, so a memory may have a start
       // without an end, or neither.
       m.valid_from = util::optional_text(a.values, "valid_from");
       m.valid_until = util::optional_text(a.values, "valid_until");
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
       // The five texts fill the argument struct by position: cue, desired, current, why,
       // source_ref. They share one type, so a swapped pair still compiles and stores the lesson
       // wrongly.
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
  };
}

// These rows open no database and load no config themselves, so that is left to the commands they
// call. wa.build and wa.sender-build share one build function and differ in the program name they
// pass.
HandlerRows status_rows() {
  return {
    // doctor and capabilities: is it alive, and what can it do now.
    {"doctor", [](const Args&) { return app::doctor(); }},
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
  };
}

// The life interview, the personal model and intake; the demo, a moved home, imports and set-up.
HandlerRows profile_rows() {
  return {
    // interview, believe and intake: the life interview and the personal model.
    {"interview.next",
     [](const Args&) {
       // The seed is taken from the config before the database opens. The four interview commands
       // derive it in the same way, so next, answer, list and status agree on it while the config
       // stays the same.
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
     [](const Args& a) {
       // execute and overwrite_fresh_destination are separate booleans, and both reach the command
       // as given. The directories are optional and passed as such. This handler opens no database
       // before the move.
       return store::cmd_migrate_home(a["execute"].get<bool>(), a["overwrite_fresh_destination"].get<bool>(),
                                      util::optional_text(a.values, "source_dir"), util::optional_text(a.values, "dest_dir"));
     }},
    {"nugget-import",
     [](const Args& a) {
       return onboarding::nugget_import::cmd_nugget_import(util::optional_text(a.values, "corpus").value_or(""), a["execute"].get<bool>(),
                                                           a["json"].get<bool>());
     }},
    {"init",
     [](const Args&) {
       // Set-up gets the same prompt step as serve. cmd_init passes in the database, config and
       // clock, so this handler needs none of its own.
       return onboarding::cmd_init([](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
         assistant::prompt::finalise(con, cfg, clock);
       });
     }},
  };
}

}  // namespace

// Returns the table itself, not a copy, so a caller can add or replace rows before main scans it.
// The first match wins, so an appended row cannot override an earlier verb of the same name. An
// entry must not add rows while it runs, because run_verb is then still looping over this vector.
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

// The table is built on the first call and is constant afterwards. C++ makes the initialisation of
// a local static safe between threads, so callers may keep the reference and the iterators they
// get from it.
const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = [] {
    std::map<std::string, Handler> t;
    // A new family of rows must be added to this list, or its commands end in not_available.
    // emplace keeps the first entry for a key, so a path repeated in a later family is dropped
    // silently: a second "goal.add" in profile_rows would lose to the one in graph_rows.
    for (auto rows : {program_rows, graph_rows, calendar_rows, promise_rows, answer_rows, agency_rows, memory_rows,
                      status_rows, profile_rows})
      for (auto& [key, handler] : rows()) t.emplace(key, std::move(handler));
    return t;
  }();
  return table;
}



int main(const std::vector<std::string>& argv) {
  // The program's own help needs none of the hooks and components below.
  if (argv.size() == 1 && (argv[0] == "--help" || argv[0] == "-h")) {
    // This covers the flag as the sole argument. `goal --help` has two arguments and goes on
    // through the build to the parser.
    std::fputs(program_help().c_str(), stdout);
    return 0;
  }
  // The whole program is assembled before any verb runs.
  if (auto status = app::build(app::road_of(argv))) return *status;
  try {
    // Verbs come before activation and parsing, so they get their arguments untouched and must
    // check them themselves. A verb also hides a parser command of the same name.
    if (auto status = run_verb(argv)) return *status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quendo: %s\n", e.what());
    return 1;
  }

  // Lines that get this far belong to the parser, since a matched verb has already returned.
  activate_once();
  auto parser = build_parser();
  ParseOutcome outcome = parser->parse(argv);
  // The parser has settled the line itself, so no handler runs. Its two texts go to their own
  // streams and its status is returned unchanged.
  if (outcome.finished) {
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.status;
  }
  const auto& table = handlers();
  // `goal add` is looked up as "goal.add". A path without a row is reported by the first element
  // of command, so the parser must leave command filled whenever it is not finished.
  auto it = table.find(outcome.handler);
  if (it == table.end()) return util::not_available(outcome.args.command.front());
  try {
    // Arguments are converted inside the handlers, so a JSON type error lands in this catch just
    // like a failure of the command itself. Both give status 1.
    return it->second(outcome.args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quendo: %s\n", e.what());
    return 1;
  }
}

// The order of the steps counts. SIGPIPE and the buffering of stdout are dealt with before main
// can print, because setvbuf has to come before other use of the stream.
int main_entry(int argc, char** argv) {
  util::ignore_sigpipe();
  // The desktop shell sends our output to its core.log and asks for it unbuffered.
  if (auto unbuffered = util::env_get("KAVIO_UNBUFFERED_OUTPUT"); unbuffered && !unbuffered->empty())
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> args;
  // The program name in argv[0] is left out, so `quendo goal list` becomes {"goal", "list"} and
  // main's first argument is the command.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The status is held instead of returned at once, so the receipt report and the flushes below
  // run for commands that fail as well as for those that succeed.
  int status = main(args);
  // A job or command that lost lookup receipts says how many since its last
  // line and leaves them for doctor.
  graph::utility::report_lost_receipts_at_exit();
  // The flushes follow the report, so text it leaves in either stdio buffer goes out too. While
  // iostreams stay synced with stdio, this also covers what handlers wrote to std::cout.
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace kavio::cli
