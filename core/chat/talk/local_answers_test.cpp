/*
 * Drives the local dispatcher with typed lines against a test database and compares its exact
 * replies, the route names it reports and the rows it leaves behind. A typical test seeds tables,
 * sends lines through the fixture's `ask`, then reads the tables back, so a refusal is checked by
 * its text and by the absence of writes. Config, clock and connection belong to the fixture and
 * carry over from one `ask` to the next within a test, which makes the order of lines matter. The
 * functions in `services()` are shared beyond a single test, so a test that fills one empties it
 * again before it ends.
 */
#include "chat/talk/local_answers.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "chat/talk/commands.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "deliver/voice.hpp"
#include "memory/preferences.hpp"
#include "privacy/vault.hpp"

namespace kavio::chat::local_answers {
namespace {

using nlohmann::ordered_json;

// Adds to the chat database fixture a one-line way to ask, short readers for checking tables, and
// a seeding helper for recommendations.
class Local : public testing::ChatDbTest {
 protected:
  // No value means the line was left for the model; an empty string is a real answer, as for a
  // blank line. Passing "ambient" as the channel treats the line as overheard speech.
  std::optional<std::string> ask(const std::string& line, const std::string& channel = "text") {
    // Emptied before the call, so a line whose route is not recorded leaves an empty list and not
    // the name from the line before. Tests must therefore look at `routes` before they ask again.
    routes.clear();
    return answer_locally(con, cfg, clock, line, &routes, channel);
  }
  // A query that yields no value becomes -1, which cannot pass for the zero that the "nothing was
  // written" checks expect.
  std::int64_t count(const std::string& sql) { return con.scalar_int(sql).value_or(-1); }
  // Lets a test tell a missing profile row (no value) from a stored one, so a refused correction
  // can be checked directly.
  std::optional<std::string> profile_value(const std::string& key) {
    return con.scalar_text("SELECT value FROM person_profile WHERE key = ?", {key});
  }
  // Stores one delivered health nudge and returns its id. `codes` and `features` are raw JSON
  // text, bound as given, so a test can also store text that does not parse. Without an outcome
  // the column is NULL, and the human explanation then has no "currently marked" line.
  std::int64_t recommendation(const std::string& message, const std::string& codes, const std::string& features = "[]",
                              const std::optional<std::string>& outcome = std::nullopt) {
    con.exec("INSERT INTO recommendations(ts, domain, type, intervention_level, message, reason_codes, features_used,"
             " delivered, outcome) VALUES ('2026-03-10T09:00:00Z', 'health', 'nudge', 2, ?, ?, ?, 1, ?)",
             {message, codes, features, outcome});
    // Read straight after the insert, since a later insert on the same connection would replace
    // it.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  std::vector<std::string> routes;
};

// Splits a reply for checks by position. A final newline adds no empty last entry: "a\nb\n" and
// "a\nb" both give two lines, and empty text gives none.
std::vector<std::string> la_test_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST_F(Local, HelpIsTwentyFourLinesWithTheSourceShortcuts) {
  const auto reply = ask("/help");
  ASSERT_TRUE(reply);
  // Positions count from zero, so index 13 is the fourteenth line. A help line added or moved
  // above it shifts these expectations as well as the total.
  const auto lines = la_test_lines(*reply);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "commands:");
  EXPECT_EQ(lines[13], "                /whatsapp, /signal, /mail, /imessage do the same for one source");
  EXPECT_EQ(lines[23], "  anything else is asked to Kavio");
  EXPECT_EQ(routes, std::vector<std::string>{"help"});
}

TEST_F(Local, SlashCommandsAndUsage) {
  struct Case {
    std::string line, reply, route;
  };
  // An empty third column means no route may be recorded at all, not a route with an empty name.
  // The two `/why` forms differ by argument: 12 is looked up as a recommendation id, while strain
  // is looked up as a state key.
  const std::vector<Case> cases = {
      {"/foo bar", "unknown command: '/foo' \xe2\x80\x94 try /help", "unknown_command"},
      {"/notification x", "quendo: usage: /notification ID", ""},
      {"/notification", "quendo: usage: /notification ID", ""},
      {"/why", "no such recommendation.", ""},
      {"/why 12", "no such recommendation.", ""},
      {"/why strain", "no state estimate for 'strain'.", ""},
      {"/log", "quendo: usage: /log TEXT", ""},
      {"/now", "quendo: usage: /now ACTIVITY", ""},
      {"/places", "no places awaiting a name (need 3+ visits, unlabeled).", "places"},
      {"/hypotheses", "no hypotheses awaiting a verdict.", "hypotheses"},
      {"/behaviors", "no active behavior lessons.", "behaviors"},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto reply = ask(c.line);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
    EXPECT_EQ(routes, c.route.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.route});
  }
  // The contrast to the blank line above: no value here, so the model takes the turn.
  EXPECT_FALSE(ask("what is the weather like"));
}

TEST_F(Local, ClockAnswersFromTheConfiguredZone) {
  // Berlin is one hour ahead of UTC on the test date, so 13:00 shows the fixture's clock standing
  // at 12:00 UTC. A reply of 12:00 would mean the configured zone was ignored.
  cfg["timezone"] = "Europe/Berlin";
  EXPECT_EQ(ask("please, what time is it"), "It's 13:00.");
  EXPECT_EQ(routes, std::vector<std::string>{"time"});
  EXPECT_EQ(ask("What's the current time?"), "It's 13:00.");
  EXPECT_EQ(ask("tell me the time please"), "It's 13:00.");
  // Shares its opening words with the clock question but asks about something else, so the match
  // must not stop at "what time is".
  EXPECT_FALSE(ask("what time is the meeting"));
}

TEST_F(Local, PromiseIsRecordedConfirmedUntilTheEndOfThatLocalDay) {
  // The due date is read in this zone. The day ends at midnight, by then in summer time at UTC+2,
  // and 24:00 less two hours is 22:00Z. Using the winter offset from the start of that day would
  // give 23:00Z.
  cfg["timezone"] = "Europe/Berlin";
  EXPECT_EQ(ask("/promise return the drill --to Sam --due 2026-03-29"), "promise #1 recorded");
  EXPECT_EQ(routes, std::vector<std::string>{"promise"});
  const auto row = con.query_one("SELECT user_confirmed, due_by, source FROM promises WHERE id = 1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_int("user_confirmed"), 1);
  // The clocks go forward that night: the local day ends at 22:00 UTC.
  EXPECT_EQ(row->get_text("due_by"), "2026-03-29T22:00:00Z");
  EXPECT_EQ(row->get_text("source"), "manual");
}

TEST_F(Local, PromiseUsageErrorsWriteNothing) {
  struct Case {
    std::string line, reply;
  };
  // The first line fails while being split into words, because its open quote swallows everything
  // after it, `--to` included. The last has the right shape but names a day that February lacks,
  // so the date is checked against the calendar and not just by pattern.
  const std::vector<Case> cases = {
      {"/promise \"return the drill --to Sam", "quendo: No closing quotation"},
      {"/promise return the drill", PROMISE_USAGE},
      {"/promise --to Sam", PROMISE_USAGE},
      {"/promise return it --to", "quendo: --to requires a value"},
      {"/promise return it --to Sam --due", "quendo: --due requires a value"},
      {"/promise return it --to Sam --due 2026-02-30", "quendo: invalid --due '2026-02-30' (expected YYYY-MM-DD)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.line), c.reply) << c.line;
  EXPECT_EQ(count("SELECT COUNT(*) FROM promises"), 0);
  // Four words come out: single quotes keep a space, a backslash inside double quotes keeps the
  // quote mark, and a backslash before a space joins "f g" into one word.
  EXPECT_EQ(shell_split("a 'b c' \"d \\\" e\" f\\ g"), (std::vector<std::string>{"a", "b c", "d \" e", "f g"}));
}

TEST_F(Local, ProfileCorrectionOnlyOnTheExplicitForm) {
  EXPECT_EQ(ask("correct my home city to Lisbon"), "Saved that profile correction.");
  EXPECT_EQ(profile_value("home.city"), "Lisbon");
  // An explicit correction is stored as confirmed by the user.
  EXPECT_EQ(con.scalar_int("SELECT user_confirmed FROM person_profile WHERE key = 'home.city'"), 1);
  EXPECT_TRUE(routes.empty()) << "profile corrections stay out of the model history";
  // A statement of a known field changes nothing.
  EXPECT_EQ(ask("my home city is Porto"),
            "I have not changed that. To change it, say correct my home city to Porto.");
  EXPECT_EQ(profile_value("home.city"), "Lisbon");
  // An ordinary sentence can look like a field statement. Its tail is offered back as a possible
  // value, without the final full stop, and nothing is stored until the explicit form is used.
  EXPECT_EQ(ask("My name is spelled wrong on the invoice."),
            "I have not changed that. To change it, say correct my name to spelled wrong on the invoice.");
  EXPECT_FALSE(profile_value("preferred_name"));
  // The slash form takes the stored key itself, where the spoken form takes the words "home city";
  // both write the same row.
  EXPECT_EQ(ask("/correct home.city Berlin"), "Saved that profile correction.");
  EXPECT_EQ(profile_value("home.city"), "Berlin");
}

TEST_F(Local, ProfileCorrectionRefusals) {
  const std::string cant =
      "I can't change that profile field through chat yet. Use the profile correction screen, or /correct with "
      "preferred_name, work.role, work.organisation, home.city or personal.interests.";
  const std::string new_value = "I have not changed that. Tell me the new value, or use the profile correction screen.";
  const std::string unclear = "I haven't changed that. Give the new value clearly, or use the profile correction screen.";
  struct Case {
    std::string line;
    std::optional<std::string> reply;
  };
  // A reply of no value marks a line that must fall through: "my favourite colour" is not a known
  // field and the line does not ask for a correction. Known fields with a hedged, questioning,
  // empty or overlong value are refused, here with 201 characters as the overlong one.
  const std::vector<Case> cases = {
      {"/correct shoe.size 44", cant},
      {"/correct", cant},
      {"/correct home.city", unclear},
      {"correct my shoe size to 44", cant},
      {"correct my mind please", "I have not changed that. Say correct my home city to Berlin, or use the profile "
                                 "correction screen."},
      {"my home city is wrong", new_value},
      {"my home city is not right.", new_value},
      {"my work role is going to change", new_value},
      {"correct my home city to maybe Porto", unclear},
      {"correct my home city to Porto?", unclear},
      {"correct my home city to ...", unclear},
      {"correct my home city to I think Porto", unclear},
      {"correct my home city to " + std::string(201, 'x'), unclear},
      {"my favourite colour is blue", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.line), c.reply) << c.line;
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_profile"), 0);
  // With the agent loop on, an unknown field is the model's to answer.
  cfg["inference"] = {{"mode", "claude_subscription"}, {"private_text_consent", true}};
  ASSERT_TRUE(operator_enabled(cfg));
  EXPECT_FALSE(ask("correct my shoe size to 44"));
  EXPECT_FALSE(ask("correct my mind please"));
  // The inference mode stays remote, so this flag alone turns the agent loop off and brings the
  // fixed local refusal back.
  cfg["chat"] = {{"operator_enabled", false}};
  EXPECT_EQ(ask("correct my shoe size to 44"), cant);
}

TEST_F(Local, NotificationExplanationInHumanWords) {
  const std::string alias = privacy::add_entity(con, "Sam Ortega", "person", "friend");
  // The reason code and the message reference are stored in machine form; the expectations below
  // show both turned into sentences, "message:3" becoming "message #3".
  const auto id = recommendation("Time to stretch with " + alias, R"(["quiet_hours"])", R"(["message:3"])", "acted");
  const auto reply = ask("/notification " + std::to_string(id));
  ASSERT_TRUE(reply);
  const auto lines = la_test_lines(*reply);
  ASSERT_EQ(lines.size(), 5u) << *reply;
  EXPECT_EQ(lines[0], "Time to stretch with Sam Ortega") << "restored to real names";
  EXPECT_EQ(lines[1], "I said it because quiet hours would normally suppress this.");
  EXPECT_EQ(lines[2], "That drew on message #3.");
  EXPECT_EQ(lines[3], "It's currently marked acted.");
  EXPECT_EQ(lines[4], "(#" + std::to_string(id) + ")");
  // The spoken form must give the same text as the slash command, because both explain the same
  // stored row.
  EXPECT_EQ(ask("why #" + std::to_string(id)), reply) << "the notification pattern anywhere in the line";
  // An id that does not exist still gets a local answer, so the model is never asked to explain a
  // notification it cannot look up.
  EXPECT_EQ(ask("what was notification 99"), "I don't have a #99.");
  EXPECT_EQ(notification_id("Explain kavio #7 please"), 7);
  EXPECT_FALSE(notification_id("why not"));
}

TEST_F(Local, ExplainRecAndState) {
  const auto id = recommendation("Take a break", R"(["quiet_hours","strain_high"])", R"(["sleep:7d"])");
  con.exec("INSERT INTO feedback(rec_id, ts, signal) VALUES (?, '2026-03-10T09:05:00Z', 'dismissed')", {id});
  con.commit();
  // Called without an id, the explanation still finds a recommendation; one row is stored, so the
  // reply starts with #1. The feedback row supplies the "you said" line.
  EXPECT_EQ(explain_rec(con, std::nullopt),
            "#1 [health/nudge] level 2 \xe2\x80\x94 delivered\n  said: Take a break\n  because: quiet_hours, "
            "strain_high\n  features: [\"sleep:7d\"]\n  you said: dismissed at 2026-03-10T09:05:00Z");
  std::ostringstream out;
  // The command form reports a missing id through its return value of 1 as well as the printed
  // text, which gains a final newline.
  EXPECT_EQ(commands::why(con, 7, out), 1);
  EXPECT_EQ(out.str(), "no such recommendation.\n");
  // A reference is split at its colon, so "sleep:7d" asks for feature sleep over window 7d. "odd"
  // has no colon and shows no current value, yet keeps its line in the reply.
  con.exec("INSERT INTO state_estimates(state_key, value, confidence, evidence_refs) VALUES"
           " ('strain', 0.7, 0.5, '[\"sleep:7d\", \"odd\"]')");
  con.commit();
  EXPECT_EQ(ask("/why strain"), "strain: value=0.70 confidence=0.50\n  sleep:7d = (no current value)\n  odd = (no current value)");
  // Filled only after the first check, so the same row is explained without and then with a
  // feature source. 6.5 is printed as 6.50, with two decimals like the estimate itself.
  services().feature_value = [](store::Db&, const std::string& f, const std::string& w) -> std::optional<double> {
    if (f == "sleep" && w == "7d") return 6.5;
    return std::nullopt;
  };
  EXPECT_EQ(explain_state(con, "strain"), "strain: value=0.70 confidence=0.50\n  sleep:7d = 6.50\n  odd = (no current value)");
  services().feature_value = nullptr;
}

TEST_F(Local, ListingsOfLessonsHypothesesAndPlaces) {
  // The dates set the order: #2, updated on the 10th, comes before #1 from the 9th. The retired #3
  // is the newest of all and still must not appear. An empty reason is shown as "(open question)".
  con.exec("INSERT INTO behavior_changes(id, cue, desired_behavior, why, status, updated_at) VALUES"
           " (1, 'a late meeting', 'move the gym', '', 'needs_context', '2026-03-09T10:00:00Z'),"
           " (2, 'rain', 'take the bus', 'wet', 'active', '2026-03-10T10:00:00Z'),"
           " (3, 'old', 'gone', 'x', 'retired', '2026-03-10T11:00:00Z')");
  // Proposed and surfaced hypotheses still await a verdict and are listed; the rejected one is
  // settled and left out.
  con.exec("INSERT INTO hypotheses(id, statement, status) VALUES (1, 'Sleep follows steps', 'proposed'),"
           " (2, 'Coffee follows rain', 'rejected'), (3, 'Mood follows sun', 'surfaced')");
  con.commit();
  EXPECT_EQ(ask("/behaviors"), "#2 [active] when rain\n  do: take the bus\n  why: wet\n#1 [needs_context] when a late "
                               "meeting\n  do: move the gym\n  why: (open question)");
  EXPECT_EQ(ask("/hypotheses"), "#1 [proposed] Sleep follows steps  (quendo hypothesis confirm/reject 1)\n#3 [surfaced] "
                                "Mood follows sun  (quendo hypothesis confirm/reject 3)");
  std::ostringstream out;
  EXPECT_EQ(commands::hypothesis_list(con, out), 0);
  EXPECT_EQ(out.str(), list_hypotheses(con) + "\n");
  // Coordinates are rounded to three decimals in the reply, so 13.4049 reads 13.405 and 52.52
  // reads 52.520.
  services().pending_places = [](store::Db&) {
    return std::vector<ordered_json>{{{"id", 7}, {"visits", 5}, {"latitude", 52.52}, {"longitude", 13.4049}}};
  };
  EXPECT_EQ(ask("/places"), "#7  visits=5  (52.520, 13.405)  unnamed\nname one from the CLI (v1): quendo place name <id> "
                            "\"label\"");
  services().pending_places = nullptr;
}

TEST_F(Local, UnreadableStoredJsonReadsAsAbsent) {
  // Neither column parses. The human explanation drops the reason and source lines, leaving
  // message and id, while the technical one says "(none)" and leaves out the features line.
  // Neither call may throw, or one damaged row would break the explanation.
  const auto id = recommendation("Heads up", "not json", "{broken");
  const auto reply = explain_notification(con, id);
  EXPECT_EQ(reply, "Heads up\n(#" + std::to_string(id) + ")");
  EXPECT_EQ(explain_rec(con, id), "#" + std::to_string(id) + " [health/nudge] level 2 \xe2\x80\x94 delivered\n  said: Heads up\n  because: (none)");
}

TEST_F(Local, CompanyMode) {
  EXPECT_EQ(ask("Guests are here."), "Got it. I'll stay out of it \xe2\x80\x94 say my name if you want me.");
  EXPECT_EQ(routes, std::vector<std::string>{"company"});
  // Company mode is stored as its expiry: three hours after the clock's 12:00 UTC gives 15:00Z.
  // Switching it off removes the key.
  EXPECT_EQ(store::kv_get(con, deliver::voice::COMPANY_KEY), "2026-03-10T15:00:00Z");
  EXPECT_TRUE(deliver::voice::company_now(con, clock));
  EXPECT_FALSE(ask("Everyone has left"));
  EXPECT_EQ(ask("Everyone left"), "Alright \xe2\x80\x94 back to normal.");
  EXPECT_FALSE(store::kv_get(con, deliver::voice::COMPANY_KEY));
  for (const char* on : {"I've got people over", "there are visitors here", "not now, guests", "company mode"})
    EXPECT_TRUE(ask(on)) << on;
  // The first phrase clears the mode, so the other two run with it already off and must still get
  // the same reply.
  for (const char* off : {"they've gone", "we're alone", "company off"}) {
    EXPECT_EQ(ask(off), "Alright \xe2\x80\x94 back to normal.") << off;
  }
  EXPECT_THROW(deliver::voice::set_company(con, clock, "soon"), util::ValueError);
}

TEST_F(Local, PreferencesTaughtCorrectedAndForgotten) {
  EXPECT_EQ(ask("/preferences"), "No preferences taught yet. Say: Remember that I prefer ...");
  const auto saved = ask("Remember that I prefer tea in the morning");
  ASSERT_TRUE(saved);
  // The id is read from the table and not assumed, because the replies and commands that follow
  // all have to quote it.
  const auto id = con.scalar_int("SELECT id FROM memory_items WHERE kind = 'preference'");
  ASSERT_TRUE(id);
  EXPECT_EQ(*saved, "Saved preference #" + std::to_string(*id) + ". You can inspect or change it in Preferences.");
  EXPECT_EQ(ask("/preferences"), "#" + std::to_string(*id) +
                                     ": tea in the morning\nChange one: /correct preference ID TEXT. Remove one: "
                                     "/forget preference ID.\nThe eight most recently taught or corrected preferences "
                                     "are included in future context.");
  EXPECT_EQ(ask("/correct preference " + std::to_string(*id) + " coffee in the morning"), "Updated that preference.");
  // The correction changes the value under the same id, so an id the owner has already seen keeps
  // working.
  EXPECT_EQ(con.scalar_text("SELECT value FROM memory_items WHERE id = ?", {*id}), "coffee in the morning");
  EXPECT_EQ(ask("/forget preference 999"), "That active preference was not found. Use /preferences to inspect them.");
  EXPECT_EQ(ask("/correct preference x"), "I have not changed a preference. Use /preferences for its ID and edit commands.");
  EXPECT_EQ(ask("i prefer what?"), "I have not changed a preference. Give one clear preference of up to 500 characters.");
  EXPECT_EQ(ask("/forget preference " + std::to_string(*id)), "Removed that preference.");
  // Forgetting keeps the row and marks it superseded, so code that reads preferences must filter
  // on status.
  EXPECT_EQ(con.scalar_text("SELECT status FROM memory_items WHERE id = ?", {*id}), "superseded");
  EXPECT_TRUE(routes.empty());
}

TEST_F(Local, CaptureLogStaysLocalAndRecordsNoRoute) {
  EXPECT_EQ(ask("/log bought milk"), "logged.");
  EXPECT_TRUE(routes.empty());
  // Has no WHERE clause, so it relies on the capture being the one message in the table.
  const auto row = con.query_one("SELECT source, sender_raw, body, is_from_me, source_record_id FROM messages");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("source"), "manual");
  EXPECT_EQ(row->get_text("sender_raw"), "me");
  EXPECT_EQ(row->get_text("body"), "bought milk");
  EXPECT_EQ(row->get_int("is_from_me"), 1);
  EXPECT_EQ(row->get_text("source_record_id").size(), 36u);
}

// Speech heard by ambient listening is never proven to be the owner's: the
// read-only routes answer, every writing route writes nothing.
TEST_F(Local, AmbientWritesNothing) {
  struct Case {
    std::string line;
    bool refused;
  };
  // `refused` marks lines that must get the fixed refusal. The others must get some different
  // answer, and with empty tables that may be a "no such recommendation." reply, but they may not
  // fall through to the model.
  const std::vector<Case> cases = {
      {"correct my home city to Lisbon", true},
      {"/correct home.city Lisbon", true},
      {"remember that I prefer tea", true},
      {"/forget preference 1", true},
      {"/promise return the drill --to Sam", true},
      {"/log bought milk", true},
      {"/event Lunch --at 12:00", true},
      {"/agenda build", true},
      {"/now cooking", true},
      {"add lunch to my calendar at 1pm", true},
      {"build my day", true},
      {"I'm working on the report", true},
      {"everyone left", true},
      {"/help", false},
      {"what time is it", false},
      {"/why", false},
      {"/notification 1", false},
      {"/hypotheses", false},
      {"/behaviors", false},
      {"/places", false},
      {"guests are here", false},
  };
  // One hour past the test clock, so company mode is on when "everyone left" is heard. The last
  // case, "guests are here", then moves the expiry to 15:00Z, the one change allowed on this
  // channel.
  store::kv_set(con, deliver::voice::COMPANY_KEY, "2026-03-10T13:00:00Z");
  con.commit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto reply = ask(c.line, "ambient");
    ASSERT_TRUE(reply);
    if (c.refused) EXPECT_EQ(*reply, AMBIENT_REFUSAL);
    else EXPECT_NE(*reply, AMBIENT_REFUSAL);
  }
  // Counted after the whole loop, so one zero per table covers all the lines above, refused and
  // answered alike.
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_profile"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM promises"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_outbox"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agendas"), 0);
  // Company on only quiets Kavio; the off phrase heard left it in place.
  EXPECT_EQ(store::kv_get(con, deliver::voice::COMPANY_KEY), "2026-03-10T15:00:00Z");
}

