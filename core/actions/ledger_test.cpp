/*
 * Runs the action outbox against a fresh database file per test, with a clock that stands still
 * until a test advances it, so expected timestamps are exact. Most tests follow one path: propose
 * a row, approve it, execute it with an injected transport in place of a real send, then read the
 * row back and compare status, failure, result and reason codes. States that a crash or a race
 * would leave are written straight into action_outbox by SQL. Such writes are committed before the
 * next execution, because execute_action refuses a connection with an open transaction. Settings
 * that live in the process rather than in the database are put back after use, as later tests
 * share them.
 */
#include "actions/ledger.hpp"
#include "actions/ledger_claims.hpp"
#include "actions/ledger_needs.hpp"

#include <gtest/gtest.h>

#include "actions/agency.hpp"
#include "actions/executors/native_mcp.hpp"
#include "actions/grace.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "actions/stages.hpp"
#include "intervene/coalesce.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "store/testing/store_testing.hpp"
#include "store/testing/sync_counter.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/errors.hpp"
#include "util/process_identity.hpp"
#include "util/testing.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using nlohmann::ordered_json;
namespace ledger = kavio::actions::ledger;
namespace policy = kavio::actions::policy;
namespace store = kavio::store;
using kavio::util::FixedClock;
using kavio::util::parse_iso_utc;

namespace {

// googletest builds a new instance for each test, so rows and ids do not carry over between tests.
// Member order matters: `con` opens a file inside `dir`, and `mirrors` writes through `con`, so
// each must be declared after what it uses. Destruction runs in reverse, which closes the
// connection before the directory goes.
struct Outbox : ::testing::Test {
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  // Noon UTC is the base of the expected times below: with grace_minutes at 120, a window armed at
  // the start ends at 14:00.
  FixedClock clock{*parse_iso_utc("2026-03-10T12:00:00Z")};
  ordered_json cfg{{"timezone", "UTC"}, {"actions", {{"grace_minutes", 120}}}};
  // Calendar mirrors the update and cancel proposals aim at (the target gate
  // refuses references to nothing).
  bool mirrors = [this] {
    // The proposals below name these rows as event:3 and event:9; a new test that aims at another
    // event id needs its mirror added here.
    for (int id : {3, 9})
      con.exec("INSERT INTO events (id, ts, source, payload) VALUES (?1, '2026-03-12T09:00:00Z', 'calendar', ?2)",
               {id, "{\"source_record_id\": \"uid" + std::to_string(id) + "@kavio.invalid:x\", \"summary\": \"Dentist\"}"});
    // Ends the transaction the inserts opened, so a test may call execute_action straight away.
    con.commit();
    // The value carries nothing; the member exists so that its initializer runs while the fixture
    // is built.
    return true;
  }();

  // A valid mail proposal that starts as `proposed` and waits for the owner. Tests change one
  // field of it at a time, so what differs in the outcome comes from that field.
  ledger::Proposal email(bool tainted = false, std::string by = "user") {
    ledger::Proposal p;
    p.action_type = "email.send";
    p.params = {{"to", "bob@example.org"}, {"subject", "Friday"}, {"body", "See you at five"}};
    p.reason_codes = {"manual_email_draft"};
    p.tainted = tainted;
    p.proposed_by = std::move(by);
    return p;
  }
  // Reads the row afresh on each call, so a result kept in a variable is a snapshot that later
  // changes do not reach. The id must exist, as the optional is dereferenced without a test.
  ordered_json row(std::int64_t id) { return *ledger::get_action(con, id); }
  std::vector<std::string> codes(std::int64_t id) { return ledger::json_list(row(id)["reason_codes"].get<std::string>()); }
  // Gives the text of what `f` threw, or an empty string when it returned normally; comparing with
  // a non-empty text therefore also proves that it threw. The exception's type is lost here, so
  // tests that depend on the type use EXPECT_THROW.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// The disposition decides the state a row is born in: conversation_confirm starts as proposed,
// forbidden as rejected, and a row the policy lets through as approved. Input that fails
// validation throws and leaves no row.
TEST_F(Outbox, ProposalsStoreTheirDisposition) {
  const auto a = ledger::propose_action(con, clock, email());
  auto r = row(a);
  EXPECT_EQ(r["status"], "proposed");
  EXPECT_EQ(r["disposition"], "conversation_confirm");
  EXPECT_EQ(r["requires_confirmation"], 1);
  EXPECT_EQ(r["proposed_by"], "user");
  EXPECT_EQ(r["target"], "bob@example.org");
  // List columns come back as their stored JSON text, so the comparison is with a string, not with
  // an array.
  EXPECT_EQ(r["reason_codes"], "[\"manual_email_draft\"]");
  EXPECT_EQ(r["source_refs"], "[]");

  // A disposition set by the caller replaces the policy's answer. The forbidden row is still
  // written, as rejected, so the refusal stays on record.
  ledger::Proposal forbidden = email();
  forbidden.disposition = "forbidden";
  EXPECT_EQ(row(ledger::propose_action(con, clock, forbidden))["status"], "rejected");

  ledger::Proposal cal;
  cal.action_type = "calendar.create";
  cal.params = {{"summary", "Dentist"}, {"start", "2030-05-02T09:00:00+02:00"}, {"end", "2030-05-02T18:30:00+02:00"}};
  cal.proposed_by = "user";
  r = row(ledger::propose_action(con, clock, cal));
  EXPECT_EQ(r["status"], "approved");
  EXPECT_EQ(r["approved_by"], "policy");
  // approved_by names the policy, but approved_at stays null: a row approved at birth has no later
  // moment of approval. An owner's approval fills both, as ApprovalRejectionWindowsAndCodes shows.
  EXPECT_TRUE(r["approved_at"].is_null());
  EXPECT_EQ(r["requires_confirmation"], 0);
  // The end time keeps the +02:00 offset it was given; it is not rewritten to 16:30Z.
  EXPECT_EQ(ordered_json::parse(r["params"].get<std::string>())["end"], "2030-05-02T18:30:00+02:00");

  ledger::Proposal grace = cal;
  grace.action_type = "calendar.cancel";
  grace.params = {{"event_ref", "event:3"}, {"summary", "Dentist"}, {"reason", "moved"}};
  grace.proposed_by = "kavio";
  grace.grace_until = "2026-03-10T14:00:00Z";
  EXPECT_EQ(row(ledger::propose_action(con, clock, grace))["not_before"], "2026-03-10T14:00:00Z");
  // The same grace_until on a row that needs confirmation stores no not_before. A time alone does
  // not arm a window; the disposition must be one that allows it.
  grace.disposition = "notify_confirm";
  EXPECT_TRUE(row(ledger::propose_action(con, clock, grace))["not_before"].is_null());

  // A proposer cannot vouch for the owner: user_confirmed goes in as true and is stored as false.
  ledger::Proposal note;
  note.action_type = "memory.note";
  note.params = {{"body", "likes tea"}, {"user_confirmed", true}};
  EXPECT_EQ(ordered_json::parse(row(ledger::propose_action(con, clock, note))["params"].get<std::string>())["user_confirmed"],
            false);

  // Taken before both refusals, so the final count covers the calendar and the MCP proposal
  // together.
  const auto before = con.scalar_int("SELECT COUNT(*) FROM action_outbox");
  ledger::Proposal bad = cal;
  // Only the start loses its offset; the end still has +02:00, so one bare time is enough to
  // refuse the entry.
  bad.params["start"] = "2030-05-02T09:00:00";
  EXPECT_EQ(error_of([&] { ledger::propose_action(con, clock, bad); }),
            "calendar entry times must carry a timezone offset");
  ledger::Proposal mcp;
  mcp.action_type = "mcp.call";
  // Every field is present and the hash has 64 characters, so the refusal comes from the
  // connection having no reviewed binding and not from the shape of the call.
  mcp.params = {{"connection_id", "notes"}, {"tool", "add"}, {"schema_hash", std::string(64, 'a')},
                {"arguments", ordered_json::object()}};
  EXPECT_THROW(ledger::propose_action(con, clock, mcp), ledger::McpAuthorityError);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM action_outbox"), before) << "refusals write nothing";
}

// A module's proposal that is held for confirmation leaves two records: the waiting row itself and
// a module_receipts row that points back to it by action_id, with the disposition in its detail.
TEST_F(Outbox, ModuleWithheldProposalLeavesAReceipt) {
  ledger::Proposal p;
  p.action_type = "calendar.update";
  p.params = {{"event_ref", "event:9"}, {"changes", {{"summary", "x"}}}, {"reason", "r"}};
  // Names the module but sets no module_auto_threshold, so the optional stays empty.
  p.module = "work";
  const auto id = ledger::propose_action(con, clock, p);
  EXPECT_EQ(row(id)["disposition"], "notify_confirm");
  auto r = con.query("SELECT kind, subject, reason_code, detail, action_id FROM module_receipts WHERE module = 'work'");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].get_text("kind"), "auto_withheld");
  EXPECT_EQ(r[0].get_text("subject"), "calendar.update");
  EXPECT_EQ(r[0].get_text("detail"), "{\"disposition\":\"notify_confirm\"}");
  EXPECT_EQ(r[0].get_int("action_id"), id);
}

