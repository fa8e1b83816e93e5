// Narration from the owner's own words: the original words, the scope
// words, the model's choice, sentence roles and the fixed-wording answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/agent/operator_store.hpp"
#include "chat/agent/talk_lineage.hpp"
#include "chat/agent/talk_narration.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "llm/user_facing.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"

#include <cstdlib>
#include <fstream>

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;
namespace tn = talk_narration;

const std::string GATES =
    "We can leave early or leave late. Leaving early gets us there before the gates open. Which would you choose?";

TEST(TalkNarration, SentencesAndOriginalWords) {
  EXPECT_EQ(tn::sentences("One. Two!  Three?\nFour\r\n\nfive.six. "),
            (std::vector<std::string>{"One.", "Two!", "Three?", "Four", "five.six."}));
  EXPECT_EQ(tn::original_words(GATES),
            (ordered_json{{"owner_words:1", "We can leave early or leave late."},
                          {"owner_words:2", "Leaving early gets us there before the gates open."},
                          {"owner_words:3", "Which would you choose?"}}));
  const struct {
    std::string question;
    std::size_t words;
  } cases[] = {
      {"Which would you choose? We can leave early or leave late. Leaving early is calmer.", 0},   // question first
      {"We can go. We can stay. Which?", 3},                                                        // 30 characters
      {"Go. Stay. Which?", 0},                                                                      // under 20
      {"We can go now or later. Going now is calmer.", 0},                                          // no question
      {"We can go now or later. Is now calmer? Which?", 0},                                         // second asks
      {std::string("A a. B b. C c. D d. E e. F f. G g. H h. Which one?"), 0},                       // nine sentences
      {std::string("A a. B b. C c. D d. E e. F f. G g. Which one?"), 8},
      {"We can go now. " + std::string(1800, 'x') + ". Which?", 0},                                  // too long
  };
  for (const auto& c : cases) EXPECT_EQ(tn::original_words(c.question).size(), c.words) << c.question;
}

TEST(TalkNarration, ScopeWordsAndExcerpts) {
  const struct {
    const char* text;
    bool outside;
  } scope[] = {
      {"Leaving early is calmer.", false},   {"We leave at 9.", true},           {"It costs \xe2\x82\xac" "5", true},
      {"Tomorrow is busy.", true},           {"See you on Friday", true},        {"It takes minutes", true},
      {"Three of us go", true},              {"It will rain", true},             {"A guaranteed seat", true},
      {"I promised Dana", true},             {"The tickets were booked", true},  {"my commitments matter", true},
      {"We have already made a firm commitment", true},                         {"The commitment was made", true},
      {"Someone sent it", true},             {"Willow trees are calm", false},   {"A weekday walk", false},
      {"Noonish light", false},
  };
  for (const auto& c : scope) EXPECT_EQ(tn::outside_scope(c.text), c.outside) << c.text;
  const std::string src = "Leaving early gets us there before the gates open.";
  const struct {
    std::string excerpt;
    bool ok;
  } ex[] = {{"before the gates open", true}, {"Leaving early", true},   {"gates open.", false}, {"the gat", false},
            {"eaving early", false},         {"", false},               {"before  the", false}, {"us there", true},
            {"before the gates open and", false}};
  for (const auto& c : ex) EXPECT_EQ(tn::excerpt_of(src, c.excerpt), c.ok) << c.excerpt;
}

class NarrationDb : public testing::ChatDbTest {
 protected:
  util::FixedClock clock{testing::at("2026-03-07T14:05:00Z")};
};

