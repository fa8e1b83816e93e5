/*
 * Runs the day-plan tools offered to the chat: it validates a call, checks permission and the
 * owner's exact request, then prepares, reads, composes, publishes or revises a plan. A prepared
 * plan is a snapshot of an agenda's blocks, stored under an id derived from the request key and
 * sealed with a digest as its revision. Repeating a key with the same request answers from that
 * snapshot instead of planning again. Stored plans keep their full blocks; _shown filters them and
 * _public shapes the reply on the way out, while _current compares the snapshot with the live
 * agenda. The planning steps commit and roll back themselves, so they must start without an open
 * transaction.
 */
#include "chat/plan/plan_tools.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/planner/day_planner.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/day/plan_rework.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "agenda/tomorrow/whole_day_review.hpp"
#include "chat/tools/calendar_time.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "chat/tools/owner_words.hpp"
#include "chat/plan/plan_gate.hpp"
#include "chat/plan/plan_tools_internal.hpp"
#include "chat/tools/work_tools.hpp"
#include "consequence/entails.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/read_snapshot.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::chat::plan_tools {

namespace {

constexpr const char* DIFFERENT_REQUEST = "Request identity belongs to a different plan request";
constexpr const char* NOTHING_TO_PLAN = "There is nothing to plan with yet";

// Each schema is closed to unlisted properties, so a new argument has to be declared here before a
// call may carry it.
Json pt_spec(const char* name, const char* description, Json properties, Json required) {
  return {{"name", name},
          {"description", description},
          {"parameters",
           {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
            {"additionalProperties", false}}}};
}

Json pt_list(const Json& v) { return v.is_array() ? v : Json::array(); }

// ---- the stated commitment ------------------------------------------------

struct StatedOrRefusal {
  // At most one of the two is set. Both empty means the request named no commitment, and planning
  // goes on without one.
  std::optional<agenda::plan_rework::Stated> stated;
  std::optional<std::string> refusal;
};

// A value that is not a string becomes empty text, so a missing title or place does not stop the
// commitment.
std::string pt_scrub(store::Db& con, const Json& v) {
  return v.is_string() ? privacy::scrub(con, v.get<std::string>()) : std::string();
}

// Tries three sources in order: the calendar entry recorded in the selection, a held event named
// by id, then a title whose time is read from the owner's words. The first usable one wins. An id
// that fails its checks is refused and does not fall through to the title.
StatedOrRefusal _stated_commitment(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                                   const std::string& owner_request, const Json& selection) {
  StatedOrRefusal out;
  const Json entry = pt_get(selection, "commitment_entry");
  if (entry.is_object() && pt_whole(pt_get(entry, "action_id"))) {
    const auto s = util::parse_iso_instant(pt_get(entry, "start").is_string() ? entry["start"].get<std::string>() : "", false);
    const auto e = util::parse_iso_instant(pt_get(entry, "end").is_string() ? entry["end"].get<std::string>() : "", false);
    // An entry with an unreadable or backwards interval is passed over, and the arguments below
    // are tried instead.
    if (s && e && *e > *s) {
      agenda::plan_rework::Stated c;
      c.title = pt_scrub(con, pt_get(entry, "summary"));
      c.start = *s;
      c.end = *e;
      c.source_ref = "action:" + std::to_string(entry["action_id"].get<std::int64_t>());
      c.place = pt_scrub(con, pt_get(entry, "location"));
      c.kind = "anchor";
      out.stated = c;
      return out;
    }
  }
  const std::string zone = pt_zone(cfg);
  const Json minutes_cfg = pt_get(pt_get(cfg, "chat_plan"), "commitment_minutes");
  // The assumed length when no usable end is known: a configured 90 is used as it is, while 0, a
  // negative number, a fraction or a missing setting gives 120.
  const int minutes = pt_whole(minutes_cfg) && minutes_cfg.get<std::int64_t>() > 0 ? minutes_cfg.get<int>() : 120;
  if (pt_whole(pt_get(args, "commitment_event_id"))) {
    const auto row = con.query_one("SELECT id, ts, ts_end, payload FROM events WHERE id = ?",
                                   {args["commitment_event_id"].get<std::int64_t>()});
    if (!row) return {std::nullopt, "That entry is not held"};
    const Json payload = Json::parse(row->get_text("payload"), nullptr, false);
    const auto start = util::parse_iso_instant(row->get_text("ts"), false);
    // The start must be strictly after now and on the same local day. Both dates are taken in the
    // configured zone, since an entry late in the evening can already be tomorrow in UTC.
    if (!start || *start <= clock.now() ||
        agenda::local_date_of(*start, zone) != agenda::local_date_of(clock.now(), zone))
      return {std::nullopt, "That entry is not later today"};
    // An all-day entry still has a stored timestamp, but that is no real time of day to plan
    // around.
    if (payload.is_object() && (payload.value("all_day", Json()) == true || payload.value("time_known", Json()) == false))
      return {std::nullopt, "That entry has no time of day"};
    std::optional<util::Instant> end;
    if (auto te = row->opt_text("ts_end")) end = util::parse_iso_instant(*te, false);
    // An entry at 14:00 without a usable end is held until 16:00 with the default length. An end
    // equal to the start is treated as missing too.
    if (!end || *end <= *start) end = *start + std::chrono::minutes(minutes);
    agenda::plan_rework::Stated c;
    const std::string id = std::to_string(row->get_int("id"));
    c.title = pt_scrub(con, payload.is_object() ? pt_get(payload, "summary") : Json());
    c.start = *start;
    c.end = *end;
    c.source_ref = "event:" + id;
    c.kind = "anchor";
    c.skip_event = "event:" + id;
    c.place = pt_scrub(con, payload.is_object() ? pt_get(payload, "location") : Json());
    out.stated = c;
    return out;
  }
  if (pt_get(args, "commitment_title").is_string()) {
    const auto earlier = owner_words::owner_recent(con, cfg, clock);
    // The model supplies only the title and place. The time comes from the request itself and the
    // owner's recent messages, so a time the model made up cannot enter the plan.
    const Json r = calendar_time::resolve_stated(cfg, clock, Json(owner_request), Json(minutes), earlier);
    // A time that cannot be settled becomes a question for the owner, chosen by what is missing,
    // with a general question as fallback.
    if (pt_get(r, "status") != "ok") {
      const std::string why = pt_get(r, "reason").is_string() ? r["reason"].get<std::string>() : "";
      const auto& ask = calendar_time::ASK();
      const auto it = ask.find(calendar_time::missing(why));
      return {std::nullopt, it != ask.end() ? it->second : std::string("Ask them for the time of that entry")};
    }
    agenda::plan_rework::Stated c;
    c.title = pt_scrub(con, args["commitment_title"]);
    c.start = pt_instant(r["start"].get<std::string>());
    c.end = pt_instant(r["end"].get<std::string>());
    // Derived from the request text, so the same words give the same reference. No event backs
    // this commitment, which is why its kind is intention and not anchor.
    c.source_ref = "owner:" + owner_request_hash(owner_request).substr(0, 16);
    c.kind = "intention";
    c.place = pt_scrub(con, pt_get(args, "commitment_location"));
    out.stated = c;
  }
  return out;
}

// Instants are written in UTC. skip_event is not carried over, so it does not reach the saved
// plan.
Json pt_stated_json(const agenda::plan_rework::Stated& c) {
  return {{"title", c.title},
          {"start", util::iso_utc(c.start)},
          {"end", util::iso_utc(c.end)},
          {"source_ref", c.source_ref},
          {"place", c.place},
          {"kind", c.kind}};
}

// ---- preparation -------------------------------------------------------------

Json pt_base_plan(const Json& cfg, const util::Clock& clock, const std::string& plan_id, std::int64_t agenda_id,
                  const std::string& local_date, const std::string& zone, Json blocks, const std::string& owner_request) {
  // Members common to both kinds of preparation. The revision is absent on purpose: callers add
  // their own members first and seal the plan last. The request hash is what a later call with the
  // same key is compared against.
  return {{"plan_id", plan_id},
          {"agenda_id", agenda_id},
          {"local_date", local_date},
          {"timezone", zone},
          {"blocks", std::move(blocks)},
          {"provider_binding", calendar_tools::provider_binding(cfg)},
          {"destination_revision", destination_revision(cfg)},
          {"owner_request_hash", owner_request_hash(owner_request)},
          {"created_at", util::iso_utc(clock.now())}};
}

// Filters again at each reading, since what may be shown can change after the save. A stale plan
// is still returned with its data, only under another status; one whose blocks are all hidden is
// refused outright.
ToolResult pt_answer_saved(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& plan) {
  const Json shown = _shown(con, plan, &clock);
  if (!_usable(shown)) return pt_result("permission_denied");
  return pt_result(_current(con, plan, &cfg) ? "ok" : "stale_plan", _public(con, shown, clock));
}

// The planner's evidence test, remembering what it refused.
std::function<bool(const std::string&)> pt_gate(store::Db& con, const util::Clock& clock, std::set<std::string>* left_out) {
  // The connection, the clock and the set are held by reference or pointer, so this function must
  // not outlive the call that made it. A null set only turns the recording off.
  return [&con, &clock, left_out](const std::string& ref) {
    const bool ok = plan_gate::planner_refs_allowed(con, {ref}, nullptr, &clock);
    if (!ok && left_out) left_out->insert(ref);
    return ok;
  };
}

// Prepares the rest of today. The order matters: answer a repeated key, settle the commitment,
// make sure an agenda exists, rework it, run the planner, then save the snapshot. Failures before
// the save leave the key unclaimed, so the same request can be tried again.
ToolResult prepare_today(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                         const std::string& request_key, const std::string& owner_request, const Json& selection) {
  const std::string plan_id = plan_id_for("owner_plan", request_key);
  // A key already used with the same words gets its saved plan back. With other words it is
  // refused, as one key stands for one request.
  if (auto saved = saved_plan(con, plan_id)) {
    if (pt_get(*saved, "owner_request_hash") != owner_request_hash(owner_request))
      return pt_result("rejected", nullptr, DIFFERENT_REQUEST);
    return pt_answer_saved(con, cfg, clock, *saved);
  }
  const auto stated = _stated_commitment(con, cfg, clock, args, owner_request, selection);
  // Refused before an agenda is composed, so an unusable commitment does not create one.
  if (stated.refusal) return pt_result("rejected", nullptr, *stated.refusal);
  const std::string zone = pt_zone(cfg);
  std::int64_t agenda_id = 0;
  if (auto a = agenda::current_agenda(con, cfg, clock)) agenda_id = (*a)["id"].get<std::int64_t>();
  else agenda_id = agenda::compose_today(con, cfg, clock);
  // Committed on its own, so that a rollback in the handlers below does not take the agenda with
  // it.
  if (con.in_transaction()) con.commit();
  // Adapts the rework's entries to the form the deduction expects. It borrows local variables by
  // reference and is used only during the rework call.
  const agenda::plan_rework::Deduce deduce = [&](const std::vector<agenda::plan_rework::Entry>& entries,
                                                 const std::vector<std::string>& day_lines,
                                                 const std::vector<std::string>& tomorrow_lines) {
    std::vector<consequence::Entry> asked;
    for (const auto& e : entries) asked.push_back(consequence::Entry{e.ref, e.title, e.start, e.end, e.place});
    return consequence::entails(con, cfg, clock, asked, day_lines, tomorrow_lines, false, {});
  };
  Json rework;
  try {
    rework = agenda::plan_rework::rework_today(con, cfg, clock, agenda_id, stated.stated, deduce);
  } catch (const util::DomainError& e) {
    if (con.in_transaction()) con.rollback();
    return pt_result("rejected", nullptr, e.user_message());
  } catch (const util::ValueError& e) {
    if (con.in_transaction()) con.rollback();
    return pt_result("rejected", nullptr, e.what());
  }
  std::set<std::string> left_out;
  agenda::day_planner::PlanOptions opts;
  opts.interactive = true;
  // Refused references are collected in a set, so one that the planner asks about several times
  // counts once in left_out.
  opts.evidence_ok = pt_gate(con, clock, &left_out);
  Json planning_result;
  try {
    // Any exception becomes a failed status, so a thrown error and a failure reported by the
    // planner take the same exit below.
    planning_result = agenda::day_planner::plan_day(con, cfg, clock, agenda_id, "remaining", opts).as_dict();
  } catch (const std::exception&) {
    if (con.in_transaction()) con.rollback();
    planning_result = {{"status", "failed"}};
  }
  if (pt_get(planning_result, "status") == "failed")
    return pt_result("failed", Json{{"planning_result", planning_result}}, "The planner could not complete this request");
  // Read after planning, like the blocks below, so the snapshot describes the agenda as the
  // planner left it.
  const auto row = con.query_one("SELECT local_date, timezone FROM agendas WHERE id = ?", {agenda_id});
  if (!row) return pt_result("no_plan", nullptr, NOTHING_TO_PLAN);
  Json plan = pt_base_plan(cfg, clock, plan_id, agenda_id, row->get_text("local_date"), zone,
                           block_records(con, agenda_id), owner_request);
  plan["planning_result"] = planning_result;
  plan["left_out"] = Json(std::vector<std::string>(left_out.begin(), left_out.end()));
  plan["rework"] = rework.contains("rework") ? rework["rework"] : Json();
  plan["needs_added"] = pt_list(pt_get(rework, "needs_added"));
  plan["needs_left"] = pt_list(pt_get(rework, "needs_left"));
  plan["to_settle"] = pt_list(pt_get(rework, "held"));
  // Tells a reply without a deduction apart from one that carries its outcome as text.
  plan["deduction"] = pt_get(rework, "deduction").is_string() ? rework["deduction"] : Json("unavailable");
  // The rework's own account of the commitment wins; this fills it in only when that account is
  // absent.
  if (stated.stated && plan["rework"].is_object() && !plan["rework"].contains("commitment"))
    plan["rework"]["commitment"] = pt_stated_json(*stated.stated);
  // Must come after the last member is set, because the digest covers everything in the plan
  // except the revision.
  plan = with_revision(std::move(plan));
  // The filtered copy is only for the reply. The plan saved below keeps hidden blocks too, because
  // _current compares it with the full set of stored rows.
  const Json shown = _shown(con, plan, &clock);
  if (!_usable(shown)) return pt_result("no_plan", nullptr, NOTHING_TO_PLAN);
  // The claim decides whether this call owns the key. If it fails, the open work is rolled back
  // and the request refused, so an existing snapshot is not replaced.
  if (!store::kv_claim(con, SNAPSHOT_PREFIX + plan_id, util::json_text(plan, util::JsonForm::Canonical, util::NonAscii::Keep))) {
    con.rollback();
    return pt_result("rejected", nullptr, DIFFERENT_REQUEST);
  }
  con.commit();
  return pt_result("ok", _public(con, shown, clock));
}

// Prepares a whole civil day for a chosen date. It follows the same replay and claim rules as
// prepare_today, but the draft comes from the day-draft code and no commitment arguments are
// accepted.
ToolResult prepare_dated(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                         const std::string& request_key, const std::string& owner_request, const std::string& date,
                         const std::function<bool()>& is_cancelled) {
  const std::string plan_id = plan_id_for("owner_plan", request_key);
  if (auto saved = saved_plan(con, plan_id)) {
    if (pt_get(*saved, "owner_request_hash") != owner_request_hash(owner_request))
      return pt_result("rejected", nullptr, DIFFERENT_REQUEST);
    return pt_answer_saved(con, cfg, clock, *saved);
  }
  for (const char* k : {"commitment_event_id", "commitment_title", "commitment_location"})
    if (args.contains(k)) return pt_result("rejected", nullptr, "A whole-day draft reads tomorrow\xe2\x80\x99s saved commitments");
  agenda::day_draft::PrepareOptions o;
  // No set is passed, so refused references are not listed; the whole-day view reports only the
  // blocks hidden when it is shown.
  o.evidence_ok = pt_gate(con, clock, nullptr);
  o.retry = true;
  o.whole_day = true;
  o.is_cancelled = is_cancelled;
  o.for_date = date;
  std::optional<std::int64_t> agenda_id;
  try {
    agenda_id = agenda::day_draft::prepare_tomorrow(con, cfg, clock, o);
  } catch (const util::DomainError& e) {
    if (con.in_transaction()) con.rollback();
    return pt_result("rejected", nullptr, e.user_message());
  } catch (const util::ValueError& e) {
    if (con.in_transaction()) con.rollback();
    return pt_result("rejected", nullptr, e.what());
  }
  if (con.in_transaction()) con.commit();
  // Nothing has been saved under the key yet, so repeating the request later tries the preparation
  // again.
  if (!agenda_id) return pt_result("working", nullptr, "The plan for that date is still being prepared");
  const auto row = con.query_one("SELECT local_date, timezone, status FROM agendas WHERE id = ?", {*agenda_id});
  // The agenda is read again after the commit. Only a draft or accepted one may be saved, the same
  // two states that _current accepts.
  if (!row || (row->get_text("status") != "draft" && row->get_text("status") != "accepted"))
    return pt_result("stale_plan", nullptr, "The plan for that date changed during preparation");
  const auto [planning_status, review] = dated_status(con, cfg, clock, *agenda_id, row->get_text("status"));
  Json plan = pt_base_plan(cfg, clock, plan_id, *agenda_id, row->get_text("local_date"), row->get_text("timezone"),
                           block_records(con, *agenda_id), owner_request);
  // This flag selects the whole-day shape in _public, and lets plan_read skip the calendar
  // permission for this plan.
  plan["whole_day"] = true;
  plan["agenda_status"] = row->get_text("status");
  plan["planning_status"] = planning_status;
  plan["existing_work_review"] = review;
  plan = with_revision(std::move(plan));
  const Json shown = _shown(con, plan, &clock);
  if (!_usable(shown)) return pt_result("no_plan", nullptr, NOTHING_TO_PLAN);
  if (!store::kv_claim(con, SNAPSHOT_PREFIX + plan_id, util::json_text(plan, util::JsonForm::Canonical, util::NonAscii::Keep))) {
    con.rollback();
    return pt_result("rejected", nullptr, DIFFERENT_REQUEST);
  }
  con.commit();
  return pt_result("ok", _public(con, shown, clock));
}

}  // namespace

