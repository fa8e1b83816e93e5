// The extraction pass and promotion on a real database file with the fake
// model server as the local engine; the pure readings as tables.
#include "intake/extract.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/wiring.hpp"
#include "capabilities/doctor.hpp"
#include "intake/settings.hpp"
#include "llm/testing/llm_test_db.hpp"
#include "persona/registry.hpp"
#include "privacy/regex.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/errors.hpp"
#include "util/normalise.hpp"
#include "views/inside.hpp"

namespace kavio::intake::extract {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

// (processed, extract_attempts).
std::pair<std::int64_t, std::int64_t> st(std::int64_t processed, std::int64_t attempts) { return {processed, attempts}; }

// Builds one scripted chat reply. A string goes in as the raw message text, so a test can send
// text that is not JSON. Any other value is dumped first, because the model's answer is itself
// JSON held in a string.
json engine_answer(const json& content) {
  return json{{"json",
               {{"model", "small-m"},
                {"message", {{"role", "assistant"}, {"content", content.is_string() ? content.get<std::string>() : content.dump()}}},
                {"done", true}}}};
}

// Gives a complete promise item that promotion can accept as it stands. The quote has to be words
// of the message it is used with, because grounding looks the quote up there. Tests copy the item
// and change single fields to reach the other branches.
json promise_item(const std::string& quote, const std::string& when, const std::string& role = "owner_recipient") {
  return json{{"kind", "promise"},       {"who", nullptr},          {"what", "Bring the tent back on Friday"},
              {"when", when},            {"temporal_role", "unknown"}, {"owner_role", role},
              {"speech_act", "commitment"}, {"addressee", "me"},    {"confidence", 0.9},
              {"quote", quote},          {"evidence_message_ids", json::array()}};
}

// The tests fill this by position, as in {body, ts, from_me, chat}, so the order of the fields
// matters. Left at the defaults, messages share one direct chat, one sender and one timestamp, and
// their ids alone tell them apart.
struct NewMessage {
  std::string body;
  std::string ts = "2026-03-04T10:00:00Z";
  bool from_me = false;
  std::string chat = "4915111111@s.whatsapp.net";
  std::string sender = "4915111111";
  std::string alias = "[[Friend1]]";
  std::string kind = "direct";
  std::string source = "whatsapp";
};

// Tests write messages through add(), run the pass or one of its helpers on the connection of the
// base fixture, and then read back table rows and the requests the fake server recorded. Several
// expected texts name fixed ids such as message:23, so they need message ids that start at 1 in
// each test.
class ExtractPass : public llm::LlmDbTest {
 protected:
  // One server serves the whole suite, so its script and its recorded requests outlive a single
  // test until reset() clears them.
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  // The reset makes requests().size() count from zero in each test and drops the answers scripted
  // by the test before.
  void SetUp() override {
    LlmDbTest::SetUp();
    engine->reset();
  }
  // The base URL is taken from the running server, so this can be called only between
  // SetUpTestSuite and TearDownTestSuite. The zone decides the local times in the prompt and how a
  // bare clock is resolved.
  json cfg(const std::string& zone = "Europe/Berlin") {
    return json{{"timezone", zone},
                {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}},
                {"inference", {{"mode", "hybrid"}}}};
  }
  // Stores one message and returns its id. An empty chat becomes NULL, and so does an empty alias.
  // An own message gets an empty sender and no alias whatever the struct holds. The counter keeps
  // source_record_id distinct within a test. The commit matters: a rollback inside the pass must
  // not take the message with it.
  std::int64_t add(const NewMessage& m) {
    con.exec(
        "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me,"
        " conversation_kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {m.source, "r" + std::to_string(++seq_), m.chat.empty() ? store::Param() : store::Param(m.chat),
         m.from_me ? std::string() : m.sender, m.from_me || m.alias.empty() ? store::Param() : store::Param(m.alias), m.ts, m.body,
         m.from_me, m.kind});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Returns a snapshot and dereferences the result unchecked, so the id must exist. After an
  // UPDATE, call it again to see the new values.
  store::Row row(std::int64_t id) { return *con.query_one("SELECT * FROM messages WHERE id = ?", {id}); }
  // Reads the two columns that tell whether a message is still waiting, as a pair to compare with
  // st().
  std::pair<std::int64_t, std::int64_t> state(std::int64_t id) {
    auto r = row(id);
    return {r.get_int("processed"), r.get_int("extract_attempts")};
  }
  // The user turn is the second message of the request, after the system text. Both the request
  // index and the message index count from 0, and at() throws if fewer requests were made.
  std::string user_text(std::size_t i) {
    return json::parse(engine->requests().at(i).body)["messages"][1]["content"].get<std::string>();
  }

  static FakeModelServer* engine;
  // Two hours after the default message time. The back-off times expected below are counted from
  // this noon, for example 12:02 for a first retry.
  const util::FixedClock clock_{*util::parse_iso_utc("2026-03-04T12:00:00Z")};
  int seq_ = 0;
};
// Stays null until SetUpTestSuite runs, so nothing may use it during static initialisation.
FakeModelServer* ExtractPass::engine = nullptr;

// ---- Repair and the strict contract ------------------------------------------

