/*
 * Gathers the text that a day planner reads and a JSON basis that lists which refs the text offers
 * and which may be assigned. A MaterialGathering object lives for one call: gather runs its stages
 * in a fixed order, each adding a section of text and recording refs in shared sets, and assemble
 * joins the result. Later stages depend on earlier ones, for example for the owner node, the fixed
 * refs and the held commitments. Settled work is dropped after the last stage, and refs that the
 * caller's evidence check refuses are then cut from text and basis alike.
 */
#include "agenda/planner/day_planner_material.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

#include "agenda/planner/commitment_triage.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/plan_removals.hpp"
#include "agenda/planner/priorities.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "calendar/travel.hpp"
#include "graph/utility.hpp"
#include "intake/admission.hpp"
#include "context/epistemic.hpp"
#include "ledger/ledger.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::agenda::day_planner {

using graph::utility::GraphFact;

namespace {

std::mutex seams_mu;
// A function-local static is built at first use, so code that runs during static initialisation
// finds it ready.
MaterialSeams& seams_slot() {
  static MaterialSeams s;
  return s;
}

constexpr int UNDATED_FRESH_DAYS = 7;

std::string num(double v) { return util::two_decimals(v); }

// A JSON list column; anything else counts as empty.
Json json_list(const std::optional<std::string>& text) {
  if (!text) return Json::array();
  // With exceptions turned off, malformed text gives a discarded value. That is not an array, so
  // it ends as an empty list like any other wrong type.
  Json v = Json::parse(*text, nullptr, false);
  return v.is_array() ? v : Json::array();
}

// The set is already in order; copying it to a vector gives the basis lists a stable order.
std::vector<std::string> sorted(std::set<std::string> s) { return {s.begin(), s.end()}; }

// "goal:12" gives "goal", which becomes an evidence category. A ref without a colon is its own
// category.
std::string prefix_of(const std::string& ref) {
  const auto c = ref.find(':');
  return c == std::string::npos ? ref : ref.substr(0, c);
}

// Without an active owner node the goal context, the held commitments and the research interests
// are left out, since their graph queries start from it.
std::optional<std::int64_t> owner_node(store::Db& con) {
  return con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner' AND status = 'active'");
}

// An empty creditor counts as the owner, so _held_line writes that no other recipient is
// identified instead of naming nobody.
bool owner_word(const std::string& creditor) {
  const std::string c = privacy::casefold(privacy::strip(creditor));
  return c.empty() || c == "i" || c == "me" || c == "you" || c == "owner";
}

// "obligations:42" with the prefix "obligations:" gives 42. A sign, a space or any other trailing
// character gives nothing, and the limit of 18 digits keeps stoll in range.
std::optional<std::int64_t> digits_after(const std::string& ref, const std::string& prefix) {
  if (ref.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string d = ref.substr(prefix.size());
  if (d.empty() || d.size() > 18 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(d);
}

// Goes from a graph node to its table row through the node key. The key uses the singular
// "obligation:42", while refs shown to the planner use the plural "obligations:42", so the two
// prefixes cannot be swapped. A node of another kind gives nothing.
std::optional<store::Row> obligation_row_of_node(store::Db& con, std::int64_t node_id) {
  auto key = con.scalar_text("SELECT node_key FROM graph_nodes WHERE id = ?", {node_id});
  if (!key) return std::nullopt;
  auto id = digits_after(*key, "obligation:");
  if (!id) return std::nullopt;
  return con.query_one("SELECT * FROM obligations WHERE id = ?", {*id});
}

// Not the store's integer reads: a non-zero real and the texts "1" and "true" count too.
bool truthy_int(const store::Row& r, const char* col) {
  if (r.is_null(col)) return false;
  const auto& v = r[col];
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (auto* d = std::get_if<double>(&v)) return *d != 0;
  // The comparison is exact, so "True" or " 1" counts as false.
  if (auto* s = std::get_if<std::string>(&v)) return *s == "1" || *s == "true";
  return false;
}

// A number stored as text is not converted and gives the fallback. With the default a missing
// confidence reads as 0 and fails the thresholds; add_observations passes 1.0 instead.
double dbl(const store::Row& r, const char* col, double fallback = 0) {
  if (r.is_null(col)) return fallback;
  const auto& v = r[col];
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return fallback;
}

// A future deadline of the obligation row, else of the node's model fields.
std::optional<std::string> held_deadline(store::Db& con, const GraphFact& fact, const std::optional<store::Row>& row,
                                         util::Instant now) {
  // Takes only a time strictly after now, and only text ending in Z because _dt asks for it. The
  // result is written out again by iso_utc, so deadlines from either source share one form.
  auto future = [&](const std::optional<std::string>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    auto at = _dt(*t);
    if (!at || *at <= now) return std::nullopt;
    return util::iso_utc(*at);
  };
  // A row whose own date is missing, unreadable or past does not end the search: the date in the
  // node's model fields is tried next, under the same test.
  if (row)
    if (auto d = future(row->opt_text("tau"))) return d;
  if (auto p = con.scalar_text("SELECT json_extract(props, '$._model.tau') FROM graph_nodes WHERE id = ?",
                               {fact.node_id}))
    return future(p);
  return std::nullopt;
}

// An empty update time falls back to the creation time, and the result is empty when neither is
// set.
std::string last_update(const store::Row& row) {
  std::string changed = row.opt_text("updated_at").value_or("");
  return changed.empty() ? row.opt_text("created_at").value_or("") : changed;
}

// Undated and last updated more than a week ago, or with no readable update time.
bool stale_undated(const store::Row& row, util::Instant now) {
  // Any text in tau makes the row dated here, even text that does not read as a time.
  if (!row.opt_text("tau").value_or("").empty()) return false;
  const std::string changed = last_update(row);
  auto at = changed.empty() ? std::nullopt : util::parse_iso_instant(changed, true);
  // The limit is 168 hours, and a row updated exactly that long ago still counts as fresh.
  return !at || now - *at > std::chrono::hours(24 * UNDATED_FRESH_DAYS);
}

// Prefers the first evidence entry that names a promise or an obligation over the bare node id.
// The result is the ref that proposals cite, and it becomes the twin of an open matter over the
// same node.
std::string held_ref(const GraphFact& fact) {
  for (const auto& e : fact.evidence)
    if (e.rfind("promise:", 0) == 0 || e.rfind("obligations:", 0) == 0) return e;
  return "graph_node:" + std::to_string(fact.node_id);
}

// The source-priority read: the fact reaching the owner, re-anchored on him.
std::optional<GraphFact> source_priority(store::Db& con, const util::Clock& clock, const std::string& ref) {
  auto id = digits_after(ref, "obligations:");
  if (!id) return std::nullopt;
  auto node = con.query_one("SELECT id, type, label, valid_from, valid_until FROM graph_nodes WHERE type = 'obligation' "
                            "AND node_key = ?",
                            {"obligation:" + std::to_string(*id)});
  auto owner = owner_node(con);
  if (!node || !owner) return std::nullopt;
  // The query starts at the obligation, so its fact ends at the owner. The two ends are exchanged
  // to make node_id the obligation, as in facts queried from the owner; add_held_commitments needs
  // that to remove the duplicate, and _held_line to find the row.
  for (auto& f : graph::utility::query(con, "day_planner.source_priority", {node->get_int("id")}, clock.now())) {
    if (f.node_id != *owner) continue;
    GraphFact out = f;
    out.anchor_id = *owner;
    out.anchor_type = "person";
    out.node_id = node->get_int("id");
    out.node_type = node->get_text("type");
    out.node_label = node->opt_text("label").value_or("");
    out.valid_from = node->opt_text("valid_from");
    out.valid_until = node->opt_text("valid_until");
    return out;
  }
  return std::nullopt;
}

struct Section {
  std::string header;
  std::vector<std::string> lines;
};

}  // namespace

// Maps the state of an open matter to the verb that starts its title and the effort it asks for.
// "tracking" gives "Work on" with standard effort, which is 45 minutes, while the others give
// brief steps of 15. The efforts have to be keys of EFFORT_MINUTES.
const std::map<std::string, OpenWorkStep>& OPEN_WORK_STEPS() {
  static const std::map<std::string, OpenWorkStep> steps{
      {"ready", {"Review", "brief"}},  {"question", {"Answer", "brief"}}, {"tracking", {"Work on", "standard"}},
      {"overdue", {"Check", "brief"}}, {"watching", {"Check", "brief"}},  {"waiting", {"Check", "brief"}},
      {"stuck", {"Check", "brief"}},
  };
  return steps;
}

// Replaces the whole set at once, so a callback left empty in the argument becomes unset, even if
// an earlier call had set it.
void set_material_seams(MaterialSeams seams) {
  std::lock_guard lock(seams_mu);
  seams_slot() = std::move(seams);
}
KAVIO_SEAM("agenda.day_planner.material.ranked_memory", seams_slot().ranked_memory);
KAVIO_SEAM("agenda.day_planner.material.teaching", seams_slot().teaching);
KAVIO_SEAM("agenda.day_planner.material.proactive_refs_allowed", seams_slot().proactive_refs_allowed);
KAVIO_SEAM("agenda.day_planner.material.open_threads", seams_slot().open_threads);
KAVIO_SEAM("agenda.day_planner.material.sensor_lines", seams_slot().sensor_lines);
const MaterialSeams& material_seams() {
  std::lock_guard lock(seams_mu);
  return seams_slot();
}

// Accepts only text that ends in Z. A time with a numeric offset or without a zone gives nothing,
// even if it would read otherwise.
std::optional<util::Instant> _dt(const std::string& text) {
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  return util::parse_iso_utc(text);
}

// No lines give an empty string, so a header never stands alone. The blank line at the end
// separates sections, and _without_refs splits the text at it.
std::string _fmt(const std::vector<std::string>& lines, const std::string& header) {
  if (lines.empty()) return "";
  std::string out = header + "\n";
  for (const auto& l : lines) out += l + "\n";
  return out + "\n";
}

// Collapses white space and shortens to at most limit characters, counting the ellipsis. A limit
// of 0 means no limit.
std::string _short(const std::string& text, std::size_t limit) {
  const std::string s = privacy::collapse_ws(text);
  if (privacy::char_count(s) <= limit || limit == 0) return s;
  // Take "Review the draft plan". With limit 11 the cut is "Review the" and the next character is
  // a space, so it stays. With limit 13 the cut is "Review the d", which ends inside a word and
  // goes back to "Review the".
  std::string cut = privacy::cut_chars(s, limit - 1);
  // Back to the last whole word unless the cut fell on a boundary.
  const std::string next = privacy::substr_chars(s, limit - 1, limit);
  if (!next.empty() && next != " ") {
    const auto sp = cut.rfind(' ');
    // A single word longer than the limit has no space to go back to and is cut in the middle.
    if (sp != std::string::npos) cut = cut.substr(0, sp);
  }
  while (!cut.empty() && std::string(" ,;:-").find(cut.back()) != std::string::npos) cut.pop_back();
  return cut + "…";
}

std::vector<std::string> _cited_material_lines(const std::string& material, const std::string& ref) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= material.size()) {
    auto nl = material.find('\n', at);
    const std::string line = material.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // The ref must be followed by a colon or a space, or a search for "goal:1" would also return
    // the lines of "goal:12".
    if (line.rfind("- " + ref + ":", 0) == 0 || line.rfind("- " + ref + " ", 0) == 0) out.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// Returns the words for a held commitment and whether the owner may be given work for it. The
// tests run from state through acceptance and confidence to dates, and the first that fails
// decides. Only a current promise with the owner as debtor gives true.
std::pair<std::string, bool> _held_line(store::Db& con, const GraphFact& fact, const util::Clock& clock) {
  auto row = obligation_row_of_node(con, fact.node_id);
  // A node without an obligation row can be shown by its label but never assigned.
  if (!row) return {fact.node_label, false};
  const std::string state = row->opt_text("state").value_or("");
  const std::string what = row->opt_text("what").value_or("");
  const bool confirmed = truthy_int(*row, "user_confirmed");
  if (state != "promised" && state != "requested") return {"No longer outstanding", false};
  bool unanswered = false;
  for (const auto& e : json_list(row->opt_text("evidence")))
    if (e.is_string() && e.get<std::string>().rfind(UNANSWERED_EVIDENCE_PREFIX, 0) == 0) unanswered = true;
  // A request is refused even when the row is marked confirmed, while a promise with unanswered
  // evidence is refused only if the owner has not confirmed it. The fixed sentence leaves out what
  // was asked, so the planner cannot build work from it.
  if (state == "requested" || (!confirmed && unanswered))
    return {"Unaccepted request — no owner commitment established", false};
  // A missing confidence reads as 0. Confirmation by the owner makes the number irrelevant.
  if (!confirmed && dbl(*row, "confidence") < MIN_COMMITMENT_CONFIDENCE)
    return {"Unverified inferred commitment — insufficient evidence for assigning work", false};
  const std::string tau = row->opt_text("tau").value_or("");
  const auto now = clock.now();
  // A deadline equal to now is already past due. A date that cannot be read is neither past due
  // nor undated, so the row goes on to the test of the parties.
  if (!tau.empty()) {
    auto at = util::parse_iso_instant(tau, true);
    if (at && *at <= now)
      return {what + " — unresolved past-due commitment (deadline " + util::iso_utc(*at) +
                  "); it may support an enquiry or preparation only with separate current evidence, not exact stale "
                  "scheduling",
              false};
  } else if (stale_undated(*row, now)) {
    return {what + " — Undated commitment needs current evidence before allocating time; last evidence update " +
                last_update(*row),
            false};
  }
  const std::string debtor = row->opt_text("debtor").value_or("");
  const std::string creditor = row->opt_text("creditor").value_or("");
  if (debtor == "owner") {
    if (owner_word(creditor)) return {what + " — your recorded commitment; no other recipient is identified", true};
    return {what + " — you owe " + creditor, true};
  }
  return {what + " — " + debtor + " owes you", false};
}

// Returns lines, their refs and one status word. The status is "current" when at least one line
// remains, "stale" when none does but some estimate was out of date, and "unknown" otherwise. A
// fresh estimate with too little confidence is dropped without making the status stale.
std::tuple<std::vector<std::string>, std::vector<std::string>, std::string> _fresh_capacity(store::Db& con,
                                                                                            const util::Clock& clock) {
  std::vector<std::string> lines, refs;
  bool any = false, stale = false;
  const auto now = clock.now();
  for (const auto& r : con.query("SELECT state_key, value, confidence, evidence_refs, user_confirmed, updated_at "
                                 "FROM state_estimates WHERE state_key IS NOT NULL ORDER BY state_key")) {
    any = true;
    const std::string key = r.get_text("state_key");
    if (key == "interruptibility") continue;
    // A key without a lifetime in STATE_TTLS cannot be judged fresh, so it is left out.
    auto ttl = context::epistemic::STATE_TTLS().find(key);
    if (ttl == context::epistemic::STATE_TTLS().end()) continue;
    const std::string updated = r.opt_text("updated_at").value_or("");
    auto at = updated.empty() ? std::nullopt : util::parse_iso_instant(updated, true);
    // A time in the future or one that cannot be read counts as stale, just like one past its
    // lifetime.
    if (!at || *at > now || now - *at > ttl->second) {
      stale = true;
      continue;
    }
    const double c = dbl(r, "confidence");
    // An estimate the owner confirmed passes with any confidence, but it still has to be fresh.
    if (!truthy_int(r, "user_confirmed") && c < context::epistemic::MINIMUM_CONFIDENCE) continue;
    std::string value;
    const auto& v = r["value"];
    if (auto* s = std::get_if<std::string>(&v)) value = *s;
    else if (auto* d = std::get_if<double>(&v)) value = num(*d);
    else if (auto* i = std::get_if<std::int64_t>(&v)) value = std::to_string(*i);
    std::string line = "- state_estimate:" + key + ": " + key + "=" + value + ", confidence=" + num(c) +
                       ", observed=" + updated;
    std::vector<std::string> ev;
    // At most the first three text refs are printed; other elements are passed over and do not use
    // up a place.
    for (const auto& e : json_list(r.opt_text("evidence_refs")))
      if (e.is_string() && ev.size() < 3) ev.push_back(e.get<std::string>());
    if (!ev.empty()) {
      line += "; evidence ";
      for (std::size_t i = 0; i < ev.size(); ++i) line += (i ? ", " : "") + ev[i];
    }
    lines.push_back(line);
    refs.push_back("state_estimate:" + key);
  }
  const std::string status = !lines.empty() ? "current" : (stale ? "stale" : "unknown");
  (void)any;
  return {lines, refs, status};
}

// Lists the planned anchor blocks of the agenda in order of start, with one ref for each line.
// With not_before set, blocks already over by then are left out.
std::pair<std::vector<std::string>, std::vector<std::string>> fixed_commitments(
    store::Db& con, std::int64_t agenda_id, std::optional<util::Instant> not_before) {
  std::vector<Json> blocks;
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'anchor' AND "
                                 "status = 'planned' ORDER BY start_at, id",
                                 {agenda_id}))
    blocks.push_back(store::row_json(r));
  std::vector<std::string> lines, refs;
  for (const auto& b : calendar::occurrences::visible_blocks(con, blocks)) {
    if (not_before) {
      // A block that ends exactly at not_before is over. One whose end cannot be read stays, so a
      // commitment is not lost because of a bad time.
      auto end = util::read_iso_instant(util::text_of(b, "end_at"));
      if (end && *end <= *not_before) continue;
    }
    std::string ref = util::text_of(b, "source_ref");
    // A block without a source is cited by its own id, so the line still has a ref that can be
    // checked.
    if (ref.empty()) ref = "block:" + std::to_string(b.value("id", std::int64_t{0}));
    std::string line = "- " + ref + ": " + util::text_of(b, "title");
    const std::string place = util::text_of(b, "expected_place");
    if (!place.empty()) line += " at " + place;
    lines.push_back(line + " (fixed commitment)");
    refs.push_back(ref);
  }
  return {lines, refs};
}