// Walks two rows through the states in which an owner's decision is accepted or refused. What a
// failed row's failure says decides whether it may be approved again.
TEST_F(Outbox, ApprovalRejectionWindowsAndCodes) {
  const auto id = ledger::propose_action(con, clock, email());
  EXPECT_TRUE(ledger::set_grace_window(con, clock, id, "2026-03-10T13:00:00Z"));
  // An approver other than owner or grace is an error, not a false return. The approval on the
  // next line still succeeds, which shows that the throw left the row proposed.
  EXPECT_THROW(ledger::approve_action(con, clock, id, true, "policy"), kavio::util::ValueError);
  EXPECT_TRUE(ledger::approve_action(con, clock, id));
  auto r = row(id);
  EXPECT_TRUE(r["not_before"].is_null()) << "approving inside a window clears it";
  EXPECT_EQ(r["approved_by"], "owner");
  EXPECT_EQ(r["approved_at"], "2026-03-10T12:00:00Z");
  EXPECT_FALSE(ledger::set_grace_window(con, clock, id, "2026-03-10T13:00:00Z")) << "only on a proposed row";

  // An uncertain failure means the act may already have happened, so a second approval could do it
  // twice. Approval is refused and the failure text stays, while rejection is still open to the
  // owner.
  con.exec("UPDATE action_outbox SET status = 'failed', failure = ? WHERE id = ?", {ledger::UNCERTAIN, id});
  con.commit();
  EXPECT_FALSE(ledger::approve_action(con, clock, id));
  EXPECT_EQ(row(id)["failure"], ledger::UNCERTAIN);
  EXPECT_TRUE(ledger::reject_action(con, clock, id));
  const auto other = ledger::propose_action(con, clock, email());
  // A failure with a known cause can be retried: approval succeeds and empties the failure text,
  // so the old error does not linger on an approved row.
  con.exec("UPDATE action_outbox SET status = 'failed', failure = 'smtp refused' WHERE id = ?", {other});
  con.commit();
  EXPECT_TRUE(ledger::approve_action(con, clock, other));
  EXPECT_EQ(row(other)["failure"], "");
  // An executing row belongs to the execution that claimed it; neither decision may change it
  // until a receipt or failure lands.
  con.exec("UPDATE action_outbox SET status = 'executing' WHERE id = ?", {other});
  con.commit();
  EXPECT_FALSE(ledger::reject_action(con, clock, other));
  EXPECT_FALSE(ledger::approve_action(con, clock, other));

  // Read before the clock moves five minutes, so an append that touched updated_at would show
  // 12:05 instead of 12:00. stuck_executing goes by that column, and a touched row would look
  // younger than its claim.
  const std::string updated = row(other)["updated_at"];
  clock.advance({.minutes = 5});
  // The first code is already on the row and is not added twice; the two new ones follow in the
  // order given.
  ledger::add_reason_codes(con, other, {"manual_email_draft", "b", "c"});
  EXPECT_EQ(codes(other), (std::vector<std::string>{"manual_email_draft", "b", "c"}));
  EXPECT_EQ(row(other)["updated_at"], updated);
}

