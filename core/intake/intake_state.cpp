/*
 * Keeps one JSON receipt per message in the key-value store and uses it to decide when a message
 * may be tried again. A caller picks a row with next_message, which asks due about each candidate
 * in turn, and reports the outcome through failed or succeeded, which rewrite the receipt. The
 * turn counter is shared: mark_attempt advances it, while next_message and recover_false_closures
 * just read it to choose between the newest and oldest end. Recovery works apart from that cycle,
 * with one transaction per message, so it must start outside any open transaction.
 */
#include "intake/intake_state.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>
#include <chrono>
#include <deque>

#include "intake/admission.hpp"
#include "intake/conversation.hpp"
#include "intake/extract.hpp"
#include "intake/processing_window.hpp"
#include "intake/settings.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::intake::intake_state {

using json = nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

// A missing column and a null value both come back as an empty string, so callers cannot tell them
// apart.
std::string st_text(const Row& row, const char* column) {
  return row.has(column) ? row.opt_text(column).value_or("") : std::string();
}

std::string st_key(std::int64_t message_id) { return std::string(PREFIX) + std::to_string(message_id); }

// A whole number (not a boolean) read from the receipt, else none.
std::optional<std::int64_t> st_whole(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  return std::nullopt;
}

// A receipt counts for the revision it was written for; a missing or non-integer source_revision
// is treated as a mismatch.
bool st_same_revision(const json& receipt, std::int64_t revision) {
  auto it = receipt.find("source_revision");
  if (it == receipt.end()) return false;
  const auto r = st_whole(*it);
  return r && *r == revision;
}

void st_write(Db& con, std::int64_t message_id, const json& receipt, bool commit = true) {
  store::kv_set(con, st_key(message_id), util::canonical_json(receipt));
  if (commit) con.commit();
}

// No result means the table or the source's row is absent, which callers treat as no restriction.
std::optional<Row> st_permission(Db& con, const std::string& source) {
  if (!con.has_table("source_permissions")) return std::nullopt;
  return con.query_one("SELECT collect, derive, proactive FROM source_permissions WHERE source = ?", {source});
}

// Damaged text, or JSON that is not an object, reads as an empty receipt, so a bad value makes the
// message due again instead of raising an error.
json st_receipt(const std::optional<std::string>& raw) {
  if (!raw) return json::object();
  try {
    json v = json::parse(*raw);
    return v.is_object() ? v : json::object();
  } catch (const std::exception&) {
    return json::object();
  }
}

std::int64_t st_turn(const std::optional<std::string>& raw) {
  if (!raw) return 0;
  try {
    std::size_t used = 0;
    const long long v = std::stoll(*raw, &used);
    // The whole text must be a non-negative number: "12" gives 12, while "12x" and "-3" give 0.
    // Text that is not numeric or is out of range throws in stoll and also ends as 0.
    return used == raw->size() && v >= 0 ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

json state(Db& con, std::int64_t message_id) { return st_receipt(store::kv_get(con, st_key(message_id))); }

bool due(Db& con, const Row& msg, const util::Clock& clock) {
  if (const auto perm = st_permission(con, st_text(msg, "source"))) {
    // Once a permission row exists, a null flag counts as 0 and withholds the message.
    if (perm->opt_int("collect").value_or(0) != 1 || perm->opt_int("derive").value_or(0) != 1) return false;
  }
  const json receipt = state(con, msg.int_or("id"));
  // An edited message does not wait out the delay earned by its earlier revision.
  if (!st_same_revision(receipt, msg.int_or("source_revision", 1))) return true;
  auto retry = receipt.find("retry_at");
  if (retry == receipt.end() || !retry->is_string()) return true;
  // Both sides are text from util::iso_utc, so this comparison relies on that format sorting in
  // time order. A retry time equal to now is already due.
  return retry->get<std::string>() <= util::iso_utc(clock.now());
}

std::int64_t attempt_turn(Db& con) { return st_turn(store::kv_get(con, TURN_KEY)); }

void mark_attempt(Db& con, bool commit) {
  const auto raw = store::kv_get(con, TURN_KEY);
  store::kv_set(con, TURN_KEY, std::to_string(raw ? st_turn(raw) + 1 : 1));
  if (commit) con.commit();
}

std::optional<Row> next_message(Db& con, const std::vector<Row>& rows, const util::Clock& clock) {
  // Turns 3, 7, 11 and so on start from the oldest row, the other three of every four from the
  // newest. The counter is not advanced here, so without mark_attempt the same end is chosen
  // again.
  const bool oldest = attempt_turn(con) % 4 == 3;
  // Ordered first, so that the due test runs only until the first due row;
  // the times are compared in place, never copied.
  struct Key {
    const std::string* ts;
    std::int64_t id;
    std::size_t index;
  };
  // Stands in for a ts that is missing or not text. Being empty, it sorts before every real time,
  // so such rows count as the oldest. It is static so that the pointers to it stay valid.
  static const std::string no_time;
  std::vector<Key> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const std::string* ts = &no_time;
    if (r.has("ts") && std::holds_alternative<std::string>(r["ts"])) ts = &std::get<std::string>(r["ts"]);
    order.push_back({ts, r.int_or("id"), i});
  }
  // The id settles equal times, which keeps the order the same from call to call.
  auto before = [](const Key& a, const Key& b) {
    const int c = a.ts->compare(*b.ts);
    return c != 0 ? c < 0 : a.id < b.id;
  };
  if (oldest) std::sort(order.begin(), order.end(), before);
  else std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) { return before(b, a); });
  for (const Key& k : order)
    if (due(con, rows[k.index], clock)) return rows[k.index];
  return std::nullopt;
}

