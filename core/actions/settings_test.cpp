/*
 * Checks the settings readers with tables that pair one JSON value for one key with the value the
 * struct should then hold. A typical test builds a section holding just that key, calls the public
 * reader, and fetches the field by key name through a small lookup, so one loop covers fields of
 * different types. ABSENT marks rows where the key is left out. Further checks read the built-in
 * configuration and sections of the wrong kind. Every row gets a fresh configuration, so rows do
 * not affect one another and may be added in any order.
 */
#include "actions/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/files.hpp"

using kavio::actions::CaldavWriteSettings;
using kavio::actions::CodeChangeSettings;
using kavio::actions::read_caldav_write_settings;
using kavio::actions::read_proposal_settings;
using kavio::actions::read_smtp_settings;
using kavio::actions::read_unsubscribe_settings;
using kavio::actions::SmtpSettings;
using kavio::actions::read_code_change_settings;
using nlohmann::ordered_json;

namespace {

// The field a key of actions.code_change fills, as JSON.
ordered_json field(const CodeChangeSettings& s, const std::string& key) {
  // Returning JSON lets a number, a text and a list go through the same comparison in the table
  // loop. A key added to forms() needs a line here as well.
  if (key == "max_diff_lines") return s.max_diff_lines;
  if (key == "max_diff_bytes") return s.max_diff_bytes;
  if (key == "daily_budget") return s.daily_budget;
  if (key == "cooldown_hours") return s.cooldown_hours;
  if (key == "canary_minutes") return s.canary_minutes;
  if (key == "agent_timeout_seconds") return s.agent_timeout_seconds;
  if (key == "gate_timeout_seconds") return s.gate_timeout_seconds;
  if (key == "address_space_mb") return s.address_space_mb;
  // uid_t and gid_t are platform types; widening them gives the plain number the tables are
  // written with, such as 65534.
  if (key == "sandbox_uid") return static_cast<long long>(s.sandbox_uid);
  if (key == "sandbox_gid") return static_cast<long long>(s.sandbox_gid);
  if (key == "work_dir") return s.work_dir;
  if (key == "repo_root") return s.repo_root;
  if (key == "sandbox") return s.sandbox;
  if (key == "build_dir") return s.build_dir;
  if (key == "install_dir") return s.install_dir;
  if (key == "agent") return s.agent;
  if (key == "install_files") return s.install_files;
  // An unknown key, such as a misspelt one in a table, fails the test by name. The null below only
  // gives the function something to return.
  ADD_FAILURE() << "no field for " << key;
  return nullptr;
}

// One table row, shared by the code change and unsubscribe tests. It tries a single key, so rules
// that span several keys, such as the order of the gates, need a test of their own.
struct Form {
  const char* key;
  ordered_json given;   // discarded: the key is absent
  ordered_json read;    // what the lane took from the key at the point of use
};

// A discarded value is a state of the JSON library distinct from null. That keeps "key not there"
// apart from "key set to null", which is a row in its own right. It must never be stored in a
// configuration, so the loops test is_discarded() before they assign.
const ordered_json ABSENT = ordered_json::value_t::discarded;

// The values the lane's own reads took for each form of every key: a whole
// number only when whole, a bound applied after the default, texts only when
// text (home expanded where a folder is meant), lists only of texts.
std::vector<Form> forms(const std::string& home) {
  // Rows for one key cover the default, a plain value, the bounds and wrong types. For
  // max_diff_bytes the default is 4 << 20 = 4194304; 0 and -5 are whole numbers and rise to the
  // bound of 1, but "9" is no number and gives the default. The 1.0 given for canary_minutes is a
  // float, so 15 is expected although its value is whole. Braces around texts make a JSON list:
  // {"claude"} is a list of one, a bare "claude" is a text and no valid argument list.
  return {
      {"max_diff_lines", ABSENT, 400},          {"max_diff_lines", 400, 400},
      {"max_diff_lines", 0, 0},                 {"max_diff_lines", 2.5, 400},
      {"max_diff_lines", "300", 400},           {"max_diff_lines", true, 400},
      {"max_diff_bytes", ABSENT, 4194304},      {"max_diff_bytes", 1000, 1000},
      {"max_diff_bytes", 0, 1},                 {"max_diff_bytes", -5, 1},
      {"max_diff_bytes", "9", 4194304},
      {"daily_budget", ABSENT, 5},              {"daily_budget", 5, 5},
      {"daily_budget", 0, 0},                   {"daily_budget", 1.5, 5},
      {"daily_budget", "3", 5},
      {"cooldown_hours", ABSENT, 24.0},         {"cooldown_hours", 24, 24.0},
      {"cooldown_hours", 1.5, 1.5},             {"cooldown_hours", true, 24.0},
      {"cooldown_hours", "6", 24.0},
      {"canary_minutes", ABSENT, 15},           {"canary_minutes", 15, 15},
      {"canary_minutes", 45, 45},               {"canary_minutes", 1.0, 15},
      {"agent_timeout_seconds", ABSENT, 3600},  {"agent_timeout_seconds", 3600, 3600},
      {"agent_timeout_seconds", 0, 1},          {"agent_timeout_seconds", -3, 1},
      {"agent_timeout_seconds", "60", 3600},
      {"gate_timeout_seconds", ABSENT, 1800},   {"gate_timeout_seconds", 1800, 1800},
      {"gate_timeout_seconds", 99, 99},         {"gate_timeout_seconds", 0, 1},
      {"gate_timeout_seconds", nullptr, 1800},
      {"address_space_mb", ABSENT, 0},          {"address_space_mb", 16384, 16384},
      {"address_space_mb", -1, 0},              {"address_space_mb", "1", 0},
      {"sandbox_uid", ABSENT, 65534},           {"sandbox_uid", 1000, 1000},
      {"sandbox_uid", "0", 65534},
      {"sandbox_gid", ABSENT, 65534},           {"sandbox_gid", 1000, 1000},
      {"sandbox_gid", 2.0, 65534},
      {"work_dir", ABSENT, home + "/.quendo/selfmod"},
      {"work_dir", "~/.quendo/selfmod", home + "/.quendo/selfmod"},
      {"work_dir", "", home + "/.quendo/selfmod"},
      {"work_dir", "/srv/lane", "/srv/lane"},   {"work_dir", 5, home + "/.quendo/selfmod"},
      {"repo_root", ABSENT, ""},                {"repo_root", "", ""},
      {"repo_root", "~/src", home + "/src"},    {"repo_root", 3, ""},
      {"sandbox", ABSENT, ""},                  {"sandbox", "bwrap", "bwrap"},
      {"sandbox", "firejail", "firejail"},      {"sandbox", 1, ""},
      {"build_dir", ABSENT, "build"},           {"build_dir", "build", "build"},
      {"build_dir", "", "build"},               {"build_dir", "out/rel", "out/rel"},
      {"build_dir", 7, "build"},
      {"install_dir", ABSENT, ""},              {"install_dir", "", ""},
      {"install_dir", "~/bin", home + "/bin"},  {"install_dir", false, ""},
      {"agent", ABSENT, ordered_json::array()}, {"agent", {"claude"}, {"claude"}},
      {"agent", {"a", "b"}, {"a", "b"}},        {"agent", {"a", 1}, ordered_json::array()},
      {"agent", "claude", ordered_json::array()},
      {"install_files", ABSENT, ordered_json::array()},
      {"install_files", {"core/kavio-core"}, {"core/kavio-core"}},
      {"install_files", {"x", nullptr}, ordered_json::array()},
      {"install_files", ordered_json::object(), ordered_json::array()},
  };
}

TEST(CodeChangeSettings, EveryFormOfEveryKeyReadsAsTheLaneReadItWhereItWasUsed) {
  // Taken from the same function the reader uses, so the expected folders fit whichever home
  // directory the tests run under.
  const std::string home = kavio::util::expand_user("~");
  for (const auto& f : forms(home)) {
    // The section exists but is empty, so a row with ABSENT tests a missing key and not a missing
    // section, which has its own test below.
    ordered_json cfg{{"actions", {{"code_change", ordered_json::object()}}}};
    if (!f.given.is_discarded()) cfg["actions"]["code_change"][f.key] = f.given;
    const auto s = read_code_change_settings(cfg);
    // A discarded value has no JSON text of its own, so the message says "nothing" for it.
    EXPECT_EQ(field(s, f.key), f.read) << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
}

TEST(CodeChangeSettings, ASectionThatIsNoMappingReadsAsEveryDefault) {
  const auto defaults = read_code_change_settings(ordered_json::object());
  EXPECT_EQ(defaults.max_diff_lines, 400);
  // Defaults do not include any gate command. An empty configuration therefore reads with usable
  // numbers and folders, yet already carries the refusal for the first gate.
  EXPECT_EQ(defaults.gate_error, std::optional<std::string>("gate_misconfigured: build"));
  // Each configuration breaks at a different level: the root is null, `actions` is a text, and
  // code_change is the list [1, 2]. All three have to end in the same empty section.
  for (const ordered_json& cfg : {ordered_json(nullptr), ordered_json{{"actions", "on"}},
                                  ordered_json{{"actions", {{"code_change", {1, 2}}}}}}) {
    const auto s = read_code_change_settings(cfg);
    for (const char* key : {"max_diff_lines", "daily_budget", "work_dir", "agent", "build_dir", "sandbox_uid"})
      EXPECT_EQ(field(s, key), field(defaults, key)) << cfg.dump() << " " << key;
    EXPECT_EQ(s.gate_error, defaults.gate_error);
  }
}

// The gates are checked in the order a run meets them, and the first that is
// not a usable command is the refusal the run raises.
TEST(CodeChangeSettings, TheFirstUnusableGateNamesTheRefusal) {
  // `built` is the build_cmd expected after the read, including what remains when a gate fails; an
  // empty `error` means that all three gates were accepted.
  struct Case {
    ordered_json build, test, lint;
    std::optional<std::string> error;
    std::vector<std::vector<std::string>> built;
  };
  const ordered_json ok = {"make"};
  // In the rows with a bad second build step, "a" was already accepted, and the empty `built`
  // shows that it is dropped again. The row with both {"ctest", 2} and no lint has two faults and
  // expects only tests to be named; its build is kept because that gate was read first. When
  // adding rows, note that the JSON library turns a braced list whose items are all pairs starting
  // with a text into an object: {{"a", "b"}, {"c", "d"}} would not be a list of two commands.
  const std::vector<Case> cases = {
      {{"make", "-j2"}, ok, ok, std::nullopt, {{"make", "-j2"}}},
      {{{"a"}, {"b", "c"}}, ok, ok, std::nullopt, {{"a"}, {"b", "c"}}},
      {{{"a"}, ordered_json::array()}, ok, ok, "gate_misconfigured: build", {}},
      {{{"a"}, {" \t"}}, ok, ok, "gate_misconfigured: build", {}},
      {{" "}, ok, ok, "gate_misconfigured: build", {}},
      {"make", ok, ok, "gate_misconfigured: build", {}},
      {ordered_json::array(), ok, ok, "gate_misconfigured: build", {}},
      {ABSENT, ok, ok, "gate_misconfigured: build", {}},
      {ok, ABSENT, ok, "gate_misconfigured: tests", {{"make"}}},
      {ok, {"ctest", 2}, ABSENT, "gate_misconfigured: tests", {{"make"}}},
      {ok, ok, ABSENT, "gate_misconfigured: lint", {{"make"}}},
      {ok, ok, {""}, "gate_misconfigured: lint", {{"make"}}},
  };
  for (const auto& c : cases) {
    // Built as an explicit object so that a row leaving out keys still gives a mapping, and the
    // missing gate is the only fault.
    ordered_json sec = ordered_json::object();
    if (!c.build.is_discarded()) sec["build_cmd"] = c.build;
    if (!c.test.is_discarded()) sec["test_cmd"] = c.test;
    if (!c.lint.is_discarded()) sec["lint_cmd"] = c.lint;
    const auto s = read_code_change_settings({{"actions", {{"code_change", sec}}}});
    EXPECT_EQ(s.gate_error, c.error) << sec.dump();
    EXPECT_EQ(s.build_cmd, c.built) << sec.dump();
    // After a failure the remaining commands may be unread, so they are compared only in accepted
    // rows. Those rows all use `ok` for tests and lint, which is why "make" can be written out
    // here.
    if (!c.error) {
      EXPECT_EQ(s.test_cmd, std::vector<std::string>{"make"});
      EXPECT_EQ(s.lint_cmd, std::vector<std::string>{"make"});
    }
  }
}

// config.yaml's documented section, as the built-in defaults hold it.
TEST(CodeChangeSettings, TheShippedDefaultsReadWhole) {
  // These values come from the built-in configuration and may differ from the struct's fallbacks:
  // address_space_mb is 16384 here but 0 when the key is missing, and sandbox is "bwrap" rather
  // than empty. A change to either side does not show up in the other's test.
  const auto s = read_code_change_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(s.max_diff_lines, 400);
  EXPECT_EQ(s.daily_budget, 5);
  EXPECT_EQ(s.cooldown_hours, 24.0);
  EXPECT_EQ(s.canary_minutes, 15);
  EXPECT_EQ(s.agent_timeout_seconds, 3600);
  EXPECT_EQ(s.gate_timeout_seconds, 1800);
  EXPECT_EQ(s.address_space_mb, 16384);
  EXPECT_EQ(s.work_dir, kavio::util::expand_user("~/.quendo/selfmod"));
  EXPECT_EQ(s.sandbox, "bwrap");
  EXPECT_EQ(s.agent, std::vector<std::string>{"claude"});
  EXPECT_EQ(s.gate_error, std::nullopt);
  // ASSERT stops the test when the size is wrong; with EXPECT it would go on and index
  // build_cmd[1] past the end.
  ASSERT_EQ(s.build_cmd.size(), 2u);
  EXPECT_EQ(s.build_cmd[1], (std::vector<std::string>{"cmake", "--build", "build", "-j2"}));
  EXPECT_EQ(s.test_cmd, (std::vector<std::string>{"ctest", "--test-dir", "build", "-j2", "--timeout", "600"}));
  EXPECT_EQ(s.lint_cmd, (std::vector<std::string>{"scripts/check-layers", "."}));
  EXPECT_EQ(s.install_files.size(), 5u);
}

// The calendar actions' CalDAV account: each key of calendars as the
// executor read it (text trimmed, another kind as its JSON text, null or
// absent blank) and the zone as every reader of timezone takes it.
TEST(CaldavWriteSettings, EveryFormOfEveryKeyReadsAsTheExecutorReadIt) {
  const auto field = [](const CaldavWriteSettings& s, const std::string& key) {
    if (key == "caldav_url") return s.url;
    if (key == "username") return s.username;
    if (key == "app_password_env") return s.password_env;
    if (key == "ca_file") return s.ca_file;
    ADD_FAILURE() << key;
    return std::string();
  };
  // No key is named, since the four texts follow one rule and each form is tried on each of them.
  struct TextForm {
    ordered_json given;
    std::string read;
  };
  // Values of another kind are kept as their JSON text, so 5 reads as "5" and the list {"a"} as
  // ["a"] with its quotes. Null is the exception and reads as blank, not as "null".
  const std::vector<TextForm> forms = {
      {ABSENT, ""},       {nullptr, ""},          {"", ""},           {"  QUENDO_CALDAV_PW\n", "QUENDO_CALDAV_PW"},
      {" https://dav.example/ \t", "https://dav.example/"}, {5, "5"}, {true, "true"}, {{"a"}, "[\"a\"]"},
  };
  for (const char* key : {"caldav_url", "username", "app_password_env", "ca_file"}) {
    for (const auto& f : forms) {
      ordered_json cfg{{"calendars", ordered_json::object()}};
      if (!f.given.is_discarded()) cfg["calendars"][key] = f.given;
      EXPECT_EQ(field(read_caldav_write_settings(cfg), key), f.read) << key << " " << f.given.dump();
    }
    // Here the whole section is a text, so the reader falls back to an empty mapping and every key
    // reads as blank.
    EXPECT_EQ(field(read_caldav_write_settings({{"calendars", "dav"}}), key), "") << key;
  }
  EXPECT_EQ(read_caldav_write_settings(kavio::config::DEFAULTS()).password_env, "QUENDO_CALDAV_PW");
  // The zone sits at the top level, so these configurations have no calendars section at all.
  // Blank, numeric and null zones all end as UTC, the same as a missing one.
  for (const auto& [given, zone] : std::vector<std::pair<ordered_json, std::string>>{
           {ABSENT, "UTC"}, {"Europe/Berlin", "Europe/Berlin"}, {"", "UTC"}, {5, "UTC"}, {nullptr, "UTC"}}) {
    ordered_json cfg = ordered_json::object();
    if (!given.is_discarded()) cfg["timezone"] = given;
    EXPECT_EQ(read_caldav_write_settings(cfg).zone, zone) << given.dump();
  }
}

// Mail's sender: each key of actions.smtp and messages.imap as the sender
// and the availability check read it.
TEST(SmtpSettings, EveryFormOfEveryKeyReadsAsTheSenderReadIt) {
  // The section is part of the lookup because host, username and keychain_password exist in both.
  // The return type is spelled out since the branches return texts, a number and booleans, from
  // which a lambda could not deduce one type.
  const auto field = [](const SmtpSettings& s, const std::string& section, const std::string& key) -> ordered_json {
    if (section == "smtp") {
      if (key == "host") return s.host;
      if (key == "port") return s.port;
      if (key == "username") return s.username;
      if (key == "password_env") return s.password_env;
      if (key == "keychain_password") return s.keychain_password;
      if (key == "from_addr") return s.from_addr;
      if (key == "ca_file") return s.ca_file;
    } else {
      if (key == "auth") return s.imap_auth;
      if (key == "host") return s.imap_host;
      if (key == "username") return s.imap_username;
      if (key == "keychain_password") return s.imap_keychain_password;
    }
    ADD_FAILURE() << section << "." << key;
    return nullptr;
  };
  struct Case {
    const char* section;
    const char* key;
    ordered_json given;
    ordered_json read;
  };
  // The port rows sit on both sides of each limit: 1 and 65535 are taken, 0 and 65536 give 465. As
  // text, " 2525\n" is trimmed and read, "25a" fails the digit check and "099999" the length
  // check. 587.0 is a float, neither whole number nor text, so it also gives 465. password_env has
  // its own rows because blank means the default name there, which the shared text table below
  // does not allow for.
  std::vector<Case> cases = {
      {"smtp", "port", ABSENT, 465},   {"smtp", "port", 465, 465},      {"smtp", "port", 587, 587},
      {"smtp", "port", 1, 1},          {"smtp", "port", 65535, 65535},  {"smtp", "port", 0, 465},
      {"smtp", "port", 65536, 465},    {"smtp", "port", " 2525\n", 2525}, {"smtp", "port", "25a", 465},
      {"smtp", "port", "099999", 465}, {"smtp", "port", "00025", 25},   {"smtp", "port", 587.0, 465},
      {"smtp", "port", true, 465},
      {"smtp", "password_env", ABSENT, "QUENDO_SMTP_PW"}, {"smtp", "password_env", "  ", "QUENDO_SMTP_PW"},
      {"smtp", "password_env", nullptr, "QUENDO_SMTP_PW"}, {"smtp", "password_env", " MY_PW ", "MY_PW"},
      {"smtp", "password_env", 7, "7"},
  };
  // Only a true boolean turns the switch on; 1 and "yes" stay off. Both sections get all six
  // forms, which adds twelve rows.
  for (const char* key : {"keychain_password"})
    for (const char* section : {"smtp", "imap"})
      for (const auto& [given, read] : std::vector<std::pair<ordered_json, bool>>{
               {ABSENT, false}, {true, true}, {false, false}, {1, false}, {"yes", false}, {nullptr, false}})
        cases.push_back({section, key, given, read});
  // Trimming touches the ends only, so "a b" keeps its inner blank. The list {"x", 1} comes out as
  // compact JSON, with no blank after the comma.
  const std::vector<std::pair<ordered_json, std::string>> texts = {
      {ABSENT, ""}, {nullptr, ""}, {"", ""}, {" smtp.example.org\r\n", "smtp.example.org"},
      {"a b", "a b"}, {465, "465"}, {false, "false"}, {{"x", 1}, "[\"x\",1]"}};
  for (const char* key : {"host", "username", "from_addr", "ca_file"})
    for (const auto& [given, read] : texts) cases.push_back({"smtp", key, given, read});
  for (const char* key : {"auth", "host", "username"})
    for (const auto& [given, read] : texts) cases.push_back({"imap", key, given, read});
  for (const auto& c : cases) {
    ordered_json cfg{{"actions", {{"smtp", ordered_json::object()}}}, {"messages", {{"imap", ordered_json::object()}}}};
    // The section name is a C string, so one side is made a std::string to compare characters and
    // not pointers. `sec` has to be a reference: a copy would take the value and leave cfg empty.
    ordered_json& sec = c.section == std::string("smtp") ? cfg["actions"]["smtp"] : cfg["messages"]["imap"];
    if (!c.given.is_discarded()) sec[c.key] = c.given;
    EXPECT_EQ(field(read_smtp_settings(cfg), c.section, c.key), c.read)
        << c.section << "." << c.key << " given " << (c.given.is_discarded() ? "nothing" : c.given.dump());
  }
  const auto shipped = read_smtp_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(shipped.port, 465);
  EXPECT_EQ(shipped.password_env, "QUENDO_SMTP_PW");
  EXPECT_EQ(shipped.host, "");
  EXPECT_FALSE(shipped.imap_keychain_password);
  // Two wrong kinds at once: actions.smtp is a text and messages a number. Neither may throw, and
  // each group of fields falls back by itself.
  const auto none = read_smtp_settings({{"actions", {{"smtp", "mail.example.org"}}}, {"messages", 3}});
  EXPECT_EQ(none.host, "");
  EXPECT_EQ(none.port, 465);
  EXPECT_EQ(none.imap_username, "");
}

// The unsubscribe offers: whole numbers only when whole, the switch only
// as a boolean, the time-out any number above 0, the consent list's texts.
TEST(UnsubscribeSettings, EveryFormOfEveryKeyReadsAsTheOffersReadIt) {
  // A std::set converts to a JSON list in sorted order, so an expected auto_senders list must be
  // written sorted and without duplicates, whatever the order of the input.
  const auto field = [](const kavio::actions::UnsubscribeSettings& s, const std::string& key) -> ordered_json {
    if (key == "enabled") return s.enabled;
    if (key == "min_messages") return s.min_messages;
    if (key == "lookback_days") return s.lookback_days;
    if (key == "max_per_run") return s.max_per_run;
    if (key == "grace_minutes") return s.grace_minutes;
    if (key == "http_timeout_seconds") return s.http_timeout_seconds;
    if (key == "auto_senders") return s.auto_senders;
    ADD_FAILURE() << key;
    return nullptr;
  };
  const std::vector<Form> cases = {
      {"enabled", ABSENT, true},            {"enabled", false, false},          {"enabled", 0, true},
      {"enabled", "no", true},              {"min_messages", ABSENT, 8},        {"min_messages", 8, 8},
      {"min_messages", 2, 2},               {"min_messages", "9", 8},           {"min_messages", 9.5, 8},
      {"lookback_days", ABSENT, 30},        {"lookback_days", -1, -1},          {"lookback_days", 7.0, 30},
      {"max_per_run", ABSENT, 3},           {"max_per_run", 0, 0},              {"max_per_run", true, 3},
      {"grace_minutes", ABSENT, 120},       {"grace_minutes", 5, 5},            {"grace_minutes", "5", 120},
      {"http_timeout_seconds", ABSENT, 15.0}, {"http_timeout_seconds", 15, 15.0}, {"http_timeout_seconds", 2.5, 2.5},
      {"http_timeout_seconds", 0, 15.0},    {"http_timeout_seconds", -3, 15.0}, {"http_timeout_seconds", "5", 15.0},
      {"http_timeout_seconds", true, 15.0},
      {"auto_senders", ABSENT, ordered_json::array()},
      {"auto_senders", {" A@B.example ", "", "  ", 3, true, "a@b.example", "c@d.example"}, {"a@b.example", "c@d.example"}},
      {"auto_senders", "news@shop.example", ordered_json::array()},
  };
  for (const auto& c : cases) {
    ordered_json cfg{{"actions", {{"unsubscribe", ordered_json::object()}}}};
    if (!c.given.is_discarded()) cfg["actions"]["unsubscribe"][c.key] = c.given;
    EXPECT_EQ(field(read_unsubscribe_settings(cfg), c.key), c.read)
        << c.key << " given " << (c.given.is_discarded() ? "nothing" : c.given.dump());
  }
  // The built-in section has to agree with the struct's own defaults, so deleting a key from a
  // configuration gives the same result as leaving the shipped value there. Changing a default
  // means changing it in both places.
  const auto shipped = read_unsubscribe_settings(kavio::config::DEFAULTS());
  for (const char* key : {"enabled", "min_messages", "lookback_days", "max_per_run", "grace_minutes",
                          "http_timeout_seconds", "auto_senders"})
    EXPECT_EQ(field(shipped, key), field(read_unsubscribe_settings(ordered_json::object()), key)) << key;
}

// The outbox's grants as each proposal read them: a grant names a registered
// type or its scope once trimmed, the window a whole number of minutes, the
// threshold any number that is not a switch.
TEST(ProposalSettings, EveryFormOfEveryKeyReadsAsTheProposalsReadIt) {
  using Texts = std::vector<std::string>;
  // The expected lists keep the input order. Both "code" and "code.change" are accepted, as an
  // entry may name either a type or its scope, and unknown, non-text and empty entries fall out
  // one by one. The last row's nested braces build an object, {"email.send": true}, which is no
  // list and therefore grants nothing.
  const std::vector<std::pair<ordered_json, Texts>> grants = {
      {ABSENT, {}},
      {ordered_json::array(), {}},
      {{" email.send\t", "code", "code.change", "nonsense", 3, "", "calendar.cancel"},
       {"email.send", "code", "code.change", "calendar.cancel"}},
      {"email.send", {}},
      {{{"email.send", true}}, {}},
  };
  // The two lists follow one rule, so every row runs against both keys.
  for (const char* key : {"grace_scopes", "taint_auto_scopes"})
    for (const auto& [given, read] : grants) {
      ordered_json cfg{{"actions", ordered_json::object()}};
      if (!given.is_discarded()) cfg["actions"][key] = given;
      const auto set = read_proposal_settings(cfg);
      EXPECT_EQ(key == std::string("grace_scopes") ? set.grace_scopes : set.taint_auto_scopes, read)
          << key << " " << given.dump();
    }
  // Zero and -5 pass through unchanged, as the reader sets no lower bound; 2.5, "30" and true are
  // not whole numbers and give 120.
  for (const auto& [given, minutes] : std::vector<std::pair<ordered_json, long long>>{
           {ABSENT, 120}, {120, 120}, {15, 15}, {0, 0}, {-5, -5}, {2.5, 120}, {"30", 120}, {true, 120}}) {
    ordered_json cfg{{"actions", ordered_json::object()}};
    if (!given.is_discarded()) cfg["actions"]["grace_minutes"] = given;
    EXPECT_EQ(read_proposal_settings(cfg).grace_minutes, minutes) << given.dump();
  }
  // The optional keeps a threshold of 0 apart from no threshold: 0 reads as 0.0, while null, true
  // and "0.5" leave it unset. A whole 1 is accepted as 1.0.
  for (const auto& [given, threshold] : std::vector<std::pair<ordered_json, std::optional<double>>>{
           {ABSENT, std::nullopt}, {0.1, 0.1}, {1, 1.0}, {0, 0.0}, {true, std::nullopt}, {"0.5", std::nullopt},
           {nullptr, std::nullopt}}) {
    ordered_json cfg{{"actions", ordered_json::object()}};
    if (!given.is_discarded()) cfg["actions"]["module_auto_threshold"] = given;
    EXPECT_EQ(read_proposal_settings(cfg).module_auto_threshold, threshold) << given.dump();
  }
  const auto shipped = read_proposal_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(shipped.grace_minutes, 120);
  // The shipped configuration sets 0.1, whereas the struct has no fallback: without the key the
  // threshold is unset, as the last check below shows.
  EXPECT_EQ(shipped.module_auto_threshold, std::optional<double>(0.1));
  EXPECT_TRUE(shipped.grace_scopes.empty());
  // The inner braces hold a text and a number, not a pair of pairs, so `actions` becomes the list
  // ["grace_minutes", 5]. The 5 must not be picked up from it, and the window stays at 120.
  const auto none = read_proposal_settings({{"actions", {"grace_minutes", 5}}});
  EXPECT_EQ(none.grace_minutes, 120);
  EXPECT_EQ(none.module_auto_threshold, std::nullopt);
}

}  // namespace
