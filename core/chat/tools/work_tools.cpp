/*
 * Turns the owner's message into a frozen plan of permitted tools, then runs tool calls against
 * that permission. authorize_owner_plan weighs the model's hint against the owner's words and
 * yields JSON holding authorized_tools, the intents and the target phrases that passed their
 * checks. execute reads those same fields from its selection, beside facts such as node_id and
 * revision. A call passes the catalogue lookup, the argument check, the authorisation check and
 * the request key check, in that order, before it is routed to a sibling module or a local
 * handler. Plan tools run through hooks held in services() and are offered only while those hooks
 * are set.
 */
#include "chat/tools/work_tools.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "agenda/day/day_close.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "chat/verify/continuity.hpp"
#include "chat/tools/generated_tools.hpp"
#include "chat/tools/durable_work_tools.hpp"
#include "chat/verify/grants.hpp"
#include "chat/tools/memory_tools.hpp"
#include "chat/tools/owner_words.hpp"
#include "chat/tools/playbook_tools.hpp"
#include "chat/tools/send.hpp"
#include "chat/tools/web_tools.hpp"
#include "memory/preferences.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "threads/views/operations.hpp"
#include "threads/views/thread_detail.hpp"
#include "threads/threads.hpp"
#include "util/errors.hpp"
#include "util/seams.hpp"

