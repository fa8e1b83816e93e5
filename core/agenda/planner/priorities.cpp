/*
 * Turns clusters of open threads into unconfirmed goal rows, and ranks the owner's pile of matters
 * by the confirmed goals they link to. In the first half, derive computes proposals from threads,
 * refresh compares them with the stored rows and inserts, updates or expires, and proposed reads
 * the standing ones back, checking permission again. The two sides meet on the area name, stored
 * as a "priority:" link in theme_links. In the second half, metadata fills one map in a fixed
 * order, because documents and questions copy entries made earlier for cases and decisions.
 */
#include "agenda/planner/priorities.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "agenda/planner/day_planner_material.hpp"
#include "graph/knowledge.hpp"
#include "modules/catalog.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::agenda::priorities {

namespace {

// Parsing runs with exceptions off, so bad text gives a discarded value, which is no array.
// Missing, unreadable and non-array text therefore all become an empty list.
Json json_list(const std::optional<std::string>& text) {
  if (!text) return Json::array();
  Json v = Json::parse(*text, nullptr, false);
  return v.is_array() ? v : Json::array();
}

// Accepts an integer or a floating value, since a confidence may be stored as either; null or text
// reads as 0.
double number_of(const store::Row& r, const char* col) {
  const auto& v = r[col];
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return 0;
}

// Only an exact 1 confirms, matching the `user_confirmed = 1` tests in the queries; null, text or
// 2 does not.
bool confirmed(const store::Row& r) {
  const auto& v = r["user_confirmed"];
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i == 1;
  if (auto* d = std::get_if<double>(&v)) return *d == 1;
  return false;
}

// Two decimals, halves to even.
double round2(double v) { return std::nearbyint(v * 100.0) / 100.0; }

// The area a stored row proposes: what follows "priority:" in its first
// such link; empty when the row is no proposal.
std::string proposal_area(const std::optional<std::string>& theme_links) {
  // For ["priority:work", "owner_fact:work.domain"] this gives "work". A bare "priority:" gives an
  // empty area, which callers take as no proposal.
  for (const auto& link : json_list(theme_links))
    if (link.is_string() && link.get<std::string>().rfind(LINK_PREFIX, 0) == 0)
      return link.get<std::string>().substr(std::char_traits<char>::length(LINK_PREFIX));
  return "";
}

// Evidence and links stay as raw JSON text here; refresh parses them when it compares.
struct Stored {
  std::int64_t id = 0;
  std::string title, status;
  double confidence = 0;
  std::optional<std::string> evidence, theme_links;
  bool confirmed = false;
};

// Stored proposals by area; the row read last stands for its area.
std::map<std::string, Stored> stored_proposals(store::Db& con) {
  std::map<std::string, Stored> out;
  if (!con.has_table("goals")) return out;
  // The text search only narrows the rows; proposal_area then confirms that the link is a string
  // element of the list. The id order decides duplicates: with rows 4 and 9 both linked to work, 9
  // is kept.
  for (const auto& r : con.query("SELECT id, title, status, confidence, evidence, theme_links, user_confirmed FROM goals "
                                 "WHERE instr(theme_links, '\"priority:') > 0 ORDER BY id")) {
    const std::string area = proposal_area(r.opt_text("theme_links"));
    if (area.empty()) continue;
    out[area] = Stored{r.opt_int("id").value_or(0), r.opt_text("title").value_or(""), r.opt_text("status").value_or(""),
                       number_of(r, "confidence"), r.opt_text("evidence"), r.opt_text("theme_links"), confirmed(r)};
  }
  return out;
}

// Without a check installed, every ref is refused.
bool allowed(store::Db& con, const std::vector<std::string>& refs) {
  const auto& check = day_planner::material_seams().proactive_refs_allowed;
  return check && check(con, refs);
}

// Missing or unreadable values, null, false and an empty array or object do not count. A number
// counts even when it is 0.
bool standing_fact(store::Db& con, const std::string& key) {
  if (!con.has_table("owner_facts")) return false;
  auto text = con.scalar_text("SELECT value FROM owner_facts WHERE key = ?", {key});
  if (!text) return false;
  const Json v = Json::parse(*text, nullptr, false);
  if (v.is_discarded() || v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Deletes the change-feed rows of the goal's node: a proposal is the
// assistant's own arithmetic, no news for the consequence engine.
void settle(store::Db& con, std::int64_t goal_id) {
  // Must run after the goal is written, or the rows that write adds would remain. It removes all
  // the node's pending changes, not just those of the last write.
  con.exec("DELETE FROM graph_changes WHERE node_id IN (SELECT id FROM graph_nodes WHERE type = 'goal' AND node_key = ?)",
           {"goal:" + std::to_string(goal_id)});
}

// The key may be a number or text: 42, "42" and "goal:42" all give 42. Text without a number after
// its last colon makes stoll throw.
std::int64_t id_of(const graph::RecordKey& key) {
  if (auto* i = std::get_if<std::int64_t>(&key)) return *i;
  const std::string& text = std::get<std::string>(key);
  const auto colon = text.rfind(':');
  return std::stoll(colon == std::string::npos ? text : text.substr(colon + 1));
}

// The area link goes first because proposal_area reads the first match. Signals follow in
// SCAN_SIGNALS order, so unchanged facts give an equal list and refresh sees no difference.
Json theme_links_of(const Proposal& p) {
  Json links = Json::array({std::string(LINK_PREFIX) + p.area});
  for (const auto& s : p.signals) links.push_back("owner_fact:" + s);
  return links;
}

}  // namespace

const std::set<std::string>& PRIVATE_AREAS() {
  static const std::set<std::string> areas{"health", "medical", "recovery"};
  return areas;
}

int importance_weight(const std::string& importance) {
  if (importance == "urgent") return 4;
  if (importance == "important") return 3;
  if (importance == "quiet") return 1;
  return 2;
}

const std::map<std::string, std::vector<std::string>>& SCAN_SIGNALS() {
  static const std::map<std::string, std::vector<std::string>> signals{
      {"work", {"work.domain", "work.recurring_meetings"}}, {"family", {"household.children_signals"}}};
  return signals;
}

std::vector<Proposal> derive(store::Db& con, const Json& cfg, const util::Clock& clock) {
  std::vector<Proposal> out;
  const auto& index = day_planner::material_seams().open_threads;
  if (!index) return out;   // no thread index: no open work, no proposal
  // by_area keeps pointers into this vector, so it must outlive the loops below and not be
  // resized.
  const std::vector<Json> threads = index(con, clock, util::configured_zone(cfg));

  std::vector<std::string> order;
  std::map<std::string, std::vector<const Json*>> by_area;
  int read = 0;
  for (const auto& t : threads) {
    // Counted before the filters, so thread 81 is not looked at even if the first 80 were all
    // dropped.
    if (++read > THREAD_PAGE) break;
    const std::string area = util::text_of(t, "primary_module");
    const std::string ref = util::text_of(t, "ref");
    if (area.empty() || ref.empty() || PRIVATE_AREAS().count(area)) continue;
    // Eligibility must be a real boolean true; a missing field or a 1 leaves the thread out.
    if (!(t.contains("work_eligible") && t["work_eligible"].is_boolean() && t["work_eligible"].get<bool>())) continue;
    // Asked for one ref at a time, so a refused source drops its own thread and not the whole
    // area.
    if (!allowed(con, {ref})) continue;
    if (!by_area.count(area)) order.push_back(area);
    by_area[area].push_back(&t);
  }

  std::map<std::string, std::string> labels;
  for (const auto& m : modules::catalog(con)) labels[m.id] = m.label;
  // Areas where the owner already has a confirmed active goal. They get no proposal, and refresh
  // then expires an unconfirmed one still standing there.
  std::set<std::string> owned;
  if (con.has_table("goals"))
    for (const auto& r : con.query("SELECT DISTINCT domain FROM goals WHERE status = 'active' AND user_confirmed = 1"))
      if (auto d = r.opt_text("domain")) owned.insert(*d);

  for (const auto& area : order) {
    const auto& matters = by_area[area];
    // The label test also guards the lookup below, where operator[] would otherwise add an empty
    // label for an unknown area.
    if (static_cast<int>(matters.size()) < MIN_OPEN_MATTERS || owned.count(area) || !labels.count(area)) continue;
    Proposal p;
    p.area = area;
    p.title = labels[area] + ": open matters";
    if (auto s = SCAN_SIGNALS().find(area); s != SCAN_SIGNALS().end())
      for (const auto& key : s->second)
        if (standing_fact(con, key)) p.signals.push_back(key);
    // The set cites a repeated ref once and sorts the refs as text, so the evidence does not
    // depend on thread order and refresh does not rewrite a row for a mere reshuffle.
    std::set<std::string> refs;
    for (const Json* t : matters) {
      refs.insert(util::text_of(*t, "ref"));
      p.weight += importance_weight(util::text_of(*t, "importance"));
    }
    for (const auto& r : refs) {
      // Caps only the cited list; weight and confidence still count every matter.
      if (static_cast<int>(p.evidence.size()) >= MAX_EVIDENCE) break;
      p.evidence.push_back(r);
    }
    // Three matters and one signal give 0.2 + 0.24 + 0.05 = 0.49. Four matters and two signals
    // give 0.62, cut to 0.6. Rounding keeps the value steady for the exact comparison in refresh.
    p.confidence = round2(std::min(CONFIDENCE_CEILING, BASE_CONFIDENCE + PER_OPEN_MATTER * matters.size() +
                                                           PER_SCAN_SIGNAL * p.signals.size()));
    out.push_back(std::move(p));
  }
  // Each area occurs once, so the tie-break on its name settles the order fully, and the cut below
  // keeps the same areas for the same input.
  std::stable_sort(out.begin(), out.end(), [](const Proposal& a, const Proposal& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.area < b.area;
  });
  if (out.size() > static_cast<std::size_t>(MAX_PROPOSALS)) out.resize(MAX_PROPOSALS);
  return out;
}

int refresh(store::Db& con, const Json& cfg, const util::Clock& clock) {
  std::vector<Proposal> proposals;
  std::map<std::string, Stored> stored;
  // Both reads finish before the first write, so a failure here leaves the rows untouched.
  try {
    proposals = derive(con, cfg, clock);
    stored = stored_proposals(con);
  } catch (const std::exception& e) {
    std::cerr << "quendo: priority read failed: " << e.what() << "\n";
    return 0;
  }
  int changes = 0;
  std::set<std::string> proposed_areas;
  for (const auto& p : proposals) {
    // Recorded before any skip below, so the expiry loop leaves an area alone whenever it is still
    // proposed.
    proposed_areas.insert(p.area);
    // Parentheses matter: with braces the JSON library can wrap the list in another array, and the
    // comparison with the stored evidence would fail.
    const Json evidence(p.evidence);
    const Json links = theme_links_of(p);
    auto it = stored.find(p.area);
    if (it == stored.end()) {
      Json values{{"title", p.title},       {"status", "active"}, {"confidence", p.confidence},
                  {"evidence", evidence},   {"theme_links", links}, {"domain", p.area},
                  {"purpose", PURPOSE},     {"user_confirmed", 0}, {"created_at", util::iso_utc(clock.now())}};
      // The new row's id is known only from the key the insert returns, and settle needs it.
      settle(con, id_of(graph::insert(con, "goals", values)));
      ++changes;
      continue;
    }
    const Stored& s = it->second;
    // A confirmed row, or one with another status such as a rejection, is left as it is and also
    // blocks a new insert for its area. Expired and superseded rows may become active again.
    if (s.confirmed || (s.status != "active" && s.status != "expired" && s.status != "superseded")) continue;
    // Lists are compared as parsed JSON, so spacing in the stored text does not matter. A second
    // run over unchanged threads writes nothing and returns 0.
    if (s.title == p.title && s.status == "active" && s.confidence == p.confidence && json_list(s.evidence) == evidence &&
        json_list(s.theme_links) == links)
      continue;
    graph::update(con, "goals", s.id,
                  Json{{"title", p.title},
                       {"status", "active"},
                       {"confidence", p.confidence},
                       {"evidence", evidence},
                       {"theme_links", links}});
    settle(con, s.id);
    ++changes;
  }
  // Works on the rows as read before the writes, so goals inserted above are not visited. An
  // active, unconfirmed row expires when its area is no longer proposed, including when it fell
  // outside the top three.
  for (const auto& [area, s] : stored) {
    if (proposed_areas.count(area) || s.status != "active" || s.confirmed) continue;
    graph::update(con, "goals", s.id, Json{{"status", "expired"}});
    settle(con, s.id);
    ++changes;
  }
  return changes;
}

std::vector<Json> proposed(store::Db& con) {
  std::vector<Json> out;
  for (const auto& [area, s] : stored_proposals(con)) {
    if (s.status != "active" || s.confirmed) continue;
    std::vector<std::string> refs;
    for (const auto& e : json_list(s.evidence))
      if (e.is_string()) refs.push_back(e.get<std::string>());
    // Permission is asked again at reading time, since it may have changed after the row was
    // written. A row with no text refs has nothing to check and is left out.
    if (refs.empty() || !allowed(con, refs)) continue;
    auto node = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'goal' AND node_key = ?",
                               {"goal:" + std::to_string(s.id)});
    auto domain = con.scalar_text("SELECT domain FROM goals WHERE id = ?", {s.id});
    // open_matters counts the stored refs, so an area derived from 14 distinct refs shows 12. A
    // goal without a graph node gets a null node_id.
    out.push_back(Json{{"title", s.title},
                       {"domain", domain ? Json(*domain) : Json(nullptr)},
                       {"node_id", node ? Json(*node) : Json(nullptr)},
                       {"confidence", s.confidence},
                       {"user_confirmed", false},
                       {"open_matters", static_cast<std::int64_t>(refs.size())}});
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    const double ca = a["confidence"].get<double>(), cb = b["confidence"].get<double>();
    if (ca != cb) return ca > cb;
    return a["title"].get<std::string>() < b["title"].get<std::string>();
  });
  return out;
}

}  // namespace kavio::agenda::priorities