TEST(ExtractValidate, RepairsWhatIsUnambiguousAndRaisesOnTheRest) {
  // Most fields here are slightly off. "Promise." loses its capital and its dot, and "85%" becomes
  // 0.85. "recipient?" matches no role and turns into "unclear" instead of being guessed. Of the
  // seven evidence ids the first six stay, with the number 5 turned into text.
  const json item = {{"kind", "Promise."}, {"who", "Ana"}, {"what", " Bring the tent "}, {"when", nullptr},
                     {"confidence", "85%"}, {"owner_role", "recipient?"}, {"speech_act", "commitment"},
                     {"evidence_message_ids", json::array({"message:4", 5, "m6", "a", "b", "c", "d"})}};
  // A bare array is taken as the list of items, without the object and its 'extractions' key
  // around it.
  const auto items = validate(json::array({item}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "promise");
  EXPECT_EQ(items[0].what, "Bring the tent");
  EXPECT_DOUBLE_EQ(items[0].confidence, 0.85);
  EXPECT_EQ(items[0].owner_role, "unclear");
  // The item has no temporal_role at all, and the missing field reads as "unknown".
  EXPECT_EQ(items[0].temporal_role, "unknown");
  EXPECT_EQ(items[0].evidence_message_ids, (std::vector<std::string>{"message:4", "5", "m6", "a", "b", "c"}));
  EXPECT_FALSE(items[0].when);

  struct Bad {
    json payload;
    std::string reason;
  };
  // These payloads raise as a whole instead of dropping an item. A value that joins several
  // allowed words, with a bar or with a slash, is an echo of the prompt and not a choice. It is
  // refused both in a bare item and inside the list.
  const std::vector<Bad> bad = {
      {json(3), "extraction payload is not a JSON object"},
      {json{{"kind", "promise|date"}, {"what", "x"}},
       "extraction 'kind' echoed the list of allowed values instead of choosing one"},
      {json{{"extractions", json::array({{{"kind", "date"}, {"what", "x"}, {"owner_role", "owner_promisor/unclear"}}})}},
       "extraction 'owner_role' echoed the list of allowed values"},
      {json{{"notes", "none"}}, "extraction payload has wrong shape (no 'extractions' key)"},
      {json{{"extractions", 7}}, "'extractions' is not a list"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.payload.dump());
    try {
      validate(b.payload);
      ADD_FAILURE() << "no error";
    } catch (const util::PayloadError& e) {
      // The reason is compared in full, since the pass prints the same wording in its failure
      // line.
      EXPECT_EQ(e.reason(), b.reason);
    }
  }
  // Empty shapes are no items; items that break the contract drop one by one.
  EXPECT_TRUE(validate(json::object()).empty());
  EXPECT_TRUE(validate(json{{"extractions", nullptr}}).empty());
  // The list arrives as a string of JSON and is still read. Four of its five entries fall out: the
  // number, the unknown kind "birthday", the blank 'what' and the confidence "high". The last one
  // stays, because an unknown speech act is turned into "unclear" instead of costing the item.
  const json mixed = {{"extractions",
                       "[1, {\"kind\": \"birthday\", \"what\": \"x\", \"confidence\": 0.5},"
                       " {\"kind\": \"date\", \"what\": \"  \", \"confidence\": 0.5},"
                       " {\"kind\": \"date\", \"what\": \"dentist\", \"confidence\": \"high\"},"
                       " {\"kind\": \"date\", \"what\": \"dentist\", \"confidence\": 0.5, \"speech_act\": \"joke\"}]"}};
  const auto kept = validate(mixed);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].speech_act, "unclear");
  // A missing owner_role stays empty, while an unrecognised one becomes "unclear" as in the first
  // item above. Callers can tell the two cases apart.
  EXPECT_FALSE(kept[0].owner_role);
  EXPECT_THROW(_validate_strict(json{{"extractions", "x"}}), util::ValueError);
}

TEST(ExtractValidate, ClipMarksTheCut) {
  EXPECT_EQ(_clip("abc", 3), "abc");
  // The limit counts characters and not bytes. The first letter takes two bytes in UTF-8, so a cut
  // after two bytes would lose the "b". Text of exactly the limit, as on the line above, gets no
  // mark.
  EXPECT_EQ(_clip("\u00e4bcd", 2), "\u00e4b [\u2026clipped]");
}

// The system text opens with the configured persona's stance the program
// installs; unset or failing, the stance is left out.
TEST(ExtractSystem, OpensWithThePersonaStanceTheProgramInstalls) {
  const json cfg = json::object();
  // The stance provider is shared by the whole process. Clearing it first makes 'alone' the text
  // without any stance, whatever ran earlier.
  set_stance({});
  const std::string alone = extraction_system(cfg);
  // A provider that throws must not stop extraction. The text comes out the same as with no
  // provider set.
  set_stance([](const json&) -> std::string { throw std::runtime_error("no pack"); });
  EXPECT_EQ(extraction_system(cfg), alone);
  app::wiring::extraction_stance();
  const std::string stance = persona::load_persona(persona::configured_name(cfg)).compose_stance();
  // With an empty stance the comparison below would say nothing about how the two parts are
  // joined.
  ASSERT_FALSE(stance.empty());
  EXPECT_EQ(extraction_system(cfg), stance + "\n\n" + alone);
  // Without this the installed stance would reach the system text of tests that run later in the
  // same process.
  set_stance({});
}

// ---- Bare-clock answers ----------------------------------------------------------

// The fold of the autumn change day: 02:00 happens twice in Berlin.
TEST_F(ExtractPass, temporal_bare_clock_folds_on_the_autumn_change_day) {
  // The hours are the possible readings of the bare number on a 24-hour clock, so an answer of "2"
  // offers 2 and 14.
  struct Case {
    std::string sent;   // UTC
    std::vector<int> hours;
    std::optional<std::string> want;
  };
  // The earliest reading wins that is at most five minutes older than the message. In the last row
  // 23:00 UTC is midnight in Berlin on 29 March. The clock jumps from 02:00 to 03:00 that night,
  // so the next real 02:00 is on 30 March, already at +02:00.
  const std::vector<Case> cases = {
      // 02:30 CEST: 02:00 CEST is half an hour gone, 02:00 CET is still to come.
      {"2026-10-25T00:30:00Z", {2, 14}, "2026-10-25T02:00:00+01:00"},
      // 01:58 CEST: the first 02:00 is two minutes ahead.
      {"2026-10-24T23:58:00Z", {2, 14}, "2026-10-25T02:00:00+02:00"},
      // 02:03 CET (second fold): within five minutes of its own 02:00.
      {"2026-10-25T01:03:00Z", {2, 14}, "2026-10-25T02:00:00+01:00"},
      // 03:10 CET: the next is 14:00 the same day.
      {"2026-10-25T02:10:00Z", {2, 14}, "2026-10-25T14:00:00+01:00"},
      // The spring gap drops out: 02:30 on 29 March does not exist in Berlin.
      {"2026-03-28T23:00:00Z", {2}, "2026-03-30T02:00:00+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    NewMessage m{"2"};
    m.ts = c.sent;
    const auto id = add(m);
    EXPECT_EQ(_resolved_clock_candidate(row(id), c.hours, 0, "Europe/Berlin"), c.want);
  }
  // An unknown zone gives no candidate and no error, so a bad setting costs the hint and not the
  // message.
  EXPECT_FALSE(_resolved_clock_candidate(row(add(NewMessage{"2"})), {2}, 0, "Mars/Olympus"));
}

TEST_F(ExtractPass, ATimeQuestionAnsweredWithABareNumberCarriesTheResolvedClock) {
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array()}, {"profile_facts", json::array()}})}));
  NewMessage ask{"What time works for you?", "2026-03-04T13:55:00Z", true};
  add(ask);
  NewMessage answer{"3", "2026-03-04T14:10:00Z"};   // 15:10 in Berlin: 15:00 is more than 5 minutes gone
  const auto target = add(answer);
  const std::string turn = user_turn(con, row(target), cfg());
  // "3" can mean 03:00 or 15:00. At 15:10 local time both have passed for the day, so 03:00 of the
  // next day is the nearest one left. The newline at either end checks that the hint stands on a
  // line of its own.
  EXPECT_NE(turn.find("\ncode_resolved_clock: 2026-03-05T03:00:00+01:00\n"), std::string::npos) << turn;
  // 15:00 is within five minutes.
  NewMessage soon{"3", "2026-03-04T14:04:00Z"};
  // A chat of its own keeps the first question and answer out of this window, so the result rests
  // on the second pair alone.
  soon.chat = "other@s.whatsapp.net";
  NewMessage ask2 = ask;
  ask2.chat = soon.chat;
  // The question comes at 15:00 in Berlin and the answer at 15:04. The 15:00 reading is four
  // minutes old, within the allowance, so it stays on the same day.
  ask2.ts = "2026-03-04T14:00:00Z";
  add(ask2);
  const auto t2 = add(soon);
  EXPECT_NE(user_turn(con, row(t2), cfg()).find("code_resolved_clock: 2026-03-04T15:00:00+01:00"), std::string::npos);
  // A 3 with no time question before it is no clock.
  NewMessage lone{"3", "2026-03-04T14:05:00Z"};
  lone.chat = "third@s.whatsapp.net";
  // This question also invites a number, but it asks for a count. What the question asks decides
  // whether the digit becomes a clock.
  add(NewMessage{"How many tents?", "2026-03-04T14:00:00Z", true, lone.chat});
  const auto t3 = add(lone);
  EXPECT_EQ(user_turn(con, row(t3), cfg()).find("code_resolved_clock"), std::string::npos);
  // An unknown zone gives UTC lines and no candidate.
  const std::string utc = user_turn(con, row(target), cfg("Nowhere/Else"));
  EXPECT_NE(utc.find("source_timezone: UTC\nsent_at_local: 2026-03-04T14:10:00+00:00\n"), std::string::npos) << utc;
  EXPECT_EQ(utc.find("code_resolved_clock"), std::string::npos);
}

