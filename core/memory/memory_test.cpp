/*
 * Pins the memory ledger from the outside: tests write through remember() or the command layer,
 * then read back through active_memories(), ranked(), context_lines() and raw SQL. The Ledger
 * fixture gives a test its own database connection and clock, so ids start at 1 and literals such
 * as "memory #1" hold. Several tests edit rows with SQL after writing them, to reach states that
 * remember() is not asked for here. The ranking tests at the end also install process-wide
 * citation hooks and remove them through small guard structs, since a hook left behind would point
 * at dead locals.
 */
#include "memory/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "memory/commands.hpp"
#include "memory/preferences.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "util/errors.hpp"

namespace kavio::memory {
namespace {

using graph::testing::at;
using graph::testing::GraphDb;

// Adds ledger shortcuts to the graph fixture. Rows go in through remember() rather than plain
// inserts, so aliasing, the upsert rule and the claim node take part in each test that uses add().
struct Ledger : GraphDb {
  // With only a key and value this writes an owner-confirmed fact with no source and no window,
  // which ranks in the "owner" class. Tests that need a weaker class pass confirmed = false with a
  // kind or a source_ref.
  std::int64_t add(const std::string& key, const std::string& value, const std::string& kind = "fact",
                   bool confirmed = true, const std::string& source_ref = "",
                   std::optional<std::string> from = std::nullopt, std::optional<std::string> until = std::nullopt,
                   std::vector<std::string> evidence = {}, double confidence = 0.8) {
    RememberArgs a;
    a.key = key;
    a.value = value;
    a.kind = kind;
    a.user_confirmed = confirmed;
    a.source_ref = source_ref;
    a.valid_from = std::move(from);
    a.valid_until = std::move(until);
    a.evidence = std::move(evidence);
    a.confidence = confidence;
    return remember(con, clock, a);
  }
  // Keeps the order of active_memories(), so a test can compare the whole vector and check both
  // which rows speak and in what order.
  std::vector<std::int64_t> active_ids(int limit = 30) {
    std::vector<std::int64_t> ids;
    for (const auto& r : active_memories(con, &clock, limit)) ids.push_back(r.id);
    return ids;
  }
  // Reads one row whatever its status, unlike active_ids(). The id must exist, because the query
  // result is dereferenced directly.
  MemoryRow row(std::int64_t id) {
    auto r = con.query_one(
        "SELECT id, created_at, updated_at, key, kind, value, confidence, user_confirmed, evidence, source_ref, "
        "valid_from, valid_until, status FROM memory_items WHERE id = ?",
        {id});
    return row_from(*r);
  }
  // Records an executed, tainted memory.note whose result is "memory:<id>". That result text ties
  // the action to the memory row; with it in place and no support rows, supported() turns false
  // for that id.
  void taint_note_for(std::int64_t id) {
    con.exec(
        "INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition, tainted, result) "
        "VALUES ('2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', 'memory.note', 'executed', 'auto', 1, ?)",
        {"memory:" + std::to_string(id)});
    con.commit();
  }
};

// Teaching covers confirmed preferences only, and its signature is the empty string while there
// are none. Callers can compare signatures to notice a change, so it must repeat exactly on
// unchanged data and move when a value does.
TEST(PreferenceTeaching, TeachingRowsAndTheirSignature) {
  Ledger l;
  EXPECT_TRUE(preferences::teaching(l.con).empty());
  EXPECT_EQ(preferences::teaching_signature(l.con), "");
  const auto id = l.add("owner.preference:aa", "No calls before ten", "preference");
  l.add("owner.preference:bb", "Maybe walks", "preference", false);   // not confirmed: no teaching
  const auto rows = preferences::teaching(l.con, &l.clock);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "preference");
  // The two references differ on purpose: ref carries the row id, plan_ref carries the key, so
  // plan_ref stays the same when another row takes over that key.
  EXPECT_EQ(rows[0]["ref"], "memory:" + std::to_string(id));
  EXPECT_EQ(rows[0]["plan_ref"], "memory:owner.preference:aa");
  EXPECT_EQ(rows[0]["text"], "No calls before ten");
  const std::string first = preferences::teaching_signature(l.con);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(preferences::teaching_signature(l.con), first);
  // Only the value changes here, while id and key stay, so a signature built from ids or keys
  // alone would fail the last expectation.
  l.con.exec("UPDATE memory_items SET value = 'No calls before eleven' WHERE id = ?", {id});
  l.con.commit();
  EXPECT_NE(preferences::teaching_signature(l.con), first);
}

// Follows one row through the command layer and checks exit codes as well as text. Retiring is not
// repeatable: the first call returns 0, the second finds no active row and returns 1.
TEST(MemoryCommands, RememberListRetireRoundTrip) {
  Ledger l;
  std::ostringstream out, err;
  RememberArgs a;
  a.key = "wake_time";
  a.value = "06:30";
  ASSERT_EQ(remember_cmd(l.con, l.clock, a, out, err), 0);
  EXPECT_EQ(out.str(), "memory #1 recorded\n");
  // Each remembered row also has a claim node keyed "claim:memory:<id>"; the ranking test below
  // patches its JSON through that key.
  EXPECT_TRUE(graph::get_node_by_key(l.con, "claim", "claim:memory:1"));

  // The stream accumulates, so it is emptied before the next command; otherwise the exact
  // comparison would also see the earlier output.
  out.str("");
  ASSERT_EQ(list_cmd(l.con, l.clock, 30, out), 0);
  EXPECT_EQ(out.str(), "#1 [fact] wake_time: 06:30 [confirmed]\n");

  out.str("");
  EXPECT_EQ(retire_cmd(l.con, l.clock, 1, "rejected", out), 0);
  EXPECT_EQ(out.str(), "memory #1: rejected\n");
  out.str("");
  EXPECT_EQ(retire_cmd(l.con, l.clock, 1, "rejected", out), 1);
  EXPECT_EQ(out.str(), "no active memory #1\n");

  out.str("");
  ASSERT_EQ(list_cmd(l.con, l.clock, 30, out), 0);
  EXPECT_EQ(out.str(), "no active memory.\n");
}

// A missing end prints as "?" once the other bound is set, while a row with no bounds gets no
// parentheses at all. Unconfirmed rows show their confidence with two decimals, so 0.7 prints as
// 0.70.
TEST(MemoryCommands, ListShowsWindowsAndConfidenceMarks) {
  Ledger l;
  l.add("trip", "Lisbon", "travel", true, "", "2025-03-01T00:00:00Z", std::nullopt);
  l.add("coffee", "oat milk", "fact", false, "", std::nullopt, std::nullopt, {}, 0.7);
  std::ostringstream out;
  ASSERT_EQ(list_cmd(l.con, l.clock, 30, out), 0);
  EXPECT_EQ(out.str(),
            "#1 [travel] trip: Lisbon (2025-03-01T00:00:00Z to ?) [confirmed]\n"
            "#2 [fact] coffee: oat milk [conf=0.70]\n");
}

// A bound must be a full timestamp with a zone: a bare date, a time without an offset and a plain
// word are each refused. Refusal means exit code 1, the message on err and nothing on out.
TEST(MemoryCommands, RefusesWindowsThatCouldNeverBeCurrent) {
  Ledger l;
  struct Case {
    const char* from;
    const char* until;
    const char* message;
  };
  const Case cases[] = {
      {"2026-03-29", nullptr, "quendo: invalid --valid-from '2026-03-29' (expected a UTC ISO timestamp)\n"},
      {"2026-03-29T10:00:00", nullptr,
       "quendo: invalid --valid-from '2026-03-29T10:00:00' (expected a UTC ISO timestamp)\n"},
      {nullptr, "tomorrow", "quendo: invalid --valid-until 'tomorrow' (expected a UTC ISO timestamp)\n"},
  };
  for (const auto& c : cases) {
    RememberArgs a;
    a.key = "k";
    a.value = "v";
    // A null pointer stands for an option that was not given. It must not be assigned, since that
    // would build a std::string from null.
    if (c.from) a.valid_from = c.from;
    if (c.until) a.valid_until = c.until;
    std::ostringstream out, err;
    EXPECT_EQ(remember_cmd(l.con, l.clock, a, out, err), 1);
    EXPECT_EQ(err.str(), c.message);
    EXPECT_EQ(out.str(), "");
  }
  // Checked after the loop, so it covers all the cases at once: validation comes before the write
  // and leaves no row behind.
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM memory_items"), 0);
}

// Names known to the vault are replaced on the way in and restored on the way out. The table must
// hold the alias, while the listing for the owner shows the real name.
TEST(MemoryLedger, VaultedNamesAreStoredAsAliasesAndListedAsRealNames) {
  Ledger l;
  // The entity has to be in the vault before add() runs, because the value is aliased at the time
  // it is written.
  const std::string alias = privacy::add_entity(l.con, "Jo Marsh", "person", "Contact");
  l.con.commit();
  l.add("school pickup", "Jo Marsh collects on Fridays");
  EXPECT_EQ(l.con.scalar_text("SELECT value FROM memory_items WHERE id = 1"), alias + " collects on Fridays");
  std::ostringstream out;
  list_cmd(l.con, l.clock, 30, out);
  EXPECT_EQ(out.str(), "#1 [fact] school pickup: Jo Marsh collects on Fridays [confirmed]\n");
}

// Keys and values are judged after trimming, so blanks and tabs count as empty. The same error
// type guards retire() against a status it does not know, and the row keeps its old status.
TEST(MemoryLedger, EmptyKeysValuesAndBadStatusesAreRefused) {
  Ledger l;
  for (auto [k, v] : {std::pair{"", "v"}, {"k", "  "}, {" \t", "v"}}) {
    RememberArgs a;
    a.key = k;
    a.value = v;
    try {
      remember(l.con, l.clock, a);
      // Reached only if remember() returned normally. Without it a missing exception would let the
      // loop pass unnoticed.
      ADD_FAILURE() << "accepted '" << k << "'";
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), "memory needs both key and value");
    }
  }
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM memory_items"), 0);
  l.add("k", "v");
  EXPECT_THROW(retire(l.con, l.clock, 1, "frozen"), util::ValueError);
  EXPECT_EQ(l.con.scalar_text("SELECT status FROM memory_items WHERE id = 1"), "active");
}

