// Sender resolution over a real database: aliases from the vault, names
// vaulted, nameless handles quarantined by waiting count, and the WhatsApp
// contact labels improving names and vault persons.
#include "tobrin/types/constants.h"
#include "connectors/messages/resolve.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "accounts/source_permissions.hpp"
#include "connectors/messages/spool.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
#include "connectors/messages/imap/mime.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/tally.hpp"
#include "util/process.hpp"

namespace kavio::connectors::messages::resolve {
namespace {

using nlohmann::ordered_json;

// Fixture for passes over a real database file. Tests store rows with msg, commit, run
// resolve_senders or backfill_whatsapp_names, and read the tables back with SQL. The two counters
// belong to the fixture object, so they run on through a whole test.
class Resolve : public testing::SpoolFixture {
 protected:
  // Stores a row as if from somebody else, since is_from_me is left unset, and does not commit.
  // Rows that keep the default ts tie on time, so the newest name among them is the one with the
  // highest id.
  void msg(store::Db& con, const std::string& source, const std::string& handle, const std::optional<std::string>& name,
           const std::string& ts = "2026-03-01T10:00:00Z") {
    // The running number gives every row its own source_record_id, so repeated messages from one
    // handle stay separate rows and count separately as waiting.
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, sender_name, ts) VALUES (?, ?, ?, ?, ?)",
             {source, std::to_string(++n_), handle, name, ts});
  }
  // A call that answers the given contact labels and counts its calls.
  NativeCall contacts(ordered_json reply) {
    // The reply is captured by value, so a test may edit its JSON afterwards without changing a
    // call it already made. The captured this ties the call to the fixture's lifetime.
    return [this, reply](store::Db&, const ordered_json&, const util::Clock&, const std::string& source,
                         const std::string& tool, const ordered_json&) {
      // Counted before the checks and across every call object of the test, so a count of 0 proves
      // that the backfill returned before it asked for contacts.
      ++calls_;
      EXPECT_EQ(source, "whatsapp");
      EXPECT_EQ(tool, "whatsapp_contacts");
      return reply;
    };
  }
  int n_ = 0, calls_ = 0;
};

