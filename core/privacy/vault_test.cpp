/*
 * Checks the entity vault against a test database: handing out bracketed aliases, storing and
 * renaming real values with their variants, and building the tables that replace names with
 * aliases and put them back. The fixture tests work through the connection `con`, while `other()`
 * opens a second one on the same data, which shows what was really committed and lets threads
 * write side by side. Rows put in with raw SQL set up states that the vault's own calls don't
 * produce here, such as untrimmed values, triage verdicts and quarantined names. The later tests
 * build on aliases: sender verdicts decide whether a display name is scrubbed, and quarantine
 * answers create new entities.
 */
#include "privacy/vault.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "privacy/testing/privacy_test_db.hpp"
#include "privacy/text.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace kavio::privacy {
namespace {

// Spaces and underscores start a new capitalised word, while a hyphen just vanishes, so
// "co-parent" gives "Coparent". Letters after the first are lowered, as "GP" shows.
TEST(AliasBase, Table) {
  struct Case {
    const char* role;
    const char* base;
  };
  // Capitals are applied before non-ASCII letters are dropped. The capital A umlaut takes the
  // capital and then disappears, leaving a lower-case "rztin", while sharp s becomes the ASCII
  // pair "SS" and survives. A role with nothing left falls back to "Entity".
  const Case cases[] = {
      {"contact", "Contact"},   {"Contact ", "Contact"},   {"best_friend", "BestFriend"},
      {"Best Friend", "BestFriend"}, {"co-parent", "Coparent"}, {"GP", "Gp"},
      {"", "Entity"},           {"---", "Entity"},         {"\u00C4rztin", "rztin"},
      {"  my__old   school ", "MyOldSchool"}, {"\u00DFtr", "SStr"},
  };
  for (const auto& c : cases) EXPECT_EQ(alias_base(c.role), c.base) << c.role;
}

using VaultTest = DbTest;

// Numbers belong to the base and not to the role as typed, so "contact" and "Contact " count on
// together while "best_friend" starts again at 1.
TEST_F(VaultTest, AliasesNumberPerBaseAndAreNeverReused) {
  EXPECT_EQ(add_entity(con, "Jo Marsh", "person", "contact"), "[[Contact1]]");
  EXPECT_EQ(add_entity(con, "Ann", "person", "contact"), "[[Contact2]]");
  EXPECT_EQ(add_entity(con, "Bea", "person", "Contact "), "[[Contact3]]");
  EXPECT_EQ(add_entity(con, "Kim", "person", "best_friend"), "[[BestFriend1]]");
  EXPECT_EQ(add_entity(con, "Lou", "person", "Best Friend"), "[[BestFriend2]]");
  EXPECT_EQ(add_entity(con, "Dr Who", "medical", "\u00C4rztin"), "[[rztin1]]");
  EXPECT_EQ(add_entity(con, "X", "other", "---"), "[[Entity1]]");
  // Removes the highest number in use. Numbering from the largest surviving alias would hand out 3
  // again, and old text holding [[Contact3]] would then point at a different person.
  con.exec("DELETE FROM entities WHERE alias = '[[Contact3]]'");
  con.commit();
  EXPECT_EQ(add_entity(con, "Cy", "person", "contact"), "[[Contact4]]");
  // Another connection shares the counter.
  store::Db second = other();
  EXPECT_EQ(add_entity(second, "Di", "person", "contact"), "[[Contact5]]");
}

TEST_F(VaultTest, ConcurrentWritersGetDistinctNumbers) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      // Each thread has its own connection, so the numbers must be kept apart by the database and
      // not by a lock inside one connection object.
      store::Db mine = other();
      // t * 10 + i gives every call its own value from v0 to v39, so no two calls add the same
      // entity.
      for (int i = 0; i < 10; ++i) add_entity(mine, "v" + std::to_string(t * 10 + i), "person", "contact");
    });
  for (auto& th : threads) th.join();
  std::set<std::string> aliases;
  for (const auto& e : list_entities(con)) aliases.insert(e.alias);
  // The set folds equal aliases together, so 40 entries from 4 x 10 writes means that no number
  // was given out twice.
  EXPECT_EQ(aliases.size(), 40u);
  // A counter of exactly 40 also shows that no number was skipped under contention.
  EXPECT_EQ(con.scalar_int("SELECT last_n FROM alias_seq WHERE base = 'Contact'"), 40);
}

