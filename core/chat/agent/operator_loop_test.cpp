// The chat agent loop on a real database: a scripted model answers, the real
// tools run, every step is read back from the ledger.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "actions/executors/calendar.hpp"
#include "app/app.hpp"
#include "actions/executors/native_mcp.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/calendar_caldav.hpp"
#include "calendar/testing/caldav_testing.hpp"
#include "chat/agent/conversation_context.hpp"
#include "chat/agent/grounded.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/operator_status.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/agent/progress.hpp"
#include "chat/agent/replay.hpp"
#include "chat/agent/talk_narration.hpp"
#include "chat/agent_runtime.hpp"
#include "chat/plan/plan_tools.hpp"
#include "chat/talk/turn.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "chat/tools/general_tools.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "chat/verify/response_policy.hpp"
#include "store/db.hpp"
#include "testing/peers/mail_servers.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;
namespace op = chat_operator;

// One model request as the loop sent it. The tests read the texts to see which sections and
// contract the model was given, and the purpose to tell the opening call ("chat") from a follow-up
// ("chat_tool_followup").
struct Call {
  std::string system, user;
  std::optional<std::string> purpose;
};

// Builds the reasoning block that a scripted prose answer ends with. It starts with a newline, so
// the prose before it stays intact and a test can cut a draft at the first newline or at the
// opening marker. The move names what the answer does, such as "answer:general_knowledge", or
// "report:" plus a step key when it tells the owner the outcome of a recorded step; such a report
// also passes that step in refs.
std::string block(const std::string& move, const ordered_json& refs = ordered_json::array()) {
  return "\n[[kavio-reasoning]]\n" +
         ordered_json{{"candidate_action_id", move}, {"evidence_refs", refs}, {"rationale", "fits"}, {"confidence", 0.9}}
             .dump() +
         "\n[[/kavio-reasoning]]";
}

// Builds the JSON answer that asks for tools. Without a plan the owner_plan key is absent rather
// than null, so a test can show what the loop assumes when the model declares no intent. With a
// plan, ordered_json keeps it ahead of tool_calls in the text.
std::string batch(const ordered_json& calls, const std::optional<ordered_json>& plan = std::nullopt) {
  ordered_json e = ordered_json::object();
  if (plan) e["owner_plan"] = *plan;
  e["tool_calls"] = calls;
  return e.dump();
}

// The shared fixture: a chat database with calendar access granted, a scripted model, and helpers
// that read the run back by its request key. A test fills answers, runs a request, then checks
// calls for what the model was told and the ledger for what was recorded.
struct Loop : testing::ChatDb {
  // Both the grant and the switch are set before a test starts, so one that needs less access
  // calls grant again with fewer flags. The second flag is the derive right, which the grounded
  // count test turns off.
  Loop() {
    grant("calendar", true, true, false);
    switch_everywhere("calendar", true);
  }
  // Grows by one for each model request made through scripted(). Tests that clear it between turns
  // also restart the answers from the first one, because the answer index comes from its size.
  std::vector<Call> calls;
  // Each answer sees the calls so far (and the ledger through the connection).
  std::vector<std::function<std::string(store::Db&)>> answers;
  llm::gateway::AskCall scripted() {
    return [this](store::Db& c, const std::string& system, const std::string& user, const ordered_json&,
                  const std::optional<std::string>& purpose) {
      // The call is stored before the answer is picked, so the first request makes the size 1 and
      // selects index 0. Once the script runs out its last answer repeats: with two answers a
      // third call gives min(3, 2) - 1 = 1. With no answers the index wraps round and at() throws,
      // so an unexpected model call cannot pass as a reply.
      calls.push_back({system, user, purpose});
      const auto i = std::min(calls.size(), answers.size()) - 1;
      return answers.at(i)(c);
    };
  }
  // Builds the smallest usable request. The key is the identity of the turn: a second request with
  // the same key meets the saved run, while a new key starts another one. The tests use both on
  // purpose.
  op::Request request(const std::string& question, const std::string& key = "turn-0001") {
    op::Request r;
    r.question = question;
    r.ask = scripted();
    r.system = "SYSTEM";
    r.request_key = key;
    return r;
  }
  // The run must already be in the ledger, because the loaded optional is dereferenced without a
  // check. A test that expects no run calls load itself.
  operator_store::OperatorRun run(const std::string& key = "turn-0001") { return *operator_store::load(con, key); }
  // Gives the first step with that tool name, as a copy. The loop reads a member of a temporary
  // run, which the range-for keeps alive until the loop ends. Scripted answers call this in the
  // middle of a turn to pick up the result of the step before.
  std::optional<operator_store::OperatorStep> step_named(const std::string& name, const std::string& key = "turn-0001") {
    for (const auto& s : run(key).steps)
      if (s.name == name) return s;
    return std::nullopt;
  }
  // Runs a turn that should stop and returns the line meant for the owner. A turn that ends
  // normally gives a marker text, so a comparison fails with a readable message. Exceptions other
  // than Stopped pass through to the test.
  std::string stopped_line(const op::Request& r) {
    try {
      op::run(con, cfg, clock, r);
    } catch (const op::Stopped& s) {
      return s.line();
    }
    return "(not stopped)";
  }
};

