/*
 * Decides which planned suggestions of an agenda no longer hold, retires them, and reports which
 * sources already have a place in the plan. Two records per agenda in the key-value store, the
 * planner version and the teaching signature, are written by the record functions and compared
 * with current values by stale_suggestions. Its ids can be handed to supersede_stale, and
 * live_placements uses them to leave stale suggestions out. Blocks are retired by setting their
 * status to moved, never by deleting the row. The teaching signature comes from a process-wide
 * reader that has to be installed first, otherwise it reads as empty.
 */
#include "agenda/plan_records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agenda/baseline.hpp"
#include "agenda/store.hpp"
#include "store/db.hpp"
#include "util/iso_time.hpp"
#include "util/seams.hpp"

namespace kavio::agenda::plan_records {

using Json = nlohmann::ordered_json;

namespace {

// The setter, the seam and the lookup share this one object. As a function-local static it is
// built on first use, so it is ready even when reached during static initialisation.
std::function<std::string(store::Db&)>& records_signature_reader() {
  static std::function<std::string(store::Db&)> reader;
  return reader;
}

}  // namespace

void set_teaching_signature(std::function<std::string(store::Db&)> reader) {
  records_signature_reader() = std::move(reader);
}
KAVIO_SEAM("agenda.plan_records.teaching_signature", records_signature_reader());

std::string teaching_signature(store::Db& con) {
  const auto& reader = records_signature_reader();
  return reader ? reader(con) : std::string();
}

// Applies to drafts only; an agenda with another status, or none found, gives false. A missing or
// non-string signature counts as "", so an agenda without a record has not moved while there is no
// teaching, but has as soon as a signature appears.
bool teaching_moved(store::Db& con, std::int64_t agenda_id) {
  if (con.scalar_text("SELECT status FROM agendas WHERE id = ?", {agenda_id}) != std::optional<std::string>("draft"))
    return false;
  const Json t = planned_teaching(con, agenda_id);
  const std::string recorded = t.contains("signature") && t["signature"].is_string() ? t["signature"].get<std::string>() : "";
  return recorded != teaching_signature(con);
}

std::optional<std::string> planned_version(store::Db& con, std::int64_t agenda_id) {
  return store::kv_get(con, VERSION_KEY + std::to_string(agenda_id));
}

Json kv_object(store::Db& con, const std::string& key) {
  auto v = store::kv_get(con, key);
  if (!v) return Json::object();
  try {
    auto j = Json::parse(*v);
    // Valid JSON of another type, such as [1], drops to the empty object like a parse error does,
    // so teaching_moved can look up keys without checking the type.
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json::object();
}

Json planned_teaching(store::Db& con, std::int64_t agenda_id) {
  return kv_object(con, TEACHING_KEY + std::to_string(agenda_id));
}

// Once stamped, the agenda's planned suggestions pass the version check in stale_suggestions, so
// stamp it only when they come from the current planner. Changing PLANNER_VERSION makes the
// planned suggestions of agendas stamped earlier stale.
void record_version(store::Db& con, std::int64_t agenda_id) {
  store::kv_set(con, VERSION_KEY + std::to_string(agenda_id), PLANNER_VERSION);
}

// Pass the signature the plan was really made with: teaching_moved compares it with the current
// one, and a newer value would hide a change.
void record_teaching(store::Db& con, std::int64_t agenda_id, const std::string& signature,
                      const std::vector<std::string>& refs, const std::string& at) {
  Json t = Json::object();
  t["signature"] = signature;
  t["refs"] = refs;
  t["at"] = at;
  store::kv_set(con, TEACHING_KEY + std::to_string(agenda_id), t.dump());
}

// Works in two stages: a version or teaching mismatch condemns all planned suggestions at once,
// otherwise only those starting before wake are returned. Active and done suggestions are not
// considered.
std::vector<std::int64_t> stale_suggestions(store::Db& con, std::int64_t agenda_id, const Json* cfg) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  for (const auto& r : con.query("SELECT id, start_at FROM agenda_blocks WHERE agenda_id = ? AND kind = 'suggestion' "
                                 "AND status = 'planned' ORDER BY id",
                                 {agenda_id}))
    rows.emplace_back(r.get_int("id"), r.get_text("start_at"));
  std::vector<std::int64_t> ids;
  if (rows.empty()) return ids;
  // A missing version record is an empty optional and therefore also a mismatch. The version
  // counts for an agenda of any status, the teaching only for a draft.
  if (planned_version(con, agenda_id) != std::optional<std::string>(PLANNER_VERSION) ||
      teaching_moved(con, agenda_id)) {
    for (const auto& [id, _] : rows) ids.push_back(id);
    return ids;
  }
  // Before wake is where the planner never places: the strip's coordinate
  // from the configured zone (else the agenda's) and the wake anchor.
  const auto agenda = con.query_one("SELECT local_date FROM agendas WHERE id = ?", {agenda_id});
  if (!agenda) return ids;
  const auto anchor =
      baseline::wake_anchor(con, cfg, agenda->get_text("local_date"), baseline::agenda_zone(con, cfg, agenda_id));
  const auto wake = anchor.day_start + std::chrono::minutes(anchor.wake_min);
  for (const auto& [id, start] : rows) {
    // The comparison is strict: with wake at 07:00 UTC a 06:30 start is stale and 07:00 is not. A
    // start that cannot be read is left alone.
    auto t = util::read_iso_instant(start);
    if (t && *t < wake) ids.push_back(id);
  }
  return ids;
}

std::set<std::string> live_placements(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                                      const std::string& zone, const Json* cfg) {
  const util::Instant now = clock.now();
  const std::string today = local_date_of(now, zone);
  // Staleness is worked out for the given agenda only; suggestions in other agendas count without
  // that check.
  const auto stale_list = stale_suggestions(con, agenda_id, cfg);
  const std::set<std::int64_t> stale(stale_list.begin(), stale_list.end());
  std::set<std::string> out;
  // There is no date limit here, so an intention from a month ago still holds its source.
  auto st = con.prepare(
      "SELECT b.id, b.kind, b.status, b.source_ref, b.end_at, a.local_date FROM agenda_blocks b "
      "JOIN agendas a ON a.id = b.agenda_id WHERE b.kind IN ('suggestion', 'intention') AND b.source_ref != '' "
      "AND a.status != 'superseded'");
  while (st.step()) {
    const std::int64_t id = st.get_int(0);
    const std::string kind = st.get_text(1), status = st.get_text(2);
    if (kind == "suggestion" && stale.count(id)) continue;
    if (kind == "suggestion" && status != "planned" && status != "active" && status != "done") continue;
    if (kind == "intention" && status == "moved") continue;
    const std::string date = st.get_text(5);
    // Intentions, and active or done suggestions, count whatever their date. A planned suggestion
    // needs a later date, or an end after now today: at 12:00 one ending 11:50 is out and one
    // ending 14:00 is in. An unreadable end falls back to now, which is not after now, so it is
    // out.
    const bool live = kind == "intention" || status == "active" || status == "done" || date > today ||
                      (date == today && util::read_iso_instant(st.get_text(4)).value_or(now) > now);
    if (live) out.insert(st.get_text(3));
  }
  return out;
}

int supersede_stale(store::Db& con, std::int64_t agenda_id, const std::vector<std::int64_t>& block_ids) {
  std::vector<std::int64_t> ids = block_ids;
  std::sort(ids.begin(), ids.end());
  int n = 0;
  for (auto id : ids) {
    // Each id is checked again, so ids that are unknown, from another agenda or no longer planned
    // are skipped. A duplicate is skipped too, because its first pass already set the status to
    // moved.
    auto r = con.query_one("SELECT start_at, end_at FROM agenda_blocks WHERE id = ? AND agenda_id = ? "
                           "AND kind = 'suggestion' AND status = 'planned'",
                           {id, agenda_id});
    if (!r) continue;
    con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {id});
    // A free block takes over exactly the same start and end, so the retired suggestion leaves no
    // hole in the day.
    Block b;
    b.start = r->get_text("start_at");
    b.end = r->get_text("end_at");
    b.title = FREE_TITLE;
    b.kind = "free";
    b.flexibility = "flexible";
    b.priority = 20;
    b.reason = FREE_REASON;
    b.consequence = FREE_CONSEQUENCE;
    insert_block(con, agenda_id, b);
    ++n;
  }
  return n;
}

