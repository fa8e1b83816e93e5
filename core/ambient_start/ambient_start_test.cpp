/*
 * Feeds utterances to `Listener::on_heard` and checks the rows left in the database, the calls
 * made to the hooks and the holder of the foreground lease. The fixture gives each test its own
 * database file and hooks that write into vectors in place of sound and a model. The listener
 * opens its own connection to that file, so setup rows must be committed before it can see them,
 * and the tests read its results back through `con`. Some tests first turn synthesised speech into
 * a transcript, which needs the espeak-ng and sox programs.
 */
#include "ambient_start/ambient_start.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "actions/policy.hpp"
#include "chat/talk/local_answers.hpp"
#include "deliver/voice.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/process.hpp"
#include "voice/ambient.hpp"
#include "voice/stt.hpp"

namespace kavio::ambient_start {
namespace {

using json = nlohmann::ordered_json;
namespace ambient = voice::ambient;

// Holds the database, configuration and recording hooks of one test. The hook lambdas capture
// `this`, so a listener must not outlive the fixture.
class VoiceInAmbientStart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-ambient-start");
    path_ = store::testing::fresh_db_copy(dir_);
    con = store::Db::open(path_);
    // Each switch matters to a path: `enabled` lets the earcons play, `wake_word` is what the
    // recorded speech is matched against, and `spontaneous` permits follow-ups.
    cfg = json{{"timezone", "UTC"},
               {"voice", {{"enabled", true}, {"wake_word", "kavio"}, {"ambient_listening", true}}},
               {"interventions", {{"spontaneous", true}}}};
    // Joins kind, level and text into one string, such as "direct_address@3:Yes?", so one
    // comparison covers all three. Returning true counts as spoken, which leads to the context
    // note and the lease renewal.
    hooks.speak = [this](store::Db&, const json&, const util::Clock&, const std::string& text,
                         const std::string& kind, int level) {
      spoken.push_back(kind + "@" + std::to_string(level) + ":" + text);
      return true;
    };
    // `turns` shows whether the model was reached at all, and with which words. The canned reply
    // claims no effect, so the claims check leaves it as it is.
    hooks.turn = [this](const json&, const std::string& transcript, store::Db&, const util::Clock&,
                        const std::optional<std::string>&) {
      turns.push_back(transcript);
      return std::string("Not much today.");
    };
    hooks.play = [this](const std::string& e) {
      earcons.push_back(e);
      return true;
    };
  }
  void TearDown() override {
    // The connection is closed before its directory goes, and the `error_code` form keeps a failed
    // clean-up from throwing.
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The listener takes a copy of `hooks` and `cfg`, so a test that replaces a hook must do it
  // before this call.
  Listener listener() { return Listener(cfg, path_, clock, hooks); }
  // Ordered by id, so index 0 is the first utterance of the test; attrs is parsed to let checks
  // name single fields.
  json observations() {
    json out = json::array();
    for (const auto& r : con.query("SELECT source_record_id, body, attrs FROM observations WHERE source = 'microphone' "
                                   "ORDER BY id"))
      out.push_back({{"id", r.get_text("source_record_id")}, {"body", r.get_text("body")},
                     {"attrs", json::parse(r.get_text("attrs"))}});
    return out;
  }
  std::vector<std::pair<std::string, std::string>> turns_table() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : con.query("SELECT question, reply_aliased FROM chat_turns WHERE channel = 'ambient' ORDER BY id"))
      out.emplace_back(r.get_text("question"), r.get_text("reply_aliased"));
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
  store::Db con;
  json cfg;
  Hooks hooks;
  std::shared_ptr<const util::Clock> clock = std::make_shared<util::SystemClock>();
  std::vector<std::string> spoken, turns, earcons;
};