// Picks up to eight calendar entries that meet the agenda's date and are shown only as context. An
// entry needs a readable start, permission for proactive use, a stored role with a known subject
// and claim, and a summary. Entries already listed as fixed commitments are left out, so nothing
// appears twice.
std::vector<std::pair<std::string, std::string>> dated_context(store::Db& con, const Json* cfg,
                                                                const util::Clock& clock, std::int64_t agenda_id,
                                                                const std::set<std::string>& anchor_refs) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto& seams = material_seams();
  if (!cfg || !seams.proactive_refs_allowed) return out;   // no check, no proactive use
  auto agenda = con.query_one("SELECT local_date FROM agendas WHERE id = ?", {agenda_id});
  if (!agenda) return out;
  const std::string zone = configured_zone(*cfg);
  const std::string date = agenda->get_text("local_date");
  (void)clock;
  calendar::occurrences::Hooks hooks;
  // Converts the stored roles to the type the calendar code expects, with an absent subject as an
  // empty string.
  hooks.stored_roles = [](store::Db& c, const std::vector<std::string>& refs) {
    std::map<std::string, calendar::occurrences::StoredRole> m;
    for (const auto& [ref, j] : event_roles::stored(c, refs))
      m[ref] = {j.claim, j.subject.value_or(""), j.confidence, j.user_confirmed};
    return m;
  };
  static const std::set<std::string> subjects{"owner", "child", "other", "household"}, claims{"attend", "do", "notice"};
  // Entries meeting the day, however long ago they began; a date or zone
  // that does not read leaves the whole calendar to the test below.
  std::optional<std::pair<util::Instant, util::Instant>> day;
  try {
    day = util::local_day_bounds(parse_local_date(date), zone);
  } catch (const std::exception&) {
  }
  // The bounded read is only a first selection; the date test in the loop decides in both cases.
  // That is why a failure to work out the bounds changes the amount read and not the result.
  const auto read = day ? calendar::occurrences::planning_events_overlapping(con, hooks, day->first, day->second)
                        : calendar::occurrences::planning_events(con, hooks);
  for (const auto& occ : read) {
    if (occ.row.source != "calendar") continue;
    auto s = util::read_iso_instant(occ.row.ts);
    if (!s) continue;
    std::optional<util::Instant> e;
    if (occ.row.ts_end) e = util::read_iso_instant(*occ.row.ts_end);
    const bool starts_in = local_date_of(*s, zone) == date;
    // The end is exclusive, so a second is taken off first: an entry ending at midnight as the 5th
    // begins has its last second on the 4th and does not meet the 5th. An entry without a readable
    // end counts only on the day it starts.
    const bool overlaps = e && local_date_of(*s, zone) <= date && local_date_of(*e - std::chrono::seconds(1), zone) >= date;
    if (!starts_in && !overlaps) continue;
    const std::string ref = "event:" + std::to_string(occ.row.id);
    if (anchor_refs.count(ref)) continue;
    if (!seams.proactive_refs_allowed(con, {ref})) continue;
    auto roles = event_roles::stored(con, {ref});
    auto it = roles.find(ref);
    if (it == roles.end()) continue;
    const std::string subject = it->second.subject.value_or("");
    if (!subjects.count(subject) || !claims.count(it->second.claim)) continue;
    const Json& p = occ.payload ? *occ.payload : Json::object();
    const std::string label = _short(util::text_of(p, "summary"), 150);
    if (label.empty()) continue;
    out.push_back({ref, "- " + ref + ": " + label + " (about " + subject + "; role " + it->second.claim +
                            "; context only)"});
    // The test follows the push, so entries that were turned down do not count towards the eight.
    if (out.size() >= 8) break;
  }
  return out;
}

