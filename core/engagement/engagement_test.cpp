/*
 * Checks the engagement rules end to end: tests start from one valid engagement object, change a
 * field or a stored row, and read back what is refused, suppressed or cancelled. Rows go in
 * through SQL or the graph upsert into a database copied fresh for the test, and a fixed clock
 * lets stamps and gate times be compared as literals. Receipts, duty switches and owner
 * corrections meet in sys_kv, so many tests record first, then move the evidence underneath, then
 * ask the policy again. The later tests install process-wide hooks through the app wiring, and the
 * last group drives the mail review with an injected answer function in place of a model.
 */
#include "engagement/engagement.hpp"
#include "app/wiring.hpp"
#include "engagement/standing_duties.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/nodes.hpp"
#include "intake/admission.hpp"
#include "preparation/basis.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/case_jobs.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "threads/threads.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"
#include "util/crypto.hpp"
#include "work/work_scheme.hpp"

namespace kavio::engagement {
namespace {

using json = nlohmann::ordered_json;

// The string must be a well-formed UTC stamp, because the parse result is dereferenced without a
// check.
util::FixedClock clock_at(const char* iso) { return util::FixedClock(*util::parse_iso_utc(iso)); }

// Baseline object with the 13 known keys, valid when refs is non-empty and lies within the
// references offered to validate. Tests overwrite one or two fields of it, so a refusal or a
// changed verdict can be traced to those fields.
json good_engagement(const std::vector<std::string>& refs) {
  return json{{"classification", "personal"},
              {"disposition", "quiet_work"},
              {"benefit_kind", "practical"},
              {"standing_duty", ""},
              {"benefit", "Saves the owner a trip"},
              {"decision", "Whether to book"},
              {"missing_fact", "The date"},
              {"watch_for", ""},
              {"outcome_improvable", true},
              {"worth_cost", true},
              {"owner_input_needed", true},
              {"confidence", 0.8},
              {"evidence_refs", refs}};
}

// An object asking for a message to be handled quietly, with confidence left to the caller because
// that decides the outcome around 0.95. It names routine_notices as its duty, while a handled
// receipt comes back naming local_mail_triage.
json triage_engagement(std::int64_t id, double confidence) {
  json e = good_engagement({"message:" + std::to_string(id)});
  e["classification"] = "routine_notice";
  e["disposition"] = "background";
  e["benefit_kind"] = "none";
  e["benefit"] = "";
  e["standing_duty"] = "routine_notices";
  e["owner_input_needed"] = false;
  e["outcome_improvable"] = false;
  e["worth_cost"] = false;
  e["confidence"] = confidence;
  return e;
}

// Base fixture. The helpers commit what they insert, and tests commit their own raw writes, so
// later policy reads see stored state and no transaction is left open by accident.
class engagement_policy : public ::testing::Test {
 protected:
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }
  // Tests that wire thread care and the engagement policy leave nothing
  // installed for the next test, also when an assertion ends them early.
  void TearDown() override {
    // These put back the uninstalled defaults, which the tests below rely on: without a draft
    // check no draft counts as current, and without a workable check a thread may be worked.
    threads::set_draft_current({});
    responsibility::set_thread_workable(nullptr);
    preparation::set_default_care({});
  }

  std::int64_t message(const std::string& source = "mail", int bulk = 1, const std::string& body = "Your statement",
                       const std::string& chat = "", bool mine = false) {
    // Braced arguments are evaluated left to right, so ++seq has run before seq % 10 is read: the
    // first message gets r1 and second 01, the tenth gets r10 and second 00. Record ids stay
    // distinct, but timestamps stop rising after nine messages.
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me,"
             " is_bulk, bulk_reason, subject, processed) VALUES (?, ?, ?, 'News@Shop.example', '[[Contact1]]', ?, ?, ?,"
             " ?, '', 'Monthly statement', 1)",
             {source, "r" + std::to_string(++seq), chat.empty() ? store::Param() : store::Param(chat),
              "2026-06-01T10:00:0" + std::to_string(seq % 10) + "Z", body, mine, bulk});
    con.commit();
    return con.last_insert_rowid();
  }
  // Reads a snapshot, and the id must exist. A Row taken before an UPDATE keeps the old values,
  // which the changed-context test uses on purpose.
  store::Row row(std::int64_t id) { return *con.query_one("SELECT * FROM messages WHERE id = ?", {id}); }
  // Upserts by type and key, so a repeated pair would rewrite the same node instead of adding one.
  // Evidence travels in the fields, not in props; obligation tests instead place their citations
  // inside props under "_model".
  std::int64_t node(const std::string& type, const std::string& key, const json& props,
                    const std::vector<std::string>& evidence, int confirmed = 0) {
    graph::Fields f;
    f.label = "Node " + key;
    f.evidence = evidence;
    f.user_confirmed = confirmed;
    return graph::upsert_node(con, clock, type, key, props, f);
  }
  // Returns the stamp of the node's change row, or an empty string when there is none. A case
  // counts as belonging to the node's present change when it carries this same stamp.
  std::string change_at(std::int64_t node_id) {
    return con.scalar_text("SELECT at FROM graph_changes WHERE node_id = ?", {node_id}).value_or("");
  }

  // Declared before con so that it is destroyed after it: the connection closes before its
  // directory goes away.
  kavio::util::testing::TempDir dir;
  store::Db con;
  // Not const, because the gate test reassigns it to move to another day. It does not advance by
  // itself, so two calls in one test see the same instant.
  util::FixedClock clock = clock_at("2026-06-01T12:00:00Z");
  json cfg = json::object();
  int seq = 0;
};

