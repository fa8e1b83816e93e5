/*
 * Drives the demo seed and its separate folder against throwaway copies of a fresh database, with
 * fixed clocks so that dates and counts can be compared exactly. The fixture hands out databases
 * and a Berlin configuration; the helpers turn rows or a folder into plain values, so two runs can
 * be compared. The tests cover the seeded content and its dates, then the demo folder next to an
 * owner's files, then refusals and seeds that fail part-way.
 */
#include "demo/demo.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/config.hpp"
#include "demo/profile.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::demo {
namespace {

using json = nlohmann::ordered_json;

// Dereferences the parse result unchecked, so a text passed here has to be a valid UTC timestamp.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

// googletest builds a new fixture for each test, so database names need to differ only within one
// test.
class DemoSeed : public ::testing::Test {
 protected:
  store::Db fresh(const std::string& name) {
    return store::Db::open(store::testing::fresh_db_copy(dir.path(), name));
  }
  // Sorted by id so that each position stands for one known promise; a NULL due date becomes "-"
  // and still keeps its place.
  static std::vector<std::string> dues(store::Db& con) {
    std::vector<std::string> out;
    for (const auto& r : con.query("SELECT due_by FROM promises ORDER BY id"))
      out.push_back(r.opt_text("due_by").value_or("-"));
    return out;
  }
  // In SQLite, joining text with a NULL gives NULL, so a missing alias is replaced by the word
  // NULL first. Ids and timestamps are part of the line, so two databases match only when their
  // rows agree in order and time too.
  static std::string messages(store::Db& con) {
    std::string out;
    for (const auto& r : con.query("SELECT id || '|' || source_record_id || '|' || chat_id || '|' || sender_name || '|'"
                                   " || coalesce(sender_alias, 'NULL') || '|' || ts || '|' || body || '|' || is_from_me"
                                   " AS line FROM messages ORDER BY id"))
      out += r.get_text("line") + "\n";
    return out;
  }

  kavio::util::testing::TempDir dir;
  // Berlin is two hours ahead of UTC in July, so a local midnight in these tests appears as 22:00Z
  // of the day before.
  json cfg = config::deep_merge(config::DEFAULTS(), json{{"timezone", "Europe/Berlin"}});
};

TEST_F(DemoSeed, FillsAFreshProfileAndDescribesIt) {
  auto con = fresh("a.db");
  // 23:10 local on a Friday: the seeded morning is still that Friday's.
  util::FixedClock clock(at("2026-07-17T21:10:00Z"));
  std::ostringstream out, err;
  ASSERT_EQ(seed_command(con, cfg, clock, out, err), 0) << err.str();
  // The block count is read back and put into the expected text: the test fixes the wording and
  // the other numbers but leaves the number of blocks to the agenda.
  const auto blocks = con.scalar_int("SELECT COUNT(*) FROM agenda_blocks").value();
  EXPECT_EQ(out.str(),
            "Seeded a fictional demo profile (\"Noor\", Leipzig).\n"
            "  40 WhatsApp-style messages across 3 chats (co-parent, best friend, colleague)\n"
            "  5 promises (2 open, 2 kept, 1 renegotiated) sourced from those messages\n"
            "  3 relationship profiles with confidence + evidence\n"
            "  5 calendar anchors across today and tomorrow\n"
            "  1 accepted agenda for today with " + std::to_string(blocks) + " blocks (1 protected intention)\n"
            "  3 chat turns of history\n"
            "Demo mode marked at 2026-07-17T21:10:00Z. This database now contains only fictional data.\n");
  // A finished seed replaces the SEEDING mark with the clock's instant.
  EXPECT_EQ(store::kv_get(con, MARK_KEY), "2026-07-17T21:10:00Z");
  EXPECT_EQ(con.scalar_text("SELECT status FROM agendas").value(), "accepted");
  EXPECT_EQ(con.scalar_text("SELECT local_date FROM agendas").value(), "2026-07-17");
  // Replies keep no real name of the vault.
  for (const auto& r : con.query("SELECT reply_aliased FROM chat_turns"))
    for (const auto& e : con.query("SELECT real_value, variants FROM entities")) {
      EXPECT_EQ(r.get_text("reply_aliased").find(e.get_text("real_value")), std::string::npos);
      for (const auto& v : json::parse(e.get_text("variants")))
        EXPECT_EQ(r.get_text("reply_aliased").find(v.get<std::string>()), std::string::npos);
    }
  // Evidence points at the anchors, each marker in its one message.
  for (const auto& p : con.query("SELECT evidence FROM relationship_profiles"))
    for (const auto& ref : json::parse(p.get_text("evidence"))) {
      // Evidence is written like message:12, and the prefix is eight characters long, so the rest
      // is the id. With a longer prefix such as messages: the rest would start with a colon and
      // stoll would throw.
      const auto id = std::stoll(ref.get<std::string>().substr(8));
      EXPECT_TRUE(con.scalar_int("SELECT 1 FROM messages WHERE id = ?", {id}));
    }
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE body LIKE '%bring the cake on Saturday%'"), 1);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE body LIKE '%send you the Q3 deck by Friday%'"), 1);

  // A second seed refuses and names what it found.
  std::ostringstream out2, err2;
  // The first run left 40 messages and 5 promises, so the same database is now refused: status 1,
  // the reason on the error stream and nothing on standard output.
  EXPECT_EQ(seed_command(con, cfg, clock, out2, err2), 1);
  EXPECT_EQ(err2.str(),
            "quendo: database is not empty (found 40 message(s) and 5 promise(s)); `demo seed` only runs on a fresh "
            "database so it can never contaminate a real profile\n");
  EXPECT_EQ(out2.str(), "");
}

