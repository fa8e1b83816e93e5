/*
 * Drives candidate selection, proposing, countdown settling and the owner-facing texts against a
 * database copied fresh for each test, with a fixed clock and a push double that records what it
 * is handed. The fixture writes mail rows; a test then calls propose_unsubscribes or run_grace and
 * reads back outbox rows, recommendation rows and recorded pushes. Proposing has to come first,
 * because run_grace settles only countdowns that an earlier proposal armed, and time moves only
 * when a test advances the clock. Table-driven tests share one database across their cases, so
 * cases clear rows or use a new sender to stay independent.
 */
#include "actions/unsubscribe.hpp"

#include <gtest/gtest.h>

#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "actions/stages.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace ledger = kavio::actions::ledger;
namespace policy = kavio::actions::policy;
namespace store = kavio::store;
namespace unsub = kavio::actions::unsubscribe;
using kavio::util::FixedClock;
using kavio::util::parse_iso_utc;

namespace {

// A literal copy rather than unsub::CLOSING, so an edit to the header's wording fails these tests
// until this text is changed too. Pushes and the text functions carry this form, with the long
// dash.
const std::string CLOSING =
    "Unsubscribing can't be undone \u2014 I can't put you back on the list if you change your mind.";

// As the gate stores a notice: addresses aliased, dashes plain.
const std::string STORED_CLOSING =
    "Unsubscribing can't be undone - I can't put you back on the list if you change your mind.";

// Member order matters: the directory is built before the database that is opened inside it and is
// destroyed after it, and the recorder outlives the Push made from it.
struct Unsubscribe : ::testing::Test {
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  // Tuesday 10 March 2026, noon.
  FixedClock clock{*parse_iso_utc("2026-03-10T12:00:00Z")};
  // The empty unsubscribe object leaves its settings at their defaults, which the tests count on:
  // 8 messages within 30 days, three places a run and a two-hour window. The 72 hours are the
  // processing floor that a sender whose newest mail is 80 hours old falls below.
  ordered_json cfg{{"timezone", "UTC"},
                   {"quiet_hours", ordered_json::array({"00:00", "00:00"})},
                   {"interventions", {{"spontaneous", true}}},
                   {"processing", {{"lookback_hours", 72}}},
                   {"actions", {{"unsubscribe", ordered_json::object()}}}};
  kavio::testing::peers::RecordingPush pushes;
  kavio::deliver::Push push = kavio::deliver::Push::of(pushes.push());
  // Gives each inserted mail its own source_record_id. It is not reset when a case deletes the
  // messages.
  int n = 0;

  // Measured from the clock at the moment of the call, so mail written after an advance is still
  // recent.
  std::string hours_ago(int h) { return kavio::util::iso_utc(clock.now() - std::chrono::hours(h)); }
  // One bulk mail; endpoints empty mean none.
  std::int64_t mail(const std::string& sender, const std::string& ts, const std::string& http, bool one_click,
                    const std::string& mailto = "", int bulk = 1, const std::string& source = "mail") {
    // An absent endpoint is bound as NULL, not as empty text. The sender is stored exactly as
    // passed, which leaves lower-casing to candidates().
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, is_bulk, unsubscribe_http,"
             " unsubscribe_mailto, unsubscribe_one_click) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {source, std::to_string(++n), sender, ts, bulk, http.empty() ? store::Param(nullptr) : store::Param(http),
              mailto.empty() ? store::Param(nullptr) : store::Param(mailto), one_click ? 1 : 0});
    // Committed at once, because the functions under test expect the connection with no
    // transaction open.
    con.commit();
    return con.scalar_int("SELECT max(id) FROM messages").value_or(0);
  }
  // `count` one-click mails a day apart, the newest `newest_h` hours ago.
  std::int64_t loud(const std::string& sender, int count, int newest_h = 1,
                    const std::string& endpoint = "https://shop.example/u/") {
    std::int64_t last = 0;
    // Counts down so that the newest mail is inserted last and its id is the one returned. With
    // count 8 and newest_h 1, i = 7 is 169 hours old and ends in /7, while i = 0 is one hour old
    // and ends in /0.
    for (int i = count - 1; i >= 0; --i)
      last = mail(sender, hours_ago(newest_h + 24 * i), endpoint + std::to_string(i), true);
    return last;
  }
  // Flattens each candidate to "address/count" in the order returned, so a single vector
  // comparison checks who qualifies, how often they wrote and how they are ranked.
  std::vector<std::string> senders() {
    std::vector<std::string> out;
    for (const auto& c : unsub::candidates(con, cfg, clock)) out.push_back(c.sender + "/" + std::to_string(c.count));
    return out;
  }
  // The result is dereferenced without a check, so the id has to be one that exists in the outbox.
  ordered_json row(std::int64_t id) { return *ledger::get_action(con, id); }
  // The codes are stored as JSON text and keep their order, which lets tests read the last one
  // added with back().
  std::vector<std::string> codes(std::int64_t id) { return ledger::json_list(row(id)["reason_codes"].get<std::string>()); }
  std::vector<ordered_json> rows() { return ledger::list_actions(con, std::nullopt, 100); }
};