// Each row breaks one field of an otherwise valid object and expects the exact owner-facing text,
// since those messages are part of the contract.
TEST_F(engagement_policy, ValidationRefusesEachBadShape) {
  const std::vector<std::string> refs = {"message:1"};
  struct Case {
    const char* key;
    json value;
    const char* error;
  };
  // The values sit just outside what is allowed: 801 characters against TEXT_MAX of 800, and 1.01
  // for a confidence that ends at 1. Types are strict too, so 1 is no boolean and true is no
  // number. Confidence, evidence and duty failures share one message, and message:2 fails because
  // only message:1 was offered.
  const std::vector<Case> cases = {
      {"classification", "newsletter", "Invalid engagement classification"},
      {"disposition", "ignore", "Invalid engagement disposition"},
      {"benefit_kind", nullptr, "Invalid engagement benefit_kind"},
      {"benefit", std::string(801, 'x'), "Invalid engagement benefit"},
      {"watch_for", 3, "Invalid engagement watch_for"},
      {"worth_cost", 1, "Invalid engagement worth_cost"},
      {"confidence", true, "Engagement needs valid confidence and exact source evidence"},
      {"confidence", 1.01, "Engagement needs valid confidence and exact source evidence"},
      {"evidence_refs", json::array(), "Engagement needs valid confidence and exact source evidence"},
      {"evidence_refs", json::array({"message:2"}), "Engagement needs valid confidence and exact source evidence"},
      {"standing_duty", "inbox_zero", "Engagement needs valid confidence and exact source evidence"},
  };
  for (const Case& c : cases) {
    json e = good_engagement(refs);
    e[c.key] = c.value;
    try {
      // Reaching the next line means nothing was thrown, so that line records the failure. A plain
      // EXPECT_THROW would not let the message text be compared.
      validate(e, refs);
      ADD_FAILURE() << c.key;
    } catch (const util::ValueError& err) {
      EXPECT_STREQ(err.what(), c.error) << c.key;
    }
  }
  try {
    // Something other than an object is refused before its fields are looked at, with a message of
    // its own.
    validate(json::array(), refs);
    ADD_FAILURE();
  } catch (const util::ValueError& err) {
    EXPECT_STREQ(err.what(), "Record engagement separately from classification and priority");
  }
  // An unknown key is dropped and a missing text field is filled in as empty; neither is a
  // refusal.
  json extra = good_engagement(refs);
  extra["priority"] = 3;
  extra.erase("watch_for");
  const json v = validate(extra, refs);
  // The input also has 13 keys, one added and one erased, so the count alone proves little. The
  // next two checks show that priority went and watch_for came back.
  EXPECT_EQ(v.size(), 13u);
  EXPECT_FALSE(v.contains("priority"));
  EXPECT_EQ(v["watch_for"], "");
}

// The model's verdict is a proposal: adjudication may turn it into "nothing" when the engagement
// object does not support the operation.
TEST_F(engagement_policy, AdjudicationAdmitsOnlyBeneficialOperations) {
  const std::vector<std::string> refs = {"message:1"};
  // Switched off by the owner so that the second case names a duty that is not in force.
  set_enabled(con, "routine_notices", false);
  struct Case {
    std::string name, verdict, next_kind;
    json changes;
    std::string want_verdict, want_disposition;
  };
  // Most refused rows end as "nothing" with leave_alone. A watch that says what to watch for keeps
  // its disposition, yet its verdict still becomes "nothing", because watching admits no work now.
  // Remind and changed need the owner's input, while investigate passes without it when a decision
  // and a missing fact are given. A missing_fact of one space counts as empty.
  const std::vector<Case> cases = {
      {"useful prepare", "act", "prepare", json::object(), "act", "quiet_work"},
      {"background under a switched-off duty", "act", "prepare",
       {{"disposition", "background"}, {"standing_duty", "routine_notices"}}, "nothing", "leave_alone"},
      {"quiet work without benefit", "act", "prepare", {{"benefit_kind", "none"}}, "nothing", "leave_alone"},
      {"watch without watch_for", "act", "prepare", {{"disposition", "watch"}}, "nothing", "leave_alone"},
      {"watch with watch_for", "act", "prepare", {{"disposition", "watch"}, {"watch_for", "A new date"}}, "nothing",
       "watch"},
      {"remind without owner input", "remind", "", {{"owner_input_needed", false}}, "nothing", "leave_alone"},
      {"changed without owner input", "changed", "", {{"owner_input_needed", false}}, "nothing", "leave_alone"},
      {"ask without a missing fact", "act", "ask", {{"missing_fact", " "}}, "nothing", "leave_alone"},
      {"investigate with decision and fact", "act", "investigate", {{"owner_input_needed", false}}, "act", "quiet_work"},
      {"not worth the cost", "act", "prepare", {{"worth_cost", false}}, "nothing", "leave_alone"},
  };
  for (const Case& c : cases) {
    json e = good_engagement(refs);
    // Overlays the case's changes on the valid object; a case with an empty object tests the
    // baseline itself.
    for (auto& [k, v] : c.changes.items()) e[k] = v;
    json verdict = {{"verdict", c.verdict}, {"engagement", e}};
    // Verdicts such as remind carry no next step, so the key is left out instead of being sent
    // with an empty kind.
    if (!c.next_kind.empty()) verdict["next"] = {{"kind", c.next_kind}};
    const json out = adjudicate(verdict, con, cfg, refs);
    EXPECT_EQ(out["verdict"], c.want_verdict) << c.name;
    EXPECT_EQ(out["engagement"]["disposition"], c.want_disposition) << c.name;
    // A refused verdict must lose its next step as well. If it stayed, a caller that looks at next
    // alone could still start the operation.
    EXPECT_EQ(out.contains("next"), c.want_verdict != "nothing" && !c.next_kind.empty()) << c.name;
  }
  // With required set, a "nothing" verdict may still come without an engagement object, as there
  // is no work to justify; "act" without one throws. A value that is not an object is handed back
  // unchanged.
  EXPECT_EQ(adjudicate(json{{"verdict", "nothing"}}, con, cfg, refs, true), (json{{"verdict", "nothing"}}));
  EXPECT_THROW(adjudicate(json{{"verdict", "act"}}, con, cfg, refs, true), util::ValueError);
  EXPECT_EQ(adjudicate(json("text"), con, cfg, refs, true), json("text"));
}

TEST_F(engagement_policy, DutySwitchesAndSettings) {
  // With no stored switch and no config entry, this duty is on.
  EXPECT_TRUE(enabled(con, cfg, "local_mail_triage"));
  // An empty id is not a duty and reads as off, so an object that names no duty gains nothing from
  // this check.
  EXPECT_FALSE(enabled(con, cfg, ""));
  // A config value must be a real boolean to switch a duty on; the text "yes" leaves it off.
  EXPECT_FALSE(enabled(con, json{{"standing_duties", {{"routine_notices", "yes"}}}}, "routine_notices"));
  set_enabled(con, "local_mail_triage", false);
  // The owner's stored switch wins over the config, here false over true.
  EXPECT_FALSE(enabled(con, json{{"standing_duties", {{"local_mail_triage", true}}}}, "local_mail_triage"));
  const json s = settings(con, cfg);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["id"], "local_mail_triage");
  EXPECT_EQ(s[1]["id"], "routine_notices");
  EXPECT_EQ(s[0]["enabled"], false);
  EXPECT_EQ(s[0]["effect"], "local_only");
  // The effect stays local: triage changes how the assistant treats a mail, and the settings offer
  // no move in the mailbox itself.
  EXPECT_EQ(s[0]["mailbox_move_available"], false);
  EXPECT_THROW(set_enabled(con, "other", true), util::ValueError);
  // This call takes a JSON boolean and refuses 1, whereas the settings route takes the texts "0"
  // and "1".
  EXPECT_THROW(set_enabled(con, "routine_notices", 1), util::ValueError);
}

