// Test helpers for app-state sync against the loopback service: collections
// set by control (their snapshots as external blobs on the media hosts), the
// harness phone's key shares and recoveries, a device's app-state queries and
// key requests as the service saw them, and the five collections the sync
// tests share. A failed control call throws. Header-only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tobrin/testserver/appstate_blob.hpp"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/media_blob.hpp"
#include "tobrin/util/base64/base64.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace tobrin::testserver {

inline std::string as_b64(const std::string& s) {
  return util::base64::Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string as_hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}
inline std::string as_index(const std::string& kind, const std::string& jid) { return "[\"" + kind + "\",\"" + jid + "\"]"; }

// The body of a control answer of 200, or a throw naming the route.
inline std::string as_control(const FakeService& s, const std::string& route, const nlohmann::json& body) {
  auto r = s.post(route, body.dump());
  if (r.status != 200) throw std::runtime_error(route + " answered " + std::to_string(r.status) + ": " + r.body);
  return r.body;
}

// The snapshot as an external blob on both media hosts; its reference, serialized.
inline std::string hosted_snapshot(const FakeService& s, const WAWebProtobufsServerSync::SyncdSnapshot& snap) {
  static std::atomic<int> seq{0};
  auto blob = encrypt_media(snap.SerializeAsString(), "WhatsApp App State Keys");
  const std::string path = "/v/t62.appstate/" + std::to_string(::getpid()) + "-" + std::to_string(++seq) + "?ccb=1";
  as_control(s, "/_peer/host", {{"path", path}, {"bytes", as_b64(blob.file)}, {"hosts", {1, 2}}});
  WAWebProtobufsServerSync::ExternalBlobReference ref;
  ref.set_mediakey(blob.key);
  ref.set_directpath(path);
  ref.set_filesha256(blob.sha256);
  ref.set_fileencsha256(blob.encSHA256);
  ref.set_filesizebytes(blob.file.size());
  return ref.SerializeAsString();
}

// What the service answers for the collection: the snapshot reference (none:
// no snapshot) and the patches, `page` of them per answer.
inline void set_collection(const FakeService& s, const std::string& name, const std::optional<std::string>& snapshotRef,
                           const std::vector<WAWebProtobufsServerSync::SyncdPatch>& patches, int page = 100) {
  nlohmann::json ps = nlohmann::json::array();
  for (const auto& p : patches)
    ps.push_back({{"version", p.version().version()}, {"bytes", as_b64(p.SerializeAsString())}});
  as_control(s, "/_peer/appstate",
             {{"name", name},
              {"snapshot", snapshotRef ? nlohmann::json(as_b64(*snapshotRef)) : nlohmann::json(nullptr)},
              {"patches", ps},
              {"page", page}});
}

// The phone's key share to the device; the message ID.
inline std::string share_keys(const FakeService& s, const std::string& deviceJID, const std::vector<const AsKey*>& keys) {
  nlohmann::json ks = nlohmann::json::array();
  for (const auto* k : keys) ks.push_back({{"id", as_hex(k->id)}, {"data", as_b64(k->data)}, {"timestamp", 1700000000000}});
  const std::string body = as_control(s, "/_peer/keyshare", {{"jid", deviceJID}, {"keys", ks}});
  return nlohmann::json::parse(body, nullptr, false).value("id", "");
}

// The phone's recovery answer to the device, gzipped or bare; the message ID.
inline std::string send_recovery(const FakeService& s, const std::string& deviceJID, const std::string& requestID,
                                 const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& r, bool compressed) {
  const std::string data = compressed ? gzip(r.SerializeAsString()) : r.SerializeAsString();
  const std::string body = as_control(
      s, "/_peer/recovery",
      {{"jid", deviceJID}, {"request_id", requestID}, {"recovery", as_b64(data)}, {"compressed", compressed}});
  return nlohmann::json::parse(body, nullptr, false).value("id", "");
}

