// Thread care: the markers and snapshot of one thread, and its bounded
// review against the fake model server, through kavio-threads-harness and
// in-process where the test must steer the model route.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/managed_cloud.hpp"
#include "app/wiring.hpp"
#include "graph/testing/graph_testing.hpp"
#include "llm/api_keys.hpp"
#include "llm/managed_limit.hpp"
#include "store/row_json.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/care/care_review.hpp"
#include "threads/care/care_seams.hpp"
#include "util/process.hpp"

namespace care_test {

namespace tc = kavio::threads::thread_care;
using kavio::graph::testing::GraphDb;
using kavio::testing::peers::FakeModelServer;
using nlohmann::ordered_json;

// The three nodes form a chain: NODE is linked to NEIGHBOUR and NEIGHBOUR to FAR. FAR is thus two
// steps from the thread, which the marker test relies on.
constexpr std::int64_t NODE = 500, NEIGHBOUR = 501, FAR = 502, EVENT = 40, MESSAGE = 7;
// Falls after the message of 9 March and before the event of 11 March, so the event is still ahead
// in each review made at this time.
const char* const NOW = "2026-03-10T09:00:00Z";

// The engagement seam as the core installs it; the assistant holds nothing.
void install_seams() {
  // The wiring must run first, since the stub hold takes the place of whatever hold is set.
  // Running this before each test also puts back an engagement seam that an earlier test replaced.
  kavio::app::wiring::thread_care();
  tc::set_assistant_hold([](kavio::store::Db&, const kavio::util::Clock&, std::int64_t, const kavio::store::Row&,
                            const std::optional<kavio::store::Row>&) { return false; });
}

ordered_json engagement_reply(const std::string& ref) {
  return {{"classification", "personal"}, {"disposition", "quiet_work"}, {"benefit_kind", "practical"},
          {"standing_duty", ""},          {"benefit", "Keep the visit in view."}, {"decision", "Track it."},
          {"missing_fact", ""},           {"watch_for", ""},              {"outcome_improvable", true},
          {"worth_cost", true},           {"owner_input_needed", false},  {"confidence", 0.8},
          {"evidence_refs", ordered_json::array({ref})}};
}

// A reply that passes when `ref` is one of the offered references. Tests make it fail by passing a
// reference that was not offered or by changing a single field.
ordered_json valid_reply(const std::string& ref) {
  return {{"title", "Dentist visit with Dr Weber"},
          {"summary", "Your dentist visit is on the calendar and the practice asked whether the time suits you."},
          {"primary_module", "health"},
          {"related_modules", ordered_json::array()},
          {"importance", "normal"},
          {"importance_reason", "A routine appointment is coming up."},
          {"lifecycle", "active"},
          {"boundary_id", nullptr},
          {"cadence", "daily"},
          {"evidence", ordered_json::array({ref})},
          {"engagement", engagement_reply(ref)}};
}

// Wraps the reply as the local engine would send it: the care object is serialised into the
// message's `content` string, so the review has to parse JSON inside JSON.
ordered_json chat_answer(const ordered_json& reply) {
  return ordered_json{{"json",
                       {{"model", "small-m"},
                        {"message", {{"role", "assistant"}, {"content", reply.dump()}}},
                        {"done", true},
                        {"prompt_eval_count", 30},
                        {"eval_count", 7}}}};
}

// The fake server is shared by the suite, while the database is new for each test. Most reviews
// run in a child process that opens the same database file, so rows must be committed before a
// call.
class CareThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    install_seams();
    // Call counts are read from the shared server, so it has to be reset before each test for the
    // totals to start from zero.
    engine->reset();
    write_config("");
    auto& con = db.con;
    con.exec("INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me) VALUES"
             " (?, 'whatsapp', 'r7', 'c1', '2026-03-09T08:00:00Z', 'Can you make Wednesday at ten?', 0)",
             {MESSAGE});
    // The evidence names the same message in a singular and a plural form. Both remain source
    // references, but only the plural form is expected among the message references.
    node(NODE, "thread", "thread:dentist", "Dentist visit", "[\"message:7\", \"messages:7\"]");
    node(NEIGHBOUR, "person", "person:weber", "Dr Weber", "[]");
    node(FAR, "place", "place:practice", "Practice", "[]");
    con.exec("INSERT INTO graph_edges(src_id, dst_id, type, status, created_at, updated_at) VALUES"
             " (?, ?, 'with', 'active', 'x', '2026-03-01T00:00:00Z'), (?, ?, 'at', 'active', 'x', '2026-03-01T00:00:00Z')",
             {NODE, NEIGHBOUR, NEIGHBOUR, FAR});
    // Written as an upsert so that the setup also works when a change row for this node already
    // exists. In that case the time and revision are overwritten and the reason is left as it was.
    con.exec("INSERT INTO graph_changes(node_id, at, reason, revision) VALUES (?, '2026-03-09T08:00:00Z', 'node_changed', 3)"
             " ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, revision = excluded.revision",
             {NODE});
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES"
             " (?, '2026-03-11T10:00:00Z', '2026-03-11T11:00:00Z', 'calendar', 'appointment', '{}')",
             {EVENT});
    // The node itself cites only the message. The event reaches the thread through this case,
    // which is how the boundary tests get their times.
    add_case("[\"messages:7\", \"events:40\"]");
    con.commit();
  }

  void node(std::int64_t id, const char* type, const char* key, const char* label, const char* evidence) {
    db.con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at)"
                " VALUES (?, ?, ?, ?, '{}', ?, 'active', 'x', '2026-03-01T00:00:00Z')",
                {id, type, key, label, evidence});
  }
  void add_case(const std::string& evidence) {
    // The counter is static, so it runs on across tests and the day depends on how many cases were
    // added before. It cycles through 1 to 8 March; tests should not rely on a particular day,
    // only on neighbouring calls getting different ones.
    static int n = 0;
    db.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
                " judgment, operation, state, evidence) VALUES ('x', 'x', ?, ?, 'r', 'Check the visit', 'ask', 'pending', ?)",
                {NODE, "2026-03-0" + std::to_string(1 + (n++ % 8)) + "T00:00:00Z", evidence});
  }

  void write_config(const std::string& extra) {
    // `extra` lands directly after the inference block, so indented text would extend that block
    // and unindented text starts new top-level keys.
    std::ofstream(config_path()) << "timezone: UTC\nlocal_model:\n  provider: ollama\n  name: small-m\n  base_url: "
                                 << engine->base_url() << "\ninference:\n  mode: hybrid\n"
                                 << extra;
  }
  std::string config_path() const { return (db.dir.path() / "config.yaml").string(); }

  // Runs the harness as a separate process with the request on standard input. The environment is
  // a copy of the current one with the database, configuration and home directory pointed at this
  // test's own files, so the child does not pick up the user's home.
  kavio::util::ProcessResult run(const ordered_json& request) {
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    kavio::util::ProcessOptions o;
    auto env = kavio::util::current_environment();
    env["QUENDO_DB"] = db.path;
    env["QUENDO_CONFIG"] = config_path();
    env["HOME"] = db.dir.path().string();
    o.env = env;
    o.stdin_mode = kavio::util::StdinMode::Text;
    o.stdin_text = request.dump();
    o.timeout = std::chrono::seconds(60);
    return kavio::util::run_process({std::string(build ? build : ".") + "/core/threads/kavio-threads-harness"}, o);
  }
  // Fills in the fixed time unless the test sets its own, which is how later moments are
  // simulated. Output that is not JSON gives a discarded value instead of an exception, so the
  // exit code check above it still reports the harness output.
  ordered_json call(ordered_json request) {
    if (!request.contains("now")) request["now"] = NOW;
    const auto r = run(request);
    EXPECT_EQ(r.exit_code, 0) << request.dump() << "\n" << r.output << r.error_output;
    return ordered_json::parse(r.output, nullptr, false);
  }
  ordered_json marker(const char* context) { return call({{"call", "marker"}, {"node_id", NODE}, {"context", context}}); }
  std::string review() { return call({{"call", "review"}, {"node_id", NODE}})["outcome"].get<std::string>(); }
  std::optional<kavio::store::Row> care() {
    return db.con.query_one("SELECT * FROM thread_care WHERE node_id = ?", {NODE});
  }
  // Counts chat requests alone, so that any other request to the engine does not disturb the
  // totals.
  std::size_t chats() {
    std::size_t n = 0;
    for (const auto& r : engine->requests()) n += r.path == "/api/chat";
    return n;
  }

  GraphDb db;
  static FakeModelServer* engine;
};
FakeModelServer* CareThread::engine = nullptr;