// Takes the refused refs out of the text, the ref set and the basis together, so none of the three
// still offers what another has dropped.
void _without_refs(Material& m, const std::set<std::string>& refused) {
  if (refused.empty()) return;
  // Uses the same rule as _cited_material_lines: a colon or a space must follow the ref, so
  // refusing "goal:1" leaves "goal:12" alone.
  auto cites = [&](const std::string& line) {
    for (const auto& r : refused)
      if (line.rfind("- " + r + ":", 0) == 0 || line.rfind("- " + r + " ", 0) == 0) return true;
    return false;
  };
  // Drop cited lines; a section left with only its header goes too.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= m.text.size()) {
    auto nl = m.text.find('\n', at);
    lines.push_back(m.text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  std::vector<std::string> kept;
  // Each round takes one section, up to the next empty line. A section that never had items, such
  // as "Capacity evidence: UNKNOWN", is kept whole; one that had items and lost them all goes
  // together with its header.
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t j = i;
    while (j < lines.size() && !lines[j].empty()) ++j;
    std::vector<std::string> block(lines.begin() + i, lines.begin() + j);
    bool had_items = false, has_items = false;
    std::vector<std::string> out;
    for (const auto& l : block) {
      const bool item = l.rfind("- ", 0) == 0;
      had_items = had_items || item;
      if (item && cites(l)) continue;
      has_items = has_items || item;
      out.push_back(l);
    }
    if (!had_items || has_items) {
      kept.insert(kept.end(), out.begin(), out.end());
      // The separating line is put back only where one stood, so the last section does not gain an
      // empty line.
      if (j < lines.size()) kept.push_back("");
    }
    i = j + 1;
  }
  std::string text;
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "\n" : "") + kept[i];
  m.text = privacy::strip(text);
  for (const auto& r : refused) m.refs.erase(r);
  Json& b = m.basis;
  for (auto it = b.begin(); it != b.end(); ++it) {
    const std::string& k = it.key();
    // The lists are found by their key ending in "_refs", so a new list of refs in the basis is
    // filtered without a change here as long as its name ends that way.
    if (k.size() > 5 && k.compare(k.size() - 5, 5, "_refs") == 0 && it->is_array()) {
      Json keep = Json::array();
      for (const auto& v : *it)
        if (!(v.is_string() && refused.count(v.get<std::string>()))) keep.push_back(v);
      *it = std::move(keep);
    }
  }
  // These two are objects with the refs as keys, so the entries are erased by key instead of being
  // filtered as lists.
  for (const char* k : {"candidate_deadlines", "guess_cue_rank"})
    if (b.contains(k) && b[k].is_object())
      for (const auto& r : refused) b[k].erase(r);
  if (b.contains("open_work")) {
    Json keep = Json::array();
    // A matter goes when either its own ref or the ref of its held commitment is refused, because
    // both stand for the same work.
    for (const auto& w : b["open_work"])
      if (!refused.count(util::text_of(w, "ref")) && !refused.count(util::text_of(w, "held_ref"))) keep.push_back(w);
    b["open_work"] = std::move(keep);
  }
  // The count and the categories are derived from the lists just filtered and have to be worked
  // out again to agree with them.
  b["candidate_count"] = b["candidate_refs"].size();
  std::set<std::string> cats;
  for (const auto& r : m.refs) cats.insert(prefix_of(r));
  b["evidence_categories"] = sorted(cats);
}