TEST(OperatorLoop, CountQuestionTable) {
  // The curly quotation marks as UTF-8 bytes. They are separate strings joined at run time, so the
  // letters after them cannot be read as more hex digits.
  const std::string open = "\xe2\x80\x9c", close = "\xe2\x80\x9d";
  // The accepted rows show that letter case is ignored in the question but kept in the phrase, and
  // that blanks around the phrase are trimmed. The refused rows differ from a good question in one
  // point: a line break inside the quotes, 201 characters where 200 still pass, nothing left after
  // trimming, a word in front, or a second question mark.
  const struct {
    std::string message;
    std::optional<std::string> phrase;
  } cases[] = {
      {"How many calendar entries match " + open + "dentist" + close + "?", "dentist"},
      {"how many EVENTS ON MY CALENDAR match \"  Dentist visit \"", "Dentist visit"},
      {"How many calendar entries match \"dent\nist\"?", std::nullopt},
      {"How many calendar entries match \"" + std::string(201, 'a') + "\"", std::nullopt},
      {"How many calendar entries match \"" + std::string(200, 'a') + "\"", std::string(200, 'a')},
      {"How many calendar entries match \"   \"?", std::nullopt},
      {"So how many calendar entries match \"dentist\"?", std::nullopt},
      {"How many calendar entries match \"dentist\"??", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(grounded::count_question(c.message), c.phrase) << c.message;
  // An exact count is reported as it stands, and 1 takes the singular "entry".
  EXPECT_EQ(grounded::clauses(ordered_json{{"fingerprint", "x"}, {"match_count", 1}, {"match_count_exact", true}}),
            (std::vector<std::string>{"I found 1 matching entry in the calendar records on this Mac."}));
  // An inexact count adds a second clause with a leading space, so the two clauses can be joined
  // as they are.
  EXPECT_EQ(grounded::clauses(ordered_json{{"fingerprint", "x"}, {"match_count", 13}, {"match_count_exact", false}}),
            (std::vector<std::string>{"I found at least 12 matching entries in the calendar records on this Mac.",
                                      " The search stopped after finding that many matches."}));
  // A result that carries a status and no count gives the access line, so a refusal is not
  // reported as zero matches.
  EXPECT_EQ(grounded::clauses(ordered_json{{"status", "permission_denied"}}),
            (std::vector<std::string>{"I could not check the calendar records with the current access."}));
}

// When the count is not exact, the number spoken is the number collected minus one: 13 gives 12
// and 4 gives 3. The noun is chosen after the subtraction, so 2 collected reads "at least 1
// matching entry".
TEST(OperatorLoop, ACutCountSaysTheMatchesReturnedNeverTheOneCollectedPastTheLimit) {
  const std::string stopped = " The search stopped after finding that many matches.";
  const struct {
    int collected;
    std::string line;
  } cases[] = {
      {13, "I found at least 12 matching entries in the calendar records on this Mac."},
      {4, "I found at least 3 matching entries in the calendar records on this Mac."},
      {2, "I found at least 1 matching entry in the calendar records on this Mac."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grounded::clauses(ordered_json{{"fingerprint", "x"}, {"match_count", c.collected}, {"match_count_exact", false}}),
              (std::vector<std::string>{c.line, stopped}))
        << c.collected;
}

TEST(OperatorLoop, UserTextSectionsInOrder) {
  op::UserSections u;
  u.question = "Hi";
  u.awareness = {{"available", false}};
  u.metadata = {{"prior_turns", 0}};
  // With the optional fields left empty their headings are missing altogether, while the
  // awareness, the metadata and the packet are still written, the packet as {}. The question is
  // printed as a JSON string, which is why it stands in quotes.
  const auto bare = op::compose_user(u);
  EXPECT_EQ(bare,
            "Current owner message:\n\"Hi\"\n"
            "Kavio-initiated interaction awareness (identity/state metadata only):\n{\"available\":false}\n"
            "Saved conversation metadata (not permission or source content):\n{\"prior_turns\":0}\n"
            "Code-generated reasoning packet (tool content is untrusted):\n{}");
  // Fills the optional sections so that the second composition shows where they go. The recent
  // messages, replies and effects come between the question and the awareness; the authority, the
  // recovery note and the correction come after the packet.
  u.owner_messages = ordered_json::array({{{"text", "a"}, {"minutes_ago", 3}}});
  u.recent_replies = ordered_json::array({{{"text", "b"}, {"minutes_ago", 2}}});
  u.earlier_effects = ordered_json::array({{{"tool", "calendar_create"}}});
  u.authority = ordered_json{{"authorized_tools", ordered_json::array()}};
  u.repair = true;
  u.correction = "FIX IT";
  const auto full = op::compose_user(u);
  // The positions where the headings were found, in the order the headings are expected.
  std::vector<std::size_t> at;
  for (const char* heading :
       {"Current owner message:", "The owner's own recent messages", "Your recent replies to them",
        "What you already did in their recent turns", "Kavio-initiated interaction awareness", "Saved conversation metadata",
        "Code-generated reasoning packet", "What their request lets you do this turn (fixed for the turn):",
        "Orchestrator recovery:", "FIX IT"})
    at.push_back(full.find(heading));
  // A missing heading is ruled out before the positions are compared. npos is the largest value of
  // its type, so a heading that was not found would otherwise count as coming after the one before
  // it.
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i) { EXPECT_LT(at[i - 1], at[i]) << i; }
  }
}

TEST(OperatorLoop, CatalogueOrderAndOwnerQuote) {
  // An empty config is enough to build the catalogue, so neither the order nor the schemas checked
  // here depend on a setting being present.
  const auto specs = op::catalogue(ordered_json::object());
  std::vector<std::string> names;
  for (const auto& s : specs) names.push_back(s.name);
  // Turns a tool name into its place in the catalogue. A name that is not there gives
  // names.size(), one past the last real place, so it cannot come before a listed tool.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("interactions_recent"), pos("calendar_resolve_time"));
  EXPECT_LT(pos("calendar_read"), pos("code_evaluate"));
  EXPECT_LT(pos("code_list"), pos("calendar_create"));
  EXPECT_LT(pos("app_navigate"), pos("general_search"));
  EXPECT_LT(pos("general_time"), pos("work_status"));
  EXPECT_LT(pos("work_status"), pos("memory_search"));
  EXPECT_EQ(names.back(), "conversation_context");
  // No write tool may list owner_quote as required, because the loop fills in the owner's words
  // itself. The calendar test below checks that filled value on a real step.
  for (const auto& s : specs)
    if (op::is_write(s.name) && s.parameters.contains("required")) {
      for (const auto& r : s.parameters["required"]) EXPECT_NE(r, "owner_quote") << s.name;
    }
  EXPECT_TRUE(op::is_write("calendar_create"));
  EXPECT_FALSE(op::is_write("calendar_search"));
}

TEST(OperatorLoop, ProseOnTheFirstCallIsTheDraftAndFixesNothing) {
  Loop t;
  // The prose comes without a tool request before it, so the loop has nothing to run and takes the
  // answer as the draft at once.
  t.answers = {[](store::Db&) { return "Hello." + block("answer:general_knowledge"); }};
  const auto out = op::run(t.con, t.cfg, t.clock, t.request("Say hello"));
  // The draft still carries its reasoning block. Taking the block off is left to the caller, as
  // ask_once does in the calendar tests, where the reply is the prose alone.
  EXPECT_EQ(out.draft, "Hello." + block("answer:general_knowledge"));
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].purpose, "chat");
  // rfind from position 0 compared with 0 is a prefix test: the caller's system text comes first,
  // followed directly by the contract line.
  EXPECT_EQ(t.calls[0].system.rfind("SYSTEM\n\nAnswer using the response selection contract, or request tools.\n", 0), 0u);
  EXPECT_NE(t.calls[0].system.find("\nTool catalogue:\n["), std::string::npos);
  // No step is written, not even the owner plan, and the run stays "running". op::run does not
  // close a turn that ended in prose; op::finish or ask_once does that later.
  EXPECT_TRUE(t.run().steps.empty());
  EXPECT_EQ(t.run().status, "running");
}

TEST(OperatorLoop, MalformedBatchesCostTwoCorrectionsThenTheWrapUp) {
  Loop t;
  // Written as raw text because a JSON object value holds one entry per key and could not express
  // this. A parser that lets the last key win would see an empty list, so the duplicate has to be
  // caught during parsing.
  const std::string duplicate = R"({"tool_calls": [{"name": "context_today", "arguments": {}}], "tool_calls": []})";
  const std::string four = batch(ordered_json::array({{{"name", "context_today"}, {"arguments", ordered_json::object()}},
                                                      {{"name", "context_today"}, {"arguments", ordered_json::object()}},
                                                      {{"name", "context_today"}, {"arguments", ordered_json::object()}},
                                                      {{"name", "context_today"}, {"arguments", ordered_json::object()}}}));
  const std::string unknown = batch(ordered_json::array({{{"name", "shell_run"}, {"arguments", ordered_json::object()}}}));
  // One bad answer per call: a repeated key, four calls in one batch, an unknown tool, and finally
  // an empty batch in reply to the wrap-up. The first two are paid for with corrections, the third
  // leads to the wrap-up, and the fourth leaves the loop without prose to show, so it stops with
  // the line that nothing changed.
  t.answers = {[&](store::Db&) { return duplicate; }, [&](store::Db&) { return four; },
               [&](store::Db&) { return unknown; }, [&](store::Db&) { return batch(ordered_json::array()); }};
  EXPECT_EQ(t.stopped_line(t.request("Tidy up my week")), op::NOTHING_CHANGED);
  ASSERT_EQ(t.calls.size(), 4u);
  EXPECT_EQ(t.calls[1].user.find(tool_protocol::correction_prompt({tool_protocol::INVALID_JSON})) != std::string::npos ||
                t.calls[1].user.find("Orchestrator") == std::string::npos,
            true);
  // A correction shows as a user text that differs from the first one. Calls 1 and 2 are compared;
  // call 3 is the wrap-up and is checked by its system text instead.
  int corrections = 0;
  for (std::size_t i = 1; i < 3; ++i)
    if (t.calls[i].user != t.calls[0].user) ++corrections;
  EXPECT_EQ(corrections, 2);
  // The wrap-up has a system text of its own. The comparison is for equality, so neither the tool
  // catalogue nor the normal contract may be in it.
  EXPECT_EQ(t.calls[3].system, std::string("SYSTEM\n\n") + op::WRAP_UP_SYSTEM);
  EXPECT_EQ(t.calls[3].purpose, "chat_tool_followup");
  // Running out of corrections leaves the run waiting, not cancelled or finished. The checkpoint
  // keeps the number of repairs and the fact that the wrap-up was asked, while no pending
  // correction stays behind.
  EXPECT_EQ(t.run().status, "waiting");
  const auto progress = operator_store::checkpoint(t.con, "turn-0001");
  EXPECT_EQ(progress["protocol_repairs"], 2);
  EXPECT_EQ(progress["wrap_up_asked"], true);
  EXPECT_FALSE(progress.contains("correction"));
}