TEST_F(VaultTest, StoresRowWithEscapedVariantsAndCommits) {
  add_entity(con, "Zo\u00EB", "person", "daughter", {"Zo\u00EBy", "+44 1"}, "likes chess", 2);
  store::Db second = other();   // sees it, so it was committed
  auto row = second.query_one("SELECT * FROM entities");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("variants"), "[\"Zo\\u00eby\", \"+44 1\"]");
  EXPECT_EQ(row->get_text("safe_facts"), "likes chess");
  EXPECT_EQ(row->get_int("sensitivity"), 2);
  add_entity(con, "Al", "person", "son");
  // Variants left out are stored as an empty JSON list, and sensitivity left out becomes 1.
  EXPECT_EQ(second.scalar_text("SELECT variants FROM entities WHERE real_value = 'Al'"), "[]");
  EXPECT_EQ(second.scalar_int("SELECT sensitivity FROM entities WHERE real_value = 'Al'"), 1);
}

TEST_F(VaultTest, RenameKeepsOldValueAsVariant) {
  // Six fillers push the entity under test to number 7. It is also the newest row, which is what
  // back() on the list relies on below.
  for (int i = 0; i < 6; ++i) add_entity(con, "filler" + std::to_string(i), "person", "contact");
  ASSERT_EQ(add_entity(con, "jo_m_1984", "person", "contact", {"Jo  Marsh"}), "[[Contact7]]");
  // The double space is collapsed in the new real value, but the variant keeps it. The two strings
  // therefore differ and the variant stays in the list beside the old value.
  EXPECT_TRUE(rename_entity(con, "[[Contact7]]", "Jo  Marsh"));
  auto e = list_entities(con).back();
  EXPECT_EQ(e.real_value, "Jo Marsh");
  EXPECT_EQ(e.variants, (std::vector<std::string>{"Jo  Marsh", "jo_m_1984"}));
  // Cleaned up, this equals the current value, so nothing changes and the result is false. A blank
  // name and an unknown alias are refused in the same way.
  EXPECT_FALSE(rename_entity(con, "[[Contact7]]", " Jo Marsh "));
  EXPECT_FALSE(rename_entity(con, "[[Contact7]]", "   "));
  EXPECT_FALSE(rename_entity(con, "[[Nobody1]]", "Someone"));
  // A real value is cut to 160 characters, and the alias stays the same through every rename.
  EXPECT_TRUE(rename_entity(con, "[[Contact7]]", std::string(200, 'a')));
  EXPECT_EQ(list_entities(con).back().real_value, std::string(160, 'a'));
  EXPECT_EQ(list_entities(con).back().alias, "[[Contact7]]");
  // A variant equal to the new value is dropped.
  EXPECT_TRUE(rename_entity(con, "[[Contact7]]", "jo_m_1984"));
  // Order matters here. The list held the double-spaced form, jo_m_1984 and the single-spaced
  // form; the new value is taken out and the replaced one, 160 letters long, goes on the end.
  EXPECT_EQ(list_entities(con).back().variants,
            (std::vector<std::string>{"Jo  Marsh", "Jo Marsh", std::string(160, 'a')}));
}

TEST_F(VaultTest, ReplacementTableLongestFirstAndSecretStrings) {
  add_entity(con, "Jo", "person", "contact", {"Jo Marsh", "+44 7700 900123"});
  add_entity(con, "Anna Maria", "person", "friend", {"AM"});
  auto table = replacement_table(con);
  // Two real values and three variants make five surfaces, sorted by length: 15, 10, 8, 2 and 2.
  // Were "Jo" replaced before "Jo Marsh", the surname would be left standing in the text.
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[0].first, "+44 7700 900123");
  EXPECT_EQ(table[1].first, "Anna Maria");
  EXPECT_EQ(table[2].first, "Jo Marsh");
  EXPECT_EQ(table[3], (std::pair<std::string, std::string>{"Jo", "[[Contact1]]"}));   // read order among equals
  EXPECT_EQ(table[4].first, "AM");
  // Two-character surfaces are scrubbed but not leak-checked.
  EXPECT_EQ(all_secret_strings(con), (std::vector<std::string>{"Jo Marsh", "+44 7700 900123", "Anna Maria"}));
  // There is one entry per entity, not per surface, because an alias is turned back into the real
  // value alone.
  EXPECT_EQ(rehydrate_map(con).size(), 2u);
}