// One pass is one commit, the persons it vaults included: a failure part-way
// leaves neither a vaulted person nor an alias, and the next pass does it all.
TEST_F(Resolve, APassThatVaultsSendersIsOneCommitAndAFailurePartWayLeavesNothing) {
  auto con = open();
  // All three rows share a source, so the pass takes them in handle order: the first is vaulted,
  // the second fails at the quarantine insert, and the third is not reached.
  msg(con, "whatsapp", "4915111111", "Anna Berg");
  msg(con, "whatsapp", "4915122222", std::nullopt);   // quarantined after Anna is vaulted
  msg(con, "whatsapp", "4915133333", "Carl Dahl");
  con.commit();
  // The quarantine insert fails, after the first person was vaulted.
  con.exec("CREATE TEMP TRIGGER fail_quarantine BEFORE INSERT ON quarantine BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_THROW(resolve_senders(con), store::SqliteError);
  // resolve_senders catches nothing, so the exception leaves its immediate transaction open. The
  // rollback has to come before the checks and before the next pass begins its own transaction.
  con.rollback();   // as the job's stage wrapper does
  // Zero here shows that the first person was only staged. Had vaulting committed on its own, this
  // entry would have outlived the rollback.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_alias IS NOT NULL"), 0);
  con.exec("DROP TRIGGER fail_quarantine");

  // The counter also holds the commits made so far, so only the difference says anything about
  // this pass.
  const std::uint64_t before = store::commits_made();
  // The result counts message rows that received an alias: one each for the two named senders,
  // none for the quarantined one.
  EXPECT_EQ(resolve_senders(con), 2);
  // resolve_senders calls commit twice, but the call before begin_immediate has nothing open to
  // commit, so only the one at the end counts.
  EXPECT_EQ(store::commits_made() - before, 1u);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(con.scalar_text("SELECT sender_alias FROM messages WHERE sender_raw = '4915111111'"), "[[Contact1]]");
  // The second person gets number 2 because the rolled back pass used up no alias number.
  EXPECT_EQ(con.scalar_text("SELECT sender_alias FROM messages WHERE sender_raw = '4915133333'"), "[[Contact2]]");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM entities"), 2);
  EXPECT_EQ(con.scalar_int("SELECT seen_count FROM quarantine WHERE surface_form = '4915122222' AND resolved = 0"), 1);
}

TEST_F(Resolve, NamedSendersAreVaultedAndNamelessOnesWaitInQuarantine) {
  auto con = open();
  // The three rows of this handle are stored out of time order. The name query skips the nameless
  // row and orders by ts, so the name of 10:00 wins over the one of 08:00.
  msg(con, "whatsapp", "4915111111", std::nullopt, "2026-03-01T09:00:00Z");
  msg(con, "whatsapp", "4915111111", "Old Name", "2026-03-01T08:00:00Z");
  msg(con, "whatsapp", "4915111111", "Anna Berg", "2026-03-01T10:00:00Z");
  // Five rows with one source and handle form a single group with waiting = 5, which becomes the
  // seen_count of a single quarantine row.
  for (int i = 0; i < 5; ++i) msg(con, "whatsapp", "4915122222", std::nullopt);
  msg(con, "signal", "+49 151 3333333", "+49 151 3333333");   // its own number as a name
  con.commit();
  // One usable name is enough for the whole group: all three rows of the first handle are aliased,
  // the nameless one included. The six rows of the other two handles add nothing.
  EXPECT_EQ(resolve_senders(con), 3);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_alias = '[[Contact1]]' AND sender_raw = '4915111111'"), 3);
  auto e = con.query_one("SELECT real_value, kind, role, variants FROM entities WHERE alias = '[[Contact1]]'");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->get_text("real_value"), "Anna Berg");
  EXPECT_EQ(e->get_text("kind"), "person");
  EXPECT_EQ(e->get_text("role"), "contact");
  // The handle is vaulted as a variant beside the name. Later messages from it match on that
  // variant and need no name of their own.
  EXPECT_EQ(e->get_text("variants"), "[\"4915111111\"]");
  // The order is by bytes, so the handle that starts with a plus sign comes before the one that
  // starts with 4.
  auto q = con.query("SELECT surface_form, guessed_kind, context_snippet, seen_count FROM quarantine WHERE resolved = 0 ORDER BY surface_form");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].get_text("surface_form"), "+49 151 3333333");
  EXPECT_EQ(q[0].get_text("context_snippet"), "sender (signal)");
  EXPECT_EQ(q[1].get_text("surface_form"), "4915122222");
  EXPECT_EQ(q[1].get_text("guessed_kind"), "contact");
  EXPECT_EQ(q[1].get_int("seen_count"), 5);
  EXPECT_FALSE(con.in_transaction());

  // Looking again changes nothing; more waiting messages raise the count.
  EXPECT_EQ(resolve_senders(con), 0);
  // The stored count is raised only when more messages wait than it says. Here 5 is not greater
  // than 5, so a repeated pass writes nothing to the row.
  EXPECT_EQ(con.scalar_int("SELECT seen_count FROM quarantine WHERE surface_form = '4915122222'"), 5);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM quarantine"), 2);
  msg(con, "whatsapp", "4915122222", std::nullopt);
  con.commit();
  resolve_senders(con);
  // The new row touches its group, and the pass then counts every waiting message of that group,
  // old and new: 5 + 1 = 6.
  EXPECT_EQ(con.scalar_int("SELECT seen_count FROM quarantine WHERE surface_form = '4915122222'"), 6);

  // A name arrives: the handle is vaulted and its quarantine row resolved.
  msg(con, "whatsapp", "4915122222", "Ben", "2026-03-02T10:00:00Z");
  con.commit();
  // Six rows were waiting and the seventh brought the name. All seven are aliased together,
  // because the update goes by source and handle and not by row.
  EXPECT_EQ(resolve_senders(con), 7);
  EXPECT_EQ(con.scalar_int("SELECT resolved FROM quarantine WHERE surface_form = '4915122222'"), 1);
  // The same handle from another source finds the vaulted variant.
  msg(con, "signal", "4915122222", std::nullopt);
  con.commit();
  // The source is not part of a vault match: the handle equals the variant stored for the other
  // source, so no second person is made.
  EXPECT_EQ(resolve_senders(con), 1);
  EXPECT_EQ(con.scalar_text("SELECT sender_alias FROM messages WHERE source = 'signal' AND sender_raw = '4915122222'"),
            "[[Contact2]]");
}

// Mail from "Berg, Anna <anna@example.org>" is the vaulted Anna Berg: one
// entry, with the form as written among its variants. Another name at her
// address, or her name at an address she does not hold, joins nothing.
TEST_F(Resolve, ADisplayNameInAnotherOrderAtAKnownAddressJoinsTheEntry) {
  auto con = open();
  const std::string anna = privacy::add_entity(con, "Anna Berg", "person", "contact", {"anna@example.org"});
  // The header goes through the real mail parser, so the handle and the display name have the form
  // that stored mail would have.
  const auto from = [](const std::string& header) {
    return imap::parse_mail("From: " + header + "\r\nSubject: hi\r\n\r\nbody\r\n");
  };
  const imap::ParsedMail mail = from("Berg, Anna <anna@example.org>");
  ASSERT_EQ(mail.from_address, "anna@example.org");
  msg(con, "mail", mail.from_address, mail.display_name, "2026-03-01T09:00:00Z");
  con.commit();
  // The handle matches exactly, so the row gets the existing alias. The reordered name matches no
  // known pair, which is what makes the pass offer it to join_name_form.
  EXPECT_EQ(resolve_senders(con), 1);
  auto entities = privacy::list_entities(con);
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].alias, anna);
  EXPECT_EQ(entities[0].real_value, "Anna Berg");
  // The joined form is added after the handle, and the real value stays as it was.
  EXPECT_EQ(entities[0].variants, (std::vector<std::string>{"anna@example.org", "Berg, Anna"}));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_alias = ?", {anna}), 1);

  // The same form again, in another case, adds nothing; neither does a desk
  // name at her address (it is not her name) nor her name at another address.
  const imap::ParsedMail again = from("BERG, ANNA <anna@example.org>");
  // The later ts matters: only the newest name of a group is offered to the entry, so an equal or
  // earlier time could leave this spelling untried. Exact matching is case-sensitive, so the
  // capitals do get as far as join_name_form.
  msg(con, "mail", again.from_address, again.display_name, "2026-03-02T09:00:00Z");
  con.commit();
  resolve_senders(con);
  const imap::ParsedMail desk = from("Office Desk <anna@example.org>");
  msg(con, "mail", desk.from_address, desk.display_name, "2026-03-03T09:00:00Z");
  const imap::ParsedMail other = from("Berg, Anna <anna.b@example.net>");
  // The same words at an unknown address find no alias by handle. The pass then goes the way of a
  // new sender and does not look for an entry with a similar name.
  msg(con, "mail", other.from_address, other.display_name, "2026-03-03T10:00:00Z");
  con.commit();
  resolve_senders(con);
  entities = privacy::list_entities(con);
  // The last address may have brought an entry of its own, so the number of entries is left open.
  // Only the first entry, the one added at the start, has to be unchanged.
  ASSERT_FALSE(entities.empty());
  EXPECT_EQ(entities[0].variants, (std::vector<std::string>{"anna@example.org", "Berg, Anna"}));
  // Three messages came from the known address under three display names, and all carry its alias.
  // The fourth, from the other address, is not among them.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_alias = ?", {anna}), 3);
  EXPECT_FALSE(con.in_transaction());
}