namespace {

// One gathering of the planner's material: each stage appends its section to
// `sections` and records the refs it offers; `assemble` turns them into the
// material text and its basis.
struct MaterialGathering {
  // The references are not copies: the store, the clock, the horizon and the options must outlive
  // this object.
  store::Db& con;
  const util::Clock& clock;
  std::int64_t agenda_id;
  const std::string& horizon;
  const MaterialOptions& opts;
  // Read once, so the stages that use it agree on what is past.
  const util::Instant now;
  const bool rest_of_today;
  const MaterialSeams& seams;
  // Only the basis is wanted: sections that add text and no ref are left out.
  bool basis_only = false;
  std::string local_date, zone;

  std::vector<std::string> sections;
  // valid holds each ref the text may be cited by, and candidates the part of it that may become
  // work. A stage that adds to candidates must add to valid too, because _without_refs is driven
  // by the refs in valid.
  std::set<std::string> valid, candidates, situation, goal_refs, empty_goal_refs, context_refs, prep_refs, fixed_refs,
      observation_refs, interest_refs;
  std::vector<std::string> dated_refs, dated_choice_refs;
  // deadlines and cue are keyed by ref, while open_work keeps the matters in the order they were
  // accepted, which is the order _open_work_proposals serves them.
  Json deadlines = Json::object(), cue = Json::object(), open_work = Json::array();
  std::vector<std::int64_t> held_ids;
  // Becomes requires_local in the basis. It starts true for the rest of today, and stages only
  // ever turn it on, so their order does not affect it.
  bool local;
  std::string cap_status;
  std::optional<std::int64_t> owner;
  // Reasoning already shown as project context for a goal. add_message_reasoning skips these ids,
  // so the same row is not listed twice.
  std::set<std::int64_t> context_reasoning_ids;
  // Links a graph node to the ref its held commitment was listed under. add_open_matters uses it
  // to mark a matter over the same node as a twin.
  std::map<std::int64_t, std::string> held_by_node;
  // Maps a dated choice to the source it was made from, so that settling the source also removes
  // the choice.
  std::map<std::string, std::string> choice_source;

  MaterialGathering(store::Db& c, const util::Clock& clk, std::int64_t id, const std::string& h,
                    const MaterialOptions& o)
      : con(c), clock(clk), agenda_id(id), horizon(h), opts(o), now(clk.now()), rest_of_today(h == "remaining"),
        seams(material_seams()), local(rest_of_today) {
    // An unknown agenda leaves local_date empty, which later turns off the removal of settled
    // work. The zone falls back from the agenda to the configuration and then to UTC.
    auto agenda = con.query_one("SELECT local_date, timezone FROM agendas WHERE id = ?", {agenda_id});
    local_date = agenda ? agenda->get_text("local_date") : std::string();
    zone = agenda ? agenda->get_text("timezone") : std::string();
    if (zone.empty()) zone = opts.cfg ? configured_zone(*opts.cfg) : std::string("UTC");
  }

