/*
 * Shows what changed in a day's plan since it was last reviewed, and stores the review. The day
 * arrives as JSON and is reduced to a snapshot of its blocks, while a digest of the agenda's own
 * rows serves as the revision. view() compares the snapshot with the receipt kept in sys_kv for
 * that date and hands out the revision; acknowledge() takes that revision back and writes a new
 * receipt only if the rows still give the same digest.
 */
#include "agenda/plan_review.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::agenda::plan_review {

// Free blocks are included here although snapshot() drops them, so a change to one alters the
// revision without appearing among the changes. The order by start and then id keeps the digest
// stable when two blocks start together.
std::optional<nlohmann::ordered_json> material(store::Db& con, std::int64_t agenda_id) {
  const auto agenda = con.query_one("SELECT id, local_date, status FROM agendas WHERE id = ?", {agenda_id});
  if (!agenda) return std::nullopt;
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  for (const auto& b : con.query("SELECT id, start_at, end_at, title, kind, status, reason, source_ref"
                                 " FROM agenda_blocks WHERE agenda_id = ? ORDER BY start_at, id",
                                 {agenda_id}))
    blocks.push_back({{"id", b.get_int("id")},
                      {"start_at", b.get_text("start_at")},
                      {"end_at", b.get_text("end_at")},
                      {"title", b.get_text("title")},
                      {"kind", b.get_text("kind")},
                      {"status", b.get_text("status")},
                      {"reason", b.get_text("reason")},
                      {"source_ref", b.get_text("source_ref")}});
  return nlohmann::ordered_json{{"id", agenda->get_int("id")},
                                {"local_date", agenda->get_text("local_date")},
                                {"status", agenda->get_text("status")},
                                {"blocks", blocks}};
}

// The digest covers the agenda's status as well as its blocks, so going from draft to accepted
// makes an earlier revision stale.
std::string revision(const nlohmann::ordered_json& material) {
  return util::sha256_hex(util::json_text(material, util::JsonForm::Canonical, util::NonAscii::Keep));
}

namespace {

using Json = nlohmann::ordered_json;

// The day's reviewable material: its agenda when that is a draft or accepted.
std::optional<Json> reviewable(store::Db& con, const Json& day) {
  const auto id = day.find("agenda_id");
  if (id == day.end() || !id->is_number_integer()) return std::nullopt;
  auto m = material(con, id->get<std::int64_t>());
  if (!m) return std::nullopt;
  const std::string status = (*m)["status"].get<std::string>();
  if (status != "draft" && status != "accepted") return std::nullopt;
  return m;
}

std::string date_of(const Json& day) {
  const auto d = day.find("date");
  return d != day.end() && d->is_string() ? d->get<std::string>() : std::string();
}

// The stored receipt of a date, when it reads as one.
std::optional<Json> stored_receipt(store::Db& con, const std::string& date) {
  const auto text = con.scalar_text("SELECT value FROM sys_kv WHERE key = ?", {std::string(PREFIX) + date});
  if (!text) return std::nullopt;
  // With exceptions turned off, text that doesn't parse gives a discarded value, which fails the
  // object test below. A damaged receipt is thus treated as no receipt, and view() can use its
  // blocks without further checks.
  Json r = Json::parse(*text, nullptr, false);
  if (!r.is_object() || !r.contains("blocks") || !r["blocks"].is_array()) return std::nullopt;
  for (const auto& b : r["blocks"])
    if (!b.is_object()) return std::nullopt;
  return r;
}

}  // namespace

// These are the names used in the day's JSON, such as `start`, not the column names that
// material() reads, such as `start_at`.
const std::vector<std::string>& FIELDS() {
  static const std::vector<std::string> f = {"id",      "title", "start", "end",   "start_min",
                                             "end_min", "kind",  "status", "reason"};
  return f;
}