namespace kavio::chat::work_tools {

namespace {

bool wt_has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Gives a shared null instead of failing when obj is not an object or lacks the key, so callers
// can compare the result directly: a missing field simply differs from the expected value.
// Otherwise the reference points into obj and lives no longer than obj does.
const Json& wt_get(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// A float such as 3.0 is refused even though its value is whole, because only JSON integers count.
bool wt_whole(const Json& v) { return v.is_number_integer() && !v.is_boolean(); }
// Record ids and draft versions start at 1 here, so 0 and negative numbers are refused before they
// reach a query.
bool wt_ref(const Json& v) { return wt_whole(v) && v.get<std::int64_t>() >= 1; }
bool wt_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }
bool wt_blank(const std::string& s) { return privacy::strip(s).empty(); }

// A target phrase: a non-blank text of at most 200 characters.
std::optional<std::string> wt_phrase(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  if (wt_blank(s) || privacy::char_count(s) > 200) return std::nullopt;
  // The phrase is returned as it was given; stripping is used only for the blank test.
  return s;
}

// The pointer leads into the static intent table, so it stays valid for the life of the program.
// Null means the name is not a known intent.
const IntentRow* wt_intent(const std::string& name) {
  for (const auto& row : _INTENTS())
    if (row.intent == name) return &row;
  return nullptr;
}

// Writes the singular and the list form together so they cannot disagree. No intents gives
// "question" and ["question"], one gives its own name in both, and two give "compound" beside the
// full list.
void wt_set_intents(Json& out, const std::vector<std::string>& intents) {
  out["owner_intent"] = intents.empty() ? "question" : intents.size() == 1 ? intents[0] : "compound";
  out["owner_intents"] = intents.empty() ? Json::array({"question"}) : Json(intents);
}

bool wt_iso_date(const std::string& s) {
  // The length test has to come first, since the fixed positions below are read without further
  // bounds checks.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  // stoi cannot throw here because the loop above has proved that each position it reads is a
  // digit. Digits alone do not make a real date: month 02 with day 30 gets this far and is turned
  // down by ok().
  const std::chrono::year_month_day d{std::chrono::year(std::stoi(s.substr(0, 4))),
                                      std::chrono::month(unsigned(std::stoi(s.substr(5, 2)))),
                                      std::chrono::day(unsigned(std::stoi(s.substr(8, 2))))};
  return d.ok();
}

// Has the same keys as wt_result plus a reason, so a caller can read data and evidence_refs
// without first looking at the status.
ToolResult wt_rejected(const std::string& reason) {
  return {{"status", "rejected"}, {"data", Json::object()}, {"evidence_refs", Json::array()}, {"reason", reason}};
}

ToolResult wt_result(const std::string& status, Json data, Json refs = Json::array()) {
  return {{"status", status}, {"data", std::move(data)}, {"evidence_refs", std::move(refs)}};
}

// With additionalProperties false the schema tells the model what wt_check_args enforces: an
// argument that is not listed gets the call rejected.
Json wt_spec(const char* name, const char* description, Json properties, Json required) {
  return {{"name", name},
          {"description", description},
          {"parameters",
           {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
            {"additionalProperties", false}}}};
}

// Shared by owner_quote and the draft body. Since execute wants owner_quote to equal the whole
// request, a request over 4000 characters cannot be used with the tools that need a quote.
const Json& wt_quote() {
  static const Json q = {{"type", "string"}, {"minLength", 1}, {"maxLength", 4000}};
  return q;
}
const Json& wt_reference() {
  static const Json r = {{"type", "integer"}, {"minimum", 1}};
  return r;
}

// Specs for the tools that execute handles itself or passes to send::draft. Apart from
// app_navigate they require owner_quote, which execute compares with the current request. Adding a
// spec here also needs a branch in execute, because the last branch there takes whatever name is
// left.
std::vector<Json> wt_own_specs() {
  return {
      wt_spec("matter_close",
              "Close the explicitly selected or uniquely named matter now. Stops its new work; does not cancel "
              "external bookings or record completion.",
              {{"owner_quote", wt_quote()}, {"node_id", wt_reference()}}, {"owner_quote", "node_id"}),
      wt_spec("task_instruct", "Save the exact owner request for consideration; does not execute external actions.",
              {{"owner_quote", wt_quote()},
               {"node_id", wt_reference()},
               {"target_draft_id", wt_reference()},
               {"target_draft_version", wt_reference()}},
              {"owner_quote"}),
      wt_spec("preference_teach", "Save an explicitly taught preference; grants no action permission.",
              {{"owner_quote", wt_quote()}}, {"owner_quote"}),
      wt_spec("preference_correct", "Correct the explicitly selected owner preference.",
              {{"owner_quote", wt_quote()}, {"preference_id", wt_reference()}}, {"owner_quote", "preference_id"}),
      wt_spec("interaction_resolve",
              "Acknowledge or dismiss a selected conversational interaction only; never approves or executes its "
              "underlying work.",
              {{"owner_quote", wt_quote()},
               {"interaction_id", wt_reference()},
               {"state", {{"type", "string"}, {"enum", {"addressed", "dismissed"}}}}},
              {"owner_quote", "interaction_id", "state"}),
      wt_spec("message_draft",
              "Show them one exact message to a person, for the recipient and channel in owner_plan. Sends nothing: "
              "it waits for their tap on Send.",
              {{"owner_quote", wt_quote()},
               {"body", wt_quote()},
               {"subject", {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}}},
              {"owner_quote", "body"}),
      wt_spec("app_navigate", "Request that the app open an allowlisted destination; requires UI acknowledgement.",
              {{"route", {{"type", "string"}, {"enum", _ROUTES()}}}, {"ref", wt_reference()}}, {"route"}),
  };
}

// A selection without an authorized_tools array grants nothing, so a missing or malformed plan
// ends in refusal.
bool wt_authorised(const Json& selection, const std::string& tool) {
  const Json& tools = wt_get(selection, "authorized_tools");
  if (!tools.is_array()) return false;
  return std::find(tools.begin(), tools.end(), Json(tool)) != tools.end();
}

// The list decides whenever it is present. The singular field is only a fallback, and it could not
// answer for several intents, as it then holds "compound" and matches none of them.
bool wt_intent_held(const Json& selection, const std::string& intent) {
  const Json& intents = wt_get(selection, "owner_intents");
  if (intents.is_array()) return std::find(intents.begin(), intents.end(), Json(intent)) != intents.end();
  return wt_get(selection, "owner_intent") == intent;
}

// Steps 1-3 of execute against one spec's parameters.
std::optional<std::string> wt_check_args(const Json& params, const Json& args) {
  // Expects a spec with both properties and required. Unknown names are refused first, which is
  // what lets the last loop look up props[k] without testing for it.
  const Json& props = params["properties"];
  for (const auto& [k, v] : args.items())
    if (!props.contains(k)) return std::string(INVALID_ARGUMENTS);
  for (const auto& r : params["required"])
    if (!args.contains(r.get<std::string>())) return std::string(INVALID_ARGUMENTS);
  for (const auto& [k, v] : args.items()) {
    const Json& p = props[k];
    // Only integer and string values are checked here. An argument of another type, such as an
    // object or array, passes through and is left to the tool that receives it.
    const std::string type = p.value("type", std::string());
    if (type == "integer") {
      if (!wt_ref(v)) return std::string(INVALID_REFERENCE);
    } else if (type == "string") {
      if (!v.is_string()) return std::string(INVALID_TEXT);
      const std::string s = v.get<std::string>();
      // A string property without its own maxLength gets the 4000 limit, so text is bounded
      // whichever module supplied the spec.
      const std::size_t max = p.contains("maxLength") ? p["maxLength"].get<std::size_t>() : 4000;
      if (wt_blank(s) || privacy::char_count(s) > max) return std::string(INVALID_TEXT);
      if (p.contains("enum") && std::find(p["enum"].begin(), p["enum"].end(), v) == p["enum"].end())
        return std::string(INVALID_TEXT);
    }
  }
  return std::nullopt;
}

// The thread's current revision, or none when it has no detail.
std::optional<std::string> wt_revision(store::Db& con, const util::Clock& clock, std::int64_t node) {
  try {
    return threads::current_revision(con, clock, node);
  } catch (const util::ValueError&) {
    // Callers treat the empty result like a changed revision and refuse, so a thread that cannot
    // be read is not written to. Other exception types still propagate.
    return std::nullopt;
  }
}

// Closes a matter only when the plan came from the owner's words, the close intent survived, the
// node id matches the selected one and the match was verified. A ValueError from the update is not
// caught here; execute rolls back and turns it into a rejection.
ToolResult wt_matter_close(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args, const Json& sel) {
  const std::int64_t node = args["node_id"].get<std::int64_t>();
  if (wt_get(sel, "authority_source") != "source_free_owner_plan" || !wt_intent_held(sel, "matter_close") ||
      wt_get(sel, "node_id") != args["node_id"] || !wt_true(wt_get(sel, "matter_target_verified")))
    return wt_rejected("Select the matter or uniquely match its owner-named title before closing it");
  // Compares the thread as it stands now with the revision held in the selection. If the thread
  // moved on in between, the owner chose something that no longer looks the same, and it must be
  // read again.
  const std::optional<std::string> revision = wt_revision(con, clock, node);
  if (!revision || wt_get(sel, "revision") != *revision)
    return wt_rejected("The selected matter changed; read it again before closing");
  threads::update(con, clock, {{"node_id", node}, {"operation", "close"}}, cfg);
  // Closure is reported from the stored row and not assumed from the update having returned. A
  // missing row or a null closed_at becomes a rejection, and the timestamp in the receipt is the
  // stored one.
  auto closed = con.query_one("SELECT closed_at FROM thread_preferences WHERE source_node_id = ?", {node});
  if (!closed || closed->is_null("closed_at")) return wt_rejected("Closure was not confirmed");
  ToolResult r = wt_result("closed", {{"node_id", node},
                                      {"closed_at", closed->get_text("closed_at")},
                                      {"external_action_executed", false},
                                      {"completion_recorded", false}},
                           Json::array({"graph_node:" + std::to_string(node)}));
  r["handoff"] = "canonical_thread_closure";
  return r;
}

// Queues the owner's request as an instruction on a thread, at most one per request key as far as
// the lookup below can see. node_id is optional; without it threads::instruct settles the thread
// and the receipt tells which one it was.
ToolResult wt_task_instruct(store::Db& con, const util::Clock& clock, const Json& args, const std::string& key,
                            const std::string& owner, const Json& sel) {
  // The replay check runs before the selection checks on purpose of order: a retry with the same
  // key gets its earlier receipt even if the thread has changed since, because nothing new is
  // written.
  if (auto prior = con.query_one("SELECT id, source_node_id, body FROM thread_instructions WHERE request_key = ?", {key})) {
    // The comparison uses the scrubbed and stripped owner text, since that is the form matched
    // against the stored body. Comparing the raw text would make a genuine retry look like
    // different work whenever scrubbing altered it.
    if (prior->get_text("body") != privacy::strip(privacy::scrub(con, owner, false)))
      return wt_rejected("Request identity already belongs to different work");
    if (args.contains("node_id") && args["node_id"].get<std::int64_t>() != prior->get_int("source_node_id"))
      return wt_rejected("Request identity belongs to a different thread");
    return wt_result("queued",
                     {{"instruction_id", prior->get_int("id")},
                      {"node_id", prior->get_int("source_node_id")},
                      {"external_action_executed", false}},
                     Json::array({"thread_instruction:" + std::to_string(prior->get_int("id")),
                                  "graph_node:" + std::to_string(prior->get_int("source_node_id"))}));
  }
  if (args.contains("node_id")) {
    const std::int64_t node = args["node_id"].get<std::int64_t>();
    // The revision must be a string before the get<std::string>() below, which would throw on a
    // missing one.
    if (wt_get(sel, "node_id") != args["node_id"] || !wt_get(sel, "revision").is_string())
      return wt_rejected("Select the current thread first");
    const std::optional<std::string> revision = wt_revision(con, clock, node);
    if (!revision || *revision != wt_get(sel, "revision").get<std::string>())
      return wt_rejected("The selected thread has changed");
  }
  // A draft target is accepted only when id and version both equal the selection. A selection
  // without a draft yields null, which differs from any integer, so the call is refused.
  for (const char* k : {"target_draft_id", "target_draft_version"})
    if (args.contains(k) && wt_get(sel, k) != args[k]) return wt_rejected("Select the exact current draft first");
  // The text stored is the owner's request itself, and only the target ids are taken from the
  // arguments. The owner_text_only taint on the receipt rests on this.
  Json request = {{"request_key", key}, {"text", owner}};
  for (const char* k : {"node_id", "target_draft_id", "target_draft_version"})
    if (args.contains(k)) request[k] = args[k];
  Json receipt;
  try {
    receipt = threads::instruct(con, clock, request);
  } catch (const util::ValueError& e) {
    // The failed call may have left a transaction open; it is rolled back so that later work on
    // this connection does not commit a partial write.
    if (con.in_transaction()) con.rollback();
    return wt_rejected(e.what());
  }
  const std::int64_t id = receipt["id"].get<std::int64_t>(), node = receipt["node_id"].get<std::int64_t>();
  ToolResult r = wt_result("queued", {{"instruction_id", id}, {"node_id", node}, {"external_action_executed", false}},
                           Json::array({"thread_instruction:" + std::to_string(id), "graph_node:" + std::to_string(node)}));
  r["handoff"] = "existing_thread_consideration";
  r["taint"] = "owner_text_only";
  return r;
}

// Serves both teaching and correcting. The wording is the frozen preference_quote if the plan
// holds one, otherwise the whole request, and in either case it has to match the owner's current
// words.
ToolResult wt_preference(store::Db& con, const util::Clock& clock, const std::string& name, const Json& args,
                         const std::string& owner, const Json& sel) {
  const Json& quote = wt_get(sel, "preference_quote");
  const std::string wording = quote.is_string() ? quote.get<std::string>() : owner;
  if (wt_blank(wording) || !owner_words::owner_worded(&con, wording, owner))
    return wt_rejected("Preference wording must come from the current owner request");
  std::int64_t id = 0;
  try {
    if (name == "preference_teach") {
      id = memory::preferences::teach(con, clock, wording);
    } else {
      if (wt_get(sel, "preference_id") != args["preference_id"]) return wt_rejected("Select the preference to correct first");
      id = args["preference_id"].get<std::int64_t>();
      // Value and timestamp must both equal what was selected, so a correction cannot overwrite an
      // edit made in the meantime. A null column is read as "", so the selection has to hold ""
      // for it; an absent selection field is null and is refused.
      auto row = con.query_one("SELECT value, updated_at FROM memory_items WHERE id = ?", {id});
      if (!row || wt_get(sel, "preference_value") != Json(row->opt_text("value").value_or("")) ||
          wt_get(sel, "preference_updated_at") != Json(row->opt_text("updated_at").value_or("")))
        return wt_rejected("The selected preference has changed");
      if (!memory::preferences::correct(con, clock, id, wording)) return wt_rejected("Preference unavailable");
    }
  } catch (const util::ValueError& e) {
    if (con.in_transaction()) con.rollback();
    // For a correction the underlying message is replaced by the general one, while a teaching
    // error passes its text on to the caller.
    return wt_rejected(name == "preference_correct" ? std::string("Preference unavailable") : std::string(e.what()));
  }
  return wt_result("saved", {{"preference_id", id}, {"action_authority", false}},
                   Json::array({"memory_item:" + std::to_string(id)}));
}

// Answers an interaction and nothing beyond it. The interaction must be the selected one and have
// been observed, so a loose "yes" cannot be attached to something that was not looked at.
ToolResult wt_interaction(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                          const std::string& key, const std::string& owner, const Json& sel) {
  if (!wt_intent_held(sel, "interaction_response") || wt_get(sel, "authority_source") != "source_free_owner_plan" ||
      wt_get(sel, "interaction_id") != args["interaction_id"] || !wt_true(wt_get(sel, "interaction_observed")))
    return wt_rejected(
        "Inspect the explicitly selected or sole open interaction first; ambiguous replies need clarification");
  ToolResult r = continuity::resolve(con, cfg, clock, args["interaction_id"], args["state"], owner, key);
  // Only four named fields are carried over from the resolver's data. The two false flags are
  // written after the copy, so the result states that nothing underlying ran, whatever the
  // resolver returned.
  Json data = Json::object();
  if (r.contains("data") && r["data"].is_object())
    for (const char* k : {"id", "state", "interaction_id", "recommendation_id"})
      if (r["data"].contains(k)) data[k] = r["data"][k];
  data["underlying_action_executed"] = false;
  data["action_authority"] = false;
  r["data"] = data;
  if (!r.contains("evidence_refs")) r["evidence_refs"] = Json::array();
  return r;
}

}  // namespace

// Maps each intent to the tools it can unlock, and the only source of valid intent names.
// "question" has no tools and therefore never counts as unbound. Row order matters: grant_tools
// walks it and appends tools in that order.
const std::vector<IntentRow>& _INTENTS() {
  static const std::vector<IntentRow> rows = {
      {"question", {}},
      {"matter_close", {"matter_close"}},
      {"task_request", {"task_instruct", "code_save", "work_park", "work_prepare"}},
      {"preference_teaching", {"preference_teach"}},
      {"preference_correction", {"preference_correct"}},
      {"navigation_request", {"app_navigate"}},
      {"interaction_response", {"interaction_resolve"}},
      {"calendar_cancel", {"calendar_cancel"}},
      {"calendar_update", {"calendar_update"}},
      {"calendar_create", {"calendar_create"}},
      {"plan_prepare", {"plan_prepare", "plan_compose"}},
      {"plan_compose", {"plan_compose"}},
      {"plan_publish", {"plan_publish"}},
      {"plan_revise", {"plan_revise"}},
      {"plan_undo", {"plan_undo"}},
      {"message_send", {"message_draft"}},
      {"memory_teaching", {"memory_remember"}},
      {"work_park", {"work_park"}},
      {"work_resume", {"work_resume"}},
      {"web_lookup", {"web_search", "web_read"}},
      {"day_close_duration", {"day_close_duration"}},
      {"playbook_save", {"playbook_save"}},
  };
  return rows;
}

// Granted to a plan that is not an offer whatever its intents are, even for a plain question. A
// tool missing from this list, such as matter_close, message_draft or code_save, is reached only
// through a surviving intent that names it, so adding an entry here widens what every ordinary
// message permits.
const std::vector<std::string>& REVERSIBLE_TOOLS() {
  static const std::vector<std::string> t = {"plan_prepare",   "plan_compose", "plan_publish",    "plan_revise",
                                             "plan_undo",      "calendar_create", "calendar_update", "memory_remember",
                                             "work_park",      "work_resume",  "work_prepare",    "task_instruct",
                                             "web_search",     "web_read",     "day_close_duration"};
  return t;
}

// The limit on what an offer may use. All five are also in REVERSIBLE_TOOLS, which is where an
// offer gets them from, since it has no surviving intents.
const std::vector<std::string>& _OFFER_TOOLS() {
  static const std::vector<std::string> t = {"plan_compose", "plan_prepare", "plan_publish", "calendar_create",
                                             "calendar_update"};
  return t;
}

// Becomes the enum of app_navigate's route, so wt_check_args rejects any other destination before
// execute sees it.
const std::vector<std::string>& _ROUTES() {
  static const std::vector<std::string> t = {"threads", "calendar", "preferences", "settings"};
  return t;
}

// Used twice: catalogue() lets through only these names from the plan hook, and execute() sends
// these names to it. A plan tool left out here is neither listed nor routed.
const std::vector<std::string>& _PLAN_WRITES() {
  static const std::vector<std::string> t = {"plan_undo", "plan_revise", "plan_compose", "plan_prepare", "plan_publish"};
  return t;
}

// One shared instance for the whole process. While plan_catalogue is empty the plan tools are
// absent from the catalogue, and execute reports them as unknown.
Services& services() {
  static Services s;
  return s;
}
KAVIO_SEAM("chat.work_tools.plan_catalogue", services().plan_catalogue);
KAVIO_SEAM("chat.work_tools.plan_execute", services().plan_execute);

namespace {

// The owner plan being frozen: the model's hint, the owner's words it must
// match, and what survives of the hint so far.
class OwnerPlanFreeze {
 public:
  OwnerPlanFreeze(const Json& payload, std::string owner, store::Db* con)
      : hint(payload.is_object() ? payload : Json::object()), owner(std::move(owner)), con(con) {}

