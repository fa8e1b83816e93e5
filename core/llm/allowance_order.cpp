/*
 * Keeps one JSON receipt per UTC day of how model calls were spent, held, deferred, reused or
 * rejected, and decides from it whether a background model read may run now. The counting
 * functions all change the row through allowance_write, which re-reads, edits and upserts it. A
 * caller takes mark before a block of work and hands it to spend afterwards; background_gate later
 * reads the "useful" count back to see how much of the reserve is left. check_background_call
 * turns a hold reason into two counts and a BackgroundDeferred throw. The stable_* functions are a
 * separate cache of JSON objects in the same key-value table.
 */
#include "llm/allowance_order.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "llm/inference.hpp"
#include "llm/managed_limit.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::llm::allowance_order {

using json = nlohmann::ordered_json;

// spend binds these to LIKE, where an underscore matches any single character, so "vesk_%" takes
// "vesk-summary" as well as "vesk_summary". An entry without % has to match the whole purpose.
const std::vector<std::string>& WORK_PURPOSES() {
  static const std::vector<std::string> v = {"assistant_loop%", "vesk_%",          "consequence%",   "prepare%",
                                             "prepared_%",      "thread_care",     "graph_walk",     "reply%",
                                             "standing-duty-%", "profile-repair", "message_judgment"};
  return v;
}

// Compared by equality in check_background_call, so a LIKE wildcard would have no effect here. The
// last entry is gated only when the config also carries the enrichment marker.
const std::vector<std::string>& BACKGROUND_INTAKE_PURPOSES() {
  static const std::vector<std::string> v = {"event-detail",      "sender-triage", "message-extract",
                                             "browser.insights",  "message-reasoning", "unanswered",
                                             "calendar-subject-and-claim"};
  return v;
}

const std::vector<std::string>& OWNER_REASONS() {
  static const std::vector<std::string> v = {"owner_input", "owner_instruction", "owner_reopened_thread"};
  return v;
}

namespace {

const char* const ALLOWANCE_COUNT_FIELDS[] = {"spent", "by_purpose", "held", "deferred", "reused", "rejected"};

json allowance_blank(const std::string& day) {
  json r = json::object();
  r["day"] = day;
  for (const char* f : ALLOWANCE_COUNT_FIELDS) r[f] = json::object();
  r["at"] = nullptr;
  return r;
}

// The count object under key, replaced by an empty one when it is not an object.
json& allowance_counts(json& parent, const std::string& key) {
  // operator[] inserts null for a missing key, which the next line turns into an object.
  // ordered_json keeps members in a vector, so adding another key to parent can invalidate the
  // returned reference; finish with it first.
  json& v = parent[key];
  if (!v.is_object()) v = json::object();
  return v;
}

void allowance_add(json& counts, const std::string& name, std::int64_t n) {
  json& v = counts[name];
  // A missing count, or one that is not an integer, starts again from 0.
  const std::int64_t before = v.is_number_integer() ? v.get<std::int64_t>() : 0;
  v = before + n;
}

// Sorts the keys of every object (std::map order is byte order, which is
// code-point order for UTF-8).
nlohmann::json allowance_sorted(const json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = allowance_sorted(it.value());
    return out;
  }
  // Arrays keep their element order; only objects inside them are sorted.
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(allowance_sorted(item));
    return out;
  }
  return nlohmann::json(v);
}

std::string allowance_stored_text(const json& v) { return util::json_text(allowance_sorted(v), util::JsonForm::Readable); }

// The result refers either into cfg or to the static empty object, so cfg must outlive its use.
const json& allowance_processing(const json& cfg) {
  static const json empty = json::object();
  if (!cfg.is_object()) return empty;
  auto it = cfg.find("processing");
  if (it == cfg.end() || !it->is_object()) return empty;
  return *it;
}