// Covers two sweeps over waiting rows: calendar proposals whose event has ended, and proposals
// whose source was withdrawn. In both, each row that must survive differs from the swept one in a
// single respect.
TEST_F(Outbox, ExpiryAndWithdrawal) {
  auto create = [&](const char* start, const char* end, bool tainted) {
    ledger::Proposal p;
    p.action_type = "calendar.create";
    p.params = {{"summary", "Party"}, {"start", start}, {"end", end}};
    // Taint keeps these rows waiting for the owner. The untainted calendar entry in
    // ProposalsStoreTheirDisposition is approved at once, and such a row would not be waiting when
    // the sweep runs.
    p.tainted = tainted;
    // The owner's own: no create gate holds these back.
    p.proposed_by = "user";
    return ledger::propose_action(con, clock, p);
  };
  // Ends at 16:00+01:00, which is 15:00Z. The clock stands at 18:00Z when the sweep runs, so the
  // event is three hours over.
  const auto ended = create("2026-03-10T15:00:00+01:00", "2026-03-10T16:00:00+01:00", true);
  const auto approved_once = create("2026-03-10T15:00:00Z", "2026-03-10T16:00:00Z", true);
  // Approved and then put back to proposed by SQL that changes the status alone. What the approval
  // left on the row keeps the sweep away from it, although its event also ended.
  ledger::approve_action(con, clock, approved_once);
  con.exec("UPDATE action_outbox SET status = 'proposed' WHERE id = ?", {approved_once});
  // The event had begun at 11:00, an hour before the proposal was made at 12:00. It has ended by
  // the time of the sweep too, yet the row stays proposed.
  const auto started_before = create("2026-03-10T11:00:00Z", "2026-03-10T13:00:00Z", true);
  const auto broken = create("2026-03-10T15:00:00Z", "2026-03-10T16:00:00Z", true);
  con.exec("UPDATE action_outbox SET params = '{not json' WHERE id = ?", {broken});
  con.commit();
  clock.advance({.hours = 6});
  // One of the four rows counts: the others are spared for an earlier approval, a start before the
  // proposal, and unreadable params.
  EXPECT_EQ(ledger::expire_past_calendar_proposals(con, clock), 1);
  EXPECT_EQ(row(ended)["status"], "expired");
  EXPECT_EQ(codes(ended).back(), "calendar_event_ended_before_approval");
  EXPECT_EQ(row(approved_once)["status"], "proposed");
  EXPECT_EQ(row(started_before)["status"], "proposed");
  EXPECT_EQ(row(broken)["params"], "{not json") << "unreadable rows are skipped, never rewritten";

  auto with_refs = [&](std::vector<std::string> refs) {
    auto p = email();
    p.source_refs = std::move(refs);
    return ledger::propose_action(con, clock, p);
  };
  // message:12 is a prefix of message:123, so a match on part of the stored text would reject the
  // wrong proposal. References must match whole.
  const auto twelve = with_refs({"message:12"});
  const auto one_two_three = with_refs({"message:123"});
  const auto done = with_refs({"message:12"});
  // An executed row is a receipt of something that happened; withdrawing its source does not undo
  // it, so the sweep must pass it by.
  con.exec("UPDATE action_outbox SET status = 'executed' WHERE id = ?", {done});
  con.commit();
  // An empty list or a blank reference names no source. Both throw instead of returning 0, so a
  // caller's mistake is not read as nothing to reject.
  EXPECT_THROW(ledger::reject_withdrawn_source(con, clock, {}), kavio::util::ValueError);
  EXPECT_THROW(ledger::reject_withdrawn_source(con, clock, {""}), kavio::util::ValueError);
  // The same reference twice rejects the row once and counts it once.
  EXPECT_EQ(ledger::reject_withdrawn_source(con, clock, {"message:12", "message:12"}), 1);
  EXPECT_EQ(row(twelve)["status"], "rejected");
  EXPECT_EQ(row(one_two_three)["status"], "proposed");
  EXPECT_EQ(row(done)["status"], "executed");
}

TEST_F(Outbox, ExecutionPathsAndReceipts) {
  // Agency switched off after approval: the external row fails, revoked.
  const auto revoked = ledger::propose_action(con, clock, email());
  ASSERT_TRUE(ledger::approve_action(con, clock, revoked));
  // The policy is asked again at execution, so an approval given earlier does not outlast the
  // switch. The caller gets a sentence, while the row keeps the code action_policy_revoked.
  policy::set_agency_enabled(con, false);
  EXPECT_EQ(error_of([&] { ledger::execute_action(con, cfg, clock, revoked); }),
            "action policy was revoked before execution");
  EXPECT_EQ(row(revoked)["status"], "failed");
  EXPECT_EQ(row(revoked)["failure"], "action_policy_revoked");
  // Switched back on because the rest of this test uses the same database.
  policy::set_agency_enabled(con, true);

  // The action server cannot start and nothing is injected: the mail never
  // left, so the row may be approved again; the native action health records it.
  cfg["actions"]["smtp"] = {{"host", "smtp.example.org"}, {"from_addr", "me@example.org"}, {"username", ""}};
  // The command belongs to the process, not to this connection, so it is cleared again right after
  // the call that needs it to fail.
  kavio::actions::executors::native_mcp::set_server_command("/nonexistent/kavio-core");
  const auto unavailable = ledger::propose_action(con, clock, email());
  ledger::approve_action(con, clock, unavailable);
  EXPECT_EQ(error_of([&] { ledger::execute_action(con, cfg, clock, unavailable); }), "connection_failed");
  kavio::actions::executors::native_mcp::set_server_command("");
  EXPECT_EQ(row(unavailable)["failure"], "connection_failed");
  // Contrast with the uncertain failure: connection_failed says that the act did not start, so
  // approving again cannot send the mail twice.
  EXPECT_TRUE(ledger::approve_action(con, clock, unavailable));
  auto health = con.query_one("SELECT state, failures, last_error FROM mcp_connections WHERE id = 'native-actions'");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->get_text("state"), "degraded");
  EXPECT_EQ(health->get_int("failures"), 1);
  EXPECT_EQ(health->get_text("last_error"), "action_failed");
  // The failure is recorded in two places: mcp_connections under native-actions, and heartbeats
  // under the same name with an mcp: prefix.
  EXPECT_EQ(con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'mcp:native-actions'"),
            std::optional<std::string>("action_failed"));

  // An injected transport runs in this process; no native call, no receipt.
  int sent = 0;
  // Replaces the sending step alone; the approval test, the claim and the receipt on the row still
  // go through the ledger.
  ledger::Transports t;
  t.smtp = [&](const std::vector<std::string>& to, const std::string& subject, const std::string&, std::int64_t) {
    EXPECT_EQ(to, std::vector<std::string>{"bob@example.org"});
    EXPECT_EQ(subject, "Friday");
    ++sent;
  };
  // Runs the row that failed above and was approved again, so one row passes through failed,
  // approved and executed.
  ledger::execute_action(con, cfg, clock, unavailable, t);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(row(unavailable)["status"], "executed");
  EXPECT_EQ(row(unavailable)["executed_at"], "2026-03-10T12:00:00Z");
  // Covers both runs of that row: neither the failed start nor the injected send leaves an MCP
  // receipt.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM mcp_receipts"), 0);

  EXPECT_EQ(error_of([&] { ledger::execute_action(con, cfg, clock, 999); }), "no action #999");
  const auto waiting = ledger::propose_action(con, clock, email());
  EXPECT_EQ(error_of([&] { ledger::execute_action(con, cfg, clock, waiting); }),
            "action #" + std::to_string(waiting) + " is proposed; approve it first");
  // Left uncommitted on purpose: the open transaction makes the first call throw std::logic_error
  // before the row is looked at. After the commit the same call gets as far as the grace window,
  // which ends at 13:00 while the clock reads 12:00.
  con.exec("UPDATE action_outbox SET status = 'approved', not_before = '2026-03-10T13:00:00Z' WHERE id = ?", {waiting});
  EXPECT_THROW(ledger::execute_action(con, cfg, clock, waiting), std::logic_error) << "a transaction is open";
  con.commit();
  EXPECT_EQ(error_of([&] { ledger::execute_action(con, cfg, clock, waiting); }),
            "action #" + std::to_string(waiting) +
                " is inside its grace window until 2026-03-10T13:00:00Z; approving it clears the window");
  // The pass leaves a row with an open window alone, even though it is approved and a working
  // transport is supplied.
  EXPECT_EQ(ledger::execute_ready(con, cfg, clock, 10, t).first, 0) << "the window is open";
}