// The collection names of the device's app-state queries ("user:device@server"),
// in order, each with "snapshot" or "v<version>".
inline std::vector<std::string> appstate_queries(const FakeService& s, const std::string& userDevice) {
  std::vector<std::string> out;
  for (const auto& l : s.log_lines()) {
    if (l.find(userDevice + " in <iq") == std::string::npos || l.find("xmlns=\"w:sync:app:state\"") == std::string::npos)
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
inline std::size_t count_queries(const FakeService& s, const std::string& userDevice, const std::string& prefix) {
  const auto q = appstate_queries(s, userDevice);
  return static_cast<std::size_t>(
      std::count_if(q.begin(), q.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// The key lists of the peer messages of protocol type 7 (key requests) the phone of `user` received.
inline std::vector<nlohmann::json> key_requests(const FakeService& s, const std::string& user) {
  std::vector<nlohmann::json> out;
  auto all = nlohmann::json::parse(s.get("/_peer/received?user=" + user).body, nullptr, false);
  if (!all.is_array()) return out;
  for (const auto& r : all)
    if (r.contains("protocol") && r["protocol"] == 7) out.push_back(r.value("key_ids", nlohmann::json::array()));
  return out;
}

// A recovery of the records as the phone builds it, with their hash from the zero hash.
inline WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery recovery_of(const AsKey& k, const std::string& name,
                                                                             std::uint64_t version,
                                                                             const std::vector<AsMutation>& ms) {
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery r;
  r.mutable_version()->set_version(version);
  r.set_collectionname(name);
  std::array<std::uint8_t, 128> h{};
  for (const auto& m : ms) {
    auto rec = as_record(k, m);
    auto* p = r.add_mutationrecords();
    p->mutable_value()->set_index(m.index);
    *p->mutable_value()->mutable_value() = m.value;
    p->mutable_value()->set_version(m.version);
    p->set_keyid(k.id);
    p->set_mac(as_value_mac(rec));
    as_lthash(h, p->mac(), true);
  }
  r.set_collectionlthash(std::string(reinterpret_cast<const char*>(h.data()), 128));
  return r;
}

// The five collections of a first sync, chats on `server`:
// - critical_block: a snapshot with the push name;
// - critical_unblock_low: a snapshot of three contacts;
// - regular_high: a snapshot muting A until a time, pinning B and archiving C,
//   patch 2 muting A forever, patch 3 removing B's pin;
// - regular: a snapshot with the NCT salt, patch 2 pinning D, patch 3
//   archiving E with one changed byte of its patch MAC;
// - regular_low: a snapshot archiving F under key K2, which the phone holds back.
// Then recoveries of regular_low: v5 archiving F and G, v6 archiving H with one
// changed byte of its hash.
struct AsSyncFixture {
  struct Named {
    std::string jid, first, full;
  };
  std::string A, B, C, D, E, F, G, H;
  AsKey k1 = AsKey::fresh(std::string("\x00\x00\x00\x01", 4) + "K1"), k2 = AsKey::fresh("K2-key");
  std::string pushName = "Owner Push", salt = "the-salt";
  std::vector<Named> contacts;
  AsCollection block{"critical_block", 0, {}, {}}, people{"critical_unblock_low", 0, {}, {}},
      high{"regular_high", 0, {}, {}}, regular{"regular", 0, {}, {}}, low{"regular_low", 0, {}, {}};
  WAWebProtobufsServerSync::SyncdSnapshot blockSnap, peopleSnap, highSnap, regularSnap, lowSnap;
  WAWebProtobufsServerSync::SyncdPatch high2, high3, regular2, regular3;
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery rec5, rec6;

  explicit AsSyncFixture(const std::string& server) {
    const std::string at = "@" + server;
    A = "2001" + at, B = "2002" + at, C = "2003" + at, D = "2004" + at, E = "2005" + at, F = "2006" + at,
    G = "2007" + at, H = "2008" + at;
    contacts = {{"3001" + at, "Ann", "Ann Lee"}, {"3002" + at, "Bo", "Bo Ray"}, {"3003" + at, "Cy", "Cy Dee"}};
    blockSnap = block.snapshot(k1, 1, {{0, "[\"setting_pushName\"]", as_push_name(pushName)}});
    std::vector<AsMutation> named;
    for (const auto& c : contacts) named.push_back({0, as_index("contact", c.jid), as_contact(c.first, c.full)});
    peopleSnap = people.snapshot(k1, 4, named);
    highSnap = high.snapshot(k1, 1, {{0, as_index("mute", A), as_mute(true, 1800000000000)},
                                     {0, as_index("pin_v1", B), as_pin(true)},
                                     {0, as_index("archive", C), as_archive(true)}});
    high2 = high.patch(k1, 2, {{0, as_index("mute", A), as_mute(true, -1)}});
    high3 = high.patch(k1, 3, {{1, as_index("pin_v1", B), as_pin(true)}});
    regularSnap = regular.snapshot(k1, 1, {{0, "[\"nct_salt_sync\"]", as_nct_salt(salt)}});
    regular2 = regular.patch(k1, 2, {{0, as_index("pin_v1", D), as_pin(true)}});
    regular3 = regular.patch(k1, 3, {{0, as_index("archive", E), as_archive(true)}});
    (*regular3.mutable_patchmac())[5] ^= 0x01;
    lowSnap = low.snapshot(k2, 1, {{0, as_index("archive", F), as_archive(true)}});
    rec5 = recovery_of(k2, "regular_low", 5,
                       {{0, as_index("archive", F), as_archive(true)}, {0, as_index("archive", G), as_archive(true)}});
    rec6 = recovery_of(k2, "regular_low", 6, {{0, as_index("archive", H), as_archive(true)}});
    (*rec6.mutable_collectionlthash())[40] ^= 0x01;
  }

  // The five collections set on the service, the snapshots hosted.
  void install(const FakeService& s) const {
    set_collection(s, "critical_block", hosted_snapshot(s, blockSnap), {});
    set_collection(s, "critical_unblock_low", hosted_snapshot(s, peopleSnap), {});
    set_collection(s, "regular_high", hosted_snapshot(s, highSnap), {high2, high3});
    set_collection(s, "regular", hosted_snapshot(s, regularSnap), {regular2, regular3});
    set_collection(s, "regular_low", hosted_snapshot(s, lowSnap), {});
  }

  static std::string hash_text(const std::array<std::uint8_t, 128>& h) {
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
  }
  // The index MAC of the only mutation of a patch.
  static const std::string& index_mac(const WAWebProtobufsServerSync::SyncdPatch& p) {
    return p.mutations(0).record().index().blob();
  }
};

}  // namespace tobrin::testserver
