// Evidence receipts on a real database file: captured from the background
// read tools' own results, then tested and re-read as the rows, grants and
// consent change underneath.
#include "assistant/handoff.hpp"

#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "assistant/context.hpp"
#include "assistant/loop.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "chat/tools/read_tools.hpp"
#include "preparation/basis.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"

namespace kavio::assistant::handoff {
namespace {

using nlohmann::ordered_json;
using chat::testing::ChatDb;

// Turns a refusal into a comparable string: a HandoffChanged gives its reason, while a call that
// raises nothing gives "", so a refusal that never came fails the comparison. The tests build rows
// in a HandoffDb, capture a receipt from observations, change one thing underneath, and check
// which of basis_current, hydrate and validate notices. That change may be a row, a grant, a
// consent setting, the clock or the receipt itself. The fixture's clock starts at
// 2025-03-01T09:00:00Z, and the times written into rows are chosen around it. Two tests install
// process-wide services and put them back at their end.
std::string reason_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const HandoffChanged& e) {
    return e.reason();
  }
  return "";
}

// Adds graph and case rows by plain SQL to the chat fixture. Each helper commits before it
// returns, so no insert is left in an open transaction when a test captures or deletes, and each
// returns the rowid that the tests use to build references such as "message:12".
struct HandoffDb : ChatDb {
  // The evidence and props arguments are raw JSON text stored as given, so the caller does the
  // quoting. With the defaults a node cites nothing and a dependency walk ends at it.
  std::int64_t node(const std::string& key, const std::string& label, const std::string& evidence = "[]",
                    const std::string& props = "{}") {
    con.exec("INSERT INTO graph_nodes(type, node_key, label, props, evidence, user_confirmed, created_at, updated_at)"
             " VALUES ('topic', ?, ?, ?, ?, 1, '2025-02-28T08:00:00Z', '2025-02-28T08:00:00Z')",
             {key, label, props, evidence});
    con.commit();
    return con.last_insert_rowid();
  }
  std::int64_t edge(std::int64_t src, std::int64_t dst, const std::string& evidence = "[]") {
    con.exec("INSERT INTO graph_edges(src_id, dst_id, type, evidence, user_confirmed, created_at, updated_at)"
             " VALUES (?, ?, 'about', ?, 1, '2025-02-28T08:00:00Z', '2025-02-28T08:00:00Z')",
             {src, dst, evidence});
    con.commit();
    return con.last_insert_rowid();
  }
  // The case points at its thread through source_node_id and starts as pending, with an updated_at
  // before the clock's 09:00. A later UPDATE of state and updated_at therefore alters its row
  // fingerprint.
  std::int64_t open_case(std::int64_t node_id) {
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
             " judgment, operation, state) VALUES ('2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z', ?,"
             " '2025-03-01T08:00:00Z', 'node_new', 'prepare', 'prepare', 'pending')",
             {node_id});
    con.commit();
    return con.last_insert_rowid();
  }
  // One observation as the loop records it, from the real background read.
  ordered_json observe(const std::string& tool, const ordered_json& args) {
    // The arguments are kept beside the result because hydrate reads again, and a result alone
    // would not say what to ask for.
    return {{"tool", tool}, {"arguments", args}, {"result", context::read(con, cfg, clock, tool, args)}};
  }
  // Expects an array of observations. A single observation passed without its array is refused as
  // invalid_read_budget.
  ordered_json capture_of(const ordered_json& observations) { return capture(observations, con, clock); }
};