// An end-of-day due date is 22:00Z here. Seen from Friday the 17th, the deck is due at the end of
// the 24th; seen from Thursday the 16th, at the end of the 17th. The client email lies four days
// before the clock's date, at 14:00Z on the 13th and the 12th.
TEST_F(DemoSeed, DueRulesFollowTheReferenceWeekday) {
  struct Case {
    const char* name;
    const char* now;
    std::vector<std::string> dues;   // deck, cake, pickup, client email, swap
  };
  const std::vector<Case> cases = {
      {"Friday: the deck a week on, the pickup at the end of yesterday", "2026-07-17T06:00:00Z",
       {"2026-07-24T22:00:00Z", "2026-07-18T22:00:00Z", "2026-07-16T22:00:00Z", "2026-07-13T14:00:00Z", "-"}},
      {"Thursday: the last Thursday is a week back, so the pickup is due when made", "2026-07-16T06:00:00Z",
       {"2026-07-17T22:00:00Z", "2026-07-18T22:00:00Z", "2026-07-13T10:00:00Z", "2026-07-12T14:00:00Z", "-"}},
  };
  // The counter gives each case its own database; a reused one would be refused as not empty.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto con = fresh("due" + std::to_string(++n) + ".db");
    seed(con, cfg, util::FixedClock(at(c.now)));
    EXPECT_EQ(dues(con), c.dues);
    std::vector<std::string> status;
    for (const auto& r : con.query("SELECT status FROM promises ORDER BY id")) status.push_back(r.get_text("status"));
    EXPECT_EQ(status, (std::vector<std::string>{"open", "open", "kept", "kept", "renegotiated"}));
  }
}

TEST_F(DemoSeed, SameDateAndSeedGiveTheSameMessages) {
  auto a = fresh("one.db"), b = fresh("two.db"), c = fresh("three.db");
  // 09:00 and 21:00 local: past the last scripted message of the morning.
  seed(a, cfg, util::FixedClock(at("2026-07-17T07:00:00Z")));
  // Twelve hours later on the same local date: the time of day must not change the message rows.
  seed(b, cfg, util::FixedClock(at("2026-07-17T19:00:00Z")));
  seed(c, cfg, util::FixedClock(at("2026-07-17T07:00:00Z")), DEFAULT_SEED + 1);
  EXPECT_EQ(messages(a), messages(b));
  EXPECT_NE(messages(a), messages(c));   // the minutes follow the seed
  for (const auto& r : a.query("SELECT ts FROM messages")) {
    // In 2026-07-17T07:00:00Z the minute takes positions 14 and 15.
    const auto minute = std::stoi(r.get_text("ts").substr(14, 2));
    EXPECT_LE(minute, 55);
  }
}