// The request text is sent raw here because the `run` helper serialises a JSON value and could not
// send broken text. The inputs cover a non-object, an unknown call, an unknown context, a missing
// node id and text that is not JSON; each must end with exit code 2.
TEST_F(CareThread, HarnessRefusesMalformedRequests) {
  for (const std::string raw : {"[]", "{\"call\": \"nope\"}", "{\"call\": \"marker\", \"node_id\": 1, \"context\": \"x\"}",
                                "{\"call\": \"snapshot\"}", "not json"}) {
    kavio::util::ProcessOptions o;
    const auto r = [&] {
      const char* build = std::getenv("KAVIO_BUILD_DIR");
      auto env = kavio::util::current_environment();
      env["QUENDO_DB"] = db.path;
      env["QUENDO_CONFIG"] = config_path();
      env["HOME"] = db.dir.path().string();
      o.env = env;
      o.stdin_mode = kavio::util::StdinMode::Text;
      o.stdin_text = raw;
      return kavio::util::run_process({std::string(build ? build : ".") + "/core/threads/kavio-threads-harness"}, o);
    }();
    EXPECT_EQ(r.exit_code, 2) << raw;
  }
}

// The marker is the same through a pass context and the index context, and
// moves exactly with the inputs a review depends on.
TEST_F(CareThread, MarkerMovesWithItsInputsOnly) {
  const auto first = marker("marker");
  EXPECT_EQ(first, marker("index"));
  EXPECT_EQ(first["message_refs"], ordered_json::array({"messages:7"}));
  // Guards the comparisons below: if the node were not found, the marker would be the constant
  // "missing" and would never move.
  ASSERT_NE(first["marker"], "missing");

  // `care_moves` refers to the thread's own marker and `routing_moves` to the separate routing
  // marker. The steps show that they move independently: switching off a module or duty changes
  // only the routing marker.
  struct Step {
    const char* name;
    std::string sql;
    bool care_moves, routing_moves;
  };
  // The steps build on each other, since nothing is rolled back. The first two touch only what
  // lies beyond the direct neighbour, so neither marker may move.
  const std::vector<Step> steps = {
      {"a neighbour's neighbour is touched", "UPDATE graph_nodes SET updated_at = '2026-03-05T00:00:00Z' WHERE id = 502",
       false, false},
      {"an edge is added beyond the neighbour",
       "INSERT INTO graph_edges(src_id, dst_id, type, status, created_at, updated_at) VALUES (502, 502, 'near', 'active', "
       "'x', '2026-03-05T00:00:00Z')",
       false, false},
      {"a module is switched off", "UPDATE advocate_modules SET enabled = 0 WHERE id = 'finance'", false, true},
      {"a standing duty is switched off",
       "INSERT INTO sys_kv(key, value) VALUES ('engagement.duty.routine_notices', 'false')", false, true},
      {"the direct neighbour is touched", "UPDATE graph_nodes SET updated_at = '2026-03-06T00:00:00Z' WHERE id = 501", true,
       false},
      {"an edge of the thread is retired", "UPDATE graph_edges SET status = 'retired' WHERE src_id = 500", true, false},
      {"the event moves", "UPDATE events SET ts = '2026-03-12T10:00:00Z' WHERE id = 40", true, false},
      {"the message is edited", "UPDATE messages SET body = 'Wednesday at eleven?' WHERE id = 7", true, false},
  };
  ordered_json before = first;
  for (const auto& s : steps) {
    db.con.exec(s.sql);
    db.con.commit();
    const auto now = marker("marker");
    EXPECT_EQ(now, marker("index")) << s.name;
    // Compares a change with the expected flag, so the step fails both when the marker moves
    // without need and when it stays still although an input changed.
    EXPECT_EQ(now["marker"] != before["marker"], s.care_moves) << s.name;
    EXPECT_EQ(now["routing_marker"] != before["routing_marker"], s.routing_moves) << s.name;
    // Each step is measured against the state the previous one left, not against the first marker;
    // otherwise one early move would make each later step look like a move.
    before = now;
  }
  EXPECT_EQ(call({{"call", "marker"}, {"node_id", 99999}, {"context", "index"}})["marker"], "missing");
}

