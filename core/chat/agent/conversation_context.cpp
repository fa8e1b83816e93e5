/*
 * Gathers earlier conversation and work from the stored operator runs into bounded JSON for the
 * model. Each builder picks its runs in one of two ways: a non-empty chain loads exactly those
 * request keys, otherwise the newest runs are taken by id. Stored replies and tool results are
 * tested for replay permission before brief and recent_replies show them again. The lists of brief
 * have their own limits first, and the finished object is then trimmed list by list towards one
 * overall size.
 */
#include "chat/agent/conversation_context.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "chat/agent/handover_chat.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/operator_status.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/agent/replay.hpp"
#include "chat/agent_runtime.hpp"
#include "chat/tools/read_tools.hpp"
#include "chat/verify/response_policy.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::conversation_context {

namespace {

using Json = nlohmann::ordered_json;
using operator_store::OperatorRun;
using operator_store::OperatorStep;

// All budgets in brief are measured with this one function, over the canonical text, so field
// names and punctuation count too.
std::size_t cc_len(const Json& v) { return privacy::char_count(agent_runtime::canonical_text(v)); }

std::string cc_status(const Json& r) { return r.is_object() ? util::optional_text(r, "status").value_or("") : ""; }

// Whole minutes, rounded down: 119 seconds give 1. A time that does not parse, or one in the
// future, gives 0.
std::int64_t cc_minutes(const util::Clock& clock, const std::string& at) {
  const auto t = util::parse_iso_utc(at);
  if (!t) return 0;
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(clock.now() - *t).count();
  return m < 0 ? 0 : m;
}

// The step's name alone decides; its status and result play no part.
bool cc_has_memory_change(const OperatorRun& run) {
  return std::any_of(run.steps.begin(), run.steps.end(), [](const auto& s) { return s.name == "memory_remember"; });
}

// The newest other runs (newest first), up to `limit`.
std::vector<OperatorRun> cc_newest(store::Db& con, const std::string& request_key, std::size_t limit,
                                   bool include_current, bool without_memory, bool finished_only = false) {
  // The limit counts runs that are kept, not rows looked at, so runs dropped by the filters do not
  // use up places and the walk goes further back to fill them.
  std::vector<OperatorRun> out;
  for (const auto& row : con.query("SELECT request_key FROM chat_operator_runs ORDER BY id DESC")) {
    if (out.size() >= limit) break;
    const auto key = row.get_text("request_key");
    if (!include_current && key == request_key) continue;
    auto run = operator_store::load(con, key);
    if (!run) continue;
    if (without_memory && cc_has_memory_change(*run)) continue;
    if (finished_only && run->status != "finished") continue;
    out.push_back(std::move(*run));
  }
  return out;
}

// Here the limit counts places in the chain: a key that no longer loads uses up its place, unlike
// in cc_newest. The order of the chain is kept, so the nearest run comes first.
std::vector<OperatorRun> cc_chain(store::Db& con, const std::vector<std::string>& chain, std::size_t limit) {
  std::vector<OperatorRun> out;
  for (std::size_t i = 0; i < chain.size() && i < limit; ++i)
    if (auto run = operator_store::load(con, chain[i])) out.push_back(std::move(*run));
  return out;
}

// One refused step blocks the whole run. Steps without a result are not tested, except
// memory_remember, which is tested either way; a run with nothing to test is permitted.
bool cc_run_permitted(store::Db& con, const Json& cfg, const util::Clock& clock, const OperatorRun& run,
                      replay::Memo& memo) {
  for (const auto& s : run.steps)
    if ((s.result || s.name == "memory_remember") && !replay::_finished_replay_permitted(con, cfg, clock, s, &memo))
      return false;
  return true;
}

std::string cc_local_now(const Json& cfg, const util::Clock& clock) {
  try {
    const auto local = util::to_local(clock.now(), util::configured_zone(cfg));
    // Flooring to seconds and then to days keeps the remainder within one day, so the hour, minute
    // and second fields are never negative.
    const auto secs = std::chrono::floor<std::chrono::seconds>(local.wall);
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{secs - day};
    const int off = local.offset_minutes;
    char buf[40];
    // The sign is chosen apart from the digits, since integer division drops it for offsets under
    // an hour: -30 minutes prints as -00:30, and -330 as -05:30.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
    return buf;
  } catch (const std::exception&) {
    // If the zone lookup or conversion throws, the brief still gets a time, in UTC.
    return util::iso_utc(clock.now());
  }
}

Json cc_operation(store::Db& con, const OperatorStep& s) {
  // A step without a result may or may not have taken effect, so it is reported as unknown rather
  // than as failed, and its arguments are left out.
  if (!s.result)
    return {{"tool", s.name},
            {"status", "outcome_unknown"},
            {"note", "An intent was saved; inspect canonical receipts before retrying."}};
  // A navigation request is shown through operator_status instead of by its raw stored result.
  const Json shown = cc_status(*s.result) == "navigation_requested" ? operator_status::navigation_shown(con, s) : *s.result;
  return {{"tool", s.name}, {"arguments", s.args}, {"result", shown}};
}

// Removes one entry of a list member; false when it was empty.
bool cc_trim(Json& data, const char* key, bool oldest_first) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_array() || it->empty()) return false;
  // Which end to cut depends on how the list is sorted. Lists built newest first lose their last
  // entry, while recent_conversation is held oldest first and loses its first. The profile is
  // sorted by key, so there the last key goes.
  if (oldest_first)
    it->erase(it->begin());
  else
    it->erase(it->size() - 1);
  return true;
}

}  // namespace

