/*
 * Carries calendar reads over one JSON request and reply, and holds both ends of that exchange.
 * caldav and ics_feed are the asking side: they send transport, name and a UTC window through
 * mcp::native_sources::call, then turn the reply into rows or into the transport's own exception.
 * snapshot is the answering side: it does the fetch and writes rows, or an error object, into the
 * reply. The two sides share nothing but the JSON keys and their types, so a change to one side
 * needs the same change on the other.
 */
#include "calendar/native_fetch.hpp"

#include <nlohmann/json.hpp>

#include "calendar/caldav_client.hpp"
#include "calendar/calendar_ics.hpp"
#include "calendar/ical_expand.hpp"
#include "mcp/native_sources.hpp"

namespace kavio::calendar::native_fetch {

using nlohmann::ordered_json;

namespace {

// A reply without a rows array gives an empty list, not an error, so callers must look for a
// reported error before they trust the result.
std::vector<RawOccurrence> rows_of(const ordered_json& reply) {
  std::vector<RawOccurrence> out;
  if (reply.is_object() && reply.contains("rows") && reply["rows"].is_array())
    for (const auto& r : reply["rows"]) out.push_back(raw_from_json(r));
  return out;
}

ordered_json args(const std::string& transport, const std::string& name, util::Instant s, util::Instant e) {
  ordered_json a = {{"transport", transport}, {"start", util::iso_utc(s)}, {"end", util::iso_utc(e)}};
  if (!name.empty()) a["name"] = name;
  return a;
}

// native_sources::call takes the source part of native-<source>.
std::string source_of(const std::string& transport, const std::string& name) {
  // "native-calendar-caldav" becomes "calendar-caldav". The cut is by length alone, so the id has
  // to begin with "native-".
  return mcp::native_sources::calendar_connection_id(transport, name).substr(std::string("native-").size());
}

ordered_json text_or_null(const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(); }

}  // namespace

CaldavSnapshot caldav(store::Db& con, const ordered_json& cfg, const util::Clock& clock, util::Instant start,
                      util::Instant end) {
  const ordered_json reply = mcp::native_sources::call(con, cfg, clock, source_of("caldav", ""), "calendar_snapshot",
                                                       args("caldav", "", start, end));
  // The object test has to come first, since value() throws a JSON type error on anything else.
  if (!reply.is_object() || reply.value("transport", "") != "caldav")
    throw caldav::CaldavError("calendar server reply could not be read", "invalid_reply");
  // Tested before the rows are read: a failure reply still carries an empty rows array, which
  // would otherwise pass for a calendar without events.
  if (reply.contains("error") && reply["error"].is_object()) {
    const auto& e = reply["error"];
    throw caldav::CaldavError(e.value("message", "calendar read failed"), e.value("error_class", "Error"));
  }
  CaldavSnapshot snap;
  snap.rows = rows_of(reply);
  if (reply.contains("not_listed") && reply["not_listed"].is_array())
    for (const auto& n : reply["not_listed"])
      if (n.is_string()) snap.not_listed.push_back(n.get<std::string>());
  // Here the count is kept per calendar name; an entry that is not an unsigned number is passed
  // over without failing the read.
  if (reply.contains("left_out") && reply["left_out"].is_object())
    for (const auto& [n, c] : reply["left_out"].items())
      if (c.is_number_unsigned()) snap.left_out[n] = c.get<std::size_t>();
  return snap;
}

std::vector<RawOccurrence> ics_feed(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                    const std::string& name, util::Instant start, util::Instant end,
                                    std::size_t* left_out) {
  const std::string who = "calendar " + ics::quoted_name(name);
  ordered_json reply;
  try {
    reply = mcp::native_sources::call(con, cfg, clock, source_of("ics", name), "calendar_snapshot",
                                      args("ics", name, start, end));
  } catch (const mcp::ConnectionFailure& f) {
    // The code goes into the message and is also passed on its own, so callers need not take it
    // out of the text.
    throw ics::FeedError(who + ": fetch failed (" + f.code() + ")", "fetch_failed", std::string(f.code()));
  }
  if (!reply.is_object() || reply.value("transport", "") != "ics")
    throw ics::FeedError(who + ": sync failed", "fetch_failed", "invalid_reply");
  if (reply.contains("error") && reply["error"].is_object()) {
    const auto& e = reply["error"];
    // The class stays absent when the reply holds null, which is what snapshot writes for a feed
    // error that has none.
    std::optional<std::string> klass;
    if (e.contains("error_class") && e["error_class"].is_string()) klass = e["error_class"].get<std::string>();
    throw ics::FeedError(who + ": sync failed", e.value("reason", "fetch_failed"), klass);
  }
  // Set only on a good reply that has a count. In all other cases the caller's variable keeps its
  // value, so it should be initialised before the call.
  if (left_out && reply.contains("left_out") && reply["left_out"].is_number_unsigned())
    *left_out = reply["left_out"].get<std::size_t>();
  return rows_of(reply);
}

ordered_json snapshot(const ordered_json& cfg, const std::string& transport, const std::string& name, util::Instant start,
                      util::Instant end) {
  // rows exists from the start, so a reply has the array even when the fetch fails before any row
  // is added.
  ordered_json out = {{"transport", transport}, {"rows", ordered_json::array()}};
  auto put_rows = [&](const std::vector<RawOccurrence>& rows) {
    for (const auto& r : rows) out["rows"].push_back(raw_to_json(r));
  };
  if (transport == "caldav") {
    auto fail = [&](const std::string& message, const std::string& klass) {
      out["error"] = {{"message", message}, {"error_class", klass}};
    };
    // Each failure caught here becomes data in the reply, so the asking side can throw it again
    // with its message and class. The rows are added only after fetch_raw has returned, so a
    // failed fetch leaves them empty.
    try {
      const CaldavSnapshot snap = fetch_raw(cfg, start, end);
      put_rows(snap.rows);
      out["not_listed"] = snap.not_listed;
      out["left_out"] = ordered_json::object();
      for (const auto& [n, c] : snap.left_out) out["left_out"][n] = c;
    } catch (const caldav::CaldavError& e) {
      fail(e.what(), e.error_class());
    } catch (const IcalError& e) {
      fail(std::string("calendar data could not be read (") + e.error_class() + ")", e.error_class());
    } catch (const util::ValueError& e) {
      fail(e.what(), "ConfigError");
    }
    return out;
  }
  // Every transport other than "caldav" is read as a feed. The error object has a reason here
  // instead of a message, matching what ics_feed looks up.
  try {
    std::size_t left_out = 0;
    const CalendarSettings calendars = read_calendar_settings(cfg);
    put_rows(ics::_fetch_one(name, start, end, ics::default_runner(), ics::default_getter(calendars.ca_file),
                             calendars.zone, &left_out));
    out["left_out"] = left_out;
  } catch (const ics::FeedError& e) {
    out["error"] = {{"reason", e.reason()}, {"error_class", text_or_null(e.error_class())}};
  }
  return out;
}

}  // namespace kavio::calendar::native_fetch
