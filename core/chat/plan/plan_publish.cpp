// Publication of exactly one saved plan revision: the rework's calendar
// moves first, then the plan calendar road (one mirror pass) or the direct
// road (one calendar.create per block through the proposal seam). Every
// block and move carries a marker in its action's source references, and a
// reservation claimed in an immediate transaction stops a second attempt
// from proposing while the first has no canonical result.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "actions/agency.hpp"
#include "actions/executors/calendar_plan.hpp"
#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "agenda/plan_calendar.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "calendar/occurrences.hpp"
#include "calendar/travel.hpp"
#include "chat/plan/plan_gate.hpp"
#include "chat/plan/plan_tools_internal.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "intake/admission.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/refs.hpp"

namespace kavio::chat::plan_tools {

namespace {

using util::Instant;

constexpr const char* REASON_CODE = "chat_plan_owner_request";
// Given as the reason when a block's reservation is already taken but no action carries its
// marker.
constexpr const char* UNCERTAIN = "A previous attempt has no canonical result yet; it was not repeated";

std::string pp_canon(const Json& v) { return util::json_text(v, util::JsonForm::Canonical, util::NonAscii::Keep); }
// Null, missing or non-text values become empty text, where a direct get would throw. Callers rely
// on this: an empty time fails to parse and an empty reference matches nothing.
std::string pp_text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Finds the action an earlier attempt left for this marker. Should several carry it, the lowest id
// wins, so repeated calls settle on the same action.
std::optional<std::int64_t> pp_action_for(store::Db& con, const std::string& marker) {
  return con.scalar_int("SELECT MIN(action_id) FROM action_source_refs WHERE ref = ?", {marker});
}

std::string pp_action_status(store::Db& con, std::int64_t id) {
  return con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {id}).value_or("");
}

// A list of intents takes precedence, even an empty one: with owner_intents [] and owner_intent
// "plan_publish" the answer is false. The single field is read only when there is no list.
bool pp_intent_held(const Json& selection) {
  const Json intents = pt_get(selection, "owner_intents");
  if (intents.is_array()) return std::find(intents.begin(), intents.end(), Json("plan_publish")) != intents.end();
  return pt_get(selection, "owner_intent") == "plan_publish";
}

// Filled by position at both call sites, so the field order matters. The refs must include the
// marker, because pp_action_for finds the action by nothing else. The title and body are used only
// when the owner's intent is held.
struct ProposeArgs {
  std::string action_type, title, body;
  Json params;
  std::vector<std::string> refs;
};

// The new action's id; util::ValueError when validation refuses the proposal.
std::int64_t pp_propose(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& selection,
                        const ProposeArgs& a) {
  // Validation comes first, so a refused proposal throws before the commit below and before any
  // row is written.
  const Json params = actions::registry::validate_params(a.action_type, a.params);
  if (con.in_transaction()) con.commit();
  const bool tainted = pt_get(selection, "tainted") == true;
  if (!pp_intent_held(selection)) {
    // A turn that did not ask to publish: the row waits for his tap.
    actions::ledger::Proposal p;
    p.action_type = a.action_type;
    p.params = params;
    p.reason_codes = {REASON_CODE};
    p.source_refs = a.refs;
    p.tainted = tainted;
    p.proposed_by = "user";
    // Taint, type, proposer and parameters repeat those of the proposal, so the policy judges the
    // same row that is about to be stored.
    actions::policy::DispositionInput in;
    in.tainted = tainted;
    in.action_type = a.action_type;
    in.proposed_by = "user";
    in.clock = &clock;
    in.params = params;
    // A forbidden action keeps the proposal's default disposition; it must not be turned into one
    // that a confirmation could release.
    if (actions::policy::disposition(con, in).first != "forbidden") p.disposition = "conversation_confirm";
    return actions::ledger::propose_action(con, clock, p);
  }
  actions::agency::NoticeOptions o;
  o.source_refs = a.refs;
  o.tainted = tainted;
  o.proposed_by = "user";
  o.speak = false;
  return actions::agency::propose_and_notify(con, cfg, clock, calendar_tools::channels(), a.action_type, params,
                                             {REASON_CODE}, a.title, a.body, o)
      .first;
}

// Lifts the action receipt's data to the top level, then sets block_id and status over it. Only an
// executed action is read back from the calendar, and that check is limited to this one action id.
// direct_result later looks at the verification's status.
Json pp_block_receipt(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& owner_request,
                      std::int64_t block_id, std::int64_t action_id) {
  const Json r = calendar_tools::action_receipt(con, clock, action_id);
  Json data = r["data"].is_object() ? r["data"] : Json::object();
  data["block_id"] = block_id;
  data["status"] = r["status"];
  if (r["status"] == "executed")
    data["verification"] = calendar_tools::execute(con, cfg, clock, "calendar_verify", Json{{"action_id", action_id}},
                                                   Json(), owner_request,
                                                   Json{{"calendar_action_ids", Json::array({action_id})}});
  return data;
}

// The receipt for a block that this run wrote nothing for; some callers add a reason to it.
Json pp_simple(std::int64_t block_id, const char* status) {
  return {{"block_id", block_id}, {"status", status}, {"external_action_executed", false}};
}

// An event's time span under the "event:<id>" reference that the excused set also uses, so the two
// can be matched as text.
struct Event {
  std::string ref;
  Instant start, end;
};

// The calendar's planning events that meet the plan's civil day, however
// long before it they began.
std::vector<Event> pp_calendar_events(store::Db& con, const std::string& local_date, const std::string& zone) {
  calendar::occurrences::Hooks hooks;
  hooks.vetted_travel = [](store::Db& c) { return calendar::travel::vetted_events(c, intake::admission::booking_mail_admitted); };
  // The day is cut in the plan's own zone, so its bounds need not fall on midnight UTC.
  const auto [day_start, day_end] = util::local_day_bounds(agenda::parse_local_date(local_date), zone);
  std::vector<Event> out;
  for (const auto& o : calendar::occurrences::planning_events_overlapping(con, hooks, day_start, day_end)) {
    // An event without an end, or with a time that does not parse, cannot be tested for overlap.
    // It is left out and so never blocks a plan entry.
    if (!o.row.ts_end) continue;
    const auto s = util::parse_iso_instant(o.row.ts, false), e = util::parse_iso_instant(*o.row.ts_end, false);
    if (s && e) out.push_back({"event:" + std::to_string(o.row.id), *s, *e});
  }
  return out;
}

// Turns the lookup of the plan calendar into a state that publish uses to choose the road. Only
// PlanCalendarUnavailable becomes an answer; other exceptions pass through.
Json pp_plan_calendar(const Json& cfg) {
  try {
    // The target itself is not used here; what counts is whether resolving it throws.
    actions::executors::calendar_plan::resolve_target(cfg);
    return {{"state", "ok"}};
  } catch (const actions::executors::calendar_plan::PlanCalendarUnavailable& e) {
    Json out = {{"state", e.state()}};
    const std::string how = e.state() == "unconfigured"
                                ? "To put the whole plan on a calendar, pick one in Settings under Where the plan goes."
                                : e.detail();
    if (!how.empty()) out["how_to_pick"] = how;
    return out;
  }
}

}  // namespace

