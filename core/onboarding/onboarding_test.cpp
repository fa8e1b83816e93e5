#include "onboarding/onboarding.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "llm/managed_limit.hpp"
#include "modules/catalog.hpp"
#include "onboarding/onboarding_help.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/testing.hpp"
#include "util/yaml.hpp"

namespace kavio::onboarding {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace kc = platform::keychain;

const std::string KEY = "sk-ant-test-0123456789abcdef";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scripted terminal: answers in order (ENTER when none is left), every
// prompt and printed line kept.
struct Terminal {
  std::deque<std::string> answers;
  std::deque<std::string> secrets;
  std::string transcript;
  std::vector<std::string> prompts;
  InputFn input() {
    return [this](const std::string& p) -> std::optional<std::string> {
      prompts.push_back(p);
      transcript += p;
      std::string a;
      if (!answers.empty()) {
        a = answers.front();
        answers.pop_front();
      }
      transcript += a + "\n";
      return a;
    };
  }
  InputFn hidden() {
    return [this](const std::string& p) -> std::optional<std::string> {
      transcript += p + "\n";   // echo off: the answer never shows
      std::string a;
      if (!secrets.empty()) {
        a = secrets.front();
        secrets.pop_front();
      }
      return a;
    };
  }
  PrintFn print() {
    return [this](const std::string& line) { transcript += line + "\n"; };
  }
};

class onboarding_init : public ::testing::Test {
 protected:
  void SetUp() override {
    db = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(db);
    cfg_path = (dir / "profile/config.yaml").string();
  }
  json run(Terminal& t, const kc::KeychainRunner& runner) {
    return run_init(con, cfg_path, t.input(), t.hidden(), runner, t.print());
  }
  json file() { return util::yaml_load(slurp(cfg_path)); }
  kavio::util::testing::TempDir dir;
  std::string db, cfg_path;
  store::Db con;
  std::shared_ptr<kc::MemoryKeychain> keychain = std::make_shared<kc::MemoryKeychain>();
  kc::KeychainRunner runner = kc::security_compat_runner(keychain);
};

TEST_F(onboarding_init, EnterThroughoutWithAKeyAndOnePerson) {
  Terminal t;
  // Timezone typo, then ENTER; three calendar prompts and minutes; then Mia.
  t.answers = {"Mars/Olympus", "", "", "", "", "", "Mia", "", "mum of Mia", "daughter", "", ""};
  t.secrets = {KEY, ""};
  std::vector<kc::KeychainCommand> seen;
  const auto recording = [&](const kc::KeychainCommand& c) {
    seen.push_back(c);
    return runner(c);
  };
  run(t, recording);
  const json cfg = file();
  const std::string zone = _detect_timezone().value_or("Europe/London");
  EXPECT_EQ(cfg["timezone"], zone);
  EXPECT_EQ(cfg["delivery"]["channel"], "companion");
  EXPECT_EQ(cfg["calendars"]["username"], "");
  EXPECT_EQ(cfg["calendars"]["include"], json({"Family", "Work", "Kids"}));
  EXPECT_EQ(cfg["calendars"]["custody_calendar"], "Custody");
  EXPECT_FALSE(cfg.contains("travel_minutes"));
  EXPECT_EQ(t.prompts[0], "Timezone [" + zone + "]: ");
  EXPECT_EQ(t.prompts[1], "Timezone [" + zone + "]: ") << "an unknown zone is asked again";
  EXPECT_NE(t.transcript.find("\nunknown timezone\n"), std::string::npos);
  EXPECT_NE(t.transcript.find("Use a word for who this is to you, not a name.\nRole (daughter/school/ex/doctor/"),
            std::string::npos);
  EXPECT_NE(t.transcript.find("\n  vaulted as [[Daughter1]]\n"), std::string::npos) << t.transcript;
  EXPECT_EQ(t.transcript.rfind("\nDone. Next: ", std::string::npos) != std::string::npos, true);
  EXPECT_EQ(t.transcript.substr(0, t.transcript.find('\n')), "quendo init \xE2\x80\x94 a few questions, ENTER accepts the default.");

  // The key went to the secret store on standard input, nowhere else.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].argv, (std::vector<std::string>{"security", "add-generic-password", "-U", "-a", "quendo", "-s",
                                                    "quendo-anthropic", "-w"}));
  EXPECT_EQ(keychain->find("quendo-anthropic", std::string("quendo")), KEY);
  EXPECT_EQ(keychain->find("quendo-caldav", std::nullopt), std::nullopt);
  EXPECT_EQ(t.transcript.find(KEY), std::string::npos);
  EXPECT_EQ(slurp(cfg_path).find(KEY), std::string::npos);
  con.close();
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.is_regular_file()) { EXPECT_EQ(slurp(entry.path()).find(KEY), std::string::npos) << entry.path(); }
  con = store::Db::open(db);
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM source_permissions WHERE source = 'calendar'"));
  EXPECT_EQ(con.scalar_text("SELECT evidence FROM person_profile WHERE key = 'onboarded_at'"), "[\"quendo init\"]");
  EXPECT_EQ(con.scalar_text("SELECT real_value FROM entities WHERE alias = '[[Daughter1]]'"), "Mia");
  EXPECT_EQ((fs::status(cfg_path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  // A second run offers every earlier answer as the default and keeps the
  // rest of the file; a whole number of minutes adds the travel entry.
  std::ofstream(cfg_path, std::ios::app) << "persona: robin\n";
  Terminal again;
  again.answers = {"Europe/Berlin", "me@icloud.example", "Family, ,School", "Dad", "25"};
  run(again, runner);
  Terminal third;
  third.answers = {"", "", "", "", "25 min"};
  run(third, runner);
  EXPECT_EQ(third.prompts[0], "Timezone [Europe/Berlin]: ");
  EXPECT_EQ(third.prompts[1], "iCloud email for calendar (blank = skip) [me@icloud.example]: ");
  EXPECT_EQ(third.prompts[2], "Calendar names to include (comma-separated) [Family,School]: ");
  EXPECT_EQ(third.prompts[3], "Custody calendar name [Dad]: ");
  EXPECT_EQ(third.prompts[4], "Minutes from home to school (blank = skip): ");
  const json after = file();
  EXPECT_EQ(after["travel_minutes"], json({{"[[HomeA]]->[[School1]]", 25}})) << "kept from the second run";
  EXPECT_EQ(after["persona"], "robin");
  EXPECT_EQ(after["calendars"]["include"], json({"Family", "School"}));
  EXPECT_EQ(con.scalar_int("SELECT collect + derive + proactive FROM source_permissions WHERE source = 'calendar'"), 3);
}

TEST_F(onboarding_init, BadInputAndFailingSecretStore) {
  fs::create_directories(fs::path(cfg_path).parent_path());
  std::ofstream(cfg_path) << "- not\n- a mapping\n";
  Terminal t;
  t.answers = {"UTC", "", "", "", "", "Oak Road", "shed", "", ""};
  run(t, runner);
  EXPECT_EQ(file()["timezone"], "UTC");
  EXPECT_EQ(con.scalar_text("SELECT kind FROM entities WHERE real_value = 'Oak Road'"), "person")
      << "an unknown kind becomes person";

  Terminal failing;
  failing.answers = {"UTC"};
  failing.secrets = {KEY};
  const auto broken = [](const kc::KeychainCommand&) { return kc::KeychainResult{1, ""}; };
  try {
    run(failing, broken);
    FAIL() << "a failing secret store stops init";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("secret store"), std::string::npos);
  }
  EXPECT_EQ(failing.transcript.find(KEY), std::string::npos);

  // An ended input with a zone nobody can correct stops instead of looping.
  std::ofstream(cfg_path) << "timezone: Nowhere/Land\n";
  const auto ended = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  Terminal quiet;
  EXPECT_THROW(run_init(con, cfg_path, ended, ended, runner, quiet.print()), std::runtime_error);
}

TEST(onboarding_timezone, DetectedFromTheLocaltimeLink) {
  kavio::util::testing::TempDir dir;
  const auto link = [&](const std::string& name, const std::string& target) {
    fs::create_symlink(target, dir / name);
    return config::system_timezone_from((dir / name).string());
  };
  EXPECT_EQ(link("a", "/usr/share/zoneinfo/Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(link("b", "../usr/share/zoneinfo.default/zoneinfo/America/New_York"), "America/New_York");
  EXPECT_EQ(link("c", "/etc/timezones/Europe/Berlin"), std::nullopt) << "no zoneinfo/ in the target";
  EXPECT_EQ(link("d", "/usr/share/zoneinfo/"), std::nullopt);
  EXPECT_EQ(config::system_timezone_from((dir / "missing").string()), std::nullopt);
}

// ---- first help ----------------------------------------------------------------

namespace help = onboarding_help;

class onboarding_first_help : public ::testing::Test {
 protected:
  void SetUp() override {
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
    cfg = config::DEFAULTS();
  }
  json payload(const std::string& text = "Sort out the car insurance renewal", const std::string& key = "first-help-0001",
               const std::string& module = "admin") {
    return json{{"text", text}, {"module", module}, {"request_key", key}};
  }
  std::int64_t rows() { return *con.scalar_int("SELECT count(*) FROM thread_instructions"); }
  void add_case(std::int64_t node, const std::string& state) {
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason, "
             "judgment, operation, state) VALUES ('2026-03-10T00:00:00Z', '2026-03-10T00:00:00Z', ?, ?, 'x', 'act', "
             "'prepare', ?)",
             {node, "2026-03-10T00:00:0" + std::to_string(++cases) + "Z", state});
    con.commit();
  }
  kavio::util::testing::TempDir dir;
  store::Db con;
  json cfg;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T15:30:00Z")};
  int cases = 0;
};

TEST_F(onboarding_first_help, SaveRepeatAndWorkStates) {
  const json none = help::snapshot(con, cfg, clock);
  EXPECT_EQ(none["work"], json({{"state", "none"}, {"detail", "Start with one thing you want help with."}, {"reset_at", nullptr}}));
  json ids = json::array();
  for (const auto& m : modules::catalog(con))
    if (m.enabled) ids.push_back(m.id);
  ASSERT_EQ(none["modules"].size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(none["modules"][i]["id"], ids[i]);
  EXPECT_EQ(none["modules"][0].size(), 3u) << "id, label and color";

  const json saved = help::save(con, cfg, clock, payload());
  EXPECT_EQ(saved["work"]["state"], "queued");
  EXPECT_EQ(saved["work"]["detail"], "Your intention is saved and waiting for consideration.");
  EXPECT_EQ(saved["instruction"]["module"], "admin");
  EXPECT_EQ(saved["instruction"]["text"], "Sort out the car insurance renewal");
  EXPECT_EQ(saved["instruction"]["status"], "queued");
  EXPECT_EQ(saved["can_finish"], false);
  const auto count = rows();
  const json again = help::save(con, cfg, clock, payload("  Sort out the car insurance renewal "));
  EXPECT_EQ(again["instruction"], saved["instruction"]);
  EXPECT_EQ(rows(), count);

  const std::int64_t id = saved["instruction"]["id"];
  const std::int64_t node = saved["instruction"]["node_id"];
  con.exec("UPDATE thread_instructions SET consumed_at = '2026-03-10T15:00:00Z' WHERE id = ?", {id});
  con.commit();
  EXPECT_EQ(help::snapshot(con, cfg, clock)["work"]["state"], "working");
  const std::vector<std::tuple<std::string, std::string, std::string>> states = {
      {"pending", "working", "Kavio is considering this intention. No finished result is ready yet."},
      {"waiting_owner", "needs_input", "Kavio has something for you to review in this thread."},
      {"blocked", "blocked", "No useful result is ready for this intention yet."},
      {"cancelled", "blocked", "No useful result is ready for this intention yet."},
      {"done", "blocked", "No useful result is ready for this intention yet."},
  };
  for (const auto& [case_state, state, detail] : states) {
    add_case(node, case_state);
    const json s = help::snapshot(con, cfg, clock);
    EXPECT_EQ(s["work"]["state"], state) << case_state;
    EXPECT_EQ(s["work"]["detail"], detail) << case_state;
    EXPECT_EQ(s["instruction"]["status"], state);
  }

  // The used-up allowance overrides the state while no result is ready.
  json managed = cfg;
  managed["model"] = json{{"provider", "cloudflare_vesk"}, {"managed", true}};
  ASSERT_TRUE(llm::managed_limit::applies(managed));
  llm::managed_limit::record(con, &clock);
  con.commit();
  const json out = help::snapshot(con, managed, clock);
  EXPECT_EQ(out["work"], json({{"state", "blocked"},
                               {"detail", "The daily AI allowance is used up. Your intention is saved; no result has been produced."},
                               {"reset_at", "2026-03-11T00:00:00Z"}}));

  // A bad pointer falls back to the newest first-help instruction; odd
  // preferences count as none.
  store::kv_set(con, help::KEY, "\"nope\"");
  con.exec("UPDATE thread_preferences SET modules = 'not json' WHERE source_node_id = ?", {node});
  con.commit();
  const json odd = help::snapshot(con, cfg, clock);
  EXPECT_EQ(odd["instruction"]["id"], id);
  EXPECT_EQ(odd["instruction"]["module"], nullptr);
}

TEST_F(onboarding_first_help, AReadyDocumentOutranksTheUsedUpAllowance) {
  const json saved = help::save(con, cfg, clock, payload());
  const std::int64_t node = saved["instruction"]["node_id"];
  con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason, "
           "judgment, operation, operation_payload, state) VALUES ('2026-03-10T15:00:00Z', '2026-03-10T15:00:00Z', ?, "
           "'2026-03-10T15:00:00Z', 'owner_instruction', 'act', 'prepare', '{\"deliverable\": true}', 'waiting_owner')",
           {node});
  const auto case_id = con.last_insert_rowid();
  con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, kind, body, source_node_id, "
           "source_changed_at, basis, disposition) VALUES (?, 1, '2026-03-10T15:10:00Z', 'Car insurance renewal plan', "
           "'document', ?, ?, '2026-03-10T15:00:00Z', '{}', 'draft')",
           {case_id, "1. Find the renewal letter.\n2. Compare two quotes.\n3. Renew before the 31st.", node});
  con.commit();
  json managed = cfg;
  managed["model"] = json{{"provider", "cloudflare_vesk"}, {"managed", true}};
  llm::managed_limit::record(con, &clock);
  con.commit();
  const json s = help::snapshot(con, managed, clock);
  EXPECT_EQ(s["work"]["state"], "ready") << s.dump();
  EXPECT_EQ(s["work"]["detail"], "A prepared result is ready for you to inspect.");
  EXPECT_EQ(s["work"]["reset_at"], nullptr);
  EXPECT_EQ(s["can_finish"], true);
  EXPECT_EQ(s["result"]["title"], "Car insurance renewal plan");
  EXPECT_EQ(s["result"]["kind"], "document");
  EXPECT_EQ(s["instruction"]["status"], "ready");
}

TEST_F(onboarding_first_help, RefusalsWriteNothing) {
  help::save(con, cfg, clock, payload());
  con.exec("UPDATE advocate_modules SET enabled = 0 WHERE id = 'finance'");
  con.commit();
  const auto count = rows();
  const auto pointer = store::kv_get(con, help::KEY);
  json extra = payload();
  extra["more"] = 1;
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "Write one intention and choose its area"},
      {extra, "Write one intention and choose its area"},
      {json{{"text", "x"}, {"module", "admin"}}, "Write one intention and choose its area"},
      {payload("x", "short-7"), "This intention needs a request identity"},
      {payload("x", "has.full.stop"), "This intention needs a request identity"},
      {payload("x", std::string(81, 'k')), "This intention needs a request identity"},
      {json{{"text", "x"}, {"module", "admin"}, {"request_key", 12345678}}, "This intention needs a request identity"},
      {payload("x", "first-help-0002", "finance"), "Choose an available area"},
      {payload("x", "first-help-0002", "nosuch"), "Choose an available area"},
      {payload("Another text", "first-help-0001"), "The intention changed; save it with a new request identity"},
      {payload("Sort out the car insurance renewal", "first-help-0001", "work"),
       "The intention changed; save it with a new request identity"},
      {payload("   ", "first-help-0003"), "Write an instruction of up to 4000 characters"},
      {payload(std::string(4001, 'w'), "first-help-0003"), "Write an instruction of up to 4000 characters"},
  };
  for (const auto& [body, message] : cases) {
    try {
      help::save(con, cfg, clock, body);
      ADD_FAILURE() << "accepted " << body.dump();
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message) << body.dump().substr(0, 80);
    }
    EXPECT_EQ(rows(), count);
    EXPECT_EQ(store::kv_get(con, help::KEY), pointer);
  }
  EXPECT_EQ(help::save(con, cfg, clock, payload(std::string(4000, 'w'), "first-help-0004"))["work"]["state"], "queued");
}

}  // namespace
}  // namespace kavio::onboarding