  // The order is fixed by what each step reads. The steps that may drop an intent come before
  // grant_tools, so a dropped intent unlocks nothing; those after it consult the granted tools.
  // mark_unbound_intents then corrects the intents written here at the start. The result is moved
  // out, so an instance can be used once.
  Json freeze() {
    read_requested_intents();
    read_follow_on();
    surviving = offer ? std::vector<std::string>{} : requested;
    out = Json::object();
    out["authorized_tools"] = Json::array();
    wt_set_intents(out, surviving);
    out["authority_source"] = "source_free_owner_plan";
    if (follow_on) out["follow_on"] = *follow_on;
    freeze_recipient();
    freeze_matter();
    freeze_playbook();
    freeze_preference();
    freeze_calendar_source();
    grant_tools();
    mark_unbound_intents();
    declare_calendar_action();
    freeze_queries();
    freeze_web_query();
    freeze_duration();
    freeze_plan_day();
    freeze_calendar_time();
    freeze_memory_selection();
    return std::move(out);
  }

 private:
  const Json hint;
  const std::string owner;
  store::Db* con;
  // Keeps the recognised intents unchanged, while surviving loses entries as checks fail. The
  // difference between them lets a refused intent be reported and not silently vanish.
  std::vector<std::string> requested;
  std::optional<std::string> follow_on;
  bool offer = false;
  std::vector<std::string> surviving;
  std::vector<std::string> tools;
  Json out;