TEST_F(Resolve, OnePersonsSenderFormsLeaveOneVaultEntry) {
  const auto from = [](const std::string& header) {
    return imap::parse_mail("From: " + header + "\r\nSubject: hi\r\n\r\nbody\r\n");
  };
  // Vaulted before, and first met in the mail itself.
  for (const bool vaulted : {true, false}) {
    auto con = open();
    if (vaulted) privacy::add_entity(con, "Anna Berg", "person", "contact", {"anna.berg@example.org"});
    // The addresses differ only in letter case and the second name has its parts swapped. Handles
    // are matched through address_key when the exact spelling is unknown, so all three lead to one
    // entry.
    const char* headers[] = {"Anna Berg <Anna.Berg@Example.ORG>", "\"Berg, Anna\" <anna.berg@example.org>",
                             "Anna Berg <ANNA.BERG@example.org>"};
    std::string day = "2026-03-01T09:00:00Z";
    for (const char* h : headers) {
      const imap::ParsedMail mail = from(h);
      msg(con, "mail", mail.from_address, mail.display_name, day);
      // Index 9 is the last digit of the day, so the messages are dated the 1st, 2nd and 3rd. This
      // holds for up to nine headers.
      day[9] = static_cast<char>(day[9] + 1);
    }
    con.commit();
    resolve_senders(con);
    const auto entities = privacy::list_entities(con);
    ASSERT_EQ(entities.size(), 1u) << vaulted;
    EXPECT_EQ(entities[0].real_value, "Anna Berg");
    // COUNT(DISTINCT) passes over NULL, so this alone would accept rows that were never aliased.
    // The next check closes that gap.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(DISTINCT sender_alias) FROM messages"), 1);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_alias IS NULL"), 0);
  }
}

TEST(AddressKey, SpellingsOfOneAddress) {
  struct Same {
    const char* a;
    const char* b;
    bool same;
  };
  // In the second pair the domain is lowered first, which makes the Gmail rule apply:
  // "a.berg+news" loses its tag, then its dot, and becomes "aberg". The fourth pair has another
  // domain, where the dot stays significant. The third shows both Gmail domains giving one key.
  const Same cases[] = {
      {"Anna.Berg@Example.ORG", "anna.berg@example.org", true},
      {"a.berg+news@GMail.com", "aberg@gmail.com", true},
      {"aberg@googlemail.com", "a.berg@gmail.com", true},
      {"a.berg@example.org", "aberg@example.org", false},
      {"anna@example.org", "anna@example.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(c.a) == address_key(c.b), c.same) << c.a << " " << c.b;
  // Without an "@" the key is empty, and KnownPairs neither stores nor looks up an empty key.
  // Otherwise all names and numbers would match each other.
  EXPECT_EQ(address_key("Anna Berg"), "");
  EXPECT_EQ(address_key("+44 7700 900123"), "");
}

TEST_F(Resolve, TheOwnerIsNeverQueuedForNaming) {
  auto con = open();
  // Stores a message of the owner's own. The separate insert is needed because msg does not set
  // is_from_me, and that column is what makes a handle the owner's.
  auto mine = [&](const std::string& source, const std::string& handle) {
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, is_from_me) VALUES (?, ?, ?, ?, 1)",
             {source, std::to_string(++n_), handle, "2026-03-01T10:00:00Z"});
  };
  // The part before the "@" is all digits, so this handle also counts as a phone number of the
  // owner and can be recognised when another source writes it differently.
  for (int i = 0; i < 7; ++i) mine("whatsapp", "447700900123@phone.invalid");
  // This handle has no digits to compare, so only the exact set of owner handles can recognise it.
  mine("manual", "me");
  msg(con, "signal", "+44 7700 900123", std::nullopt);   // the owner's number in another source
  msg(con, "signal", "+491701234567", std::nullopt);     // the configured Signal account
  msg(con, "whatsapp", "4915122222", std::nullopt);      // a contact with no name yet
  // Queued by an earlier run, before the owner was known.
  con.exec("INSERT INTO quarantine (surface_form, guessed_kind, context_snippet, seen_count, resolved)"
           " VALUES ('me', 'contact', 'sender (manual)', 1, 0)");
  con.commit();
  ordered_json cfg = cfg_;
  // This account never appears with is_from_me set in these rows, so the setting is the only thing
  // that marks it as the owner's.
  cfg["messages"]["signal"] = {{"account", "+491701234567"}};
  // Zero, although most rows are the owner's: an owner's handle is skipped without an alias, so
  // its messages stay unaliased. The empty object as reply gives the backfill nothing to copy.
  EXPECT_EQ(resolve_senders(con, &cfg, &clock_, contacts(ordered_json::object())), 0);
  auto q = con.query("SELECT surface_form FROM quarantine WHERE resolved = 0");
  // The row queued earlier for "me" is gone from the open ones too, because the pass dismisses
  // open contact rows of a handle that proves to be the owner's.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].get_text("surface_form"), "4915122222");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM entities"), 0);
  // Without the setting, the Signal account is a sender like any other.
  EXPECT_EQ(resolve_senders(con), 0);
  // No message was added since the last pass. The account is looked at again only because the
  // cursor carries a digest of the owner settings and that digest has changed.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM quarantine WHERE resolved = 0"), 2);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM quarantine WHERE resolved = 0 AND surface_form = '+491701234567'"), 1);
}