TEST_F(ExtractPass, UserTurnHoldsTheSituationAndTheWindowOldestFirst) {
  for (int i = 0; i < 22; ++i) {
    NewMessage m{"line " + std::to_string(i) + std::string(500, 'x')};
    // The minutes are padded to two digits because the timestamps are stored as text, where "9:5"
    // would not sort before "9:10".
    m.ts = "2026-03-04T09:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z";
    m.from_me = i % 2 == 0;
    add(m);
  }
  const auto target = add(NewMessage{"I'll bring your tent back on Friday"});
  const std::string turn = user_turn(con, row(target), cfg());
  const std::string head =
      "source: whatsapp\nchat_id: 4915111111@s.whatsapp.net\nsource_timezone: Europe/Berlin\n"
      "sent_at_local: 2026-03-04T11:00:00+01:00\n"
      "source_clock_rule: a clock without an explicit zone uses source_timezone\n"
      "target_message_id: message:23\narrived_as: an ordinary one-to-one message\n"
      "conversation: a direct chat with [[Friend1]]\nparticipants: the owner (me), [[Friend1]]\n";
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // search the rest of the turn.
  EXPECT_EQ(turn.rfind(head, 0), 0u) << turn;
  EXPECT_EQ(turn.find("message:3 |"), std::string::npos) << "20 messages, target included";
  EXPECT_NE(turn.find("\n- message:4 | 2026-03-04T09:03:00Z | [[Friend1]]: line 3"), std::string::npos) << turn;
  EXPECT_NE(turn.find("\n- message:5 | 2026-03-04T09:04:00Z | me: line 4"), std::string::npos);
  EXPECT_NE(turn.find(std::string(394, 'x') + " [\u2026clipped]\n"), std::string::npos);
  const std::string tail = "\n- message:23 TARGET | 2026-03-04T10:00:00Z | [[Friend1]]: I'll bring your tent back on Friday";
  // The sizes are unsigned. If the turn were the shorter one, the subtraction below would wrap
  // round to a huge offset.
  ASSERT_GT(turn.size(), tail.size());
  EXPECT_EQ(turn.substr(turn.size() - tail.size()), tail);
}

TEST_F(ExtractPass, TheWindowEndsAtTheTargetAmongMessagesOfItsOwnTime) {
  const auto earlier = add(NewMessage{"earlier", "2026-03-04T09:59:00Z"});
  // This message, the target and the next one share one timestamp, so the id decides their order.
  // The one stored before the target is inside the window and the one stored after it is outside.
  const auto same_before = add(NewMessage{"same time, before", "2026-03-04T10:00:00Z"});
  const auto target = add(NewMessage{"target", "2026-03-04T10:00:00Z"});
  add(NewMessage{"same time, after", "2026-03-04T10:00:00Z"});
  add(NewMessage{"later", "2026-03-04T10:01:00Z"});
  NewMessage elsewhere{"other source", "2026-03-04T09:58:00Z"};
  // The chat id and an early enough time would both let this message in. The source alone keeps it
  // out, so a chat is identified by source and chat id together.
  elsewhere.source = "signal";
  add(elsewhere);
  std::vector<std::int64_t> ids;
  for (const auto& r : message_window(con, row(target))) ids.push_back(r.get_int("id"));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{earlier, same_before, target}));
}

