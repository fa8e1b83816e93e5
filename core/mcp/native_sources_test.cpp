// The core's side of the native sources against the real server: the
// program's own mcp-serve started as a child for every call.
#include "mcp/native_sources.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/client.hpp"
#include "mcp/connections.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "store/testing/sync_counter.hpp"
#include "util/json_text.hpp"
#include "util/testing.hpp"

namespace kavio::mcp::native_sources {
namespace {

namespace fs = std::filesystem;

std::string line(const std::string& source, const std::string& id, const std::string& ts = "2026-03-01T10:00:00Z") {
  return Json{{"source", source}, {"source_record_id", id}, {"sender_raw", "4915111"}, {"ts", ts}, {"body", "hi"}}
             .dump() +
         "\n";
}

class NativeSources : public connectors::messages::testing::SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    set_native_command(KAVIO_CORE);
    env_.set("QUENDO_CONFIG", cfg_path_);
    env_.set("HOME", dir_.string());
  }
  // The real call, counted.
  ReadCall counted() {
    return [this](const Json& m, const std::string& n, const Json& a, bool native) {
      ++calls_;
      return default_read_call()(m, n, a, native);
    };
  }
  long long count(const std::string& sql) { return *open().scalar_int(sql); }
  kavio::util::testing::ScopedEnv env_;
  int calls_ = 0;
};

// Under a caller's deferred syncs a spool file still leaves the spool only
// once its rows are on disk: one sync before the move; the heartbeat after it
// waits for the caller's own sync.
TEST_F(NativeSources, ABatchLeavesTheSpoolOnlyOnceItsRowsAreOnDisk) {
  write(root_ / "whatsapp" / "a.ndjson", line("whatsapp", "1") + line("whatsapp", "2"));
  store::testing::SyncCounter syncs;
  auto con = open();
  {
    store::DeferredSync one_sync(con);
    con.exec("INSERT INTO sys_kv (key, value) VALUES ('test.log_started', '1')");
    con.commit();
    syncs.reset();
    EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 2);
    EXPECT_TRUE(fs::exists(root_ / "whatsapp" / "done" / "a.ndjson"));
    EXPECT_EQ(syncs.log_syncs(), 1) << "the rows were synced before the file moved, and only then";
    one_sync.finish();
    EXPECT_EQ(syncs.log_syncs(), 2);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE source = 'whatsapp'"), 2);
}

TEST_F(NativeSources, BatchesCommitWithReceiptsThenMoveAndARerunAddsNothing) {
  write(root_ / "whatsapp" / "a.ndjson", line("whatsapp", "1") + line("whatsapp", "2"));
  write(root_ / "whatsapp" / "b.ndjson", line("whatsapp", "3"));
  auto con = open();
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE source = 'whatsapp'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_receipts WHERE connection_id = 'native-whatsapp' AND source = 'whatsapp'"),
            2);
  EXPECT_TRUE(fs::exists(root_ / "whatsapp" / "done" / "a.ndjson"));
  EXPECT_TRUE(fs::exists(root_ / "whatsapp" / "done" / "b.ndjson"));
  EXPECT_EQ(*con.scalar_text("SELECT state FROM mcp_connections WHERE id = 'native-whatsapp'"), "connected");
  EXPECT_EQ(*con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'mcp:native-whatsapp'"),
            "2026-03-01T12:00:00Z");

  // A kill between the commit and the move leaves the file; the rerun moves it.
  fs::rename(root_ / "whatsapp" / "done" / "a.ndjson", root_ / "whatsapp" / "a.ndjson");
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 0);
  EXPECT_TRUE(fs::exists(root_ / "whatsapp" / "done" / "a.ndjson"));
  EXPECT_FALSE(fs::exists(root_ / "whatsapp" / "a.ndjson"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_receipts"), 2);
}

// A batch whose name done/ already holds never replaces the earlier one.
TEST_F(NativeSources, ABatchNamedLikeOneInDoneIsKeptBesideIt) {
  fs::create_directories(root_ / "whatsapp" / "done");
  write(root_ / "whatsapp" / "done" / "a.ndjson", "earlier batch\n");
  const std::string body = line("whatsapp", "1");
  write(root_ / "whatsapp" / "a.ndjson", body);
  auto con = open();
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 1);
  EXPECT_FALSE(fs::exists(root_ / "whatsapp" / "a.ndjson"));
  EXPECT_EQ(slurp(root_ / "whatsapp" / "done" / "a.ndjson"), "earlier batch\n");
  EXPECT_EQ(slurp(root_ / "whatsapp" / "done" / "a.1.ndjson"), body);
}

