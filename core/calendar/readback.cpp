/*
 * Checks whether calendar changes that were carried out really stand in the Google calendar as
 * written. sweep picks recent executed actions from action_outbox, observe reads the remote event
 * and compares it, and verdict turns that observation into one word. Settled verdicts are kept in
 * the key-value store under the action id, where record finds them and where they stop sweep from
 * checking the action again. Mismatches from one pass are gathered into a single notice. Remote
 * reads run outside a transaction, so local changes must be committed first.
 */
#include "calendar/readback.hpp"

#include <array>
#include <chrono>
#include <vector>

#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_google.hpp"
#include "deliver/push.hpp"
#include "intervene/gate.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

namespace kavio::calendar::readback {

namespace {

// Actions older than the window are not looked at any more. Within it, a failed read is tried
// again on later passes until the retry span since execution is over, and is then stored as
// unverified. The cap limits the remote reads of one pass.
constexpr std::chrono::hours CHECK_WINDOW{24};
constexpr std::chrono::hours RETRY_SPAN{6};
constexpr std::chrono::minutes LATER_EDIT{1};
constexpr int MAX_PER_PASS = 20;

// Serves two purposes: the words for the notice, and the list of fields observe compares. A key
// added here is therefore also checked against the remote event.
constexpr std::array<std::pair<const char*, const char*>, 5> FIELD_WORDS = {{{"summary", "title"},
                                                                             {"start", "start time"},
                                                                             {"end", "end time"},
                                                                             {"location", "place"},
                                                                             {"description", "notes"}}};
// Starts at Sunday because weekday::c_encoding counts Sunday as 0.
constexpr std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* field_word(const std::string& key) {
  for (const auto& [k, w] : FIELD_WORDS)
    if (key == k) return w;
  return nullptr;
}

// sweep passes params as stored text, other callers may pass an object. Text that does not parse
// gives a discarded value instead of an exception, and ends as an empty object like anything else
// that is no object.
Json params_of(const Json& action) {
  if (!action.contains("params")) return Json::object();
  const Json& p = action["params"];
  if (p.is_object()) return p;
  if (p.is_string()) {
    Json v = Json::parse(p.get<std::string>(), nullptr, false);
    if (v.is_object()) return v;
  }
  return Json::object();
}

// Builds the answer for a check that could not be made. transient marks failures worth another
// try, and sweep reads it to decide whether to leave the action without a verdict. Without an id
// the answer carries no refs.
Json unverified(const std::string& reason, std::optional<std::int64_t> id, const std::string& error_type = "",
                bool transient = false) {
  Json o{{"status", "unverified"}};
  if (id) o["refs"] = Json::array({"action_outbox:" + std::to_string(*id)});
  o["reason"] = reason;
  if (!error_type.empty()) o["error_type"] = error_type;
  if (transient) o["transient"] = true;
  return o;
}

// The mere presence of plan_mirror rules a row out, whatever its value. An event_ref counts as a
// plan event only when the prefix stands at its very start.
bool due_row(const Json& params) {
  if (params.contains("plan_mirror")) return false;
  return util::text_of(params, "event_ref").rfind("plan_event:", 0) != 0;
}

// Tries the written title, then the changed title, then the local entry behind event_ref, and
// settles for "An entry". A failing lookup is swallowed so that a notice is not lost for want of a
// name. Aliases are replaced by real values because the text is meant for the owner; the bytes
// around it are UTF-8 curly quotes.
std::string label_of(store::Db& con, const Json& params, const Seams& seams) {
  std::string title = util::text_of(params, "summary");
  if (util::trim(title).empty() && params.contains("changes")) title = util::text_of(params["changes"], "summary");
  if (util::trim(title).empty() && seams.local_summary && !util::text_of(params, "event_ref").empty()) {
    try {
      title = seams.local_summary(con, util::text_of(params, "event_ref"));
    } catch (const std::exception&) {
      title.clear();
    }
  }
  title = util::trim(privacy::rehydrate(con, util::trim(title)));
  if (title.empty()) return "An entry";
  return "\xe2\x80\x9c" + title + "\xe2\x80\x9d";
}

}  // namespace

// Times are compared as instants, so 10:00+01:00 equals 09:00Z. Written times without an offset
// are read in the given zone. Other fields are compared as trimmed text, and a written null equals
// an empty or missing remote field.
bool _differs(store::Db& con, const std::string& field, const Json& written, const Json& remote, const std::string& zone) {
  if (field == "start" || field == "end") {
    const std::string w = written.is_string() ? written.get<std::string>() : "";
    const util::Instant mine = raw_instant(util::trim(w), zone);   // ValueError when unreadable
    const Json side = remote.is_object() && remote.contains(field) ? remote[field] : Json();
    const std::string dt = util::text_of(side, "dateTime");
    // Google gives an all-day event a date instead of a dateTime, so a timed entry that became
    // all-day counts as different.
    if (dt.empty()) return true;
    const auto theirs = util::parse_iso_instant(util::trim(dt), true);
    return !theirs || *theirs != mine;
  }
  const std::string theirs = util::trim(util::text_of(remote, field.c_str()));
  const std::string w = written.is_string() ? written.get<std::string>() : (written.is_null() ? "" : written.dump());
  if (theirs == util::trim(w)) return false;
  // The written value may still hold aliases while the calendar has the real text, so a plain
  // difference is tested again after rehydration.
  return theirs != util::trim(privacy::rehydrate(con, w));
}

// Returns an observation whose status is verified, not_observed or unverified; exceptions inside
// the read become a transient unverified. seams.write_target must be set, and seams.remote_ref too
// for anything but a create.
Json observe(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& action, const Seams& seams) {
  const auto id = action.value("id", std::int64_t{0});
  std::string provider = util::trim(read_calendar_settings(cfg).write_provider);
  if (provider.empty()) provider = "caldav";
  if (provider != "google") return unverified("Provider readback is unavailable or its account binding changed", id);
  // The error path below rolls back, which would discard a caller's open changes; refusing here
  // means that only work begun during the read can be undone.
  if (con.in_transaction()) return unverified("Finish local changes before provider readback", std::nullopt);
  const std::string type = util::text_of(action, "action_type");
  const Json params = params_of(action);
  try {
    const auto [account, default_calendar] = seams.write_target(cfg);
    const mcp::ReadCall read = seams.read ? seams.read : mcp::default_read_call();
    std::string event_id, calendar_id = default_calendar;
    Json expected = Json::object();
    if (type == "calendar.create") {
      const std::string result = util::text_of(action, "result");
      if (result.rfind("google_event:", 0) != 0)
        return unverified("Creation receipt has no provider event identity", std::nullopt);
      // The receipt "google_event:abc" gives the id "abc".
      event_id = result.substr(result.find(':') + 1);
      if (!util::trim(util::text_of(params, "calendar")).empty())
        calendar_id =
            google_reader::calendar_id_for_name(con, cfg, clock, account, util::text_of(params, "calendar"), read);
      expected = params;
    } else {
      const auto [remote_id, calendar_name, start] = seams.remote_ref(con, cfg, util::text_of(params, "event_ref"));
      event_id = remote_id;
      calendar_id = google_reader::calendar_id_for_name(con, cfg, clock, account, calendar_name, read);
      // Without a changes object expected stays empty, so an update is then verified by the
      // event's existence alone.
      if (params.contains("changes") && params["changes"].is_object()) expected = params["changes"];
    }
    const auto event = google_reader::get_event(con, cfg, clock, calendar_id, event_id, account, read);
    // An event with a recurrence rule stands for the whole series, so its times say nothing
    // certain about the one instance that was changed.
    if (event && event->contains("recurrence") && !(*event)["recurrence"].is_null())
      return unverified("Recurring event verification needs the exact executed instance receipt", id);
    // Google can still return a deleted event with the status "cancelled", so that counts as
    // absent too.
    const bool absent = !event || util::text_of(*event, "status") == "cancelled";
    Json mismatched = Json::array();
    if (!absent)
      for (auto& [key, value] : expected.items())
        if (field_word(key) && _differs(con, key, value, *event, read_calendar_settings(cfg).zone)) mismatched.push_back(key);
    // A cancel succeeds when the event is gone. Other actions need it present with no compared
    // field differing, so an empty mismatched list alone does not mean success.
    const bool ok = type == "calendar.cancel" ? absent : (!absent && mismatched.empty());
    Json o{{"status", ok ? "verified" : "not_observed"},
           {"refs", Json::array({"action_outbox:" + std::to_string(id)})},
           {"mismatched", mismatched}};
    o["remote_updated"] = event && (*event).contains("updated") ? (*event)["updated"] : Json();
    o["data"] = Json{{"action_id", id},
                     {"action_status", util::text_of(action, "status")},
                     {"provider_event_id", event_id},
                     {"readback", "google_provider_read"},
                     {"observed_at", util::iso_utc(clock.now())},
                     {"target_absent", absent}};
    return o;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    return unverified("Provider readback unavailable", id, calendar_google::_class_name(e), true);
  }
}

// Tells a failed write from an edit made afterwards. For an action executed at 10:00:00, a remote
// update at 10:00:30 gives "mismatch" and one at 10:02:00 gives "changed_later"; exactly one
// minute is still a mismatch. When either time is unreadable the result stays "mismatch".
std::string verdict(const Json& observation, const std::string& executed_at) {
  const std::string status = util::text_of(observation, "status");
  if (status == "verified") return "matched";
  if (status != "not_observed") return "unverified";
  const auto stamp = util::parse_iso_instant(util::text_of(observation, "remote_updated"), true);
  const auto executed = util::parse_iso_instant(executed_at, true);
  if (stamp && executed && *stamp - *executed > LATER_EDIT) return "changed_later";
  return "mismatch";
}

// Gives nothing both for an action without a stored verdict and for stored text that is not a JSON
// object.
std::optional<Json> record(store::Db& con, std::int64_t action_id) {
  const auto text = store::kv_get(con, KEY_PREFIX + std::to_string(action_id));
  if (!text) return std::nullopt;
  Json v = Json::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// Returns title and body. findings must hold at least one entry, since at(0) throws on an empty
// array. Several findings are summed up by their number and the first label.
std::pair<std::string, std::string> _notice(const Json& findings, const std::string& zone) {
  if (findings.size() > 1)
    return {"Calendar entries not as written", std::to_string(findings.size()) +
                                                   " calendar entries did not land as I wrote them. First: " +
                                                   util::text_of(findings[0], "label") + "."};
  const Json& f = findings.at(0);
  if (f.value("target_absent", false)) {
    std::string when;
    try {
      const std::string start = util::trim(util::text_of(f, "start"));
      if (!start.empty()) {
        // In UTC, a start of 2026-03-03T10:00:00Z becomes " (Tue 3 Mar, 10:00)". Months count from
        // 1, hence the subtraction for the array. An unreadable start costs the notice its date
        // and nothing more.
        const auto local = util::to_local(raw_instant(start, zone), zone);
        const auto day = std::chrono::floor<std::chrono::days>(local.wall);
        const std::chrono::year_month_day ymd{day};
        const std::chrono::weekday wd{day};
        const auto mins = std::chrono::duration_cast<std::chrono::minutes>(local.wall - day).count();
        char buf[64];
        std::snprintf(buf, sizeof buf, " (%s %u %s, %02d:%02d)", WEEKDAYS[wd.c_encoding()],
                      static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1],
                      static_cast<int>(mins / 60), static_cast<int>(mins % 60));
        when = buf;
      }
    } catch (const std::exception&) {
      when.clear();
    }
    return {"Calendar entry missing", util::text_of(f, "label") + when + " is not in your calendar."};
  }
  std::string words;
  const Json fields = f.value("mismatched", Json::array());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const char* w = fields[i].is_string() ? field_word(fields[i].get<std::string>()) : nullptr;
    words += (i ? " and " : "") + std::string(w ? w : "field");
  }
  return {"Calendar entry not as written",
          util::text_of(f, "label") + " has a different " + words + " from what I wrote."};
}