TEST_F(NarrationDb, TheModelsChoiceIsCheckedNeverTrusted) {
  const tn::Request req{"n-1", GATES};
  const auto sources = tn::original_words(GATES);
  const ordered_json rec = {{"ref", "owner_words:2"},
                            {"option", "Leaving early"},
                            {"deciding_excerpt", "before the gates open"},
                            {"alternative_ref", "owner_words:1"}};
  const auto ok = tn::bind(con, req, sources,
                           {{"evidence_refs", {"owner_words:1", "owner_words:2"}}, {"limit", "selected_owner_words"},
                            {"recommendation", rec}},
                           "sig");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (ordered_json{{"status", "ok"},
                               {"evidence_refs", {"owner_words:1", "owner_words:2"}},
                               {"limit", "selected_owner_words"},
                               {"recommendation", rec},
                               {"outcome_id", "n-1"},
                               {"permission", "sig"},
                               {"question_digest", util::sha256_hex(GATES)}}));
  EXPECT_EQ(tn::evidence(con, req, *ok, "sig", true),
            (ordered_json{{"owner_words:1", sources["owner_words:1"]}, {"owner_words:2", sources["owner_words:2"]}}));
  EXPECT_TRUE(tn::evidence(con, req, *ok, "other", true).empty()) << "a changed permission withdraws the choice";
  EXPECT_TRUE(tn::evidence(con, {"n-1", GATES + " Really?"}, *ok, "sig", true).empty());

  ordered_json bad_rec = rec;
  bad_rec["deciding_excerpt"] = "after the gates open";
  ordered_json numbered = rec;
  const ordered_json number_sources = {{"owner_words:1", "We can leave early or leave late."},
                                       {"owner_words:2", "Leaving early gets us there 2 hours before."},
                                       {"owner_words:3", "Which would you choose?"}};
  numbered["deciding_excerpt"] = "hours before";
  const struct {
    const char* name;
    ordered_json sources;
    ordered_json intent;
  } refused[] = {
      {"unknown ref", sources, {{"evidence_refs", {"owner_words:4"}}, {"limit", "selected_owner_words"}}},
      {"repeated ref", sources, {{"evidence_refs", {"owner_words:1", "owner_words:1"}}, {"limit", "selected_owner_words"}}},
      {"extra key", sources, {{"evidence_refs", {"owner_words:1"}}, {"limit", "selected_owner_words"}, {"why", "x"}}},
      {"other limit", sources, {{"evidence_refs", {"owner_words:1"}}, {"limit", "all"}}},
      {"no refs", sources, {{"evidence_refs", ordered_json::array()}, {"limit", "selected_owner_words"}}},
      {"excerpt not in source", sources,
       {{"evidence_refs", {"owner_words:1", "owner_words:2"}}, {"limit", "selected_owner_words"}, {"recommendation", bad_rec}}},
      {"uncited alternative", sources,
       {{"evidence_refs", {"owner_words:2"}}, {"limit", "selected_owner_words"}, {"recommendation", rec}}},
      {"a number in the source", number_sources,
       {{"evidence_refs", {"owner_words:1", "owner_words:2"}}, {"limit", "selected_owner_words"}, {"recommendation", numbered}}},
  };
  for (const auto& c : refused) EXPECT_FALSE(tn::bind(con, req, c.sources, c.intent, "sig")) << c.name;

  // A newer direction takes over the outcome: the old request no longer binds.
  operator_store::begin(con, clock, "n-1", GATES);
  operator_store::finish(con, clock, "n-1", ordered_json{{"draft", "done"}, {"packet", ordered_json::object()}});
  talk_lineage::bind(con, "n-2", "n-1", "Which again?");
  EXPECT_FALSE(tn::bind(con, req, sources, {{"evidence_refs", {"owner_words:1"}}, {"limit", "selected_owner_words"}}, "sig"));
  EXPECT_TRUE(tn::evidence(con, req, *ok, "sig", true).empty());
}

