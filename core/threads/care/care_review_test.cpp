// The care review's pure parts (validation in rule order, the prompt's cuts
// and bound, the failure text) and its guarded writes (stale input,
// rejection, module placement, the assistant's hold, missing seams).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "app/wiring.hpp"
#include "engagement/engagement.hpp"
#include "graph/testing/graph_testing.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/care/care_review.hpp"
#include "threads/care/care_schedule.hpp"
#include "threads/care/care_seams.hpp"
#include "util/errors.hpp"

namespace care_review_test {

namespace tc = kavio::threads::thread_care;
using kavio::graph::testing::GraphDb;
using nlohmann::ordered_json;

// Fixed so that the texts work out by hand: the offered boundary on 11 March falls on the next
// day, and a commitment due at exactly this instant already counts as overdue.
const char* const NOW = "2026-03-10T09:00:00Z";
kavio::util::Instant now() { return *kavio::util::parse_iso_utc(NOW); }

// The installed lambda reads this at call time, so a test can flip it halfway. It outlives a
// single test, which is why the fixture's SetUp clears it.
bool held = false;

// Engagement's seam as the core installs it; the assistant holds a case while `held`.
void install() {
  // The wiring runs first, so the hold set after it is the one in force whatever the wiring
  // installs. The seams are process-wide, so calling this again also restores them after a test
  // has removed one.
  kavio::app::wiring::thread_care();
  tc::set_assistant_hold([](kavio::store::Db&, const kavio::util::Clock&, std::int64_t, const kavio::store::Row&,
                            const std::optional<kavio::store::Row>&) { return held; });
}

// A valid base for the engagement rules. Quiet work passes with an empty standing_duty and
// watch_for, so changing only the disposition to background or watch is enough to break the rule
// belonging to that disposition.
ordered_json engagement(const std::string& ref) {
  return {{"classification", "personal"}, {"disposition", "quiet_work"}, {"benefit_kind", "practical"},
          {"standing_duty", ""},          {"benefit", "b"},              {"decision", "d"},
          {"missing_fact", ""},           {"watch_for", ""},             {"outcome_improvable", true},
          {"worth_cost", true},           {"owner_input_needed", false}, {"confidence", 0.8},
          {"evidence_refs", ordered_json::array({ref})}};
}

// A reply that passes each rule, so a test can break one thing at a time. The repeated family
// module and the repeated citation are deliberate: they let the tests see duplicates being
// dropped.
ordered_json good() {
  return {{"title", "Dentist visit with Dr Weber"},
          {"summary", "Your dentist visit is tomorrow and the practice asked whether the time suits you."},
          {"primary_module", "health"},
          {"related_modules", ordered_json::array({"health", "family", "family"})},
          {"importance", "normal"},
          {"importance_reason", "A routine appointment is coming up."},
          {"lifecycle", "active"},
          {"boundary_id", nullptr},
          {"cadence", "daily"},
          {"evidence", ordered_json::array({"messages:7", "messages:7"})},
          {"engagement", engagement("messages:7")}};
}

// The node's evidence is JSON text inside a string, as the database column holds it, while
// source_refs is a parsed list. A citation must come from the supplied refs, so messages:7 passes
// and messages:8 does not.
ordered_json snapshot() {
  return {{"node", {{"id", 500}, {"evidence", "[\"messages:7\"]"}}},
          {"source_refs", ordered_json::array({"messages:7"})},
          {"messages", ordered_json::array()},
          {"edges", ordered_json::array()},
          {"events", ordered_json::array()},
          {"cases", ordered_json::array()},
          {"instructions", ordered_json::array()},
          {"drafts", ordered_json::array()},
          {"obligations", ordered_json::array()},
          {"promises", ordered_json::array()}};
}

// A reply may name this id as its boundary_id. The assessment then takes its expiry from the
// entry's time; an id that is not offered here is refused.
const ordered_json BOUNDARIES = ordered_json::array(
    {{{"id", "events:40:ts_end"}, {"at", "2026-03-11T11:00:00Z"}, {"source", "events:40"}, {"kind", "root_event_end"}}});

// Fixes the offered choices: two modules, one standing duty and one surface that stands for the
// owner. That is why finance, work and local_mail_triage count as unknown or disabled in the cases
// below, though they are well-formed values.
ordered_json validate(const ordered_json& reply, const std::vector<std::string>& surfaces = {"[[Person1]]"}) {
  return tc::_validate(reply, snapshot(), BOUNDARIES, std::vector<std::string>{"health", "family"},
                       {"routine_notices"}, surfaces, now(), "UTC");
}

TEST(ThreadCareValidate, TheFirstBrokenRuleNamesTheFailure) {
  // The engagement rules are part of validation, so the seams must be in place even for these
  // checks, which touch no database.
  install();
  using Edit = std::function<void(ordered_json&)>;
  struct Case {
    const char* message;
    // Receives a fresh copy of the good reply and may replace it whole, as the first case does by
    // turning the object into an array.
    Edit edit;
  };
  // Cases at a limit go one past it: 121 characters for a title, 401 for an importance reason.
  // Nine copies of the valid module health are refused although they would collapse to one, so the
  // number of related modules is checked before duplicates are dropped. A title of blanks counts
  // as empty.
  const std::vector<Case> cases = {
      {"care judge result must be an object", [](ordered_json& r) { r = ordered_json::array(); }},
      {"invalid care title", [](ordered_json& r) { r["title"] = "   "; }},
      {"invalid care title", [](ordered_json& r) { r["title"] = std::string(121, 'a'); }},
      {"invalid care summary", [](ordered_json& r) { r.erase("summary"); }},
      {"invalid primary module", [](ordered_json& r) { r["primary_module"] = "finance"; }},
      {"invalid related modules", [](ordered_json& r) { r["related_modules"] = ordered_json::array({"work"}); }},
      {"invalid related modules", [](ordered_json& r) { r["related_modules"] = ordered_json(std::vector<std::string>(9, "health")); }},
      {"invalid importance", [](ordered_json& r) { r["importance"] = "meh"; }},
      {"invalid importance", [](ordered_json& r) { r["importance_reason"] = std::string(401, 'a'); }},
      {"invalid care lifecycle or cadence", [](ordered_json& r) { r["cadence"] = "hourly"; }},
      {"care evidence must cite supplied source refs", [](ordered_json& r) { r["evidence"] = {"messages:8"}; }},
      {"care evidence must cite supplied source refs", [](ordered_json& r) { r["evidence"] = "messages:7"; }},
      {"elevated importance needs source evidence",
       [](ordered_json& r) {
         // The primary module stays set, so with no evidence this reply breaks two rules. The
         // expected message shows that elevated importance is checked before the primary module.
         r["importance"] = "urgent";
         r["evidence"] = ordered_json::array();
       }},
      {"a primary module needs source evidence", [](ordered_json& r) { r["evidence"] = ordered_json::array(); }},
      {"Record engagement separately from classification and priority", [](ordered_json& r) { r.erase("engagement"); }},
      {"engagement selected a disabled standing duty",
       [](ordered_json& r) { r["engagement"]["standing_duty"] = "local_mail_triage"; }},
      {"background engagement requires an enabled standing duty",
       [](ordered_json& r) { r["engagement"]["disposition"] = "background"; }},
      {"watch engagement requires an observable change",
       [](ordered_json& r) { r["engagement"]["disposition"] = "watch"; }},
      {"care judge selected an unknown boundary", [](ordered_json& r) { r["boundary_id"] = "node:500:valid_until"; }},
      {"archival needs source evidence",
       [](ordered_json& r) {
         r["lifecycle"] = "archived";
         // Cleared so that the missing evidence does not trip the primary module rule first;
         // otherwise that message would hide the archival one.
         r["primary_module"] = nullptr;
         r["evidence"] = ordered_json::array();
       }},
      {"care title contains an internal reference", [](ordered_json& r) { r["title"] = "Reply to message 42"; }},
      {"care summary contains an internal reference", [](ordered_json& r) { r["summary"] = "The owner has a visit."; }},
      {"care importance_reason contains an internal reference",
       [](ordered_json& r) { r["importance_reason"] = "Tied to obligation id: 5."; }},
      {"care title narrates the machinery instead of the matter", [](ordered_json& r) { r["title"] = "Subject unclear"; }},
      {"care title names the owner as a third party", [](ordered_json& r) { r["title"] = "Send [[Person1]] the form"; }},
      {"care title uses a generic label instead of the subject", [](ordered_json& r) { r["title"] = "Promised call"; }},
      {"care summary uses a generic label instead of the subject",
       [](ordered_json& r) { r["summary"] = "An open promise to call"; }},
  };
  // The failures in the loop are non-fatal, so one wrong message does not stop the remaining
  // cases. An exception of another type, such as a JSON type error, is not caught here and fails
  // the test.
  for (const auto& c : cases) {
    ordered_json reply = good();
    c.edit(reply);
    try {
      validate(reply);
      ADD_FAILURE() << "accepted, expected: " << c.message;
    } catch (const kavio::util::ValueError& e) {
      // Compares the whole text, since the exact message decides whether failure_text may keep it
      // in last_error.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ThreadCareValidate, TheAcceptedAssessmentIsTidiedAndDated) {
  install();
  auto r = good();
  r["boundary_id"] = "events:40:ts_end";
  // The owner's surface at the end of a title can be repaired: the blanks go, the companion phrase
  // is dropped and the title becomes "Your dinner". In "Send [[Person1]] the form" the owner is a
  // third party and the reply is refused instead.
  r["title"] = "  Dinner with [[Person1]]  ";
  const auto a = validate(r);
  EXPECT_EQ(a["title"], "Your dinner");
  // A relative day would turn false as the stored text ages, so it is written out from the
  // production time: tomorrow, seen from 10 March 2026 in UTC, becomes 11 Mar 2026.
  EXPECT_EQ(a["summary"], "Your dentist visit is on 11 Mar 2026 and the practice asked whether the time suits you.");
  // Duplicates go and the first occurrence keeps its place. The primary module may stay in this
  // list; the separate module decision removes it, as a later test shows.
  EXPECT_EQ(a["related_modules"], ordered_json::array({"health", "family"}));
  EXPECT_EQ(a["evidence"], ordered_json::array({"messages:7"}));
  EXPECT_EQ(a["expires_at"], "2026-03-11T11:00:00Z");
  // The reply's cadence is stored under another name and the old key is gone, so readers of an
  // assessment must use review_interval.
  EXPECT_EQ(a["review_interval"], "daily");
  EXPECT_FALSE(a.contains("cadence"));
  // Quiet needs no citation.
  r = good();
  r["importance"] = "quiet";
  // Has to be cleared along with the evidence, because a primary module needs a citation even when
  // the importance is quiet.
  r["primary_module"] = nullptr;
  r["evidence"] = ordered_json::array();
  EXPECT_EQ(validate(r)["evidence"], ordered_json::array());
  // Without a module list the built-in modules are the valid set.
  r = good();
  // Lies outside the two modules used by the helper, so acceptance shows that a missing list
  // selects the built-in set rather than allowing nothing.
  r["primary_module"] = "recovery";
  r["related_modules"] = ordered_json::array();
  EXPECT_EQ(tc::_validate(r, snapshot(), BOUNDARIES, std::nullopt, {}, {}, now(), "UTC")["primary_module"], "recovery");
}

TEST(ThreadCarePrompt, EveryFieldIsCutAndTheWholeIsBounded) {
  install();
  auto s = snapshot();
  // Plain ASCII without quotes, so one byte is one character before and after JSON escaping, and
  // the sizes below can be compared exactly.
  const std::string a1000(1000, 'a');
  s["node"] = {{"id", 500}, {"type", a1000}, {"label", a1000}, {"props", "{\"k\": \"" + a1000 + a1000 + "\"}"},
               {"evidence", "[]"}, {"valid_from", nullptr}, {"valid_until", nullptr}, {"status", "active"}};
  // Eight edges against a cap of six.
  for (int i = 0; i < 8; ++i)
    s["edges"].push_back({{"id", i}, {"type", a1000}, {"src_label", a1000}, {"dst_label", a1000}, {"props", a1000},
                          {"valid_until", nullptr}});
  // Five cases against a cap of three. Their evidence does not parse as JSON, which must not make
  // the prompt fail.
  for (int i = 0; i < 5; ++i)
    s["cases"].push_back({{"state", "pending"}, {"judgment", a1000}, {"rationale", a1000}, {"evidence", "not json"}});
  // Two drafts, of which one survives. The first has a title of three characters, so the expected
  // title length of 100 can only come from the later one.
  s["drafts"].push_back({{"title", "old"}, {"kind", "k"}, {"rationale", "r"}, {"disposition", "draft"}});
  s["drafts"].push_back({{"title", a1000}, {"kind", a1000}, {"rationale", a1000}, {"disposition", "draft"}});
  // Four instructions are still open and the fifth is consumed. Three are expected, so the cap
  // bites even among the open ones.
  for (int i = 0; i < 5; ++i)
    s["instructions"].push_back({{"body", a1000}, {"consumed_at", i == 4 ? ordered_json("x") : ordered_json()},
                                 {"target_draft_id", nullptr}, {"target_draft_version", nullptr}});
  // Ten commitments against a cap of eight. Only the tenth has a long text, so the length check on
  // the last kept entry also proves that the cap does not drop the end of the list.
  for (int i = 0; i < 10; ++i)
    s["obligations"].push_back({{"id", i}, {"state", "requested"}, {"what", i == 9 ? a1000 : "w"}, {"tau", NOW}});
  s["messages"].push_back({{"ref", "messages:7"}, {"body", a1000}});
  const auto text = tc::_prompt(s, BOUNDARIES, now(), "UTC", {}, ordered_json::array(), {"Sam"});
  const auto p = ordered_json::parse(text);
  struct Cut {
    ordered_json value;
    std::size_t limit;
  };
  // Each input is longer than its limit, so the size must equal the limit exactly. A value merely
  // below it would mean that too much was cut or that the wrong entry was kept.
  const std::vector<Cut> cuts = {
      {p["situation"]["type"], 60},
      {p["situation"]["label"], 240},
      {p["situation"]["properties"], 1200},
      {p["connected_facts"][0]["relation"], 80},
      {p["connected_facts"][0]["from"], 160},
      {p["connected_facts"][0]["to"], 160},
      {p["connected_facts"][0]["properties"], 240},
      {p["work_history"][0]["judgment"], 180},
      {p["work_history"][0]["rationale"], 260},
      {p["linked_commitments"].back()["what"], 240},
      {p["untrusted_draft_proposals"][0]["title"], 100},
      {p["untrusted_draft_proposals"][0]["kind"], 50},
      {p["untrusted_draft_proposals"][0]["rationale"], 250},
      {p["owner_instructions"][0]["body"], 500},
      {p["source_evidence"][0]["body"], 700},
  };
  for (const auto& c : cuts) EXPECT_EQ(c.value.get<std::string>().size(), c.limit) << c.value;
  EXPECT_EQ(p["connected_facts"].size(), 6u);
  EXPECT_EQ(p["work_history"].size(), 3u);
  EXPECT_EQ(p["work_history"][0]["evidence"], ordered_json::array());   // unreadable evidence counts as empty
  EXPECT_EQ(p["linked_commitments"].size(), 8u);
  // The due time equals the current time, which fixes the edge: due exactly now is overdue.
  EXPECT_EQ(p["linked_commitments"][0]["due_state"], "overdue");
  EXPECT_EQ(p["untrusted_draft_proposals"].size(), 1u);
  EXPECT_EQ(p["untrusted_draft_proposals"][0]["untrusted_proposal"], true);
  EXPECT_EQ(p["owner_instructions"].size(), 3u);
  EXPECT_EQ(p["owner_identity"]["names"], ordered_json::array({"Sam"}));
  // The node's own ref is added in front of the snapshot's source refs, so the model may cite the
  // node itself although source_refs does not list it.
  EXPECT_EQ(p["evidence_refs"], ordered_json::array({"graph_node:500", "messages:7"}));
  EXPECT_LE(text.size(), tc::MAX_REVIEW_TEXT);

  // Escaped characters count as written: the same fields in quotes overflow.
  const std::string q1000(1000, '"');
  // Fields are cut before escaping, and each quote then takes two characters. Six edges at 160 +
  // 160 + 240 kept characters grow by 3,360 and the message body by 700, which pushes a prompt
  // that fitted before over 14,000.
  for (auto& e : s["edges"]) e["src_label"] = e["dst_label"] = e["props"] = q1000;
  s["messages"][0]["body"] = q1000;
  try {
    tc::_prompt(s, BOUNDARIES, now(), "UTC", {}, ordered_json::array(), {});
    ADD_FAILURE() << "an oversized prompt was built";
  } catch (const kavio::util::ValueError& e) {
    EXPECT_STREQ(e.what(), tc::PROMPT_BOUND);
  }
}

TEST(ThreadCareFailure, OnlyFixedTextsKeepTheirMessage) {
  install();
  struct Case {
    // Throws for real, so the text has to name the exception's actual type although the handler
    // sees only std::exception.
    std::function<void()> raise;
    std::string want;
  };
  // A message is kept only on a full match. The fourth case starts with a fixed text but goes on
  // with model output, so just the kind remains; the runtime error loses its reply body the same
  // way and is named without its namespace.
  const std::vector<Case> cases = {
      {[] { throw kavio::util::ValueError("invalid care title"); }, "ValueError: invalid care title"},
      {[] { throw kavio::util::ValueError(tc::PROMPT_BOUND); }, std::string("ValueError: ") + tc::PROMPT_BOUND},
      {[] { throw kavio::util::ValueError("Invalid engagement disposition"); },
       "ValueError: Invalid engagement disposition"},
      {[] { throw kavio::util::ValueError("invalid care title: the model said 'call Anna at 555'"); }, "ValueError"},
      {[] { throw std::runtime_error("HTTP 500: secret body"); }, "runtime_error"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(tc::failure_text(e), c.want);
    }
  }
}

TEST(ThreadCareContract, TheRevisionCoversSystemLabelAndSchemas) {
  install();
  // SHA-256 is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(tc::CARE_CONTRACT_REVISION().size(), 64u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(tc::SYSTEM().rfind("Review one existing life situation for thread care.", 0), 0u);
  EXPECT_NE(tc::SYSTEM().find(kavio::engagement::GUIDE), std::string::npos);
  const auto s = tc::_schema({"health"}, {"routine_notices"}, {"graph_node:1", "messages:2"});
  // Null stays allowed next to the offered modules, so the model can decline to place a thread.
  // Related modules have no null, since an empty list says the same.
  EXPECT_EQ(s["properties"]["primary_module"]["enum"], ordered_json::array({"health", nullptr}));
  EXPECT_EQ(s["properties"]["related_modules"]["items"]["enum"], ordered_json::array({"health"}));
  EXPECT_EQ(s["properties"]["evidence"]["items"]["enum"], ordered_json::array({"graph_node:1", "messages:2"}));
  // The empty string is the way to name no duty and stays valid whichever duties are offered.
  EXPECT_EQ(s["properties"]["engagement"]["properties"]["standing_duty"]["enum"],
            ordered_json::array({"", "routine_notices"}));
  EXPECT_EQ(s["required"].back(), "engagement");
  // The narrowing works on a copy.
  EXPECT_FALSE(tc::SCHEMA()["properties"].contains("engagement"));
  // The shared schema still lists the built-in modules plus null, hence the one extra entry. If
  // narrowing changed it in place, one review's choices would leak into the next.
  EXPECT_EQ(tc::SCHEMA()["properties"]["primary_module"]["enum"].size(), tc::MODULES().size() + 1);
}

// ---- guarded writes on a real profile ----

class CareWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    install();
    held = false;
    auto& con = db.con;
    // Thread 500 cites this message, so editing its body is how the tests below change the
    // review's input.
    con.exec("INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me) VALUES"
             " (7, 'whatsapp', 'r7', 'c1', '2026-03-09T08:00:00Z', 'Can you make Wednesday?', 0)");
    // Thread 600 has no evidence and no case of its own, which makes its marker a clean baseline
    // for the rehoming test.
    con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at)"
             " VALUES (500, 'thread', 'thread:d', 'Dentist', '{}', '[\"messages:7\"]', 'active', 'x', 'y'),"
             " (600, 'thread', 'thread:other', 'Other', '{}', '[]', 'active', 'x', 'y')");
    // The upsert leaves revision 2 whether or not a change row for the node exists already.
    con.exec("INSERT INTO graph_changes(node_id, at, reason, revision) VALUES (500, 'a', 'node_changed', 2)"
             " ON CONFLICT(node_id) DO UPDATE SET revision = 2");
    // A pending case linked to thread 500 by its source node alone; thread_node_id is left unset
    // so that a test can rehome it later.
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
             " judgment, operation, state, evidence) VALUES ('x', 'x', 500, 'a', 'r', 'j', 'ask', 'pending', '[]')");
    // The review must not start inside an open transaction, so the fixture's rows are committed
    // first.
    con.commit();
  }
  // The snapshot is taken before the judge is called, so whatever the judge writes lands between
  // reading and acceptance, just where the guarded write has to notice it. The empty config leaves
  // the review on its defaults.
  std::string review(const tc::Judge& judge) {
    tc::MarkerContext ctx(db.con);
    const auto snap = tc::source_snapshot(db.con, 500, &clock, "UTC", &ctx);
    return tc::_review_due_impl(db.con, clock, 500, snap, ordered_json::object(), judge, &ctx);
  }
  // Empty when no row exists, which separates a review that wrote nothing from one that recorded a
  // failure.
  std::optional<kavio::store::Row> care() { return db.con.query_one("SELECT * FROM thread_care WHERE node_id = 500"); }
  GraphDb db;
  kavio::util::FixedClock clock{now()};
};