TEST_F(Resolve, MatchingByExactSurfaceThenByDigitSuffix) {
  KnownPairs pairs;
  pairs.add("Anna", "[[Contact1]]");
  // This and the next surface share their last seven digits, 2345678, and so land in the same
  // tail_ bucket in the order they are added. That order decides when both would fit.
  pairs.add("0151 2345678", "[[Contact2]]");   // national number with the trunk zero
  pairs.add("151 2345678", "[[Contact3]]");
  // Six digits are below MIN_PHONE_DIGITS, so this surface can be found only by its exact text.
  pairs.add("123456", "[[Contact4]]");
  pairs.add("a@b.example", "[[Contact5]]");
  // The index keeps the first pair of a surface, so this second alias is never returned for it.
  pairs.add("a@b.example", "[[Contact6]]");
  struct Case {
    std::string handle;
    std::optional<std::string> alias;
  };
  // For "+49 151 2345678" the digits are 491512345678. They do not end with 01512345678 but do end
  // with 1512345678, so the second candidate wins. "9992345678" reaches the same bucket through
  // 2345678, yet neither number ends with the other there, so sharing seven digits is not enough.
  const std::vector<Case> cases = {
      {"Anna", "[[Contact1]]"},
      {"anna", std::nullopt},
      {"a@b.example", "[[Contact5]]"},
      {"+49 151 2345678", "[[Contact3]]"},    // country code: only the number without the zero is a suffix
      {"00491512345678", "[[Contact3]]"},
      {"01512345678", "[[Contact2]]"},
      {"2345678", "[[Contact2]]"},             // seven digits: the first surface ending with it
      {"123456", "[[Contact4]]"},              // exact
      {"x123456", std::nullopt},               // six digits never match by digits
      {"9992345678", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_match(c.handle, pairs), c.alias) << c.handle;
}

TEST_F(Resolve, UsableNames) {
  struct Case {
    std::string name, handle;
    std::optional<std::string> usable;
  };
  // "Room 101" has a letter, so only its digits can rule it out: they equal those of handle 101
  // but not those of 102. The plain numbers fail earlier, for want of a letter. Lengths are
  // counted in characters after the blanks at both ends are dropped, so 200 letters are cut to
  // 160.
  const std::vector<Case> cases = {
      {"  Anna  ", "1", "Anna"},
      {"A", "1", std::nullopt},
      {"anna@x.example", "1", std::nullopt},
      {"1234", "1", std::nullopt},
      {"+49 151 2345678", "4915 12345678", std::nullopt},
      {"Room 101", "101", std::nullopt},
      {"Room 101", "102", "Room 101"},
      {std::string(200, 'z'), "1", std::string(160, 'z')},
      {"\xc3\x84rzte", "1", "\xc3\x84rzte"},
  };
  for (const auto& c : cases) EXPECT_EQ(_usable_contact_name(c.name, c.handle), c.usable) << c.name;
}

TEST_F(Resolve, AddressBookNamesReplaceProfileNamesAndRenameTheVaultPerson) {
  auto con = open();
  msg(con, "whatsapp", "4915111111", "Surfer", "2026-03-01T08:00:00Z");
  msg(con, "whatsapp", "4915111111", std::nullopt, "2026-03-01T09:00:00Z");
  // Five digits are too few for matching by number, so nothing in the vault can tie this handle to
  // the phone. Only the lid_to_pn map of the reply does, and only for names.
  msg(con, "whatsapp", "98765", std::nullopt);   // the contact's linked identity
  con.commit();
  ordered_json profile_only = {
      {"contacts", {{{"their_jid", "4915111111@s.whatsapp.net"}, {"first_name", ""}, {"full_name", ""},
                     {"push_name", "Surfer"}, {"business_name", ""}}}},
      {"lid_to_pn", {{"98765", "4915111111"}}},
      {"account_id", "me"}};
  // The backfill runs first and gives the profile name to the two nameless rows. The pass then
  // finds a name in both groups and aliases all three rows; the result does not count the names
  // filled in.
  EXPECT_EQ(resolve_senders(con, &cfg_, &clock_, contacts(profile_only)), 3);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_name = 'Surfer'"), 3);
  EXPECT_EQ(con.scalar_text("SELECT real_value FROM entities WHERE alias = '[[Contact1]]'"), "Surfer");
  // The linked identity is a handle of its own: a person of its own in the vault.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(DISTINCT sender_alias) FROM messages"), 2);

  ordered_json with_book = profile_only;
  // A filled full_name becomes the book name, which ranks above the push_name that has been shown
  // so far.
  with_book["contacts"][0]["full_name"] = "Anna Berg";
  // Three message rows still show the profile name and are rewritten. Both vault entries are then
  // renamed, since their real value equals the profile name, which makes 5.
  EXPECT_EQ(backfill_whatsapp_names(con, std::nullopt, &cfg_, &clock_, contacts(with_book)), 3 + 2);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_name = 'Anna Berg'"), 3);
  auto e = con.query_one("SELECT real_value, variants FROM entities WHERE alias = '[[Contact1]]'");
  EXPECT_EQ(e->get_text("real_value"), "Anna Berg");
  // The former name stays as a variant after the rename, so text that uses it can still be matched
  // to the entry.
  EXPECT_NE(e->get_text("variants").find("Surfer"), std::string::npos);
  EXPECT_EQ(con.scalar_text("SELECT real_value FROM entities WHERE alias = '[[Contact2]]'"), "Anna Berg");
  // Settled: nothing left to do.
  EXPECT_EQ(backfill_whatsapp_names(con, std::nullopt, &cfg_, &clock_, contacts(with_book)), 0);

  // An owner's own name for the person is not overwritten.
  privacy::rename_entity(con, "[[Contact1]]", "Annie");
  // The vault name is now neither the profile name, nor an address, nor a bare number, so the
  // backfill does not regard it as replaceable, even though the book name has changed again.
  with_book["contacts"][0]["full_name"] = "Anna B.";
  backfill_whatsapp_names(con, std::nullopt, &cfg_, &clock_, contacts(with_book));
  EXPECT_EQ(con.scalar_text("SELECT real_value FROM entities WHERE alias = '[[Contact1]]'"), "Annie");
}

TEST_F(Resolve, AContactKnownByItsLinkedIdNamesItsPhoneMessages) {
  auto con = open();
  msg(con, "whatsapp", "4915111111", std::nullopt, "2026-03-01T08:00:00Z");
  con.commit();
  // The server part has to equal this constant, or the backfill would take 98765 for a phone
  // number and not look it up in lid_to_pn.
  const std::string lid_server = tobrin::types::service_constant(tobrin::types::ServiceRole::LinkedIdServer);
  // The contact is listed under its linked identity alone. Both sides of the map are cut to the
  // part before the "@", so 98765 leads to 4915111111 and the book name is filed under the phone.
  ordered_json reply = {{"contacts", {{{"their_jid", "98765@" + lid_server}, {"full_name", "Anna Berg"}}}},
                        {"lid_to_pn", {{"98765@" + lid_server, "4915111111@s.whatsapp.net"}}}};
  // One message row gets the name. It has no alias yet, so there is no vault entry to rename and
  // nothing more to count.
  EXPECT_EQ(backfill_whatsapp_names(con, std::nullopt, &cfg_, &clock_, contacts(reply)), 1);
  EXPECT_EQ(con.scalar_text("SELECT sender_name FROM messages WHERE sender_raw = '4915111111'"), "Anna Berg");
}

TEST_F(Resolve, NoNamesAreCopiedWithoutWhatsAppCollectionOrForAnotherSession) {
  auto con = open();
  msg(con, "whatsapp", "4915111111", std::nullopt);
  // The permission is checked before the call is made, so with collection off no contact data is
  // even requested.
  accounts::set_collect(con, "whatsapp", false);
  con.commit();
  ordered_json reply = {{"contacts", {{{"their_jid", "4915111111@s.whatsapp.net"}, {"full_name", "Anna"}}}},
                        {"lid_to_pn", ordered_json::object()}};
  EXPECT_EQ(backfill_whatsapp_names(con, std::nullopt, &cfg_, &clock_, contacts(reply)), 0);
  EXPECT_EQ(calls_, 0);
  accounts::set_collect(con, "whatsapp", true);
  con.commit();
  // A session path other than the configured one ends the backfill before the call, because the
  // contacts on offer belong to the configured session.
  EXPECT_EQ(backfill_whatsapp_names(con, std::string("/elsewhere/session.db"), &cfg_, &clock_, contacts(reply)), 0);
  EXPECT_EQ(calls_, 0);
  // The row is still nameless here, which also confirms that the two refused attempts wrote
  // nothing.
  EXPECT_EQ(backfill_whatsapp_names(con, std::nullopt, &cfg_, &clock_, contacts(reply)), 1);
  // The build's own call answers no contact data.
  EXPECT_EQ(backfill_whatsapp_names(con, std::nullopt, &cfg_, &clock_), 0);
}

// What a pass leaves behind: aliases and names of every message, the vault
// and the quarantine.
std::string outcome(store::Db& con) {
  // Two databases count as equal when these texts are equal. quote() keeps NULL apart from an
  // empty text. The cursor is left out on purpose, as passes that start differently may still have
  // to end alike.
  std::string out;
  for (const char* sql :
       {"SELECT 'm', quote(id), quote(sender_alias), quote(sender_name) FROM messages ORDER BY id",
        "SELECT 'e', quote(alias), quote(real_value), quote(kind), quote(role), quote(variants) FROM entities ORDER BY id",
        "SELECT 'q', quote(surface_form), quote(guessed_kind), quote(context_snippet), quote(seen_count),"
        " quote(resolved) FROM quarantine ORDER BY id"}) {
    store::Stmt st = con.prepare(sql);
    while (st.step()) {
      for (int i = 0; i < st.column_count(); ++i) out += st.get_text(i) + " ";
      out += "\n";
    }
  }
  return out;
}

// The statements a call runs against messages.
class MessageReads {
 public:
  // Sets the connection's one trace callback, which points back to this object. The connection
  // must therefore outlive it, and the destructor takes the callback off again.
  explicit MessageReads(store::Db& con) : con_(con) {
    con_.set_trace([this](std::string_view sql) {
      if (sql.find("messages") != std::string_view::npos) seen_.emplace_back(sql);
    });
  }
  ~MessageReads() { con_.set_trace({}); }
  // Hands over what was recorded and leaves the list empty, so each look covers only the
  // statements since the one before.
  std::vector<std::string> take() { return std::exchange(seen_, {}); }
  // Of the queries a pass runs on messages, only the one that collects every unaliased group uses
  // GROUP BY. The query for touched groups uses DISTINCT, so this tells a full pass from a partial
  // one.
  static bool grouped(const std::vector<std::string>& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const std::string& s) { return s.find("GROUP BY") != std::string::npos; });
  }

 private:
  store::Db& con_;
  std::vector<std::string> seen_;
};