TEST_F(Unsubscribe, CandidateRules) {
  // `fill` writes the mail for a case, and `want` is the expected senders() output, order
  // included.
  struct Case {
    const char* name;
    std::function<void(Unsubscribe&)> fill;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"eight in the lookback make a candidate, seven do not",
       [](Unsubscribe& t) {
         // Pins both sides of the default minimum: eight qualifies and seven does not, with the
         // mails spread over at most 169 hours so that the lookback plays no part.
         t.loud("news@shop.example", 8);
         t.loud("quiet@shop.example", 7);
       },
       {"news@shop.example/8"}},
      {"mail older than the lookback does not count",
       [](Unsubscribe& t) {
         // Seven recent mails plus one that is 31 days old. Counting the old one would make eight,
         // so an empty result shows that the 30-day limit applies to each mail.
         t.loud("news@shop.example", 7);
         t.mail("news@shop.example", t.hours_ago(24 * 31), "https://shop.example/old", true);
       },
       {}},
      {"a plain web link without the one-click marker is no endpoint",
       [](Unsubscribe& t) {
         // Eight recent bulk mails, so the volume is enough and only the missing one-click marker,
         // with no mailto beside it, keeps the sender out.
         for (int i = 0; i < 8; ++i) t.mail("web@shop.example", t.hours_ago(1 + 24 * i), "https://shop.example/u", false);
       },
       {}},
      {"newest mail before the processing floor drops the sender",
       [](Unsubscribe& t) { t.loud("stale@shop.example", 9, 80); },
       {}},
      {"not bulk, or not mail, does not count",
       [](Unsubscribe& t) {
         // Both senders reach eight recent mails with a usable endpoint. Only the bulk flag of the
         // first and the source of the second rule them out.
         for (int i = 0; i < 8; ++i) t.mail("a@shop.example", t.hours_ago(1 + i), "https://s.example/u", true, "", 0);
         for (int i = 0; i < 8; ++i)
           t.mail("b@shop.example", t.hours_ago(1 + i), "https://s.example/u", true, "", 1, "whatsapp");
       },
       {}},
      {"addresses not of the accepted shape are no candidates",
       [](Unsubscribe& t) {
         // Every sender here has eight mails, so the shape of the address alone decides. The last
         // one is the control that shows the others would have qualified.
         t.loud("no-at-sign.example", 8);
         t.loud("two@@shop.example", 8);
         t.loud("nodot@localhost", 8);
         t.loud("\"quoted\"@shop.example", 8);
         t.loud("a b@shop.example", 8);
         t.loud("ok@shop.example", 8);
       },
       {"ok@shop.example/8"}},
      {"loudest first, then by address; case folds into one sender",
       [](Unsubscribe& t) {
         // b@ is inserted before a@ with the same count, so their order in the result comes from
         // the address. The two spellings of loud@ have five mails each and rank first only when
         // added up to ten.
         t.loud("b@shop.example", 9);
         t.loud("a@shop.example", 9);
         t.loud("Loud@Shop.example", 5);
         t.loud("loud@shop.example", 5);
       },
       {"loud@shop.example/10", "a@shop.example/9", "b@shop.example/9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, and mail left from the previous case would be counted in the
    // next.
    con.exec("DELETE FROM messages");
    con.commit();
    c.fill(*this);
    EXPECT_EQ(senders(), c.want);
  }
}

// Both senders end up with exactly eight mails, seven older and one newer, so list@ comes first by
// address alone. The newest mail supplies method, endpoint and message id, while older mails with
// another method still count.
TEST_F(Unsubscribe, TheNewestEndpointWinsAndMailOnlyIsMailto) {
  loud("news@shop.example", 7, 5);
  // This mail carries both kinds of endpoint; the one-click one takes precedence over the mailto.
  const auto newest = mail("news@shop.example", hours_ago(2), "https://shop.example/fresh", true,
                           "mailto:leave@shop.example");
  loud("list@lists.example", 7, 5);
  const auto mailto_only = mail("list@lists.example", hours_ago(1), "", false, "mailto:leave@lists.example?subject=unsubscribe");
  const auto got = unsub::candidates(con, cfg, clock);
  ASSERT_EQ(got.size(), 2u);
  // Seven one-click mails and one mailto mail make the eight, yet the method is mailto because the
  // newest mail offers nothing else.
  EXPECT_EQ(got[0].sender, "list@lists.example");
  EXPECT_EQ(got[0].method, "mailto");
  EXPECT_EQ(got[0].endpoint, "mailto:leave@lists.example?subject=unsubscribe");
  EXPECT_EQ(got[0].message_id, mailto_only);
  EXPECT_EQ(got[1].method, "one_click");
  EXPECT_EQ(got[1].endpoint, "https://shop.example/fresh");
  EXPECT_EQ(got[1].message_id, newest);
  EXPECT_EQ(got[1].last_ts, hours_ago(2));
}

// Follows a sender without standing consent from mail to outbox row, to the undelivered notice
// held for the pile, to the one summary push.
TEST_F(Unsubscribe, AnAskIsAPileMemberAndThePileSpeaksWithoutTheAddress) {
  const auto newest = loud("news@shop.example", 8);
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 1);
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  const auto id = all[0]["id"].get<std::int64_t>();
  const auto r = row(id);
  EXPECT_EQ(r["action_type"], "email.unsubscribe");
  EXPECT_EQ(r["status"], "proposed");
  EXPECT_EQ(r["tainted"], 1);
  EXPECT_EQ(r["proposed_by"], "kavio");
  // The reference is compared as stored JSON text and names the newest of the eight mails, the
  // same one the endpoint comes from.
  EXPECT_EQ(r["source_refs"], "[\"message:" + std::to_string(newest) + "\"]");
  // No window is armed, since the sender is not in auto_senders.
  EXPECT_TRUE(r["not_before"].is_null());
  const auto params = ordered_json::parse(r["params"].get<std::string>());
  EXPECT_EQ(params, (ordered_json{{"sender", "news@shop.example"}, {"method", "one_click"}, {"endpoint", "https://shop.example/u/0"}}));
  // The order is part of the check. The last code is what makes the row a pile member, and it
  // joins the DOMAIN and TYPE constants with a slash.
  EXPECT_EQ(codes(id), (std::vector<std::string>{"bulk_sender_volume", "unsubscribe_sender:news@shop.example",
                                                 "unsubscribe_method:one_click",
                                                 "coalesce_group:admin/unsubscribe_confirm"}));
  // The needle includes the closing quote of the JSON string, so the reference for action 1 cannot
  // match the one for action 12. A delivered value of 0 means the member itself was held back and
  // only the summary went out.
  auto member = con.query_one("SELECT message, delivered FROM recommendations WHERE instr(goal_refs, ?) > 0",
                              {"\"action:" + std::to_string(id) + "\""});
  ASSERT_TRUE(member);
  EXPECT_EQ(member->get_int("delivered"), 0);
  EXPECT_NE(member->get_text("message").find(
                "8 bulk emails from [[Email]] in the last 30 days. Bulk mail never gets judged here, so none of "
                "it has ever become a task or reached you as anything but volume. Want me to unsubscribe? " + STORED_CLOSING),
            std::string::npos)
      << member->get_text("message");
  ASSERT_EQ(pushes.calls().size(), 1u);
  EXPECT_EQ(pushes.calls()[0].title, "Kavio: newsletters you could drop");
  // rfind with position 0 tests for a prefix, so the body may go on after the closing sentence.
  EXPECT_EQ(pushes.calls()[0].body.rfind("There's one newsletter you could drop. I've lined it up in the Window \u2014 "
                                         "one tap each, and nothing happens until you tap. " + CLOSING, 0),
            0u)
      << pushes.calls()[0].body;
  // The push leaves the device's owner with a count only; the address stays in the outbox.
  EXPECT_EQ(pushes.calls()[0].body.find("news@"), std::string::npos);

  // Proposed once ever: a second run offers nothing and says nothing.
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 0);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(pushes.calls().size(), 1u);
  ledger::reject_action(con, clock, id);
  // Rejecting the proposal does not free the sender: an earlier proposal blocks a new one even
  // after the owner has said no.
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 0);
}

