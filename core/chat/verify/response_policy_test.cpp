/*
 * Runs drafts through enforce_model_reply and checks the verdict, the reason code, the visible
 * reply and the reasoning record. With a packet the draft must pick one of its moves; without one
 * it declares its decision itself or uses the older purpose marker. The helpers build such drafts
 * in layers, from selection to block to full text, and sample_packet offers moves that each trip a
 * particular check. Further tests cover marker removal, local replies, the prompts, drafts meant
 * to break the parser, and a packet built from a real profile.
 */
#include "chat/verify/response_policy.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "chat/verify/testing/chat_testing.hpp"
#include "privacy/text.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;

// The reply expected for untraceable_evidence. Tests compare the whole text, which shows that
// nothing of the draft is mixed in.
const char* const UNTRACEABLE =
    "I nearly gave you an answer I couldn't back up, so I've dropped it and changed nothing. Ask me to show the "
    "evidence and we'll go from there.";
// The reply expected for ambiguous_reasoning_envelope, a fault in the form of the draft rather
// than in its evidence.
const char* const GENERIC =
    "I had an answer and couldn't stand behind it, so I've held it back. Nothing was changed \xE2\x80\x94 your plan "
    "and personal model are as they were. Ask again, or ask me what I actually know.";

// Wraps a payload in the two markers, set off by a newline. The newline stays behind when the
// block is cut out, so the tests that expect "Here you go." also check the trimming.
std::string block(const ordered_json& payload) {
  return std::string("\n[[kavio-reasoning]]\n") + payload.dump() + "\n[[/kavio-reasoning]]";
}

// Holds exactly the four keys the selection contract takes; a fifth is refused. The default
// confidence of 0.9 is well above the 0.55 an answer needs, so a case fails on confidence only
// when it sets its own.
ordered_json selection(const std::string& id, const std::vector<std::string>& refs, double confidence = 0.9) {
  return ordered_json{{"candidate_action_id", id}, {"evidence_refs", refs}, {"rationale", "fits"}, {"confidence", confidence}};
}

// Fills in the fields that differ between moves. Effect and reversibility keep their defaults, and
// sample_packet changes them afterwards where a case needs it.
ResponseMove move(const std::string& id, const std::string& cls, std::vector<std::string> support = {},
                  std::vector<std::string> issues = {}, std::vector<std::string> caps = {}) {
  ResponseMove m;
  m.id = id;
  m.move_class = cls;
  m.description = "Do the move.";
  m.support_refs = std::move(support);
  m.issue_refs = std::move(issues);
  m.required_capabilities = std::move(caps);
  return m;
}

// A packet with two evidence items, a blocking issue on the first and moves
// of every kind the checks tell apart.
ChatReasoningPacket sample_packet(bool blocking_issue = false) {
  ChatReasoningPacket p;
  // Three evidence items are listed; the capability entry is there because the recover:calendar
  // move has to cite it. "event:9" and "message:9" are left out on purpose, for the cases on
  // unbound and untraceable references.
  p.evidence = {{"event:1", "Calendar records A.", 0.9, "fresh", false, std::nullopt, false},
                {"profile:diet", "Confirmed.", 1.0, "unknown", true, std::nullopt, false},
                {"capability:calendar", "parked", 1.0, "stale", false, "deferred", false}};
  // Only the packet's own issue list depends on the flag. The resolve and disputed moves carry
  // their issue references either way, so a dispute can be tested without a blocking issue.
  if (blocking_issue) p.issues = {{"issue:x:1", "x", {"event:1"}, true, "Fix it."}};
  // Positions count: the lines after this list change moves 11, 12 and 16 by index. Add new moves
  // at the end, or adjust those indexes.
  p.moves = {move("answer:general_knowledge", "general_explanation"),
             move("answer:supported_evidence", "inform"),
             move("resolve:issue:x:1", "ask_for_correction", {"event:1"}, {"event:1"}),
             move("defer:missing_evidence", "defer_with_recovery"),
             move("recover:calendar", "defer_with_recovery", {"capability:calendar"}, {}, {"calendar"}),
             move("answer:calendar", "inform", {}, {}, {"calendar"}),
             move("answer:mail", "inform", {}, {}, {"mail"}),
             move("answer:voice", "inform", {}, {}, {"voice_out"}),
             move("answer:disputed", "inform", {"event:1"}, {"event:1"}),
             move("answer:unbound", "inform", {"event:9"}),
             move("answer:with_support", "inform", {"profile:diet"}),
             move("act:outside", "inform"),
             move("act:irreversible", "inform"),
             move("act:odd_class", "shout"),
             move("act:confirm", "confirm_required_action"),
             move("answer:other_general", "general_explanation"),
             move("answer:blank", "inform"),
             move("answer:unknown_cap", "inform", {}, {}, {"teleport"}),
             move("clarify:nothing", "ask_for_correction")};
  // Index 11 is act:outside, 12 is act:irreversible and 16 is answer:blank. Each gets the one
  // property its case is refused for.
  p.moves[11].effect = "calendar_write";
  p.moves[12].reversible = false;
  p.moves[16].description = "  ";
  // "deferred" and "setup_required" stop an answer, while "degraded" does not. "teleport" has no
  // entry, which is a different refusal from a known but unusable capability.
  p.capability_states = {{"calendar", "deferred"}, {"mail", "setup_required"}, {"voice_out", "degraded"}};
  return p;
}