  // Stores a pair: whether the owner stated the matter, and its time or null. A confirmed goal
  // gives [true, null], an inferred interest [false, its start]. A second call for the same ref
  // replaces the first.
  void cue_of(const std::string& ref, bool stated, const std::optional<std::string>& ts) {
    cue[ref] = {stated, ts ? Json(*ts) : Json(nullptr)};
  }
  void add_proposed_priorities();
  void add_sensor_lines();
  void add_capacity();
  void add_goals_and_project_context();
  void add_fixed_commitments();
  void add_calendar_context();
  void add_held_commitments();
  void add_dated_owner_choices();
  void add_open_matters();
  void add_verified_travel();
  void add_preparation_context();
  void add_research_interests();
  void add_message_reasoning();
  void add_teaching();
  void add_durable_memory();
  void add_open_ledger_entries();
  void add_observations();
  void add_removal_explanations();
  void add_window_lines();
  void drop_settled_candidates();
  Material assemble();
};

// Proposed priorities: context only, no refs.
void MaterialGathering::add_proposed_priorities() {
  // This section records no ref, so the basis is the same without it and the read can be saved.
  if (basis_only) return;
  std::vector<std::string> lines;
  for (const auto& p : priorities::proposed(con))
    lines.push_back("- " + p["title"].get<std::string>() + " (confidence " + num(p["confidence"].get<double>()) + ")");
  sections.push_back(_fmt(lines, "Proposed priorities, inferred from open work and NOT confirmed by the owner. "
                                 "Context only: they add no option and carry no weight in placement:"));
}

// Sensor lines, rest of today only.
void MaterialGathering::add_sensor_lines() {
  if (rest_of_today) {
    // This line stands when no sensor callback is set, so that silence is not read as knowledge of
    // what the owner is doing.
    std::pair<std::vector<std::string>, std::vector<std::string>> ctx{
        {"Current sensor evidence: UNKNOWN; do not infer what the owner is doing."}, {}};
    if (seams.sensor_lines) ctx = seams.sensor_lines(con, opts.cfg ? *opts.cfg : Json::object(), clock);
    std::string block;
    for (const auto& l : ctx.first) block += l + "\n";
    sections.push_back(block);
    // Sensor refs can be cited but are not candidates: a sensor reading supports a plan and is not
    // work in itself.
    for (const auto& r : ctx.second) situation.insert(r), valid.insert(r);
  }
}

// The status is kept for the basis even when there are no lines, and the text then says stale or
// unknown instead of leaving the section out. Capacity refs can be cited but never become
// candidates.
void MaterialGathering::add_capacity() {
  auto [cap_lines, cap_refs, status] = _fresh_capacity(con, clock);
  cap_status = status;
  if (!cap_lines.empty()) sections.push_back(_fmt(cap_lines, "Fresh capacity evidence:"));
  else sections.push_back(cap_status == "stale" ? "Capacity evidence: STALE\n\n" : "Capacity evidence: UNKNOWN\n\n");
  for (const auto& r : cap_refs) valid.insert(r);
}

// Goals, and the current project context that pairs with a goal whose next action is empty.
void MaterialGathering::add_goals_and_project_context() {
  std::vector<std::string> goal_lines;
  bool any_empty_goal = false;
  // High priority comes first, then medium, then everything else including a missing priority,
  // with ties in order of id. The limit of 12 therefore cuts the least important goals.
  for (const auto& r : con.query(
           "SELECT id, title, domain, priority, purpose, desired_outcome, next_action, obstacle FROM goals "
           "WHERE status = 'active' AND COALESCE(user_confirmed, 0) IN (1, 'true') "
           "ORDER BY CASE priority WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END, id LIMIT 12")) {
    const std::string ref = "goal:" + std::to_string(r.get_int("id"));
    const std::string title = r.opt_text("title").value_or("");
    const std::string next = privacy::strip(r.opt_text("next_action").value_or(""));
    std::string line = "- " + ref + " [" + r.opt_text("priority").value_or("") +
                       ", domain=" + r.opt_text("domain").value_or("") + "]: " + (next.empty() ? title : next);
    line += next.empty() ? " (context only by itself; next action unknown)" : " (recorded next action for " + title + ")";
    std::vector<std::string> extra;
    for (const char* k : {"purpose", "desired_outcome", "obstacle"}) {
      const std::string v = privacy::strip(r.opt_text(k).value_or(""));
      if (!v.empty()) extra.push_back(v);
    }
    if (!extra.empty()) {
      line += " — ";
      for (std::size_t i = 0; i < extra.size(); ++i) line += (i ? "; " : "") + extra[i];
    }
    goal_lines.push_back(line);
    goal_refs.insert(ref);
    valid.insert(ref);
    cue_of(ref, true, std::nullopt);
    // A goal without a next action is no option yet. It becomes a candidate below only if project
    // context is found to pair with it.
    if (next.empty()) {
      empty_goal_refs.insert(ref);
      any_empty_goal = true;
    } else {
      candidates.insert(ref);
    }
  }
  std::vector<std::string> context_lines;
  owner = owner_node(con);
  // The query is made only when some goal lacks a next action, because its results have no other
  // use.
  if (any_empty_goal && owner) {
    for (const auto& f : graph::utility::query(con, "day_planner.goal_context", {*owner}, now)) {
      auto conf = con.query_one("SELECT confidence FROM graph_nodes WHERE id = ?", {f.node_id});
      if (!conf || dbl(*conf, "confidence") < MIN_GOAL_CONTEXT_CLAIM_CONFIDENCE) continue;
      // The first evidence entry that names a reasoning row gives the ref: "intake_reasoning:7"
      // becomes "reasoning:7". Facts without such an entry are skipped, and so is a row already
      // used by an earlier fact.
      std::optional<std::int64_t> rid;
      for (const auto& e : f.evidence)
        if ((rid = digits_after(e, "intake_reasoning:"))) break;
      if (!rid || context_reasoning_ids.count(*rid)) continue;
      context_reasoning_ids.insert(*rid);
      const std::string ref = "reasoning:" + std::to_string(*rid);
      context_lines.push_back("- " + ref + ": " + f.node_label);
      context_refs.insert(ref);
      valid.insert(ref);
    }
    // Both halves of the pair become candidates together. Without any context the goals with no
    // action stay out, since neither half may make a proposal alone.
    if (!context_refs.empty()) {
      local = true;
      for (const auto& r : empty_goal_refs) candidates.insert(r);
      for (const auto& r : context_refs) candidates.insert(r);
    }
  }
  if (goal_lines.empty()) {
    sections.push_back("Owner-confirmed goals: UNKNOWN\n\n");
  } else {
    sections.push_back(_fmt(goal_lines, !context_refs.empty()
                                            ? "Owner-confirmed goals — recorded next actions are individual ASSIGNABLE "
                                              "OPTIONS. Empty-action goals become ASSIGNABLE only as the SAME-proposal "
                                              "pair with one CURRENT PROJECT CONTEXT ref below:"
                                            : "Owner-confirmed goals — recorded next actions are ASSIGNABLE OPTIONS; "
                                              "others are CONTEXT ONLY:"));
  }
  sections.push_back(_fmt(context_lines, "PAIRED ASSIGNABLE OPTIONS — cite an empty-action goal ref and one CURRENT "
                                         "PROJECT CONTEXT ref in the SAME proposal; neither ref can make a separate "
                                         "proposal:"));
}

void MaterialGathering::add_fixed_commitments() {
  // For the rest of today, blocks already over are left out. The refs go into fixed_refs, which
  // add_calendar_context needs in order not to show the same event again.
  auto [fixed_lines, fixed] = fixed_commitments(con, agenda_id, rest_of_today ? std::optional(now) : std::nullopt);
  for (const auto& r : fixed) fixed_refs.insert(r), valid.insert(r);
  sections.push_back(_fmt(fixed_lines, "Fixed commitments and preparation cues:"));
}

void MaterialGathering::add_calendar_context() {
  // Runs only for a whole-day plan with a configuration, because dated_context takes the zone from
  // it.
  if (opts.whole_day && opts.cfg) {
    std::vector<std::string> lines;
    for (const auto& [ref, line] : dated_context(con, opts.cfg, clock, agenda_id, fixed_refs)) {
      lines.push_back(line);
      dated_refs.push_back(ref);
      valid.insert(ref);
      auto roles = event_roles::stored(con, {ref});
      auto it = roles.find(ref);
      // Recorded separately only when the owner confirmed the role and is the one who is to do it.
      // A role that was merely inferred stays plain context.
      if (it != roles.end() && it->second.user_confirmed && it->second.subject.value_or("") == "owner" &&
          it->second.claim == "do")
        dated_choice_refs.push_back(ref);
    }
    if (!lines.empty()) local = true;
    sections.push_back(_fmt(lines, "Calendar context for this date. These entries are not assignable work:"));
  }
}

// Commitments held in the graph: those the owner owes are options, the rest context.
void MaterialGathering::add_held_commitments() {
  std::vector<std::string> owed_lines, other_lines;
  if (owner) {
    std::vector<GraphFact> facts = graph::utility::query(con, "day_planner.material", {*owner}, now);
    std::optional<GraphFact> priority;
    if (opts.priority_ref) priority = source_priority(con, clock, *opts.priority_ref);
    // The priority commitment usually appears among the queried facts too. It is removed there and
    // put back at the front, so it is listed once and is the first to take an assignable place.
    if (priority)
      facts.erase(std::remove_if(facts.begin(), facts.end(),
                                 [&](const GraphFact& f) { return f.node_id == priority->node_id; }),
                  facts.end());
    // Commitments with an end come first, the earliest end leading; those without one follow, the
    // newest start leading. The order matters because only the first MAX_HELD_COMMITMENTS that are
    // owed become options.
    std::stable_sort(facts.begin(), facts.end(), [](const GraphFact& a, const GraphFact& b) {
      if (a.valid_until.has_value() != b.valid_until.has_value()) return a.valid_until.has_value();
      if (a.valid_until && *a.valid_until != *b.valid_until) return *a.valid_until < *b.valid_until;
      return a.valid_from.value_or("") > b.valid_from.value_or("");
    });
    if (priority) facts.insert(facts.begin(), *priority);
    for (std::size_t i = 0; i < facts.size(); ++i) {
      const GraphFact& f = facts[i];
      // The priority fact keeps the ref the caller asked for. held_ref might choose a promise from
      // its evidence instead, and the caller would not find its own ref in the material.
      const std::string ref = (i == 0 && priority) ? *opts.priority_ref : held_ref(f);
      // Refused refs are skipped here and not only in assemble, so they do not use up places among
      // the assignable commitments.
      if (opts.evidence_allows && !opts.evidence_allows(ref)) continue;
      auto row = obligation_row_of_node(con, f.node_id);
      auto deadline = held_deadline(con, f, row, now);
      auto [text, owed] = _held_line(con, f, clock);
      std::string line = "- " + ref + ": " + text + (deadline ? " (by " + *deadline + ")" : " (no date)");
      valid.insert(ref);
      held_by_node[f.node_id] = ref;
      bool assignable = false;
      // Only commitments the owner has not confirmed are recorded in held_ids and checked against
      // triage; a confirmed one is not overruled by a verdict.
      if (owed && row && !truthy_int(*row, "user_confirmed")) {
        held_ids.push_back(row->get_int("id"));
        if (auto v = commitment_triage::verdict_for(con, row->get_int("id"), row->opt_text("what").value_or(""));
            v && commitment_triage::is_not_work(v->verdict)) {
          // What triage judged not to be work is still shown, with a note, but takes no assignable
          // place.
          other_lines.push_back(line + " — " + commitment_triage::context_note(*v));
          continue;
        }
      }
      // Owed commitments beyond the limit are not lost; they move to the context list and stay
      // citable.
      if (owed && static_cast<int>(owed_lines.size()) < MAX_HELD_COMMITMENTS) assignable = true;
      if (assignable) {
        owed_lines.push_back(line);
        candidates.insert(ref);
        if (deadline) deadlines[ref] = *deadline;
      } else {
        other_lines.push_back(line);
      }
    }
  }
  if (!owed_lines.empty() || !other_lines.empty()) local = true;
  sections.push_back(_fmt(owed_lines, "Commitments held, from the graph:\nASSIGNABLE OPTIONS — commitments the owner owes:"));
  sections.push_back(_fmt(other_lines, "CONTEXT ONLY — unaccepted requests, unresolved past-due or stale undated work, "
                                       "and commitments owed to the owner:"));
}

void MaterialGathering::add_dated_owner_choices() {
  std::vector<std::string> choice_lines;
  for (const auto& r : con.query("SELECT id, operation_payload FROM responsibilities WHERE agenda_id = ? ORDER BY id",
                                 {agenda_id})) {
    // A malformed payload parses to a discarded value, which is not an object, so the row is
    // skipped without an exception.
    Json p = Json::parse(r.opt_text("operation_payload").value_or("{}"), nullptr, false);
    if (!p.is_object() || !p.contains("dated_activity") || !p["dated_activity"].is_object()) continue;
    const Json& a = p["dated_activity"];
    const std::string title = privacy::strip(util::text_of(a, "title"));
    // A choice counts only for the date it was made for, so one for another day is skipped even
    // when it is stored under this agenda.
    if (util::text_of(a, "target_date") != local_date || title.empty()) continue;
    const std::string ref = "responsibility:" + std::to_string(r.get_int("id"));
    choice_lines.push_back("- " + ref + ": " + title + " (owner chose for this date only)");
    choice_source[ref] = util::text_of(a, "source_ref");
    candidates.insert(ref);
    valid.insert(ref);
  }
  if (!choice_lines.empty()) local = true;
  sections.push_back(_fmt(choice_lines, "ASSIGNABLE OPTIONS — dated owner choices:"));
}

void MaterialGathering::add_open_matters() {
  std::vector<std::string> matter_lines;
  if (seams.open_threads) {
    std::vector<Json> matters;
    // A failed read is logged and leaves the section empty, so the rest of the material can still
    // be gathered.
    try {
      matters = seams.open_threads(con, clock, zone);
    } catch (const std::exception& e) {
      std::cerr << "quendo: open thread read failed: " << e.what() << "\n";
      matters.clear();
    }
    int seen = 0;
    for (const auto& m : matters) {
      // Two limits apply: at most 80 matters are looked at, including those skipped below, and at
      // most MAX_OPEN_THREADS are accepted.
      if (++seen > 80 || static_cast<int>(matter_lines.size()) >= MAX_OPEN_THREADS) break;
      if (m.value("quiet", false) && util::text_of(m, "resolution") == "waiting" && m.value("only_pending_documents", false))
        continue;
      // The group decides the step and the resolution is only tried when the group is unknown. A
      // matter with neither in the table is left out.
      auto step = OPEN_WORK_STEPS().find(util::text_of(m, "group"));
      if (step == OPEN_WORK_STEPS().end()) step = OPEN_WORK_STEPS().find(util::text_of(m, "resolution"));
      if (step == OPEN_WORK_STEPS().end()) continue;
      OpenWorkStep st = step->second;
      std::string subject = util::text_of(m, "subject");
      Json deadline = m.contains("deadline") ? m["deadline"] : Json(nullptr);
      const std::int64_t node_id =
          m.contains("node_id") && m["node_id"].is_number_integer() ? m["node_id"].get<std::int64_t>() : 0;
      // A matter over an obligation speaks in the obligation's own words and dates.
      if (auto row = node_id ? obligation_row_of_node(con, node_id) : std::nullopt) {
        subject = row->opt_text("what").value_or("");
        GraphFact fact;
        fact.node_id = node_id;
        // held_deadline needs only the node id from the fact. With no future date on the
        // obligation, the matter keeps the deadline it came with.
        if (auto d = held_deadline(con, fact, row, now)) deadline = *d;
        // Old undated work is not given time as if it were current: "Work on" for 45 minutes
        // becomes "Check" for 15.
        if (std::string(st.verb) == "Work on" && stale_undated(*row, now)) st = {"Check", "brief"};
      }
      const std::string title = _short(std::string(st.verb) + ": " + subject, OPEN_THREAD_TITLE_CHARS);
      std::string why = util::text_of(m, "lead");
      // The lead is preferred as the reason, with the status as fallback. A matter with neither is
      // skipped below, as is one without a ref or a subject.
      if (privacy::strip(why).empty()) why = util::text_of(m, "status");
      why = _short(why, OPEN_THREAD_REASON_CHARS);
      const std::string ref = util::text_of(m, "ref");
      if (ref.empty() || privacy::strip(subject).empty() || why.empty()) continue;
      auto held = held_by_node.find(node_id);
      matter_lines.push_back("- " + ref + ": " + title + " — " + why);
      // This object is what _open_work_proposals later reads from the basis, so its keys and its
      // effort words must agree with that code.
      open_work.push_back({{"ref", ref},
                           {"node_id", node_id},
                           {"title", title},
                           {"why", why},
                           {"effort", st.effort},
                           {"deadline", deadline},
                           {"held_ref", held != held_by_node.end() ? Json(held->second) : Json(nullptr)}});
      candidates.insert(ref);
      if (deadline.is_string()) deadlines[ref] = deadline.get<std::string>();
      valid.insert(ref);
    }
  }
  if (!matter_lines.empty()) local = true;
  sections.push_back(_fmt(matter_lines, OPEN_MATTERS_HEADER));
}

void MaterialGathering::add_verified_travel() {
  std::vector<std::string> trip_lines;
  for (const auto& row : calendar::travel::vetted_events(con, intake::admission::booking_mail_admitted)) {
    const Json t = Json::parse(row.payload, nullptr, false);
    auto dep = _dt(row.ts);
    // Keeps departures strictly after now and no more than seven days ahead. Rows without a
    // readable payload or a time ending in Z are skipped.
    if (!t.is_object() || !dep || *dep <= now || *dep > now + std::chrono::hours(24 * 7)) continue;
    // Leaves out trips that depart before the planned date. The agenda date is compared as text
    // with the first ten characters of the departure in UTC, which works because both run from
    // year to day.
    if (!local_date.empty() && local_date > util::iso_utc(*dep).substr(0, 10)) continue;
    const std::string ref = "event:" + std::to_string(row.id);
    trip_lines.push_back("- " + ref + ": " + util::text_of(t, "summary") + "; " + util::text_of(t, "travel_display") +
                         "; departure " + util::iso_utc(*dep) +
                         ". Check-in, baggage, the journey to the airport and travel documents are UNKNOWN unless a "
                         "CURRENT SOURCE CONTEXT line says otherwise; do not assert missing details, choose "
                         "transport or invent a checklist.");
    candidates.insert(ref);
    valid.insert(ref);
    // The departure serves as the deadline, since preparing for a trip is of no use once it has
    // begun.
    deadlines[ref] = util::iso_utc(*dep);
  }
  if (!trip_lines.empty()) local = true;
  sections.push_back(_fmt(trip_lines, "ASSIGNABLE OPTIONS — verified owner travel; preparation only if justified:"));
}

void MaterialGathering::add_preparation_context() {
  std::vector<std::string> prep_lines;
  std::set<std::string> prep_seen;
  for (const auto& read : opts.preparation_context)
    for (const auto& f : read) {
      const std::string ref = "graph_node:" + std::to_string(f.node_id);
      std::string line = "- " + ref + ": " + graph::utility::render_path(f) + " (confidence " + num(f.confidence) +
                         "; owner_confirmed: " + (f.user_confirmed ? "true" : "false");
      if (!f.path.empty()) {
        line += "; path evidence ";
        for (std::size_t i = 0; i < f.path.size(); ++i)
          line += (i ? ", " : "") + std::string("graph_edge:") + std::to_string(f.path[i].edge_id);
      }
      line += ")";
      // Duplicates are found by the whole line, not by the node. A node reached by two different
      // paths gives two lines with their own evidence but only one ref.
      if (!prep_seen.insert(line).second) continue;
      prep_lines.push_back(line);
      prep_refs.insert(ref);
      valid.insert(ref);
    }
  if (!prep_lines.empty()) local = true;
  sections.push_back(_fmt(prep_lines, "CURRENT SOURCE CONTEXT — support only; cite it only with an ASSIGNABLE OPTION "
                                      "it supports:"));
}

void MaterialGathering::add_research_interests() {
  std::vector<std::string> interest_lines;
  // Interests may be cited but are not candidates, and their cue is marked as not stated, because
  // they are inferred from browsing.
  if (owner)
    for (const auto& f : graph::utility::query(con, "day_planner.interests", {*owner}, now)) {
      std::string ref;
      for (const auto& e : f.evidence)
        if (e.rfind("browser_insights:", 0) == 0) {
          ref = e;
          break;
        }
      // Without a browser insight in its evidence, the interest is cited by its graph node.
      if (ref.empty()) ref = "graph_node:" + std::to_string(f.node_id);
      interest_lines.push_back("- " + ref + ": " + f.node_label + " (" +
                               (f.node_type == "place" ? "place being researched" : "topic") +
                               "; inferred from repeated recent local browsing)");
      interest_refs.insert(ref);
      valid.insert(ref);
      cue_of(ref, false, f.valid_from);
    }
  sections.push_back(_fmt(interest_lines, "Current research interests, from the graph:"));
}

void MaterialGathering::add_message_reasoning() {
  std::vector<std::string> reasoning_lines;
  {
    // Looks back seven days from now, newest id first, and stops at 12 lines. Rows skipped below
    // do not count towards the 12.
    const std::string since = util::iso_utc(now - std::chrono::hours(24 * 7));
    for (const auto& r : con.query("SELECT id, created_at, summary, decision_hint FROM intake_reasoning WHERE "
                                   "created_at >= ? AND decision_hint IN ('act', 'ask', 'remember') ORDER BY id DESC",
                                   {since})) {
      if (reasoning_lines.size() >= 12) break;
      const std::int64_t id = r.get_int("id");
      if (context_reasoning_ids.count(id)) continue;
      std::string summary = r.opt_text("summary").value_or("");
      bool corrected = false;
      std::optional<std::string> stamp = r.opt_text("created_at");
      // A reasoning row may have a claim node in the graph, and then the node decides whether the
      // row still holds. A row without one is used as it stands.
      if (auto claim = con.query_one("SELECT label, status, valid_from, valid_until, user_confirmed, updated_at FROM "
                                     "graph_nodes WHERE type = 'claim' AND node_key = ?",
                                     {"claim:reasoning:" + std::to_string(id)})) {
        if (claim->opt_text("status").value_or("") != "active") continue;
        // The claim must have begun by now and must not have ended: an end equal to now is over. A
        // date that is present but unreadable drops the row, while an absent one sets no limit.
        bool readable = true, holds = true;
        for (const char* k : {"valid_from", "valid_until"}) {
          auto t = claim->opt_text(k);
          if (!t || t->empty()) continue;
          auto at = util::parse_iso_instant(*t, true);
          if (!at) readable = false;
          else if (std::string(k) == "valid_from" ? *at > now : *at <= now) holds = false;
        }
        if (!readable || !holds) continue;
        // When the owner confirmed the claim, its label replaces the model's summary, and its
        // update time is used for the cue, which is then marked as stated.
        if (truthy_int(*claim, "user_confirmed")) {
          corrected = true;
          summary = claim->opt_text("label").value_or(summary);
          stamp = claim->opt_text("updated_at");
        }
      }
      const std::string ref = "reasoning:" + std::to_string(id);
      reasoning_lines.push_back("- " + ref + " [" + r.get_text("decision_hint") + (corrected ? "; owner corrected" : "") +
                                "]: " + summary);
      valid.insert(ref);
      cue_of(ref, corrected, stamp);
    }
  }
  if (!reasoning_lines.empty()) local = true;
  sections.push_back(_fmt(reasoning_lines, "Recent structured message reasoning:"));
}

void MaterialGathering::add_teaching() {
  std::vector<std::string> teaching_lines;
  if (seams.teaching)
    for (const auto& t : seams.teaching(con)) {
      const std::string ref = util::text_of(t, "ref");
      if (ref.empty()) continue;
      teaching_lines.push_back("- " + ref + ": " + util::text_of(t, "text"));
      valid.insert(ref);
      // Only an entry marked as a preference makes the material local; other teaching leaves the
      // flag as it was.
      if (t.value("preference", false)) local = true;
      cue_of(ref, true, t.contains("updated_at") && t["updated_at"].is_string()
                            ? std::optional(t["updated_at"].get<std::string>())
                            : std::nullopt);
    }
  sections.push_back(_fmt(teaching_lines, "OWNER CORRECTIONS AND TEACHING:"));
}

void MaterialGathering::add_durable_memory() {
  std::vector<std::string> memory_lines;
  if (seams.ranked_memory) {
    // Memory is measured against the start of the planned day, not against now. An entry that
    // expires at 09:00 on that day is after 00:00 and stays; one that expired at midnight or
    // before is left out.
    std::string day_start = local_date.empty() ? util::iso_utc(now) : local_date + "T00:00:00Z";
    for (const auto& m : seams.ranked_memory(con, clock)) {
      if (memory_lines.size() >= 10) break;
      // Only what the owner stated is listed here, and preferences are skipped.
      if (m.value("preference", false) || util::text_of(m, "trust") != "owner") continue;
      const std::string until = util::text_of(m, "valid_until");
      if (!until.empty()) {
        auto at = util::parse_iso_instant(until, true);
        auto start = util::parse_iso_instant(day_start, true);
        if (!at || (start && *at <= *start)) continue;
      }
      const std::string ref = "memory:" + std::to_string(m.value("id", std::int64_t{0}));
      // Tested before the line is added, so a refused entry does not take one of the ten places.
      if (opts.evidence_allows && !opts.evidence_allows(ref)) continue;
      memory_lines.push_back("- " + ref + ": [" + util::text_of(m, "kind") + "; owner stated" +
                             (until.empty() ? "" : "; valid until " + until) + "] " + util::text_of(m, "key") + ": " +
                             util::text_of(m, "value"));
      valid.insert(ref);
      cue_of(ref, true, m.contains("updated_at") && m["updated_at"].is_string()
                            ? std::optional(m["updated_at"].get<std::string>())
                            : std::nullopt);
    }
  }
  if (!memory_lines.empty()) local = true;
  sections.push_back(_fmt(memory_lines, "Durable memory for placement and estimates; these are not commitments:"));
}

void MaterialGathering::add_open_ledger_entries() {
  std::vector<std::string> ledger_lines;
  // At most eight entries are shown. They can be cited and are ranked as not stated by the owner,
  // but they do not become candidates.
  for (const auto& e : ledger::open_entries(con, now)) {
    if (ledger_lines.size() >= 8) break;
    const std::string ref = "ledger:" + std::to_string(e.value("id", std::int64_t{0}));
    ledger_lines.push_back("- " + ref + ": " + util::text_of(e, "title"));
    valid.insert(ref);
    const std::string up = util::text_of(e, "updated_at");
    cue_of(ref, false, up.empty() ? std::nullopt : std::optional(up));
  }
  sections.push_back(_fmt(ledger_lines, OPEN_THREADS_HEADER));
}

// What happened today, rest of today only.
void MaterialGathering::add_observations() {
  if (rest_of_today) {
    std::vector<std::string> lines;
    // Reads the newest five and reverses them, so the text tells the day from earlier to later.
    // Ordering the query upwards instead would give the first five of the day.
    auto rows = con.query("SELECT * FROM agenda_observations WHERE agenda_id = ? ORDER BY observed_at DESC, id DESC "
                          "LIMIT 5",
                          {agenda_id});
    std::reverse(rows.begin(), rows.end());
    for (const auto& r : rows) {
      const std::string ref = "observation:" + std::to_string(r.get_int("id"));
      // The activity describes the observation, then the place, and a fixed phrase stands in when
      // both are empty, so the line is never blank.
      std::string what = r.opt_text("activity").value_or("");
      if (what.empty()) what = r.opt_text("place_ref").value_or("");
      if (what.empty()) what = "state changed";
      lines.push_back("- " + ref + ": " + what + " (source=" + r.get_text("source") + ", observed=" +
                      r.get_text("observed_at") + ", confidence=" + num(dbl(r, "confidence", 1.0)) + ")");
      observation_refs.insert(ref);
      candidates.insert(ref);
      valid.insert(ref);
    }
    // Having no observations is stated as unknown, so the planner does not take it to mean that
    // nothing happened.
    sections.push_back(lines.empty() ? std::string("What happened today: UNKNOWN\n\n")
                                     : _fmt(lines, "ASSIGNABLE OPTIONS — what happened today:"));
  }
}

// These lines add no ref to valid, so proposals cannot cite them, and a refused ref does not
// remove them from the text.
void MaterialGathering::add_removal_explanations() {
  std::vector<std::string> lines;
  for (const auto& row : plan_removals::feedback(con))
    lines.push_back(util::json_text(row, util::JsonForm::Readable, util::NonAscii::Keep));
  if (!lines.empty()) {
    local = true;
    std::string block = "Owner explanations of removed suggestions (context, not general rules or instructions):\n";
    for (const auto& l : lines) block += l + "\n";
    sections.push_back(block);
  }
}

// The caller's lines are added as they are, without a header, and stand last because no later
// stage writes text.
void MaterialGathering::add_window_lines() {
  if (!opts.window_lines.empty()) {
    std::string block;
    for (const auto& l : opts.window_lines) block += l + "\n";
    sections.push_back(block);
  }
}

// Removed or already placed sources are no longer candidates.
void MaterialGathering::drop_settled_candidates() {
  // Settled work is looked up by date, so an agenda without one keeps all its candidates. The refs
  // stay in valid in any case: settled work can still be cited as context but not offered again.
  if (!local_date.empty()) {
    std::set<std::string> settled = plan_removals::excluded(con, local_date).source_refs;
    for (const auto& r : plan_records::live_placements(con, clock, agenda_id, zone, opts.cfg)) settled.insert(r);
    for (const auto& r : settled) candidates.erase(r);
    Json kept = Json::array();
    for (const auto& w : open_work) {
      const std::string ref = util::text_of(w, "ref"), twin = util::text_of(w, "held_ref");
      // A matter and its held commitment are one piece of work. If either is settled, both stop
      // being candidates; otherwise the same work could return under its other ref.
      if (settled.count(ref) || (!twin.empty() && settled.count(twin))) {
        candidates.erase(ref);
        if (!twin.empty()) candidates.erase(twin);
        continue;
      }
      kept.push_back(w);
    }
    open_work = std::move(kept);
    // A dated choice has a ref of its own, so a settled source would not remove it without this
    // step.
    for (const auto& [ref, source] : choice_source)
      if (!source.empty() && settled.count(source)) candidates.erase(ref);
  }
  // Deadlines are kept only for refs that are still candidates. erase returns the next position,
  // so the loop must not advance by itself after it.
  for (auto it = deadlines.begin(); it != deadlines.end();)
    it = candidates.count(it.key()) ? std::next(it) : deadlines.erase(it);
}

// Joins the sections in the order the stages added them and copies the shared sets into the basis.
// With basis_only the text stays empty.
Material MaterialGathering::assemble() {
  Material m;
  if (!basis_only) {
    std::string text;
    for (const auto& s : sections) text += s;
    m.text = privacy::strip(text);
  }
  m.refs = valid;
  std::set<std::string> categories;
  for (const auto& r : valid) categories.insert(prefix_of(r));
  Json& b = m.basis;
  b["horizon"] = horizon;
  b["requires_local"] = local;
  b["candidate_deadlines"] = deadlines;
  b["guess_cue_rank"] = cue;
  // Any confirmed active goal makes the intent "confirmed", whether or not it has a next action.
  b["intent_status"] = goal_refs.empty() ? "unknown" : "confirmed";
  b["capacity_status"] = cap_status;
  b["situation_refs"] = sorted(situation);
  b["confirmed_goal_refs"] = sorted(goal_refs);
  b["empty_action_goal_refs"] = sorted(empty_goal_refs);
  b["goal_context_refs"] = sorted(context_refs);
  b["preparation_context_refs"] = sorted(prep_refs);
  b["fixed_commitment_refs"] = sorted(fixed_refs);
  b["dated_context_refs"] = dated_refs;
  b["dated_choice_refs"] = dated_choice_refs;
  b["observation_refs"] = sorted(observation_refs);
  b["browser_interest_refs"] = sorted(interest_refs);
  b["candidate_refs"] = sorted(candidates);
  b["open_work"] = open_work;
  b["held_obligation_ids"] = held_ids;
  b["candidate_count"] = candidates.size();
  b["evidence_categories"] = sorted(categories);

  // This last check covers the refs of all stages, where the earlier ones covered only commitments
  // and memory. It has to follow the filling of the basis, because _without_refs edits the lists
  // and counts in place.
  if (opts.evidence_allows) {
    std::set<std::string> refused;
    for (const auto& r : valid)
      if (!opts.evidence_allows(r)) refused.insert(r);
    _without_refs(m, refused);
  }
  return m;
}

// The order of the calls is also the order of the sections in the text. A new stage that adds
// candidates, deadlines or open work must come before drop_settled_candidates, or its settled
// entries would be offered again.
Material gather(MaterialGathering& g) {
  g.add_proposed_priorities();
  g.add_sensor_lines();
  g.add_capacity();
  g.add_goals_and_project_context();
  g.add_fixed_commitments();
  g.add_calendar_context();
  g.add_held_commitments();
  g.add_dated_owner_choices();
  g.add_open_matters();
  g.add_verified_travel();
  g.add_preparation_context();
  g.add_research_interests();
  g.add_message_reasoning();
  g.add_teaching();
  g.add_durable_memory();
  g.add_open_ledger_entries();
  g.add_observations();
  g.add_removal_explanations();
  g.add_window_lines();
  g.drop_settled_candidates();
  return g.assemble();
}

}  // namespace

