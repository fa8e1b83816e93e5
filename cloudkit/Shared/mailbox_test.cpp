/*
 * Runs CloudKitMailbox against an in-memory store that records its calls, and judges it by those
 * calls, the records left behind and the mailbox's cache. Failures, hangs and expired tokens are
 * set on the backend beforehand, and phone_put plays the other device by writing without going
 * through the mailbox. The last two tests cover the token store and the file-backed store on their
 * own terms.
 */
#include "Shared/mailbox.hpp"

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"

namespace kavio::cloudkit {
namespace {

using testing::env;
using testing::phone_put;

const char* const C = "iCloud.test";

// Picks the recorded calls of one kind. Tests note the seq of the last call before an operation
// and pass it as after, so that they see that operation's calls alone.
std::vector<ck::Call> ops(ck::SqlBackend& b, const std::string& op, std::int64_t after = 0) {
  std::vector<ck::Call> out;
  for (auto& c : b.calls(after))
    if (c.op == op) out.push_back(c);
  return out;
}

// Backend and tokens are declared before box, which is built from them. Tests also share the two
// with a second mailbox to start from an empty cache.
struct MailboxTest : ::testing::Test {
  std::shared_ptr<ck::MemoryBackend> backend = ck::MemoryBackend::create();
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  CloudKitMailbox box{backend, C, "p1", tokens};
};

// An empty put still prepares the zone but has nothing to save, so it shows preparation by itself.
// One account call after two puts proves that the second returned early.
TEST_F(MailboxTest, PreparesZoneAndSilentSubscriptionOnce) {
  box.put({}, {});
  box.put({}, {});
  const auto zones = backend->zones(C);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].name, "Kavio-p1");
  ASSERT_EQ(zones[0].subscriptions.size(), 1u);
  EXPECT_EQ(zones[0].subscriptions[0].id, "kavio-p1");
  EXPECT_TRUE(zones[0].subscriptions[0].contentAvailable);
  EXPECT_FALSE(zones[0].subscriptions[0].alert || zones[0].subscriptions[0].sound || zones[0].subscriptions[0].badge);
  EXPECT_EQ(ops(*backend, "account").size(), 1u);
  EXPECT_TRUE(ops(*backend, "modify").empty());
}

// The expected list shows the second put starting over at the account check, although the zone was
// already saved, and going on to the lookup and the save.
TEST_F(MailboxTest, APreparationFailedAtTheSubscriptionIsRepeatedInFull) {
  backend->fail("save-subscription", ck::NETWORK_FAILURE, 0, 1);
  try {
    box.put({env("m1")}, {});
    ADD_FAILURE();
  } catch (const ck::Error& e) {
    EXPECT_EQ(e.code(), ck::NETWORK_FAILURE);
  }
  EXPECT_FALSE(box.ready());
  box.put({env("m1")}, {});
  std::vector<std::string> seen;
  for (const auto& c : backend->calls()) seen.push_back(c.op);
  const std::vector<std::string> want = {"account", "save-zone", "save-subscription", "account", "save-zone",
                                         "save-subscription", "fetch-records", "modify"};
  EXPECT_EQ(seen, want);
}

// The account is checked first, so no zone may have been created when it fails.
TEST_F(MailboxTest, AnUnavailableAccountFailsNoICloud) {
  backend->setAccountStatus(C, 3);
  try {
    box.fetchChanges("up", {});
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_TRUE(is_sync_error(f, SyncError::noICloud));
  }
  EXPECT_TRUE(ops(*backend, "save-zone").empty());
}

// The records are small, so the count limit splits them and not the byte limit: 120 gives 50, 50
// and 20.
TEST_F(MailboxTest, SavesInBatchesOfFiftyRecords) {
  std::vector<WireEnvelope> list;
  for (int i = 0; i < 120; ++i) list.push_back(env("m" + std::to_string(1000 + i)));
  box.put(list, {});
  std::vector<std::int64_t> batches, lookups;
  for (const auto& c : ops(*backend, "modify")) batches.push_back(c.save);
  EXPECT_EQ(batches, (std::vector<std::int64_t>{50, 50, 20}));
  EXPECT_EQ(ops(*backend, "fetch-records").size(), 3u);   // lookups in chunks of 50
  EXPECT_EQ(backend->records(C, "Kavio-p1").size(), 120u);
}

