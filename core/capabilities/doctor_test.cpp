#include "capabilities/doctor.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>

#include "capabilities/testing/test_support.hpp"
#include "graph/utility_receipts.hpp"
#include "net/http_client.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "tobrin/types/constants.h"
#include "voice/availability.hpp"
#include "work/work_receipts.hpp"
#include "work/work_scheme.hpp"

namespace kavio::capabilities::doctor {
namespace {

using nlohmann::ordered_json;
using testing_support::Profile;

DoctorOptions stub(const Profile& p) {
  DoctorOptions o;
  const Probes probes = p.probes("");
  o.runner = probes.runner;
  o.http_get = probes.http_get;
  o.agents_dir = (p.dir / "agents").string();
  o.plists_dir = (p.dir / "plists").string();
  o.window_link = (p.dir / "window-link").string();
  return o;
}

std::vector<std::string> names(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.name);
  return out;
}

const Check& find(const std::vector<Check>& checks, const std::string& name) {
  for (const auto& c : checks)
    if (c.name == name) return c;
  throw std::runtime_error("no row " + name);
}

TEST(DoctorAgo, PlainWordsRoundHalvesToEven) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "less than an hour ago"}, {1.0, "1 hour ago"},   {1.5, "2 hours ago"}, {2.5, "2 hours ago"},
      {23.6, "24 hours ago"},         {25.0, "1 day ago"},   {36.0, "2 days ago"}, {60.0, "2 days ago"},
      {84.0, "4 days ago"},           {-3.0, "less than an hour ago"},
  };
  for (const auto& [hours, words] : cases) EXPECT_EQ(ago(hours * 3600), words) << hours;
}

// The row Start and Settings repeat word for word.
TEST(Doctor, AModelNotSetUpIsTheRowTheWindowShows) {
  Profile p;
  p.cfg["inference"] = {{"mode", "hybrid"}};
  p.cfg["model"] = {{"provider", "openai_compat"}, {"name", "m1"}, {"base_url", ""}};
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  const Check& cloud = find(checks, "Cloud brain");
  EXPECT_EQ(cloud.ok, Tri(false));
  EXPECT_EQ(cloud.detail, "No model is set up yet \u2014 Settings \u2192 Model connection");
}

#ifndef __APPLE__
// Off the Mac the jobs row reads the embedded scheduler's own successes.
TEST(Doctor, JobsRowReadsWhatTheEmbeddedSchedulerRan) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> markers;
    std::optional<bool> ok;
    const char* detail;
  };
  const Case cases[] = {
      {{}, std::nullopt, "jobs in the scheduler inside `kavio-core serve --with-jobs`; none has run yet"},
      {{{"messages", "2026-03-10T11:58:00Z"}},
       true,
       "jobs in the scheduler inside `kavio-core serve --with-jobs`; 1 has run, the last less than an hour ago"},
      {{{"messages", "2026-03-10T09:00:00Z"}, {"brief", "2026-03-09T07:00:00Z"}},
       true,
       "jobs in the scheduler inside `kavio-core serve --with-jobs`; 2 have run, the last 3 hours ago"},
      // Nothing for two days: shown, not counted as running.
      {{{"brief", "2026-03-08T07:00:00Z"}},
       std::nullopt,
       "jobs in the scheduler inside `kavio-core serve --with-jobs`; 1 has run, the last 2 days ago"},
  };
  for (const auto& k : cases) {
    Profile p;
    for (const auto& [job, at] : k.markers) store::kv_set(p.con, std::string("job.last_ok.") + job, at);
    if (p.con.in_transaction()) p.con.commit();
    const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
    const Check& row = find(checks, "Scheduled jobs");
    EXPECT_EQ(row.ok, k.ok) << k.detail;
    // Every job serve runs, counted from the same table.
    EXPECT_EQ(row.detail, std::to_string(scheduler::jobs_for_config(p.cfg).size()) + " " + k.detail);
  }
}
#endif