// A missing field is written as null and the fields keep one order, so that two snapshots of an
// unchanged block compare equal. Without a block array the result is empty.
Json snapshot(const Json& day) {
  Json out = Json::array();
  const auto blocks = day.find("blocks");
  if (blocks == day.end() || !blocks->is_array()) return out;
  for (const auto& b : *blocks) {
    if (!b.is_object() || b.value("kind", Json()) == "free") continue;
    Json s = Json::object();
    for (const auto& f : FIELDS()) s[f] = b.contains(f) ? b[f] : Json();
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<Json> view(store::Db& con, const Json& day) {
  const auto m = reviewable(con, day);
  if (!m) return std::nullopt;
  const auto receipt = stored_receipt(con, date_of(day));
  const Json current = snapshot(day);
  std::set<std::string> unavailable;
  // For blocks whose source is marked unavailable, a difference is not reported as a change. They
  // can still show up as new or removed.
  if (const auto blocks = day.find("blocks"); blocks != day.end() && blocks->is_array())
    for (const auto& b : *blocks)
      if (b.is_object() && b.value("source_available", true) == false) unavailable.insert(b["id"].dump());
  // Named so that `old` can refer to it when there is no receipt; it has to outlive that
  // reference.
  const Json empty = Json::array();
  const Json& old = receipt ? (*receipt)["blocks"] : empty;
  auto find_old = [&](const Json& id) -> const Json* {
    for (const auto& o : old)
      if (o.contains("id") && o["id"] == id) return &o;
    return nullptr;
  };
  Json changes = Json::array();
  // Ids are kept as dumped JSON, so the number 7 and the text "7" stay distinct.
  std::set<std::string> shown;
  for (const auto& b : current) {
    shown.insert(b["id"].dump());
    const Json* before = find_old(b["id"]);
    if (!before) {
      // Without a receipt to compare with, every block would be new; anchors are left out of that
      // first list.
      if (!receipt && b["kind"] == "anchor") continue;
      changes.push_back({{"id", b["id"]}, {"kind", "new"}, {"before", nullptr}});
    } else if (*before != b && !unavailable.count(b["id"].dump())) {
      changes.push_back({{"id", b["id"]}, {"kind", "changed"}, {"before", *before}});
    }
  }
  // Old blocks whose id is no longer in the snapshot count as removed, which includes one that has
  // since turned into free time.
  for (const auto& o : old)
    if (!shown.count(o.value("id", Json()).dump()))
      changes.push_back({{"id", o.value("id", Json())}, {"kind", "removed"}, {"before", o}});
  Json out = Json::object();
  out["revision"] = revision(*m);
  out["has_baseline"] = receipt.has_value();
  out["reviewed_at"] = receipt && receipt->contains("at") ? (*receipt)["at"] : Json();
  out["changes"] = std::move(changes);
  return out;
}

// Recomputes the revision from the database and throws when it differs from `expected` or the
// agenda is no longer a draft or accepted. In those cases nothing is stored.
void acknowledge(store::Db& con, const Json& day, const std::string& expected, const util::Clock& clock) {
  const auto m = reviewable(con, day);
  if (!m || revision(*m) != expected) throw Refused(PLAN_CHANGED);
  Json receipt = Json::object();
  receipt["at"] = util::iso_utc(clock.now());
  receipt["revision"] = expected;
  receipt["blocks"] = snapshot(day);
  const std::string prefix = PREFIX;
  // Each date has one receipt; acknowledging it again overwrites the earlier one.
  con.exec("INSERT INTO sys_kv(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
           {prefix + date_of(day), util::json_text(receipt, util::JsonForm::Compact, util::NonAscii::Keep)});
  // A key range, not LIKE: the family is every key that starts with the prefix.
  std::string upper = prefix;
  // Raising the last character gives the first key past the family: a prefix ending in ':' would
  // get an upper bound ending in ';'.
  upper.back() = static_cast<char>(upper.back() + 1);
  // Keeps the KEPT_RECEIPTS highest keys, which means the latest dates when they are written year
  // first, not the most recently acknowledged ones.
  con.exec("DELETE FROM sys_kv WHERE key >= ? AND key < ? AND key NOT IN "
           "(SELECT key FROM sys_kv WHERE key >= ? AND key < ? ORDER BY key DESC LIMIT ?)",
           {prefix, upper, prefix, upper, static_cast<long long>(KEPT_RECEIPTS)});
}

}  // namespace kavio::agenda::plan_review