// Rows with the same key, kind, source and window start are one record: the second write keeps the
// id and turns "Lisbon" into "Porto". Another source with the same start is a new record. The two
// "wake" rows have no source and no window, so the second is appended and both stay in the table.
TEST(MemoryLedger, WindowedRowsUpsertAndOpenRowsAppend) {
  Ledger l;
  const auto a = l.add("trip", "Lisbon", "travel", true, "owner:x", "2025-04-01T00:00:00Z");
  const auto b = l.add("trip", "Porto", "travel", true, "owner:x", "2025-04-01T00:00:00Z");
  EXPECT_EQ(a, b);
  EXPECT_EQ(l.con.scalar_text("SELECT value FROM memory_items WHERE id = ?", {a}), "Porto");
  const auto c = l.add("trip", "Faro", "travel", true, "owner:y", "2025-04-01T00:00:00Z");
  EXPECT_NE(c, a);
  l.add("wake", "06:30");
  l.add("wake", "07:00");
  EXPECT_EQ(l.count("SELECT COUNT(*) FROM memory_items WHERE key = 'wake'"), 2);
}

// key_identity() decides which keys are the same topic, so a change here merges or splits topics
// across the ledger. It folds case, turns punctuation and underscores into single spaces and drops
// one leading "inferred:". Hence "inferred:inferred:x" gives "inferred x": the second prefix stays
// as text and its colon becomes a space. Folding is full Unicode, with ß as ss and final sigma as
// σ.
TEST(MemoryLedger, TopicIdentityAndCategory) {
  const std::pair<const char*, const char*> cases[] = {
      {"Inferred:School_Run", "school run"},
      {"school run", "school run"},
      {"Inferred:Wake_Time", "wake time"},
      {"inferred:inferred:x", "inferred x"},
      {"  Straße -- Plan!!", "strasse plan"},
      {"Γιάννης_2", "γιάννησ 2"},
      {"", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(key_identity(key), want) << key;
  // The duration kinds keep categories of their own, so an estimate and a reported duration for
  // one topic do not compete; ordinary kinds share "claim".
  EXPECT_EQ(category("estimated_duration"), "estimated_duration");
  EXPECT_EQ(category("reported_duration"), "reported_duration");
  EXPECT_EQ(category("routine"), "claim");
  EXPECT_EQ(category("fact"), "claim");
}

// For one pair of key identity and category only a single row is shown, chosen by trust class
// before age. "school run" and "Inferred:School_Run" meet in one topic, and the inferred row beats
// the one taken from a message.
TEST(MemoryLedger, OneRowSpeaksForEachTopicByTrust) {
  Ledger l;
  const auto from_messages = l.add("school run", "Tuesdays", "message_context", false, "message:12");
  const auto inferred = l.add("Inferred:School_Run", "Mondays", "inferred", false, "");
  EXPECT_EQ(l.active_ids(), std::vector<std::int64_t>{inferred});
  EXPECT_EQ(trust(l.row(inferred)), "inferred");
  EXPECT_EQ(trust(l.row(from_messages)), "outside_text");

  // A tainted note without support rows loses its claim; the weaker row speaks.
  l.taint_note_for(inferred);
  EXPECT_FALSE(supported(l.con, inferred));
  EXPECT_EQ(l.active_ids(), std::vector<std::int64_t>{from_messages});

  // A second ledger keeps these rows apart from the tainted note above.
  Ledger m;
  const auto est = m.add("commute", "40 min", "estimated_duration");
  const auto rep = m.add("commute", "55 min", "reported_duration");
  const auto fact = m.add("walk", "daily", "fact");
  m.add("walk", "mornings", "routine");   // same topic as the fact: older one loses on updated_at tie by id
  // Four rows give three: both durations stand because their categories differ, while the fact and
  // the routine are both claims about "walk" and only the later one remains.
  auto ids = m.active_ids();
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), est), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), rep), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), fact), ids.end());
  // A limit of zero means no rows, not "no limit".
  EXPECT_TRUE(active_memories(m.con, &m.clock, 0).empty());
}

