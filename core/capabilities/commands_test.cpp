// `kavio-core doctor` and `kavio-core capabilities` as the owner runs them:
// the built program on a scratch profile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "graph/utility_receipts.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace {

using nlohmann::ordered_json;

class OwnerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = kavio::store::testing::make_temp_dir("kavio-caps-cli");
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    ASSERT_TRUE(build) << "KAVIO_BUILD_DIR is set by CTest";
    core_ = std::string(build) + "/core/kavio-core";
    // A local engine address where nothing listens, whatever runs on this machine.
    std::ofstream(home_ / "config.yaml") << "local_model:\n  base_url: http://127.0.0.1:9\n";
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  kavio::util::ProcessResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {core_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = kavio::util::current_environment();
    env["HOME"] = home_.string();
    env["QUENDO_DB"] = (home_ / "quendo.db").string();
    env["QUENDO_CONFIG"] = (home_ / "config.yaml").string();
    env.erase("KAVIO_EMBEDDED_JOBS");
    env["KAVIO_KEYCHAIN"] = "file";
    env["KAVIO_KEYCHAIN_FILE"] = (home_ / "keychain.json").string();
    kavio::util::ProcessOptions o;
    o.env = env;
    o.timeout = std::chrono::seconds(120);
    return kavio::util::run_process(argv, o);
  }
  long long trust_rows() {
    auto con = kavio::store::Db::open((home_ / "quendo.db").string());
    return con.scalar_int("SELECT COUNT(*) FROM capability_trust").value_or(-1);
  }

  std::filesystem::path home_;
  std::string core_;
};

TEST_F(OwnerCommands, DoctorPrintsOneRowPerCheckAndFailsOnABrokenOne) {
  const auto r = run({"doctor"});
  // No local engine answers on a scratch machine: one broken row at least.
  EXPECT_EQ(r.exit_code, 1) << r.output << r.error_output;
#ifdef __APPLE__
  EXPECT_NE(r.output.find("\xE2\x96\xAB\xEF\xB8\x8F Scheduled jobs: no job definitions found"), std::string::npos);
#else
  // A scratch profile: serve has run none of its jobs.
  EXPECT_NE(r.output.find(" jobs in the scheduler inside `kavio-core serve --with-jobs`; none has run yet\n"),
            std::string::npos)
      << r.output;
#endif
  // The first row is the program's wiring with the count of its seams, and
  // what this machine lacks in words.
  const std::string wiring = "\xE2\x9C\x85 Wiring: every need wired, ";
  EXPECT_EQ(r.output.rfind(wiring, 0), 0u) << r.output;
  EXPECT_EQ(r.output.find(" seams filled; no name recogniser installed"),
            r.output.find_first_not_of("0123456789", wiring.size()))
      << r.output;
#ifndef __APPLE__
  EXPECT_EQ(r.output.find('\n'), r.output.find("; no Mac readers on this machine\n") + 32) << r.output;
#endif
  EXPECT_NE(r.output.find(" problem(s) \xE2\x80\x94 see \xE2\x9D\x8C lines above.\n"), std::string::npos) << r.output;
}

// Doctor runs as a process of its own: the lookup receipts another process
// lost to a busy database reach it through the count kept beside the
// database, from the start of serve on.
TEST_F(OwnerCommands, DoctorShowsTheLookupReceiptsAnotherProcessLostSinceServeStarted) {
  namespace gu = kavio::graph::utility;
  const std::string db = (home_ / "quendo.db").string();
  const std::string row = " Lookup receipts: 1,306 lost to a busy database since start; the reads were answered\n";
  auto r = run({"doctor"});
  EXPECT_EQ(r.output.find("Lookup receipts"), std::string::npos) << r.output;

  // This test process stands for the serving one: it starts the count, loses
  // receipts (the first line and its write at once), and ends.
  gu::_reset_lost_receipts_for_testing();
  gu::start_lost_receipts_count(db, kavio::util::SystemClock().now());
  const auto t0 = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1306; ++i)
    if (auto line = gu::_note_lost_receipt("day_planner.interests", "database is locked", t0)) {
      std::cerr << *line;
      gu::save_lost_receipts(db);
    }
  r = run({"doctor"});
  EXPECT_NE(r.output.find(" Lookup receipts: 1 lost to a busy database since start; the reads were answered\n"),
            std::string::npos)
      << "the first loss is written with its line\n" << r.output;
  gu::report_lost_receipts_at_exit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "graph_utility: failed to record lookup 'day_planner.interests': database is locked\n"
            "graph_utility: 1,305 lookup receipts lost to a busy database since the last line; the reads were answered\n");
  gu::_reset_lost_receipts_for_testing();   // the process has ended

  r = run({"doctor"});
  EXPECT_NE(r.output.find(row), std::string::npos) << r.output;
  r = run({"doctor"});
  EXPECT_NE(r.output.find(row), std::string::npos) << "reading it changes nothing\n" << r.output;

  // serve starts again: counted from zero.
  gu::start_lost_receipts_count(db, kavio::util::SystemClock().now());
  r = run({"doctor"});
  EXPECT_EQ(r.output.find("Lookup receipts"), std::string::npos) << r.output;
}