// A caller that defers its commits' syncs still sends nothing on the strength
// of one that is not on disk: the claim, and what the caller committed before
// it, are synced once before the mail leaves; what follows the send waits
// for the caller's own sync.
TEST_F(Outbox, AnActionRunUnderDeferredSyncsSendsOnlyOnceItsClaimIsOnDisk) {
  cfg["actions"]["smtp"] = {{"host", "smtp.example.org"}, {"from_addr", "me@example.org"}, {"username", ""}};
  const auto id = ledger::propose_action(con, clock, email());
  ASSERT_TRUE(ledger::approve_action(con, clock, id));
  store::testing::SyncCounter syncs;
  // A second connection to the same file. The action runs on `route` while row() reads through
  // `con`, and another connection sees committed changes only.
  store::Db route = store::Db::open(con.filename());
  int at_send = -1;
  std::string seen_status;
  ledger::Transports t;
  t.smtp = [&](const std::vector<std::string>&, const std::string&, const std::string&, std::int64_t) {
    // Both values are taken inside the send, the one moment that matters: how many syncs have
    // happened, and what state other connections can see. Reading `executing` through `con` proves
    // that the claim was committed before the transport was called.
    at_send = syncs.log_syncs();
    seen_status = row(id)["status"].get<std::string>();
  };
  {
    store::DeferredSync one_sync(route);
    // Stands for a caller's own earlier commit, whose sync is still owed when the action starts.
    // It has to reach the disk together with the claim.
    route.exec("INSERT INTO sys_kv (key, value) VALUES ('test.before_the_send', '1')");
    route.commit();
    // Counting starts here, so syncs from the setup do not blur the expected numbers: 1 at the
    // send, still 1 after the receipt, 2 once the caller finishes.
    syncs.reset();
    ledger::execute_action(route, cfg, clock, id, t);
    EXPECT_EQ(at_send, 1) << "one sync, before the mail left";
    EXPECT_EQ(seen_status, "executing");
    EXPECT_EQ(syncs.log_syncs(), 1) << "the receipt after the send waits for the caller's sync";
    // Pays the sync the receipt's commit still owed, which raises the count from 1 to 2.
    one_sync.finish();
    EXPECT_EQ(syncs.log_syncs(), 2);
  }
  EXPECT_EQ(row(id)["status"], "executed");
}

// Internal actions run in this process without a transport. The last part shows that an
// unsubscribe by mailto sends nothing itself: it ends as executed and leaves a new mail draft for
// the owner to approve.
TEST_F(Outbox, InternalExecutorsAndUnsubscribeDraft) {
  ledger::Proposal archive;
  archive.action_type = "promise.archive";
  // Three ids for three outcomes: promise 1 is open and gets archived, 2 is already kept and stays
  // so, 3 does not exist. The result therefore reads 1 of 3, and the action still counts as
  // executed.
  archive.params = {{"promise_ids", {1, 2, 3}}, {"reason", "done"}};
  const auto a = ledger::propose_action(con, clock, archive);
  con.execute_script(
      "INSERT INTO promises(id, made_to, what, made_on, status) VALUES "
      "(1, 'x', 'a', '2026-01-01T00:00:00Z', 'open'), (2, 'x', 'b', '2026-01-01T00:00:00Z', 'kept');");
  ledger::execute_action(con, cfg, clock, a);
  EXPECT_EQ(row(a)["result"], "archived 1 of 3 promise(s)");
  EXPECT_EQ(row(a)["status"], "executed");
  // Archiving stores the promise as rejected; there is no separate archived status to look for.
  EXPECT_EQ(con.scalar_text("SELECT status FROM promises WHERE id = 1"), std::optional<std::string>("rejected"));
  EXPECT_EQ(con.scalar_text("SELECT status FROM promises WHERE id = 2"), std::optional<std::string>("kept"));

  ledger::Proposal note;
  note.action_type = "memory.note";
  note.params = {{"body", "likes tea"}};
  const auto n = ledger::propose_action(con, clock, note);
  // The note needs no approval call to run. Its writer is absent in this process, so the execution
  // throws, and the row carries the reason instead of staying executing.
  EXPECT_FALSE(error_of([&] { ledger::execute_action(con, cfg, clock, n); }).empty());
  EXPECT_EQ(row(n)["status"], "failed");
  EXPECT_EQ(row(n)["failure"], "memory notes are not wired in this process");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM memory_items"), 0);

  // From this endpoint the draft keeps the address and the subject. The subject is percent-decoded
  // and its double space collapsed, giving "Stop this list"; the cc is dropped, so a sender's link
  // cannot add recipients; and the body becomes the word unsubscribe.
  ledger::Proposal unsub;
  unsub.action_type = "email.unsubscribe";
  unsub.params = {{"sender", "news@example.org"}, {"method", "mailto"},
                  {"endpoint", "mailto:leave@example.org?subject=Stop%20this%20%20list&cc=boss@example.org"}};
  unsub.source_refs = {"message:4"};
  unsub.disposition = "auto";
  const auto u = ledger::propose_action(con, clock, unsub);
  ledger::execute_action(con, cfg, clock, u);
  // Relies on the draft being the next row inserted after the unsubscribe action.
  const auto draft_id = u + 1;
  EXPECT_EQ(row(u)["status"], "executed");
  EXPECT_EQ(row(u)["result"], "mailto-only: nothing was sent. Drafted email.send #" + std::to_string(draft_id) +
                                  " — it needs your approval before any mail leaves.");
  auto d = row(draft_id);
  EXPECT_EQ(d["status"], "proposed");
  // The draft is tainted although the unsubscribe proposal was not, as its address and subject
  // come from the sender's link. It also inherits the source reference, so withdrawing message:4
  // can reach it.
  EXPECT_EQ(d["tainted"], 1);
  EXPECT_EQ(d["source_refs"], "[\"message:4\"]");
  EXPECT_EQ(codes(draft_id), (std::vector<std::string>{"unsubscribe_mailto_only", "unsubscribe_for:news@example.org"}));
  EXPECT_EQ(ordered_json::parse(d["params"].get<std::string>()),
            (ordered_json{{"to", "leave@example.org"}, {"subject", "Stop this list"}, {"body", "unsubscribe"}}));
  // The optional is empty when the query finds no row, so this checks that no connection row
  // exists at all.
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM mcp_connections")) << "a mailto reaches no action server";
}