TEST_F(VaultTest, ValuesAndVariantsAreTrimmedOnWriteAndOnRead) {
  // The trailing character is a no-break space, so trimming has to cover more than ASCII blanks.
  const std::string alias = add_entity(con, " Kim Park\u00A0", "person", "contact", {"\tKP ", " kim@park.example"});
  auto e = list_entities(con).back();
  EXPECT_EQ(e.real_value, "Kim Park");
  EXPECT_EQ(e.variants, (std::vector<std::string>{"KP", "kim@park.example"}));
  // Reads the raw column, since list_entities trims as well and would hide an untrimmed write.
  EXPECT_EQ(con.query_one("SELECT real_value, variants FROM entities")->get_text("variants"),
            "[\"KP\", \"kim@park.example\"]");

  // Empty once trimmed: refused before an alias number is spent.
  EXPECT_THROW(add_entity(con, "  ", "person", "contact"), util::ValueError);
  // One blank variant refuses the whole call, although the name and the other variant are fine.
  EXPECT_THROW(add_entity(con, "Bo", "person", "contact", {"x", " "}), util::ValueError);
  EXPECT_EQ(add_entity(con, "Cy", "person", "contact"), "[[Contact2]]");

  // Rows written before trimming are trimmed when the vault is read.
  con.exec("INSERT INTO entities (alias, real_value, kind, role, variants, safe_facts, sensitivity) "
           "VALUES ('[[Old1]]', 'Ann Lee ', 'person', 'old', '[\" al \", \"  \"]', '', 1)");
  con.commit();
  EXPECT_EQ(list_entities(con).back().real_value, "Ann Lee");
  EXPECT_EQ(list_entities(con).back().variants, (std::vector<std::string>{"al"}));
  // With its stored trailing space the surface would swallow the blank before "now", so the exact
  // result shows that the trimmed form is matched.
  EXPECT_EQ(scrub(con, "call Ann Lee now", false), "call [[Old1]] now");
  EXPECT_EQ(rehydrate_map(con).back().second, "Ann Lee");
  EXPECT_TRUE(rename_entity(con, "[[Old1]]", "Ann Lee-Park"));
  // The rename writes the cleaned list back: "al" is trimmed, the blank variant is gone and the
  // old value is added in its trimmed form.
  EXPECT_EQ(con.query_one("SELECT variants FROM entities WHERE alias = '[[Old1]]'")->get_text("variants"),
            "[\"al\", \"Ann Lee\"]");
  EXPECT_EQ(scrub(con, "Kim Park and KP", false), alias + " and " + alias);
}

TEST_F(VaultTest, ProfileBlock) {
  EXPECT_EQ(profile_block(con), "");
  add_entity(con, "Dr Kay", "person", "dentist", {}, "the owner's dentist");
  add_entity(con, "Bo", "person", "son");
  add_entity(con, "Leeds", "place", "home", {}, "where the owner lives");
  // Only entities with safe facts get a line, so the son is left out. Lines are joined by a
  // newline with none at the end, and real values don't appear.
  EXPECT_EQ(profile_block(con), "[[Dentist1]]: the owner's dentist\n[[Home1]]: where the owner lives");
}

TEST_F(VaultTest, BrandSetWithoutTriageTableIsEmpty) {
  add_entity(con, "Acme Shop", "org", "contact", {"news@acme.example"});
  // create_triage_tables() is not called here, so the lookup has to cope with missing tables and
  // give an empty set instead of an error.
  EXPECT_TRUE(not_person_ids(con).empty());
}

