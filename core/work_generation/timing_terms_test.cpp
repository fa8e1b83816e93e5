#include "work_generation/timing_terms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavio::work_generation {
namespace {

using json = nlohmann::ordered_json;
using Kind = Duration::Kind;

struct PhraseCase {
  std::string text;
  Kind kind;
  long quantity = 0;
  std::string unit, qualifier, relation, action;
  std::vector<std::string> objects;
  std::optional<std::string> actor;
};

TEST(timing_terms, PhraseCorpus) {
  const std::vector<PhraseCase> cases = {
      {"5 working days after the drawings are approved", Kind::Checked, 5, "working day", "stated", "after", "approve",
       {"drawings"}, std::nullopt},
      {"within 2 business days once you confirm", Kind::Checked, 2, "working day", "at_most", "after", "confirm", {},
       "recipient"},
      {"3 to 5 days after delivery", Kind::Unchecked},
      {"1.5 days after approval", Kind::Unchecked},
      {"not within 3 days after signing", Kind::Unchecked},
      {"3 days after approval and inspection", Kind::Unchecked},
      {"3 days", Kind::NoCondition},
      {"2 days of approval", Kind::Unchecked},
      {"10 days, the clock starts on signature", Kind::Checked, 10, "day", "stated", "after", "sign", {},
       std::nullopt},
      {"10 days, the clock starts after signature", Kind::Unchecked},
      {"once approved, delivery takes 5 days", Kind::Checked, 5, "day", "stated", "after", "approve", {},
       std::nullopt},
      {"at least twenty-one calendar days before completion", Kind::Checked, 21, "calendar day", "at_least",
       "before", "complete", {}, std::nullopt},
      {"about a week after we sign off", Kind::Checked, 1, "week", "approximate", "after", "sign_off", {}, "speaker"},
      {"less than 4 hours from receipt of the order", Kind::Checked, 4, "hour", "less_than", "after",
       "receive", {"order"}, std::nullopt},
      {"more than thirty minutes after the inspection", Kind::Checked, 30, "minute", "more_than", "after", "inspect",
       {}, std::nullopt},
      {"3-5 days after delivery", Kind::Unchecked},
      {"half a day after approval", Kind::Unchecked},
      {"< 3 days after approval", Kind::Unchecked},
      {"unless urgent 3 days after approval", Kind::Unchecked},
      {"we can't do 3 days after approval", Kind::Unchecked},
      {"3 days after the big red shiny metal door delivery", Kind::Unchecked},
      {"3 days after lunch", Kind::Unchecked},
      {"5 **working days** after `approval`", Kind::Checked, 5, "working day", "stated", "after", "approve", {},
       std::nullopt},
      {"x3 days after approval", Kind::NoCondition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = _timing_terms(c.text);
    if (c.text == "x3 days after approval") {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, c.kind);
    if (c.kind != Kind::Checked) continue;
    const TimingTerm& t = found[0].term;
    EXPECT_EQ(t.quantity, c.quantity);
    EXPECT_EQ(t.unit, c.unit);
    EXPECT_EQ(t.qualifier, c.qualifier);
    EXPECT_EQ(t.relation, c.relation);
    EXPECT_EQ(t.milestone.action, c.action);
    EXPECT_EQ(t.milestone.objects, c.objects);
    EXPECT_EQ(t.milestone.actor, c.actor);
  }
}

TEST(timing_terms, PhraseSpansTheMilestone) {
  const auto a = _timing_terms("Delivery is 5 working days after the drawings are approved. Thanks");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].term.phrase, "5 working days after the drawings are approved");
  const auto b = _timing_terms("Note: once approved, delivery takes 5 days.");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].term.phrase, "once approved, delivery takes 5 days");
}

json tt_packet(const std::vector<std::tuple<std::string, std::string, std::string>>& sources) {
  json conv = json::array();
  for (const auto& [ref, speaker, body] : sources)
    conv.push_back({{"ref", ref}, {"speaker", speaker}, {"is_from_me", speaker == "me"}, {"body", body}});
  return {{"request", "Compare the lead times"}, {"original_conversation", conv}};
}