TEST_F(Unsubscribe, MailtoRoutesAndLiteralSenderMatching) {
  // Older mails one-click, the newest only mail.
  loud("list@lists.example", 7, 5);
  mail("list@lists.example", hours_ago(1), "", false, "mailto:leave@lists.example?subject=unsubscribe");
  // An earlier proposal for axb@ must not hide a_b@.
  ledger::Proposal earlier;
  // In a LIKE pattern the underscore stands for any character, so a search for a_b@ would also
  // find axb@. This row makes such a match visible, and it also means axb@ itself has been offered
  // already.
  earlier.action_type = "email.unsubscribe";
  earlier.params = {{"sender", "axb@x.example"}, {"method", "one_click"}, {"endpoint", "https://x.example/u"}};
  earlier.reason_codes = {"unsubscribe_sender:axb@x.example"};
  ledger::propose_action(con, clock, earlier);
  loud("axb@x.example", 8);
  loud("a_b@x.example", 8);
  cfg["actions"]["unsubscribe"]["auto_senders"] = {"  LIST@lists.example "};

  // Three senders are loud enough, but axb@ has its earlier proposal, which leaves list@ and a_b@.
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 2);
  // The target is the recipient for an email.send and the sender for an email.unsubscribe, so the
  // mailto row is found under leave@ and not under list@.
  std::map<std::string, ordered_json> by_target;
  for (const auto& r : rows()) by_target[r["target"].get<std::string>()] = r;
  ASSERT_TRUE(by_target.count("leave@lists.example"));
  ASSERT_TRUE(by_target.count("a_b@x.example"));
  const auto send = by_target["leave@lists.example"];
  EXPECT_EQ(send["action_type"], "email.send");
  // The mailto URI is taken apart into recipient and subject. It has no body, and the draft uses
  // "unsubscribe" for that as well.
  EXPECT_EQ(ordered_json::parse(send["params"].get<std::string>()),
            (ordered_json{{"to", "leave@lists.example"}, {"subject", "unsubscribe"}, {"body", "unsubscribe"}}));
  const auto id = send["id"].get<std::int64_t>();
  // Standing consent is recorded here as needing a tap, in place of owner_standing_consent, and
  // the row still joins the pile.
  EXPECT_EQ(codes(id), (std::vector<std::string>{"bulk_sender_volume", "unsubscribe_sender:list@lists.example",
                                                 "unsubscribe_method:mailto", "standing_consent_needs_tap_for_send",
                                                 "coalesce_group:admin/unsubscribe_confirm"}));
  EXPECT_TRUE(send["not_before"].is_null()) << "mail in the owner's name never counts down";
  auto member = con.query_one("SELECT message FROM recommendations WHERE instr(goal_refs, ?) > 0",
                              {"\"action:" + std::to_string(id) + "\""});
  ASSERT_TRUE(member);
  EXPECT_NE(member->get_text("message").find(
                "This one only unsubscribes by email - want me to send it? " + STORED_CLOSING +
                " You asked me to handle this sender myself, but sending mail in your name always needs your tap."),
            std::string::npos);
  // Two members share one push, whose text switches to the plural.
  ASSERT_EQ(pushes.calls().size(), 1u);
  EXPECT_EQ(pushes.calls()[0].body.rfind("There are 2 newsletters you could drop. I've lined them up", 0), 0u);
}

