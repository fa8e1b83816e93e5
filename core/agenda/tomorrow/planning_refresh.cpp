/*
 * Brings saved day plans in line with the calendar, booked flights and promised obligations, and
 * records what it did. reconcile syncs bookings and reads events before opening one transaction,
 * then gathers inputs shared by its plans and runs a PlanRefresh over each. The steps run in a
 * fixed order: stale or late suggestions give up their time, the wanted anchors are chosen,
 * mismatched anchors retire, missing ones are laid, and clashes with fixed blocks are then
 * rearranged. Each step appends to one change list, which decides when blocks are read again and
 * whether a revision is written.
 */
#include "agenda/tomorrow/planning_refresh.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "agenda/planner/day_planner_material.hpp"
#include "agenda/event_roles.hpp"
#include "agenda/plan_mirror.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "calendar/occurrences.hpp"
#include "calendar/travel.hpp"
#include "intake/admission.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::agenda::planning_refresh {

using util::Instant;

namespace {

constexpr int UNDATED_FRESH_DAYS = 7;

std::string text(const Json& o, const char* key) { return util::text_of(o, key); }
std::int64_t id_of(const Json& b) { return b.value("id", std::int64_t{0}); }
// A missing or unreadable time becomes a default-constructed Instant instead of an error, so
// comparisons below need no separate check for it.
Instant at(const Json& b, const char* key) { return _dt(text(b, key)).value_or(Instant{}); }

// Parsing runs without exceptions: broken JSON, an array or a bare value ends up as an empty
// object, so callers can look up keys without checking first.
Json object_of(const std::string& s) {
  Json p = Json::parse(s.empty() ? "{}" : s, nullptr, false);
  return p.is_object() ? p : Json::object();
}

// The block's references: its evidence list and its source reference.
std::vector<std::string> refs_of(const Json& b) {
  std::vector<std::string> out;
  // An unparsable list is skipped, and the source reference below still counts.
  Json ev = Json::parse(text(b, "evidence_json").empty() ? "[]" : text(b, "evidence_json"), nullptr, false);
  if (ev.is_array())
    for (const auto& e : ev)
      if (e.is_string() && !e.get<std::string>().empty()) out.push_back(e.get<std::string>());
  const std::string src = text(b, "source_ref");
  if (!src.empty()) out.push_back(src);
  return out;
}

// The row stays and only its status and revision change, so the time is left uncovered until the
// caller fills it with free_span or a plan_mirror call.
void retire(store::Db& con, std::int64_t block_id) {
  con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {block_id});
}

void free_span(store::Db& con, std::int64_t agenda_id, Instant s, Instant e, const std::string& reason,
               const std::string& consequence) {
  // relocate passes empty leftovers on purpose, for example 11:00 to 11:00 when a block starts
  // exactly where its room starts; they must not become zero-length blocks.
  if (e <= s) return;
  Block b = block_of(util::iso_utc(s), util::iso_utc(e), FREE_TITLE, "free", "flexible", 20, reason, consequence);
  insert_block(con, agenda_id, b);
}

// Generic blocks under the span deleted; their outer parts come back free.
void clear_generic(store::Db& con, std::int64_t agenda_id, Instant s, Instant e) {
  // The comparisons are strict, so a block that merely touches the span survives. A baseline from
  // 08:00 to 22:00 under an anchor from 10:00 to 11:00 is deleted and comes back as 08:00 to 10:00
  // and 11:00 to 22:00. Suggestions and intentions are not matched here; they stay under the
  // anchor until the clash step deals with them.
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND kind IN "
                                 "('free', 'baseline', 'guess') AND end_at > ? AND start_at < ?",
                                 {agenda_id, util::iso_utc(s), util::iso_utc(e)})) {
    const Json b = store::row_json(r);
    const Instant bs = at(b, "start_at"), be = at(b, "end_at");
    con.exec("DELETE FROM agenda_blocks WHERE id = ?", {id_of(b)});
    plan_mirror::free_range(con, agenda_id, bs, std::min(be, s));
    plan_mirror::free_range(con, agenda_id, std::max(bs, e), be);
  }
}

