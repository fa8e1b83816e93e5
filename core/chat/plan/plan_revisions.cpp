// Replans made in Talk, their undo while still purely local, and the view of
// one agenda revision's exact before and after in local time. The replan and
// the reversal belong to the agenda; this file binds them to the owner's
// request and shows their effect.
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "agenda/day/replan.hpp"
#include "agenda/store.hpp"
#include "chat/plan/plan_gate.hpp"
#include "chat/plan/plan_tools_internal.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::chat::plan_tools {

namespace {

constexpr const char* OWN_REQUEST = "This local plan change needs your own request";
constexpr const char* NO_CHANGE = "There is no recent saved plan change to reverse";

// Members are sorted in the canonical text, so two block records that differ only in member order
// compare as equal.
std::string pr_canon(const Json& v) { return util::json_text(v, util::JsonForm::Canonical, util::NonAscii::Keep); }

// Keyed by block id, so both sides of a revision can be matched and walked in id order. Entries
// that are not objects or have no integer id are dropped, and a repeated id keeps the last record.
std::map<std::int64_t, Json> pr_index(const Json& blocks) {
  std::map<std::int64_t, Json> out;
  for (const auto& b : blocks)
    if (b.is_object() && pt_whole(pt_get(b, "id"))) out[b["id"].get<std::int64_t>()] = b;
  return out;
}

// HH:MM on the revision's own date, "05 Mar 14:30" on any other.
Json pr_local(const Json& block, const char* key, const std::string& zone, const std::string& date) {
  // A missing side of a change arrives here as null, so an added block gets null before-times and
  // a removed one null after-times.
  if (!block.is_object() || !pt_get(block, key).is_string()) return Json();
  const auto t = util::parse_iso_instant(block[key].get<std::string>(), false);
  if (!t) return Json();
  // The day is judged in the agenda's zone, not in UTC. With a zone two hours ahead and a revision
  // dated 2024-03-05, the instant 22:30 UTC on that day is 00:30 on the 6th and reads "06 Mar
  // 00:30".
  const std::string local_date = agenda::local_date_of(*t, zone);
  const std::string hm = hm_text(*t, zone);
  if (local_date == date) return hm;
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The local date is YYYY-MM-DD, so "2024-03-06" gives "03" from position 5, month 3, and
  // months[2] is "Mar".
  const int month = std::stoi(local_date.substr(5, 2));
  return local_date.substr(8, 2) + " " + months[month - 1] + " " + hm;
}

// Ties a replan to one request key and one request text together. plan_revise hands it to the
// replan and recover_revision searches by it, so both must build it from the same two values in
// the same order.
Json pr_binding(const Json& request_key, const std::string& owner_request) {
  return Json(digest(Json::array({request_key, owner_request})));
}

// Builds the reference that plan_undo and plan_change_read later expect under plan_change in the
// selection. Changes text that does not parse gives a null receipt, which the undo refuses.
Json pr_plan_change(store::Db& con, std::int64_t revision_id) {
  const auto row = con.query_one("SELECT agenda_id, changes FROM agenda_revisions WHERE id = ?", {revision_id});
  if (!row) return Json();
  const Json changes = Json::parse(row->get_text("changes"), nullptr, false);
  return {{"agenda_id", row->get_int("agenda_id")},
          {"revision_id", revision_id},
          {"change_receipt", pt_get(changes, "change_receipt")}};
}

// Shared by a fresh replan and by its recovery, so both answer in the same shape. It reads the
// stored revision back rather than trusting the replan's return value, and asks for the aliased
// view.
ToolResult pr_saved(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t revision_id) {
  const auto view = change_display(con, revision_id, &cfg, &clock, true);
  return pt_result("saved", Json{{"change", view ? *view : Json()},
                                 {"plan_change", pr_plan_change(con, revision_id)},
                                 {"external_action_executed", false}});
}

}  // namespace

