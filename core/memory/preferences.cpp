/*
 * Checks, stores, replaces and retires the owner's taught preferences, and renders the active ones
 * for prompts. New text passes checked_text and then the privacy scrub, so the table holds the
 * alias form; snapshot alone turns it back into real values. The three writers share
 * pref_owner_tx, and the two that change an existing row finish with pref_invalidate, so dependent
 * actions and gaps fall in the same transaction. On the read side, context_lines, teaching_lines
 * and teaching_signature all build on teaching(), while snapshot repeats its filter and order for
 * display.
 */
#include "memory/preferences.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "actions/ledger.hpp"
#include "gaps/gaps.hpp"
#include "graph/nodes.hpp"
#include "graph/knowledge.hpp"
#include "memory/behavior.hpp"
#include "memory/memory.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::memory::preferences {

using nlohmann::ordered_json;

namespace {

// Runs body inside one write transaction: committed at the end, rolled back
// and re-raised on any failure.
template <typename F>
auto pref_owner_tx(store::Db& con, F&& body) {
  // A transaction the caller already has open is joined, and its pending writes are committed or
  // rolled back together with body's. Opening happens outside the try because a failed begin
  // leaves nothing to roll back.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    auto result = body();
    // Inside the try, so a commit that throws is rolled back too. A body that returns false
    // without throwing still commits.
    con.commit();
    return result;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// Empty when the id is not an active, owner-confirmed preference, or when it has no claim node; id
// 7 is looked up as "claim:memory:7". The SELECT keeps ids of other memory kinds from being
// changed through correct and forget.
std::optional<graph::Node> pref_node(store::Db& con, std::int64_t id) {
  const auto row = con.query_one("SELECT id FROM memory_items WHERE id = ? AND kind = 'preference'"
                                 " AND user_confirmed = 1 AND status = 'active'",
                                 {id});
  if (!row) return std::nullopt;
  return graph::get_node_by_key(con, "claim", "claim:memory:" + std::to_string(id));
}

// Retires what was derived from the old statement: the premise change reports the affected actions
// and gaps, the actions are rejected one by one, and the gaps are closed as superseded. It does
// not commit, so it must run inside pref_owner_tx to stand or fall with the edit itself.
void pref_invalidate(store::Db& con, const util::Clock& clock, std::int64_t node_id) {
  const ordered_json change =
      responsibility::record_premise_change(con, clock, {node_id}, "corrected", "owner changed a taught preference");
  if (change.contains("action_ids") && change["action_ids"].is_array())
    for (const auto& a : change["action_ids"])
      if (a.is_number_integer()) actions::ledger::reject_action(con, clock, a.get<std::int64_t>());
  // Gathered first so that the gaps are closed in one call, and in none when the list is empty.
  std::vector<std::int64_t> gap_ids;
  if (change.contains("gap_ids") && change["gap_ids"].is_array())
    for (const auto& g : change["gap_ids"])
      if (g.is_number_integer()) gap_ids.push_back(g.get<std::int64_t>());
  if (!gap_ids.empty()) gaps::resolve_ids(con, clock, gap_ids, "superseded");
}

// True for text made up of full stops and ellipsis characters, which carries no preference. The
// ellipsis U+2026 takes three UTF-8 bytes, so two dots and one ellipsis are walked as 1 + 1 + 3
// bytes. An empty string also gives true.
bool pref_only_dots(const std::string& t) {
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '.') {
      ++i;
    } else if (t.compare(i, 3, "\xe2\x80\xa6") == 0) {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string checked_text(const std::string& text) {
  const std::string t = privacy::strip(privacy::valid_utf8(text));
  // The empty test must come first, since back() on an empty string is undefined. Length counts
  // characters, not bytes, so 500 accented letters still pass. The newline is searched for in the
  // raw text, so even one at the very end is refused.
  if (t.empty() || pref_only_dots(t) || privacy::char_count(t) > MAX_TEXT || t.back() == '?' ||
      text.find('\n') != std::string::npos)
    throw util::ValueError(REFUSED);
  return t;
}

std::int64_t teach(store::Db& con, const util::Clock& clock, const std::string& text) {
  // Scrubbed before the lookup and the hash, because stored values are in scrubbed form and
  // duplicates can be recognised only by comparing like with like.
  const std::string scrubbed = privacy::strip(privacy::scrub(con, checked_text(text), false));
  return pref_owner_tx(con, [&]() -> std::int64_t {
    // Teaching the same sentence twice is harmless: the lowest matching active id is returned and
    // no second row is written.
    if (const auto same = con.scalar_int("SELECT MIN(id) FROM memory_items WHERE kind = 'preference'"
                                         " AND user_confirmed = 1 AND status = 'active' AND value = ?",
                                         {scrubbed}))
      return *same;
    RememberArgs a;
    a.key = "owner.preference:" + util::sha256_hex(scrubbed).substr(0, 24);
    a.value = scrubbed;
    a.kind = "preference";
    a.confidence = 1.0;
    a.user_confirmed = true;
    a.evidence = {"owner:teaching"};
    a.source_ref = "owner:teaching";
    // remember() must leave the commit to pref_owner_tx, which otherwise could no longer roll the
    // write back.
    a.commit = false;
    return remember(con, clock, a);
  });
}

bool correct(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& text) {
  // Checked before the id, so a bad text raises even when the preference does not exist.
  const std::string checked = checked_text(text);
  // A cheap first look that avoids taking the write lock for an unknown id. The lookup is repeated
  // inside the transaction, since another connection may have retired the row in between.
  if (!pref_node(con, id)) return false;
  const std::string scrubbed = privacy::strip(privacy::scrub(con, checked, false));
  return pref_owner_tx(con, [&] {
    const auto node = pref_node(con, id);
    if (!node) return false;
    // Throwing, unlike returning false, makes pref_owner_tx roll back, so no half-made correction
    // remains.
    if (!graph::correct(con, clock, *node, scrubbed)) throw util::ValueError("The preference could not be corrected.");
    pref_invalidate(con, clock, node->id);
    return true;
  });
}

bool forget(store::Db& con, const util::Clock& clock, std::int64_t id) {
  if (!pref_node(con, id)) return false;
  return pref_owner_tx(con, [&] {
    const auto node = pref_node(con, id);
    if (!node) return false;
    // The row is retired inside this transaction (retire() would commit on its own).
    graph::update(con, "memory_items", graph::RecordKey(id),
                  ordered_json{{"status", "superseded"}, {"updated_at", util::iso_utc(clock.now())}});
    // json_set fails on malformed JSON, so props that are invalid or NULL are replaced by an empty
    // object before the mark is set.
    con.exec("UPDATE graph_nodes SET props = json_set(CASE WHEN json_valid(props) THEN props ELSE '{}' END,"
             " '$.owner_corrected', 1), updated_at = ? WHERE id = ?",
             {util::iso_utc(clock.now()), node->id});
    pref_invalidate(con, clock, node->id);
    return true;
  });
}

std::vector<Entry> snapshot(store::Db& con, const util::Clock& clock, int limit) {
  // A negative limit becomes 0 and yields an empty list; without the clamp SQLite would read it as
  // no limit at all.
  limit = std::clamp(limit, 0, 100);
  const std::string now = util::iso_utc(clock.now());
  std::vector<Entry> out;
  // The window is half-open: a row counts from valid_from onwards and stops counting at
  // valid_until itself. A NULL or empty bound leaves that side open. Timestamps are compared as
  // text, so they must share the format of iso_utc.
  for (const auto& r : con.query("SELECT id, value, updated_at FROM memory_items WHERE kind = 'preference'"
                                 " AND user_confirmed = 1 AND status = 'active'"
                                 " AND (valid_from IS NULL OR valid_from = '' OR valid_from <= ?)"
                                 " AND (valid_until IS NULL OR valid_until = '' OR valid_until > ?)"
                                 " ORDER BY updated_at DESC, id DESC LIMIT ?",
                                 {now, now, limit})) {
    Entry e;
    e.id = r.get_int("id");
    if (auto n = graph::get_node_by_key(con, "claim", "claim:memory:" + std::to_string(e.id))) e.node_id = n->id;
    e.value = privacy::rehydrate(con, r.opt_text("value").value_or(""));
    e.updated_at = r.opt_text("updated_at").value_or("");
    // out.size() is the row's zero-based position, so rows 0 to 7 are marked and the ninth is not.
    // This matches teaching() with a clock, which takes the first CONTEXT_LIMIT rows under the
    // same filter and order; change both together.
    e.in_context = out.size() < static_cast<std::size_t>(CONTEXT_LIMIT);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ordered_json> teaching(store::Db& con, const util::Clock* clock) {
  std::vector<ordered_json> out;
  std::string sql = "SELECT id, key, value, updated_at FROM memory_items WHERE kind = 'preference'"
                    " AND user_confirmed = 1 AND status = 'active'";
  std::vector<store::Param> params;
  if (clock) {
    const std::string now = util::iso_utc(clock->now());
    sql += " AND (valid_from IS NULL OR valid_from = '' OR valid_from <= ?)"
           " AND (valid_until IS NULL OR valid_until = '' OR valid_until > ?)";
    // Bound by position: the two window times must precede the limit appended below.
    params = {now, now};
  }
  sql += " ORDER BY updated_at DESC, id DESC LIMIT ?";
  params.push_back(static_cast<std::int64_t>(CONTEXT_LIMIT));
  for (const auto& r : con.query(sql, params)) {
    const std::int64_t id = r.get_int("id");
    ordered_json row = ordered_json::object();
    row["kind"] = "preference";
    row["id"] = id;
    row["ref"] = "memory:" + std::to_string(id);
    row["plan_ref"] = "memory:" + r.opt_text("key").value_or("");
    row["text"] = r.opt_text("value").value_or("");
    row["updated_at"] = r.opt_text("updated_at").value_or("");
    row["stated"] = true;
    out.push_back(std::move(row));
  }
  for (const auto& l : behavior::active_changes(con, LESSON_LIMIT)) {
    ordered_json row = ordered_json::object();
    row["kind"] = "lesson";
    row["id"] = l.id;
    row["ref"] = "lesson:" + std::to_string(l.id);
    row["plan_ref"] = "lesson:" + std::to_string(l.id);
    row["text"] = "when " + l.cue + ", " + l.desired_behavior;
    row["updated_at"] = l.updated_at;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> context_lines(store::Db& con, const util::Clock& clock) {
  std::vector<std::string> lines;
  const auto rows = teaching(con, &clock);
  for (const auto& t : rows) {
    // Lessons are left out here, and the heading is added only with the first preference, so
    // lessons alone give no lines.
    if (t["kind"] != "preference") continue;
    if (lines.empty())
      lines.emplace_back("Owner-taught preferences (context only; they do not change action permissions):");
    lines.push_back("- Preference #" + std::to_string(t["id"].get<std::int64_t>()) + ": " +
                    t["text"].get<std::string>() + " [owner confirmed]");
  }
  return lines;
}

std::vector<std::string> teaching_lines(store::Db& con, const util::Clock& clock) {
  std::vector<std::string> lines;
  const auto rows = teaching(con, &clock);
  if (rows.empty()) return lines;
  lines.emplace_back("The owner's own corrections and teaching (follow them; they grant no action permission):");
  for (const auto& t : rows) lines.push_back("- " + t["text"].get<std::string>());
  return lines;
}

std::string teaching_signature(store::Db& con) {
  std::vector<std::tuple<std::string, std::int64_t, std::string>> rows;
  // Called without a clock, so a validity window opening or closing does not by itself change the
  // signature.
  for (const auto& t : teaching(con))
    rows.emplace_back(t["kind"].get<std::string>(), t["id"].get<std::int64_t>(), t["text"].get<std::string>());
  if (rows.empty()) return "";
  // Sorting removes the newest-first order: a new updated_at alone leaves the hash unchanged as
  // long as the same rows are selected.
  std::sort(rows.begin(), rows.end());
  ordered_json list = ordered_json::array();
  for (const auto& [kind, id, text] : rows) list.push_back(ordered_json::array({kind, id, text}));
  return util::sha256_hex(util::json_text(list, util::JsonForm::Readable, util::NonAscii::Keep));
}

}  // namespace kavio::memory::preferences