// ---- shared pieces -----------------------------------------------------------

DatedStatus dated_status(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                         const std::string& agenda_status) {
  // The first case that fits decides the planning status: an accepted agenda, then a review that
  // moved at least one block, then the status stored with the draft's own result. If none applies,
  // the default of DatedStatus stays. The review is attached in every case, also for an accepted
  // agenda.
  DatedStatus out;
  // The whole-day review of the draft's standing work, while it still holds.
  if (const auto r = agenda::whole_day_review::receipt(con, agenda_id, &cfg, &clock))
    out.existing_work_review = Json{{"status", r->status}, {"moved_blocks", r->moved_blocks}};
  if (agenda_status == "accepted") {
    out.planning_status = "accepted";
  } else if (out.existing_work_review.is_object() && out.existing_work_review["moved_blocks"].get<int>() > 0) {
    out.planning_status = "planned";
  } else {
    try {
      const Json view = agenda::tomorrow_work::get_context(con, clock, agenda_id);
      const Json result = pt_get(view, "result");
      if (pt_get(result, "status").is_string()) out.planning_status = result["status"].get<std::string>();
    } catch (const std::exception&) {
      // no dated case: unassessed
    }
  }
  return out;
}

// Copies the data; temporaries go to the overload below. Json keeps insertion order here, so both
// must add the same members in the same order or equal results would print differently.
ToolResult pt_result(const std::string& status, const Json& data, const std::optional<std::string>& reason) {
  Json r = {{"status", status}, {"data", data}, {"evidence_refs", Json::array()}, {"untrusted", true}};
  if (reason) r["reason"] = *reason;
  return r;
}