// Pairs each block before the revision with its counterpart after it and lists only those that
// differ. Returns nothing when the revision or its agenda is absent, or when before and after are
// not both arrays. With aliased set, titles are scrubbed or replaced by a general label and the
// undo reference is withheld; otherwise titles are rehydrated.
std::optional<Json> change_display(store::Db& con, std::int64_t revision_id, const Json* cfg, const util::Clock* clock,
                                   bool aliased) {
  (void)clock;
  const auto row = con.query_one(
      "SELECT r.id, r.agenda_id, r.rationale, r.changes, a.local_date, a.timezone, a.status FROM agenda_revisions r "
      "JOIN agendas a ON a.id = r.agenda_id WHERE r.id = ?",
      {revision_id});
  if (!row) return std::nullopt;
  // Parsing is told not to throw. Broken text yields a value that is not an object, so pt_get
  // answers null and the next test returns nothing.
  const Json changes = Json::parse(row->get_text("changes"), nullptr, false);
  if (!pt_get(changes, "before").is_array() || !pt_get(changes, "after").is_array()) return std::nullopt;
  const std::string date = row->get_text("local_date"), zone = row->get_text("timezone");
  const auto before = pr_index(changes["before"]), after = pr_index(changes["after"]);
  // A moved block gets a new id, so matching by id alone would show one removal and one addition.
  // These two collections join them into a single change.
  std::map<std::int64_t, std::int64_t> moved;
  std::set<std::int64_t> move_targets;
  for (const auto& op : pt_get(changes, "operations"))
    if (pt_get(op, "change") == "moved" && pt_whole(pt_get(op, "block_id")) && pt_whole(pt_get(op, "new_block_id"))) {
      moved[op["block_id"].get<std::int64_t>()] = op["new_block_id"].get<std::int64_t>();
      move_targets.insert(op["new_block_id"].get<std::int64_t>());
    }
  // The union is needed because a removed block appears only in before and an added one only in
  // after.
  std::set<std::int64_t> ids;
  for (const auto& [id, b] : before) ids.insert(id);
  for (const auto& [id, b] : after) ids.insert(id);
  Json listed = Json::array();
  std::size_t count = 0;
  for (const auto id : ids) {
    // If block 7 moved to 12, then 12 is skipped here and shown under 7, with its before-times
    // from 7 and its after-times from 12. Without this the move would be listed twice.
    if (move_targets.count(id) && !before.count(id)) continue;
    const auto old_it = before.find(id);
    const auto m = moved.find(id);
    const auto new_it = after.find(m != moved.end() ? m->second : id);
    const Json old_side = old_it != before.end() ? old_it->second : Json();
    const Json new_side = new_it != after.end() ? new_it->second : Json();
    // Only blocks present on both sides with equal records are skipped. A moved pair with
    // different ids passes, since the id is part of the record.
    if (!old_side.is_null() && !new_side.is_null() && pr_canon(old_side) == pr_canon(new_side)) continue;
    // The new record decides kind, permission and title; the old one stands in only for a removed
    // block.
    const Json& shown = new_side.is_null() ? old_side : new_side;
    const Json kind = pt_get(shown, "kind");
    if (kind == "free" || kind == "baseline") continue;
    // Refused blocks are left out before counting, so changed_count does not reveal them.
    if (!plan_gate::block_allowed(con, shown)) continue;
    const std::string raw = pt_get(shown, "title").is_string() ? shown["title"].get<std::string>() : "";
    std::string title;
    // Only an ordinary calendar anchor keeps its own title, scrubbed, in the aliased view. Any
    // other block shows the general label, whatever its kind.
    if (aliased) title = _ordinary_anchor(con, shown) ? privacy::scrub(con, raw) : "Local plan item";
    else title = privacy::rehydrate(con, raw);
    // Counted before the cap: 25 changes give 20 listed entries and a changed_count of 25.
    ++count;
    if (listed.size() < 20)
      listed.push_back({{"title", title},
                        {"before_start", pr_local(old_side, "start_at", zone, date)},
                        {"before_end", pr_local(old_side, "end_at", zone, date)},
                        {"after_start", pr_local(new_side, "start_at", zone, date)},
                        {"after_end", pr_local(new_side, "end_at", zone, date)}});
  }
  const Json config = cfg ? *cfg : Json::object();
  const auto reference = agenda::undo_reference(con, config, revision_id);
  // Undo is offered only if the agenda supplies a reference, the revision carries a receipt and no
  // undo has been recorded in its changes yet.
  const bool can_undo = reference.has_value() && !pt_get(changes, "change_receipt").is_null() && !changes.contains("undo");
  Json out = {{"local_date", date}, {"changed", listed}, {"changed_count", count}, {"can_undo", can_undo}};
  if (can_undo && !aliased) out["undo_reference"] = *reference;
  out["why"] = row->get_text("rationale");
  return out;
}