TEST(timing_terms, ComparisonSentence) {
  struct C {
    std::string a, b;
    std::optional<std::string> sentence;
  };
  const std::string lead = "If both durations cover the same work and start at the same milestone, the stated durations differ by ";
  const std::vector<C> cases = {
      {"3 working days after approval", "5 working days after approval", lead + "2 working days."},
      {"3 working days after approval", "4 working days after approval", lead + "1 working day."},
      {"3 working days after approval", "3 working days after approval", std::nullopt},
      {"3 working days after approval", "5 days after approval", std::nullopt},
      {"within 3 working days after approval", "5 working days after approval", std::nullopt},
      {"3 working days before approval", "5 working days before approval", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    const json p = tt_packet({{"messages:1", "sender:Ann Lee", c.a}, {"messages:2", "sender:Bo Chan", c.b}});
    const auto st = _source_timing(p, {"messages:1", "messages:2"});
    EXPECT_EQ(_timing_comparison(st.terms), c.sentence);
  }
}

TEST(timing_terms, SourcesAndSpeakers) {
  const json p = tt_packet({{"messages:1", "sender:Ann Lee", "We deliver 5 working days after the drawings are approved."},
                            {"messages:2", "me", "Thanks, noted."},
                            {"messages:3", "unknown_sender", "3 to 5 days after delivery. Also 2 days after approval."},
                            {"messages:9", "sender:Not Offered", "1 day after approval"}});
  const std::vector<std::string> refs = {"messages:1", "messages:2", "messages:3"};
  EXPECT_EQ(attributed_originals(p, refs).size(), 3u);
  const auto named = named_originals(attributed_originals(p, refs));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].first, "ann lee");
  EXPECT_EQ(named_refs("Ann Lee offers", named), std::vector<std::string>{"messages:1"});
  EXPECT_TRUE(named_refs("Annabel offers", named).empty());
  const auto st = _source_timing(p, refs);
  ASSERT_EQ(st.terms.size(), 2u);
  EXPECT_EQ(st.unparsed, std::vector<std::string>{"messages:3"});
  const auto [any, terms] = source_timing_terms(p, refs);
  EXPECT_TRUE(any);
  EXPECT_EQ(_timing_fact(terms[0].first, terms[0].second),
            json::parse(R"({"source_ref":"messages:1","quantity":5,"unit":"working day","qualifier":"stated",)"
                        R"("relation":"after","milestone":{"action":"approve","object":"drawings"}})"));
  const auto rows = local_timing_rows(p, refs, {"messages:1", "messages:3"});
  EXPECT_EQ(rows, (std::vector<std::string>{"- Ann Lee: 5 working days after the drawings are approved.",
                                            "- Source 3: 2 days after approval."}));
}

TEST(timing_terms, CandidateCheck) {
  const json p = tt_packet({{"messages:1", "sender:Ann Lee", "We start 3 working days after approval."},
                            {"messages:2", "sender:Bo Chan", "We start 5 working days after approval."}});
  const std::vector<std::string> refs = {"messages:1", "messages:2"};
  const auto comparison = *_timing_comparison(_source_timing(p, refs).terms);
  struct C {
    std::string name, body;
    std::optional<std::string> problem;
    std::vector<std::string> evidence, unstated;
  };
  const std::vector<C> cases = {
      {"right speaker", "Ann Lee starts 3 working days after approval.", std::nullopt, {"messages:1"}, {"messages:2"}},
      {"wrong speaker", "Bo Chan starts 3 working days after approval.", UNVERIFIED_CONDITIONAL_TIMING, {}, {}},
      {"nobody named", "One starts 5 working days after approval.", std::nullopt, {"messages:2"}, {"messages:1"}},
      {"unknown number", "Ann Lee starts 4 days after approval.", UNVERIFIED_CONDITIONAL_TIMING, {}, {}},
      {"bare duration", "It takes 4 days.", UNVERIFIED_CONDITIONAL_TIMING, {}, {}},
      {"comparison only", "- **Difference:** " + comparison, std::nullopt, {"messages:1", "messages:2"},
       {"messages:1", "messages:2"}},
      {"no timing", "Both quotes are fine.", std::nullopt, {}, {"messages:1", "messages:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json cand = {{"title", "Quote comparison"}, {"body", c.body}, {"rationale", ""}, {"next_step", ""}};
    const CheckedTiming ct = candidate_timing_evidence(p, cand, refs);
    EXPECT_EQ(ct.problem, c.problem);
    if (c.problem) continue;
    EXPECT_EQ(ct.evidence, c.evidence);
    EXPECT_EQ(ct.unstated_refs, c.unstated);
  }
}

TEST(timing_terms, UnparsedSourceTiming) {
  const json p = tt_packet({{"messages:1", "sender:Ann Lee", "We start 3 working days after approval."},
                            {"messages:2", "sender:Bo Chan", "We start 3 to 5 days after delivery."}});
  const std::vector<std::string> refs = {"messages:1", "messages:2"};
  const json cand = {{"body", "Bo Chan starts 4 days after delivery."}};
  const CheckedTiming ct = candidate_timing_evidence(p, cand, refs);
  EXPECT_EQ(ct.problem, UNPARSED_SOURCE_TIMING);
  EXPECT_EQ(ct.unparsed_refs, std::vector<std::string>{"messages:2"});
  EXPECT_FALSE(candidate_timing_evidence(tt_packet({{"messages:1", "me", "hello"}}), cand, {"messages:1"}).problem);
}

TEST(timing_terms, AdversarialBodyStaysBounded) {
  std::string body;
  while (body.size() < 24000) body += "within 3 days after within 4 days of once ";
  const auto found = _timing_terms(body);
  EXPECT_GT(found.size(), 100u);
}

}  // namespace
}  // namespace kavio::work_generation
