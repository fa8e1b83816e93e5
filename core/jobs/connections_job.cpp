/*
 * Builds the steps of the connections run and drives them over one database connection. Each
 * built_* function returns a closure that copies cfg but holds clock by reference, so the clock
 * must outlive the step. run_connections_job calls the steps in order, marks arrivals from the
 * counts they return, and turns a std::exception from a step into one line on standard error and
 * status 1. A ConnectorError from the calendar first read is the exception to this: the run goes
 * on.
 */
#include "jobs/connections_job.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "actions/executors/native_mcp.hpp"
#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_google.hpp"
#include "connectors/messages/microsoft.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "jobs/module_read.hpp"
#include "mcp/feeds.hpp"
#include "mcp/native_sources.hpp"
#include "observations/observations.hpp"
#include "store/db.hpp"

namespace kavio::jobs {

PollStep built_microsoft_poll(const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  return [cfg, &clock](store::Db& con) {
    connectors::messages::microsoft::Tools tools;
    tools.call = [](store::Db& c, const nlohmann::ordered_json& k, const util::Clock& t, const std::string& source,
                    const std::string& tool, const nlohmann::ordered_json& args) {
      return mcp::native_sources::call(c, k, t, source, tool, args);
    };
    tools.mirror = [&clock](store::Db& c, const std::vector<std::string>& names, const std::string& start,
                            const std::string& end, const std::vector<nlohmann::ordered_json>& raws,
                            const std::string& zone, const std::string& provider) {
      std::vector<calendar::RawOccurrence> rows;
      for (const auto& r : raws) rows.push_back(calendar::raw_from_json(r));
      // A window bound that does not parse falls back to the clock's current instant instead of
      // failing the mirror.
      return calendar::mirror_window(c, names, util::parse_iso_instant(start, true).value_or(clock.now()),
                                     util::parse_iso_instant(end, true).value_or(clock.now()), rows, zone, provider);
    };
    return connectors::messages::microsoft::poll(con, cfg, clock, tools);
  };
}

PollStep built_feeds_poll(const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  return [cfg, &clock](store::Db& con) {
    mcp::feeds::Intakes intakes;
    intakes.observation = [](store::Db& c, const nlohmann::ordered_json& envelope, const util::Clock& t) {
      const auto r = observations::receive(c, envelope, t, false);
      // Rejection is tested first, and a receipt that is neither rejected nor accepted counts as a
      // duplicate.
      return r.rejected ? mcp::feeds::Landed::Refused
                        : r.accepted ? mcp::feeds::Landed::Inserted : mcp::feeds::Landed::Duplicate;
    };
    // Each failed feed is named with its reason; when every feed read failed
    // the run fails, so "0 incoming item(s)" never stands for a broken source.
    mcp::feeds::PollReport report;
    auto name_failures = [&report] {
      for (const auto& f : report.failed)
        std::cerr << "connections: feed '" << f.connection_id << "' failed: " << f.reason << std::endl;
    };
    long long imported = 0;
    try {
      imported = mcp::feeds::poll(con, cfg, clock, intakes, &report);
    } catch (...) {
      // The poll fills the report through a pointer, so failures noted before it threw can still
      // be named here; the exception then goes on to fail the run.
      name_failures();
      throw;
    }
    name_failures();
    // With 3 feeds polled, 3 failures throw but 2 failures still return the imported count. With
    // none polled the sizes are also equal, and the first test keeps that from being a failure.
    if (report.polled > 0 && report.failed.size() == report.polled) throw mcp::ConnectionFailure("every_feed_failed");
    return imported;
  };
}

PollStep built_calendar_first_read(const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  return [cfg, &clock](store::Db& con) { return calendar::calendar_google::first_read(con, cfg, clock); };
}

RefreshStep built_sender_refresh(const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  return [cfg, &clock] {
    const connectors::whatsapp::sender::StatusCall call = [](const nlohmann::ordered_json& c, const std::string& account) {
      return actions::executors::native_mcp::call(c, "whatsapp_status", nlohmann::ordered_json{{"account_id", account}});
    };
    return connectors::whatsapp::sender::refresh_if_due(cfg, clock, call);
  };
}

InventoryStep built_action_inventory(const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  return [cfg, &clock](store::Db& con) { return actions::executors::native_mcp::refresh_inventory(con, cfg, clock); };
}

int run_connections_job(store::Db& con, const util::Clock& clock, const PollStep& microsoft_poll,
                        const PollStep& feeds_poll, const RefreshStep& sender_refresh,
                        const InventoryStep& action_inventory, const PollStep& calendar_first_read) {
  long long incoming = 0;
  try {
    if (calendar_first_read) {
      // The inner try catches ConnectorError alone; another std::exception reaches the outer
      // handler and ends the run with 1.
      try {
        if (calendar_first_read(con) > 0) mark_arrival(con, clock, "calendar");
      } catch (const calendar::ConnectorError&) {
        // Without this rollback the failed read's open transaction would carry over into the
        // Microsoft poll.
        if (con.in_transaction()) con.rollback();
        std::cerr << "connections: Google calendar read failed; will retry" << std::endl;
      }
    }
    const long long brought = microsoft_poll(con);
    // The one count covers mail and calendar entries together, so a positive count marks both
    // arrivals. It is not added to the printed total. This step has no emptiness check: an empty
    // microsoft_poll would throw std::bad_function_call and end the run with 1.
    if (brought > 0) {
      mark_arrival(con, clock, "calendar");
      mark_arrival(con, clock, "messages");
    }
    if (feeds_poll) {
      incoming = feeds_poll(con);
      if (incoming != 0) mark_arrival(con, clock, "messages");
    }
    if (sender_refresh) sender_refresh();
    if (action_inventory) action_inventory(con);
  } catch (const std::exception&) {
    // Undoes only what the failing step left uncommitted; work committed by earlier steps stays.
    if (con.in_transaction()) con.rollback();
    std::cerr << "connections: retrieval failed; pending cursors retained" << std::endl;
    return 1;
  }
  // With both steps empty this becomes "calendar first read, action inventory"; an empty feeds or
  // sender step is not named.
  std::string missing;
  if (!calendar_first_read) missing = "calendar first read";
  if (!action_inventory) missing += std::string(missing.empty() ? "" : ", ") + "action inventory";
  std::cout << "connections: " << incoming << " incoming item(s)"
            << (missing.empty() ? "" : "; skipped: not built: " + missing) << std::endl;
  return 0;
}

}  // namespace kavio::jobs
