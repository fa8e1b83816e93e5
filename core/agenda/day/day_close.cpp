/*
 * Turns one closed local day of the saved agenda into a summary, and takes in the minutes an owner
 * reports for a block. record_duration stores a receipt under the block's key together with a
 * digest of the block at that moment. dc_project and reported_samples read the receipt back and
 * ignore it when the digest no longer fits, so a renamed block loses its report. Both put a
 * block's references to the caller's permission check before the block counts. record and
 * record_duration do their reading and writing inside one immediate transaction, while read stores
 * nothing.
 */
#include "agenda/day/day_close.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>

#include "agenda/event_roles.hpp"
#include "agenda/store.hpp"
#include "calendar/travel.hpp"
#include "store/row_json.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "util/errors.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::agenda::day_close {

namespace td = calendar::task_duration;

namespace {

constexpr int DC_HISTORY_DAYS = 60;
// Counts accepted samples, not rows looked at: rejected rows don't use up the limit.
constexpr std::size_t DC_MAX_SAMPLES = 5;
// These bounds are narrower than the 1 to 1440 minutes that record_duration takes. A report of 5
// minutes is stored and shown for its day, but it is no sample for an estimate.
constexpr int DC_MIN_MINUTES = 10;
constexpr int DC_MAX_MINUTES = 180;

// A non-text value digests as its compact JSON text.
std::string dc_text(const Json& obj, const char* key) { return util::text_or_json(obj, key, util::JsonForm::Compact); }

// A list given as a JSON list or as its text; none when unreadable.
std::optional<Json> dc_list(const Json& value) {
  // Null and empty text mean "no entries" and give an empty list, while text that is not a JSON
  // array gives none. _block_refs depends on the difference: no evidence lets it try other
  // sources, unreadable evidence makes it give up.
  if (value.is_null()) return Json::array();
  if (value.is_array()) return value;
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return Json::array();
  // Parsing without exceptions yields a discarded value for bad text, which also fails the array
  // test below.
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  return doc;
}

// Keeps the order of first appearance and drops empty and repeated references. The order matters
// because reference lists are stored and later compared element by element.
void dc_add(std::vector<std::string>& out, const std::string& ref) {
  if (!ref.empty() && std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
}

}  // namespace

// The fields go into a JSON array, not into joined text, so moving characters from one field to
// the next changes the digest. agenda_id and id keep their JSON type: 7 and "7" give different
// digests, so callers must supply them as integers, as the database rows do. Receipts hold this
// digest, so a change to the fields or their order would detach every stored report.
std::string _block_identity(const Json& block) {
  const Json id = block.contains("id") ? block["id"] : Json();
  const Json agenda = block.contains("agenda_id") ? block["agenda_id"] : Json();
  return util::sha256_hex(util::readable_json(
      Json::array({agenda, id, dc_text(block, "title"), dc_text(block, "kind"), dc_text(block, "source_ref")})));
}

// The title is not part of the key. After a rename the old receipt is still found here, and the
// identity comparison is what rejects it.
std::string _duration_key(const Json& block) {
  return "day_close.duration:" + dc_text(block, "agenda_id") + ":" + dc_text(block, "id");
}

// The fallbacks run in order and each applies only while the list is still empty. With evidence
// ["memory:2", {"source": "goal:1"}] and source_ref "goal:1" the result is memory:2, goal:1, and
// the agenda's own references are not looked at. A returned list has at least one entry.
std::optional<std::vector<std::string>> _block_refs(const Json& block, const Json& plan) {
  const auto evidence = dc_list(block.contains("evidence_json") ? block["evidence_json"] : Json());
  if (!evidence) return std::nullopt;
  std::vector<std::string> refs;
  for (const auto& e : *evidence) {
    if (e.is_string()) dc_add(refs, e.get<std::string>());
    else if (e.is_object()) dc_add(refs, dc_text(e, "source"));
  }
  dc_add(refs, dc_text(block, "source_ref"));
  // A draft's references don't count here; the agenda must be accepted before they can ground a
  // block.
  if (refs.empty() && dc_text(plan, "status") == "accepted") {
    if (const auto listed = dc_list(plan.contains("source_refs") ? plan["source_refs"] : Json()))
      for (const auto& r : *listed)
        if (r.is_string()) dc_add(refs, r.get<std::string>());
  }
  if (refs.empty() && dc_text(block, "kind") == "intention") refs.push_back("owner:agenda_intention");
  if (refs.empty()) return std::nullopt;
  return refs;
}

// A missing key and unreadable text both come back as null, so callers test is_object() before
// they use a receipt.
Json _get(store::Db& con, std::string_view key) {
  const auto text = store::kv_get(con, key);
  if (!text) return nullptr;
  Json doc = Json::parse(*text, nullptr, false);
  return doc.is_discarded() ? Json() : doc;
}

std::vector<td::DurationSample> reported_samples(store::Db& con, const Json& cfg, const util::Clock& clock,
                                                 std::string_view title, std::string_view source_ref,
                                                 std::string_view atom_kind, const RefsAllowed& allowed) {
  std::vector<td::DurationSample> out;
  // With no permission check nothing can be permitted, so the history is empty.
  if (!allowed) return out;
  const std::string zone = util::configured_zone(cfg);
  const util::Instant now = clock.now();
  const std::string today = local_date_of(now, zone);
  // With today at 2026-03-20 the window opens at 2026-01-19. Today itself is left out by the
  // query's strict upper bound.
  const std::string first = local_date_of(now - std::chrono::hours(24 * DC_HISTORY_DAYS), zone);
  const std::string wanted = td::title_identity(title);
  // Dates are compared as text, which orders them rightly because they are zero-padded YYYY-MM-DD.
  // The descending order makes the newest day come first and, within a day, the block with the
  // highest id.
  auto stmt = con.prepare(
      "SELECT b.id, b.agenda_id, b.title, b.kind, b.source_ref, b.evidence_json, a.local_date, a.status, "
      "a.source_refs FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id "
      "WHERE b.source_ref = ?1 AND b.atom_kind = ?2 AND b.kind IN ('intention', 'suggestion') "
      "AND b.status NOT IN ('skipped', 'moved') AND a.status = 'accepted' AND a.local_date >= ?3 "
      "AND a.local_date < ?4 ORDER BY a.local_date DESC, b.id DESC");
  stmt.bind_all({std::string(source_ref), std::string(atom_kind), first, today});
  std::string last_date;
  while (stmt.step() && out.size() < DC_MAX_SAMPLES) {
    const std::string date = stmt.get_text(6);
    // last_date is set only when a sample is accepted. If the newest block of a day is rejected,
    // an older block of that day can still supply the sample.
    if (date == last_date) continue;
    // Rebuilt with the same fields and integer ids that record_duration hashed, so that
    // _block_identity gives the same digest for an unchanged block.
    Json block = {{"id", stmt.get_int(0)},          {"agenda_id", stmt.get_int(1)},
                  {"title", stmt.get_text(2)},      {"kind", stmt.get_text(3)},
                  {"source_ref", stmt.get_text(4)}, {"evidence_json", stmt.is_null(5) ? Json() : Json(stmt.get_text(5))}};
    // Only the comparison uses the scrubbed title. The block keeps its raw title, because the
    // receipt's digest was made from the raw one.
    if (td::title_identity(privacy::scrub(con, block["title"].get<std::string>(), false)) != wanted) continue;
    const Json receipt = _get(con, _duration_key(block));
    if (!receipt.is_object()) continue;
    auto confirmed = receipt.find("user_confirmed");
    if (confirmed == receipt.end() || !confirmed->is_boolean() || !confirmed->get<bool>()) continue;
    // The block must still be what the owner reported on; any change to its title, kind or
    // source_ref since then drops the sample.
    if (dc_text(receipt, "block_identity") != _block_identity(block)) continue;
    // A receipt with a missing or null atom_kind passes. One that names a different kind than the
    // caller asked for does not.
    if (receipt.contains("atom_kind") && !receipt["atom_kind"].is_null() && dc_text(receipt, "atom_kind") != atom_kind)
      continue;
    auto minutes = receipt.find("minutes");
    // Accepts JSON integers only; 45.0 or "45" is skipped.
    if (minutes == receipt.end() || !minutes->is_number_integer()) continue;
    const auto m = minutes->get<long long>();
    if (m < DC_MIN_MINUTES || m > DC_MAX_MINUTES) continue;
    const Json plan = {{"status", stmt.get_text(7)}, {"source_refs", stmt.get_text(8)}};
    const auto refs = _block_refs(block, plan);
    if (!refs || !allowed(*refs)) continue;
    td::DurationSample sample;
    sample.minutes = static_cast<int>(m);
    // The receipt's own reference goes first, then those of the block, without repeats.
    dc_add(sample.refs, dc_text(receipt, "source_ref"));
    for (const auto& r : *refs) dc_add(sample.refs, r);
    out.push_back(std::move(sample));
    last_date = date;
  }
  return out;
}

}  // namespace kavio::agenda::day_close

