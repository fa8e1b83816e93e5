// App-state sync against the loopback service: the phone's key share starts
// the five fetches, collections built by the test-side encoder (snapshots as
// external blobs on the media hosts) land in the stores, a missing key is
// asked of the phone once a day, and the phone's recoveries are checked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tobrin/appstate/appstate.h"
#include "tobrin/client.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/appstate_road.hpp"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/linked_device.hpp"
#include "tobrin/types/jid.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace appstate_road_test {

using json = nlohmann::json;
namespace ts = tobrin::testserver;
namespace types = tobrin::types;
namespace rt = tobrin::rt;
using ts::eventually;
using ts::FakeService;
using ts::Linked;
using Bytes = std::vector<std::uint8_t>;

FakeService& service() { return ts::shared_service(TOBRIN_FAKE_SERVICE_PROGRAM); }

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
using ts::as_index;
using ts::hosted_snapshot;
using ts::set_collection;

std::vector<std::string> queries(FakeService& s, const Linked& dev) { return ts::appstate_queries(s, dev.user_device()); }
std::vector<json> key_requests(FakeService& s) { return ts::key_requests(s, "15550001"); }

bool logged(const Linked& dev, const std::string& part) {
  for (const auto& l : dev.log->Lines())
    if (l.text.find(part) != std::string::npos) return true;
  return false;
}

const std::string PN = "@s.whatsapp.net";
const std::string A = "2001" + PN, B = "2002" + PN, C = "2003" + PN, D = "2004" + PN;

TEST(AppStateRoad, TheKeyShareSyncsTheFiveCollectionsIntoTheStores) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = rt::Context::background();
  auto& store = *dev.client->Store;
  const ts::AsSyncFixture fx(types::PhoneServer());
  const auto &k1 = fx.k1, &k2 = fx.k2;
  fx.install(s);
  const std::string devJID = dev.jid().String();
  // The phone's list spans the service's life, which earlier tests share.
  const std::size_t earlier = key_requests(s).size();

  ts::share_keys(s, devJID, {&k1});
  ASSERT_TRUE(eventually([&] { return key_requests(s).size() == earlier + 1; }, std::chrono::seconds(40)))
      << s.stderr_text();
  EXPECT_EQ(queries(s, dev), (std::vector<std::string>{"critical_block snapshot", "critical_unblock_low snapshot",
                                                       "regular_high snapshot", "regular snapshot",
                                                       "regular_low snapshot"}));
  EXPECT_EQ(key_requests(s)[earlier], json::array({ts::as_hex(k2.id)}));

  // critical_block and critical_unblock_low: the push name saved with the device, the contacts in bulk.
  EXPECT_EQ(store.PushName, fx.pushName);
  for (const auto& n : fx.contacts) {
    auto c = store.Contacts->GetContact(*bg, *types::ParseJID(n.jid));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->FirstName, n.first);
    EXPECT_EQ(c->FullName, n.full);
  }
  // regular_high at version 3 with the hash computed outside the library; B's pair removed, B still pinned.
  auto st = store.AppState->GetAppStateVersion(*bg, "regular_high");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Version, 3u);
  EXPECT_EQ(st->Hash, fx.high.hash);
  EXPECT_FALSE(*store.AppState->GetAppStateMutationMAC(*bg, "regular_high", bytes(fx.index_mac(fx.high3))));
  auto settings = [&](const std::string& jid) { return *store.ChatSettings->GetChatSettings(*bg, *types::ParseJID(jid)); };
  EXPECT_EQ(settings(fx.A).MutedUntil, types::MutedForever());
  EXPECT_TRUE(settings(fx.B).Pinned);
  EXPECT_TRUE(settings(fx.C).Archived);
  // regular: the snapshot and patch 2 stay applied, patch 3 (a changed patch MAC) is refused.
  st = store.AppState->GetAppStateVersion(*bg, "regular");
  EXPECT_EQ(st->Version, 2u);
  EXPECT_EQ(*store.NCTSalt->GetNCTSalt(*bg), bytes(fx.salt));
  EXPECT_TRUE(settings(fx.D).Pinned);
  EXPECT_FALSE(settings(fx.E).Archived);
  EXPECT_FALSE(*store.AppState->GetAppStateMutationMAC(*bg, "regular", bytes(fx.index_mac(fx.regular3))));
  EXPECT_EQ(store.AppState->GetAppStateVersion(*bg, "regular_low")->Version, 0u);

  // K1 again within the day: regular_low is fetched again, K2 is not asked for again.
  const auto lowQueries = [&] {
    auto q = queries(s, dev);
    return std::count(q.begin(), q.end(), "regular_low snapshot");
  };
  ts::share_keys(s, devJID, {&k1});
  ASSERT_TRUE(eventually([&] { return lowQueries() == 2; }, std::chrono::seconds(30)));
  // K2 answers the request: every collection is fetched and regular_low syncs.
  ts::share_keys(s, devJID, {&k2});
  ASSERT_TRUE(eventually([&] { return settings(fx.F).Archived; }, std::chrono::seconds(30)));
  // The second fetch may already meet K2 (the share is handled beside it) and sync from its snapshot; the share's
  // own fetch then asks from version 1. Either way regular_low is queried a third time.
  const auto allLowQueries = [&] { return ts::count_queries(s, dev.user_device(), "regular_low "); };
  EXPECT_TRUE(eventually([&] { return allLowQueries() == 3; }, std::chrono::seconds(30))) << allLowQueries();
  EXPECT_GE(lowQueries(), 2);
  EXPECT_EQ(store.AppState->GetAppStateVersion(*bg, "regular_low")->Version, 1u);
  auto q = queries(s, dev);
  EXPECT_NE(std::find(q.begin(), q.end(), "regular_high v3"), q.end());

  // Recoveries of regular_low: a good one at v5, a v6 whose hash differs in one byte, v5 again.
  ts::send_recovery(s, devJID, "rec-5", fx.rec5, true);
  ASSERT_TRUE(eventually([&] { return settings(fx.G).Archived; }));
  st = store.AppState->GetAppStateVersion(*bg, "regular_low");
  EXPECT_EQ(st->Version, 5u);
  EXPECT_EQ(std::string(st->Hash.begin(), st->Hash.end()), fx.rec5.collectionlthash());
  ts::send_recovery(s, devJID, "rec-6", fx.rec6, false);
  ASSERT_TRUE(eventually([&] { return logged(dev, "Failed to parse app state recovery blob for rec-6: failed to verify recovery of regular_low v6: mismatching LTHash"); }));
  EXPECT_EQ(store.AppState->GetAppStateVersion(*bg, "regular_low")->Version, 5u);
  EXPECT_FALSE(settings(fx.H).Archived);
  ts::send_recovery(s, devJID, "rec-5b", fx.rec5, false);
  ASSERT_TRUE(eventually([&] {
    return logged(dev, "Ignoring app state recovery response for rec-5b as current version 5 is newer than or equal to "
                       "recovery version 5");
  }));
  EXPECT_EQ(key_requests(s).size(), earlier + 1);
  // No log line carries a MAC, key data or a decrypted name.
  for (const auto& l : dev.log->Lines()) {
    EXPECT_EQ(l.text.find(fx.contacts[0].full), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(ts::as_hex(k1.data)), std::string::npos) << l.text;
  }
}