TEST_F(engagement_policy, SettingKeysRefuseBadValuesAndWriteNothing) {
  // A real node, so that the row with mode "hide" fails on its mode and not on a missing source.
  const std::int64_t n = node("claim", "claim:quiet", json::object(), {});
  struct Case {
    std::string key;
    json value;
    std::string error;
  };
  // Ids must be JSON integers: true, 1.5 and the text "5" are refused before any lookup, while 999
  // and n + 100 are well formed and fail because no such row exists. A duty value passes two
  // checks, first its "0" or "1" form and then whether the duty is known.
  const std::vector<Case> cases = {
      {"standing_duties.local_mail_triage", 1, "Duty setting must be '0' or '1'"},
      {"standing_duties.local_mail_triage", "yes", "Duty setting must be '0' or '1'"},
      {"standing_duties.inbox_zero", "1", "Choose a supported duty and true or false"},
      {"standing_duties.source", "7", "Choose one source"},
      {"standing_duties.source", json{{"id", true}, {"mode", "background"}}, "Choose one source"},
      {"standing_duties.source", json{{"id", 1.5}, {"mode", "background"}}, "Choose one source"},
      {"standing_duties.source", json{{"id", n}, {"mode", "hide"}}, "Choose background or contextual"},
      {"standing_duties.source", json{{"id", n + 100}, {"mode", "background"}}, "Source not found"},
      {"standing_duties.restore_message", true, "Choose a retained message"},
      {"standing_duties.restore_message", "5", "Choose a retained message"},
      {"standing_duties.restore_message", 999, "Message not found"},
  };
  // Snapshot of the stored engagement keys. Comparing it after the loop shows that a refusal
  // happens before the first write, not halfway through.
  const auto before = store::kv_prefix(con, "engagement.");
  for (const Case& c : cases) {
    try {
      apply_setting(con, cfg, clock, c.key, c.value);
      ADD_FAILURE() << c.key;
    } catch (const util::ValueError& e) {
      EXPECT_EQ(e.what(), c.error) << c.key;
    }
  }
  EXPECT_EQ(store::kv_prefix(con, "engagement."), before);
  // The accepted form, sent last so that the comparison above covers refusals alone.
  apply_setting(con, cfg, clock, "standing_duties.local_mail_triage", "0");
  EXPECT_FALSE(enabled(con, cfg, "local_mail_triage"));
}

// Context messages count as references that may be cited, so this object would pass plain
// validation. A receipt for one message must still rest on that message, otherwise it could be
// silenced on the strength of a neighbour.
TEST_F(engagement_policy, RecordMessageMustCiteTheTarget) {
  const std::int64_t id = message(), other = message();
  const std::vector<store::Row> context = {row(other)};
  json e = good_engagement({"message:" + std::to_string(other)});
  try {
    record_message(con, cfg, clock, row(id), e, &context);
    ADD_FAILURE();
  } catch (const util::ValueError& err) {
    EXPECT_STREQ(err.what(), "Message engagement must cite the target source");
  }
  // The refusal must leave no receipt behind, or later policy reads would act on it.
  EXPECT_FALSE(store::kv_get(con, "engagement.message:" + std::to_string(id)));
}

// Handling needs confidence at or above TRIAGE_CONFIDENCE and a message that nothing protects.
TEST_F(engagement_policy, TriageAtTheConfidenceLine) {
  struct Case {
    double confidence;
    bool attended;
    bool handled;
  };
  // The bound is inclusive: 0.95 is handled and 0.949 is not. The third row has enough confidence
  // but fails because an event the owner attends cites the message.
  for (const Case& c : std::vector<Case>{{0.95, false, true}, {0.949, false, false}, {0.95, true, false}}) {
    const std::int64_t id = message();
    if (c.attended)
      node("event", "event:attend:" + std::to_string(id), json{{"claim", "attend"}}, {"message:" + std::to_string(id)});
    const auto receipt = record_message(con, cfg, clock, row(id), triage_engagement(id, c.confidence));
    // A receipt is returned even when the mail is not handled; the judgment is kept and merely has
    // no suppressing effect.
    ASSERT_TRUE(receipt) << c.confidence;
    EXPECT_EQ((*receipt)["handled"], c.handled) << c.confidence << " " << c.attended;
    // The policy read with a config and the id-only shortcut without one must agree, since intake
    // uses the shortcut.
    EXPECT_EQ(message_policy(con, row(id), &cfg)["suppressed"], c.handled);
    EXPECT_EQ(suppressed(con, id), c.handled);
    if (c.handled) {
      // The object named routine_notices, but the receipt carries the duty under which the mail
      // was handled. Switching off local_mail_triage therefore releases it.
      EXPECT_EQ((*receipt)["standing_duty"], "local_mail_triage");
      EXPECT_EQ((*receipt)["effect"], "local_suppression");
      // Intake receives suppressed as a callback, so a handled mail remains available as a source
      // without being admitted as work.
      EXPECT_TRUE(intake::admission::for_message(con, row(id), suppressed).source_only);
      EXPECT_EQ(intake::admission::mail_snapshot(con, suppressed).at(id).reason, "local_mail_triage");
    }
  }
}