TEST_F(Unsubscribe, UnusableEndpointsSkipOnlyTheirSenderAndUseUpTheirPlace) {
  // The loudest three are chosen; two of them cannot be offered.
  loud("local@shop.example", 12, 1, "https://127.0.0.1:8443/u");
  for (int i = 0; i < 11; ++i)
    mail("quote@shop.example", hours_ago(1 + 24 * i), "https://shop.example/\"x", true);
  loud("fine@shop.example", 10);
  loud("fourth@shop.example", 9);
  // The counts 12, 11, 10 and 9 fix the ranking, so the three places go to local@, quote@ and
  // fine@. The loopback endpoint and the one containing a double quote are refused, and their
  // places are not handed on to fourth@ in the same run.
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 1);
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["target"], "fine@shop.example");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM recommendations WHERE message LIKE '%local@%'").value_or(-1), 0);
  // Skipped senders stay candidates; the next run's three places reach the fourth.
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 1);
  // fine@ has been proposed and drops out, so local@, quote@ and fourth@ now hold the three places
  // and only fourth@ can be offered.
  EXPECT_EQ(rows().size(), 2u);

  // Policy forbidden and a mailto URI with two recipients skip too.
  con.exec("DELETE FROM messages");
  con.commit();
  loud("two@lists.example", 8, 1, "mailto:a@lists.example,b@lists.example?x=");
  policy::set_policy(con, clock, "email.unsubscribe", "forbidden");
  loud("forbidden@shop.example", 8);
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 0);
  // A forbidden policy skips the sender before a row is written, so the two rows from the earlier
  // runs are still the only ones.
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(Unsubscribe, SwitchesAndSettingsOfTheWrongKind) {
  loud("news@shop.example", 8);
  // `set` receives both the settings and the database, because the agency switch lives in the
  // database and the others in the configuration.
  struct Case {
    const char* name;
    std::function<void(ordered_json&, store::Db&)> set;
    long long want;
  };
  const std::vector<Case> cases = {
      {"disabled", [](ordered_json& c, store::Db&) { c["actions"]["unsubscribe"]["enabled"] = false; }, 0},
      {"agency off", [](ordered_json&, store::Db& db) { policy::set_agency_enabled(db, false); }, 0},
      {"spontaneous notices off", [](ordered_json& c, store::Db&) { c["interventions"]["spontaneous"] = false; }, 0},
      {"max_per_run below zero", [](ordered_json& c, store::Db&) { c["actions"]["unsubscribe"]["max_per_run"] = -1; }, 0},
      {"min_messages of the wrong kind takes 8",
       [](ordered_json& c, store::Db&) { c["actions"]["unsubscribe"]["min_messages"] = true; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case keeps its changes out of the next one.
    ordered_json local = cfg;
    c.set(local, con);
    EXPECT_EQ(unsub::propose_unsubscribes(con, local, clock, push), c.want);
    // Without this, a proposal made in one case would hide the sender from the following cases.
    // The agency switch below is turned back on for the same reason.
    con.exec("DELETE FROM action_outbox");
    con.commit();
    policy::set_agency_enabled(con, true);
  }
  // A number written as text is not converted; the setting falls back to its default of 8.
  cfg["actions"]["unsubscribe"]["min_messages"] = "9";
  EXPECT_EQ(kavio::actions::read_unsubscribe_settings(cfg).min_messages, 8);
  // A bare string in place of a list gives consent to nobody, not even to the sender it names.
  cfg["actions"]["unsubscribe"]["auto_senders"] = "news@shop.example";
  EXPECT_TRUE(kavio::actions::read_unsubscribe_settings(cfg).auto_senders.empty());
  // Bad entries are dropped one by one instead of voiding the list: blank texts, the number and
  // the boolean go, and the remaining address is trimmed and lower-cased.
  cfg["actions"]["unsubscribe"]["auto_senders"] = {" A@B.example ", "", "  ", 3, true};
  EXPECT_EQ(kavio::actions::read_unsubscribe_settings(cfg).auto_senders, (std::set<std::string>{"a@b.example"}));
}

TEST_F(Unsubscribe, MaxPerRunZeroStillDeliversAnEarlierPilesSummary) {
  loud("news@shop.example", 8);
  // An earlier run's member whose summary never went out (push refused).
  pushes.fail_next(2);
  // The return value counts proposals, not deliveries, so it is 1 although the push was refused.
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 1);
  // Taken after the first run, so only a push made by the second run can satisfy the check below.
  const auto before = pushes.calls().size();
  cfg["actions"]["unsubscribe"]["max_per_run"] = 0;
  loud("other@shop.example", 8);
  // With no places left other@ is not offered, yet the run goes on to deliver the summary that is
  // still waiting. It speaks of one newsletter, the earlier member.
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 0);
  EXPECT_EQ(rows().size(), 1u);
  ASSERT_GT(pushes.calls().size(), before);
  EXPECT_EQ(pushes.calls().back().body.rfind("There's one newsletter you could drop.", 0), 0u);
}