class ResolveCursor : public Resolve {
 protected:
  // A settled profile: a vaulted sender, one waiting without a name, one
  // whose number cannot be a name, and one aliased already.
  void settle(store::Db& con) {
    // The entry exists before the first pass, and no row below has a usable name. The pass
    // therefore vaults nobody, which is the condition for writing the cursor.
    privacy::add_entity(con, "Anna Berg", "person", "contact", {"4915111111"});
    msg(con, "whatsapp", "4915111111", std::nullopt);
    for (int i = 0; i < 3; ++i) msg(con, "whatsapp", "4915122222", std::nullopt);
    msg(con, "signal", "491514444444", "+49 151 4444444");
    msg(con, "whatsapp", "4915166666", std::nullopt);
    con.exec("INSERT INTO quarantine (surface_form, guessed_kind, context_snippet, seen_count, resolved)"
             " VALUES ('elsewhere', 'person', 'a message body', 1, 0)");
    con.commit();
    resolve_senders(con);
    // With the cursor in place and nothing stored since, this pass takes the early return.
    resolve_senders(con);
  }
};

TEST_F(ResolveCursor, AnIdleRunReadsNoOldMessageAndANewOneOnlyItsSenders) {
  auto con = open();
  settle(con);
  const std::string settled = outcome(con);
  // Tracing starts after the profile is settled, so the full pass made during settling is not
  // recorded.
  MessageReads reads(con);

  // Nothing new: no group is formed, no message row is read, nothing changes.
  EXPECT_EQ(resolve_senders(con), 0);
  const auto idle = reads.take();
  EXPECT_FALSE(MessageReads::grouped(idle));
  // The early return needs one fact from messages, the newest id, to compare with the cursor. Any
  // other statement here would mean that rows were read.
  for (const auto& sql : idle) EXPECT_NE(sql.find("MAX(id)"), std::string::npos) << sql;
  // The trace also records what outcome and the counts below read from messages. That does no
  // harm, since none of those statements groups rows.
  EXPECT_EQ(outcome(con), settled);

  // New rows: two from the vaulted sender and one from a sender never seen.
  msg(con, "whatsapp", "4915111111", std::nullopt);
  msg(con, "whatsapp", "4915111111", std::nullopt);
  msg(con, "whatsapp", "4915177777", std::nullopt);
  con.commit();
  // Both new rows of the vaulted sender are aliased. The third row opens a quarantine entry and
  // adds nothing to the result.
  EXPECT_EQ(resolve_senders(con), 2);
  EXPECT_FALSE(MessageReads::grouped(reads.take()));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_raw = '4915111111' AND sender_alias IS NULL"), 0);
  EXPECT_EQ(con.scalar_int("SELECT seen_count FROM quarantine WHERE surface_form = '4915177777' AND resolved = 0"), 1);
  // This sender has no message after the cursor, so its group is not visited and its count stays
  // at 3.
  EXPECT_EQ(con.scalar_int("SELECT seen_count FROM quarantine WHERE surface_form = '4915122222' AND resolved = 0"), 3);

  // And idle again.
  const std::string after = outcome(con);
  // The previous pass vaulted nobody and so moved the cursor to the newest id; the early return
  // applies again.
  EXPECT_EQ(resolve_senders(con), 0);
  EXPECT_FALSE(MessageReads::grouped(reads.take()));
  EXPECT_EQ(outcome(con), after);
}