TEST(TalkNarration, SentenceRolesAndAttribution) {
  const auto sources = tn::original_words(GATES);
  const struct {
    const char* sentence;
    std::optional<std::string> role;
    std::vector<std::string> premises;
  } cases[] = {
      {"Leaving early gets us there before the gates open.", "owner_fact", {"owner_words:2"}},
      {"leaving EARLY gets us there, before the gates open", "owner_fact", {"owner_words:2"}},
      {"In general, queues are shorter before opening.", "general_explanation", {}},
      {"As a general rule, crowds build late.", "general_explanation", {}},
      {"In general, you should leave early.", std::nullopt, {}},
      {"I'd go early.", "propose_reversible_plan", {}},
      {"I\xe2\x80\x99" "d go early.", "propose_reversible_plan", {}},
      {"I recommend the early start.", "propose_reversible_plan", {}},
      {"Idle hands are fine.", std::nullopt, {}},
      {"If leaving early gets us there before the gates open, the queue may be short.", "conditional_inference",
       {"owner_words:2"}},
      {"The queue may be short.", std::nullopt, {}},
      {"Which would you choose?", std::nullopt, {}},   // a question is never a premise
  };
  for (const auto& c : cases) {
    const auto b = tn::bind_sentence(c.sentence, sources);
    ASSERT_EQ(b.has_value(), c.role.has_value()) << c.sentence;
    if (b) {
      EXPECT_EQ(b->role, *c.role) << c.sentence;
      EXPECT_EQ(b->premises, c.premises) << c.sentence;
    }
  }
  EXPECT_EQ(tn::attribute({"We can leave early or leave late.", "Leaving early gets us there before the gates open.",
                           "I'd go early."},
                          sources),
            "You wrote \"We can leave early or leave late. Leaving early gets us there before the gates open\". I'd go "
            "early.");
  EXPECT_EQ(tn::normalise("\xe2\x80\x9cQuoted\xe2\x80\x9d \xe2\x80\x94 it\xe2\x80\x99s\xc2\xa0\xef\xac\x81ne"),
            "\"Quoted\" - it's fine");
}

TEST_F(NarrationDb, TheFixedWordingAnswerQuotesTheOwner) {
  const auto sources = tn::original_words(GATES);
  const ordered_json rec = {{"ref", "owner_words:2"},
                            {"option", "Leaving early"},
                            {"deciding_excerpt", "before the gates open"},
                            {"alternative_ref", "owner_words:1"}};
  std::vector<std::string> shown;
  const auto yes = [] { return true; };
  const auto no = [] { return false; };
  const auto out = tn::compose_recommendation(con, sources, rec, yes, no, [&](const std::string& t) { shown.push_back(t); });
  EXPECT_EQ(out.text,
            "I'd choose \"Leaving early\".\n\nI'd give most weight to the stated condition \"before the gates open\". "
            "You describe the options as \"Leaving early gets us there before the gates open\" and \"We can leave early "
            "or leave late\".");
  EXPECT_FALSE(out.partial);
  EXPECT_EQ(out.cited, (std::vector<std::string>{"owner_words:2", "owner_words:1"}));
  EXPECT_EQ(shown, (std::vector<std::string>{"I'd choose \"Leaving early\"."}));
  EXPECT_THROW(tn::compose_recommendation(con, sources, rec, no, no), llm::gateway::NarrationCancelled);
  EXPECT_THROW(tn::compose_recommendation(con, sources, rec, yes, yes), llm::gateway::NarrationCancelled);
  ordered_json other = rec;
  other["option"] = "Leaving late";
  EXPECT_THROW(tn::compose_recommendation(con, sources, other, yes, no), llm::gateway::NarrationCancelled);
}


TEST(TalkNarration, TheFinalDraftCitesOnlyTheChosenWords) {
  const auto sources = tn::original_words(GATES);
  const auto d = tn::draft_reply("I'd choose \"Leaving early\".", sources, ChatReasoningPacket{},
                                 {"owner_words:2", "owner_words:9", "owner_words:2", "owner_words:1"}, true);
  ASSERT_EQ(d.packet.evidence.size(), 2u);
  EXPECT_EQ(d.packet.evidence[0].ref, "owner_words:2");
  EXPECT_EQ(d.packet.evidence[0].claim, sources["owner_words:2"]);
  EXPECT_EQ(d.packet.evidence[0].confidence, 1.0);
  ASSERT_EQ(d.packet.moves.size(), 1u);
  EXPECT_EQ(d.packet.moves[0].id, "answer:terminal_narration");
  EXPECT_EQ(d.packet.moves[0].move_class, "propose_reversible_plan");
  EXPECT_EQ(d.packet.moves[0].support_refs, (std::vector<std::string>{"owner_words:2", "owner_words:1"}));
  EXPECT_EQ(d.text,
            "I'd choose \"Leaving early\".\n[[kavio-reasoning]]\n{\"candidate_action_id\": \"answer:terminal_narration\", "
            "\"evidence_refs\": [\"owner_words:2\", \"owner_words:1\"], \"rationale\": \"The proposed choice compares exact "
            "supplied wording.\", \"confidence\": 0.8}\n[[/kavio-reasoning]]");
  EXPECT_EQ(tn::draft_reply("x", sources, ChatReasoningPacket{}, {"owner_words:3"}, false).packet.moves[0].move_class,
            "inform");
}