TEST_F(OwnerCommands, CapabilitiesJsonPrintsTheStoredSnapshot) {
  const auto r = run({"capabilities", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  std::size_t pos = 0;
  for (int i = 0; i < 24; ++i) {
    const auto nl = r.output.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = r.output.substr(pos, nl - pos);
    EXPECT_NE(line.find(": "), std::string::npos) << line;
    pos = nl + 1;
  }
  EXPECT_EQ(r.output.rfind("- Calendar", 0), std::string::npos);
  EXPECT_NE(r.output.find("Calendar: "), std::string::npos);
  const ordered_json printed = ordered_json::parse(r.output.substr(pos));
  EXPECT_EQ(r.output.substr(pos, 4), "{\n  ");
  auto con = kavio::store::Db::open((home_ / "quendo.db").string());
  const auto stored = ordered_json::parse(*kavio::store::kv_get(con, "capabilities.snapshot"));
  EXPECT_EQ(printed, stored);
  EXPECT_EQ(stored["capabilities"].size(), 24u);
  EXPECT_EQ(stored["groups"].size(), 5u);
}

TEST_F(OwnerCommands, TrustAndRevoke) {
  auto r = run({"capabilities", "trust", "nope"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output, "quendo: unknown capability: 'nope'\n");
  EXPECT_EQ(trust_rows(), 0);
  r = run({"capabilities", "revoke", "nope"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "trust revoked: nope\n");
  r = run({"capabilities", "--json", "trust", "calendar"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "trusted: calendar\n");
  EXPECT_EQ(trust_rows(), 1);
}

TEST_F(OwnerCommands, AFirstFailedCalendarSyncReadsAsNeverWorked) {
  std::ofstream(home_ / "config.yaml") << "local_model:\n  base_url: http://127.0.0.1:9\ncalendars:\n  ics: [Family]\n";
  ASSERT_EQ(run({"capabilities"}).exit_code, 0);   // the profile's database now exists
  {
    auto con = kavio::store::Db::open((home_ / "quendo.db").string());
    con.exec("INSERT INTO source_permissions VALUES ('calendar', 1, 1, 0)");
    con.commit();
  }
  // No secret address is on file for the feed: the very first read fails.
  EXPECT_EQ(run({"sync", "calendar"}).exit_code, 1);
  const auto r = run({"capabilities"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.output.find("its last attempt failed; never worked"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("days ago"), std::string::npos) << r.output;
}

// One WhatsApp spool line as the bridge writes it.
std::string spool_line(const std::string& id, const std::string& ts) {
  return ordered_json{{"source", "whatsapp"}, {"source_record_id", id}, {"sender_raw", "+44 7700 900 123"},
                      {"ts", ts}, {"body", "message " + id}}
             .dump() +
         "\n";
}

TEST_F(OwnerCommands, ARunThatStoredMessagesBesideRefusedLinesReadsAsWorking) {
  ASSERT_EQ(run({"capabilities"}).exit_code, 0);   // the profile's database now exists
  // Dropped by hand: no producer stamps a heartbeat in this folder.
  const auto folder = home_ / "spool" / "whatsapp";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "first.ndjson") << spool_line("w1", "2026-12-15T20:00:00Z")
                                         << spool_line("w2", "2026-12-15T20:00:00+01:00")
                                         << spool_line("w3", "2026-12-15T20:05:00+00:00")
                                         << spool_line("w4", "2026-12-15 20:00:00");
  auto r = run({"run", "messages"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;

  r = run({"capabilities"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  const auto at = r.output.find("WhatsApp");
  ASSERT_NE(at, std::string::npos) << r.output;
  const std::string row = r.output.substr(at, r.output.find('\n', at) - at);
  EXPECT_EQ(row.find("stopped"), std::string::npos) << row;
  EXPECT_EQ(row.find("failed"), std::string::npos) << row;
  EXPECT_EQ(row.find("never worked"), std::string::npos) << row;
  EXPECT_NE(row.find("2 message(s) on file; last worked less than an hour ago, with part of it failing; "
                     "2 refused line(s) in the last day, kept in whatsapp/rejected/ of the spool folder"),
            std::string::npos)
      << row;

  // doctor names the same run: the source reported, its refusals counted where they are kept.
  r = run({"doctor"});
  EXPECT_NE(r.output.find("Connectors: whatsapp: reporting a problem: 2 refused line(s) in the last day\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Message spool: whatsapp: empty \xE2\x80\x94 all caught up; 2 refused line(s) in the last "
                          "day, kept in " +
                          (folder / "rejected").string() + "\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("has never reported"), std::string::npos) << r.output;
}

// One health count: with a spool refusal and a failing check on the profile,
// doctor, capabilities and the stored snapshot the strip and Set up read
// count the same crossed lines.
TEST_F(OwnerCommands, DoctorCapabilitiesAndTheStoredCountAgreeOnARefusalAndAFailingCheck) {
  ASSERT_EQ(run({"capabilities"}).exit_code, 0);   // the profile's database now exists
  const auto folder = home_ / "spool" / "whatsapp";
  std::filesystem::create_directories(folder);
  // A time without a zone is refused and kept aside.
  std::ofstream(folder / "first.ndjson") << spool_line("w1", "2026-12-15T20:00:00Z")
                                         << spool_line("w2", "2026-12-15 20:00:00");
  ASSERT_EQ(run({"run", "messages"}).exit_code, 0);

  auto crosses = [](const std::string& text) {
    long long n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("\xE2\x9D\x8C ", 0) == 0) ++n;
    return n;
  };
  const auto doctor = run({"doctor"});
  const auto caps = run({"capabilities"});
  ASSERT_EQ(caps.exit_code, 0) << caps.error_output;
  auto con = kavio::store::Db::open((home_ / "quendo.db").string());
  const auto stored = ordered_json::parse(*kavio::store::kv_get(con, "capabilities.snapshot"));
  const long long n = stored["attention_count"].get<long long>();
  // The refusal and the local engine nobody answers for: both count.
  EXPECT_GE(n, 2);
  EXPECT_EQ(stored["attention"].size(), static_cast<std::size_t>(n));
  EXPECT_EQ(crosses(doctor.output), n) << doctor.output;
  EXPECT_EQ(crosses(caps.output), n) << caps.output;
  EXPECT_NE(doctor.output.find("\n" + std::to_string(n) + " problem(s) \xE2\x80\x94 see \xE2\x9D\x8C lines above."),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(caps.output.find("\n" + std::to_string(n) + " need attention \xE2\x80\x94 the \xE2\x9D\x8C lines above"),
            std::string::npos)
      << caps.output;
  for (const std::string name : {"Message spool: whatsapp", "Local brain"}) {
    EXPECT_NE(doctor.output.find("\xE2\x9D\x8C " + name + ": "), std::string::npos) << doctor.output;
    EXPECT_NE(caps.output.find("\xE2\x9D\x8C " + name + ": "), std::string::npos) << caps.output;
  }
  // The window's count: the stored snapshot names what it counts, no detail.
  bool spool = false;
  for (const auto& a : stored["attention"]) spool = spool || a["label"] == "Message spool: whatsapp";
  EXPECT_TRUE(spool) << stored["attention"].dump();
  EXPECT_EQ(stored.dump().find((folder / "rejected").string()), std::string::npos);
}

}  // namespace
