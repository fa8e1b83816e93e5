/*
 * Exercises scrubbing, the leak check, rehydration and display scopes against a real test vault,
 * along with custom phrases and the vaulting of people the owner introduces. Tests add entities
 * through `con`, call the function under test, and often open a second connection with `other()`,
 * which sees only committed rows, to tell committed work from pending work. A fake recogniser
 * stands in for the name engine, and SQL traces count vault reads so that caching can be checked
 * as well as results. Recogniser factory and trace are state that outlives a test body, so the
 * fixture resets both after each test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "privacy/language_policy.hpp"
#include "privacy/testing/privacy_test_db.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "util/errors.hpp"

namespace kavio::privacy {
namespace {

// Reports every word that starts with a capital letter; "Leeds" is a place.
class CapitalisedWords : public NerEngine {
 public:
  // Spans come out in text order with the short one right after the long one it overlaps, so the
  // code that applies them has to settle the overlap itself.
  std::vector<NerSpan> spans(std::string_view text, const std::vector<std::string>& types) const override {
    std::vector<NerSpan> out;
    std::size_t i = 0;
    while (i < text.size()) {
      // A capital counts only at the start of the text or after a space. In "[[Friend1]] met Bo"
      // the F follows a bracket, so the alias yields no span and Bo is the single find.
      if (text[i] >= 'A' && text[i] <= 'Z' && (i == 0 || text[i - 1] == ' ')) {
        std::size_t j = i;
        while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
        std::string word(text.substr(i, j - i));
        out.push_back({i, j, word == "Leeds" ? "LOCATION" : "PERSON"});
        if (j - i > 2) out.push_back({i, i + 2, "PERSON"});   // a shorter overlapping span
        i = j;
      } else {
        ++i;
      }
    }
    // Kept so that a test can check which types the caller asked for; the member is mutable
    // because the interface makes spans() const.
    seen_types = types;
    return out;
  }
  mutable std::vector<std::string> seen_types;
};

// Both hooks can hold lambdas that capture a test's locals by reference. Those locals are gone
// when TearDown runs, and a failed ASSERT leaves the body before its own reset, so the hooks are
// cleared here before the base class tears down.
class ScrubDbTest : public DbTest {
 protected:
  void TearDown() override {
    con.set_trace(nullptr);
    set_ner_factory(nullptr);
    DbTest::TearDown();
  }
  // Counts this connection's reads of the whole vault into `reads`.
  void count_vault_reads(int& reads) {
    // Matches on the text of the statement that loads the whole vault, so rewording that query
    // would leave the count at 0. The counter must outlive the trace, which holds a reference to
    // it.
    con.set_trace([&reads](std::string_view sql) {
      if (sql.find("FROM entities ORDER BY id") != std::string_view::npos) ++reads;
    });
  }
};

// Persons' short forms come from the vault's kinds; a place has none.
TEST_F(ScrubDbTest, ShortFormsOfVaultedPersonsOnly) {
  const std::string anna = add_entity(con, "Anna Berg", "contact", "contact", {"anna@example.org"});
  const std::string road = add_entity(con, "Leeds Road", "place", "street");
  // Title with surname, initial with surname, and surname first all lead to the same alias.
  EXPECT_EQ(scrub(con, "Mrs Berg and A. Berg mailed Berg, Anna", false),
            "[[Contact1]] and [[Contact1]] mailed [[Contact1]]");
  // The initial form "L. Road" is not made for a place, yet the reversed word order "Road Leeds"
  // is still replaced.
  EXPECT_EQ(scrub(con, "L. Road, Road Leeds", false), "L. Road, [[Street1]]");
  // First name with a surname initial is enough to block a text, while the bare surname in the
  // next check is not, nor is a title before a place's last word.
  EXPECT_THROW(leak_check(con, "ask Anna B. today"), LeakError);
  EXPECT_NO_THROW(leak_check(con, "the Berg trail, Mr Road"));
  EXPECT_EQ(anna, "[[Contact1]]");
  EXPECT_EQ(road, "[[Street1]]");
}

TEST_F(ScrubDbTest, ScrubReadsTheVaultOnEveryCall) {
  add_entity(con, "Jo Marsh", "person", "contact", {"+44 7700 900123"});
  // Adding the same name again makes a new entity each time. The shared name then resolves to the
  // newest, Contact3, while the phone number belongs to the first alone and still gives Contact1.
  add_entity(con, "Jo Marsh", "person", "contact");
  add_entity(con, "Jo Marsh", "person", "contact");
  EXPECT_EQ(scrub(con, "Call Jo Marsh on +44 7700 900123", false), "Call [[Contact3]] on [[Contact1]]");
  add_entity(con, "Leeds", "place", "home");
  EXPECT_EQ(scrub(con, "in Leeds", false), "in [[Home1]]");
}

TEST_F(ScrubDbTest, LocalPassScrubberIsBuiltOnce) {
  add_entity(con, "Jo Marsh", "person", "contact");
  auto pass = local_pass_scrubber(con);
  // Added after the pass was made: the returned function holds the scrubber it was built with, so
  // Leeds stays in the text. A caller that needs later vault changes has to ask for a new one.
  add_entity(con, "Leeds", "place", "home");
  EXPECT_EQ(pass("Jo Marsh in Leeds"), "[[Contact1]] in Leeds");
}

TEST_F(ScrubDbTest, WithoutRecogniserTextIsUnchanged) {
  EXPECT_EQ(scrub(con, "Ann met Bo in Leeds"), "Ann met Bo in Leeds");
  // With no engine the backstop returns the text before it reaches any insert, so no quarantine
  // row appears either.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM quarantine"), 0);
}

TEST_F(ScrubDbTest, RecogniserBackstopQuarantinesNames) {
  auto engine = std::make_shared<CapitalisedWords>();
  int built = 0;
  // Counts how often the factory runs; the engine it returns is kept, so the two recogniser passes
  // below still leave the count at 1.
  set_ner_factory([&] {
    ++built;
    return engine;
  });
  // The placeholders are numbered from the end of the text with one counter for both kinds: Leeds
  // takes 1, Bo 2 and Ann 3. The two-letter spans inside Ann and Leeds lose to the full words,
  // which leaves three finds rather than five.
  EXPECT_EQ(scrub(con, "Ann met Bo in Leeds"), "[[UnknownPerson3]] met [[UnknownPerson2]] in [[UnknownLocation1]]");
  EXPECT_EQ(engine->seen_types, (std::vector<std::string>{"PERSON", "LOCATION"}));
  store::Db second = other();   // committed
  auto rows = second.query("SELECT surface_form, guessed_kind, seen_count, resolved FROM quarantine ORDER BY surface_form");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].get_text("surface_form"), "Ann");
  EXPECT_EQ(rows[0].get_text("guessed_kind"), "PERSON");
  EXPECT_EQ(rows[2].get_text("guessed_kind"), "LOCATION");
  EXPECT_EQ(rows[1].get_int("seen_count"), 1);
  EXPECT_EQ(rows[1].get_int("resolved"), 0);
  // Vaulted names are aliases before the recogniser runs, and are skipped.
  add_entity(con, "Ann", "person", "friend");
  // Numbering starts again for each text, so Bo is UnknownPerson1 here though it was
  // UnknownPerson2 above. The number does not identify a person across texts.
  EXPECT_EQ(scrub(con, "Ann met Bo"), "[[Friend1]] met [[UnknownPerson1]]");
  EXPECT_EQ(scrub(con, "Ann met Bo", false), "[[Friend1]] met Bo");
  EXPECT_EQ(built, 1);
}

// Inside a transaction the caller holds, the sightings join it: nothing of it
// is committed, and a rollback takes the caller's rows and the sightings away.
TEST_F(ScrubDbTest, RecogniserBackstopLeavesTheCallersTransactionOpen) {
  auto engine = std::make_shared<CapitalisedWords>();
  set_ner_factory([&] { return engine; });
  con.begin();
  // A row of the caller's own, so the rollback can show that the backstop did not commit it along
  // with its sightings.
  con.exec("INSERT INTO sys_kv(key, value) VALUES('test.callers_own_row', '1')");
  EXPECT_EQ(ner_backstop(con, "Ann met Bo"), "[[UnknownPerson2]] met [[UnknownPerson1]]");
  EXPECT_TRUE(con.in_transaction());
  store::Db second = other();
  EXPECT_EQ(*second.scalar_int("SELECT COUNT(*) FROM quarantine"), 0);
  con.rollback();
  EXPECT_EQ(*second.scalar_int("SELECT COUNT(*) FROM sys_kv WHERE key = 'test.callers_own_row'"), 0);
  EXPECT_EQ(*second.scalar_int("SELECT COUNT(*) FROM quarantine"), 0);
  // With no transaction held by the caller, the backstop commits its own inserts. It has to look
  // at the transaction state before the first insert, because a write opens a transaction by
  // itself and would then pass for the caller's.
  ner_backstop(con, "Ann met Bo");
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(*second.scalar_int("SELECT COUNT(*) FROM quarantine"), 2);
}

// A second sighting of an open name counts; a resolved one opens a new row;
// nothing is committed for the caller.
TEST_F(ScrubDbTest, QuarantineSightingCountsOpenSurfaceForms) {
  quarantine_sighting(con, "Marta", "Marta lends the tent");
  quarantine_sighting(con, "Marta", "other words");
  quarantine_sighting(con, "Jonas", "Jonas", "place");
  // The first write opened a transaction implicitly and the function left it open, so the caller
  // has to commit for the sightings to last.
  EXPECT_TRUE(con.in_transaction());
  {
    store::Db second = other();
    EXPECT_EQ(second.scalar_int("SELECT COUNT(*) FROM quarantine"), 0);
  }
  con.commit();
  con.exec("UPDATE quarantine SET resolved = 1 WHERE surface_form = 'Jonas'");
  // The only Jonas row is now resolved, so the update finds no open row and an insert follows,
  // with the default kind and a count of 1.
  quarantine_sighting(con, "Jonas", "again");
  con.commit();
  auto rows = con.query("SELECT surface_form, guessed_kind, context_snippet, seen_count, resolved FROM quarantine ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  // A repeat sighting raises the count only: Marta's row keeps the snippet of the first sighting,
  // and "other words" is dropped.
  EXPECT_EQ(rows[0].get_text("context_snippet"), "Marta lends the tent");
  EXPECT_EQ(rows[0].get_text("guessed_kind"), "person");
  EXPECT_EQ(rows[0].get_int("seen_count"), 2);
  EXPECT_EQ(rows[1].get_text("guessed_kind"), "place");
  EXPECT_EQ(rows[1].get_int("resolved"), 1);
  EXPECT_EQ(rows[2].get_text("surface_form"), "Jonas");
  EXPECT_EQ(rows[2].get_int("seen_count"), 1);
  EXPECT_EQ(rows[2].get_int("resolved"), 0);
}

TEST_F(ScrubDbTest, LeakCheckAgainstTheVault) {
  add_entity(con, "Jo Marsh", "person", "contact");
  // Scrubbing leaves this value in the text, but the leak check still refuses it. The check is the
  // stricter of the two, so scrubbed output can still be blocked.
  add_entity(con, "123456", "contact", "pin");
  EXPECT_THROW(leak_check(con, "Meet Jo Marsh."), LeakError);
  // Matching respects word ends: "Jo Marsh" inside "Jo Marshall" is no leak.
  EXPECT_NO_THROW(leak_check(con, "Meet Jo Marshall."));
  std::string scrubbed = scrub(con, "code 123456 for Jo Marsh", false);
  EXPECT_EQ(scrubbed, "code 123456 for [[Contact1]]");
  try {
    leak_check(con, scrubbed);
    FAIL();
  } catch (const LeakError& e) {
    // The message gives the length of the matched value, 6 for "123456", and not the value itself,
    // so the error text does not repeat what it blocked.
    EXPECT_STREQ(e.what(), "Vault string would leak (len=6). Payload blocked.");
  }
}

TEST_F(ScrubDbTest, RehydrateAndDisplay) {
  // Two fillers take Contact1 and Contact2, which makes Jo Marsh Contact3.
  for (int i = 0; i < 2; ++i) add_entity(con, "filler" + std::to_string(i), "person", "contact");
  add_entity(con, "Jo Marsh", "person", "contact");
  // A known alias is restored even without brackets and in lower case; an alias the vault does not
  // hold stays as written.
  EXPECT_EQ(rehydrate(con, "[[Contact3]] and contact3 and [[Nobody9]]"), "Jo Marsh and Jo Marsh and [[Nobody9]]");
  EXPECT_EQ(rehydrate(con, "Contact 3"), "Contact 3");
  // Rehydration leaves the spaced form alone, but the short display then finds it as a leftover
  // alias and gives back an empty string instead of showing it.
  EXPECT_EQ(display_short(con, "Contact 3 replied"), "");
  EXPECT_EQ(display_short(con, "[[Contact3]] replied"), "Jo Marsh replied");
  EXPECT_EQ(display_short_value(con, nlohmann::ordered_json(5)), "");
  EXPECT_EQ(rehydrate_many(con, {"[[Contact1]]", "[[Contact2]]"}), (std::vector<std::string>{"filler0", "filler1"}));
  nlohmann::ordered_json tree = {{"[[Contact3]]", {"[[Contact3]]", 3, true, nullptr}}, {"b", {{"c", "x [[Contact1]]"}}}};
  auto shown = display_tree(con, tree);
  // Only values are restored. Keys are copied as they are, so code that looks up a key by its
  // alias keeps working on the displayed tree.
  EXPECT_EQ(shown.begin().key(), "[[Contact3]]");
  EXPECT_EQ(shown["[[Contact3]]"][0], "Jo Marsh");
  EXPECT_EQ(shown["[[Contact3]]"][1], 3);
  EXPECT_EQ(shown["b"]["c"], "x filler0");
}

// Inside a scope the scrubber is made once per replacement table; any change
// the table shows (a variant written past the vault functions, another
// connection's entity) is scrubbed at once.
TEST_F(ScrubDbTest, AScopeScrubsWithTheVaultAsItIsNow) {
  add_entity(con, "Jo Marsh", "person", "contact");
  DisplayBatch outer;
  EXPECT_EQ(scrub(con, "Jo Marsh called"), "[[Contact1]] called");
  EXPECT_EQ(scrub(con, "Jojo called"), "Jojo called");
  // Plain SQL does not pass through the vault functions, so what reveals this change is the
  // replacement table, read again and compared on each scrub.
  con.exec("UPDATE entities SET variants = '[\"Jojo\"]' WHERE alias = '[[Contact1]]'");
  con.commit();
  {
    // Nested scopes share the outermost scope's self-checking slots, so a scrubber rebuilt in here
    // also serves the outer scope later.
    DisplayBatch inner;
    EXPECT_EQ(scrub(con, "Jojo called"), "[[Contact1]] called");
  }
  store::Db second = other();
  add_entity(second, "Bea Holt", "person", "contact");
  EXPECT_EQ(scrub(con, "Bea Holt and Jojo called"), "[[Contact2]] and [[Contact1]] called");
  con.exec("DELETE FROM entities WHERE alias = '[[Contact2]]'");
  con.commit();
  EXPECT_EQ(scrub(con, "Bea Holt called"), "Bea Holt called");
}

TEST_F(ScrubDbTest, AScopeHandsOutOneScrubberWhileTheVaultIsUnchanged) {
  add_entity(con, "Jo Marsh", "person", "contact");
  // Both pointers are held at once, so the second scrubber cannot land on a freed address and make
  // the comparison meaningless.
  const auto outside_a = vault_scrubber_now(con), outside_b = vault_scrubber_now(con);
  EXPECT_NE(outside_a.get(), outside_b.get()) << "outside a scope each call builds its own";
  DisplayBatch job;
  const auto first = vault_scrubber_now(con);
  EXPECT_EQ((*first)("Jo Marsh called"), "[[Contact1]] called");
  EXPECT_EQ(scrub(con, "Jo Marsh called", false), "[[Contact1]] called");
  EXPECT_EQ(vault_scrubber_now(con).get(), first.get()) << "scrub() and the model's scrubber share the kept one";
  store::Db second = other();
  add_entity(second, "Bea Holt", "person", "contact");
  const auto after = vault_scrubber_now(con);
  EXPECT_NE(after.get(), first.get());
  EXPECT_EQ((*after)("Bea Holt and Jo Marsh"), "[[Contact2]] and [[Contact1]]");
  // The pointer shares ownership of the kept scrubber and its table, so replacing the slot neither
  // frees nor changes one already handed out.
  EXPECT_EQ((*first)("Bea Holt and Jo Marsh"), "Bea Holt and [[Contact1]]") << "one handed out keeps its table";
  EXPECT_EQ((*after)("Bea Holt and Jo Marsh"), vault_scrubber(con)("Bea Holt and Jo Marsh"))
      << "the kept scrubber scrubs as a fresh one would";
}

TEST_F(ScrubDbTest, DisplayScopeCachesPerConnectionAndNests) {
  add_entity(con, "Jo", "person", "contact");
  int vault_reads = 0;
  count_vault_reads(vault_reads);
  {
    DisplayBatch outer;
    EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo");
    EXPECT_EQ(display_short(con, "[[Contact1]] wrote"), "Jo wrote");
    {
      DisplayBatch inner;
      EXPECT_EQ(rehydrate(con, "[[Contact1]] and [[Contact2]]"), "Jo and [[Contact2]]");
    }
    EXPECT_EQ(vault_reads, 1) << "a nested scope starts from the enclosing scope's maps";
    // Raises this process's vault generation, which makes the next lookup rebuild the maps and
    // drop the residue pattern made from the old aliases.
    add_entity(con, "Bea", "person", "contact");
    EXPECT_EQ(rehydrate(con, "[[Contact2]]"), "Bea") << "this process's new alias is seen at once";
    EXPECT_EQ(display_short(con, "[[Contact2]] wrote"), "Bea wrote") << "and the residue pattern with it";
    EXPECT_TRUE(rename_entity(con, "[[Contact2]]", "Bea Holt"));
    con.commit();
    EXPECT_EQ(rehydrate(con, "[[Contact2]]"), "Bea Holt");
    store::Db second = other();
    // Maps are keyed by handle and file name, so this connection gets an entry of its own. The
    // trace sits on `con` alone, so this read is not counted.
    EXPECT_EQ(rehydrate(second, "[[Contact2]]"), "Bea Holt");   // another connection reads afresh
    const int reads = vault_reads;
    EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo");
    EXPECT_EQ(vault_reads, reads) << "an unchanged vault is not read again";
    // A commit by another connection, past this process's vault functions.
    second.exec("UPDATE entities SET real_value = 'Jo Marsh' WHERE alias = '[[Contact1]]'");
    second.commit();
    {
      DisplayBatch inner;
      EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo Marsh");
    }
    EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo Marsh");
  }
  con.set_trace(nullptr);
  EXPECT_EQ(rehydrate(con, "[[Contact2]]"), "Bea Holt");
  EXPECT_THROW(display_batch([&]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(display_batch([&] { return rehydrate(con, "[[Contact2]]"); }), "Bea Holt");
}

// A nested scope left by a return, by a throw from its body, or by a throw
// while a pinned scope reads its maps gives the enclosing scope back.
TEST_F(ScrubDbTest, ANestedScopeLeftEarlyRestoresTheEnclosingOne) {
  store::Db bare = store::Db::open(":memory:");   // no vault: reading its maps fails
  EXPECT_EQ(display_batch_slot(con, "k"), nullptr);
  {
    DisplayBatch outer;
    // A slot lives in its own scope's map, whose nodes do not move, so its address tells which
    // scope is current.
    auto* mine = display_batch_slot(con, "k");
    ASSERT_NE(mine, nullptr);
    auto early = [&](bool leave) {
      DisplayBatch inner;
      // The return value is worked out before `inner` is destroyed, so this is the inner scope's
      // slot.
      if (leave) return display_batch_slot(con, "k");
      return static_cast<std::shared_ptr<const void>*>(nullptr);
    };
    EXPECT_NE(early(true), mine);
    EXPECT_EQ(display_batch_slot(con, "k"), mine);
    EXPECT_THROW(
        {
          DisplayBatch inner(con);
          EXPECT_NE(display_batch_slot(con, "k"), mine);
          throw std::runtime_error("x");
        },
        std::runtime_error);
    EXPECT_EQ(display_batch_slot(con, "k"), mine);
    // The pinning constructor delegates to the default one, after which the object counts as
    // constructed. A throw while the maps are read therefore still runs the destructor, and that
    // restores the enclosing scope.
    EXPECT_ANY_THROW(DisplayBatch pinned(bare));
    EXPECT_EQ(display_batch_slot(con, "k"), mine);
    // The callback cannot throw, so the failure comes from opening the pinned scope.
    EXPECT_ANY_THROW(display_batch(bare, [] { return 0; }));
    EXPECT_EQ(display_batch_slot(con, "k"), mine);
  }
  EXPECT_EQ(display_batch_slot(con, "k"), nullptr);
}

// A page built in a pinned scope runs no statement per text: its maps are the
// vault as the scope opened, save this process's own vault writes.
TEST_F(ScrubDbTest, APinnedScopeRestoresEveryTextThroughTheMapsItOpenedWith) {
  add_entity(con, "Jo", "person", "contact");
  con.commit();
  int statements = 0, vault_reads = 0;
  // Counts every statement on `con`, so even the small data_version query of an unpinned lookup
  // would show.
  con.set_trace([&](std::string_view sql) {
    ++statements;
    if (sql.find("FROM entities ORDER BY id") != std::string_view::npos) ++vault_reads;
  });
  store::Db second = other();
  {
    DisplayBatch unpinned;
    {
      DisplayBatch page(con);
      EXPECT_EQ(vault_reads, 1);
      const int opened = statements;
      for (int i = 0; i < 50; ++i) EXPECT_EQ(rehydrate(con, "[[Contact1]] wrote"), "Jo wrote");
      EXPECT_EQ(display_short(con, "[[Contact1]] wrote"), "Jo wrote");
      {
        // The copied entry carries the pinned flag with it, so the nested scope skips the version
        // query too.
        DisplayBatch nested;   // a scope inside the page keeps its maps
        EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo");
      }
      EXPECT_EQ(statements, opened) << "no statement per text";
      second.exec("UPDATE entities SET real_value = 'Jo Marsh' WHERE alias = '[[Contact1]]'");
      second.commit();
      EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo") << "one set of maps for the whole page";
      // A new generation overrides the pin. The whole vault is read again, so the other
      // connection's earlier change to Jo arrives together with Bea.
      add_entity(con, "Bea", "person", "contact");
      EXPECT_EQ(rehydrate(con, "[[Contact2]] and [[Contact1]]"), "Bea and Jo Marsh")
          << "this process's vault write is seen at once, with the vault as it now stands";
    }
    second.exec("UPDATE entities SET real_value = 'Jo Holt' WHERE alias = '[[Contact1]]'");
    second.commit();
    // The enclosing scope had no entry for `con` when the page rebuilt its maps, so none was
    // passed up and this lookup reads the vault itself.
    EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo Holt") << "the enclosing scope checks again after the page";
  }
  con.set_trace(nullptr);
}

TEST_F(ScrubDbTest, MapsRebuiltInAnInnerScopeServeTheOuterScopeAfterIt) {
  add_entity(con, "Jo", "person", "contact");
  int vault_reads = 0;
  count_vault_reads(vault_reads);
  {
    DisplayBatch job;
    EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo");
    ASSERT_EQ(vault_reads, 1);
    // Another connection commits: the maps the job's scope holds are stale.
    store::Db second = other();
    second.exec("UPDATE entities SET real_value = 'Jo Marsh' WHERE alias = '[[Contact1]]'");
    second.commit();
    // The first step copies the stale entry, rebuilds it and writes it back to the job's scope;
    // the other four copy the fresh one. That makes 1 + 1 = 2 reads, where rebuilding per step
    // would make 1 + 5 = 6.
    for (int i = 0; i < 5; ++i) {
      DisplayBatch step;   // one short scope per step of the job
      EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo Marsh");
      // The residue pattern is not passed outward, so each step builds its own, but from the maps
      // already held and without a vault read.
      EXPECT_EQ(display_short(con, "[[Contact1]] wrote"), "Jo Marsh wrote");
    }
    EXPECT_EQ(vault_reads, 2) << "the first inner scope's fresh maps serve the later ones";
    EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo Marsh");
    EXPECT_EQ(vault_reads, 2) << "and the outer scope after them";
    // A connection first seen inside an inner scope leaves nothing behind it.
    {
      store::Db third = other();
      DisplayBatch step;
      // The job's scope does not know this connection, so the rebuilt maps are not copied to it.
      // Otherwise a later connection at the same address could meet them.
      EXPECT_EQ(rehydrate(third, "[[Contact1]]"), "Jo Marsh");
    }
    // Still checked against the vault: a change after the inner scopes is seen.
    second.exec("UPDATE entities SET real_value = 'Jo Holt' WHERE alias = '[[Contact1]]'");
    second.commit();
    EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo Holt");
    {
      DisplayBatch step;
      EXPECT_EQ(rehydrate(con, "[[Contact1]]"), "Jo Holt");
    }
    EXPECT_EQ(vault_reads, 3);
  }
  con.set_trace(nullptr);
}

TEST_F(ScrubDbTest, CustomPhrasesInSysKv) {
  EXPECT_TRUE(load_custom_phrases(con).empty());
  auto saved = save_custom_phrases(con, nlohmann::ordered_json::array({"Cheers", "cheers", "gr\u00FC\u00DF dich"}));
  // Duplicates are dropped without regard to case, and the first spelling stays.
  EXPECT_EQ(saved, (std::vector<std::string>{"Cheers", "gr\u00FC\u00DF dich"}));
  store::Db second = other();
  // Read through another connection, so saving has committed. The stored JSON is plain ASCII, with
  // ü and ß written as escapes.
  EXPECT_EQ(store::kv_get(second, CUSTOM_RULES_KEY), "[\"Cheers\", \"gr\\u00fc\\u00df dich\"]");
  EXPECT_EQ(load_custom_phrases(second), saved);
  EXPECT_EQ(violations(con, "Well, cheers."), (std::vector<std::string>{"custom_rule"}));
  EXPECT_EQ(repair_generated_prose(con, "Cheers"), REPAIR_FALLBACK);
  EXPECT_THROW(save_custom_phrases(con, nlohmann::ordered_json(3)), util::ValueError);
  EXPECT_EQ(load_custom_phrases(con), saved);   // a refused list stores nothing
  // Stored text that does not parse, or parses to something other than a list, loads as no phrases
  // instead of throwing; only saving refuses bad input.
  store::kv_set(con, CUSTOM_RULES_KEY, "not json");
  con.commit();
  EXPECT_TRUE(load_custom_phrases(con).empty());
  store::kv_set(con, CUSTOM_RULES_KEY, "{\"a\": 1}");
  con.commit();
  EXPECT_TRUE(load_custom_phrases(con).empty());
  EXPECT_EQ(policy_payload(con)["custom_phrases"].size(), 0u);
}

}  // namespace
}  // namespace kavio::privacy

namespace kavio::privacy {
namespace {

TEST(IntroducedNames, TheOwnersWaysOfIntroducingSomeone) {
  using Found = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Found want;
  };
  // The empty results mark the limits: the name must follow the relation directly, a plural such
  // as "sisters" is no relation, and "call" is not "called". With "named" alone the relation is an
  // empty string.
  const Case cases[] = {
      {"My sister Jo Marsh lives in Leeds", {{"Jo Marsh", "sister"}}},
      {"my best friend, Sam Reed, and our neighbour Ola", {{"Sam Reed", "friend"}, {"Ola", "neighbour"}}},
      {"a colleague called Anna Berg", {{"Anna Berg", "colleague"}}},
      {"the dog named Rex", {{"Rex", ""}}},
      {"My son is Tom", {{"Tom", "son"}}},
      {"my sister lives in Leeds", {}},
      {"My sisters Jo", {}},
      {"call Jo Marsh", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(introduced_names(c.text), c.want) << c.text;
}

TEST_F(ScrubDbTest, AnIntroducedPersonIsVaultedOnceAndTheTextAliased) {
  // Names are vaulted this way only while no recogniser is set. Leeds is not introduced as anyone,
  // so it stays in the text.
  const std::string out = vault_owner_text(con, "My sister Jo Marsh lives in Leeds");
  auto entities = list_entities(con);
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].alias, "[[Sister1]]");
  EXPECT_EQ(out, "My sister [[Sister1]] lives in Leeds");
  // The pattern picks out just "Marsh" here, since a comma ends the name. The whole text is
  // scrubbed before the lookup, "Marsh, Jo" becomes the alias, "Marsh" is no longer found and no
  // second entity is added.
  EXPECT_EQ(vault_owner_text(con, "my sister Marsh, Jo"), "my sister [[Sister1]]");
  EXPECT_EQ(list_entities(con).size(), 1u);
  EXPECT_FALSE(con.in_transaction());
}

}  // namespace
}  // namespace kavio::privacy