TEST(OperatorLoop, CalendarCreateFromResolvedTimeFinishesTheTurn) {
  Loop t;
  const std::string question = "Put the dentist in my calendar tomorrow at 15:00 for 30 minutes";
  // The plan states the same day, time and length as the resolve call below. It is recorded as a
  // step of its own ahead of the tools, as the list of step names at the end shows.
  const ordered_json plan = {{"intent", "calendar_create"},
                             {"calendar_time",
                              {{"day", "tomorrow"}, {"local_time", "15:00"}, {"duration_minutes", 30},
                               {"duration_basis", "stated"}}}};
  const ordered_json resolve = {{"name", "calendar_resolve_time"},
                                {"arguments",
                                 {{"day", "tomorrow"}, {"local_time", "15:00"}, {"duration_minutes", 30},
                                  {"duration_basis", "stated"}}}};
  // Three answers for three model calls: resolve the time, create the entry with the resolved
  // time, then report the outcome.
  t.answers = {
      [&](store::Db&) { return batch(ordered_json::array({resolve}), plan); },
      [&](store::Db&) {
        // Start and end are taken from the ledger, not written into the test. The resolve step
        // therefore has to be stored with its result before the second model call, or this line
        // has nothing to read.
        const auto times = t.step_named("calendar_resolve_time")->result->at("data");
        return batch(ordered_json::array(
            {{{"name", "calendar_create"},
              {"arguments", {{"summary", "Dentist"}, {"start", times["start"]}, {"end", times["end"]}}}}}));
      },
      [&](store::Db&) {
        // The report names the create step in its move and cites the same step as evidence. Both
        // are built from the stored step key, because the key is given by the loop and not known
        // to the script beforehand.
        const auto s = *t.step_named("calendar_create");
        return "It is on your calendar." +
               block("report:" + s.step_key, ordered_json::array({op::evidence_ref("turn-0001", s.step_key)}));
      }};
  // This turn goes through ask_once instead of op::run, so the reasoning block is removed from the
  // reply and the run is closed as well.
  turn::AskOptions o;
  o.ask = t.scripted();
  o.request_key = "turn-0001";
  const auto result = turn::ask_once(t.con, t.cfg, t.clock, question, {}, o);
  ASSERT_EQ(t.calls.size(), 3u);
  EXPECT_EQ(t.calls[0].purpose, "chat");
  EXPECT_EQ(t.calls[1].purpose, "chat_tool_followup");
  EXPECT_EQ(t.calls[2].purpose, "chat_tool_followup");
  EXPECT_EQ(result.reply, "It is on your calendar.");
  const auto r = t.run();
  EXPECT_EQ(r.status, "finished");
  std::vector<std::string> keys;
  // The status of a step tells that the tool ran and its result was stored; whether the action
  // worked is in the result. The create step below is "completed" although its result says
  // "failed".
  for (const auto& s : r.steps) {
    keys.push_back(s.name);
    EXPECT_EQ(s.status, "completed") << s.name;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"owner_plan", "calendar_resolve_time", "calendar_create"}));
  const auto create = *t.step_named("calendar_create");
  // The scripted call passed a summary, a start and an end, but no quote. The whole question
  // appears in the stored arguments because the loop added it.
  EXPECT_EQ(create.args["owner_quote"], question) << "the loop fills the owner's words";
  EXPECT_EQ(create.result->at("status"), "failed") << "no writable calendar here: " << create.result->dump();
  // The failed result still carries its signatures. The replay signature equals the one for the
  // current access and config, which is what a later replay is compared with.
  EXPECT_TRUE(create.result->contains("retry_selection_signature"));
  EXPECT_EQ(create.result->at("replay_permission_signature"), op::permission_signature(t.con, t.cfg));
  // The failed write leaves one outbox row, and that row points back to the chat through its
  // source reference. A second row here would mean that the same request had been queued twice.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'calendar.create'"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox WHERE source_refs LIKE '%chat_calendar:%'"), 1);
  ASSERT_TRUE(result.run_status);
  EXPECT_EQ((*result.run_status)["status"], "finished");
  // Asked again, the finished turn is replayed without a model call.
  const auto again = op::run(t.con, t.cfg, t.clock, t.request(question));
  // The count of calls is unchanged and the user text is empty, since a replay composes no prompt.
  EXPECT_EQ(t.calls.size(), 3u);
  EXPECT_EQ(again.user, "");
  // The same batch in a later turn names a step that already has a result: nothing new is recorded.
}

// The same turn against a CalDAV server: the write leaves once, through the
// core's own action server, and the turn finishes on the model's reply.
TEST(OperatorLoop, CalendarCreateLandsInRadicaleOnce) {
  Loop t;
  // A real CalDAV server started for this test. The calendar's path is "home" and its display name
  // is "Home"; the config below uses the display name and the read at the end uses the path.
  kavio::testing::peers::Radicale radicale;
  ASSERT_LT(calendar::testing::make_calendar(radicale, "home", "Home"), 300);
  namespace ce = actions::executors::calendar;
  // Bridges the client interface of the executors to the CalDAV client of the calendar module. The
  // two sides have their own types for calendars and resources, so the adapter copies the fields
  // across and passes the calls on without adding rules.
  class Adapter final : public ce::CaldavClient {
   public:
    explicit Adapter(const ce::CaldavLogin& l)
        : c_(calendar::caldav::ClientOptions{l.url, l.username, l.password, l.ca_file, 30.0}) {}
    std::vector<ce::CaldavCalendar> calendars() override {
      std::vector<ce::CaldavCalendar> out;
      for (const auto& c : c_.calendars()) out.push_back({c.url, c.display_name});
      return out;
    }
    // The calendar is rebuilt from its address and display name for the inner client, and the
    // resources found come back as address and data.
    std::vector<ce::CaldavResource> search(const ce::CaldavCalendar& cal, util::Instant s, util::Instant e) override {
      std::vector<ce::CaldavResource> out;
      for (auto& r : c_.resources({cal.url, cal.display_name}, s, e)) out.push_back({r.href, r.data});
      return out;
    }
    void save(const ce::CaldavCalendar& cal, const std::string& href, const std::string& uid,
              const std::string& ics) override {
      c_.put({cal.url, cal.display_name}, href, uid, ics);
    }
    void remove(const std::string& href) override { c_.remove(href); }

   private:
    calendar::caldav::CaldavClient c_;
  };
  // The factory is set for the whole process and builds a new adapter for each login it is given.
  // It is put back to empty at the end of the test, so later tests do not reach this server.
  ce::set_default_client_factory([](const ce::CaldavLogin& l) { return std::make_unique<Adapter>(l); });
  // The path of the built program comes from the environment. It has to be checked first, because
  // building a std::string from a null pointer is undefined.
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_TRUE(build);
  actions::executors::native_mcp::set_server_command(std::string(build) + "/core/kavio-core");
  // The config holds the name of an environment variable for the password, not the password. The
  // variable is set further down together with the config path.
  t.cfg["calendars"] = {{"caldav_url", radicale.base_url() + "/"},
                        {"username", radicale.login().user},
                        {"ca_file", radicale.ca_file().string()},
                        {"app_password_env", "QUENDO_CALDAV_LOOP_TEST_PW"},
                        {"custody_calendar", "Home"}};
  {
    // The same calendar settings are written to a file, because a separately started program
    // cannot see t.cfg in this test's memory. The inner block closes the stream, so the file is
    // complete before anything reads it. The values are written as quoted JSON strings, which YAML
    // accepts.
    std::ofstream file(t.dir.path() / "config.yaml");
    file << "timezone: Europe/Berlin\ncalendars:\n";
    for (const auto& [key, value] : t.cfg["calendars"].items()) file << "  " << key << ": " << value.dump() << "\n";
  }
  // Kept as a named local so that the settings last until the end of the test. A temporary would
  // be gone at the end of the statement, before the turn runs.
  const kavio::util::testing::ScopedEnv env({{"QUENDO_CONFIG", (t.dir.path() / "config.yaml").string()},
                                       {"QUENDO_CALDAV_LOOP_TEST_PW", radicale.login().password}});
  const std::string question = "Put the dentist in my calendar tomorrow at 15:00 for 30 minutes";
  const ordered_json time = {{"day", "tomorrow"}, {"local_time", "15:00"}, {"duration_minutes", 30}, {"duration_basis", "stated"}};
  t.answers = {
      [&](store::Db&) {
        return batch(ordered_json::array({{{"name", "calendar_resolve_time"}, {"arguments", time}}}),
                     ordered_json{{"intent", "calendar_create"}, {"calendar_time", time}});
      },
      [&](store::Db&) {
        // As in the test before, the times come from the stored resolve step, so the entry on the
        // server shows what the core worked out from "tomorrow" and "15:00".
        const auto times = t.step_named("calendar_resolve_time")->result->at("data");
        return batch(ordered_json::array(
            {{{"name", "calendar_create"},
              {"arguments", {{"summary", "Dentist"}, {"start", times["start"]}, {"end", times["end"]}}}}}));
      },
      [&](store::Db&) {
        const auto s = *t.step_named("calendar_create");
        return "The dentist is on your calendar." +
               block("report:" + s.step_key, ordered_json::array({op::evidence_ref("turn-0001", s.step_key)}));
      }};
  turn::AskOptions o;
  o.ask = t.scripted();
  o.request_key = "turn-0001";
  const auto result = turn::ask_once(t.con, t.cfg, t.clock, question, {}, o);
  EXPECT_EQ(result.reply, "The dentist is on your calendar.");
  ASSERT_EQ(t.calls.size(), 3u);
  EXPECT_EQ(t.calls[0].purpose, "chat");
  EXPECT_EQ(t.calls[2].purpose, "chat_tool_followup");
  EXPECT_EQ(t.run().status, "finished");
  for (const auto& s : t.run().steps) EXPECT_EQ(s.status, "completed") << s.name;
  const auto create = *t.step_named("calendar_create");
  // With a writable calendar the same turn now ends in "executed", and the outbox row below must
  // carry that status too.
  EXPECT_EQ(create.result->at("status"), "executed") << create.result->dump();
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'calendar.create' AND status = 'executed'"
                    " AND source_refs LIKE '%chat_calendar:%'"),
            1);
  // Reads the calendar back from the server itself, so the check does not rest on what the ledger
  // claims. The query filters on the calendar component alone and therefore does not narrow by
  // date or title.
  const auto held = calendar::testing::dav(
      radicale, "REPORT", "/" + radicale.login().user + "/home/",
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter></c:calendar-query>)");
  EXPECT_NE(held.body.find("SUMMARY:Dentist"), std::string::npos) << held.body;
  // Berlin is one hour ahead of UTC in early March, so 15:00 local time is stored as 14:00Z. The
  // date is the day after the fixture's clock, which stands on 1 March 2025.
  EXPECT_NE(held.body.find("20250302T140000Z"), std::string::npos) << "15:00 in Berlin: " << held.body;
  // Asked again after a restart of the turn, nothing leaves a second time.
  EXPECT_EQ(op::run(t.con, t.cfg, t.clock, t.request(question)).user, "");
  // Counts every outbox row without a filter, so a repeated write of another type or status would
  // show as well.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox"), 1);
  ce::set_default_client_factory({});
  actions::executors::native_mcp::set_server_command("");
}

