/*
 * Turns requests about the day's agenda into a status and a JSON answer. A handler checks its
 * body, calls the domain function that does the work and turns that function's refusals into an
 * error text with a 4xx status. Most then build the answer through payload, which reads the day
 * again, so it shows what was stored and not what was asked; the removal routes answer with
 * receipts instead. payload lets current_agenda finish any write before payload_of opens its read
 * snapshot. Stored texts are rehydrated only in the JSON that goes out, and removal tokens are
 * taken before that happens.
 */
#include "agenda/day/routes.hpp"

#include <algorithm>
#include <set>

#include "agenda/planner/day_planner_material.hpp"
#include "agenda/event_roles.hpp"
#include "agenda/plan_removals.hpp"
#include "agenda/day/refresh.hpp"
#include "agenda/day/replan.hpp"
#include "agenda/store.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "store/read_snapshot.hpp"
#include "store/row_json.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::agenda::routes {

using Json = nlohmann::ordered_json;

namespace {

Answer agenda_error(int status, const std::string& message) { return {status, Json{{"error", message}}}; }

// Text that does not parse and valid JSON that is no object, such as [1], both come back as none,
// so a caller needs one check and picks its own message.
std::optional<Json> agenda_object(std::string_view body) {
  try {
    auto j = Json::parse(body);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Works in place on the row. A missing key is not added and a null stays null, so the page can
// still tell an absent value from an empty one.
void agenda_rehydrate_fields(store::Db& con, Json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = row.find(k);
    if (it != row.end() && it->is_string()) *it = privacy::rehydrate(con, it->get<std::string>());
  }
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is stored as C3 A9 and
// counts once. The length limits below are therefore in characters, not bytes.
std::size_t agenda_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Guards the std::stoll calls on the ids inside references. Eighteen nines are still below the
// int64 maximum of about 9.22e18, so text that passes can neither overflow nor make the conversion
// throw. Signs and spaces are refused too.
bool agenda_digits(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Lenient reading for request values: 30, 30.0 and " +30 " all give 30, while 30.5 and the text
// "30.0" give none. Booleans, null, arrays and objects fall through to the last return. Where only
// a true JSON integer may count, removal_id_of is used instead.
std::optional<std::int64_t> agenda_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    const auto b = t.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    // The first search found a visible character, so the search from the end finds one too. For "
    // 42 " the start is 2 and the last is 3, which keeps 3 - 2 + 1 = 2 characters.
    t = t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
    std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // A lone "-" or "+" has i equal to the size. The digit loop would run zero times and let it
    // through, and std::stoll would then throw.
    if (i == t.size() || t.size() > 19) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

namespace {

// The payload around today's agenda as the caller has just read it.
Json payload_of(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<Json> agenda) {
  Json out = util::object_with_room(9);   // the agenda, placed first, is not copied as the rest arrive
  // Every field below is restored through the vault's maps as read here.
  privacy::DisplayBatch batch(con);
  // One read transaction for the rest; the planner's account reaches code
  // that may write, and the scope steps aside before any write.
  store::ReadScope snapshot(con);
  // Read from the blocks as stored, before the loop below adds tokens and
  // restores their texts.
  const auto state = execution_state_of(con, cfg, clock, agenda);
  // Declared outside the branch so that a day without an agenda still answers with empty arrays
  // under these keys.
  Json revisions = Json::array(), followups = Json::array(), goals = Json::array(), roles = Json::array();
  if (agenda) {
    const std::int64_t id = (*agenda)["id"].get<std::int64_t>();
    std::set<std::int64_t> goal_ids;
    const std::string status = (*agenda)["status"].get<std::string>();
    const bool live = status == "draft" || status == "accepted";
    for (auto& b : (*agenda)["blocks"]) {
      // As on the day page: the token of a block the owner may take out, so
      // the page can prove it saw the block as stored (before rehydration).
      const auto end = util::read_iso_instant(b.value("end_at", ""));
      // The key is set on every block, with null where removal is not on offer: the agenda is not
      // live, the block is not eligible, its end cannot be read, or its end is now or earlier.
      b["removal_token"] = live && plan_removals::eligible(b) && end && *end > clock.now()
                               ? Json(plan_removals::token(b))
                               : Json(nullptr);
      agenda_rehydrate_fields(con, b, {"title", "reason", "consequence"});
      const std::string g = b.value("goal_ref", "");
      // rfind with position 0 tests only the prefix: "goal:12" adds 12. Several blocks serving one
      // goal collapse to one entry in the set, and a reference of another form is passed over.
      if (g.rfind("goal:", 0) == 0 && agenda_digits(g.substr(5))) goal_ids.insert(std::stoll(g.substr(5)));
    }
    // Newest first is relied on further down: the undo reference is asked for the first element of
    // this list.
    for (const auto& r : con.query("SELECT * FROM agenda_revisions WHERE agenda_id = ? ORDER BY id DESC LIMIT 10", {id})) {
      Json j = store::row_json(r);
      agenda_rehydrate_fields(con, j, {"rationale"});
      revisions.push_back(std::move(j));
    }
    for (const auto& r : con.query("SELECT * FROM agenda_followups WHERE agenda_id = ? ORDER BY id DESC LIMIT 10", {id})) {
      Json j = store::row_json(r);
      agenda_rehydrate_fields(con, j, {"rationale"});
      followups.push_back(std::move(j));
    }
    // Goals come out in ascending id, the order of the set. A goal whose row is gone adds nothing.
    for (auto gid : goal_ids)
      for (const auto& r : con.query("SELECT * FROM goals WHERE id = ?", {gid})) {
        Json j = store::row_json(r);
        agenda_rehydrate_fields(con, j, {"title", "purpose", "desired_outcome", "next_action", "obstacle"});
        goals.push_back(std::move(j));
      }
    std::vector<std::pair<std::pair<std::string, std::int64_t>, Json>> entries;
    Json refs = Json::array();
    try {
      // The column holds JSON as text. If it cannot be read, refs stays an empty array and the
      // anchor blocks below can still supply events; the check after the catch covers text that
      // parses to something other than an array.
      refs = Json::parse((*agenda)["source_refs"].get<std::string>());
    } catch (const std::exception&) {
    }
    if (!refs.is_array()) refs = Json::array();
    // Entries laid on the plan after it was composed stand in its blocks.
    for (const auto& b : (*agenda)["blocks"])
      if (b.value("kind", Json("")) == "anchor" && b.value("status", Json("")) != "moved" &&
          b.value("source_ref", Json("")).is_string())
        refs.push_back(b["source_ref"]);
    // One event may be named both in the agenda's sources and by an anchor block; it is listed
    // once. The order of mention does not matter, since the entries are sorted afterwards.
    std::set<std::int64_t> seen;
    for (const auto& ref : refs) {
      if (!ref.is_string()) continue;
      const std::string r = ref.get<std::string>();
      if (r.rfind("event:", 0) != 0 || !agenda_digits(r.substr(6))) continue;
      const std::int64_t eid = std::stoll(r.substr(6));
      if (!seen.insert(eid).second) continue;
      auto ev = con.query_one("SELECT ts, payload FROM events WHERE id = ?", {eid});
      if (!ev) continue;
      Json p = Json::object();
      try {
        // A null payload becomes empty text, which fails to parse and lands in the catch. The
        // event is then still listed, with the fallback summary "event", rather than dropped.
        p = Json::parse(ev->opt_text("payload").value_or(""));
        if (!p.is_object()) p = Json::object();
      } catch (const std::exception&) {
        p = Json::object();
      }
      // Only a JSON true counts; a text such as "true" or the number 1 leaves the event a timed
      // one, which changes its default role below.
      const bool all_day = p.contains("all_day") && p["all_day"].is_boolean() && p["all_day"].get<bool>();
      auto stored = con.query_one("SELECT role, subject, rationale, user_confirmed FROM agenda_event_roles WHERE event_ref = ?", {r});
      Json e = Json::object();
      e["event_ref"] = r;
      e["summary"] = p.contains("summary") && p["summary"].is_string()
                         ? privacy::rehydrate(con, p["summary"].get<std::string>())
                         : std::string("event");
      e["calendar"] = p.value("calendar", Json("")).is_string() ? p.value("calendar", std::string()) : std::string();
      e["all_day"] = all_day;
      // Without a stored judgement the role follows from the event's shape: an all-day entry is
      // shown as "notice", a timed one as "attend". The rationale below uses the same split, and
      // user_confirmed is then false.
      e["role"] = stored ? stored->get_text("role") : std::string(all_day ? "notice" : "attend");
      e["subject"] = stored ? stored->opt_text("subject").value_or("") : std::string();
      e["rationale"] = stored ? privacy::rehydrate(con, stored->get_text("rationale"))
                              : std::string(all_day ? "All-day marker." : "Not judged yet; assumed to take your time.");
      e["user_confirmed"] = stored ? stored->get_int("user_confirmed") != 0 : false;
      entries.push_back({{ev->get_text("ts"), eid}, std::move(e)});
    }
    // The key is the pair of stored timestamp text and event id, so events with the same timestamp
    // come in id order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, e] : entries) roles.push_back(std::move(e));
    // The optional still holds a value after this move, but its content is gone. Code from here on
    // must read out["agenda"] and test it with is_object, not test agenda.
    out["agenda"] = std::move(*agenda);
  } else {
    out["agenda"] = nullptr;
  }
  out["state"] = nullptr;
  if (out["agenda"].is_object() && state) {
    // The state was computed before the blocks were rehydrated, so its titles still have the
    // stored form and need their own pass. Without a current or next block there is no object to
    // restore.
    Json d = state->as_dict();
    for (const char* k : {"current", "next"})
      if (d[k].is_object()) agenda_rehydrate_fields(con, d[k], {"title"});
    out["state"] = std::move(d);
  }
  out["judgment"] = nullptr;
  if (out["agenda"].is_object())
    if (auto j = latest_judgment(con, out["agenda"]["id"].get<std::int64_t>())) {
      agenda_rehydrate_fields(con, *j, {"rationale", "consequence", "recovery_action"});
      out["judgment"] = std::move(*j);
    }
  out["revisions"] = std::move(revisions);
  out["followups"] = std::move(followups);
  out["goals"] = std::move(goals);
  out["event_roles"] = std::move(roles);
  out["planning"] = day_planner::inspect_basis(
      con, clock, out["agenda"].is_object() ? std::optional(out["agenda"]["id"].get<std::int64_t>()) : std::nullopt,
      "remaining");
  // What Undo would take back now, so the window offers it only when the
  // undo route would accept it (null when nothing is reversible).
  out["undo_reference"] = nullptr;
  // Only the newest revision is considered. If that one cannot be undone the answer keeps null,
  // even when older revisions exist.
  if (out["agenda"].is_object() && !out["revisions"].empty())
    if (auto ref = undo_reference(con, cfg, out["revisions"][0]["id"].get<std::int64_t>()))
      out["undo_reference"] = std::move(*ref);
  snapshot.end();
  return out;
}

}  // namespace

// current_agenda is an argument here, so it has run to its end before the body of payload_of
// starts and opens the ReadScope.
Json payload(store::Db& con, const Json& cfg, const util::Clock& clock) {
  // Reading the agenda may reconcile its zone, a write that waits for the
  // lock and commits on its own: it stays outside the payload's snapshot.
  return payload_of(con, cfg, clock, current_agenda(con, cfg, clock));
}

Answer get_agenda(store::Db& con, const Json& cfg, const util::Clock& clock) { return {200, payload(con, cfg, clock)}; }

// A constraint error is not passed on: the failed work is rolled back and the answer shows the
// agenda as stored, for instance when a row the schema allows once is already there. Other
// database errors go to the caller.
Answer post_create(store::Db& con, const Json& cfg, const util::Clock& clock) {
  try {
    compose_today(con, cfg, clock);
  } catch (const store::SqliteError& e) {
    if (!e.is_constraint()) throw;
    con.rollback();
  }
  return {200, payload(con, cfg, clock)};
}

Answer post_accept(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view body) {
  auto o = agenda_object(body);
  std::optional<std::int64_t> id;
  if (o && o->contains("agenda_id")) id = agenda_int((*o)["agenda_id"]);
  if (!id) return agenda_error(400, "expected JSON {agenda_id}");
  if (!accept(con, clock, *id)) return agenda_error(400, "agenda is not an available draft");
  // First use completes only when the accepted agenda holds at least one intention block; a plan
  // of anchors alone leaves it open. A missing completion key compares unequal to "1" and so
  // counts as not complete. Once the key is set, later accepts skip the write.
  if (store::kv_get(con, "onboarding.first_use_started") == std::optional<std::string>("1") &&
      store::kv_get(con, "onboarding.first_use_complete") != std::optional<std::string>("1") &&
      con.scalar_int("SELECT 1 FROM agenda_blocks WHERE agenda_id = ? AND kind = 'intention' LIMIT 1", {*id})) {
    store::kv_set(con, "onboarding.first_use_complete", "1");
    con.commit();
  }
  return {200, payload(con, cfg, clock)};
}

// Two kinds of refusal: a value of the wrong type gets the "expected" message, a missing or
// out-of-range one gets the message about the limits. A duration of "abc" meets the first, a
// duration of 3 or none at all the second. add_intention runs only after both checks.
Answer post_add(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view body) {
  static const char* UNREADABLE = "expected title, duration_minutes, priority, consequence";
  auto o = agenda_object(body);
  if (!o) return agenda_error(400, UNREADABLE);
  Intention in;
  auto title_it = o->find("title");
  if (title_it != o->end() && !title_it->is_string() && !title_it->is_null()) return agenda_error(400, UNREADABLE);
  in.title = util::trim(util::text_of(*o, "title"), " \t\r\n");
  auto d = o->find("duration_minutes");
  std::optional<std::int64_t> minutes;
  if (d != o->end() && !d->is_null()) {
    minutes = d->is_boolean() ? std::nullopt : agenda_int(*d);
    if (!minutes) return agenda_error(400, UNREADABLE);
  }
  auto p = o->find("priority");
  std::int64_t priority = 50;
  if (p != o->end() && !p->is_null()) {
    auto v = p->is_boolean() ? std::nullopt : agenda_int(*p);
    if (!v) return agenda_error(400, UNREADABLE);
    // Zero is treated like an absent priority and becomes 50, so a caller cannot store 0 by
    // sending it.
    priority = *v == 0 ? 50 : *v;
  }
  // The test for a missing duration has to stand before the two comparisons, which dereference it.
  // After this line the value is 5 to 480, so the cast to int loses nothing.
  if (in.title.empty() || agenda_chars(in.title) > 300 || !minutes || *minutes < 5 || *minutes > 480)
    return agenda_error(400, "title and a 5-480 minute duration are required");
  in.duration_minutes = static_cast<int>(*minutes);
  // An extreme priority is clamped rather than refused: 5000 becomes 1000 and -5000 becomes -1000.
  // Clamping happens in 64 bits, before the narrowing to int.
  in.priority = static_cast<int>(std::max<std::int64_t>(-1000, std::min<std::int64_t>(1000, priority)));
  in.consequence = util::trim(util::text_of(*o, "consequence"), " \t\r\n");
  in.purpose = util::trim(util::text_of(*o, "purpose"), " \t\r\n");
  in.desired_outcome = util::trim(util::text_of(*o, "desired_outcome"), " \t\r\n");
  in.next_action = util::trim(util::text_of(*o, "next_action"), " \t\r\n");
  in.obstacle = util::trim(util::text_of(*o, "obstacle"), " \t\r\n");
  try {
    add_intention(con, cfg, clock, in);
  } catch (const util::DomainError& e) {
    return agenda_error(400, e.user_message());
  }
  return {200, payload(con, cfg, clock)};
}

Answer post_event_role(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view body) {
  auto o = agenda_object(body);
  if (!o) return agenda_error(400, "expected JSON {event_ref, role}");
  const std::string ref = util::trim(util::text_of(*o, "event_ref"), " \t\r\n");
  std::string role = util::trim(util::text_of(*o, "role"), " \t\r\n");
  // These two names are accepted as aliases and must be translated before the lookup in CLAIMS,
  // which decides on the translated name.
  if (role == "occupies_owner") role = "attend";
  if (role == "context") role = "notice";
  const auto& claims = event_roles::CLAIMS();
  if (ref.rfind("event:", 0) != 0 || !agenda_digits(ref.substr(6)) ||
      std::find(claims.begin(), claims.end(), role) == claims.end())
    return agenda_error(400, "invalid event role correction");
  if (!con.scalar_int("SELECT 1 FROM events WHERE id = ?", {std::stoll(ref.substr(6))}))
    return agenda_error(404, "event not found");
  event_roles::correct(con, ref, role, util::iso_utc(clock.now()));
  con.commit();
  const std::string today = local_date_of(clock.now(), configured_zone(cfg));
  auto a = agenda_for_date(con, today);
  // Only a draft is composed again with the corrected role; an accepted agenda is left as it is.
  // The correction was committed above, so it stands even if composing throws.
  if (a && (*a)["status"] == "draft") compose_today(con, cfg, clock);
  return {200, payload(con, cfg, clock)};
}

// Stores what the owner reports doing, judges the day against it and lets the managerial loop act
// on the judgement, which may replan. The day is read once at the start and, if nothing can have
// changed it, reused for the answer.
Answer post_observe(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view body,
                    const LoopSeams& seams) {
  auto o = agenda_object(body);
  if (!o) return agenda_error(400, "expected JSON {activity}");
  auto a = o->find("activity");
  if (a != o->end() && !a->is_string() && !a->is_null()) return agenda_error(400, "activity must be 1-500 characters");
  const std::string activity = util::trim(util::text_of(*o, "activity"), " \t\r\n");
  if (activity.empty() || agenda_chars(activity) > 500) return agenda_error(400, "activity must be 1-500 characters");
  // Read before the agenda it vouches for: another connection's commit
  // after it shows as a new version.
  const auto others = con.scalar_int("PRAGMA data_version");
  const std::string zone = configured_zone(cfg);
  // Kept for the comparison at the end: a request that starts at 23:59 and finishes after midnight
  // must not answer with yesterday's agenda.
  const std::string date = local_date_of(clock.now(), zone);
  // Read once: the observation changes no agenda, so the judgement reads
  // its state from this one.
  auto agenda = current_agenda(con, cfg, clock);
  std::optional<std::int64_t> accepted;
  if (agenda && (*agenda)["status"] == "accepted") accepted = (*agenda)["id"].get<std::int64_t>();
  // The steps commit one after another and only the answer reports them:
  // one sync before it makes them all durable.
  store::DeferredSync one_sync(con);
  observe(con, cfg, clock, activity, "direct", "", 1.0, std::nullopt, accepted);
  auto judgment = judge_execution(con, cfg, clock, seams.judge, &agenda);
  // A replan may ask a remote model: what led to it is on disk first.
  const bool replan = judgment && util::text_of(*judgment, "classification") == "replan";
  if (replan) one_sync.finish();
  advance_managerial_loop(con, cfg, clock, judgment, seams.plan_ask);
  if (seams.after) seams.after(con);
  one_sync.finish();
  // Only a replan among these steps writes an agenda or its blocks: without
  // one, and with no other connection's commit since, the agenda read first
  // is today's as it stands.
  if (!replan && others && con.scalar_int("PRAGMA data_version") == others && local_date_of(clock.now(), zone) == date)
    return {200, payload_of(con, cfg, clock, std::move(agenda))};
  // Reads the day again after a replan, a commit from another connection, a change of date, or
  // when no data version could be read. SQLite does not change data_version for this connection's
  // own commits, which is why a replan has to be tested separately.
  return {200, payload(con, cfg, clock)};
}

// Replans the rest of today on the owner's request, ties the result to the latest observation if
// there is one, and schedules a later evidence check for it. The request body is not read.
Answer post_replan(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view,
                   const LoopSeams& seams) {
  auto st = execution_state(con, cfg, clock);
  std::optional<std::int64_t> obs;
  if (st && st->latest_observation && (*st->latest_observation)["id"].is_number_integer())
    obs = (*st->latest_observation)["id"].get<std::int64_t>();
  Json result;
  try {
    result = replan_remaining(con, cfg, clock, "owner chose adapt", obs, seams.plan_ask);
  } catch (const util::DomainError& e) {
    return agenda_error(400, e.user_message());
  }
  const std::int64_t agenda_id = result["agenda_id"].get<std::int64_t>();
  const std::int64_t revision_id = result["revision_id"].get<std::int64_t>();
  const std::string rationale = result.value("rationale", "");
  try {
    // This is a separate transaction after the replan, which has already committed its work. A
    // failure here rolls back only the scheduled check and passes the error on; the revision
    // remains.
    schedule_evidence_check(con, clock, agenda_id, "replan", std::nullopt, std::nullopt, rationale, false,
                            std::nullopt, revision_id, obs);
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  std::int64_t changed = 0;
  // A planned_remaining operation stands for several blocks and counts as many as it wrote, or 0
  // if it does not say; any other operation counts as one. Two other operations and a
  // planned_remaining with written 3 give 5.
  for (const auto& op : result["changes"])
    changed += op.value("change", "") == "planned_remaining" ? op.value("written", 0) : 1;
  Json out = payload(con, cfg, clock);
  out["adaptation"] = Json{{"revision_id", revision_id}, {"rationale", rationale}, {"changed_blocks", changed}};
  return {200, std::move(out)};
}

Answer post_recover(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view) {
  try {
    commit_recovery(con, cfg, clock);
  } catch (const util::DomainError& e) {
    return agenda_error(400, e.user_message());
  }
  return {200, payload(con, cfg, clock)};
}

// The request does not choose the revision; undo_last_revision does. The payload is read after the
// undo, so its undo_reference no longer offers the revision just taken back.
Answer post_undo(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view) {
  try {
    undo_last_revision(con, cfg, clock);
  } catch (const util::DomainError& e) {
    return agenda_error(400, e.user_message());
  }
  return {200, payload(con, cfg, clock)};
}

// The body is checked before any work starts. The answer is what refresh::run returns, not the
// usual payload.
Answer post_refresh(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view body,
                    const refresh::Seams& seams) {
  if (!refresh::body_accepted(body)) return agenda_error(400, refresh::NO_PARAMETERS);
  return {200, refresh::run(con, cfg, clock, seams)};
}

namespace {

// A body that does not parse answers the parser's message.
std::optional<Answer> removal_body(std::string_view body, Json& out) {
  // None means success, with the parsed value in out. A body that parses to an array or a number
  // also passes here and is refused afterwards by removal_id_of.
  try {
    out = Json::parse(body);
  } catch (const Json::parse_error& e) {
    return agenda_error(409, e.what());
  }
  return std::nullopt;
}

// A JSON integer; booleans, fractions and numeric texts are no id.
std::optional<std::int64_t> removal_id_of(const Json& o, const char* key) {
  // An id from this function also proves that the body is an object. The callers depend on that
  // when they go on to use contains and value, since value throws on other JSON types.
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

Answer removal_receipt(store::Db& con, Json r) { return {200, removal_display(con, r)}; }

}  // namespace

// Works on a copy, so the removal passed in keeps its stored texts. A title is restored only if
// present, while each note object leaves with a text.
Json removal_display(store::Db& con, const Json& removal) {
  Json out = removal;
  auto restore = [&](Json& o, const char* key) {
    // Indexing creates a missing key as null, and anything that is not a string is then handled as
    // empty text.
    Json& v = o[key];
    v = privacy::rehydrate(con, v.is_string() ? v.get<std::string>() : std::string());
  };
  if (out.is_object() && out.contains("title")) restore(out, "title");
  if (out.is_object() && out.contains("notes") && out["notes"].is_array())
    for (auto& n : out["notes"])
      if (n.is_object()) restore(n, "text");
  return out;
}

Answer post_remove(store::Db& con, const Json&, const util::Clock& clock, std::string_view body) {
  Json o;
  if (auto bad = removal_body(body, o)) return *bad;
  auto id = removal_id_of(o, "block_id");
  if (!id) return agenda_error(409, "Expected a saved item ID.");
  // The page got this token as removal_token in the payload. A missing or non-string token is
  // passed on as empty text, and plan_removals::remove decides about it.
  const std::string token = o.contains("token") && o["token"].is_string() ? o["token"].get<std::string>() : "";
  try {
    return removal_receipt(con, plan_removals::remove(con, clock, *id, token));
  } catch (const plan_removals::Refused& e) {
    return agenda_error(409, e.what());
  }
}

Answer post_removal_feedback(store::Db& con, const Json&, const util::Clock& clock, std::string_view body) {
  Json o;
  if (auto bad = removal_body(body, o)) return *bad;
  auto id = removal_id_of(o, "removal_id");
  if (!id) return agenda_error(409, "Expected a saved item ID.");
  std::string kind = "occurrence";
  // An absent or null kind means "occurrence". A kind of another type becomes empty text instead
  // of that default, so a malformed value is not silently taken for an ordinary one; explain has
  // the last word.
  if (o.contains("kind") && !o["kind"].is_null()) kind = o["kind"].is_string() ? o["kind"].get<std::string>() : "";
  try {
    return removal_receipt(con, plan_removals::explain(con, clock, *id, o.value("explanation", Json()), kind));
  } catch (const plan_removals::Refused& e) {
    return agenda_error(409, e.what());
  }
}

Answer post_removal_withdraw(store::Db& con, const Json&, const util::Clock& clock, std::string_view body) {
  Json o;
  if (auto bad = removal_body(body, o)) return *bad;
  auto id = removal_id_of(o, "note_id");
  if (!id) return agenda_error(409, "Expected a saved note ID.");
  try {
    return removal_receipt(con, plan_removals::withdraw(con, clock, *id));
  } catch (const plan_removals::Refused& e) {
    return agenda_error(409, e.what());
  }
}

Answer get_removals(store::Db& con, const util::Clock& clock, const std::optional<std::string>& days_text) {
  int days = 14;
  if (days_text) {
    // Text that is no whole number keeps the default: "abc" and "7.5" give 14. Numbers are
    // clamped, so "0" gives 1 and "200" gives 90, before the narrowing to int.
    if (auto v = agenda_int(Json(*days_text))) days = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(90, *v)));
  }
  Json list = plan_removals::recent(con, clock, days, 20);
  for (auto& r : list) r = removal_display(con, r);
  return {200, Json{{"removals", std::move(list)}}};
}

}  // namespace kavio::agenda::routes