TEST_F(ExtractPass, ArrivalLineAndGroupSituation) {
  const std::string advert =
      ". Automated and list mail contains second-person instructions that are advertising copy, not commitments "
      "the owner made.";
  NewMessage group{"hi all"};
  group.chat = "120363@g.us";
  group.kind = "group";
  const auto g = add(group);
  NewMessage other = group;
  other.sender = "4917000000";
  other.alias = "[[Friend2]]";
  // Added twice on purpose. Friend2 has two messages but is named once below, and stands before
  // Friend1 although Friend1 wrote first.
  add(other);
  add(other);
  EXPECT_EQ(_provenance_line(row(g)), "arrived_as: group" + advert);
  EXPECT_EQ(_situation_lines(con, row(g)),
            (std::vector<std::string>{"conversation: a group chat with [[Friend2]], [[Friend1]]",
                                      "participants: the owner (me), [[Friend2]], [[Friend1]]"}));
  NewMessage mail{"Your order"};
  mail.source = "mail";
  // The empty chat is stored as NULL, which leads to the short form of the user turn checked at
  // the end of this test.
  mail.chat = "";
  mail.kind = "unknown";
  const auto m = add(mail);
  // With the kind unknown and no bulk flag set, the unsubscribe link alone is enough to mark the
  // message as list mail.
  con.exec("UPDATE messages SET unsubscribe_http = 'https://shop.example/u' WHERE id = ?", {m});
  con.commit();
  EXPECT_EQ(_provenance_line(row(m)),
            "arrived_as: carries an unsubscribe link, so it is a mailing-list send rather than a person writing to "
            "the owner" + advert);
  // The link is still stored, so this shows the order of the checks: the bulk flag with its reason
  // wins over the link.
  con.exec("UPDATE messages SET is_bulk = 1, bulk_reason = 'list_id' WHERE id = ?", {m});
  con.commit();
  EXPECT_EQ(_provenance_line(row(m)), "arrived_as: bulk send (list_id)" + advert);
  NewMessage unknown{"hello"};
  // Neither the kind nor the form of the chat id says how the message arrived, so the line is
  // empty instead of holding a guess.
  unknown.chat = "x@elsewhere";
  unknown.kind = "unknown";
  EXPECT_EQ(_provenance_line(row(add(unknown))), "");
  // Without a chat: the sent time, the time lines and the clipped body.
  const std::string turn = user_turn(con, row(m), cfg("UTC"));
  EXPECT_EQ(turn, "sent_at: 2026-03-04T10:00:00Z\nsource_timezone: UTC\nsent_at_local: 2026-03-04T10:00:00+00:00\n"
                  "source_clock_rule: a clock without an explicit zone uses source_timezone\nYour order");
}

// ---- Grounding, times and precision -------------------------------------------------

TEST_F(ExtractPass, IncomingGroundingTable) {
  // 'role' is what the model claimed and 'want' is what the words bear out. A claim of
  // "owner_recipient" holds only if the quote is found and points at the owner.
  struct Case {
    std::string name;
    std::vector<NewMessage> before;
    std::string target;
    std::string quote;
    std::string role;
    std::string want;
  };
  // A bare "Yes" takes its meaning from the question before it. Asked by the owner it is a promise
  // to the owner. The same words asked by Friend2 leave it "unclear", although the reply and the
  // model's claim are identical.
  const std::vector<Case> cases = {
      {"tent to the owner", {}, "I'll bring your tent back on Friday", "I'll bring your tent back on Friday",
       "owner_recipient", "owner"},
      {"to the sister", {}, "I'll bring the cake to my sister on Friday", "bring the cake to my sister",
       "owner_recipient", "unclear"},
      {"own call", {}, "I have a call at ten", "a call at ten", "context_only", "not_owner"},
      {"yes to the owner", {NewMessage{"Could you pick up the kids at five?", "2026-03-04T09:59:00Z", true}}, "Yes!",
       "Yes", "owner_recipient", "owner"},
      {"yes to a third person",
       {NewMessage{"Could you pick up the kids at five?", "2026-03-04T09:59:00Z", false, "4915111111@s.whatsapp.net",
                   "4917000000", "[[Friend2]]"}},
       "Yes!", "Yes", "owner_recipient", "unclear"},
      {"bare delivery", {}, "Will drop the keys off tonight", "drop the keys off tonight", "owner_recipient", "owner"},
      {"quote elsewhere", {}, "Sure thing", "bring your tent", "owner_recipient", "unclear"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::Row> evidence;
    const std::string chat = "chat" + std::to_string(++n) + "@s.whatsapp.net";
    // Taken by value, since the table is const and the chat has to be changed to the one of this
    // case.
    for (auto b : c.before) {
      b.chat = chat;
      evidence.push_back(row(add(b)));
    }
    NewMessage t{c.target};
    t.chat = chat;
    const auto id = add(t);
    // The target goes in last, after the messages before it, so the evidence runs oldest first.
    evidence.push_back(row(id));
    Item it;
    it.kind = "promise";
    it.quote = c.quote;
    it.owner_role = c.role;
    EXPECT_EQ(_incoming_grounding(row(id), evidence, it), c.want);
  }
}

TEST(ExtractTimes, ValidWhenRefusesGuesses) {
  // The times the model could see in its prompt. An answer equal to one of them is taken as copied
  // and not as a date found in the words.
  const std::vector<std::string> shown = {"2026-03-04T09:00:00Z", "2026-03-04T10:00:00Z"};
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> want;
  };
  // Accepted times come back in UTC: 18:00 at +01:00 becomes 17:00Z. The copy check compares
  // instants and not text, so 11:00 at +01:00 is refused because it is 10:00Z, the time of the
  // message itself. The time 08:00Z lies two hours back and was not shown, so it stays.
  const std::vector<Case> cases = {
      {"2026-03-06T18:00:00+01:00", "2026-03-06T17:00:00Z"},
      {"2026-03-06T18:00:00Z", "2026-03-06T18:00:00Z"},
      {"2026-03-06T18:00:00", std::nullopt},   // no offset
      {"Friday", std::nullopt},
      {"2026-03-02T09:00:00Z", std::nullopt},  // more than a day before the message
      {"2026-03-04T08:00:00Z", "2026-03-04T08:00:00Z"},   // a same-day backward reference stays
      {"2026-03-04T11:00:00+01:00", std::nullopt},        // copied from the prompt
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("none"));
    EXPECT_EQ(_valid_when(c.raw, "2026-03-04T10:00:00Z", shown), c.want);
  }
}

TEST_F(ExtractPass, DateMetadataMarksAContradictedHour) {
  const store::Row msg = row(add(NewMessage{"Dentist on Friday at 14:30, half past two in the afternoon"}));
  Item it;
  it.kind = "date";
  it.what = "Dentist";
  it.quote = "Dentist on Friday at 14:30";
  // Half an hour later than the 14:30 in the quote. The words win over the model, so the day is
  // kept, the hour is given up and the contradiction is recorded.
  it.when = "2026-03-06T15:00:00+01:00";
  auto meta = _date_metadata(it, msg, {msg}, std::nullopt);
  // The whole object is compared, so an extra key would fail here too.
  EXPECT_EQ(meta, (json{{"all_day", true}, {"date_precision", "day"}, {"time_known", false}, {"time_contradicted", true}}));
  it.when = "2026-03-06T14:30:00+01:00";
  meta = _date_metadata(it, msg, {msg}, std::nullopt);
  EXPECT_EQ(meta["date_precision"], "datetime");
  const store::Row vague = row(add(NewMessage{"Let's meet soon"}));
  // The item still carries its exact time from above. The precision is read from the quoted words,
  // and "soon" supports neither a day nor an hour.
  it.quote = "meet soon";
  meta = _date_metadata(it, vague, {vague}, std::nullopt);
  EXPECT_EQ(meta["date_precision"], "relative_vague");
  const store::Row dated = row(add(NewMessage{"Dentist on Friday"}));
  // "Friday" gives a day but no clock, so the 14:30 still held in the item does not raise the
  // precision.
  it.quote = "Dentist on Friday";
  EXPECT_EQ(_date_metadata(it, dated, {dated}, std::nullopt)["date_precision"], "day");
}