TEST(AssistantHandoff, ReferencesNameTheirTables) {
  struct RefCase {
    std::string ref;
    std::optional<std::pair<std::string, std::string>> row;
  };
  using P = std::pair<std::string, std::string>;
  // The kind ends at the first colon, so "person_profile:tea:green" keeps "tea:green" as its id. A
  // graph_change reference names the node itself: of "7@2025-03-01T08:00:00Z#2" just the 7 is
  // used. The last three name no table and give none, which is not an error.
  const RefCase cases[] = {
      {"message:12", P{"messages", "12"}},
      {"graph_node:3", P{"graph_nodes", "3"}},
      {"graph_edge:4", P{"graph_edges", "4"}},
      {"graph_change:7@2025-03-01T08:00:00Z#2", P{"graph_nodes", "7"}},
      {"person_profile:tea:green", P{"person_profile", "tea:green"}},
      {"state_estimates:focus", P{"state_estimates", "focus"}},
      {"agenda_blocks:9", P{"agenda_blocks", "9"}},
      {"memory:5", P{"memory_items", "5"}},
      {"prepared_draft:2", P{"prepared_drafts", "2"}},
      {"capabilities:snapshot", std::nullopt},
      {"duty_assignment:d1", std::nullopt},
      {"no_colon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(row_of(c.ref), c.row) << c.ref;
  // These name a known kind with an id that cannot name a row: not a number, empty, or a graph
  // change without its "@" part. They must raise, since answering none would drop a dependency
  // silently.
  for (const char* bad : {"message:abc", "graph_node:", "graph_change:7", "graph_change:x@t#1"})
    EXPECT_EQ(reason_of([&] { (void)row_of(bad); }), "unsupported_dependency") << bad;
  // The sizes pin the closed lists, so adding a table, reason or tool has to be matched here.
  EXPECT_EQ(TABLES().size(), 16u);
  EXPECT_EQ(REASONS().size(), 9u);
  EXPECT_EQ(TOOLS().back(), "initial_baseline");
  EXPECT_EQ(TOOLS().size(), 12u);
}

TEST(AssistantHandoff, ANodeKeepsItsFingerprintThroughARefreshOfUpdatedAtAlone) {
  HandoffDb d;
  const auto id = d.node("trip", "Trip to the coast");
  const std::string before = row_fingerprint(d.con, "graph_nodes", std::to_string(id));
  // A refresh that touches nothing but updated_at must not make receipts stale. The label change
  // further down shows that the other columns of a node still count.
  d.con.exec("UPDATE graph_nodes SET updated_at = '2025-03-01T08:59:00Z' WHERE id = ?", {id});
  d.con.commit();
  EXPECT_EQ(row_fingerprint(d.con, "graph_nodes", std::to_string(id)), before);
  d.con.exec("UPDATE graph_nodes SET label = 'Trip to the hills' WHERE id = ?", {id});
  d.con.commit();
  EXPECT_NE(row_fingerprint(d.con, "graph_nodes", std::to_string(id)), before);

  // A message's updated time is part of it; a missing row is the digest of null.
  EXPECT_EQ(row_fingerprint(d.con, "messages", "999"), util::sha256_hex("null"));
  // This table is keyed by text, yet a missing row gives the same digest as a missing message. A
  // deletion thus shows up as a changed fingerprint and not as an error.
  EXPECT_EQ(row_fingerprint(d.con, "person_profile", "nobody"), util::sha256_hex("null"));
}

TEST(AssistantHandoff, TheWalkFollowsProvenanceDownToTheSourceRows) {
  HandoffDb d;
  const auto m = d.message("mail", "the ferry leaves at nine");
  const std::string mref = "message:" + std::to_string(m);
  const auto a = d.node("ferry", "Ferry", "[\"" + mref + "\"]");
  // The second node has an empty evidence list and cites through its props instead, so the walk
  // has to read both provenance and source_ref to reach the message and the event.
  const auto b = d.node("coast", "Coast", "[]", "{\"provenance\": [\"" + mref + "\"], \"source_ref\": \"event:1\"}");
  // The event has to exist: a cited row that is absent ends the walk with missing_dependency.
  d.con.exec("INSERT INTO events(id, ts, source, payload) VALUES (1, '2025-03-01T10:00:00Z', 'calendar', '{}')");
  d.con.commit();
  const auto e = d.edge(a, b);
  std::vector<std::pair<std::string, std::string>> rows;
  collect_dependencies(d.con, {"graph_edge:" + std::to_string(e)}, ordered_json::object(), rows);
  // Sorted first, since the order of the walk is not what is tested here. Both nodes cite the
  // message, yet it must appear once, which makes five rows: one event, one edge, two nodes and
  // one message.
  std::sort(rows.begin(), rows.end());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(rows, (std::vector<P>{{"events", "1"},
                                  {"graph_edges", std::to_string(e)},
                                  {"graph_nodes", std::to_string(a)},
                                  {"graph_nodes", std::to_string(b)},
                                  {"messages", std::to_string(m)}}));

  // Plans and current-state items of a result count as rows too.
  d.con.exec("INSERT INTO state_estimates(state_key, value, confidence, updated_at, evidence_refs)"
             " VALUES ('focus', 0.6, 0.8, '2025-03-01T08:00:00Z', ?)",
             {"[\"" + mref + "\"]"});
  d.con.commit();
  // The walk adds to the vector it is given, so the rows of the earlier call have to be cleared.
  rows.clear();
  // No references are passed. The state_key inside data.current_state.items alone names the row,
  // and that row's evidence_refs then lead to the message.
  collect_dependencies(d.con, {}, {{"data", {{"current_state", {{"items", {{{"state_key", "focus"}}}}}}}}}, rows);
  EXPECT_EQ(rows, (std::vector<P>{{"state_estimates", "focus"}, {"messages", std::to_string(m)}}));

  // A row that is gone stops the walk.
  rows.clear();
  EXPECT_EQ(reason_of([&] { collect_dependencies(d.con, {"message:4242"}, ordered_json(), rows); }),
            "missing_dependency");
}

TEST(AssistantHandoff, AWalkBeyondTwoHundredFiftySixReferencesAndRowsCannotBeCaptured) {
  HandoffDb d;
  // A chain of 140 nodes, each citing the next: 140 references and 140 rows.
  std::int64_t next = d.node("n0", "Node 0");
  // Each new node cites the one made just before it, so after the loop `next` holds the head of
  // the chain, n139, and a walk from there passes through every node down to n0.
  for (int i = 1; i < 140; ++i)
    next = d.node("n" + std::to_string(i), "Node", "[\"graph_node:" + std::to_string(next) + "\"]");
  std::vector<std::pair<std::string, std::string>> rows;
  // References and rows share one budget: 140 + 140 = 280 exceeds MAX_ROWS of 256, although
  // neither count does so alone.
  EXPECT_EQ(reason_of([&] { collect_dependencies(d.con, {"graph_node:" + std::to_string(next)}, nullptr, rows); }),
            "dependency_budget_exceeded");
  const ordered_json obs = {{"tool", "graph_follow"},
                            {"arguments", {{"node_id", next}}},
                            {"result", {{"status", "ok"}, {"data", ordered_json::array()},
                                        {"evidence_refs", {"graph_node:" + std::to_string(next)}}}}};
  // Capture passes the walk's refusal on. It does not return a receipt with part of the rows,
  // which would look current while an unlisted row had changed.
  EXPECT_EQ(reason_of([&] { d.capture_of(ordered_json::array({obs})); }), "dependency_budget_exceeded");
}

TEST(AssistantHandoff, CaptureRefusesBadObservationsAndLeavesDeniedReadsOut) {
  HandoffDb d;
  const auto m = d.message("mail", "invoice attached");
  const ordered_json ok = d.observe("source_read", {{"message_id", m}});
  ASSERT_EQ(ok["result"]["status"], "ok") << ok.dump();
  // Thirteen is one more than MAX_READS. The observation itself is valid, so the count is the sole
  // ground for refusal.
  ordered_json thirteen = ordered_json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back(ok);
  ordered_json unknown = ok;
  unknown["tool"] = "general_search";
  ordered_json no_args = ok;
  no_args["arguments"] = "message 1";
  const ordered_json denied = {{"tool", "source_read"},
                               {"arguments", {{"message_id", 77}}},
                               {"result", {{"status", "permission_denied"}, {"reason", "background_source_permission"}}}};
  struct BadCase {
    ordered_json observations;
    std::string reason;
  };
  // The outer shape is judged as a budget matter, so a bare object in place of an array gives
  // invalid_read_budget. A bad element inside an array gives invalid_read_receipt, even when a
  // good one stands before it.
  const BadCase cases[] = {
      {thirteen, "invalid_read_budget"},
      {ok, "invalid_read_budget"},
      {ordered_json::array({ok, unknown}), "invalid_read_receipt"},
      {ordered_json::array({no_args}), "invalid_read_receipt"},
      {ordered_json::array({"source_read"}), "invalid_read_receipt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reason_of([&] { d.capture_of(c.observations); }), c.reason) << c.observations.dump();

  // The denied read comes first, so finding source_read with the real message at index 0 shows
  // that the denied one was left out and that it did not spoil the read after it.
  const ordered_json receipt = d.capture_of(ordered_json::array({denied, ok}));
  EXPECT_EQ(receipt["version"], 1);
  EXPECT_EQ(receipt["captured_at"], "2025-03-01T09:00:00Z");
  ASSERT_EQ(receipt["reads"].size(), 1u);
  const ordered_json& entry = receipt["reads"][0];
  EXPECT_EQ(entry["tool"], "source_read");
  EXPECT_EQ(entry["refs"], ordered_json::array({"message:" + std::to_string(m)}));
  EXPECT_EQ(entry["permission_refs"], ordered_json::array({"message:" + std::to_string(m)}));
  EXPECT_EQ(entry["initial_context"], false);
  EXPECT_FALSE(entry.contains("work_snapshot"));
  // Compared as a whole: one row, its id as text, and the same fingerprint that row_fingerprint
  // gives now.
  EXPECT_EQ(receipt["rows"],
            ordered_json::array({{{"table", "messages"},
                                  {"id", std::to_string(m)},
                                  {"fingerprint", row_fingerprint(d.con, "messages", std::to_string(m))}}}));
  EXPECT_TRUE(basis_current(d.con, d.clock, receipt));
}

TEST(AssistantHandoff, ADeletedCitedMessageMakesTheReceiptStale) {
  HandoffDb d;
  const auto m = d.message("mail", "the ferry leaves at nine");
  const ordered_json receipt = d.capture_of(ordered_json::array({d.observe("source_read", {{"message_id", m}})}));
  // This packet is made before the deletion and kept. Its current() asks the database again on
  // each call, so the same packet answers true here and false after the row is gone.
  const Packet packet = hydrate(d.con, d.cfg, d.clock, receipt);
  ASSERT_EQ(packet.lines.size(), 1u);
  // rfind with position 0 is a starts-with test: the line must open with the prefix that marks the
  // text as source data.
  EXPECT_EQ(packet.lines[0].rfind(LINE_PREFIX, 0), 0u);
  EXPECT_NE(packet.lines[0].find("the ferry leaves at nine"), std::string::npos);
  EXPECT_EQ(packet.refs, (std::vector<std::string>{"message:" + std::to_string(m)}));
  EXPECT_TRUE(packet.current());
  EXPECT_TRUE(validate(d.con, d.cfg, d.clock, receipt));

  d.con.exec("DELETE FROM messages WHERE id = ?", {m});
  d.con.commit();
  EXPECT_FALSE(basis_current(d.con, d.clock, receipt));
  EXPECT_FALSE(packet.current());
  EXPECT_EQ(reason_of([&] { hydrate(d.con, d.cfg, d.clock, receipt); }), "assistant_evidence_changed");
  EXPECT_FALSE(validate(d.con, d.cfg, d.clock, receipt));
}

TEST(AssistantHandoff, AFactPastItsValidUntilIsStaleThoughItsRowIsUnchanged) {
  HandoffDb d;
  const auto m = d.message("mail", "the ferry leaves at nine");
  const auto id = d.node("ferry", "Ferry", "[\"message:" + std::to_string(m) + "\"]");
  // Set before the capture, so the fingerprint already covers valid_until. What makes the receipt
  // stale below is the passing of time and no row change.
  d.con.exec("UPDATE graph_nodes SET valid_until = '2025-03-01T10:00:00Z' WHERE id = ?", {id});
  d.con.commit();
  const ordered_json obs = {{"tool", "graph_follow"},
                            {"arguments", {{"node_id", id}}},
                            {"result", {{"status", "ok"}, {"data", ordered_json::array()},
                                        {"evidence_refs", {"graph_node:" + std::to_string(id)}}}}};
  const ordered_json receipt = d.capture_of(ordered_json::array({obs}));
  // The observation names one node, but the message that the node cites is fingerprinted too.
  EXPECT_EQ(receipt["rows"].size(), 2u);
  EXPECT_TRUE(basis_current(d.con, d.clock, receipt));
  // The clock moves from 09:00 to exactly 10:00, the valid_until itself, so a fact is already
  // stale at that instant and not just after it.
  d.clock.advance(util::Span{.minutes = 60});
  EXPECT_FALSE(basis_current(d.con, d.clock, receipt));

  // A remembered fact outside the graph expires the same way.
  d.con.exec("INSERT INTO memory_items(key, kind, value, evidence, valid_until, status, created_at, updated_at)"
             " VALUES ('ferry', 'fact', 'nine', '[]', '2025-03-01T11:00:00Z', 'active', '2025-02-28T08:00:00Z',"
             " '2025-02-28T08:00:00Z')");
  d.con.commit();
  const std::string memory = std::to_string(d.con.last_insert_rowid());
  // Built by hand with no reads, so no permission or work basis takes part and the row check
  // stands alone. The fact holds at 10:00 and is stale once the clock reaches 11:00.
  const ordered_json rows_only = {
      {"version", 1},
      {"captured_at", "2025-03-01T10:00:00Z"},
      {"reads", ordered_json::array()},
      {"rows", {{{"table", "memory_items"}, {"id", memory}, {"fingerprint", row_fingerprint(d.con, "memory_items", memory)}}}}};
  EXPECT_TRUE(basis_current(d.con, d.clock, rows_only));
  d.clock.advance(util::Span{.minutes = 60});
  EXPECT_FALSE(basis_current(d.con, d.clock, rows_only));
}

TEST(AssistantHandoff, AWithdrawnProactiveGrantOrConsentStopsTheReceipt) {
  HandoffDb d;
  const auto m = d.message("whatsapp", "dinner at eight");
  d.grant("whatsapp", true, true, true);
  const ordered_json receipt = d.capture_of(ordered_json::array({d.observe("source_read", {{"message_id", m}})}));
  ASSERT_EQ(receipt["reads"].size(), 1u);
  EXPECT_TRUE(basis_current(d.con, d.clock, receipt));
  EXPECT_TRUE(validate(d.con, d.cfg, d.clock, receipt));

  // Nothing but the last flag is withdrawn and the message row is untouched, so the receipt fails
  // on permission while its fingerprint still matches.
  d.grant("whatsapp", true, true, false);
  EXPECT_FALSE(basis_current(d.con, d.clock, receipt));
  EXPECT_FALSE(validate(d.con, d.cfg, d.clock, receipt));

  // With the grant back, the consent setting is taken away. It lives in the configuration, which
  // basis_current does not receive, so that test still passes while hydrate, which reads again
  // with cfg, refuses. A caller that needs consent checked must hydrate or validate.
  d.grant("whatsapp", true, true, true);
  d.cfg["inference"]["private_text_consent"] = false;
  EXPECT_TRUE(basis_current(d.con, d.clock, receipt));
  EXPECT_EQ(reason_of([&] { hydrate(d.con, d.cfg, d.clock, receipt); }), "assistant_evidence_changed");
}

TEST(AssistantHandoff, TheHolderCaseMayChangeFreelyAndAnAlteredSnapshotIsNoticed) {
  HandoffDb d;
  const auto m = d.message("mail", "the ferry leaves at nine");
  const auto id = d.node("ferry", "Ferry", "[\"message:" + std::to_string(m) + "\"]");
  const auto holder = d.open_case(id);
  const ordered_json obs = {
      {"tool", "work_receipts"},
      {"arguments", {{"node_id", id}}},
      {"result", {{"status", "ok"},
                  {"data", {{"cases", {{{"id", holder}}}}}},
                  {"evidence_refs", {"graph_node:" + std::to_string(id), "responsibility:" + std::to_string(holder)}}}}};
  const ordered_json receipt = d.capture_of(ordered_json::array({obs}));
  const ordered_json& entry = receipt["reads"][0];
  // The case reference is left out of the permission references, while the node it belongs to
  // stays.
  EXPECT_EQ(entry["permission_refs"], ordered_json::array({"graph_node:" + std::to_string(id)}));
  EXPECT_EQ(entry["work_snapshot"], obs["result"]);
  EXPECT_TRUE(entry["work_basis"].contains("responsibility:" + std::to_string(holder)));
  EXPECT_TRUE(entry["work_basis"].contains("owner_direction:" + std::to_string(id)));
  EXPECT_TRUE(basis_current(d.con, d.clock, receipt, holder));

  d.con.exec("UPDATE responsibilities SET state = 'working', updated_at = '2025-03-01T08:30:00Z' WHERE id = ?", {holder});
  d.con.commit();
  // The same change gives two answers. Without a case id the holder's own row counts and its move
  // to working makes the receipt stale; with the id that row is passed over, so a case does not
  // invalidate its own evidence by progressing.
  EXPECT_FALSE(basis_current(d.con, d.clock, receipt));
  EXPECT_TRUE(basis_current(d.con, d.clock, receipt, holder));
  EXPECT_TRUE(validate(d.con, d.cfg, d.clock, receipt, holder));

  // An owner instruction on the thread changes its work basis.
  d.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (?, '2025-03-01T08:40:00Z',"
             " 'leave this one')",
             {id});
  d.con.commit();
  EXPECT_FALSE(basis_current(d.con, d.clock, receipt, holder));
  // Removing the instruction makes the receipt current again: the basis is compared with the
  // present state, not with a record of what happened between.
  d.con.exec("DELETE FROM thread_instructions");
  d.con.commit();
  ASSERT_TRUE(basis_current(d.con, d.clock, receipt, holder));

  ordered_json altered = receipt;
  // The rows still match and the read is still permitted. Just the saved result differs from what
  // is read now, which has a reason of its own.
  altered["reads"][0]["work_snapshot"]["data"]["cases"][0]["id"] = holder + 1;
  EXPECT_EQ(reason_of([&] { hydrate(d.con, d.cfg, d.clock, altered, holder); }), "work_snapshot_changed");
  EXPECT_FALSE(validate(d.con, d.cfg, d.clock, altered, holder));
}

TEST(AssistantHandoff, TheLoopsOwnReadsAreCapturedAndGoStaleWhenTheCitedMessageIsDeleted) {
  HandoffDb d;
  d.grant("whatsapp", true, true, true);
  const auto m = d.message("whatsapp", "Can you send the forms by Friday?");
  const std::string mref = "message:" + std::to_string(m);
  const auto thread = d.node("forms", "Forms for the school", "[\"" + mref + "\"]");
  // The thread reader is a shared service held by reference, so the stub replaces it for the whole
  // process until the saved copy is put back at the end. Its answer is the same each time, which
  // lets the later re-read match the captured one.
  auto& detail = chat::read_tools::services().thread_detail;
  const auto saved_detail = detail;
  detail = [](store::Db&, const util::Clock&, std::int64_t id) -> std::optional<ordered_json> {
    return ordered_json{{"node_id", id}, {"revision", "r1"}, {"state", "open"}, {"title", "Forms"}};
  };
  // The scripted model first asks for two reads and then gives its verdict, citing the message.
  // `answers.at` throws if the engine calls a third time, so an unexpected extra round does not
  // pass unnoticed.
  std::vector<ordered_json> answers = {
      {{"tool_calls",
        {{{"name", "source_read"}, {"arguments", {{"message_id", m}}}},
         {{"name", "thread_read"}, {"arguments", {{"node_id", thread}}}}}}},
      {{"verdict", "act"}, {"evidence_refs", {mref}}}};
  std::size_t calls = 0;
  const loop::Engine engine = loop::make_call(
      {mref},
      [&](const ordered_json&, const std::string&, const std::string&, store::Db&, const std::string&,
          const ordered_json&) { return answers.at(calls++); },
      ordered_json("a message arrived"), &d.clock);
  const ordered_json schema = {{"type", "object"}, {"properties", {{"verdict", {{"type", "string"}}}}}};
  const ordered_json answer = engine(d.cfg, "Judge the change.", "The school wrote.", d.con, "consequence", schema);
  ASSERT_EQ(answer["verdict"], "act") << answer.dump();

  const ordered_json receipt = capture(engine.read_results(), d.con, d.clock);
  std::vector<std::string> tools;
  // The engine may record reads beyond the two asked for, so the checks look for these tools and
  // do not compare the full list.
  for (const auto& r : receipt["reads"]) tools.push_back(r["tool"].get<std::string>());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "source_read"), tools.end()) << receipt.dump();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "thread_read"), tools.end()) << receipt.dump();
  const Packet packet = hydrate(d.con, d.cfg, d.clock, receipt);
  EXPECT_NE(std::find(packet.refs.begin(), packet.refs.end(), mref), packet.refs.end());
  EXPECT_TRUE(validate(d.con, d.cfg, d.clock, receipt));

  d.con.exec("DELETE FROM messages WHERE id = ?", {m});
  d.con.commit();
  EXPECT_FALSE(basis_current(d.con, d.clock, receipt));
  EXPECT_EQ(reason_of([&] { hydrate(d.con, d.cfg, d.clock, receipt); }), "assistant_evidence_changed");
  detail = saved_detail;
}