std::int64_t retry_delay_seconds(std::int64_t attempts, std::string_view status) {
  // The clamp keeps the shift within 0 to 9 whatever count is passed. One attempt gives 60
  // seconds, four give 480, and ten give 30720, which the next line cuts to 21600.
  const std::int64_t exponent = std::clamp<std::int64_t>(attempts - 1, 0, 9);
  std::int64_t delay = std::min<std::int64_t>(21600, 60LL << exponent);
  // The floor matters for the first three attempts, whose 60, 120 and 240 seconds become 300; the
  // fourth is already at 480.
  if (status == "quota_held" || status == "reserve_held") delay = std::max<std::int64_t>(delay, 300);
  return delay;
}

void failed(Db& con, const Row& msg, const util::Clock& clock, std::string_view status) {
  const std::int64_t id = msg.int_or("id");
  const std::int64_t revision = msg.int_or("source_revision", 1);
  const auto current = con.scalar_int("SELECT source_revision FROM messages WHERE id = ?", {id});
  // A result for an outdated revision must not overwrite the receipt or delay the newer text.
  if (!current || *current != revision) return;
  const json receipt = state(con, id);
  std::int64_t attempts = 0;
  if (st_same_revision(receipt, revision)) {
    if (auto a = receipt.find("attempts"); a != receipt.end()) {
      const auto n = st_whole(*a);
      // A count outside this range is dropped, and the failure being recorded then becomes attempt
      // 1. The same happens when the receipt belongs to another revision.
      if (n && *n >= 0 && *n <= 999999) attempts = *n;
    }
  }
  attempts += 1;
  const util::Instant now = clock.now();
  json out = json::object();
  out["status"] = std::string(status);
  out["attempts"] = attempts;
  out["source_revision"] = revision;
  out["checked_at"] = util::iso_utc(now);
  out["retry_at"] = util::iso_utc(now + std::chrono::seconds(retry_delay_seconds(attempts, status)));
  st_write(con, id, out);
}

// Fields not set here, such as attempts or recovered_decision, survive in the receipt. An
// unreadable receipt still counts as present and is rebuilt from an empty object.
void succeeded(Db& con, const Row& msg, const util::Clock& clock, bool commit) {
  const std::int64_t id = msg.int_or("id");
  const auto raw = store::kv_get(con, st_key(id));
  if (!raw) return;
  json receipt = st_receipt(raw);
  const auto current = con.scalar_int("SELECT source_revision FROM messages WHERE id = ?", {id});
  receipt["status"] = "interpreted";
  receipt["retry_at"] = nullptr;
  receipt["checked_at"] = util::iso_utc(clock.now());
  // The stored revision is preferred; the one carried by msg serves when the message row is gone.
  receipt["source_revision"] = current.value_or(msg.int_or("source_revision", 1));
  st_write(con, id, receipt, commit);
}

namespace {

// Column names become keys. A value that is not an integer, a double or text is stored as null.
json st_row_object(const Row& row) {
  json out = json::object();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const store::Value& v = row[i];
    const std::string& name = row.names()[i];
    if (std::holds_alternative<std::int64_t>(v)) out[name] = std::get<std::int64_t>(v);
    else if (std::holds_alternative<double>(v)) out[name] = std::get<double>(v);
    else if (std::holds_alternative<std::string>(v)) out[name] = std::get<std::string>(v);
    else out[name] = nullptr;
  }
  return out;
}

bool st_is_false_closure(const std::optional<Row>& decision) {
  return decision && decision->opt_text("decision").value_or("") == "ignore" &&
         decision->opt_text("action_type").value_or("") == "no_actionable_content";
}

}  // namespace