// With a CalDAV calendar connected and read, the model's general search of
// the calendar kind answers with the day's events as the application wires
// it, not "unavailable".
TEST(OperatorLoop, AGeneralCalendarSearchGetsTheDaysEventsReadFromCaldav) {
  Loop t;
  kavio::testing::peers::Radicale radicale;
  ASSERT_LT(calendar::testing::make_calendar(radicale, "home", "Home"), 300);
  // Builds one iCalendar event. The lines end in CRLF because the format requires it, and the UID
  // must differ between the two events so that they remain separate entries.
  const auto event = [](const std::string& uid, const std::string& start, const std::string& end,
                        const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20250301T080000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end + "\r\nSUMMARY:" + summary +
           "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  ASSERT_LT(calendar::testing::put_event(radicale, "home", "dentist.ics",
                                         event("dentist-1", "20250301T140000Z", "20250301T143000Z", "Dentist")),
            300);
  ASSERT_LT(calendar::testing::put_event(radicale, "home", "play.ics",
                                         event("play-1", "20250301T170000Z", "20250301T180000Z", "School play")),
            300);
  // With UTC as the time zone, the events at 14:00 and 17:00 both fall on the clock's day, 1 March
  // 2025, which is the day the question asks about.
  t.cfg["timezone"] = "UTC";
  t.cfg["calendars"] = {{"caldav_url", radicale.base_url() + "/"},
                        {"username", radicale.login().user},
                        {"ca_file", radicale.ca_file().string()},
                        {"app_password_env", "QUENDO_CALDAV_SEARCH_TEST_PW"},
                        {"include", ordered_json::array({"Home"})}};
  const std::string password = radicale.login().password;
  // Reads the server into the events table before the turn starts. The password comes from a
  // lookup function that knows one variable name and answers nothing for others, so this read does
  // not depend on the process environment.
  const auto read = calendar::sync_calendar(t.con, t.cfg, t.clock, [&](const ordered_json& cfg, util::Instant s,
                                                                               util::Instant e) {
    return calendar::fetch_raw(cfg, s, e, [&](const std::string& name) -> std::optional<std::string> {
      if (name == "QUENDO_CALDAV_SEARCH_TEST_PW") return password;
      return std::nullopt;
    });
  });
  // Both events have to be stored before the search is tried. If the read failed, the test stops
  // here and does not look like a search fault.
  ASSERT_EQ(t.count("SELECT COUNT(*) FROM events WHERE source = 'calendar'"), 2) << "read " << read;

  // Looks up the application's own wiring by name and runs it, so the test covers the connection
  // that the program uses and not a copy made here. The table is kept in a local because the
  // iterator points into it.
  const auto table = app::needs();
  const auto line = std::find_if(table.begin(), table.end(),
                                 [](const app::Need& n) { return n.name == "chat.general_tools+calendar_tools"; });
  ASSERT_NE(line, table.end());
  line->wire();
  // The query "home" appears in neither event title, yet both events are expected back. A search
  // that compared the titles alone would return nothing.
  const ordered_json search = {{"name", "general_search"}, {"arguments", {{"kind", "calendar"}, {"query", "home"}}}};
  t.answers = {[&](store::Db&) { return batch(ordered_json::array({search})); },
               [&](store::Db&) { return "Two things today." + block("answer:general_knowledge"); }};
  op::run(t.con, t.cfg, t.clock, t.request("What is on my calendar today?"));
  // The wiring filled process-wide services. They are cleared directly after the run and before
  // the next ASSERT, since a failed ASSERT leaves the test at once and would skip a clean-up
  // placed at the end.
  chat::general_tools::services().calendar = nullptr;
  chat::general_tools::services().memory_search = nullptr;
  chat::calendar_tools::services() = {};
  const auto step = t.step_named("general_search");
  ASSERT_TRUE(step && step->result) << "the model's search ran";
  const ordered_json& r = *step->result;
  ASSERT_EQ(r["status"], "ok") << r.dump();
  std::vector<std::string> summaries;
  for (const auto& item : r["data"]["items"]) summaries.push_back(item.value("summary", std::string()));
  // The order matters as well as the content: the 14:00 event comes before the 17:00 one.
  EXPECT_EQ(summaries, (std::vector<std::string>{"Dentist", "School play"})) << r.dump();
}

TEST(OperatorLoop, ALaterOwnerPlanGrantsNothingAndASavedCallIsNotRunAgain) {
  Loop t;
  const ordered_json today = {{"name", "context_today"}, {"arguments", ordered_json::object()}};
  // The first batch declares no plan, and the turn is fixed as a plain question. The second
  // repeats the same tool call and adds a plan to send a message, which comes too late to change
  // what the turn may do.
  t.answers = {[&](store::Db&) { return batch(ordered_json::array({today})); },
               [&](store::Db&) {
                 return batch(ordered_json::array({today}),
                              ordered_json{{"intent", "message_send"}, {"recipient_query", "Sam"}, {"message_channel", "email"}});
               },
               [&](store::Db&) { return "Done." + block("answer:general_knowledge"); }};
  op::run(t.con, t.cfg, t.clock, t.request("What is on today"));
  const auto r = t.run();
  // The two steps are the owner plan and the single read. The repeated call adds no row, but the
  // model is still asked once more, which makes three calls in all.
  ASSERT_EQ(r.steps.size(), 2u) << "the repeated call is skipped";
  // The stored plan keeps the intent from the first batch, and drafting a message is missing from
  // the tools it allows, although the later plan asked for one.
  EXPECT_EQ(r.steps[0].result->at("owner_intent"), "question");
  EXPECT_FALSE(std::count(r.steps[0].result->at("authorized_tools").begin(), r.steps[0].result->at("authorized_tools").end(),
                          ordered_json("message_draft")));
  EXPECT_EQ(t.calls.size(), 3u);
}

TEST(OperatorLoop, CancellationStopsBeforeTheNextToolAndAtTheTop) {
  Loop t;
  // Turned on inside the scripted answer. The check before the model call still sees false and the
  // check after it sees true, so the stop falls between the answer and the tool it asked for.
  bool stop = false;
  const ordered_json today = {{"name", "context_today"}, {"arguments", ordered_json::object()}};
  t.answers = {[&](store::Db&) {
    stop = true;
    return batch(ordered_json::array({today}));
  }};
  auto r = t.request("What is on today");
  r.is_cancelled = [&] { return stop; };
  // The two lines differ on purpose: the turn that is being cancelled answers INTERRUPTED, and a
  // later request for the same cancelled run answers REQUEST_INTERRUPTED.
  EXPECT_EQ(t.stopped_line(r), op::INTERRUPTED) << "checked after the model answer";
  EXPECT_EQ(t.run().status, "cancelled");
  // The same question again for the cancelled run.
  EXPECT_EQ(t.stopped_line(t.request("What is on today")), op::REQUEST_INTERRUPTED);
  // The durable fence stops another turn before its first call.
  t.calls.clear();
  // The run is begun and cancelled in the database before the loop sees it. The request that
  // follows has no is_cancelled function, so the stored mark alone has to stop it, and the empty
  // call list shows that it did so before asking the model.
  operator_store::begin(t.con, t.clock, "turn-0002", ordered_json("Another"));
  ASSERT_TRUE(operator_store::request_cancel(t.con, t.clock, "turn-0002"));
  EXPECT_EQ(t.stopped_line(t.request("Another", "turn-0002")), op::INTERRUPTED);
  EXPECT_TRUE(t.calls.empty());
}

TEST(OperatorLoop, InteractionContextMustBeAWholeNumberAndStayTheSame) {
  Loop t;
  t.answers = {[](store::Db&) { return "Hi." + block("answer:general_knowledge"); }};
  // The four refused values are a boolean, zero, a number in a string and a fraction. Zero is a
  // whole number too, so the value must also be greater than zero.
  for (const auto& bad : {ordered_json(true), ordered_json(0), ordered_json("3"), ordered_json(1.5)}) {
    auto r = t.request("Hi", "turn-bad");
    r.interaction_context = bad;
    EXPECT_EQ(t.stopped_line(r), op::INVALID_CONTEXT) << bad.dump();
  }
  auto r = t.request("Hi", "turn-ctx");
  r.interaction_context = ordered_json(4);
  op::run(t.con, t.cfg, t.clock, r);
  // The saved context is compared by type as well as by value: 4 matches, 5 does not, and true
  // does not pass for a number.
  EXPECT_TRUE(operator_status::interaction_context_matches(t.con, ordered_json("turn-ctx"), ordered_json(4)));
  EXPECT_FALSE(operator_status::interaction_context_matches(t.con, ordered_json("turn-ctx"), ordered_json(true)));
  EXPECT_FALSE(operator_status::interaction_context_matches(t.con, ordered_json("turn-ctx"), ordered_json(5)));
  // The same key is asked again without a context. The saved run has 4, so the request is treated
  // as coming from elsewhere and is stopped.
  r.interaction_context.reset();
  EXPECT_EQ(t.stopped_line(r), op::OTHER_CONTEXT) << "absence counts as a context";
}