TEST(AssistantHandoff, PreparationReadsTheReceiptThroughTheInstalledHooks) {
  HandoffDb d;
  // Installs the hooks that the preparation functions below go through; without them the test
  // would not reach this receipt code.
  kavio::app::wiring::handoff_reads();
  const auto m = d.message("mail", "the ferry leaves at nine");
  const auto holder = d.open_case(d.node("ferry", "Ferry", "[\"message:" + std::to_string(m) + "\"]"));
  const ordered_json receipt = d.capture_of(ordered_json::array({d.observe("source_read", {{"message_id", m}})}));
  const auto evidence = preparation::hydrate_handoff(d.con, d.cfg, d.clock, receipt, holder);
  ASSERT_TRUE(evidence);
  ASSERT_EQ(evidence->lines.size(), 1u);
  EXPECT_NE(evidence->lines[0].find("the ferry leaves at nine"), std::string::npos);
  EXPECT_EQ(evidence->refs, (std::vector<std::string>{"message:" + std::to_string(m)}));
  EXPECT_TRUE(evidence->current());
  EXPECT_TRUE(preparation::handoff_current(d.con, d.clock, receipt, holder));

  // The body changes while the row stays, so it is the fingerprint that has to notice. Through the
  // hooks a stale receipt comes back as no evidence, where hydrate itself would raise.
  d.con.exec("UPDATE messages SET body = 'the ferry leaves at ten' WHERE id = ?", {m});
  d.con.commit();
  EXPECT_FALSE(evidence->current());
  EXPECT_FALSE(preparation::handoff_current(d.con, d.clock, receipt, holder));
  EXPECT_FALSE(preparation::hydrate_handoff(d.con, d.cfg, d.clock, receipt, holder));
  // The hooks are process-wide, so they are cleared for the tests that follow.
  preparation::set_handoff_hooks({});
}

