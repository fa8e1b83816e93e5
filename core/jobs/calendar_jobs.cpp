/*
 * Runs the two calendar jobs and builds the tables of callbacks that connect calendar code to the
 * action, promise, commitment and intake modules. Both jobs turn exceptions into a line on the
 * error stream and exit status 1, rolling back a transaction that is still open. The read job
 * works in two stages, configured calendars and then Google, and adds both into one count. The
 * callbacks capture nothing, so the returned tables hold no connection or configuration; those
 * arrive with each call.
 */
#include "jobs/calendar_jobs.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "actions/executors/calendar.hpp"
#include "actions/executors/calendar_google.hpp"
#include "actions/agency.hpp"
#include "agenda/plan_calendar.hpp"
#include "commitments/obligations.hpp"
#include "intake/admission.hpp"
#include "commitments/projectors.hpp"
#include "promises/promises.hpp"
#include "calendar/calendar_caldav.hpp"
#include "calendar/configured.hpp"
#include "calendar/feed_status.hpp"
#include "calendar/sync.hpp"
#include "jobs/module_read.hpp"
#include "store/db.hpp"

namespace kavio::jobs {

int run_calendar_read_job(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          std::ostream& out, std::ostream& err) {
  try {
    long long n = 0;
    // The grant is applied ahead of the gate, so this happens even when the module is closed. A
    // closed gate then skips both reads and ends with "0 entries" and status 0.
    calendar::configured::apply_grant(con, calendar::read_calendar_settings(cfg));
    if (module_read(clock, "calendar")(con)) {
      // The calendars named in the configuration first; a failure among them
      // stands in their states (doctor, Set up) and the Google read still runs.
      bool named_failed = false;
      if (!calendar::configured::names(calendar::read_calendar_settings(cfg)).empty()) {
        calendar::Transports named;
        // Keeps Google out of this pass, since read_google below does that part and both results
        // are added to n.
        named.google_too = false;
        try {
          // If this throws, the addition does not happen and n stays 0, so the final line counts
          // the Google entries alone.
          n += calendar::sync_calendars(con, cfg, clock, named, &err);
        } catch (const store::SqliteError&) {
          // Database errors must leave through the outer handler and stop the job. This clause has
          // to stand before the general one, which would otherwise treat them as one calendar's
          // failure and carry on.
          throw;
        } catch (const std::exception&) {
          // Clears the half-done work of the failed pass so that the Google read does not start
          // inside its transaction.
          if (con.in_transaction()) con.rollback();
          named_failed = true;
          err << "calendar-read: a calendar named in the configuration was not read; will retry" << std::endl;
        }
      }
      n += calendar::feed_status::read_google(con, cfg, clock, true);
      // A partial failure still prints the count but answers 1. If Google gave 4 entries, the
      // output reads "4 entries" while the status shows that a named calendar was missed.
      if (named_failed) {
        out << "calendar-read: " << n << (n == 1 ? " entry" : " entries") << " in the window" << std::endl;
        return 1;
      }
    }
    out << "calendar-read: " << n << (n == 1 ? " entry" : " entries") << " in the window" << std::endl;
    return 0;
  } catch (const calendar::ConnectorError&) {
    // Handlers are tried in order, so this one precedes the general one to give connector failures
    // their own retry line, without the exception's text.
    if (con.in_transaction()) con.rollback();
    err << "calendar-read: Google calendar read failed; will retry" << std::endl;
    return 1;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    err << "quendo: calendar-read failed: " << e.what() << std::endl;
    return 1;
  }
}

calendar::readback::Seams calendar_readback_seams() {
  calendar::readback::Seams s;
  s.write_target = [](const nlohmann::ordered_json& cfg) { return actions::executors::calendar_google::write_target(cfg); };
  s.remote_ref = [](store::Db& con, const nlohmann::ordered_json& cfg, const std::string& ref) {
    return actions::executors::calendar::remote_ref(con, cfg, ref);
  };
  s.local_summary = [](store::Db& con, const std::string& ref) {
    const auto row = actions::executors::calendar::local_event(con, ref);
    // The type and key checks come before the lookup because row is const, and indexing a const
    // object by an absent key is undefined. A missing or non-text summary becomes an empty string.
    return row.payload.is_object() && row.payload.contains("summary") && row.payload["summary"].is_string()
               ? row.payload["summary"].get<std::string>()
               : std::string();
  };
  return s;
}

calendar::calendar_from_obligations::Seams obligation_calendar_seams() {
  namespace cfo = calendar::calendar_from_obligations;
  cfo::Seams s;
  // Each obligation proposal goes out as "calendar.create" with the same domain, level, taint mark
  // and proposer; the features, sources, reasons and wording come from the proposal. Only the
  // first part of the result is passed back.
  s.propose = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const deliver::Push& push,
                 const cfo::Proposal& p) {
    actions::agency::NoticeOptions o;
    o.domain = "admin";
    o.proposed_level = 2;
    o.features_used = p.features_used;
    o.source_refs = p.source_refs;
    o.tainted = true;
    o.proposed_by = "kavio";
    return actions::agency::propose_and_notify(con, cfg, clock, push, "calendar.create", p.params, p.reason_codes,
                                               p.title, p.body, o)
        .first;
  };
  s.sync_promise = [](store::Db& con, const util::Clock& clock, std::int64_t promise_id) {
    const auto promise = promises::get_promise(con, promise_id);
    // A promise that can no longer be found is a quiet no-op. The counts are required by the call
    // and are dropped afterwards.
    if (!promise) return;
    commitments::obligations::SyncCounts counts;
    commitments::obligations::sync_promise_row(con, clock, *promise, counts);
  };
  s.source_only = [](store::Db& con, std::int64_t message_id) {
    const auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {message_id});
    // A message that is not in the store counts as source-only. The short circuit also keeps the
    // empty row from being dereferenced.
    return !msg || intake::admission::for_message(con, *msg).source_only;
  };
  s.opened_from_bulk = [](store::Db& con, const nlohmann::ordered_json& obligation) {
    return commitments::projectors::opened_from_bulk(con, obligation);
  };
  s.project_transactions = [](store::Db& con, const util::Clock& clock) {
    graph::project::Tally tally;
    commitments::projectors::project_transactions(con, clock, tally);
  };
  return s;
}

int run_plan_calendar_job(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          std::ostream& out, std::ostream& err) {
  try {
    const auto r = agenda::plan_mirror::run(con, cfg, clock);
    // Whatever state the pass returns is printed and answered with 0; only an exception makes the
    // job fail.
    out << "plan-calendar: " << r.state << ", " << r.edits << " owner edit(s), " << r.writes << " write(s)" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    err << "quendo: plan-calendar failed: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace kavio::jobs
