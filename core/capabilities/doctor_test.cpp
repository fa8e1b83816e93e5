#include "capabilities/doctor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capabilities/test_support.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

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
  for (const auto& [hours, words] : cases) EXPECT_EQ(_ago(hours * 3600), words) << hours;
}

TEST(Doctor, FreshProfileReportsEveryCategoryAndEndsHealthyOrWithProblems) {
  Profile p;
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(names(checks), (std::vector<std::string>{"Database", "Scheduled jobs", "Cloud brain", "Local brain", "Window",
                                                     "Voice", "Notifications"}));
  const std::string report = format_report(checks);
  EXPECT_NE(report.find("\xE2\x96\xAB\xEF\xB8\x8F Scheduled jobs: no job definitions found \xE2\x80\x94 is this a repo checkout?\n"),
            std::string::npos);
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

TEST(Doctor, ConnectorsByHeartbeatAge) {
  Profile p;
  p.heartbeat("location", p.ago_text(23 * 3600), std::nullopt);
  p.con.exec("INSERT INTO mcp_connections(id, enabled, updated_at) VALUES ('native-kavio', 1, 'x'), ('files', 1, 'x'), ('notes', 1, 'x'), ('off', 0, 'x')");
  p.con.commit();
  auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  EXPECT_EQ(find(checks, "Connectors: location").ok, Tri(true));
  EXPECT_EQ(std::count_if(checks.begin(), checks.end(), [](const Check& c) { return c.name == "Connectors: MCP connection"; }), 2);
  EXPECT_EQ(find(checks, "Connectors: MCP connection").detail,
            "has never reported \xE2\x80\x94 check its setup in docs/OPS.md");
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

TEST(Doctor, CalendarKeychainHintKeepsTheSecretOffTheCommandLine) {
  Profile p;
  p.cfg["calendars"]["ics"] = ordered_json::array({"Family"});
  p.cfg["calendars"]["include"] = ordered_json::array({"Work"});
  const auto checks = run_doctor(p.con, p.cfg, p.clock, stub(p));
  const auto& ics = find(checks, "Calendar config: ics 'Family'");
  EXPECT_EQ(ics.ok, Tri(false));
  EXPECT_EQ(ics.detail,
            "no Keychain entry \xE2\x80\x94 every sync of this calendar fails. Add one: security add-generic-password -s "
            "quendo-ics -a 'Family' -w");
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
       "local_model.base_url must be loopback \xE2\x80\x94 Tier-0 content never egresses (got host '127.x.test'); a "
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
    if (c.detail) EXPECT_EQ(row.detail, c.detail) << c.base;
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
}  // namespace kavio::capabilities::doctor