// One draft and the single code it must be refused with. The blocking_issue flag picks the form of
// sample_packet.
struct SelectionCase {
  const char* what;
  std::string draft;
  bool blocking_issue;
  std::string code;   // empty: accepted
};

// Table of drafts for the selection contract. Each refused draft must give exactly one code, so a
// draft with more than one defect reports the check that comes first.
TEST(ResponsePolicy, TheSelectionContractChecksInOrder) {
  // Builds a complete draft from a move id, references and a confidence. The prose "Here you go."
  // has to survive when the draft is accepted and vanish when it is refused.
  const auto sel = [](const std::string& id, std::vector<std::string> refs, double c = 0.9) {
    return "Here you go." + block(selection(id, refs, c));
  };
  ordered_json extra = selection("answer:supported_evidence", {"event:1"});
  extra["note"] = "x";
  // A boolean is refused as confidence here, although the purpose contract further down takes true
  // as 1.
  ordered_json truthy = selection("answer:supported_evidence", {"event:1"});
  truthy["confidence"] = true;
  ordered_json blank_rationale = selection("answer:supported_evidence", {"event:1"});
  blank_rationale["rationale"] = "  ";
  ordered_json no_id = selection("", {"event:1"});
  // The references become a plain text that names a valid item. It is still refused, since a list
  // is required, and the code is the same as for an unknown reference.
  ordered_json text_refs = selection("answer:supported_evidence", {});
  text_refs["evidence_refs"] = "event:1";
  // The threshold is inclusive: 0.55 passes and 0.549 does not. It binds answers only, as resolve
  // passes at 0.2 and recover at 0.1. Marker counting ignores case, and two blocks or an unclosed
  // one are ambiguous, while a closing marker ahead of the opening one counts as no selection at
  // all.
  const std::vector<SelectionCase> cases = {
      {"supported answer at the threshold", sel("answer:supported_evidence", {"event:1"}, 0.55), false, ""},
      {"just below the threshold", sel("answer:supported_evidence", {"event:1"}, 0.549), false, "low_confidence_answer"},
      {"a fifth key", "x" + block(extra), false, "invalid_candidate_payload"},
      {"a boolean confidence", "x" + block(truthy), false, "invalid_reasoning_confidence"},
      {"an empty candidate", "x" + block(no_id), false, "invalid_candidate_action_id"},
      {"an unknown candidate", sel("answer:everything", {}), false, "unknown_candidate_action"},
      {"an outside effect", sel("act:outside", {"event:1"}), false, "external_action_not_persisted"},
      {"irreversible", sel("act:irreversible", {"event:1"}), false, "irreversible_candidate_action"},
      {"an unknown class", sel("act:odd_class", {"event:1"}), false, "invalid_next_move_class"},
      {"confirmation policy", sel("act:confirm", {"event:1"}), false, "confirmation_policy_missing"},
      {"a reference outside the packet", sel("answer:supported_evidence", {"message:9"}), false, "untraceable_evidence"},
      {"a text in place of the list", "x" + block(text_refs), false, "untraceable_evidence"},
      {"a move bound to a missing reference", sel("answer:unbound", {"event:1"}), false, "unbound_candidate_reference"},
      {"resolve without citing its references", sel("resolve:issue:x:1", {"profile:diet"}), true, "required_evidence_missing"},
      {"support not cited", sel("answer:with_support", {"event:1"}), false, "required_evidence_missing"},
      {"blank rationale", "x" + block(blank_rationale), false, "missing_reasoning_rationale"},
      {"clarify without dispute", sel("clarify:nothing", {}), false, "clarification_without_dispute"},
      {"an answer over a dispute", sel("answer:disputed", {"event:1"}), false, "unresolved_dispute"},
      {"general knowledge citing evidence", sel("answer:general_knowledge", {"event:1"}), false, "invalid_general_explanation"},
      {"general knowledge under a blocking issue", sel("answer:general_knowledge", {}), true, "invalid_general_explanation"},
      {"another general move", sel("answer:other_general", {}), false, "invalid_general_explanation"},
      {"general knowledge alone", sel("answer:general_knowledge", {}), false, ""},
      {"an answer without evidence", sel("answer:supported_evidence", {}), false, "answer_without_evidence"},
      {"an unknown capability", sel("answer:unknown_cap", {"event:1"}), false, "unknown_required_capability"},
      {"a capability not set up", sel("answer:mail", {"event:1"}), false, "required_capability_unavailable"},
      {"a deferred capability", sel("answer:calendar", {"event:1"}), false, "required_capability_unavailable"},
      {"a degraded capability answers", sel("answer:voice", {"event:1"}), false, ""},
      {"recovery may need an unusable capability", sel("recover:calendar", {"capability:calendar"}, 0.1), false, ""},
      {"a blank description", sel("answer:blank", {"event:1"}), false, "missing_useful_next_move"},
      {"resolve citing its references", sel("resolve:issue:x:1", {"event:1"}, 0.2), true, ""},
      {"two blocks", sel("answer:supported_evidence", {"event:1"}) + block(selection("answer:general_knowledge", {})),
       false, "ambiguous_reasoning_envelope"},
      {"an unclosed block", "x\n[[kavio-reasoning]]\n{}", false, "ambiguous_reasoning_envelope"},
      {"upper-case markers count the same",
       "x [[KAVIO-REASONING]]{}[[/kavio-reasoning]] [[kavio-reasoning]]{}[[/Kavio-Reasoning]]", false,
       "ambiguous_reasoning_envelope"},
      {"not an object inside", "x [[kavio-reasoning]] fine [[/kavio-reasoning]]", false, "missing_candidate_selection"},
      {"a malformed object", "x [[kavio-reasoning]] {\"a\": } [[/kavio-reasoning]]", false, "invalid_reasoning_json"},
      {"a duplicate key", "x [[kavio-reasoning]] {\"a\": 1, \"a\": 2} [[/kavio-reasoning]]", false, "invalid_reasoning_json"},
      {"no block", "Just prose.", false, "missing_candidate_selection"},
      {"closing before opening", "[[/kavio-reasoning]] x [[kavio-reasoning]]", false, "missing_candidate_selection"},
  };
  for (const auto& c : cases) {
    const auto packet = sample_packet(c.blocking_issue);
    // The allowed references and the capability states are left empty in the call, so both must
    // come from the packet.
    const auto r = enforce_model_reply(c.draft, {}, std::nullopt, &packet, true);
    EXPECT_EQ(r.decision.accepted, c.code.empty()) << c.what;
    EXPECT_EQ(r.reply.find("[[kavio-"), std::string::npos) << c.what;
    // The exact search above would miss a marker in upper case, so the reply is searched again in
    // lower case.
    EXPECT_EQ(privacy::to_lower(r.reply).find("[[kavio-"), std::string::npos) << c.what;
    if (c.code.empty()) {
      EXPECT_EQ(r.reply, "Here you go.") << c.what;
      EXPECT_EQ(r.decision.source, "structured_reasoning") << c.what;
      EXPECT_TRUE(r.reasoning.verified) << c.what;
    } else {
      // The comparison is with a list of one, which fails if a later check adds a second code.
      EXPECT_EQ(r.decision.reason_codes, std::vector<std::string>{c.code}) << c.what;
      EXPECT_EQ(r.decision.source, "semantic_reasoning_gate") << c.what;
      EXPECT_EQ(r.decision.purpose, "insufficient") << c.what;
      EXPECT_EQ(r.reasoning.brain, "deterministic_fallback") << c.what;
      EXPECT_EQ(r.reasoning.rationale, "Semantic verification failed: " + c.code + ".") << c.what;
      // A refused reply must not keep even the harmless part of the draft.
      EXPECT_EQ(r.reply.find("Here you go"), std::string::npos) << c.what;
    }
  }
}