bool allowance_whole(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// One read-change-upsert of today's receipt under the write lock.
template <class Change>
void allowance_write(store::Db& con, const util::Clock& clock, Change&& change, bool commit) {
  if (commit && con.in_transaction()) con.commit();
  // Read after the commit above, so it is false only when the caller's open transaction is being
  // joined. In that case a failure leaves the rollback to the caller.
  const bool own = !con.in_transaction();
  // The write lock is taken before the receipt is read. If two processes could read first, both
  // might see 5 and both store 6.
  if (own) con.begin_immediate();
  try {
    json r = receipt(con, clock);
    change(r);
    r["at"] = util::iso_utc(clock.now());
    store::kv_set(con, RECEIPT_KEY, allowance_stored_text(r));
    if (commit) con.commit();
  } catch (...) {
    // SQLite can end a transaction itself on some errors, hence the check that one is still open.
    if (own && con.in_transaction()) con.rollback();
    throw;
  }
}

int allowance_utc_hour(const util::Clock& clock) {
  const auto now = clock.now();
  // Flooring to days gives UTC midnight, so 14:05 yields 14 and the result stays within 0 to 23.
  const auto day = std::chrono::floor<std::chrono::days>(now);
  return static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(now - day).count());
}

}  // namespace

std::string utc_day(const util::Clock& clock) { return util::iso_utc(clock.now()).substr(0, 10); }

namespace {

std::int64_t allowance_reserve(const json& p) {
  auto it = p.find("useful_work_reserve_calls");
  if (it == p.end() || it->is_null()) return DEFAULT_RESERVE_CALLS;
  // Tested first because is_number_integer is also true for unsigned values, and one above
  // INT64_MAX read as int64 would turn negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw util::ValueError(RESERVE_ERROR);
    return static_cast<std::int64_t>(u);
  }
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) throw util::ValueError(RESERVE_ERROR);
  return it->get<std::int64_t>();
}

std::optional<int> allowance_release_hour(const json& p) {
  auto it = p.find("useful_work_reserve_release_hour_utc");
  // Absent and null differ here: absent means the default hour, null means the reserve is not
  // released by time at all.
  if (it == p.end()) return DEFAULT_RELEASE_HOUR;
  if (it->is_null()) return std::nullopt;
  if (!allowance_whole(*it)) throw config::ConfigError(RELEASE_HOUR_ERROR);
  if (it->is_number_unsigned()) {
    // Compared at full width before narrowing, so a huge value is refused instead of being cut
    // down to a valid-looking hour.
    if (it->get<std::uint64_t>() > 23) throw config::ConfigError(RELEASE_HOUR_ERROR);
    return static_cast<int>(it->get<std::uint64_t>());
  }
  const auto h = it->get<std::int64_t>();
  if (h < 0 || h > 23) throw config::ConfigError(RELEASE_HOUR_ERROR);
  return static_cast<int>(h);
}

}  // namespace

AllowanceSettings read_allowance_settings(const json& cfg) {
  const json& p = allowance_processing(cfg);
  AllowanceSettings out;
  // Each setting is wrapped separately, so a refused reserve leaves a valid release hour readable.
  // The stored error surfaces at get().
  out.reserve_calls = util::checked([&] { return allowance_reserve(p); });
  out.release_hour = util::checked([&] { return allowance_release_hour(p); });
  return out;
}

json receipt(store::Db& con, const util::Clock& clock) {
  const std::string day = utc_day(clock);
  json r = allowance_blank(day);
  const auto text = store::kv_get(con, RECEIPT_KEY);
  if (!text) return r;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  const json stored = json::parse(*text, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) return r;
  auto d = stored.find("day");
  if (d == stored.end() || !d->is_string() || d->get<std::string>() != day) return r;
  // Stored fields are laid over the blank, so missing ones stay as empty objects and extra ones
  // such as reserve_released_at survive the next rewrite.
  for (auto it = stored.begin(); it != stored.end(); ++it) r[it.key()] = it.value();
  return r;
}

std::string receipt_text(const json& receipt) { return allowance_stored_text(receipt); }