// Suppression is worked out at read time from the receipt and the present state. Owner decisions
// therefore take effect without touching the receipt, and undoing them brings the suppression
// back.
TEST_F(engagement_policy, SuppressionYieldsWithoutRewritingTheReceipt) {
  const std::int64_t a = message(), b = message("mail", 1, "Another statement");
  for (std::int64_t id : {a, b}) ASSERT_TRUE(record_message(con, cfg, clock, row(id), triage_engagement(id, 0.99)));
  // Raw stored text, compared below to prove that the yielding read did not rewrite it.
  const auto receipt_a = store::kv_get(con, "engagement.message:" + std::to_string(a));
  EXPECT_EQ(handled_messages(con, cfg).size(), 2u);
  // The owner classifies the sender: no longer suppressed.
  con.exec("INSERT INTO mail_sender_class (sender, class, owner_class) VALUES ('news@shop.example', 'broadcast',"
           " 'correspondence')");
  con.commit();
  EXPECT_EQ(message_policy(con, row(a), &cfg)["suppressed"], false);
  EXPECT_FALSE(suppressed(con, a));
  EXPECT_EQ(store::kv_get(con, "engagement.message:" + std::to_string(a)), receipt_a);
  // Removing the owner's class lets the untouched receipts count again, as the check on a shows
  // further down.
  con.exec("DELETE FROM mail_sender_class");
  con.commit();
  // An owner-confirmed live obligation cites b.
  node("obligation", "obligation:1",
       json{{"_model",
             {{"collection", "obligations"},
              {"id", 1},
              {"state", "requested"},
              {"user_confirmed", 1},
              {"debtor", "[[Contact1]]"},
              {"evidence", json::array({"messages:" + std::to_string(b)})}}}},
       {});
  // The obligation cites b alone, so b is released while a stays suppressed; protection does not
  // spread to other mail from the same sender.
  EXPECT_EQ(message_policy(con, row(b), &cfg)["suppressed"], false);
  EXPECT_EQ(message_policy(con, row(a), &cfg)["suppressed"], true);
  EXPECT_FALSE(suppressed(con, b));
  EXPECT_TRUE(suppressed(con, a));
  // A changed body makes the receipt stale and admits work.
  con.exec("UPDATE messages SET body = 'Changed', source_revision = 2 WHERE id = ?", {a});
  con.commit();
  // The receipt was made for the old content and is no longer current, so the mail is treated as
  // not yet judged and work on it is admitted.
  const json p = message_policy(con, row(a), &cfg);
  EXPECT_EQ(p["current"], false);
  EXPECT_EQ(p["work_admitted"], true);
  EXPECT_EQ(p["suppressed"], false);
  EXPECT_FALSE(suppressed(con, a));
}

TEST_F(engagement_policy, RecordMessageRefusesAChangedContext) {
  const std::int64_t id = message(), ctx = message();
  // Copied before the edit below, so the caller hands in a context that no longer matches the
  // stored message.
  const std::vector<store::Row> context = {row(ctx)};
  con.exec("UPDATE messages SET body = 'edited' WHERE id = ?", {ctx});
  con.commit();
  // The judgment may have leaned on the old text. The result is an empty optional, not an
  // exception, because a message changing during a review is normal and can be judged again.
  EXPECT_FALSE(record_message(con, cfg, clock, row(id), triage_engagement(id, 0.99), &context));
  EXPECT_FALSE(store::kv_get(con, "engagement.message:" + std::to_string(id)));
}

TEST_F(engagement_policy, RestoreRequeuesCitingNodesAndKeepsTheMessage) {
  const std::int64_t id = message();
  ASSERT_TRUE(record_message(con, cfg, clock, row(id), triage_engagement(id, 0.99)));
  // Graph evidence uses the plural "messages:" form while the receipt cites "message:"; restoring
  // has to find the citing node through the plural one.
  const std::int64_t n = node("claim", "claim:statement", json::object(), {"messages:" + std::to_string(id)});
  // Marks the node as already considered, so that the null checked below can only come from the
  // restore.
  con.exec("UPDATE graph_changes SET considered_at = '2026-06-01T11:00:00Z' WHERE node_id = ?", {n});
  con.commit();
  const auto rev = con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {n});
  // An hour after the fixture's clock, so the new change stamp can be told from the old one.
  const auto later = clock_at("2026-06-01T13:00:00Z");
  restore_message(con, later, json(id));
  const auto ch = con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {n});
  EXPECT_EQ(ch->get_text("reason"), "owner_reopened_thread");
  EXPECT_TRUE(ch->is_null("considered_at"));
  EXPECT_EQ(ch->get_text("at"), "2026-06-01T13:00:00Z");
  // The higher revision makes work still holding the earlier revision outdated, such as a source
  // review recorded against it.
  EXPECT_GT(ch->get_int("revision"), *rev);
  EXPECT_EQ(message_policy(con, row(id), &cfg)["suppressed"], false);
  EXPECT_TRUE(message_protected(con, row(id)));
  // A fresh and confident judgment is still accepted and stored, but the owner's restore outranks
  // it and the mail stays visible.
  ASSERT_TRUE(record_message(con, cfg, clock, row(id), triage_engagement(id, 0.99)));
  EXPECT_EQ(message_policy(con, row(id), &cfg)["suppressed"], false);
}

// An open obligation shields the messages it cites. Each case is taken through upsert, rewrite,
// direct SQL and deletion, to show that protection follows the stored row whichever way it was
// written.
TEST_F(engagement_policy, ObligationsProtectTheMessagesTheyCiteThroughEveryWrite) {
  const std::int64_t id = message();
  const std::string a = "message:" + std::to_string(id), b = "messages:" + std::to_string(id);
  // Starts from an open obligation owed by the owner and lays the case's fields over it, so a case
  // may also replace the state.
  auto obligation = [&](const json& extra) {
    json model = {{"collection", "obligations"}, {"state", "requested"}, {"debtor", "owner"}};
    for (const auto& [k, v] : extra.items()) model[k] = v;
    return json{{"_model", model}};
  };
  EXPECT_FALSE(message_protected(con, row(id)));
  // Both reference spellings count, and opened_by may be a bare id or a reference. The last two
  // rows show the limits: a neighbouring id protects nothing here, and neither does a fulfilled
  // obligation.
  const struct {
    const char* name;
    json model;
    bool protects;
  } cases[] = {
      {"cited as message:", {{"evidence", {a}}}, true},
      {"cited as messages:", {{"evidence", {"graph_node:1", b}}}, true},
      {"opened by its id", {{"opened_by", id}, {"evidence", json::array()}}, true},
      {"opened by its reference", {{"opened_by", b}}, true},
      {"another message", {{"evidence", {"message:" + std::to_string(id + 1)}}, {"opened_by", id + 1}}, false},
      {"a closed obligation", {{"evidence", {a}}, {"state", "fulfilled"}}, false},
  };
  for (const auto& c : cases) {
    // The case name is part of the key, so each case works on a node of its own.
    const std::int64_t n = node("obligation", std::string("obligation:") + c.name, obligation(c.model), {});
    EXPECT_EQ(message_protected(con, row(id)), c.protects) << c.name;
    // A rewrite that drops the citation, and a deletion, end the protection.
    graph::upsert_node(con, clock, "obligation", std::string("obligation:") + c.name,
                       obligation({{"evidence", {"graph_node:1"}}, {"opened_by", nullptr}}), graph::Fields{});
    EXPECT_FALSE(message_protected(con, row(id))) << c.name;
    // Writes props directly, past the graph upsert. Anything derived from the citations must
    // follow this write as well, or the protection would not come back.
    con.exec("UPDATE graph_nodes SET props = ? WHERE id = ?", {obligation(c.model).dump(), n});
    con.commit();
    EXPECT_EQ(message_protected(con, row(id)), c.protects) << c.name;
    // A plain deletion must end the protection too, and it also keeps this case from shielding the
    // message in the next one.
    con.exec("DELETE FROM graph_changes WHERE node_id = ?", {n});
    con.exec("DELETE FROM graph_nodes WHERE id = ?", {n});
    con.commit();
    EXPECT_FALSE(message_protected(con, row(id))) << c.name;
  }
}