TEST(Doctor, FreshProfileReportsEveryCategoryAndEndsHealthyOrWithProblems) {
  Profile p;
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(names(checks), (std::vector<std::string>{"Database", "Scheduled jobs", "Cloud brain", "Local brain", "Window",
                                                     "Voice", "Notifications"}));
  const std::string report = format_report(checks);
#ifdef __APPLE__
  EXPECT_NE(report.find("\xE2\x96\xAB\xEF\xB8\x8F Scheduled jobs: no job definitions found \xE2\x80\x94 is this a repo checkout?\n"),
            std::string::npos);
#else
  EXPECT_NE(report.find("\xE2\x96\xAB\xEF\xB8\x8F Scheduled jobs: " +
                        std::to_string(scheduler::jobs_for_config(p.cfg).size()) +
                        " jobs in the scheduler inside `kavio-core serve --with-jobs`; none has run yet\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("Mac"), std::string::npos) << report;
#endif
  EXPECT_EQ(report.find("Optional jobs"), std::string::npos);
  EXPECT_NE(report.find("\xE2\x9C\x85 Database: schema up to date (v"), std::string::npos);
  EXPECT_NE(report.find("\xE2\x9D\x8C Local brain: Ollama is not running"), std::string::npos);
  EXPECT_NE(report.find("\xE2\x96\xAB\xEF\xB8\x8F Window: not running"), std::string::npos);
  const int broken = static_cast<int>(std::count_if(checks.begin(), checks.end(), [](const Check& c) { return c.ok == Tri(false); }));
  EXPECT_GT(broken, 0);
  EXPECT_EQ(report.substr(report.rfind('\n') + 1),
            std::to_string(broken) + " problem(s) \xE2\x80\x94 see \xE2\x9D\x8C lines above.");
  EXPECT_EQ(summarize(checks), 1);

  const std::vector<Check> calm = {{"A", std::nullopt, "x"}, {"B", true, "y"}};
  EXPECT_EQ(format_report(calm), "\xE2\x96\xAB\xEF\xB8\x8F A: x\n\xE2\x9C\x85 B: y\nKavio is alive and healthy.");
  EXPECT_EQ(summarize(calm), 0);
  const ordered_json j = as_json(checks);
  EXPECT_EQ(j["problems"], broken);
  EXPECT_TRUE(j["checks"][1]["ok"].is_null());
}

TEST(Doctor, WindowPortComesFromTheLinkFileElseTheSetting) {
  Profile p;
  p.cfg["serve"]["port"] = 63999;
  DoctorOptions o = stub(p);
  std::vector<std::string> asked;
  o.http_get = [&](const std::string& url) -> std::pair<int, std::string> {
    asked.push_back(url);
    if (url == "http://127.0.0.1:41234/api/product") return {200, R"({"product": "kavio-core", "api_version": 1})"};
    throw std::runtime_error("refused");
  };
  o.categories["Local brain"] = [] { return std::vector<Check>{}; };
  const auto window_row = [&] { return find(run_doctor(p.con, p.cfg, p.clock, o), "Window"); };
  EXPECT_EQ(window_row().detail, "not running \xE2\x80\x94 optional; `quendo serve` starts it");
  EXPECT_EQ(asked.back(), "http://127.0.0.1:63999/api/product");
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:41234/auth?token=abc\n", "open http://127.0.0.1:41234"},
      {"http://127.0.0.1:99999/auth?token=abc\n", "not running \xE2\x80\x94 optional; `quendo serve` starts it"},
      {"garbage", "not running \xE2\x80\x94 optional; `quendo serve` starts it"},
  };
  for (const auto& c : cases) {
    std::ofstream(*o.window_link) << c.text;
    const Check row = window_row();
    EXPECT_EQ(row.detail, c.expected) << c.text;
    EXPECT_EQ(row.ok, std::string(c.expected).rfind("open", 0) == 0 ? Tri(true) : std::nullopt) << c.text;
  }
}

TEST(Doctor, VoiceRowReportsBothHalvesAndWhatIsMissing) {
  Profile p;
  DoctorOptions o = stub(p);
  EXPECT_EQ(find(run_doctor(p.con, p.cfg, p.clock, o), "Voice").detail, "voice is off in config");
  // A switch that is neither yes nor no is refused by its key, not read as off.
  for (const ordered_json& unreadable : {ordered_json("maybe"), ordered_json::array({true})}) {
    p.cfg["voice"]["enabled"] = unreadable;
    const auto row = find(run_doctor(p.con, p.cfg, p.clock, o), "Voice");
    EXPECT_EQ(row.ok, Tri(false)) << unreadable.dump();
    EXPECT_EQ(row.detail, "voice.enabled must be true or false") << unreadable.dump();
  }
  p.cfg["voice"]["enabled"] = "off";
  EXPECT_EQ(find(run_doctor(p.con, p.cfg, p.clock, o), "Voice").detail, "voice is off in config");
  p.cfg["voice"]["enabled"] = true;
  const struct {
    ordered_json avail;
    Tri ok;
    std::string detail;
  } cases[] = {
      {{{"tts", true}, {"stt", false}, {"missing", {"pocketsphinx"}}}, false,
       "speaking ready, listening not ready (missing: pocketsphinx)"},
      {{{"tts", false}, {"stt", false}, {"missing", {"libespeak-ng1", "libsoxr0"}}}, false,
       "speaking not ready, listening not ready (missing: libespeak-ng1, libsoxr0)"},
      {{{"tts", true}, {"stt", true}, {"missing", ordered_json::array()}}, true, "speaking ready, listening ready"},
      {{{"tts", "yes"}, {"stt", 1}}, false, "speaking not ready, listening not ready"},
  };
  for (const auto& c : cases) {
    o.voice_avail = [&c] { return c.avail; };
    const auto row = find(run_doctor(p.con, p.cfg, p.clock, o), "Voice");
    EXPECT_EQ(row.ok, c.ok) << c.avail.dump();
    EXPECT_EQ(row.detail, c.detail);
  }
  // By default the row reads this machine's own availability.
  o.voice_avail = nullptr;
  const auto avail = voice::availability();
  const auto row = find(run_doctor(p.con, p.cfg, p.clock, o), "Voice");
  ASSERT_EQ(avail["tts"], true);   // both halves' packages are this build's dependencies
  ASSERT_EQ(avail["stt"], true);
  EXPECT_EQ(row.detail, "speaking ready, listening ready");
  EXPECT_EQ(row.ok, Tri(true));
  // A failing availability check is one crashed row.
  o.voice_avail = []() -> ordered_json { throw std::runtime_error("dlopen refused"); };
  EXPECT_EQ(find(run_doctor(p.con, p.cfg, p.clock, o), "Voice").detail, "check crashed unexpectedly: dlopen refused");
}

TEST(Doctor, ACrashingCategoryIsOneRowAndTheRestStillRun) {
  Profile p;
  DoctorOptions o = stub(p);
  o.categories["Connectors"] = []() -> std::vector<Check> { throw std::runtime_error("disk on fire"); };
  const auto checks = run_doctor(p.con, p.cfg, p.clock, o);
  const auto& crashed = find(checks, "Connectors");
  EXPECT_EQ(crashed.ok, Tri(false));
  EXPECT_EQ(crashed.detail, "check crashed unexpectedly: disk on fire");
  EXPECT_EQ(checks.back().name, "Notifications");
}

TEST(Doctor, AConfiguredMailFolderWhoseNameIsRefusedStaysAProblem) {
  Profile p;
  p.cfg["messages"]["imap"] = {{"host", "imap.example.org"}, {"username", "owner@example.org"}};
  p.heartbeat("mail", p.ago_text(60), std::nullopt);
  EXPECT_EQ(find(run_doctor(p.con, p.cfg, p.clock, stub(p)), "Connectors: mail").ok, Tri(true));
  const std::string refused = "reporting a problem: folder_refused: a folder name holds CR, LF or NUL, or passes 1000 bytes";
  // Even after a spool pass cleared the poll's note; once beside another problem.
  for (const auto& folders : {ordered_json::array({"INBOX", "Bad\r\nA1 DELETE INBOX"}),
                              ordered_json::array({"INBOX", std::string(10000, 'f')})}) {
    p.cfg["messages"]["imap"]["folders"] = folders;
    const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
    const auto& row = find(checks, "Connectors: mail");
    EXPECT_EQ(row.ok, Tri(false));
    EXPECT_EQ(row.detail, refused);
  }
  p.heartbeat("mail", p.ago_text(60), std::string("message_skipped: INBOX UID 5"));
  EXPECT_EQ(find(run_doctor(p.con, p.cfg, p.clock, stub(p)), "Connectors: mail").detail,
            "reporting a problem: message_skipped: INBOX UID 5; folder_refused: a folder name holds CR, LF or NUL, or "
            "passes 1000 bytes");
}

TEST(Doctor, ConnectorsByHeartbeatAge) {
  Profile p;
  p.heartbeat("location", p.ago_text(23 * 3600), std::nullopt);
  p.con.exec("INSERT INTO mcp_connections(id, enabled, updated_at) VALUES ('native-kavio', 1, 'x'), ('files', 1, 'x'), ('notes', 1, 'x'), ('off', 0, 'x')");
  p.con.commit();
  auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, "Connectors: location").ok, Tri(true));
  EXPECT_EQ(std::count_if(checks.begin(), checks.end(), [](const Check& c) { return c.name == "Connectors: MCP connection"; }), 2);
  EXPECT_EQ(find(checks, "Connectors: MCP connection").detail,
            "has never reported \xE2\x80\x94 check its setup on Set up");
  p.heartbeat("location", p.ago_text(25 * 3600), std::nullopt);
  checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, "Connectors: location").ok, Tri(false));
  EXPECT_EQ(find(checks, "Connectors: location").detail, "last heard from 1 day ago");
  p.heartbeat("location", p.ago_text(60), std::string("gps refused"));
  EXPECT_EQ(find(run_doctor(p.con, p.cfg, p.clock, stub(p)), "Connectors: location").detail,
            "reporting a problem: gps refused");
}