// A retired row that carries the forgotten marker in its evidence blocks its topic for guesses and
// imports. Only a new statement by the owner brings the topic back.
TEST(MemoryLedger, ForgottenTopicsHideEverythingButTheOwner) {
  Ledger l;
  const auto gone = l.add("gym", "Mondays", "fact", true, "owner:chat-memory:aa");
  ASSERT_TRUE(retire(l.con, l.clock, gone, "rejected"));
  // The marker is written in mixed case to show that it is matched without regard to case.
  l.con.exec("UPDATE memory_items SET evidence = '[\"OWNER:Chat-Memory-Forgotten:ab\"]' WHERE id = ?", {gone});
  l.con.commit();
  // This key differs from "gym" as text but has the same identity, so a guess cannot return under
  // its prefixed key.
  const auto guess = l.add("Inferred:Gym", "Tuesdays", "inferred", false);
  const auto imported = l.add("gym", "Fridays", "nugget", false, "tessary:nuggets:4");
  EXPECT_EQ(forgotten_keys(l.con).count({"gym", "claim"}), 1u);
  EXPECT_TRUE(l.active_ids().empty()) << guess << imported;
  // Confirmed and without a source, so it ranks as the owner's own word and passes the block,
  // while the two hidden rows stay hidden.
  const auto owner = l.add("gym", "Thursdays");
  EXPECT_EQ(l.active_ids(), std::vector<std::int64_t>{owner});

  // Evidence that does not parse counts as having no marker, so the topic is no longer forgotten
  // and the read does not throw.
  l.con.exec("UPDATE memory_items SET evidence = 'not json' WHERE id = ?", {gone});
  l.con.commit();
  EXPECT_TRUE(forgotten_keys(l.con).empty());
}

