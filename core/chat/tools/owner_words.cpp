/*
 * Decides whether a phrase is the owner's own wording and collects his recent window messages, by
 * reads on the caller's connection. The wording test tries plain containment first and then
 * compares the scrubbed forms of both sides. Recent messages go through a chain of cuts: the
 * shareable rule in SQL, the last executed calendar write, the turn count and the conversation
 * window.
 */
#include "chat/tools/owner_words.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "memory/memory.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"

namespace kavio::chat::owner_words {

using nlohmann::ordered_json;

bool owner_worded(store::Db* con, const std::string& text, const std::string& owner_request) {
  if (privacy::strip(text).empty()) return false;
  if (owner_request.find(text) != std::string::npos) return true;
  if (!con) return false;
  // Both sides are scrubbed alike, so a phrase can match even when it and the request name the
  // same thing in real and alias form. The emptiness test on the scrubbed phrase matters because
  // an empty string is found in any text.
  const std::string a = privacy::scrub(*con, text, false), b = privacy::scrub(*con, owner_request, false);
  return !privacy::strip(a).empty() && b.find(a) != std::string::npos;
}

bool owner_worded(store::Db* con, const ordered_json& text, const ordered_json& owner_request) {
  if (!text.is_string() || !owner_request.is_string()) return false;
  return owner_worded(con, text.get<std::string>(), owner_request.get<std::string>());
}

std::vector<std::int64_t> protected_turn_ids(store::Db& con) {
  std::vector<std::int64_t> out;
  // The upper bound ends in ';', the ASCII character right after ':', so the half-open range holds
  // exactly the keys that start with the prefix.
  for (const auto& r : con.query("SELECT value FROM sys_kv WHERE key >= ?1 AND key < ?2",
                                 {std::string(PROTECTED_WINDOW_PREFIX), std::string("memory.protected-window;")})) {
    const auto v = ordered_json::parse(r.opt_text("value").value_or(""), nullptr, false);
    if (v.is_object() && v.contains("turn_id") && v["turn_id"].is_number_integer())
      out.push_back(v["turn_id"].get<std::int64_t>());
  }
  return out;
}

std::vector<std::pair<std::string, util::Instant>> owner_recent(store::Db& con, const ordered_json& cfg,
                                                                const util::Clock& clock, int turns) {
  const std::string now = util::iso_utc(clock.now());
  long long window = 30;
  if (cfg.is_object() && cfg.contains("chat_plan") && cfg["chat_plan"].is_object() &&
      cfg["chat_plan"].contains("conversation_minutes") && cfg["chat_plan"]["conversation_minutes"].is_number_integer())
    window = cfg["chat_plan"]["conversation_minutes"].get<long long>();
  const auto written = con.scalar_text(
      "SELECT MAX(created_at) FROM action_outbox WHERE proposed_by = 'user' AND status = 'executed'"
      " AND action_type IN ('calendar.create', 'calendar.update')");
  struct Row {
    std::string question;
    std::string created_at;
  };
  std::vector<Row> rows;
  // Turns of a protected memory change stay out, by the memory ledger's one rule.
  for (const auto& r : con.query(std::string("SELECT id, question, created_at FROM chat_turns WHERE channel = 'window'"
                                             " AND created_at <= ? AND ") +
                                     memory::SHAREABLE_CHAT_TURN + " ORDER BY created_at DESC, id DESC LIMIT ?",
                                 {now, static_cast<std::int64_t>(turns + 1)}))
    rows.push_back({r.get_text("question"), r.get_text("created_at")});
  if (written && !written->empty()) {
    // Turns up to and including the one whose time reached the calendar are spent.
    std::vector<Row> kept;
    for (const auto& r : rows)
      if (r.created_at >= *written) kept.push_back(r);
    // Rows run newest first, so the back is the oldest turn kept. With turns at 10:00, 10:05 and
    // 10:10 and a write at 10:05, the later two are kept and 10:05 is then dropped, leaving 10:10.
    // The query fetches one row more than `turns` to make up for this drop.
    if (!kept.empty()) kept.pop_back();
    rows = std::move(kept);
  }
  if (static_cast<int>(rows.size()) > turns) rows.resize(static_cast<std::size_t>(turns));
  std::vector<std::pair<std::string, util::Instant>> out;
  const util::Instant cutoff = clock.now() - std::chrono::minutes(window);
  for (const auto& r : rows) {
    const auto at = util::parse_iso_instant(r.created_at, true);
    if (at && *at >= cutoff) out.emplace_back(r.question, *at);
  }
  return out;
}

}  // namespace kavio::chat::owner_words