// Seeds twice per case: once at 21:10 local, when the whole script lies in the past, to learn the
// planned times, and once at the instant under test. With now at 05:40Z, a message planned for
// 06:30Z is expected at 05:39Z, while one planned for 05:30Z keeps its time.
TEST_F(DemoSeed, NoMessageIsDatedAfterTheSeed) {
  struct Case {
    const char* now;
    std::int64_t moved;   // messages the script places at or after the minute before now
  };
  // 06:10 local: all four of the morning's; 07:40: the ones after 07:39;
  // 21:10: none.
  for (const auto& c : std::vector<Case>{{"2026-07-17T04:10:00Z", 4}, {"2026-07-17T05:40:00Z", -1},
                                         {"2026-07-17T19:10:00Z", 0}}) {
    SCOPED_TRACE(c.now);
    auto late = fresh(std::string("late-") + c.now + ".db");
    seed(late, cfg, util::FixedClock(at("2026-07-17T19:10:00Z")));
    auto con = fresh(std::string("at-") + c.now + ".db");
    seed(con, cfg, util::FixedClock(at(c.now)));
    const util::Instant now = at(c.now);
    std::int64_t moved = 0, scripted_after = 0;
    // Both lists are sorted by id, so the same index means the same scripted message in the two
    // databases.
    const auto scripted = late.query("SELECT ts FROM messages ORDER BY id");
    const auto seeded = con.query("SELECT ts, ingested_at FROM messages ORDER BY id");
    ASSERT_EQ(seeded.size(), 40u);
    for (std::size_t i = 0; i < seeded.size(); ++i) {
      const util::Instant ts = at(seeded[i].get_text("ts").c_str());
      EXPECT_LT(ts, now);
      EXPECT_EQ(seeded[i].get_text("ingested_at"), seeded[i].get_text("ts"));
      const util::Instant planned = at(scripted[i].get_text("ts").c_str());
      if (planned >= now - std::chrono::minutes(1)) {
        ++scripted_after;
        EXPECT_EQ(ts, now - std::chrono::minutes(1));
      } else {
        EXPECT_EQ(ts, planned);
      }
      if (ts != planned) ++moved;
    }
    // A count of -1 in the case means the number is not fixed, and the test then asks for more
    // than zero.
    if (c.moved >= 0) EXPECT_EQ(moved, c.moved);
    else EXPECT_GT(moved, 0);
    // A message planned exactly one minute before now counts as scripted_after but does not move,
    // so moved may be the smaller number.
    EXPECT_LE(moved, scripted_after);
    for (const auto& r : con.query("SELECT created_at FROM chat_turns"))
      EXPECT_LT(at(r.get_text("created_at").c_str()), now) << r.get_text("created_at");
  }
}

// A map of every file under a folder (the demo's own folder left out) to its bytes.
std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == DEMO_FOLDER) {
      // Skipping the entry alone would still let the iterator go down into the demo folder on its
      // next step.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[std::filesystem::relative(it->path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST_F(DemoSeed, TheDemoApartLeavesTheOwnersFilesByteForByte) {
  const std::filesystem::path home = dir.path() / "owner";
  std::filesystem::create_directory(home);
  const std::string owner_db = store::testing::fresh_db_copy(home, "quendo.db");
  {
    auto owner = store::Db::open(owner_db);
    owner.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, is_from_me)"
               " VALUES ('mail', 'own-1', 'me', '2026-07-01T10:00:00Z', 'the owner''s own line', 1)");
    owner.exec("INSERT INTO sys_kv(key, value) VALUES ('onboarding.tz_confirmed', '1')");
    owner.commit();
    owner.close();
  }
  const auto before = files_of(home);
  // Guards the comparisons below: two empty snapshots would be equal and prove nothing.
  ASSERT_EQ(before.count("quendo.db"), 1u);

  const util::FixedClock clock(at("2026-07-17T19:10:00Z"));
  const std::string demo_db = open_apart(owner_db, cfg, clock);
  EXPECT_EQ(demo_db, (home / DEMO_FOLDER / "quendo.db").string());
  EXPECT_EQ(database_for(owner_db), demo_db);
  EXPECT_EQ(files_of(home), before);
  // The mask drops special bits such as set-group-id, which a folder can inherit from its parent,
  // so the plain access bits are compared: 0700 here and 0600 for the database.
  EXPECT_EQ(std::filesystem::status(home / DEMO_FOLDER).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(demo_db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    auto demo = store::Db::open(demo_db);
    EXPECT_EQ(demo.scalar_int("SELECT COUNT(*) FROM messages"), 40);
    EXPECT_TRUE(store::kv_get(demo, MARK_KEY));
  }
  // Opening it again starts the demo afresh rather than refusing its own rows.
  EXPECT_EQ(open_apart(owner_db, cfg, clock), demo_db);
  EXPECT_TRUE(discard(owner_db));
  EXPECT_FALSE(std::filesystem::exists(home / DEMO_FOLDER));
  EXPECT_FALSE(discard(owner_db));
  EXPECT_EQ(files_of(home), before);
  auto owner = store::Db::open(owner_db);
  EXPECT_EQ(owner.scalar_int("SELECT COUNT(*) FROM messages"), 1);
  // A seed fills entities, so zero shows that none of its entities reached the owner's database.
  EXPECT_EQ(owner.scalar_int("SELECT COUNT(*) FROM entities"), 0);
  EXPECT_FALSE(store::kv_get(owner, MARK_KEY));
}