// The start belongs to the window and the end does not: at 09:00:00Z a row starting then is
// current and one ending then is over. Instants are compared, not text, so 10:00+02:00 is 08:00Z
// and has begun. A bound without an offset or one that cannot be parsed makes the row not current,
// whereas an empty string counts as no bound.
TEST(MemoryLedger, CurrentIsAHalfOpenWindowOfAwareInstants) {
  const util::FixedClock clock{at(2025, 3, 1, 9, 0)};
  struct Case {
    store::Value from, until;
    std::string status;
    bool want;
  };
  const Case cases[] = {
      {nullptr, std::string("2025-03-01T09:00:00Z"), "active", false},
      {std::string("2025-03-01T09:00:00Z"), nullptr, "active", true},
      {std::string(""), std::string(""), "active", true},
      {std::string("2025-03-01T10:00:00+02:00"), nullptr, "active", true},
      {std::string("2025-03-01T08:00:00"), nullptr, "active", false},
      {std::string("soon"), nullptr, "active", false},
      {nullptr, nullptr, "superseded", false},
  };
  for (const auto& c : cases) {
    MemoryRow r;
    r.valid_from = c.from;
    r.valid_until = c.until;
    r.status = c.status;
    EXPECT_EQ(current(r, &clock), c.want) << r.from().value_or("null") << " " << r.until().value_or("null");
  }
  // With no bounds to compare, a default row is current even when no clock is passed.
  MemoryRow open;
  EXPECT_TRUE(current(open, nullptr));
}

// The digests are literals so that a change in which fields are hashed, their order or their text
// form shows up here. Such a change would make revisions taken earlier stop matching unchanged
// rows.
TEST(MemoryLedger, RevisionIsPinnedAndMovesWithEveryValue) {
  MemoryRow r;
  r.id = 3;
  // Accented letters and a character beyond the 16-bit range are included, since their encoding in
  // the hashed text is where two implementations could differ.
  r.key = "caf\u00e9 \U0001F600 plan";
  r.value = "d\u00e9j\u00e0 vu";
  r.kind = "fact";
  r.status = "active";
  r.confidence = 0.8;
  r.user_confirmed = std::int64_t{1};
  r.source_ref = "";
  r.evidence = "[\"owner:x\"]";
  r.updated_at = "2026-03-01T09:00:00Z";
  r.valid_from = nullptr;
  r.valid_until = std::string("2026-04-01T00:00:00Z");
  EXPECT_EQ(revision(r), "e88236246828be50316e734d5161ec567d3803427b7871620d4236c9ffdb1ba5");
  // A confidence of exactly 1.0 is pinned separately, because a whole number held as a double can
  // be written as 1 or as 1.0 and the two would hash differently.
  MemoryRow one = r;
  one.confidence = 1.0;
  EXPECT_EQ(revision(one), "5b1429aa0f66afc14e2b7957c6cf4f66219d82d9366a430a6de70490654e953f");
  // One second in updated_at is enough to give a new revision, even when the content is the same.
  MemoryRow bumped = r;
  bumped.updated_at = "2026-03-01T09:00:01Z";
  EXPECT_EQ(revision(bumped), "e5c680bdf848ada1443c08d36b471dd70cb72f5a2bc91f25676127f84d9d5438");
}

