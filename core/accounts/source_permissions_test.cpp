/*
 * Runs the consent reads and writes against a database and compares the three flags of a row after
 * each write. One test pins what an absent row reads as, one pins what each write form inserts and
 * which columns it leaves alone on an existing row, and one follows a configuration grant until it
 * is dropped or the owner takes the row over. The fixture opens its own database copy for each
 * test, so row counts are exact.
 */
#include "accounts/source_permissions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace kavio::accounts {
namespace {

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-accounts");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
  }
  void TearDown() override {
    // The connection closes before its directory goes, so no open file stands in the way of the
    // delete.
    con.close();
    std::filesystem::remove_all(dir_);
  }
  std::tuple<int, int, int> row(const char* s) {
    // The result is dereferenced unchecked, so ask only for a source that already has a row; use
    // read() to test for absence.
    auto r = con.query_one("SELECT collect, derive, proactive FROM source_permissions WHERE source = ?", {s});
    return {static_cast<int>(r->get_int("collect")), static_cast<int>(r->get_int("derive")),
            static_cast<int>(r->get_int("proactive"))};
  }
  std::filesystem::path dir_;
  store::Db con;
};

TEST_F(Permissions, AbsentRowReadsByTheOneDefaultTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"device", false},   {"browser", false},      {"calendar", false}, {"phone_conversation", false},
      {"imessage", false}, {"mac_calendar", false}, {"mac_contacts", false},
      {"mail", true},      {"whatsapp", true},      {"signal", true},    {"phone", true},
      {"health", true},    {"location", true},      {"corpus", true},    {"mcp_notes", true}};
  for (const auto& [source, expected] : cases)
    for (Flag f : {Flag::Collect, Flag::Derive, Flag::Proactive})
      EXPECT_EQ(permission(con, source, f), expected) << source;
  // A reader with its own rule passes it.
  EXPECT_FALSE(permission(con, "mail", Flag::Collect, false));
}

TEST_F(Permissions, WriteFormsKeepEachOthersChoices) {
  con.exec("INSERT INTO source_permissions VALUES ('calendar', 0, 1, 1)");
  grant_if_undecided(con, "calendar");
  EXPECT_EQ(row("calendar"), std::make_tuple(0, 1, 1));
  EXPECT_FALSE(permission(con, "calendar", Flag::Collect));

  // The existing row has proactive on and keeps it through switch_on, giving (1, 1, 1); the fresh
  // imessage row below gets (1, 1, 0).
  con.exec("INSERT INTO source_permissions VALUES ('browser', 0, 0, 1)");
  switch_on(con, "browser");
  EXPECT_EQ(row("browser"), std::make_tuple(1, 1, 1));
  switch_off(con, "browser");
  EXPECT_EQ(row("browser"), std::make_tuple(0, 1, 1));

  switch_on(con, "imessage");
  EXPECT_EQ(row("imessage"), std::make_tuple(1, 1, 0));
  switch_off(con, "mac_contacts");
  EXPECT_EQ(row("mac_contacts"), std::make_tuple(0, 0, 0));

  set_collect(con, "device", false);
  EXPECT_EQ(row("device"), std::make_tuple(0, 1, 1));
  set_collect(con, "device", true);
  EXPECT_EQ(row("device"), std::make_tuple(1, 1, 1));
  grant_if_undecided(con, "mcp_x");
  EXPECT_EQ(row("mcp_x"), std::make_tuple(1, 1, 1));
  con.commit();
  // Six sources were written, several of them repeatedly: a write to an existing row updates it
  // and adds none.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM source_permissions"), 6);
}

TEST_F(Permissions, AGrantOfTheConfigurationGoesWithItUnlessTheOwnerDecided) {
  grant_from_configuration(con, "calendar");
  EXPECT_EQ(row("calendar"), std::make_tuple(1, 1, 1));
  EXPECT_EQ(grant_source(con, "calendar"), "configuration");
  drop_configuration_grant(con, "calendar");
  EXPECT_FALSE(read(con, "calendar"));
  EXPECT_FALSE(grant_source(con, "calendar"));

  // A row the owner decided is his: neither taken over nor dropped.
  switch_off(con, "calendar");
  grant_from_configuration(con, "calendar");
  EXPECT_EQ(row("calendar"), std::make_tuple(0, 0, 0));
  EXPECT_FALSE(grant_source(con, "calendar"));
  drop_configuration_grant(con, "calendar");
  EXPECT_TRUE(read(con, "calendar"));

  // The owner's switch on a row the configuration made makes it his.
  grant_from_configuration(con, "mail");
  // Even a write that turns collect off clears the grant source, so the drop that follows finds no
  // configuration row to remove.
  set_collect(con, "mail", false);
  EXPECT_FALSE(grant_source(con, "mail"));
  drop_configuration_grant(con, "mail");
  EXPECT_EQ(row("mail"), std::make_tuple(0, 1, 1));
}

}  // namespace
}  // namespace kavio::accounts