TEST_F(DemoSeed, DiscardRemovesALinkInTheDemosPlaceNotWhatItPointsAt) {
  const std::filesystem::path home = dir.path() / "linked", elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "not the demo's";
  std::filesystem::create_directory_symlink(elsewhere, home / DEMO_FOLDER);
  const std::string owner_db = (home / "quendo.db").string();
  EXPECT_TRUE(discard(owner_db));
  // symlink_status looks at the link itself; a check that follows links could not tell a removed
  // link from a dangling one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home / DEMO_FOLDER)));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep.txt"));
  EXPECT_THROW(folder_for(":memory:"), DemoRefused);
  EXPECT_THROW(open_apart(":memory:", cfg, util::FixedClock(at("2026-07-17T19:10:00Z"))), DemoRefused);
}

TEST_F(DemoSeed, RefusesAnyRealRowAndWritesNothing) {
  auto con = fresh("real.db");
  con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, is_from_me)"
           " VALUES ('manual', 'x', 'me', '2026-07-01T10:00:00Z', 'a real line', 1)");
  con.commit();
  try {
    seed(con, cfg, util::FixedClock(at("2026-07-17T06:00:00Z")));
    FAIL() << "seeded a database with a message";
  } catch (const DemoRefused& e) {
    EXPECT_EQ(std::string(e.user_message()).substr(0, 54), "database is not empty (found 1 message(s) and 0 promis");
  }
  // The refusal comes before the mark is written, so a real database is not labelled as a demo.
  EXPECT_FALSE(store::kv_get(con, MARK_KEY));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM entities"), 0);
}

TEST_F(DemoSeed, AFailedSeedStaysMarkedAsFiction) {
  auto con = fresh("broken.db");
  // The trigger aborts the first insert into agendas, which comes after the 40 messages are
  // committed, so the seed stops part-way.
  con.execute_script("CREATE TRIGGER no_agenda BEFORE INSERT ON agendas BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::ostringstream out, err;
  EXPECT_THROW(seed_command(con, cfg, util::FixedClock(at("2026-07-17T06:00:00Z")), out, err), std::exception);
  // A failed insert can leave a transaction open; rolling back makes the checks below see
  // committed rows.
  if (con.in_transaction()) con.rollback();
  EXPECT_EQ(store::kv_get(con, MARK_KEY), SEEDING);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages"), 40);
  EXPECT_THROW(seed(con, cfg, util::FixedClock(at("2026-07-17T06:00:00Z"))), DemoRefused);

  // Failed before its first message: a second seed finishes without doubling the vault.
  auto early = fresh("early.db");
  early.execute_script("CREATE TRIGGER no_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(seed(early, cfg, util::FixedClock(at("2026-07-17T06:00:00Z"))), std::exception);
  if (early.in_transaction()) early.rollback();
  EXPECT_EQ(store::kv_get(early, MARK_KEY), SEEDING);
  early.execute_script("DROP TRIGGER no_messages;");
  // The mark is at SEEDING but no message or promise is stored, so the seed may run again.
  EXPECT_EQ(seed(early, cfg, util::FixedClock(at("2026-07-17T06:00:00Z"))).messages, 40);
  EXPECT_EQ(early.scalar_int("SELECT COUNT(*) FROM entities"), 3);
}

}  // namespace
}  // namespace kavio::demo