// Suggestions never count as fixed, whatever their flexibility says; an intention does when it is
// marked fixed.
bool is_fixed(const Json& b) {
  const std::string k = text(b, "kind");
  return k == "anchor" || (k == "intention" && text(b, "flexibility") == "fixed");
}
// Half-open comparison: 10:00 to 11:00 and 11:00 to 11:30 share an edge but do not overlap, so
// back-to-back blocks are no clash.
bool overlaps(const Json& a, const Json& b) {
  return at(a, "start_at") < at(b, "end_at") && at(b, "start_at") < at(a, "end_at");
}

// Collects the names under which an undated, promised obligation may be cited, once it has gone
// unchanged for more than UNDATED_FRESH_DAYS. With now at 10 March 09:00, a change on 3 March
// 09:00 is exactly seven days old and still fresh; one a minute earlier is stale.
std::set<std::string> stale_refs(store::Db& con, const util::Clock& clock) {
  std::set<std::string> out;
  for (const auto& r : con.query("SELECT id, tau, evidence, created_at, updated_at FROM obligations WHERE "
                                 "state = 'promised'")) {
    const std::string tau = r.opt_text("tau").value_or("");
    if (!tau.empty()) continue;
    // The creation time stands in when no update was recorded. If neither gives a readable time,
    // freshness can't be shown and the obligation counts as stale.
    std::string changed = r.opt_text("updated_at").value_or("");
    if (changed.empty()) changed = r.opt_text("created_at").value_or("");
    auto t = changed.empty() ? std::nullopt : util::parse_iso_instant(changed, true);
    if (t && clock.now() - *t <= std::chrono::hours(24 * UNDATED_FRESH_DAYS)) continue;
    if (r.is_null("id")) continue;
    const std::string id = std::to_string(r.get_int("id"));
    // Both spellings occur as references, and _deadline accepts both as well, so both go into the
    // set.
    out.insert("obligations:" + id);
    out.insert("obligation:" + id);
    // The obligation's own evidence goes stale with it, so a suggestion citing just that evidence
    // is caught too.
    Json ev = Json::parse(r.opt_text("evidence").value_or("[]"), nullptr, false);
    if (ev.is_array())
      for (const auto& e : ev)
        if (e.is_string()) out.insert(e.get<std::string>());
    if (auto node = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'obligation' AND node_key = ?",
                                   {"obligation:" + id}))
      out.insert("graph_node:" + std::to_string(*node));
  }
  return out;
}

struct Desired {
  std::string ref, title, reason;
  Instant start, end;
};

// The date's planning case follows its changed plan: the draft's new
// fingerprint, and no basis digest once the day's material changed, so the
// next planning pass reads it afresh.
void update_planning_case(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                          const std::string& local_date, bool material_changed) {
  auto row = con.query_one("SELECT id, operation_payload FROM responsibilities WHERE work_key = ? AND agenda_id = ?",
                           {tomorrow_work::work_key(local_date), agenda_id});
  if (!row) return;
  Json p = object_of(row->opt_text("operation_payload").value_or("{}"));
  // A case under another protocol keeps its payload untouched, since the keys written below belong
  // to this one.
  if (text(p, "protocol") != tomorrow_work::PROTOCOL) return;
  // Computed from the database, so this must run after the plan's block changes have been written.
  p["fingerprint"] = tomorrow_work::fingerprint(con, agenda_id);
  if (material_changed) p["planning_basis_digest"] = nullptr;
  con.exec("UPDATE responsibilities SET operation_payload = ?, updated_at = ? WHERE id = ?",
           {util::canonical_json(p), util::iso_utc(clock.now()), row->get_int("id")});
}

}  // namespace

std::optional<Instant> _dt(const std::string& t) { return t.empty() ? std::nullopt : util::read_iso_instant(t); }

std::vector<Json> _live_blocks(store::Db& con, std::int64_t agenda_id) {
  // The order matters: _place takes the first room that fits and treats it as the earliest
  // possible one.
  return store::query_json(con,
                           "SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status IN ('planned', 'active') "
                           "ORDER BY start_at, id",
                           {agenda_id});
}