// The full course of a standing-consent sender: armed at noon, announced in a push of its own,
// approved once the window is over.
TEST_F(Unsubscribe, TheCountdownAndItsSettling) {
  cfg["actions"]["unsubscribe"]["auto_senders"] = {"news@shop.example"};
  loud("news@shop.example", 8);
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 1);
  const auto id = rows()[0]["id"].get<std::int64_t>();
  // Noon plus the default window of two hours, stored as UTC text.
  EXPECT_EQ(row(id)["not_before"], "2026-03-10T14:00:00Z");
  // There is no coalesce_group code, so the countdown stays out of the pile and its notice goes
  // out directly.
  EXPECT_EQ(codes(id), (std::vector<std::string>{"bulk_sender_volume", "unsubscribe_sender:news@shop.example",
                                                 "unsubscribe_method:one_click", "owner_standing_consent"}));
  ASSERT_EQ(pushes.calls().size(), 1u);
  const auto notice = pushes.calls()[0];
  // Unlike the pile summary, this title names the sender, so the owner knows what would be
  // stopped.
  EXPECT_EQ(notice.title, "Kavio: unsubscribing from news@shop.example");
  EXPECT_NE(notice.body.find("You told me to handle this sender myself, so I'll do it after 14:00 on Tue 10 Mar unless "
                             "you stop me. That window is your chance to say no \u2014 it is not an undo. " + CLOSING),
            std::string::npos)
      << notice.body;
  EXPECT_EQ(notice.body.find("Happens at"), std::string::npos);
  ASSERT_TRUE(notice.actions.is_array());
  EXPECT_NE(notice.actions.dump().find("Stop it"), std::string::npos);
  EXPECT_NE(notice.actions.dump().find("Do it now"), std::string::npos);

  // Not before the window ends; then approved by grace.
  EXPECT_EQ(unsub::run_grace(con, cfg, clock), 0);
  // Lands exactly on 14:00, which shows that the end of the window is inclusive: the countdown is
  // due at that instant, not a moment later.
  clock.advance({.minutes = 120});
  EXPECT_EQ(unsub::run_grace(con, cfg, clock), 1);
  EXPECT_EQ(row(id)["status"], "approved");
  EXPECT_EQ(row(id)["approved_by"], "grace");
  EXPECT_EQ(codes(id).back(), "grace_window_elapsed");
  // The row is approved by now, so another run finds nothing to settle and does not count it
  // twice.
  EXPECT_EQ(unsub::run_grace(con, cfg, clock), 0);
}