// An unknown node reads as protected, so it is not quieted, and the engagement policy raises no
// objection to work on it. The wider can_work gate still refuses a missing node by its own
// contract.
TEST_F(engagement_policy, MissingNodeIsProtectedAndDoesNotBlock) {
  const json p = source_policy(con, cfg, clock, 4242);
  EXPECT_EQ(p, (json{{"mode", "contextual"}, {"protected", true}, {"current", false}}));
  EXPECT_FALSE(blocks_work(con, cfg, clock, 4242));
  EXPECT_EQ(settle(con, cfg, clock, 4242), 0);
}

TEST_F(engagement_policy, SourceReceiptQuietsUntilItsEvidenceMoves) {
  const std::int64_t id = message("signal", 0, "See you", "chat-1");
  const std::int64_t n = node("claim", "claim:see-you", json::object(), {"message:" + std::to_string(id)});
  const auto rev = *con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {n});
  json e = good_engagement({"message:" + std::to_string(id)});
  e["disposition"] = "leave_alone";
  // The revision must be the one that was judged. With rev + 1 the receipt is refused silently, as
  // the verdict would belong to a different state of the node.
  EXPECT_FALSE(record(con, cfg, clock, n, rev + 1, e, {"message:" + std::to_string(id)}));
  ASSERT_TRUE(record(con, cfg, clock, n, rev, e, {"message:" + std::to_string(id)}));
  json p = source_policy(con, cfg, clock, n);
  EXPECT_EQ(p["current"], true);
  EXPECT_EQ(p["work_admitted"], false);
  // A current leave_alone receipt on an unprotected source moves it to the background and blocks
  // work on it.
  EXPECT_EQ(p["mode"], "background");
  EXPECT_EQ(p["reason"], "engagement_not_warranted");
  EXPECT_TRUE(blocks_work(con, cfg, clock, n));
  ASSERT_EQ(quiet_sources(con, cfg, clock).size(), 1u);
  // Only the cited message changes, not the node. The receipt must notice that its evidence moved,
  // so it stops being current and the source leaves the quiet list.
  con.exec("UPDATE messages SET body = 'See you at 8' WHERE id = ?", {id});
  con.commit();
  p = source_policy(con, cfg, clock, n);
  EXPECT_EQ(p["current"], false);
  EXPECT_EQ(p["work_admitted"], true);
  EXPECT_TRUE(quiet_sources(con, cfg, clock).empty());
}

TEST_F(engagement_policy, OwnerCorrectionOfOneSource) {
  // An open promise is protected: background is refused.
  const std::int64_t promise = node("promise", "promise:1", json{{"status", "open"}}, {});
  try {
    correct_source(con, cfg, clock, promise, "background");
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "Resolve or correct the actual commitment before suppressing its source");
  }
  EXPECT_FALSE(store::kv_get(con, "engagement.correction.node:" + std::to_string(promise)));
  // An unprotected node goes quiet; contextual brings it back even over a leave_alone receipt.
  const std::int64_t n = node("claim", "claim:plain", json::object(), {});
  // Corrections live under a key of their own, "engagement.correction.node:<id>", apart from the
  // model's receipts.
  correct_source(con, cfg, clock, n, "background");
  const json corr = json::parse(*store::kv_get(con, "engagement.correction.node:" + std::to_string(n)));
  EXPECT_EQ(corr["owner_corrected"], true);
  EXPECT_EQ(corr["disposition"], "background");
  // Asserted before indexing, since reading element 0 of an empty vector would be undefined.
  ASSERT_EQ(quiet_sources(con, cfg, clock).size(), 1u);
  EXPECT_EQ(quiet_sources(con, cfg, clock)[0]["id"], n);
  const auto later = clock_at("2026-06-01T12:30:00Z");
  // Besides changing the mode, going back to contextual queues the node again: the change row gets
  // a reopen reason and loses its considered mark.
  correct_source(con, cfg, later, n, "contextual");
  const auto ch = con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {n});
  EXPECT_EQ(ch->get_text("reason"), "owner_reopened_thread");
  EXPECT_TRUE(ch->is_null("considered_at"));
  const json p = source_policy(con, cfg, later, n);
  EXPECT_EQ(p["work_admitted"], true);
  EXPECT_EQ(p["owner_corrected"], true);
  EXPECT_TRUE(quiet_sources(con, cfg, later).empty());
}

// Settling cancels cases that the receipt makes pointless. Work the owner already has in hand
// survives a model's judgment, but not the owner's own correction.
TEST_F(engagement_policy, SettleSparesOwnerWorkUnlessTheOwnerCorrected) {
  const std::int64_t n = node("claim", "claim:parked", json::object(), {});
  const std::string at = change_at(n);
  const auto rev = *con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {n});
  // Adds a case for the same node and revision; the three calls differ in change stamp, state and
  // result.
  auto add_case = [&](const std::string& changed_at, const std::string& state, const std::string& result) {
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, operation, state, result) VALUES (?, ?, ?, ?, ?, 'node_new', 'act', 'prepare',"
             " ?, ?)",
             {"2026-06-01T11:00:00Z", "2026-06-01T11:00:00Z", n, changed_at, rev, state, result});
    con.commit();
    return con.last_insert_rowid();
  };
  const std::int64_t waiting = add_case(at, "waiting_owner", "");
  // Pending like the plain case, but its result shows that reply options were already saved for
  // the owner, and that is what spares it.
  const std::int64_t saved = add_case("older", "pending", R"({"receipt": "reply_options_saved"})");
  const std::int64_t plain = add_case("oldest", "pending", "");
  json e = good_engagement({"graph_node:" + std::to_string(n)});
  e["disposition"] = "leave_alone";
  // Recording stores the judgment and leaves the cases alone; the cancelling happens in settle.
  ASSERT_TRUE(record(con, cfg, clock, n, rev, e, {"graph_node:" + std::to_string(n)}));
  auto state = [&](std::int64_t id) { return *con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {id}); };
  // The waiting case holds the source: not hidden, but no work is admitted.
  EXPECT_EQ(settle(con, cfg, clock, n), 1);
  // Of the three, only the case with nothing prepared and nobody waiting is cancelled, which
  // matches the returned count of 1.
  EXPECT_EQ(state(plain), "cancelled");
  EXPECT_EQ(state(waiting), "waiting_owner");
  EXPECT_EQ(state(saved), "pending");
  // The cancellation leaves a step on the case, so its history shows why it ended and that no work
  // was claimed for it.
  const auto step = con.query_one("SELECT * FROM agent_steps WHERE responsibility_id = ? AND tool = 'engagement_parked'",
                                  {plain});
  ASSERT_TRUE(step);
  EXPECT_EQ(json::parse(step->get_text("result"))["outcome"], "not_claimed");
  // No settle call follows: correct_source settles by itself, and the owner's word also cancels
  // the two cases spared before.
  correct_source(con, cfg, clock, n, "background");
  EXPECT_EQ(state(waiting), "cancelled");
  EXPECT_EQ(state(saved), "cancelled");
  EXPECT_EQ(json::parse(*con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {saved}))["reason"],
            "engagement_not_warranted");
}

