/*
 * Runs memory formation, its provenance checks, the support repair and the local chat catch-up
 * against a test database, together with the neighbouring lesson, goal-question and preference
 * code. The fixtures build on one another: Formation inserts messages and outbox notes, CatchUp
 * adds a scripted local model, and ProvenChain adds the graph change and responsibility case that
 * a tainted note must cite. Rows are mostly written with plain SQL, so a test can put the database
 * into a precise state and then call the production function. Refusals are checked by their fixed
 * code and by what stayed unwritten, including that no transaction is left open.
 */
#include "memory/memory_formation.hpp"
#include "app/wiring.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "actions/ledger.hpp"
#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "graph/knowledge.hpp"
#include "graph/learning.hpp"
#include "memory/ambitions.hpp"
#include "memory/behavior.hpp"
#include "memory/memory.hpp"
#include "memory/owner_changes.hpp"
#include "memory/preferences.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace kavio::memory {
namespace {

using graph::testing::at;
using graph::testing::GraphDb;
using nlohmann::ordered_json;
namespace mf = memory_formation;

// Each helper that inserts a row also commits it. Without that, form and from_action would find a
// transaction open and join it through a savepoint, and the tests that expect no transaction
// afterwards would fail.
struct Formation : GraphDb {
  Formation() { app::wiring::memory_room(); }