void hold(store::Db& con, const util::Clock& clock, const std::string& reason, bool commit) {
  allowance_write(con, clock, [&](json& r) { allowance_add(allowance_counts(r, "held"), reason, 1); }, commit);
}

void defer(store::Db& con, const util::Clock& clock, const std::string& reason, bool commit) {
  allowance_write(con, clock, [&](json& r) { allowance_add(allowance_counts(r, "deferred"), reason, 1); }, commit);
}

void reused(store::Db& con, const util::Clock& clock, const std::string& stage, bool commit) {
  allowance_write(con, clock, [&](json& r) { allowance_add(allowance_counts(r, "reused"), stage, 1); }, commit);
}

// Folding numbers puts rejections that differ only in their figures under one key: "got 12 at 4"
// and "got 1 at 90" both become "got N at N".
std::string rejection_code(std::string_view reason) {
  std::string out;
  bool in_digits = false;
  for (char c : reason) {
    if (c >= '0' && c <= '9') {
      if (!in_digits) out += 'N';
      in_digits = true;
    } else {
      out += c;
      in_digits = false;
    }
  }
  if (out.size() > 80) {
    out.resize(80);
    // Never cut inside a UTF-8 sequence.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    // The loop removed the continuation bytes; this removes the lead byte they followed. If byte
    // 80 was the second byte of a three-byte character, 78 bytes remain.
    if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
  }
  return out.empty() ? "unknown" : out;
}

void rejected(store::Db& con, const util::Clock& clock, const std::string& stage, const std::string& reason,
              bool commit) {
  const std::string code = rejection_code(reason);
  allowance_write(
      con, clock, [&](json& r) { allowance_add(allowance_counts(allowance_counts(r, "rejected"), stage), code, 1); },
      commit);
}

// max(id) over an empty table is NULL, which becomes 0, so a later spend counts from the first
// row.
std::int64_t mark(store::Db& con) { return con.scalar_int("SELECT max(id) FROM llm_calls").value_or(0); }

// Selection is by id, not by time: passing the same mark twice counts the same calls twice, and a
// block that crosses midnight goes wholly to the day on which spend runs.
std::int64_t spend(store::Db& con, const util::Clock& clock, const std::string& cls, std::int64_t since) {
  std::string sql = "SELECT purpose, count(*) AS n FROM llm_calls WHERE id > ? AND (";
  std::vector<store::Param> params{since};
  // The patterns sit inside parentheses because AND binds tighter than OR; otherwise the id bound
  // would apply to the first pattern alone.
  for (std::size_t i = 0; i < WORK_PURPOSES().size(); ++i) {
    sql += i ? " OR purpose LIKE ?" : "purpose LIKE ?";
    params.emplace_back(WORK_PURPOSES()[i]);
  }
  sql += ") GROUP BY purpose ORDER BY purpose";
  const auto rows = con.query(sql, params);
  std::int64_t total = 0;
  for (const auto& row : rows) total += row.get_int("n");
  if (total <= 0) return 0;
  allowance_write(
      con, clock,
      [&](json& r) {
        // Total and split change in one write, so for each class they grow by the same amount.
        allowance_add(allowance_counts(r, "spent"), cls, total);
        json& split = allowance_counts(allowance_counts(r, "by_purpose"), cls);
        for (const auto& row : rows) allowance_add(split, row.get_text("purpose"), row.get_int("n"));
      },
      true);
  return total;
}