// The switch is consulted when the policy is read, so turning the duty off releases what it
// handled and turning it on again suppresses the same mail from the same receipt.
TEST_F(engagement_policy, DutyOffMakesItsReceiptsLoud) {
  const std::int64_t id = message();
  ASSERT_TRUE(record_message(con, cfg, clock, row(id), triage_engagement(id, 0.99)));
  EXPECT_EQ(message_policy(con, row(id), &cfg)["suppressed"], true);
  set_enabled(con, "local_mail_triage", false);
  const json p = message_policy(con, row(id), &cfg);
  EXPECT_EQ(p["suppressed"], false);
  EXPECT_EQ(p["work_admitted"], true);
  set_enabled(con, "local_mail_triage", true);
  EXPECT_EQ(message_policy(con, row(id), &cfg)["suppressed"], true);
}

// Case jobs ask thread care, through the engagement room's policy, whether a
// source's thread may be worked. A retired source node is not thread care's
// call: the case job itself cancels its case.
TEST_F(engagement_policy, InstalledCareDecidesWhetherCaseJobsMayWorkAThread) {
  const std::int64_t open = node("task", "task:open", json::object(), {});
  const std::int64_t closed = node("task", "task:closed", json::object(), {});
  const std::int64_t done = node("task", "task:done", json::object(), {});
  graph::set_node_status(con, clock, done, "done");
  const std::string now = util::iso_utc(clock.now());
  // A row with closed_at set is how the owner's closing of a thread is stored.
  con.exec("INSERT INTO thread_preferences(source_node_id, closed_at, updated_at) VALUES (?, ?, ?)",
           {closed, now, now});
  con.commit();
  // Asked before the wiring runs, so it must stay ahead of the two install calls.
  EXPECT_TRUE(responsibility::thread_workable(con, clock, closed)) << "no care installed: every thread may be worked";
  app::wiring::thread_care();
  // The config arrives through a function instead of a fixed object; an empty object leaves the
  // duties at their defaults.
  app::wiring::engagement_policy([] { return json::object(); });
  EXPECT_TRUE(responsibility::thread_workable(con, clock, open));
  EXPECT_FALSE(responsibility::thread_workable(con, clock, closed));
  // Thread care does not hold back a finished node here, although can_work itself refuses inactive
  // nodes.
  EXPECT_TRUE(responsibility::thread_workable(con, clock, done));
}

// An owner's change request on a draft asks the draft's own basis once the
// room is installed.
TEST_F(engagement_policy, InstalledDraftCheckAsksTheDraftsBasis) {
  const std::int64_t n = node("task", "task:form", json::object(), {});
  const auto ch = *con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {n});
  // The case copies the stamp and revision of the node's change row, which ties it to the node's
  // present state; other values would describe an older change.
  con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
           " source_reason, judgment, operation, state, evidence, attempt_count) VALUES (?, ?, ?, ?, ?, 'node_new',"
           " 'act', 'prepare', 'working', '[]', 1)",
           {ch.get_text("at"), ch.get_text("at"), n, ch.get_text("at"), ch.get_int("revision")});
  const std::int64_t case_id = con.last_insert_rowid();
  con.commit();
  // Built from the stored case after it was committed, so the draft inserted next carries a basis
  // that matches the database at this moment.
  const json basis = preparation::_basis(con, *responsibility::get(con, case_id));
  con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, source_node_id, source_changed_at,"
           " source_revision, basis) VALUES (?, 1, ?, ?, ?, ?, ?)",
           {case_id, ch.get_text("at"), n, ch.get_text("at"), ch.get_int("revision"), preparation::basis_text(basis)});
  const std::int64_t draft = con.last_insert_rowid();
  con.commit();
  // Returns either the status or the refusal text, so that accepted and refused requests are
  // compared in the same way. A different request_key in each call makes it a request of its own.
  auto ask = [&](const std::string& key) {
    try {
      return threads::instruct(con, clock, json{{"request_key", key}, {"node_id", n}, {"text", "Shorter"},
                                                {"target_draft_id", draft}, {"target_draft_version", 1}})
          .value("status", "");
    } catch (const util::ValueError& e) {
      return std::string(e.what());
    }
  };
  const std::string changed = "That draft has changed; reopen its current version before requesting a change";
  // Clears the hook explicitly, so the first answer does not depend on what ran earlier in the
  // process.
  threads::set_draft_current({});
  EXPECT_EQ(ask("draft-ask-1"), changed) << "no check installed: no draft is current";
  app::wiring::thread_care();
  app::wiring::engagement_policy([] { return json::object(); });
  EXPECT_EQ(ask("draft-ask-2"), "Queued for consideration");
  // The draft row itself is untouched. Finishing its node is enough to make the basis outdated,
  // and the same request is now refused.
  graph::set_node_status(con, clock, n, "done");
  con.commit();
  EXPECT_EQ(ask("draft-ask-3"), changed);
}