TEST(VoiceInAmbientStartText, RecordIdAndPersonaCut) {
  const std::string id = record_id("2026-03-10T12:00:00Z", "Kavio.");
  // The stamp has 20 characters and the colon makes 21; with 16 hex digits the id is 37 long.
  EXPECT_EQ(id.size(), std::string("2026-03-10T12:00:00Z:").size() + 16);
  EXPECT_EQ(id.rfind("2026-03-10T12:00:00Z:", 0), 0u);
  // One changed character in the transcript is enough for another hash, even under the same stamp.
  EXPECT_NE(id, record_id("2026-03-10T12:00:00Z", "Kavio!"));
  struct Case {
    std::string text, want;
  };
  // In turn: a section ended by "# Limits" and rejoined over one blank line; a heading with extra
  // blanks and nothing after it, so the end is trimmed; "Example use", which lacks the final s and
  // stays; and a text with no heading at all.
  const std::vector<Case> cases{
      {"# Voice\nBe brief.\n\n## Examples\nQ: a\nA: b\n# Limits\nNo lists.", "# Voice\nBe brief.\n\n# Limits\nNo lists."},
      {"# Voice\nBe brief.\n##  Examples  \nQ: a\n", "# Voice\nBe brief."},
      {"# Voice\nBe brief.\n## Example use\nStays.", "# Voice\nBe brief.\n## Example use\nStays."},
      {"No examples here.", "No examples here."},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_examples(c.text), c.want) << c.text;
}

TEST_F(VoiceInAmbientStart, NamedRequestIsRecordedAnsweredAndSpoken) {
  auto l = listener();
  l.on_heard(ambient::Heard{"Kavio, what's on today?", true, "what's on today"});
  const auto obs = observations();
  ASSERT_EQ(obs.size(), 1u);
  const auto& a = obs[0]["attrs"];
  EXPECT_EQ(obs[0]["body"], "Kavio, what's on today?");
  EXPECT_EQ(a["classification"], "direct_address");
  EXPECT_EQ(a["direct_address"], true);
  EXPECT_EQ(a["explicit_address"], true);
  EXPECT_EQ(a["confidence"], 1.0);
  EXPECT_EQ(a["address_reason_codes"], json::array({"ambient_explicit_name"}));
  // This field is absent from the row as first recorded and is added by the update after speaking,
  // so it also proves that update found its row.
  EXPECT_EQ(a["spoken"], true);
  const auto t = turns_table();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].first, "Kavio, what's on today?");
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0].rfind("direct_address@3:", 0), 0u);
  EXPECT_EQ(earcons, std::vector<std::string>{"addressed"});
  // The lease outlives the answer, which keeps the short time for a follow-up under the ambient
  // name.
  EXPECT_EQ(scheduler::foreground::holder(con, *clock), std::string(HOLDER_AMBIENT));
  EXPECT_TRUE(l.context().last_answered_at);
  // A named request is not counted among the unnamed turns; the follow-up test below sees 1 here.
  EXPECT_EQ(l.context().unnamed_turns, 0);
}

TEST_F(VoiceInAmbientStart, BareNameIsAnsweredYes) {
  auto l = listener();
  // An empty request takes the "Yes?" branch ahead of both the local answers and the model.
  l.on_heard(ambient::Heard{"Kavio.", true, ""});
  EXPECT_EQ(spoken, std::vector<std::string>{"direct_address@3:Yes?"});
  EXPECT_TRUE(turns.empty());
  EXPECT_EQ(observations()[0]["attrs"]["confidence"], 1.0);
}

TEST_F(VoiceInAmbientStart, WindowLeaseDropsTheUtteranceAndTheContext) {
  auto l = listener();
  // Gives the context an answer to lose; without it the last check would pass even if nothing were
  // cleared.
  l.context().note_answered(clock->now());
  scheduler::foreground::claim(con, *clock, 45, "interactive");
  l.on_heard(ambient::Heard{"Kavio, what's on today?", true, "what's on today"});
  // Even a named request leaves no row while another holder has the lease, because the check comes
  // before the recording.
  EXPECT_TRUE(observations().empty());
  EXPECT_TRUE(turns_table().empty());
  EXPECT_FALSE(l.context().last_answered_at);
}