// A code lane row runs in a process of its own, started from the program the
// outbox was handed as `<program> action send <id>`; with none it is not
// started and the pass says so.
TEST_F(Outbox, ACodeLaneRowStartsAsASendOfTheProgramItWasHanded) {
  const auto script = std::filesystem::path(dir.path()) / "sender";
  const auto args = std::filesystem::path(dir.path()) / "sender.args";
  {
    std::ofstream f(script);
    // Writes one argument per line to a temporary name and then renames it. The test waits for the
    // final name, so once the file exists it is complete.
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::string program;
    bool started;
  };
  for (const Case& c : {Case{"no program", "", false}, Case{"a program", script.string(), true}}) {
    SCOPED_TRACE(c.name);
    // Without this a file from an earlier case could satisfy the wait below.
    std::filesystem::remove(args);
    // Inserted as already approved, without propose_action, because what is tested is how the pass
    // starts the row and not how it came to be.
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, status, disposition)"
             " VALUES ('2026-03-10T11:30:00Z', '2026-03-10T11:30:00Z', 'code.change', 'approved', 'auto')");
    con.commit();
    const auto id = con.last_insert_rowid();
    // The program is held for the whole process, so it is handed over just before the pass and
    // cleared just after it.
    ledger::init({c.program});
    const auto [executed, errors] = ledger::execute_ready(con, cfg, clock, 10, {});
    ledger::init({});
    // Takes the row out of the ready set. Otherwise the case without a program would leave an
    // approved row that the next case's pass would start as well.
    con.exec("UPDATE action_outbox SET status = 'rejected' WHERE id = ?", {id});
    con.commit();
    EXPECT_EQ(executed, 0) << "the row runs in its own process, never in the pass";
    if (!c.started) {
      EXPECT_EQ(errors, std::vector<std::string>{"#" + std::to_string(id) + ": the code lane could not be started"});
      continue;
    }
    EXPECT_TRUE(errors.empty()) << errors.front();
    // The sender runs on its own and the pass does not wait for it, so its output may appear after
    // execute_ready has returned. The sixty seconds are an upper limit for a slow machine.
    EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return std::filesystem::exists(args); }, std::chrono::seconds(60)))
        << "the code lane never wrote its arguments";
    std::ifstream in(args);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "action\nsend\n" + std::to_string(id) + "\n");
  }
}

// One bad row must not stop the pass, and a row left executing must show up by its age. The last
// part records a calendar event that was seen at the provider after the row itself had failed.
TEST_F(Outbox, ExecuteReadyCollectsErrorsAndStuckRowsAreVisible) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto p = email();
    // A subject per row lets the transport fail one chosen mail, the middle one, so that there is
    // work both before and after the failure.
    p.params["subject"] = "s" + std::to_string(i);
    ids.push_back(ledger::propose_action(con, clock, p));
    ledger::approve_action(con, clock, ids.back());
  }
  ledger::Transports t;
  t.smtp = [](const std::vector<std::string>&, const std::string& subject, const std::string&, std::int64_t) {
    if (subject == "s1") throw std::runtime_error("smtp said 554");
  };
  const auto [executed, errors] = ledger::execute_ready(con, cfg, clock, 10, t);
  // Rows s0 and s2 count and s1 is reported with its id. The third row being executed shows that
  // the pass went on after the error.
  EXPECT_EQ(executed, 2);
  EXPECT_EQ(errors, std::vector<std::string>{"#" + std::to_string(ids[1]) + ": smtp said 554"});
  EXPECT_EQ(row(ids[2])["status"], "executed");

  // Set to 11:00, so the row is at or before the 11:30 limit asked for below.
  con.exec("UPDATE action_outbox SET status = 'executing', updated_at = '2026-03-10T11:00:00Z' WHERE id = ?", {ids[1]});
  con.commit();
  const auto stuck = ledger::stuck_executing(con, "2026-03-10T11:30:00Z");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0]["id"], ids[1]);
  EXPECT_FALSE(ledger::approve_action(con, clock, ids[1]));
  EXPECT_FALSE(ledger::reject_action(con, clock, ids[1]));

  ledger::Proposal cal;
  cal.action_type = "calendar.create";
  cal.params = {{"summary", "Dentist"}, {"start", "2030-05-02T09:00:00Z"}, {"end", "2030-05-02T10:00:00Z"}};
  cal.proposed_by = "user";
  const auto c = ledger::propose_action(con, clock, cal);
  // Nothing to write to: refused in the core before any process starts.
  EXPECT_EQ(error_of([&] { ledger::execute_action(con, cfg, clock, c); }), "no writable calendar is configured");
  EXPECT_EQ(row(c)["failure"], "no writable calendar is configured");
  // A failed row may still turn executed when the event is found to exist: the observation
  // outweighs the earlier failure. A later call with another event id returns the first receipt
  // unchanged, so the call can be repeated.
  const auto seen = ledger::record_observed_calendar_creation(con, clock, c, "ev1");
  EXPECT_EQ(seen["status"], "executed");
  EXPECT_EQ(seen["result"], "google_event:ev1");
  EXPECT_EQ(ledger::record_observed_calendar_creation(con, clock, c, "ev2")["result"], "google_event:ev1");
}

// Whichever tap comes first settles the row, and the second changes nothing, even when it asks for
// the same thing. The second half covers the command line's narrower reject, which takes a failed
// row but not an approved one.
TEST_F(Outbox, TheOwnersDecisionIsOneGuardedUpdateOnTheWaitingRow) {
  struct Case {
    const char* name;
    bool first, second;   // approve?
  } cases[] = {{"do it, then leave it", true, false},
               {"leave it, then do it", false, true},
               {"do it twice", true, true},
               {"leave it twice", false, false}};
  for (const auto& c : cases) {
    const auto id = ledger::propose_action(con, clock, email());
    {
      // The inner scope closes the first transaction before the second begins on the same
      // connection.
      store::ImmediateTx tx(con);
      EXPECT_TRUE(ledger::decide_waiting(con, clock, id, c.first)) << c.name;
      tx.commit();
    }
    store::ImmediateTx tx(con);
    EXPECT_FALSE(ledger::decide_waiting(con, clock, id, c.second)) << c.name;
    // A false answer means that the caller writes nothing, so the second transaction is rolled
    // back. The status read afterwards is the first decision's.
    tx.rollback();
    EXPECT_EQ(row(id)["status"], c.first ? "approved" : "rejected") << c.name;
    if (c.first) {
      EXPECT_EQ(row(id)["approved_by"], "owner") << c.name;
    }
  }
  // The command line's reject leaves a row an approval already answered for.
  const auto approved = ledger::propose_action(con, clock, email());
  ASSERT_TRUE(ledger::approve_action(con, clock, approved));
  EXPECT_FALSE(ledger::reject_by_owner(con, clock, approved));
  EXPECT_EQ(row(approved)["status"], "approved");
  con.exec("UPDATE action_outbox SET status = 'failed', failure = 'smtp said 554' WHERE id = ?", {approved});
  con.commit();
  EXPECT_TRUE(ledger::reject_by_owner(con, clock, approved));
  EXPECT_EQ(row(approved)["status"], "rejected");
}