  bool survives(const std::string& i) const { return wt_has(surviving, i); }
  void drop(const std::string& i) { surviving.erase(std::remove(surviving.begin(), surviving.end(), i), surviving.end()); }
  bool worded(const std::string& s) const { return owner_words::owner_worded(con, s, owner); }

  // One `intent` or a list of `intents`, never both; known intents, once each.
  void read_requested_intents() {
    // When both forms are present raw stays empty and no intent is read, so the request is treated
    // as a question.
    Json raw = Json::array();
    const bool both = hint.contains("intent") && hint.contains("intents");
    if (!both) {
      if (hint.contains("intent") && hint["intent"].is_string()) raw = Json::array({hint["intent"]});
      else if (hint.contains("intents") && hint["intents"].is_array()) raw = hint["intents"];
    }
    for (const auto& v : raw)
      if (v.is_string() && wt_intent(v.get<std::string>()) && !wt_has(requested, v.get<std::string>()))
        requested.push_back(v.get<std::string>());
  }

  // Any other follow-on reads as the assistant's own offer, which grants nothing.
  void read_follow_on() {
    // An absent follow_on leaves the optional empty, meaning a direct request. That differs from
    // owner_message, which also blocks playbook_save and the owner-worded web_subject.
    if (hint.contains("follow_on")) {
      const Json& f = hint["follow_on"];
      follow_on = (f == "owner_message" || f == "kavio_offer") ? f.get<std::string>() : std::string("kavio_offer");
    }
    offer = follow_on == "kavio_offer";
  }