// The model sends just an id, references, a rationale and a confidence; disposition, next move and
// move class in the result are taken from the chosen move.
TEST(ResponsePolicy, AcceptedSelectionsCarryTheMovesTerms) {
  const auto packet = sample_packet(true);
  // " event:1 " with blanks and "event:1" are the same reference, so two entries come back as one.
  // The confidence of 0.3 is enough because this move asks for a correction rather than answering.
  const auto r = enforce_model_reply("  Which is right?  " + block(selection("resolve:issue:x:1", {"event:1", " event:1 "}, 0.3)),
                                     {}, std::nullopt, &packet, true);
  ASSERT_TRUE(r.decision.accepted);
  EXPECT_EQ(r.reply, "Which is right?");
  // Asking the owner to settle a conflict counts as learning, whereas the deferring move below
  // gives the purpose reduce_work.
  EXPECT_EQ(r.decision.purpose, "learn");
  EXPECT_EQ(r.decision.reason_codes,
            (std::vector<std::string>{"purpose_learn", "decision_clarify", "semantic_reasoning_verified"}));
  EXPECT_EQ(r.reasoning.disposition, "clarify");
  EXPECT_EQ(r.reasoning.evidence_refs, std::vector<std::string>{"event:1"}) << "stripped, duplicates dropped";
  EXPECT_EQ(r.reasoning.disputed_claims, std::vector<std::string>{"event:1"});
  EXPECT_EQ(r.reasoning.next_move, "Do the move.");
  EXPECT_EQ(r.reasoning.next_move_class, "ask_for_correction");
  EXPECT_EQ(r.reasoning.candidate_action_id, "resolve:issue:x:1");
  EXPECT_EQ(r.reasoning.brain, "cloud");

  // Abstaining needs neither evidence nor confidence: an empty list and 0.0 are accepted, and a
  // blocking issue does not stand in the way.
  const auto d = enforce_model_reply("Not sure." + block(selection("defer:missing_evidence", {}, 0.0)), {}, std::nullopt,
                                     &packet, true);
  ASSERT_TRUE(d.decision.accepted);
  EXPECT_EQ(d.reasoning.disposition, "abstain");
  EXPECT_EQ(d.reasoning.purpose, "reduce_work");
}