TEST(Doctor, CorruptedTimesAndSpoolFolders) {
  Profile p;
  p.heartbeat("location", "last tuesday", std::nullopt);
  const auto spool = p.dir / "phone-spool";
  std::filesystem::create_directories(spool);
  std::ofstream(spool / "a.json") << "{}";
  std::ofstream(spool / ".hidden") << "x";
  p.cfg["phone_events"]["spool_dir"] = spool.string();
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, "Connectors: location").detail,
            "has a corrupted last-report time ('last tuesday'): Invalid isoformat string: 'last tuesday'");
  EXPECT_EQ(find(checks, "Connectors: phone_events").ok, Tri(false));   // enabled by its folder, never heard from
  EXPECT_EQ(find(checks, "Message spool: phone_events").detail, "1 waiting for the next hourly read");
}

TEST(Doctor, WhatsAppServiceConstantsRow) {
  Profile p;
  const auto file = p.dir / "wa.json";
  p.cfg["messages"]["whatsapp"] = {{"enabled", true}, {"constants_file", file.string()}};
  const std::string name = "WhatsApp service constants";
  auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, name).ok, Tri(false));
  EXPECT_EQ(find(checks, name).detail,
            "missing: " + file.string() + " \xE2\x80\x94 chats are classed as unknown while it is missing (see the README)");
  std::ofstream(file) << R"({"PhoneServer": "p.example"})";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::others_write);
  checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, name).detail,
            "refused: " + file.string() + ": others may write it; allow writing by its owner only (chmod 600)");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, name).ok, Tri(true));
  EXPECT_EQ(find(checks, name).detail, "read from " + file.string());
  // Without WhatsApp there is nothing to say.
  p.cfg["messages"]["whatsapp"]["enabled"] = false;
  p.cfg["messages"]["spool_dir"] = (p.dir / "spool").string();
  checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_THROW(find(checks, name), std::runtime_error);
}

