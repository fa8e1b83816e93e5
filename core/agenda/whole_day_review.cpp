/*
 * Walks the references behind a block through the graph nodes they reach and returns a version
 * string for each node reference it opens, or nothing at all as soon as one node fails a check. An
 * opened node adds its own evidence and source_ref to the walk, while references of other kinds
 * are passed over. The permission check is a callback kept in one process-wide slot under a mutex;
 * it must be installed, or passed in by the caller, before a node with a thread home can pass.
 */
#include "agenda/whole_day_review.hpp"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "store/db.hpp"

namespace kavio::agenda::whole_day_review {

namespace {

std::mutex g_mu;
RefsAllowed g_refs_allowed;

// At most 18 digits always fit a 64-bit integer, so std::stoll cannot overflow. "12" gives 12,
// while "" and "-3" give none.
std::optional<std::int64_t> ascii_id(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(text);
}

// A validity bound: none when absent, nullopt-of-optional when unreadable.
bool bound(const store::Row& r, const char* col, std::optional<util::Instant>& out) {
  const auto t = r.opt_text(col);
  // An empty text counts as absent and leaves the node unbounded on that side.
  if (!t || t->empty()) return true;
  out = util::parse_iso_instant(*t, true);
  return out.has_value();
}

}  // namespace

void set_refs_allowed(RefsAllowed fn) {
  std::lock_guard lock(g_mu);
  g_refs_allowed = std::move(fn);
}

std::optional<std::vector<std::string>> _evidence_versions(store::Db& con, const std::vector<std::string>& refs,
                                                           const util::Clock& clock, const RefsAllowed* refs_allowed) {
  RefsAllowed installed;
  if (!refs_allowed) {
    // Copied under the lock but called after its release, so a check that itself calls
    // set_refs_allowed does not deadlock.
    std::lock_guard lock(g_mu);
    installed = g_refs_allowed;
    refs_allowed = &installed;
  }
  const util::Instant now = clock.now();
  const bool homes = con.has_table("thread_homes");
  std::vector<std::string> stack(refs.begin(), refs.end());
  std::set<std::string> seen;
  std::vector<std::string> versions;
  while (!stack.empty()) {
    const std::string ref = stack.back();
    stack.pop_back();
    // Also ends cycles, where nodes cite each other.
    if (!seen.insert(ref).second) continue;
    // Passed-over kinds count too; the 65th distinct reference ends the walk.
    if (seen.size() > MAX_EVIDENCE_REFS) return std::nullopt;
    if (ref.rfind("graph_change:", 0) == 0) {
      const std::string rest = ref.substr(13);
      // "graph_change:12@x" becomes "graph_node:12"; without an '@' the whole rest is taken.
      stack.push_back("graph_node:" + rest.substr(0, rest.find('@')));
      continue;
    }
    const auto colon = ref.find(':');
    if (colon == std::string::npos) continue;
    const std::string kind = ref.substr(0, colon);
    if (kind != "graph_node" && kind != "graph_nodes") continue;
    const auto id = ascii_id(ref.substr(colon + 1));
    if (!id) continue;
    const auto node = con.query_one(
        "SELECT id, props, evidence, valid_from, valid_until, status, updated_at FROM graph_nodes WHERE id = ?", {*id});
    if (!node || node->get_text("status") != "active") return std::nullopt;
    std::optional<util::Instant> from, until;
    if (!bound(*node, "valid_from", from) || !bound(*node, "valid_until", until)) return std::nullopt;
    // The start is inclusive and the end exclusive.
    if ((from && now < *from) || (until && now >= *until)) return std::nullopt;
    if (homes) {
      if (const auto home = con.query_one("SELECT * FROM thread_homes WHERE node_id = ?", {*id})) {
        const store::Value* w = home->find("watch_only");
        const auto* wi = w ? std::get_if<std::int64_t>(w) : nullptr;
        if (wi && *wi != 0) return std::nullopt;
        const std::optional<std::string> module = home->has("module") ? home->opt_text("module") : std::nullopt;
        if (!*refs_allowed || !(*refs_allowed)(con, {ref}, module)) return std::nullopt;
      }
    }
    // Malformed JSON does not throw here; it is no array and adds nothing.
    const auto evidence = nlohmann::ordered_json::parse(node->get_text("evidence"), nullptr, false);
    if (evidence.is_array())
      for (const auto& e : evidence)
        if (e.is_string()) stack.push_back(e.get<std::string>());
    const auto props = nlohmann::ordered_json::parse(node->get_text("props"), nullptr, false);
    if (props.is_object() && props.contains("source_ref") && props["source_ref"].is_string())
      stack.push_back(props["source_ref"].get<std::string>());
    versions.push_back("graph_node:" + std::to_string(*id) + "@" + node->get_text("updated_at"));
  }
  return versions;
}

}  // namespace kavio::agenda::whole_day_review