// Sets up rows that look alike in state and age and differ in who holds their claim, then checks
// which of them count as interrupted and which may run again. Internal rows get one more run;
// mails are left for the owner.
TEST_F(Outbox, ARowIsLeftByACrashOnlyWhenNoLiveProcessHoldsItsClaim) {
  ledger::Proposal archive;
  archive.action_type = "promise.archive";
  archive.params = {{"promise_ids", {1}}, {"reason", "done"}};
  const auto a = ledger::propose_action(con, clock, archive);
  ledger::execute_action(con, cfg, clock, a);
  // The claim named this process while it ran.
  EXPECT_EQ(con.scalar_text("SELECT holder FROM action_claims WHERE action_id = ?", {a}),
            std::optional<std::string>(kavio::util::own_process_identity()));

  // Makes a row as a crash would leave it: executing, and with a claim only when a holder is
  // given. The holder text is boot, process id and start time, parted by slashes.
  auto executing = [&](const std::string& type, const ordered_json& params, std::optional<std::string> holder) {
    ledger::Proposal p;
    p.action_type = type;
    p.params = params;
    p.disposition = "auto";
    const auto id = ledger::propose_action(con, clock, p);
    con.exec("UPDATE action_outbox SET status = 'executing', updated_at = '2026-01-02T00:00:00Z' WHERE id = ?", {id});
    if (holder)
      con.exec("INSERT INTO action_claims (action_id, holder, claimed_at) VALUES (?, ?, '2026-01-02T00:00:00Z')",
               {id, *holder});
    con.commit();
    return id;
  };
  con.execute_script("INSERT INTO promises(id, made_to, what, made_on, status) VALUES "
                     "(7, 'x', 'a', '2026-01-01T00:00:00Z', 'open');");
  // Holds the identity of this running test, so the claim is live. Its updated_at is as old as the
  // others', which shows that age plays no part.
  const auto live = executing("email.send", email().params, kavio::util::own_process_identity());
  // The boot part does not match this machine's current boot, so no running process can be the
  // holder.
  const auto other_boot = executing("email.send", email().params, std::string("another-boot/1/1"));
  // With no holder given there is no action_claims row, which also counts as left behind.
  const auto unclaimed = executing("promise.archive", {{"promise_ids", {7}}, {"reason", "done"}}, std::nullopt);
  const auto note = executing("memory.note", {{"body", "likes tea"}}, std::string("another-boot/2/2"));
  std::vector<std::int64_t> left;
  for (const auto& r : ledger::interrupted_executing(con)) left.push_back(r["id"].get<std::int64_t>());
  EXPECT_EQ(left, (std::vector<std::int64_t>{other_boot, unclaimed, note})) << "the live claim is not a leftover";
  EXPECT_EQ(ledger::interrupted_executing(con)[0]["status"], "executing");

  // Internal rows run once more through their executor; the mail stays as it is.
  EXPECT_EQ(ledger::rerun_interrupted_internal(con, clock), 1);
  EXPECT_EQ(row(unclaimed)["status"], "executed");
  EXPECT_EQ(row(unclaimed)["result"], "archived 1 of 1 promise(s)");
  EXPECT_EQ(con.scalar_text("SELECT status FROM promises WHERE id = 7"), std::optional<std::string>("rejected"));
  // Without the note's writer its re-run fails in the open.
  EXPECT_EQ(row(note)["status"], "failed");
  EXPECT_EQ(row(note)["failure"], "memory notes are not wired in this process");
  // It is interrupted too, but a mail may already have left, so running it again could send it
  // twice. The row waits for the owner to settle it.
  EXPECT_EQ(row(other_boot)["status"], "executing");
  EXPECT_EQ(row(live)["status"], "executing");

  // A re-run that was itself interrupted is never run a third time.
  con.exec("UPDATE action_outbox SET status = 'executing' WHERE id = ?", {unclaimed});
  // Imitates a crash during the re-run: the state is put back and the claim is given to a process
  // from another boot. Nothing else is changed, so what the first re-run left on record is what
  // stops another.
  con.exec("UPDATE action_claims SET holder = 'another-boot/3/3' WHERE action_id = ?", {unclaimed});
  con.commit();
  EXPECT_EQ(ledger::rerun_interrupted_internal(con, clock), 0);
  EXPECT_EQ(row(unclaimed)["status"], "executing");
  EXPECT_FALSE(ledger::approve_action(con, clock, other_boot));
  EXPECT_FALSE(ledger::reject_action(con, clock, other_boot));
}

// A grace window may turn into an approval once the owner has been told and has stayed silent. Two
// rows show both sides: one whose notice was not delivered, and one whose notice was.
TEST_F(Outbox, GraceSettlingAndTheProposalSeam) {
  // Scopes are trimmed and unknown ones dropped, so the padded calendar.cancel is kept and
  // nonsense is not.
  cfg["actions"]["grace_scopes"] = {" calendar.cancel ", "nonsense", "code"};
  EXPECT_EQ(kavio::actions::grace::granted_scopes(cfg), (std::vector<std::string>{"calendar.cancel", "code"}));
  const ordered_json cancel{{"event_ref", "event:3"}, {"summary", "Dentist"}, {"reason", "moved"}};
  kavio::actions::agency::NoticeOptions o;
  o.tainted = true;
  // Proposes the row and stores its notice in one call. The empty braces are a push with no
  // transport, so the notice is saved but stays undelivered.
  const auto [id, rec] = kavio::actions::agency::propose_and_notify(con, cfg, clock, {}, "calendar.cancel", cancel,
                                                                     {"calendar_contradiction"}, "t", "b", o);
  auto r = row(id);
  EXPECT_EQ(r["disposition"], "notify_grace");
  EXPECT_EQ(r["not_before"], "2026-03-10T14:00:00Z");
  ASSERT_TRUE(rec) << "the gate persists the notice before delivering it";
  auto notice = con.query_one("SELECT message, goal_refs, delivered FROM recommendations WHERE id = ?", {*rec});
  // This reference is the tie between a notice and its action.
  EXPECT_EQ(notice->get_text("goal_refs"), "[\"action:" + std::to_string(id) + "\"]");
  EXPECT_NE(notice->get_text("message").find("Happens at 14:00 unless you stop it."), std::string::npos);
  EXPECT_EQ(notice->get_int("delivered"), 0) << "no transport behind the empty push";
  // Brings the clock to 14:00, exactly the window's end; the window counts as over at that moment.
  clock.advance({.hours = 2});
  // Nothing is approved, because silence says nothing when the owner was not told. The window is
  // cleared and the row goes back to waiting for an explicit answer, with a code that says why.
  EXPECT_EQ(kavio::actions::grace::settle(con, cfg, clock), 0);
  r = row(id);
  EXPECT_EQ(r["status"], "proposed");
  EXPECT_TRUE(r["not_before"].is_null());
  EXPECT_EQ(codes(id).back(), "grace_cancelled_never_delivered");

  // A delivered notice lets the window approve; agency off disarms it.
  const auto delivered = ledger::propose_action(con, clock, [&] {
    ledger::Proposal p;
    p.action_type = "calendar.cancel";
    p.params = cancel;
    // Made at 14:00 with half an hour to run, so the advance of 30 minutes below lands exactly on
    // its end.
    p.grace_until = "2026-03-10T14:30:00Z";
    return p;
  }());
  // propose_action sends no notice, so a delivered one is written by hand with the reference
  // format checked above.
  con.exec("INSERT INTO recommendations (ts, goal_refs, delivered) VALUES ('2026-03-10T12:00:00Z', ?, 1)",
           {"[\"action:" + std::to_string(delivered) + "\"]"});
  // A notice for another action whose id has this one as its beginning, such as action:20 beside
  // action:2.
  con.exec("INSERT INTO recommendations (ts, goal_refs, delivered) VALUES ('2026-03-10T12:00:00Z', ?, 1)",
           {"[\"action:" + std::to_string(delivered) + "0\"]"});
  con.commit();
  clock.advance({.minutes = 30});
  EXPECT_EQ(kavio::actions::grace::settle(con, cfg, clock), 1);
  EXPECT_EQ(row(delivered)["approved_by"], "grace");
  EXPECT_EQ(codes(delivered).back(), "grace_elapsed_no_veto");
}