// Counts the plan's entries that are on the calendar and not yet over, with the first start and
// last end. The caller decides what being on the calendar means: the plan calendar road tests the
// stored event link, the direct road the ids gathered in its own run. The predicate is handed only
// the id and calendar_event_id.
Json entries_line(store::Db& con, const Json& plan, const util::Clock& clock,
                  const std::function<bool(const Json& block)>& on_calendar) {
  const std::string zone = pp_text(pt_get(plan, "timezone"));
  const std::string date = pp_text(pt_get(plan, "local_date"));
  const bool composed = pt_get(plan, "composed") == true;
  std::set<std::int64_t> composed_ids;
  for (const auto& id : pt_get(plan, "composed_ids"))
    if (id.is_number_integer()) composed_ids.insert(id.get<std::int64_t>());
  if (!pt_whole(pt_get(plan, "agenda_id"))) return {{"calendar_entries", 0}};
  int count = 0;
  std::optional<Instant> first, last;
  // Reads the agenda table and not the saved plan, so links stored since the plan was saved are
  // seen.
  for (const auto& r : con.query("SELECT id, start_at, end_at, kind, status, calendar_event_id FROM agenda_blocks WHERE "
                                 "agenda_id = ? AND status IN ('planned', 'active', 'done') ORDER BY start_at, id",
                                 {plan["agenda_id"].get<std::int64_t>()})) {
    const auto s = util::parse_iso_instant(r.get_text("start_at"), false),
               e = util::parse_iso_instant(r.get_text("end_at"), false);
    // An entry under way still counts: 09:00 to 10:00 is included at 09:30 and dropped at exactly
    // 10:00.
    if (!s || !e || *e <= clock.now()) continue;
    // A composed plan counts just the ids it lists, anchors among them if listed; other plans
    // count everything except anchors.
    if (composed ? !composed_ids.count(r.get_int("id")) : r.get_text("kind") == "anchor") continue;
    const Json block = {{"id", r.get_int("id")}, {"calendar_event_id", r.opt_text("calendar_event_id") ? Json(*r.opt_text("calendar_event_id")) : Json()}};
    if (!on_calendar(block)) continue;
    ++count;
    first = first ? std::min(*first, *s) : *s;
    // Rows are sorted by start, so the last row need not end last: with 09:00 to 12:00 and 10:00
    // to 11:00 the result must be 12:00.
    last = last ? std::max(*last, *e) : *e;
  }
  // With no entry counted, first and last hold no value, so this return has to come before they
  // are dereferenced.
  if (!count) return {{"calendar_entries", 0}};
  return {{"calendar_entries", count}, {"first_local", hm_text(*first, zone)}, {"last_local", hm_text(*last, zone, date)}};
}

