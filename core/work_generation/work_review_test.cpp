/*
 * Feeds hand-built packets and candidates to the review and compares verdicts, reason codes and
 * text exactly. Small builders make the JSON, and ScriptedLocal takes the place of the local
 * model, giving a fixed answer and recording how it was called. The refusal cases use the call
 * counter to show that code decided without asking the model, while the verdict and
 * malformed-answer cases hold the candidate fixed and vary the answer. The scripted call ignores
 * the database and configuration, so a null pointer and an empty object are enough.
 */
#include "work_generation/work_review.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/errors.hpp"

namespace kavio::work_review {
namespace {

using json = nlohmann::ordered_json;

// Each source is a (ref, speaker, body) tuple. is_from_me is true only for the exact speaker "me",
// so "sender:Ann Lee" counts as someone else's message.
json wr_packet(const std::string& request, const std::vector<std::tuple<std::string, std::string, std::string>>& sources) {
  json conv = json::array();
  for (const auto& [ref, speaker, body] : sources)
    conv.push_back({{"ref", ref}, {"speaker", speaker}, {"is_from_me", speaker == "me"}, {"body", body}});
  return {{"request", request}, {"reason", "Two quotes arrived"}, {"original_conversation", conv}};
}

json wr_candidate(const std::string& body, const std::string& kind = "comparison", const std::string& title = "Quote comparison") {
  return {{"title", title}, {"kind", kind}, {"body", body}, {"rationale", "Helps choose"}, {"next_step", ""}};
}

// The reason is built from the status: wr_check("unknown", {}) carries "unknown check", the text
// the verdict table expects after its reason code. Passing {} gives a check that cites nothing.
json wr_check(const std::string& status, std::vector<std::string> refs = {"messages:1"}) {
  return {{"status", status}, {"reason", status + " check"}, {"evidence_refs", refs}};
}

json wr_answer(const std::string& verdict = "useful", const std::string& form = "document",
               json grounding = json()) {
  // Only a null grounding gets the default. json::object() is empty but not null, so it passes
  // through unchanged and produces the missing-grounding case.
  if (grounding.is_null())
    grounding = {{"source_links", wr_check("supported")},
                 {"factual_claims", wr_check("supported")},
                 {"material_commitments", wr_check("not_applicable", {})}};
  return {{"output_form", form},          {"verdict", verdict},     {"reason", "model reason"},
          {"benefit", "Helps pick one"}, {"evidence_refs", {"messages:1"}}, {"grounding", grounding}};
}

// The local call, scripted, counting its uses.
struct ScriptedLocal {
  json answer;
  int calls = 0;
  std::string purpose{};
  bool local_only = false;
  // The returned function captures this, so the ScriptedLocal must stay alive and in place until
  // review returns. The answer is copied on each call and can serve repeated ones.
  work_generation::LocalExtract fn() {
    return [this](const json&, const std::string&, const std::string&, store::Db*, const std::string& p, const json&,
                  bool lo) {
      ++calls;
      purpose = p;
      local_only = lo;
      return answer;
    };
  }
};

const std::vector<std::string> REFS = {"messages:1", "messages:2"};

TEST(work_review, DeterministicRefusals) {
  const json two_terms = wr_packet("Compare the lead times of the quotes",
                                   {{"messages:1", "sender:Ann Lee", "We start 3 working days after approval."},
                                    {"messages:2", "sender:Bo Chan", "We start 5 working days after approval."}});
  // The second source gives a range, "3 to 5 days", which counts as timing that could not be
  // parsed, unlike the single figures in two_terms.
  const json unparsed = wr_packet("Compare the lead times",
                                  {{"messages:1", "sender:Ann Lee", "We start 3 working days after approval."},
                                   {"messages:2", "sender:Bo Chan", "Delivery 3 to 5 days after order receipt."}});
  // Only Ann Lee mentions installation. A statement that names nobody would therefore also cover
  // Bo Chan's quote, which is silent on it.
  const json scope = wr_packet("Compare the quotes",
                               {{"messages:1", "sender:Ann Lee", "Installation is included."},
                                {"messages:2", "sender:Bo Chan", "Our price is 400."}});
  struct C {
    std::string name;
    json packet, candidate;
    std::string reason, form;
  };
  // In the second row, 4 days matches neither the 3 nor the 5 in the sources. The form also
  // differs by case: leaving out a checked term keeps "document", while the other four refusals
  // return "uncertain".
  const std::vector<C> cases = {
      {"internal id in title", two_terms, wr_candidate("Fine body.", "analysis", "Notes for draft_id 4"),
       "internal_reference_in_document", "uncertain"},
      {"unverified duration", two_terms, wr_candidate("Ann Lee starts 4 working days after approval.", "analysis"),
       "unverified_conditional_timing", "uncertain"},
      {"comparison with unparsed source", unparsed, wr_candidate("Both can start soon."), "unparsed_source_timing",
       "uncertain"},
      {"comparison leaving a term out", two_terms, wr_candidate("The lead time for each quote is not stated."),
       "missing_checked_timing", "document"},
      {"included about both quotes", scope, wr_candidate("Installation is included.", "analysis"),
       "unverified_material_scope", "uncertain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted answer is a useful verdict, so a candidate that got past the code checks would
    // show in the verdict as well as in the call count.
    ScriptedLocal local{wr_answer()};
    const json r = review(nullptr, json::object(), c.candidate, c.packet, REFS, local.fn());
    EXPECT_EQ(r["verdict"], "unsupported");
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["output_form"], c.form);
    // The comparisons above would not notice an extra key, so the size pins the refusal to five.
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(local.calls, 0);
  }
}

TEST(work_review, ScopeStatements) {
  // The first cell of a table row names the subject and each later cell yields its own assertion,
  // in column order. With no price or time mentioned, the scope is "quote".
  EXPECT_EQ(_scope_assertions("| Delivery | included | not included |"),
            (std::vector<ScopeAssertion>{{"delivery", "quote", true}, {"delivery", "quote", false}}));
  // "Shipping" is normalised to the subject "delivery", and "costs extra" reads as not included in
  // the price.
  EXPECT_EQ(_scope_assertions("Shipping costs extra."), (std::vector<ScopeAssertion>{{"delivery", "price", false}}));
  EXPECT_EQ(_scope_assertions("The quoted price includes installation."),
            (std::vector<ScopeAssertion>{{"installation", "price", true}}));
  // The scope comes from what the item is excluded from, here the lead time, giving "time" instead
  // of "price".
  EXPECT_EQ(_scope_assertions("Setup time is excluded from the lead time."),
            (std::vector<ScopeAssertion>{{"setup", "time", false}}));
  // Conditions and hedges must yield no assertion at all; reading "may be included" as a plain
  // statement would turn a possibility into a claim to verify.
  for (const char* hedged : {"If installation is included, pick Ann.", "Whether delivery is included is open.",
                             "Installation may be included.", "Installation is included only if you ask."})
    EXPECT_TRUE(_scope_assertions(hedged).empty()) << hedged;
}

TEST(work_review, ScopeNamedSpeakerPasses) {
  const json scope = wr_packet("Compare the quotes",
                               {{"messages:1", "sender:Ann Lee", "Installation is included."},
                                {"messages:2", "sender:Bo Chan", "Our price is 400."}});
  // Naming Ann Lee ties the claim to her message alone, so messages:1 is the only reference
  // returned although both were offered. The same claim without a name fails below.
  const auto [ok, refs] = _scope_evidence(scope, wr_candidate("For Ann Lee, installation is included."), REFS);
  EXPECT_TRUE(ok);
  EXPECT_EQ(refs, std::vector<std::string>{"messages:1"});
  EXPECT_FALSE(_scope_evidence(scope, wr_candidate("Installation is included."), REFS).first);
}

TEST(work_review, CheckedLeadTimesAreAppended) {
  const json p = wr_packet("Compare the lead times of the quotes",
                           {{"messages:1", "sender:Ann Lee", "We start 3 working days after approval."},
                            {"messages:2", "sender:Bo Chan", "We start 5 working days after approval."}});
  const json cand = wr_candidate("Ann Lee starts 3 working days after approval, the faster offer.");
  const std::string body = with_checked_timing(p, cand, REFS);
  // Only the missing term is added. The body already gives Ann Lee's 3 days, so the section lists
  // just Bo Chan's 5, and the original text stays untouched in front of it.
  EXPECT_EQ(body, cand["body"].get<std::string>() +
                      "\n\n## Lead times stated in the sources\n\n- Bo Chan: 5 working days after approval.");
  json extended = cand;
  extended["body"] = body;
  ScriptedLocal local{wr_answer()};
  const json r = review(nullptr, json::object(), extended, p, REFS, local.fn());
  EXPECT_EQ(r["verdict"], "useful");
  // Both terms count as checked, whether the candidate wrote them or they came from the appended
  // section.
  EXPECT_EQ(r["checked_timing_refs"], json({"messages:1", "messages:2"}));
  EXPECT_EQ(local.purpose, "prepared_work_review");
  // Pins that the review asks for a local-only call; the flag is the last argument handed to the
  // extract function.
  EXPECT_TRUE(local.local_only);
  // A body that says the lead times are unknown is neither extended nor accepted.
  const json denial = wr_candidate("The lead time for each quote is not stated.");
  EXPECT_EQ(with_checked_timing(p, denial, REFS), denial["body"]);
}

TEST(work_review, ModelVerdictsAndGrounding) {
  // Neither the source nor the candidate states a lead time or what a price includes, so the
  // outcome depends on the scripted answer.
  const json p = wr_packet("Prepare a summary", {{"messages:1", "sender:Ann Lee", "The budget is 400 for the fence."}});
  const json cand = wr_candidate("The fence budget stands at 400 and the owner can choose the supplier.", "analysis");
  struct C {
    std::string name;
    json answer;
    std::string verdict, reason;
    bool grounding_empty;
  };
  json unknown_claims = wr_answer()["grounding"];
  unknown_claims["factual_claims"] = wr_check("unknown", {});
  json bad_excerpt = wr_answer()["grounding"];
  bad_excerpt["material_commitments"] = {{"status", "unsupported"},
                                         {"reason", "invented"},
                                         {"evidence_refs", json::array()},
                                         {"candidate_excerpt", "a sentence not in the candidate"}};
  // Copied from bad_excerpt so that the excerpt is the sole difference. "The fence budget stands
  // at 400" is the opening of the candidate body, so this objection can be located there.
  json good_excerpt = bad_excerpt;
  good_excerpt["material_commitments"]["candidate_excerpt"] = "The fence budget stands at 400";
  json supported_without_refs = wr_answer()["grounding"];
  supported_without_refs["source_links"] = wr_check("supported", {});
  // A failed check builds its reason from status, field and the check's own reason: "unknown" on
  // factual_claims gives "unknown_factual_claims: unknown check". The other downgrades put a code
  // before the model's overall reason, and a useful verdict keeps that reason unchanged.
  const std::vector<C> cases = {
      {"useful", wr_answer(), "useful", "model reason", false},
      {"human message", wr_answer("useful", "human_message"), "unsupported",
       "message_requires_action_not_document: model reason", false},
      {"uncertain form", wr_answer("useful", "uncertain"), "unsupported", "unclassified_work_product: model reason",
       false},
      {"unknown factual claims", wr_answer("useful", "document", unknown_claims), "unsupported",
       "unknown_factual_claims: unknown check", false},
      {"excerpt not in candidate", wr_answer("useful", "document", bad_excerpt), "unsupported",
       "unverified_review_claim: model reason", true},
      {"excerpt in candidate", wr_answer("useful", "document", good_excerpt), "unsupported",
       "unsupported_material_commitments: invented", false},
      {"missing grounding", wr_answer("useful", "document", json::object()), "unsupported",
       "missing_grounding_review: model reason", true},
      {"supported without refs", wr_answer("useful", "document", supported_without_refs), "unsupported",
       "invalid_grounding_review: model reason", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLocal local{c.answer};
    const json r = review(nullptr, json::object(), cand, p, {"messages:1"}, local.fn());
    EXPECT_EQ(r["verdict"], c.verdict);
    EXPECT_EQ(r["reason"], c.reason);
    // Grounding that is missing or fails validation comes back empty. A valid but unfavourable one
    // is kept, so the caller can still see which check failed.
    EXPECT_EQ(r["grounding"].empty(), c.grounding_empty);
    // The scripted answers all claim a benefit, which must be dropped once the verdict is not
    // useful.
    if (c.verdict != "useful") { EXPECT_EQ(r["benefit"], ""); }
  }
}

TEST(work_review, MalformedAnswersRaise) {
  const json p = wr_packet("Prepare a summary", {{"messages:1", "sender:Ann Lee", "The budget is 400."}});
  const json cand = wr_candidate("The fence budget stands at 400.", "analysis");
  json unoffered = wr_answer();
  unoffered["evidence_refs"] = {"messages:9"};
  // A lone space counts as blank, and a useful verdict needs a benefit.
  json no_benefit = wr_answer();
  no_benefit["benefit"] = " ";
  // Covers a non-object, an object lacking most fields, a reference that was not offered and a
  // blank benefit. These raise, whereas defects inside the grounding merely lower the verdict.
  for (const json& a : {json::array(), json{{"verdict", "useful"}}, unoffered, no_benefit}) {
    ScriptedLocal local{a};
    try {
      review(nullptr, json::object(), cand, p, {"messages:1"}, local.fn());
      // Reached only when review returns normally. An exception of another type escapes the
      // handler and fails the test too.
      ADD_FAILURE() << a.dump();
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), INVALID_REVIEW);
    }
  }
}

TEST(work_review, SchemaNarrowsReferences) {
  // The repeated messages:1 must collapse to one entry while the order is kept.
  const json s = review_schema({"messages:1", "messages:1", "messages:2"});
  EXPECT_EQ(s["properties"]["evidence_refs"]["items"]["enum"], json({"messages:1", "messages:2"}));
  // The index 1 relies on the order of the anyOf branches, so reordering them in the schema breaks
  // this lookup.
  EXPECT_EQ(s["properties"]["grounding"]["properties"]["material_commitments"]["anyOf"][1]["properties"]
             ["evidence_refs"]["items"]["enum"],
            json({"messages:1", "messages:2"}));
  // With nothing offered, the list is capped at zero items, leaving no way to cite a reference.
  EXPECT_EQ(review_schema({})["properties"]["evidence_refs"]["maxItems"], 0);
  EXPECT_EQ(GROUNDING_FIELDS(), (std::vector<std::string>{"source_links", "factual_claims", "material_commitments"}));
}

}  // namespace
}  // namespace kavio::work_review