namespace kavio::agenda::day_close {

namespace {

// The shape is checked before std::stoi runs, so the conversions meet nothing but digits. ok()
// then rejects days that don't exist: 2026-02-30 has the right shape and still gives none.
std::optional<std::chrono::year_month_day> dc_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  const std::chrono::year_month_day d{std::chrono::year{std::stoi(text.substr(0, 4))},
                                      std::chrono::month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                                      std::chrono::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

std::string dc_resolve_date(const Json& cfg, const util::Clock& clock, const std::optional<std::string>& given) {
  const std::string zone = util::configured_zone(cfg);
  // No date given means yesterday in the configured zone. Subtracting on sys_days carries over
  // months and years, so 2026-03-01 becomes 2026-02-28, and the zero-padded output stays
  // comparable as text.
  if (!given) {
    const auto today = dc_date(local_date_of(clock.now(), zone));
    const std::chrono::year_month_day y{std::chrono::sys_days{*today} - std::chrono::days{1}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(y.year()), static_cast<unsigned>(y.month()),
                  static_cast<unsigned>(y.day()));
    return buf;
  }
  if (!dc_date(*given)) throw util::ValueError(BAD_DATE);
  return *given;
}

// Block ids named as moved by the agenda's revisions; a later one overrides.
std::map<std::int64_t, std::int64_t> dc_moves(store::Db& con, std::int64_t agenda_id) {
  std::map<std::int64_t, std::int64_t> moved;
  // Ascending ids let a later revision overwrite an earlier one: if revisions 4 and 9 both move
  // block 7, the map holds 7 -> 9.
  for (const auto& r : con.query("SELECT id, changes FROM agenda_revisions WHERE agenda_id = ? ORDER BY id", {agenda_id})) {
    // The changes may be an object with an "operations" list or a bare list. Text in another form
    // is skipped, so one unreadable revision doesn't hide the others.
    Json doc = Json::parse(r.opt_text("changes").value_or(""), nullptr, false);
    Json ops;
    if (doc.is_object() && doc.contains("operations") && doc["operations"].is_array()) ops = doc["operations"];
    else if (doc.is_array()) ops = doc;
    else continue;
    for (const auto& op : ops) {
      if (!op.is_object()) continue;
      // One operation can name two blocks, the one under moved_clash and the one under block_id,
      // so both tests run for each operation.
      if (op.contains("moved_clash") && op["moved_clash"].is_number_integer())
        moved[op["moved_clash"].get<std::int64_t>()] = r.get_int("id");
      const std::string change = dc_text(op, "change");
      if ((change == "moved" || change == "deferred_no_space") && op.contains("block_id") &&
          op["block_id"].is_number_integer())
        moved[op["block_id"].get<std::int64_t>()] = r.get_int("id");
    }
  }
  return moved;
}

// Gives whole minutes, cut down: 59 minutes 59 seconds counts as 59. An unreadable time, or an end
// before the start, gives 0.
std::int64_t dc_minutes_between(const Json& block) {
  const auto s = util::parse_iso_instant(dc_text(block, "start_at"), true);
  const auto e = util::parse_iso_instant(dc_text(block, "end_at"), true);
  if (!s || !e) return 0;
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::minutes>(*e - *s).count());
}

Json dc_project(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& date,
                const RefsAllowed& allowed) {
  const std::string today = local_date_of(clock.now(), util::configured_zone(cfg));
  Json out = Json::object();
  out["local_date"] = date;
  out["agenda_id"] = nullptr;
  // Both dates are zero-padded text, so >= is a date comparison. The early results keep agenda_id
  // null, and record uses that to store nothing for a day that is still open or has no agenda.
  if (date >= today) {
    out["status"] = date == today ? "in_progress" : "future";
    out["summary"] = "This day has not closed.";
    out["items"] = Json::array();
    out["evidence_refs"] = Json::array();
    return out;
  }
  const auto agenda = agenda_for_date(con, date);
  const std::string status = agenda ? dc_text(*agenda, "status") : "";
  if (!agenda || (status != "draft" && status != "accepted")) {
    out["status"] = "no_agenda";
    out["summary"] = "No saved agenda for this day.";
    out["items"] = Json::array();
    out["evidence_refs"] = Json::array();
    return out;
  }
  const std::int64_t agenda_id = (*agenda)["id"].get<std::int64_t>();
  out["agenda_id"] = agenda_id;
  // Read once for the whole agenda, since a block's own status may no longer show that it was
  // moved.
  const auto moves = dc_moves(con, agenda_id);
  const Json plan = {{"status", status}, {"source_refs", (*agenda).contains("source_refs") ? (*agenda)["source_refs"] : Json()}};
  int completed = 0, moved_n = 0, skipped = 0, unverified = 0, withheld = 0;
  std::vector<Json> first, rest;
  bool reported_any = false;
  for (const auto& b : (*agenda)["blocks"]) {
    const std::string kind = dc_text(b, "kind");
    // Blocks of other kinds, such as "free", are neither counted nor reported as withheld.
    if (kind != "anchor" && kind != "intention" && kind != "suggestion") continue;
    const auto refs = _block_refs(b, plan);
    // A block without grounding references, or without permission, adds to the withheld number
    // alone. Its title and references don't reach the result.
    if (!refs || !allowed || !allowed(*refs)) {
      ++withheld;
      continue;
    }
    const std::int64_t id = b["id"].get<std::int64_t>();
    const std::string state = dc_text(b, "status");
    const auto mv = moves.find(id);
    const bool moved = state == "moved" || mv != moves.end();
    if (moved) ++moved_n;
    // Done, skipped and unverified exclude each other, but moved is counted separately. A block
    // that was moved and later done adds to both, so the counts can sum to more than the number of
    // blocks. One that was moved and left open counts as moved, not as unverified.
    if (state == "done") ++completed;
    else if (state == "skipped") ++skipped;
    else if (!moved) ++unverified;
    Json item = Json::object();
    item["block_id"] = id;
    // Scrubbing comes before cutting, so the limit of 240 characters applies to the scrubbed text.
    item["title"] = privacy::cut_chars(privacy::scrub(con, dc_text(b, "title"), false), 240);
    item["plan_state"] = state;
    item["moved"] = moved;
    item["move_revision_id"] = mv != moves.end() ? Json(mv->second) : Json(nullptr);
    item["scheduled_minutes"] = dc_minutes_between(b);
    const Json receipt = _get(con, _duration_key(b));
    // A receipt for an earlier form of the block is treated as no report: the reported fields stay
    // null and reported_by_owner is false.
    const bool matches = receipt.is_object() && dc_text(receipt, "block_identity") == _block_identity(b);
    item["reported_minutes"] = matches && receipt.contains("minutes") ? receipt["minutes"] : Json(nullptr);
    item["reported_at"] = matches && receipt.contains("observed_at") ? receipt["observed_at"] : Json(nullptr);
    item["reported_by_owner"] = matches;
    if (matches && receipt.contains("route") && !receipt["route"].is_null()) item["duration_kind"] = "journey";
    Json ev = Json::array();
    for (const auto& r : *refs) ev.push_back(r);
    if (matches && !dc_text(receipt, "source_ref").empty()) ev.push_back(dc_text(receipt, "source_ref"));
    item["evidence_refs"] = ev;
    if (matches) reported_any = true;
    // Blocks with an outcome, a move or a report go ahead of the untouched ones, so that the item
    // limit cuts the untouched ones first.
    const bool changed = moved || matches || state == "done" || state == "skipped";
    (changed ? first : rest).push_back(item);
  }
  Json items = Json::array(), evidence = Json::array();
  std::vector<std::string> seen;
  for (auto* group : {&first, &rest})
    for (const auto& item : *group) {
      // The break leaves just the inner loop, but the size stays at the limit, so the second group
      // stops at its first item. With 15 done and 3 open blocks, 12 done ones are listed while the
      // counts still cover all 18. evidence_refs covers the listed items only.
      if (items.size() >= MAX_ITEMS) break;
      items.push_back(item);
      for (const auto& r : item["evidence_refs"])
        if (std::find(seen.begin(), seen.end(), r.get<std::string>()) == seen.end()) {
          seen.push_back(r.get<std::string>());
          evidence.push_back(r);
        }
    }
  // A matching report is enough for "ok", even when the plan still shows the block as open.
  out["status"] = completed || moved_n || skipped || reported_any ? "ok" : "no_outcome_evidence";
  out["summary"] = completed + moved_n + skipped + unverified == 0
                       ? std::string("No permitted completion or plan-change evidence for this day.")
                       : std::to_string(completed) + " recorded complete, " + std::to_string(moved_n) + " moved, " +
                             std::to_string(skipped) + " recorded skipped, " + std::to_string(unverified) +
                             " without completion evidence.";
  out["items"] = items;
  out["evidence_refs"] = evidence;
  out["counts"] = {{"completed", completed}, {"moved", moved_n}, {"skipped", skipped}, {"unverified", unverified}};
  out["withheld_blocks"] = withheld;
  return out;
}

}  // namespace

Json read(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& local_date,
          const RefsAllowed& allowed) {
  return dc_project(con, cfg, clock, dc_resolve_date(cfg, clock, local_date), allowed);
}

Json record(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& local_date,
            const RefsAllowed& allowed) {
  const std::string date = dc_resolve_date(cfg, clock, local_date);
  // Taken before the projection is computed, so no other writer can change the agenda between
  // reading it and storing its record.
  store::ImmediateTx tx(con);
  Json projection = dc_project(con, cfg, clock, date, allowed);
  if (!projection["agenda_id"].is_null()) {
    const std::string key = "day_close.record:" + date;
    const Json stored = _get(con, key);
    // Only the result is compared, not recorded_at, which would differ on each call. Keys are
    // sorted on both sides because ordered JSON objects with the same members in another order are
    // unequal. An unchanged day keeps its first recorded_at.
    if (!stored.is_object() || !stored.contains("result") || util::sorted_keys(stored["result"]) != util::sorted_keys(projection)) {
      const Json value = {{"result", projection}, {"recorded_at", util::iso_utc(clock.now())}};
      store::kv_set(con, key, util::readable_json(util::sorted_keys(value)));
    }
  }
  tx.commit();
  return projection;
}

}  // namespace kavio::agenda::day_close