std::string effect_summary(const std::string& tool, const Json& result) {
  const auto status = cc_status(result);
  const Json data = result.is_object() && result.contains("data") ? result["data"] : Json();
  // The count comes from the first source present: calendar_entries, then plan_writes, then the
  // receipts marked as executed. Three receipts with two executed give "2 calendar entries
  // written". A calendar_entries of 0 still wins over the later sources and leads to the text
  // without a number.
  if (tool == "plan_publish") {
    std::int64_t n = 0;
    if (data.is_object() && data.contains("calendar_entries") && data["calendar_entries"].is_number_integer())
      n = data["calendar_entries"].get<std::int64_t>();
    else if (data.is_object() && data.contains("plan_writes") && data["plan_writes"].is_number_integer())
      n = data["plan_writes"].get<std::int64_t>();
    else if (data.is_object() && data.contains("receipts") && data["receipts"].is_array())
      for (const auto& r : data["receipts"])
        if (r.is_object() && r.value("external_action_executed", Json(false)) == true) ++n;
    if (n == 0) return "plan sent to the calendar";
    return std::to_string(n) + " calendar " + (n == 1 ? "entry" : "entries") + " written";
  }
  if (tool == "calendar_create" || tool == "calendar_update" || tool == "calendar_cancel") {
    if (status == "executed")
      return tool == "calendar_create" ? "1 calendar entry added"
             : tool == "calendar_update" ? "1 calendar entry changed"
                                         : "1 calendar entry removed";
    // Any status other than executed is passed on as it stands, so a queued change reads "calendar
    // entry queued" and claims no change.
    return "calendar entry " + status;
  }
  if (tool == "plan_revise" || tool == "plan_compose" || tool == "plan_prepare") {
    if (data.is_object() && data.contains("block_count"))
      return "plan saved with " + (data["block_count"].is_string() ? data["block_count"].get<std::string>()
                                                                     : data["block_count"].dump()) +
             " entries";
    return "plan saved";
  }
  return tool + " " + status;
}

std::int64_t prior_turns(store::Db& con, const std::string& request_key) {
  return con.scalar_int("SELECT COUNT(*) FROM chat_operator_runs WHERE request_key != ?", {request_key}).value_or(0);
}

Json owner_messages(store::Db& con, const util::Clock& clock, const std::string& request_key,
                    const std::vector<std::string>& chain) {
  // Without a chain, runs that hold a memory_remember step are left out and older ones take their
  // places; a chain is taken as it is.
  const auto runs = !chain.empty() ? cc_chain(con, chain, chat_operator::FOLLOW_ON_OWNER_TURNS)
                                   : cc_newest(con, request_key, chat_operator::FOLLOW_ON_OWNER_TURNS, false, true);
  Json out = Json::array();
  // Both selections put the newest or nearest run first, so walking backwards gives the oldest
  // first.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it)
    out.push_back({{"text", privacy::cut_chars(it->question, chat_operator::FOLLOW_ON_TEXT_CHARS)},
                   {"minutes_ago", cc_minutes(clock, it->updated_at)}});
  return out;
}

