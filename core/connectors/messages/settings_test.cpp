#include "connectors/messages/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/files.hpp"
#include "connectors/messages/imap/reader.hpp"
#include "connectors/whatsapp/settings.hpp"

using kavio::connectors::messages::ImapSettings;
using kavio::connectors::messages::read_imap_settings;
using nlohmann::ordered_json;

namespace {

const ordered_json ABSENT = ordered_json::value_t::discarded;

struct Form {
  const char* section;  // "imap" (messages.imap) or "mail"
  const char* key;
  ordered_json given;   // discarded: the key is absent
  ordered_json read;    // what the readers took from the key at the point of use
};

ordered_json field(const ImapSettings& s, const std::string& key) {
  if (key == "host") return s.host;
  if (key == "username") return s.username;
  if (key == "auth") return s.auth;
  if (key == "app_password_env") return s.app_password_env;
  if (key == "ca_file") return s.ca_file;
  if (key == "keychain_password") return s.keychain_password;
  if (key == "folders") return s.folders;
  if (key == "include_history") return s.include_history;
  if (key == "backfill_days") return s.backfill_days;
  ADD_FAILURE() << "no field for " << key;
  return nullptr;
}

// Every key's forms as the mail readers took them: texts only when text
// (untrimmed), a switch by its boolean alone, the folders' text entries with
// INBOX for none, the backfill's days from any number with the fraction
// dropped.
const std::vector<Form>& forms() {
  static const std::vector<Form> f = {
      {"imap", "host", ABSENT, ""},                   {"imap", "host", "imap.example.org", "imap.example.org"},
      {"imap", "host", " spaced ", " spaced "},       {"imap", "host", 993, ""},
      {"imap", "host", nullptr, ""},
      {"imap", "username", ABSENT, ""},               {"imap", "username", "Owner@Example.org", "Owner@Example.org"},
      {"imap", "username", true, ""},
      {"imap", "auth", ABSENT, ""},                   {"imap", "auth", "google", "google"},
      {"imap", "auth", {"google"}, ""},
      {"imap", "app_password_env", ABSENT, ""},       {"imap", "app_password_env", "QUENDO_IMAP_PW", "QUENDO_IMAP_PW"},
      {"imap", "app_password_env", 1, ""},
      {"imap", "ca_file", ABSENT, ""},                {"imap", "ca_file", "~/ca.pem", "~/ca.pem"},
      {"imap", "ca_file", ordered_json::object(), ""},
      {"imap", "keychain_password", ABSENT, false},   {"imap", "keychain_password", true, true},
      {"imap", "keychain_password", false, false},    {"imap", "keychain_password", "true", false},
      {"imap", "keychain_password", 1, false},
      {"imap", "folders", ABSENT, {"INBOX"}},         {"imap", "folders", {"INBOX"}, {"INBOX"}},
      {"imap", "folders", {"Sent", "INBOX"}, {"Sent", "INBOX"}},
      {"imap", "folders", {"Work", 3, nullptr, "Bad\r\nName"}, {"Work", "Bad\r\nName"}},
      {"imap", "folders", {1, 2}, {"INBOX"}},         {"imap", "folders", ordered_json::array(), {"INBOX"}},
      {"imap", "folders", "INBOX", {"INBOX"}},
      {"imap", "include_history", ABSENT, true},      {"imap", "include_history", false, false},
      {"imap", "include_history", true, true},        {"imap", "include_history", 0, true},
      {"imap", "include_history", "no", true},
      {"mail", "backfill_days", ABSENT, 3},           {"mail", "backfill_days", 3, 3},
      {"mail", "backfill_days", 10, 10},              {"mail", "backfill_days", 0, 0},
      {"mail", "backfill_days", -2, -2},              {"mail", "backfill_days", 2.9, 2},
      {"mail", "backfill_days", "7", 3},              {"mail", "backfill_days", true, 3},
      {"mail", "backfill_days", nullptr, 3},
  };
  return f;
}

TEST(ImapSettings, EveryFormOfEveryKeyReadsAsTheMailReadersReadIt) {
  for (const auto& f : forms()) {
    ordered_json cfg{{"messages", {{"imap", ordered_json::object()}}}, {"mail", ordered_json::object()}};
    ordered_json& sec = std::string(f.section) == "imap" ? cfg["messages"]["imap"] : cfg["mail"];
    if (!f.given.is_discarded()) sec[f.key] = f.given;
    EXPECT_EQ(field(read_imap_settings(cfg), f.key), f.read)
        << f.section << "." << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
}

TEST(ImapSettings, ASectionThatIsNoMappingReadsAsEveryDefault) {
  const ImapSettings defaults;
  const ordered_json full = {{"host", "h"}, {"username", "u"}, {"auth", "google"}, {"keychain_password", true},
                             {"folders", {"Sent"}}, {"include_history", false}};
  for (const ordered_json& cfg :
       {ordered_json(nullptr), ordered_json::array(), ordered_json{{"messages", "on"}},
        ordered_json{{"messages", {{"imap", {1, 2}}}}, {"mail", 5}},
        ordered_json{{"imap", full}, {"backfill_days", 9}},
        ordered_json{{"messages", {{"mail", {{"imap", full}}}}}, {"mail", {{"messages", {{"backfill_days", 9}}}}}}}) {
    const auto s = read_imap_settings(cfg);
    for (const char* key : {"host", "username", "auth", "app_password_env", "ca_file", "keychain_password", "folders",
                            "include_history", "backfill_days"})
      EXPECT_EQ(field(s, key), field(defaults, key)) << cfg.dump() << " " << key;
  }
}

// The folders read: a Google account that keeps its history on and lists
// only INBOX (or nothing usable) reads its whole history instead.
TEST(ImapSettings, TheFoldersReadFollowTheAccountAndItsHistory) {
  namespace imap = kavio::connectors::messages::imap;
  struct Case {
    ordered_json auth, folders, history;
    std::vector<std::string> read;
  };
  const std::vector<std::string> all{imap::GMAIL_ALL}, inbox{"INBOX"};
  const std::vector<Case> cases = {
      {"google", ABSENT, ABSENT, all},          {"google", {"INBOX"}, true, all},
      {"google", {7}, "off", all},              {"google", {"INBOX"}, false, inbox},
      {"google", {"INBOX", "Sent"}, ABSENT, {"INBOX", "Sent"}},
      {ABSENT, ABSENT, ABSENT, inbox},          {"password", {"INBOX"}, true, inbox},
      {true, ABSENT, ABSENT, inbox},
  };
  for (const auto& c : cases) {
    ordered_json sec = ordered_json::object();
    if (!c.auth.is_discarded()) sec["auth"] = c.auth;
    if (!c.folders.is_discarded()) sec["folders"] = c.folders;
    if (!c.history.is_discarded()) sec["include_history"] = c.history;
    EXPECT_EQ(imap::folders(read_imap_settings({{"messages", {{"imap", sec}}}})), c.read) << sec.dump();
  }
}

// config.yaml's documented sections, as the built-in defaults hold them.
TEST(ImapSettings, TheShippedDefaultsReadWhole) {
  const auto s = read_imap_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.username, "");
  EXPECT_EQ(s.app_password_env, "QUENDO_IMAP_PW");
  EXPECT_EQ(s.folders, std::vector<std::string>{"INBOX"});
  EXPECT_FALSE(s.keychain_password);
  EXPECT_EQ(s.auth, "");
  EXPECT_EQ(s.ca_file, "");
  EXPECT_TRUE(s.include_history);
  EXPECT_EQ(s.backfill_days, 3);
}

// messages.spool_dir as the spool read it: a text that is not empty, home
// expanded; anything else the default root.
TEST(SpoolSettings, EveryFormOfTheRootReadsAsTheSpoolReadIt) {
  using kavio::connectors::messages::read_spool_settings;
  const std::string home = kavio::util::expand_user("~");
  const std::string fallback = home + "/.quendo/spool";
  struct Case {
    ordered_json cfg;
    std::string root;
  };
  const std::vector<Case> cases = {
      {ordered_json::object(), fallback},
      {{{"messages", {{"spool_dir", "/srv/spool"}}}}, "/srv/spool"},
      {{{"messages", {{"spool_dir", "~/elsewhere"}}}}, home + "/elsewhere"},
      {{{"messages", {{"spool_dir", " /srv/x "}}}}, " /srv/x "},
      {{{"messages", {{"spool_dir", ""}}}}, fallback},
      {{{"messages", {{"spool_dir", 7}}}}, fallback},
      {{{"messages", {{"spool_dir", nullptr}}}}, fallback},
      {{{"messages", "spool"}}, fallback},
      {{{"spool_dir", "/srv/spool"}}, fallback},
      {ordered_json(nullptr), fallback},
      {kavio::config::DEFAULTS(), fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(read_spool_settings(c.cfg).root.string(), c.root) << c.cfg.dump();
}

// actions.whatsapp_sender as the sender read it where it was used: the
// switch on only when exactly true, the account only when text.
TEST(SenderSettings, EveryFormOfEveryKeyReadsAsTheSenderReadIt) {
  using kavio::connectors::whatsapp::read_sender_settings;
  struct Case {
    ordered_json enabled, account;
    bool on;
    std::string read;
  };
  const std::vector<Case> cases = {
      {ABSENT, ABSENT, false, ""},     {true, "15550001@s.whatsapp.net", true, "15550001@s.whatsapp.net"},
      {false, "a", false, "a"},        {"true", " a ", false, " a "},
      {1, 15550001, false, ""},        {nullptr, nullptr, false, ""},
      {true, {"a"}, true, ""},
  };
  for (const auto& c : cases) {
    ordered_json sec = ordered_json::object();
    if (!c.enabled.is_discarded()) sec["enabled"] = c.enabled;
    if (!c.account.is_discarded()) sec["account_id"] = c.account;
    const auto s = read_sender_settings({{"actions", {{"whatsapp_sender", sec}}}});
    EXPECT_EQ(s.enabled, c.on) << sec.dump();
    EXPECT_EQ(s.account_id, c.read) << sec.dump();
  }
  const ordered_json on = {{"enabled", true}, {"account_id", "a"}};
  for (const ordered_json& cfg : {ordered_json(nullptr), ordered_json{{"actions", "on"}},
                                  ordered_json{{"actions", {{"whatsapp_sender", {true, "a"}}}}},
                                  ordered_json{{"whatsapp_sender", on}}, ordered_json{{"actions", on}}}) {
    const auto s = read_sender_settings(cfg);
    EXPECT_FALSE(s.enabled) << cfg.dump();
    EXPECT_EQ(s.account_id, "") << cfg.dump();
  }
  const auto shipped = read_sender_settings(kavio::config::DEFAULTS());
  EXPECT_FALSE(shipped.enabled);
  EXPECT_EQ(shipped.account_id, "");
}

}  // namespace