// Two payloads of 900000 fit under 2000000 and a third would not, hence two and one. In the second
// put, huge closes the batch of small1 and travels alone; its refusal ends the put before the
// batch of small2 is sent.
TEST_F(MailboxTest, SavesByEnvelopeBytesAndAnOversizeRecordAlone) {
  box.put({env("a", 1, "down", "p1", 900000), env("b", 1, "down", "p1", 900000), env("c", 1, "down", "p1", 900000)},
          {});
  std::vector<std::int64_t> batches;
  for (const auto& c : ops(*backend, "modify")) batches.push_back(c.save);
  EXPECT_EQ(batches, (std::vector<std::int64_t>{2, 1}));

  const auto before = backend->calls().back().seq;
  try {
    box.put({env("small1"), env("huge", 1, "down", "p1", 2500000), env("small2")}, {});
    ADD_FAILURE() << "the store takes no field over 2,000,000 bytes";
  } catch (const ck::Error& e) {
    EXPECT_EQ(e.code(), ck::LIMIT_EXCEEDED);
  }
  batches.clear();
  for (const auto& c : ops(*backend, "modify", before)) batches.push_back(c.save);
  EXPECT_EQ(batches, (std::vector<std::int64_t>{1, 1}));   // small1, then huge alone; the error ends put
}

// m1 is valid and comes first, yet it must not be saved either: the whole list is checked before
// the first batch goes out.
TEST_F(MailboxTest, AnEnvelopeOfAnotherPairFailsBeforeAnythingIsSaved) {
  try {
    box.put({env("m1"), env("m2", 1, "down", "p2"), env("m3")}, {});
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_TRUE(is_sync_error(f, SyncError::invalidMessage));
  }
  EXPECT_TRUE(ops(*backend, "modify").empty());
  EXPECT_TRUE(backend->records(C, "Kavio-p1").empty());
}

// Revision 3 is stored, so 2 and 3 must cause no save and 4 must cause one. The changed tag shows
// that the store really took a new version.
TEST_F(MailboxTest, SkipRuleAtRevisionsTwoThreeAndFour) {
  box.put({env("m1", 3)}, {});
  const auto tag3 = backend->records(C, "Kavio-p1").at(0).changeTag;
  for (int rev : {2, 3}) {
    const auto before = backend->calls().back().seq;
    box.put({env("m1", rev)}, {});
    EXPECT_TRUE(ops(*backend, "modify", before).empty()) << rev;
  }
  box.put({env("m1", 4)}, {});
  const auto r = backend->records(C, "Kavio-p1").at(0);
  EXPECT_EQ(std::get<std::int64_t>(*r.field("revision")), 4);
  EXPECT_NE(r.changeTag, tag3);
  EXPECT_EQ(decode_envelope(std::get<ck::Bytes>(*r.field("envelope")).data)->revision, 4);
}

// The cache still holds revision 1 and its old tag, so 5 passes the skip rule and is sent. The
// store refuses it for the stale tag, even though 5 is higher than the 2 it holds.
TEST_F(MailboxTest, ALaterSaveOverARecordChangedElsewhereFailsWithFourteen) {
  box.put({env("m1", 1)}, {});
  phone_put(*backend, C, env("m1", 2));   // the server's record moves on
  try {
    box.put({env("m1", 5)}, {});
    ADD_FAILURE();
  } catch (const ck::Error& e) {
    EXPECT_EQ(e.code(), ck::SERVER_RECORD_CHANGED);
  }
}

// The empty put prepares the zone and leaves the cache empty, so the revision 7 can be learnt just
// from the lookup.
TEST_F(MailboxTest, AnUnknownRecordIsLookedUpAndItsRevisionHonoured) {
  box.put({}, {});
  phone_put(*backend, C, env("m1", 7));   // already in the store, not in the cache
  const auto before = backend->calls().back().seq;
  box.put({env("m1", 7)}, {});
  EXPECT_EQ(ops(*backend, "fetch-records", before).size(), 1u);
  EXPECT_TRUE(ops(*backend, "modify", before).empty());
}