// Each case arms a countdown, breaks a condition, lets the window pass and expects an ordinary
// proposal with the matching code.
TEST_F(Unsubscribe, SettlingChecksInOrderAndDisarmsOnTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(Unsubscribe&, std::int64_t)> set;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"agency off first, although consent is also withdrawn",
       [](Unsubscribe& t, std::int64_t) {
         // Two conditions fail together, and only the code of the first one checked may be
         // recorded.
         policy::set_agency_enabled(t.con, false);
         t.cfg["actions"]["unsubscribe"]["auto_senders"] = ordered_json::array();
       },
       "grace_cancelled_agency_off"},
      {"scope forbidden", [](Unsubscribe& t, std::int64_t) { policy::set_policy(t.con, t.clock, "email.unsubscribe", "forbidden"); },
       "grace_cancelled_scope_forbidden"},
      {"consent withdrawn",
       [](Unsubscribe& t, std::int64_t) { t.cfg["actions"]["unsubscribe"]["auto_senders"] = {"other@shop.example"}; },
       "grace_cancelled_consent_withdrawn"},
      {"never delivered",
       [](Unsubscribe& t, std::int64_t id) {
         t.con.exec("UPDATE recommendations SET delivered = 0 WHERE instr(goal_refs, ?) > 0",
                    {"\"action:" + std::to_string(id) + "\""});
         t.con.commit();
       },
       "grace_cancelled_never_delivered"},
  };
  // A sender is proposed only once ever, so each case needs a new address. The clock is not turned
  // back, and hours_ago follows it.
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sender = "s" + std::to_string(++k) + "@shop.example";
    cfg["actions"]["unsubscribe"]["auto_senders"] = {sender};
    loud(sender, 8);
    ASSERT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 1);
    const auto id = con.scalar_int("SELECT max(id) FROM action_outbox").value_or(0);
    // Guards the case: with no window armed, the null check further down would pass without
    // proving anything.
    ASSERT_FALSE(row(id)["not_before"].is_null());
    // Runs after arming and before the window ends, as a change of mind by the owner would.
    c.set(*this, id);
    clock.advance({.minutes = 121});
    EXPECT_EQ(unsub::run_grace(con, cfg, clock), 0);
    EXPECT_EQ(row(id)["status"], "proposed");
    // The cancelled window is cleared while the status stays "proposed", so the owner can still
    // decide and later runs have no countdown left to look at.
    EXPECT_TRUE(row(id)["not_before"].is_null());
    EXPECT_EQ(codes(id).back(), c.code);
    // The switch and the policy are kept in the shared database and must be restored, or the next
    // proposal would be refused.
    policy::set_agency_enabled(con, true);
    policy::set_policy(con, clock, "email.unsubscribe", "conversation_confirm");
  }
}