TEST(Doctor, WhatsAppPlaceholderRolesOfAProfileWithoutTheFile) {
  Profile p;
  const auto file = p.dir / "wa.json";
  p.cfg["messages"]["whatsapp"] = {{"enabled", true}, {"constants_file", file.string()}};
  const std::string name = "WhatsApp placeholder roles";
  std::string all;
  for (std::size_t k = 0; k < tobrin::types::SERVICE_ROLE_COUNT; ++k)
    all += (k ? ", " : "") + std::string(tobrin::types::role_name(static_cast<tobrin::types::ServiceRole>(k)));
  auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, name).ok, Tri(false));
  EXPECT_EQ(find(checks, name).detail, all);
  EXPECT_EQ(all.rfind("PhoneServer, GroupChatServer, ", 0), 0u);
  // The roles the file gives drop out; without the endpoint it still connects nowhere.
  std::ofstream(file) << R"({"PhoneServer": "p.example", "GroupChatServer": "g.example"})";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, name).ok, Tri(false));
  EXPECT_EQ(find(checks, name).detail, all.substr(std::string("PhoneServer, GroupChatServer, ").size()));
  // With the endpoint and the root key, the rest is said without a verdict.
  std::ofstream(file, std::ios::trunc) << R"({"ChatEndpoint": "wss://chat.example/ws", "WACertPubKey": ")"
                                       << std::string(64, 'a') << R"("})";
  checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, name).ok, Tri(std::nullopt));
  EXPECT_EQ(find(checks, name).detail.find("ChatEndpoint"), std::string::npos);
  EXPECT_NE(find(checks, name).detail.find("PhoneServer"), std::string::npos);
}