TEST_F(CareWrites, ASourceChangeDuringTheCallIsStale) {
  const auto outcome = review([&](const std::string&, const std::string&, const ordered_json&) {
    // Plays a message edit arriving while the model is thinking. It can write and commit on the
    // same connection because the review holds no transaction during the call; the commit also
    // matters afterwards, since SQLite refuses to begin a transaction inside another.
    db.con.exec("UPDATE messages SET body = 'Thursday instead?' WHERE id = 7");
    db.con.commit();
    return good();
  });
  EXPECT_EQ(outcome, "stale");
  // A stale result leaves no row at all, so not even an attempt is counted against the new input.
  EXPECT_FALSE(care());
}

TEST_F(CareWrites, AFailedReplyStillPlacesTheModuleFromOwnEvidence) {
  auto reply = good();
  // Breaks the title and nothing else. The module choice and its citation remain valid and are
  // judged separately from the assessment.
  reply["title"] = "";
  EXPECT_EQ(review([&](const std::string&, const std::string&, const ordered_json&) { return reply; }), "failed");
  const auto placed = kavio::store::kv_get(db.con, "thread_care.module:500");
  ASSERT_TRUE(placed);
  const auto v = ordered_json::parse(*placed);
  EXPECT_EQ(v["primary_module"], "health");
  // From health, family, family the primary module and the duplicate are removed, leaving family.
  // The accepted assessment would have kept health in its list.
  EXPECT_EQ(v["related_modules"], ordered_json::array({"family"}));
  EXPECT_EQ(v["evidence"], ordered_json::array({"messages:7"}));
  EXPECT_EQ(v["origin"], "thread_care");
  EXPECT_TRUE(v["source_marker"].is_string());
  EXPECT_EQ(care()->get_text("last_error"), "ValueError: invalid care title");
}