namespace {

// One publication of a saved plan: what its checks read and what its moves did.
struct Publication {
  // Keeps a reference to the saved plan and no copy, so that JSON must outlive the publication. In
  // publish, the local found holds it until the end.
  explicit Publication(const Json& saved) : plan(saved) {}

  const Json& plan;
  Json reference;
  Json shown;
  bool composed = false;
  bool whole_day = false;
  std::string date;
  // Set by the mere presence of block_ids, even when the list is empty.
  bool picked = false;
  std::int64_t agenda_id = 0;
  std::string agenda_ref;
  std::string binding;
  Json rework;
  Json move_receipts = Json::array();
  Json moved = Json::array();
  std::set<std::string> excused;   // event refs a block may overlap
  bool move_executed = false;
  // Starts true so that a plan without calendar moves is not held back from "executed".
  bool all_moves_executed = true;
  Json clashes;
  Json plan_calendar;
  // Taken once in publishable_blocks and then shared, so all blocks are measured against the same
  // moment.
  std::string now_text;
  // Blocks already linked or executed in this run, for the totals of a composed plan.
  std::set<std::int64_t> on_calendar;
};

// The exact saved revision, still shown, current, bound to the same
// destination and zone, not past, and (unless blocks were picked) with every
// block's evidence still standing.
std::optional<ToolResult> publish_refusal(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                                          const Json& selection, Publication& p) {
  const Json& plan = p.plan;
  p.reference = plan_reference(plan);
  // The reference in the owner's selection and the revision in the arguments must both fit the
  // saved plan, so neither an old selection nor an old argument can publish a newer revision.
  if (pp_canon(pt_get(selection, "plan_reference")) != pp_canon(p.reference) || args["revision"] != plan["revision"])
    return pt_result("rejected", nullptr, "Select the exact saved plan revision before publishing");
  // Kept in the publication because the direct road later takes its blocks from this shown form
  // and not from the raw plan.
  p.shown = _shown(con, plan, &clock);
  if (!_usable(p.shown)) return pt_result("permission_denied");
  if (!_current(con, plan, &cfg)) return pt_result("stale_plan", nullptr, "The agenda changed; prepare and review its current revision");
  if (pt_get(plan, "provider_binding") != calendar_tools::provider_binding(cfg) ||
      pt_get(plan, "destination_revision") != destination_revision(cfg) || pt_get(plan, "timezone") != pt_zone(cfg))
    return pt_result("rejected", nullptr, "Calendar destination or timezone changed since preparing the plan");
  p.composed = pt_get(plan, "composed") == true;
  p.whole_day = pt_get(plan, "whole_day") == true;
  const std::string today = agenda::local_date_of(clock.now(), pt_zone(cfg));
  p.date = pp_text(pt_get(plan, "local_date"));
  // Dates compare as year-first text, and a missing date is empty text, which sorts before today
  // and is refused. On 2025-03-01 a plan for 2025-03-02 gets through only when it is composed or
  // covers the whole day; other plans are for today alone.
  if (p.date < today || (!p.composed && !p.whole_day && p.date != today))
    return pt_result("stale_plan", nullptr, "The saved plan date has passed");
  p.picked = args.contains("block_ids");
  // Picked blocks skip this check because write_blocks tests each one before its effect. Without a
  // pick, a single block that fails the gate refuses the whole plan; in a composed plan only done,
  // active and planned blocks are tested.
  if (!p.picked) {
    bool hidden = false;
    for (const auto& b : plan["blocks"]) {
      if (p.composed) {
        const Json st = pt_get(b, "status");
        if (st != "done" && st != "active" && st != "planned") continue;
      }
      if (!plan_gate::block_allowed(con, b, &clock)) hidden = true;
    }
    if (hidden)
      return pt_result("stale_plan", nullptr, "The saved revision includes work whose evidence has expired or been withdrawn");
  }
  return std::nullopt;
}

// One calendar move of the rework: proposed once per marker, while the event
// still starts where the rework found it.
Json move_receipt(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& selection, Publication& p,
                  const Json& mv) {
  const Json& plan = p.plan;
  const std::string event_ref = pp_text(pt_get(mv, "event_ref"));
  // The marker covers plan, event and new start, so asking again for the same move finds the
  // earlier action, while a different target time counts as a new move.
  const std::string marker = MOVE_MARKER + digest(Json::array({plan["plan_id"], event_ref, pt_get(mv, "to")}));
  Json receipt = {{"title", pt_get(mv, "title")},
                  {"from_local", pt_get(mv, "from_local")},
                  {"to_local", pt_get(mv, "to_local")}};
  auto action = pp_action_for(con, marker);
  std::string status;
  if (!action) {
    const auto id = event_ref.rfind("event:", 0) == 0 ? util::refs::id_of(event_ref, "events") : std::nullopt;
    const auto row = id ? con.query_one("SELECT ts, ts_end FROM events WHERE id = ? AND source = 'calendar'", {*id})
                        : std::nullopt;
    const auto from = util::parse_iso_instant(pp_text(pt_get(mv, "from")), false);
    const auto at = row ? util::parse_iso_instant(row->get_text("ts"), false) : std::nullopt;
    // Instants are compared, not text, so 10:00+01:00 and 09:00Z are the same start. An event that
    // is gone, is not from the calendar or has been moved since gets "changed" and no proposal.
    if (!row || !from || !at || *at != *from) {
      status = "changed";
    } else {
      try {
        const auto [s, e, how] = actions::registry::calendar_span(pp_text(pt_get(mv, "to")), pp_text(pt_get(mv, "to_end")));
        (void)how;
        ProposeArgs pa{"calendar.update", "Move this for your plan", pp_text(pt_get(mv, "title")),
                       {{"event_ref", event_ref},
                        {"changes", {{"start", s}, {"end", e}}},
                        {"reason", "The owner asked to rework the day."}},
                       {marker, p.agenda_ref, p.binding, event_ref}};
        action = pp_propose(con, cfg, clock, selection, pa);
      } catch (const util::ValueError&) {
        // Clears whatever the failed proposal left open, so the next move does not start inside
        // its transaction.
        if (con.in_transaction()) con.rollback();
        status = "blocked";
      }
    }
  }
  // Reached for an action just proposed and for one found by its marker, so a repeated publish
  // reports the earlier outcome and proposes nothing new.
  if (action) {
    const std::string s = pp_action_status(con, *action);
    // Any status other than executed or failed is reported as "blocked", which includes an action
    // still waiting for confirmation.
    status = s == "executed" || s == "failed" ? s : "blocked";
    receipt["action_id"] = *action;
    const auto codes = con.scalar_text("SELECT reason_codes FROM action_outbox WHERE id = ?", {*action});
    const Json list = codes ? Json::parse(*codes, nullptr, false) : Json();
    if (list.is_array() && std::find(list.begin(), list.end(), Json("google_calendar_unresolvable")) != list.end())
      receipt["reason"] = list.back();
  }
  receipt["status"] = status;
  receipt["external_action_executed"] = status == "executed";
  // Only an executed move frees its event for overlap. If the move has not happened, the event
  // still occupies its old time and blocks there must count as conflicts.
  if (status == "executed") {
    p.excused.insert(event_ref);
    p.move_executed = true;
  } else {
    p.all_moves_executed = false;
  }
  return receipt;
}

// The rework's calendar moves, and the clashes it left, which blocks may overlap.
void move_rework_events(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& selection,
                        Publication& p) {
  // Without a rework there are no moves to walk through, and the flags keep their starting values.
  // Moves not marked as calendar moves get no receipt.
  for (const auto& mv : pt_get(p.rework, "moves")) {
    if (pt_get(mv, "calendar") != true) continue;
    p.moved.push_back(mv);
    p.move_receipts.push_back(move_receipt(con, cfg, clock, selection, p, mv));
  }
  p.clashes = pt_get(p.rework, "clashes_left").is_array() ? p.rework["clashes_left"] : Json::array();
  for (const auto& c : p.clashes)
    if (pt_whole(pt_get(c, "event_id"))) p.excused.insert("event:" + std::to_string(c["event_id"].get<std::int64_t>()));
}

// The plan calendar road: the mirror writes the day and reports what landed.
ToolResult publish_through_plan_calendar(store::Db& con, const Json& cfg, const util::Clock& clock, Publication& p) {
  const Json& plan = p.plan;
  // publish_day is called only for a plan that is not a rework; both kinds then go through the
  // same mirror pass.
  if (!p.rework.is_object()) agenda::plan_mirror::publish_day(con, clock, p.agenda_id);
  if (con.in_transaction()) con.commit();
  const auto pass = agenda::plan_mirror::run(con, cfg, clock);
  const int unwritten = agenda::plan_mirror::unwritten(con, cfg, clock, p.agenda_id);
  const bool landed = pass.state == "ok" && unwritten == 0;
  const bool acted = pass.writes > 0 || p.move_executed;
  const bool settled = landed && p.all_moves_executed;
  // Three writes with one block left over give "partial"; no writes, no executed move and blocks
  // left over after a good pass give "failed". A pass whose state is not ok gives "partial" even
  // if nothing was written.
  const std::string status = settled ? "executed" : (pass.state == "ok" && unwritten > 0 && !acted) ? "failed" : "partial";
  std::optional<std::string> reason;
  // A pass that did not end ok explains itself first, by its stored detail if there is one; the
  // count of unwritten blocks is the reason only after a good pass.
  if (pass.state != "ok") {
    const Json state = Json::parse(store::kv_get(con, agenda::plan_mirror::STATE_KEY).value_or("{}"), nullptr, false);
    reason = pt_get(state, "detail").is_string() ? state["detail"].get<std::string>() : pass.state;
  } else if (unwritten > 0) {
    reason = std::to_string(unwritten) + " blocks of the plan are not on the calendar";
  }
  const Json line = entries_line(con, plan, clock, [](const Json& b) { return !pt_get(b, "calendar_event_id").is_null(); });
  // The receipts on this road are those of the moves alone, with the blocks summed up in the two
  // plan counts. all_blocks_executed therefore ignores a failed move, while the overall status
  // does not.
  Json data = {{"plan_reference", p.reference},  {"receipts", p.move_receipts}, {"all_blocks_executed", landed},
               {"external_action_executed", acted}, {"plan_writes", pass.writes}, {"plan_unwritten", unwritten}};
  for (const auto& [k, v] : line.items()) data[k] = v;
  data["moved"] = p.moved;
  data["clashes_left"] = p.clashes;
  data["plan_calendar"] = p.plan_calendar;
  return pt_result(status, data, reason);
}

// The direct road's blocks: planned ones of the publishable kinds, narrowed
// to the rework's commitment, the composition or the owner's pick.
std::optional<ToolResult> publishable_blocks(const Json& args, const util::Clock& clock, Publication& p,
                                             std::vector<Json>& publishable) {
  const Json& plan = p.plan;
  for (const auto& b : p.shown["blocks"]) {
    const Json kind = pt_get(b, "kind");
    if (pt_get(b, "status") != "planned") continue;
    if (kind != "intention" && kind != "suggestion" && kind != "baseline" && kind != "guess") continue;
    publishable.push_back(b);
  }
  // A rework publishes its commitment with the travel and deduced blocks around it. For the
  // commitment goal:4 that means goal:4, travel:goal:4, travel:goal:4:after and anything starting
  // with deduced:goal:4:, where the closing colon keeps out goal:41. A commitment without a
  // reference leaves nothing to publish.
  if (p.rework.is_object() && !p.picked) {
    const std::string c = pp_text(pt_get(pt_get(p.rework, "commitment"), "source_ref"));
    std::vector<Json> mine;
    for (const auto& b : publishable) {
      const std::string ref = pp_text(pt_get(b, "source_ref"));
      if (!c.empty() && (ref == c || ref == "travel:" + c || ref == "travel:" + c + ":after" ||
                         ref.rfind("deduced:" + c + ":", 0) == 0))
        mine.push_back(b);
    }
    publishable = std::move(mine);
  }
  // Runs after the rework filter, so both can narrow the same list. Events the composition cites
  // are excused, since its blocks may lie over them.
  if (p.composed) {
    std::set<std::int64_t> ids;
    for (const auto& id : pt_get(plan, "composed_ids"))
      if (id.is_number_integer()) ids.insert(id.get<std::int64_t>());
    std::vector<Json> mine;
    for (const auto& b : publishable)
      if (ids.count(b["id"].get<std::int64_t>())) mine.push_back(b);
    publishable = std::move(mine);
    for (const auto& e : pt_get(plan, "cited_events"))
      if (e.is_string()) p.excused.insert(e.get<std::string>());
  }
  p.now_text = util::iso_utc(clock.now());
  if (!p.picked) {
    // Measured on the whole saved plan and not on the filtered list. A composed plan is exempt
    // here but still meets the limit at the end.
    if (!p.composed && plan["blocks"].size() > MAX_BLOCKS)
      return pt_result("rejected", nullptr, "Select explicit displayed block IDs; the full plan exceeds the display limit");
    std::vector<Json> ahead;
    // Times compare as text, which orders correctly only while both sides use the same UTC layout.
    // A block starting exactly now is kept.
    for (const auto& b : publishable)
      if (pp_text(pt_get(b, "start_at")) >= p.now_text) ahead.push_back(b);
    publishable = std::move(ahead);
  } else {
    // A set, so an id given twice counts once. If any wanted id is missing from the publishable
    // blocks, the whole request is refused and not cut down. Picked blocks that have already
    // started stay in, and write_blocks answers them with "elapsed".
    std::set<std::int64_t> wanted;
    for (const auto& id : args["block_ids"]) wanted.insert(id.get<std::int64_t>());
    std::vector<Json> mine;
    for (const auto& b : publishable)
      if (wanted.count(b["id"].get<std::int64_t>())) mine.push_back(b);
    if (mine.size() != wanted.size())
      return pt_result("rejected", nullptr, "Selected blocks are not publishable members of this plan");
    publishable = std::move(mine);
  }
  // The message spells out the number 40 while the test uses MAX_BLOCKS, so the two have to be
  // changed together.
  if (publishable.size() > MAX_BLOCKS) return pt_result("rejected", nullptr, "Select at most 40 plan blocks");
  return std::nullopt;
}

// One calendar entry per block, proposed once per marker; a revoked source or
// a changed agenda stops the rest.
Json write_blocks(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& owner_request,
                  const Json& selection, Publication& p, const std::vector<Json>& publishable) {
  const Json& plan = p.plan;
  // Read once, before the loop, so the entries created below are not held against later blocks of
  // the same plan.
  const std::vector<Event> events = pp_calendar_events(con, p.date, pp_text(plan["timezone"]));
  const std::string commitment_ref = pp_text(pt_get(pt_get(p.rework, "commitment"), "source_ref"));
  const std::string commitment_place = pp_text(pt_get(pt_get(p.rework, "commitment"), "place"));
  Json receipts = Json::array();
  for (const auto& b : publishable) {
    const std::int64_t block_id = b["id"].get<std::int64_t>();
    const std::string start = pp_text(b["start_at"]), end = pp_text(b["end_at"]), title = pp_text(b["title"]);
    // Built from the destination, the times and the title, without plan or block id. A later
    // revision holding the same entry therefore finds the earlier action and does not create a
    // second event.
    const std::string marker =
        BLOCK_MARKER + digest(Json::array({plan["destination_revision"], b["start_at"], b["end_at"], b["title"]}));
    auto action = pp_action_for(con, marker);
    // These checks are only for blocks never proposed before. One with an action goes on to its
    // receipt even if its start has passed since.
    if (!action) {
      const auto linked = con.scalar_text("SELECT calendar_event_id FROM agenda_blocks WHERE id = ?", {block_id});
      if (linked && !linked->empty()) {
        receipts.push_back({{"block_id", block_id},
                            {"status", "already_linked"},
                            {"provider_event_id", *linked},
                            {"external_action_executed", false},
                            {"readback", "retained_plan_link"},
                            {"reason", "This block already has a calendar event; no duplicate was created"}});
        p.on_calendar.insert(block_id);
        continue;
      }
      if (start < p.now_text) {
        receipts.push_back(pp_simple(block_id, "elapsed"));
        continue;
      }
      const Instant s = pt_instant(start), e = pt_instant(end);
      // Touching ends do not clash: an event from 09:00 to 10:00 leaves a block from 10:00 to
      // 11:00 free, while one ending at 10:01 does not.
      const bool clash = std::any_of(events.begin(), events.end(), [&](const Event& ev) {
        return ev.start < e && ev.end > s && !p.excused.count(ev.ref);
      });
      if (clash) {
        receipts.push_back(pp_simple(block_id, "calendar_conflict"));
        continue;
      }
    }
    // Tested again right before each effect: a revoked source or a changed
    // agenda stops the loop.
    if (!calendar_tools::calendar_permitted(con, cfg) || !plan_gate::block_allowed(con, b, &clock) || !_current(con, plan, &cfg)) {
      receipts.push_back(pp_simple(block_id, "changed_or_revoked"));
      // The blocks after this one get no receipt at all; this block's receipt is what keeps the
      // overall status from becoming "executed".
      break;
    }
    if (!action) {
      bool claimed = false;
      {
        // The marker is looked up again under the write lock, because another run may have
        // recorded its action since the first lookup. Lookup and claim then form one step, so two
        // runs cannot both win the reservation.
        store::ImmediateTx tx(con);
        action = pp_action_for(con, marker);
        if (!action) claimed = store::kv_claim(con, EFFECT_PREFIX + marker, p.now_text);
        // Committed before anything is proposed, so the claim outlasts a crash in the proposal,
        // and the next attempt answers "uncertain" and does not risk a duplicate.
        tx.commit();
      }
      if (!action && !claimed) {
        Json r = pp_simple(block_id, "uncertain");
        r["reason"] = UNCERTAIN;
        receipts.push_back(std::move(r));
        continue;
      }
      if (!action) {
        // The title goes through privacy::rehydrate only for the action itself; the marker is
        // digested from the title as the plan holds it.
        Json params = {{"summary", privacy::rehydrate(con, title)}, {"start", start}, {"end", end}};
        // The place belongs to the commitment's own block; its travel and deduced blocks carry
        // other references and get no location.
        if (!commitment_ref.empty() && pp_text(pt_get(b, "source_ref")) == commitment_ref && !commitment_place.empty())
          params["location"] = privacy::rehydrate(con, commitment_place);
        std::vector<std::string> refs = {marker, p.agenda_ref, "agenda_block:" + std::to_string(block_id), p.binding};
        // The block's own citations join the action's references, leaving out those already
        // present, so the action records what the entry rests on.
        if (const auto cited = plan_gate::block_refs(b))
          for (const auto& r : *cited)
            if (std::find(refs.begin(), refs.end(), r) == refs.end()) refs.push_back(r);
        try {
          action = pp_propose(con, cfg, clock, selection,
                              {"calendar.create", "Add your plan to Calendar", privacy::rehydrate(con, title), params, refs});
        } catch (const util::ValueError& e) {
          // A refused proposal ends only this block: the open transaction is rolled back, the
          // message becomes the reason and the loop goes on.
          if (con.in_transaction()) con.rollback();
          Json r = pp_simple(block_id, "rejected");
          r["reason"] = e.what();
          receipts.push_back(std::move(r));
          continue;
        }
      }
    }
    Json r = pp_block_receipt(con, cfg, clock, owner_request, block_id, *action);
    if (r["status"] == "executed") p.on_calendar.insert(block_id);
    receipts.push_back(std::move(r));
  }
  return receipts;
}

// The block receipts and the moves' receipts as one answer.
ToolResult direct_result(store::Db& con, const util::Clock& clock, const Publication& p, Json receipts) {
  // The moves join the blocks before the status is worked out, so one unfinished move makes the
  // result "partial" even if all blocks went through.
  for (const auto& m : p.move_receipts) receipts.push_back(m);
  bool all_executed = !receipts.empty(), any_executed = false, all_verified = !receipts.empty();
  for (const auto& r : receipts) {
    const bool ex = r["status"] == "executed";
    all_executed = all_executed && ex;
    any_executed = any_executed || pt_get(r, "external_action_executed") == true;
    // A receipt without a verification, such as that of a move, counts as verified once it is
    // executed.
    if (!ex || (r.contains("verification") && pt_get(r["verification"], "status") != "verified")) all_verified = false;
  }
  // A block that was already linked is not "executed", so one executed and one linked block give
  // "partial".
  const std::string status = receipts.empty() ? "nothing_to_publish" : all_executed ? "executed" : "partial";
  Json data = {{"plan_reference", p.reference},
               {"receipts", receipts},
               {"moved", p.moved},
               {"clashes_left", p.clashes},
               {"plan_calendar", p.plan_calendar},
               {"external_action_executed", any_executed},
               {"all_blocks_executed", status == "executed"},
               {"all_blocks_verified", status == "executed" && all_verified}};
  if (p.composed) {
    const Json line = entries_line(con, p.plan, clock, [&](const Json& blk) {
      return p.on_calendar.count(blk["id"].get<std::int64_t>()) > 0;
    });
    for (const auto& [k, v] : line.items()) data[k] = v;
  }
  return pt_result(status, data);
}

}  // namespace