TEST(Doctor, TheSpoolRowSaysWhatWasRefusedAndWhereItIsKept) {
  Profile p;
  const auto root = p.dir / "spool";
  p.cfg["messages"]["spool_dir"] = root.string();
  std::filesystem::create_directories(root / "whatsapp" / "rejected");
  std::filesystem::create_directories(root / "signal");
  std::ofstream(root / "whatsapp" / "rejected" / "big.ndjson") << "x";
  std::ofstream(root / "whatsapp" / "rejected" / "a.ndjson.lines") << "{\"number\":2}\n{\"number\":5}\n";
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  const auto& row = find(checks, "Message spool: whatsapp");
  EXPECT_EQ(row.ok, Tri(false));
  EXPECT_EQ(row.detail, "empty \xE2\x80\x94 all caught up; 1 refused file(s) and 2 refused line(s) in the last day, kept in " +
                            (root / "whatsapp" / "rejected").string());
  EXPECT_EQ(find(checks, "Message spool: signal").detail, "empty \xE2\x80\x94 all caught up");
  EXPECT_EQ(find(checks, "Message spool: signal").ok, Tri(true));
}

TEST(Doctor, ARoundStoppedAfterFailedRunsIsNotWorking) {
  Profile p;
  for (int i = 0; i < 3; ++i) {
    auto w = work::scheduled_attempt(p.con, p.clock, "messages", "scheduled_or_cli_job", "v");
    ASSERT_TRUE(w);
    ASSERT_TRUE(work::retry(p.con, p.clock, *w, work::inspect(p.con, *w, 1, nullptr, &p.clock)));
    p.clock.advance(util::Span{.seconds = 200});
  }
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  const auto& row = find(checks, "Job rounds: messages");
  EXPECT_EQ(row.ok, Tri(false));
  EXPECT_EQ(row.detail, "waiting after 3 failed runs; waiting for new input");
}

TEST(Doctor, CalendarKeychainHintKeepsTheSecretOffTheCommandLine) {
  Profile p;
  p.cfg["calendars"]["ics"] = ordered_json::array({"Family"});
  p.cfg["calendars"]["include"] = ordered_json::array({"Work"});
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  const auto& ics = find(checks, "Calendar config: ics 'Family'");
  EXPECT_EQ(ics.ok, Tri(false));
#ifdef __APPLE__
  EXPECT_EQ(ics.detail,
            "no Keychain entry \xE2\x80\x94 every sync of this calendar fails. Add one: security add-generic-password -s "
            "quendo-ics -a 'Family' -w");
#else
  // No `security` tool on this platform: the advice names the window's field.
  EXPECT_EQ(ics.detail,
            "no entry in the secret store \xE2\x80\x94 every sync of this calendar fails. Add one: paste its secret "
            "address into the field for 'Family' in Set up \xE2\x86\x92 Calendars");
#endif
  EXPECT_EQ(find(checks, "Calendar config: include without CalDAV").ok, Tri(false));
}

TEST(Doctor, JobDefinitionsAndMigrationsBehind) {
  Profile p;
  DoctorOptions o = stub(p);
  std::filesystem::create_directories(*o.plists_dir);
  for (const char* l : {"com.quendo.ingest", "com.quendo.graph", "com.quendo.serve"})
    std::ofstream(std::filesystem::path(*o.plists_dir) / (std::string(l) + ".plist")) << "<plist/>";
  auto checks = run_doctor(p.con, p.cfg, p.clock, o);
  EXPECT_EQ(find(checks, "Scheduled jobs").detail,
            "0 of 2 jobs running; missing: com.quendo.graph, com.quendo.ingest \xE2\x80\x94 run ops/setup.sh");
  EXPECT_EQ(find(checks, "Optional jobs").detail,
            "window daemon not installed \xE2\x80\x94 `quendo serve` starts it by hand");
  EXPECT_EQ(find(checks, "Optional jobs").ok, std::nullopt);
  o.runner = [](const std::vector<std::string>& argv) -> std::pair<int, std::string> {
    if (argv[0] == "launchctl") return {0, "PID\tStatus\tLabel\n1\t0\tcom.quendo.ingest\n-\t0\tcom.quendo.graph\n"};
    return {44, ""};
  };
  std::filesystem::create_directories(*o.agents_dir);
  for (const char* l : {"com.quendo.ingest", "com.quendo.graph"})
    std::ofstream(std::filesystem::path(*o.agents_dir) / (std::string(l) + ".plist")) << "<plist/>";
  checks = run_doctor(p.con, p.cfg, p.clock, o);
  EXPECT_EQ(find(checks, "Scheduled jobs").detail, "all 2 job(s) scheduled and loaded");

  const auto old = p.dir / "old.db";
  store::testing::migrate_to(old.string(), 200);
  store::Db behind = store::Db::open(old.string());
  const auto rows = run_doctor(behind, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(rows, "Database").ok, Tri(false));
  EXPECT_NE(find(rows, "Database").detail.find(" migration(s) behind \xE2\x80\x94 run any quendo command to update it"),
            std::string::npos);
}

}  // namespace
}  // namespace kavio::capabilities::doctor