// Grouped proposals are each saved with a suppressed notice, and a separate summary is what
// reaches the owner. It speaks once for a pile and stays quiet while that pile is still waiting.
TEST_F(Outbox, CoalescedProposalsAreSilentMembersAndThePileSpeaksOnce) {
  namespace coalesce = kavio::intervene::coalesce;
  cfg["quiet_hours"] = ordered_json::array({"00:00", "00:00"});
  cfg["interventions"] = {{"spontaneous", true}};
  kavio::testing::peers::RecordingPush pushes;
  const auto push = kavio::deliver::Push::of(pushes.push());
  // The type together with the domain forms the group key admin/unsubscribe_confirm. The summary
  // request further down must name the same pair to find these members.
  kavio::actions::agency::NoticeOptions o;
  o.type_ = "unsubscribe_confirm";
  o.coalesce_group = true;
  o.goal_refs = {"goal:4"};
  auto propose = [&](int i) {
    auto p = email(false, "kavio");
    p.params["subject"] = "s" + std::to_string(i);
    const auto [id, rec] =
        kavio::actions::agency::propose_and_notify(con, cfg, clock, push, p.action_type, p.params, {"newsletter"}, "t", "b", o);
    EXPECT_EQ(row(id)["status"], "proposed");
    // The group code is added to the action after the caller's own reason; the notice gets the
    // further code coalesced_member, which the action does not carry.
    EXPECT_EQ(codes(id), (std::vector<std::string>{"newsletter", "coalesce_group:admin/unsubscribe_confirm"}));
    EXPECT_TRUE(rec);
    auto member = con.query_one("SELECT reason_codes, goal_refs, delivered, outcome FROM recommendations WHERE id = ?",
                                {rec.value_or(0)});
    EXPECT_EQ(ledger::json_list(member->get_text("reason_codes")),
              (std::vector<std::string>{"newsletter", "coalesce_group:admin/unsubscribe_confirm", "coalesced_member"}));
    EXPECT_EQ(ledger::json_list(member->get_text("goal_refs")),
              (std::vector<std::string>{"goal:4", "action:" + std::to_string(id)}));
    // Saved but kept back: the member has a row of its own with outcome suppressed, and no push is
    // made for it.
    EXPECT_EQ(member->get_int("delivered"), 0);
    EXPECT_EQ(member->get_text("outcome"), "suppressed");
    return id;
  };
  coalesce::SummaryRequest s;
  s.domain = "admin";
  s.type = "unsubscribe_confirm";
  s.title = "Kavio: newsletters";
  // Receives the number of members the summary speaks for, which the two pushes below show as 3
  // and then 2.
  s.body = [](std::size_t n) { return std::to_string(n) + " senders to stop"; };
  auto summary = [&] { return coalesce::deliver_summary(con, cfg, clock, push, s); };

  std::vector<std::int64_t> first;
  for (int i = 0; i < 3; ++i) first.push_back(propose(i));
  EXPECT_TRUE(pushes.calls().empty());
  const auto announced = summary();
  ASSERT_TRUE(announced);
  ASSERT_EQ(pushes.calls().size(), 1u);
  auto rec = con.query_one("SELECT reason_codes, goal_refs FROM recommendations WHERE id = ?", {*announced});
  EXPECT_EQ(ledger::json_list(rec->get_text("reason_codes"))[2], "coalesced_count:3");
  // The summary names no action, unlike the members' notices, which each carry an action
  // reference.
  EXPECT_EQ(rec->get_text("goal_refs"), "[]");

  // The pile grows from three to five, but the three already announced still wait, so no second
  // push goes out.
  propose(3);
  propose(4);
  EXPECT_FALSE(summary());
  // Settles the announced members. The two added later remain, so the next summary speaks again
  // and counts 2, not 5.
  for (auto id : first) ledger::reject_action(con, clock, id);
  const auto again = summary();
  ASSERT_TRUE(again);
  EXPECT_EQ(pushes.calls().size(), 2u);
  // Compares the first line of the body alone; what follows a line break is left out of the check.
  EXPECT_EQ(pushes.calls()[1].body.substr(0, pushes.calls()[1].body.find('\n')), "2 senders to stop");
}

// With agency off the approved mail is refused, which gives the stage an error without any mail
// settings. The stage returns the number executed, here 0, and writes a line per error to the
// stream it is given.
TEST_F(Outbox, ReadyActionsStageReportsEachError) {
  const auto a = ledger::propose_action(con, clock, email());
  ledger::approve_action(con, clock, a);
  policy::set_agency_enabled(con, false);
  std::ostringstream err;
  EXPECT_EQ(kavio::actions::stages::run_ready_actions(con, cfg, clock, {}, err), 0);
  EXPECT_EQ(err.str(), "quendo: action #" + std::to_string(a) + ": action policy was revoked before execution\n");
}