// The lines follow trust: taught preferences under their own heading, then the confirmed fact, the
// inferred pattern and last the text from a message. The class is spelled out in brackets so that
// a reader of the context can weigh each line.
TEST(MemoryLedger, ContextLinesPutPreferencesFirstAndNameTheClass) {
  Ledger l;
  l.add("owner.preference:abc", "Keep mornings free", "preference", true, "owner:teaching");
  l.add("wake", "06:30");
  // The three evidence entries are what the line reports as "3 observations"; the wording limits
  // the claim to the history at hand.
  l.add("commute", "by bike", "observed_pattern", false, "", std::nullopt, std::nullopt,
        {"message:1", "message:2", "message:3"}, 0.7);
  l.add("trip", "Lisbon", "travel", false, "message:9", "2025-02-01T00:00:00Z", "2025-04-01T00:00:00Z", {}, 0.5);
  EXPECT_EQ(context_lines(l.con, l.clock),
            (std::vector<std::string>{
                "Owner-taught preferences (context only; they do not change action permissions):",
                "- Preference #1: Keep mornings free [owner confirmed]",
                "- wake: 06:30 [fact; confirmed by owner]",
                "- commute: by bike [observed_pattern; inferred; conf=0.70; 3 observations in available history, "
                "not a general trait]",
                "- trip: Lisbon (2025-02-01T00:00:00Z to 2025-04-01T00:00:00Z) [travel; outside text; conf=0.50]",
            }));
}

// Three rows, three reasons to stay hidden: a source that names a local chat turn, a kind that is
// the assistant's own estimate, and a source that starts with "assistant:".
TEST(MemoryLedger, LocalOnlyAndAssistantRowsStayOutOfActiveMemories) {
  Ledger l;
  const std::string ref = chat_source_ref(7, "2025-03-01T08:00:00Z", "I start work at nine");
  l.add("start", "I start work at nine", "fact", true, ref);
  l.add("estimate", "2 h", "estimate", false, "");
  l.add("plan", "x", "fact", false, "assistant:plan");
  EXPECT_TRUE(l.active_ids().empty());
  EXPECT_TRUE(ranked(l.con, l.clock).empty());
  // Without the chat turn the local row never resolves, even with `local`.
  EXPECT_TRUE(ranked(l.con, l.clock, std::nullopt, true).empty());
}

// A local reference holds the turn id, its creation time and a 64-digit hash, and it resolves only
// if all of them fit a stored turn.
TEST(MemoryLedger, LocalChatReferencesResolveOnlyExactly) {
  Ledger l;
  l.con.exec("INSERT INTO chat_turns(id, created_at, question, reply_aliased) "
             "VALUES (7, '2025-03-01T08:00:00Z', 'I start work at nine', 'Noted.')");
  l.con.commit();
  const std::string ref = chat_source_ref(7, "2025-03-01T08:00:00Z", "I start work at nine");
  ASSERT_TRUE(chat_source(l.con, ref));
  // The hash is the last 64 characters of the reference. Reusing the right hash makes each bad
  // reference fail for the one part that was altered.
  const std::string hex = ref.substr(ref.size() - 64);
  // The altered parts are, in order, a leading zero in the id, an empty time, a hash one digit
  // short, an id of twenty digits, an id one above the largest 64-bit signed value, and a time one
  // second off. The overlong ids must be turned down without an exception or a wrapped number.
  for (const std::string& bad : {
           std::string("owner:chat-local:07@2025-03-01T08:00:00Z#") + hex,
           std::string("owner:chat-local:7@#") + hex,
           std::string("owner:chat-local:7@2025-03-01T08:00:00Z#") + hex.substr(1),
           std::string("owner:chat-local:99999999999999999999@x#") + hex,
           std::string("owner:chat-local:9223372036854775808@x#") + hex,
           std::string("owner:chat-local:7@2025-03-01T08:00:01Z#") + hex,
       })
    EXPECT_FALSE(chat_source(l.con, bad)) << bad;

  const auto id = l.add("start", "I start work at nine", "fact", true, ref);
  // Even a resolving local row is held back by default; the last argument of ranked() has to ask
  // for local rows.
  EXPECT_TRUE(ranked(l.con, l.clock).empty());
  auto got = ranked(l.con, l.clock, std::nullopt, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, id);
  // The hash covers the question, so editing the turn breaks the reference and the memory drops
  // out of the local ranking as well.
  l.con.exec("UPDATE chat_turns SET question = 'I start at ten' WHERE id = 7");
  l.con.commit();
  EXPECT_TRUE(ranked(l.con, l.clock, std::nullopt, true).empty());
}