namespace kavio::agenda::day_close {

// The limits repeat those that record_duration checks itself; a change to one needs the same
// change in the other.
Json duration_tool() {
  return {{"name", "day_close_duration"},
          {"description", "Record the owner's reported minutes for the selected block."},
          {"parameters",
           {{"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"block_id", {{"type", "integer"}, {"minimum", 1}}},
              {"minutes", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1440}}}}},
            {"required", {"block_id", "minutes"}}}}};
}

// Hands this file's identity and reference rules to the travel code, so that journeys and
// day-close receipts are matched alike. The permission check is captured by value and so outlives
// the caller's argument; an empty one permits nothing.
calendar::travel::GroundChecks ground_checks(const RefsAllowed& allowed) {
  calendar::travel::GroundChecks c;
  c.occupies_time = [](store::Db& con, const std::string& ref) {
    return event_roles::occupies_time(event_roles::stored(con, {ref}), ref);
  };
  c.refs_allowed = [allowed](store::Db&, const std::vector<std::string>& refs) { return allowed && allowed(refs); };
  c.block_identity = [](const Json& block) { return _block_identity(block); };
  c.block_refs = [](const Json& block, const Json& plan) { return _block_refs(block, plan); };
  return c;
}

namespace {

// Text and fractions fail the type test: 45 passes, "45" and 45.0 do not.
bool dc_whole(const Json& v, long long lo, long long hi) {
  return v.is_number_integer() && !v.is_boolean() && v.get<long long>() >= lo && v.get<long long>() <= hi;
}

}  // namespace