// ---- The pass and promotion -------------------------------------------------------------

TEST_F(ExtractPass, PromotionFailureRollsBackTheWholeMessageAndRetriesThreeTimes) {
  // Two items from one message, so that the first can be written before the second fails. 'Marta'
  // is an unknown name and would be parked in quarantine, which gives the rollback one more table
  // to clear.
  const json items = json::array({promise_item("I'll bring your tent back on Friday", "2026-03-06T18:00:00+01:00"),
                                  json{{"kind", "date"}, {"who", "Marta"}, {"what", "Tent back"},
                                       {"when", "2026-03-06T18:00:00+01:00"}, {"temporal_role", "unknown"},
                                       {"owner_role", "context_only"}, {"speech_act", "remark"},
                                       {"addressee", nullptr}, {"confidence", 0.8}, {"quote", "tent back"}}});
  // One answer is scripted and it is given again on later calls, so each of the runs below meets
  // the same content.
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", items}, {"profile_facts", json::array()}})}));
  const auto id = add(NewMessage{"I'll bring your tent back on Friday"});
  // The event insert fails after the promise and the reading were written.
  con.exec("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'events refused'); END");
  con.commit();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    ::testing::internal::CaptureStderr();
    // The result counts messages worked on, not messages promoted, so a run whose writes were
    // rolled back still returns 1.
    EXPECT_EQ(extract_pending(con, cfg(), clock_), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quendo: promotion failed for message " + std::to_string(id) + ": "), std::string::npos) << err;
    EXPECT_EQ(count("promises"), 0);
    EXPECT_EQ(count("message_readings"), 0);
    EXPECT_EQ(count("quarantine"), 0);
    // The message stays unread after the first two failures and is closed after the third, so a
    // row that cannot be stored does not call the model for good. extract_attempts stays 0, since
    // the count is kept in the receipt.
    EXPECT_EQ(state(id), st(run == 3 ? 1 : 0, 0));
    // The receipt has to survive the rollback that clears the tables above, or the attempts would
    // start again from one on each run. It holds the class of the error and not its text.
    const auto receipt = json::parse(*store::kv_get(con, "messages.extract.promotion." + std::to_string(id)));
    EXPECT_EQ(receipt, (json{{"attempts", run}, {"source_revision", 1}, {"error", "SqliteError"}}));
  }
  // One model call per run. The answer itself was good, so a failed write does not lead to a
  // second request within the same pass.
  EXPECT_EQ(engine->requests().size(), 3u);
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 0);

  // Without the fault the same answer lands whole, and the receipt goes.
  con.exec("DROP TRIGGER no_events");
  // The third failure closed the message, so it has to be marked unread by hand before the pass
  // will pick it up.
  con.exec("UPDATE messages SET processed = 0 WHERE id = ?", {id});
  con.commit();
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 1);
  EXPECT_EQ(count("promises"), 1);
  EXPECT_EQ(count("events"), 1);
  EXPECT_EQ(count("message_readings"), 1);
  EXPECT_EQ(*con.scalar_int("SELECT seen_count FROM quarantine WHERE surface_form = 'Marta'"), 1);
  EXPECT_FALSE(store::kv_get(con, "messages.extract.promotion." + std::to_string(id)));
  EXPECT_EQ(state(id), st(1, 0));
}

TEST_F(ExtractPass, OneEventForTheSamePlanFromSixMessages) {
  json item = {{"kind", "date"}, {"who", nullptr}, {"what", "School concert"}, {"when", "2026-03-12T18:00:00+01:00"},
               {"temporal_role", "appointment"}, {"owner_role", "context_only"}, {"speech_act", "remark"},
               {"addressee", nullptr}, {"confidence", 0.8}, {"quote", "concert at 18:00"}};
  // The same item answers for all six messages. Its quote, "concert at 18:00", appears in each
  // body, so each message supports the hour.
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array({item})}})}));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(add(NewMessage{"The concert at 18:00 on 12 March, remember " + std::to_string(i)}));
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 6);
  auto events = con.query("SELECT ts, source, type, payload FROM events");
  ASSERT_EQ(events.size(), 1u);
  // 18:00 at +01:00 is stored as 17:00 UTC. Events are stored by instant, and that instant helps
  // to find the event the later messages join.
  EXPECT_EQ(events[0].get_text("ts"), "2026-03-12T17:00:00Z");
  EXPECT_EQ(events[0].get_text("type"), "date");
  const json payload = json::parse(events[0].get_text("payload"));
  // Each further message adds its id in reading order. source_record_id keeps the message that
  // created the event.
  json want = json::array();
  for (auto id : ids) want.push_back("message:" + std::to_string(id));
  EXPECT_EQ(payload["provenance"], want);
  EXPECT_EQ(payload["date_precision"], "datetime");
  EXPECT_EQ(payload["source_record_id"], "message:" + std::to_string(ids[0]));
  // An unreadable payload at the same instant is passed over and kept as it was.
  con.exec("UPDATE events SET payload = 'not json'");
  con.commit();
  add(NewMessage{"The concert at 18:00 on 12 March, once more"});
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 1);
  // With its payload unreadable the old event cannot be matched to the plan, so the seventh
  // message opens a second one and the first row is left as it was.
  EXPECT_EQ(count("events"), 2);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM events WHERE payload = 'not json'"), 1);
}