  // The running number gives each message its own source_record_id ("r1", "r2", ...), so several
  // messages from one source stay distinct rows. Tests vary only the time and the source; chat,
  // sender and body are fixed.
  std::int64_t message(const std::string& ts = "2025-03-01T08:00:00Z", const std::string& source = "whatsapp") {
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, ts, body, conversation_kind)"
             " VALUES (?, ?, 'chat-1', '4915550001@s.whatsapp.net', ?, 'See you at the usual place', 'direct')",
             {source, "r" + std::to_string(++seq), ts});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The id must exist, as the optional is dereferenced unchecked.
  store::Row row(std::int64_t id) { return *con.query_one("SELECT * FROM messages WHERE id = ?", {id}); }
  // Reads the rows at the moment of the call, so the observations carry each message's current
  // revision. A test that needs an outdated observation has to take the row earlier and call
  // mf::form itself.
  std::optional<std::int64_t> form(const std::vector<std::int64_t>& ids, const std::string& kind = "message_context",
                                   ordered_json confidence = 0.8, const std::string& key = "usual place",
                                   const std::string& value = "Meets at the usual place") {
    std::vector<store::Row> obs;
    for (auto id : ids) obs.push_back(row(id));
    return mf::form(con, clock, key, value, kind, confidence, obs);
  }
  std::int64_t memories() { return count("SELECT COUNT(*) FROM memory_items"); }
  // Writes the outbox row directly, bypassing any proposal step. The status selects the path under
  // test: "executing" for a direct from_action, "approved" for a run through the ledger,
  // "executed" for the repair. The fixed creation time of 08:30 matters too, since the engagement
  // stamps in the proof-chain cases lie just before or after it.
  std::int64_t note(const ordered_json& params, const ordered_json& refs, bool tainted,
                    const std::string& status = "executing") {
    con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, tainted,"
             " source_refs, proposed_by) VALUES ('2025-03-01T08:30:00Z', '2025-03-01T08:30:00Z', 'memory.note', ?, ?,"
             " 'auto', ?, ?, 'kavio')",
             {params.dump(), status, tainted ? 1 : 0, refs.dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  int seq = 0;
};

// Each case breaks one condition of an otherwise acceptable call and expects none, no rows and no
// open transaction. Numeric cases sit one step beyond the limit: 0.64 against 0.65, 161 characters
// against 160, 501 against 500 and 21 observations against 20.
TEST(memory_formation, WeakInputFormsNothing) {
  Formation f;
  const auto m = f.message();
  // Three messages on one calendar day, for the pattern rule: their number alone does not carry an
  // observed_pattern. The closing check swaps the third for the message of 1 March, which makes
  // two days, and the pattern forms.
  const auto day1 = f.message("2025-02-27T08:00:00Z"), day1b = f.message("2025-02-27T09:00:00Z"),
             day1c = f.message("2025-02-27T10:00:00Z");
  std::vector<std::int64_t> many;
  // The same message repeated 21 times still goes over the limit of 20 observations.
  for (int i = 0; i < 21; ++i) many.push_back(m);
  struct Case {
    const char* what;
    // A callable, not a stored result, so that a case's changes to the database happen only when
    // its turn comes in the loop.
    std::function<std::optional<std::int64_t>()> run;
  };
  const std::vector<Case> cases = {
      {"other kind", [&] { return f.form({m}, "fact"); }},
      {"confidence 0.64", [&] { return f.form({m}, "message_context", 0.64); }},
      {"confidence true", [&] { return f.form({m}, "message_context", true); }},
      {"confidence above 1", [&] { return f.form({m}, "message_context", 1.5); }},
      {"key of 161", [&] { return f.form({m}, "message_context", 0.8, std::string(161, 'k')); }},
      {"blank key", [&] { return f.form({m}, "message_context", 0.8, "   "); }},
      {"value of 501", [&] { return f.form({m}, "message_context", 0.8, "k", std::string(501, 'v')); }},
      {"no observations", [&] { return f.form({}); }},
      {"21 observations", [&] { return f.form(many); }},
      {"pattern on one day", [&] { return f.form({day1, day1b, day1c}, "observed_pattern"); }},
      {"ts without zone",
       [&] {
         auto r = f.row(m);
         f.con.exec("UPDATE messages SET ts = '2025-03-01T08:00:00' WHERE id = ?", {m});
         f.con.commit();
         auto out = f.form({m});
         // The message is shared by the other cases, so each change to it is undone before the
         // case ends; otherwise later cases could be refused for the wrong reason.
         f.con.exec("UPDATE messages SET ts = '2025-03-01T08:00:00Z' WHERE id = ?", {m});
         f.con.commit();
         return out;
       }},
      {"ts a second in the future",
       [&] { return f.form({f.message("2025-03-01T09:00:01Z")}); }},
      {"revision changed after reasoning",
       [&] {
         // The observation is taken at revision 1 before the row moves to revision 2. form must
         // compare what the caller reasoned about with the row as it now stands, and refuse when
         // they differ.
         std::vector<store::Row> obs{f.row(m)};
         f.con.exec("UPDATE messages SET source_revision = 2 WHERE id = ?", {m});
         f.con.commit();
         auto out = mf::form(f.con, f.clock, "usual place", "v", "message_context", 0.8, obs);
         f.con.exec("UPDATE messages SET source_revision = 1 WHERE id = ?", {m});
         f.con.commit();
         return out;
       }},
      {"source without derive",
       [&] {
         // Collect is allowed and derive is not, which is enough to refuse. Deleting the row
         // afterwards restores the default, where an absent permission row permits.
         f.con.exec("INSERT INTO source_permissions(source, collect, derive) VALUES ('whatsapp', 1, 0)");
         f.con.commit();
         auto out = f.form({m});
         f.con.exec("DELETE FROM source_permissions");
         f.con.commit();
         return out;
       }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.run().has_value()) << c.what;
    // form opened its own transaction here, so a refusal has to end it as well; one left open
    // would silently become the next case's outer transaction.
    EXPECT_FALSE(f.con.in_transaction()) << c.what;
  }
  EXPECT_EQ(f.memories(), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM memory_support"), 0);
  // A pattern over two days forms.
  EXPECT_TRUE(f.form({day1, day1b, m}, "observed_pattern", 0.8, "pattern key").has_value());
}

TEST(memory_formation, FormsOnceAndFollowsTheMessageRevision) {
  // Follows one memory through its life: formed, repeated, outdated by an edit, formed anew, given
  // a second message and finally losing one. The id stays the same throughout, while the support
  // rows always describe the latest accepted evidence.
  Formation f;
  const auto m = f.message();
  const auto id = f.form({m});
  ASSERT_TRUE(id);
  const auto r = f.con.query_one("SELECT * FROM memory_items WHERE id = ?", {*id});
  // The stored key carries an "inferred:" prefix, so "usual place" is kept as "inferred:usual
  // place". A lookup by the key that was passed in would miss the row.
  EXPECT_EQ(r->get_text("key"), "inferred:usual place");
  EXPECT_EQ(r->get_text("kind"), "message_context");
  EXPECT_EQ(ordered_json::parse(r->get_text("evidence")), ordered_json::array({"message:" + std::to_string(m)}));
  EXPECT_EQ(r->get_text("source_ref"), "message:" + std::to_string(m));
  EXPECT_EQ(r->get_int("user_confirmed"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM memory_support WHERE memory_id = " + std::to_string(*id) +
                    " AND message_id = " + std::to_string(m) + " AND source_revision = 1"),
            1);
  EXPECT_TRUE(mf::supported(f.con, *id));
  // Having support does not raise trust: a memory formed from a message still counts as outside
  // text.
  EXPECT_EQ(trust(row_from(*r)), "outside_text");

  // The same claim again writes nothing.
  const auto changes = f.count("SELECT COUNT(*) FROM graph_changes");
  // Moving the clock makes the next check meaningful. With the time standing still, a needless
  // rewrite would store the same updated_at and go unnoticed.
  f.clock.advance(util::Span{.minutes = 5});
  EXPECT_EQ(f.form({m}), id);
  EXPECT_EQ(f.con.query_one("SELECT updated_at FROM memory_items WHERE id = ?", {*id})->get_text("updated_at"),
            r->get_text("updated_at"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM graph_changes"), changes);

  // An edited message no longer supports the row until it is formed anew.
  f.con.exec("UPDATE messages SET source_revision = 2, body = 'edited' WHERE id = ?", {m});
  f.con.commit();
  // The support row still records revision 1 while the message is at 2, so the proof fails
  // although the memory row itself has not changed.
  EXPECT_FALSE(mf::supported(f.con, *id));
  // The helper reads the message again and therefore passes revision 2. The existing memory is
  // bound to it under the same id.
  EXPECT_EQ(f.form({m}), id);
  EXPECT_TRUE(mf::supported(f.con, *id));
  // count returns the first column of the query, so here it yields the recorded revision, not a
  // number of rows.
  EXPECT_EQ(f.count("SELECT source_revision FROM memory_support WHERE memory_id = " + std::to_string(*id)), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM memory_support"), 1);

  // A second message replaces the support set as a whole.
  const auto m2 = f.message("2025-03-01T08:10:00Z");
  // The new message is both first in the list and the later one, so the source_ref check below
  // does not show which of the two decides.
  EXPECT_EQ(f.form({m2, m}), id);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM memory_support WHERE memory_id = " + std::to_string(*id)), 2);
  EXPECT_EQ(f.con.query_one("SELECT source_ref FROM memory_items WHERE id = ?", {*id})->get_text("source_ref"),
            "message:" + std::to_string(m2));

  // A vanished message takes the support with it.
  f.con.exec("DELETE FROM messages WHERE id = ?", {m2});
  f.con.commit();
  // One missing message is enough: the other is still there at its recorded revision, yet the
  // memory no longer counts as supported.
  EXPECT_FALSE(mf::supported(f.con, *id));
}

// Once the owner has confirmed, corrected or retired a memory, its key is closed to inference. The
// second call offers a different value, because repeating the same claim could return the old id
// without showing whether an overwrite is refused.
TEST(memory_formation, ConfirmedCorrectedOrRetiredKeysAreNeverFormedAgain) {
  for (const std::string how : {"confirmed", "corrected", "retired"}) {
    Formation f;
    const auto m = f.message();
    const auto id = f.form({m});
    ASSERT_TRUE(id) << how;
    if (how == "confirmed") {
      f.con.exec("UPDATE memory_items SET user_confirmed = 1 WHERE id = ?", {*id});
      f.con.commit();
    } else if (how == "corrected") {
      // Forming a memory also leaves a claim node in the graph under "claim:memory:<id>". A
      // correction goes to that node and not to the memory row, and form has to respect it all the
      // same.
      auto node = graph::get_node_by_key(f.con, "claim", "claim:memory:" + std::to_string(*id));
      ASSERT_TRUE(node);
      ASSERT_TRUE(graph::correct(f.con, f.clock, *node, "Meets elsewhere"));
      f.con.commit();
    } else {
      // No commit follows here, unlike in the other two branches. The transaction check below
      // therefore also relies on retire leaving none open.
      retire(f.con, f.clock, *id);
    }
    EXPECT_FALSE(f.form({m}, "message_context", 0.8, "usual place", "Another value").has_value()) << how;
    EXPECT_FALSE(f.con.in_transaction());
  }
}

TEST(memory_formation, FormJoinsTheCallersTransactionThroughASavepoint) {
  Formation f;
  const auto m = f.message();
  // The message is committed before this transaction starts, so the rollback removes only what
  // form wrote. That form returns with the transaction still open shows it released its savepoint
  // without committing the caller's work.
  f.con.begin_immediate();
  const auto id = f.form({m});
  ASSERT_TRUE(id);
  EXPECT_TRUE(f.con.in_transaction());
  f.con.rollback();
  EXPECT_EQ(f.memories(), 0);
  // The memory and its proof disappear together; neither may outlive a rollback by the caller.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM memory_support"), 0);
}

// Sets the two routes for notes side by side. An untainted note on the owner's word needs no
// support rows, while a tainted one must prove its origin or fail, and a memory that a tainted
// note names as its result counts as unsupported until it has rows.
TEST(memory_formation, OwnerNoteIsWrittenWithoutSupportAndTaintedNoteNeedsProof) {
  Formation f;
  // An untainted note citing only the owner: no support rows, supported.
  const auto owner = f.note({{"key", "tea"}, {"body", "Prefers green tea"}, {"user_confirmed", false}},
                            {"owner:chat:1"}, false, "approved");
  // Runs the note through the ledger and not through from_action directly, so the memory and the
  // action's receipt are both checked as they end up in the database.
  actions::ledger::execute_action(f.con, ordered_json::object(), f.clock, owner);
  const auto done = f.con.query_one("SELECT status, result FROM action_outbox WHERE id = ?", {owner});
  ASSERT_EQ(done->get_text("status"), "executed");
  const std::string result = done->get_text("result");
  ASSERT_EQ(result.rfind("memory:", 0), 0u) << result;
  // The receipt has the form "memory:<id>"; the prefix is seven characters long, so "memory:12"
  // gives 12.
  const auto id = std::stoll(result.substr(7));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM memory_support"), 0);
  EXPECT_TRUE(mf::supported(f.con, id));
  EXPECT_EQ(f.con.query_one("SELECT value FROM memory_items WHERE id = ?", {id})->get_text("value"), "Prefers green tea");

  // A tainted note citing only a message fails before anything is written.
  const auto m = f.message();
  // The owner's note has already stored a memory, so the failed run is measured against this count
  // and not against zero.
  const auto before = f.memories();
  const auto tainted = f.note({{"key", "place"}, {"body", "Usual place"}, {"user_confirmed", false}},
                              {"message:" + std::to_string(m)}, true, "approved");
  // The failure reaches the caller as an exception and is also recorded on the action, with the
  // provenance code as its text. Both have to hold, since later readers see only the row.
  EXPECT_ANY_THROW(actions::ledger::execute_action(f.con, ordered_json::object(), f.clock, tainted));
  const auto failed = f.con.query_one("SELECT status, failure FROM action_outbox WHERE id = ?", {tainted});
  EXPECT_EQ(failed->get_text("status"), "failed");
  EXPECT_EQ(failed->get_text("failure"), "memory_graph_proof_missing");
  EXPECT_EQ(f.memories(), before);

  // A tainted note's memory without support rows is unsupported.
  RememberArgs a;
  a.key = "old";
  a.value = "Written before support existed";
  a.user_confirmed = false;
  // Writing through remember leaves no support rows, which is the state of a note from before
  // support was recorded.
  const auto old = remember(f.con, f.clock, a);
  const auto bare = f.note({{"key", "old"}, {"body", "v"}}, {"owner:x"}, true, "executed");
  // The link is made by the result text alone. Until the tainted note names the memory here,
  // nothing distinguishes that memory from an owner's note without rows.
  f.con.exec("UPDATE action_outbox SET result = ? WHERE id = ?", {"memory:" + std::to_string(old), bare});
  f.con.commit();
  EXPECT_FALSE(mf::supported(f.con, old));
  // The earlier memory also lacks support rows but stays supported, because no tainted note names
  // it.
  EXPECT_TRUE(mf::supported(f.con, id));
}

// Walks the refusals that come before any responsibility case is needed: no sources at all, no
// usable graph change among them, then a well-formed change reference that matches no stored
// change. Each note is tainted and executing, so the sources are the only thing at fault.
TEST(memory_formation, ProvenanceCodes) {
  Formation f;
  const auto m = f.message();
  const std::string msg = "message:" + std::to_string(m);
  const ordered_json params = {{"key", "k"}, {"body", "v"}, {"user_confirmed", false}};
  struct Case {
    ordered_json refs;
    ordered_json params;
    const char* code;
  };
  const std::vector<Case> cases = {
      {ordered_json::array(), params, "memory_source_proof_missing"},
      {ordered_json::array({msg}), params, "memory_graph_proof_missing"},
      {ordered_json::array({"graph_change:1@x#1", "graph_change:2@y#1", msg}), params, "memory_graph_proof_missing"},
      {ordered_json::array({"graph_change:999@2025-03-01T08:00:00Z#1", msg}), params, "memory_graph_basis_changed"},
  };
  for (const auto& c : cases) {
    const auto id = f.note(c.params, c.refs, true);
    try {
      // An accepted note would return an id and never reach the catch block, hence the explicit
      // failure on the next line.
      mf::from_action(f.con, f.clock, id);
      ADD_FAILURE() << c.code;
    } catch (const mf::MemoryProvenanceError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
    // from_action leaves its own transaction open on success but must roll it back when it raises.
    // Since note commits its insert, no outer transaction could hide a mistake here.
    EXPECT_FALSE(f.con.in_transaction());
  }
  // A playbook owner rule is never written from a note, nor a missing action.
  const auto owner_rule = f.note({{"kind", "playbook_owner"}, {"body", "{}"}}, {"owner:x"}, false);
  // The inner handler checks the code and throws again, so the outer macro can check the type;
  // without the rethrow the macro would report that nothing was thrown.
  EXPECT_THROW(
      {
        try {
          mf::from_action(f.con, f.clock, owner_rule);
        } catch (const mf::MemoryProvenanceError& e) {
          EXPECT_EQ(e.code(), "owner_playbook_requires_owner_save");
          throw;
        }
      },
      mf::MemoryProvenanceError);
  try {
    mf::from_action(f.con, f.clock, 9999);
    ADD_FAILURE();
  } catch (const mf::MemoryProvenanceError& e) {
    EXPECT_EQ(e.code(), "memory_executing_action_missing");
  }
  EXPECT_EQ(f.memories(), 0);
}

// Bad input raises for the whole call, whereas a valid id that cannot be repaired gets its own
// entry with a status and a reason. The rejected lists are a bare number, a boolean posing as an
// id, an id below 1 and 21 entries.
TEST(memory_formation, AttachActionSupportChecksItsInput) {
  Formation f;
  for (const ordered_json& ids : {ordered_json(1), ordered_json::array({true}), ordered_json::array({0}),
                                  ordered_json(std::vector<int>(21, 1))})
    EXPECT_THROW(mf::attach_action_support(f.con, f.clock, ids, false), util::ValueError) << ids.dump();
  // The flag must be a JSON boolean; the number 1 is not taken for true.
  EXPECT_THROW(mf::attach_action_support(f.con, f.clock, ordered_json::array({1}), 1), util::ValueError);
  const auto note = f.note({{"body", "v"}}, {"owner:x"}, true, "executed");
  // The id is given twice and reported once. The note is executed but has no result naming a
  // memory, so there is nothing to bind and it is held.
  const auto out = mf::attach_action_support(f.con, f.clock, ordered_json::array({note, note}), false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["status"], "held");
  EXPECT_EQ(out[0]["reason"], "executed_memory_binding_unproven");
}

// ---- behaviour lessons, ambitions and teaching

TEST(behavior, LessonsRecordOnceAndTakeTheirWhy) {
  // Follows one lesson through repetition, explanation and retirement. Its identity is the
  // normalised pair of trigger and behaviour, so recording it again returns the same row and opens
  // no second why-question.
  Formation f;
  std::ostringstream out;
  EXPECT_EQ(behavior::add_cmd(f.con, f.clock, {"When I say later", "Wait until the evening", "", "", ""}, out), 0);
  EXPECT_EQ(out.str(), "behavior change #1 recorded (I opened a why-question)\n");
  // The key is the first 16 hex characters of a SHA-1 over both texts in lower case, joined by a
  // newline. Changing that normalisation would give existing lessons new keys and let duplicates
  // in.
  EXPECT_EQ(f.con.query_one("SELECT behavior_key FROM behavior_changes WHERE id = 1")->get_text("behavior_key"),
            util::sha1_hex("when i say later\nwait until the evening").substr(0, 16));
  // Outer spaces and letter case are ignored, so this returns lesson 1 and adds no row.
  EXPECT_EQ(behavior::record_change(f.con, f.clock, "  when i SAY later ", "WAIT until the evening"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM learning_questions WHERE source_ref = 'behavior:1'"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM behavior_changes"), 1);
  EXPECT_THROW(behavior::record_change(f.con, f.clock, " ", "x"), util::ValueError);
  // Records the first spelling once more, so the exact list text expected below does not depend on
  // which wording the mixed-case call left stored.
  behavior::record_change(f.con, f.clock, "When I say later", "Wait until the evening");

  // The stream is emptied before each command, so every comparison covers the output of that
  // command alone.
  out.str("");
  EXPECT_EQ(behavior::why_cmd(f.con, f.clock, 1, "It protects my focus", out), 0);
  EXPECT_EQ(out.str(), "behavior change #1 updated\n");
  out.str("");
  behavior::list_cmd(f.con, 20, out);
  EXPECT_EQ(out.str(), "#1 [active] when When I say later\n  do: Wait until the evening\n  why: It protects my focus\n");
  // Recorded again without a why: back to needs_context with an empty why.
  behavior::record_change(f.con, f.clock, "When I say later", "Wait until the evening");
  // active_changes also returns lessons in needs_context: a lesson without a reason is still in
  // force, it merely lacks its explanation.
  EXPECT_EQ(behavior::active_changes(f.con)[0].status, "needs_context");
  EXPECT_EQ(behavior::active_changes(f.con)[0].why, "");

  out.str("");
  EXPECT_EQ(behavior::retire_cmd(f.con, f.clock, 1, out), 0);
  out.str("");
  // A retired lesson can be neither explained nor retired again; both commands report this through
  // exit code 1 instead of throwing.
  EXPECT_EQ(behavior::why_cmd(f.con, f.clock, 1, "x", out), 1);
  EXPECT_EQ(out.str(), "no active behavior change #1\n");
  out.str("");
  EXPECT_EQ(behavior::retire_cmd(f.con, f.clock, 1, out), 1);
  out.str("");
  behavior::list_cmd(f.con, 20, out);
  EXPECT_EQ(out.str(), "no active behavior changes.\n");
}

TEST(behavior, AmbitionQuestionsWriteOnlyIntoTheirGoal) {
  Formation f;
  // A next action made only of spaces counts as missing, so this goal qualifies. The second goal
  // has none either but is skipped, because the owner has not confirmed it.
  f.con.exec("INSERT INTO goals(id, title, status, user_confirmed, next_action, created_at)"
             " VALUES (1, 'Run a marathon', 'active', 1, '   ', '2025-03-01T08:00:00Z')");
  f.con.exec("INSERT INTO goals(id, title, status, user_confirmed, created_at)"
             " VALUES (2, 'Maybe', 'active', 0, '2025-03-01T08:00:00Z')");
  f.con.commit();
  const auto goals = ambitions::goals_needing_a_next_action(f.con);
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0].id, 1);
  const auto q = ambitions::question_for(f.con, f.clock, goals[0]);
  EXPECT_GT(q, 0);
  // Zero means no question was added, as the goal already has an open one.
  EXPECT_EQ(ambitions::question_for(f.con, f.clock, goals[0]), 0);
  ASSERT_TRUE(ambitions::next_open(f.con));
  EXPECT_EQ(ambitions::next_open(f.con)->id, q);
  EXPECT_EQ(ambitions::next_open(f.con)->question.rfind("What is the next thing you could actually do for ", 0), 0u);
  EXPECT_EQ(ambitions::next_open(f.con)->source_ref, "goal_next_action:1");
  // A question from another origin. answer has to recognise by the source_ref that it does not
  // belong to a goal and leave it open, or a reply about a person would end up as some goal's next
  // action.
  const auto other = graph::learning::add_question(f.con, f.clock, "intake:1", "intake", "Who is Sam?", "why", {});
  EXPECT_FALSE(ambitions::answer(f.con, other, "a friend"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM learning_questions WHERE status = 'open'"), 2);
  // A blank reply is refused and the question stays open, which is why the next call can still
  // answer it. The accepted text is stored without its outer spaces.
  EXPECT_FALSE(ambitions::answer(f.con, q, "   "));
  EXPECT_TRUE(ambitions::answer(f.con, q, "  Book a 5 km run  "));
  EXPECT_EQ(f.con.query_one("SELECT next_action FROM goals WHERE id = 1")->get_text("next_action"), "Book a 5 km run");
  EXPECT_TRUE(ambitions::goals_needing_a_next_action(f.con).empty());
  // The question about Sam was never answered, yet nothing is offered here: next_open looks only
  // at goal questions.
  EXPECT_FALSE(ambitions::next_open(f.con));
}

// The signature changes with whatever the owner has taught, whether preference or lesson, and
// returns to the empty string when nothing is left. The listing order and the signature order
// differ, so both are checked separately.
TEST(teaching, SignatureCoversPreferencesAndLessons) {
  Formation f;
  EXPECT_EQ(preferences::teaching_signature(f.con), "");
  EXPECT_TRUE(preferences::teaching_lines(f.con, f.clock).empty());
  EXPECT_TRUE(preferences::context_lines(f.con, f.clock).empty());
  const auto p = preferences::teach(f.con, f.clock, "No calls before 9");
  const std::string one = preferences::teaching_signature(f.con);
  ASSERT_EQ(one.size(), 64u);
  // The signature's text form: sorted triples, ", " separators.
  EXPECT_EQ(one, util::sha256_hex("[[\"preference\", " + std::to_string(p) + ", \"No calls before 9\"]]"));
  const auto l = behavior::record_change(f.con, f.clock, "Caf\xc3\xa9 talk", "Keep it short");
  const auto items = preferences::teaching(f.con, &f.clock);
  ASSERT_EQ(items.size(), 2u);
  // The listing puts the preference first and the lesson second. In the signature the triples are
  // sorted, and "lesson" comes before "preference" there.
  EXPECT_EQ(items[1]["kind"], "lesson");
  EXPECT_EQ(items[1]["ref"], "lesson:" + std::to_string(l));
  EXPECT_EQ(items[1]["text"], "when Caf\xc3\xa9 talk, Keep it short");
  const std::string two = preferences::teaching_signature(f.con);
  EXPECT_EQ(two, util::sha256_hex("[[\"lesson\", " + std::to_string(l) + ", \"when Caf\xc3\xa9 talk, Keep it short\"], [\"preference\", " +
                                  std::to_string(p) + ", \"No calls before 9\"]]"));
  EXPECT_EQ(preferences::teaching_lines(f.con, f.clock),
            (std::vector<std::string>{
                "The owner's own corrections and teaching (follow them; they grant no action permission):",
                "- No calls before 9", "- when Caf\xc3\xa9 talk, Keep it short"}));
  // Only the preference appears, with its number and confirmation mark. Lessons belong to
  // teaching_lines, not to this context block.
  EXPECT_EQ(preferences::context_lines(f.con, f.clock),
            (std::vector<std::string>{
                "Owner-taught preferences (context only; they do not change action permissions):",
                "- Preference #" + std::to_string(p) + ": No calls before 9 [owner confirmed]"}));
  ASSERT_TRUE(preferences::forget(f.con, f.clock, p));
  // Forgetting the preference changes the signature, but the lesson still counts. Only after that
  // is retired too does it become empty again.
  EXPECT_NE(preferences::teaching_signature(f.con), two);
  behavior::retire(f.con, f.clock, l);
  EXPECT_EQ(preferences::teaching_signature(f.con), "");
}

TEST(teaching, NinthPreferenceIsListedOutsideTheContext) {
  Formation f;
  for (int i = 1; i <= 9; ++i) {
    // A minute between entries gives each its own time, so the newest-first order is certain. The
    // first preference taught thus lands at index 8, just past the eight that go into the context.
    f.clock.advance(util::Span{.minutes = 1});
    preferences::teach(f.con, f.clock, "Preference number " + std::to_string(i));
  }
  const auto snap = preferences::snapshot(f.con, f.clock);
  ASSERT_EQ(snap.size(), 9u);
  EXPECT_TRUE(snap[7].in_context);
  EXPECT_FALSE(snap[8].in_context);
  EXPECT_EQ(snap[8].value, "Preference number 1");
  EXPECT_EQ(preferences::context_lines(f.con, f.clock).size(), 9u);   // heading + 8
}

}  // namespace
}  // namespace kavio::memory

// ---- the local chat catch-up

namespace kavio::memory {
namespace {

using memory_formation::catch_up_chat;

// Replaces the local model with a queue of prepared answers and logs the purpose and user text of
// each call. An empty queue throws, so a call the test did not plan for shows up as an unavailable
// model and not as a silent success.
struct CatchUp : Formation {
  CatchUp() {
    cfg["memory"]["local_chat_catch_up_consent"] = true;
    mf::set_local_call([this](const ordered_json&, store::Db&, const util::Clock&, const std::string&,
                              const std::string& user, const std::string& purpose, const ordered_json&) {
      calls.push_back({purpose, user});
      // Runs after the call is logged and before the answer is returned, so a test can change the
      // database while the step is waiting for its model.
      if (during_call) during_call();
      if (answers.empty()) throw std::runtime_error("no answer scripted");
      auto a = answers.front();
      answers.erase(answers.begin());
      if (a.is_string() && a == "unavailable") throw std::runtime_error("engine down");
      return a;
    });
  }
  // The installed callback is global and holds a pointer to this fixture, so it must be removed
  // before the fixture goes away.
  ~CatchUp() { mf::set_local_call({}); }
  std::int64_t turn(const std::string& question) {
    con.exec("INSERT INTO chat_turns(created_at, question, reply_aliased) VALUES ('2025-03-01T08:00:00Z', ?, 'ok')",
             {question});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Builds an answer in the shape the catch-up expects: the pair (7, no_fact) becomes {"turns":
  // [{"id": 7, "verdict": "no_fact"}]}. Extra fields such as the key are copied next to the id.
  static ordered_json verdicts(const std::vector<std::pair<std::int64_t, ordered_json>>& items) {
    ordered_json turns = ordered_json::array();
    for (const auto& [id, extra] : items) {
      ordered_json t = {{"id", id}};
      for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
      turns.push_back(t);
    }
    return {{"turns", turns}};
  }
  ordered_json step(int batch = 4) { return catch_up_chat(con, cfg, clock, {}, batch); }
  // Use it only after a step has stored the checkpoint; the optional is dereferenced unchecked.
  ordered_json checkpoint() { return ordered_json::parse(*store::kv_get(con, mf::CATCH_UP_KEY)); }
  ordered_json cfg = ordered_json::object();
  std::vector<ordered_json> answers;
  std::vector<std::pair<std::string, std::string>> calls;
  std::function<void()> during_call;
};

// One turn spoils each batch that contains it. The limit goes from 4 to 2 to 1, the position stays
// at 0 meanwhile, and once the turn fails alone it is held and passed over, so the others are not
// blocked by it.
TEST(memory_formation, CatchUpHalvesAMalformedBatchDownToAHeldTurn) {
  CatchUp f;
  std::vector<std::int64_t> t;
  for (const char* q : {"Can we talk later?", "I walk the dog at seven", "Hello", "Thanks"}) t.push_back(f.turn(q));
  // `lasting` for a question is malformed, whatever else the answer says.
  const ordered_json lasting = {{"verdict", "lasting"}};
  const ordered_json none = {{"verdict", "no_fact"}};
  // The valid verdicts in the first two answers are not kept: a malformed answer is rejected as a
  // whole, which is why examined is still 0 after three steps.
  f.answers = {f.verdicts({{t[0], lasting}, {t[1], none}, {t[2], none}, {t[3], none}}),
               f.verdicts({{t[0], lasting}, {t[1], none}}), f.verdicts({{t[0], lasting}})};
  auto r = f.step();
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(f.checkpoint()["batch_limit"], 2);
  EXPECT_EQ(f.checkpoint()["next"], 0);
  f.step();
  EXPECT_EQ(f.checkpoint()["batch_limit"], 1);
  r = f.step();
  EXPECT_EQ(f.checkpoint()["held_turns"][std::to_string(t[0])], "malformed_local_verdict");
  // The limit goes back to 4 once the culprit is isolated, so the remaining three turns fit into a
  // single batch.
  EXPECT_EQ(f.checkpoint()["batch_limit"], 4);
  EXPECT_EQ(f.checkpoint()["next"], 1);
  // Counts failed batches over all steps, not turns: the same question failed three times.
  EXPECT_EQ(r["failed"], 3);
  EXPECT_EQ(r["examined"], 0);
  // The batches sent: four, two and one turn, as data.
  ASSERT_EQ(f.calls.size(), 3u);
  // The turns reach the model as a JSON list of ids and texts, and this checks the exact string.
  // By now the batch has shrunk to the one suspect turn.
  EXPECT_EQ(f.calls[2].second, "[{\"id\": " + std::to_string(t[0]) + ", \"text\": \"Can we talk later?\"}]");
  EXPECT_EQ(f.calls[0].first, "local-chat-memory-catch-up");

  // The rest goes through: one lasting turn accepted by the semantic review.
  f.answers = {f.verdicts({{t[1], {{"verdict", "lasting"}, {"key", "walk the dog"}}}, {t[2], none}, {t[3], none}}),
               f.verdicts({{t[1], {{"verdict", "durable_owner_fact"}}}})};
  // One step uses both permitted model calls: the first sorts the three turns, the second reviews
  // the single lasting one. Only a turn accepted by both becomes a memory.
  r = f.step();
  EXPECT_EQ(r["status"], "held");   // a held turn keeps the catch-up from being complete
  EXPECT_EQ(r["examined"], 3);
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(r["routine"], 2);
  EXPECT_EQ(r["held"], 1);
  // The held turn still counts as pending, although later steps do not ask about it again.
  EXPECT_EQ(r["pending"], 1);
  EXPECT_EQ(f.calls.back().first, "local-chat-memory-semantic-review");
  const auto m = f.con.query_one("SELECT * FROM memory_items WHERE kind = 'inferred'");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_text("key"), "walk the dog");
  // The value is the owner's own sentence word for word; the model supplies only the key.
  EXPECT_EQ(m->get_text("value"), "I walk the dog at seven");
  EXPECT_EQ(m->get_text("source_ref").rfind("owner:chat-local:" + std::to_string(t[1]) + "@", 0), 0u);
  EXPECT_EQ(f.step()["status"], "held");
  EXPECT_EQ(f.calls.size(), 5u);   // nothing left to ask
}

TEST(memory_formation, CatchUpWaitsAfterAnUnavailableModelAndAsksConsentFirst) {
  CatchUp f;
  const auto t = f.turn("I live in Leeds");
  // Consent is checked first, before a checkpoint or a model call exists. Either refusal is
  // enough: a callback that answers false, or a setting that is anything but the JSON value true,
  // such as the text "yes".
  EXPECT_EQ(catch_up_chat(f.con, f.cfg, f.clock, [] { return false; })["status"], "permission_denied");
  ordered_json off = f.cfg;
  off["memory"]["local_chat_catch_up_consent"] = "yes";
  EXPECT_EQ(catch_up_chat(f.con, off, f.clock)["status"], "permission_denied");
  EXPECT_FALSE(store::kv_get(f.con, mf::CATCH_UP_KEY));
  EXPECT_THROW(catch_up_chat(f.con, f.cfg, f.clock, {}, 5), util::ValueError);
  // A JSON true is not read as a batch size of 1.
  EXPECT_THROW(catch_up_chat(f.con, f.cfg, f.clock, {}, true), util::ValueError);

  // An unreachable model is treated differently from a malformed answer: the next step makes no
  // call at all until the waiting time is over. After 15 minutes the same turn is asked again, so
  // nothing was skipped.
  f.answers = {"unavailable"};
  auto r = f.step();
  EXPECT_EQ(r["status"], "held");
  EXPECT_EQ(r["failed"], 1);
  r = f.step();
  EXPECT_EQ(r["status"], "held");
  EXPECT_EQ(r["reason"], "local_model_retry_cooldown");
  EXPECT_EQ(f.calls.size(), 1u);
  f.clock.advance(util::Span{.minutes = 15});
  f.answers = {f.verdicts({{t, {{"verdict", "no_fact"}}}})};
  r = f.step();
  EXPECT_EQ(r["status"], "complete");
  EXPECT_EQ(r["examined"], 1);
  // "complete" is reported by the step that finishes the work, "already_complete" by a later step
  // that finds nothing to do.
  EXPECT_EQ(f.step()["status"], "already_complete");
}

// The model call happens outside any write lock, so another process can move the checkpoint in the
// meantime. The step must then drop its own verdicts, or the same turn would be counted and
// remembered twice.
TEST(memory_formation, CatchUpAppliesABatchOnlyOnceAcrossTwoProcesses) {
  CatchUp f;
  const auto t = f.turn("I swim on Sundays");
  f.answers = {f.verdicts({{t, {{"verdict", "lasting"}}}}), f.verdicts({{t, {{"verdict", "durable_owner_fact"}}}})};
  // While this step waits for the model, another process completes the same batch.
  f.during_call = [&] {
    f.during_call = nullptr;
    store::Db other = store::Db::open(f.path);
    // The step has already stored its checkpoint when it calls the model, so there is one to read
    // here. The second connection can take the write lock only because the waiting step does not
    // hold it.
    auto moved = f.checkpoint();
    moved["next"] = 1;
    moved["examined"] = 1;
    other.begin_immediate();
    store::kv_set(other, mf::CATCH_UP_KEY, moved.dump());
    other.commit();
  };
  const auto r = f.step();
  EXPECT_EQ(r["status"], "partial");
  // This 1 comes from the checkpoint of the other process. The step's own lasting verdict, though
  // accepted by the review, wrote no memory.
  EXPECT_EQ(r["examined"], 1);
  EXPECT_EQ(f.memories(), 0);
}

// The order of the turns decides within one batch. The first claim is added, the withdrawal
// rejects it, and the later claim on the same key is withheld even though the review accepts it.
TEST(memory_formation, CatchUpForgetsAndCorrectsOnlyABoundEarlierClaim) {
  CatchUp f;
  const auto a = f.turn("I drink green tea every morning");
  const auto b = f.turn("Please forget green tea");
  const auto c = f.turn("I drink green tea after lunch");
  f.answers = {f.verdicts({{a, {{"verdict", "lasting"}, {"key", "green tea"}}},
                           {b, {{"verdict", "withdrawn"}, {"key", "green tea"}}},
                           {c, {{"verdict", "lasting"}, {"key", "green tea"}}}}),
               f.verdicts({{a, {{"verdict", "durable_owner_fact"}}}, {c, {{"verdict", "durable_owner_fact"}}}})};
  auto r = f.step();
  EXPECT_EQ(r["status"], "complete");
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(r["withheld"], 2);   // the withdrawal, and the later claim on a forgotten topic
  const auto first = f.con.query_one("SELECT * FROM memory_items WHERE key = 'green tea'");
  ASSERT_TRUE(first);
  // Forgetting marks the row as rejected and appends a reference to the withdrawing turn to its
  // evidence. Deleting the row would lose the record that this topic was withdrawn.
  EXPECT_EQ(first->get_text("status"), "rejected");
  const auto ev = ordered_json::parse(first->get_text("evidence"));
  EXPECT_EQ(ev.back().get<std::string>().rfind("owner:chat-local-forgotten:", 0), 0u);
  EXPECT_EQ(f.memories(), 1);
}

// A correction is applied only when it has one clear target. Here two active claims share the key,
// so neither is changed and the turn is set aside for the owner.
TEST(memory_formation, CatchUpCorrectionOfTwoEarlierClaimsAsksTheOwner) {
  CatchUp f;
  RememberArgs x;
  for (int i = 0; i < 2; ++i) {
    const auto id = f.turn(i == 0 ? "My gym is Northside" : "My gym is by the river");
    const auto t = f.con.query_one("SELECT * FROM chat_turns WHERE id = ?", {id});
    x.key = "my gym";
    x.value = t->get_text("question");
    x.kind = "inferred";
    x.user_confirmed = false;
    // The reference is built from the turn's id, time and text, so the memory is tied to that
    // exact turn. An invented reference would not make it an earlier claim that a correction can
    // find.
    x.source_ref = chat_source_ref(id, t->get_text("created_at"), t->get_text("question"));
    x.evidence = {x.source_ref};
    remember(f.con, f.clock, x);
  }
  const auto fix = f.turn("Actually my gym is Eastside now");
  // Seeds the checkpoint with the correcting turn alone, so the two older turns are not sent to
  // the model again. The scripted answers cover only this one turn.
  f.con.exec("INSERT INTO sys_kv(key, value) VALUES (?, ?)",
             {mf::CATCH_UP_KEY, ordered_json{{"ids", {fix}}}.dump()});
  f.con.commit();
  f.answers = {f.verdicts({{fix, {{"verdict", "corrected"}, {"key", "my gym"}}}}),
               f.verdicts({{fix, {{"verdict", "durable_owner_fact"}}}})};
  const auto r = f.step();
  EXPECT_EQ(r["ambiguous"], 1);
  EXPECT_EQ(r["review"], 1);
  EXPECT_EQ(f.checkpoint()["review_turns"][std::to_string(fix)]["reason"], "resolve_correction_target");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM memory_items WHERE status = 'active'"), 2);
}

}  // namespace
}  // namespace kavio::memory

namespace kavio::memory {
namespace {

// A tainted note proposed by a responsibility case over one change-feed
// version, citing one message.
struct ProvenChain : Formation {
  // Both seams read members of the fixture at the time of the call, so a case can deny the
  // references or change the engagement stamp after the chain has been built.
  ProvenChain() {
    mf::seams().refs_allowed = [this](store::Db&, const util::Clock&, const std::vector<std::string>&,
                                      const std::optional<std::string>&) { return refs_allowed; };
    mf::seams().engagement_stamp = [this](store::Db&, const store::Row&) { return stamp; };
    message_id = message();
    con.exec("INSERT INTO graph_nodes(type, node_key, label, props, status, created_at, updated_at) VALUES"
             " ('person', 'person:sam', 'Sam', '{}', 'active', '2025-03-01T07:00:00Z', '2025-03-01T07:00:00Z')");
    node_id = con.last_insert_rowid();
    con.exec("INSERT OR REPLACE INTO graph_changes(node_id, at, reason, revision) VALUES (?, '2025-03-01T07:30:00Z',"
             " 'changed', 1)",
             {node_id});
    con.commit();
    // Read back instead of assumed, because the case and the change reference both have to quote
    // the revision that is actually stored.
    revision = *con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node_id});
  }
  // The case records the node, the change time and the revision it was judged on, along with the
  // proposed parameters. from_action compares all of this with the present state; the time must
  // equal the one in change_ref.
  std::int64_t propose(const ordered_json& payload_params, const std::string& state = "waiting_action") {
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, operation, operation_payload, state) VALUES ('2025-03-01T08:00:00Z',"
             " '2025-03-01T08:00:00Z', ?, '2025-03-01T07:30:00Z', ?, 'changed', 'act', 'propose_action', ?, ?)",
             {node_id, revision, ordered_json{{"action_type", "memory.note"}, {"params", payload_params}}.dump(), state});
    case_id = con.last_insert_rowid();
    con.commit();
    return case_id;
  }
  // For node 3 at revision 5 this gives "graph_change:3@2025-03-01T07:30:00Z#5". Node, time and
  // revision together name one version of the change and not merely the node.
  std::string change_ref() const {
    return "graph_change:" + std::to_string(node_id) + "@2025-03-01T07:30:00Z#" + std::to_string(revision);
  }
  std::int64_t message_id = 0, node_id = 0, case_id = 0, revision = 0;
  bool refs_allowed = true;
  // Lies between the message at 08:00 and the note at 08:30, so by default the engagement came
  // before the proposal.
  std::optional<std::string> stamp = "2025-03-01T08:05:00Z";
  const ordered_json params = {{"key", "sam tent"}, {"body", "Sam returns the tent"}, {"user_confirmed", false}};
};

// Starts from one complete chain and breaks a single link per case. Each broken link has its own
// code, so the table also shows which check is expected to catch it. Every case gets a new
// fixture, so nothing has to be undone.
TEST(memory_formation, TaintedNoteIsProvenDownToItsMessages) {
  struct Case {
    // An empty code marks the one case that must succeed.
    const char* code;
    std::function<std::vector<std::string>(ProvenChain&)> setup;   // the action's source references
  };
  // Returns the references in a fixed order: change, responsibility, message. The cases below rely
  // on it when they erase index 1, replace r[1] or remove the last entry.
  auto plain = [](ProvenChain& c) {
    c.propose(c.params);
    return std::vector<std::string>{c.change_ref(), "responsibility:" + std::to_string(c.case_id),
                                    "messages:" + std::to_string(c.message_id)};
  };
  const std::vector<Case> cases = {
      {"", plain},
      {"memory_graph_basis_changed",
       [&](ProvenChain& c) {
         auto r = plain(c);
         // The reference was built beforehand and quotes the old revision, so it now points to a
         // version that is no longer the current one.
         c.con.exec("UPDATE graph_changes SET revision = revision + 100 WHERE node_id = ?", {c.node_id});
         c.con.commit();
         return r;
       }},
      {"memory_graph_basis_changed",
       [&](ProvenChain& c) {
         auto r = plain(c);
         c.con.exec("UPDATE graph_nodes SET status = 'superseded' WHERE id = ?", {c.node_id});
         c.con.commit();
         return r;
       }},
      {"memory_responsibility_proof_missing",
       [&](ProvenChain& c) {
         auto r = plain(c);
         r.erase(r.begin() + 1);
         return r;
       }},
      {"memory_responsibility_proof_missing",
       [&](ProvenChain& c) {
         auto r = plain(c);
         // The leading zero leaves the number the same but not the text: "responsibility:01" is
         // not accepted for case 1. References must be written in their canonical form.
         r[1] = "responsibility:0" + std::to_string(c.case_id);
         return r;
       }},
      {"memory_responsibility_basis_changed",
       [&](ProvenChain& c) {
         c.propose(c.params, "cancelled");
         return std::vector<std::string>{c.change_ref(), "responsibility:" + std::to_string(c.case_id),
                                         "messages:" + std::to_string(c.message_id)};
       }},
      {"memory_original_parameters_changed",
       [&](ProvenChain& c) {
         auto other = c.params;
         // The case proposed another body than the note carries. Approval of one text must not let
         // a different one be stored.
         other["body"] = "Sam keeps the tent";
         c.propose(other);
         return std::vector<std::string>{c.change_ref(), "responsibility:" + std::to_string(c.case_id),
                                         "messages:" + std::to_string(c.message_id)};
       }},
      {"memory_source_permission_or_provenance_denied",
       [&](ProvenChain& c) {
         c.refs_allowed = false;
         return plain(c);
       }},
      {"memory_original_message_proof_missing",
       [&](ProvenChain& c) {
         auto r = plain(c);
         r.pop_back();
         return r;
       }},
      {"memory_personal_source_denied",
       [&](ProvenChain& c) {
         c.con.exec("INSERT INTO source_permissions(source, collect, derive) VALUES ('whatsapp', 1, 0)");
         c.con.commit();
         return plain(c);
       }},
      {"memory_original_source_snapshot_changed",
       [&](ProvenChain& c) {
         // One minute after the note was created at 08:30. The message was engaged with again
         // after the proposal, so the note may rest on an older reading of it.
         c.stamp = "2025-03-01T08:31:00Z";   // engaged after the action was proposed
         return plain(c);
       }},
      {"memory_original_source_snapshot_changed",
       [&](ProvenChain& c) {
         c.stamp = std::nullopt;   // no current engagement record
         return plain(c);
       }},
  };
  for (const auto& c : cases) {
    ProvenChain chain;
    const auto refs = c.setup(chain);
    const auto action = chain.note(chain.params, refs, true);
    if (std::string(c.code).empty()) {
      // On success the transaction stays open. The commit further down then stores the memory and
      // the action's result together, as the executor would.
      const auto id = mf::from_action(chain.con, chain.clock, action);
      const auto m = chain.con.query_one("SELECT * FROM memory_items WHERE id = ?", {id});
      EXPECT_EQ(m->get_text("source_ref"), "message:" + std::to_string(chain.message_id));
      // The evidence keeps the change and message references as they were cited and leaves out the
      // responsibility; source_ref uses the singular "message:" form instead.
      EXPECT_EQ(ordered_json::parse(m->get_text("evidence")),
                ordered_json::array({chain.change_ref(), "messages:" + std::to_string(chain.message_id)}));
      EXPECT_EQ(m->get_int("user_confirmed"), 0);
      EXPECT_EQ(chain.count("SELECT COUNT(*) FROM memory_support WHERE memory_id = " + std::to_string(id)), 1);
      EXPECT_TRUE(mf::supported(chain.con, id));
      // The repair finds it bound already.
      chain.con.exec("UPDATE action_outbox SET status = 'executed', result = ? WHERE id = ?",
                     {"memory:" + std::to_string(id), action});
      chain.con.commit();
      const auto out = mf::attach_action_support(chain.con, chain.clock, ordered_json::array({action}), true);
      EXPECT_EQ(out[0]["status"], "already_bound") << out[0].dump();
      continue;
    }
    try {
      mf::from_action(chain.con, chain.clock, action);
      ADD_FAILURE() << "written despite " << c.code;
    } catch (const mf::MemoryProvenanceError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
    // Nothing may be written before the proof is complete, whichever link turned out to be broken.
    EXPECT_EQ(chain.memories(), 0) << c.code;
    EXPECT_FALSE(chain.con.in_transaction());
  }
}

// An older note has its memory and its receipt but no support rows. The repair proves the same
// chain as from_action does, then adds the missing rows to the existing memory instead of writing
// a new one.
TEST(memory_formation, RepairAttachesSupportToAnOlderNote) {
  ProvenChain chain;
  chain.propose(chain.params);
  RememberArgs a;
  a.key = "sam tent";
  a.value = "Sam returns the tent";
  a.user_confirmed = false;
  // Key and value repeat the note's parameters, so the stored memory really matches what the
  // action proposed.
  const auto id = remember(chain.con, chain.clock, a);
  const auto action = chain.note(chain.params,
                                 {chain.change_ref(), "responsibility:" + std::to_string(chain.case_id),
                                  "messages:" + std::to_string(chain.message_id)},
                                 true, "executed");
  chain.con.exec("UPDATE action_outbox SET result = ? WHERE id = ?", {"memory:" + std::to_string(id), action});
  chain.con.commit();
  // The tainted note names this memory as its result and there are no support rows, hence
  // unsupported until the repair has run.
  EXPECT_FALSE(mf::supported(chain.con, id));
  // With apply false the proof is checked and reported as "eligible", but no support row is
  // written.
  auto out = mf::attach_action_support(chain.con, chain.clock, ordered_json::array({action}), false);
  EXPECT_EQ(out[0]["status"], "eligible");
  EXPECT_EQ(chain.count("SELECT COUNT(*) FROM memory_support"), 0);
  out = mf::attach_action_support(chain.con, chain.clock, ordered_json::array({action}), true);
  EXPECT_EQ(out[0]["status"], "attached");
  EXPECT_EQ(out[0]["reason"], "canonical_action_support");
  EXPECT_TRUE(mf::supported(chain.con, id));
  // The repair also points the memory at the proven message; the call to remember above had set no
  // source_ref.
  EXPECT_EQ(chain.con.query_one("SELECT source_ref FROM memory_items WHERE id = ?", {id})->get_text("source_ref"),
            "message:" + std::to_string(chain.message_id));
}

}  // namespace
}  // namespace kavio::memory