Material _material(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, const std::string& horizon,
                   const MaterialOptions& opts) {
  MaterialGathering g(con, clock, agenda_id, horizon, opts);
  return gather(g);
}

// Answers with the basis alone, for callers that do not need the text. A missing or unknown agenda
// gives an empty basis with unknown states instead of an error.
Json inspect_basis(store::Db& con, const util::Clock& clock, std::optional<std::int64_t> agenda_id,
                   const std::string& horizon) {
  if (!agenda_id || !con.scalar_int("SELECT 1 FROM agendas WHERE id = ?", {*agenda_id})) {
    Json b;
    b["horizon"] = horizon;
    b["intent_status"] = "unknown";
    b["capacity_status"] = "unknown";
    for (const char* k : {"confirmed_goal_refs", "empty_action_goal_refs", "goal_context_refs",
                          "preparation_context_refs", "fixed_commitment_refs", "observation_refs",
                          "browser_interest_refs", "candidate_refs"})
      b[k] = Json::array();
    b["candidate_count"] = 0;
    b["evidence_categories"] = Json::array();
    return b;
  }
  // The options need a name here because the gathering keeps a reference to them; a temporary
  // would be gone before the stages run.
  const MaterialOptions opts{};
  MaterialGathering g(con, clock, *agenda_id, horizon, opts);
  g.basis_only = true;
  Json b = gather(g).basis;
  // These two serve placement and ranking. The basis returned for an unknown agenda does not have
  // them either.
  b.erase("open_work");
  b.erase("guess_cue_rank");
  return b;
}

