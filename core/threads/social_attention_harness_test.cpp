// The social-attention duty through the threads harness, with the seams the
// core program installs: a promise to a parent opens one prepared-note case,
// and keeping it withdraws the case.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "store/db.hpp"
#include "threads/testing/harness_client.hpp"

namespace {

using nlohmann::ordered_json;
using kavio::graph::testing::GraphDb;

TEST(SocialAttentionHarness, AKeptPromiseWithdrawsTheCaseItOpened) {
  GraphDb db;
  namespace graph = kavio::graph;
  graph::Fields you;
  you.label = "You";
  const auto owner = graph::upsert_node(db.con, db.clock, "person", "owner", ordered_json::object(), you);
  db.con.exec("INSERT INTO entities(alias, real_value, kind) VALUES ('[[Contact1]]', 'Maria', 'contact')");
  // Read this straight after the insert, because a later insert on the connection would move the
  // row id. The id builds the node key, such as entity:1, that ties the contact row to its person
  // node.
  const auto entity = db.con.last_insert_rowid();
  db.con.commit();
  graph::Fields f;
  f.label = "Maria";
  const auto mum = graph::upsert_node(db.con, db.clock, "person", "entity:" + std::to_string(entity),
                                      ordered_json::object(), f);
  graph::add_edge(db.con, db.clock, owner, mum, "parent_of");
  // The creditor is the alias of the entities row above, so the promise can be followed from the
  // alias to the row id and on to the person node.
  db.con.exec("INSERT INTO obligations(id, debtor, creditor, what, source, state, tau_basis, kappa, phi, confidence, "
              "evidence, user_confirmed, created_at, updated_at) VALUES (1, 'owner', '[[Contact1]]', 'Send the photos', "
              "'manual', 'promised', 'unresolved', '', '', 0.8, '[]', 1, '2025-03-01T08:00:00Z', "
              "'2025-03-01T08:00:00Z')");
  db.con.commit();
  // Both calls get the same time, so only the obligation's new state and the previous argument
  // differ between them.
  const char* now = "2025-03-01T09:00:00Z";

  const auto first = kavio::threads::testing::harness_call(db, {{"call", "social_attention"}}, now);
  // A fatal assertion, since everything below reads the one case this finding should have opened.
  ASSERT_EQ(first["result"]["findings"].size(), 1u) << first.dump();
  const auto rows = db.con.query("SELECT * FROM responsibilities");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_int("source_node_id"), mum);
  EXPECT_EQ(rows[0].get_text("operation"), "prepare");
  EXPECT_EQ(rows[0].get_text("source_reason"), "social_attention_due");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the sentence free.
  EXPECT_EQ(rows[0].get_text("judgment").rfind("Worth your attention: ", 0), 0u);
  const auto payload = ordered_json::parse(rows[0].get_text("operation_payload"));
  EXPECT_EQ(payload["social_attention"]["fingerprint"].get<std::string>().size(), 64u);

  db.con.exec("UPDATE obligations SET state = 'done' WHERE id = 1");
  db.con.commit();
  const auto second =
      kavio::threads::testing::harness_call(db, {{"call", "social_attention"}, {"previous", first["result"]}}, now);
  EXPECT_EQ(second["result"]["retired"].size(), 1u) << second.dump();
  // No id filter is needed because the table was asserted to hold one row, and the second call is
  // expected to close that row in place.
  const auto closed = db.con.query_one("SELECT state, result FROM responsibilities");
  EXPECT_EQ(closed->get_text("state"), "cancelled");
  EXPECT_EQ(ordered_json::parse(closed->get_text("result"))["reason"], "reasons_changed");

  // A number cannot stand in for an earlier result, and the test pins exit code 2 for it.
  EXPECT_EQ(kavio::threads::testing::run_harness(db, {{"call", "social_attention"}, {"previous", 3}}, now).exit_code, 2);
}

}  // namespace