TEST_F(Unsubscribe, ACountdownWhoseNoticeNeverReachedTheOwnerIsNotApproved) {
  cfg["actions"]["unsubscribe"]["auto_senders"] = {"news@shop.example"};
  loud("news@shop.example", 8);
  // The gate admits level 1 but the push refuses every delivery.
  pushes.fail_when([](const kavio::deliver::PushNotice&) { return true; });
  // The refused push does not undo the proposal: it is counted, and its countdown is armed.
  EXPECT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push), 1);
  const auto id = rows()[0]["id"].get<std::int64_t>();
  // Armed (the notice row exists) yet never delivered: settling disarms it.
  clock.advance({.minutes = 121});
  EXPECT_EQ(unsub::run_grace(con, cfg, clock), 0);
  EXPECT_EQ(row(id)["status"], "proposed");
  EXPECT_EQ(codes(id).back(), "grace_cancelled_never_delivered");
}

// Separates the two halves of the stage: an assignment on the roster stops it from proposing but
// not from settling countdowns.
TEST_F(Unsubscribe, TheRosterOwnsProposingButTheStageStillSettles) {
  cfg["actions"]["unsubscribe"]["auto_senders"] = {"news@shop.example"};
  loud("news@shop.example", 8);
  // Passing false for `speak` does not keep the countdown from being armed, as the approval at the
  // end shows.
  ASSERT_EQ(unsub::propose_unsubscribes(con, cfg, clock, push, false), 1);
  loud("other@shop.example", 8);
  // The assignment falls due the day after the test's clock, so its presence alone is enough to
  // take proposing away from the stage.
  con.exec("INSERT INTO duty_assignments (id, template, created_at, next_due)"
           " VALUES ('d1', 'unsubscribe', '2026-03-01T00:00:00Z', '2026-03-11T00:00:00Z')");
  con.commit();
  clock.advance({.minutes = 121});
  // No new proposal for other@, but the elapsed countdown is approved.
  EXPECT_EQ(kavio::actions::stages::run_unsubscribe(con, cfg, clock, push), 1);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["status"], "approved");
}