// Five records are stored: one down, two good up, one whose bytes are not JSON and one whose
// envelope is an integer. The fetch returns the two good ones without failing on the others, while
// all five enter the cache.
TEST_F(MailboxTest, FetchKeepsItsDirectionCachesTheRestAndPassesOverBadRecords) {
  box.put({env("d1", 2)}, {});
  phone_put(*backend, C, env("u1", 1, "up"));
  ck::Record bad;
  bad.type = RECORD_TYPE;
  bad.id = {"Kavio-p1", "up-bad"};
  bad.fields["envelope"] = ck::Bytes{"{not json"};
  ck::Record notBytes = bad;
  notBytes.id.name = "up-int";
  notBytes.fields["envelope"] = std::int64_t{5};
  backend->privateDatabase(C)->modifyRecords({bad, notBytes}, {}, ck::SavePolicy::allKeys, false, {});
  phone_put(*backend, C, env("u2", 1, "up"));

  // A second mailbox with an empty cache; no token has been committed yet, so this is a full read.
  CloudKitMailbox fresh(backend, C, "p1", tokens);
  const auto f = fresh.fetchChanges("up", {});
  ASSERT_EQ(f.envelopes.size(), 2u);
  EXPECT_EQ(f.envelopes[0].id, "u1");
  EXPECT_EQ(f.envelopes[1].id, "u2");
  EXPECT_FALSE(f.incremental);
  EXPECT_FALSE(f.tokenReset);
  EXPECT_EQ(fresh.cached(), 5u);
  // Nothing stored until the caller commits.
  EXPECT_FALSE(tokens->token("Kavio-p1"));
  fresh.commitToken(f);
  EXPECT_TRUE(tokens->token("Kavio-p1"));
  // The down record is cached: an equal revision saves nothing.
  const auto before = backend->calls().back().seq;
  fresh.put({env("d1", 2)}, {});
  EXPECT_TRUE(ops(*backend, "modify", before).empty());
  EXPECT_TRUE(ops(*backend, "fetch-records", before).empty());
  // Incremental: only what changed since.
  const auto again = fresh.fetchChanges("up", {});
  EXPECT_TRUE(again.incremental);
  EXPECT_TRUE(again.envelopes.empty());
}

// Seven records at three to a page come as 3, 3 and 1.
TEST_F(MailboxTest, FetchReadsInPages) {
  backend->setPageSize(3);
  box.put({}, {});
  for (int i = 0; i < 7; ++i) phone_put(*backend, C, env("u" + std::to_string(i), 1, "up"));
  const auto f = box.fetchChanges("up", {});
  EXPECT_EQ(f.envelopes.size(), 7u);
  EXPECT_EQ(f.pages, 3);
}

// incremental stays true after the reset because it records that a token was stored when the fetch
// began. u1 arrives a second time, although its position had been committed.
TEST_F(MailboxTest, AnExpiredTokenIsDroppedAndTheZoneReadAgain) {
  box.put({}, {});
  phone_put(*backend, C, env("u1", 1, "up"));
  box.commitToken(box.fetchChanges("up", {}));
  ASSERT_TRUE(tokens->token("Kavio-p1"));
  backend->expireTokens(C);
  const auto f = box.fetchChanges("up", {});
  EXPECT_TRUE(f.tokenReset);
  EXPECT_TRUE(f.incremental);
  ASSERT_EQ(f.envelopes.size(), 1u);
  EXPECT_EQ(f.envelopes[0].id, "u1");
}

// No token was stored, so there is nothing to drop and the error reaches the caller instead of
// starting a retry.
TEST_F(MailboxTest, ErrorTwentyOneWithoutATokenIsPassedOn) {
  box.put({}, {});
  backend->fail("fetch-changes", ck::CHANGE_TOKEN_EXPIRED, 0, 1);
  try {
    box.fetchChanges("up", {});
    ADD_FAILURE();
  } catch (const ck::Error& e) {
    EXPECT_EQ(e.code(), ck::CHANGE_TOKEN_EXPIRED);
  }
}

TEST_F(MailboxTest, APerRecordErrorFailsThePage) {
  box.put({}, {});
  phone_put(*backend, C, env("u1", 1, "up"));
  backend->recordFails("fetch-changes", "up-u1", ck::NETWORK_FAILURE);
  EXPECT_THROW(box.fetchChanges("up", {}), ck::Error);
}

// After the first removal 59 records stay cached. The second call still names all 60, in chunks of
// 50 and 10, and the one already gone must not fail it.
TEST_F(MailboxTest, RemoveTakesAGoneRecordAsRemovedAndGoesInChunks) {
  std::vector<WireEnvelope> list;
  for (int i = 0; i < 60; ++i) list.push_back(env("m" + std::to_string(100 + i)));
  box.put(list, {});
  box.remove({list[0]}, {});
  EXPECT_EQ(box.cached(), 59u);
  const auto before = backend->calls().back().seq;
  box.remove(list, {});   // list[0] is gone already
  std::vector<std::int64_t> chunks;
  for (const auto& c : ops(*backend, "modify", before)) chunks.push_back(c.remove);
  EXPECT_EQ(chunks, (std::vector<std::int64_t>{50, 10}));
  EXPECT_TRUE(backend->records(C, "Kavio-p1").empty());
  EXPECT_EQ(box.cached(), 0u);
  box.remove({}, {});
}