long long sweep(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push, const Seams& seams) {
  const util::Instant now = clock.now();
  std::vector<Json> due;
  for (const auto& r : con.query("SELECT id, action_type, status, params, result, executed_at FROM action_outbox "
                                 "WHERE action_type IN ('calendar.create', 'calendar.update') AND status = 'executed' "
                                 "AND executed_at >= ? ORDER BY id",
                                 {util::iso_utc(now - CHECK_WINDOW)})) {
    // Rows with a stored verdict are passed over before the cap is counted, so old settled actions
    // cannot use up the pass.
    if (store::kv_get(con, KEY_PREFIX + std::to_string(r.get_int("id")))) continue;
    Json row{{"id", r.get_int("id")},
             {"action_type", r.get_text("action_type")},
             {"status", r.get_text("status")},
             {"params", r.get_text("params")},
             {"result", r.opt_text("result").value_or("")},
             {"executed_at", r.opt_text("executed_at").value_or("")}};
    if (!due_row(params_of(row))) continue;
    due.push_back(std::move(row));
    if (static_cast<int>(due.size()) >= MAX_PER_PASS) break;
  }
  if (due.empty()) return 0;
  const std::string zone = read_calendar_settings(cfg).zone;
  // Leaves before any remote read and without storing anything, so the rows remain due for a later
  // pass while they are inside the window.
  if (intervene::in_quiet_hours(util::to_local(now, zone).wall, cfg)) return 0;
  // observe refuses to run in an open transaction, so pending changes are committed here;
  // store_verdict commits after each write for the same reason.
  if (con.in_transaction()) con.commit();
  auto store_verdict = [&](const Json& row, const Json& obs, const std::string& v, const Json& rec) {
    const Json data = obs.value("data", Json::object());
    Json stored{{"action_id", row["id"]},
                {"action_type", row["action_type"]},
                {"verdict", v},
                {"checked_at", util::iso_utc(now)},
                {"mismatched", obs.value("mismatched", Json::array())},
                {"target_absent", data.value("target_absent", false)},
                {"reason", obs.value("reason", "")},
                {"error_type", obs.value("error_type", "")},
                {"recommendation_id", rec}};
    store::kv_set(con, KEY_PREFIX + std::to_string(row["id"].get<std::int64_t>()), util::compact_json(stored));
    con.commit();
  };
  std::vector<std::pair<Json, Json>> findings;
  for (const auto& row : due) {
    const Json obs = observe(con, cfg, clock, row, seams);
    const std::string v = verdict(obs, util::text_of(row, "executed_at"));
    if (v == "mismatch") {
      findings.emplace_back(row, obs);
      // A mismatch is not stored yet, because its record carries the id that the delivery below
      // returns.
      continue;
    }
    const auto executed = util::parse_iso_instant(util::text_of(row, "executed_at"), true);
    // Leaves the action without a verdict, so the next pass tries it again. If the read still
    // fails seven hours after execution, this test no longer holds and "unverified" is stored for
    // good.
    if (obs.value("transient", false) && executed && now - *executed <= RETRY_SPAN) continue;
    store_verdict(row, obs, v, Json());
  }
  if (findings.empty()) return 0;
  Json listed = Json::array();
  for (const auto& [row, obs] : findings) {
    const Json params = params_of(row);
    listed.push_back(Json{{"label", label_of(con, params, seams)},
                          {"target_absent", obs.value("data", Json::object()).value("target_absent", false)},
                          {"mismatched", obs.value("mismatched", Json::array())},
                          {"start", util::text_of(params, "start").empty() && params.contains("changes")
                                        ? util::text_of(params["changes"], "start")
                                        : util::text_of(params, "start")}});
  }
  const auto [title, body] = _notice(listed, zone);
  intervene::Candidate c;
  c.domain = "admin";
  c.type = "connector_down";
  c.level = 4;
  c.title = title;
  c.body = body;
  c.reason_codes = {"calendar_readback_mismatch"};
  c.features_used = {"action_outbox"};
  c.goal_refs = {"calendar_is_true"};
  // One candidate covers all findings. If this call throws, no mismatch has been recorded and
  // those actions stay due.
  const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);
  for (const auto& [row, obs] : findings) store_verdict(row, obs, "mismatch", rec);
  // Counts the mismatches only; a pass that stored other verdicts still returns 0.
  return static_cast<long long>(findings.size());
}

}  // namespace kavio::calendar::readback