TEST_F(CareThread, SnapshotOffersRefsAndBoundaries) {
  const auto s = call({{"call", "snapshot"}, {"node_id", NODE}});
  // References of the node come first, then those its case adds. `messages:7` appears in both
  // places and is listed once.
  EXPECT_EQ(s["source_refs"], ordered_json::array({"message:7", "messages:7", "events:40"}));
  EXPECT_EQ(s["message_refs"], ordered_json::array({"messages:7"}));
  // The list a reply may cite is the source references with the thread's own node put in front.
  EXPECT_EQ(s["evidence_refs"], ordered_json::array({"graph_node:500", "message:7", "messages:7", "events:40"}));
  EXPECT_EQ(s["phone_source"], false);
  ASSERT_EQ(s["boundary_candidates"].size(), 1u);
  // The id is built from the reference and the column, so it names the end of the event, at 11:00.
  // The start is not offered as a candidate, though it does count for `next_boundary`.
  EXPECT_EQ(s["boundary_candidates"][0], ordered_json({{"id", "events:40:ts_end"},
                                                       {"at", "2026-03-11T11:00:00Z"},
                                                       {"source", "events:40"},
                                                       {"kind", "root_event_end"}}));
  // The event's start is earlier than any candidate.
  EXPECT_EQ(s["next_boundary"], "2026-03-11T10:00:00Z");
  // The snapshot has to carry the same marker as a separate marker call, or a finished review
  // would not be recognised as covering the current input.
  EXPECT_EQ(s["marker"], marker("marker")["marker"]);
}