TEST_F(Local, InterviewWithAWalker) {
  EXPECT_FALSE(ask("ask me a question")) << "without a walker the phrase falls through";
  int asked = 0;
  std::vector<std::string> answers;
  services().next_question = [&](store::Db&, const ordered_json&, const util::Clock&) -> std::optional<InterviewQuestion> {
    if (asked >= 2) return std::nullopt;
    ++asked;
    return InterviewQuestion{asked, "Question " + std::to_string(asked) + "?", asked == 1 ? "to plan" : ""};
  };
  // Returns the recorded value with an empty refusal reason, meaning the answer was accepted; the
  // "Noted:" reply repeats that value.
  services().answer_question = [&](store::Db&, const util::Clock&, std::int64_t, const std::string& a)
      -> std::pair<std::optional<std::string>, std::string> {
    answers.push_back(a);
    return {a, ""};
  };
  EXPECT_EQ(ask("Please ask me a question."), "Question 1?\n(I'm asking because: to plan)");
  // The pending key holds the id of the open question, and while it is set the next line is taken
  // as the answer.
  EXPECT_EQ(store::kv_get(con, INTERVIEW_PENDING_KEY), "1");
  EXPECT_EQ(ask("What time is it?"), "Noted: What time is it?. Next one. Question 2?") << "an answer, not the clock";
  EXPECT_EQ(answers, std::vector<std::string>{"What time is it?"});
  // Ends the interview and clears the pending key, so later lines are ordinary chat again.
  // Question 2 was already handed out, which is why the next request finds nothing left to ask.
  EXPECT_EQ(ask("stop."), "Stopping there. The rest keep \xe2\x80\x94 I'll ask when you want them.");
  EXPECT_FALSE(store::kv_get(con, INTERVIEW_PENDING_KEY));
  EXPECT_EQ(ask("what do you want to know about me"), "That's everything I wanted to ask \xe2\x80\x94 I'm caught up.");
  EXPECT_FALSE(store::kv_get(con, INTERVIEW_PENDING_KEY));
  // The lambdas hold references to `asked` and `answers`, which die with this test. Left in place,
  // a later interview phrase would call them on dead variables.
  services() = Services{};
}

}  // namespace
}  // namespace kavio::chat::local_answers