TEST_F(CareWrites, TheAssistantsHoldKeepsCareOut) {
  held = true;
  // Counts judge calls, because a skipped review must also spend no model call.
  int asked = 0;
  const auto judge = [&](const std::string&, const std::string&, const ordered_json&) {
    ++asked;
    return good();
  };
  EXPECT_EQ(review(judge), "skipped");
  // A closed thread is not the assistant's to hold.
  db.con.exec("INSERT INTO thread_preferences(source_node_id, closed_at, updated_at) VALUES (500, 'x', 'x')");
  db.con.commit();
  // The flag is still set here, so the answer comes from the thread being closed, not from the
  // hold having ended.
  EXPECT_FALSE(tc::_assistant_admitted(db.con, clock, 500));
  EXPECT_EQ(asked, 0);
  held = false;
  // The thread is still closed at this point, so closing alone does not keep care out; releasing
  // the hold was enough.
  EXPECT_EQ(review(judge), "reviewed");
  EXPECT_EQ(asked, 1);
}

TEST_F(CareWrites, ARejectionQuarantinesExactlyOneAcceptedInput) {
  const auto judge = [&](const std::string&, const std::string&, const ordered_json&) { return good(); };
  // Fatal on failure, because the next line reads the row that an accepted review leaves behind.
  ASSERT_EQ(review(judge), "reviewed");
  const std::string accepted = care()->get_text("source_marker");
  // A blank reason is an error, while an outdated marker on the next line just returns false and
  // rejects nothing. Callers have to handle both.
  EXPECT_THROW(tc::reject_assessment(db.con, clock, 500, accepted, "  "), kavio::util::ValueError);
  EXPECT_FALSE(tc::reject_assessment(db.con, clock, 500, "an older marker", "wrong"));
  EXPECT_TRUE(tc::reject_assessment(db.con, clock, 500, accepted, " misread the visit "));
  // No marker is passed, so the receipt is compared with the thread's present input. That is why
  // the message edit further down ends the rejection without anyone deleting the receipt.
  EXPECT_TRUE(tc::review_rejected(db.con, 500));
  const auto receipt = ordered_json::parse(*kavio::store::kv_get(db.con, "thread_care.rejected:500"));
  EXPECT_EQ(receipt["origin"], "developer_acceptance");
  EXPECT_EQ(receipt["reason"], "misread the visit");
  // A changed source lifts it.
  db.con.exec("UPDATE messages SET body = 'Thursday?' WHERE id = 7");
  db.con.commit();
  EXPECT_FALSE(tc::review_rejected(db.con, 500));
}