// A batch of currentness checks gives each draft the answer it gets alone,
// also when the store changes under the same batch: by this connection, and
// by another one.
TEST_F(engagement_policy, ABatchOfDraftChecksAnswersAsEachDraftAlone) {
  app::wiring::thread_care();
  app::wiring::engagement_policy([] { return json::object(); });
  const std::int64_t msg = message("whatsapp", 0, "Can you send it?", "chat-1");
  // Ended on 20 May, before the fixture's clock of 1 June, so a thread resting on this event has
  // expired.
  con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (41, '2026-05-20T09:00:00Z',"
           " '2026-05-20T10:00:00Z', 'calendar', 'meeting', '{}')");
  con.commit();
  // The order matters: the expected vectors and the indexes below refer to 0 open, 1 closed, 2
  // ended, 3 done and 4 unreadable.
  std::vector<std::int64_t> nodes = {
      node("task", "task:open", json::object(), {}),
      node("task", "task:closed", json::object(), {}),
      // Its event has ended: expired, unless a commitment the owner confirmed protects it.
      node("task", "task:ended", json::object(), {"events:41", "messages:" + std::to_string(msg)}),
      node("task", "task:done", json::object(), {}),
      node("task", "task:unreadable", json::object(), {}),
  };
  std::vector<std::int64_t> drafts;
  for (const std::int64_t n : nodes) {
    const auto ch = *con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {n});
    // Numbered parameters let one bound value fill several columns: ?1 is the change stamp and
    // serves as created, updated and source change time.
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, operation, state, evidence, attempt_count) VALUES (?1, ?1, ?2, ?1, ?3,"
             " 'node_new', 'act', 'prepare', 'waiting_owner', '[]', 1)",
             {ch.get_text("at"), n, ch.get_int("revision")});
    const std::int64_t case_id = con.last_insert_rowid();
    con.commit();
    const json basis = preparation::_basis(con, *responsibility::get(con, case_id));
    con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, source_node_id, source_changed_at,"
             " source_revision, basis) VALUES (?1, 1, ?2, ?3, ?2, ?4, ?5)",
             {case_id, ch.get_text("at"), n, ch.get_int("revision"), preparation::basis_text(basis)});
    drafts.push_back(con.last_insert_rowid());
    con.commit();
  }
  const std::string now = util::iso_utc(clock.now());
  con.exec("INSERT INTO thread_preferences(source_node_id, closed_at, updated_at) VALUES (?, ?, ?)",
           {nodes[1], now, now});
  graph::set_node_status(con, clock, nodes[3], "done");
  // A basis that does not parse makes the draft not current instead of raising an error, so one
  // damaged row cannot stop a batch.
  con.exec("UPDATE prepared_drafts SET basis = 'not json' WHERE id = ?", {drafts[4]});
  con.commit();

  // The reference answer: each draft is checked by itself, with nothing shared between the calls.
  auto alone = [&] {
    std::vector<bool> out;
    for (const std::int64_t d : drafts)
      out.push_back(preparation::basis_current(con, *con.query_one("SELECT * FROM prepared_drafts WHERE id = ?", {d}), clock));
    return out;
  };
  // Sends the same drafts through one batch. Whatever the batch remembers between drafts must not
  // change an answer.
  auto batched = [&](preparation::CurrentnessBatch& batch) {
    std::vector<bool> out;
    for (const std::int64_t d : drafts)
      out.push_back(batch.current(*con.query_one("SELECT * FROM prepared_drafts WHERE id = ?", {d}), clock));
    return out;
  };
  // Created before the later writes and kept through them, to show that a batch notices changes
  // made after it first read.
  preparation::CurrentnessBatch kept(con);
  const std::vector<bool> first = alone();
  // Only the open thread passes; the others fail for being closed, expired, done and unreadable,
  // in that order.
  EXPECT_EQ(first, (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(batched(kept), first);

  // This connection writes a confirmed commitment citing the ended thread's message.
  con.exec("INSERT INTO obligations(id, debtor, creditor, what, source, state, user_confirmed, evidence, created_at,"
           " updated_at) VALUES (77, 'owner', 'A', 'send', 'message', 'requested', 1, ?, 'x', ?)",
           {json::array({"messages:" + std::to_string(msg)}).dump(), now});
  con.commit();
  const std::vector<bool> second = alone();
  // The confirmed obligation cites the message behind the ended thread, which lifts the expiry at
  // index 2 and changes nothing else.
  EXPECT_EQ(second, (std::vector<bool>{true, false, true, false, false}));
  EXPECT_EQ(batched(kept), second);
  // Starts after the obligation was written, so the third round checks both an old and a newer
  // batch.
  preparation::CurrentnessBatch fresh(con);
  EXPECT_EQ(batched(fresh), second);

  // Another connection reopens the closed thread and settles the commitment.
  {
    // A second connection to the same database file. Its commit does not pass through con, so a
    // batch that watched only its own connection's writes would keep stale answers.
    store::Db other = store::Db::open(con.filename());
    other.exec("DELETE FROM thread_preferences WHERE source_node_id = ?", {nodes[1]});
    other.exec("UPDATE obligations SET state = 'done', updated_at = ? WHERE id = 77", {now});
    other.commit();
  }
  const std::vector<bool> third = alone();
  // Index 1 turns true because the closing row is gone, and index 2 turns false again because the
  // settled obligation no longer protects the ended thread.
  EXPECT_EQ(third, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(batched(kept), third);
  EXPECT_EQ(batched(fresh), third);
  // Each draft is read in a transaction of its own, or in the caller's, which stays the caller's.
  EXPECT_FALSE(con.in_transaction());
  // With a transaction already open, the batch has to read inside it and must neither commit nor
  // roll it back.
  con.begin();
  EXPECT_EQ(batched(kept), third);
  EXPECT_TRUE(con.in_transaction());
  con.rollback();
}


// ---- the local mail-triage duty ----

class mail_triage : public engagement_policy {
 protected:
  // Counts review steps on the duty's standing case, which is found by its work key. It is 0 when
  // the case exists but no review was recorded.
  std::int64_t reviews() {
    return *con.scalar_int(
        "SELECT COUNT(*) FROM agent_steps s JOIN responsibilities r ON r.id = s.responsibility_id"
        " WHERE r.work_key = ? AND s.tool = 'standing_duty_review'",
        {std::string(standing_duties::WORK_KEY)});
  }
  // The time before which no further review starts, or an empty string when the gate was never
  // set.
  std::string gate() {
    return json::parse(store::kv_get(con, standing_duties::GATE_KEY).value_or("{\"until\": \"\"}"))["until"];
  }
  // Wraps an answer function as the model call and checks the purpose it is called with. It keeps
  // a pointer to the counter, so the counter must outlive the returned function.
  standing_duties::Ask answering(std::function<json(const std::string& user)> f, int* calls) {
    return [f, calls](const json&, const std::string&, const std::string& user, store::Db*, const std::string& purpose,
                      const json&) {
      EXPECT_EQ(purpose, standing_duties::PURPOSE);
      // Counted before the answer is produced, so a call that throws is counted too; the
      // model-down case relies on this to expect 1.
      ++*calls;
      return f(user);
    };
  }
};

TEST_F(mail_triage, ThePoolLeavesOutOwnClassifiedAndPersonalMail) {
  message("mail", 0);                                   // neither bulk nor a triggered sender
  message("mail", 1, "Mine", "", true);                 // the owner's own
  message("signal", 1);                                 // not mail
  // The one message of the four that is mail, bulk and not from the owner, and therefore the
  // expected candidate.
  const auto bulk = message("mail", 1);
  EXPECT_EQ(standing_duties::next_candidate(con, cfg)->get_int("id"), bulk);
  con.exec("INSERT INTO mail_sender_class (sender, class, owner_class) VALUES ('news@shop.example', 'bulk', 'wanted')");
  con.commit();
  store::kv_set(con, standing_duties::CURSOR_KEY, "{\"before\": 0}");
  con.commit();
  // Once the owner has classified the sender the pool is empty. Looking for a candidate then
  // leaves the stored cursor exactly as it was.
  EXPECT_FALSE(standing_duties::next_candidate(con, cfg));
  EXPECT_EQ(store::kv_get(con, standing_duties::CURSOR_KEY), "{\"before\": 0}");
}

TEST_F(mail_triage, ARefusedClaimRecordsNoReview) {
  const auto id = message();
  int calls = 0;
  // Another process already runs this very review (same case, message, content and start).
  const std::string marker = util::sha256_hex(std::string("Monthly statement\nYour statement"));
  work::EnqueueRequest req;
  // The parts are the case id, the message id, the content marker and the start time. Case id 1
  // holds because the database starts without cases, which a later check confirms. If any part
  // differed, the review would enqueue an item of its own and its claim would succeed.
  req.key = "mail-review:1:" + std::to_string(id) + ":" + marker + ":2026-06-01T12:00:00Z";
  req.kind = "mail_review";
  req.goal = "Keep routine mail out of active work";
  req.trigger = "standing_duty_due";
  const auto rival = work::enqueue(con, clock, req);
  work::ClaimRequest claim;
  claim.executor = "elsewhere";
  claim.work_id = rival;
  // The other executor now holds the item, so the claim made inside run_one is refused.
  ASSERT_TRUE(work::claim(con, clock, claim));
  const auto ask = answering([&](const std::string&) { return triage_engagement(id, 0.99); }, &calls);
  EXPECT_FALSE(standing_duties::run_one(con, cfg, clock, ask));
  // The standing case is created before the claim, so it exists even though no review took place.
  EXPECT_EQ(con.scalar_int("SELECT id FROM responsibilities WHERE work_key = ?", {std::string(standing_duties::WORK_KEY)}), 1);
  EXPECT_EQ(reviews(), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(gate(), "2026-06-01T12:20:00Z");   // only the 20-minute gate holds
}

TEST_F(mail_triage, UnavailableAnswersCloseTheGateForSixHours) {
  struct Case {
    const char* name;
    const char* day;
    const char* reopens;
    std::function<json(std::int64_t)> answer;
  };
  // A thrown error, an answer citing the wrong message and an invalid object are treated alike:
  // the answer is unavailable. The days differ, so each case starts past the previous gate; 12:00
  // plus six hours gives 18:00.
  const std::vector<Case> cases = {
      {"model down", "2026-06-01T12:00:00Z", "2026-06-01T18:00:00Z",
       [](std::int64_t) -> json { throw std::runtime_error("engine unreachable"); }},
      {"cites another message", "2026-06-02T12:00:00Z", "2026-06-02T18:00:00Z",
       [](std::int64_t id) { return triage_engagement(id + 100, 0.99); }},
      {"invalid object", "2026-06-03T12:00:00Z", "2026-06-03T18:00:00Z",
       [](std::int64_t) { return json{{"classification", "newsletter"}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops stored engagement state between cases, so an earlier receipt or switch cannot
    // influence the next one.
    con.exec("DELETE FROM sys_kv WHERE key LIKE 'engagement.%'");
    con.commit();
    clock = clock_at(std::string(c.day).c_str());
    const auto id = message();
    int calls = 0;
    // The model's exception must not escape run_one; it comes back as a result with a reason, and
    // the mail stays visible.
    const auto result = standing_duties::run_one(
        con, cfg, clock, answering([&](const std::string&) { return c.answer(id); }, &calls));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["reason"], "unavailable");
    EXPECT_FALSE(suppressed(con, id));
    EXPECT_EQ(gate(), c.reopens);
    EXPECT_EQ(con.scalar_text("SELECT state FROM work_items WHERE kind = 'mail_review' ORDER BY id DESC LIMIT 1"),
              "blocked");
    // Same clock, so this second run falls inside the closed gate and returns before asking; the
    // count therefore stays at 1.
    EXPECT_FALSE(standing_duties::run_one(con, cfg, clock,
                                          answering([&](const std::string&) { return c.answer(id); }, &calls)));
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(mail_triage, OffOrWithoutModelNothingRuns) {
  message();
  int calls = 0;
  const auto ask = answering([](const std::string&) { return json::object(); }, &calls);
  // Without an injected function the duty needs a local model, and the empty config provides none.
  EXPECT_FALSE(standing_duties::run_one(con, cfg, clock));   // no injected call, no local model
  set_enabled(con, "local_mail_triage", false);
  EXPECT_FALSE(standing_duties::run_one(con, cfg, clock, ask));
  EXPECT_EQ(calls, 0);
}

TEST_F(mail_triage, AMailWithoutSubjectIsReviewedAndTheGateOpensAtOnce) {
  const auto id = message();
  // A NULL subject must be handled both in the content marker and in the text sent for review.
  con.exec("UPDATE messages SET subject = NULL WHERE id = ?", {id});
  con.commit();
  json e = triage_engagement(id, 0.99);
  e["standing_duty"] = "local_mail_triage";
  int calls = 0;
  const auto result = standing_duties::run_one(con, cfg, clock, answering([&](const std::string& user) {
                                                 // Matches the serialized text exactly, including the
                                                 // space after the colon, and shows that the model is
                                                 // told it sees the whole message.
                                                 EXPECT_NE(user.find("\"whole_message\": true"), std::string::npos);
                                                 return e;
                                               }, &calls));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (json{{"worked", "standing_duty"}, {"reason", "reviewed"}}));
  EXPECT_TRUE(suppressed(con, id));
  // After a completed review the gate equals the current time, so the next mail need not wait. A
  // refused claim leaves it 20 minutes ahead and an unavailable answer six hours.
  EXPECT_EQ(gate(), "2026-06-01T12:00:00Z");
  EXPECT_EQ(reviews(), 1);
  EXPECT_EQ(con.scalar_text("SELECT state FROM responsibilities WHERE work_key = ?",
                            {std::string(standing_duties::WORK_KEY)}),
            "done");
}

}  // namespace
}  // namespace kavio::engagement