ToolResult pt_result(const std::string& status, Json&& data, const std::optional<std::string>& reason) {
  // Appended member by member, so that the data is moved in, never copied.
  Json r = Json::object();
  // Appending to the member list directly does not look for an existing key, which holds only
  // because these five names are distinct.
  auto& members = r.get_ref<Json::object_t&>();
  members.reserve(5);
  members.emplace_back("status", status);
  members.emplace_back("data", std::move(data));
  members.emplace_back("evidence_refs", Json::array());
  members.emplace_back("untrusted", true);
  if (reason) members.emplace_back("reason", *reason);
  return r;
}

// Returns a copy, and null for an absent key, a null member, a value that is not an object or text
// that failed to parse. Callers can therefore chain lookups without checks, but cannot tell those
// cases apart.
Json pt_get(const Json& obj, const char* key) {
  if (!obj.is_object()) return Json();
  const auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// True for 3, but not for 3.0, "3" or true. Callers rely on this test before reading a value as a
// 64-bit integer.
bool pt_whole(const Json& v) { return v.is_number_integer(); }

// A missing or malformed list authorises nothing.
bool pt_authorised(const Json& selection, const std::string& tool) {
  const Json tools = pt_get(selection, "authorized_tools");
  return tools.is_array() && std::find(tools.begin(), tools.end(), Json(tool)) != tools.end();
}

std::string pt_zone(const Json& cfg) { return agenda::configured_zone(cfg); }

// For instants the program wrote itself. Unlike the lenient parsing elsewhere it throws, and
// prepare_today calls it outside its own handlers, so such an error reaches the caller.
util::Instant pt_instant(const std::string& text) {
  const auto t = util::parse_iso_instant(text, false);
  if (!t) throw util::ValueError("stored instant does not read");
  return *t;
}

// SHA-256 over the canonical text as 64 hex characters. Member order does not affect it, but a
// change in value or type does: 1 and "1" give different digests.
std::string digest(const Json& value) {
  return util::sha256_hex(util::json_text(value, util::JsonForm::Canonical, util::NonAscii::Keep));
}

// The kind is part of the hash, so one request key used for a preparation and for a composition
// gives two separate plan ids.
std::string plan_id_for(const char* kind, const std::string& request_key) {
  return digest(Json::array({kind, request_key}));
}

// A missing calendars section counts as an empty one, so adding an empty section does not change
// the revision.
std::string destination_revision(const Json& cfg) {
  const Json section = pt_get(cfg, "calendars");
  return digest(section.is_null() ? Json::object() : section);
}

std::string owner_request_hash(const std::string& owner_request) { return digest(Json(owner_request)); }

// Text that does not parse, or lacks a block list or an integer agenda id, is treated like a plan
// that was never saved. Callers may therefore read agenda_id without checking it again.
std::optional<Json> saved_plan(store::Db& con, const std::string& plan_id) {
  const auto text = store::kv_get(con, SNAPSHOT_PREFIX + plan_id);
  if (!text) return std::nullopt;
  Json plan = Json::parse(*text, nullptr, false);
  if (!plan.is_object() || !pt_get(plan, "blocks").is_array() || !pt_whole(pt_get(plan, "agenda_id")))
    return std::nullopt;
  return plan;
}

// Any old revision is removed first so the digest never covers itself. Sealing an unchanged plan
// again gives the same value.
Json with_revision(Json plan) {
  plan.erase("revision");
  plan["revision"] = digest(plan);
  return plan;
}

namespace {

// with_revision_text's work; a null value stands for the blocks' own text.
std::string pt_revision_text(Json& plan, const std::string_view* blocks_text) {
  plan.erase("revision");
  // The canonical text of the plan is written once: the revision is its
  // digest, and the saved text is the same text with the revision member
  // put in its sorted place.
  using Item = std::pair<const std::string*, const Json*>;
  static const std::string BLOCKS = "blocks";
  std::vector<Item> items;
  items.reserve(plan.size() + 1);
  for (auto it = plan.begin(); it != plan.end(); ++it) items.emplace_back(&it.key(), &it.value());
  // The null pointer marks the one member whose text is pasted in from blocks_text instead of
  // being written from the plan.
  if (blocks_text) items.emplace_back(&BLOCKS, nullptr);
  // The plan keeps insertion order, while canonical text needs sorted keys. Without this sort the
  // digest would differ from the one with_revision computes.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return *a.first < *b.first; });
  static const std::string REVISION = "revision";
  std::string text = "{";
  // Room for the members and the revision put in below, so that neither moves the blocks' text again.
  text.reserve((blocks_text ? blocks_text->size() : 0) + 2048);
  std::size_t cut = std::string::npos;   // where the revision member goes
  for (const auto& [key, value] : items) {
    // Marked before the comma is written. With provider_binding followed by rework, the cut falls
    // right after the first value, and the comma leading to rework stays behind it.
    if (cut == std::string::npos && *key > REVISION) cut = text.size();
    if (text.size() > 1) text += ',';
    util::append_json_string(text, *key, util::NonAscii::Keep);
    text += ':';
    if (value) util::append_json_text(text, *value, util::JsonForm::Canonical, util::NonAscii::Keep);
    else text += *blocks_text;
  }
  // No key sorts after "revision", so it goes last, just before the closing brace.
  if (cut == std::string::npos) cut = text.size();
  text += '}';
  // Hashed while the text still lacks the revision, which makes it equal to the digest of the plan
  // without that member.
  const std::string revision = util::sha256_hex(text);
  std::string member = "\"revision\":";
  util::append_json_string(member, revision, util::NonAscii::Keep);
  // A cut beyond position 1 has a member before it and needs a leading comma. At position 1 the
  // revision comes first and needs a trailing comma, unless the object is empty and the brace
  // follows directly.
  if (cut > 1) member.insert(0, ",");
  else if (text[cut] != '}') member += ',';
  text.insert(cut, member);
  // The caller's plan gets the revision as well, but pasted blocks are not added to it; they exist
  // only in the returned text.
  plan["revision"] = revision;
  return text;
}

}  // namespace

std::string with_revision_text(Json& plan) { return pt_revision_text(plan, nullptr); }

// For blocks whose canonical text is already at hand. The text is pasted as it stands, so it must
// be canonical JSON, or the revision will not match a digest taken from the parsed plan.
std::string with_revision_text(Json& plan, std::string_view blocks_text) {
  // A plan with its own blocks would end up with that key twice in the text.
  if (plan.contains("blocks")) throw std::logic_error("the plan holds its own blocks");
  return pt_revision_text(plan, &blocks_text);
}

Json plan_reference(const Json& plan) {
  // Two distinct members, appended: each value is copied once.
  static const Json none;
  // Returns references into the plan or to the shared null, so a missing member becomes null in
  // the reference and no temporary copy is made.
  const auto at = [&plan](const char* key) -> const Json& {
    if (!plan.is_object()) return none;
    const auto it = plan.find(key);
    return it == plan.end() ? none : *it;
  };
  Json ref = Json::object();
  auto& members = ref.get_ref<Json::object_t&>();
  members.reserve(2);
  members.emplace_back("plan_id", at("plan_id"));
  members.emplace_back("revision", at("revision"));
  return ref;
}

// Snapshots are compared with this output later. Changing the column list or the order makes plans
// saved earlier count as stale, and the id settles the order of blocks with the same start.
Json block_records(store::Db& con, std::int64_t agenda_id) {
  Json out = Json::array();
  for (const auto& r : con.query("SELECT id, agenda_id, start_at, end_at, title, kind, status, revision, source_ref, "
                                 "evidence_json, goal_ref, reason FROM agenda_blocks WHERE agenda_id = ? "
                                 "ORDER BY start_at, id",
                                 {agenda_id}))
    out.push_back(store::row_json(r));
  return out;
}

// Works on a copy and leaves the saved plan untouched. The revision still names the full plan, not
// the filtered one, and the number of hidden blocks is kept beside the list.
Json _shown(store::Db& con, const Json& plan, const util::Clock* clock) {
  Json shown = plan;
  Json kept = Json::array();
  int omitted = 0;
  for (const auto& b : pt_list(pt_get(plan, "blocks"))) {
    if (plan_gate::block_allowed(con, b, clock)) kept.push_back(b);
    else ++omitted;
  }
  shown["blocks"] = kept;
  shown["omitted_blocks"] = omitted;
  return shown;
}

// An empty plan with nothing hidden is usable, and so is one with 3 blocks hidden and 1 left. With
// 3 hidden and none left it is not.
bool _usable(const Json& shown) {
  return pt_get(shown, "omitted_blocks") == 0 || !pt_list(pt_get(shown, "blocks")).empty();
}

// Tells whether a snapshot still describes its agenda. Needs the unfiltered plan: one from which
// _shown removed a block would never match the stored rows.
bool _current(store::Db& con, const Json& plan, const Json* cfg) {
  if (!pt_whole(pt_get(plan, "agenda_id"))) return false;
  const auto row = con.query_one("SELECT local_date, timezone, status FROM agendas WHERE id = ?",
                                 {plan["agenda_id"].get<std::int64_t>()});
  if (!row) return false;
  const std::string status = row->get_text("status");
  if (status != "draft" && status != "accepted") return false;
  if (Json(row->get_text("local_date")) != pt_get(plan, "local_date") ||
      Json(row->get_text("timezone")) != pt_get(plan, "timezone"))
    return false;
  // Passing no configuration skips only this test, which makes a plan stale once the configured
  // zone differs from the plan's.
  if (cfg && Json(pt_zone(*cfg)) != pt_get(plan, "timezone")) return false;
  const auto canon = [](const Json& v) { return util::json_text(v, util::JsonForm::Canonical, util::NonAscii::Keep); };
  // The whole records are compared, so a change of status, reason or block revision makes the plan
  // stale even if the times stayed the same.
  return canon(block_records(con, plan["agenda_id"].get<std::int64_t>())) == canon(pt_get(plan, "blocks"));
}

// Decides whether a block's title may be shown, after scrubbing, to the model. It must be an
// anchor that refers to a calendar event by number, and that event must still exist; any doubt
// about the reference or payload answers no.
bool _ordinary_anchor(store::Db& con, const Json& block) {
  if (pt_get(block, "kind") != "anchor" || !pt_get(block, "source_ref").is_string()) return false;
  const std::string ref = block["source_ref"].get<std::string>();
  if (ref.size() <= 6 || ref.size() > 26 || ref.rfind("event:", 0) != 0 ||
      ref.find_first_not_of("0123456789", 6) != std::string::npos)
    return false;
  const auto row = con.query_one("SELECT source, tier, payload FROM events WHERE id = ?", {std::stoll(ref.substr(6))});
  if (!row || row->get_text("source") != "calendar" || row->get_int("tier") == 0) return false;
  const Json payload = Json::parse(row->get_text("payload"), nullptr, false);
  // The mere presence of private is enough to refuse, whatever its value.
  if (!payload.is_object() || payload.contains("private")) return false;
  const Json s = pt_get(payload, "sensitivity");
  // A missing sensitivity counts as ordinary, while an unknown word does not.
  return s.is_null() || s == "normal" || s == "public" || s == "ordinary";
}

// Expects the output of _shown and builds one of two replies. A whole-day plan lists ids, times
// and few titles, and points to the local day view for the rest; a plan for today lists titles,
// guesses and the rework.
Json _public(store::Db& con, const Json& shown, const util::Clock& clock) {
  const Json blocks = pt_list(pt_get(shown, "blocks"));
  const int omitted = pt_whole(pt_get(shown, "omitted_blocks")) ? shown["omitted_blocks"].get<int>() : 0;
  Json listed = Json::array();
  if (pt_get(shown, "whole_day") == true) {
    for (const auto& b : blocks) {
      const Json st = pt_get(b, "status");
      // Blocks in other states are neither listed nor counted, so block_count can be lower than
      // the number of blocks in the snapshot.
      if (st != "done" && st != "active" && st != "planned") continue;
      Json v = {{"id", b["id"]}, {"start_at", b["start_at"]}, {"end_at", b["end_at"]}, {"kind", b["kind"]}, {"status", st}};
      const Json kind = pt_get(b, "kind");
      // Free and baseline blocks and ordinary anchors carry a scrubbed title. Others say only that
      // the detail is in the local view.
      if (kind == "free" || kind == "baseline" || _ordinary_anchor(con, b))
        v["title"] = privacy::scrub(con, pt_get(b, "title").is_string() ? b["title"].get<std::string>() : "");
      else
        v["detail"] = "available_in_local_day_view";
      listed.push_back(std::move(v));
    }
    const std::size_t count = listed.size();
    Json first = Json::array();
    // The reply is capped, but block_count keeps the full number and blocks_truncated tells that
    // some are missing.
    for (std::size_t i = 0; i < count && i < MAX_BLOCKS; ++i) first.push_back(listed[i]);
    Json out = {{"local_date", pt_get(shown, "local_date")},
                {"timezone", pt_get(shown, "timezone")},
                {"agenda_id", pt_get(shown, "agenda_id")},
                {"blocks", first},
                {"block_count", count},
                {"blocks_truncated", count > MAX_BLOCKS},
                {"evidence_left_out", omitted},
                {"planning_status", pt_get(shown, "planning_status")},
                {"agenda_status", pt_get(shown, "agenda_status")}};
    if (!pt_get(shown, "existing_work_review").is_null()) out["existing_work_review"] = shown["existing_work_review"];
    out["review_in"] = "Day";
    out["external_action_executed"] = false;
    out["plan_reference"] = plan_reference(shown);
    return out;
  }
  (void)clock;
  const std::string created = pt_get(shown, "created_at").is_string() ? shown["created_at"].get<std::string>() : "";
  for (const auto& b : blocks) {
    // Drops what had ended when the plan was made: with created_at at 14:00, a block ending at
    // 14:00 goes and one ending at 14:30 stays. The texts are compared directly, which relies on
    // both using the same UTC form.
    if (!pt_get(b, "end_at").is_string() || b["end_at"].get<std::string>() <= created) continue;
    const auto basis = composed_basis(b);
    // A composed block counts as a guess unless the owner stated its time. A block that was not
    // composed has no basis and is a guess only by its kind.
    const bool guess = pt_get(b, "kind") == "guess" || (basis && *basis != "stated");
    listed.push_back({{"id", b["id"]},
                      {"start_at", b["start_at"]},
                      {"end_at", b["end_at"]},
                      {"title", pt_get(b, "title")},
                      {"kind", b["kind"]},
                      {"status", pt_get(b, "status")},
                      {"is_guess", guess}});
  }
  const std::size_t count = listed.size();
  Json first = Json::array();
  for (std::size_t i = 0; i < count && i < MAX_BLOCKS; ++i) first.push_back(listed[i]);
  const int left_out = static_cast<int>(pt_list(pt_get(shown, "left_out")).size());
  return {{"plan_id", pt_get(shown, "plan_id")},
          {"revision", pt_get(shown, "revision")},
          {"agenda_id", pt_get(shown, "agenda_id")},
          {"local_date", pt_get(shown, "local_date")},
          {"timezone", pt_get(shown, "timezone")},
          {"created_at", pt_get(shown, "created_at")},
          {"blocks", first},
          {"blocks_truncated", count > MAX_BLOCKS},
          {"block_count", count},
          {"planning_result", pt_get(shown, "planning_result")},
          // Refused citations and blocks the gate hides now both count.
          {"evidence_left_out", left_out + omitted},
          {"rework", pt_get(shown, "rework")},
          {"needs_added", pt_list(pt_get(shown, "needs_added"))},
          {"needs_left", pt_list(pt_get(shown, "needs_left"))},
          {"to_settle", pt_list(pt_get(shown, "to_settle"))},
          {"deduction", pt_get(shown, "deduction")},
          {"external_action_executed", false},
          {"plan_reference", plan_reference(shown)}};
}

// Reads the basis out of a composed block's reference, which is the prefix, one of three words and
// a colon. The prefix followed by "estimated:7" gives "estimated"; without the colon, or with
// another word, there is no basis. Only intentions can have one.
std::optional<std::string> composed_basis_of(std::string_view kind, std::optional<std::string_view> source_ref) {
  if (kind != "intention" || !source_ref) return std::nullopt;
  const std::string_view ref = *source_ref;
  const std::string_view prefix = agenda::plan_records::COMPOSED_PREFIX;
  if (ref.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  for (const std::string_view basis : {"stated", "estimated", "inferred"})
    if (ref.size() > prefix.size() + basis.size() && ref.compare(prefix.size(), basis.size(), basis) == 0 &&
        ref[prefix.size() + basis.size()] == ':')
      return std::string(basis);
  return std::nullopt;
}

// The JSON form of the same test. It looks members up in place instead of through pt_get, so no
// copies are made.
std::optional<std::string> composed_basis(const Json& block) {
  if (!block.is_object()) return std::nullopt;
  const auto kind = block.find("kind"), ref = block.find("source_ref");
  if (kind == block.end() || *kind != "intention" || ref == block.end() || !ref->is_string()) return std::nullopt;
  return composed_basis_of("intention", ref->get_ref<const std::string&>());
}

// Turns today, tomorrow or a date text into a local date. The words are resolved in the configured
// zone, and a past date is not refused here.
std::string _plan_date(const Json& cfg, const util::Clock& clock, const std::string& day) {
  const std::string zone = pt_zone(cfg);
  if (day == "today") return agenda::local_date_of(clock.now(), zone);
  if (day == "tomorrow") {
    const auto today = agenda::parse_local_date(agenda::local_date_of(clock.now(), zone));
    // Adds one calendar day, not 24 hours, so clock changes do not matter and 31 January is
    // followed by 1 February.
    return agenda::local_date_text(std::chrono::year_month_day{std::chrono::sys_days{today} + std::chrono::days{1}});
  }
  const auto ymd = agenda::parse_local_date(day);   // ValueError for a malformed text
  // Catches text of the right form that names no real day, such as 2023-02-30.
  if (!ymd.ok()) throw util::ValueError("local date must be YYYY-MM-DD");
  return day;
}

// An exact date wins over a day word. Empty or non-string values are skipped, and with neither
// given the plan is for today.
std::string selected_day(const Json& selection) {
  for (const char* k : {"plan_date", "plan_day"})
    if (pt_get(selection, k).is_string() && !selection[k].get<std::string>().empty()) return selection[k].get<std::string>();
  return "today";
}

// ---- the catalogue -----------------------------------------------------------

namespace {

std::vector<tool_protocol::ToolSpec> pt_catalogue() {
  const Json text = {{"type", "string"}, {"minLength", 1}, {"maxLength", 4000}};
  const Json short_text = {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}};
  // Matches the 64 hex characters that digest returns. The revision uses the same schema, as it is
  // a digest too.
  const Json plan_id = {{"type", "string"}, {"minLength", 64}, {"maxLength", 64}};
  const Json hm = {{"type", "string"}, {"pattern", "^([01][0-9]|2[0-3]):([0-5][0-9])$"}};
  // An end may be 24:00 so that a block can reach the close of the day. A start may not, since
  // nothing could follow it on that date.
  const Json hm_end = {{"type", "string"}, {"pattern", "^(([01][0-9]|2[0-3]):[0-5][0-9]|24:00)$"}};
  // Neither end_local nor duration_minutes is required by the schema; the rule that a block needs
  // one of them stands only in the tool's description here.
  const Json block = {{"type", "object"},
                      {"properties",
                       {{"title", {{"type", "string"}, {"minLength", 1}, {"maxLength", 120}}},
                        {"start_local", hm},
                        {"end_local", hm_end},
                        {"duration_minutes", {{"type", "integer"}, {"minimum", 15}, {"maximum", 720}}},
                        {"basis", {{"type", "string"}, {"enum", {"stated", "estimated", "inferred"}}}},
                        {"note", {{"type", "string"}, {"maxLength", 300}}},
                        {"with_kids", {{"type", "boolean"}}}}},
                      {"required", {"title", "start_local", "basis"}},
                      {"additionalProperties", false}};
  const std::vector<Json> specs = {
      pt_spec("plan_prepare",
              "Prepare and save the day plan using Kavio's existing planner. No calendar publication. If the initial "
              "owner_plan selected tomorrow, pass owner_quote alone to prepare the whole civil day. When the owner says "
              "they will keep one of context_today held_events, pass its event_id as commitment_event_id: code holds that "
              "time and plans around it. If they gave the clock time themselves, pass your short title for it as "
              "commitment_title instead, and the place as commitment_location; code reads the time from their recent "
              "messages. After calendar_create in this turn pass neither: code holds the entry it made. Returns rework: "
              "the commitment, what Kavio deduced it needs, entries that will move and clashes_left. Unavailable "
              "evidence is left out, not a reason to stop.",
              {{"owner_quote", text},
               {"commitment_event_id", {{"type", "integer"}, {"minimum", 1}}},
               {"commitment_title", short_text},
               {"commitment_location", short_text}},
              {"owner_quote"}),
      pt_spec("plan_read", "Read a saved executable plan with exact revision and code-owned UTC intervals.",
              {{"plan_id", plan_id}}, {"plan_id"}),
      pt_spec("plan_revise",
              "Replan an existing local agenda for the owner-selected date around current fixed evidence. Returns a "
              "local change receipt and leaves publication separate.",
              Json::object(), Json::array()),
      pt_spec("plan_undo", "Reverse the exact latest eligible local plan revision previously saved in Talk.",
              Json::object(), Json::array()),
      pt_spec("plan_change_read",
              "Explain the latest recorded Talk plan change using its actual before/after, source status and reasoning.",
              Json::object(), Json::array()),
      pt_spec("plan_publish",
              "Put exactly a saved plan revision on the calendar through canonical actions and move the entries its "
              "rework lists. With a plan calendar set the whole plan goes there, Kavio's guesses marked tentative. "
              "Without one, a rework adds only their commitment and what it needs, and how_to_pick says how to choose "
              "one. Never supply timestamps.",
              {{"owner_quote", text},
               {"plan_id", plan_id},
               {"revision", plan_id},
               {"block_ids",
                {{"type", "array"},
                 {"items", {{"type", "integer"}, {"minimum", 1}}},
                 {"minItems", 1},
                 {"maxItems", 40},
                 {"uniqueItems", true}}}},
              {"owner_quote", "plan_id", "revision"}),
      pt_spec("plan_compose",
              "Compose the selected day yourself and save it as the plan. No calendar write: call plan_publish with the "
              "returned plan_reference to put it on the calendar. Give blocks in order, each with a short title, "
              "start_local \"HH:MM\" and either end_local \"HH:MM\" or duration_minutes, on the selected date. basis: "
              "stated when the owner gave this time themselves, estimated when you judged the time or length, inferred "
              "when you deduced the activity itself. Code converts the times in their timezone and checks the civil day, "
              "overlaps between blocks and their fixed calendar entries; name a fixed entry in note when a block belongs "
              "inside it. Every reason in a rejection is fixable: correct those blocks and call again. Your earlier "
              "guesses for that day are replaced unless keep_guesses is true; sleep, meals and their own entries stay.",
              {{"owner_quote", text},
               {"blocks", {{"type", "array"}, {"items", block}, {"minItems", 1}, {"maxItems", 40}}},
               {"keep_guesses", {{"type", "boolean"}}}},
              {"owner_quote", "blocks"}),
  };
  std::vector<tool_protocol::ToolSpec> out;
  for (const auto& s : specs) out.push_back(tool_protocol::tool_spec_from_json(s));
  return out;
}

}  // namespace

// Compiled once: the schemas never change while the program runs.
std::vector<tool_protocol::ToolSpec> catalogue() {
  // Built at the first call, and safe if several threads arrive together, as the language
  // guarantees for local statics. Callers receive a copy.
  static const std::vector<tool_protocol::ToolSpec> specs = pt_catalogue();
  return specs;
}

// ---- execute -----------------------------------------------------------------

ToolResult execute(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name, const Json& args,
                   const Json& request_key, const std::string& owner_request, const Json& selection,
                   const std::function<bool()>& is_cancelled) {
  // Kept as a second static so that the list is not copied on every call.
  static const std::vector<tool_protocol::ToolSpec> specs = catalogue();
  const auto spec = std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.name == name; });
  // An unknown tool name and arguments that break the schema get the same answer, before the
  // database is touched.
  if (spec == specs.end() || !calendar_tools::args_valid(args, spec->parameters)) return pt_result("invalid_arguments");
  if (args.contains("block_ids")) {
    const Json& ids = args["block_ids"];
    bool ok = ids.is_array() && !ids.empty() && ids.size() <= MAX_BLOCKS;
    std::set<std::int64_t> seen;
    // The insert also finds duplicates: [4, 7, 4] is refused at the second 4, because it adds
    // nothing to the set.
    if (ok)
      for (const auto& id : ids)
        if (!id.is_number_integer() || id.get<std::int64_t>() < 1 || !seen.insert(id.get<std::int64_t>()).second) ok = false;
    if (!ok) return pt_result("invalid_arguments");
  }
  // These three take their target from the selection and not from arguments. They leave before the
  // calendar permission and quote checks, and do their own authorisation.
  if (name == "plan_undo" || name == "plan_revise" || name == "plan_change_read")
    return revisions_execute(con, cfg, clock, name, request_key, owner_request, selection, is_cancelled);
  const std::string day = selected_day(selection);
  std::string date;
  // Only the word today, or no choice at all, leads to prepare_today. An explicit date takes the
  // whole-day path even when it is today's.
  const bool dated = name == "plan_prepare" && day != "today";
  if (dated) {
    try {
      date = _plan_date(cfg, clock, day);
    } catch (const util::ValueError&) {
      return pt_result("rejected", nullptr, "Select a valid future date");
    }
  }
  if (name == "plan_compose") {
    // Runs before the read transaction opens, so a refused composition holds none. It also
    // receives the date variable that _compose is given later, and a null result means no refusal.
    ToolResult refusal = compose_checks(cfg, clock, args, selection, &date);
    if (!refusal.is_null()) return refusal;
  }
  // A composition's reads, from the permission check to its write, share
  // one read transaction; whether the caller holds one is asked before.
  const bool caller_transaction = con.in_transaction();
  std::optional<store::ReadSnapshot> compose_reads;
  if (name == "plan_compose") compose_reads.emplace(con);
  std::optional<Json> read_plan;
  if (name == "plan_read") {
    read_plan = saved_plan(con, args["plan_id"].get<std::string>());
    // The plan must name itself by the id it was asked for; otherwise it is reported as missing.
    if (read_plan && pt_get(*read_plan, "plan_id") != args["plan_id"]) read_plan.reset();
  }
  // Whole-day preparation, and reading such a plan, do not need the calendar permission. The other
  // calls that get this far do.
  const bool exempt = dated || (read_plan && pt_get(*read_plan, "whole_day") == true);
  if (!exempt && !calendar_tools::calendar_permitted(con, cfg)) return pt_result("permission_denied");
  if (name == "plan_read") {
    if (!read_plan) return pt_result("missing");
    return pt_answer_saved(con, cfg, clock, *read_plan);
  }
  if (!pt_authorised(selection, name)) return pt_result("rejected", nullptr, "Explicit owner intent is required");
  // The key must be 8 to 100 characters long, measured by char_count and not by the size of the
  // string.
  const bool key_ok = request_key.is_string() && privacy::char_count(request_key.get<std::string>()) >= 8 &&
                      privacy::char_count(request_key.get<std::string>()) <= 100;
  // The quote must equal the owner's request exactly. A shortened or reworded quote is refused,
  // which ties the call to what was really asked.
  if (owner_request.empty() || pt_get(args, "owner_quote") != Json(owner_request) || !key_ok)
    return pt_result("rejected", nullptr, "Exact owner request and request identity are required");
  // The steps below commit and roll back, which would also end a transaction the caller had begun.
  // A composition has opened its own snapshot by now, so for it the answer noted earlier is used.
  if (compose_reads ? caller_transaction : con.in_transaction())
    return pt_result("rejected", nullptr, OPEN_TRANSACTION);
  const std::string key = request_key.get<std::string>();
  if (name == "plan_compose") return _compose(con, cfg, clock, args, key, owner_request, date, true, &*compose_reads);
  if (name == "plan_prepare")
    return dated ? prepare_dated(con, cfg, clock, args, key, owner_request, date, is_cancelled)
                 : prepare_today(con, cfg, clock, args, key, owner_request, selection);
  // By now plan_publish is the only catalogue name not yet handled. A tool added to the catalogue
  // needs its own branch above this line.
  return publish(con, cfg, clock, args, owner_request, selection);
}