TEST_F(VoiceInAmbientStart, FollowUpOnlyWithoutCompany) {
  // A brief spoken by a job process makes an unnamed question a follow-up.
  con.exec("INSERT INTO voice_log(ts, kind, spoke, reason) VALUES (?, 'brief', 1, '')", {util::iso_utc(clock->now())});
  // The listener reads voice_log on a connection of its own, so the row has to be committed first.
  con.commit();
  {
    auto l = listener();
    l.on_heard(ambient::Heard{"tell me more", false, ""});
    const auto obs = observations();
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0]["attrs"]["classification"], "conversation_followup");
    // True although no name was said: the field covers any request, and the classification tells
    // which sort it was.
    EXPECT_EQ(obs[0]["attrs"]["direct_address"], true);
    EXPECT_EQ(turns, std::vector<std::string>{"tell me more"});
    EXPECT_EQ(l.context().unnamed_turns, 1);
  }
  // Drops the lease left by the first answer. The voice_log row stays and still supplies a recent
  // answer, so declared company is what turns the next question away.
  scheduler::foreground::release(con);
  deliver::voice::set_company(con, *clock, "2h");
  turns.clear();
  auto l = listener();
  // The words differ from the first question, because the same words under the same stamp would
  // give the same record id.
  l.on_heard(ambient::Heard{"tell me more please", false, ""});
  const auto obs = observations();
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[1]["attrs"]["classification"], "ordinary");
  // The company reason is added after those of the evidence, so it stands last.
  EXPECT_EQ(obs[1]["attrs"]["address_reason_codes"].back(), "ambient_company_declared");
  EXPECT_TRUE(turns.empty());
}

TEST_F(VoiceInAmbientStart, WritingRequestsAreSentToTheWindow) {
  deliver::voice::set_company(con, *clock, "2h");
  // The stored value is compared before and after: the sentence heard says the guests have left,
  // yet room speech must not end the company setting.
  const auto before = con.scalar_text("SELECT value FROM sys_kv WHERE key = ?", {deliver::voice::COMPANY_KEY});
  auto l = listener();
  l.on_heard(ambient::Heard{"Kavio, guests are gone", true, "guests are gone"});
  const auto t = turns_table();
  ASSERT_EQ(t.size(), 1u);
  // Written out and not taken from the constant, so a change of the fixed wording shows up here.
  EXPECT_EQ(t[0].second, "I haven't changed anything from what I heard. Do that in the Kavio window.");
  EXPECT_EQ(con.scalar_text("SELECT value FROM sys_kv WHERE key = ?", {deliver::voice::COMPANY_KEY}), before);
  EXPECT_TRUE(turns.empty());  // the local model was not asked
}

TEST_F(VoiceInAmbientStart, FailedTurnGetsTheFixedSentence) {
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void.
  hooks.turn = [](const json&, const std::string&, store::Db&, const util::Clock&,
                  const std::optional<std::string>&) -> std::string { throw std::runtime_error("engine down"); };
  auto l = listener();
  l.on_heard(ambient::Heard{"Kavio, what's on today?", true, "what's on today"});
  EXPECT_EQ(spoken, std::vector<std::string>{std::string("direct_address@3:") + NOT_ANSWERING});
  // The first earcon plays as soon as the name is accepted, the second when the turn throws, so
  // the order shows both steps.
  EXPECT_EQ(earcons, (std::vector<std::string>{"addressed", "error"}));
}