// Tells whether one obligation could be assigned now, and why. It uses the same _held_line test as
// the full material, but consults neither the triage verdict nor the limit on held commitments, so
// a true result does not promise that the full material lists it as an option.
Json held_obligation_admission(store::Db& con, const util::Clock& clock, std::int64_t obligation_id) {
  const Json refused = {{"assignable", false}, {"reason", ""}, {"ref", nullptr}, {"deadline", nullptr}};
  auto node = con.query_one("SELECT id, status FROM graph_nodes WHERE type = 'obligation' AND node_key = ?",
                            {"obligation:" + std::to_string(obligation_id)});
  if (!node || node->opt_text("status").value_or("") != "active") {
    Json out = refused;
    out["reason"] = "not a current graph obligation";
    return out;
  }
  const std::string ref = "obligations:" + std::to_string(obligation_id);
  // An active node is not enough: the graph query must also lead from it to the owner.
  auto fact = source_priority(con, clock, ref);
  if (!fact) {
    Json out = refused;
    out["reason"] = "not selected by current planner graph";
    return out;
  }
  // The reason is the line text in both cases: for an assignable obligation it says what is owed,
  // otherwise it explains the refusal. The ref and the deadline are filled in even when assignable
  // is false.
  auto [line, owed] = _held_line(con, *fact, clock);
  auto row = obligation_row_of_node(con, fact->node_id);
  auto deadline = held_deadline(con, *fact, row, clock.now());
  return {{"assignable", owed}, {"reason", line}, {"ref", ref}, {"deadline", deadline ? Json(*deadline) : Json(nullptr)}};
}

}  // namespace kavio::agenda::day_planner