// Turns a tool's result into a receipt of kind change, calendar or plan, and returns nothing for
// other tools, other statuses or results without object data.
std::optional<Json> window_receipt(store::Db& con, const Json& cfg, const std::string& name, const Json& result) {
  const Json status = pt_get(result, "status");
  const Json data = pt_get(result, "data");
  if (!data.is_object()) return std::nullopt;
  if (name == "plan_revise" && status == "saved") {
    const Json change = pt_get(data, "plan_change");
    if (!pt_whole(pt_get(change, "revision_id"))) return std::nullopt;
    // The tool result holds the aliased view, so the change is read again from its revision id to
    // get rehydrated titles.
    const auto view = change_display(con, change["revision_id"].get<std::int64_t>(), &cfg, nullptr, false);
    if (!view) return std::nullopt;
    return Json{{"kind", "change"},
                {"local_date", (*view)["local_date"]},
                {"changed", (*view)["changed"]},
                {"changed_count", (*view)["changed_count"]},
                {"why", (*view)["why"]}};
  }
  if (name == "plan_publish" && pt_whole(pt_get(data, "calendar_entries")))
    return Json{{"kind", "calendar"},
                {"status", status},
                {"calendar_entries", data["calendar_entries"]},
                {"first_local", pt_get(data, "first_local")},
                {"last_local", pt_get(data, "last_local")}};
  const bool composed = name == "plan_compose" && status == "saved";
  // A whole-day preparation is recognised by the review_in member that _public adds, and gets no
  // receipt here.
  const bool prepared = name == "plan_prepare" && status == "ok" && pt_get(data, "review_in").is_null();
  if (!composed && !prepared) return std::nullopt;
  const std::string zone = pt_get(data, "timezone").is_string() ? data["timezone"].get<std::string>() : pt_zone(cfg);
  const std::string date = pt_get(data, "local_date").is_string() ? data["local_date"].get<std::string>() : "";
  Json entries = Json::array();
  for (const auto& b : pt_get(data, "blocks")) {
    if (!b.is_object()) continue;
    const std::string title = pt_get(b, "title").is_string() ? privacy::rehydrate(con, b["title"].get<std::string>()) : "";
    Json start = pt_get(b, "start_local"), end = pt_get(b, "end_local");
    // Composed blocks already carry local times, while prepared ones carry instants that must be
    // converted. A prepared block with an unreadable start or end is left out.
    if (prepared) {
      if (pt_get(b, "kind") == "free" || pt_get(b, "kind") == "baseline") continue;
      const auto s = util::parse_iso_instant(pt_get(b, "start_at").is_string() ? b["start_at"].get<std::string>() : "", false);
      const auto e = util::parse_iso_instant(pt_get(b, "end_at").is_string() ? b["end_at"].get<std::string>() : "", false);
      if (!s || !e) continue;
      start = hm_text(*s, zone);
      end = hm_text(*e, zone, date);
    }
    // For a composition a missing basis also counts as an estimate, because only "stated" clears
    // the flag.
    const bool estimate = composed ? pt_get(b, "basis") != "stated" : pt_get(b, "is_guess") == true;
    entries.push_back({{"title", title}, {"start_local", start}, {"end_local", end}, {"estimate", estimate}});
  }
  Json out = {{"kind", "plan"},
              {"local_date", date},
              {"agenda_id", pt_get(data, "agenda_id")},
              {"entries", entries},
              {"first_local", entries.empty() ? Json() : entries.front()["start_local"]},
              {"last_local", composed ? pt_get(data, "last_local") : (entries.empty() ? Json() : entries.back()["end_local"])}};
  return out;
}

