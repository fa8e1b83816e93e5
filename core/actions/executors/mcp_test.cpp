// The MCP call executor against the shared stdio stand-in server, registered
// and reviewed as an owner connection on a real database.
#include "actions/executors/mcp.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "mcp/client.hpp"
#include "mcp/connections.hpp"
#include "mcp/session.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace ledger = kavio::actions::ledger;
namespace conns = kavio::mcp::connections;
namespace exec_mcp = kavio::actions::executors::mcp;

namespace {

// The description is the one part that varies, so two texts give definitions with the same name
// and schema but different fingerprints. The tests use this to stage a definition that changed
// after review.
ordered_json note_tool(const std::string& description) {
  return {{"name", "note"},
          {"title", "Add note"},
          {"description", description},
          {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}}}};
}

// Each test gets its own directory and database copy. script() has to run before review(), because
// the server process that review() starts is pointed at script.json. The clock is fixed so that
// stored times can be compared as exact text.
struct McpCall : ::testing::Test {
  kavio::util::testing::TempDir dir;
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir.path()));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  ordered_json cfg = ordered_json::object();

  // Rewrites the file the manifest names, so a test can change the server's answers or wording
  // after the review without registering the connection again.
  void script(const ordered_json& step, const std::string& description = "Adds one note.") {
    kavio::testing::peers::write_file(dir.path() / "script.json",
                                      ordered_json{{"tools", ordered_json::array({note_tool(description)})},
                                                   {"calls", {{"note", ordered_json::array({step})}}}}
                                          .dump());
  }
  ordered_json manifest() {
    return {{"transport", "stdio"},
            {"location", "local"},
            {"command", KAVIO_PEER_FAKE_MCP},
            {"args", ordered_json::array({"--script", (dir.path() / "script.json").string(), "--log",
                                          (dir.path() / "log").string()})},
            {"timeout_seconds", 30}};
  }
  // Registers, discovers and binds `note` as the owner would; its fingerprint.
  std::string review() {
    // Registration comes first because the inventory and the approval are both stored under the id
    // `stub`. The fingerprint is taken from the same inventory that was stored, so it matches the
    // definition just approved.
    conns::register_connection(con, clock, "stub", manifest());
    const auto inventory = kavio::mcp::run(manifest(), [](kavio::mcp::ClientSession& s) { return kavio::mcp::inventory(s); },
                                           kavio::platform::keychain::default_keychain_runner());
    conns::store_inventory(con, "stub", inventory);
    conns::approve_actions(con, clock, "stub", ordered_json::array({"note"}));
    return kavio::mcp::fingerprint(inventory["tools"]["note"]);
  }
  // The hash is a parameter so that a test can propose with a wrong or outdated review.
  ledger::Proposal call(const std::string& hash, const ordered_json& arguments = {{"text", "milk"}}) {
    ledger::Proposal p;
    p.action_type = "mcp.call";
    p.params = {{"connection_id", "stub"}, {"tool", "note"}, {"schema_hash", hash}, {"arguments", arguments}};
    p.proposed_by = "user";
    return p;
  }
  // Uses EXPECT_TRUE because gtest's ASSERT macros need a function that returns void.
  std::int64_t approved(const std::string& hash) {
    const auto id = ledger::propose_action(con, clock, call(hash));
    EXPECT_TRUE(ledger::approve_action(con, clock, id));
    return id;
  }
  // The exception is dropped on purpose: the verdict is read from the row. An open transaction is
  // rolled back first, so the row shows what was committed, not half-finished work.
  std::string failure(std::int64_t id) {
    try {
      ledger::execute_action(con, cfg, clock, id);
    } catch (const std::exception& e) {
      if (con.in_transaction()) con.rollback();
    }
    return ledger::get_action(con, id).value()["failure"].get<std::string>();
  }
  // Counts over the whole test, since script() leaves the log alone. Discovery requests do not
  // match the quoted method name, and a log that does not exist gives 0.
  int tool_calls() {
    std::ifstream in(dir.path() / "log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("\"tools/call\"") != std::string::npos) ++n;
    return n;
  }
  std::string state() { return con.scalar_text("SELECT state FROM mcp_connections WHERE id = 'stub'").value_or(""); }
  // Returns an empty string when nothing is thrown, so comparing with a code also fails on an
  // unexpected success. The rollback lets the next statement start without a leftover transaction.
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      if (con.in_transaction()) con.rollback();
      return e.what();
    }
    return "";
  }
};