  // A message needs a known channel and a usable recipient phrase, or message_send is dropped and
  // message_draft is never granted.
  void freeze_recipient() {
    if (!survives("message_send")) return;
    const auto phrase = wt_phrase(wt_get(hint, "recipient_query"));
    const Json& channel = wt_get(hint, "message_channel");
    // A recipient the owner did not word is kept but marked as the model's. One containing '@' is
    // refused outright, so the model cannot supply an address the owner never gave.
    const bool model = phrase && !worded(*phrase);
    if ((channel != "whatsapp" && channel != "email") || !phrase || (model && phrase->find('@') != std::string::npos)) {
      drop("message_send");
    } else {
      out["recipient_query"] = *phrase;
      out["message_channel"] = channel;
      if (model) out["recipient_query_source"] = "model";
    }
  }

  // The phrase is kept for other intents too if the hint carries one, unless this is an offer. A
  // missing phrase does not drop matter_close; wt_matter_close will still demand a verified node.
  void freeze_matter() {
    if (!survives("matter_close") && (offer || !hint.contains("matter_query"))) return;
    if (const auto phrase = wt_phrase(wt_get(hint, "matter_query"))) {
      out["matter_query"] = *phrase;
      if (!worded(*phrase)) out["matter_query_source"] = "model";
    }
  }

  void freeze_playbook() {
    if (!survives("playbook_save")) return;
    // Any follow-on, even owner_message, rules out saving a playbook, and so does having no
    // database to check against.
    Json frozen = follow_on || !con ? Json() : playbook_tools::authorize(*con, owner, wt_get(hint, "playbook_selection"));
    if (follow_on || frozen.is_null()) drop("playbook_save");
    else out["playbook"] = frozen;
  }