Json record_duration(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& block_id,
                     const Json& minutes, const Json& request_key, const Json& owner_request, const Json& selection,
                     const RefsAllowed& allowed) {
  // The types are settled first because the second step reads request_key as a string. Blank words
  // from the owner count as no request.
  bool ok = dc_whole(block_id, 1, std::numeric_limits<std::int64_t>::max()) && dc_whole(minutes, 1, 1440) &&
            selection.is_object() && owner_request.is_string() &&
            !privacy::strip(owner_request.get<std::string>()).empty() && request_key.is_string();
  if (ok) {
    const std::size_t n = privacy::char_count(request_key.get<std::string>());
    // The selection must name the same block and the same minutes as the call, and list this tool.
    // That ties the stored number to what was selected, not just to the call's arguments.
    ok = n >= 8 && n <= 100 && dc_text(selection, "authority_source") == "source_free_owner_plan" &&
         selection.contains("day_close_block_id") && selection["day_close_block_id"] == block_id &&
         !selection["day_close_block_id"].is_boolean() && selection.contains("day_close_minutes") &&
         selection["day_close_minutes"] == minutes && !selection["day_close_minutes"].is_boolean() &&
         selection.contains("authorized_tools") && selection["authorized_tools"].is_array() &&
         std::find(selection["authorized_tools"].begin(), selection["authorized_tools"].end(),
                   Json("day_close_duration")) != selection["authorized_tools"].end();
  }
  if (!ok) throw util::ValueError(DURATION_REQUIRED);
  const std::int64_t id = block_id.get<std::int64_t>();
  const int mins = minutes.get<int>();
  const std::string request = owner_request.get<std::string>();
  // The digest covers the key and the owner's words, but not the block or the minutes. The same
  // request sent again with other minutes therefore finds its earlier receipt and ends in a
  // conflict instead of a second record.
  const std::string digest = util::sha256_hex(util::readable_json(Json::array({request_key, owner_request})));
  const std::string source_ref = "owner:day_close_duration:" + digest.substr(0, 24);
  const std::string replay_key = "day_close.owner_request:" + digest;
  // The transaction opens before the replay lookup. Two copies of one request can't both find
  // nothing and both write.
  store::ImmediateTx tx(con);
  const Json earlier = _get(con, replay_key);
  if (earlier.is_object()) {
    // A true retry is answered from the first receipt, before the block is looked up, and keeps
    // the first observed_at and source_ref.
    if (earlier.value("block_id", Json()) == Json(id) && earlier.value("minutes", Json()) == Json(mins)) {
      Json out = {{"block_id", id}, {"minutes", mins}, {"source_ref", earlier.value("source_ref", Json())},
                  {"observed_at", earlier.value("observed_at", Json())}, {"user_confirmed", true}, {"replayed", true}};
      if (earlier.contains("route") && !earlier["route"].is_null()) out["duration_kind"] = "journey";
      tx.commit();
      return out;
    }
    throw util::ValueError(DURATION_CONFLICT);
  }
  // The agenda's columns get their own names because b.* already brings a status and source fields
  // of the block.
  const auto row = con.query_one(
      "SELECT b.*, a.status AS agenda_status, a.local_date AS agenda_date, a.source_refs AS agenda_source_refs "
      "FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id WHERE b.id = ?",
      {id});
  if (!row) throw util::ValueError(BLOCK_UNAVAILABLE);
  Json block = store::row_json(*row);
  const std::string kind = dc_text(block, "kind"), status = dc_text(block, "agenda_status");
  if ((kind != "anchor" && kind != "intention" && kind != "suggestion") || (status != "draft" && status != "accepted"))
    throw util::ValueError(BLOCK_UNAVAILABLE);
  const util::Instant now = clock.now();
  const std::string today = local_date_of(now, util::configured_zone(cfg));
  const auto start = util::parse_iso_instant(dc_text(block, "start_at"), true);
  // An unreadable start counts as not started. A block of today can be reported once its start has
  // passed, though reported_samples won't use it until the day is over.
  if (dc_text(block, "agenda_date") > today || !start || *start > now) throw util::ValueError(BLOCK_NOT_STARTED);
  const Json plan = {{"status", status}, {"source_refs", block.contains("agenda_source_refs") ? block["agenda_source_refs"] : Json()}};
  const auto refs = _block_refs(block, plan);
  if (!refs || !allowed || !allowed(*refs)) throw util::ValueError(SOURCES_UNAVAILABLE);
  // Runs before the writes, so a journey that is refused leaves no receipt behind. Words that
  // describe no journey give no route.
  const auto route = calendar::travel::reported_ground_route(con, cfg, block, request, mins, ground_checks(allowed));
  Json receipt = {{"block_id", id},
                  {"minutes", mins},
                  {"source_ref", source_ref},
                  {"observed_at", util::iso_utc(now)},
                  {"block_identity", _block_identity(block)},
                  {"user_confirmed", true},
                  {"confidence", 1.0},
                  {"atom_kind", block.contains("atom_kind") ? block["atom_kind"] : Json()}};
  // The route's presence is what later marks the item's duration_kind as "journey".
  if (route) receipt["route"] = Json::array({route->origin, route->destination, route->mode});
  const std::string text = util::readable_json(util::sorted_keys(receipt));
  // The same text goes under two keys. A later report for the block replaces the first one, while
  // the second belongs to this request and lets its retry be recognised. Both are written in one
  // transaction, so neither exists without the other.
  store::kv_set(con, _duration_key(block), text);
  store::kv_set(con, replay_key, text);
  tx.commit();
  Json out = {{"block_id", id},           {"minutes", mins},        {"source_ref", source_ref},
              {"observed_at", util::iso_utc(now)}, {"user_confirmed", true}, {"replayed", false}};
  if (route) out["duration_kind"] = "journey";
  return out;
}

bool replay_permitted(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& previous,
                      const RefsAllowed& allowed) {
  if (!previous.is_object() || !previous.contains("data") || !previous["data"].is_object()) return false;
  const std::string date = dc_text(previous["data"], "local_date");
  if (date.empty()) return false;
  Json now;
  try {
    // The day is projected afresh with the current permissions. A bad date or a failed read means
    // the stored answer can't be replayed.
    now = read(con, cfg, clock, date, allowed);
  } catch (const std::exception&) {
    return false;
  }
  // The chat tool's form of the projection: `agenda` set, status "ok" with one.
  const std::string status = now["agenda_id"].is_null() ? now.value("status", "") : "ok";
  now["agenda"] = now["agenda_id"];
  return previous.value("status", Json()) == Json(status) && previous.contains("evidence_refs") &&
         previous["evidence_refs"] == now["evidence_refs"] &&
         util::sorted_keys(previous["data"]) == util::sorted_keys(now);
}

}  // namespace kavio::agenda::day_close
