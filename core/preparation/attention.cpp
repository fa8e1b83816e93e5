/*
 * Keeps the open "prepared.ready" gaps in step with the cases waiting for the owner, then hands
 * over to the general gaps lane. reconcile turns a waiting case into an item only if its saved
 * result still matches the present state, and the item's key decides whether a gap is opened,
 * refreshed, left closed or superseded. The reply test depends on callbacks installed through
 * set_reply_care and guarded by a mutex; the document test works from the stored draft. Stale gaps
 * are picked last, because the set of wanted keys must be complete first.
 */
#include "preparation/attention.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <typeinfo>

#include "gaps/gaps.hpp"
#include "intake/sources.hpp"
#include "preparation/basis.hpp"
#include "preparation/documents.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::preparation::attention {

using nlohmann::ordered_json;

namespace {

std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}
ReplyCare& pa_care() {
  static ReplyCare care;
  return care;
}

// Anything but an array gives an empty list, and non-string elements are dropped.
std::vector<std::string> pa_refs(const ordered_json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Returns the thrown object's dynamic class without its namespace, so std::runtime_error reads
// "runtime_error"; the what() text is left out. If demangling fails, the raw type name is used.
std::string pa_exception_class(const std::exception& e) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                               std::free);
  std::string name = status == 0 && plain ? plain.get() : typeid(e).name();
  const auto cut = name.rfind("::");
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

double pa_bar(const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("gaps") && cfg["gaps"].is_object()) {
    const auto& g = cfg["gaps"];
    if (g.contains("salience_bar") && g["salience_bar"].is_number()) return g["salience_bar"].get<double>();
  }
  return gaps::DEFAULT_SALIENCE_BAR;
}

// Only a real boolean counts: a string such as "no" leaves gaps enabled.
bool pa_enabled(const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("gaps") && cfg["gaps"].is_object()) {
    const auto& g = cfg["gaps"];
    if (g.contains("enabled") && g["enabled"].is_boolean()) return g["enabled"].get<bool>();
  }
  return true;
}

// Whole numbers only; a value like 2.5 is ignored and 7 applies.
int pa_fresh_days(const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("messages") && cfg["messages"].is_object()) {
    const auto& m = cfg["messages"];
    if (m.contains("fresh_days") && m["fresh_days"].is_number_integer()) return m["fresh_days"].get<int>();
  }
  return 7;
}

struct PaItem {
  std::string key;
  std::string line;
  std::vector<std::string> refs;   // the item's own references
};

// Gives an item only while the saved reply options still fit the conversation as context_now
// computes it; any doubt yields nullopt, and reconcile then closes the gap.
std::optional<PaItem> pa_reply_item(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                    const ordered_json& record) {
  const ordered_json& result = record["result"];
  if (!result.is_object() || !result.contains("reply") || !result["reply"].is_object()) return std::nullopt;
  const ordered_json& reply = result["reply"];
  // Once a selection is recorded the owner has already chosen, so nothing is left to announce.
  if (util::text_of(reply, "receipt") != "reply_options_saved" || reply.contains("selection")) return std::nullopt;
  ReplyCare care;
  {
    // Copied under the lock and called after it is released, so a callback may take its time or
    // call set_reply_care without deadlock.
    std::lock_guard lock(pa_mutex());
    care = pa_care();
  }
  if (care.may_work && !care.may_work(con, clock, record)) return std::nullopt;
  if (!care.context_now) return std::nullopt;
  const auto now = care.context_now(con, cfg, clock, record);
  if (!now) return std::nullopt;
  const std::string hash = util::text_of(reply, "basis_hash");
  const std::int64_t target =
      reply.contains("target_id") && reply["target_id"].is_number_integer() ? reply["target_id"].get<std::int64_t>() : 0;
  // Hash, target and references must all agree, the references in the same order too. An empty
  // saved hash never matches, even against an empty current one.
  if (hash.empty() || now->basis_hash != hash || now->target_message_id != target ||
      now->source_refs != pa_refs(reply["source_refs"]))
    return std::nullopt;
  // A historical message never gets a gap: both times must read as aware instants.
  const auto sent = util::parse_iso_instant(now->target_sent_at, false);
  const auto opened = util::parse_iso_instant(util::text_of(record, "created_at"), false);
  // Age is measured against the case's opening, not against now, so a waiting reply does not
  // expire by itself. With 7 days and a case opened on 10 March at 12:00, a message sent on 3
  // March at 12:00 passes and one from 11:59 does not.
  if (!sent || !opened || *sent < *opened - std::chrono::hours(24) * pa_fresh_days(cfg)) return std::nullopt;
  PaItem item;
  // Part of the basis hash is in the key, so a reply prepared on a new basis gets a new gap even
  // if the gap for the old basis was closed.
  item.key = std::string(READY_KIND) + ":" + std::to_string(record["id"].get<std::int64_t>()) + ":" + hash.substr(0, 16);
  item.line = reply_line(util::text_of(reply, "channel"));
  item.refs = now->source_refs;
  return item;
}

