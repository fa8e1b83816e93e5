// The Signal reader against the fake signal-cli, a real child process: the
// exact receive command, the environment it gets, envelope parsing, the
// batch it writes and the failures that say one line and store nothing.
#include "connectors/messages/signal.hpp"
#include "connectors/messages/signal_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "connectors/messages/testing/spool_testing.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "testing/peers/fake_tools.hpp"

namespace kavio::connectors::messages::signal {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The nested pairs become JSON objects because each inner list has two elements and starts with a
// string. The number fills both source and sourceNumber, of which parse_envelope reads the second.
ordered_json envelope(const std::string& number, long long ts, ordered_json data) {
  return {{"envelope", {{"source", number}, {"sourceNumber", number}, {"timestamp", ts}, {"dataMessage", data}}},
          {"account", "+4915100000"}};
}

// 1772366400123 ms is 2026-03-01T12:00:00.123Z. The extra 123 ms show that the record id keeps
// milliseconds while the ts text drops them.
const ordered_json MESSAGE = envelope("+4915111111", 1772366400123, {{"timestamp", 1772366400123}, {"message", "Hallo"}});
// A data message whose text is null: it has a number and a time, so the missing text alone must
// keep it out.
const ordered_json REACTION =
    envelope("+4915111111", 1772366401000, {{"timestamp", 1772366401000}, {"message", nullptr}, {"reaction", {{"emoji", "x"}}}});
// Carries a group id beside the sender's number, so chat_id and sender_raw must come out
// different.
const ordered_json GROUP = envelope(
    "+4915122222", 1772366402000,
    {{"timestamp", 1772366402000}, {"message", "In der Gruppe"}, {"groupInfo", {{"groupId", "R3JvdXA="}, {"type", "DELIVER"}}}});

class Signal : public testing::SpoolFixture {
 protected:
  // The base set-up goes first because the folder, the configuration and its path come from it.
  // The settings are then written twice: into cfg_ for tests that call poll_signal directly, and
  // into the file for the test that starts the real program.
  void SetUp() override {
    SpoolFixture::SetUp();
    tool_ = std::make_unique<kavio::testing::peers::FakeTool>(kavio::testing::peers::fake_signal_cli(dir_ / "bin"));
    cfg_["messages"]["signal"] = {{"signal_cli_path", tool_->path().string()}, {"account", "+4915100000"}};
    // The lines are indented to continue the section the file ends with, so they depend on what
    // the base fixture wrote last.
    std::ofstream(cfg_path_, std::ios::app) << "  signal:\n    signal_cli_path: " << tool_->path().string()
                                            << "\n    account: '+4915100000'\n";
  }
  // Lists finished batches only, so .heartbeat and half-written .part files do not count. A
  // missing folder gives an empty list, and the order is whatever the directory returns.
  std::vector<fs::path> batches() {
    std::vector<fs::path> out;
    if (!fs::exists(root_ / "signal")) return out;
    for (const auto& e : fs::directory_iterator(root_ / "signal"))
      if (e.path().extension() == ".ndjson") out.push_back(e.path());
    return out;
  }
  std::unique_ptr<kavio::testing::peers::FakeTool> tool_;
};

TEST_F(Signal, EnvelopesBecomeRecordsOnlyForTextFromANumber) {
  auto rec = parse_envelope(MESSAGE.dump());
  ASSERT_TRUE(rec);
  // The whole text is compared, so the order of the keys is fixed by this test as well as their
  // values.
  EXPECT_EQ(util::json_text(*rec),
            "{\"source\": \"signal\", \"source_record_id\": \"+4915111111:1772366400123\", \"chat_id\": \"+4915111111\", "
            "\"sender_raw\": \"+4915111111\", \"ts\": \"2026-03-01T12:00:00Z\", \"body\": \"Hallo\", \"is_from_me\": false, "
            "\"attachments_meta\": []}");
  auto group = parse_envelope(GROUP.dump());
  ASSERT_TRUE(group);
  EXPECT_EQ((*group)["chat_id"], "R3JvdXA=");
  EXPECT_EQ((*group)["sender_raw"], "+4915122222");
  // Three copies of the good message, each spoilt in one place, so that a line wrongly accepted
  // points at one check in parse_envelope.
  ordered_json no_number = MESSAGE;
  no_number["envelope"]["sourceNumber"] = "";
  ordered_json no_time = MESSAGE;
  no_time["envelope"].erase("timestamp");
  ordered_json empty_text = MESSAGE;
  empty_text["envelope"]["dataMessage"]["message"] = "";
  // Beside the spoilt copies this holds blank text, text that is no JSON, JSON that is no object,
  // envelopes without a data message, and an envelope that is itself text.
  const std::vector<std::string> nothing = {
      REACTION.dump(), no_number.dump(), no_time.dump(), empty_text.dump(), "", "   ", "not json", "[1]",
      ordered_json{{"envelope", {{"sourceNumber", "+1"}, {"timestamp", 1}, {"receiptMessage", {{"isRead", true}}}}}}.dump(),
      ordered_json{{"envelope", {{"sourceNumber", "+1"}, {"timestamp", 1}, {"typingMessage", {{"action", "STARTED"}}}}}}.dump(),
      ordered_json{{"envelope", "text"}}.dump()};
  for (const auto& l : nothing) EXPECT_FALSE(parse_envelope(l)) << l;
}

TEST_F(Signal, RunIngestSpoolsTheMessagesWithAMinimalEnvironment) {
  // The test starts the built program, so it fails at once when the variable naming the build
  // folder is not set.
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  // Four lines go in and two records are expected: the reaction has no text and the typing notice
  // has no data message.
  tool_->script({{"lines", ordered_json::array({MESSAGE, REACTION, GROUP, "{\"envelope\": {\"typingMessage\": {}}}"})}});
  util::ProcessOptions opts;
  // The parent gets a password variable and two settings of its own on purpose; without them the
  // check of the child's variable names below would prove little.
  opts.env = std::map<std::string, std::string>{{"HOME", dir_.string()},   {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_},        {"QUENDO_CONFIG", cfg_path_},
                                                {"QUENDO_IMAP_PW", "hunter2"}, {"LANG", "C.UTF-8"}};
  opts.timeout = std::chrono::seconds(120);
  auto r = util::run_process({std::string(build) + "/core/kavio-core", "run", "ingest"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  // The program's own summary must give the same count as the batch file read next.
  EXPECT_NE(r.output.find(", 2 signalled,"), std::string::npos) << r.output;
  const auto files = batches();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::vector<ordered_json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(ordered_json::parse(l));
  // Both messages came from one receive, so they share one file and keep the order in which they
  // were printed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["body"], "Hallo");
  EXPECT_EQ(lines[1]["chat_id"], "R3JvdXA=");
  const auto runs = tool_->runs();
  ASSERT_EQ(runs.size(), 1u);
  // The recorded list leaves out the program itself, hence seven entries here against the eight of
  // receive_argv.
  EXPECT_EQ(runs[0]["argv"], ordered_json::array({"-a", "+4915100000", "-o", "json", "receive", "--timeout", "5"}));
  // The full list is compared, so one more variable passed to signal-cli fails the test.
  EXPECT_EQ(runs[0]["env_names"], ordered_json::array({"HOME", "LANG", "PATH"}));
  // The batch waits for the message lane; nothing is stored by the receive.
  auto con = open();
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Signal, NothingNewTouchesTheHeartbeat) {
  auto con = open();
  // No runner is passed, so this goes through the default one and really starts the fake tool,
  // which has no script and so nothing to report.
  EXPECT_EQ(poll_signal(con, cfg_, clock_), 0);
  EXPECT_TRUE(batches().empty());
  // The heartbeat shows that the reader ran even though no batch was written.
  EXPECT_TRUE(fs::exists(root_ / "signal" / ".heartbeat"));
  EXPECT_EQ(tool_->runs().size(), 1u);
}

TEST_F(Signal, NoConfigurationOrNoProgramIsSilence) {
  auto con = open();
  struct Case {
    const char* name;
    ordered_json signal;
  };
  // Each case stops at a different guard of poll_signal: an empty path, an empty account, a
  // failing stat, and a path that is no regular file.
  const std::vector<Case> cases = {
      {"no path", {{"signal_cli_path", ""}, {"account", "+1"}}},
      {"no account", {{"signal_cli_path", tool_->path().string()}, {"account", ""}}},
      {"missing program", {{"signal_cli_path", (dir_ / "nope").string()}, {"account", "+1"}}},
      {"a folder", {{"signal_cli_path", dir_.string()}, {"account", "+1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json cfg = cfg_;
    cfg["messages"]["signal"] = c.signal;
    CaptureStderr();
    EXPECT_EQ(poll_signal(con, cfg, clock_), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  EXPECT_TRUE(tool_->runs().empty());
  // Not even the source folder appears, because the spool is first touched after a successful run.
  EXPECT_FALSE(fs::exists(root_ / "signal"));
}

TEST_F(Signal, AFailingReceiveSaysOneLineWithoutMessageText) {
  auto con = open();
  // The tool prints a good message and then exits with 3. The message must not be spooled, and the
  // text on its error output must not reach ours.
  tool_->script({{"lines", ordered_json::array({MESSAGE})}, {"stderr", "secret body text\n"}, {"exit_code", 3}});
  CaptureStderr();
  EXPECT_EQ(poll_signal(con, cfg_, clock_), 0);
  EXPECT_EQ(GetCapturedStderr(), "quendo: signal poll failed: signal-cli exited with status 3\n");
  EXPECT_TRUE(batches().empty());

  // A hang ends at the time-out (the runner reports it; 120 s are not waited here).
  Runner hung = [](const std::vector<std::string>& argv, const util::ProcessOptions& o) {
    // The time-out is checked through the options the runner receives, so the test need not wait
    // for it.
    EXPECT_EQ(o.timeout, std::chrono::milliseconds(120000));
    EXPECT_TRUE(o.own_process_group);
    EXPECT_EQ(argv.size(), 8u);
    util::ProcessResult r;
    // Both signs of failure are set, so the expected line also shows that the time-out is named
    // ahead of the exit status.
    r.exit_code = 124;
    r.timed_out = true;
    // A complete message in the output of a timed-out run, which must still be left unspooled.
    r.output = MESSAGE.dump() + "\n";
    return r;
  };
  CaptureStderr();
  EXPECT_EQ(poll_signal(con, cfg_, clock_, hung), 0);
  EXPECT_EQ(GetCapturedStderr(), "quendo: signal poll failed: signal-cli timed out after 120 s\n");
  EXPECT_TRUE(batches().empty());
}

}  // namespace
}  // namespace kavio::connectors::messages::signal

namespace kavio::connectors::messages::signal {
namespace {

struct LinkDir {
  std::filesystem::path path;
  LinkDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kavio-signal-link-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~LinkDir() { std::filesystem::remove_all(path); }
  std::string script(const std::string& name, const std::string& body) const {
    const auto p = path / name;
    // The stream is a temporary that closes at the end of the statement. The script must be closed
    // before it is started, since Linux refuses to execute a file that is open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
};

TEST(SignalLink, TheProgramIsFoundOnAbsolutePathFoldersOrAtItsOwnPath) {
  LinkDir d;
  const std::string cli = d.script("signal-cli", "exit 0\n");
  // The first folder is relative and skipped, the second holds no such program, and the third
  // supplies the match.
  EXPECT_EQ(find_cli("", "relative:/nowhere:" + d.path.string()), cli);
  EXPECT_EQ(find_cli("", "relative:/nowhere"), "");
  EXPECT_EQ(find_cli(" " + cli + " ", ""), cli);
  EXPECT_EQ(find_cli(d.path.string(), ""), "");   // a folder is no program
  EXPECT_TRUE(is_link_uri("sgnl://linkdevice?uuid=a&pub_key=b"));
  EXPECT_TRUE(is_link_uri("tsdevice:/?uuid=a&pub_key=b"));
  EXPECT_FALSE(is_link_uri("https://example.org/?uuid=a"));
  EXPECT_EQ(link_argv("/x/signal-cli"), (std::vector<std::string>{"/x/signal-cli", "link", "-n", "Kavio"}));
}

// A link nobody scans ends at its deadline, its child killed, and says so.
TEST(SignalLink, AnUnscannedLinkFailsAtItsDeadline) {
  LinkDir d;
  // exec puts the sleep in the shell's place, so the output stays open far beyond the 500 ms
  // allowed and the deadline has to end it.
  const std::string cli = d.script("signal-cli", "echo 'sgnl://linkdevice?uuid=a'\nexec sleep 60\n");
  LinkSession::Options o;
  o.cli_path = cli;
  o.env = cli_environment();
  o.timeout = std::chrono::milliseconds(500);
  bool linked = false;
  // The callback holds a reference to the local flag. The session is declared later and so
  // destroyed first, which joins its thread while the flag still exists.
  o.on_linked = [&](const LinkStatus&) { linked = true; };
  auto s = LinkSession::start(std::move(o));
  // The 30 s are a ceiling; the wait returns as soon as the session leaves Linking.
  ASSERT_TRUE(s->wait_settled(std::chrono::seconds(30)));
  const LinkStatus st = s->status();
  EXPECT_EQ(st.state, LinkStatus::State::Failed);
  // The address seen earlier stays in the status after the failure, since settling changes only
  // the state and the reason.
  EXPECT_EQ(st.uri, "sgnl://linkdevice?uuid=a");
  EXPECT_EQ(st.reason, "The code was not scanned in time; start the link again");
  EXPECT_FALSE(linked);
}

TEST(SignalLink, AProgramThatCannotStartOrPrintsNoCodeFails) {
  LinkDir d;
  LinkSession::Options o;
  o.cli_path = (d.path / "missing").string();
  o.env = cli_environment();
  // The options are passed as a copy, so the same object can be given another path and used for
  // the second session.
  auto s = LinkSession::start(o);
  ASSERT_TRUE(s->wait_settled(std::chrono::seconds(30)));
  EXPECT_EQ(s->status().state, LinkStatus::State::Failed);
  o.cli_path = d.script("quiet", "exit 0\n");
  s = LinkSession::start(o);
  ASSERT_TRUE(s->wait_settled(std::chrono::seconds(30)));
  EXPECT_EQ(s->status().state, LinkStatus::State::Failed);
  // The script exits with 0, so the missing address alone makes this a failure.
  EXPECT_EQ(s->status().reason, "signal-cli gave no link code");
}

}  // namespace
}  // namespace kavio::connectors::messages::signal