TEST_F(NativeSources, FilesThatCanNeverBeReadAreSetAsideAndTheirNeighboursStored) {
  write(root_ / "whatsapp" / "a.ndjson", line("whatsapp", "1"));
  write(root_ / "whatsapp" / "b-big.ndjson", std::string(5u << 20, 'x'));
  write(root_ / "whatsapp" / "c-bad.ndjson", line("whatsapp", "2") + "\xff\xfe\n");
  write(root_ / "whatsapp" / "d.ndjson", line("whatsapp", "3"));
  write(root_ / "mail" / "m.ndjson", line("mail", "m1"));
  auto con = open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "quendo: spool whatsapp: batch set aside: batch_too_large\n"
            "quendo: spool whatsapp: batch set aside: batch_not_utf8\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE source = 'whatsapp'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE source = 'mail'"), 1);
  const fs::path rejected = root_ / "whatsapp" / "rejected";
  EXPECT_EQ(mode_of(rejected), 0700u);
  EXPECT_TRUE(fs::exists(rejected / "b-big.ndjson"));
  EXPECT_TRUE(fs::exists(rejected / "c-bad.ndjson"));
  EXPECT_TRUE(fs::exists(root_ / "whatsapp" / "done" / "d.ndjson"));
  EXPECT_FALSE(fs::exists(root_ / "whatsapp" / "b-big.ndjson"));
  EXPECT_EQ(*con.scalar_text("SELECT state FROM mcp_connections WHERE id = 'native-whatsapp'"), "connected");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_receipts WHERE source = 'whatsapp'"), 2) << "set-aside files have none";
  // Set aside a week from now; the last day's refusals are the source's note.
  write(root_ / "whatsapp" / ".heartbeat", "");
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 0);
  EXPECT_EQ(*con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'whatsapp'"),
            "2 refused file(s) in the last day");
}

TEST_F(NativeSources, RefusedLinesAreKeptWithTheirNumbersAndReasons) {
  write(root_ / "signal" / "a.ndjson", line("signal", "s1") + "not json\n\n" + line("signal", "s2", "2026-03-01T10:00:00+01:00") +
                                           line("signal", "s3", "2026-03-01 10:00:00") + line("signal", "s4"));
  write(root_ / "signal" / ".heartbeat", "");
  auto con = open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quendo: spool signal: 3 refused line(s) kept in " + (root_ / "signal" / "rejected").string() + "\n");
  const fs::path kept = root_ / "signal" / "rejected" / "a.ndjson.lines";
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_EQ(mode_of(kept.parent_path()), 0700u);
  std::vector<Json> rows;
  std::istringstream in(slurp(kept));
  for (std::string l; std::getline(in, l);) rows.push_back(Json::parse(l));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Json{{"number", 2}, {"reason", "invalid_json"}, {"line", "not json"}}));
  EXPECT_EQ(rows[1]["number"], 4);
  EXPECT_EQ(rows[1]["reason"], "ts_not_utc");
  EXPECT_EQ(rows[1]["line"], line("signal", "s2", "2026-03-01T10:00:00+01:00").substr(0, line("signal", "s2", "2026-03-01T10:00:00+01:00").size() - 1));
  EXPECT_EQ(rows[2]["number"], 5);
  EXPECT_EQ(rows[2]["reason"], "ts_not_utc");
  EXPECT_TRUE(fs::exists(root_ / "signal" / "done" / "a.ndjson"));
  EXPECT_EQ(*con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'signal'"),
            "3 refused line(s) in the last day");

  // Pruned after a week like done/; the note then clears.
  const util::FixedClock later{std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                               std::chrono::hours(24 * 8)};
  EXPECT_EQ(ingest_messages(con, cfg_, later, counted()), 0);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'signal'").has_value());
}

