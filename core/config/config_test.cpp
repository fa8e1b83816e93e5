/*
 * Checks path choice, merging, loading and writing of the settings against real files under a
 * temporary home folder. Most tests put YAML text in place with write, call load_config or
 * persist_override, and compare the returned mapping or the text left on disk. The fixture pins
 * packaged_run to false, so results do not depend on the build; tests that need the packaged
 * behaviour switch it on themselves. Two tests fork child processes, one to let writers overlap
 * and one to kill a writer at a chosen step.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/managed_cloud.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/testing.hpp"
#include "util/yaml.hpp"

using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace cfgns = kavio::config;

namespace {

// Truncates and rewrites in place, unlike persist_override, which puts a new file where the old
// one was.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A missing file reads as "", so a comparison with "" cannot tell missing from empty.
std::string slurp(const fs::path& p) { return kavio::util::read_file(p).value_or(""); }

// The packaged override is process-wide state. It is set before each test and cleared afterwards,
// so a test that turns it on does not affect the next one.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { cfgns::set_packaged_run_for_testing(false); }
  void TearDown() override { cfgns::set_packaged_run_for_testing(std::nullopt); }
  kavio::util::testing::TempHome home;
  fs::path file() const { return home / ".quendo/config.yaml"; }
};

TEST_F(ConfigTest, DefaultsHaveEverySection) {
  const auto& d = cfgns::DEFAULTS();
  // Adding or removing a section means changing this count and the one in
  // NoFileGivesDefaultsWithManagedSeat.
  EXPECT_EQ(d.size(), 58u);
  EXPECT_TRUE(d["first_scan"].is_object());
  EXPECT_EQ(d["wait_answer"], ordered_json({{"max_per_pass", 8}}));
  EXPECT_EQ(d["social_attention"], ordered_json({{"lookahead_days", 7}, {"date_words", {"birthday", "geburtstag"}}}));
  // Key order is part of the check, because an ordered_json keeps insertion order and deep_merge
  // carries the order of the defaults into each loaded mapping.
  EXPECT_EQ(d.begin().key(), "timezone");
  EXPECT_EQ(d["actions"]["smtp"]["port"], 465);
  // Comparing with == would accept an integer of equal value, so the type is checked on its own.
  EXPECT_TRUE(d["gaps"]["salience_bar"].is_number_float());
  EXPECT_EQ(d["inbox"], ordered_json({{"repeat_days", 14}, {"max_choices", 6}, {"max_choice_chars", 60}}));
  EXPECT_TRUE(d["voice"]["ambient_listening"].is_null());
  // Two plain strings in braces build a list; pairs in braces, as in the inbox line above, build a
  // mapping.
  EXPECT_EQ(d["quiet_hours"], ordered_json({"22:30", "06:30"}));
  std::vector<std::string> keys;
  for (auto it = d["messages"].begin(); it != d["messages"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"spool_dir", "imap", "signal", "whatsapp", "fresh_days"}));
}

TEST_F(ConfigTest, NoFileGivesDefaultsWithManagedSeat) {
  ordered_json cfg = cfgns::load_config();
  EXPECT_EQ(cfg["model"], kavio::config::managed_cloud::model_config());
  EXPECT_EQ(cfg["inference"]["mode"], "hybrid");
  // The expected value comes from the same lookup that load_config uses, so the test passes in
  // whatever zone the machine is set to.
  EXPECT_EQ(cfg["timezone"], cfgns::system_timezone().value_or("Europe/London"));
  EXPECT_EQ(cfg["messages"]["spool_dir"], home.str() + "/.quendo/spool");
  // The same count as DEFAULTS: a load without a file fills sections that already exist and adds
  // none.
  EXPECT_EQ(cfg.size(), 58u);
  EXPECT_FALSE(fs::exists(file())) << "loading never creates the file";

  // The file is still missing, so this load takes the parse kept from the first one. The different
  // result shows that the packaged choice is made on each load and is not part of the stored
  // parse.
  cfgns::set_packaged_run_for_testing(true);
  EXPECT_EQ(cfgns::load_config()["inference"], (ordered_json{{"mode", "cloud_trial"}, {"private_text_consent", false}}));
}

// One row of LoadTable: the file's text, the packaged setting, and a check that receives the
// loaded mapping.
struct LoadCase {
  const char* name;
  const char* yaml;
  bool packaged;
  std::function<void(const ordered_json&)> check;
};

TEST_F(ConfigTest, LoadTable) {
  const std::vector<LoadCase> cases = {
      {"model name only keeps model defaults", "model:\n  name: other\n", false,
       [](const ordered_json& c) {
         // Only the name is in the file. Provider and max_tokens come from DEFAULTS, since the
         // model key stops load_config from putting the managed section in.
         EXPECT_EQ(c["model"]["provider"], "anthropic");
         EXPECT_EQ(c["model"]["name"], "other");
         EXPECT_EQ(c["model"]["max_tokens"], 1200);
       }},
      {"model key keeps hybrid when packaged", "model:\n  name: x\n", true,
       [](const ordered_json& c) { EXPECT_EQ(c["inference"]["mode"], "hybrid"); }},
      {"packaged with local_model keeps hybrid", "local_model:\n  name: y\n", true,
       [](const ordered_json& c) {
         // A local_model key prevents the cloud_trial mode but does not count as a model key, so
         // the managed model section is still put in.
         EXPECT_EQ(c["inference"]["mode"], "hybrid");
         EXPECT_EQ(c["model"]["provider"], "openai_compat");
       }},
      {"empty timezone is filled", "timezone: ''\n", false,
       [](const ordered_json& c) { EXPECT_EQ(c["timezone"], cfgns::system_timezone().value_or("Europe/London")); }},
      {"explicit timezone kept", "timezone: America/New_York\n", false,
       [](const ordered_json& c) { EXPECT_EQ(c["timezone"], "America/New_York"); }},
      {"lists replace whole", "quiet_hours: ['23:00', '07:00']\n", false,
       [](const ordered_json& c) { EXPECT_EQ(c["quiet_hours"], ordered_json({"23:00", "07:00"})); }},
      {"mappings merge", "calendars:\n  include: [Work]\n  extra_key: 5\n", false,
       [](const ordered_json& c) {
         // The list is replaced whole, while custody_calendar, which the file does not mention,
         // still comes from the defaults.
         EXPECT_EQ(c["calendars"]["include"], ordered_json({"Work"}));
         EXPECT_EQ(c["calendars"]["custody_calendar"], "Custody");
         EXPECT_EQ(c["calendars"]["extra_key"], 5);
       }},
      {"unknown top-level key survives", "my_section:\n  a: 1\n", false,
       [](const ordered_json& c) { EXPECT_EQ(c["my_section"]["a"], 1); }},
      {"YAML 1.1 scalars", "brief:\n  deliver_at: '06:45'\nvoice:\n  enabled: on\nother:\n  mode: '0700'\n  plain_mode: 0700\n  t: 22:30\n", false,
       [](const ordered_json& c) {
         // Quoting decides the type: '06:45' and '0700' stay strings, while a bare on becomes
         // true.
         EXPECT_EQ(c["brief"]["deliver_at"], "06:45");
         EXPECT_EQ(c["voice"]["enabled"], true);
         EXPECT_EQ(c["other"]["mode"], "0700");
         // A leading zero means octal: 0700 is 7 * 64 = 448.
         EXPECT_EQ(c["other"]["plain_mode"], 448);
         // A bare 22:30 is read in base sixty: 22 * 60 + 30 = 1350. This is why times in the file
         // need quotes.
         EXPECT_EQ(c["other"]["t"], 1350);
       }},
      {"empty document is an empty mapping", "", false,
       [](const ordered_json& c) { EXPECT_EQ(c["persona"], "kavio"); }},
      {"configured spool kept", "messages:\n  spool_dir: /srv/spool\n", false,
       [](const ordered_json& c) { EXPECT_EQ(c["messages"]["spool_dir"], "/srv/spool"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(file(), tc.yaml);
    // Set for every row, so that a packaged row does not carry over into the one after it.
    cfgns::set_packaged_run_for_testing(tc.packaged);
    tc.check(cfgns::load_config());
  }
}

TEST_F(ConfigTest, ProfileOutsideLegacyHomeGetsItsOwnSpool) {
  kavio::util::testing::TempDir app;
  home.env().set("QUENDO_CONFIG", (app / "config.yaml").string());
  home.env().set("QUENDO_DB", (app / "quendo.db").string());
  ordered_json cfg = cfgns::load_config();
  // The spool path comes back with links resolved, and a temporary folder can itself lie behind a
  // link, so the expected path is resolved as well.
  EXPECT_EQ(cfg["messages"]["spool_dir"], kavio::util::resolve_path(app.path()).string() + "/spool");
}

TEST_F(ConfigTest, QuendoConfigNamingMissingFileIsUsed) {
  kavio::util::testing::TempDir other;
  // The folder sub does not exist yet. Choosing the path and loading both accept that and give the
  // defaults; persist_override then creates the folder along with the file.
  const std::string path = (other / "sub/config.yaml").string();
  home.env().set("QUENDO_CONFIG", path);
  EXPECT_EQ(cfgns::config_path(), path);
  EXPECT_EQ(cfgns::load_config()["persona"], "kavio");
  EXPECT_EQ(cfgns::persist_override({{"persona", "p"}}), path);
  EXPECT_EQ(cfgns::load_config()["persona"], "p");
}

TEST_F(ConfigTest, ConfigPathRungs) {
  EXPECT_EQ(cfgns::config_path(), home.str() + "/.quendo/config.yaml");
  // The ~ is expanded by config_path itself, for an argument as well as for the value of
  // QUENDO_CONFIG below.
  EXPECT_EQ(cfgns::config_path("~/x.yaml"), home.str() + "/x.yaml");
  home.env().set("QUENDO_CONFIG", "~/env.yaml");
  EXPECT_EQ(cfgns::config_path(), home.str() + "/env.yaml");
  // An empty argument counts as none, so the choice passes on to the environment.
  EXPECT_EQ(cfgns::config_path(""), home.str() + "/env.yaml");
  EXPECT_EQ(cfgns::app_data_dir(), home.str() + "/Library/Application Support/" + cfgns::APP_BUNDLE_ID);
}

TEST_F(ConfigTest, MergeRules) {
  ordered_json base = {{"a", {{"x", 1}, {"y", {1, 2}}}}, {"b", 2}};
  // Covers each rule at once: a.x is kept, the list a.y goes from [1, 2] to [3] without joining,
  // a.z is added, the number b gives way to a mapping, and c lands last although it stands first
  // here.
  ordered_json over = {{"c", 3}, {"a", {{"y", {3}}, {"z", true}}}, {"b", {{"m", 1}}}};
  ordered_json merged = cfgns::deep_merge(base, over);
  // ordered_json equality is order-sensitive: base's keys first, new ones after.
  EXPECT_EQ(merged, (ordered_json{{"a", {{"x", 1}, {"y", {3}}, {"z", true}}}, {"b", {{"m", 1}}}, {"c", 3}}));
  EXPECT_EQ(base["a"]["y"], ordered_json({1, 2})) << "inputs unchanged";
}

TEST_F(ConfigTest, SystemTimezoneFromLink) {
  kavio::util::testing::TempDir d;
  // Only the link's text is read, so the targets need not exist on this machine. The last three
  // rows fail for different reasons: no zoneinfo/ part, nothing after it, and a name that is no
  // known zone.
  struct Case { const char* target; std::optional<std::string> want; };
  const std::vector<Case> cases = {
      {"/var/db/timezone/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {"/etc/somewhere/Europe/Berlin", std::nullopt},
      {"/usr/share/zoneinfo/", std::nullopt},
      {"/usr/share/zoneinfo/Mars/Olympus", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    fs::path link = d / ("lt" + std::to_string(i++));
    fs::create_symlink(c.target, link);
    EXPECT_EQ(cfgns::system_timezone_from(link.string()), c.want);
  }
  // A link that does not exist gives no zone rather than an error.
  EXPECT_EQ(cfgns::system_timezone_from((d / "none").string()), std::nullopt);
}

// A process parses the file's text once: loads that find the same text take
// that parse (each still its own mapping), and any edit, even a quick one of
// the same length in place, is read by the next load.
TEST_F(ConfigTest, EachTextIsParsedOncePerProcessAndAnEditIsSeenAtOnce) {
  write(file(), "timezone: Europe/Paris\nbrief:\n  deliver_at: '07:15'\n");
  // The counter covers the whole process, including earlier tests, so only differences from this
  // value mean anything.
  const auto parses = cfgns::config_parses();
  auto first = cfgns::load_config();
  EXPECT_EQ(first["brief"]["deliver_at"], "07:15");
  // Changes the returned mapping on purpose: if loads shared the stored parse, this text would
  // show up in the loop below.
  first["brief"]["deliver_at"] = "changed by the caller";
  for (int i = 0; i < 5; ++i) {
    const auto again = cfgns::load_config();
    EXPECT_EQ(again["brief"]["deliver_at"], "07:15") << "each load is the caller's own copy";
    EXPECT_EQ(again["timezone"], "Europe/Paris");
  }
  // Six loads of one text, one parse.
  EXPECT_EQ(cfgns::config_parses() - parses, 1u);
  // Rewritten in place within the same instant: same length, same inode.
  write(file(), "timezone: Europe/Paris\nbrief:\n  deliver_at: '08:45'\n");
  EXPECT_EQ(cfgns::load_config()["brief"]["deliver_at"], "08:45");
  EXPECT_EQ(cfgns::config_parses() - parses, 2u);
  // Another file is its own text; gone, the defaults again.
  const fs::path other = home / "other.yaml";
  write(other, "timezone: Asia/Tokyo\n");
  // Only the last parse is kept, so going to this file and back parses both again. The values are
  // checked here, not the count.
  EXPECT_EQ(cfgns::load_config(other.string())["timezone"], "Asia/Tokyo");
  EXPECT_EQ(cfgns::load_config()["timezone"], "Europe/Paris");
  fs::remove(file());
  // Compares a section that load_config does not fill in; timezone, model and messages may differ
  // from DEFAULTS after a load.
  EXPECT_EQ(cfgns::load_config()["brief"], cfgns::DEFAULTS()["brief"]);
  // A file that stops parsing fails every load, not only the first.
  write(file(), "a: [unclosed\n");
  EXPECT_THROW(cfgns::load_config(), cfgns::ConfigError);
  EXPECT_THROW(cfgns::load_config(), cfgns::ConfigError);
}

TEST_F(ConfigTest, PersistWritesOnlyFileAndOverride) {
  write(file(), "calendars:\n  include: [Home]\n  my_extra: keep\nforeign: {a: 1}\n");
  // One override that replaces a list inside an existing section and adds a section the file
  // lacks.
  cfgns::persist_override({{"calendars", {{"include", {"Work"}}}}, {"brief", {{"deliver_at", "07:15"}}}});
  const std::string text = slurp(file());
  // Order counts in this comparison: the file's own keys keep their places and brief, which is
  // new, comes last.
  EXPECT_EQ(kavio::util::yaml_load(text),
            (ordered_json{{"calendars", {{"include", {"Work"}}, {"my_extra", "keep"}}},
                          {"foreign", {{"a", 1}}},
                          {"brief", {{"deliver_at", "07:15"}}}}))
      << text;
  EXPECT_EQ(text.find("persona"), std::string::npos) << "defaults never enter the file";
  // The writer sets mode 0600 on the new file, whatever mode write had created the old one with.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(cfgns::load_config()["brief"]["deliver_at"], "07:15");
}

TEST_F(ConfigTest, PersistRoundTripsTrickyScalars) {
  // Strings that look like other types must be quoted when written. Bare, on and yes would come
  // back as true and 0700 as 448, whereas the number 1350 has to return as a number.
  ordered_json over = {{"brief", {{"deliver_at", "06:45"}}},
                       {"x", {{"on", "on"}, {"octal", "0700"}, {"sexa", 1350}, {"yes", "yes"}, {"f", 0.5}, {"n", nullptr}}}};
  cfgns::persist_override(over);
  ordered_json back = kavio::util::yaml_load(slurp(file()));
  EXPECT_EQ(back, over);
}

TEST_F(ConfigTest, RuntimeSectionNeverReachesTheFile) {
  // Both keys arrive in one override, so this shows that the section is dropped after the merge
  // and that its neighbour is still written.
  cfgns::persist_override({{"_runtime", {{"embedded_jobs", true}}}, {"persona", "r"}});
  EXPECT_EQ(kavio::util::yaml_load(slurp(file())), (ordered_json{{"persona", "r"}}));
}

TEST_F(ConfigTest, PersistReplacesNonMappingFile) {
  // A load would refuse this list. The writer treats it as an empty mapping instead, so only the
  // override is left.
  write(file(), "- a\n- b\n");
  cfgns::persist_override({{"persona", "z"}});
  EXPECT_EQ(kavio::util::yaml_load(slurp(file())), (ordered_json{{"persona", "z"}}));
}

TEST_F(ConfigTest, BadFilesFailNamingTheFileOnly) {
  struct Case { const char* name; std::string text; };
  // Each further letter is a list of nine references to the one before: a holds 9 strings, b
  // stands for 81, and j, the tenth, for 9 to the power of 10, about 3.5 billion. The text stays
  // tiny, so the reader's limits have to stop it.
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1)), ref = "*" + prev;
    bomb += std::string(1, c) + ": &" + c + " [" + ref;
    // Eight more references after the first, nine in all.
    for (int i = 0; i < 8; ++i) bomb += "," + ref;
    bomb += "]\n";
  }
  // The texts carry secret_value or lol as markers, so that a message quoting the file's contents
  // is caught below.
  const std::vector<Case> cases = {
      {"syntax error", "secret_value: [unclosed\n  more: {\n"},
      {"top-level list", "- secret_value\n- b\n"},
      {"top-level scalar", "secret_value\n"},
      {"alias bomb", bomb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file(), c.text);
    try {
      cfgns::load_config();
      ADD_FAILURE() << "expected ConfigError";
    } catch (const cfgns::ConfigError& e) {
      // The message must name the path, hold neither marker and fit on one line.
      const std::string msg = e.what();
      EXPECT_NE(msg.find(file().string()), std::string::npos) << msg;
      EXPECT_EQ(msg.find("secret_value"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("lol"), std::string::npos) << msg;
      EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    }
    EXPECT_EQ(slurp(file()), c.text) << "file untouched";
  }
  // A writer refuses to replace a file it cannot read as YAML.
  write(file(), "a: [unclosed\n");
  // The writer forgives a top level that is not a mapping, but not broken syntax: replacing such a
  // file would throw away keys it could not read.
  EXPECT_THROW(cfgns::persist_override({{"persona", "x"}}), cfgns::ConfigError);
  EXPECT_EQ(slurp(file()), "a: [unclosed\n");
}

TEST_F(ConfigTest, RelativeSessionPathIsRefused) {
  // This is valid YAML with a mapping at the top, so the refusal arrives as a ValueError and not
  // as a ConfigError. Code that catches only ConfigError does not catch it.
  write(file(), "messages:\n  whatsapp:\n    session_db: wa/session.db\n");
  try {
    cfgns::load_config();
    ADD_FAILURE() << "expected failure";
  } catch (const kavio::util::ValueError& e) {
    EXPECT_STREQ(e.what(), "WhatsApp session path must be absolute");
  }
}

TEST_F(ConfigTest, BundledEndpointAppliesInMemoryOnly) {
  home.env().set("KAVIO_BUNDLED_MODEL_URL", "http://127.0.0.1:5555");
  home.env().set("KAVIO_BUNDLED_MODEL_NAME", "kavio-private:small");
  home.env().set("KAVIO_BUNDLED_MODEL_SOURCE", "qwen3.5:2b-q4_K_M");
  // The model entry has the name given in KAVIO_BUNDLED_MODEL_SOURCE and no address of its own, so
  // it receives the bundled one. The caretaker entry brings its own base_url and keeps it.
  write(file(), "model:\n  provider: ollama\n  name: qwen3.5:2b-q4_K_M\ncaretaker:\n  base_url: http://127.0.0.1:1\n");
  ordered_json cfg = cfgns::load_config();
  EXPECT_EQ(cfg["local_model"]["name"], "kavio-private:small");
  EXPECT_EQ(cfg["local_model"]["base_url"], "http://127.0.0.1:5555");
  EXPECT_EQ(cfg["model"]["base_url"], "http://127.0.0.1:5555");
  EXPECT_EQ(cfg["caretaker"]["base_url"], "http://127.0.0.1:1") << "the owner's own engine is kept";
  EXPECT_EQ(slurp(file()).find("5555"), std::string::npos);

  // The file is unchanged, so this load reuses the stored parse. That base_url is absent also
  // shows that the address applied above never reached that parse.
  home.env().set("KAVIO_BUNDLED_MODEL_URL", "http://10.0.0.1:5555");
  EXPECT_FALSE(cfgns::load_config()["local_model"].contains("base_url")) << "only loopback engines";
}

// Each child persists its own key many times; every key must survive.
TEST_F(ConfigTest, ConcurrentWritersLoseNothing) {
  cfgns::persist_override({{"persona", "start"}});
  // Six processes with twenty rounds each make 120 read-change-write cycles on one file, each
  // writer touching only its own key.
  constexpr int kWriters = 6, kRounds = 20;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit: returning would run the rest of the test and the
    // fixture's cleanup of the shared home folder in a second process. A thrown error becomes exit
    // code 1, which the parent checks.
    if (pid == 0) {
      int code = 0;
      try {
        for (int r = 0; r < kRounds; ++r)
          cfgns::persist_override({{"writers", {{"w" + std::to_string(w), r}}}});
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ordered_json cfg = cfgns::load_config();
  EXPECT_EQ(cfg["persona"], "start");
  // The last round writes 19. A lower number or a missing key would mean that one writer had
  // overwritten another's change with an older reading.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(cfg["writers"]["w" + std::to_string(w)], kRounds - 1) << w;
}

// Set only in a forked child, so the parent's own writes are never interrupted. Null kills at no
// step.
const char* g_kill_at = nullptr;
void kill_at(const char* step) {
  // SIGKILL cannot be caught, so no destructor or handler gets to tidy up, and what is on disk is
  // what a sudden death leaves.
  if (g_kill_at && std::strcmp(step, g_kill_at) == 0) ::raise(SIGKILL);
}

// A writer killed at each step of its write, from taking the lock to the
// rename, leaves the old file or the new one, and the next writer clears its
// debris.
TEST_F(ConfigTest, KilledWriterLeavesOldOrNewFile) {
  // 2000 values of 40 characters make more than 80,000 bytes, so a half-written file would show up
  // as a failed parse or as missing keys.
  ordered_json big = ordered_json::object();
  for (int i = 0; i < 2000; ++i) big["k" + std::to_string(i)] = std::string(40, 'v');
  cfgns::persist_override({{"big", big}, {"round", -1}});

  struct Case {
    const char* kill_at;   // none: the writer finishes
    // Whether the new round number is in the file afterwards. The rename is the moment of
    // commitment: death before it keeps the old number, death after it the new one.
    bool new_file;
  };
  // The last writer dies with its temporary written, for the check below.
  const Case cases[] = {{nullptr, true}, {"locked", false}, {"created", false}, {"renamed", true}, {"written", false}};
  // The round number that the file should hold now; -1 matches the value written just above.
  int committed = -1, round = 0;
  // The second pass starts with the debris of the first. Traced through: rounds 0 to 4 leave 0, 0,
  // 0, 3, 3 in the file, and rounds 5 to 9 leave 5, 5, 5, 8, 8.
  for (int pass = 0; pass < 2; ++pass)
    for (const Case& c : cases) {
      const std::string what = std::string("round ") + std::to_string(round) + ", killed at " + (c.kill_at ? c.kill_at : "none");
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        g_kill_at = c.kill_at;
        // Installed in the child only; it has kill_at called with the name of each write step.
        const kavio::util::testing::WriteStepProbe probe(kill_at);
        try {
          cfgns::persist_override({{"round", round}});
        } catch (...) {
          ::_exit(3);
        }
        ::_exit(0);
      }
      // The system drops a dead process's lock, so a writer killed while holding it does not block
      // the next round.
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (c.kill_at)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what;
      else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;

      ordered_json cfg;
      ASSERT_NO_THROW(cfg = cfgns::load_config()) << what;
      // The large section must be complete whichever version of the file survived.
      EXPECT_EQ(cfg["big"].size(), 2000u) << what;
      const int seen = cfg["round"].get<int>();
      EXPECT_EQ(seen, c.new_file ? round : committed) << what;
      committed = seen;
      ++round;
    }
  const auto temporaries = [&] {
    std::size_t n = 0;
    for (auto& entry : fs::directory_iterator(file().parent_path()))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
  };
  // Temporaries from earlier kills are gone because each later writer cleared them; only the last
  // one has had no successor yet.
  EXPECT_EQ(temporaries(), 1u) << "the writer killed with its temporary written left it";

  cfgns::persist_override({{"round", round}});
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(file().parent_path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The lock file stays in place after its lock is released, so it is expected here.
  EXPECT_EQ(names, (std::vector<std::string>{"config.yaml", "config.yaml.lock"})) << "the next writer clears temporaries";
}

TEST_F(ConfigTest, LinkedFileIsWrittenThroughTheLink) {
  kavio::util::testing::TempDir elsewhere;
  write(elsewhere / "real/config.yaml", "persona: old\nforeign: 1\n");
  fs::create_directories(file().parent_path());
  // The same target as an absolute and as a relative link. The relative one only works if it is
  // resolved from the link's folder and not from the current directory.
  const std::vector<fs::path> targets = {elsewhere / "real/config.yaml", fs::relative(elsewhere / "real/config.yaml", file().parent_path())};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    // Removes the link and not its target, so the key foreign lasts through both rounds.
    fs::remove(file());
    fs::create_symlink(target, file());
    // A killed writer's temporary beside the target, and a look-alike that is not one.
    write(elsewhere / "real/.config.yaml.tmp-0123456789abcdef01234567", "torn");
    write(elsewhere / "real/.config.yaml.tmp-notes", "keep");
    cfgns::persist_override({{"persona", target.is_absolute() ? "abs" : "rel"}});
    EXPECT_TRUE(fs::is_symlink(file())) << "the link survives";
    EXPECT_EQ(fs::read_symlink(file()), target);
    EXPECT_EQ(cfgns::load_config()["persona"], target.is_absolute() ? "abs" : "rel");
    EXPECT_EQ(kavio::util::yaml_load(slurp(elsewhere / "real/config.yaml"))["foreign"], 1);
    EXPECT_FALSE(fs::exists(elsewhere / "real/.config.yaml.tmp-0123456789abcdef01234567"));
    EXPECT_TRUE(fs::exists(elsewhere / "real/.config.yaml.tmp-notes"));
    EXPECT_TRUE(fs::exists(elsewhere / "real/config.yaml.lock")) << "writers lock beside the target";
    // The link's folder must hold the link alone: a lock or temporary here would mean that the
    // writer had worked beside the link instead of beside the target.
    for (auto& e : fs::directory_iterator(file().parent_path())) EXPECT_EQ(e.path().filename(), "config.yaml");
  }
}

TEST_F(ConfigTest, OwnerTimezoneReadsTheConfiguredProfile) {
  write(file(), "timezone: Asia/Tokyo\n");
  EXPECT_EQ(cfgns::owner_timezone(), "Asia/Tokyo");
  kavio::util::testing::TempDir app;
  write(app / "config.yaml", "timezone: America/Chicago\n");
  // The path is chosen afresh on every call, so a change of QUENDO_CONFIG takes effect at once,
  // although a file still exists at the default path.
  home.env().set("QUENDO_CONFIG", (app / "config.yaml").string());
  EXPECT_EQ(cfgns::owner_timezone(), "America/Chicago");
}

}  // namespace