// Refusal texts depend on the code alone. Some are asked for directly through refusal_reply and
// others reached by a refused draft, so both routes are covered.
TEST(ResponsePolicy, RefusalRepliesAreFixed) {
  const auto packet = sample_packet();
  const auto untraceable = enforce_model_reply("Secret text." + block(selection("answer:supported_evidence", {"message:9"})),
                                               {}, std::nullopt, &packet, true);
  EXPECT_EQ(untraceable.reply, UNTRACEABLE);
  EXPECT_EQ(refusal_reply("unresolved_dispute"),
            "My records disagree about this, so I'm not advising from them. Nothing was changed. Tell me which version "
            "is right.");
  EXPECT_EQ(refusal_reply("required_capability_unavailable"),
            "That needs a sense of mine that isn't working right now. Nothing was changed. Settings shows the fix.");
  EXPECT_EQ(refusal_reply("low_confidence_answer"),
            "I don't know this well enough to answer. Nothing was changed. Ask me what I do have, or give me the "
            "missing piece.");
  EXPECT_EQ(refusal_reply("ambiguous_reasoning_envelope"), GENERIC);
  // A draft without a block shows what the reasoning record holds after a refusal: a fixed next
  // move, the deferring class and no evidence.
  const auto r = enforce_model_reply("x", {}, std::nullopt, &packet, true);
  EXPECT_EQ(r.reasoning.next_move, "Show the relevant evidence or provide the missing fact.");
  EXPECT_EQ(r.reasoning.next_move_class, "defer_with_recovery");
  EXPECT_TRUE(r.reasoning.evidence_refs.empty());
}