void invalidate_memory_draft_blocks(store::Db& con, const util::Clock& clock, const std::vector<std::string>& refs) {
  if (refs.empty()) return;
  const std::set<std::string> wanted(refs.begin(), refs.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> hits;   // (block, agenda)
  // Only drafts are touched, and fixed blocks and those with an owner: or action: source stay even
  // when their evidence cites a withdrawn ref.
  for (const auto& r : con.query(
           "SELECT b.id, b.agenda_id, b.source_ref, b.evidence_json FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id "
           "WHERE a.status = 'draft' AND b.status = 'planned' AND b.kind IN ('suggestion', 'intention', 'guess') "
           "AND b.flexibility != 'fixed' AND b.source_ref NOT LIKE 'owner:%' AND b.source_ref NOT LIKE 'action:%'")) {
    // A block cites a ref through its own source_ref, a string in the evidence array, or the
    // "source" of an object in it. Refs must match whole, and evidence that does not parse adds no
    // citation.
    bool cites = wanted.count(r.get_text("source_ref")) > 0;
    if (!cites && !r.is_null("evidence_json")) {
      try {
        const Json ev = Json::parse(r.get_text("evidence_json"));
        if (ev.is_array())
          for (const auto& e : ev) {
            if (e.is_string() && wanted.count(e.get<std::string>())) cites = true;
            if (e.is_object() && e.contains("source") && e["source"].is_string() &&
                wanted.count(e["source"].get<std::string>()))
              cites = true;
          }
      } catch (const std::exception&) {
      }
    }
    if (cites) hits.emplace_back(r.get_int("id"), r.get_int("agenda_id"));
  }
  // A set, so an agenda losing several blocks is stamped once.
  std::set<std::int64_t> agendas;
  for (const auto& [id, agenda] : hits) {
    con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {id});
    agendas.insert(agenda);
  }
  for (auto a : agendas) con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {util::iso_utc(clock.now()), a});
}

// The 14 in the query is the length of COMPOSED_PREFIX and must change with it. A composed block
// that was moved away does not count.
bool composed_day(store::Db& con, std::int64_t agenda_id) {
  return con
      .scalar_int("SELECT 1 FROM agenda_blocks WHERE agenda_id = ? AND kind = 'intention' "
                  "AND status IN ('planned', 'active', 'done') AND substr(source_ref, 1, 14) = ? LIMIT 1",
                  {agenda_id, std::string(COMPOSED_PREFIX)})
      .has_value();
}

}  // namespace kavio::agenda::plan_records