// Gives the same records on each call, with no token and moreComing false, so a fetch ends after
// one page.
struct ListSource : ZoneChangesSource {
  std::vector<ck::Record> records;
  ZoneChangesPage changes(const std::optional<std::string>&, int, std::stop_token) override {
    ZoneChangesPage p;
    p.changed = records;
    return p;
  }
};

// put fails even for an empty list, because the database is checked before the list is looked at.
// The empty call log proves that neither the fetch nor the failed operations reached the backend.
TEST_F(MailboxTest, AnInjectedSourceFetchesWithoutTheStoreAndPutAndRemoveAreUnavailable) {
  auto src = std::make_shared<ListSource>();
  ck::Record r;
  r.type = RECORD_TYPE;
  r.id = {"Kavio-p1", "up-x"};
  r.fields["envelope"] = ck::Bytes{encode(env("x", 1, "up"))};
  src->records.push_back(r);
  CloudKitMailbox injected(backend, C, "p1", tokens, src);
  EXPECT_EQ(injected.fetch("up", {}).size(), 1u);
  for (auto op : {0, 1}) {
    try {
      if (op == 0) injected.put({}, {});
      else injected.remove({env("x")}, {});
      ADD_FAILURE();
    } catch (const Failure& f) {
      EXPECT_TRUE(is_sync_error(f, SyncError::unavailable));
    }
  }
  EXPECT_TRUE(backend->calls().empty());
}

// The thread waits until the account call is really hanging before it asks for the stop, so the
// test covers a call in progress and not one stopped beforehand. The wait is bounded at 60000
// sleeps of a millisecond, after which the stop is requested anyway.
TEST_F(MailboxTest, AStoppedCallReturnsPromptlyFromAHang) {
  backend->hang("account");
  std::stop_source stop;
  std::thread t([&] {
    for (int i = 0; i < 60000 && backend->waiting("account") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  try {
    box.put({env("m1")}, stop.get_token());
    ADD_FAILURE();
  } catch (const ck::Error& e) {
    EXPECT_EQ(e.code(), ck::OPERATION_CANCELLED);
  }
  t.join();
}

// Removal is tried both ways, with an empty string and with no value.
TEST(MemoryTokenStoreTest, AnEmptyTokenRemovesTheKey) {
  MemoryTokenStore s(std::map<std::string, std::string>{{"k", "v"}});
  EXPECT_EQ(s.token("k"), "v");
  s.save(std::string(), "k");
  EXPECT_FALSE(s.token("k"));
  s.save("w", "k");
  s.save(std::nullopt, "k");
  EXPECT_FALSE(s.token("k"));
}

// The process id in the folder name keeps parallel runs apart, and remove_all clears what an
// earlier run with the same id left. Changes made through b must show through a, for the account
// status as well as for records.
TEST(FileBackendTest, FolderAndFileArePrivateAndTwoOpenersShareTheStore) {
  const auto dir = std::filesystem::temp_directory_path() / ("ck-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = ck::default_store_path(dir.string());
  auto a = ck::FileBackend::open(path);
  auto b = ck::FileBackend::open(path);
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(path).parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(a->accountStatus(C, {}), 1);
  b->setAccountStatus(C, 4);
  EXPECT_EQ(a->accountStatus(C, {}), 4);
  CloudKitMailbox box(a, C, "p1", std::make_shared<MemoryTokenStore>());
  // The status has to be available again, or the mailbox could not prepare.
  b->setAccountStatus(C, 1);
  box.put({env("m1")}, {});
  EXPECT_EQ(b->records(C, "Kavio-p1").size(), 1u);
  // The failure is scripted through b but strikes the mailbox on a.
  b->scriptFail("modify", ck::SERVICE_UNAVAILABLE);
  try {
    box.put({env("m1", 2)}, {});
    ADD_FAILURE();
  } catch (const ck::Error& e) {
    EXPECT_EQ(e.code(), ck::SERVICE_UNAVAILABLE);
  }
  b->scriptClear("modify");
  // The failed save left the cache at revision 1, so the same envelope is sent again and not
  // skipped.
  box.put({env("m1", 2)}, {});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavio::cloudkit