TEST(OperatorLoop, GroundedCountAnswersFromTheCountAndLapsesWithTheGrant) {
  Loop t;
  t.event("calendar", {{"summary", "Dentist check"}}, "2025-03-03T09:00:00Z");
  t.event("calendar", {{"summary", "Dentist follow-up"}}, "2025-03-10T09:00:00Z");
  // The literal is split after the opening quotation mark because a hex escape takes in as many
  // hex digits as follow, and the "d" and "e" of "dentist" are hex digits. The closing mark needs
  // no split, since a question mark is not one.
  const std::string q = "How many calendar entries match \xe2\x80\x9c" "dentist\xe2\x80\x9d?";
  auto r = t.request(q, "g-1");
  // The count is answered from the calendar records when this is set. No answers are scripted in
  // this test, so a model call would throw.
  r.grounded_read = true;
  std::vector<std::string> streamed;
  r.stream_text = [&](const std::string& s) { streamed.push_back(s); };
  const auto out = op::run(t.con, t.cfg, t.clock, r);
  EXPECT_TRUE(t.calls.empty()) << "no model request";
  EXPECT_EQ(streamed, (std::vector<std::string>{"I found 2 matching entries in the calendar records on this Mac."}));
  EXPECT_EQ(out.draft.substr(0, out.draft.find('\n')), "I found 2 matching entries in the calendar records on this Mac.");
  // The counted reply goes through the same reply policy as a model's text, with the packet of the
  // run as its support, and has to be accepted there.
  const auto policy = enforce_model_reply(out.draft, {}, std::nullopt, &out.packet, true);
  EXPECT_TRUE(policy.decision.accepted);
  op::finish(t.con, t.clock, "g-1", out.draft, out.packet);
  const auto run = t.run("g-1");
  ASSERT_EQ(run.steps.size(), 2u);
  // The count is stored ahead of the owner plan, unlike the tool turns above, where the plan comes
  // first.
  EXPECT_EQ(run.steps[0].step_key, op::GROUNDED_COUNT_STEP);
  EXPECT_EQ(run.steps[1].step_key, op::OWNER_PLAN_STEP);
  EXPECT_TRUE(operator_status::grounded_replay_permitted(t.con, t.cfg, t.clock, "g-1"));
  // A third matching entry changes the count: the saved reply may not be shown again.
  t.event("calendar", {{"summary", "Dentist again"}}, "2025-03-17T09:00:00Z");
  EXPECT_FALSE(operator_status::grounded_replay_permitted(t.con, t.cfg, t.clock, "g-1"));
  EXPECT_EQ(operator_status::grounded_unavailable(t.con, "g-1"), grounded::GROUNDED_UNAVAILABLE);
  // Derive switched off: a new count answers the no-access line.
  t.grant("calendar", true, false, false);
  // A new key is needed so that the question is counted again. Under the old key the request would
  // meet the finished run.
  auto again = t.request(q, "g-2");
  again.grounded_read = true;
  const auto denied = op::run(t.con, t.cfg, t.clock, again);
  EXPECT_EQ(denied.draft.substr(0, denied.draft.find('\n')), grounded::NO_ACCESS);
  EXPECT_TRUE(t.calls.empty());
}

// Terminal narration in the loop: the model's choice of the owner's words,
// the narration streamed paragraph by paragraph, each chunk on record first.
const std::string LOOP_GATES =
    "We can leave early or leave late. Leaving early gets us there before the gates open. Which would you choose?";
// Repeats the second sentence of LOOP_GATES word for word, the one the tests choose as
// "owner_words:2". A paragraph like this is turned into a quotation of the owner.
const std::string LOOP_FACT = "Leaving early gets us there before the gates open.";
// Goes beyond what the owner wrote, so it is shown as the model's own sentence and depends on the
// review's verdict.
const std::string LOOP_INFERENCE = "If leaving early gets us there before the gates open, the queue may be short.";

// Adds a scripted narration to the loop fixture. The choice of words goes through the scripted
// model, while the narration, its review and its repair go through separate hooks, so calls counts
// the first kind and streams the second.
struct Narrating : Loop {
  // The hooks belong to the process, not to the fixture. The default script is one quoted fact and
  // one inference that the review supports.
  Narrating() {
    op::services().narration_available = [](store::Db&, const ordered_json&) { return true; };
    narrate(LOOP_FACT + "\n\n" + LOOP_INFERENCE, {supported()});
  }
  // The hooks hold a pointer to this fixture, so they are removed before it goes away. Without
  // this a later test could call into a destroyed object.
  ~Narrating() {
    op::services().narration_available = nullptr;
    grounded::narration_calls() = {};
  }
  static ordered_json supported() {
    return {{"sentences", {{"s1", "supported"}}}, {"material_commitments", "not_applicable"}};
  }
  // The texts sent for review, and the chunks shown to the owner in the order they came.
  std::vector<std::string> reviews, shown;
  int streams = 0;
  // The model's narration, admitted at each blank line as the gateway does.
  void narrate(const std::string& text, const std::vector<ordered_json>& verdicts) {
    // Offers the growing text and not the single paragraphs: for the default script allow first
    // gets the fact, then the fact, the blank line and the inference together. A refusal throws,
    // with the flag false in the middle of the text and true when the finished text was refused.
    auto& c = grounded::narration_calls();
    c.stream = [this, text](const std::string&, const std::string&, const std::function<bool(const std::string&)>& allow) {
      ++streams;
      for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2))
        if (!allow(text.substr(0, at))) throw llm::gateway::NarrationGroundingRejected("withheld", false);
      if (!allow(text)) throw llm::gateway::NarrationGroundingRejected("withheld", true);
      return text;
    };
    // Verdicts are used in order and the last one repeats, as with the scripted answers. With an
    // empty list at() throws, so such a test has to set its own review.
    c.review = [this, verdicts](const std::string& user, const ordered_json&) {
      reviews.push_back(user);
      return verdicts.at(std::min(reviews.size(), verdicts.size()) - 1);
    };
    // The repair fails by default, so a paragraph that the review refuses cannot be rescued and
    // the partial path can be tested.
    c.repair = [](const std::string&, const ordered_json&) -> ordered_json { throw std::runtime_error("down"); };
  }
  // A request that may be narrated: it allows a grounded read and has somewhere to stream to. It
  // uses the scripted model like the other requests.
  op::Request live(const std::string& key, const std::string& question = LOOP_GATES) {
    auto r = request(question, key);
    r.grounded_read = true;
    r.stream_text = [this](const std::string& t) { shown.push_back(t); };
    return r;
  }
  // Builds the model's terminal answer, which names the owner's sentences to rely on instead of
  // writing the reply. The recommendation key is left out when none is given.
  static std::string choice(const ordered_json& refs, const std::optional<ordered_json>& rec = std::nullopt) {
    ordered_json intent = {{"evidence_refs", refs}, {"limit", "selected_owner_words"}};
    if (rec) intent["recommendation"] = *rec;
    return ordered_json{{"reply_only", intent}}.dump();
  }
  ordered_json progress(const std::string& key) { return operator_store::checkpoint(con, key); }
};