// Rows whose order of writing disagrees with their trust class, plus the
// storage-class edges of user_confirmed (1.0 counts, the text '1' does not).
struct RankCase {
  const char* key;
  const char* kind;
  bool confirmed;
  const char* source_ref;
  const char* updated_at;
  const char* confirmed_as = nullptr;   // JSON stored over the written value
};

// Builds the expected order independently, from plain SQL and a stable sort, and compares it with
// active_memories() at each limit. That catches a read that stops early and misses a stronger row
// further on.
TEST(MemoryLedger, ActiveMemoriesTakeTheStrongestClassFirstThenTheNewest) {
  const RankCase cases[] = {
      {"a", "fact", true, "", "2025-01-01T00:00:00Z"},
      {"b", "inferred", false, "", "2025-01-02T00:00:00Z"},
      {"c", "fact", false, "messages:1", "2025-01-03T00:00:00Z"},
      {"d", "fact", false, "", "2025-01-04T00:00:00Z"},
      {"e", "recommendation", true, "", "2025-01-05T00:00:00Z"},
      {"f", "fact", false, "message:2", "2025-01-06T00:00:00Z"},
      {"g", "observed_pattern", true, "", "2025-01-07T00:00:00Z"},
      {"h", "observed_duration", false, "", "2025-01-08T00:00:00Z"},
      {"i", "fact", false, "", "2025-01-09T00:00:00Z"},
      {"j", "fact", false, "", "2025-01-10T00:00:00Z", "1.0"},
      {"k", "fact", false, "messages:3", "2025-01-11T00:00:00Z", "\"1\""},
      {"l", "fact", true, "assistant:plan", "2025-01-12T00:00:00Z"},
      {"m", "preference", true, "owner:teaching", "2025-01-13T00:00:00Z"},
      {"n", "preference", false, "", "2025-01-14T00:00:00Z"},
      {"o", "playbook_owner", true, "", "2025-01-15T00:00:00Z"},
      {"p", "estimate", false, "messages:4", "2025-01-16T00:00:00Z"},
      {"q", "fact", true, "", "2025-01-16T00:00:00Z"},
  };
  Ledger l;
  for (const auto& c : cases) {
    const auto id = l.add(c.key, "v", c.kind, c.confirmed, c.source_ref);
    // add() stamps rows from the clock, so the wanted time is written afterwards. Ids follow the
    // array from 1, which the row(10) and row(11) checks rely on.
    l.con.exec("UPDATE memory_items SET updated_at = ? WHERE id = ?", {std::string(c.updated_at), id});
    // json(?) parses the text first, so 1.0 is stored as a number and "1" with quotes as a string.
    // Bound directly, both would be stored as strings and the difference under test would vanish.
    if (c.confirmed_as)
      l.con.exec("UPDATE graph_nodes SET props = json_set(props, '$._model.user_confirmed', json(?)) "
                 "WHERE type = 'claim' AND node_key = ?",
                 {std::string(c.confirmed_as), "claim:memory:" + std::to_string(id)});
    l.con.commit();
  }
  for (const bool exclude : {false, true}) {
    // The order as the ledger defines it: the view's order, stably sorted by
    // trust rank, without the rows no reader takes.
    std::string sql =
        "SELECT * FROM memory_items WHERE status = 'active' AND kind NOT IN ('playbook_owner', 'playbook_suggestion')";
    if (exclude) sql += " AND NOT (kind = 'preference' AND user_confirmed = 1)";
    std::vector<MemoryRow> rows;
    for (const auto& r : l.con.query(sql + " ORDER BY user_confirmed DESC, updated_at DESC, id DESC"))
      rows.push_back(row_from(r));
    // The sort has to be stable: rows of equal trust must keep the order the query gave them,
    // confirmed and newest first.
    std::stable_sort(rows.begin(), rows.end(), [](const MemoryRow& x, const MemoryRow& y) {
      return trust_rank(trust(x)) > trust_rank(trust(y));
    });
    std::vector<std::string> expected;
    for (const auto& r : rows)
      if (trust(r) != "assistant_output") expected.push_back(r.key);
    // Of 17 rows the query drops the playbook_owner one and the trust filter three more, leaving
    // 13. Excluding confirmed preferences removes "m" as well and gives 12, while the unconfirmed
    // "n" stays.
    ASSERT_EQ(expected.size(), exclude ? 12u : 13u);
    // Runs one past the end, so with 13 rows a limit of 14 must still return just the 13.
    for (int limit = 1; limit <= static_cast<int>(expected.size()) + 1; ++limit) {
      std::vector<std::string> got;
      for (const auto& r : active_memories(l.con, &l.clock, limit, exclude)) got.push_back(r.key);
      const std::vector<std::string> want(expected.begin(),
                                          expected.begin() + std::min<std::size_t>(limit, expected.size()));
      EXPECT_EQ(got, want) << "limit " << limit << (exclude ? ", preferences excluded" : "");
    }
  }
  EXPECT_EQ(trust(l.row(10)), "owner");        // user_confirmed 1.0
  // The quoted "1" does not count as confirmed, so the row is judged by its "messages:3" source.
  EXPECT_EQ(trust(l.row(11)), "outside_text");  // user_confirmed "1"
}