// Refusals that concern the whole plan come before the first effect. The moves run before the road
// is chosen, because both roads report their receipts and the direct road needs the excused events
// when it looks for clashes.
ToolResult publish(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                   const std::string& owner_request, const Json& selection) {
  const auto found = saved_plan(con, args["plan_id"].get<std::string>());
  if (!found || pt_get(*found, "plan_id") != args["plan_id"]) return pt_result("missing");
  Publication p(*found);
  if (auto refused = publish_refusal(con, cfg, clock, args, selection, p)) return *refused;
  p.agenda_id = p.plan["agenda_id"].get<std::int64_t>();
  p.agenda_ref = "agenda:" + std::to_string(p.agenda_id);
  p.binding = pp_text(p.plan["provider_binding"]);
  p.rework = pt_get(p.plan, "rework");
  move_rework_events(con, cfg, clock, selection, p);
  p.plan_calendar = pp_plan_calendar(cfg);
  // Picked blocks take the direct road even when a plan calendar is set, since the mirror is given
  // the agenda and no choice of blocks.
  if (p.plan_calendar["state"] == "ok" && !p.picked) return publish_through_plan_calendar(con, cfg, clock, p);
  std::vector<Json> publishable;
  if (auto refused = publishable_blocks(args, clock, p, publishable)) return *refused;
  // write_blocks runs to its end before direct_result starts, so the ids it adds to on_calendar
  // are there when the totals are counted.
  return direct_result(con, clock, p, write_blocks(con, cfg, clock, owner_request, selection, p, publishable));
}

}  // namespace kavio::chat::plan_tools