// Judges the draft row as it stands now, not the saved result: it must still have disposition
// 'draft', pass document_problem and rest on a current basis.
std::optional<PaItem> pa_document_item(store::Db& con, const util::Clock& clock, const ordered_json& record) {
  const ordered_json& result = record["result"];
  if (util::text_of(result, "receipt") != "artifact_saved" || !result.contains("draft_id") ||
      !result["draft_id"].is_number_integer())
    return std::nullopt;
  const std::int64_t draft_id = result["draft_id"].get<std::int64_t>();
  auto draft = con.query_one("SELECT * FROM prepared_drafts WHERE id = ? AND disposition = 'draft'", {draft_id});
  if (!draft) return std::nullopt;
  if (document_problem(draft->get_text("kind"), draft->get_text("title"), draft->get_text("body")))
    return std::nullopt;
  if (!basis_current(con, *draft, clock)) return std::nullopt;
  PaItem item;
  // Keyed by draft id, so a changed body keeps its gap while a new draft for the same case gets
  // another.
  item.key = std::string(READY_KIND) + ":" + std::to_string(record["id"].get<std::int64_t>()) + ":draft-" +
             std::to_string(draft_id);
  item.line = DOCUMENT_LINE;
  item.refs = {"prepared_drafts:" + std::to_string(draft_id)};
  return item;
}

}  // namespace

// Replaces both callbacks together under the lock, so a reader never sees one old and one new.
void set_reply_care(ReplyCare care) {
  std::lock_guard lock(pa_mutex());
  pa_care() = std::move(care);
}
KAVIO_SEAM("preparation.attention.reply_care.may_work", pa_care().may_work);
KAVIO_SEAM("preparation.attention.reply_care.context_now", pa_care().context_now);

// An empty or unknown channel falls back to the generic line, so label() is asked only about
// sources that by_id finds.
std::string reply_line(const std::string& channel) {
  if (channel == "mail") return MAIL_LINE;
  if (!channel.empty() && intake::sources::by_id(channel))
    return "A " + intake::sources::label(channel) + " reply is ready for you to check.";
  return REPLY_LINE;
}

int reconcile(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const double bar = pa_bar(cfg);
  // Collected before the loop, since the loop writes to responsibilities and commits along the
  // way.
  std::vector<ordered_json> cases;
  for (const auto& r : con.query("SELECT * FROM responsibilities WHERE state = 'waiting_owner' AND action_id IS NULL"
                                 " AND operation IN ('reply', 'prepare') ORDER BY id"))
    cases.push_back(responsibility::as_dict(r));
  // Keys of the items ready in this pass; an open ready gap whose key is missing here is closed at
  // the end.
  std::set<std::string> wanted;
  for (const auto& record : cases) {
    const std::int64_t id = record["id"].get<std::int64_t>();
    const auto item = record["operation"] == "reply" ? pa_reply_item(con, cfg, clock, record)
                                                     : pa_document_item(con, clock, record);
    if (!item) continue;
    if (record.contains("gap_id") && record["gap_id"].is_number_integer()) {
      auto other = con.query_one("SELECT kind FROM gaps WHERE id = ? AND closed_at IS NULL",
                                 {record["gap_id"].get<std::int64_t>()});
      // Skipping before the insert below also means that an open ready gap for this item becomes
      // stale and is closed.
      if (other && other->get_text("kind") != READY_KIND) continue;   // another producer tells this matter
    }
    // Recorded before the closed-key test, so the returned count includes ready items whose gap
    // was closed earlier and is not reopened.
    wanted.insert(item->key);
    if (con.scalar_int("SELECT id FROM gaps WHERE kind = ? AND key = ? AND closed_at IS NOT NULL",
                       {std::string(READY_KIND), item->key}))
      continue;   // a closed key stays closed
    gaps::Wanted w;
    w.title = item->line;
    w.salience = READY_SALIENCE;
    w.domain = "prepared";
    w.cause = "responsibility:" + std::to_string(id);
    w.evidence.push_back(w.cause);
    for (const auto& ref : pa_refs(record["goal_refs"])) w.evidence.push_back(ref);
    for (const auto& ref : item->refs) w.evidence.push_back(ref);
    const std::int64_t gap = gaps::open_or_refresh(con, clock, READY_KIND, item->key, w, bar);
    // The link is written only when it differs, which spares a write and commit on passes where
    // nothing changed.
    const bool linked = record.contains("gap_id") && record["gap_id"].is_number_integer() &&
                        record["gap_id"].get<std::int64_t>() == gap;
    if (!linked) {
      // The state condition keeps a case that has moved on since it was read from being linked.
      con.exec("UPDATE responsibilities SET gap_id = ? WHERE id = ? AND state = 'waiting_owner'", {gap, id});
      con.commit();
    }
  }
  std::vector<std::int64_t> stale;
  // When a reply's basis changes, the loop above has already opened the new key's gap and moved
  // the link to it, so here only the old key is left to close.
  for (const auto& r : con.query("SELECT id, key FROM gaps WHERE kind = ? AND closed_at IS NULL ORDER BY id",
                                 {std::string(READY_KIND)}))
    if (!wanted.count(r.get_text("key"))) stale.push_back(r.get_int("id"));
  if (!stale.empty()) {
    // Never resolved: a linked gap closed as resolved would mark its case done.
    gaps::resolve_ids(con, clock, stale, "superseded");
    con.commit();
  }
  return static_cast<int>(wanted.size());
}

// A failed reconcile does not stop the general lane. With gaps disabled reconcile is skipped, so
// ready gaps are neither opened nor closed.
int run_lane(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push) {
  if (pa_enabled(cfg)) {
    try {
      reconcile(con, cfg, clock);
    } catch (const std::exception& e) {
      // Clears a half-finished write so the gaps lane does not commit it as its own; links
      // committed earlier in the pass remain.
      if (con.in_transaction()) con.rollback();
      std::cerr << "quendo: prepared attention failed: " << pa_exception_class(e) << std::endl;
    }
  }
  return gaps::run_lane(con, cfg, clock, push);
}

}  // namespace kavio::preparation::attention