// The read behind the chat's context lines walks an index in its own order
// and stops after the rows it takes, instead of sorting every memory.
TEST(MemoryLedger, MemoryReadsUseTheirIndexesWithoutASort) {
  Ledger l;
  // Joins the detail column of SQLite's query plan. A sort that no index can serve appears there
  // as "TEMP B-TREE", so its absence shows that rows come out in index order.
  auto plan = [&](const std::string& sql) {
    std::string text;
    for (const auto& r : l.con.query("EXPLAIN QUERY PLAN " + sql)) text += r.get_text("detail") + "\n";
    return text;
  };
  for (const bool exclude : {false, true}) {
    const std::string p = plan(active_read_sql(exclude));
    EXPECT_NE(p.find("idx_graph_nodes_memory_rank"), std::string::npos) << p;
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
  }
  const std::string prefs = plan(
      "SELECT id FROM memory_items WHERE status = 'active' AND kind = 'preference' AND user_confirmed = 1 "
      "ORDER BY updated_at DESC, id DESC LIMIT 8");
  EXPECT_NE(prefs.find("idx_graph_nodes_memory_kind"), std::string::npos) << prefs;
  EXPECT_EQ(prefs.find("TEMP B-TREE"), std::string::npos) << prefs;
  // Searches for the shared name prefix, so any of the memory indexes satisfies a lookup by
  // another status.
  EXPECT_NE(plan("SELECT id FROM memory_items WHERE status = 'rejected'").find("idx_graph_nodes_memory_"),
            std::string::npos);
}

TEST(MemoryRanking, CitationChecksRunInOneReadSnapshotAndACallersTransactionIsLeftOpen) {
  Ledger l;
  for (int i = 0; i < 4; ++i) l.add("k" + std::to_string(i), "value " + std::to_string(i));
  int checks = 0, outside = 0;
  // Counts calls and notes those made outside a transaction. The lambda holds references to locals
  // of this test, so it has to be uninstalled before they go out of scope.
  set_citation_check([&](store::Db& con, const util::Clock&, const MemoryRow&, const std::optional<std::string>&) {
    ++checks;
    if (!con.in_transaction()) ++outside;
    return true;
  });
  // A destructor rather than a plain call at the end, because a failing ASSERT returns from the
  // test early.
  struct Reset {
    ~Reset() { set_citation_check(nullptr); }
  } reset;
  ASSERT_FALSE(l.con.in_transaction());
  EXPECT_EQ(ranked(l.con, l.clock).size(), 4u);
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(outside, 0) << "every check reads the snapshot the rows were read in";
  EXPECT_FALSE(l.con.in_transaction()) << "the snapshot ends with the ranking";

  // A caller's own transaction, with a write in it, is neither ended nor lost.
  l.con.begin();
  // An uncommitted write makes both mistakes visible: a ranking that ended the transaction would
  // fail the next check, and one that committed it would leave "changed" after the rollback.
  l.con.exec("UPDATE memory_items SET value = 'changed' WHERE key = 'k0'");
  EXPECT_EQ(ranked(l.con, l.clock).size(), 4u);
  EXPECT_TRUE(l.con.in_transaction());
  l.con.rollback();
  EXPECT_EQ(l.con.scalar_text("SELECT value FROM memory_items WHERE key = 'k0'"), std::optional<std::string>("value 0"));

  // With a batch installed, one check is made per ranking and asked per row.
  int made = 0, asked = 0;
  // The batch hook is a factory: it is called once for a ranking and returns the check that is
  // then asked for each row. Four rows therefore give made = 1 and asked = 4, and refusing "k2"
  // leaves three.
  set_citation_batch([&](store::Db&, const util::Clock&, const std::optional<std::string>&) -> CitationCheck {
    ++made;
    return [&](store::Db&, const util::Clock&, const MemoryRow& row, const std::optional<std::string>&) {
      ++asked;
      return row.key != "k2";
    };
  });
  struct ResetBatch {
    ~ResetBatch() { set_citation_batch(nullptr); }
  } reset_batch;
  // Reset because the earlier rankings already used the per-row check, which is still installed
  // and must now stay silent.
  checks = 0;
  const auto shown = ranked(l.con, l.clock);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(checks, 0) << "the per-row check is not asked beside the batch";
  ASSERT_EQ(shown.size(), 3u);
  for (const auto& r : shown) EXPECT_NE(r.key, "k2");
}