TEST_F(VaultTest, BrandsLoseTheirDisplayNameUntilMarkedCorrespondence) {
  create_triage_tables();
  std::string alias = add_entity(con, "Acme Shop", "org", "contact", {"News@Acme.example "});
  auto e = list_entities(con).back();
  const std::string hash = sender_key_hash(e.real_value, e.variants);
  // The key is the first 16 hex digits of the SHA-256 of a JSON text. Addresses are lowered for
  // the key only; the stored variant keeps its capitals.
  EXPECT_EQ(hash, util::sha256_hex("[\"Acme Shop\", [\"news@acme.example\"]]").substr(0, 16));
  con.exec("INSERT INTO sender_triage(entity_id, key_hash, verdict, model) VALUES (?, ?, 'organisation', 'qwen3 senders-1')", {e.id, hash});
  con.commit();

  auto surfaces = [&] {
    std::vector<std::string> out;
    for (const auto& [s, a] : replacement_table(con)) out.push_back(s);
    return out;
  };
  // The verdict takes effect because both its hash and its model text are current. The display
  // name then drops out of scrubbing, but the address is still replaced and still counts as
  // secret.
  EXPECT_EQ(not_person_ids(con), std::set<std::int64_t>{e.id});
  EXPECT_EQ(surfaces(), (std::vector<std::string>{"News@Acme.example"}));   // trimmed on write
  EXPECT_EQ(all_secret_strings(con), (std::vector<std::string>{"News@Acme.example"}));
  EXPECT_EQ(rehydrate_map(con).front().second, "Acme Shop");   // brands still display

  // This message ties the address to the alias. Its spelling differs in case from the row in
  // mail_sender_class, so the two must be matched without regard to case.
  con.exec("INSERT INTO messages (source, source_record_id, ts, sender_raw, sender_alias) VALUES ('mail', 'm1', '2026-01-01T00:00:00Z', 'News@Acme.Example', ?)", {alias});
  con.exec("INSERT INTO mail_sender_class (sender, owner_class) VALUES ('news@acme.example', 'correspondence')");
  con.commit();
  EXPECT_TRUE(not_person_ids(con).empty());
  // Once marked as correspondence, the name is scrubbed again along with the address.
  EXPECT_EQ(surfaces().size(), 2u);
}

TEST_F(VaultTest, StaleVerdictsHaveNoEffect) {
  create_triage_tables();
  add_entity(con, "Acme Shop", "org", "contact", {"news@acme.example"});
  auto e = list_entities(con).back();
  const std::string hash = sender_key_hash(e.real_value, e.variants);
  // Right hash but another model text, so the verdict is ignored. The next row is the reverse:
  // current model text with a hash that doesn't fit the entity.
  con.exec("INSERT INTO sender_triage(entity_id, key_hash, verdict, model) VALUES (?, ?, 'automated', 'qwen3 senders-0')", {e.id, hash});
  con.exec("INSERT INTO sender_triage(entity_id, key_hash, verdict, model) VALUES (?, 'ffffffffffffffff', 'organisation', 'qwen3 senders-1')", {e.id});
  con.commit();
  EXPECT_TRUE(not_person_ids(con).empty());
  // One row per entity and key: a current verdict replaces the stale one.
  con.exec("UPDATE sender_triage SET verdict = 'person', model = 'qwen3 senders-1' WHERE entity_id = ? AND key_hash = ?",
           {e.id, hash});
  con.commit();
  EXPECT_TRUE(not_person_ids(con).empty());
  // A renamed entity no longer matches the hash its verdict was given under.
  con.exec("UPDATE sender_triage SET verdict = 'organisation' WHERE entity_id = ? AND key_hash = ?", {e.id, hash});
  con.commit();
  // Shows that the verdict does work before the rename, so the empty set afterwards can only come
  // from the changed key.
  EXPECT_EQ(not_person_ids(con).size(), 1u);
  rename_entity(con, e.alias, "Acme Ltd");
  EXPECT_TRUE(not_person_ids(con).empty());
}

TEST_F(VaultTest, QuarantineVerdicts) {
  con.exec("INSERT INTO quarantine (surface_form, guessed_kind) VALUES ('Ann', 'PERSON'), ('Leeds', 'LOCATION'), "
           "('Bo', 'person')");
  con.commit();
  // Quarantine ids follow the insert order, so 2 is the place. The role is trimmed and joined into
  // "HomeTown", and the count left goes from 3 to 2.
  auto v = resolve_quarantine_name(con, 2, true, std::string("  home town  "));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->alias, "[[HomeTown1]]");
  EXPECT_EQ(v->remaining, 2);
  EXPECT_EQ(list_entities(con).back().kind, "place");
  v = resolve_quarantine_name(con, 3, true);
  // Confirming without a role falls back to the base "Other".
  EXPECT_EQ(v->alias, "[[Other1]]");
  v = resolve_quarantine_name(con, 1, false);
  // A rejection still returns a result with the count left, but no alias and no new entity. That
  // is why the vault ends with two rows from three answers.
  EXPECT_FALSE(v->alias);
  EXPECT_EQ(v->remaining, 0);
  EXPECT_FALSE(resolve_quarantine_name(con, 1, true));   // already resolved: final
  EXPECT_EQ(list_entities(con).size(), 2u);
}