  // One preference intent, on the owner's own quote, alone in its request.
  void freeze_preference() {
    // With a valid quote a single preference intent survives even beside other intents, for the
    // quote isolates its wording. Without one it survives only alone, because wt_preference then
    // falls back to the whole request, which would otherwise include unrelated wishes. Teaching
    // and correcting together drop both, quote or not.
    std::vector<std::string> p;
    for (const char* i : {"preference_teaching", "preference_correction"})
      if (survives(i)) p.push_back(i);
    const Json& q = wt_get(hint, "preference_quote");
    const bool valid = q.is_string() && !wt_blank(q.get<std::string>()) &&
                       privacy::char_count(q.get<std::string>()) <= memory::preferences::MAX_TEXT &&
                       worded(q.get<std::string>());
    if (valid && p.size() == 1) out["preference_quote"] = q;
    else if (p.size() == 2 || (!p.empty() && requested.size() > 1))
      for (const auto& i : p) drop(i);
  }

  void freeze_calendar_source() {
    // Tests requested and not surviving, and accepts exactly the keys mode and query. The phrase
    // must be in the owner's words: there is no model-marked fallback here, and a failed check
    // leaves the source out without dropping calendar_create.
    if (!hint.contains("calendar_source") || offer || !wt_has(requested, "calendar_create")) return;
    const Json& src = hint["calendar_source"];
    if (src.is_object() && src.size() == 2 && src.contains("mode") && src.contains("query") &&
        (src["mode"] == "named_mail" || src["mode"] == "prior_mail")) {
      if (const auto phrase = wt_phrase(src["query"]); phrase && worded(*phrase)) {
        out["calendar_source_required"] = true;
        out["calendar_source"] = {{"mode", src["mode"]}, {"query", *phrase}};
      }
    }
  }

  // The reversible tools, then each surviving intent's own; an offer keeps only the offer tools.
  void grant_tools() {
    // An offer ends up with five tools. A direct request whose surviving intent is task_request
    // gets the fifteen reversible ones plus code_save, sixteen in all.
    auto add = [&](const std::string& t) {
      if (offer && !wt_has(_OFFER_TOOLS(), t)) return;
      if (!wt_has(tools, t)) tools.push_back(t);
    };
    for (const auto& t : REVERSIBLE_TOOLS()) add(t);
    for (const auto& row : _INTENTS())
      if (survives(row.intent))
        for (const auto& t : row.tools)
          if (!wt_has(REVERSIBLE_TOOLS(), t)) add(t);
    out["authorized_tools"] = tools;
  }

  // Intents none of whose tools were granted are named apart.
  void mark_unbound_intents() {
    std::vector<std::string> unbound, bound;
    for (const auto& i : requested) {
      // The lookup cannot be null, as read_requested_intents admits only names found in the table.
      const auto* row = wt_intent(i);
      const bool shares = std::any_of(row->tools.begin(), row->tools.end(), [&](const auto& t) { return wt_has(tools, t); });
      if (!row->tools.empty() && !shares) unbound.push_back(i);
    }
    // Example: message_send alone, without a usable recipient, was dropped, so message_draft is
    // not among the tools. It is listed in owner_intents_not_bound, bound stays empty, and the
    // plan reads as a question.
    if (!unbound.empty()) {
      for (const auto& i : surviving)
        if (!wt_has(unbound, i)) bound.push_back(i);
      out["owner_intents_not_bound"] = unbound;
      wt_set_intents(out, bound);
    }
  }

  // Picks one action when several calendar intents were requested, with cancel before update
  // before create. A required mail source overrides that choice, since it belongs to creating an
  // event.
  void declare_calendar_action() {
    std::optional<std::string> declared;
    for (const char* i : {"calendar_cancel", "calendar_update", "calendar_create"})
      if (wt_has(requested, i) && wt_has(tools, i)) {
        declared = i;
        break;
      }
    if (out.contains("calendar_source_required")) declared = "calendar_create";
    if (declared) {
      // Turns the tool name into the action name by replacing its first underscore:
      // calendar_update becomes calendar.update. It relies on the name containing one, as these
      // three do.
      std::string a = *declared;
      a[a.find('_')] = '.';
      out["calendar_action"] = a;
    }
  }

  void freeze_queries() {
    // Neither phrase is tied to an intent. One that does not match the owner's words is kept with
    // a companion field, for example calendar_query_source set to "model", so a reader can tell
    // whose wording it is.
    for (const char* f : {"calendar_query", "work_query"})
      if (const auto phrase = wt_phrase(wt_get(hint, f))) {
        out[f] = *phrase;
        if (!worded(*phrase)) out[std::string(f) + "_source"] = "model";
      }
  }

  // A web query frozen from the owner's words; otherwise the model's subject, marked as the model's.
  void freeze_web_query() {
    // An offer leaves here, since neither web tool is among the offer tools.
    if (!wt_has(tools, "web_search") && !wt_has(tools, "web_read")) return;
    bool frozen_any = false;
    if (auto q = web_tools::authorize_owner_query(con, owner, wt_get(hint, "web_query"))) {
      out["web_query"] = *q;
      frozen_any = true;
    }
    if (!follow_on)
      if (auto s = web_tools::authorize_owner_query(con, owner, wt_get(hint, "web_subject"))) {
        out["web_subject"] = *s;
        frozen_any = true;
      }
    if (!frozen_any && !offer) {
      // Takes the first usable phrase, web_subject before web_query, and files either under
      // web_subject. web_query therefore only ever holds text that passed authorize_owner_query.
      for (const char* f : {"web_subject", "web_query"})
        if (const auto phrase = wt_phrase(wt_get(hint, f))) {
          out["web_subject"] = *phrase;
          out["web_subject_source"] = "model";
          break;
        }
    }
  }