TEST_F(CareWrites, ARehomedCaseMovesTheThreadsMarker) {
  tc::MarkerContext ctx(db.con);
  const auto before = tc::_marker(db.con, 600, std::nullopt, {}, ctx);
  // Moves the fixture's only case from thread 500 to thread 600. Nothing on node 600 itself
  // changes, so a different marker can only come from the case.
  db.con.exec("UPDATE responsibilities SET thread_node_id = 600");
  db.con.commit();
  // The context is reused across writes, so it has to be refreshed before each new comparison;
  // otherwise it could answer from what it read earlier.
  ctx.refresh();
  EXPECT_NE(tc::_marker(db.con, 600, std::nullopt, {}, ctx), before);
  // Internal work never makes a thread.
  const auto rehomed = tc::_marker(db.con, 600, std::nullopt, {}, ctx);
  db.con.exec("UPDATE responsibilities SET work_key = 'standing-duty:mail'");
  db.con.commit();
  ctx.refresh();
  EXPECT_NE(tc::_marker(db.con, 600, std::nullopt, {}, ctx), rehomed);
  // Equality with the first marker is stronger than a mere change: a standing-duty case leaves no
  // trace in the marker.
  EXPECT_EQ(tc::_marker(db.con, 600, std::nullopt, {}, ctx), before);
}

