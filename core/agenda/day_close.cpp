/*
 * Turns durations the owner reported for past blocks into samples for a task-duration estimate.
 * reported_samples drives the rest: it queries accepted days, looks up each block's receipt under
 * _duration_key, compares the stored digest with a fresh _block_identity, and passes the refs from
 * _block_refs to the caller's permission check. A row that fails a test is skipped, so an
 * unreadable receipt costs one sample and raises no error. Receipts match only if their writer
 * used the same key and identity.
 */
#include "agenda/day_close.hpp"

#include <chrono>

#include "agenda/store.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::agenda::day_close {

namespace td = calendar::task_duration;

namespace {

constexpr int DC_HISTORY_DAYS = 60;
constexpr std::size_t DC_MAX_SAMPLES = 5;
constexpr int DC_MIN_MINUTES = 10;
constexpr int DC_MAX_MINUTES = 180;

// Missing, null and non-object input all read as empty text. Other values become compact JSON, so
// an integer agenda_id of 3 gives "3" and can be joined into a key.
std::string dc_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : util::compact_json(*it);
}

// A list given as a JSON list or as its text; none when unreadable.
std::optional<Json> dc_list(const Json& value) {
  // Null or empty text means an empty list, which lets _block_refs try its fallbacks; unreadable
  // text gives nullopt, which makes it refuse the block.
  if (value.is_null()) return Json::array();
  if (value.is_array()) return value;
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return Json::array();
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  return doc;
}

void dc_add(std::vector<std::string>& out, const std::string& ref) {
  if (!ref.empty() && std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
}

}  // namespace

// The two ids are hashed as raw JSON values, so 3 and "3" give different digests. A missing id
// counts as null, a missing text as empty.
std::string _block_identity(const Json& block) {
  const Json id = block.contains("id") ? block["id"] : Json();
  const Json agenda = block.contains("agenda_id") ? block["agenda_id"] : Json();
  return util::sha256_hex(util::readable_json(
      Json::array({agenda, id, dc_text(block, "title"), dc_text(block, "kind"), dc_text(block, "source_ref")})));
}

std::string _duration_key(const Json& block) {
  return "day_close.duration:" + dc_text(block, "agenda_id") + ":" + dc_text(block, "id");
}

std::optional<std::vector<std::string>> _block_refs(const Json& block, const Json& plan) {
  const auto evidence = dc_list(block.contains("evidence_json") ? block["evidence_json"] : Json());
  if (!evidence) return std::nullopt;
  std::vector<std::string> refs;
  for (const auto& e : *evidence) {
    if (e.is_string()) dc_add(refs, e.get<std::string>());
    else if (e.is_object()) dc_add(refs, dc_text(e, "source"));
  }
  dc_add(refs, dc_text(block, "source_ref"));
  // The agenda's refs are consulted only when the block brought none of its own.
  if (refs.empty() && dc_text(plan, "status") == "accepted") {
    if (const auto listed = dc_list(plan.contains("source_refs") ? plan["source_refs"] : Json()))
      for (const auto& r : *listed)
        if (r.is_string()) dc_add(refs, r.get<std::string>());
  }
  if (refs.empty() && dc_text(block, "kind") == "intention") refs.push_back("owner:agenda_intention");
  if (refs.empty()) return std::nullopt;
  return refs;
}

// An absent key and unparsable text both come back as null, so a type check covers both.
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
  if (!allowed) return out;
  const std::string zone = util::configured_zone(cfg);
  const util::Instant now = clock.now();
  const std::string today = local_date_of(now, zone);
  // The window includes first and excludes today: at noon UTC on 2026-03-20 it runs from
  // 2026-01-19 through 2026-03-19.
  const std::string first = local_date_of(now - std::chrono::hours(24 * DC_HISTORY_DAYS), zone);
  const std::string wanted = td::title_identity(title);
  auto stmt = con.prepare(
      "SELECT b.id, b.agenda_id, b.title, b.kind, b.source_ref, b.evidence_json, a.local_date, a.status, "
      "a.source_refs FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id "
      "WHERE b.source_ref = ?1 AND b.atom_kind = ?2 AND b.kind IN ('intention', 'suggestion') "
      "AND b.status NOT IN ('skipped', 'moved') AND a.status = 'accepted' AND a.local_date >= ?3 "
      "AND a.local_date < ?4 ORDER BY a.local_date DESC, b.id DESC");
  stmt.bind_all({std::string(source_ref), std::string(atom_kind), first, today});
  std::string last_date;
  // The cap counts accepted samples; an SQL LIMIT would also count rows rejected below.
  while (stmt.step() && out.size() < DC_MAX_SAMPLES) {
    const std::string date = stmt.get_text(6);
    if (date == last_date) continue;
    Json block = {{"id", stmt.get_int(0)},          {"agenda_id", stmt.get_int(1)},
                  {"title", stmt.get_text(2)},      {"kind", stmt.get_text(3)},
                  {"source_ref", stmt.get_text(4)}, {"evidence_json", stmt.is_null(5) ? Json() : Json(stmt.get_text(5))}};
    // Only the stored title is scrubbed here; the digest below still uses it unscrubbed.
    if (td::title_identity(privacy::scrub(con, block["title"].get<std::string>(), false)) != wanted) continue;
    const Json receipt = _get(con, _duration_key(block));
    if (!receipt.is_object()) continue;
    auto confirmed = receipt.find("user_confirmed");
    if (confirmed == receipt.end() || !confirmed->is_boolean() || !confirmed->get<bool>()) continue;
    // A block renamed after its report no longer matches, so its old minutes are ignored.
    if (dc_text(receipt, "block_identity") != _block_identity(block)) continue;
    // A receipt without an atom_kind is accepted; one that names a different kind is not.
    if (receipt.contains("atom_kind") && !receipt["atom_kind"].is_null() && dc_text(receipt, "atom_kind") != atom_kind)
      continue;
    auto minutes = receipt.find("minutes");
    if (minutes == receipt.end() || !minutes->is_number_integer()) continue;
    const auto m = minutes->get<long long>();
    if (m < DC_MIN_MINUTES || m > DC_MAX_MINUTES) continue;
    const Json plan = {{"status", stmt.get_text(7)}, {"source_refs", stmt.get_text(8)}};
    const auto refs = _block_refs(block, plan);
    if (!refs || !allowed(*refs)) continue;
    td::DurationSample sample;
    sample.minutes = static_cast<int>(m);
    dc_add(sample.refs, dc_text(receipt, "source_ref"));
    for (const auto& r : *refs) dc_add(sample.refs, r);
    out.push_back(std::move(sample));
    // Set only on acceptance, so if a date's newest block is rejected an older one can still
    // supply that date's sample.
    last_date = date;
  }
  return out;
}

}  // namespace kavio::agenda::day_close