namespace kavio::agenda::pile_view {

namespace {

Json json_list(const std::optional<std::string>& text) {
  if (!text) return Json::array();
  Json v = Json::parse(*text, nullptr, false);
  return v.is_array() ? v : Json::array();
}

struct Goal {
  std::string priority, domain;
};

// The rank is also the index into LABELS in make_entry, so a new rank needs a label at the same
// position.
int priority_rank(const std::string& p) {
  if (p == "high") return 3;
  if (p == "medium") return 2;
  if (p == "low") return 1;
  return 0;
}

// The highest priority among the linked goals wins, while domains are merged and sorted. A low and
// a high goal give 3 and "high". Goals without a known priority leave it at 0 but still add their
// domains.
Json make_entry(const std::string& matter, const std::vector<const Goal*>& linked) {
  int priority = 0;
  std::set<std::string> domains;
  for (const Goal* g : linked) {
    priority = std::max(priority, priority_rank(g->priority));
    if (!g->domain.empty()) domains.insert(g->domain);
  }
  static const char* LABELS[] = {"", "low", "medium", "high"};
  return Json{{"matter", matter},
              {"priority", priority},
              {"domains", Json(std::vector<std::string>(domains.begin(), domains.end()))},
              {"reason", priority ? "Linked to your " + std::string(LABELS[priority]) + "-priority goal."
                                  : std::string("No confirmed goal priority recorded.")}};
}

// Takes both "goal:1" and {"ref": "goal:1"}; other elements are skipped.
std::vector<std::string> refs_in(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
    else if (e.is_object() && e.contains("ref") && e["ref"].is_string()) out.push_back(e["ref"].get<std::string>());
  }
  return out;
}

}  // namespace