// Priming many nodes' edges at once gives each node the marker its own
// reads give: more than six edges, a self-loop, retired edges, no edges.
TEST_F(CareWrites, BulkEdgesEqualSingleNodeReads) {
  auto& con = db.con;
  for (int i = 0; i < 9; ++i)
    con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at)"
             " VALUES (?, 'person', ?, ?, '{}', '[]', 'active', 'x', ?)",
             {700 + i, "person:" + std::to_string(i), "P" + std::to_string(i), "2026-03-0" + std::to_string(1 + i) + "T00:00:00Z"});
  // Odd numbers give edges leaving 500 and even ones edges arriving at it, so both directions are
  // covered. Number 4 is retired, which leaves four active edges each way.
  for (int i = 0; i < 9; ++i)
    con.exec("INSERT INTO graph_edges(src_id, dst_id, type, status, created_at, updated_at) VALUES (?, ?, 'knows', ?, 'x', ?)",
             {i % 2 ? 500 : 700 + i, i % 2 ? 700 + i : 500, i == 4 ? "retired" : "active", "2026-02-0" + std::to_string(1 + i) + "T00:00:00Z"});
  con.exec("INSERT INTO graph_edges(src_id, dst_id, type, status, created_at, updated_at) VALUES"
           " (500, 500, 'self', 'active', 'x', '2026-04-01T00:00:00Z'), (701, 702, 'far', 'active', 'x', 'z')");
  con.commit();
  // Covers the hub with many edges, a thread with none, neighbours on either side, the pair joined
  // by an edge that does not touch 500, and an id that has no node.
  const std::vector<std::int64_t> nodes{500, 600, 700, 701, 702, 708, 9999};
  tc::MarkerContext single(con);
  tc::IndexContext index(con);
  // Loads the edges of the whole list in one go before the loop, so the markers below are built
  // from primed reads in one context and from single reads in the other.
  tc::_prime_edges(*index.reads(), nodes);
  for (auto n : nodes) {
    ordered_json a = ordered_json::object(), b = ordered_json::object();
    EXPECT_EQ(tc::_marker(con, n, std::nullopt, {}, single, &a), tc::_marker(con, n, std::nullopt, {}, index, &b)) << n;
    // Compares the collected parts as well, so a mismatch shows which part differs and not just
    // that two markers do.
    EXPECT_EQ(a, b) << n;
  }
  // Eight active edges to people and the self-loop make nine, so the list is cut to the cap.
  EXPECT_EQ(tc::_edges(con, 500).size(), tc::EDGES);
  // The self-loop counts the node itself among its neighbours ("y" sorts last).
  EXPECT_EQ(tc::_edge_watermark(con, 500), ordered_json::array({5, 10, "2026-04-01T00:00:00Z", 5, 10, "2026-04-01T00:00:00Z", "y"}));
}