// Rebuilds the answer to an earlier call from stored state, without planning again. It needs the
// same authorisation, key and request text as that call, and returns nothing if no saved result
// can be matched.
std::optional<ToolResult> recover_receipt(store::Db& con, const Json& cfg, const util::Clock& clock,
                                          const std::string& name, const Json& request_key,
                                          const std::string& owner_request, const Json& authority) {
  if (!pt_authorised(authority, name) || !request_key.is_string()) return std::nullopt;
  const std::string key = request_key.get<std::string>();
  if (name == "plan_prepare" || name == "plan_compose") {
    // The kind must be the one used when the plan was saved, because it is part of the hashed id.
    const auto plan = saved_plan(con, plan_id_for(name == "plan_prepare" ? "owner_plan" : "owner_compose", key));
    if (!plan || pt_get(*plan, "owner_request_hash") != owner_request_hash(owner_request)) return std::nullopt;
    if (name == "plan_compose") {
      if (!_current(con, *plan, &cfg)) return pt_result("stale_plan", nullptr, "The saved plan changed after it was composed");
      return pt_result("saved", composed_view(*plan));
    }
    const Json shown = _shown(con, *plan, &clock);
    // Stricter than plan_read: a plan that changed since, or whose blocks are now all hidden, is
    // reported as stale without its data.
    if (!_current(con, *plan, &cfg) || !_usable(shown))
      return pt_result("stale_plan", nullptr, "The saved plan changed after preparation");
    return pt_result("ok", _public(con, shown, clock));
  }
  if (name == "plan_revise" || name == "plan_undo")
    return recover_revision(con, cfg, clock, name, request_key, owner_request, authority);
  // Reading tools and plan_publish have no recovery here, so the caller learns nothing about their
  // outcome from this function.
  return std::nullopt;
}

// Registers the catalogue and the executor with the work tools' shared services. The functions
// capture nothing, so they stay valid for the whole run, and installing again simply sets the same
// two entries.
void install() {
  auto& w = work_tools::services();
  w.plan_catalogue = [] { return catalogue(); };
  w.plan_execute = [](store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name, const Json& args,
                      const Json& request_key, const std::string& owner_request, const Json& selection,
                      const std::function<bool()>& is_cancelled) {
    return execute(con, cfg, clock, name, args, request_key, owner_request, selection, is_cancelled);
  };
}

}  // namespace kavio::chat::plan_tools