TEST_F(NativeSources, LinesReadWithoutAProducerStampAreASuccessAndTheRefusalCountAgesOut) {
  // No .heartbeat in either folder: files dropped by hand.
  write(root_ / "whatsapp" / "a.ndjson", line("whatsapp", "w1") + line("whatsapp", "w2", "2026-03-01 10:00:00"));
  write(root_ / "signal" / "a.ndjson", line("signal", "s1", "2026-03-01T10:00:00+01:00"));
  auto con = open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 1);
  ::testing::internal::GetCapturedStderr();
  auto wa = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'whatsapp'");
  ASSERT_TRUE(wa);
  EXPECT_EQ(wa->get_text("last_ok"), "2026-03-01T12:00:00Z") << "a run that stored a line worked";
  EXPECT_EQ(wa->opt_text("last_error"), "1 refused line(s) in the last day");
  auto sg = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'signal'");
  ASSERT_TRUE(sg);
  EXPECT_EQ(sg->get_text("last_ok"), "") << "nothing it sent was readable";
  EXPECT_EQ(sg->opt_text("last_error"), "1 refused line(s) in the last day");

  // Two days on, nothing new: the last day holds no refusal, so the note says none.
  const util::FixedClock later{std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                               std::chrono::hours(48)};
  EXPECT_EQ(ingest_messages(con, cfg_, later, counted()), 0);
  wa = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'whatsapp'");
  ASSERT_TRUE(wa);
  EXPECT_EQ(wa->get_text("last_ok"), "2026-03-01T12:00:00Z");
  EXPECT_FALSE(wa->opt_text("last_error").has_value());
  EXPECT_FALSE(con.query_one("SELECT 1 FROM heartbeats WHERE connector = 'signal'")) << "it held only the count";
  EXPECT_TRUE(fs::exists(root_ / "signal" / "rejected" / "a.ndjson.lines")) << "kept for the week all the same";
}

TEST_F(NativeSources, ABurstDrainsInOneRunWithinTheCallLimit) {
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "message-%04d.ndjson", i);
    write(root_ / "whatsapp" / name, line("whatsapp", "w" + std::to_string(i)));
  }
  auto con = open();
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 40);
  EXPECT_EQ(calls_, 3) << "16 files a call, repeated while files remain";
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 40);
}

TEST_F(NativeSources, BadLinesAreSkippedAndTheBatchConsumed) {
  write(root_ / "signal" / "a.ndjson",
        line("signal", "s1") + "not json\n" + line("signal", "s2", "2026-03-01T10:00:00") + line("whatsapp", "s3"));
  auto con = open();
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 2);
  EXPECT_TRUE(fs::exists(root_ / "signal" / "done" / "a.ndjson"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE source = 'signal'"), 2)
      << "the line naming another source is stored under the folder's";
}

TEST_F(NativeSources, PairingMarkerAndHeartbeat) {
  write(root_ / "whatsapp" / ".needs-pairing", "");
  auto con = open();
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 0);
  EXPECT_FALSE(con.query_one("SELECT 1 FROM heartbeats WHERE connector = 'whatsapp'")) << "no .heartbeat, no row";
  write(root_ / "whatsapp" / ".heartbeat", "");
  set_mtime(root_ / "whatsapp" / ".heartbeat", 1772366400);
  EXPECT_EQ(ingest_messages(con, cfg_, clock_, counted()), 0);
  auto hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'whatsapp'");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->get_text("last_ok"), "2026-03-01T12:00:00Z");
  EXPECT_EQ(hb->get_text("last_error"), "pairing_required");
}

TEST_F(NativeSources, ManifestNamesOnlyWhatTheServerNeeds) {
  env_.set("KAVIO_CORE_TOKEN", "secret");
  env_.set("QUENDO_IMAP_PW", "pw");
  Json m = manifest(Json{{"messages", {{"spool_dir", "/srv/spool"}, {"imap", {{"app_password_env", "QUENDO_IMAP_PW"}}}}}});
  EXPECT_EQ(m["args"], Json::array({"mcp-serve"}));
  EXPECT_EQ(m["timeout_seconds"], 30);
  EXPECT_EQ(m["read_tools"].size(), 20u);
  EXPECT_EQ(m["env"]["KAVIO_NATIVE_SPOOL_ROOT"], "/srv/spool");
  EXPECT_EQ(m["env"]["QUENDO_IMAP_PW"], "pw");
  EXPECT_EQ(m["env"]["QUENDO_CONFIG"], cfg_path_);
  EXPECT_FALSE(m["env"].contains("KAVIO_CORE_TOKEN"));
  // The WhatsApp programs' loopback test overrides go along; an outside one does not.
  env_.set("TOBRIN_TEST_SERVER_URL", "ws://127.0.0.1:9/ws/chat");
  EXPECT_EQ(manifest(Json::object())["env"]["TOBRIN_TEST_SERVER_URL"], "ws://127.0.0.1:9/ws/chat");
  env_.set("TOBRIN_TEST_SERVER_URL", "wss://example.org/ws/chat");
  EXPECT_FALSE(manifest(Json::object())["env"].contains("TOBRIN_TEST_SERVER_URL"));
  env_.set("TOBRIN_TEST_SERVER_URL", std::nullopt);
  Json bare = manifest(nullptr);
  EXPECT_EQ(bare["env"]["KAVIO_NATIVE_SPOOL_ROOT"], "");
  EXPECT_EQ(bare["env"]["KAVIO_NATIVE_WA_SESSION"], "");
}