// The order of checks decides which refused setting is raised: the reserve is read only on the
// managed route, the release hour only while some reserve is left.
std::optional<std::string> background_gate(store::Db& con, const json& cfg, const util::Clock& clock,
                                           bool useful_waiting) {
  if (!managed_limit::applies(inference::effective(cfg))) return std::nullopt;
  const AllowanceSettings set = read_allowance_settings(cfg);
  const std::int64_t reserve = set.reserve_calls.get();
  if (reserve <= 0) return std::nullopt;
  const json today = receipt(con, clock);
  // operator[] on a const object needs the key to exist; receipt guarantees it by starting from a
  // blank.
  const json spent = today["spent"].is_object() ? today["spent"] : json::object();
  const std::int64_t useful = spent.contains("useful") && spent["useful"].is_number_integer()
                                  ? spent["useful"].get<std::int64_t>()
                                  : 0;
  const std::int64_t left = std::max<std::int64_t>(0, reserve - useful);
  if (left == 0) return std::nullopt;
  const auto hour = set.release_hour.get();
  if (hour && allowance_utc_hour(clock) >= *hour) {
    if (!today.contains("reserve_released_at")) {
      allowance_write(
          con, clock,
          [&](json& r) {
            // Checked again under the write lock, since another process may have stamped the
            // release after the read above.
            if (!r.contains("reserve_released_at")) r["reserve_released_at"] = util::iso_utc(clock.now());
          },
          true);
    }
    return std::nullopt;
  }
  if (useful_waiting) return std::string(RESERVED_FOR_USEFUL_WORK);
  if (const auto capacity = managed_limit::observed_capacity(con, cfg, &clock)) {
    // With 30 of 40 reserved calls spent, left is 10; a capacity of 100 with 92 calls made has 8
    // remaining, so background work is held. An unknown capacity holds nothing.
    if (*capacity - managed_limit::calls_on(con, utc_day(clock)) <= left) return std::string(USEFUL_RESERVE_TAIL);
  }
  return std::nullopt;
}

void check_background_call(store::Db& con, const json& cfg, std::string_view purpose, const util::Clock* clock) {
  const auto& gated = BACKGROUND_INTAKE_PURPOSES();
  if (std::find(gated.begin(), gated.end(), purpose) == gated.end()) return;
  if (purpose == "calendar-subject-and-claim") {
    const bool marked = cfg.is_object() && cfg.contains("_background_enrichment") &&
                        cfg["_background_enrichment"].is_boolean() && cfg["_background_enrichment"].get<bool>();
    if (!marked) return;
  }
  if (!inference::remote(cfg)) return;
  const util::Clock& c = util::clock_or_system(clock);
  // Passing false for useful_waiting means only the tail reason can come back here.
  const auto reason = background_gate(con, cfg, c, false);
  if (!reason) return;
  // Both counts commit before the throw, so a rollback by the catcher cannot undo them. They also
  // commit whatever transaction the caller has open.
  hold(con, c, *reason);
  defer(con, c, "background:" + std::string(purpose));
  throw BackgroundDeferred(*reason);
}

std::string stable_key(const std::vector<std::string>& refs) {
  // The set sorts and removes duplicates, so the key depends on which refs are given, not on their
  // order or repetition.
  const std::set<std::string> distinct(refs.begin(), refs.end());
  json arr = json::array();
  for (const auto& r : distinct) arr.push_back(r);
  return util::sha256_hex(util::json_text(arr, util::JsonForm::Readable));
}

json stable_get(store::Db& con, const std::string& key) {
  const auto text = store::kv_get(con, std::string(STABLE_PREFIX) + key);
  if (!text) return json::object();
  json v = json::parse(*text, nullptr, false);
  // A miss, unreadable text and a stored empty object all look the same to the caller.
  if (v.is_discarded() || !v.is_object()) return json::object();
  return v;
}

void stable_put(store::Db& con, const std::string& key, const json& value) {
  // Stored before the trim, so the new entry is itself counted among those kept.
  store::kv_set(con, std::string(STABLE_PREFIX) + key, allowance_stored_text(value));
  // The prefix as a half-open key range: '/' follows '.'.
  con.exec(
      "DELETE FROM sys_kv WHERE key >= 'vesk.stable.' AND key < 'vesk.stable/' AND rowid NOT IN "
      "(SELECT rowid FROM sys_kv WHERE key >= 'vesk.stable.' AND key < 'vesk.stable/' ORDER BY rowid DESC LIMIT ?)",
      {STABLE_KEEP});
}

}  // namespace kavio::llm::allowance_order