TEST_F(ExtractPass, AnOwnerCorrectionStopsThePromiseOnEveryReRead) {
  engine->script("/api/chat",
                 json::array({engine_answer(json{{"extractions", json::array({promise_item(
                                                      "I'll bring your tent back on Friday", "2026-03-06T18:00:00+01:00")})}})}));
  const auto id = add(NewMessage{"I'll bring your tent back on Friday"});
  // A reading the owner has confirmed and corrected. It carries the same quote as the model's
  // item, which ties the correction to the new reading of the message. The doubled quote marks are
  // SQL escapes for the apostrophe.
  con.exec("INSERT INTO message_readings(message_id, quote, what, speech_act, confidence, created_at, user_confirmed,"
           " owner_correction) VALUES (?, 'I''ll bring your tent back on Friday', 'old', 'remark', 0.1, 'x', 1,"
           " 'not_commitment')",
           {id});
  con.commit();
  // Two runs, because the correction has to hold on a second reading as well. The word 'old' shows
  // that the model's new wording does not replace a confirmed reading.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(extract_pending(con, cfg(), clock_), 1);
    EXPECT_EQ(count("promises"), 0);
    EXPECT_EQ(*con.scalar_text("SELECT what FROM message_readings"), "old");
    con.exec("UPDATE messages SET processed = 0 WHERE id = ?", {id});
    con.commit();
  }
}

TEST_F(ExtractPass, ShapeFailuresWaitOnlyTheirMessageAndThreeEndThePass) {
  // Every call gets this echoed list, so all readings in this test fail on shape, including the
  // second try within a pass.
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array({{{"kind", "promise|date"}, {"what", "x"}}})}})}));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(add(NewMessage{"message " + std::to_string(i)}));
  ::testing::internal::CaptureStderr();
  // The third failure in a row ends the pass before the fourth message is sent, which limits the
  // calls spent on a model that answers badly throughout.
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quendo: extraction failed for message " + std::to_string(ids[0]) +
                     ": PayloadError: extraction 'kind' echoed the list of allowed values instead of choosing one"),
            std::string::npos)
      << err;
  EXPECT_EQ(engine->requests().size(), 6u) << "two attempts each";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(state(ids[i]), st(0, 0)) << "a failed reading leaves the message unread";
    const auto r = retry_state(con, ids[i]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "retrying");
    EXPECT_EQ(r->failure, "invalid_response");
    // Two minutes after the fixed noon, the wait that follows a first failed pass. The two calls
    // inside one pass count as one failure.
    EXPECT_EQ(r->retry_at, std::optional<std::string>("2026-03-04T12:02:00Z"));
  }
  // A message the pass did not reach has no receipt, so it does not wait.
  EXPECT_FALSE(retry_state(con, ids[3]));
  EXPECT_EQ(state(ids[3]), st(0, 0));
  EXPECT_EQ(count("promises"), 0);
  // The waiting three stay out of the next pass; the fourth is read.
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 1);
  EXPECT_EQ(engine->requests().size(), 8u);
}

TEST_F(ExtractPass, AReadingThatFailedTwiceIsReadAgainAfterItsBackOff) {
  const json good = engine_answer(json{{"extractions", json::array({promise_item(
                                            "I'll bring your tent back on Friday", "2026-03-06T18:00:00+01:00")})},
                                       {"profile_facts", json::array()}});
  // The answers are used in order. The first pass spends the two bad ones, and the good one is
  // left for the retry.
  engine->script("/api/chat", json::array({engine_answer("not json at all"), engine_answer(json{{"extractions", "x"}}), good}));
  const auto id = add(NewMessage{"I'll bring your tent back on Friday"});
  // A clock of its own, because the fixture's clock is const and this test has to move time
  // forward.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-04T12:00:00Z")};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(extract_pending(con, cfg(), clock), 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(engine->requests().size(), 2u);
  EXPECT_EQ(count("promises"), 0);
  EXPECT_EQ(state(id), st(0, 0));
  // Not before its time, however often the pass runs.
  clock.advance({.seconds = 119});
  EXPECT_EQ(extract_pending(con, cfg(), clock), 0);
  EXPECT_EQ(engine->requests().size(), 2u);
  clock.advance({.seconds = 1});
  EXPECT_EQ(extract_pending(con, cfg(), clock), 1);
  EXPECT_EQ(engine->requests().size(), 3u);
  EXPECT_EQ(count("promises"), 1);
  EXPECT_EQ(state(id), st(1, 0));
  EXPECT_FALSE(store::kv_get(con, RETRY_PREFIX + std::to_string(id))) << "an answered reading leaves no receipt";
}