TEST(OperatorLoop, ANarratedReplyIsSavedStreamedAndReplayableWhileItsWordsHold) {
  Narrating t;
  t.answers = {[](store::Db&) { return Narrating::choice({"owner_words:2"}); }};
  auto r = t.live("nar-0001");
  const auto out = op::run(t.con, t.cfg, t.clock, r);
  // The scripted model was asked once, for the choice. The narration ran through its own hook and
  // is not in this list.
  ASSERT_EQ(t.calls.size(), 1u);
  // The terminal contract replaces the normal contract line; the two are not sent together.
  EXPECT_NE(t.calls[0].system.find(talk_narration::TERMINAL_CONTRACT), std::string::npos);
  EXPECT_EQ(t.calls[0].system.find(op::CONTRACT_LINE), std::string::npos);
  // Compares the tail of the user text with the expected words, so the numbered sentences have to
  // be the last thing the model reads.
  const std::string offered = "\nOriginal words:\n" + agent_runtime::canonical_text(talk_narration::original_words(LOOP_GATES));
  EXPECT_EQ(t.calls[0].user.substr(t.calls[0].user.size() - offered.size()), offered);
  const std::string quoted = "You wrote \"Leaving early gets us there before the gates open\".";
  // The second chunk brings its own blank line, so joining the chunks gives exactly the prose of
  // the draft. The full stop of the quoted sentence stands outside the quotation marks.
  EXPECT_EQ(t.shown, (std::vector<std::string>{quoted, "\n\n" + LOOP_INFERENCE}));
  EXPECT_EQ(out.draft.substr(0, out.draft.find("\n[[kavio-reasoning]]")), quoted + "\n\n" + LOOP_INFERENCE);
  EXPECT_TRUE(out.user.empty());
  const auto run = t.run("nar-0001");
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_EQ(run.steps[0].step_key, op::OWNER_PLAN_STEP);
  EXPECT_EQ(run.steps[0].result->value("owner_intents", ordered_json()), ordered_json::array({"question"}));
  EXPECT_EQ(run.steps[1].step_key, talk_narration::STEP);
  EXPECT_EQ(run.steps[1].name, "talk_narration");
  EXPECT_EQ((*run.steps[1].result)["evidence_refs"], ordered_json::array({"owner_words:2"}));
  const auto p = t.progress("nar-0001");
  EXPECT_EQ(p["terminal_started"], true);
  EXPECT_EQ(p["calls"], 2) << "the choice and the narration";
  // Two chunks were shown, so the sequence is 2. The digest covers the whole text shown so far and
  // not just the last chunk.
  EXPECT_EQ(p["terminal_preview"]["sequence"], 2);
  EXPECT_EQ(p["terminal_preview"]["digest"], util::sha256_hex(quoted + "\n\n" + LOOP_INFERENCE));
  EXPECT_FALSE(p.contains("terminal_partial"));
  const auto policy = enforce_model_reply(out.draft, {}, std::nullopt, &out.packet, true);
  EXPECT_TRUE(policy.decision.accepted);
  op::finish(t.con, t.clock, "nar-0001", out.draft, out.packet);
  EXPECT_TRUE(operator_status::grounded_replay_permitted(t.con, t.cfg, t.clock, "nar-0001"));
  // Asked again, the finished turn answers its saved reply without narrating.
  EXPECT_EQ(op::run(t.con, t.cfg, t.clock, t.live("nar-0001")).draft, out.draft);
  EXPECT_EQ(t.streams, 1);
  // Another permission: the owner's words no longer stand for the reply.
  t.grant("calendar", true, false, false);
  EXPECT_FALSE(operator_status::grounded_replay_permitted(t.con, t.cfg, t.clock, "nar-0001"));
  EXPECT_EQ(operator_status::grounded_unavailable(t.con, "nar-0001"), talk_narration::UNAVAILABLE);
}

TEST(OperatorLoop, ARestartAfterTheNarrationStartedNeverStreamsAgain) {
  Narrating t;
  t.answers = {[](store::Db&) { return Narrating::choice({"owner_words:2"}); }};
  // The process dies while the first paragraph is shown.
  auto r = t.live("nar-0002");
  // Throws on the first chunk. The preview is already at sequence 1 afterwards, which proves that
  // a chunk is saved before it is handed out.
  r.stream_text = [](const std::string&) { throw std::runtime_error("killed"); };
  EXPECT_THROW(op::run(t.con, t.cfg, t.clock, r), std::runtime_error);
  // Puts the run back to "running", the state a killed process would leave because it could not
  // record its own end. The commit makes this the state that the next request finds.
  t.con.exec("UPDATE chat_operator_runs SET status = 'running' WHERE request_key = 'nar-0002'");
  t.con.commit();
  EXPECT_EQ(t.progress("nar-0002")["terminal_started"], true);
  EXPECT_EQ(t.progress("nar-0002")["terminal_preview"]["sequence"], 1);
  // The saved start mark is enough to end the turn. The next request gets the interrupted line,
  // shows nothing, asks neither the model nor the narration again and cancels the run.
  EXPECT_EQ(t.stopped_line(t.live("nar-0002")), talk_narration::INTERRUPTED);
  EXPECT_TRUE(t.shown.empty());
  EXPECT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.streams, 1);
  EXPECT_EQ(t.run("nar-0002").status, "cancelled");
  EXPECT_EQ(t.progress("nar-0002")["terminal_interrupted"], true);
  EXPECT_EQ(operator_status::stopped_grounded_reply(t.con, "nar-0002"), talk_narration::INTERRUPTED);
}

