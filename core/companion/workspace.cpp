#include "companion/workspace.hpp"

#include <chrono>

#include "modules/catalog.hpp"
#include "store/db.hpp"
#include "threads/views/thread_index.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"
#include "util/json_text.hpp"

namespace kavio::companion::workspace {

using nlohmann::ordered_json;
using store::Db;

namespace {

struct GenerationRead {
  const char* table;
  const char* columns;
  const char* order;
};

const GenerationRead GENERATION_READS[] = {
    {"graph_nodes", "id, type, label, status, updated_at, valid_from, valid_until, user_confirmed", "id"},
    {"graph_changes", "node_id, revision, reason, considered_at, outcome", "node_id"},
    {"responsibilities", "id, source_node_id, state, source_revision, updated_at, action_id, observed_at", "id"},
    {"prepared_drafts", "id, source_node_id, version, disposition, source_revision, decided_at, title", "id"},
    {"inbox_questions", "id, gate_kind, gate_id, stage, revision, answered_at, withdrawn_at, revised_at", "id"},
    {"action_outbox", "id, status, updated_at, executed_at", "id"},
    {"thread_care", "node_id, source_marker, reviewed_at, updated_at", "node_id"},
    {"thread_preferences", "source_node_id, modules, closed_at, trashed_at, paused_until, updated_at", "source_node_id"},
    {"thread_comparisons", "id, source_node_id, source_revision, created_at", "id"},
    {"sys_kv", "key, value", "key"},
    {"source_permissions", "source, collect, derive, proactive", "source"},
    {"thread_instructions", "id, source_node_id, created_at, consumed_at, target_draft_id, target_draft_version", "id"},
    {"advocate_modules", "id, label, color, enabled", "id"},
};

ordered_json workspace_value(const store::Value& v) {
  if (std::holds_alternative<std::int64_t>(v)) return std::get<std::int64_t>(v);
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<store::Blob>(v)) return util::hex_encode(std::get<store::Blob>(v).bytes);
  return nullptr;
}

std::size_t workspace_size(const ordered_json& v) {
  return util::json_text_size(v, util::JsonForm::Compact, util::NonAscii::Keep);
}

std::vector<modules::Module> workspace_enabled_modules(Db& con) {
  std::vector<modules::Module> out;
  for (auto& m : modules::catalog(con))
    if (m.enabled) out.push_back(std::move(m));
  return out;
}

// A text of the thread index cut to the phone's byte bound, or the fallback.
std::string workspace_text(const ordered_json& row, const char* key, std::size_t bound, const std::string& fallback);

// One thread item from an index row (a page row or a module summary row).
ordered_json workspace_thread(const ordered_json& row) {
  ordered_json t = ordered_json::object();
  t["id"] = row.value("id", ordered_json());
  t["node_id"] = row.value("node_id", ordered_json());
  std::string title = workspace_text(row, "display_title", 180, "");
  if (title.empty()) title = workspace_text(row, "source_title", 180, "Saved thread");
  t["title"] = title;
  const bool review = row.value("needs_review", false) == true;
  t["summary"] = review ? std::string() : workspace_text(row, "summary", 320, "");
  t["status"] = workspace_text(row, "status", 100, "Open");
  t["needs_review"] = review;
  t["prepared_count"] = row.contains("prepared") && row["prepared"].is_number_integer() ? row["prepared"] : ordered_json(0);
  t["group"] = workspace_text(row, "group", 40, "quiet");
  t["lead"] = workspace_text(row, "lead", 200, "Nothing done yet");
  if (row.contains("revision")) t["revision"] = row["revision"];
  if (row.contains("reader_current")) t["reader_current"] = row["reader_current"];
  t["current_state"] = workspace_text(row, "current_state", 280, "Now");
  return t;
}

threads::IndexRequest workspace_request(const ordered_json& cfg) {
  threads::IndexRequest req;
  req.timezone = util::configured_zone(cfg);
  req.stall_days = threads::stall_days(cfg);
  return req;
}

}  // namespace