// Inside one display scope (a job's run) the active rows are read once while
// nothing changed, and every change shows in the next ranking as it does
// outside a scope: a write of this connection, one rolled back, a commit of
// another connection.
TEST(MemoryRanking, AScopeReadsTheActiveRowsOnceUntilTheDataChanges) {
  Ledger l;
  for (int i = 0; i < 3; ++i) l.add("k" + std::to_string(i), "value " + std::to_string(i));
  // Accepts each row, so differences between rankings come from the data and not from citations.
  set_citation_check([](store::Db&, const util::Clock&, const MemoryRow&, const std::optional<std::string>&) { return true; });
  struct Reset {
    ~Reset() { set_citation_check(nullptr); }
  } reset;
  int reads = 0;
  // Counts reads by a fragment of the SQL text, so rewording the active read means changing this
  // fragment too. Only statements of this connection are seen, which keeps reference() out of the
  // count.
  l.con.set_trace([&](std::string_view sql) {
    if (sql.find("FROM memory_items WHERE status = 'active'") != std::string_view::npos) ++reads;
  });
  auto shown = [&] {
    std::vector<std::string> out;
    for (const auto& r : ranked(l.con, l.clock)) out.push_back(r.key + "=" + r.value);
    return out;
  };
  // The same ranking read outside any scope.
  auto reference = [&] {
    std::vector<std::string> out;
    // A new thread with its own connection stands outside the scope held by the test's thread. The
    // join completes before out is returned, so there is no concurrent access to it.
    std::thread([&] {
      store::Db other = store::Db::open(l.path);
      for (const auto& r : ranked(other, l.clock)) out.push_back(r.key + "=" + r.value);
    }).join();
    return out;
  };
  // Opened after the setup writes and kept to the end of the test, so the later changes all happen
  // inside one scope.
  privacy::DisplayBatch scope;
  const auto first = shown();
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(shown(), first);
  {
    privacy::DisplayBatch nested;
    EXPECT_EQ(shown(), first);
  }
  // Three rankings, one of them in a nested scope, cost a single read. Closing the nested scope
  // must not discard or renew what the outer one holds.
  EXPECT_EQ(reads, 1) << "unchanged data is read once, nested scopes included";

  l.add("k3", "value 3");
  EXPECT_EQ(shown(), reference());
  EXPECT_EQ(shown().size(), 4u);
  // Two rankings followed the new row but only the first had to read again.
  EXPECT_EQ(reads, 2);

  // Rows a write transaction has not committed are shown, never kept.
  l.con.begin();
  // The connection must see its own pending write. If those rows were kept, the ranking after the
  // rollback would still show "changed".
  l.con.exec("UPDATE memory_items SET value = 'changed' WHERE key = 'k0'");
  const auto inside = shown();
  EXPECT_NE(std::find(inside.begin(), inside.end(), "k0=changed"), inside.end());
  l.con.rollback();
  const auto after = shown();
  EXPECT_EQ(std::find(after.begin(), after.end(), "k0=changed"), after.end());
  EXPECT_EQ(after, reference());

  // Another connection's commit.
  {
    // This commit does not pass through l.con, so noticing it cannot depend on tracking that
    // connection's own writes.
    store::Db other = store::Db::open(l.path);
    other.exec("UPDATE memory_items SET value = 'theirs' WHERE key = 'k1'");
    other.commit();
  }
  const auto theirs = shown();
  EXPECT_NE(std::find(theirs.begin(), theirs.end(), "k1=theirs"), theirs.end());
  EXPECT_EQ(theirs, reference());
}

}  // namespace
}  // namespace kavio::memory