// The text functions need neither database nor clock, so no fixture is used and the wording is
// pinned in full.
TEST(UnsubscribeTexts, GoldenStrings) {
  unsub::Candidate c{"news@shop.example", 8, "", "one_click", "https://x", 1};
  // The address appears as it is here; it is replaced by an alias only when the gate stores a
  // notice.
  EXPECT_EQ(unsub::evidence_text(c, 30),
            "8 bulk emails from news@shop.example in the last 30 days. Bulk mail never gets judged here, so none of it "
            "has ever become a task or reached you as anything but volume.");
  EXPECT_EQ(unsub::ask_text(c, 30, false), unsub::evidence_text(c, 30) + " Want me to unsubscribe? " + CLOSING);
  EXPECT_EQ(unsub::ask_text(c, 30, true), unsub::ask_text(c, 30, false)) << "one-click asks carry no consent sentence";
  // Verb, noun and pronoun change with the number, while "one tap each" stays the same for a
  // single member.
  EXPECT_EQ(unsub::pile_text(1), "There's one newsletter you could drop. I've lined it up in the Window \u2014 one tap "
                                 "each, and nothing happens until you tap. " + CLOSING);
  EXPECT_EQ(unsub::pile_text(3), "There are 3 newsletters you could drop. I've lined them up in the Window \u2014 one "
                                 "tap each, and nothing happens until you tap. " + CLOSING);
  EXPECT_EQ(unsub::ask_title("a@b.example"), "Kavio: unsubscribe from a@b.example?");
  EXPECT_EQ(unsub::countdown_title("a@b.example"), "Kavio: unsubscribing from a@b.example");
  // The owner's zone, no leading zero on the day.
  EXPECT_EQ(unsub::window_words(*parse_iso_utc("2026-03-03T13:05:00Z"), "Europe/Berlin"), "14:05 on Tue 3 Mar");
  // The zone decides the day as well as the hour: in UTC this is still 31 December, while in
  // Berlin the same instant is 00:59 on 1 January.
  EXPECT_EQ(unsub::window_words(*parse_iso_utc("2026-12-31T23:59:00Z"), "UTC"), "23:59 on Thu 31 Dec");
  struct Shape {
    const char* text;
    bool ok;
  };
  // The refused texts cover an empty local part, an empty piece on either side of the dot, a
  // missing dot, a second "@" and forbidden characters. The trailing newline shows that the whole
  // text has to match. Underscore and percent are accepted, which is why senders must be compared
  // literally and not as LIKE patterns.
  for (const auto& s : std::vector<Shape>{{"a@b.c", true}, {"a_b%c@x.example", true}, {"@b.c", false},
                                          {"a@.c", false}, {"a@b.", false}, {"a@b", false}, {"a@b@c.d", false},
                                          {"a;b@c.d", false}, {"a@b.c\n", false}, {"a\\b@c.d", false}})
    EXPECT_EQ(unsub::accepted_address(s.text), s.ok) << s.text;
}

}  // namespace