// A pass from the cursor ends where a pass over every group ends, whatever
// changed since the settled pass.
TEST_F(ResolveCursor, APassFromTheCursorEndsAsAFullPassWould) {
  // One change made to a settled profile, with the configuration for the pass that follows and
  // whether the cursor is expected to outlive the change.
  struct Case {
    const char* what;
    std::function<void(store::Db&)> change;
    ordered_json cfg;   // the configuration of the pass after the change (none: no configuration)
    bool cursor_kept;   // whether the change leaves the cursor, so the pass starts from it
  };
  const std::vector<Case> cases = {
      {"new messages from a vaulted, a named and a nameless sender",
       [this](store::Db& con) {
         msg(con, "whatsapp", "4915111111", std::nullopt);
         // A name that gets vaulted ends the partial pass: from this group on, every later
         // unaliased group is looked at, because it may match the new pairs.
         msg(con, "whatsapp", "4915188888", "Carla Dorn");
         msg(con, "whatsapp", "4915188888", std::nullopt);
         msg(con, "whatsapp", "4915122222", std::nullopt);
       },
       nullptr, true},
      {"a named sender whose number another source's quarantined sender shares",
       [this](store::Db& con) { msg(con, "imessage", "+49 151 4444444", "Dora Eck"); }, nullptr, true},
      {"a named sender whose number an earlier group shares",
       [this](store::Db& con) { msg(con, "whatsapp", "+49 151 4444444", "Hugo Ilm"); }, nullptr, true},
      {"a repeated line that names stored messages",
       [this](store::Db& con) {
         const std::vector<ordered_json> again = {{{"source", "whatsapp"}, {"source_record_id", "r1"},
                                                   {"sender_raw", "4915122222"}, {"ts", "2026-03-01T10:00:00Z"},
                                                   {"body", "x"}}};
         spool::ingest_records(con, "whatsapp", again, clock_);
         // Settles the profile again with the still nameless record, so that the name below is the
         // only change the compared passes have to deal with.
         resolve_senders(con);
         resolve_senders(con);
         auto named = again;
         // The name goes to a message that is already stored. The cursor must be dropped for this,
         // as a look at newer ids alone would miss it.
         named[0]["sender_name"] = "Emil Falk";
         spool::ingest_records(con, "whatsapp", named, clock_);
       },
       nullptr, false},
      {"a vault person for a quarantined handle",
       [](store::Db& con) { privacy::add_entity(con, "Gert Haas", "person", "contact", {"4915166666"}); },
       nullptr, false},
      {"the owner dismisses a quarantined sender",
       [](store::Db& con) {
         // The pass looks only for open rows, so the three messages that still wait bring a new
         // quarantine row for this handle. A cursor left in place would hide that.
         con.exec("UPDATE quarantine SET resolved = 1 WHERE surface_form = '4915122222'");
         con.commit();
       },
       nullptr, false},
      {"a message from a handle the owner had not used",
       [this](store::Db& con) {
         // The cursor stays, but new_owner_handle finds a handle the owner had not used before and
         // sends the pass over every group. The open quarantine row for this number is then
         // dismissed.
         con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, is_from_me) VALUES ('whatsapp', ?, "
                  "'4915166666', '2026-03-01T11:00:00Z', 1)",
                  {"own-" + std::to_string(++n_)});
         con.commit();
       },
       nullptr, true},
      {"a message from the owner's number, written otherwise than a quarantined sender's",
       [this](store::Db& con) {
         // The digits are those of the quarantined 4915122222, but the spelling makes a group of
         // its own. Looking only at touched groups would leave the older quarantine row open.
         con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, is_from_me) VALUES ('manual', ?, "
                  "'+49 151 22222', '2026-03-01T11:00:00Z', 1)",
                  {"own-" + std::to_string(++n_)});
         con.commit();
       },
       nullptr, true},
      {"the owner's Signal account names a quarantined handle",
       [](store::Db&) {},
       {{"timezone", "UTC"}, {"messages", {{"signal", {{"account", "4915122222"}}}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The test framework sets the fixture up once per test, so each case renews it by hand. The
    // record counter belongs to the derived fixture and is reset separately.
    TearDown();
    SetUp();
    n_ = 0;
    {
      auto con = open();
      settle(con);
      c.change(con);
      con.commit();
      // Moves everything from the write-ahead log into the main file, as only that file is copied
      // below. The block then closes the connection before the copy is made.
      con.query("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string full_db = db_ + ".full";
    std::filesystem::copy_file(db_, full_db);
    auto run = [&](store::Db& con) {
      // A null configuration is passed on as no configuration at all, which also skips the contact
      // backfill.
      const ordered_json* cfg = c.cfg.is_null() ? nullptr : &c.cfg;
      return resolve_senders(con, cfg, &clock_, contacts(ordered_json::object()));
    };
    // The reference looks at every group on every pass.
    auto run_everything = [&](store::Db& con) {
      // Without a stored cursor the pass cannot be partial or return early. It has to be removed
      // before every pass, since a settled pass writes it anew.
      con.exec("DELETE FROM sys_kv WHERE key = 'messages.resolve.cursor'");
      con.commit();
      return run(con);
    };
    auto from_cursor = open();
    // Checks the premise of the case: had the cursor vanished unexpectedly, both sides would run
    // full passes and their agreement would prove nothing.
    EXPECT_EQ(store::kv_get(from_cursor, "messages.resolve.cursor").has_value(), c.cursor_kept);
    auto everything = store::Db::open(full_db);
    // One pass is not enough to compare. When a person is vaulted after an earlier group with the
    // same number was visited, that group gets its alias only in the second pass, which is a full
    // one because the first left no cursor.
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      EXPECT_EQ(run(from_cursor), run_everything(everything));
      EXPECT_EQ(outcome(from_cursor), outcome(everything));
    }
  }
}

// The program itself: the owner's own messages and a manual log line queue
// no name, and the owner's service constants class the chats.
TEST_F(Resolve, RunMessagesOverTheOwnersOwnMessagesWithTheServiceConstants) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::filesystem::path constants = dir_ / "wa-constants.json";
  write(constants, R"({"PhoneServer": "p.example", "GroupChatServer": "g.example", "LinkedIdServer": "l.example"})");
  // Narrows the file to its owner. The last part of the test shows that the program refuses a
  // constants file that others may write.
  std::filesystem::permissions(constants, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The stream is a temporary and closes at the end of the statement, so the configuration is
  // complete on disk before the program starts.
  std::ofstream(cfg_path_) << "timezone: UTC\nmessages:\n  spool_dir: " << root_.string()
                           << "\n  whatsapp:\n    constants_file: " << constants.string() << "\n";
  // Builds one spool line for a message of the owner's own. Only the id and the chat vary, so the
  // server part of the chat alone decides the kind that is checked later.
  auto own = [](const std::string& id, const std::string& chat) {
    return ordered_json{{"source", "whatsapp"}, {"source_record_id", id},   {"chat_id", chat},
                        {"sender_raw", "447700900123"}, {"ts", "2026-03-01T10:00:00Z"}, {"body", "on my way"},
                        {"is_from_me", true}}
        .dump();
  };
  std::string lines;
  for (int i = 0; i < 7; ++i) lines += own("d" + std::to_string(i), "4915111111@p.example") + "\n";
  // One chat is on the configured group server and one on a server the constants do not name,
  // which has to come out as unknown.
  lines += own("g1", "120363-1@g.example") + "\n" + own("u1", "status@elsewhere.example") + "\n";
  write(root_ / "whatsapp" / "0001.ndjson", lines);

  util::ProcessOptions opts;
  // The program gets exactly this environment, with its home, database and configuration all
  // pointing at the test's own files.
  opts.env = std::map<std::string, std::string>{{"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_}, {"QUENDO_CONFIG", cfg_path_}};
  opts.timeout = std::chrono::seconds(120);
  const std::string core = std::string(build) + "/core/kavio-core";
  auto logged = util::run_process({core, "log", "Bought milk"}, opts);
  ASSERT_EQ(logged.exit_code, 0) << logged.output << logged.error_output;
  auto r = util::run_process({core, "run", "messages"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  // The run succeeds even when the constants are refused, so the exit code alone would not show
  // that the file was used.
  EXPECT_EQ(r.error_output.find("service constants"), std::string::npos) << r.error_output;

  auto con = open();
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM quarantine WHERE resolved = 0"), 0);
  // Nine spool lines, seven direct, one group and one other, plus the line logged by hand.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages"), 10);
  auto kind = [&](const std::string& id) {
    return con.scalar_text("SELECT conversation_kind FROM messages WHERE source_record_id = ?", {id});
  };
  EXPECT_EQ(kind("d0"), "direct");
  EXPECT_EQ(kind("g1"), "group");
  EXPECT_EQ(kind("u1"), "unknown");
  // Closed before the program runs on the same database again, and opened anew afterwards to read
  // what it stored.
  con.close();

  // A file that others may write is refused, and said so: the chats stay unknown.
  std::filesystem::permissions(constants, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
  // The new id makes this a new message. Its chat is on the same server that gave "direct" before,
  // so a different kind can only come from the refused constants.
  write(root_ / "whatsapp" / "0002.ndjson", own("d9", "4915111111@p.example") + "\n");
  r = util::run_process({core, "run", "messages"}, opts);
  // Refusing the file is reported on the error output but does not fail the run; the message is
  // still stored.
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_NE(r.error_output.find("quendo: WhatsApp service constants not used (" + constants.string() +
                                "): others may write it"),
            std::string::npos)
      << r.error_output;
  con = open();
  EXPECT_EQ(con.scalar_text("SELECT conversation_kind FROM messages WHERE source_record_id = 'd9'"), "unknown");
}

}  // namespace
}  // namespace kavio::connectors::messages::resolve