  // Accepts exactly a block id and a length from 1 to 1440 minutes, one full day. The integer
  // tests come before the reads because those would throw on a missing or textual value. Anything
  // else leaves both fields out.
  void freeze_duration() {
    const Json& d = wt_get(hint, "duration_selection");
    if (d.is_object() && d.size() == 2 && wt_whole(wt_get(d, "block_id")) && wt_whole(wt_get(d, "minutes")) &&
        d["block_id"].get<std::int64_t>() >= 1 && d["minutes"].get<std::int64_t>() >= 1 &&
        d["minutes"].get<std::int64_t>() <= 1440 && wt_has(tools, "day_close_duration")) {
      out["day_close_block_id"] = d["block_id"];
      out["day_close_minutes"] = d["minutes"];
    }
  }

  void freeze_plan_day() {
    if (offer) return;
    const Json& day = wt_get(hint, "plan_day");
    // Relative words are stored as they are, not turned into a date here.
    if (day.is_string() && (day == "today" || day == "tomorrow" || wt_iso_date(day.get<std::string>())))
      out["plan_day"] = day;
  }

  void freeze_calendar_time() {
    if (!hint.contains("calendar_time") || !wt_has(tools, "calendar_create")) return;
    const Json& t = hint["calendar_time"];
    // day and local_time are required and the other two keys optional. A single unknown key
    // discards the whole object, not just that key.
    static const std::vector<std::string> keys = {"day", "local_time", "duration_minutes", "duration_basis"};
    bool ok = t.is_object() && t.contains("day") && t.contains("local_time");
    if (ok)
      for (const auto& [k, v] : t.items())
        if (!wt_has(keys, k)) ok = false;
    if (ok) out["calendar_time"] = t;
  }