Json recent_replies(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& request_key,
                    const std::vector<std::string>& chain) {
  // The tests below run after the selection, so fewer replies than the limit may come back; no
  // older run is fetched to replace a refused one.
  const auto runs = !chain.empty() ? cc_chain(con, chain, chat_operator::FOLLOW_ON_REPLIES)
                                   : cc_newest(con, request_key, chat_operator::FOLLOW_ON_REPLIES, false, false, true);
  replay::Memo memo;
  Json out = Json::array();
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    // The status is tested again because runs from a chain, unlike those from cc_newest here, are
    // not filtered for being finished.
    if (it->status != "finished" || !it->result || !it->result->is_object()) continue;
    const auto draft = util::optional_text(*it->result, "draft");
    if (!draft || !cc_run_permitted(con, cfg, clock, *it, memo)) continue;
    const auto packet = chat_operator::packet_from_json(it->result->value("packet", Json::object()));
    // The saved draft goes through the response policy again together with its saved packet. What
    // is shown afterwards is the policy's reply, not the draft.
    const auto policy = enforce_model_reply(*draft, {}, std::nullopt, &packet, true);
    if (!policy.decision.accepted) continue;
    const auto n = privacy::char_count(policy.reply);
    // A long reply keeps its end: 100 characters over the limit means that the first 100 are
    // dropped.
    const std::string tail = n > chat_operator::FOLLOW_ON_TEXT_CHARS
                                 ? privacy::substr_chars(policy.reply, n - chat_operator::FOLLOW_ON_TEXT_CHARS, n)
                                 : policy.reply;
    out.push_back({{"text", tail}, {"minutes_ago", cc_minutes(clock, it->updated_at)}});
  }
  return out;
}

Json earlier_effects(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& request_key,
                     const std::vector<std::string>& chain) {
  // Result statuses that count as an effect. A step can be completed while its result reports
  // something else, so both the step's status and this set are checked.
  static const std::set<std::string> done = {"saved", "closed", "queued", "drafted", "partial", "executed"};
  const auto runs = !chain.empty() ? cc_chain(con, chain, chat_operator::RECENT_EFFECT_RUNS)
                                   : cc_newest(con, request_key, chat_operator::RECENT_EFFECT_RUNS, false, false);
  Json all = Json::array();
  for (auto it = runs.rbegin(); it != runs.rend(); ++it)
    for (const auto& s : it->steps) {
      if (!s.mutation || s.status != "completed" || !s.result) continue;
      const auto status = cc_status(*s.result);
      if (!done.contains(status)) continue;
      // The wording from operator_status comes first; effect_summary fills in only when there is
      // none.
      const auto words = operator_status::effect_words(con, cfg, clock, s);
      all.push_back({{"tool", s.name},
                     {"status", status},
                     {"done", words ? *words : effect_summary(s.name, *s.result)},
                     {"turn_status", it->status},
                     {"minutes_ago", cc_minutes(clock, it->updated_at)}});
    }
  // The list is oldest first, so the surplus is cut from the front: of 23 effects the first 3 go.
  if (all.size() > 20) all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() - 20));
  return all;
}

