/*
 * Drives the vault and quarantine handlers with string streams against a test database and
 * compares the complete output, down to spaces and quotes. Scripted answers stand in for the
 * owner, one line per prompt, so adding or reordering a prompt shifts every answer after it.
 * Afterwards the tests read the entities and the resolved flags to confirm that what was printed
 * matches what was stored.
 */
#include "privacy/commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "privacy/testing/privacy_test_db.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"

namespace kavio::privacy {
namespace {

using CommandsTest = DbTest;

// The apostrophe in O'Marsh switches that one item to double quotes. The second add shows that
// alias numbers count per role: Home starts at 1 although Contact1 exists.
TEST_F(CommandsTest, VaultAddPrintsAliasAndFields) {
  std::ostringstream out;
  VaultAddArgs a{"Jo Marsh", "person", "contact", {"Jo", "O'Marsh"}, "a friend", 2};
  EXPECT_EQ(vault_add(con, a, out), 0);
  EXPECT_EQ(out.str(),
            "vaulted: [[Contact1]]  (kind=person, role=contact, sensitivity=2, variants=['Jo', \"O'Marsh\"])\n");
  std::ostringstream out2;
  vault_add(con, VaultAddArgs{"Leeds", "place", "home", {}, "", 1}, out2);
  EXPECT_EQ(out2.str(), "vaulted: [[Home1]]  (kind=place, role=home, sensitivity=1, variants=[])\n");
}

// Blanks around the name and the variant go before storing, and scrub then finds the trimmed name
// in running text. A name of blanks alone throws and prints nothing.
TEST_F(CommandsTest, VaultAddTrimsAndRefusesEmptyValues) {
  std::ostringstream out;
  EXPECT_EQ(vault_add(con, VaultAddArgs{"Kim Park ", "person", "contact", {" KP"}, "", 1}, out), 0);
  EXPECT_EQ(out.str(), "vaulted: [[Contact1]]  (kind=person, role=contact, sensitivity=1, variants=['KP'])\n");
  EXPECT_EQ(scrub(con, "call Kim Park now", false), "call [[Contact1]] now");
  std::ostringstream none;
  EXPECT_THROW(vault_add(con, VaultAddArgs{" ", "person", "contact", {}, "", 1}, none), std::invalid_argument);
  EXPECT_EQ(none.str(), "");
}

TEST_F(CommandsTest, VaultAddRefusesARoleThatHoldsTheName) {
  // Needed by the last refused case, whose role names someone already in the vault instead of the
  // person being added.
  add_entity(con, "Kim Park", "person", "contact");
  // The roles hold, in turn, the full name, the name run together in lower case, one part of it, a
  // variant, and another entity's name.
  const std::vector<VaultAddArgs> refused = {
      {"Jane Doe", "person", "my sister Jane Doe", {}, "", 1},
      {"Jane Doe", "person", "janedoe", {}, "", 1},
      {"Jane Doe", "person", "Doe's neighbour", {}, "", 1},
      {"Jane Doe", "person", "sister (JD)", {"JD"}, "", 1},
      {"Jane Doe", "person", "Kim Park's sister", {}, "", 1},
  };
  for (const auto& a : refused) {
    std::ostringstream out;
    EXPECT_THROW(vault_add(con, a, out), RoleHoldsName) << a.role;
    EXPECT_EQ(out.str(), "") << a.role;
  }
  // The one entity is the seeded Kim Park; no refused call left a row behind.
  EXPECT_EQ(list_entities(con).size(), 1u);
  std::ostringstream out;
  EXPECT_EQ(vault_add(con, VaultAddArgs{"Jane Doe", "person", "sister", {"JD"}, "", 1}, out), 0);
  EXPECT_EQ(out.str(), "vaulted: [[Sister1]]  (kind=person, role=sister, sensitivity=1, variants=['JD'])\n");
}

// The first name alone is enough for a refusal. The review then moves on to the next row, and as
// there is none, the final q is never read.
TEST_F(CommandsTest, QuarantineReviewKeepsARoleThatHoldsTheNameWaiting) {
  con.exec("INSERT INTO quarantine (surface_form, guessed_kind, context_snippet) VALUES ('Jane Doe', 'PERSON', 'x')");
  con.commit();
  std::istringstream in("v\nperson\nmy sister Jane\nq\n");
  std::ostringstream out;
  quarantine_review(con, in, out);
  // The prompt ends without a line break because the typed answer is not echoed here, so the
  // refusal and its two-space indent follow on the same line.
  EXPECT_NE(out.str().find("role (e.g. teacher, school, doctor):   Use a word for who this is to you, not a name.\n"),
            std::string::npos)
      << out.str();
  EXPECT_TRUE(list_entities(con).empty());
  EXPECT_EQ(*con.scalar_int("SELECT resolved FROM quarantine"), 0);
}

TEST(TextListRepr, QuotesLikeTheOwnerExpects) {
  EXPECT_EQ(text_list_repr({}), "[]");
  EXPECT_EQ(text_list_repr({"a", "it's", "say \"hi\"", "both ' and \"", "tab\there", "caf\u00E9"}),
            "['a', \"it's\", 'say \"hi\"', 'both \\' and \"', 'tab\\there', 'caf\u00E9']");
}

// The alias has 13 characters and is padded to 20 plus one blank. The name has 9 and is padded to
// 25, with ë counted as one character.
TEST_F(CommandsTest, VaultListColumns) {
  std::ostringstream empty;
  EXPECT_EQ(vault_list(con, empty), 0);
  EXPECT_EQ(empty.str(), "vault is empty \u2014 add entities with: quendo vault add ...\n");
  add_entity(con, "Zo\u00EB Marsh", "person", "daughter", {}, "", 2);
  std::ostringstream out;
  vault_list(con, out);
  EXPECT_EQ(out.str(), "[[Daughter1]]        Zo\u00EB Marsh                person  daughter    t2\n");
}

TEST_F(CommandsTest, QuarantineReviewLoop) {
  std::ostringstream none;
  std::istringstream no_input;
  // With no rows the loop never prompts, so an empty input stream is enough.
  EXPECT_EQ(quarantine_review(con, no_input, none), 0);
  EXPECT_EQ(none.str(), "quarantine is empty.\n");

  // Inserted out of order on purpose: the review goes by seen_count, so Leeds with 5 comes first
  // and Di with 0 last.
  con.exec("INSERT INTO quarantine (surface_form, guessed_kind, context_snippet, seen_count) VALUES "
           "('Ann', 'PERSON', 'Ann met Bo', 1), ('Leeds', 'LOCATION', 'in Leeds', 5), "
           "('Bo', 'PERSON', 'met Bo', 3), ('Cy', 'person', 'Cy', 2), ('Di', 'person', 'Di', 0)");
  con.commit();
  // Leeds (5): vault with empty answers; Bo (3): ignore; Cy (2): skip; Ann (1): unknown answer; then quit.
  std::istringstream in("v\n\n\n\n I \n\nwhat\nq\n");
  std::ostringstream out;
  EXPECT_EQ(quarantine_review(con, in, out), 0);
  EXPECT_EQ(out.str(),
            "\n'Leeds' (LOCATION, seen 5x)\n  context: in Leeds\n[v]ault / [i]gnore / [s]kip / [q]uit: "
            "kind (person/place/org/medical/contact/other): role (e.g. teacher, school, doctor): "
            "safe facts the model may know (optional):   vaulted as [[Other1]]\n"
            "\n'Bo' (PERSON, seen 3x)\n  context: met Bo\n[v]ault / [i]gnore / [s]kip / [q]uit: "
            "\n'Cy' (person, seen 2x)\n  context: Cy\n[v]ault / [i]gnore / [s]kip / [q]uit: "
            "\n'Ann' (PERSON, seen 1x)\n  context: Ann met Bo\n[v]ault / [i]gnore / [s]kip / [q]uit: "
            "\n'Di' (person, seen 0x)\n  context: Di\n[v]ault / [i]gnore / [s]kip / [q]uit: ");
  auto e = list_entities(con);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].real_value, "Leeds");
  // The guessed kind LOCATION is shown to the owner but is not used as a default; an empty answer
  // gives "other".
  EXPECT_EQ(e[0].kind, "other");
  EXPECT_EQ(e[0].role, "other");
  // Reads through a second connection, which sees the decisions only if the loop committed them.
  store::Db second = other();
  // Leeds was vaulted and Bo ignored, which makes two. The " I " answer counts because it is
  // trimmed and lowercased first.
  EXPECT_EQ(second.scalar_int("SELECT COUNT(*) FROM quarantine WHERE resolved = 1"), 2);
  EXPECT_EQ(second.scalar_int("SELECT resolved FROM quarantine WHERE surface_form = 'Cy'"), 0);
}

// The role supplies the word in the alias, and the facts are stored as typed.
TEST_F(CommandsTest, QuarantineVaultWithAnswers) {
  con.exec("INSERT INTO quarantine (surface_form, guessed_kind, context_snippet) VALUES ('Dr Kay', 'PERSON', 'x')");
  con.commit();
  std::istringstream in("v\nperson\ndentist\nthe owner's dentist\n");
  std::ostringstream out;
  quarantine_review(con, in, out);
  auto e = list_entities(con);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].alias, "[[Dentist1]]");
  EXPECT_EQ(e[0].safe_facts, "the owner's dentist");
}

}  // namespace
}  // namespace kavio::privacy