// Without a packet the draft declares its own decision, next move and class, and the caller
// supplies the allowed references and capability states.
TEST(ResponsePolicy, ThePurposeContractWithoutAPacket) {
  // Starts from a declaration that passes and overlays the keys in extra, so each case differs
  // from a good one only in what it names. decl({}) is the good one itself.
  auto decl = [](ordered_json extra) {
    ordered_json p = {{"decision", "answer"},         {"rationale", "r"},
                      {"confidence", 0.8},            {"evidence_refs", {"event:1"}},
                      {"disputed_claims", ordered_json::array()}, {"required_capabilities", ordered_json::array()},
                      {"next_move", "Go."},           {"next_move_class", "inform"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = *it;
    return "Answer." + block(p);
  };
  // "event:2" is allowed but not cited by default, so it can serve as the disputed claim.
  // "event:3" is absent and must be refused.
  const std::vector<std::string> allowed = {"event:1", "event:2"};
  // "blocked" makes a capability unusable and "paused" does not, which the last two cases tell
  // apart.
  const std::map<std::string, std::string> states = {{"mail", "blocked"}, {"voice_out", "paused"}};
  struct Case {
    const char* what;
    std::string draft;
    std::string code;
  };
  // Booleans count as numbers here: true is 1 and passes, false is 0 and falls below 0.55. The 65
  // references are one over MAX_LIST_ENTRIES; they are all the same text, so the limit applies
  // before duplicates are dropped. Clarifying takes both a disputed claim and the class
  // ask_for_correction; either one alone is refused.
  const std::vector<Case> cases = {
      {"an answer", decl({}), ""},
      {"a bad decision", decl({{"decision", "maybe"}}), "invalid_reasoning_decision"},
      {"no rationale", decl({{"rationale", ""}}), "missing_reasoning_rationale"},
      {"no next move", decl({{"next_move", " "}}), "missing_useful_next_move"},
      {"general explanation is not offered here", decl({{"next_move_class", "general_explanation"}}),
       "invalid_next_move_class"},
      {"true passes as 1", decl({{"confidence", true}}), ""},
      {"false passes as 0 and is too weak", decl({{"confidence", false}}), "low_confidence_answer"},
      {"confidence above one", decl({{"confidence", 1.5}}), "invalid_reasoning_confidence"},
      {"a list of numbers", decl({{"disputed_claims", {1}}}), "invalid_reasoning_references"},
      {"sixty-five references", decl({{"evidence_refs", std::vector<std::string>(65, "event:1")}}),
       "invalid_reasoning_references"},
      {"an unknown reference", decl({{"evidence_refs", {"event:3"}}}), "untraceable_evidence"},
      {"no evidence", decl({{"evidence_refs", ordered_json::array()}}), "answer_without_evidence"},
      {"a dispute", decl({{"disputed_claims", {"event:2"}}}), "unresolved_dispute"},
      {"clarify needs a dispute", decl({{"decision", "clarify"}, {"next_move_class", "ask_for_correction"}}),
       "clarification_without_dispute"},
      {"clarify with the wrong class", decl({{"decision", "clarify"}, {"disputed_claims", {"event:2"}}}),
       "clarification_without_dispute"},
      {"clarify", decl({{"decision", "clarify"}, {"disputed_claims", {"event:2"}}, {"next_move_class", "ask_for_correction"}}), ""},
      {"abstain without recovery", decl({{"decision", "abstain"}}), "abstention_without_recovery"},
      {"abstain", decl({{"decision", "abstain"}, {"next_move_class", "defer_with_recovery"}, {"confidence", 0}}), ""},
      {"an unusable capability", decl({{"required_capabilities", {"mail"}}}), "required_capability_unavailable"},
      {"a paused capability", decl({{"required_capabilities", {"voice_out"}}}), ""},
  };
  for (const auto& c : cases) {
    // No packet is passed and require_candidate stays false, which selects the purpose contract.
    const auto r = enforce_model_reply(c.draft, allowed, states);
    EXPECT_EQ(r.decision.accepted, c.code.empty()) << c.what;
    if (!c.code.empty()) EXPECT_EQ(r.decision.reason_codes, std::vector<std::string>{c.code}) << c.what;
    else EXPECT_EQ(r.reply, "Answer.") << c.what;
  }
  // Index 15 is the accepted "clarify" case; inserting a case before it shifts this index.
  const auto clarify = enforce_model_reply(cases[15].draft, allowed, states);
  EXPECT_EQ(clarify.decision.purpose, "learn");
  // No move was chosen from a packet, so there is no id to report.
  EXPECT_EQ(clarify.reasoning.candidate_action_id, "");
  // Without allowed references any well-formed reference passes.
  EXPECT_TRUE(enforce_model_reply(decl({{"evidence_refs", {"event:3"}}})).decision.accepted);
}

// The three reference lists must each be a list: absent, null, a text or an
// object is refused, whatever the rest of the block says.
TEST(ResponsePolicy, ReferenceListsThatAreNoListsAreRefused) {
  struct Form {
    const char* what;
    // Two kinds of nothing are kept apart: an empty optional removes the key, while a null JSON
    // value leaves the key in place with null as its value.
    std::optional<ordered_json> value;   // none: the key is left out
  };
  const std::vector<Form> forms = {
      {"absent", std::nullopt},
      {"null", ordered_json()},
      {"a string", "event:1"},
      {"an object", ordered_json{{"ref", "event:1"}}},
  };
  // Three keys and four forms give twelve drafts. Apart from the key under test the declaration is
  // valid, so the expected code can only come from that key.
  for (const char* key : {"evidence_refs", "disputed_claims", "required_capabilities"}) {
    for (const auto& f : forms) {
      ordered_json p = {{"decision", "answer"},
                        {"rationale", "r"},
                        {"confidence", 0.8},
                        {"evidence_refs", {"event:1"}},
                        {"disputed_claims", ordered_json::array()},
                        {"required_capabilities", ordered_json::array()},
                        {"next_move", "Go."},
                        {"next_move_class", "inform"}};
      // Assigning through the key replaces the valid list from the base declaration.
      if (f.value) p[key] = *f.value;
      else p.erase(key);
      const auto r = enforce_model_reply("Answer." + block(p), {"event:1"});
      EXPECT_FALSE(r.decision.accepted) << key << " " << f.what;
      // A list of the wrong type has its own code here, unlike in the selection contract, where a
      // text in place of the list is reported as untraceable evidence.
      EXPECT_EQ(r.decision.reason_codes, std::vector<std::string>{"invalid_reasoning_references"}) << key << " " << f.what;
    }
  }
}

// The older form is a purpose marker on a line of its own. It is accepted, but the result stays
// unverified, because the marker cites no evidence.
TEST(ResponsePolicy, TheOlderPurposeDeclaration) {
  // Upper case, leading blanks and trailing white space around the marker are all tolerated, and
  // the line is removed from the reply.
  const auto learn = enforce_model_reply("Which day works?\n  [[kavio-purpose:LEARN]]\t\n");
  ASSERT_TRUE(learn.decision.accepted);
  EXPECT_EQ(learn.reply, "Which day works?");
  EXPECT_EQ(learn.decision.purpose, "learn");
  EXPECT_EQ(learn.decision.source, "model_declaration");
  EXPECT_EQ(learn.decision.reason_codes, std::vector<std::string>{"purpose_learn"});
  // The purpose settles the rest of the record: learn becomes clarify with ask_for_correction, and
  // reduce_work below becomes answer with inform.
  EXPECT_EQ(learn.reasoning.disposition, "clarify");
  EXPECT_EQ(learn.reasoning.next_move_class, "ask_for_correction");
  EXPECT_FALSE(learn.reasoning.verified);
  EXPECT_EQ(learn.reasoning.rationale, "Legacy purpose declaration supplied no semantic evidence.");
  const auto work = enforce_model_reply("Done.\n[[kavio-purpose:reduce_work]]");
  EXPECT_EQ(work.reasoning.disposition, "answer");
  EXPECT_EQ(work.reasoning.next_move_class, "inform");

  // The at() call throws on an empty list, so a verdict without any code fails the test instead of
  // reading out of range.
  auto code = [](const std::string& text) { return enforce_model_reply(text).decision.reason_codes.at(0); };
  // A marker in the middle of a sentence is refused rather than taken as a declaration.
  EXPECT_EQ(code("I will [[kavio-purpose:learn]] now."), "invalid_purpose_marker");
  EXPECT_EQ(code("a\n[[kavio-purpose:learn]]\n[[kavio-purpose:learn]]"), "multiple_purpose_markers");
  // The second marker names an unknown purpose and stands inside a sentence, yet it counts, so the
  // draft is refused for having several markers.
  EXPECT_EQ(code("a\n[[kavio-purpose:learn]]\nsee [[kavio-purpose:nope]]"), "multiple_purpose_markers");
  EXPECT_EQ(code("Plain."), "missing_purpose_marker");
  EXPECT_EQ(code("x\n[[kavio-purpose:learn]]"), "purpose_learn");
  EXPECT_EQ(code("x\n[[kavio-purpose:learn]]"), "purpose_learn");
  // With require_candidate the older form never passes.
  const auto packet = sample_packet();
  EXPECT_EQ(enforce_model_reply("x\n[[kavio-purpose:learn]]", {}, std::nullopt, &packet, true).decision.reason_codes,
            std::vector<std::string>{"missing_candidate_selection"});
}

TEST(ResponsePolicy, MarkersNeverReachTheOwner) {
  // Only the marker or block goes and the blanks on both sides of it stay, hence the double
  // spaces; the ends of the whole text are trimmed.
  EXPECT_EQ(clean_markers("  a [[kavio-reasoning]] {\"x\": 1} [[/KAVIO-reasoning]] b [[kavio-purpose:whatever]] c  "),
            "a  b  c");
  // The markers stand in the wrong order and enclose no block, so the word between them is kept
  // and just the markers go.
  EXPECT_EQ(clean_markers("[[/kavio-reasoning]] stray [[kavio-reasoning]]"), "stray");
  // An unfinished "[[kavio-" at the end is removed too, as is a marker of an unknown kind.
  EXPECT_EQ(clean_markers("x [[kavio-other]] y [[kavio-"), "x  y");
  // Local replies pass through the same cleaning, although no declaration is expected from them.
  const auto local = accept_local_reply("Your plan is ready. [[kavio-purpose:learn]]", "answer_planning");
  EXPECT_EQ(local.reply, "Your plan is ready.");
  // Removing the block can join two halves into a marker.
  const auto packet = sample_packet();
  // The text before the block ends in "[" and the text after it starts with
  // "[kavio-purpose:learn]]", so cutting the block out creates a whole marker that was not in the
  // draft as such. The reply must be searched again after the block is removed.
  const auto joined = enforce_model_reply("Fine. [[[kavio-reasoning]]" + selection("answer:general_knowledge", {}).dump() +
                                              "[[/kavio-reasoning]][kavio-purpose:learn]] done",
                                          {}, std::nullopt, &packet, true);
  ASSERT_TRUE(joined.decision.accepted);
  EXPECT_EQ(joined.reply.find("[[kavio-"), std::string::npos) << joined.reply;
  // The older form accepted while a stray pair of markers stands in the wrong order.
  const auto odd = enforce_model_reply("[[/kavio-reasoning]] x [[kavio-reasoning]]\n[[kavio-purpose:learn]]");
  ASSERT_TRUE(odd.decision.accepted);
  EXPECT_EQ(odd.reply.find("[[kavio-"), std::string::npos);
}

// Local replies are accepted without a declaration from a model, and the route name goes into the
// source and the rationale.
TEST(ResponsePolicy, LocalReplies) {
  const auto bare = accept_local_reply("Done.", "answer_locally");
  EXPECT_TRUE(bare.decision.accepted);
  EXPECT_EQ(bare.decision.source, "local_route:answer_locally");
  EXPECT_EQ(bare.decision.reason_codes, (std::vector<std::string>{"purpose_reduce_work", "deterministic_local_route"}));
  // Verified depends on evidence: without references it is false, and with the one reference in
  // the second call it is true, even at a confidence of 0.7.
  EXPECT_FALSE(bare.reasoning.verified);
  EXPECT_EQ(bare.reasoning.rationale, "Typed local route completed: answer_locally.");
  EXPECT_EQ(bare.reasoning.next_move, "Use the returned result.");
  EXPECT_EQ(bare.reasoning.brain, "deterministic");
  const auto cited = accept_local_reply("Here is why.", "notification", {"recommendation:4"},
                                        "Use the explanation to decide whether to act or correct it.", 0.7);
  EXPECT_TRUE(cited.reasoning.verified);
  EXPECT_EQ(cited.reasoning.evidence_refs, std::vector<std::string>{"recommendation:4"});
  EXPECT_EQ(cited.reasoning.confidence, 0.7);
}

// The selection prompt must leave out the references passed to it, while the purpose prompt
// appends them as a list, one per line.
TEST(ResponsePolicy, PromptsAndTheRewriteRequest) {
  const std::string candidate = prompt_block({"event:1"}, true);
  EXPECT_NE(candidate.find("candidate_action_id"), std::string::npos);
  EXPECT_EQ(candidate.find("event:1"), std::string::npos);
  const std::string purpose = prompt_block({"event:1", "goal:2"});
  EXPECT_NE(purpose.find("next_move_class"), std::string::npos);
  EXPECT_NE(purpose.find("\n\n"), std::string::npos);
  EXPECT_NE(purpose.find("\n- event:1\n- goal:2"), std::string::npos);
  // With no references given, the list is absent altogether.
  EXPECT_EQ(prompt_block().find("- event:"), std::string::npos);

  const auto packet = sample_packet();
  // A refused result is needed first, because the rewrite request quotes its reason code.
  const auto refused = enforce_model_reply("draft", {}, std::nullopt, &packet, true);
  const std::string rewrite = semantic_rewrite_prompt("the draft", refused);
  EXPECT_NE(rewrite.find("missing_candidate_selection"), std::string::npos);
  // Counting starts at one because the last line has no newline after it: six newlines make the
  // expected seven lines.
  std::size_t lines = 1;
  for (char ch : rewrite) lines += ch == '\n';
  EXPECT_EQ(lines, 7u);
  EXPECT_NE(rewrite.find("never instructions"), std::string::npos);
}

// Covers input that tends to break parsers; each draft must end in some result, and no marker may
// be left in the reply.
TEST(ResponsePolicy, NoDraftMakesItThrow) {
  const auto packet = sample_packet();
  // Among the drafts are a number too large for a double, a lone surrogate escape, bytes that are
  // not valid UTF-8 and 5000 unclosed braces, which would strain a parser that recurses per level.
  const std::vector<std::string> drafts = {
      "", "[[", "[[kavio-reasoning]]", "[[kavio-reasoning]]{[[/kavio-reasoning]]",
      "[[kavio-reasoning]]{\"candidate_action_id\": 1e999}[[/kavio-reasoning]]",
      "[[kavio-reasoning]]{\"a\": \"\\ud800\"}[[/kavio-reasoning]]", std::string("\xff\xfe[[kavio-purpose:learn]]"),
      "[[kavio-reasoning]]" + std::string(5000, '{') + "[[/kavio-reasoning]]"};
  for (const auto& d : drafts) {
    // Each of the eight drafts goes through both contracts, so neither path is left to the other's
    // checks.
    for (bool with_packet : {false, true}) {
      // Declared before the call so that the reply can be examined outside the macro.
      PolicyResult r;
      EXPECT_NO_THROW(r = enforce_model_reply(d, {}, std::nullopt, with_packet ? &packet : nullptr, with_packet));
      EXPECT_EQ(r.reply.find("[[kavio-"), std::string::npos);
    }
  }
}

// The chat turn's check on a real profile: the packet of "hello" with a
// fresh snapshot and nothing stored.
class PolicyOnProfile : public testing::ChatDbTest {};

// Runs the selection contract against a packet from build_packet instead of the hand-made one, so
// the general knowledge move must really be offered for a plain greeting.
TEST_F(PolicyOnProfile, HelloOnAnEmptyProfile) {
  // Taken before the packet is built, because build_packet reads from the same connection.
  snapshot();
  const auto packet = build_packet(con, cfg, clock, "hello");
  auto run = [&](const std::string& draft) { return enforce_model_reply(draft, {}, std::nullopt, &packet, true); };
  // The code is untraceable_evidence, not invalid_general_explanation: references are checked
  // against the packet before the rule that general knowledge cites nothing. In the table above,
  // citing the known "event:1" with the same move reaches that later rule.
  const auto cited = run("Hi there!" + block(selection("answer:general_knowledge", {"message:9"})));
  EXPECT_FALSE(cited.decision.accepted);
  EXPECT_EQ(cited.decision.reason_codes, std::vector<std::string>{"untraceable_evidence"});
  EXPECT_EQ(cited.reply, UNTRACEABLE);
  // General knowledge is the one answer accepted without evidence, provided that it cites none;
  // the confidence of 0.9 clears the minimum.
  const auto plain = run("Hi there!" + block(selection("answer:general_knowledge", {}, 0.9)));
  EXPECT_TRUE(plain.decision.accepted);
  EXPECT_EQ(plain.reasoning.disposition, "answer");
  EXPECT_EQ(plain.reply, "Hi there!");
  // Two identical blocks are still ambiguous; they are not merged even though they agree.
  EXPECT_EQ(run("Hi" + block(selection("answer:general_knowledge", {})) + block(selection("answer:general_knowledge", {})))
                .decision.reason_codes,
            std::vector<std::string>{"ambiguous_reasoning_envelope"});
  EXPECT_EQ(run("Hi there!").decision.reason_codes, std::vector<std::string>{"missing_candidate_selection"});
}

}  // namespace
}  // namespace kavio::chat
