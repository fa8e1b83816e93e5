/*
 * Decides whether the references a plan block cites may be used, by following each one through the
 * database until it rests on something permitted. block_refs flattens a block into a list of
 * references, planner_refs_allowed runs a list through one Gate, and block_allowed joins the two.
 * Inside the Gate, one() and nested() call each other depth first, so a row that leans on further
 * citations passes only if those pass too. The visit count and cached answers are shared by the
 * whole call, while the path holds just the current chain.
 */
#include "chat/plan/plan_gate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

#include "chat/verify/grants.hpp"
#include "intake/sources.hpp"
#include "store/db.hpp"

namespace kavio::chat::plan_gate {

using nlohmann::ordered_json;

namespace {

// Source refs the planner writes for its own reasoning; they cite nothing stored.
constexpr std::array<const char*, 6> OWN_KINDS = {"baseline:", "guess:", "owner:", "action:", "deduced:", "travel:"};

// Accepts plain digits only, so "007" gives 7 while "0", "-5" and "" give nothing. The 18 digit
// cap keeps the value below 10^18, which fits an int64, so the from_chars result needs no overflow
// check.
std::optional<std::int64_t> positive(const std::string& ident) {
  if (ident.empty() || ident.size() > 18 || !std::all_of(ident.begin(), ident.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t n = 0;
  std::from_chars(ident.data(), ident.data() + ident.size(), n);
  if (n < 1) return std::nullopt;
  return n;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An absent column, a NULL and a value that is not text all come back as nullopt, so callers
// cannot tell them apart.
std::optional<std::string> text_col(const store::Row& row, const char* name) {
  if (!row.has(name)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&row[name])) return *s;
  return std::nullopt;
}

// Not the store's integer reads: exactly 1, 1.0, "1" or "true" is set, anything else is not.
bool flag_col(const store::Row& row, const char* name) {
  if (!row.has(name)) return false;
  const auto& v = row[name];
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == 1;
  if (const auto* d = std::get_if<double>(&v)) return *d == 1.0;
  if (const auto* s = std::get_if<std::string>(&v)) return *s == "1" || *s == "true";
  return false;
}

// A newly declared source becomes a citable kind with no change here, though one() still asks
// permitted() about it.
bool is_message_source(const std::string& kind) {
  for (const auto& s : intake::sources::declared())
    if (s.id == kind) return true;
  return false;
}

// How a row-backed citation finds its row and its nested evidence.
struct RowKind {
  // Looked up before sql runs, so a database without this table refuses the citation instead of
  // running the query.
  const char* table;
  const char* sql;                 // one parameter: the ident
  bool numeric;                    // the ident is a positive id
  const char* evidence;            // the column of nested evidence
  const char* confirmed;           // the owner's confirmation, or null
  const char* source_ref;          // a further citation, or null
  bool empty_passes;               // empty nested evidence grounds the row
};

// The entries are static, so the returned pointer stays valid. Each column named in an entry must
// also be in its SELECT, because row_backed treats an absent column as holding nothing.
const RowKind* row_kind(const std::string& kind) {
  static const RowKind GOAL{"goals", "SELECT evidence, user_confirmed FROM goals WHERE id = ?", true, "evidence",
                            "user_confirmed", nullptr, false};
  static const RowKind STATE{"state_estimates",
                             "SELECT evidence_refs, user_confirmed FROM state_estimates WHERE state_key = ?", false,
                             "evidence_refs", "user_confirmed", nullptr, false};
  static const RowKind LESSON{"behavior_changes", "SELECT evidence, source_ref FROM behavior_changes WHERE id = ?", true,
                              "evidence", nullptr, "source_ref", false};
  static const RowKind LEDGER{"unresolved", "SELECT source_refs FROM unresolved WHERE id = ?", true, "source_refs",
                              nullptr, nullptr, true};
  static const RowKind RESPONSIBILITY{"responsibilities", "SELECT evidence FROM responsibilities WHERE id = ?", true,
                                      "evidence", nullptr, nullptr, false};
  static const RowKind INSIGHT{"browser_insights", "SELECT evidence FROM browser_insights WHERE id = ?", true,
                               "evidence", nullptr, nullptr, false};
  if (kind == "goal" || kind == "goals") return &GOAL;
  if (kind == "state_estimate") return &STATE;
  if (kind == "lesson") return &LESSON;
  if (kind == "ledger") return &LEDGER;
  if (kind == "responsibility") return &RESPONSIBILITY;
  if (kind == "browser_insights") return &INSIGHT;
  return nullptr;
}

// One call of the gate: the path of citations met, the visit count and the
// permission answers live exactly as long as the call.
class Gate {
 public:
  Gate(store::Db& con, const util::Clock& clock) : con_(con), clock_(clock) {}

  // An empty list passes, so callers for which "cites nothing" should mean refusal must test for
  // that before coming here.
  bool all(const ordered_json& refs, std::vector<std::string>& path) {
    for (const auto& ref : refs)
      if (!one(ref, path)) return false;
    return true;
  }

  bool one(const ordered_json& value, std::vector<std::string>& path) {
    if (!value.is_string()) return false;
    const std::string& ref = value.get_ref<const std::string&>();
    // The path is the chain being followed, so meeting a reference again on it is a loop: lesson:4
    // citing ledger:9 citing lesson:4 fails at the third step. The comparison is on exact text.
    // The same reference in two separate branches is not a loop.
    if (path.size() >= MAX_PATH || std::find(path.begin(), path.end(), ref) != path.end()) return false;
    // The path limit bounds depth; this bounds total work across all branches, and it is never
    // reset during the Gate's life.
    if (++visits_ > MAX_VISITS) return false;
    // A direct grant on the reference ends the descent here, before any row is read or nested
    // evidence examined.
    if (chat_allows(ref)) return true;
    if (ref == "config:baseline.wake_time" || ref == "config:baseline.work_days") return true;
    if (ref == "custody_signal") return permitted("calendar");
    if (ref.rfind("situation.", 0) == 0)
      return permitted("phone") && permitted("screen") && permitted("browser") && permitted("calendar");
    // Splits at the first colon only, so an ident may contain more: "memory:a:b" has kind "memory"
    // and ident "a:b".
    const auto colon = ref.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = ref.substr(0, colon), ident = ref.substr(colon + 1);

    if (kind == "reasoning" || kind == "intake_reasoning") {
      const auto n = positive(ident);
      if (!n || !table("intake_reasoning")) return false;
      auto r = con_.query_one("SELECT source, source_ref FROM intake_reasoning WHERE id = ?", {*n});
      if (!r) return false;
      const auto source = text_col(*r, "source"), source_ref = text_col(*r, "source_ref");
      // Both halves must hold: the recorded source has to be permitted, and the reference behind
      // it is then followed as nested evidence.
      if (!source || !permitted(*source) || !source_ref || source_ref->empty()) return false;
      return nested(ref, ordered_json::array({*source_ref}), path);
    }
    if (kind == "memory") {
      // An all-digit ident is a row id, not a key. It can pass only through the direct grant check
      // above, which is also how the loop below asks about each row.
      if (ident.empty() || all_digits(ident) || !table("memory_items")) return false;
      bool any = false;
      // Several active rows may share a key, and each must be allowed: rows 5 and 8 are asked as
      // memory:5 and memory:8. With no active row, any stays false and the key is refused.
      for (const auto& r : con_.query("SELECT id FROM memory_items WHERE key = ? AND status = 'active' ORDER BY id", {ident})) {
        any = true;
        if (!chat_allows("memory:" + std::to_string(r.get_int("id")))) return false;
      }
      return any;
    }
    // An extra condition ahead of the row lookup: the row's own evidence must still pass in
    // row_backed.
    if (kind == "browser_insights" && !permitted("browser")) return false;
    if (const RowKind* rk = row_kind(kind)) return row_backed(ref, kind, ident, *rk, path);
    if (kind == "observation") {
      const auto n = positive(ident);
      if (!n || !table("agenda_observations")) return false;
      auto r = con_.query_one("SELECT source FROM agenda_observations WHERE id = ?", {*n});
      if (!r) return false;
      const std::string source = text_col(*r, "source").value_or("");
      return source == "chat" || source == "user" || source == "owner" || (!source.empty() && permitted(source));
    }
    if (kind == "agenda") return agenda(ident);
    if (kind == "agenda_block") return agenda_block(ref, ident, path);
    if (kind == "evening_load" || kind == "calendar_density") return !ident.empty() && permitted("calendar");
    if (kind == "promise_pressure") return !ident.empty();
    if (kind == "browser_visits") return !ident.empty() && permitted("browser");
    if (kind == "corpus" || kind == "browser" || kind == "calendar" || is_message_source(kind))
      return !ident.empty() && permitted(kind);
    if (kind == "phone") return permitted("phone");
    if (kind == "sensor") {
      if (ident.empty()) return false;
      // Two sensor names map to the source they belong to; any other ident is used as the source
      // name itself, so sensor:screen_active asks about "screen" and sensor:phone about "phone".
      return permitted(ident == "browsing_active" ? "browser" : ident == "screen_active" ? "screen" : ident);
    }
    return false;
  }

 private:
  bool chat_allows(const std::string& ref) {
    return grants::refs_allowed(grants::ordinary_view(con_), std::vector<std::string>{ref}, std::nullopt, &clock_);
  }

  // Refusals are remembered as well as approvals, so one call gives a source the same answer
  // throughout, even if grants change meanwhile.
  bool permitted(const std::string& source) {
    auto it = permitted_.find(source);
    if (it != permitted_.end()) return it->second;
    const bool ok = grants::source_permitted(grants::ordinary_view(con_), source);
    permitted_.emplace(source, ok);
    return ok;
  }

  bool table(const char* name) {
    auto it = tables_.find(name);
    if (it != tables_.end()) return it->second;
    const bool ok = con_.has_table(name);
    tables_.emplace(name, ok);
    return ok;
  }

  // The row must exist and its nested evidence read as a list; a confirmed
  // row drops the entries that only restate the owner's confirmation.
  bool row_backed(const std::string& ref, const std::string& kind, const std::string& ident, const RowKind& rk,
                  std::vector<std::string>& path) {
    std::optional<store::Row> r;
    if (!table(rk.table)) return false;
    if (rk.numeric) {
      const auto n = positive(ident);
      if (!n) return false;
      r = con_.query_one(rk.sql, {*n});
    } else {
      if (ident.empty()) return false;
      r = con_.query_one(rk.sql, {ident});
    }
    if (!r) return false;
    ordered_json refs = ordered_json::array();
    // A NULL leaves the list empty, to be judged further down. A value that is present but is not
    // text holding a JSON array refuses the row.
    if (r->has(rk.evidence) && !r->is_null(rk.evidence)) {
      const auto text = text_col(*r, rk.evidence);
      if (!text) return false;
      // With exceptions turned off, malformed JSON yields a discarded value, which the array test
      // below rejects.
      refs = ordered_json::parse(*text, nullptr, false);
      if (!refs.is_array()) return false;
    }
    if (rk.source_ref)
      if (auto s = text_col(*r, rk.source_ref); s && !s->empty()) refs.push_back(*s);
    const bool confirmed = rk.confirmed && flag_col(*r, rk.confirmed);
    if (confirmed) {
      // Without this a confirmed row citing itself would fail the loop check, since nested() puts
      // ref on the path. Confirmed goal:7 with ["owner_input", "goals:7", "observation:2"] keeps
      // only observation:2.
      const std::array<std::string, 4> restated = {"direct_owner_input", "owner_input", ref, "goals:" + ident};
      ordered_json kept = ordered_json::array();
      // Entries that are not strings are kept on purpose, so that one() refuses the row because of
      // them.
      for (auto& e : refs)
        if (!e.is_string() || std::find(restated.begin(), restated.end(), e.get_ref<const std::string&>()) == restated.end())
          kept.push_back(std::move(e));
      refs = std::move(kept);
    }
    // Must come before nested(), which would pass an empty list. With nothing left to follow, a
    // confirmed row or a ledger entry stands and other rows fail.
    if (refs.empty()) return confirmed || kind == "ledger";
    return nested(ref, refs, path);
  }

  // A plan is cited for what the owner put into it himself: the agenda
  // stands when it holds an intention of his.
  bool agenda(const std::string& ident) {
    const auto n = positive(ident);
    if (!n || !table("agendas") || !table("agenda_blocks")) return false;
    return con_
        .scalar_int("SELECT 1 FROM agenda_blocks WHERE agenda_id = ? AND kind = 'intention' LIMIT 1", {*n})
        .has_value();
  }

  // The owner's own intention stands by itself; any other block stands on
  // what it cites in turn, and a block citing nothing grounds nothing.
  bool agenda_block(const std::string& ref, const std::string& ident, std::vector<std::string>& path) {
    const auto n = positive(ident);
    if (!n || !table("agenda_blocks")) return false;
    const auto row = con_.query_one("SELECT kind, evidence_json, source_ref FROM agenda_blocks WHERE id = ?", {*n});
    if (!row) return false;
    if (text_col(*row, "kind") == std::optional<std::string>("intention")) return true;
    ordered_json block = ordered_json::object();
    // A NULL column becomes JSON null, which block_refs reads as no evidence; text is handed over
    // as a string for it to parse.
    block["evidence_json"] = row->is_null("evidence_json") ? ordered_json() : ordered_json(text_col(*row, "evidence_json").value_or(""));
    block["source_ref"] = text_col(*row, "source_ref").value_or("");
    const auto refs = block_refs(block);
    if (!refs || refs->empty()) return false;
    return nested(ref, ordered_json(*refs), path);
  }

  // The pop also runs after a failure, so the path is back to its earlier state for the next
  // sibling.
  bool nested(const std::string& ref, const ordered_json& refs, std::vector<std::string>& path) {
    path.push_back(ref);
    const bool ok = all(refs, path);
    path.pop_back();
    return ok;
  }

  store::Db& con_;
  const util::Clock& clock_;
  int visits_ = 0;
  std::unordered_map<std::string, bool> permitted_;
  std::unordered_map<std::string, bool> tables_;
};

}  // namespace

// nullopt means the block is malformed, while an empty list means it cites nothing; callers treat
// the two differently. Order is kept and repeats are dropped, so evidence ["goal:3", {"source":
// "goal:3"}] yields one entry.
std::optional<std::vector<std::string>> block_refs(const ordered_json& block) {
  if (!block.is_object()) return std::nullopt;
  ordered_json evidence = ordered_json::array();
  if (auto it = block.find("evidence_json"); it != block.end() && !it->is_null()) {
    // Evidence may arrive as JSON text, as from a database row, or as an already parsed array.
    if (it->is_string()) evidence = ordered_json::parse(it->get_ref<const std::string&>(), nullptr, false);
    else evidence = *it;
  }
  if (!evidence.is_array()) return std::nullopt;
  std::vector<std::string> out;
  auto add = [&](const std::string& ref) {
    if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
  };
  for (const auto& entry : evidence) {
    const ordered_json* e = &entry;
    if (entry.is_object()) {
      // One unexpected key rejects the whole block rather than just this entry.
      for (auto it = entry.begin(); it != entry.end(); ++it)
        if (it.key() != "param" && it.key() != "value" && it.key() != "source") return std::nullopt;
      auto s = entry.find("source");
      if (s == entry.end()) return std::nullopt;
      e = &*s;
    }
    if (!e->is_string()) return std::nullopt;
    add(e->get<std::string>());
  }
  if (auto it = block.find("source_ref"); it != block.end() && it->is_string()) {
    const std::string& ref = it->get_ref<const std::string&>();
    // The prefixes are excused only in source_ref. The same text inside evidence_json is kept and
    // judged like any citation.
    const bool own = std::any_of(OWN_KINDS.begin(), OWN_KINDS.end(), [&](const char* p) { return ref.rfind(p, 0) == 0; });
    if (!ref.empty() && !own) add(ref);
  }
  return out;
}

// References in seen start the path, so citing one again is refused and they use up path length.
// The path is a copy, leaving the caller's list untouched. One Gate serves the whole list, so all
// refs draw on the same visit allowance.
bool planner_refs_allowed(store::Db& con, const std::vector<std::string>& refs, const std::vector<std::string>* seen,
                           const util::Clock* clock) {
  Gate gate(con, util::clock_or_system(clock));
  std::vector<std::string> path = seen ? *seen : std::vector<std::string>{};
  for (const auto& ref : refs)
    if (!gate.one(ordered_json(ref), path)) return false;
  return true;
}

// A block that cites nothing is allowed here, unlike a stored block cited through agenda_block,
// which then grounds nothing.
bool block_allowed(store::Db& con, const ordered_json& block, const util::Clock* clock) {
  const auto refs = block_refs(block);
  if (!refs) return false;
  return refs->empty() || planner_refs_allowed(con, *refs, nullptr, clock);
}

}  // namespace kavio::chat::plan_gate