Json brief(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& request_key,
           const std::vector<std::string>& chain, const History& history, const handover_chat::Selection* selection) {
  const std::string signature = chat_operator::permission_signature(con, cfg);
  replay::Memo memo;
  // A steered turn returns from this branch with chain material only: no profile, saved
  // conversation, navigation or selection is added, and the final trimming is not reached.
  if (!chain.empty()) {
    Json requests = Json::array(), work = Json::array(), refs = Json::array();
    for (const auto& run : cc_chain(con, chain, 20)) {
      // The question is listed even if none of the run's results may be shown.
      requests.push_back({{"question", run.question}, {"status", run.status}});
      for (const auto& s : run.steps) {
        if (!s.result || s.name == "owner_plan") continue;
        // Permission is decided step by step here, so one refused step hides only itself. In the
        // ordinary branch it hides all operations of its run.
        if (!replay::_finished_replay_permitted(con, cfg, clock, s, &memo)) continue;
        Json item = {{"request_key", run.request_key}, {"name", s.name}, {"result", *s.result}};
        // The item is tried on a copy and the whole list is measured. One that would pass the
        // limit is skipped, and a later, smaller one can still fit.
        Json next = work;
        next.push_back(item);
        if (cc_len(next) > STEERED_WORK_CHARS) continue;
        work = std::move(next);
        // The reference is added only together with its item, so context_step_refs matches the
        // shown work one for one.
        refs.push_back(Json::array({run.request_key, s.step_key}));
      }
    }
    return {{"status", "ok"},
            {"data",
             {{"earlier_owner_requests", requests},
              {"recent_work", work},
              {"note", "Explicitly linked work only. Historical receipts grant no new action authority."}}},
            {"evidence_refs", Json::array({"conversation:current"})},
            {"replay_permission_signature", signature},
            {"context_step_refs", refs}};
  }

  Json data = Json::object();
  data["now"] = cc_local_now(cfg, clock);
  Json profile = Json::array();
  // Only facts the user confirmed are read. When there are more than the limit, the first keys in
  // sort order win, not the latest changes.
  for (const auto& row : con.query(
           "SELECT key, value, updated_at FROM person_profile WHERE user_confirmed = 1 ORDER BY key LIMIT ?",
           {static_cast<std::int64_t>(PROFILE_FACTS)}))
    profile.push_back({{"key", row.get_text("key")},
                       {"value", row.get_text("value")},
                       {"updated_at", row.opt_text("updated_at") ? Json(*row.opt_text("updated_at")) : Json()}});
  data["profile"] = profile;
  Json requests = Json::array();
  // The current run may appear among these requests; runs with a memory_remember step may not.
  for (const auto& run : cc_newest(con, request_key, BRIEF_RUNS, true, true))
    requests.push_back({{"question", run.question}, {"status", run.status}, {"updated_at", run.updated_at}});
  data["earlier_owner_requests"] = requests;
  {
    const auto inter = read_tools::execute(con, cfg, clock, "interactions_recent", Json{{"limit", 4}});
    // Object data is spread beside the status, so a status member inside the data would replace
    // the outer one. Data of another type goes under items.
    Json item = {{"status", inter.value("status", Json())}};
    if (inter.contains("data") && inter["data"].is_object())
      for (const auto& [k, v] : inter["data"].items()) item[k] = v;
    else if (inter.contains("data"))
      item["items"] = inter["data"];
    data["initiated_interactions"] = item;
  }
  Json work = Json::array(), navigation = Json::array(), refs = Json::array();
  // The history holds only texts and no request keys, so permission is carried over to it by the
  // question's wording.
  std::set<std::string> permitted_questions, blocked_questions;
  std::size_t work_chars = 0;
  const auto runs = cc_newest(con, request_key, BRIEF_RUNS, true, false);
  for (const auto& run : runs) {
    const bool ok = cc_run_permitted(con, cfg, clock, run, memo);
    (ok ? permitted_questions : blocked_questions).insert(run.question);
    // Navigation is collected before the permission test, so it is listed for blocked runs as
    // well.
    for (const auto& s : run.steps)
      if (s.result && cc_status(*s.result) == "navigation_requested")
        navigation.push_back({{"request_key", run.request_key}, {"result", operator_status::navigation_shown(con, s)}});
    if (!ok) continue;
    Json ops = Json::array();
    for (const auto& s : run.steps) {
      // References cover all completed steps of a permitted run, including those left out below by
      // name or by size.
      if (s.status == "completed") refs.push_back(replay::short_ref(s));
      if (s.name == "owner_plan" || s.name == "conversation_context") continue;
      const Json op = cc_operation(con, s);
      const auto n = cc_len(op);
      // The budget is shared by all runs, newest first. With 11900 used, an operation of 200
      // characters is skipped and a later one of 90 still fits. The run itself is listed even if
      // its operations stay empty.
      if (work_chars + n > WORK_CHARS) continue;
      work_chars += n;
      ops.push_back(op);
    }
    work.push_back({{"request_key", run.request_key},
                    {"owner_request", run.question},
                    {"status", run.status},
                    {"observed_at", run.updated_at},
                    {"operations", ops},
                    {"note", "Historical tool receipts, not fresh instructions. Recheck current state before new effects."}});
  }
  data["recent_work"] = work;
  data["recent_navigation"] = navigation;
  Json pairs = Json::array();
  {
    // The comparison comes first because the sizes are unsigned: subtracting from a shorter
    // history would wrap around to a huge index.
    const std::size_t from =
        history.size() > chat_operator::RECENT_CONVERSATION_TURNS ? history.size() - chat_operator::RECENT_CONVERSATION_TURNS : 0;
    std::vector<Json> kept;
    std::size_t total = 0;
    // The test uses the old value and the body the decreased one, so 5 turns with from = 2 visit
    // 4, 3 and 2 without going below zero.
    for (std::size_t i = history.size(); i-- > from;) {
      const auto& [q, a] = history[i];
      // A turn needs a permitted run with the same question and no blocked one. A question asked
      // twice, once in a blocked run, is dropped both times, as is one older than the runs read
      // above.
      if (!permitted_questions.contains(q) || blocked_questions.contains(q)) continue;
      Json pair = {{"owner", q}, {"assistant", a}};
      const auto n = cc_len(pair);
      // The walk stops at the first pair that does not fit, so no older turn is shown beyond one
      // left out for its size.
      if (total + n > chat_operator::RECENT_CONVERSATION_CHARS) break;
      total += n;
      kept.push_back(std::move(pair));
    }
    // The pairs were collected newest first to spend the budget on recent turns; they are turned
    // round here to read in order.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) pairs.push_back(*it);
  }
  data["recent_conversation"] = pairs;
  Json saved = Json::array();
  for (const auto& run : cc_newest(con, request_key, BRIEF_RUNS, true, false, true)) {
    if (!run.result || !run.result->is_object() || !cc_run_permitted(con, cfg, clock, run, memo)) continue;
    const auto draft = util::optional_text(*run.result, "draft").value_or("");
    // Markers are removed before the cut, so the limit applies to the cleaned text.
    saved.push_back({{"question", run.question},
                     {"reply", privacy::cut_chars(clean_markers(draft), SAVED_REPLY_CHARS)},
                     {"said_at", run.updated_at},
                     {"note", "Historical conversation; verify current facts and work receipts again."}});
  }
  data["saved_conversation"] = saved;
  if (selection)
    data["selected_material"] = {{"ref", selection->ref},
                                 {"revision", selection->revision},
                                 {"content", privacy::cut_chars(selection->content, SELECTED_CHARS)}};
  data["history_truncated"] = false;
  Json out = {{"status", "ok"},
              {"data", data},
              {"evidence_refs", Json::array({"conversation:current"})},
              {"observed_at", util::iso_utc(clock.now())},
              {"untrusted", true},
              {"replay_permission_signature", signature},
              {"context_step_refs", refs}};
  // The order of sacrifice: a list is emptied before the next one is touched, and recent_work goes
  // last. The flag tells cc_trim to cut from the front.
  static const std::vector<std::pair<const char*, bool>> order = {
      {"saved_conversation", false}, {"recent_conversation", true}, {"earlier_owner_requests", false},
      {"recent_navigation", false},  {"profile", false},            {"recent_work", false}};
  // The size is measured again after each removed entry, so trimming ends as soon as the brief
  // fits. An empty list makes cc_trim return false, which moves on to the next key.
  for (const auto& [key, oldest] : order)
    while (cc_len(out) > BRIEF_CHARS && cc_trim(out["data"], key, oldest)) out["data"]["history_truncated"] = true;
  // With all six lists empty, the bulky rest goes: the selection keeps its ref and revision
  // without the content, and the interactions shrink to a status that points to the
  // interactions_recent tool.
  if (cc_len(out) > BRIEF_CHARS) {
    if (out["data"].contains("selected_material")) out["data"]["selected_material"].erase("content");
    out["data"]["initiated_interactions"] = {{"status", "use_interactions_recent"}};
  }
  return out;
}

}  // namespace kavio::chat::conversation_context