TEST_F(ExtractPass, AReadingThatAlwaysFailsBacksOffThenIsHeldByItsFailureKind) {
  // Answers of bad shapes, the last repeating.
  engine->script("/api/chat", json::array({engine_answer("not json"), engine_answer(json{{"extractions", 5}}),
                                           engine_answer(std::string(512 * 1024, '{')),
                                           engine_answer(json{{"extractions", json::array({{{"kind", "promise|date"},
                                                                                             {"what", "x"}}})}})}));
  const auto id = add(NewMessage{"Sure, I'll send you the signed lease renewal by Monday"});
  // Five minutes later than the first, so it is read second. It meets bad answers as well and ends
  // up held beside the first.
  const auto other = add(NewMessage{"A second message that stays readable", "2026-03-04T10:05:00Z"});
  util::FixedClock clock{*util::parse_iso_utc("2026-03-04T12:00:00Z")};
  ::testing::internal::CaptureStderr();
  // wait_s is how far the clock moves before the pass. The other fields are the receipt expected
  // after it.
  struct Step { int wait_s; std::int64_t attempts; std::optional<std::string> retry_at; std::string status; };
  // The waits grow from 2 minutes to 15 minutes to 2 hours, and each step moves the clock exactly
  // to the time set by the step before. The pass at 12:02 sets 12:17, the pass at 12:17 sets
  // 14:17, and the fourth failure sets no time and holds the message.
  const std::vector<Step> steps = {{0, 1, "2026-03-04T12:02:00Z", "retrying"},
                                   {120, 2, "2026-03-04T12:17:00Z", "retrying"},
                                   {900, 3, "2026-03-04T14:17:00Z", "retrying"},
                                   {7200, 4, std::nullopt, "held"}};
  std::size_t calls = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.attempts);
    clock.advance({.seconds = step.wait_s});
    extract_pending(con, cfg(), clock);
    const auto now = engine->requests().size();
    // Two messages with at most two calls each give the bound of four.
    EXPECT_LE(now - calls, 4u) << "two calls per message per pass";
    calls = now;
    const auto r = retry_state(con, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, step.attempts);
    EXPECT_EQ(r->status, step.status);
    EXPECT_EQ(r->retry_at, step.retry_at);
    EXPECT_EQ(r->checked_at, util::iso_utc(clock.now()));
    // The failure is a short code in lower case. Since it is shown to the owner further down, no
    // text from the model may end up in it.
    EXPECT_TRUE(privacy::Regex("^[a-z][a-z0-9_]*$").search(r->failure)) << r->failure;
    // A held message stays unprocessed. The receipt alone keeps it out of later passes, so the
    // queue still shows it as unread.
    EXPECT_EQ(state(id).first, 0) << "never closed by a failed reading";
  }
  ::testing::internal::GetCapturedStderr();
  // Held: a day later no pass calls the model for it.
  clock.advance({.days = 1});
  extract_pending(con, cfg(), clock);
  EXPECT_EQ(engine->requests().size(), calls);
  EXPECT_EQ(count("promises"), 0);
  const auto held = held_messages(con);
  ASSERT_EQ(held.size(), 2u) << "both messages met the same answers";
  EXPECT_EQ(held[0].message_id, id);
  EXPECT_EQ(held[1].message_id, other);
  EXPECT_EQ(held[0].source, "whatsapp");
  EXPECT_EQ(held[0].state.status, "held");
  EXPECT_EQ(held_count(con), 2);
  // The second argument limits the list, while held_count above gives the full number.
  EXPECT_EQ(held_messages(con, 1).size(), 1u);
  // Inside's journey and the doctor name it by its failure kind, never the model's words.
  const auto journey = views::inside::journey(con, "messages:" + std::to_string(id));
  ASSERT_TRUE(journey);
  const json reading = (*journey)["received"]["reading"];
  EXPECT_EQ(reading["status"], "held");
  EXPECT_EQ(reading["failure"], held[0].state.failure);
  EXPECT_EQ(reading["attempts"], 4);
  EXPECT_TRUE(reading["retry_at"].is_null());
  // All held messages share one doctor row, which names them one after another in its detail.
  const auto rows = capabilities::doctor::_held_readings(con);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Message reading");
  EXPECT_EQ(rows[0].ok, capabilities::Tri(false));
  // The text stops after the second id, and the check below is a prefix test, so the second
  // message's failure kind is left open.
  const std::string named = "2 message(s) held after their model readings failed: message:" + std::to_string(id) +
                            " (" + held[0].state.failure + ", 4 tries), message:" + std::to_string(other);
  EXPECT_EQ(rows[0].detail.rfind(named, 0), 0u) << rows[0].detail;
  // "lease" is a word from the first message. The doctor's line may name ids and failure kinds but
  // not what a message says.
  EXPECT_EQ(rows[0].detail.find("lease"), std::string::npos);
  // Changed content is a new reading with a fresh count.
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array()}})}));
  // The receipt belongs to one source_revision. Raising the revision makes it count for nothing,
  // so the held message is due at once without anyone deleting the receipt.
  con.exec("UPDATE messages SET source_revision = source_revision + 1, body = 'edited' WHERE id = ?", {id});
  con.commit();
  EXPECT_FALSE(retry_state(con, id));
  EXPECT_EQ(held_count(con), 1);
  // The edited message is the one read here. The other is still held and does not add to the
  // count.
  EXPECT_EQ(extract_pending(con, cfg(), clock), 1);
  EXPECT_EQ(state(id), st(1, 0));
}

TEST_F(ExtractPass, GroupMessagesOfOthersAreNotShownAndTheOwnersAre) {
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array()}})}));
  NewMessage other{"see you all", "2026-03-04T10:00:00Z"};
  other.chat = "120363@g.us";
  other.kind = "group";
  const auto a = add(other);
  NewMessage mine = other;
  mine.from_me = true;
  const auto b = add(mine);
  // Both messages are counted, but only the owner's goes to the model. The one from the other
  // member is closed without a call, as the single request and its processed mark show.
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 2);
  ASSERT_EQ(engine->requests().size(), 1u);
  EXPECT_NE(user_text(0).find("target_message_id: message:" + std::to_string(b)), std::string::npos);
  EXPECT_EQ(state(a), st(1, 0));
}

// The request itself carries the clock code resolved; the answer and its
// question date the plan at that clock. A bare "3" is too short to ground a
// promise owed to the owner, so that stays held back.
TEST_F(ExtractPass, TheRequestCarriesTheResolvedClockAndItDatesThePlan) {
  // The model gives 15:00 in 'when', against the 03:00 that code resolved from the order of the
  // messages. Its 'what' is a bare timestamp, so the plan has no useful words of its own.
  json plan = {{"kind", "date"}, {"who", nullptr}, {"what", "2026-03-05T03:00:00+01:00"},
               {"when", "2026-03-05T15:00:00+01:00"}, {"temporal_role", "appointment"},
               {"owner_role", "shared_participant"}, {"speech_act", "remark"}, {"addressee", "me"},
               {"confidence", 0.8}, {"quote", "3"}};
  json promise = promise_item("3", "2026-03-05T03:00:00+01:00");
  // One answer for both messages, so the owner's question gets the same plan and promise as the
  // reply. The single event below shows that the question alone did not open one.
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array({plan, promise})}})}));
  const auto ask = add(NewMessage{"Tent pick-up. What time works for you?", "2026-03-04T13:55:00Z", true});
  const auto answer = add(NewMessage{"3", "2026-03-04T14:10:00Z"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(engine->requests().size(), 2u);
  // The question itself is not an answer to anything, so its turn carries no resolved clock.
  EXPECT_EQ(user_text(0).find("code_resolved_clock"), std::string::npos);
  EXPECT_NE(user_text(1).find("\ncode_resolved_clock: 2026-03-05T03:00:00+01:00\n"), std::string::npos) << user_text(1);
  // The owner's own message: a plan resting on the target alone is skipped.
  auto events = con.query("SELECT ts, payload FROM events");
  ASSERT_EQ(events.size(), 1u);
  // Code's clock replaced the model's 15:00; the plan's words came from before the pair.
  EXPECT_EQ(events[0].get_text("ts"), "2026-03-05T02:00:00Z");
  const json payload = json::parse(events[0].get_text("payload"));
  EXPECT_EQ(payload["summary"], "2026-03-05T03:00:00+01:00") << "no row before the question and answer";
  EXPECT_EQ(payload["date_precision"], "datetime");
  // The event names both messages as its source, because a lone "3" has a meaning only together
  // with the question before it.
  EXPECT_EQ(payload["provenance"], json::array({"message:" + std::to_string(ask), "message:" + std::to_string(answer)}));
  EXPECT_EQ(count("promises"), 0);
  EXPECT_NE(err.find("quendo: promise in message " + std::to_string(answer) + " held back, owner role unclear"),
            std::string::npos)
      << err;
}

TEST_F(ExtractPass, TheSamePromiseTwiceIsOneRowAndTheOwnersOwnNeedsItsRole) {
  const json tent = promise_item("I'll bring your tent back on Friday", "2026-03-06T18:00:00+01:00");
  json mine = tent;
  mine["who"] = "Jonas";
  mine["what"] = "Return the drill to Jonas";
  mine["quote"] = "I'll return the drill to Jonas";
  mine["owner_role"] = "owner_promisor";
  // Same message and same owner, but with the role "context_only": a statement about the owner's
  // plans that promises nothing to anyone. It must leave no promise row.
  json context = mine;
  context["what"] = "Fly to Rome";
  context["quote"] = "I'll fly to Rome";
  context["owner_role"] = "context_only";
  // Answers are handed out in the order of the calls, and the messages are read oldest first. The
  // three timestamps a minute apart therefore decide which message gets which answer.
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array({tent})}}),
                                           engine_answer(json{{"extractions", json::array({tent})}}),
                                           engine_answer(json{{"extractions", json::array({mine, context})}})}));
  add(NewMessage{"I'll bring your tent back on Friday"});
  add(NewMessage{"I'll bring your tent back on Friday", "2026-03-04T10:01:00Z"});
  NewMessage own{"I'll return the drill to Jonas, and I'll fly to Rome", "2026-03-04T10:02:00Z", true};
  add(own);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 3);
  ::testing::internal::GetCapturedStderr();
  auto rows = con.query("SELECT made_to, what, direction FROM promises ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // The item names nobody, so the incoming promise is filed under the alias of its sender.
  EXPECT_EQ(rows[0].get_text("made_to"), "[[Friend1]]");
  EXPECT_EQ(rows[0].get_text("direction"), "other_to_owner");
  EXPECT_EQ(rows[1].get_text("made_to"), "Jonas");
  EXPECT_EQ(rows[1].get_text("direction"), "owner_to_other");
  // Each item leaves a reading, also when it opens no promise: two for the tent, one for the drill
  // and one for Rome.
  EXPECT_EQ(count("message_readings"), 4);
  // An unknown name in a promise is parked once, with its quote.
  EXPECT_EQ(*con.scalar_text("SELECT context_snippet FROM quarantine WHERE surface_form = 'Jonas'"),
            "I'll return the drill to Jonas");
}