Json metadata(store::Db& con) {
  Json out = Json::object();
  std::map<std::string, Goal> goals;
  if (con.has_table("goals"))
    for (const auto& r : con.query("SELECT id, priority, domain FROM goals WHERE status = 'active' AND user_confirmed = 1"))
      goals["goal:" + std::to_string(r.opt_int("id").value_or(0))] =
          Goal{r.opt_text("priority").value_or(""), r.opt_text("domain").value_or("")};
  // Returns pointers into goals, which must not change while they are in use. Refs to goals that
  // are not active and confirmed drop out, and a repeated ref counts once. A null supported set
  // means no evidence filter.
  auto linked = [&](const std::vector<std::string>& refs, const std::set<std::string>* supported) {
    std::vector<const Goal*> found;
    std::set<std::string> seen;
    for (const auto& ref : refs) {
      auto g = goals.find(ref);
      if (g == goals.end() || !seen.insert(ref).second) continue;
      if (supported && !supported->count(ref)) continue;
      found.push_back(&g->second);
    }
    return found;
  };
  // Lets the first entry for a decision stand, so a case's entry is not replaced by one made from
  // the action's own goals.
  auto free_key = [&](const std::string& key) { return !out.contains(key); };

  // Cases. The graph walk over the cases' source nodes reaches no goal in
  // this build, so a case's goals count only when its evidence cites them.
  for (const auto& r : con.query("SELECT id, action_id, evidence, goal_refs FROM responsibilities ORDER BY id")) {
    const std::string id = std::to_string(r.get_int("id"));
    const auto cited = refs_in(json_list(r.opt_text("evidence")));
    // If goal_refs names goal:1 and goal:2 but the evidence cites only goal:2, only goal:2 sets
    // the priority.
    const std::set<std::string> supported(cited.begin(), cited.end());
    const Json entry =
        make_entry("responsibility:" + id, linked(refs_in(json_list(r.opt_text("goal_refs"))), &supported));
    // The reply and decision keys share this entry, so their matter field still names the case.
    out["responsibility:" + id] = entry;
    out["reply:" + id] = entry;
    if (auto action = r.opt_int("action_id")) {
      // When two cases point to one action, the case with the lower id supplies its entry.
      const std::string key = "decision:" + std::to_string(*action);
      if (free_key(key)) out[key] = entry;
    }
  }
  // Proposed actions.
  for (const auto& r : con.query("SELECT id, goal_refs FROM action_outbox WHERE status = 'proposed' ORDER BY id")) {
    const std::string key = "decision:" + std::to_string(r.get_int("id"));
    if (free_key(key)) out[key] = make_entry(key, linked(refs_in(json_list(r.opt_text("goal_refs"))), nullptr));
  }
  // Documents.
  for (const auto& r : con.query("SELECT id, responsibility_id FROM prepared_drafts WHERE disposition = 'draft' ORDER BY id")) {
    const std::string key = "document:" + std::to_string(r.get_int("id"));
    const std::string case_key = "responsibility:" + std::to_string(r.opt_int("responsibility_id").value_or(0));
    // One branch is a temporary, so the conditional yields a copy. That matters because adding a
    // key to an ordered JSON object can move its elements.
    out[key] = out.contains(case_key) ? out[case_key] : make_entry(key, {});
  }
  // Questions, through their gates.
  if (con.has_table("inbox_questions"))
    for (const auto& r : con.query("SELECT id, gate_kind, gate_id FROM inbox_questions WHERE stage = 'open' ORDER BY id")) {
      const std::string key = "question:" + std::to_string(r.get_int("id"));
      const std::string kind = r.opt_text("gate_kind").value_or("");
      const std::string gate = std::to_string(r.opt_int("gate_id").value_or(0));
      std::string via;
      if (kind == "responsibility") via = "responsibility:" + gate;
      else if (kind == "action") via = "decision:" + gate;
      // Questions come last so that the entry of their case or decision is already there. Another
      // gate kind, or a gate with no entry, gives an entry with priority 0 and no domains.
      out[key] = !via.empty() && out.contains(via) ? out[via] : make_entry(key, {});
    }
  return out;
}

std::vector<Json> modules(store::Db& con) {
  std::vector<Json> out;
  if (!con.has_table("goals")) return out;
  for (const auto& r : con.query("SELECT id, title, domain, priority, purpose, desired_outcome, next_action FROM goals "
                                 "WHERE status = 'active' AND user_confirmed = 1 ORDER BY id")) {
    Json g = Json::object();
    // Copies each value in its stored type; null and types not handled here become null. All seven
    // keys are therefore present, in this order.
    for (const char* col : {"id", "title", "domain", "priority", "purpose", "desired_outcome", "next_action"}) {
      if (r.is_null(col)) g[col] = nullptr;
      else if (auto i = std::get_if<std::int64_t>(&r[col])) g[col] = *i;
      else if (auto s = std::get_if<std::string>(&r[col])) g[col] = *s;
      else if (auto d = std::get_if<double>(&r[col])) g[col] = *d;
      else g[col] = nullptr;
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace kavio::agenda::pile_view