TEST_F(NativeSources, TheServersRefusalArrivesWithItsFixedText) {
  auto con = open();
  const Json cfg = Json::object();
  auto refusal = [&](const Json& args) {
    try {
      call(con, cfg, clock_, "mail-reader", "mail_message", args);
    } catch (const NativeRefusal& e) {
      EXPECT_STREQ(e.code(), "connection_failed");
      return e.text();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return std::string("no failure");
  };
  EXPECT_EQ(refusal(Json{{"folder", "INBOX"}, {"uid", true}, {"validity", "7"}, {"now", "2026-03-01T12:00:00Z"}}),
            "Invalid message UID");
  // Still a failed call for the connection's health: the back-off holds the next one.
  EXPECT_EQ(open().scalar_text("SELECT state FROM mcp_connections WHERE id = 'native-mail-reader'"), "degraded");
}

TEST(NativeSourceIds, SourceToolsAndCalendarIds) {
  const std::pair<std::string, std::string> cases[] = {
      {"native-whatsapp", "message_batches"},      {"native-google-calendar", "google_list_events"},
      {"native-device", "device_reading"},         {"native-calendar-caldav", "calendar_snapshot"},
      {"native-calendar-ics-0123456789ab", "calendar_snapshot"}, {"native-calendar-ics-xyz", ""},
      {"native-browser-chrome", "browser_history"}, {"native-ingress", "ingress_batch"},
      {"native-health", "sensor_files"},           {"demo", ""},
      {"native-google-calendar-0123456789ab", "google_list_events"}, {"native-google-calendar-xyz", ""},
  };
  for (const auto& [id, tool] : cases) EXPECT_EQ(source_tool(id), tool) << id;
  EXPECT_EQ(calendar_connection_id("caldav", ""), "native-calendar-caldav");
  // SHA-256 of "Home" begins 0b4e0bd0bcb6 in lower-case hex.
  EXPECT_EQ(calendar_connection_id("ics", "Home").substr(0, 20), "native-calendar-ics-");
  EXPECT_EQ(calendar_connection_id("ics", "Home").size(), 32u);
}

}  // namespace
}  // namespace kavio::mcp::native_sources

namespace kavio::mcp {
namespace {

class Invoke : public connectors::messages::testing::SpoolFixture {};

TEST_F(Invoke, RowBookkeepingAndRefusals) {
  auto con = open();
  int calls = 0;
  ReadCall refuse = [&](const Json&, const std::string&, const Json&, bool) -> ReadResult {
    ++calls;
    throw AuthorityError("tool_not_authorised");
  };
  ReadCall ok = [&](const Json& m, const std::string&, const Json&, bool) -> ReadResult {
    ++calls;
    return {Json{{"seen", m.value("adapter", "stored")}}, Json{{"tools", Json::object()}}};
  };
  auto code = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (const ConnectionFailure& e) {
      return std::string(e.code());
    }
    return std::string();
  };
  EXPECT_EQ(code([&] { invoke(con, clock_, "demo", Json::object(), "t", Json::object(), false, std::nullopt, ok); }),
            "connection_disabled");
  EXPECT_EQ(calls, 0);