// Returns the earliest due time among the obligations the block cites, directly or through a graph
// node. References of other kinds, unknown ids and unreadable times are passed over; with none
// left there is no deadline.
std::optional<Instant> _deadline(store::Db& con, const Json& block) {
  std::optional<Instant> best;
  for (const auto& ref : refs_of(block)) {
    std::optional<std::string> tau;
    auto digits = [&](const std::string& prefix) -> std::optional<std::int64_t> {
      if (ref.rfind(prefix, 0) != 0) return std::nullopt;
      const std::string d = ref.substr(prefix.size());
      // At most 18 digits, so std::stoll can't overflow 64 bits; signs, blanks and trailing text
      // make the reference no id at all.
      if (d.empty() || d.size() > 18 || !std::all_of(d.begin(), d.end(), ::isdigit)) return std::nullopt;
      return std::stoll(d);
    };
    std::optional<std::int64_t> oid = digits("obligations:");
    if (!oid) oid = digits("obligation:");
    if (!oid)
      if (auto node = digits("graph_node:"))
        if (auto key = con.scalar_text("SELECT node_key FROM graph_nodes WHERE id = ?", {*node});
            key && key->rfind("obligation:", 0) == 0) {
          // The prefix "obligation:" is 11 characters long, so a node key of "obligation:42"
          // yields 42.
          const std::string d = key->substr(11);
          if (!d.empty() && d.size() <= 18 && std::all_of(d.begin(), d.end(), ::isdigit)) oid = std::stoll(d);
        }
    if (!oid) continue;
    tau = con.scalar_text("SELECT tau FROM obligations WHERE id = ?", {*oid});
    if (!tau) continue;
    auto t = util::parse_iso_instant(*tau, true);
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

// Puts a block at a new time inside a room and hands back what is left over. Moving 45 minutes
// into a room from 13:00 to 17:00 with a start of 13:20 leaves free blocks from 13:00 to 13:20 and
// from 14:05 to 17:00. The caller must make sure that start and end lie inside the room, since
// nothing here checks it.
void relocate(store::Db& con, const Json& block, const Json& slot, Instant start, Instant end) {
  const std::int64_t agenda_id = block.value("agenda_id", std::int64_t{0});
  const Instant rs = at(slot, "start_at"), re = at(slot, "end_at");
  const auto [reason, consequence] = free_remainder_text(slot);
  // The room goes before its leftovers are inserted, so they don't lie on top of it. Its texts and
  // bounds come from the slot argument and outlive the row.
  con.exec("DELETE FROM agenda_blocks WHERE id = ?", {id_of(slot)});
  free_span(con, agenda_id, rs, start, reason, consequence);
  free_span(con, agenda_id, end, re, reason, consequence);
  const plan_mirror::Span old_span{at(block, "start_at"), at(block, "end_at")};
  con.exec("UPDATE agenda_blocks SET start_at = ?, end_at = ?, revision = revision + 1 WHERE id = ?",
           {util::iso_utc(start), util::iso_utc(end), id_of(block)});
  plan_mirror::fill_vacated(con, agenda_id, old_span, plan_mirror::Span{start, end}, id_of(block));
}

// Keeps the block's length and takes the first room in the order of live, which callers pass
// sorted by start. A room that touches a fixed block's time is skipped whole, not trimmed. The
// database is written only when a room is found.
std::optional<std::string> _place(store::Db& con, const util::Clock& clock, const Json& block,
                                  const std::vector<Json>& live) {
  const Instant now = clock.now();
  const auto length = at(block, "end_at") - at(block, "start_at");
  std::vector<Json> fixed;
  for (const auto& b : live)
    if (is_fixed(b)) fixed.push_back(b);
  const auto deadline = _deadline(con, block);
  for (const auto& room : live) {
    if (!reclaimable(room) || text(room, "status") != "planned" || at(room, "end_at") <= now) continue;
    if (std::any_of(fixed.begin(), fixed.end(), [&](const Json& f) { return overlaps(room, f); })) continue;
    // A room already under way is usable from now on, so nothing is placed in the past.
    const Instant s = std::max(at(room, "start_at"), now);
    if (s + length > at(room, "end_at")) continue;
    // Giving up here is enough: rooms come in start order, so a later one would finish no earlier.
    // Ending exactly on the deadline is allowed.
    if (deadline && s + length > *deadline) return std::nullopt;
    relocate(con, block, room, s, s + length);
    return util::iso_utc(s);
  }
  return std::nullopt;
}

namespace {

// The clash rearrangement over the plan's live blocks as just read.
std::vector<Json> rearrange_over(store::Db& con, const util::Clock& clock, const Json& plan, bool owner_requested,
                                 const std::vector<Json>& live) {
  std::vector<Json> changes;
  // An accepted plan is rearranged only on the owner's request; otherwise just drafts are touched.
  if (!owner_requested && text(plan, "status") != "draft") return changes;
  const std::int64_t agenda_id = id_of(plan);
  const Instant now = clock.now();
  std::vector<Json> clashes;
  for (const auto& b : live) {
    const std::string k = text(b, "kind");
    if ((k != "suggestion" && k != "intention") || is_fixed(b) || text(b, "status") != "planned" ||
        at(b, "end_at") <= now)
      continue;
    if (std::any_of(live.begin(), live.end(), [&](const Json& f) { return is_fixed(f) && overlaps(b, f); }))
      clashes.push_back(b);
  }
  // Rooms go to whoever asks first, so the order decides who keeps a place: intentions before
  // suggestions, then higher priority, then earlier start. A priority that is no number counts as
  // 0.
  std::stable_sort(clashes.begin(), clashes.end(), [](const Json& a, const Json& b) {
    const bool ia = text(a, "kind") == "intention", ib = text(b, "kind") == "intention";
    if (ia != ib) return ia;
    const auto pa = a.value("priority", Json(0)), pb = b.value("priority", Json(0));
    const long long xa = pa.is_number() ? pa.get<long long>() : 0, xb = pb.is_number() ? pb.get<long long>() : 0;
    if (xa != xb) return xa > xb;
    return text(a, "start_at") < text(b, "start_at");
  });
  for (const auto& c : clashes) {
    // The blocks are read again for each clash, because the previous placement used up a room and
    // may have left new ones.
    if (auto start = _place(con, clock, c, _live_blocks(con, agenda_id))) {
      changes.push_back({{"moved_clash", id_of(c)}, {"start_at", *start}});
    } else if (text(c, "kind") == "suggestion") {
      // A suggestion that finds no room is given up. An intention in the same position is left
      // where it is, clash included, and no change is recorded.
      retire(con, id_of(c));
      plan_mirror::fill_vacated(con, agenda_id, {at(c, "start_at"), at(c, "end_at")}, std::nullopt, id_of(c));
      changes.push_back({{"displaced_clash", id_of(c)}});
    }
  }
  return changes;
}

}  // namespace

std::vector<Json> rearrange_clashes(store::Db& con, const util::Clock& clock, const Json& plan, bool owner_requested) {
  if (!owner_requested && text(plan, "status") != "draft") return {};
  return rearrange_over(con, clock, plan, owner_requested, _live_blocks(con, id_of(plan)));
}

namespace {

// A timed appointment of the pass, read once for every plan.
struct RefreshTimedEvent {
  // Points into the event list held by reconcile; that list must outlive these entries and must
  // not grow or move while they are in use.
  const calendar::occurrences::Occurrence* occ;
  Instant start, end;
  std::string display, title;
};

// What one refresh pass reads once for all its plans.
struct RefreshInputs {
  std::set<std::string> stale;
  // Decides through occupies_time whether an appointment gets an anchor at all.
  event_roles::Judgements roles;
  // Every mail flight, vetted or not: preparation must still fit its departure.
  std::map<std::string, std::pair<Instant, std::string>> flights;
  std::vector<RefreshTimedEvent> timed;
};

// The refresh of one plan; `changes` lists what it did.
struct PlanRefresh {
  // The inputs, plan and zone are held by reference, so they must outlive this object.
  store::Db& con;
  const util::Clock& clock;
  const RefreshInputs& in;
  const Json& plan;
  const std::string& zone;
  const Instant now;
  const std::int64_t agenda_id;
  const bool draft;
  // Its length doubles as the version of the plan: current() reads the blocks again when it has
  // grown. A step that writes blocks without adding an entry would leave later steps working on
  // old blocks.
  Json changes = Json::array();
  // The plan's live blocks, read again only after a step changed them.
  std::vector<Json> live;
  std::size_t read_at = 0;
  // The anchors the day should have, by event reference. The map sorts by text, putting "event:10"
  // before "event:5", so desired_order keeps the order in which the events were read.
  std::map<std::string, Desired> desired;
  std::vector<std::string> desired_order;
  // References that already have their anchor. retire_moved_anchors fills it and
  // add_missing_anchors consults it, so the first must run before the second.
  std::set<std::string> satisfied;

  PlanRefresh(store::Db& c, const util::Clock& clk, const RefreshInputs& inputs, const Json& p, const std::string& z,
              Instant at)
      : con(c), clock(clk), in(inputs), plan(p), zone(z), now(at), agenda_id(id_of(p)),
        draft(text(p, "status") == "draft"), live(_live_blocks(c, agenda_id)) {}

  // The returned reference stays the same vector, whose contents are replaced on a reread. Loops
  // below call this once and then walk that snapshot; calling it again inside such a loop after a
  // change would invalidate the iteration.
  const std::vector<Json>& current() {
    if (changes.size() != read_at) {
      live = _live_blocks(con, agenda_id);
      read_at = changes.size();
    }
    return live;
  }

  void retire_stale_suggestions();
  void retire_late_preparation();
  void choose_desired_anchors();
  void retire_moved_anchors();
  void add_missing_anchors();
};

// Drafts only: a suggestion whose every source is stale gives its time back.
void PlanRefresh::retire_stale_suggestions() {
  if (!draft) return;
  for (const auto& b : current()) {
    // Blocks that have already started are left alone, even if their source is stale.
    if (text(b, "kind") != "suggestion" || text(b, "status") != "planned" || at(b, "start_at") <= now) continue;
    const auto refs = refs_of(b);
    // One fresh source is enough to keep the suggestion, and one without references is kept
    // because nothing shows it to be stale.
    if (refs.empty() || !std::all_of(refs.begin(), refs.end(), [&](const auto& r) { return in.stale.count(r); }))
      continue;
    retire(con, id_of(b));
    free_span(con, agenda_id, at(b, "start_at"), at(b, "end_at"),
              "The undated source needs current evidence before scheduling.",
              "The original commitment is retained for clarification.");
    changes.push_back({{"retired_suggestion", id_of(b)}, {"reason", "undated_source_stale"}});
  }
}

// Runs on accepted days as well as drafts. A suggestion goes if even one flight it cites is no
// longer active or departs before the suggestion ends; ending exactly at departure is fine.
// References that are no known flight have no say.
void PlanRefresh::retire_late_preparation() {
  for (const auto& b : current()) {
    if (text(b, "kind") != "suggestion" || text(b, "status") != "planned" || at(b, "start_at") <= now) continue;
    bool late = false, cites = false;
    for (const auto& r : refs_of(b))
      if (auto f = in.flights.find(r); f != in.flights.end()) {
        cites = true;
        if (f->second.second != "active" || at(b, "end_at") > f->second.first) late = true;
      }
    if (!cites || !late) continue;
    retire(con, id_of(b));
    free_span(con, agenda_id, at(b, "start_at"), at(b, "end_at"),
              "Previous preparation no longer fits the source deadline.",
              "Reassess preparation against current evidence.");
    changes.push_back({{"retired_preparation", id_of(b)}, {"reason", "source_deadline_changed"}});
  }
}

// The day's time-occupying appointments, less those whose anchor is active or done.
void PlanRefresh::choose_desired_anchors() {
  const auto [day_start, day_end] = util::local_day_bounds(parse_local_date(text(plan, "local_date")), zone);
  for (const auto& t : in.timed) {
    if (!(t.start < day_end && t.end > day_start)) continue;
    const auto& e = *t.occ;
    const std::string ref = "event:" + std::to_string(e.row.id);
    if (!event_roles::occupies_time(in.roles, ref)) continue;
    // Clipped to the local day, so an appointment from 23:00 to 01:00 gives an anchor from 23:00
    // to midnight here and one from midnight to 01:00 on the next day's plan.
    desired[ref] = {ref, t.title, t.display.empty() ? std::string("Current calendar appointment.") : t.display,
                    std::max(t.start, day_start), std::min(t.end, day_end)};
    desired_order.push_back(ref);
  }
  for (const auto& r : con.query("SELECT source_ref FROM agenda_blocks WHERE agenda_id = ? AND kind = 'anchor' AND "
                                 "status IN ('active', 'done')",
                                 {agenda_id}))
    desired.erase(r.get_text("source_ref"));
}

// A planned anchor that matches its appointment stays; another gives its time back.
void PlanRefresh::retire_moved_anchors() {
  for (const auto& b : current()) {
    if (text(b, "kind") != "anchor" || text(b, "status") != "planned") continue;
    auto d = desired.find(text(b, "source_ref"));
    // Start, end and title must match together. The satisfied check lets one anchor per event
    // stay, so a second identical one is retired.
    if (d != desired.end() && !satisfied.count(d->first) && at(b, "start_at") == d->second.start &&
        at(b, "end_at") == d->second.end && text(b, "title") == d->second.title) {
      satisfied.insert(d->first);
      continue;
    }
    if (at(b, "end_at") <= now) continue;   // a past anchor is left as it was
    retire(con, id_of(b));
    plan_mirror::free_range(con, agenda_id, at(b, "start_at"), at(b, "end_at"));
    changes.push_back({{"retired_anchor", id_of(b)}});
  }
}

// Lays an anchor for each wanted appointment that has none yet. Free, baseline and guess blocks
// make way; suggestions and fluid intentions underneath are left for the clash step.
void PlanRefresh::add_missing_anchors() {
  for (const auto& ref : desired_order) {
    auto d = desired.find(ref);
    if (d == desired.end() || satisfied.count(ref)) continue;
    // A draft shows the day as the calendar holds it, its past too; an
    // accepted day's past is the owner's record and stays as it was.
    if (d->second.end <= now) {
      if (!draft) continue;
      const auto& blocks = current();
      const bool held = std::any_of(blocks.begin(), blocks.end(), [&](const Json& b) {
        // An ended anchor that no longer matches was left in place by retire_moved_anchors, so its
        // reference alone counts as held; otherwise each pass would add another beside it. The
        // same span and title under a different reference counts too.
        return text(b, "kind") == "anchor" && (text(b, "source_ref") == ref ||
                                               (at(b, "start_at") == d->second.start &&
                                                at(b, "end_at") == d->second.end && text(b, "title") == d->second.title));
      });
      if (held) continue;
    }
    // Marked before writing, so a reference listed twice in desired_order is laid once.
    satisfied.insert(ref);
    clear_generic(con, agenda_id, d->second.start, d->second.end);
    Block b = block_of(util::iso_utc(d->second.start), util::iso_utc(d->second.end), d->second.title, "anchor",
                       "fixed", 90, privacy::scrub(con, d->second.reason, false),
                       "This time is occupied by the source appointment.", ref);
    insert_block(con, agenda_id, b);
    changes.push_back({{"added_source", ref}});
  }
}

// The calendar's occurrences a pass over `dates` can use, less those whose
// refs the proactive gate refuses.
std::vector<calendar::occurrences::Occurrence> refresh_events(store::Db& con, const std::vector<std::string>& dates,
                                                              const std::string& zone) {
  calendar::occurrences::Hooks hooks;
  hooks.vetted_travel = [](store::Db& c) { return calendar::travel::vetted_events(c, intake::admission::booking_mail_admitted); };
  const auto& seams = day_planner::material_seams();
  // Only appointments shorter than a day are anchored: those starting from a
  // day before the first date to the end of the last are all a pass can use.
  std::vector<calendar::occurrences::Occurrence> read;
  try {
    // Appointments of a day or longer are dropped later, so one that reaches into the first date
    // must have started less than 24 hours before it.
    const auto [first_start, first_end] = util::local_day_bounds(parse_local_date(dates.front()), zone);
    const auto [last_start, last_end] = util::local_day_bounds(parse_local_date(dates.back()), zone);
    (void)first_end, (void)last_start;
    read = calendar::occurrences::planning_events(con, hooks, first_start - std::chrono::hours(24), last_end);
  } catch (const std::exception&) {
    read = calendar::occurrences::planning_events(con, hooks);   // a date that does not read meets no plan
  }
  std::vector<calendar::occurrences::Occurrence> events;
  for (auto& occ : read) {
    const std::string ref = "event:" + std::to_string(occ.row.id);
    if (seams.proactive_refs_allowed && !seams.proactive_refs_allowed(con, {ref})) continue;
    events.push_back(std::move(occ));
  }
  return events;
}

// The draft and accepted plans of the dates, the latest of each date first.
std::vector<Json> refresh_plans(store::Db& con, const std::vector<std::string>& dates,
                                const std::optional<std::string>& for_date) {
  std::vector<Json> plans;
  std::set<std::string> seen;
  // Within a date an accepted plan comes before a draft, then the higher id wins: accepted plan 3
  // is chosen over draft 5. The set below keeps the first row per date.
  for (const auto& r : con.query("SELECT * FROM agendas WHERE status IN ('draft', 'accepted') AND local_date >= ? "
                                 "AND local_date <= ? ORDER BY local_date DESC, status = 'accepted' DESC, id DESC",
                                 {for_date.value_or(dates.front()), for_date.value_or(dates.back())})) {
    Json p = store::row_json(r);
    // The query covers a range, while dates is a list; a plan on a date between its ends that
    // isn't listed is dropped here.
    if (std::find(dates.begin(), dates.end(), text(p, "local_date")) == dates.end()) continue;
    if (!seen.insert(text(p, "local_date")).second) continue;
    plans.push_back(std::move(p));
  }
  return plans;
}

RefreshInputs refresh_inputs(store::Db& con, const util::Clock& clock,
                             const std::vector<calendar::occurrences::Occurrence>& events) {
  RefreshInputs in;
  in.stale = stale_refs(con, clock);
  std::vector<std::string> event_refs;
  for (const auto& e : events) event_refs.push_back("event:" + std::to_string(e.row.id));
  in.roles = event_roles::stored(con, event_refs);
  for (const auto& r : con.query("SELECT id, ts, payload FROM events WHERE source = 'message' AND type = 'flight'")) {
    const Json p = object_of(r.get_text("payload"));
    // Flights whose times don't come from an explicit itinerary set no limit on preparation; nor
    // do those with an unreadable departure.
    if (text(p, "temporal_basis") != "explicit_itinerary") continue;
    auto dep = _dt(r.get_text("ts"));
    if (!dep) continue;
    in.flights["event:" + std::to_string(r.get_int("id"))] = {*dep, text(p, "status")};
  }
  for (const auto& e : events) {
    auto s = _dt(e.row.ts);
    if (!s || !e.row.ts_end) continue;
    auto en = _dt(*e.row.ts_end);
    // Both ends must be readable, and a span of exactly 24 hours is already too long for an
    // anchor.
    if (!en || *en - *s >= std::chrono::hours(24)) continue;
    // The payload is parsed here only when the occurrence doesn't carry one; the local copy keeps
    // the reference below valid.
    const Json parsed = e.payload ? Json() : object_of(e.row.payload);
    const Json& p = e.payload ? *e.payload : parsed;
    if (p.contains("all_day") && p["all_day"].is_boolean() && p["all_day"].get<bool>()) continue;
    in.timed.push_back({&e, *s, *en, text(p, "travel_display"), event_title(con, p, e.row.type)});
  }
  return in;
}

}  // namespace

int reconcile(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& for_date) {
  // Must come before the transaction opens, since the sync commits by itself, and before the
  // events are read, so that they include what it brought in.
  calendar::travel::sync_bookings(con, cfg, clock, intake::admission::booking_mail_admitted);
  const std::string zone = configured_zone(cfg);
  const Instant now = clock.now();
  std::vector<std::string> dates;
  if (for_date) dates.push_back(*for_date);
  else dates = window_dates(cfg, clock);
  const auto events = refresh_events(con, dates, zone);

  store::ImmediateTx tx(con);   // leaving without commit rolls every plan of the pass back
  // Titles are restored from the vault once per pass, not once per event.
  privacy::DisplayBatch vault_once;
  int total = 0;
  const std::vector<Json> plans = refresh_plans(con, dates, for_date);
  const RefreshInputs in = refresh_inputs(con, clock, events);
  for (const auto& plan : plans) {
    PlanRefresh r(con, clock, in, plan, zone, now);
    r.retire_stale_suggestions();
    r.retire_late_preparation();
    r.choose_desired_anchors();
    r.retire_moved_anchors();
    r.add_missing_anchors();
    // A pass for one given date leaves clashes alone. On a full pass this runs last, because newly
    // laid anchors are what cause fresh clashes.
    if (!for_date)
      for (auto& c : rearrange_over(con, clock, plan, false, r.current())) r.changes.push_back(std::move(c));
    // An unchanged plan gets no timestamp and no revision, so repeated passes leave no trace.
    if (r.changes.empty()) continue;
    total += static_cast<int>(r.changes.size());
    const std::string stamp = util::iso_utc(now);
    con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {stamp, r.agenda_id});
    con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES (?, ?, ?, ?, ?)",
             {r.agenda_id, stamp, TRIGGER, RATIONALE, r.changes.dump()});
    bool material = false;
    // Retired suggestions and clashes that merely moved don't count as material: they refresh the
    // fingerprint below but keep the basis digest.
    for (const auto& c : r.changes)
      material = material || c.contains("added_source") || c.contains("retired_anchor") || c.contains("displaced_clash");
    update_planning_case(con, clock, r.agenda_id, text(plan, "local_date"), r.draft && material);
  }
  tx.commit();
  return total;
}

}  // namespace kavio::agenda::planning_refresh