TEST(AssistantHandoff, MalformedReceiptsAreNeverCurrent) {
  HandoffDb d;
  const auto m = d.message("mail", "invoice attached");
  const ordered_json good = d.capture_of(ordered_json::array({d.observe("source_read", {{"message_id", m}})}));
  // The unaltered receipt has to be current first; otherwise the cases below could fail for some
  // reason other than their one change.
  ASSERT_TRUE(basis_current(d.con, d.clock, good));
  // Works on a copy, so each case differs from the good receipt in a single field.
  auto with = [&](const std::function<void(ordered_json&)>& change) {
    ordered_json r = good;
    change(r);
    return r;
  };
  const ordered_json cases[] = {
      nullptr,
      "receipt",
      with([](ordered_json& r) { r["version"] = 2; }),
      with([](ordered_json& r) { r["reads"] = "none"; }),
      with([](ordered_json& r) { r.erase("rows"); }),
      with([](ordered_json& r) { r["rows"][0]["table"] = "sys_kv"; }),
      with([](ordered_json& r) { r["rows"][0]["id"] = 5; }),
      with([](ordered_json& r) { r["rows"][0]["fingerprint"] = "0"; }),
      with([](ordered_json& r) { r["reads"][0]["tool"] = "general_read"; }),
      with([](ordered_json& r) { r["reads"][0]["permission_refs"] = {7}; }),
      with([](ordered_json& r) { r["reads"][0]["work_basis"] = "x"; }),
  };
  // Neither call may raise, whatever the shape: a null, a plain string or a number where text
  // belongs has to come back as false.
  for (const auto& c : cases) {
    EXPECT_FALSE(basis_current(d.con, d.clock, c)) << c.dump();
    EXPECT_FALSE(validate(d.con, d.cfg, d.clock, c)) << c.dump();
  }
}

}  // namespace
}  // namespace kavio::assistant::handoff