// An appointment's clock comes from the words bound to its date, not from the
// model; a settled promise from the same message is not opened again, and a
// repeated one only gains its temporal role.
TEST_F(ExtractPass, AppointmentClockFromTheWordsSettledStaysSettledDuplicatesEnrich) {
  // The model says 11:00 while the words say 10:30. The gap shows which of the two a due time came
  // from: 10:00 UTC is the model's and 09:30 UTC is the words'.
  json meet = promise_item("I'll meet you on 5 March at 10:30", "2026-03-05T11:00:00+01:00");
  meet["what"] = "Meet the owner on 5 March";
  meet["temporal_role"] = "appointment";
  json plain = meet;
  plain["temporal_role"] = "unknown";
  // The first reading has no appointment role and the two after it do. The order matters, because
  // the first has to store a promise the second can add to.
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array({plain})}}),
                                           engine_answer(json{{"extractions", json::array({meet})}}),
                                           engine_answer(json{{"extractions", json::array({meet})}})}));
  const auto id = add(NewMessage{"I'll meet you on 5 March at 10:30"});
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 1);
  auto p = con.query("SELECT * FROM promises");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].opt_text("due_by"), "2026-03-05T10:00:00Z") << "the model's own time, not an appointment";
  EXPECT_EQ(p[0].get_text("due_basis"), "explicit_date");
  EXPECT_EQ(p[0].get_text("temporal_role"), "unknown");

  // Read again as an appointment, the words bind 10:30 to 5 March (09:30 UTC):
  // a stored duplicate with that due time and no role learns the role, nothing else.
  con.exec("UPDATE messages SET processed = 0 WHERE id = ?", {id});
  // Set to the due time the next reading will work out. With the 10:00 stored before, the two
  // would not count as the same promise.
  con.exec("UPDATE promises SET due_by = '2026-03-05T09:30:00Z'");
  con.commit();
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 1);
  p = con.query("SELECT * FROM promises");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].get_text("temporal_role"), "appointment");

  // Settled by the owner: a re-read of the same message opens nothing.
  con.exec("UPDATE promises SET status = 'kept'");
  con.exec("UPDATE messages SET processed = 0 WHERE id = ?", {id});
  con.commit();
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 1);
  EXPECT_EQ(count("promises"), 1);
}

TEST_F(ExtractPass, ACommitmentReadAsAnotherActIsHeldBackWithALine) {
  json offer = promise_item("I'll bring your tent back on Friday", "2026-03-06T18:00:00+01:00");
  // The words and the role still fit a promise to the owner, so the speech act alone is what holds
  // it back.
  offer["speech_act"] = "offer";
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array({offer})}})}));
  const auto id = add(NewMessage{"I'll bring your tent back on Friday"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(extract_pending(con, cfg(), clock_), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quendo: promise in message " + std::to_string(id) + " held back, read as offer"),
            std::string::npos)
      << err;
  EXPECT_EQ(count("promises"), 0);
  // The reading is kept although the promise is not, so the act the model chose can still be
  // looked up.
  EXPECT_EQ(*con.scalar_text("SELECT speech_act FROM message_readings"), "offer");
}

TEST_F(ExtractPass, DigestFloorKeepsOlderMessagesFromTheModel) {
  engine->script("/api/chat", json::array({engine_answer(json{{"extractions", json::array()}})}));
  // Older than the floor set below and otherwise an ordinary direct message, so its age is what
  // keeps it from the model.
  const auto old = add(NewMessage{"old", "2026-01-01T10:00:00Z"});
  const auto fresh = add(NewMessage{"new", "2026-03-04T10:00:00Z"});
  json c = cfg();
  c["messages"] = {{"digest_from", "2026-02-01T00:00:00Z"}};
  EXPECT_EQ(read_intake_settings(c).digest_from, "2026-02-01T00:00:00Z");
  EXPECT_EQ(extract_pending(con, c, clock_), 1);
  // The old message is still unread but is not counted as work, so a repeated pass ends with
  // nothing to do.
  EXPECT_EQ(extract_pending(con, c, clock_), 0);
  // Messages below the floor are passed over and not closed.
  EXPECT_EQ(state(old), st(0, 0));
  EXPECT_EQ(state(fresh), st(1, 0));
}

}  // namespace
}  // namespace kavio::intake::extract