TEST_F(VaultTest, RoleThatHoldsANameIsRefusedAndNothingIsWritten) {
  add_entity(con, "Kim Park", "person", "contact", {"+44 7700 900123"});
  con.exec("INSERT INTO quarantine (surface_form, guessed_kind) VALUES ('Jane Doe', 'PERSON')");
  con.commit();
  struct Case {
    std::string role;
    std::optional<std::string> alias;   // none: refused
  };
  // Roles are tested against the quarantined name and against people already in the vault. Case,
  // word order, joined words, possessives and fullwidth letters must not hide a match, yet "janet"
  // passes because only whole parts count.
  const std::vector<Case> cases = {
      {"my sister Jane Doe", std::nullopt},
      {"JANE DOE", std::nullopt},
      {"sister JaneDoe", std::nullopt},
      {"Jane\u2019s sister", std::nullopt},
      {"sister of \uFF2A\uFF41\uFF4E\uFF45", std::nullopt},   // fullwidth "Jane", folded by NFKC
      {"doe", std::nullopt},
      {"friend of kim park", std::nullopt},
      {"kimpark cousin", std::nullopt},
      {"park_kim cousin", std::nullopt},     // the other order, joined otherwise
      {"Mrs Park", std::nullopt},            // a vaulted person's short form
      {"DOE, JANE", std::nullopt},
      {"Ms. Doe's sister", std::nullopt},
      {"+44 7700 900123", std::nullopt},
      {"janet", "[[Janet1]]"},    // a word that merely begins like a part of the name
      {"that is me", "[[ThatIsMe1]]"},
      {"sister", "[[Sister1]]"},
  };
  for (const auto& c : cases) {
    const auto entities = list_entities(con).size();
    // Summing over all bases catches a number spent on a base that the refused role would have
    // created. COALESCE covers an empty table, where SUM gives null.
    const auto counters = *con.scalar_int("SELECT COALESCE(SUM(last_n), 0) FROM alias_seq");
    if (!c.alias) {
      try {
        resolve_quarantine_name(con, 1, true, c.role);
        ADD_FAILURE() << c.role << " was taken";
      } catch (const RoleHoldsName& e) {
        // The message is the same for each refused role and doesn't repeat what was typed, so the
        // name can't travel on in the error text.
        EXPECT_STREQ(e.what(), "Use a word for who this is to you, not a name.");
      }
      EXPECT_EQ(list_entities(con).size(), entities) << c.role;
      EXPECT_EQ(*con.scalar_int("SELECT COALESCE(SUM(last_n), 0) FROM alias_seq"), counters) << c.role;
      EXPECT_EQ(*con.scalar_int("SELECT resolved FROM quarantine WHERE id = 1"), 0) << c.role;
      continue;
    }
    // Only the last case resolves the row; the others are checked without a write.
    if (c.role != "sister") {
      // Resolving is final, so the accepted roles before "sister" go through check_role alone.
      // Otherwise the row would be closed before the last case reaches it.
      EXPECT_NO_THROW(check_role(con, c.role, "Jane Doe")) << c.role;
      continue;
    }
    auto v = resolve_quarantine_name(con, 1, true, c.role);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->alias, c.alias);
  }
  EXPECT_EQ(list_entities(con).back().real_value, "Jane Doe");
  EXPECT_EQ(list_entities(con).back().role, "sister");
}

TEST(KeyHash, RealValueThenEmailsFoldedSortedDedupedAtMostThree) {
  struct Case {
    const char* real_value;
    std::vector<std::string> variants;
    const char* key;   // the text that is hashed
  };
  const Case cases[] = {
      {"d@x.example", {"C@x.example", " b@x.example", "c@x.example", "a@x.example", "phone"},
       "[\"d@x.example\", [\"a@x.example\", \"b@x.example\", \"c@x.example\"]]"},
      {"Acme", {}, "[\"Acme\", []]"},
      {"", {"X@Y.example"}, "[\"\", [\"x@y.example\"]]"},
      {"Z\u00F6e", {"z@y.example"}, "[\"Z\\u00f6e\", [\"z@y.example\"]]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sender_key_hash(c.real_value, c.variants), util::sha256_hex(c.key).substr(0, 16)) << c.key;
}

}  // namespace
}  // namespace kavio::privacy