namespace kavio::capabilities::doctor {
namespace {

TEST(Doctor, LocalBrainIsProbedOnlyAtALoopbackAddress) {
  const struct {
    const char* base;
    std::optional<bool> ok;   // none: not asked
    bool probed;
    const char* detail;
  } cases[] = {
      {"http://127.0.0.1:11434", true, true, "Ollama running, m pulled"},
      {"http://localhost:11434/", true, true, "Ollama running, m pulled"},
      {"http://127.x.test:11434", false, false,
       "local_model.base_url must be loopback \xE2\x80\x94 private material never leaves this computer (got host '127.x.test'); a "
       "remote model requires a conscious ruling, not a config typo"},
      {"http://mcp.test:11434#@127.0.0.1", false, false, nullptr},
      {"http://u:p@127.0.0.1:11434", false, false, nullptr},
  };
  for (const auto& c : cases) {
    Profile p;
    p.cfg["local_model"] = {{"base_url", c.base}, {"name", "m"}};
    std::vector<std::string> asked;
    DoctorOptions o = stub(p);
    o.http_get = [&](const std::string& url) -> std::pair<int, std::string> {
      asked.push_back(url);
      if (url.find("/api/tags") != std::string::npos) return {200, R"({"models":[{"name":"m"}]})"};
      throw std::runtime_error("refused");
    };
    const Check row = find(run_doctor(p.con, p.cfg, p.clock, o), "Local brain");
    EXPECT_EQ(row.ok, Tri(*c.ok)) << c.base;
    if (c.detail) { EXPECT_EQ(row.detail, c.detail) << c.base; }
    const bool tags = std::any_of(asked.begin(), asked.end(), [](const std::string& u) { return u.find("/api/tags") != std::string::npos; });
    EXPECT_EQ(tags, c.probed) << c.base;
    asked.clear();
    EXPECT_EQ(local_model_ok(p.cfg, o.http_get), *c.ok) << c.base;
    EXPECT_EQ(!asked.empty(), c.probed) << c.base;
  }
  // The default probe holds to the same rule, before any connection.
  for (const char* url : {"http://127.x.test:1/api/tags", "http://mcp.test:1#@127.0.0.1/api/product"}) {
    try {
      default_http_get()(url);
      ADD_FAILURE() << url;
    } catch (const net::HttpError& e) {
      EXPECT_EQ(e.error_class(), "NotLoopback") << url;
    }
  }
}

}  // namespace
TEST(Doctor, CountsActionsACrashLeftExecuting) {
  Profile p;
  EXPECT_THROW(find(run_doctor(p.con, p.cfg, p.clock, stub(p)), "Interrupted actions"), std::runtime_error);
  for (int i = 0; i < 2; ++i)
    p.con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition)"
               " VALUES ('2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'email.send', '{}', 'executing', 'auto')");
  p.con.commit();
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  const auto& row = find(checks, "Interrupted actions");
  EXPECT_EQ(row.ok, Tri(false));
  EXPECT_EQ(row.detail, "2 action(s) were stopped before Kavio could tell whether they happened \xE2\x80\x94 check them"
                        " on the Actions page before doing them again");
  EXPECT_EQ(names(checks)[1], "Interrupted actions") << "beside the database";
}

TEST(Doctor, ShowsLookupReceiptsLostToABusyDatabaseSinceStart) {
  Profile p;
  graph::utility::_reset_lost_receipts_for_testing();
  EXPECT_THROW(find(run_doctor(p.con, p.cfg, p.clock, stub(p)), "Lookup receipts"), std::runtime_error)
      << "no row while nothing was lost";
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1306; ++i) graph::utility::_note_lost_receipt("day_planner.interests", "database is locked", t0);
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  const auto& row = find(checks, "Lookup receipts");
  EXPECT_EQ(row.ok, Tri());
  EXPECT_EQ(row.detail, "1,306 lost to a busy database since start; the reads were answered");
  EXPECT_EQ(summarize(checks), summarize(run_doctor(p.con, p.cfg, p.clock, stub(p)))) << "never a problem";
  graph::utility::_reset_lost_receipts_for_testing();
}

}  // namespace kavio::capabilities::doctor
