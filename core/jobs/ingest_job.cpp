#include "jobs/ingest_job.hpp"

#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "actions/stages.hpp"
#include "agenda/baseline.hpp"
#include "agenda/tomorrow/planning_refresh.hpp"
#include "calendar/readback.hpp"
#include "jobs/calendar_jobs.hpp"
#include "calendar/sync.hpp"
#include "commitments/obligations.hpp"
#include "commitments/projection.hpp"
#include "commitments/promise_reassess.hpp"
#include "connectors/browser/history_mirror.hpp"
#include "connectors/browser/insights.hpp"
#include "connectors/corpus/reading.hpp"
#include "connectors/health/health.hpp"
#include "connectors/location/location.hpp"
#include "connectors/messages/imap/poll.hpp"
#include "connectors/phone_events/phone_events.hpp"
#include "connectors/messages/signal.hpp"
#include "jobs/messages_job.hpp"
#include "mcp/native_sources.hpp"
#include "deliver/channels.hpp"
#include "features/features.hpp"
#include "features/lab.hpp"
#include "features/interruptibility.hpp"
#include "features/product_states.hpp"
#include "features/situation_runtime.hpp"
#include "features/states.hpp"
#include "jobs/module_read.hpp"
#include "presence/presence.hpp"
#include "presence/pulse.hpp"
#include "ledger/ledger.hpp"
#include "relationships/relationship_metrics.hpp"
#include "relationships/sender_triage.hpp"
#include "calendar/corrections.hpp"
#include "commitments/event_detail.hpp"
#include "commitments/projectors.hpp"
#include "interview/intake.hpp"
#include "persona/registry.hpp"
#include "response/outcome_trust.hpp"
#include "threads/unanswered.hpp"
#include "threads/care/wait_answer.hpp"
#include "llm/json_call.hpp"
#include "llm/vesk_decisions.hpp"
#include "store/db.hpp"
#include "jobs/consistency_seams.hpp"