  EXPECT_EQ(code([&] { invoke(con, clock_, "native-x", Json::object(), "t", Json::object(), true, std::nullopt, refuse); }),
            "tool_not_authorised");
  auto row = con.query_one("SELECT manifest, enabled, state, failures, retry_at FROM mcp_connections WHERE id = 'native-x'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("manifest"), R"({"transport":"stdio","location":"local","adapter":"native"})");
  EXPECT_EQ(row->get_int("enabled"), 1);
  EXPECT_EQ(row->get_text("state"), "degraded");
  EXPECT_EQ(row->get_text("retry_at"), "2026-03-01T12:00:30Z");
  EXPECT_EQ(code([&] { invoke(con, clock_, "native-x", Json::object(), "t", Json::object(), true, std::nullopt, ok); }),
            "retry_pending");
  EXPECT_EQ(calls, 1);

  util::FixedClock later{clock_.now() + std::chrono::seconds(31)};
  EXPECT_EQ(invoke(con, later, "native-x", Json{{"adapter", "given"}}, "t", Json::object(), true, std::nullopt, ok)["seen"], "given")
      << "native calls use the caller's manifest";
  row = con.query_one("SELECT state, failures, retry_at, last_error FROM mcp_connections WHERE id = 'native-x'");
  EXPECT_EQ(row->get_text("state"), "connected");
  EXPECT_EQ(row->get_int("failures"), 0);
  EXPECT_TRUE(row->is_null("retry_at"));
  EXPECT_TRUE(row->is_null("last_error"));

  con.exec("UPDATE mcp_connections SET enabled = 0 WHERE id = 'native-x'");
  con.commit();
  EXPECT_EQ(code([&] { invoke(con, later, "native-x", Json::object(), "t", Json::object(), true, std::nullopt, ok); }),
            "connection_disabled");

  // A registered connection is read with its stored manifest, not the caller's.
  con.exec("INSERT INTO mcp_connections (id, manifest, enabled, state, updated_at) VALUES ('demo', ?, 1, 'ready', 'x')",
           {R"({"transport":"stdio","location":"local","command":"/bin/true","adapter":"stored-one"})"});
  con.commit();
  EXPECT_EQ(invoke(con, later, "demo", Json{{"adapter", "caller"}}, "t", Json::object(), false, std::nullopt, ok)["seen"],
            "stored-one");
}

TEST_F(Invoke, PublicWebReadsNeedTheOwnerBindingAndConsent) {
  auto con = open();
  int calls = 0;
  ReadCall ok = [&](const Json&, const std::string&, const Json&, bool) -> ReadResult {
    ++calls;
    return {Json{{"ok", true}}, Json{{"tools", Json::object()}}};
  };
  const Json web = {{"transport", "stdio"}, {"location", "local"}, {"command", "/usr/bin/web-search"}};
  const Json plain = {{"transport", "stdio"}, {"location", "local"}, {"command", "/bin/true"}};
  for (const auto& [id, m] : {std::pair<std::string, Json>{"brave-web-search", web}, {"demo", plain}})
    con.exec("INSERT INTO mcp_connections (id, manifest, enabled, state, updated_at) VALUES (?, ?, 1, 'ready', 'x')",
             {id, util::json_text(m, util::JsonForm::Compact)});
  con.commit();
  const std::string binding =
      connections::web_binding("brave-web-search", "brave_web_search", connections::validate(web));
  auto outcome = [&](const std::string& id, const std::string& tool, const std::optional<std::string>& b) {
    try {
      return invoke(con, clock_, id, Json::object(), tool, Json::object(), false, b, ok).dump();
    } catch (const ConnectionFailure& e) {
      return std::string(e.code());
    }
  };
  const struct {
    const char* name;
    std::string id, tool;
    std::optional<std::string> binding;
    bool consent;
    std::string outcome;
  } cases[] = {
      {"no binding", "brave-web-search", "brave_web_search", std::nullopt, true, "owner_scoped_web_required"},
      {"another binding", "brave-web-search", "brave_web_search", std::string(64, '0'), true, "owner_scoped_web_required"},
      {"no consent", "brave-web-search", "brave_web_search", binding, false, "owner_scoped_web_required"},
      {"another tool", "brave-web-search", "brave_news_search", binding, true, "owner_scoped_web_required"},
      {"a binding on another connection", "demo", "brave_web_search", binding, true, "owner_scoped_web_required"},
      {"bound", "brave-web-search", "brave_web_search", binding, true, R"({"ok":true})"},
      {"an ordinary read", "demo", "t", std::nullopt, false, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    con.exec("DELETE FROM source_permissions WHERE source = 'mcp_brave-web-search'");
    if (c.consent) con.exec("INSERT INTO source_permissions VALUES ('mcp_brave-web-search', 1, 1, 0)");
    con.commit();
    const int before = calls;
    EXPECT_EQ(outcome(c.id, c.tool, c.binding), c.outcome) << c.name;
    EXPECT_EQ(calls - before, c.outcome[0] == '{' ? 1 : 0) << c.name;
  }
  // Refusals record nothing: the bound read afterwards still found no back-off.
  auto row = con.query_one("SELECT failures FROM mcp_connections WHERE id = 'brave-web-search'");
  EXPECT_EQ(row->get_int("failures"), 0);
}

}  // namespace
}  // namespace kavio::mcp