TEST_F(McpCall, OneCallThroughTheReviewedBindingLeavesOneReceipt) {
  script({{"builtin", "echo"}});
  const auto hash = review();
  const auto id = approved(hash);
  ledger::execute_action(con, cfg, clock, id);
  const auto row = ledger::get_action(con, id).value();
  EXPECT_EQ(row["status"], "executed");
  const std::string result = row["result"].get<std::string>();
  EXPECT_EQ(result.rfind("MCP tool completed; response digest ", 0), 0u) << result;
  const auto receipt = con.query_one("SELECT source, record_id, revision FROM mcp_receipts WHERE connection_id = 'stub'");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->get_text("source"), "action");
  EXPECT_EQ(receipt->get_text("record_id"), std::to_string(id));
  // The receipt's revision holds the bare digest, and the row's result is the same digest behind
  // the fixed prefix.
  EXPECT_EQ("MCP tool completed; response digest " + receipt->get_text("revision"), result);
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'mcp:stub'"),
            std::optional<std::string>("2026-03-10T12:00:00Z"));
  EXPECT_EQ(tool_calls(), 1);
}

TEST_F(McpCall, ProposalRefusalsWriteNoRow) {
  script({{"builtin", "echo"}});
  const auto hash = review();
  EXPECT_EQ(code_of([&] { ledger::propose_action(con, clock, call(std::string(64, 'a'))); }), "action_binding_changed");
  // The hash is the reviewed one, so the refusal can come only from the arguments: the schema
  // wants a string and gets the number 5.
  EXPECT_EQ(code_of([&] { ledger::propose_action(con, clock, call(hash, {{"text", 5}})); }), "action_arguments_invalid");
  auto other = call(hash);
  other.params["connection_id"] = "nobody";
  EXPECT_EQ(code_of([&] { ledger::propose_action(con, clock, other); }), "connection_disabled");
  // Stores a new definition without approving it. The binding still carries the old hash, which
  // the proposal matches, so the code is action_definition_changed and not action_binding_changed.
  conns::store_inventory(con, "stub", {{"tools", {{"note", note_tool("Adds one note, changed.")}}}});
  EXPECT_EQ(code_of([&] { ledger::propose_action(con, clock, call(hash)); }), "action_definition_changed");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM action_outbox"), std::optional<std::int64_t>(0));
  EXPECT_EQ(code_of([&] { exec_mcp::_validate_arguments({{"name", "note"}}, ordered_json::object()); }),
            "action_arguments_invalid");
  EXPECT_EQ(code_of([&] {
              exec_mcp::_validate_arguments({{"inputSchema", {{"$ref", "https://example.org/schema.json"}}}},
                                            ordered_json::object());
            }),
            "action_arguments_invalid")
      << "nothing is fetched";
}

TEST_F(McpCall, ExecutionRefusalsAndUncertainOutcomes) {
  script({{"builtin", "echo"}});
  const auto hash = review();

  // Not claimed: nothing happens.
  const auto waiting = approved(hash);
  // Calls the executor directly, without ledger::execute_action, so the row is approved but was
  // never claimed. It stays usable and is run properly in the next step.
  EXPECT_EQ(code_of([&] { exec_mcp::execute(con, clock, waiting); }), "persisted_action_required");

  // A server whose live definition differs from the review: refused before any call.
  script({{"builtin", "echo"}}, "Adds one note (new wording).");
  EXPECT_EQ(failure(waiting), "action_definition_changed");
  EXPECT_EQ(state(), "degraded");
  EXPECT_EQ(tool_calls(), 0);

  // The owner reviewed again: a row made against the old review fails its binding.
  const auto old = approved(hash);
  // The proposal above must come before this second review. Once the new binding is in place,
  // proposing with the old hash would itself be refused.
  const auto fresh = review();
  EXPECT_NE(fresh, hash);
  EXPECT_EQ(failure(old), "action_binding_changed");

  // An error result after the call: the effect may have happened.
  script({{"result", {{"content", ordered_json::array({{{"type", "text"}, {"text", "disk full"}}})}, {"isError", true}}}},
         "Adds one note (new wording).");
  const auto errored = approved(fresh);
  EXPECT_EQ(failure(errored), "action_failed_or_uncertain");
  // This is the first call to reach the tool in this test; the refusals before it left the count
  // at 0.
  EXPECT_EQ(tool_calls(), 1);
  EXPECT_FALSE(ledger::approve_action(con, clock, errored)) << "an uncertain row is never approved again";
  EXPECT_EQ(con.scalar_text("SELECT last_error FROM mcp_connections WHERE id = 'stub'"),
            std::optional<std::string>("action_failed_or_uncertain"));

  // Agency off since approval.
  const auto revoked = approved(fresh);
  kavio::actions::policy::set_agency_enabled(con, false);
  EXPECT_EQ(failure(revoked), "action_policy_revoked");
  kavio::actions::policy::set_agency_enabled(con, true);
  // The count is still 1, which shows that the revoked row was stopped before the tool was called.
  EXPECT_EQ(tool_calls(), 1);
}

}  // namespace