namespace kavio::jobs {

const std::vector<std::string>& INGEST_STAGE_NAMES() {
  static const std::vector<std::string> names = {
      "calendar",     "corrections",       "calendar-readback",  "mail",          "senders",
      "people",       "signal",            "corpus",             "health",        "phone",
      "location",     "browser",           "browser-insights",   "features",      "states",
      "interruptibility", "epistemic",     "situation",          "outcomes",      "lab",
      "consistency",  "relationship_metrics", "event_detail",    "unanswered",    "wait_answer",
      "promise-evidence", "graph",         "obligation-deadlines", "dated-obligations", "baseline",
      "unsubscribe",  "actions",           "interview",          "ledger",        "pulse",
      "presence"};
  return names;
}

std::vector<Stage> ingest_stages(const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  // Every stage is named so that the summary can speak of it. The source
  // reads sit behind the module gate: a closed one is "not read".
  static const std::map<std::string, std::string> gated = {
      {"calendar", "calendar"}, {"calendar-readback", "calendar"}, {"mail", "mail"},
      {"signal", "signal"},     {"corpus", "corpus"},              {"health", "health"},
      {"phone", "phone"},       {"location", "location"},          {"browser", "browser"}};
  std::vector<Stage> stages;
  for (const auto& name : INGEST_STAGE_NAMES()) {
    Stage stage{name, {}, {}};
    if (auto g = gated.find(name); g != gated.end()) stage.gate = module_read(clock, g->second);
    if (name == "calendar")
      stage.run = [cfg, &clock](store::Db& con) { return calendar::sync_calendars(con, cfg, clock); };
    // Right after the calendar sync: the owner's removals of the assistant's entries.
    if (name == "corrections")
      stage.run = [cfg, &clock](store::Db& con) { return calendar::corrections::check(con, cfg, clock); };
    if (name == "calendar-readback")
      stage.run = [cfg, &clock](store::Db& con) {
        return calendar::readback::sweep(con, cfg, clock, deliver::channel_router(), calendar_readback_seams());
      };
    if (name == "consistency")
      stage.run = [cfg, &clock](store::Db& con) -> long long {
        return calendar::consistency::run_consistency(con, cfg, clock, deliver::channel_router(), true,
                                                      consistency_seams(cfg, clock));
      };
    // The hourly run owns mail polling: one page per folder.
    if (name == "mail")
      stage.run = [cfg, &clock](store::Db& con) {
        return connectors::messages::imap::poll_imap(con, cfg, clock, native_mail_call());
      };
    // The receive runs in the native sources server, which spools what it got.
    if (name == "signal")
      stage.run = [cfg, &clock](store::Db& con) { return mcp::native_sources::poll_signal(con, cfg, clock); };
    // The phone's senses, read through the native sources server; rows commit here.
    if (name == "health")
      stage.run = [cfg, &clock](store::Db& con) {
        return connectors::health::sweep_health(con, cfg, clock, native_mail_call());
      };
    if (name == "phone")
      stage.run = [cfg, &clock](store::Db& con) {
        return connectors::phone_events::sweep_phone(con, cfg, clock, native_mail_call());
      };
    if (name == "location")
      stage.run = [cfg, &clock](store::Db& con) {
        return connectors::location::process_location(con, cfg, clock, native_mail_call());
      };
    // The owner's documents, read through the native sources server by the
    // local model.
    if (name == "corpus")
      stage.run = [cfg, &clock](store::Db& con) {
        connectors::corpus::Reader reader;
        reader.native = native_mail_call();
        reader.ask = [&](const std::string& system, const std::string& user, const nlohmann::ordered_json& schema) {
          return llm::json_call::ollama_json(cfg, system, user, &con, connectors::corpus::PURPOSE, schema, &clock,
                                             true);
        };
        reader.stance = persona::load_persona(persona::configured_name(cfg)).compose_stance();
        return connectors::corpus::scan_corpus(con, cfg, clock, reader);
      };
    // Browser visits, read from copies of the history files by the native
    // sources server; the statuses, cursors and heartbeat commit here.
    if (name == "browser")
      stage.run = [cfg, &clock](store::Db& con) {
        return connectors::browser::sweep(con, clock, cfg, [&](const connectors::browser::BrowserProfile& p,
                                                               const nlohmann::ordered_json& cursor) {
          return mcp::native_sources::browser_rows(con, cfg, clock, p.browser, cursor);
        });
      };
    // A few planning-relevant interests from the new visits, by the local model.
    if (name == "browser-insights")
      stage.run = [cfg, &clock](store::Db& con) -> long long {
        const auto ask = [&](const std::string& system, const std::string& user, const nlohmann::ordered_json& schema,
                             const std::string& purpose) {
          return llm::json_call::ollama_json(cfg, system, user, &con, purpose, schema, &clock, true);
        };
        return connectors::browser::insights::extract_recent(con, cfg, clock, ask);
      };
    // The owner-state model, in its order: features, states, the minute's
    // interruptibility, the knowledge fields, then the current situation.
    if (name == "features")
      stage.run = [cfg, &clock](store::Db& con) { return static_cast<long long>(features::compute_features(con, cfg, clock)); };
    if (name == "states")
      stage.run = [cfg, &clock](store::Db& con) { return static_cast<long long>(features::compute_states(con, cfg, clock)); };
    if (name == "interruptibility")
      stage.run = [cfg, &clock](store::Db& con) {
        return static_cast<long long>(features::compute_interruptibility(con, cfg, clock));
      };
    if (name == "epistemic")
      stage.run = [cfg, &clock](store::Db& con) {
        return static_cast<long long>(features::refresh_product_states(con, cfg, clock));
      };
    if (name == "situation")
      stage.run = [cfg, &clock](store::Db& con) { return static_cast<long long>(features::refresh(con, cfg, clock)); };
    // Two mail-only senders an hour are judged person or not, before the people are projected.
    if (name == "senders")
      stage.run = [cfg, &clock](store::Db& con) -> long long {
        relationships::sender_triage::Judge judge;
        judge.stance = persona::load_persona(persona::configured_name(cfg)).compose_stance();
        judge.broadcast_only = [](store::Db& c, std::int64_t id) {
          return commitments::projectors::is_broadcast_only(c, id);
        };
        if (llm::vesk_decisions::enabled(cfg)) {
          judge.typed = [cfg](store::Db& c, const std::string& system, const nlohmann::ordered_json& items) {
            return llm::vesk_decisions::senders(c, cfg, system, items);
          };
          judge.typed_model = llm::vesk_decisions::vesk_seat(cfg).value("name", std::string());
        }
        relationships::sender_triage::judge_pending(con, cfg, clock, judge, 2);
        return 0;
      };
    // A detail a message adds to a known calendar entry, proposed onto it.
    if (name == "event_detail")
      stage.run = [cfg, &clock](store::Db& con) -> long long {
        return event_detail::sweep(con, cfg, clock, deliver::channel_router());
      };
    // Fresh per-handle metrics before the graph stage projects them.
    if (name == "relationship_metrics")
      stage.run = [cfg, &clock](store::Db& con) { return relationships::sweep(con, cfg, clock); };
    // Questions put to the owner that he left unanswered, judged by the local model.
    if (name == "unanswered")
      stage.run = [cfg, &clock](store::Db& con) {
        const auto ask = [&](const std::string& system, const std::string& user, const nlohmann::ordered_json& schema) {
          return llm::json_call::ollama_json(cfg, system, user, &con, threads::unanswered::PURPOSE, schema, &clock,
                                             false, false, true);
        };
        const auto open = [](store::Db& c, const util::Clock& k, const threads::unanswered::Opening& o) {
          commitments::obligations::OpenArgs a;
          a.debtor = "owner";
          a.creditor = o.creditor;
          a.what = o.what;
          a.source = o.source;
          a.state = "requested";
          a.opened_by = o.opened_by;
          a.tau_basis = "unresolved";
          a.confidence = threads::unanswered::CONFIDENCE;
          a.evidence = o.evidence;
          return commitments::obligations::open(c, k, a);
        };
        return threads::unanswered::sweep(con, cfg, clock, ask, open);
      };
    // An awaited reply moves its waiting case; the stage counts every applied verdict.
    if (name == "wait_answer")
      stage.run = [cfg, &clock](store::Db& con) {
        const auto ask = [&](const nlohmann::ordered_json& local, const std::string& system, const std::string& user,
                             const nlohmann::ordered_json& schema) {
          return llm::json_call::ollama_json(local, system, user, &con, threads::wait_answer::TOOL, schema, &clock,
                                             false, false, true);
        };
        return threads::wait_answer::sweep(con, cfg, clock, ask).total();
      };
    // Offering and settling windows, then running what is ready: the actions
    // stage executes what the unsubscribe stage approved in the same run.
    if (name == "unsubscribe")
      stage.run = [cfg, &clock](store::Db& con) { return actions::stages::run_unsubscribe(con, cfg, clock, deliver::channel_router()); };
    if (name == "actions")
      stage.run = [cfg, &clock](store::Db& con) {
        return actions::stages::run_ready_actions(con, cfg, clock, deliver::channel_router(), std::cerr);
      };
    // The entity projector alone early on; the whole projection pass (its
    // counts are a mapping, reported by the pass itself) after the sources.
    if (name == "people")
      stage.run = [&clock](store::Db& con) {
        const auto t = commitments::projection::people(con, clock);
        return t.created + t.updated;
      };
    if (name == "graph")
      stage.run = [cfg, &clock](store::Db& con) {
        // Saved plans follow the calendar and bookings (flight rows first), so the projection sees them.
        agenda::planning_refresh::reconcile(con, cfg, clock);
        commitments::projection::hourly(con, cfg, clock);
        return 0LL;
      };
    // Commitments: evidence repair of old candidates, deadline crossings
    // (after the graph stage) and the unresolved ledger's sweep.
    if (name == "promise-evidence")
      stage.run = [cfg, &clock](store::Db& con) {
        return commitments::promise_reassess::reassess_promise_evidence(con, cfg, clock);
      };
    // Dated agreements become calendar proposals, once each.
    if (name == "dated-obligations")
      stage.run = [cfg, &clock](store::Db& con) {
        return calendar::calendar_from_obligations::propose_dated(con, cfg, clock, deliver::channel_router(),
                                                                 obligation_calendar_seams());
      };
    if (name == "obligation-deadlines")
      stage.run = [&clock](store::Db& con) { return commitments::obligations::enqueue_deadline_crossings(con, clock); };
    // The day's typed strip over today's draft (and tomorrow's, when one exists).
    if (name == "baseline")
      stage.run = [cfg, &clock](store::Db& con) { return agenda::baseline::run(con, cfg, clock); };
    // The life interview opens what became askable and closes what became known.
    if (name == "interview")
      stage.run = [cfg, &clock](store::Db& con) -> long long {
        const auto seed = interview::configured_seed(cfg);
        return interview::refresh(con, clock, seed) + interview::auto_resolve(con, clock, seed);
      };
    if (name == "ledger")
      stage.run = [cfg, &clock](store::Db& con) { return ledger::sweep(con, cfg, clock); };
    // Owner feedback and 24 hours of silence on traced notices become outcomes.
    if (name == "outcomes")
      stage.run = [&clock](store::Db& con) {
        return static_cast<long long>(response::outcome_runtime::refresh(con, clock));
      };
    // Patterns in the owner's own series, the product's own pulse and, last,
    // the presence loop.
    if (name == "lab")
      stage.run = [cfg, &clock](store::Db& con) {
        return static_cast<long long>(features::lab::run_lab(con, cfg, clock, deliver::channel_router()));
      };
    if (name == "pulse")
      stage.run = [cfg, &clock](store::Db& con) {
        return static_cast<long long>(presence::pulse::run_pulse(con, cfg, clock, deliver::channel_router()));
      };
    if (name == "presence")
      stage.run = [cfg, &clock](store::Db& con) {
        return static_cast<long long>(presence::run_presence(con, cfg, clock, deliver::channel_router()));
      };
    stages.push_back(std::move(stage));
  }
  return stages;
}

int run_ingest_job(store::Db& con, const std::vector<Stage>& stages, const RecordOutcome& record) {
  StageLedger ledger;
  for (const auto& stage : stages) {
    if (stage.name == "obligation-deadlines" && ledger.has_failed("graph")) {
      std::cerr << "quendo: ingest stage 'obligation-deadlines' skipped: graph projection failed" << std::endl;
      ledger.counts[stage.name] = 0;
      continue;
    }
    run_stage(con, "ingest", stage, ledger);
  }
  record(staged_outcome(ledger, stages.size()));
  auto c = [&](const char* name) { return std::to_string(ledger.count(name)); };
  std::cout << "ingest: " << c("calendar") << " calendar event(s), " << c("mail") << " mailed, " << c("signal")
            << " signalled, " << c("corpus") << " corpus, " << c("health") << " health, " << c("phone")
            << " phone, " << c("location") << " location visit(s), " << c("browser") << " browser visit(s), "
            << c("browser-insights") << " browser insight(s), " << c("features") << " features, " << c("states")
            << " states, " << c("lab") << " hypotheses tested, " << c("consistency") << " calendar fix(es), "
            << c("corrections") << " owner correction(s), " << c("unsubscribe") << " unsubscribe(s) offered/due, "
            << c("actions") << " action(s) executed, " << c("baseline") << " baseline block(s), " << c("ledger")
            << " ledger update(s), " << c("pulse") << " pulse finding(s), " << c("presence") << " presence nudge(s)"
            << ledger.not_built_suffix() << std::endl;
  return 0;
}

}  // namespace kavio::jobs