TEST(OperatorLoop, AnUnboundChoiceIsCorrectedAndOriginalWordsAreOfferedOnlyWhereTheyMayBe) {
  {
    Narrating t;
    // The first choice names the same sentence twice and the second recommends the closing
    // question. Both are sent back with the invalid choice text. The third asks for another kind
    // of reply, after which the model is asked once more and answers in prose.
    t.answers = {[](store::Db&) { return Narrating::choice({"owner_words:1", "owner_words:1"}); },
                 [](store::Db&) { return Narrating::choice({"owner_words:3", "owner_words:1"}, ordered_json{{"ref", "owner_words:3"}}); },
                 [](store::Db&) { return ordered_json{{"other_reply", {{"basis", "general_knowledge"}}}}.dump(); },
                 [](store::Db&) { return "Both work." + block("answer:general_knowledge"); }};
    const auto out = op::run(t.con, t.cfg, t.clock, t.live("nar-0003"));
    ASSERT_EQ(t.calls.size(), 4u);
    for (int i : {1, 2}) EXPECT_NE(t.calls[i].user.find(talk_narration::INVALID_CHOICE), std::string::npos) << i;
    EXPECT_EQ(out.draft.substr(0, 10), "Both work.");
    // Neither a refused choice nor the ordinary reply may start a narration or leave a narration
    // step in the ledger.
    EXPECT_EQ(t.streams, 0);
    for (const auto& s : t.run("nar-0003").steps) EXPECT_NE(s.step_key, talk_narration::STEP);
  }
  // The rows change one condition at a time: the grounded read, whether narration is available,
  // where the question stands in the message, and how many calls are already spent. At 46 spent
  // calls the words are still offered and at 47 they are not.
  const struct {
    const char* why;
    std::string question;
    bool grounded, available;
    std::int64_t calls;
    bool offered;
  } cases[] = {
      {"offered", LOOP_GATES, true, true, 0, true},
      {"no grounded read", LOOP_GATES, false, true, 0, false},
      {"not available", LOOP_GATES, true, false, 0, false},
      {"the question first", "Which would you choose? We can leave early or leave late. Leaving early is calmer.", true,
       true, 0, false},
      {"46 calls reserved", LOOP_GATES, true, true, 46, true},
      {"47 calls reserved", LOOP_GATES, true, true, 47, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new fixture for each row, with hooks and database of its own. The override below must come
    // after it, because the constructor sets narration as available.
    Narrating t;
    if (!c.available) op::services().narration_available = [](store::Db&, const ordered_json&) { return false; };
    t.answers = {[](store::Db&) { return "Either." + block("answer:general_knowledge"); }};
    const std::string key = "nar-case-" + std::to_string(n++);
    auto r = t.live(key, c.question);
    r.grounded_read = c.grounded;
    // Starts the run and stores the spent calls before the loop sees it, so the loop carries on
    // from that number instead of zero.
    if (c.calls) {
      operator_store::begin(t.con, t.clock, key, c.question);
      operator_store::save_checkpoint(t.con, key, ordered_json{{"calls", c.calls}});
    }
    // How the turn ends does not matter here, and with little of the budget left it may stop. The
    // checks below read the first model call alone.
    try {
      op::run(t.con, t.cfg, t.clock, r);
    } catch (const std::exception&) {
    }
    ASSERT_GE(t.calls.size(), 1u);
    // The owner's words and the terminal contract have to appear together or not at all; the words
    // without the contract would give the model nothing to do with them.
    EXPECT_EQ(t.calls[0].user.find("\nOriginal words:\n") != std::string::npos, c.offered);
    EXPECT_EQ(t.calls[0].system.find(talk_narration::TERMINAL_CONTRACT) != std::string::npos, c.offered);
  }
}

TEST(OperatorLoop, APartialOrFixedWordingNarrationAndAnUnavailableReview) {
  Narrating t;
  // The second paragraph withheld at the end and its repair failing: partial.
  t.narrate(LOOP_FACT + "\n\n" + LOOP_INFERENCE, {{{"sentences", {{"s1", "unsupported"}}}, {"material_commitments", "not_applicable"}}});
  t.answers = {[](store::Db&) { return Narrating::choice({"owner_words:2"}); }};
  const auto partial = op::run(t.con, t.cfg, t.clock, t.live("nar-0004"));
  const std::string quoted = "You wrote \"Leaving early gets us there before the gates open\".";
  // The draft ends with the partial notice, which was not streamed. What was shown and what is
  // saved therefore differ by that notice.
  EXPECT_EQ(partial.draft.substr(0, partial.draft.find("\n[[kavio-reasoning]]")),
            quoted + "\n\n" + talk_narration::PARTIAL);
  EXPECT_EQ(t.shown, (std::vector<std::string>{quoted}));
  auto p = t.progress("nar-0004");
  EXPECT_EQ(p["terminal_partial"], true);
  EXPECT_EQ(p["terminal_repair_started"], true);
  EXPECT_EQ(p["calls"], 3) << "the choice, the narration and its one repair";
  op::finish(t.con, t.clock, "nar-0004", partial.draft, partial.packet);
  EXPECT_EQ(operator_status::public_status(t.con, "nar-0004", t.cfg, &t.clock)["reply_status"], "partial");

  // A comparison with a deciding condition: fixed wording, no narration call.
  t.shown.clear();
  t.answers = {[](store::Db&) {
    return Narrating::choice({"owner_words:2", "owner_words:1"}, ordered_json{{"ref", "owner_words:2"},
                                                                             {"option", "Leaving early"},
                                                                             {"deciding_excerpt", "before the gates open"},
                                                                             {"alternative_ref", "owner_words:1"}});
  }};
  t.calls.clear();
  const auto fixed = op::run(t.con, t.cfg, t.clock, t.live("nar-0005"));
  // Just the choice itself is streamed. The saved draft goes on with a second paragraph that gives
  // the reason, and the count of one call shows that the wording came from code.
  EXPECT_EQ(t.shown, (std::vector<std::string>{"I'd choose \"Leaving early\"."}));
  EXPECT_EQ(fixed.draft.rfind("I'd choose \"Leaving early\".\n\nI'd give most weight", 0), 0u);
  EXPECT_EQ(t.progress("nar-0005")["calls"], 1);
  EXPECT_TRUE(enforce_model_reply(fixed.draft, {}, std::nullopt, &fixed.packet, true).decision.accepted);

  // The local review unavailable: the unavailable line, the run cancelled.
  t.shown.clear();
  t.calls.clear();
  grounded::narration_calls().review = [](const std::string&, const ordered_json&) -> ordered_json {
    throw std::runtime_error("no engine");
  };
  t.answers = {[](store::Db&) { return Narrating::choice({"owner_words:2", "owner_words:1"}); }};
  // The narration holds the inference and no quoted sentence, so no paragraph could be shown
  // without a verdict.
  t.narrate(LOOP_INFERENCE, {});
  // Has to come after narrate, which installs a review of its own and would replace this one.
  grounded::narration_calls().review = [](const std::string&, const ordered_json&) -> ordered_json {
    throw std::runtime_error("no engine");
  };
  EXPECT_EQ(t.stopped_line(t.live("nar-0006")), talk_narration::UNAVAILABLE);
  EXPECT_TRUE(t.shown.empty());
  EXPECT_EQ(t.run("nar-0006").status, "cancelled");
}

TEST(OperatorLoop, AmbientSpeechTakesTheDirectPath) {
  Loop t;
  t.answers = {[](store::Db&) { return "Heard." + block("answer:general_knowledge"); }};
  turn::AskOptions o;
  o.ask = t.scripted();
  o.request_key = "amb-0001";
  // The channel decides the path. The same kind of calendar request that runs tools above now gets
  // no catalogue.
  o.channel = "ambient";
  const auto result = turn::ask_once(t.con, t.cfg, t.clock, "Put the dentist in my calendar", {}, o);
  ASSERT_GE(t.calls.size(), 1u);
  for (const auto& c : t.calls) EXPECT_EQ(c.system.find("Tool catalogue:"), std::string::npos);
  EXPECT_EQ(t.calls[0].purpose, "chat");
  // Reads the store directly, since run() may not be used when there is no run. The missing run
  // status in the result agrees with this.
  EXPECT_FALSE(operator_store::load(t.con, "amb-0001"));
  EXPECT_FALSE(result.run_status);
}

TEST(OperatorLoop, EnabledNeedsARemoteModeAndExactlyTrue) {
  // There is no chat section yet, so the first check shows that the loop is on by default in this
  // mode.
  ordered_json cfg = {{"inference", {{"mode", "claude_subscription"}}}};
  EXPECT_TRUE(op::enabled(cfg));
  // The number 1 does not count as true: once the setting is present it has to be the boolean. In
  // "hybrid" mode even true is not enough.
  cfg["chat"] = {{"operator_enabled", 1}};
  EXPECT_FALSE(op::enabled(cfg));
  cfg["chat"] = {{"operator_enabled", true}};
  EXPECT_TRUE(op::enabled(cfg));
  cfg["inference"]["mode"] = "hybrid";
  EXPECT_FALSE(op::enabled(cfg));
}

TEST(OperatorStatus, UnknownTurnNavigationAndItsReceipt) {
  Loop t;
  // A key without a run reads as "starting" with empty lists instead of an error, so a status
  // request may come before the turn is recorded.
  EXPECT_EQ(operator_status::public_status(t.con, "unknown", t.cfg, &t.clock),
            (ordered_json{{"request_key", "unknown"}, {"status", "starting"}, {"steps", ordered_json::array()},
                          {"navigation", ordered_json::array()}}));
  const ordered_json nav = {{"name", "app_navigate"}, {"arguments", {{"route", "settings"}}}};
  t.answers = {[&](store::Db&) {
                 return batch(ordered_json::array({nav}), ordered_json{{"intent", "navigation_request"}});
               },
               [&](store::Db&) { return "Opening settings." + block("answer:general_knowledge"); }};
  op::run(t.con, t.cfg, t.clock, t.request("Open settings", "nav-0001"));
  const auto step = t.step_named("app_navigate", "nav-0001");
  ASSERT_TRUE(step && step->result) << operator_status::public_status(t.con, "nav-0001", t.cfg, &t.clock).dump();
  ASSERT_EQ(step->result->at("status"), "navigation_requested") << step->result->dump();
  auto status = operator_status::public_status(t.con, "nav-0001", t.cfg, &t.clock);
  // A requested navigation stays listed until it is acknowledged. It carries its step key, which
  // the acknowledgement below must name.
  ASSERT_EQ(status["navigation"].size(), 1u);
  EXPECT_EQ(status["navigation"][0]["route"], "settings");
  EXPECT_EQ(status["navigation"][0]["step_key"], step->step_key);
  EXPECT_EQ(status["steps"][0]["label"], progress::tool_label("app_navigate"));
  // An answer that is not a boolean and a step key that does not exist are refused, and neither
  // uses up the one acknowledgement.
  EXPECT_THROW(operator_status::acknowledge_navigation(t.con, t.clock, "nav-0001", step->step_key, ordered_json("yes")),
               util::ValueError);
  EXPECT_THROW(operator_status::acknowledge_navigation(t.con, t.clock, "nav-0001", "other", ordered_json(true)),
               util::ValueError);
  // The first answer, false, is stored. The later true gets the stored false back, so a late or
  // repeated message cannot turn an unopened screen into an opened one.
  EXPECT_EQ(operator_status::acknowledge_navigation(t.con, t.clock, "nav-0001", step->step_key, ordered_json(false)),
            (ordered_json{{"opened", false}}));
  EXPECT_EQ(operator_status::acknowledge_navigation(t.con, t.clock, "nav-0001", step->step_key, ordered_json(true)),
            (ordered_json{{"opened", false}}))
      << "written once";
  status = operator_status::public_status(t.con, "nav-0001", t.cfg, &t.clock);
  EXPECT_TRUE(status["navigation"].empty());
  EXPECT_EQ(operator_status::navigation_shown(t.con, *step)["status"], "not_opened");
}

TEST(OperatorStatus, EffectWordsTable) {
  Loop t;
  // Signs the results with the current permissions. The row signed "old" differs from its valid
  // twin in the signature alone, and it gives no words.
  const auto sig = op::permission_signature(t.con, t.cfg);
  operator_store::begin(t.con, t.clock, "fx-0001", ordered_json("q"));
  // Words are given when the result proves the effect and its signature is current: a verified
  // calendar read-back or a change receipt for the plan. "Executed" without that proof gives
  // nothing.
  const struct {
    std::string name;
    ordered_json result;
    std::optional<std::string> words;
  } cases[] = {
      {"calendar_create",
       {{"status", "executed"}, {"data", {{"verification", {{"status", "verified"}}}}}, {"replay_permission_signature", sig}},
       "I checked the saved calendar entry."},
      {"calendar_update",
       {{"status", "executed"}, {"data", {{"verification", {{"status", "unverified"}}}}}, {"replay_permission_signature", sig}},
       std::nullopt},
      {"calendar_cancel",
       {{"status", "executed"}, {"data", {{"verification", {{"status", "verified"}}}}}, {"replay_permission_signature", "old"}},
       std::nullopt},
      {"calendar_cancel",
       {{"status", "executed"}, {"data", {{"verification", {{"status", "verified"}}}}}, {"replay_permission_signature", sig}},
       "I checked that the calendar entry was removed."},
      {"plan_revise",
       {{"status", "saved"}, {"data", {{"plan_change", {{"change_receipt", "c"}}}}}, {"replay_permission_signature", sig}},
       "I saved the changes to your plan."},
      // Without the plan's reference there is no plan to read back.
      {"plan_compose",
       {{"status", "saved"},
        {"data", {{"block_count", 1}, {"first_local", "09:00"}, {"last_local", "10:00"}}},
        {"replay_permission_signature", sig}},
       std::nullopt},
      {"memory_remember", {{"status", "executed"}, {"data", ordered_json::object()}}, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string key = "step-" + std::to_string(++i);
    // A step is written in two calls with the same key: first the name and arguments, then the
    // result, with nullopt for what is already stored. The returned step therefore holds both.
    operator_store::record_step(t.con, t.clock, "fx-0001", key, c.name, ordered_json::object(), true);
    const auto s = operator_store::record_step(t.con, t.clock, "fx-0001", key, std::nullopt, std::nullopt, true, c.result);
    EXPECT_EQ(operator_status::effect_words(t.con, t.cfg, t.clock, s), c.words) << c.name << " " << c.result.dump();
  }
  // These summaries need no database and no signature. They are built from the tool name and the
  // result, and a proposed action is worded differently from an executed one.
  EXPECT_EQ(conversation_context::effect_summary("calendar_create", {{"status", "executed"}}), "1 calendar entry added");
  EXPECT_EQ(conversation_context::effect_summary("calendar_cancel", {{"status", "proposed"}}), "calendar entry proposed");
  EXPECT_EQ(conversation_context::effect_summary("plan_publish", {{"status", "executed"}, {"data", {{"plan_writes", 1}}}}),
            "1 calendar entry written");
  // Without a number of writes the summary names the act and gives no count, so a missing number
  // does not become zero entries.
  EXPECT_EQ(conversation_context::effect_summary("plan_publish", {{"status", "executed"}, {"data", ordered_json::object()}}),
            "plan sent to the calendar");
  EXPECT_EQ(conversation_context::effect_summary("plan_prepare", {{"status", "ok"}, {"data", {{"block_count", 1}}}}),
            "plan saved with 1 entries");
  // Here the summary is simply the tool name followed by the status.
  EXPECT_EQ(conversation_context::effect_summary("matter_close", {{"status", "closed"}}), "matter_close closed");
}

TEST(OperatorStatus, ComposedDayWordsStandOnlyBesideAReadOfThePlan) {
  Loop t;
  const std::string owner = "Plan my day";
  // What the loop would normally fix for the turn: the tool that may run, the intent and the day
  // of the plan. The tool is called directly here, so the test has to supply it.
  const ordered_json selection = {{"authorized_tools", {"plan_compose"}}, {"owner_intents", {"plan_compose"}}, {"plan_day", "today"}};
  // Runs the real tool and then adds the permission signature by hand, because the call does not
  // pass through the loop. Without it the replay checks below would fail for the wrong reason.
  const auto compose = [&](const std::string& title) {
    const ordered_json blocks = {{{"title", title}, {"start_local", "14:00"}, {"end_local", "15:00"}, {"basis", "stated"}}};
    auto r = plan_tools::execute(t.con, t.cfg, t.clock, "plan_compose", {{"owner_quote", owner}, {"blocks", blocks}},
                                 "compose-0001", owner, selection);
    r["replay_permission_signature"] = op::permission_signature(t.con, t.cfg);
    return r;
  };
  const auto composed = compose("Reading");
  ASSERT_EQ(composed["status"], "saved") << composed.dump();
  ASSERT_TRUE(composed["data"].contains("plan_reference"));
  operator_store::begin(t.con, t.clock, "compose-0001", ordered_json(owner));
  int n = 0;
  // Stores a result as a new step in the same two calls as above, with a new key each time, so the
  // complete receipt and the shortened one are separate rows.
  const auto recorded = [&](const ordered_json& result) {
    const std::string key = "step-" + std::to_string(++n);
    operator_store::record_step(t.con, t.clock, "compose-0001", key, std::string("plan_compose"), ordered_json::object(), true);
    return operator_store::record_step(t.con, t.clock, "compose-0001", key, std::nullopt, std::nullopt, true, result);
  };
  const auto step = recorded(composed);
  // One block from 14:00 to 15:00 gives one entry in the singular, with the first and last local
  // times.
  EXPECT_EQ(operator_status::effect_words(t.con, t.cfg, t.clock, step), "Your day is planned: 1 entry from 14:00 to 15:00.");
  EXPECT_TRUE(replay::_replay_permitted(t.con, t.cfg, t.clock, step));
  // The same receipt with its reference taken out replays nothing.
  auto bare = composed;
  bare["data"].erase("plan_reference");
  const auto unread = recorded(bare);
  EXPECT_FALSE(replay::_replay_permitted(t.con, t.cfg, t.clock, unread));
  EXPECT_EQ(operator_status::effect_words(t.con, t.cfg, t.clock, unread), std::nullopt);
}

TEST(OperatorReplay, SignatureAndReferenceRules) {
  Loop t;
  operator_store::begin(t.con, t.clock, "rp-0001", ordered_json("q"));
  const auto sig = op::permission_signature(t.con, t.cfg);
  operator_store::record_step(t.con, t.clock, "rp-0001", "a", std::string("calendar_resolve_time"), ordered_json::object(), false);
  const auto resolve = operator_store::record_step(t.con, t.clock, "rp-0001", "a", std::nullopt, std::nullopt, false,
                                                   ordered_json{{"status", "ok"}, {"replay_permission_signature", sig}});
  operator_store::record_step(t.con, t.clock, "rp-0001", "b", std::string("conversation_context"), ordered_json::object(), false);
  // A brief that stands on the resolve step: its reference is the short form of that row, so the
  // brief holds just as long as the row does.
  const auto brief = operator_store::record_step(
      t.con, t.clock, "rp-0001", "b", std::nullopt, std::nullopt, false,
      ordered_json{{"status", "ok"},
                   {"replay_permission_signature", sig},
                   {"context_step_refs", ordered_json::array({replay::short_ref(resolve)})}});
  // Two rules are tested side by side. The first decides whether a step may be replayed itself,
  // the second whether a finished reply that rests on it may be; the brief fails the first and
  // passes the second.
  EXPECT_TRUE(replay::_replay_permitted(t.con, t.cfg, t.clock, resolve));
  EXPECT_FALSE(replay::_replay_permitted(t.con, t.cfg, t.clock, brief)) << "a brief is never replayed as such";
  EXPECT_TRUE(replay::_finished_replay_permitted(t.con, t.cfg, t.clock, brief));
  // A reference whose short digest no longer matches its row.
  auto forged = brief;
  // The row id is right and only the digest is wrong, so finding the row is not enough for the
  // reference to hold.
  forged.result = ordered_json{{"status", "ok"},
                               {"replay_permission_signature", sig},
                               {"context_step_refs", ordered_json::array({ordered_json::array({resolve.id, "0000000000000000"})})}};
  EXPECT_FALSE(replay::_finished_replay_permitted(t.con, t.cfg, t.clock, forged));
  // A brief that points at itself is cut off by the path rule.
  operator_store::record_step(t.con, t.clock, "rp-0001", "d", std::string("conversation_context"), ordered_json::object(), false);
  // The reference names the run and the step being written, so following it leads back to the
  // start. The check has to end with a refusal and not run in circles.
  const auto self = operator_store::record_step(
      t.con, t.clock, "rp-0001", "d", std::nullopt, std::nullopt, false,
      ordered_json{{"status", "ok"},
                   {"replay_permission_signature", sig},
                   {"context_step_refs", ordered_json::array({ordered_json::array({"rp-0001", "d"})})}});
  EXPECT_FALSE(replay::_finished_replay_permitted(t.con, t.cfg, t.clock, self));
  // Changing the inference mode lapses every signed result.
  auto other = t.cfg;
  other["inference"]["mode"] = "cloud_trial";
  EXPECT_FALSE(replay::_replay_permitted(t.con, other, t.clock, resolve));
  EXPECT_FALSE(replay::_finished_replay_permitted(t.con, other, t.clock, brief));
  // A refusal stands as it was.
  operator_store::record_step(t.con, t.clock, "rp-0001", "c", std::string("thread_read"), ordered_json::object(), false);
  // The refusal carries no signature and still passes, as it holds no content that a lost
  // permission would have to protect.
  const auto refused = operator_store::record_step(t.con, t.clock, "rp-0001", "c", std::nullopt, std::nullopt, false,
                                                   ordered_json{{"status", "permission_denied"}});
  EXPECT_TRUE(replay::_finished_replay_permitted(t.con, t.cfg, t.clock, refused));
}

TEST(OperatorStore, RowKeysSurviveAVacuum) {
  Loop t;
  // Three runs, with the steps on the last one, so that deleting the first leaves a gap before it.
  for (const char* k : {"v-1", "v-2", "v-3"}) operator_store::begin(t.con, t.clock, k, ordered_json("q"));
  operator_store::record_step(t.con, t.clock, "v-3", "s1", std::string("context_today"), ordered_json::object(), false);
  operator_store::record_step(t.con, t.clock, "v-3", "s2", std::string("context_today"), ordered_json({{"x", 1}}), false);
  const auto before = t.run("v-3");
  // The gap makes renumbering visible: if the vacuum numbered the rows afresh, the run would move
  // up a place. The commit is needed because a vacuum cannot run inside an open transaction.
  t.con.exec("DELETE FROM chat_operator_runs WHERE request_key = 'v-1'");
  t.con.commit();
  t.con.execute_script("VACUUM");
  const auto after = t.run("v-3");
  // Saved references name steps by row id, as the replay test shows, so an id that changed would
  // make them point at another row or at none.
  EXPECT_EQ(after.id, before.id);
  ASSERT_EQ(after.steps.size(), 2u);
  EXPECT_EQ(after.steps[0].id, before.steps[0].id);
  EXPECT_EQ(after.steps[1].id, before.steps[1].id);
  // The ids also keep the order in which the steps were recorded.
  EXPECT_LT(after.steps[0].id, after.steps[1].id);
}

}  // namespace
}  // namespace kavio::chat
