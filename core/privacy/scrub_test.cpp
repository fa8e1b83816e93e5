/*
 * Checks the text-privacy functions from the outside, with literal inputs and exact outputs. A
 * Scrubber swaps vaulted surfaces for aliases, a leak check throws LeakError when a vaulted value
 * can still be read, and rehydration turns aliases back into values. Several tests set these
 * stages against each other: the raw text must be refused, its scrubbed form must pass, and a
 * scrubbed sentence must come back unchanged. Masks, entity spans and the short display text are
 * tested apart, on inputs of their own.
 */
#include "privacy/scrub.hpp"

#include <gtest/gtest.h>

#include "privacy/regex.hpp"

namespace kavio::privacy {
namespace {

struct Case {
  const char* text;
  const char* want;
};

// The rows overlap on purpose. "Anna" begins "Anna Maria", which shares "Maria" with "Maria
// Lopez"; the two pins sit on either side of the digit limit; and several surfaces share one
// alias, so an alias names an entity and not a spelling.
const ReplacementTable kVault = {
    {"+44 7700 900123", "[[Contact3]]"},
    {"Anna Maria", "[[Friend1]]"},
    {"Maria Lopez", "[[Coparent1]]"},
    {"J.R. (Bob)", "[[Colleague1]]"},
    {"jo@example.com", "[[Contact3]]"},
    {"Stra\u00DFe", "[[Place1]]"},
    {"O\u2019Brien", "[[Doctor1]]"},
    {"\uFB01ona", "[[Sister1]]"},
    {"Jo Marsh", "[[Contact3]]"},
    {"1234567", "[[Pin1]]"},
    {"123456", "[[Pin2]]"},
    {"Anna", "[[Friend2]]"},
    {"Bo", "[[Son1]]"},
    {"J", "[[Letter1]]"},
};

TEST(Scrub, TableOfVaultCases) {
  Scrubber scrub(kVault);
  // In "Anna Maria Lopez" both "Anna" and "Anna Maria" match at the first letter. The longer one
  // wins and uses up "Maria", so "Maria Lopez" can no longer match. The capital sharp s, the small
  // one and "SS" all fold to "ss", which is why three spellings reach [[Place1]]. "1234567"
  // becomes [[Pin1]] and not [[Phone]], so vault values are replaced before the phone mask runs.
  const Case cases[] = {
      {"Call Jo Marsh on +44 7700 900123", "Call [[Contact3]] on [[Contact3]]"},
      {"JO MARSH and jo marsh", "[[Contact3]] and [[Contact3]]"},
      {"Jo Marshall called", "Jo Marshall called"},               // whole words only
      {"Anna Maria Lopez", "[[Friend1]] Lopez"},                   // leftmost, then longest
      {"Anna and Maria Lopez", "[[Friend2]] and [[Coparent1]]"},
      {"met J.R. (Bob) today", "met [[Colleague1]] today"},        // metacharacters literal
      {"met JxRx (Bob) today", "met JxRx (Bob) today"},
      {"write to jo@example.com.", "write to [[Contact3]]."},      // vault before the e-mail mask
      {"Fiona and \uFB01ona", "[[Sister1]] and [[Sister1]]"},      // NFKC on both sides
      {"O'Brien and O\u2019BRIEN", "[[Doctor1]] and [[Doctor1]]"}, // quotes folded
      {"STRA\u1E9EE", "[[Place1]]"},                               // capital sharp s
      {"STRASSE", "[[Place1]]"},                                   // full case fold
      {"Stra\u00DFen", "Stra\u00DFen"},
      {"code 1234567 and 123456", "code [[Pin1]] and 123456"},     // short all-digit surfaces skipped
      {"Bo and J", "[[Son1]] and J"},                              // one character is too short
      {"Bob", "Bob"},
      {"\u201Cquote\u201D \u2013 dash\u00A0space", "\"quote\" - dash space"},
      {"_Jo Marsh_", "_Jo Marsh_"},                                // underscore is a word character
      {"\u00E9Jo Marsh", "\u00E9Jo Marsh"},                        // so is any letter
      {"(Jo Marsh)", "([[Contact3]])"},
  };
  // EXPECT and not ASSERT, so one failing row does not hide the rows after it. The streamed text
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(scrub(c.text), c.want) << c.text;
}

TEST(Scrub, CaseVariantsOfDifferentLengthsStillPreferTheLongest) {
  Scrubber scrub(ReplacementTable{{"Jo", "[[Short1]]"}, {"jo marsh", "[[Long1]]"}, {"Zo\u00EB", "[[Girl1]]"},
                                  {"\u03A3\u03BF\u03C6\u03AF\u03B1", "[[Greek1]]"}, {"\u00C9mile", "[[Boy1]]"}});
  // In "JO MARSHES" the longer surface fails at its right edge, because "ES" goes on with the
  // word. The match must then fall back to the shorter "Jo" at the same start instead of giving up
  // there.
  const Case cases[] = {
      {"Jo Marsh", "[[Long1]]"},
      {"JO MARSHES", "[[Short1]] MARSHES"},
      {"ZO\u00CB", "[[Girl1]]"},
      {"\u03C3\u03BF\u03C6\u03AF\u03B1", "[[Greek1]]"},
      {"\u00E9MILE", "[[Boy1]]"},
      {"Emile", "[[Boy1]]"},   // equal once marks are dropped
      {"Emilie", "Emilie"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.text), c.want) << c.text;
}

TEST(Scrub, LaterEntityWinsASharedSurface) {
  // For equal surfaces the row order carries meaning: whoever builds a table must put the alias
  // that should win last.
  Scrubber scrub(ReplacementTable{{"Sam", "[[Contact1]]"}, {"Sam", "[[Friend1]]"}});
  EXPECT_EQ(scrub("ask Sam"), "ask [[Friend1]]");
}

TEST(Scrub, AliasWrittenByThePassIsNotMatchedAgain) {
  // A vaulted surface that looks like an alias's inside must not re-match it.
  Scrubber scrub(ReplacementTable{{"Bob", "[[Contact1]]"}, {"Contact1", "[[Other1]]"}});
  // "Contact1" is itself a surface here, so a second pass over the output would turn the fresh
  // alias into "[[[[Other1]]]]".
  EXPECT_EQ(scrub("Bob"), "[[Contact1]]");
  // The mirror case: an alias already in the text is part of a longer surface. The match that
  // starts at "Ann" begins first and takes the whole of it, so the inner "Contact2" is not
  // replaced by itself.
  Scrubber inner(ReplacementTable{{"Ann [[Contact2]]", "[[Contact1]]"}, {"Contact2", "[[Contact2]]"}});
  EXPECT_EQ(inner("hi Ann [[Contact2]]"), "hi [[Contact1]]");
}

TEST(Scrub, EmptyVaultStillNormalisesAndMasks) {
  Scrubber scrub(ReplacementTable{});
  EXPECT_EQ(scrub("it\u2019s at 51.5074,-0.1278."), "it's at [[Coords]].");
}

TEST(Scrub, ManyChunksGiveTheSameResultAsOneAlternation) {
  ReplacementTable table;
  // Numbers from 100000 to 105999 all have six digits, so no filler surface is the beginning of
  // another and each can match only itself.
  for (int i = 0; i < 6000; ++i) table.push_back({"Filler Name " + std::to_string(100000 + i), "[[Filler" + std::to_string(i) + "]]"});
  // The four surfaces that compete with each other come after 6000 others. If the table is matched
  // in pieces, the winner must still be the one a single alternation would choose.
  table.push_back({"Alpha Beta Gamma", "[[Long1]]"});
  table.push_back({"Beta Gamma Delta", "[[Long2]]"});
  table.push_back({"Alpha", "[[Short1]]"});
  table.push_back({"Gamma", "[[Short2]]"});
  Scrubber scrub(table);
  // Both three-word surfaces fit and have 16 characters, so the earlier start decides: "Alpha Beta
  // Gamma" is replaced and "Delta" is left over.
  EXPECT_EQ(scrub("Alpha Beta Gamma Delta"), "[[Long1]] Delta");
  // "Gammas" breaks the long surface, so "Alpha" alone is taken and "Beta" stays. The separate
  // "Gamma" at the end is still found.
  EXPECT_EQ(scrub("Alpha Beta Gammas, Gamma"), "[[Short1]] Beta Gammas, [[Short2]]");
  // Filler 5999 and filler 0 are the last and the first filler rows, so both ends of the large
  // table are reached.
  EXPECT_EQ(scrub("x Filler Name 105999 y Filler Name 100000"), "x [[Filler5999]] y [[Filler0]]");
}

TEST(Masks, BoundaryOutputs) {
  // The rows fix exact edges. The minus before 33.8688 and the plus before 44 stay in the text,
  // while the blank after the phone run goes with it, giving "+[[Phone]]now". Seven digits are
  // masked and six are not. "20260922" is masked as a bare run, but the same date written with
  // hyphens is kept.
  const Case cases[] = {
      {"at 51.5074,-0.1278.", "at [[Coords]]."},
      {"x -33.8688, 151.2093", "x -[[Coords]]"},
      {"at 51.507,-0.1278", "at 51.507,-0.1278"},            // three decimals: no coordinate
      {"mail john.doe+x@example.co.uk now", "mail [[Email]] now"},
      {"to @example.com", "to [[Email]]"},                    // empty local part
      {"a@b.com.", "[[Email]]."},
      {"call +44 20 7946 0958 now", "call +[[Phone]]now"},
      {"(020) 7946 0958", "(020) [[Phone]]"},
      {"2026-09-22 10", "2026-09-22 10"},
      {"2026-09-22", "2026-09-22"},
      {"on 1999-01-02 12 ok", "on 1999-01-02 12 ok"},  // date-time inside the run
      {"20260922", "[[Phone]]"},
      {"123456789012345678", "123456789012345678"},           // 18 digits: no boundary within 15
      {"123456", "123456"},
      {"1234567", "[[Phone]]"},
      {"ref A1234567", "ref A1234567"},                       // no boundary after a letter
  };
  for (const auto& c : cases) EXPECT_EQ(apply_masks(c.text), c.want) << c.text;
}

// The masks a text cannot need are skipped; the answer is the whole chain's.
TEST(Masks, SkippingAMaskAnswersAsTheWholeChain) {
  // Digits and at signs outside ASCII, and invalid bytes, are where a quick test for "no digit, no
  // address" could disagree with the masks themselves. No row states an expected string: the test
  // asks only that both ways agree.
  const std::string texts[] = {
      "",
      "Step 12",
      "\u0661\u0662\u0663\u0664\u0665\u0666\u0667",             // seven Arabic-Indic digits
      "call 12345\u0666\u0667 now",                                   // five ASCII digits and two others
      "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17",             // fullwidth digits
      "mail a@b.com \xFF\xFE and 51.5074,-0.1278",                   // invalid bytes beside two masks
      "\xC0\x80@b.com",                                               // an overlong NUL before an address
      "x\uFF20example.com",                                           // a fullwidth at sign
      "51.5074,-0.1278 then 0207 946 0958",
      "no digits, no address",
  };
  // The nesting gives the reference order: coordinates first, then e-mail addresses, then phone
  // numbers.
  for (const auto& t : texts) EXPECT_EQ(apply_masks(t), mask_phones(mask_emails(mask_coords(t)))) << t;
}

TEST(LeakCheck, RefusesSurvivingValuesAndPassesAliasedText) {
  const std::vector<std::string> secrets = {"Jo Marsh", "Stra\u00DFe", "O\u2019Brien", "123456", "Bo"};
  struct LeakCase {
    const char* text;
    // Counts the characters of the value as it is vaulted. "Straße" gives 6, although it folds to
    // seven letters and takes seven bytes in UTF-8.
    int len;   // 0: passes
  };
  const LeakCase cases[] = {
      {"Meet Jo Marsh.", 8},
      {"Meet Jo Marshall.", 0},
      {"MEET JO MARSH", 8},
      {"Jo Marshall and Jo Marsh", 8},    // a later whole-word occurrence counts
      {"the STRASSE", 6},                 // full case fold on both sides
      {"Mr O'BRIEN", 7},
      {"code 123456 ok", 6},              // too short to scrub, still blocked
      {"Bo is here", 0},                  // two characters: never tested
      {"Meet [[Contact3]] at [[Place1]]", 0},
      {"xJo Marsh", 0},
  };
  for (const auto& c : cases) {
    if (c.len == 0) {
      EXPECT_NO_THROW(leak_check_strings(secrets, c.text)) << c.text;
      continue;
    }
    try {
      leak_check_strings(secrets, c.text);
      // Reached only when nothing was thrown, so a silent pass counts as a failure.
      ADD_FAILURE() << "passed: " << c.text;
    } catch (const LeakError& e) {
      // The whole message is compared. It gives the length and not the value, so a log line that
      // prints the error does not itself repeat the secret.
      EXPECT_EQ(std::string(e.what()), "Vault string would leak (len=" + std::to_string(c.len) + "). Payload blocked.");
      EXPECT_EQ(e.length(), static_cast<std::size_t>(c.len));
    }
  }
}

TEST(LeakCheck, ScrubbedTextPasses) {
  Scrubber scrub(kVault);
  std::vector<std::string> secrets;
  for (const auto& [surface, alias] : kVault) secrets.push_back(surface);
  // The sentence leaves out "123456" on purpose: the scrubber skips a surface of six digits, but
  // the check refuses it, so scrubbed text holding it would still be blocked.
  EXPECT_NO_THROW(leak_check_strings(secrets, scrub("Jo Marsh, Anna Maria Lopez, O\u2019Brien, \uFB01ona at jo@example.com")));
}

// Hidden characters, combining marks and folds that turn a mark into a
// letter must never keep a vault value in outbound text.
const std::vector<std::string> kSecrets = {"Jo Marsh", "Stra\u00DFe", "123456", "Strau\u00DF"};

// Passes only through the catch branch. The length tells which secret was found, so a refusal for
// the wrong value fails too, unless both have the same length.
void expect_refused(const std::string& text, int len) {
  try {
    leak_check_strings(kSecrets, text);
    ADD_FAILURE() << "passed: " << text;
  } catch (const LeakError& e) {
    EXPECT_EQ(e.length(), static_cast<std::size_t>(len)) << text;
  }
}

TEST(LeakCheck, BoundariesHiddenCharactersAndMarks) {
  const std::pair<const char*, int> refused[] = {
      {"code \u0345123456 ok", 6},      // the mark folds to iota, a letter
      {"code \u037A123456 ok", 6},      // NFKC gives a blank and that mark
      {"STRAUSS\u0345 called", 6},
      {"Jo Mar\u00ADsh", 8},             // soft hyphen
      {"Jo Mar\u200Bsh", 8},             // zero-width space
      {"Jo\u2060 Marsh", 8},             // word joiner
      {"code 1234\u200B56", 6},
      {"Jo\uFE0F Marsh\u200D", 8},       // variation selector, joiner
      {"Jo Marsh\u0327", 8},             // NFKC composes h with the cedilla
      {"Jo Ma\u0301rsh", 8},             // a mark inside the value
      {"JO MARSH\u0301es", 8},           // a mark is no word character
      {"x\u200BJo Marsh", 8},            // a hidden boundary is still a boundary
      {"Jo Marsh\u00ADes", 8},
      {"\uFF2A\uFF4F\u3000Marsh", 8},    // full-width letters and space
      {"STRASSE\u0300", 6},
      {"Jo\u3164Marsh", 8},             // a hidden letter is removed too: the words written together
  };
  for (const auto& [text, len] : refused) expect_refused(text, len);
  const char* passed[] = {
      "Jo Marshes", "xJo Marsh", "Jo Mar\u00ADshall", "xJo\u3164Marsh", "code 1234567", "STRAUSSE",
      "\u0130Strau\u00DF",   // one word: dotted capital I is a letter
  };
  for (const char* text : passed) EXPECT_NO_THROW(leak_check_strings(kSecrets, text)) << text;
}

TEST(Scrub, HiddenCharactersGoWithTheValueAndEverythingElseStays) {
  Scrubber scrub(ReplacementTable{{"Jo Marsh", "[[Contact3]]"}, {"Strau\u00DF", "[[Place1]]"}});
  // What lies inside the matched span goes with it, and what lies outside stays. The cedilla
  // composes with the final h and so belongs to the value, while U+0345 has nothing to compose
  // with after "STRAUSS" and is left standing. The emoji joiners and the soft hyphen in an
  // ordinary word show that hidden characters are not stripped from the rest.
  const Case cases[] = {
      {"call Jo Mar\u00ADsh now", "call [[Contact3]] now"},
      {"Jo\u2060 Marsh", "[[Contact3]]"},
      {"Jo Marsh\u0327 called", "[[Contact3]] called"},
      {"STRAUSS\u0345 called", "[[Place1]]\u0345 called"},
      {"x\u200BJo Marsh", "x\u200B[[Contact3]]"},
      {"\U0001F469\u200D\U0001F4BB and \u2764\uFE0F Jo Marsh", "\U0001F469\u200D\U0001F4BB and \u2764\uFE0F [[Contact3]]"},
      {"soft\u00ADhyphen", "soft\u00ADhyphen"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.text), c.want) << c.text;
}

// A vaulted name written with other spacing, or with its words joined by
// nothing or by hidden characters only, is still the name; a longer word
// that begins like it is not.
TEST(Scrub, SpacingAndJoinedWordsOfAVaultedName) {
  const ReplacementTable table = {{"Anna Berg", "[[Contact1]]"}, {"Jo Marsh", "[[Contact2]]"}};
  const std::vector<std::string> secrets = {"Anna Berg", "Jo Marsh"};
  const Scrubber scrub(table);
  const LeakChecker check(secrets);
  const Case named[] = {
      {"Anna  Berg", "[[Contact1]]"},
      {"Anna\tBerg", "[[Contact1]]"},
      {"Anna\u00A0\u00A0Berg", "[[Contact1]]"},
      {"Anna\nBerg?", "[[Contact1]]?"},
      {"hi Anna \u200B\u3000 Berg!", "hi [[Contact1]]!"},   // the whole written span goes
      {"anna\u200Bberg", "[[Contact1]]"},
      {"AnnaBerg", "[[Contact1]]"},
      {"ANNA\u2060BERG", "[[Contact1]]"},
      {"Anna\u00AD\u200DBerg", "[[Contact1]]"},
      {"\uFF21\uFF2E\uFF2E\uFF21 \uFF22\uFF25\uFF32\uFF27?", "[[Contact1]]?"},
      {"An\u00ADna Berg", "[[Contact1]]"},
      {"Anna \u0301 Berg", "[[Contact1]]"},   // a mark inside the run compares as nothing
      {"(JoMarsh) and Anna\u2009\u2009Berg", "([[Contact2]]) and [[Contact1]]"},
  };
  // Each row states the contract between the two stages: the scrubber yields the expected text,
  // the checker refuses the raw form, and it accepts what the scrubber made of it. Widening only
  // one of the two breaks a row here.
  for (const auto& c : named) {
    EXPECT_EQ(scrub(c.text), c.want) << c.text;
    try {
      check(c.text);
      ADD_FAILURE() << "passed: " << c.text;
    } catch (const LeakError& e) {
      // Every row expects 9, the length of "Anna Berg". In the last row "JoMarsh" comes first in
      // the text, but "Anna Berg" comes first in the list of secrets, and list order decides.
      EXPECT_EQ(e.length(), 9u) << c.text;
    }
    EXPECT_NO_THROW(check(scrub(c.text))) << c.text;
  }
  const char* others[] = {"Annabel Bergson", "Anna's bergamot", "Anna Bergson", "xAnnaBerg", "AnnaBergs"};
  for (const char* t : others) {
    EXPECT_EQ(scrub(t), t) << t;
    EXPECT_NO_THROW(check(t)) << t;
  }
}

// A name of several words in another order or joined by other separators,
// and a person's short forms; the surname alone and longer words are not
// the name.
TEST(Scrub, OrderSeparatorsAndShortFormsOfAVaultedName) {
  const ReplacementTable table = {{"anna@example.org", "[[Contact1]]"}, {"Anna Berg", "[[Contact1]]"},
                                  {"Jo Marsh", "[[Contact2]]"}, {"Leeds Road", "[[Street1]]"}};
  // Flags match the rows by position. "Leeds Road" has none, so its words may change order ("Road,
  // Leeds") but "L. Road" and "Mr. Road" must stay.
  const std::vector<bool> person = {true, true, true, false};
  // The first two entries are in the other order than in the table, so these flags have to be read
  // against this list and not against the table.
  const std::vector<std::string> secrets = {"Anna Berg", "anna@example.org", "Jo Marsh", "Leeds Road"};
  const std::vector<bool> secret_person = {true, true, true, false};
  const Scrubber scrub(table, person);
  const LeakChecker check(secrets, secret_person);
  struct Named {
    const char* text;
    const char* want;
    // Length of the vaulted value, not of what was written: "A. Berg" has seven characters and
    // reports 9.
    std::size_t len;   // reported by the leak check before scrub
  };
  // A leading "@" or "#" goes with the name, as do the separators between its words. A closing
  // mark after the last word stays, so "Berg (Anna)" leaves a single ")". An initial counts in
  // upper case without a full stop ("A Berg") or in lower case with one ("a.Berg").
  const Named named[] = {
      {"@Anna_Berg?", "[[Contact1]]?", 9},
      {"Berg, Anna called", "[[Contact1]] called", 9},
      {"BERG Anna", "[[Contact1]]", 9},
      {"berg anna", "[[Contact1]]", 9},
      {"Anna-Berg", "[[Contact1]]", 9},
      {"anna.berg", "[[Contact1]]", 9},
      {"#AnnaBerg!", "[[Contact1]]!", 9},
      {"@@BergAnna", "[[Contact1]]", 9},
      {"Anna / Berg", "[[Contact1]]", 9},
      {"Anna·Berg", "[[Contact1]]", 9},
      {"berg_-_anna", "[[Contact1]]", 9},
      {"BERG,​ anna", "[[Contact1]]", 9},
      {"A. Berg", "[[Contact1]]", 9},
      {"A Berg said", "[[Contact1]] said", 9},
      {"a.Berg", "[[Contact1]]", 9},
      {"Anna B. said", "[[Contact1]] said", 9},
      {"Mrs Berg", "[[Contact1]]", 9},
      {"ask dr. berg", "ask [[Contact1]]", 9},
      {"Ms. Marsh and J. Marsh", "[[Contact2]] and [[Contact2]]", 8},
      {"Road, Leeds", "[[Street1]]", 10},
      {"ＢＥＲＧ，　ＡＮＮＡ", "[[Contact1]]", 9},   // full-width forms
      {"Berǵ, Anna", "[[Contact1]]", 9},   // an added mark compares as nothing
      {"Berg: Anna", "[[Contact1]]", 9},
      {"Berg (Anna)", "[[Contact1]])", 9},
  };
  for (const auto& c : named) {
    EXPECT_EQ(scrub(c.text), c.want) << c.text;
    try {
      check(c.text);
      ADD_FAILURE() << "passed: " << c.text;
    } catch (const LeakError& e) {
      EXPECT_EQ(e.length(), c.len) << c.text;
    }
    EXPECT_NO_THROW(check(scrub(c.text))) << c.text;
  }
  // The near misses of each rule: "a Berg trail" has a lower-case initial without a full stop,
  // "Anna B" lacks the full stop that a trailing initial needs, "Mrs Anna" puts a title before the
  // given name, and "_Berg Anna" touches a word character.
  const char* others[] = {"Annabel Bergson", "Anna's bergamot", "Berg Annapolis", "the Berg trail", "Berg",
                          "a Berg trail", "Anna B", "Anna Bergs", "_Berg Anna", "Berg Anna_x", "Mrs Marshall", "Mr. Road", "L. Road", "Mrs Anna", "x@Anna",
                          "Anna and Berg", "B. Anna"};
  for (const char* t : others) {
    EXPECT_EQ(scrub(t), t) << t;
    EXPECT_NO_THROW(check(t)) << t;
  }
  // An address that ends in the name stays an address once the name is gone.
  EXPECT_EQ(scrub("x@Anna_Berg"), "x@[[Contact1]]");
  // Without the person flag, no short forms.
  const Scrubber plain(table);
  EXPECT_EQ(plain("A. Berg and Berg, Anna"), "A. Berg and [[Contact1]]");
}

// Every joiner between name words, letters spelled out, initials on either
// side and courtesy titles of the owner's languages; the look-alikes stay.
TEST(Scrub, WidenedSpellingsOfAPersonsName) {
  const ReplacementTable table = {{"Anna Berg", "[[Contact1]]"}, {"anna.berg@example.org", "[[Contact1]]"}};
  const std::vector<bool> person = {true, false};
  const std::vector<std::string> secrets = {"Anna Berg", "anna.berg@example.org"};
  const Scrubber scrub(table, person);
  const LeakChecker check(secrets, person);
  struct Spelling {
    const char* text;
    const char* want;
  };
  // In "[Berg] {Anna}" the replaced span runs from B to the last a. The outer "[" and "}" stay
  // beside the alias, which gives "[[[Contact1]]}".
  const Spelling spellings[] = {
      {"hi Berg, A. here", "hi [[Contact1]] here"},
      {"Berg A. said", "[[Contact1]] said"},
      {"Berg A said", "[[Contact1]] said"},
      {"A Berg said", "[[Contact1]] said"},
      {"Frau Berg", "[[Contact1]]"},
      {"Herr Berg", "[[Contact1]]"},
      {"Mme Berg", "[[Contact1]]"},
      {"Sra. Berg", "[[Contact1]]"},
      {"Signora Berg", "[[Contact1]]"},
      {"Mevrouw Berg", "[[Contact1]]"},
      {"Anna+Berg", "[[Contact1]]"},
      {"Anna (Berg)", "[[Contact1]])"},
      {"A-n-n-a B-e-r-g", "[[Contact1]]"},
      {"say A.n.n.a B.e.r.g!", "say [[Contact1]]!"},
      {"Anna\u2022Berg", "[[Contact1]]"},
      {"Anna|Berg", "[[Contact1]]"},
      {"Anna:Berg", "[[Contact1]]"},
      {"Anna;Berg", "[[Contact1]]"},
      {"Anna~Berg", "[[Contact1]]"},
      {"Anna*Berg", "[[Contact1]]"},
      {"Anna\u2010Berg", "[[Contact1]]"},
      {"Anna^Berg", "[[Contact1]]"},
      {"Anna\u2219Berg", "[[Contact1]]"},
      {"[Berg] {Anna}", "[[[Contact1]]}"},
  };
  for (const auto& c : spellings) {
    EXPECT_EQ(scrub(c.text), c.want) << c.text;
    EXPECT_THROW(check(c.text), LeakError) << c.text;
    EXPECT_NO_THROW(check(scrub(c.text))) << c.text;
  }
  // "e.g." and "U-S-E" look like letters spelled out, but joined they give no part of the name. In
  // "Anna & co, Berg" another word stands between the two.
  const char* lookalikes[] = {"Anna Bergmann", "Bergen", "Annabelle", "Mrs Bergen", "Berg a trail", "e.g. Berg",
                              "U-S-E Berg", "Frau Anna", "Anna & co, Berg"};
  for (const char* t : lookalikes) {
    EXPECT_EQ(scrub(t), t) << t;
    EXPECT_NO_THROW(check(t)) << t;
  }
}

TEST(Scrub, OneWordValuesAreUnchangedByTheOrderRule) {
  // The first row carries the person flag, yet one word has neither a second order nor a surname.
  // So "@" stays before "Anna", and "A. Anna" loses only the name.
  const Scrubber scrub(ReplacementTable{{"Anna", "[[Friend1]]"}, {"Berg", "[[Town1]]"}}, {true, false});
  EXPECT_EQ(scrub("@Anna, Berg-Anna"), "@[[Friend1]], [[Town1]]-[[Friend1]]");
  EXPECT_EQ(scrub("A. Anna"), "A. [[Friend1]]");
}

TEST(Scrub, ASurfaceWrittenTogetherForRealKeepsItsOwnAlias) {
  const Scrubber scrub(ReplacementTable{{"Anna Berg", "[[Contact1]]"}, {"Annaberg", "[[Town1]]"}, {"Jo Marsh", "[[Contact2]]"}});
  // "Annaberg" is also "Anna Berg" written together. The row that spells it that way must win,
  // while "JOMARSH", with no row of its own, still falls to "Jo Marsh".
  EXPECT_EQ(scrub("Annaberg, Anna Berg, JOMARSH"), "[[Town1]], [[Contact1]], [[Contact2]]");
}

TEST(Scrub, InvalidUtf8IsReplacedAndStillChecked) {
  Scrubber scrub(ReplacementTable{{"Jo Marsh", "[[Contact3]]"}});
  // The replacement character is no word character, so the name beside it is still a whole word.
  // When adding rows, note that a \x escape swallows every hex digit after it; "J" ends this one.
  EXPECT_EQ(scrub("\xFFJo Marsh\xFE"), "\uFFFD[[Contact3]]\uFFFD");
  EXPECT_EQ(scrub("Jo Mar\xC3sh"), "Jo Mar\uFFFDsh");
  // A cut-off sequence gives one replacement character for each byte, not one for the whole.
  EXPECT_EQ(scrub("\xF0\x9F\x98"), "\uFFFD\uFFFD\uFFFD");
  expect_refused("\xC0\xAFJo Marsh", 8);
  // Here the bad byte falls inside the name. Its replacement separates "Mar" from "sh", so the
  // value no longer reads as such and the check lets it pass.
  EXPECT_NO_THROW(leak_check_strings(kSecrets, "Jo Mar\xC3sh\xED\xA0\x80"));
}

TEST(LeakCheck, OneReadingOfTheVaultServesManyTexts) {
  const LeakChecker check({"Anna Maria", "Jo Marsh", "Anna"});
  EXPECT_NO_THROW(check("Annabel and Maria"));
  try {
    check("Jo Marsh met Anna Maria");   // the first secret in list order is reported
    ADD_FAILURE();
  } catch (const LeakError& e) {
    // 10 stands for "Anna Maria". "Jo Marsh" would give 8 and the shorter "Anna" 4.
    EXPECT_EQ(e.length(), 10u);
  }
  EXPECT_THROW(check("anna"), LeakError);
  EXPECT_NO_THROW(LeakChecker({})("Jo Marsh"));
}

TEST(Ner, SpansReplacedRightToLeft) {
  // Spans are half-open: 14 to 19 covers "Leeds". They arrive unsorted, and the shorter span that
  // also starts at 14 is dropped in favour of the longer.
  auto r = apply_ner_spans_text("Ann met Bo in Leeds",
                                {{14, 19, "LOCATION"}, {0, 3, "PERSON"}, {8, 10, "PERSON"}, {14, 16, "LOCATION"}});
  // One counter serves all kinds and runs from the right: Leeds 1, Bo 2, Ann 3. Working from the
  // right keeps the offsets of the spans still to come valid.
  EXPECT_EQ(r.text, "[[UnknownPerson3]] met [[UnknownPerson2]] in [[UnknownLocation1]]");
  // ASSERT, because the lines below index into the list. Finds come in order of replacement, so
  // the last one belongs to the first word.
  ASSERT_EQ(r.finds.size(), 3u);
  EXPECT_EQ(r.finds[0].surface_form, "Leeds");
  EXPECT_EQ(r.finds[0].guessed_kind, "LOCATION");
  EXPECT_EQ(r.finds[2].surface_form, "Ann");
  EXPECT_EQ(r.finds[2].context_snippet, "Ann met Bo in Leeds");
}

TEST(Ner, SkipsAliasSpansAndClipsContext) {
  std::string pad(50, 'x');
  std::string text = "[[Contact1]] met Bo " + pad;
  // The first span covers exactly the twelve characters of the alias. It is skipped without using
  // up a number, so "Bo" becomes person 1.
  auto r = apply_ner_spans_text(text, {{0, 12, "PERSON"}, {17, 19, "PERSON"}});
  EXPECT_EQ(r.text, "[[Contact1]] met [[UnknownPerson1]] " + pad);
  ASSERT_EQ(r.finds.size(), 1u);
  // The snippet reaches 40 characters past the end of the span at 19, and on the left stops at the
  // start of the text, which is only 17 characters away.
  EXPECT_EQ(r.finds[0].context_snippet, text.substr(0, 19 + 40));
  // Offsets are characters, not bytes.
  auto u = apply_ner_spans_text("\u00C9mile et Zo\u00E9", {{9, 12, "PERSON"}});
  EXPECT_EQ(u.text, "\u00C9mile et [[UnknownPerson1]]");
  EXPECT_EQ(u.finds[0].surface_form, "Zo\u00E9");
}

TEST(Rehydrate, BracketedAndBareAliases) {
  auto maps = build_rehydrate_maps({{"[[Contact3]]", "Jo Marsh"}, {"[[BestFriend1]]", "Kim"}});
  // A bare alias matches in any case, but only as a whole word. A bracketed one with the wrong
  // case is not rescued through its bare inside, and an unknown one is left as it stands.
  const Case cases[] = {
      {"[[Contact3]] and contact3 and [[Nobody9]]", "Jo Marsh and Jo Marsh and [[Nobody9]]"},
      {"Contact 3 stays", "Contact 3 stays"},
      {"BESTFRIEND1, Contact3s, xContact3", "Kim, Contact3s, xContact3"},
      {"[[contact3]]", "[[contact3]]"},   // a bracketed alias must match exactly
  };
  for (const auto& c : cases) EXPECT_EQ(rehydrate_text(maps, c.text), c.want) << c.text;
}

TEST(Rehydrate, RestoredValuesAreNotReadAgain) {
  // The first value contains the second alias in both forms. A repeated or sequential replacement
  // would put "Secret" into the answer.
  auto maps = build_rehydrate_maps({{"[[Contact1]]", "Ann [[Contact2]] Contact2"}, {"[[Contact2]]", "Secret"}});
  EXPECT_EQ(rehydrate_text(maps, "[[Contact1]]"), "Ann [[Contact2]] Contact2");
}

TEST(Rehydrate, InvertsScrubForKnownEntities) {
  ReplacementTable table = {{"Jo Marsh", "[[Contact3]]"}, {"Anna Maria", "[[Friend1]]"}, {"Leeds", "[[Home1]]"}};
  Scrubber scrub(table);
  auto maps = build_rehydrate_maps({{"[[Contact3]]", "Jo Marsh"}, {"[[Friend1]]", "Anna Maria"}, {"[[Home1]]", "Leeds"}});
  // The round trip is exact because each name is written just as it is vaulted. "jo marsh" would
  // come back as "Jo Marsh".
  const std::string text = "Jo Marsh drives Anna Maria to Leeds; Jo Marsh waits.";
  std::string aliased = scrub(text);
  EXPECT_EQ(aliased.find("Jo Marsh"), std::string::npos);
  EXPECT_EQ(rehydrate_text(maps, aliased), text);
}

TEST(Rehydrate, AliasWithATrailingLineBreakIsNoAliasShape) {
  // The line break sits after the closing brackets, where a pattern ending in "$" can still accept
  // it in some regex dialects. Such an alias must give neither a bare form nor a residue pattern.
  auto maps = build_rehydrate_maps({{"[[Contact1]]\n", "Jo"}});
  EXPECT_TRUE(maps.bare.empty());
  EXPECT_EQ(rehydrate_text(maps, "call Contact1"), "call Contact1");
  auto residue = build_alias_residue({"[[Contact1]]\n"});
  EXPECT_FALSE(residue->search("call Contact 1"));
  EXPECT_TRUE(build_alias_residue({"[[Contact1]]"})->search("call Contact 1"));
}

TEST(DisplayShort, BlanksResidue) {
  auto maps = build_rehydrate_maps({{"[[Contact7]]", "Jo"}});
  auto residue = build_alias_residue(maps.aliases);
  EXPECT_EQ(display_short_text(maps, *residue, "see [[Contact7]]"), "see Jo");
  // "Contact 7" with a blank is not restored by rehydration, yet it still shows an alias to the
  // reader. Any such residue empties the whole text instead of cutting out a part.
  EXPECT_EQ(display_short_text(maps, *residue, "call Contact 7"), "");
  EXPECT_EQ(display_short_text(maps, *residue, "call [[Nobody1]]"), "");
  EXPECT_EQ(display_short_text(maps, *residue, ""), "");
  EXPECT_EQ(display_short_text(maps, *residue, "contacts 7 days"), "contacts 7 days");
}

}  // namespace
}  // namespace kavio::privacy