// The streamed narration as the gateway drives it: admission at each blank
// line, then for the finished text.
tn::Calls streamed(const std::string& text, std::vector<std::string>* reviews, const std::vector<ordered_json>& verdicts) {
  tn::Calls c;
  c.stream = [text](const std::string&, const std::string&, const std::function<bool(const std::string&)>& allow) {
    for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2))
      if (!allow(text.substr(0, at))) throw llm::gateway::NarrationGroundingRejected("withheld", false);
    if (!allow(text)) throw llm::gateway::NarrationGroundingRejected("withheld", true);
    return text;
  };
  c.review = [reviews, verdicts](const std::string& user, const ordered_json&) {
    reviews->push_back(user);
    return verdicts.at(std::min(reviews->size(), verdicts.size()) - 1);
  };
  c.repair = [](const std::string&, const ordered_json&) -> ordered_json { throw std::runtime_error("local model down"); };
  return c;
}

TEST_F(NarrationDb, OnlyReviewedAttributedParagraphsAreReleased) {
  const auto sources = tn::original_words(GATES);
  const auto yes = [] { return true; };
  const auto no = [] { return false; };
  const ordered_json supported = {{"sentences", {{"s1", "supported"}}}, {"material_commitments", "not_applicable"}};
  const ordered_json unsupported = {{"sentences", {{"s1", "unsupported"}}}, {"material_commitments", "not_applicable"}};
  const std::string fact = "Leaving early gets us there before the gates open.";
  const std::string inference = "If leaving early gets us there before the gates open, the queue may be short.";
  std::vector<std::string> reviews, shown;
  const auto on_text = [&](const std::string& t) { shown.push_back(t); };

  // Three paragraphs: the copied premise becomes a quotation; the others are reviewed.
  auto out = tn::compose(con, cfg, clock, GATES, sources, yes, no, on_text, yes,
                         streamed(fact + "\n\n" + inference + "\n\nI'd go early.", &reviews, {supported}));
  EXPECT_EQ(out.text, "You wrote \"Leaving early gets us there before the gates open\".\n\n" + inference + "\n\nI'd go early.");
  EXPECT_FALSE(out.partial);
  EXPECT_EQ(out.cited, (std::vector<std::string>{"owner_words:2"}));
  EXPECT_EQ(reviews.size(), 2u) << "an owner fact needs no review";
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1], "\n\n" + inference);

  // The second paragraph rejected at the end, its repair failing: the first
  // paragraph closed by the partial text.
  reviews.clear();
  shown.clear();
  out = tn::compose(con, cfg, clock, GATES, sources, yes, no, on_text, yes,
                    streamed(fact + "\n\n" + inference, &reviews, {unsupported}));
  EXPECT_TRUE(out.partial);
  EXPECT_EQ(out.text, std::string("You wrote \"Leaving early gets us there before the gates open\".\n\n") + tn::PARTIAL);
  EXPECT_EQ(shown.size(), 1u);

  // Never released: a scope word, or a sentence about the owner in general terms.
  for (const std::string& text : {std::string("Tomorrow the gates open early."), std::string("In general, you should leave early.")}) {
    shown.clear();
    EXPECT_THROW(tn::compose(con, cfg, clock, GATES, sources, yes, no, on_text, yes, streamed(text, &reviews, {supported})),
                 llm::gateway::NarrationGroundingRejected)
        << text;
    EXPECT_TRUE(shown.empty());
  }
  // An answer outside the four words fails the paragraph; an unavailable review the narration.
  EXPECT_THROW(tn::compose(con, cfg, clock, GATES, sources, yes, no, on_text, yes,
                           streamed(inference, &reviews,
                                    {{{"sentences", {{"s1", "probably"}}}, {"material_commitments", "not_applicable"}}})),
               llm::gateway::NarrationGroundingRejected);
  auto down = streamed(inference, &reviews, {supported});
  down.review = [](const std::string&, const ordered_json&) -> ordered_json { throw std::runtime_error("no engine"); };
  try {
    tn::compose(con, cfg, clock, GATES, sources, yes, no, on_text, yes, down);
    ADD_FAILURE() << "no narration without its review";
  } catch (const llm::gateway::NarrationRejected& e) {
    EXPECT_STREQ(e.what(), "The local narration review was unavailable");
  }
  // A stop ends it at once.
  EXPECT_THROW(tn::compose(con, cfg, clock, GATES, sources, yes, yes, on_text, yes, streamed(fact, &reviews, {supported})),
               llm::gateway::NarrationCancelled);
}

