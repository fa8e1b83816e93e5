// App-state sync against the loopback service: the phone's key share starts
// the five fetches, collections built by the test-side encoder (snapshots as
// external blobs on the media hosts) land in the stores, a missing key is
// asked of the phone once a day, and the phone's recoveries are checked.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "tobrin/appstate/appstate.h"
#include "tobrin/client.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/appstate_blob.hpp"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/linked_device.hpp"
#include "tobrin/testserver/media_blob.hpp"
#include "tobrin/types/jid.h"
#include "tobrin/util/base64/base64.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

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

std::string b64(const std::string& s) { return tobrin::util::base64::Encode(Bytes(s.begin(), s.end())); }
std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string index(const std::string& kind, const std::string& jid) { return "[\"" + kind + "\",\"" + jid + "\"]"; }

std::atomic<int> blobSeq{0};

// The snapshot as an external blob on the media hosts; its reference, serialized.
std::string hosted_snapshot(FakeService& s, const WAWebProtobufsServerSync::SyncdSnapshot& snap) {
  auto blob = ts::encrypt_media(snap.SerializeAsString(), "WhatsApp App State Keys");
  const std::string path = "/v/t62.appstate/" + std::to_string(::getpid()) + "-" + std::to_string(++blobSeq) + "?ccb=1";
  auto r = s.post("/_peer/host", json{{"path", path}, {"bytes", b64(blob.file)}, {"hosts", {1, 2}}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  WAWebProtobufsServerSync::ExternalBlobReference ref;
  ref.set_mediakey(blob.key);
  ref.set_directpath(path);
  ref.set_filesha256(blob.sha256);
  ref.set_fileencsha256(blob.encSHA256);
  ref.set_filesizebytes(blob.file.size());
  return ref.SerializeAsString();
}

void set_collection(FakeService& s, const std::string& name, const std::optional<std::string>& snapshotRef,
                    const std::vector<WAWebProtobufsServerSync::SyncdPatch>& patches, int page = 100) {
  json ps = json::array();
  for (const auto& p : patches) ps.push_back({{"version", p.version().version()}, {"bytes", b64(p.SerializeAsString())}});
  json body{{"name", name}, {"snapshot", snapshotRef ? json(b64(*snapshotRef)) : json(nullptr)}, {"patches", ps},
            {"page", page}};
  auto r = s.post("/_peer/appstate", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

void share(FakeService& s, const Linked& dev, const std::vector<const ts::AsKey*>& keys) {
  json ks = json::array();
  for (const auto* k : keys) ks.push_back({{"id", hex(k->id)}, {"data", b64(k->data)}, {"timestamp", 1700000000000}});
  auto r = s.post("/_peer/keyshare", json{{"jid", dev.jid().String()}, {"keys", ks}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

// The collection names of the device's app-state queries, in order, with their snapshot flags.
std::vector<std::string> queries(FakeService& s, const Linked& dev) {
  std::vector<std::string> out;
  for (const auto& l : s.log_lines()) {
    if (l.find(dev.user_device() + " in <iq") == std::string::npos || l.find("xmlns=\"w:sync:app:state\"") == std::string::npos)
      continue;
    auto at = l.find("<collection name=\"");
    if (at == std::string::npos) continue;
    at += 18;
    std::string q = l.substr(at, l.find('"', at) - at);
    if (l.find("return_snapshot=\"true\"") != std::string::npos) q += " snapshot";
    else if (auto v = l.find("version=\""); v != std::string::npos) q += " v" + l.substr(v + 9, l.find('"', v + 9) - v - 9);
    out.push_back(q);
  }
  return out;
}

// The phone's received peer messages of protocol type 7 (key requests), as their key lists.
std::vector<json> key_requests(FakeService& s) {
  std::vector<json> out;
  for (const auto& r : json::parse(s.get("/_peer/received?user=15550001").body))
    if (r.contains("protocol") && r["protocol"] == 7) out.push_back(r.value("key_ids", json::array()));
  return out;
}


WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery recovery_of(const ts::AsKey& k, const std::string& name,
                                                                      std::uint64_t version,
                                                                      const std::vector<ts::AsMutation>& ms) {
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery r;
  r.mutable_version()->set_version(version);
  r.set_collectionname(name);
  std::array<std::uint8_t, 128> h{};
  for (const auto& m : ms) {
    auto rec = ts::as_record(k, m);
    auto* p = r.add_mutationrecords();
    p->mutable_value()->set_index(m.index);
    *p->mutable_value()->mutable_value() = m.value;
    p->mutable_value()->set_version(m.version);
    p->set_keyid(k.id);
    p->set_mac(ts::as_value_mac(rec));
    ts::as_lthash(h, p->mac(), true);
  }
  r.set_collectionlthash(std::string(reinterpret_cast<const char*>(h.data()), 128));
  return r;
}

bool logged(const Linked& dev, const std::string& part) {
  for (const auto& l : dev.log->Lines())
    if (l.text.find(part) != std::string::npos) return true;
  return false;
}

const std::string PN = "@s.whatsapp.net";
const std::string A = "2001" + PN, B = "2002" + PN, C = "2003" + PN, D = "2004" + PN, E = "2005" + PN,
                  F = "2006" + PN, G = "2007" + PN;

TEST(AppStateRoad, TheKeyShareSyncsTheFiveCollectionsIntoTheStores) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = rt::Context::background();
  auto& store = *dev.client->Store;
  const auto k1 = ts::AsKey::fresh(std::string("\x00\x00\x00\x01", 4) + "K1"), k2 = ts::AsKey::fresh("K2-key");

  ts::AsCollection block{"critical_block"};
  auto blockSnap = block.snapshot(k1, 1, {{0, "[\"setting_pushName\"]", ts::as_push_name("Owner Push")}});
  ts::AsCollection contacts{"critical_unblock_low"};
  auto contactSnap = contacts.snapshot(k1, 4, {{0, index("contact", "3001" + PN), ts::as_contact("Ann", "Ann Lee")},
                                              {0, index("contact", "3002" + PN), ts::as_contact("Bo", "Bo Ray")},
                                              {0, index("contact", "3003" + PN), ts::as_contact("Cy", "Cy Dee")}});
  ts::AsCollection high{"regular_high"};
  auto highSnap = high.snapshot(k1, 1, {{0, index("mute", A), ts::as_mute(true, 1800000000000)},
                                        {0, index("pin_v1", B), ts::as_pin(true)},
                                        {0, index("archive", C), ts::as_archive(true)}});
  auto high2 = high.patch(k1, 2, {{0, index("mute", A), ts::as_mute(true, -1)}});
  auto high3 = high.patch(k1, 3, {{1, index("pin_v1", B), ts::as_pin(true)}});
  ts::AsCollection regular{"regular"};
  auto regularSnap = regular.snapshot(k1, 1, {{0, "[\"nct_salt_sync\"]", ts::as_nct_salt("the-salt")}});
  auto regular2 = regular.patch(k1, 2, {{0, index("pin_v1", D), ts::as_pin(true)}});
  auto regular3 = regular.patch(k1, 3, {{0, index("archive", E), ts::as_archive(true)}});
  (*regular3.mutable_patchmac())[5] ^= 0x01;
  ts::AsCollection low{"regular_low"};
  auto lowSnap = low.snapshot(k2, 1, {{0, index("archive", F), ts::as_archive(true)}});

  set_collection(s, "critical_block", hosted_snapshot(s, blockSnap), {});
  set_collection(s, "critical_unblock_low", hosted_snapshot(s, contactSnap), {});
  set_collection(s, "regular_high", hosted_snapshot(s, highSnap), {high2, high3});
  set_collection(s, "regular", hosted_snapshot(s, regularSnap), {regular2, regular3});
  set_collection(s, "regular_low", hosted_snapshot(s, lowSnap), {});

  share(s, dev, {&k1});
  ASSERT_TRUE(eventually([&] { return key_requests(s).size() == 1; }, std::chrono::seconds(40))) << s.stderr_text();
  EXPECT_EQ(queries(s, dev), (std::vector<std::string>{"critical_block snapshot", "critical_unblock_low snapshot",
                                                       "regular_high snapshot", "regular snapshot",
                                                       "regular_low snapshot"}));
  EXPECT_EQ(key_requests(s)[0], json::array({hex(k2.id)}));

  // critical_block and critical_unblock_low: the push name saved with the device, the contacts in bulk.
  EXPECT_EQ(store.PushName, "Owner Push");
  const std::vector<std::pair<std::string, std::string>> names{{"Ann", "Ann Lee"}, {"Bo", "Bo Ray"}, {"Cy", "Cy Dee"}};
  for (int i = 0; i < 3; ++i) {
    auto c = store.Contacts->GetContact(*bg, *types::ParseJID("300" + std::to_string(i + 1) + PN));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->FirstName, names[i].first);
    EXPECT_EQ(c->FullName, names[i].second);
  }
  // regular_high at version 3 with the hash computed outside the library; B's pair removed, B still pinned.
  auto st = store.AppState->GetAppStateVersion(*bg, "regular_high");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Version, 3u);
  EXPECT_EQ(st->Hash, high.hash);
  EXPECT_FALSE(*store.AppState->GetAppStateMutationMAC(*bg, "regular_high", bytes(high3.mutations(0).record().index().blob())));
  auto settings = [&](const std::string& jid) { return *store.ChatSettings->GetChatSettings(*bg, *types::ParseJID(jid)); };
  EXPECT_EQ(settings(A).MutedUntil, types::MutedForever());
  EXPECT_TRUE(settings(B).Pinned);
  EXPECT_TRUE(settings(C).Archived);
  // regular: the snapshot and patch 2 stay applied, patch 3 (a changed patch MAC) is refused.
  st = store.AppState->GetAppStateVersion(*bg, "regular");
  EXPECT_EQ(st->Version, 2u);
  EXPECT_EQ(*store.NCTSalt->GetNCTSalt(*bg), bytes("the-salt"));
  EXPECT_TRUE(settings(D).Pinned);
  EXPECT_FALSE(settings(E).Archived);
  EXPECT_FALSE(*store.AppState->GetAppStateMutationMAC(*bg, "regular", bytes(regular3.mutations(0).record().index().blob())));
  EXPECT_EQ(store.AppState->GetAppStateVersion(*bg, "regular_low")->Version, 0u);

  // K1 again within the day: regular_low is fetched again, K2 is not asked for again.
  const auto lowQueries = [&] {
    auto q = queries(s, dev);
    return std::count(q.begin(), q.end(), "regular_low snapshot");
  };
  share(s, dev, {&k1});
  ASSERT_TRUE(eventually([&] { return lowQueries() == 2; }, std::chrono::seconds(30)));
  // K2 answers the request: every collection is fetched and regular_low syncs.
  share(s, dev, {&k2});
  ASSERT_TRUE(eventually([&] { return settings(F).Archived; }, std::chrono::seconds(30)));
  // The second fetch may already meet K2 (the share is handled beside it) and sync from its snapshot; the share's
  // own fetch then asks from version 1. Either way regular_low is queried a third time.
  const auto allLowQueries = [&] {
    auto q = queries(s, dev);
    return std::count_if(q.begin(), q.end(), [](const std::string& e) { return e.rfind("regular_low ", 0) == 0; });
  };
  EXPECT_TRUE(eventually([&] { return allLowQueries() == 3; }, std::chrono::seconds(30))) << allLowQueries();
  EXPECT_GE(lowQueries(), 2);
  EXPECT_EQ(store.AppState->GetAppStateVersion(*bg, "regular_low")->Version, 1u);
  auto q = queries(s, dev);
  EXPECT_NE(std::find(q.begin(), q.end(), "regular_high v3"), q.end());

  // Recoveries of regular_low: a good one at v5, a v6 whose hash differs in one byte, v5 again.
  auto rec5 = recovery_of(k2, "regular_low", 5,
                          {{0, index("archive", F), ts::as_archive(true)}, {0, index("archive", G), ts::as_archive(true)}});
  auto post = [&](const std::string& reqID, const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& r,
                  bool compressed) {
    const std::string data = compressed ? ts::gzip(r.SerializeAsString()) : r.SerializeAsString();
    auto reply = s.post("/_peer/recovery", json{{"jid", dev.jid().String()}, {"request_id", reqID},
                                                {"recovery", b64(data)}, {"compressed", compressed}}
                                               .dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
  };
  post("rec-5", rec5, true);
  ASSERT_TRUE(eventually([&] { return settings(G).Archived; }));
  st = store.AppState->GetAppStateVersion(*bg, "regular_low");
  EXPECT_EQ(st->Version, 5u);
  EXPECT_EQ(std::string(st->Hash.begin(), st->Hash.end()), rec5.collectionlthash());
  auto rec6 = recovery_of(k2, "regular_low", 6, {{0, index("archive", "2008" + PN), ts::as_archive(true)}});
  (*rec6.mutable_collectionlthash())[40] ^= 0x01;
  post("rec-6", rec6, false);
  ASSERT_TRUE(eventually([&] { return logged(dev, "Failed to parse app state recovery blob for rec-6: failed to verify recovery of regular_low v6: mismatching LTHash"); }));
  EXPECT_EQ(store.AppState->GetAppStateVersion(*bg, "regular_low")->Version, 5u);
  EXPECT_FALSE(settings("2008" + PN).Archived);
  post("rec-5b", rec5, false);
  ASSERT_TRUE(eventually([&] {
    return logged(dev, "Ignoring app state recovery response for rec-5b as current version 5 is newer than or equal to "
                       "recovery version 5");
  }));
  EXPECT_EQ(key_requests(s).size(), 1u);
  // No log line carries a MAC, key data or a decrypted name.
  for (const auto& l : dev.log->Lines()) {
    EXPECT_EQ(l.text.find("Ann Lee"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(hex(k1.data)), std::string::npos) << l.text;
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
  auto snap = col.snapshot(k, 1, {{0, index("pin_v1", A), ts::as_pin(true)}});
  auto p2 = col.patch(k, 2, {{0, index("pin_v1", B), ts::as_pin(true)}});
  auto p3 = col.patch(k, 3, {{0, index("pin_v1", C), ts::as_pin(true)}});
  auto p4 = col.patch(k, 4, {{0, index("archive", C), ts::as_archive(true)}});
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
  auto p5 = col.patch(k, 5, {{0, index("pin_v1", D), ts::as_pin(true)}});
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