std::string cut_bytes(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t end = n;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string generation(Db& con) {
  std::string material = "phone-workspace:v1\n";
  // The thread index's own stamp: any write the index is made of moves it.
  material += util::canonical_json(ordered_json{{"index_stamp", threads::index_stamp(con)}});
  for (const auto& read : GENERATION_READS) {
    if (!con.has_table(read.table)) continue;
    material += std::string("read:") + read.table + "\n";
    std::string sql = std::string("SELECT ") + read.columns + " FROM " + read.table;
    if (std::string(read.table) == "sys_kv")
      sql += " WHERE substr(key, 1, 11) = 'engagement.' OR substr(key, 1, 21) = 'consequence.decision.' "
             "OR substr(key, 1, 19) = 'thread_care.module:' OR substr(key, 1, 21) = 'thread_care.rejected:'";
    sql += std::string(" ORDER BY ") + read.order;
    store::Stmt st = con.prepare(sql);
    while (st.step()) {
      ordered_json row = ordered_json::array();
      for (int i = 0; i < st.column_count(); ++i) row.push_back(workspace_value(st.value(i)));
      material += util::json_text(row, util::JsonForm::Compact);
      material += '\n';
    }
  }
  return util::sha256_hex(material);
}

namespace {
// The text cut to its bound; an empty one reads as the fallback.
std::string workspace_text(const ordered_json& row, const char* key, std::size_t bound, const std::string& fallback) {
  const std::string text = cut_bytes(util::text_of(row, key), bound);
  return text.empty() ? fallback : text;
}
}  // namespace

void size_fit(ordered_json& ws, std::size_t bound) {
  if (workspace_size(ws) <= bound || !ws.contains("modules") || !ws["modules"].is_array()) return;
  static const std::vector<std::vector<std::string>> steps = {
      {"prepared_work"},
      {"timeline", "minor_timeline"},
      {"revision", "reader_current", "source", "current_state", "work", "decision"}};
  for (std::size_t step = 0; step < steps.size(); ++step) {
    auto& mods = ws["modules"];
    for (std::size_t m = mods.size(); m-- > 0;) {
      if (!mods[m].contains("threads") || !mods[m]["threads"].is_array()) continue;
      auto& threads = mods[m]["threads"];
      for (std::size_t t = threads.size(); t-- > 0;) {
        auto& item = threads[t];
        if (!item.is_object()) continue;
        bool removed = false;
        for (const auto& part : steps[step]) removed = item.erase(part) > 0 || removed;
        if (!removed) continue;
        if (step == 0) item["prepared_work_truncated"] = true;
        if (step == 2) item["detail_truncated"] = true;
        if (workspace_size(ws) <= bound) return;
      }
    }
  }
}

ordered_json snapshot(Db& con, const util::Clock& clock, const ordered_json& cfg) {
  auto req = workspace_request(cfg);
  req.limit = 0;
  req.group_limit = 4;
  const ordered_json index = threads::index(con, clock, req);
  const auto& counts = index["module_counts"];
  const auto& groups = index["group_counts"];
  const auto& summaries = index["summary_groups"];
  ordered_json mods = ordered_json::array();
  for (const auto& m : workspace_enabled_modules(con)) {
    ordered_json entry = ordered_json::object();
    entry["id"] = m.id;
    entry["label"] = m.label;
    entry["color"] = m.color;
    const long long count = counts.contains(m.id) ? counts[m.id].get<long long>() : 0;
    entry["count"] = count;
    entry["ready_count"] = groups.contains(m.id) ? groups[m.id]["ready"] : ordered_json(0);
    entry["question_count"] = groups.contains(m.id) ? groups[m.id]["question"] : ordered_json(0);
    ordered_json items = ordered_json::array();
    if (summaries.contains(m.id))
      for (const auto& row : summaries[m.id]) items.push_back(workspace_thread(row));
    const bool more = count > static_cast<long long>(items.size());
    entry["threads"] = std::move(items);
    entry["has_more"] = more;
    mods.push_back(std::move(entry));
  }
  ordered_json ws = ordered_json::object();
  ws["modules"] = std::move(mods);
  ws["unassigned_count"] = 0;
  ws["permissions_shared"] = true;
  ws["generation"] = generation(con);
  size_fit(ws);
  return ws;
}

ordered_json page(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& module_id,
                  const ordered_json& offset, const ordered_json& base_generation, const std::string& request_id) {
  bool enabled = false;
  if (module_id.is_string())
    for (const auto& id : modules::enabled_ids(con)) enabled = enabled || id == module_id.get<std::string>();
  if (!enabled) throw PageRefused(CHOOSE_MODULE, false);
  if (!offset.is_number_integer() || offset.get<std::int64_t>() < 0 || offset.get<std::int64_t>() > MAX_OFFSET)
    throw PageRefused(INVALID_OFFSET, false);
  if (!base_generation.is_string() || base_generation.get<std::string>().size() != 64)
    throw PageRefused(REFRESH_FIRST, false);
  const std::string base = base_generation.get<std::string>();
  const std::int64_t off = offset.get<std::int64_t>();
  con.commit();
  con.exec("SAVEPOINT companion_page");
  try {
    if (generation(con) != base) throw PageRefused(WORKSPACE_CHANGED, true);
    auto req = workspace_request(cfg);
    req.module = module_id.get<std::string>();
    req.offset = off;
    req.limit = 4;
    const ordered_json index = threads::index(con, clock, req);
    ordered_json threads = ordered_json::array();
    for (const auto& row : index["items"]) threads.push_back(workspace_thread(row));
    const std::int64_t total = index["total"].get<std::int64_t>();
    const std::string gen = generation(con);
    if (gen != base) throw PageRefused(WORKSPACE_CHANGED, true);
    con.exec("RELEASE companion_page");
    const util::Instant now = clock.now();
    ordered_json out = ordered_json::object();
    out["request_id"] = request_id;
    out["module_id"] = module_id;
    out["offset"] = off;
    out["next_offset"] = off + static_cast<std::int64_t>(threads.size());
    out["total"] = total;
    out["has_more"] = off + static_cast<std::int64_t>(threads.size()) < total;
    out["threads"] = std::move(threads);
    out["generation"] = gen;
    out["generated_at"] = util::iso_utc(now);
    out["expires_at"] = util::iso_utc(now + std::chrono::minutes(5));
    return out;
  } catch (...) {
    con.exec("ROLLBACK TO companion_page");
    con.exec("RELEASE companion_page");
    throw;
  }
}

ordered_json sensing(Db& con, const util::Clock& clock) {
  const util::Instant now = clock.now();
  ordered_json s = ordered_json::object();
  s["tier"] = "visits";
  s["valid_until"] = util::iso_utc(now + std::chrono::hours(24));
  s["fallback"] = "visits";
  s["health_since"] = util::iso_utc(now - std::chrono::hours(24 * 7));
  const auto allowed = [&](const char* source) {
    auto v = con.scalar_int("SELECT collect FROM source_permissions WHERE source = ?", {source});
    return !v || *v != 0;
  };
  s["health_allowed"] = allowed("health");
  s["motion_allowed"] = allowed("phone");
  s["location_allowed"] = allowed("location");
  s["microphone_allowed"] = allowed("microphone");
  // Visit regions come from the places table once it is part of this build.
  s["regions"] = ordered_json::array();
  return s;
}

ordered_json build_snapshot(Db& con, const util::Clock& clock, const ordered_json& cfg, const ordered_json& day,
                            ordered_json turns) {
  const util::Instant now = clock.now();
  if (!turns.is_array()) turns = ordered_json::array();
  while (turns.size() > MAX_TURNS) turns.erase(turns.begin());
  ordered_json snap = ordered_json::object();
  snap["day"] = day.is_object() ? day : ordered_json::object();
  snap["turns"] = std::move(turns);
  snap["workspace"] = snapshot(con, clock, cfg);
  snap["generated_at"] = util::iso_utc(now);
  snap["valid_until"] = util::iso_utc(now + std::chrono::minutes(15));
  snap["sensing"] = sensing(con, clock);
  // Bounded below the envelope's cap: the oldest turns go first, then the
  // workspace is fitted tighter.
  while (workspace_size(snap) > MAX_SNAPSHOT_BYTES && !snap["turns"].empty()) snap["turns"].erase(snap["turns"].begin());
  if (workspace_size(snap) > MAX_SNAPSHOT_BYTES) {
    const std::size_t others = workspace_size(snap) - workspace_size(snap["workspace"]);
    const std::size_t room = others < MAX_SNAPSHOT_BYTES ? MAX_SNAPSHOT_BYTES - others : 0;
    size_fit(snap["workspace"], room);
  }
  return snap;
}

}  // namespace kavio::companion::workspace