// The harness's narration call over a real profile.
TEST_F(NarrationDb, HarnessNarrationCall) {
  const auto dir = std::filesystem::path(path_).parent_path();
  const auto config = (dir / "config.yaml").string();
  std::ofstream(config) << "timezone: UTC\n";
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") + "/core/chat/kavio-harness";
  con.close();
  auto call = [&](ordered_json req) {
    req["question"] = req.value("question", GATES);
    util::ProcessOptions o;
    auto env = util::current_environment();
    env["QUENDO_DB"] = path_;
    env["QUENDO_CONFIG"] = config;
    env["HOME"] = dir.string();
    o.env = env;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = req.dump();
    o.timeout = std::chrono::seconds(60);
    const auto r = util::run_process({program, "narration"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    return ordered_json::parse(r.output, nullptr, false);
  };
  EXPECT_EQ(call({{"fn", "original_words"}}).size(), 3u);
  EXPECT_EQ(call({{"fn", "original_words"},
                  {"question", "Which would you choose? We can leave early or leave late. Leaving early gets us there "
                               "before the gates open."}}),
            ordered_json::object());
  EXPECT_EQ(call({{"fn", "bind"}, {"intent", {{"evidence_refs", {"owner_words:1", "owner_words:1"}}, {"limit", "selected_owner_words"}}}}),
            nullptr);
  EXPECT_EQ(call({{"fn", "bind"},
                  {"intent", {{"evidence_refs", {"owner_words:1"}}, {"limit", "selected_owner_words"}, {"tone", "warm"}}}}),
            nullptr);
  const auto choice = call({{"fn", "bind"}, {"intent", {{"evidence_refs", {"owner_words:2"}}, {"limit", "selected_owner_words"}}}});
  EXPECT_EQ(choice["status"], "ok") << choice.dump();
  const auto composed = call({{"fn", "compose_recommendation"},
                              {"recommendation",
                               {{"ref", "owner_words:2"},
                                {"option", "Leaving early"},
                                {"deciding_excerpt", "before the gates open"},
                                {"alternative_ref", "owner_words:1"}}}});
  EXPECT_EQ(composed["text"],
            "I'd choose \"Leaving early\".\n\nI'd give most weight to the stated condition \"before the gates open\". "
            "You describe the options as \"Leaving early gets us there before the gates open\" and \"We can leave early "
            "or leave late\".");
  EXPECT_EQ(composed["partial"], false);
  EXPECT_EQ(composed["cited"], (ordered_json{"owner_words:2", "owner_words:1"}));
  EXPECT_EQ(call({{"fn", "bind_sentence"}, {"sentence", "In general, you should leave early."}}), nullptr);
  EXPECT_EQ(call({{"fn", "bind_sentence"}, {"sentence", "Leaving early gets us there before the gates open."}}),
            (ordered_json{{"role", "owner_fact"}, {"premises", {"owner_words:2"}}}));
}

}  // namespace
}  // namespace kavio::chat