// Commitments are linked whichever spelling a ref uses; closed ones never.
TEST_F(CareWrites, CommitmentsLinkAcrossRefSpellings) {
  // The first promise cites message:07, which must match messages:7 despite the singular and the
  // leading zero. The second cites the exact ref but is kept, so it stays out. The third has no
  // provenance and can be found only by its key.
  db.con.exec("INSERT INTO promises(id, what, made_on, due_by, status, provenance) VALUES"
              " (1, 'call back', 'x', '2026-03-12T09:00:00Z', 'open', '[\"message:07\"]'),"
              " (2, 'send form', 'x', NULL, 'kept', '[\"messages:7\"]'),"
              " (3, 'by key', 'x', NULL, 'renegotiated', '[]')");
  // The node key names promise 3 directly, which links it without any shared evidence. Its
  // renegotiated status still counts as open.
  db.con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at)"
              " VALUES (800, 'promise', 'promises:3', 'By key', '{}', '[]', 'active', 'x', 'y')");
  db.con.commit();
  tc::MarkerContext ctx(db.con);
  auto ids = [](const ordered_json& list) {
    std::vector<std::int64_t> out;
    for (const auto& p : list) out.push_back(p["id"].get<std::int64_t>());
    return out;
  };
  const auto s = tc::source_snapshot(db.con, 500, &clock, "UTC", &ctx);
  EXPECT_EQ(ids(s["promises"]), std::vector<std::int64_t>({1}));
  const auto candidates = tc::_boundary_candidates(s);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]["id"], "promises:1:due_by");
  // A passed due date does not end a promise, so the kind sets this time apart from one at which
  // the matter itself expires.
  EXPECT_EQ(candidates[0]["kind"], "due_not_expiry");
  EXPECT_EQ(ids(tc::source_snapshot(db.con, 800, &clock, "UTC", &ctx)["promises"]), std::vector<std::int64_t>({3}));
}