ToolResult revisions_execute(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name,
                             const Json& request_key, const std::string& owner_request, const Json& selection,
                             const std::function<bool()>& is_cancelled) {
  // Reading a change alters nothing, so it is answered before the authorisation test that guards
  // the other two tools.
  if (name == "plan_change_read") {
    const Json change = pt_get(selection, "plan_change");
    if (!pt_whole(pt_get(change, "revision_id"))) return pt_result("missing");
    const auto view = change_display(con, change["revision_id"].get<std::int64_t>(), &cfg, &clock, true);
    return view ? pt_result("ok", *view) : pt_result("missing");
  }
  if (!pt_authorised(selection, name)) return pt_result("rejected", nullptr, OWN_REQUEST);
  try {
    if (name == "plan_revise") {
      std::string date;
      try {
        date = _plan_date(cfg, clock, selected_day(selection));
      } catch (const util::ValueError&) {
        return pt_result("rejected", nullptr, "Select a valid date");
      }
      // The planner's evidence test again, asked one reference at a time, so a replan may cite
      // only what a first plan could.
      const auto gate = [&](const std::string& ref) { return plan_gate::planner_refs_allowed(con, {ref}, nullptr, &clock); };
      const Json r = agenda::replan_date(con, cfg, clock, date, {}, is_cancelled, pr_binding(request_key, owner_request), gate);
      // Committed before the result is examined, so pr_saved reads back stored rows and the reply
      // about a missing revision id leaves no transaction open.
      if (con.in_transaction()) con.commit();
      if (!pt_whole(pt_get(r, "revision_id"))) return pt_result("rejected", nullptr, "Planning stopped before revision");
      return pr_saved(con, cfg, clock, r["revision_id"].get<std::int64_t>());
    }
    // plan_undo
    const Json change = pt_get(selection, "plan_change");
    // All three parts of the reference are required, so an undo names one exact revision and
    // receipt instead of whichever change is newest.
    if (!pt_whole(pt_get(change, "agenda_id")) || !pt_whole(pt_get(change, "revision_id")) ||
        !pt_get(change, "change_receipt").is_string())
      return pt_result("missing", nullptr, NO_CHANGE);
    const Json record = agenda::undo_revision(con, cfg, clock, change["agenda_id"].get<std::int64_t>(),
                                              change["revision_id"].get<std::int64_t>(),
                                              change["change_receipt"].get<std::string>());
    return pt_result("undone", record);
  } catch (const util::DomainError& e) {
    // Leaves the connection without an open transaction, so the next call on it is not refused or
    // mixed with this one's partial writes.
    if (con.in_transaction()) con.rollback();
    return pt_result("rejected", nullptr, e.user_message());
  } catch (const util::ValueError& e) {
    if (con.in_transaction()) con.rollback();
    return pt_result("rejected", nullptr, e.what());
  }
}

// Answers an earlier request from what was stored, without replanning or undoing again. Nothing is
// returned when the stored rows do not settle the outcome.
std::optional<ToolResult> recover_revision(store::Db& con, const Json& cfg, const util::Clock& clock,
                                           const std::string& name, const Json& request_key,
                                           const std::string& owner_request, const Json& authority) {
  if (name == "plan_revise") {
    const auto ids = agenda::revisions_bound_to(con, pr_binding(request_key, owner_request));
    // No match means no replan can be shown for this request, and several would leave it unclear
    // which one to report.
    if (ids.size() != 1) return std::nullopt;
    return pr_saved(con, cfg, clock, ids.front());
  }
  const Json change = pt_get(authority, "plan_change");
  if (!pt_whole(pt_get(change, "revision_id"))) return std::nullopt;
  const auto row = con.query_one("SELECT changes FROM agenda_revisions WHERE id = ?", {change["revision_id"].get<std::int64_t>()});
  if (!row) return std::nullopt;
  const Json changes = Json::parse(row->get_text("changes"), nullptr, false);
  // The receipt must match the one in the authority, and the recorded undo object proves that the
  // reversal took place. That object is returned as the result.
  if (pt_get(changes, "change_receipt").is_null() || pt_get(changes, "change_receipt") != pt_get(change, "change_receipt") ||
      !pt_get(changes, "undo").is_object())
    return std::nullopt;
  return pt_result("undone", changes["undo"]);
}

}  // namespace kavio::chat::plan_tools