// A failure whose message carries what was heard prints its kind only.
TEST_F(VoiceInAmbientStart, AHearingFailurePrintsNoneOfItsMessage) {
  const auto heard_words = []() -> bool { throw std::runtime_error("heard: meet Jo Marsh at the clinic"); };
  // The "addressed" earcon is the first hook called for a named request and lies outside the inner
  // try blocks, so this exception travels up to `on_heard`. The speaking hook throws the same
  // message in case it is reached.
  hooks.play = [heard_words](const std::string&) { return heard_words(); };
  hooks.speak = [heard_words](store::Db&, const json&, const util::Clock&, const std::string&, const std::string&,
                              int) { return heard_words(); };
  auto l = listener();
  ::testing::internal::CaptureStderr();
  l.on_heard(ambient::Heard{"Kavio, call Jo Marsh", true, "call Jo Marsh"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quendo: ambient hearing failed: std::runtime_error\n"), std::string::npos) << err;
  // The name stands in both the transcript and the exception's message, so this covers either way
  // of leaking it; "clinic" stands in the message alone.
  EXPECT_EQ(err.find("Jo Marsh"), std::string::npos) << err;
  EXPECT_EQ(err.find("clinic"), std::string::npos) << err;
}

TEST_F(VoiceInAmbientStart, LoopReturnsAtOnceWhenOff) {
  // `stop` stays false and the retry time is 60 seconds, so a loop that failed to notice the
  // switch would hang visibly here.
  std::atomic<bool> stop{false};
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(ambient_listener_loop(json{{"voice", {{"ambient_listening", false}, {"wake_word", "kavio"}}}}, path_,
                                     clock, 60.0, stop));
  // The "listening locally" line is printed only after a successful start, so empty output means
  // none took place.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// What a request heard in the room leaves behind: a writing request that an
// action type covers waits in the window for a tap; everything else is
// answered or refused as before.
class AmbientProposal : public VoiceInAmbientStart {
 protected:
  // Reads the proposals in the order they were made, with the JSON columns parsed so that a whole
  // row can be compared at once.
  json actions() {
    json out = json::array();
    for (const auto& r : con.query("SELECT action_type, status, disposition, reason_codes, source_refs, proposed_by"
                                   " FROM action_outbox ORDER BY id"))
      out.push_back({{"type", r.get_text("action_type")},
                     {"status", r.get_text("status")},
                     {"disposition", r.get_text("disposition")},
                     {"reasons", json::parse(r.get_text("reason_codes"))},
                     {"refs", json::parse(r.get_text("source_refs"))},
                     {"by", r.get_text("proposed_by")}});
    return out;
  }
};

// Each case sends one named request and checks the stored reply, the spoken reply and the number
// of proposals together, so a reply promising a proposal cannot pass without its row.
TEST_F(AmbientProposal, WritingRequestsBecomeProposalsAndTheRestKeepsItsAnswer) {
  struct Case {
    const char* name;
    std::string transcript, request;
    std::function<void(store::Db&)> setup;
    std::string reply;   // empty: any reply from the local answers
    std::size_t proposals;
  };
  const std::vector<Case> cases = {
      {"a calendar request waits for a tap", "Kavio, add a dentist appointment tomorrow at 9am",
       "add a dentist appointment tomorrow at 9am", nullptr, PUT_IN_WINDOW, 1},
      {"a forbidden action type keeps the refusal", "Kavio, add a dentist appointment tomorrow at 9am",
       "add a dentist appointment tomorrow at 9am",
       [](store::Db& c) {
         actions::policy::set_policy(c, util::SystemClock(), "calendar.create", "forbidden", "test");
         // Committed so that the policy is visible on the listener's connection.
         c.commit();
       },
       chat::local_answers::AMBIENT_REFUSAL, 0},
      {"a write no action type covers keeps the refusal", "Kavio, guests are gone", "guests are gone", nullptr,
       chat::local_answers::AMBIENT_REFUSAL, 0},
      {"a read-only request is answered", "Kavio, what time is it", "what time is it", nullptr, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case keeps the forbidding policy and earlier rows out of the next one.
    // `SetUp` does not empty the vectors, so those checked are cleared by hand.
    TearDown();
    SetUp();
    spoken.clear();
    turns.clear();
    if (c.setup) c.setup(con);
    auto l = listener();
    l.on_heard(ambient::Heard{c.transcript, true, c.request});
    const auto t = turns_table();
    ASSERT_EQ(t.size(), 1u);
    // The time of day changes from run to run, so that case has an empty expected reply and only
    // the opening "It's " is compared.
    if (!c.reply.empty()) EXPECT_EQ(t[0].second, c.reply);
    else EXPECT_EQ(t[0].second.rfind("It's ", 0), 0u) << t[0].second;
    ASSERT_EQ(spoken.size(), 1u);
    // The stored reply is scrubbed and the spoken one is not; for these sentences the two must be
    // equal.
    EXPECT_EQ(spoken[0], "direct_address@3:" + t[0].second);
    const auto a = actions();
    ASSERT_EQ(a.size(), c.proposals) << a.dump();
    if (c.proposals) {
      const std::string rid = observations()[0]["id"];
      // Compares the whole row: the proposal is still waiting, keeps the reason for the tap, and
      // its source ref names the observation recorded for the same utterance.
      EXPECT_EQ(a[0], (json{{"type", "calendar.create"},
                            {"status", "proposed"},
                            {"disposition", "conversation_confirm"},
                            {"reasons", {NEEDS_TAP}},
                            {"refs", {"observation:microphone:" + rid}},
                            {"by", "user"}}));
    }
    EXPECT_TRUE(turns.empty());   // the local model was never asked
  }
}

// A heard request to send, book, delete, unsubscribe or buy answers the fixed
// refusal without asking the local model; a question still reaches it, and
// what is spoken is prose only, claiming nothing that no receipt backs.
TEST_F(AmbientProposal, HeardWritesAreRefusedAndNoToolTextIsSpoken) {
  // Covers plain orders, polite forms and a question form, since the refusal must not hang on one
  // way of asking.
  for (const std::string request : {"send Bob an email saying I quit", "please email Bob that I quit",
                                    "can you book a table for two", "delete my dentist appointment",
                                    "unsubscribe me from the newsletter", "buy more coffee", "tell Bob I quit"}) {
    SCOPED_TRACE(request);
    TearDown();
    SetUp();
    hooks.turn = [this](const json&, const std::string& transcript, store::Db&, const util::Clock&,
                        const std::optional<std::string>&) {
      turns.push_back(transcript);
      // Should a request slip through to the model, this reply and the entry in `turns` would both
      // show it.
      return std::string("Sent.");
    };
    spoken.clear();
    listener().on_heard(ambient::Heard{"Kavio, " + request, true, request});
    EXPECT_EQ(spoken, std::vector<std::string>{std::string("direct_address@3:") + chat::local_answers::AMBIENT_REFUSAL});
    EXPECT_TRUE(turns.empty());
    // A proposal is allowed but not required here; the next check asks that no row has gone beyond
    // "proposed".
    EXPECT_LE(actions().size(), 1u);
    // `value_or(-1)` makes a query without a result fail the check, where a default of 0 would let
    // it pass.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE status <> 'proposed'").value_or(-1), 0);
  }
  // The question is answered by the local model; its tool-call JSON and its
  // claim of a send are not spoken.
  TearDown();
  // Starts from an empty database, so no earlier row can back the claim of a send that the model
  // is about to make.
  SetUp();
  hooks.turn = [this](const json&, const std::string& transcript, store::Db&, const util::Clock&,
                      const std::optional<std::string>&) {
    turns.push_back(transcript);
    // The reply mixes three things: tool-call JSON, a claim of a send that no row backs, and
    // harmless prose.
    return std::string(R"({"tool_calls": [{"name": "message_draft", "arguments": {"to": "Bob"}}]} )"
                       "Sent: I emailed Bob that you quit. You have two meetings today.");
  };
  spoken.clear();
  listener().on_heard(ambient::Heard{"Kavio, what's on today?", true, "what's on today"});
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_EQ(spoken.size(), 1u);
  // The JSON is removed, the claim is replaced by "Nothing was sent." and the sentence on the
  // meetings passes unchanged.
  EXPECT_EQ(spoken[0], "direct_address@3:Nothing was sent. You have two meetings today.");
  EXPECT_EQ(spoken[0].find('{'), std::string::npos);
  // The stored turn holds the checked text too, so the false claim does not stay in the
  // conversation's history.
  EXPECT_EQ(turns_table().back().second, "Nothing was sent. You have two meetings today.");
  EXPECT_TRUE(actions().empty());
}

// The room as the owner would speak to it: the synthesiser's recording goes
// through the recogniser (a grammar whose wake word is optional) and the
// wake-word reading into the listener.
TEST_F(AmbientProposal, SpokenRequestsFromRecordings) {
  const std::filesystem::path gram = dir_ / "room.gram";
  // The unnamed stream is closed at the end of the statement, so the grammar is complete before
  // the recogniser opens it. With only two phrases to choose from, the transcript is predictable,
  // yet the optional name still has to be heard.
  std::ofstream(gram) << "#JSGF V1.0;\ngrammar room;\npublic <phrase> = [kavio] (send bob an email saying i quit | "
                         "what's on today);\n";
  const std::vector<std::string> names{"kavio"};
  voice::stt::set_recogniser_factory_for_testing(
      [&] { return voice::stt::make_pocketsphinx({"", gram.string(), names}); });
  // The recogniser factory outlasts the test, so it is reset by a destructor, which also runs when
  // an ASSERT returns early. The factory refers to `gram` and `names`; both are declared before
  // this object and are therefore destroyed after it.
  struct Reset {
    ~Reset() { voice::stt::set_recogniser_factory_for_testing({}); }
  } reset;
  hooks.turn = [this](const json&, const std::string& transcript, store::Db&, const util::Clock&,
                      const std::optional<std::string>&) {
    turns.push_back(transcript);
    return std::string(R"({"name": "message_draft", "arguments": {"to": "Bob", "body": "I quit"}} )"
                       "Sent: I emailed Bob that you quit. You have two meetings today.");
  };
  auto hear = [&](const std::string& name, const std::string& words) {
    const auto raw = (dir_ / (name + "-raw.wav")).string(), wav = (dir_ / (name + ".wav")).string();
    EXPECT_EQ(util::run_process({"espeak-ng", "-v", "en-us", "-w", raw, words}).exit_code, 0);
    // The synthesiser's file is converted to 16 kHz, one channel and 16 bits before it is
    // transcribed.
    EXPECT_EQ(util::run_process({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav}).exit_code, 0);
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Takes the same wake-word reading from the settings as real speech would, in place of a
    // hand-made `Heard`.
    const auto heard =
        voice::ambient::interpret(voice::stt::transcribe_bytes(bytes, ".wav"), voice::read_voice_settings(cfg));
    EXPECT_TRUE(heard && heard->addressed) << (heard ? heard->transcript : std::string("(nothing)"));
    if (heard) listener().on_heard(*heard);
  };
  hear("quit", "Kavio, send Bob an email saying I quit.");
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0], std::string("direct_address@3:") + chat::local_answers::AMBIENT_REFUSAL);
  EXPECT_TRUE(turns.empty());
  EXPECT_LE(actions().size(), 1u);
  // The question is answered; no tool text and no claim of a send is spoken.
  hear("today", "Kavio, what's on today?");
  // The vectors are not cleared between the two recordings, so the counts run on: two replies
  // spoken, but one turn, since the first request was refused without the model.
  ASSERT_EQ(spoken.size(), 2u);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(spoken[1], "direct_address@3:Nothing was sent. You have two meetings today.");
  EXPECT_EQ(spoken[1].find('{'), std::string::npos);
  EXPECT_LE(actions().size(), 1u);
}

// A recogniser that does not know the name writes the nearest word it can
// spell: here its dictionary holds "cavio" and some look-alikes, never
// "kavio". The owner's "Kavio, what's on today?" is heard as "Cavio ..." and
// answered; the look-alikes wake nothing.
TEST_F(VoiceInAmbientStart, TheNameAsTheRecogniserSpellsItIsAnsweredAndLookAlikesAreNot) {
  const std::filesystem::path gram = dir_ / "room.gram";
  // The grammar offers "cavio" and the look-alikes but not the configured wake word, so the name
  // can only come back in another spelling. It is optional, so the recogniser is not forced to
  // pick one.
  std::ofstream(gram) << "#JSGF V1.0;\ngrammar room;\npublic <phrase> = [cavio | kevin | cavity | calvin] what's on "
                         "today | hello there;\n";
  const std::vector<std::string> names{"cavio"};
  voice::stt::set_recogniser_factory_for_testing(
      [&] { return voice::stt::make_pocketsphinx({"", gram.string(), names}); });
  struct Reset {
    ~Reset() { voice::stt::set_recogniser_factory_for_testing({}); }
  } reset;
  // Returns what was understood, so each case can check the reading as well as its effects. The
  // checks inside are EXPECT because a fatal assertion returns void, which a lambda with a result
  // cannot do.
  auto hear = [&](const std::string& name, const std::string& words) -> std::optional<ambient::Heard> {
    const auto raw = (dir_ / (name + "-raw.wav")).string(), wav = (dir_ / (name + ".wav")).string();
    EXPECT_EQ(util::run_process({"espeak-ng", "-v", "en-us", "-w", raw, words}).exit_code, 0);
    EXPECT_EQ(util::run_process({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav}).exit_code, 0);
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto heard = ambient::interpret(voice::stt::transcribe_bytes(bytes, ".wav"), voice::read_voice_settings(cfg));
    if (heard) listener().on_heard(*heard);
    return heard;
  };
  const auto named = hear("today", "Kavio, what's on today?");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->transcript, "Cavio what's on today");
  EXPECT_TRUE(named->addressed);
  // The name is stripped although it was spelled differently from the wake word in the settings.
  EXPECT_EQ(named->request, "what's on today");
  ASSERT_EQ(turns.size(), 1u);
  // The model is given the full transcript, name included, while the local answers before it work
  // on the request alone.
  EXPECT_EQ(turns[0], "Cavio what's on today");
  EXPECT_EQ(spoken, std::vector<std::string>{"direct_address@3:Not much today."});
  EXPECT_EQ(earcons, std::vector<std::string>{"addressed"});
  struct LookAlike {
    const char* name;
    const char* said;
    const char* heard;
  };
  // Each look-alike must be recognised as itself; a misheard word would make the check on
  // `addressed` meaningless.
  for (const LookAlike& c : {LookAlike{"kevin", "Kevin, what's on today?", "Kevin what's on today"},
                             LookAlike{"cavity", "Cavity, what's on today?", "Cavity what's on today"},
                             LookAlike{"calvin", "Calvin, what's on today?", "Calvin what's on today"}}) {
    const auto h = hear(c.name, c.said);
    ASSERT_TRUE(h) << c.said;
    EXPECT_EQ(h->transcript, c.heard);
    EXPECT_FALSE(h->addressed) << h->transcript;
  }
  // Still the counts of the named question. Each `hear` uses a new listener and the recording hook
  // writes no voice_log row, so there is no earlier answer that could turn a look-alike into a
  // follow-up.
  EXPECT_EQ(turns.size(), 1u);
  EXPECT_EQ(spoken.size(), 1u);
  EXPECT_EQ(earcons.size(), 1u);
}

TEST_F(AmbientProposal, TheWindowsLeaseWins) {
  // Held when the utterance arrives: dropped, nothing recorded or proposed.
  scheduler::foreground::claim(con, *clock, 45, "interactive");
  // The same request yields a proposal in the table test above, so the empty outbox here is due to
  // the lease.
  listener().on_heard(ambient::Heard{"Kavio, add a dentist appointment tomorrow at 9am", true,
                                     "add a dentist appointment tomorrow at 9am"});
  EXPECT_TRUE(observations().empty());
  EXPECT_TRUE(actions().empty());
  EXPECT_TRUE(spoken.empty());
  // Frees the lease so that the second utterance is handled and gets as far as speaking.
  scheduler::foreground::release(con);
  // Claimed by the window while the answer is spoken: the re-claim leaves it.
  hooks.speak = [this](store::Db&, const json&, const util::Clock&, const std::string& text, const std::string&,
                       int) {
    // Uses a connection of its own, as a separate window would. This claim names no permitted
    // holders and takes over the ambient lease that `handle` claimed before answering.
    store::Db window = store::Db::open(path_);
    scheduler::foreground::claim(window, *clock, 45, "interactive");
    spoken.push_back(text);
    return true;
  };
  // The time is answered locally, so the speaking hook is reached without the model.
  listener().on_heard(ambient::Heard{"Kavio, what time is it", true, "what time is it"});
  ASSERT_EQ(spoken.size(), 1u);
  // Were the claim after speaking not limited to an ambient holder, the holder here would be
  // "ambient" and the window would have lost its lease.
  EXPECT_EQ(scheduler::foreground::holder(con, *clock), std::string("interactive"));
}

}  // namespace
}  // namespace kavio::ambient_start