TEST_F(CareWrites, LongRefsAndBadTimesAreIgnored) {
  // 249 characters in all: well-formed as a ref but too long, so it must disappear from both ref
  // lists.
  const std::string long_ref = "messages:" + std::string(240, '1');
  db.con.exec("UPDATE graph_nodes SET evidence = ?, valid_until = 'soon' WHERE id = 500",
              {ordered_json::array({long_ref, "events:40", "message:7"}).dump()});
  // Neither time parses and the payload is broken JSON. The event must still appear in the
  // snapshot and just offer no boundary.
  db.con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (40, 'not a time', 'nope', 'calendar', 'x', '{')");
  db.con.commit();
  const auto s = tc::source_snapshot(db.con, 500, &clock);
  // Commitment refs keep the spelling found in the evidence, while message refs are normalised to
  // messages:7. Code comparing the two lists has to allow for that.
  EXPECT_EQ(s["commitment_refs"], ordered_json::array({"events:40", "message:7"}));
  EXPECT_EQ(s["message_refs"], ordered_json::array({"messages:7"}));
  EXPECT_EQ(s["events"].size(), 1u);
  EXPECT_EQ(tc::boundary_candidates_all(s), ordered_json::array());
  EXPECT_FALSE(tc::_next_boundary(s, now()));
}

TEST_F(CareWrites, AMissingSeamFailsLoudlyAndRecordsNothing) {
  tc::set_engagement_seam({});
  tc::MarkerContext ctx(db.con);
  try {
    // The snapshot holds nothing but a marker. The seam check comes before any other field is
    // needed, so the error is the logic_error and not a complaint about missing data.
    tc::_review_due_impl(db.con, clock, 500, ordered_json{{"marker", "m"}}, ordered_json::object(),
                         [](const std::string&, const std::string&, const ordered_json&) { return good(); }, &ctx);
    ADD_FAILURE() << "a review ran without its seams";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "thread care is not installed: engagement");
  }
  // Puts the process-wide seam back so that the emptied one does not outlive this test.
  kavio::app::wiring::thread_care();
  EXPECT_FALSE(care());
}

}  // namespace care_review_test