std::int64_t recover_false_closures(Db& con, const json& cfg, const util::Clock& clock, int limit) {
  // This return comes before the transaction check, so a call with nothing to do does not throw
  // even inside an open transaction.
  if (limit <= 0 || read_intake_settings(cfg).local_model.empty()) return 0;
  if (con.in_transaction()) throw util::ValueError("intake_recovery_requires_own_transaction");
  const std::string floor = processing_window::lower_bound(cfg, clock, read_intake_settings(cfg).digest_from);
  // Inside a window its messages lead, each probing its decision. Without
  // one that walk covers every message, so the decisions lead instead: the
  // reasoning index turns away reasoned closures before a message is read.
  std::string sql =
      floor.empty()
          ? "SELECT m.id FROM intake_decisions d CROSS JOIN messages m ON m.id = CAST(substr(d.source_ref, 9) AS INTEGER)"
            " AND d.source_ref = 'message:' || m.id"
            " WHERE d.decision = 'ignore' AND d.action_type = 'no_actionable_content'"
            " AND NOT EXISTS (SELECT 1 FROM intake_reasoning r WHERE r.source_ref = d.source_ref) AND m.processed = 1"
          : "SELECT m.id FROM messages m JOIN intake_decisions d ON d.source_ref = 'message:' || m.id"
            " WHERE m.processed = 1 AND d.decision = 'ignore' AND d.action_type = 'no_actionable_content'"
            " AND NOT EXISTS (SELECT 1 FROM intake_reasoning r WHERE r.source_ref = d.source_ref) AND m.ts >= ?";
  // In the query without a window, 'message:' has 8 characters, so the id starts at position 9.
  // Comparing the rebuilt reference rejects odd forms: 'message:07' casts to 7 but does not equal
  // 'message:7'.
  std::vector<store::Param> params;
  if (!floor.empty()) params.emplace_back(floor);
  sql += " ORDER BY m.ts DESC, m.id DESC";
  std::deque<std::int64_t> candidates;
  // The ids are collected before the first write, so each message below gets its own short
  // transaction.
  for (const Row& r : con.query(sql, params)) candidates.push_back(r.get_int("id"));

  const std::int64_t cap = std::min(limit, MAX_RECOVERIES);
  const std::int64_t turn = attempt_turn(con);
  std::int64_t reopened = 0;
  while (!candidates.empty() && reopened < cap) {
    std::int64_t id = 0;
    // With turn 2 the first pick is the newest, the next after one reopening is the oldest, then
    // three newest follow. A rejected candidate leaves reopened unchanged, so the next pick comes
    // from the same end.
    if ((turn + reopened) % 4 == 3) {
      id = candidates.back();
      candidates.pop_back();
    } else {
      id = candidates.front();
      candidates.pop_front();
    }
    const std::string ref = "message:" + std::to_string(id);
    // The candidate list was read outside this transaction, so every condition is tested again
    // once the write lock is held.
    con.begin_immediate();
    try {
      const auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {id});
      const auto decision = con.query_one("SELECT * FROM intake_decisions WHERE source_ref = ?", {ref});
      bool ok = msg && st_is_false_closure(decision) && msg->int_or("processed") == 1 &&
                processing_window::admits(st_text(*msg, "ts"), floor) &&
                !con.scalar_int("SELECT 1 FROM intake_reasoning WHERE source_ref = ?", {ref});
      if (ok) {
        // Reopening also needs the proactive flag, which due does not ask for.
        if (const auto perm = st_permission(con, st_text(*msg, "source")))
          ok = perm->opt_int("collect").value_or(0) == 1 && perm->opt_int("derive").value_or(0) == 1 &&
               perm->opt_int("proactive").value_or(0) == 1;
      }
      // The order matters: ok is true here only if msg was found, so the short circuit protects
      // the dereferences.
      ok = ok && !admission::for_message(con, *msg).source_only &&
           conversation::relationship_eligible(st_text(*msg, "source"), msg->opt_text("chat_id"),
                                               msg->opt_text("conversation_kind"));
      if (!ok) {
        // A rejected message does not use up the limit.
        con.rollback();
        continue;
      }
      json receipt = state(con, id);
      receipt["status"] = "recovered_uninterpreted";
      receipt["source_revision"] = msg->int_or("source_revision", 1);
      receipt["checked_at"] = util::iso_utc(clock.now());
      receipt["retry_at"] = nullptr;
      // The decision is copied into the receipt before its row is deleted, so its contents are not
      // lost.
      receipt["recovered_decision"] = st_row_object(*decision);
      // Written without a commit of its own, so that the receipt and the deletion take effect
      // together or not at all.
      store::kv_set(con, st_key(id), util::canonical_json(receipt));
      con.exec("DELETE FROM intake_decisions WHERE source_ref = ?", {ref});
      con.commit();
      ++reopened;
    } catch (...) {
      // Undoes the current message alone; those reopened earlier in the loop are already committed
      // and stay so.
      con.rollback();
      throw;
    }
  }
  return reopened;
}

}  // namespace kavio::intake::intake_state