TEST(AppStateRoad, PagesOfPatchesAndOnlyIfNotSynced) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = rt::Context::background();
  auto& store = *dev.client->Store;
  const auto k = ts::AsKey::fresh("paging-key");
  ASSERT_FALSE(store.AppStateKeys->PutAppStateSyncKey(*bg, bytes(k.id), {bytes(k.data), {}, 1}));
  ts::AsCollection col{"regular_high"};
  auto snap = col.snapshot(k, 1, {{0, as_index("pin_v1", A), ts::as_pin(true)}});
  auto p2 = col.patch(k, 2, {{0, as_index("pin_v1", B), ts::as_pin(true)}});
  auto p3 = col.patch(k, 3, {{0, as_index("pin_v1", C), ts::as_pin(true)}});
  auto p4 = col.patch(k, 4, {{0, as_index("archive", C), ts::as_archive(true)}});
  set_collection(s, "regular_high", hosted_snapshot(s, snap), {p2, p3, p4}, 1);
  std::vector<tobrin::events::Event> seen;
  std::mutex mu;
  dev.client->AddEventHandler([&](const tobrin::events::Event& e) {
    std::lock_guard lk(mu);
    if (e.Is<tobrin::events::AppStateSyncComplete>() || e.Is<tobrin::events::Pin>()) seen.push_back(e);
  });
  ASSERT_FALSE(dev.client->FetchAppState(bg, "regular_high", false, false));
  EXPECT_EQ(queries(s, dev), (std::vector<std::string>{"regular_high snapshot", "regular_high v2", "regular_high v3"}));
  auto st = store.AppState->GetAppStateVersion(*bg, "regular_high");
  EXPECT_EQ(st->Version, 4u);
  EXPECT_EQ(st->Hash, col.hash);
  {
    std::lock_guard lk(mu);
    // A full sync hands out no per-mutation events, only its completion.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].As<tobrin::events::AppStateSyncComplete>()->Version, 4u);
  }
  // Synced: onlyIfNotSynced sends nothing.
  ASSERT_FALSE(dev.client->FetchAppState(bg, "regular_high", false, true));
  EXPECT_EQ(queries(s, dev).size(), 3u);
  // Incremental: the patches above v4 with their events.
  auto p5 = col.patch(k, 5, {{0, as_index("pin_v1", D), ts::as_pin(true)}});
  set_collection(s, "regular_high", std::nullopt, {p2, p3, p4, p5}, 1);
  ASSERT_FALSE(dev.client->FetchAppState(bg, "regular_high", false, false));
  EXPECT_EQ(queries(s, dev).back(), "regular_high v4");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].As<tobrin::events::Pin>()->JID.String(), D);
  }
  // An empty collection answers with a bare element: a full sync stays at version 0.
  set_collection(s, "critical_block", std::nullopt, {});
  tobrin::Error err = dev.client->FetchAppState(bg, "critical_block", false, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(store.AppState->GetAppStateVersion(*bg, "critical_block")->Version, 0u);
}

}  // namespace appstate_road_test