TEST_F(CareThread, AValidReplyIsStoredWithItsBoundaryAndReceipt) {
  engine->script("/api/chat", ordered_json::array({chat_answer(valid_reply("graph_node:500"))}));
  EXPECT_EQ(review(), "reviewed");
  const auto row = care();
  ASSERT_TRUE(row);
  const std::string assessment = row->get_text("assessment");
  const auto a = ordered_json::parse(assessment);
  // Parsing into an ordered object keeps the order of the stored text, so this really tests that
  // the text was written with sorted keys. A plain JSON object would sort them itself and the
  // check would prove nothing.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << assessment;
  EXPECT_TRUE(a.contains("_routing_marker")) << assessment;
  EXPECT_EQ(row->get_text("evidence_json"), "[\"graph_node:500\"]");
  EXPECT_EQ(row->get_text("lifecycle"), "active");
  EXPECT_EQ(row->get_text("importance"), "normal");
  EXPECT_EQ(row->get_text("review_interval"), "daily");
  EXPECT_EQ(row->get_text("reviewed_at"), NOW);
  // Although the cadence is daily, the next review falls on the event's start at 10:00 and not at
  // 09:00, one day after the review.
  EXPECT_EQ(row->get_text("review_at"), "2026-03-11T10:00:00Z");
  // The column counts failed attempts, so an accepted review leaves it at 0 with no error.
  EXPECT_EQ(row->get_int("attempt_count"), 0);
  EXPECT_TRUE(row->is_null("last_error"));
  EXPECT_TRUE(kavio::store::kv_get(db.con, "engagement.node:500"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'thread_care'"), 1);

  ASSERT_EQ(chats(), 1u);
  const auto body = ordered_json::parse(engine->requests().back().body);
  const auto& props = body["format"]["properties"];
  // The last choice is null, which lets a reply name no module. The loop below therefore collects
  // only the strings before comparing them with the enabled modules.
  EXPECT_EQ(props["primary_module"]["enum"].back(), nullptr);
  std::set<std::string> offered_modules;
  for (const auto& m : props["primary_module"]["enum"])
    if (m.is_string()) offered_modules.insert(m.get<std::string>());
  std::set<std::string> enabled;
  for (const auto& r : db.con.query("SELECT id FROM advocate_modules WHERE enabled = 1")) enabled.insert(r.get_text("id"));
  EXPECT_EQ(offered_modules, enabled);
  // The schema sent to the model restricts citations to the snapshot's evidence references, in the
  // same order.
  EXPECT_EQ(props["evidence"]["items"]["enum"],
            ordered_json::array({"graph_node:500", "message:7", "messages:7", "events:40"}));

  // The same input is current now: nothing is asked again.
  EXPECT_EQ(review(), "skipped");
  EXPECT_EQ(chats(), 1u);
}

TEST_F(CareThread, FailuresKeepTheAcceptedAssessmentAndCountSameInputAttempts) {
  engine->script("/api/chat", ordered_json::array({chat_answer(valid_reply("graph_node:500"))}));
  ASSERT_EQ(review(), "reviewed");
  const std::string accepted = care()->get_text("assessment");

  // New evidence arrives; the reply cites a ref that exists but was not offered.
  db.con.exec("INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me) VALUES"
              " (9, 'whatsapp', 'r9', 'c1', '2026-03-09T09:00:00Z', 'Ten works.', 1)");
  // The new case brings a new message into the thread, which changes its input. Without it the
  // accepted review would still be current and the call would be skipped, not failed.
  add_case("[\"messages:9\"]");
  db.con.commit();
  engine->script("/api/chat", ordered_json::array({chat_answer(valid_reply("messages:123"))}));
  EXPECT_EQ(review(), "failed");
  auto row = care();
  const std::string error = row->get_text("last_error");
  const std::string want = "care evidence must cite supplied source refs";
  // Only the end of the stored error is compared, so the test does not fix what stands in front of
  // the message.
  EXPECT_EQ(error.substr(error.size() - want.size()), want) << error;
  EXPECT_EQ(row->get_int("attempt_count"), 1);
  // The first failure waits 15 minutes: 09:00 becomes 09:15. The accepted assessment stays in
  // place, so a bad reply never costs the thread its last good one.
  EXPECT_EQ(row->get_text("retry_at"), "2026-03-10T09:15:00Z");
  EXPECT_EQ(row->get_text("assessment"), accepted);
  EXPECT_EQ(chats(), 2u);

  // Before the retry time nothing is asked; after it the second failure ends the input's retries.
  EXPECT_EQ(call({{"call", "review"}, {"node_id", NODE}, {"now", "2026-03-10T09:10:00Z"}})["outcome"], "skipped");
  // 09:10 is before the retry time and is skipped; 09:16 is after it and asks once more. That
  // second failure clears `retry_at`, so the same input is not asked again even a day later, and
  // the total stays at three chats.
  EXPECT_EQ(call({{"call", "review"}, {"node_id", NODE}, {"now", "2026-03-10T09:16:00Z"}})["outcome"], "failed");
  row = care();
  EXPECT_TRUE(row->is_null("retry_at"));
  EXPECT_EQ(row->get_int("attempt_count"), 2);
  EXPECT_EQ(row->get_text("assessment"), accepted);
  EXPECT_EQ(chats(), 3u);
  EXPECT_EQ(call({{"call", "review"}, {"node_id", NODE}, {"now", "2026-03-11T09:00:00Z"}})["outcome"], "skipped");
  EXPECT_EQ(chats(), 3u);
}

TEST_F(CareThread, AnEngineErrorBodyNeverReachesTheRow) {
  const std::string secret = "engine-secret-reply-body-6a1f";
  // The engine fails with a body holding a recognisable text, which must not be copied into the
  // error column.
  engine->script("/api/chat", ordered_json::array({{{"status", 500}, {"body", secret}}}));
  EXPECT_EQ(review(), "failed");
  const auto row = care();
  ASSERT_TRUE(row);
  const auto stored = kavio::store::row_json(*row);
  // Goes through the whole row rather than only `last_error`, so a column that starts to carry
  // engine output would be caught as well.
  for (const auto& v : stored.items())
    EXPECT_EQ(v.value().dump().find(secret), std::string::npos) << v.key();
  EXPECT_FALSE(row->get_text("last_error").empty());
  // A first review that fails still creates a row, to hold the attempt count, but with no
  // assessment.
  EXPECT_TRUE(row->is_null("assessment"));
  EXPECT_EQ(row->get_int("attempt_count"), 1);
}

TEST_F(CareThread, AnOversizedPromptFailsBeforeAnyRequest) {
  // Control characters are written escaped, six characters each.
  const std::string wide(500, '\x01');
  // Escaping makes short text long: three instructions give 3 x 500 x 6 = 9,000 characters, and
  // the label below adds 240 x 6 = 1,440. A length check on the unescaped text would see only
  // 1,740.
  for (int i = 0; i < 3; ++i)
    db.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (?, 'x', ?)", {NODE, wide});
  db.con.exec("UPDATE graph_nodes SET label = ? WHERE id = ?", {std::string(240, '\x01'), NODE});
  db.con.commit();
  EXPECT_EQ(review(), "failed");
  const std::string error = care()->get_text("last_error");
  EXPECT_EQ(error, std::string("ValueError: ") + tc::PROMPT_BOUND);
  // The size is checked before anything is sent, yet the failure is recorded as an attempt like
  // any other, so an oversized thread also comes under the retry rules.
  EXPECT_EQ(chats(), 0u);
  EXPECT_EQ(care()->get_int("attempt_count"), 1);
}

// ---- in-process: a scripted judge ----

std::string review_with(GraphDb& db, const tc::Judge& judge, const ordered_json& cfg = {{"timezone", "UTC"}}) {
  // Runs the review in this process so that a test can supply the judge. A new marker context is
  // built on each call, so changes made between two calls are seen; the snapshot and the review
  // share it.
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(NOW));
  tc::MarkerContext ctx(db.con, cfg);
  const auto snap = tc::source_snapshot(db.con, NODE, &clock, "UTC", &ctx);
  return tc::_review_due_impl(db.con, clock, NODE, snap, cfg, judge, &ctx);
}

// A fault met while validating the reply is a recorded attempt with its kind,
// so the same input is not asked again on every pass.
TEST_F(CareThread, AFaultWhileValidatingTheReplyIsRecordedAsAFailureWithItsKind) {
  // Works on a copy and replaces one function, because the seam counts as installed only when all
  // its functions are set. The change is process-wide and lasts until the next test's setup
  // installs the seams again.
  tc::EngagementSeam seam = tc::engagement_seam();
  seam.validate = [](const ordered_json&, const std::vector<std::string>&) -> ordered_json {
    // Stands for a fault that is not one of the validator's own refusals. It must not escape the
    // review.
    throw std::out_of_range("unexpected member");
  };
  tc::set_engagement_seam(seam);
  int asked = 0;
  const tc::Judge judge = [&](const std::string&, const std::string&, const ordered_json&) {
    ++asked;
    return valid_reply("graph_node:500");
  };
  std::string outcome;
  ASSERT_NO_THROW(outcome = review_with(db, judge));
  EXPECT_EQ(outcome, "failed");
  auto row = care();
  ASSERT_TRUE(row);
  // Only the kind of the fault is stored. Its message text is left out, unlike the refusals, which
  // are kept with their wording.
  EXPECT_EQ(row->get_text("last_error"), "out_of_range");
  EXPECT_EQ(row->get_int("attempt_count"), 1);
  EXPECT_EQ(row->get_text("retry_at"), "2026-03-10T09:15:00Z");
  EXPECT_TRUE(row->is_null("assessment"));
  // Within the retry wait the same input is not asked again.
  EXPECT_EQ(review_with(db, judge), "skipped");
  EXPECT_EQ(asked, 1);
}

// The owner's names are one name whatever their case, in any script, and
// the internal-reference words are matched on Unicode word edges.
TEST_F(CareThread, OwnerNamesAndInternalWordsAreComparedByUnicodeRules) {
  // The upsert gives the owner node a known label whether or not the database already has one.
  db.con.exec("INSERT INTO graph_nodes(type, node_key, label, props, evidence, status, created_at, updated_at)"
              " VALUES ('person', 'owner', 'ÉLODIE', '{}', '[]', 'active', 'x', 'x')"
              " ON CONFLICT(type, node_key) DO UPDATE SET label = excluded.label");
  db.con.exec("INSERT INTO person_profile(key, value, user_confirmed) VALUES ('preferred_name', 'élodie', 1)");
  db.con.commit();
  const ordered_json cfg = {{"calendars", {{"owner_aliases", {"Élodie", "ÖZLEM", "özlem"}}}}};
  // Five spellings from three places come down to two names. The spelling met first is kept: the
  // node's label comes before the profile and the aliases, and the first alias form of the second
  // name wins over its lower-case form.
  EXPECT_EQ(tc::owner_names(db.con, cfg), (std::vector<std::string>{"ÉLODIE", "ÖZLEM"}));

  struct Case {
    const char* title;
    bool accepted;
  };
  // In the first title a letter with a diaeresis stands right before "owner", so by Unicode rules
  // there is no word edge and the title passes. Rules limited to ASCII would see an edge there and
  // refuse it. The second title is refused whatever its case, the third for a reference word
  // followed by a number.
  for (const Case& c : {Case{"Dentist visit with Dr Weber for the Zoëowner", true},
                        Case{"Dentist visit with Dr Weber for the OWNER", false},
                        Case{"Dentist visit about Message 42", false}}) {
    // The three cases share the same thread input, so the row from the previous case must go or
    // the next review would be skipped without asking the judge.
    db.con.exec("DELETE FROM thread_care");
    db.con.commit();
    ordered_json reply = valid_reply("graph_node:500");
    reply["title"] = c.title;
    const auto outcome = review_with(db, [&](const std::string&, const std::string&, const ordered_json&) { return reply; });
    EXPECT_EQ(outcome, c.accepted ? "reviewed" : "failed") << c.title;
    if (!c.accepted) {
      EXPECT_EQ(care()->get_text("last_error"), "ValueError: care title contains an internal reference") << c.title;
    }
  }
}

// ---- in-process: the model route ----

class CareRoute : public CareThread {
 protected:
  // Adds a second fake server for the managed route beside the local engine. Looking at the
  // requests on each one shows which way a review went.
  void SetUp() override {
    CareThread::SetUp();
    // The server must exist before the environment variable is set, because its address is part of
    // that value.
    cloud_ = std::make_unique<FakeModelServer>();
    ::setenv(kavio::config::managed_cloud::BASE_URL_ENV, (cloud_->base_url() + "/kavio/v1").c_str(), 1);
    kavio::llm::api_keys::set_keychain_lookup([](const std::string& service) -> std::optional<std::string> {
      if (service == kavio::config::managed_cloud::KEYCHAIN_SERVICE) return std::string("kc-test-token-0123456789");
      return std::nullopt;
    });
  }
  // The lookup and the variable outlive the fixture, so both are cleared here; otherwise later
  // tests could be sent to a server that is gone.
  void TearDown() override {
    kavio::llm::api_keys::set_keychain_lookup({});
    ::unsetenv(kavio::config::managed_cloud::BASE_URL_ENV);
    CareThread::TearDown();
  }
  // Both routes are usable in this configuration, with both consents given. A review that stays
  // local therefore does so because of its source, not for lack of settings.
  ordered_json remote_cfg() {
    return {{"timezone", "UTC"},
            {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}},
            {"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}, {"message_body_consent", true}}}};
  }
  // The empty judge makes the review take the real model route, in contrast to `review_with`. `at`
  // sets the clock, so a later attempt can be made without waiting.
  std::string review_in_process(const ordered_json& cfg, const char* at = NOW) {
    kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(at));
    tc::MarkerContext ctx(db.con, cfg);
    const auto snap = tc::source_snapshot(db.con, NODE, &clock, "UTC", &ctx);
    return tc::_review_due_impl(db.con, clock, NODE, snap, cfg, {}, &ctx);
  }
  std::unique_ptr<FakeModelServer> cloud_;
};

TEST_F(CareRoute, APhoneSourceStaysOnTheLocalEngine) {
  // The reference alone marks the thread as a phone source: the test inserts no such conversation.
  // One phone reference is enough, even beside an ordinary message.
  add_case("[\"phone_conversations:1\"]");
  db.con.commit();
  {
    tc::MarkerContext ctx(db.con, remote_cfg());
    EXPECT_TRUE(tc::source_snapshot(db.con, NODE, nullptr, "UTC", &ctx)["phone_source"].get<bool>());
  }
  engine->script("/api/chat", ordered_json::array({chat_answer(valid_reply("graph_node:500"))}));
  EXPECT_EQ(review_in_process(remote_cfg()), "reviewed");
  EXPECT_EQ(chats(), 1u);
  // The managed server must see no request at all, not merely no successful one.
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(CareRoute, ADailyRefusalIsCountedAndWaitsForMidnightOutsideTheSameInputRule) {
  // Status 429 comes with the type and message constants of the managed limit, so the reply is
  // seen as the daily refusal.
  cloud_->script("/kavio/v1/chat/completions",
                 ordered_json::array({ordered_json{{"status", 429},
                                                   {"json",
                                                    {{"error",
                                                      {{"type", kavio::llm::managed_limit::REFUSAL_TYPE},
                                                       {"message", kavio::llm::managed_limit::REFUSAL_MESSAGE}}}}}}}));
  EXPECT_EQ(review_in_process(remote_cfg()), "exhausted");
  auto row = care();
  ASSERT_TRUE(row);
  // The wait lasts until the next UTC midnight, not the 15 minutes of an ordinary failure.
  EXPECT_EQ(row->get_text("retry_at"), "2026-03-11T00:00:00Z");
  EXPECT_EQ(row->get_int("attempt_count"), 1);
  EXPECT_EQ(row->get_text("last_error"), "DailyAllowanceExceeded: daily model allowance exhausted");
  // A refusal by the managed route does not fall back to the local engine, which is configured and
  // running.
  EXPECT_EQ(chats(), 0u);
  EXPECT_FALSE(cloud_->requests().empty());
  // The next failure of the same input is its first counted one.
  engine->script("/api/chat", ordered_json::array({chat_answer(valid_reply("messages:123"))}));
  // Switching the mode sends the second attempt to the local engine, where the reply with a
  // reference that was not offered causes an ordinary failure.
  ordered_json local = remote_cfg();
  local["inference"] = {{"mode", "hybrid"}};
  EXPECT_EQ(review_in_process(local, "2026-03-11T00:00:01Z"), "failed");
  row = care();
  // One second after midnight plus 15 minutes gives 00:15:01. A retry is still granted although
  // `attempt_count` is now 2, whereas two ordinary failures of one input end with no retry time.
  // The refusal is thus counted in the column but not towards that limit.
  EXPECT_EQ(row->get_text("retry_at"), "2026-03-11T00:15:01Z");
  EXPECT_EQ(row->get_int("attempt_count"), 2);
}

}  // namespace care_test