// An owner-selected reply is tested again, inside the claim's transaction,
// before anything is sent; until its conversation context can be built every
// reply ends rejected, its case back to waiting for evidence.
TEST_F(Outbox, SelectedRepliesAreValidatedAgainBeforeExecution) {
  // Raised before each use, so cases are numbered from 101 on, and each case uses its own id as
  // its source_node_id as well.
  int next_case = 100;
  auto add_case = [&](const std::string& operation, std::optional<std::int64_t> action_id, const std::string& result) {
    const std::int64_t id = ++next_case;
    con.exec("INSERT INTO responsibilities (id, created_at, updated_at, source_node_id, source_changed_at, source_reason,"
             " judgment, operation, state, action_id, result) VALUES (?1, '2026-03-10T11:00:00Z',"
             " '2026-03-10T11:00:00Z', ?1, '2026-03-10T11:00:00Z', 'message', 'reply_needed', ?2, 'waiting_action', ?3, ?4)",
             {id, operation, action_id ? store::Param(*action_id) : store::Param(nullptr), result});
    con.commit();
    return id;
  };
  // Builds a stored reply with the options a and b and a selection that names an action and an
  // option. The cases below break one of these links at a time.
  auto reply_result = [](std::int64_t action, const ordered_json& option_id) {
    return ordered_json{{"reply",
                         {{"options", {{{"id", "a"}, {"text", "Yes"}}, {{"id", "b"}, {"text", "No"}}}},
                          {"selection", {{"action_id", action}, {"option_id", option_id}}}}}}
        .dump();
  };
  struct Case {
    const char* name;
    // Builds the cases for the action; returns the refs and the case that must move (if any).
    std::function<std::pair<std::vector<std::string>, std::optional<std::int64_t>>(std::int64_t)> refs;
    const char* reason;
  };
  auto ref = [](std::int64_t c) { return "responsibility:" + std::to_string(c); };
  // Ordered by how far the test of the reply gets: the reference first, then the case itself, then
  // the selection, then the option, and last the channel. Up to the mismatches no case is moved,
  // since none can be said to belong to this action.
  const std::vector<Case> cases = {
      {"no case", [&](std::int64_t) { return std::pair{std::vector<std::string>{"message:4"}, std::optional<std::int64_t>{}}; },
       "reply_responsibility_missing"},
      {"two cases",
       [&](std::int64_t a) {
         // Either case alone would pass this first step; with two there is no telling which one
         // the reply answers, so neither is used.
         return std::pair{std::vector<std::string>{ref(add_case("reply", a, "{}")), ref(add_case("reply", a, "{}"))},
                          std::optional<std::int64_t>{}};
       },
       "reply_responsibility_missing"},
      {"a case that is no reply",
       [&](std::int64_t a) {
         // The selection is valid and the action matches; the operation alone, prepare instead of
         // reply, makes it a mismatch.
         return std::pair{std::vector<std::string>{ref(add_case("prepare", a, reply_result(a, "a")))},
                          std::optional<std::int64_t>{}};
       },
       "reply_responsibility_mismatch"},
      {"a reply case of another action",
       [&](std::int64_t) {
         return std::pair{std::vector<std::string>{ref(add_case("reply", std::nullopt, "{}"))},
                          std::optional<std::int64_t>{}};
       },
       "reply_responsibility_mismatch"},
      {"no selection",
       [&](std::int64_t a) {
         // Text that does not parse is treated as a reply without a selection, so the case moves
         // on instead of the parse error reaching the caller.
         const auto c = add_case("reply", a, "not json");
         return std::pair{std::vector<std::string>{ref(c)}, std::optional<std::int64_t>{c}};
       },
       "reply_selection_missing"},
      {"a selection for another action",
       [&](std::int64_t a) {
         // The option exists, but the selection was made for another action and must not carry
         // over to this one.
         const auto c = add_case("reply", a, reply_result(a + 1000, "a"));
         return std::pair{std::vector<std::string>{ref(c)}, std::optional<std::int64_t>{c}};
       },
       "reply_selection_missing"},
      {"the selected option is gone",
       [&](std::int64_t a) {
         const auto c = add_case("reply", a, reply_result(a, "z"));
         return std::pair{std::vector<std::string>{ref(c)}, std::optional<std::int64_t>{c}};
       },
       "reply_option_missing"},
      {"everything holds, but no reply context can be built yet",
       [&](std::int64_t a) {
         // Every link holds and option b exists. No ReplyCheck is set in this test, so the reply
         // is still refused for want of a context.
         const auto c = add_case("reply", a, reply_result(a, "b"));
         return std::pair{std::vector<std::string>{ref(c)}, std::optional<std::int64_t>{c}};
       },
       "reply_channel_unsupported"},
  };
  int sent = 0;
  ledger::Transports t;
  t.smtp = [&](const std::vector<std::string>&, const std::string&, const std::string&, std::int64_t) { ++sent; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger::Proposal p = email();
    // This code marks the mail as an owner-selected reply. The mails elsewhere carry
    // manual_email_draft and go out without this test.
    p.reason_codes = {"message_reply"};
    const auto id = ledger::propose_action(con, clock, p);
    // The cases must name the action's id, so they are built after the proposal, and its
    // source_refs are filled in by hand afterwards.
    auto [refs, moves] = c.refs(id);
    con.exec("UPDATE action_outbox SET source_refs = ? WHERE id = ?", {ordered_json(refs).dump(), id});
    con.commit();
    // A case that the row does not reference stays as it was.
    const auto bystander = add_case("reply", std::nullopt, "{\"keep\": 1}");
    ASSERT_TRUE(ledger::approve_action(con, clock, id));
    // One string with the id, state and result of each case except the one expected to move. Ids
    // start at 101, so -1 excludes none when no case may change.
    const std::string before_cases = *con.scalar_text(
        "SELECT COALESCE(group_concat(id || ':' || state || ':' || result, '|'), '') FROM responsibilities WHERE id <> ?",
        {moves ? *moves : std::int64_t{-1}});
    EXPECT_EQ(error_of([&] { ledger::execute_action(con, cfg, clock, id, t); }),
              "selected reply is stale or its sender is unavailable");
    // The refusal is thrown from inside the claim's work; the caller must get the connection back
    // with its transaction closed.
    EXPECT_FALSE(con.in_transaction());
    EXPECT_EQ(row(id)["status"], "rejected");
    // The thrown text is the same in each case, so the row's failure is where the exact reason is
    // found.
    EXPECT_EQ(row(id)["failure"], c.reason);
    EXPECT_EQ(*con.scalar_text(
                  "SELECT COALESCE(group_concat(id || ':' || state || ':' || result, '|'), '') FROM responsibilities WHERE id <> ?",
                  {moves ? *moves : std::int64_t{-1}}),
              before_cases);
    EXPECT_EQ(*con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {bystander}), "waiting_action");
    if (moves) {
      auto rc = con.query_one("SELECT state, updated_at, result FROM responsibilities WHERE id = ?", {*moves});
      ASSERT_TRUE(rc);
      // The case goes back to waiting for evidence, and updated_at moves from the 11:00 it was
      // created with to the clock's 12:00. The result must parse even where it held "not json"
      // before.
      EXPECT_EQ(rc->get_text("state"), "waiting_evidence");
      EXPECT_EQ(rc->get_text("updated_at"), "2026-03-10T12:00:00Z");
      const auto result = ordered_json::parse(rc->get_text("result"));
      EXPECT_EQ(result["reason"], c.reason);
      EXPECT_EQ(result["receipt"], "reply_not_sent_stale_or_unavailable");
    }
    // Rejected is final: the row cannot run again.
    EXPECT_THROW(ledger::execute_action(con, cfg, clock, id, t), std::exception);
  }
  // Counted over the whole loop: no case reached the transport, including the one where everything
  // but the context was in order.
  EXPECT_EQ(sent, 0);
}

}  // namespace
