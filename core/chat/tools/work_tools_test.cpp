/*
 * Exercises the chat write tools from plan hint to stored row, against a temporary test database.
 * Most tests follow one path: authorize_owner_plan turns a plan hint and the owner's message into
 * an authority, the test adds fields the agent loop would have observed, and execute checks
 * arguments, request key and quote against that authority before it writes. The authority is plain
 * JSON, so a test can copy it, alter one field and show which check notices. Playbooks, the
 * progress wording and the harness program are driven through their own entry points. Each test
 * that needs a database builds its own Work, so no rows carry over between tests.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/wiring.hpp"
#include "chat/agent/progress.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "chat/tools/playbook_tools.hpp"
#include "chat/tools/work_tools.hpp"
#include "engagement/engagement.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/views/thread_detail.hpp"
#include "memory/preferences.hpp"
#include "util/errors.hpp"
#include "util/process.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;
namespace wt = work_tools;

// Taken from the live list, so the table below need not change when a reversible tool is added.
// Order counts, because JSON arrays compare element by element.
ordered_json reversible() { return ordered_json(wt::REVERSIBLE_TOOLS()); }

// Works on its own copy of tools and appends at the end. The expected rows therefore also state
// that a bound intent's tools follow the reversible ones.
ordered_json with(ordered_json tools, std::initializer_list<const char*> more) {
  for (const char* t : more) tools.push_back(t);
  return tools;
}

// Each row feeds one hint and one message through authorize_owner_plan and checks a few fields of
// the result. A bad hint is never an error: the offending part disappears, or its intent moves to
// owner_intents_not_bound, and the rest of the authority stands. A non-blank message keeps the
// reversible tools even when nothing in the hint is usable, except in an offer, which has its own
// tool list.
TEST(OwnerPlanAuthority, TheEighteenStepsAsATable) {
  const std::string owner = "Email Sam: running ten minutes late";
  // The rows depend on what this text contains. "Sam" and "running ten minutes late" are literal
  // parts of it, so they count as the owner's words; "Samuel", "Bob" and "lunch" are not, so they
  // are marked as the model's or dropped. Changing the sentence changes what many rows prove.
  struct Case {
    const char* what;
    ordered_json plan;
    std::string owner;
    ordered_json expect;   // the fields checked, each exactly
  };
  // Limits are tested at the edge: 1440 minutes is accepted and 1441 is not, and a phrase of 201
  // characters vanishes while its intent still binds. An unexpected extra key discards the whole
  // object that holds it, not just the key. The position of an intent in the hint does not decide
  // the calendar action: create listed before cancel still yields calendar.cancel.
  const std::vector<Case> cases = {
      {"blank message authorises nothing", {{"intent", "matter_close"}}, "  ", {{"authorized_tools", ordered_json::array()},
                                                                               {"authority_source", nullptr}}},
      {"no object is an empty hint", "matter_close", owner,
       {{"authorized_tools", reversible()}, {"owner_intent", "question"}, {"owner_intents", {"question"}}}},
      {"intent and intents together count as none",
       {{"intent", "matter_close"}, {"intents", {"matter_close"}}}, owner,
       {{"authorized_tools", reversible()}, {"owner_intent", "question"}, {"owner_intents", {"question"}},
        {"authority_source", "source_free_owner_plan"}}},
      {"unknown and repeated intents fall away", {{"intents", {"fly", "matter_close", "matter_close", 3}}}, owner,
       {{"authorized_tools", with(reversible(), {"matter_close"})}, {"owner_intent", "matter_close"}}},
      {"an offer keeps only the offer tools", {{"follow_on", "kavio_offer"}, {"intents", {"matter_close"}}}, owner,
       {{"authorized_tools", {"plan_prepare", "plan_compose", "plan_publish", "calendar_create", "calendar_update"}},
        {"owner_intents_not_bound", {"matter_close"}}, {"owner_intent", "question"}, {"follow_on", "kavio_offer"}}},
      {"an unknown follow_on is an offer", {{"follow_on", "later"}, {"intent", "calendar_create"}}, owner,
       {{"follow_on", "kavio_offer"}, {"calendar_action", "calendar.create"}}},
      {"owner_message keeps the explicit intents", {{"follow_on", "owner_message"}, {"intent", "matter_close"}}, owner,
       {{"authorized_tools", with(reversible(), {"matter_close"})}, {"follow_on", "owner_message"}}},
      {"a model-worded address is dropped",
       {{"intent", "message_send"}, {"recipient_query", "sam@example.org"}, {"message_channel", "email"}}, owner,
       {{"authorized_tools", reversible()}, {"owner_intents_not_bound", {"message_send"}}, {"recipient_query", nullptr}}},
      {"the owner's own address stays",
       {{"intent", "message_send"}, {"recipient_query", "sam@example.org"}, {"message_channel", "email"}},
       "Email sam@example.org: running late",
       {{"authorized_tools", with(reversible(), {"message_draft"})}, {"recipient_query", "sam@example.org"},
        {"message_channel", "email"}, {"recipient_query_source", nullptr}}},
      {"a model-worded name is kept and marked",
       {{"intent", "message_send"}, {"recipient_query", "Samuel"}, {"message_channel", "whatsapp"}}, owner,
       {{"recipient_query", "Samuel"}, {"recipient_query_source", "model"}, {"owner_intent", "message_send"}}},
      {"an unknown channel drops the send",
       {{"intent", "message_send"}, {"recipient_query", "Sam"}, {"message_channel", "sms"}}, owner,
       {{"owner_intents_not_bound", {"message_send"}}, {"recipient_query", nullptr}}},
      {"a phrase over 200 characters is absent",
       {{"intent", "matter_close"}, {"matter_query", std::string(201, 'a')}}, owner,
       {{"matter_query", nullptr}, {"owner_intent", "matter_close"}}},
      {"the matter phrase", {{"intent", "matter_close"}, {"matter_query", "Sam"}}, owner,
       {{"matter_query", "Sam"}, {"matter_query_source", nullptr}}},
      {"a playbook never binds without its store", {{"intent", "playbook_save"}}, owner,
       {{"authorized_tools", reversible()}, {"owner_intents_not_bound", {"playbook_save"}}}},
      {"a preference with another intent and no quote is dropped",
       {{"intents", {"preference_teaching", "calendar_create"}}}, owner,
       {{"owner_intents_not_bound", {"preference_teaching"}}, {"owner_intent", "calendar_create"}}},
      {"a valid owner-worded quote keeps it",
       {{"intents", {"preference_teaching", "calendar_create"}}, {"preference_quote", "running ten minutes late"}}, owner,
       {{"preference_quote", "running ten minutes late"}, {"owner_intent", "compound"},
        {"owner_intents", {"preference_teaching", "calendar_create"}}}},
      {"both preference intents are dropped",
       {{"intents", {"preference_teaching", "preference_correction"}}, {"preference_quote", "Sam"}}, owner,
       {{"owner_intents_not_bound", {"preference_teaching", "preference_correction"}}, {"preference_quote", nullptr}}},
      {"one preference alone survives without a quote", {{"intent", "preference_correction"}}, owner,
       {{"authorized_tools", with(reversible(), {"preference_correct"})}}},
      {"a mail source forces the create",
       {{"intent", "calendar_create"}, {"calendar_source", {{"mode", "named_mail"}, {"query", "Sam"}}}}, owner,
       {{"calendar_source_required", true}, {"calendar_source", {{"mode", "named_mail"}, {"query", "Sam"}}},
        {"calendar_action", "calendar.create"}}},
      {"a mail source with an extra key does not count",
       {{"intent", "calendar_create"}, {"calendar_source", {{"mode", "named_mail"}, {"query", "Sam"}, {"x", 1}}}}, owner,
       {{"calendar_source_required", nullptr}}},
      {"a model-worded mail query does not count",
       {{"intent", "calendar_create"}, {"calendar_source", {{"mode", "prior_mail"}, {"query", "Bob"}}}}, owner,
       {{"calendar_source", nullptr}}},
      {"the first calendar intent wins in fixed order", {{"intents", {"calendar_create", "calendar_cancel"}}}, owner,
       {{"calendar_action", "calendar.cancel"}, {"authorized_tools", with(reversible(), {"calendar_cancel"})}}},
      {"search phrases are marked when model-worded", {{"calendar_query", "lunch"}, {"work_query", "Sam"}}, owner,
       {{"calendar_query", "lunch"}, {"calendar_query_source", "model"}, {"work_query", "Sam"}, {"work_query_source", nullptr}}},
      {"the model's subject when nothing froze", {{"web_subject", "city museum"}}, owner,
       {{"web_subject", "city museum"}, {"web_subject_source", "model"}}},
      {"a duration", {{"duration_selection", {{"block_id", 4}, {"minutes", 1440}}}}, owner,
       {{"day_close_block_id", 4}, {"day_close_minutes", 1440}}},
      {"a duration of 1441 minutes is ignored", {{"duration_selection", {{"block_id", 4}, {"minutes", 1441}}}}, owner,
       {{"day_close_minutes", nullptr}}},
      {"a boolean block id is ignored", {{"duration_selection", {{"block_id", true}, {"minutes", 30}}}}, owner,
       {{"day_close_block_id", nullptr}}},
      {"an extra duration key is ignored", {{"duration_selection", {{"block_id", 4}, {"minutes", 30}, {"x", 1}}}}, owner,
       {{"day_close_block_id", nullptr}}},
      {"an exact ISO day", {{"plan_day", "2025-02-03"}}, owner, {{"plan_day", "2025-02-03"}}},
      {"an impossible day is ignored", {{"plan_day", "2025-02-30"}}, owner, {{"plan_day", nullptr}}},
      {"a short day form is ignored", {{"plan_day", "2025-2-3"}}, owner, {{"plan_day", nullptr}}},
      {"an offer takes no day", {{"plan_day", "tomorrow"}, {"follow_on", "kavio_offer"}}, owner, {{"plan_day", nullptr}}},
      {"a typed time", {{"calendar_time", {{"day", "tomorrow"}, {"local_time", "09:00"}}}}, owner,
       {{"calendar_time", {{"day", "tomorrow"}, {"local_time", "09:00"}}}}},
      {"a typed time without its day", {{"calendar_time", {{"local_time", "09:00"}}}}, owner, {{"calendar_time", nullptr}}},
      {"an owner-worded memory clause",
       {{"memory_selection", {{"operation", "write"}, {"assertion", "running ten minutes late"}}}}, owner,
       {{"memory_selection", {{"operation", "write"}, {"assertion", "running ten minutes late"}}}}},
      {"a model-worded memory clause", {{"memory_selection", {{"operation", "write"}, {"assertion", "Sam is late"}}}},
       owner, {{"memory_selection", nullptr}}},
      {"a memory clause of unknown target",
       {{"memory_selection", {{"operation", "forget"}, {"target", "all"}, {"assertion", "Sam"}}}}, owner,
       {{"memory_selection", nullptr}}},
  };
  for (const auto& c : cases) {
    // The connection argument is left out and so is null. That is why the playbook_save row can
    // expect the intent not to bind, and why wording is judged by plain containment in the
    // message.
    const auto a = wt::authorize_owner_plan(c.plan, c.owner);
    for (const auto& [k, v] : c.expect.items()) {
      // A null expectation means the key must be absent; a key present with a null value would
      // fail. For the other expectations a missing key reads as null, so it shows up as a mismatch
      // with the dumped authority instead of an exception.
      if (v.is_null()) EXPECT_FALSE(a.contains(k)) << c.what << ": " << k << " in " << a.dump();
      else EXPECT_EQ(a.value(k, ordered_json()), v) << c.what << ": " << k << " in " << a.dump();
    }
  }
  // A message that is not a string gets the same empty tool list as a blank one. The whole object
  // is compared here, so no other field may appear beside authorized_tools.
  EXPECT_EQ(wt::authorize_owner_plan({{"intent", "matter_close"}}, 7), (ordered_json{{"authorized_tools", ordered_json::array()}}));
}

// Holds while services().plan_catalogue is unset, which keeps the plan tools out of the list.
// Filling that seam in the same process would add their specs and break the comparison.
TEST(WorkCatalogue, OrderAndTheOwnToolsShapes) {
  std::vector<std::string> names;
  for (const auto& s : wt::catalogue()) names.push_back(s.name);
  // Compared as a vector, so moving a tool fails just as removing one does. A new write tool has
  // to be added here at its catalogue position.
  EXPECT_EQ(names, (std::vector<std::string>{"calendar_create", "calendar_update", "calendar_cancel", "memory_remember",
                                             "work_park", "work_prepare", "work_resume", "day_close_duration",
                                             "playbook_save", "code_save", "matter_close", "task_instruct",
                                             "preference_teach", "preference_correct", "interaction_resolve",
                                             "message_draft", "app_navigate"}));
  // Intents and tools are counted separately, since one intent row can name several tools. Adding
  // an intent changes this number even when the catalogue stays the same.
  EXPECT_EQ(wt::_INTENTS().size(), 22u);
}

// Adds a time zone and calendar permission to the shared chat database, so that the calendar test
// reaches the outbox. The setup runs in the constructor, before any tool call.
struct Work : testing::ChatDb {
  Work() {
    cfg["timezone"] = "Europe/London";
    grant("calendar", true, true, false);
    switch_everywhere("calendar", true);
  }
  // Passes the fixture's connection, config and clock, and leaves is_cancelled empty. The
  // selection has no default here, so each test states the authority it runs under.
  ordered_json run(const std::string& name, const ordered_json& args, const ordered_json& key, const ordered_json& owner,
                   const ordered_json& sel) {
    return wt::execute(con, cfg, clock, name, args, key, owner, sel);
  }
};

// Pins the order of the checks as well as their reasons: tool name and argument container,
// argument keys, references, text, intent, request key, exact quote, then the tool's own
// conditions. Several rows would fail more than one check, and the reason shows which comes first.
// The 201-character subject, for example, is reported as invalid text although this authority does
// not include message_draft either.
TEST(WorkExecute, RefusalsInOrder) {
  Work t;
  const std::string owner = "close the Sam matter";
  // Authorises matter_close but carries no node_id and no matter_target_verified. The last row can
  // therefore pass all the general checks and still be stopped by the tool's own demand for a
  // selected matter.
  const ordered_json sel = wt::authorize_owner_plan({{"intent", "matter_close"}}, owner);
  struct Case {
    const char* name;
    ordered_json args;
    ordered_json key;
    ordered_json owner;
    ordered_json sel;
    const char* reason;
  };
  // The well-formed arguments. Rows that use them unchanged must be refused for the tool name, the
  // authority, the key or the missing target, not for their shape.
  const ordered_json close = {{"owner_quote", owner}, {"node_id", 7}};
  // Near misses matter most here. A node_id of true is not taken as 1, and 0 is no reference. An
  // authorized_tools value that is a bare string does not count as a list containing it. The
  // number 12345678 is no request key despite its eight digits. One doubled space is enough to
  // make the quote differ from the message, so whitespace is not folded.
  const std::vector<Case> cases = {
      {"fly", close, "request-0001", owner, sel, wt::UNKNOWN_TOOL},
      {"matter_close", ordered_json::array(), "request-0001", owner, sel, wt::UNKNOWN_TOOL},
      {"matter_close", {{"owner_quote", owner}}, "request-0001", owner, sel, wt::INVALID_ARGUMENTS},
      {"matter_close", {{"owner_quote", owner}, {"node_id", 7}, {"x", 1}}, "request-0001", owner, sel, wt::INVALID_ARGUMENTS},
      {"matter_close", {{"owner_quote", owner}, {"node_id", true}}, "request-0001", owner, sel, wt::INVALID_REFERENCE},
      {"matter_close", {{"owner_quote", owner}, {"node_id", 0}}, "request-0001", owner, sel, wt::INVALID_REFERENCE},
      {"matter_close", {{"owner_quote", "   "}, {"node_id", 7}}, "request-0001", owner, sel, wt::INVALID_TEXT},
      {"app_navigate", {{"route", "inbox"}}, "request-0001", owner, sel, wt::INVALID_TEXT},
      {"message_draft", {{"owner_quote", owner}, {"body", "x"}, {"subject", std::string(201, 's')}}, "request-0001", owner,
       sel, wt::INVALID_TEXT},
      {"message_draft", {{"owner_quote", owner}, {"body", "x"}}, "request-0001", owner, sel, wt::INTENT_REQUIRED},
      {"matter_close", close, "request-0001", owner, {{"authorized_tools", "matter_close"}}, wt::INTENT_REQUIRED},
      {"matter_close", close, "short", owner, sel, wt::IDENTITY_REQUIRED},
      {"matter_close", close, 12345678, owner, sel, wt::IDENTITY_REQUIRED},
      {"matter_close", {{"owner_quote", "close the Sam  matter"}, {"node_id", 7}}, "request-0001", owner, sel,
       wt::EXACT_REQUEST_REQUIRED},
      {"matter_close", close, "request-0001", owner, sel,
       "Select the matter or uniquely match its owner-named title before closing it"},
  };
  for (const auto& c : cases) {
    const auto r = t.run(c.name, c.args, c.key, c.owner, c.sel);
    EXPECT_EQ(r["status"], "rejected") << c.name << " " << c.args.dump();
    EXPECT_EQ(r["reason"], c.reason) << c.name << " " << c.args.dump();
    // An empty object, not null, so a caller can look into data after a refusal without testing
    // its type first.
    EXPECT_EQ(r["data"], ordered_json::object());
    EXPECT_EQ(r["evidence_refs"], ordered_json::array());
  }
  // Navigation writes nothing and asks the window to acknowledge.
  const auto nav = wt::authorize_owner_plan({{"intent", "navigation_request"}}, "open settings");
  // No owner_quote is sent: the route is the only argument. Permission comes from the
  // navigation_request intent in the authority.
  const auto r = t.run("app_navigate", {{"route", "settings"}}, "request-0002", "open settings", nav);
  EXPECT_EQ(r["status"], "navigation_requested");
  EXPECT_EQ(r["data"], (ordered_json{{"route", "settings"}}));
  // The flag sits beside data, not inside it, and the status says only that navigation was
  // requested. Nothing in the result claims that the window has moved.
  EXPECT_EQ(r["requires_ui_ack"], true);
}

// A reversible calendar write waits for his tap unless his message asked for it.
TEST(WorkExecute, CalendarWriteWithoutItsIntentWaitsForConfirmation) {
  Work t;
  const std::string owner = "put lunch with Sam in tomorrow at 3pm for an hour";
  // The owner's 3pm is written as 15:00Z because London is on UTC on 11 March; British summer time
  // starts on the last Sunday of the month. A date after that change would need 14:00Z for the
  // same wording.
  const ordered_json args = {{"owner_quote", owner},
                             {"summary", "Lunch with Sam"},
                             {"start", "2026-03-11T15:00:00Z"},
                             {"end", "2026-03-11T16:00:00Z"}};
  const ordered_json times = {{"status", "ok"}, {"start", "2026-03-11T15:00:00Z"}, {"end", "2026-03-11T16:00:00Z"}};
  // Both passes write the same event to the same database and differ in the hint alone. The
  // request keys differ as well, so the second pass is new work and not a replay of the first.
  for (const bool asked : {false, true}) {
    auto sel = wt::authorize_owner_plan(asked ? ordered_json{{"intent", "calendar_create"}} : ordered_json::object(), owner);
    // Plays the part of the agent loop, which adds the times it resolved earlier in the turn. They
    // equal the start and end in args, so the disposition is the only thing left to vary.
    sel["calendar_times"] = times;
    const auto r = t.run("calendar_create", args, asked ? "request-asked" : "request-quest", owner, sel);
    // Stops the test here if the call was refused, since reading action_id from an empty data
    // object would throw and hide the reason.
    ASSERT_TRUE(r["data"].is_object() && r["data"].contains("action_id")) << r.dump();
    const auto disposition =
        t.con.scalar_text("SELECT disposition FROM action_outbox WHERE id = ?", {r["data"]["action_id"].get<std::int64_t>()});
    if (asked) EXPECT_NE(disposition, "conversation_confirm");
    else {
      // An empty hint still permits calendar_create, as it is among the reversible tools, but the
      // row is only proposed and held for a confirmation in the conversation. The intent changes
      // how the action is disposed, not whether it may be recorded.
      EXPECT_EQ(disposition, "conversation_confirm");
      EXPECT_EQ(t.con.scalar_text("SELECT status FROM action_outbox WHERE id = ?",
                                  {r["data"]["action_id"].get<std::int64_t>()}),
                "proposed");
    }
  }
}

// The request key identifies one piece of work. Repeating it with the same text and thread returns
// the first instruction; repeating it with different text or a different thread is refused.
TEST(WorkExecute, TaskInstructIsIdempotentOnItsRequestKey) {
  Work t;
  const std::string owner = "remind me to renew the passport";
  // An empty hint is enough, because task_instruct is one of the reversible tools.
  const auto sel = wt::authorize_owner_plan(ordered_json::object(), owner);
  const auto first = t.run("task_instruct", {{"owner_quote", owner}}, "request-task1", owner, sel);
  ASSERT_EQ(first["status"], "queued") << first.dump();
  EXPECT_EQ(first["handoff"], "existing_thread_consideration");
  EXPECT_EQ(first["taint"], "owner_text_only");
  EXPECT_EQ(first["data"]["external_action_executed"], false);
  // Counted after the first call, so the equal count below proves that the replay added no row, in
  // addition to returning the same id.
  const auto count = t.con.scalar_int("SELECT COUNT(*) FROM thread_instructions");
  const auto again = t.run("task_instruct", {{"owner_quote", owner}}, "request-task1", owner, sel);
  EXPECT_EQ(again["data"]["instruction_id"], first["data"]["instruction_id"]);
  EXPECT_EQ(again["evidence_refs"], first["evidence_refs"]);
  EXPECT_EQ(t.con.scalar_int("SELECT COUNT(*) FROM thread_instructions"), count);
  const std::string other = "book the dentist";
  // The new text is both the quote and the current message, so the exact-quote check passes. What
  // remains wrong is that request-task1 already belongs to the passport text.
  EXPECT_EQ(t.run("task_instruct", {{"owner_quote", other}}, "request-task1", other, sel)["reason"],
            "Request identity already belongs to different work");
  // Node 99999 is not in the selection either, yet the reason is about the key. The stored request
  // is compared before the thread selection is checked.
  EXPECT_EQ(t.run("task_instruct", {{"owner_quote", owner}, {"node_id", 99999}}, "request-task1", owner, sel)["reason"],
            "Request identity belongs to a different thread");
  // A fresh key rules out the identity refusals. The node_id exists only in the arguments and the
  // selection has none, so the model cannot pick a thread by naming its number.
  EXPECT_EQ(t.run("task_instruct", {{"owner_quote", other}, {"node_id", 5}}, "request-task2", other, sel)["reason"],
            "Select the current thread first");
  // The same rule for a draft. The key request-task2 can be used again because the refusal before
  // it did not claim it.
  EXPECT_EQ(t.run("task_instruct", {{"owner_quote", other}, {"target_draft_id", 5}}, "request-task2", other, sel)["reason"],
            "Select the exact current draft first");
}

TEST(WorkExecute, PreferencesTeachAndCorrectAgainstWhatWasRead) {
  Work t;
  const std::string owner = "I prefer morning meetings";
  const auto sel = wt::authorize_owner_plan({{"intent", "preference_teaching"}}, owner);
  const auto taught = t.run("preference_teach", {{"owner_quote", owner}}, "request-pref1", owner, sel);
  ASSERT_EQ(taught["status"], "saved") << taught.dump();
  const auto id = taught["data"]["preference_id"].get<std::int64_t>();
  EXPECT_EQ(taught["evidence_refs"], ordered_json::array({"memory_item:" + std::to_string(id)}));
  // A different key with the same wording returns the same id, so a preference is matched by its
  // content and not only by its request.
  EXPECT_EQ(t.run("preference_teach", {{"owner_quote", owner}}, "request-pref2", owner, sel)["data"]["preference_id"], id);
  // A quote the model worded itself is no teaching.
  auto forged = sel;
  // Changes the stored authority, not the arguments. The quote is compared with the owner's
  // message again at execution, so a preference_quote already inside the authority is not taken on
  // trust.
  forged["preference_quote"] = "I prefer evening meetings";
  EXPECT_EQ(t.run("preference_teach", {{"owner_quote", owner}}, "request-pref3", owner, forged)["reason"],
            "Preference wording must come from the current owner request");

  const std::string fix = "Actually I prefer afternoon meetings";
  auto csel = wt::authorize_owner_plan({{"intent", "preference_correction"}}, fix);
  // Reads the row directly to supply the value and timestamp that the loop would have seen. A
  // correction applies only to the preference as it was read.
  const auto row = t.con.query_one("SELECT value, updated_at FROM memory_items WHERE id = ?", {id});
  csel["preference_id"] = id;
  csel["preference_value"] = row->get_text("value");
  // One extra character makes the timestamp differ from the stored one, which has the same effect
  // as the row having changed after it was read.
  csel["preference_updated_at"] = row->get_text("updated_at") + "x";
  const ordered_json args = {{"owner_quote", fix}, {"preference_id", id}};
  EXPECT_EQ(t.run("preference_correct", args, "request-fix1", fix, csel)["reason"], "The selected preference has changed");
  // Still carries the altered timestamp along with the wrong id. The reason names the selection,
  // so the id is compared before the row's freshness.
  auto other = csel;
  other["preference_id"] = id + 1;
  EXPECT_EQ(t.run("preference_correct", args, "request-fix1", fix, other)["reason"], "Select the preference to correct first");
  csel["preference_updated_at"] = row->get_text("updated_at");
  // Uses request-fix1 after two refusals under that key. A refused correction leaves the key free,
  // so the model can read the preference again and retry.
  const auto fixed = t.run("preference_correct", args, "request-fix1", fix, csel);
  EXPECT_EQ(fixed["status"], "saved") << fixed.dump();
  EXPECT_EQ(fixed["data"]["action_authority"], false);
}

// Naming an interaction in the arguments is not enough. The selection must show that the loop
// observed that same interaction during the turn.
TEST(WorkExecute, InteractionResolveNeedsTheObservedInteraction) {
  Work t;
  const std::string owner = "done with that one";
  auto sel = wt::authorize_owner_plan({{"intent", "interaction_response"}}, owner);
  const ordered_json args = {{"owner_quote", owner}, {"interaction_id", 3}, {"state", "dismissed"}};
  const char* refusal =
      "Inspect the explicitly selected or sole open interaction first; ambiguous replies need clarification";
  EXPECT_EQ(t.run("interaction_resolve", args, "request-int1", owner, sel)["reason"], refusal);
  sel["interaction_id"] = 3;
  // The id now matches args, which leaves the flag as the only obstacle. The number 1 is refused
  // like a missing flag.
  sel["interaction_observed"] = 1;   // only exactly true counts
  EXPECT_EQ(t.run("interaction_resolve", args, "request-int1", owner, sel)["reason"], refusal);
}

TEST(Playbooks, OwnerWordsBindSaveOnceAndShowOnlyLocally) {
  Work t;
  const std::string owner = "On a school run in rain: take the car";
  // Each part can be found in the message: school_run as "school run", then "rain", then the step
  // word for word.
  const ordered_json selection = {{"scope", "school_run"}, {"applicability", "rain"}, {"steps", {"take the car"}}};
  const auto frozen = playbook_tools::authorize(t.con, owner, selection);
  ASSERT_FALSE(frozen.is_null());
  // The field is present and null because no rule has been saved yet.
  EXPECT_EQ(frozen["expected_memory_id"], nullptr);
  // A rephrased step, another scope or an extra field never freezes.
  auto rephrased = selection;
  // A single changed step voids the whole selection, although scope and applicability still match.
  // The outcome is a null authority, not a rejected result with a reason.
  rephrased["steps"] = {"drive the kids"};
  EXPECT_TRUE(playbook_tools::authorize(t.con, owner, rephrased).is_null());
  auto other = selection;
  other["scope"] = "work";
  EXPECT_TRUE(playbook_tools::authorize(t.con, owner, other).is_null());
  auto extra = selection;
  extra["why"] = "x";
  EXPECT_TRUE(playbook_tools::authorize(t.con, owner, extra).is_null());

  // Built by hand because this test calls the playbook functions directly. It holds the frozen
  // playbook, the source of the authority and the permitted tool.
  const ordered_json authority = {{"playbook", frozen},
                                  {"authority_source", "source_free_owner_plan"},
                                  {"authorized_tools", {"playbook_save"}}};
  // Passes the raw selection in place of the frozen one, with no source, no tool list and an
  // unrelated message. The refusal does not use up request-pb01, which saves successfully next.
  EXPECT_EQ(playbook_tools::save(t.con, t.clock, {{"playbook", selection}}, "request-pb01", "x")["reason"],
            playbook_tools::SAVE_REQUIRES);
  const auto r = playbook_tools::save(t.con, t.clock, authority, "request-pb01", owner);
  ASSERT_EQ(r["status"], "saved") << r.dump();
  EXPECT_EQ(r["data"]["action_authority"], false);
  // The same key and authority give back the first memory_id, so a retried save does not create a
  // second rule.
  EXPECT_EQ(playbook_tools::save(t.con, t.clock, authority, "request-pb01", owner)["data"]["memory_id"],
            r["data"]["memory_id"]);

  const auto m = playbook_tools::metadata(t.con, t.clock, "school_run", "rain");
  EXPECT_EQ(m["status"], "ok");
  EXPECT_EQ(m["data"]["state"], "owner_rule");
  EXPECT_EQ(m["data"]["memory_id"], r["data"]["memory_id"]);
  EXPECT_EQ(m["data"]["local_display"], true);
  EXPECT_FALSE(m["data"].contains("steps"));   // the model never sees the steps
  // Permission is worked out from the metadata itself. With state changed from owner_rule to
  // suggestion, the same record is refused below.
  EXPECT_TRUE(playbook_tools::replay_permitted(t.con, t.cfg, t.clock, m));
  auto moved = m;
  moved["data"]["state"] = "suggestion";
  EXPECT_FALSE(playbook_tools::replay_permitted(t.con, t.cfg, t.clock, moved));
  // The metadata has no steps, so they are read from the store at display time. They reach the
  // local display without passing through the result that the model sees.
  const auto shown = playbook_tools::render_local(t.con, t.clock, m);
  EXPECT_EQ(shown["steps"], ordered_json::array({"take the car"}));
  // A well-formed pair with no saved rule is an ordinary "missing" result. A malformed scope, with
  // capitals and a space, raises ValueError on the next line instead.
  EXPECT_EQ(playbook_tools::metadata(t.con, t.clock, "school_run", "snow")["status"], "missing");
  EXPECT_THROW(playbook_tools::metadata(t.con, t.clock, "School Run", "rain"), util::ValueError);
}

TEST(Progress, WordsForEachRunState) {
  using progress::progress_words;
  // One finished step followed by one still at intent. The running case must describe
  // plan_compose, the step in progress, and not the completed search before it.
  const ordered_json compose = {{{"name", "memory_search"}, {"status", "done"}, {"result", {{"status", "ok"}}}},
                                {{"name", "plan_compose"}, {"status", "intent"}, {"result", nullptr}}};
  struct Case {
    std::string status;
    ordered_json steps;
    std::optional<std::string> update;
    std::string words;
  };
  // The run status is decided first: with identical steps, waiting, cancelled, failed and finished
  // each give their own sentence. An update text replaces "Finished." when there is one. Only a
  // running turn looks at its steps: plan_compose at intent has its own phrase, code_run gets the
  // general one, a last step that is done gives "Considering", and an empty list gives "Thinking".
  const std::vector<Case> cases = {
      {"waiting", compose, std::nullopt, "Paused. Your progress is saved."},
      {"cancelled", compose, std::nullopt, "Stopped. Any saved work is still available."},
      {"interrupted", compose, std::nullopt, "Stopped. Any saved work is still available."},
      {"failed", compose, std::nullopt, "This turn could not finish. Any saved work is still available."},
      {"finished", compose, std::nullopt, "Finished."},
      {"finished", compose, "Added to your calendar.", "Added to your calendar."},
      {"running", compose, std::nullopt, "Putting your day together\u2026"},
      {"running", {{{"name", "code_run"}, {"status", "intent"}}}, std::nullopt, "Working on your request\u2026"},
      {"running", {{{"name", "plan_compose"}, {"status", "done"}, {"result", {{"status", "ok"}}}}}, std::nullopt,
       "Considering what I found\u2026"},
      {"running", ordered_json::array(), std::nullopt, "Thinking through your request\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_words(c.status, c.steps, c.update), c.words) << c.status;
}

}  // namespace
}  // namespace kavio::chat

namespace kavio::chat {
namespace {

// Follows one matter through a refused close and then an accepted one. The two calls differ only
// in the revision held in the selection.
TEST(WorkExecute, MatterCloseClosesTheReadRevisionOnly) {
  kavio::app::wiring::thread_care();
  // Set after the wiring call so that this version is the one in force. It always answers false,
  // so no assistant hold can stand in the way and the revision check alone decides the result. The
  // setter is not tied to t, so the replacement is not undone when t is destroyed.
  threads::thread_care::set_assistant_hold([](store::Db&, const util::Clock&, std::int64_t, const store::Row&,
                                              const std::optional<store::Row>&) { return false; });
  Work t;
  const std::string at = "2026-03-10T11:00:00Z";
  t.con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, user_confirmed, created_at, "
             "updated_at) VALUES (41, 'task', 'task:41', 'Fix the gate', '{}', '[]', 'active', 0, ?, ?)",
             {at, at});
  // Refers to the node above through source_node_id 41, so the node has to be inserted first.
  t.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
             "judgment, operation, state, evidence) VALUES (?, ?, 41, 'c1', 'r', 'Fix the gate', 'ask', 'pending', '[]')",
             {at, at});
  // execute expects a connection with no open transaction, so the rows must be committed before
  // the first call.
  t.con.commit();
  const std::string owner = "close the gate matter";
  auto sel = wt::authorize_owner_plan({{"intent", "matter_close"}, {"matter_query", "gate"}}, owner);
  // The node and the verified flag come from the loop, never from the arguments. Both are valid
  // here, which lets the stale revision be the sole reason for the refusal.
  sel["node_id"] = 41;
  sel["matter_target_verified"] = true;
  sel["revision"] = "stale";
  const ordered_json args = {{"owner_quote", owner}, {"node_id", 41}};
  EXPECT_EQ(t.run("matter_close", args, "request-close1", owner, sel)["reason"],
            "The selected matter changed; read it again before closing");
  // A refusal must leave no trace: no closing time can be read for the node after the first
  // attempt.
  EXPECT_FALSE(t.con.scalar_text("SELECT closed_at FROM thread_preferences WHERE source_node_id = 41"));
  // Computed after the rows exist and just before the call. A revision taken earlier would be out
  // of date as soon as the matter changed.
  sel["revision"] = threads::current_revision(t.con, t.clock, 41);
  const auto r = t.run("matter_close", args, "request-close1", owner, sel);
  ASSERT_EQ(r["status"], "closed") << r.dump();
  EXPECT_EQ(r["handoff"], "canonical_thread_closure");
  EXPECT_EQ(r["evidence_refs"], ordered_json::array({"graph_node:41"}));
  EXPECT_EQ(r["data"]["closed_at"], *t.con.scalar_text("SELECT closed_at FROM thread_preferences WHERE source_node_id = 41"));
  EXPECT_EQ(r["data"]["external_action_executed"], false);
  // Closing is kept apart from finishing. The matter leaves the open work, but nothing records
  // that the gate was fixed or that anything was done outside.
  EXPECT_EQ(r["data"]["completion_recorded"], false);
}

}  // namespace
}  // namespace kavio::chat

namespace kavio::chat {
namespace {

// The harness's authority, work and progress calls.
TEST(WorkHarness, AuthorizeWorkAndProgress) {
  // Supplies the database file and the temporary directory for the child processes. The harness
  // opens the database by path, not through this fixture's connection.
  Work t;
  const auto config = (t.dir.path() / "config.yaml").string();
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a child process reads it.
  std::ofstream(config) << "timezone: Europe/London\n";
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") + "/core/chat/kavio-harness";
  // Runs one verb in a new process, with the request as JSON on standard input and the answer on
  // standard output. The expected exit code defaults to 0. A mismatch prints the program's error
  // output but does not stop the test.
  auto call = [&](const std::string& verb, const ordered_json& req, int code = 0) {
    util::ProcessOptions o;
    // Starts from the current environment and overrides three entries, so the child keeps its
    // usual settings but works on the test's database, config and home directory.
    auto env = util::current_environment();
    env["QUENDO_DB"] = t.path;
    env["QUENDO_CONFIG"] = config;
    env["HOME"] = t.dir.str();
    o.env = env;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = req.dump();
    o.timeout = std::chrono::seconds(60);
    const auto r = util::run_process({program, verb}, o);
    EXPECT_EQ(r.exit_code, code) << r.error_output;
    // Parsing with exceptions turned off gives a discarded value when the output is not JSON, so a
    // failed run shows up in the checks and does not throw here.
    return ordered_json::parse(r.output, nullptr, false);
  };
  const auto both = call("authorize", {{"plan", {{"intent", "matter_close"}, {"intents", {"matter_close"}}}},
                                       {"owner_request", "close it"}});
  EXPECT_EQ(both["authorized_tools"], ordered_json(wt::REVERSIBLE_TOOLS()));
  EXPECT_EQ(both["owner_intent"], "question");
  const auto offer = call("authorize", {{"plan", {{"follow_on", "kavio_offer"}, {"intents", {"matter_close"}}}},
                                        {"owner_request", "yes do that"}});
  EXPECT_EQ(offer["authorized_tools"].size(), 5u);
  EXPECT_EQ(offer["owner_intents_not_bound"], ordered_json::array({"matter_close"}));
  EXPECT_EQ(call("progress", {{"status", "running"},
                              {"steps", {{{"name", "plan_compose"}, {"status", "intent"}}}}})["text"],
            "Putting your day together\u2026");
  const std::string owner = "open settings";
  const auto nav = call("work", {{"name", "app_navigate"},
                                 {"arguments", {{"route", "settings"}}},
                                 {"request_key", "request-nav1"},
                                 {"owner_request", owner},
                                 {"selection", wt::authorize_owner_plan({{"intent", "navigation_request"}}, owner)}});
  EXPECT_EQ(nav["status"], "navigation_requested");
  // Sends no selection at all, yet the reason concerns the reference. The harness keeps the order
  // seen in RefusalsInOrder, where the shape of arguments is judged before intent.
  EXPECT_EQ(call("work", {{"name", "matter_close"}, {"arguments", {{"node_id", true}, {"owner_quote", owner}}},
                          {"request_key", "request-nav2"}, {"owner_request", owner}})["reason"],
            "Invalid reference");
  // The request has steps but no status. The harness reports this through exit code 2, so the
  // returned value is ignored.
  call("progress", {{"steps", ordered_json::array()}}, 2);
}

}  // namespace
}  // namespace kavio::chat