  void freeze_memory_selection() {
    const Json& m = wt_get(hint, "memory_selection");
    bool ok = m.is_object() && wt_has(tools, "memory_remember");
    if (ok)
      for (const auto& [k, v] : m.items())
        if (k != "target" && k != "assertion" && k != "operation") ok = false;
    if (ok) {
      const Json& op = wt_get(m, "operation");
      // A missing target is judged as "named" for this check only; the selection is stored as it
      // came, without the default filled in.
      const Json target = m.contains("target") ? m["target"] : Json("named");
      const Json& assertion = wt_get(m, "assertion");
      // The operation must be given, and the assertion must be at most 500 characters in the
      // owner's own words. execute later hands this object to the memory tool as its authority.
      ok = (op == "write" || op == "forget" || op == "correct") && (target == "named" || target == "prior_selection") &&
           assertion.is_string() && privacy::char_count(assertion.get<std::string>()) <= 500 &&
           worded(assertion.get<std::string>());
    }
    if (ok) out["memory_selection"] = m;
  }
};

}  // namespace

// Without a usable request there are no words to match, so the plan has an empty tool list and no
// authority_source. wt_authorised then refuses whatever is asked of it.
Json authorize_owner_plan(const Json& payload, const Json& owner_request, store::Db* con) {
  if (!owner_request.is_string() || wt_blank(owner_request.get<std::string>()))
    return {{"authorized_tools", Json::array()}};
  return OwnerPlanFreeze(payload, owner_request.get<std::string>(), con).freeze();
}

// Collects the writing tools from the sibling modules, each filtered by name so that a new tool
// there does not become callable here by itself. It is rebuilt on each call, so a change to the
// plan hook shows at once.
std::vector<tool_protocol::ToolSpec> catalogue() {
  std::vector<tool_protocol::ToolSpec> out;
  for (auto& s : calendar_tools::catalogue())
    if (s.name == "calendar_create" || s.name == "calendar_update" || s.name == "calendar_cancel") out.push_back(s);
  if (services().plan_catalogue)
    for (auto& s : services().plan_catalogue())
      if (wt_has(_PLAN_WRITES(), s.name)) out.push_back(s);
  for (auto& s : memory_tools::catalogue())
    if (s.name == "memory_remember") out.push_back(s);
  for (auto& s : durable_work_tools::catalogue())
    if (s.name == "work_park" || s.name == "work_prepare" || s.name == "work_resume") out.push_back(s);
  out.push_back(tool_protocol::tool_spec_from_json(agenda::day_close::duration_tool()));
  out.push_back(playbook_tools::save_tool());
  for (auto& s : code_tools::catalogue())
    if (s.name == "code_save") out.push_back(s);
  for (const auto& s : wt_own_specs()) out.push_back(tool_protocol::tool_spec_from_json(s));
  return out;
}

// The checks run from cheap and general to specific, and nothing is written before the key check
// has passed. Failures found here return rejected results and do not throw.
ToolResult execute(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name, const Json& args,
                   const Json& request_key, const Json& owner_request, const TargetSelection& selection,
                   const std::function<bool()>& is_cancelled) {
  const auto specs = catalogue();
  const auto spec = std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.name == name; });
  if (spec == specs.end() || !args.is_object()) return wt_rejected(UNKNOWN_TOOL);
  if (auto why = wt_check_args(spec->parameters, args)) return wt_rejected(*why);
  if (!wt_authorised(selection, name)) return wt_rejected(INTENT_REQUIRED);
  // The key ties retries to one piece of work, as wt_task_instruct shows, so a missing key or one
  // outside 8 to 100 characters is refused for every tool.
  if (!request_key.is_string() || privacy::char_count(request_key.get<std::string>()) < 8 ||
      privacy::char_count(request_key.get<std::string>()) > 100)
    return wt_rejected(IDENTITY_REQUIRED);
  const std::string key = request_key.get<std::string>();
  const std::string owner = owner_request.is_string() ? owner_request.get<std::string>() : std::string();
  if (name == "calendar_create" || name == "calendar_update" || name == "calendar_cancel") {
    // Works on a copy, as the selection is const and the action has to follow the tool actually
    // called, not the one declared in the plan.
    Json sel = selection.is_object() ? selection : Json::object();
    if (name != "calendar_cancel") {
      sel["calendar_action"] = name == "calendar_create" ? "calendar.create" : "calendar.update";
      // A reversible write still waits for his tap unless he asked for exactly this.
      if (!wt_intent_held(sel, name)) sel["confirm_first"] = true;
    }
    return calendar_tools::execute(con, cfg, clock, name, args, request_key, owner, sel);
  }
  if (wt_has(_PLAN_WRITES(), name)) {
    if (!services().plan_execute) return wt_rejected(UNKNOWN_TOOL);
    // The hook always receives a callable, so it need not test for an empty one; the stand-by
    // version never reports cancellation.
    return services().plan_execute(con, cfg, clock, name, args, request_key, owner, selection,
                                   is_cancelled ? is_cancelled : [] { return false; });
  }
  if (name == "memory_remember") {
    memory_tools::Call call;
    call.owner_request = owner;
    call.request_key = key;
    if (wt_get(selection, "module").is_string()) call.module = selection["module"].get<std::string>();
    call.tainted = wt_true(wt_get(selection, "memory_tainted"));
    if (wt_ref(wt_get(selection, "selected_memory_id"))) call.selected_memory_id = selection["selected_memory_id"].get<std::int64_t>();
    call.authority = wt_get(selection, "memory_selection");
    Json a = args;
    const Json& op = wt_get(call.authority, "operation");
    // For forget and correct the id of the selected memory fills in a missing memory_id. An id
    // given in the arguments is left as it is.
    if (call.selected_memory_id && (op == "forget" || op == "correct") && !a.contains("memory_id"))
      a["memory_id"] = *call.selected_memory_id;
    return memory_tools::execute(con, cfg, clock, name, a, call);
  }
  if (name == "work_park" || name == "work_resume" || name == "work_prepare")
    return durable_work_tools::execute(con, cfg, clock, name, args, request_key, owner, selection);
  if (name == "playbook_save") return playbook_tools::save(con, clock, selection, key, owner);
  if (name == "day_close_duration") {
    const std::optional<std::string> module =
        wt_get(selection, "module").is_string() ? std::optional<std::string>(selection["module"].get<std::string>()) : std::nullopt;
    // Captures by reference, so it is valid only while this call runs. It judges evidence
    // references under the selection's module, or under none if the selection names none.
    auto allowed = [&](const std::vector<std::string>& refs) {
      return grants::refs_allowed(grants::ordinary_view(con), refs, module, &clock);
    };
    try {
      Json receipt = agenda::day_close::record_duration(con, cfg, clock, args["block_id"], args["minutes"], request_key,
                                                        owner_request, selection, allowed);
      return wt_result("saved", receipt);
    } catch (const util::ValueError& e) {
      if (con.in_transaction()) con.rollback();
      return wt_rejected(e.what());
    }
  }
  if (name == "code_save") return code_tools::execute(con, cfg, clock, name, args);
  if (name == "app_navigate") {
    // Nothing is opened here. The checked arguments go back to the app, and requires_ui_ack marks
    // the navigation as requested, not done.
    ToolResult r = wt_result("navigation_requested", args);
    r["requires_ui_ack"] = true;
    return r;
  }
  // The quote must be the entire current request, character for character; an excerpt is refused.
  // app_navigate has no owner_quote, so it has to be handled above this line.
  if (wt_blank(owner) || !args.contains("owner_quote") || args["owner_quote"] != owner_request)
    return wt_rejected(EXACT_REQUEST_REQUIRED);
  try {
    if (name == "message_draft") return send::draft(con, cfg, clock, args, selection);
    if (name == "matter_close") return wt_matter_close(con, cfg, clock, args, selection);
    if (name == "task_instruct") return wt_task_instruct(con, clock, args, key, owner, selection);
    if (name == "preference_teach" || name == "preference_correct")
      return wt_preference(con, clock, name, args, owner, selection);
    // Reached by interaction_resolve, the one catalogued name without a branch above.
    return wt_interaction(con, cfg, clock, args, key, owner, selection);
  } catch (const util::ValueError& e) {
    // Covers the handlers that let a ValueError escape, such as wt_matter_close, and undoes a
    // transaction left open before the message is returned as the reason.
    if (con.in_transaction()) con.rollback();
    return wt_rejected(e.what());
  }
}

}  // namespace kavio::chat::work_tools
