// App-state patches against collections built by the test-side encoder
// (bare OpenSSL), over a real session database: keys, the integrity hash,
// every MAC, the decode of snapshots and patches and what is stored, missing
// keys, the collection answer, recoveries, and the client's mutation table.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tobrin/appstate/appstate.h"
#include "tobrin/appstate/lthash/lthash.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/appstate_blob.hpp"
#include "tobrin/types/jid.h"
#include "tobrin/util/hkdfutil/hkdfutil.h"
#include "tobrin/util/log/log.h"
#include "tobrin/util/sqldb/sqldb.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace appstate_test {

namespace as = tobrin::appstate;
namespace ts = tobrin::testserver;
namespace rt = tobrin::rt;
namespace types = tobrin::types;
using Bytes = std::vector<std::uint8_t>;
using WAWebProtobufsServerSync::SyncdPatch;

// The encoder works in std::string and the stores in byte vectors. Both conversions copy by
// iterator range, so zero bytes inside MACs and keys survive.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A condition waited for, never a fixed time.
bool eventually_true(const std::function<bool()>& cond) {
  // The steady clock is used because a change of the wall clock must not shorten or stretch the 20
  // seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// A device in a fresh session database, with the sync keys given.
struct Fixture {
  // Each fixture owns its own directory, so tests and the rows of a table never share a database
  // file.
  std::filesystem::path dir;
  std::shared_ptr<tobrin::sqlstore::Container> container;
  std::shared_ptr<tobrin::store::Device> device;
  // Keeps the logged lines in memory, where logged() searches them.
  std::shared_ptr<tobrin::log::RecordingLogger> log = tobrin::log::RecordingLogger::Create();
  std::shared_ptr<as::Processor> proc;
  rt::Ctx ctx = rt::Context::background();

  Fixture() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // temporary path; the finished name is then copied into dir.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-appstate-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    container = *tobrin::sqlstore::Container::New(*ctx, "sqlite3", tobrin::sqldb::FileAddress((dir / "a.db").string()));
    device = container->NewDevice();
    device->ID = types::NewADJID("15550001", 0, 7);
    device->LID = types::NewADJID("99990001", 0, 7);
    device->LID.Server = types::LinkedIdServer();
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("test");
    account->set_accountsignaturekey(std::string(32, '\0'));
    account->set_accountsignature(std::string(64, '\0'));
    account->set_devicesignature(std::string(64, '\0'));
    device->Account = std::move(account);
    // An Error tests true when it is set, so EXPECT_FALSE here asks for success. The same reading
    // holds for the other store calls in these tests.
    EXPECT_FALSE(container->PutDevice(*ctx, *device));
    proc = as::NewProcessor(device, log);
  }
  ~Fixture() {
    // The database is closed before its directory is deleted, so no open handle is left on a
    // removed file.
    container->Close();
    std::error_code ec;
    // The overload with an error code reports a failed removal through ec, where the other one
    // would throw out of a destructor.
    std::filesystem::remove_all(dir, ec);
  }
  // Puts the encoder's key into the device's key store under its id, which is what lets the
  // processor check and decrypt that key's records. A failed ASSERT leaves this function alone;
  // the calling test goes on.
  void share(const ts::AsKey& k) {
    ASSERT_FALSE(device->AppStateKeys->PutAppStateSyncKey(*ctx, bytes(k.id), {bytes(k.data), {}, 1}));
  }
  // Builds by hand what ParsePatchList would give. The snapshot is copied and the patches come in
  // by value, so a test may go on reading its own messages after the call.
  as::PatchList list(const std::string& name, std::optional<WAWebProtobufsServerSync::SyncdSnapshot> snap,
                     std::vector<SyncdPatch> patches) {
    as::PatchList l;
    l.Name = name;
    if (snap) l.Snapshot = std::make_shared<WAWebProtobufsServerSync::SyncdSnapshot>(*snap);
    for (auto& p : patches) l.Patches.push_back(std::make_shared<SyncdPatch>(std::move(p)));
    return l;
  }
  // Reads the version and hash back from the database and not from a result. A collection that was
  // never stored reads as version 0, which is how the tests below tell that nothing was written.
  tobrin::store::AppStateVersion stored(const std::string& name) {
    return *device->AppState->GetAppStateVersion(*ctx, name);
  }
  // The lookup goes by the MAC of the index, not its text, since that is what the table is keyed
  // by. An empty optional means that no live record is known for it.
  std::optional<Bytes> mac(const std::string& name, const std::string& indexMAC) {
    return *device->AppState->GetAppStateMutationMAC(*ctx, name, bytes(indexMAC));
  }
  bool logged(const std::string& part) {
    for (const auto& l : log->Lines())
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
};

std::string index(const std::string& kind, const std::string& jid) { return "[\"" + kind + "\",\"" + jid + "\"]"; }
const std::string A = "1001@s.whatsapp.net", B = "1002@s.whatsapp.net", C = "1003@s.whatsapp.net";

// ---- keys and the hash ---------------------------------------------------------------------

TEST(AppStateKeys, RFC5869AndTheSplitOfTheExpansion) {
  // RFC 5869, A.1.
  const Bytes ikm(22, 0x0b);
  Bytes salt, info;
  // The salt is the 13 bytes 00 to 0c and the info below it the 10 bytes f0 to f9, as the
  // published test case gives them.
  for (int i = 0; i <= 0x0c; ++i) salt.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0xf0; i <= 0xf9; ++i) info.push_back(static_cast<std::uint8_t>(i));
  // 42 bytes are more than one SHA-256 output of 32, so the second expansion round, which is fed
  // by the first, is covered too.
  const Bytes okm = tobrin::hkdfutil::SHA256(ikm, salt, info, 42);
  const std::string want = "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
  std::string got;
  for (auto b : okm) got += "0123456789abcdef"[b >> 4], got += "0123456789abcdef"[b & 15];
  EXPECT_EQ(got, want);

  // The encoder derives its five keys on its own, so two of them swapped or cut at a wrong offset
  // by the library would show up in the matching line below.
  const auto k = ts::AsKey::fresh("key-1");
  const auto e = as::expandAppStateKeys(bytes(k.data));
  EXPECT_EQ(str(e.Index), k.index);
  EXPECT_EQ(str(e.ValueEncryption), k.enc);
  EXPECT_EQ(str(e.ValueMAC), k.valueMAC);
  EXPECT_EQ(str(e.SnapshotMAC), k.snapshotMAC);
  EXPECT_EQ(str(e.PatchMAC), k.patchMAC);
}

// The hash is a 128-byte sum: adding an item and later subtracting it must bring the state back
// exactly, and the order of the items must not count. Patches depend on this, since they change a
// collection's hash without reading all its records again.
TEST(AppStateLTHash, AddThenSubtractAndAnyOrder) {
  const Bytes a(32, 1), b(32, 2), c(32, 3);
  std::array<std::uint8_t, 128> h1{}, h2{}, h3{}, zero{}, outside{};
  const auto& lt = as::lthash::WAPatchIntegrity();
  EXPECT_EQ(lt.HKDFInfo, "WhatsApp Patch Integrity");
  // The first list is subtracted and the second added. Starting from zero, the state is then the
  // plain sum of the three items.
  lt.SubtractThenAddInPlace(h1, {}, {a, b, c});
  lt.SubtractThenAddInPlace(h2, {}, {c, a, b});
  EXPECT_EQ(h1, h2);
  // The encoder's own arithmetic has to reach the same state; otherwise the library could agree
  // with itself and still disagree with the wire format.
  for (const auto& x : {a, b, c}) ts::as_lthash(outside, str(x), true);
  EXPECT_EQ(h1, outside);
  lt.SubtractThenAddInPlace(h1, {a, b, c}, {});
  EXPECT_EQ(h1, zero);
  lt.SubtractThenAddInPlace(h3, {b}, {b});  // wraps below zero and back
  EXPECT_EQ(h3, zero);
  // h2 holds the sum of a, b and c, so taking a away must leave what b and c give when added
  // alone.
  lt.SubtractThenAddInPlace(h2, {a}, {});
  std::array<std::uint8_t, 128> bc{};
  lt.SubtractThenAddInPlace(bc, {}, {b, c});
  EXPECT_EQ(h2, bc);
}

// ---- snapshot and patches -----------------------------------------------------------------

TEST(AppStateDecode, ASnapshotAndPatchesFromTheEncoder) {
  Fixture f;
  const auto k = ts::AsKey::fresh("key-1");
  f.share(k);
  ts::AsCollection col{"regular_high"};
  // The encoder's collection carries its hash from call to call, so the snapshot and the patches
  // must be built in version order. The first number of a mutation is its operation: 0 sets and 1
  // removes.
  auto snap = col.snapshot(k, 1, {{0, index("mute", A), ts::as_mute(true, 1800000000000)}, {0, index("pin_v1", B), ts::as_pin(true)}});
  // Patch 2 replaces A's mute and removes B's pin; patch 3 sets and removes C within itself.
  auto p2 = col.patch(k, 2, {{0, index("mute", A), ts::as_mute(true, -1)}, {1, index("pin_v1", B), ts::as_pin(true)}});
  auto p3 = col.patch(k, 3, {{0, index("archive", C), ts::as_archive(true)}, {1, index("archive", C), ts::as_archive(true)}});
  // The empty last argument is the starting state, version 0 with an all-zero hash; the snapshot
  // then sets the base that patch 2 builds on.
  auto got = f.proc->DecodePatches(f.ctx, f.list("regular_high", snap, {p2, p3}), {});
  ASSERT_TRUE(got) << got.error().message();
  // Two snapshot records and two mutations from each of the two patches. Replaced, removed and
  // set-then-removed entries are all still reported, in input order: 0 and 1 come from the
  // snapshot, 2 and 3 from patch 2, 4 and 5 from patch 3.
  ASSERT_EQ(got->Mutations.size(), 6u);
  EXPECT_EQ(got->Mutations[0].Index, (std::vector<std::string>{"mute", A}));
  // Records of a snapshot take the snapshot's version as their patch version.
  EXPECT_EQ(got->Mutations[0].PatchVersion, 1u);
  EXPECT_TRUE(got->Mutations[0].Action->muteaction().muted());
  EXPECT_EQ(got->Mutations[2].Action->muteaction().muteendtimestamp(), -1);
  EXPECT_EQ(got->Mutations[2].PatchVersion, 2u);
  EXPECT_EQ(got->Mutations[3].Operation, as::OperationRemove);
  EXPECT_EQ(got->Mutations[5].PatchVersion, 3u);
  // This is the version inside the record itself, which is independent of the patch version: here
  // 2 beside a patch version of 1.
  EXPECT_EQ(got->Mutations[0].Version, 2);
  EXPECT_EQ(str(got->Mutations[0].KeyID), "key-1");
  EXPECT_EQ(got->State.Version, 3u);
  // The returned state, and below it the stored one, must equal the hash the encoder kept. A wrong
  // subtraction for the replaced or removed records would show here.
  EXPECT_EQ(got->State.Hash, col.hash);
  const auto st = f.stored("regular_high");
  EXPECT_EQ(st.Version, 3u);
  EXPECT_EQ(st.Hash, col.hash);
  // The live records' pairs, and none for the removed or set-and-removed indexes.
  const std::string imA = p2.mutations(0).record().index().blob(), imB = p2.mutations(1).record().index().blob(),
                    imC = p3.mutations(0).record().index().blob();
  // A's index MAC is the same in the snapshot and in patch 2, as index and key are the same, so
  // the entry written for the snapshot must now hold patch 2's value MAC.
  EXPECT_EQ(f.mac("regular_high", imA), bytes(ts::as_value_mac(p2.mutations(0).record())));
  EXPECT_FALSE(f.mac("regular_high", imB));
  EXPECT_FALSE(f.mac("regular_high", imC));

  // The stored state is the input of the next call: patch 4 removes A.
  auto p4 = col.patch(k, 4, {{1, index("mute", A), ts::as_mute(false, 0)}});
  // Removing A means subtracting its previous value MAC, which comes from the table written by the
  // first call. An outdated entry there would make the hash differ from the encoder's.
  auto next = f.proc->DecodePatches(f.ctx, f.list("regular_high", std::nullopt, {p4}),
                                    as::HashState{st.Version, st.Hash});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->State.Hash, col.hash);
  EXPECT_FALSE(f.log->Lines().size() && f.logged("Warnings while updating hash"));
}

TEST(AppStateDecode, TamperedMACsFailWithTheirCauseAndStoreNothing) {
  struct Row {
    const char* name;
    // Runs after the encoder has finished, so the MACs that cover the changed bytes are not
    // computed again.
    std::function<void(WAWebProtobufsServerSync::SyncdSnapshot&, SyncdPatch&)> tamper;
    // Tells in which part the check fails, and with it what must remain stored: nothing for the
    // snapshot, version 1 for the patch after it.
    bool inSnapshot;
    const tobrin::Error* cause;
    std::string text;
  };
  // Flipping the lowest bit always changes the byte, whatever random value it holds; writing a
  // fixed value could by chance leave it as it was.
  auto flip = [](std::string& s, std::size_t at) { s[at] = static_cast<char>(s[at] ^ 1); };
  // The value MAC sits at the end of the value blob, so the last byte belongs to it, while byte 20
  // lies in the content ahead of it. The collection hash is built from the value MACs, so a
  // changed MAC breaks the hash, and changed content passes the hash and fails at its own record.
  // The messages count mutations from 1, so records(0) is mutation #1.
  const std::vector<Row> rows{
      {"value MAC in a patch", [&](auto&, SyncdPatch& p) { flip(*p.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob(), p.mutations(0).record().value().blob().size() - 1); }, false,
       &as::ErrMismatchingContentMAC(), "failed to verify patch v2: mismatching LTHash"},
      {"value MAC in a snapshot", [&](auto& s, SyncdPatch&) { flip(*s.mutable_records(0)->mutable_value()->mutable_blob(), 20); }, true,
       &as::ErrMismatchingContentMAC(), "failed to decode snapshot of v1: failed to verify mutation #1: mismatching content MAC"},
      {"index MAC in a snapshot", [&](auto& s, SyncdPatch&) { flip(*s.mutable_records(1)->mutable_index()->mutable_blob(), 0); }, true,
       &as::ErrMismatchingIndexMAC(), "failed to decode snapshot of v1: failed to verify mutation #2: mismatching index MAC"},
      {"snapshot MAC", [&](auto& s, SyncdPatch&) { flip(*s.mutable_mac(), 3); }, true,
       &as::ErrMismatchingLTHash(), "failed to verify snapshot: failed to verify patch v1: mismatching LTHash"},
      {"patch MAC", [&](auto&, SyncdPatch& p) { flip(*p.mutable_patchmac(), 31); }, false,
       &as::ErrMismatchingPatchMAC(), "failed to verify patch v2: mismatching patch MAC"},
      {"a patch's snapshot MAC", [&](auto&, SyncdPatch& p) { flip(*p.mutable_snapshotmac(), 0); }, false,
       &as::ErrMismatchingLTHash(), "failed to verify patch v2: mismatching LTHash"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new database and a new key for every row, so what an earlier row stored cannot decide this
    // one.
    Fixture f;
    const auto k = ts::AsKey::fresh("key-t");
    f.share(k);
    ts::AsCollection col{"regular"};
    auto snap = col.snapshot(k, 1, {{0, index("pin_v1", A), ts::as_pin(true)}, {0, index("pin_v1", B), ts::as_pin(true)}});
    auto patch = col.patch(k, 2, {{0, index("archive", C), ts::as_archive(true)}});
    row.tamper(snap, patch);
    auto got = f.proc->DecodePatches(f.ctx, f.list("regular", snap, {patch}), {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.text);
    // A changed value MAC of a patch breaks its hash before its record is read.
    if (std::string(row.name) != "value MAC in a patch") {
      EXPECT_TRUE(tobrin::Is(got.error(), *row.cause));
    } else {
      EXPECT_TRUE(tobrin::Is(got.error(), as::ErrMismatchingLTHash()));
    }
    // The snapshot and each patch are stored as they pass, so the version tells how far decoding
    // came before the failure.
    const auto st = f.stored("regular");
    if (row.inSnapshot) {
      EXPECT_EQ(st.Version, 0u);
      // A Result may carry an error and a value together. The bool test speaks of the error, and
      // value() still gives the mutations decoded before it.
      EXPECT_TRUE(got.value().Mutations.empty());
    } else {
      EXPECT_EQ(st.Version, 1u);  // the snapshot before it stays
      // These are the snapshot's two records; the patch's own mutation is held back because its
      // patch failed.
      EXPECT_EQ(got.value().Mutations.size(), 2u);
      EXPECT_FALSE(f.mac("regular", patch.mutations(0).record().index().blob()));
    }
  }
}

TEST(AppStateDecode, AContentMACMismatchOnTheFirstMutationOfAPatch) {
  // A value MAC that matches the hash but not the content: the record's
  // content changes while its MAC (and so the hash and patch MAC) stays.
  Fixture f;
  const auto k = ts::AsKey::fresh("key-c");
  f.share(k);
  ts::AsCollection col{"regular"};
  auto patch = col.patch(k, 1, {{0, index("archive", C), ts::as_archive(true)}});
  // Byte 17 is counted from the front, well ahead of the MAC at the end of the blob, so only the
  // content is touched.
  auto* blob = patch.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob();
  (*blob)[17] = static_cast<char>((*blob)[17] ^ 1);
  auto got = f.proc->DecodePatches(f.ctx, f.list("regular", std::nullopt, {patch}), {});
  ASSERT_FALSE(got);
  // The hash and the patch MAC have passed by now, so the failure comes from the record. The text
  // has no snapshot prefix, as the mutation belongs to a patch.
  EXPECT_EQ(got.error().message(), "failed to verify mutation #1: mismatching content MAC");
  EXPECT_TRUE(tobrin::Is(got.error(), as::ErrMismatchingContentMAC()));
  // The version is not moved on, although the hash of this patch was right; storing needs the
  // records to pass as well.
  EXPECT_EQ(f.stored("regular").Version, 0u);
}

TEST(AppStateDecode, ValueBlobsTooShortToHoldTheirParts) {
  // 47 is the last length refused as too short and 48 the first one accepted for reading; 31 and
  // 32 stand on either side of the 32 bytes the value MAC alone takes.
  for (std::size_t n : {0u, 31u, 32u, 47u, 48u}) {
    SCOPED_TRACE(n);
    Fixture f;
    const auto k = ts::AsKey::fresh("key-s");
    f.share(k);
    ts::AsCollection col{"regular"};
    auto patch = col.patch(k, 1, {{0, index("archive", C), ts::as_archive(true)}});
    auto* blob = patch.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob();
    // The cut comes off the end, where the MAC is. At 48 bytes the last 32 are therefore other
    // bytes than the true MAC, so the length check passes and the hash comparison fails.
    blob->resize(n);
    auto got = f.proc->DecodePatches(f.ctx, f.list("regular", std::nullopt, {patch}), {});
    ASSERT_FALSE(got);
    if (n < 48)
      EXPECT_EQ(got.error().message(),
                "failed to decode mutation #1: value blob is too short (" + std::to_string(n) + " bytes)");
    else
      EXPECT_TRUE(tobrin::Is(got.error(), as::ErrMismatchingLTHash())) << got.error().message();
    EXPECT_EQ(f.stored("regular").Version, 0u);
  }
}

TEST(AppStateDecode, ARemoveWithoutAPreviousValueWarnsOnlyWhenTheCheckThenFails) {
  Fixture f;
  const auto k = ts::AsKey::fresh("key-r");
  f.share(k);
  ts::AsCollection col{"regular"};
  // The very first patch removes an index that was never set. There is nothing to subtract, and
  // the encoder's hash says the same, so the patch is valid and the warning stays out of the log.
  auto good = col.patch(k, 1, {{1, index("pin_v1", A), ts::as_pin(true)}});
  auto got = f.proc->DecodePatches(f.ctx, f.list("regular", std::nullopt, {good}), {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(f.logged("Warnings while updating hash"));
  auto bad = col.patch(k, 2, {{1, index("pin_v1", B), ts::as_pin(true)}});
  (*bad.mutable_patchmac())[0] ^= 1;
  // Goes on from the state the good patch returned, so the changed patch MAC is the one thing
  // wrong with this patch.
  got = f.proc->DecodePatches(f.ctx, f.list("regular", std::nullopt, {bad}), got->State);
  ASSERT_FALSE(got);
  // The warning names the index MAC; the log line does not.
  EXPECT_TRUE(f.logged("Warnings while updating hash for regular: [missing value MAC of previous SET operation]"));
  // The index MAC in upper-case hex, the form in which the warning's text carries it. It serves
  // both checks: absent from the log, present in the error.
  std::string hex;
  for (unsigned char c : bad.mutations(0).record().index().blob())
    hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
  EXPECT_FALSE(f.logged(hex));
  ts::AsCollection other{"regular"};
  // The same key and the same index as in the bad patch give the same index MAC, so hex fits the
  // warning expected here too.
  auto lone = other.patch(k, 1, {{1, index("pin_v1", B), ts::as_pin(true)}});
  as::HashState st;
  st.Version = 1;
  // updateHash is called directly to see the warnings it returns. The callback looks up the
  // previous value MAC, and an empty optional without an error means that none is known.
  auto upd = st.updateHash({{as::OperationRemove, &lone.mutations(0).record()}},
                           [](as::ByteView, std::size_t) -> tobrin::Result<std::optional<Bytes>> { return std::optional<Bytes>(); });
  ASSERT_EQ(upd.warnings.size(), 1u);
  EXPECT_EQ(upd.warnings[0].message(), "missing value MAC of previous SET operation for " + hex);
  EXPECT_TRUE(tobrin::Is(upd.warnings[0], as::ErrMissingPreviousSetValueOperation()));
  // With no previous value there is nothing to subtract, so the hash stays at zero; the warning
  // alone records the event.
  EXPECT_EQ(st.Hash, (std::array<std::uint8_t, 128>{}));
}

TEST(AppStateDecode, AnUnknownKeyIsNamedOnceAndAStoreFaultKeepsTheVersion) {
  Fixture f;
  const auto k = ts::AsKey::fresh("key-known"), missing = ts::AsKey::fresh("key-missing");
  f.share(k);
  ts::AsCollection col{"regular_low"};
  // The snapshot and patch 2 use the key that is not shared, and patch 3 the shared one, so the
  // list mixes both cases.
  auto snap = col.snapshot(missing, 1, {{0, index("archive", A), ts::as_archive(true)}, {0, index("archive", B), ts::as_archive(true)}});
  auto p2 = col.patch(missing, 2, {{0, index("archive", C), ts::as_archive(true)}});
  auto p3 = col.patch(k, 3, {{0, index("pin_v1", C), ts::as_pin(true)}});
  const auto list = f.list("regular_low", snap, {p2, p3});
  auto got = f.proc->DecodePatches(f.ctx, list, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(tobrin::Is(got.error(), as::ErrKeyNotFound()));
  // The hex digits are the bytes of "key-missing". The snapshot's MAC check is the first step to
  // need the key, so the error arises there and the patches are not reached.
  EXPECT_EQ(got.error().message(),
            "failed to verify snapshot: failed to get key 6B65792D6D697373696E67 to verify patch v1 MACs: didn't find "
            "app state key");
  // Three records and the MACs of two messages depend on the unshared key, yet it is returned
  // once, and patch 3's key is left out as it is in the store.
  const auto ids = f.proc->GetMissingKeyIDs(f.ctx, list);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(str(ids[0]), "key-missing");
  // Once shared, the same processor finds it (a miss is not remembered).
  f.share(missing);
  EXPECT_TRUE(f.proc->GetMissingKeyIDs(f.ctx, list).empty());

  // A fault in the MAC insert rolls the version back with it.
  struct FailingInsert : tobrin::store::AppStateStore {
    // The real store. All calls but the MAC insert go through to it, so the version is really
    // written before the fault occurs.
    std::shared_ptr<tobrin::store::AppStateStore> inner;
    tobrin::Error PutAppStateVersion(const rt::Context& c, const std::string& n, uint64_t v,
                                     const tobrin::store::Hash128& h) override {
      return inner->PutAppStateVersion(c, n, v, h);
    }
    tobrin::Result<tobrin::store::AppStateVersion> GetAppStateVersion(const rt::Context& c, const std::string& n) override {
      return inner->GetAppStateVersion(c, n);
    }
    tobrin::Error DeleteAppStateVersion(const rt::Context& c, const std::string& n) override {
      return inner->DeleteAppStateVersion(c, n);
    }
    // The one call that fails, standing for a database fault halfway through storing a snapshot.
    tobrin::Error PutAppStateMutationMACs(const rt::Context&, const std::string&, uint64_t,
                                          const std::vector<tobrin::store::AppStateMutationMAC>&) override {
      return tobrin::Error::New("disk full");
    }
    tobrin::Error DeleteAppStateMutationMACs(const rt::Context& c, const std::string& n, const std::vector<Bytes>& m) override {
      return inner->DeleteAppStateMutationMACs(c, n, m);
    }
    tobrin::Result<std::optional<Bytes>> GetAppStateMutationMAC(const rt::Context& c, const std::string& n,
                                                                const Bytes& m) override {
      return inner->GetAppStateMutationMAC(c, n, m);
    }
  };
  auto failing = std::make_shared<FailingInsert>();
  failing->inner = f.device->AppState;
  // The processor was built earlier with this device, so the swap takes effect because it goes to
  // the store through the device at the time of the call.
  f.device->AppState = failing;
  got = f.proc->DecodePatches(f.ctx, list, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to insert added mutation MACs to the database: disk full");
  f.device->AppState = failing->inner;
  // PutAppStateVersion had already reached the database through the wrapper, so version 0 here
  // means that the write was undone and not that it was never tried.
  EXPECT_EQ(f.stored("regular_low").Version, 0u);
  // Mutations that could not be stored are not handed out either. Otherwise a caller would act on
  // them, and the next fetch, starting again from version 0, would deliver them twice.
  EXPECT_TRUE(got.value().Mutations.empty());
}

// ---- the collection answer ----------------------------------------------------------------

TEST(AppStateParse, TheCollectionNodeItsChildrenAndExternalBlobs) {
  using tobrin::binary::Node;
  using tobrin::binary::NodeList;
  auto bg = rt::Context::background();
  const auto k = ts::AsKey::fresh("key-p");
  ts::AsCollection col{"regular"};
  auto p1 = col.patch(k, 1, {{0, index("pin_v1", A), ts::as_pin(true)}});
  std::map<std::string, std::string> blobs;
  // Stands in for the media download and looks blobs up by direct path. The map is captured by
  // reference, so changing it between calls changes what the next parse receives.
  auto download = [&](const rt::Ctx&, const WAWebProtobufsServerSync::ExternalBlobReference& ref) -> tobrin::Result<Bytes> {
    auto it = blobs.find(ref.directpath());
    if (it == blobs.end()) return tobrin::Error::New("not hosted");
    return bytes(it->second);
  };
  // A patch travels as the serialized message in the node's content.
  auto patchNode = [](const SyncdPatch& p) { return Node{"patch", {}, bytes(p.SerializeAsString())}; };
  // A child of another tag and a patch without bytes are skipped but counted.
  Node good{"collection",
            {{"name", std::string("regular")}, {"has_more_patches", std::string("true")}},
            NodeList{Node{"patches", {}, NodeList{Node{"other", {}, {}}, Node{"patch", {}, {}}, patchNode(p1)}}}};
  auto l = as::ParsePatchList(bg, good, download);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Name, "regular");
  EXPECT_TRUE(l->HasMorePatches);
  EXPECT_FALSE(l->Snapshot);
  // Three children went in: one with another tag, one without bytes and one real patch. The last
  // alone is kept.
  ASSERT_EQ(l->Patches.size(), 1u);
  Node bad = good;
  // Both bytes have the continuation bit set, so the field tag never ends and the message cannot
  // be parsed. It is the fourth child, and the error says #4 although two of those before it were
  // skipped.
  std::get<NodeList>(std::get<NodeList>(bad.Content)[0].Content).push_back(Node{"patch", {}, Bytes{0xff, 0xff}});
  EXPECT_EQ(as::ParsePatchList(bg, bad, download).error().message(),
            "failed to unmarshal patch #4: proto: cannot parse invalid wire-format data");
  // No name: the whole list beside the attribute error.
  Node unnamed{"collection", {}, NodeList{Node{"patches", {}, NodeList{patchNode(p1)}}}};
  l = as::ParsePatchList(bg, unnamed, download);
  ASSERT_FALSE(l);
  // The bool test is false because of the error, while has_value() is true: the parsed list is
  // there beside it.
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l.value().Patches.size(), 1u);
  // External mutations replace the patch's own; an empty download fails.
  SyncdPatch ext = p1;
  ext.mutable_externalmutations()->set_directpath("/ext");
  // The patch's own mutation twice over, so a count of 2 can come from the download alone, a count
  // of 1 from the patch itself, and 3 from joining the two.
  WAWebProtobufsServerSync::SyncdMutations muts;
  *muts.add_mutations() = p1.mutations(0);
  *muts.add_mutations() = p1.mutations(0);
  blobs["/ext"] = muts.SerializeAsString();
  Node withExt{"collection", {{"name", std::string("regular")}}, NodeList{Node{"patches", {}, NodeList{patchNode(ext)}}}};
  l = as::ParsePatchList(bg, withExt, download);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Patches[0]->mutations_size(), 2);
  // Zero bytes are a valid protobuf message without fields, so parsing succeeds and the error must
  // come from the check for an empty list.
  blobs["/ext"] = "";
  EXPECT_EQ(as::ParsePatchList(bg, withExt, download).error().message(), "didn't get any mutations from download");
  // Now the download itself fails, and its own text must be kept after the prefix.
  blobs.erase("/ext");
  EXPECT_EQ(as::ParsePatchList(bg, withExt, download).error().message(),
            "failed to download external mutations: not hosted");
  // The snapshot lives outside the node.
  WAWebProtobufsServerSync::ExternalBlobReference ref;
  // The node holds a reference and not the snapshot, so the parser has to decode the reference,
  // download by its path and decode the result as the snapshot.
  ref.set_directpath("/snap");
  ts::AsCollection other{"regular"};
  blobs["/snap"] = other.snapshot(k, 5, {{0, index("pin_v1", B), ts::as_pin(true)}}).SerializeAsString();
  Node withSnap{"collection", {{"name", std::string("regular")}}, NodeList{Node{"snapshot", {}, bytes(ref.SerializeAsString())}}};
  l = as::ParsePatchList(bg, withSnap, download);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE(l->Snapshot);
  EXPECT_EQ(l->Snapshot->version().version(), 5u);
}

// ---- recovery ------------------------------------------------------------------------------


WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery recovery_of(const ts::AsKey& k, const std::string& name,
                                                                      std::uint64_t version,
                                                                      const std::vector<ts::AsMutation>& ms) {
  // A recovery carries its index and value in the clear, with a key id and the value MAC beside
  // them. It has no index MAC, so the processor must compute that from the shared key.
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery r;
  r.mutable_version()->set_version(version);
  r.set_collectionname(name);
  // Starts at zero and adds the value MAC of each record, so the hash is right for exactly this
  // set of records.
  std::array<std::uint8_t, 128> h{};
  for (const auto& m : ms) {
    // The record is encoded just to obtain its value MAC; the encrypted form does not go into the
    // message.
    auto rec = ts::as_record(k, m);
    auto* p = r.add_mutationrecords();
    p->mutable_value()->set_index(m.index);
    *p->mutable_value()->mutable_value() = m.value;
    p->mutable_value()->set_version(m.version);
    p->set_keyid(k.id);
    p->set_mac(ts::as_value_mac(rec));
    ts::as_lthash(h, p->mac(), true);
  }
  // The length is given explicitly because the hash may contain zero bytes, which would end a C
  // string early.
  r.set_collectionlthash(std::string(reinterpret_cast<const char*>(h.data()), 128));
  return r;
}

TEST(AppStateRecovery, ParseCheckAndApply) {
  Fixture f;
  const auto k = ts::AsKey::fresh("key-rec");
  f.share(k);
  auto rec = recovery_of(k, "regular_low", 5, {{0, index("archive", A), ts::as_archive(true)}});
  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse resp;
  resp.set_collectionsnapshot(ts::gzip(rec.SerializeAsString()));
  resp.set_iscompressed(true);
  auto parsed = as::ParseRecovery(resp);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ((*parsed)->collectionname(), "regular_low");
  // No gzip magic at the front, so decompression fails before any data is read.
  resp.set_collectionsnapshot("not gzip at all");
  EXPECT_EQ(as::ParseRecovery(resp).error().message(), "failed to start decompressing: gzip: invalid header");
  std::string cut = ts::gzip(rec.SerializeAsString());
  // A gzip trailer is 8 bytes long, so cutting 12 also takes the end of the compressed data. The
  // header is still good, which is why this fails while decompressing and not at the start.
  cut.resize(cut.size() - 12);
  resp.set_collectionsnapshot(cut);
  // rfind at position 0 is a test for the prefix; the rest of the text is left open.
  EXPECT_EQ(as::ParseRecovery(resp).error().message().rfind("failed to decompress: ", 0), 0u);
  // With the flag off the bytes are parsed as they are, without a decompression step.
  resp.set_collectionsnapshot(rec.SerializeAsString());
  resp.set_iscompressed(false);
  ASSERT_TRUE(as::ParseRecovery(resp));

  auto shortHash = rec;
  // One byte short of the 128 the hash must have. The length is refused before any comparison is
  // made.
  shortHash.set_collectionlthash(std::string(127, '\0'));
  EXPECT_EQ(f.proc->ProcessRecovery(f.ctx, shortHash).error().message(), "invalid lthash length: 127");
  // The records stay as they were and one bit of the claimed hash changes, so the sum of their
  // value MACs no longer matches it.
  auto wrong = rec;
  (*wrong.mutable_collectionlthash())[9] ^= 1;
  auto refused = f.proc->ProcessRecovery(f.ctx, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to verify recovery of regular_low v5: mismatching LTHash");
  EXPECT_TRUE(tobrin::Is(refused.error(), as::ErrMismatchingLTHash()));
  EXPECT_EQ(f.stored("regular_low").Version, 0u);
  // The same recovery unchanged, after the refused ones: they left nothing behind that would stand
  // in its way.
  auto applied = f.proc->ProcessRecovery(f.ctx, rec);
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(applied->size(), 1u);
  EXPECT_TRUE((*applied)[0].Action->archivechataction().archived());
  const auto st = f.stored("regular_low");
  EXPECT_EQ(st.Version, 5u);
  EXPECT_EQ(std::string(st.Hash.begin(), st.Hash.end()), rec.collectionlthash());
  // The stored key is HMAC-SHA256 of the index text under the index key, just as for a decoded
  // snapshot. Later patches can then find the recovered record's value MAC and subtract it.
  EXPECT_EQ(f.mac("regular_low", ts::as_hmac(EVP_sha256(), k.index, index("archive", A))),
            bytes(rec.mutationrecords(0).mac()));
}

// ---- the client's table ------------------------------------------------------------------------

struct ClientFixture : Fixture {
  // The base fixture is complete before this initializer runs, so device and log already exist.
  // The client shares both with the processor, and logged() sees its lines too.
  std::shared_ptr<tobrin::Client> client = tobrin::NewClient(device, log);
  std::vector<tobrin::events::Event> seen;
  // Guards seen, as a handler may be called on another thread, for instance the one that applies
  // the recovery further down.
  std::mutex mu;
  ClientFixture() {
    client->AddEventHandler([this](const tobrin::events::Event& e) {
      std::lock_guard lk(mu);
      seen.push_back(e);
    });
  }
  // Makes a mutation as if it had been decoded, so the table can be tested without keys or MACs;
  // the fields not set here keep their defaults.
  as::Mutation m(std::vector<std::string> idx, WAWebProtobufSyncAction::SyncActionValue v, int op = as::OperationSet) {
    as::Mutation out;
    out.Operation = op;
    out.Index = std::move(idx);
    out.Action = std::make_shared<const WAWebProtobufSyncAction::SyncActionValue>(std::move(v));
    out.PatchVersion = 2;
    return out;
  }
  types::LocalChatSettings settings(const std::string& jid) {
    return *device->ChatSettings->GetChatSettings(*ctx, *types::ParseJID(jid));
  }
};

TEST(AppStateTable, TheMutationTableIntoTheStoresAndEvents) {
  EXPECT_TRUE(tobrin::Is(tobrin::FetchAppState(nullptr, rt::Context::background(), "regular", false, false),
                         tobrin::ErrClientIsNil()));
  ClientFixture f;
  auto& c = *f.client;
  WAWebProtobufSyncAction::SyncActionValue star;
  // Milliseconds since the epoch; the event's time is taken from here.
  star.set_timestamp(1700000000123);
  star.mutable_staraction()->set_starred(true);
  // Four parts are one too few for a star, whose index holds kind, chat, message id, the from-me
  // flag and the sender. The result is an empty event.
  EXPECT_TRUE(c.dispatchAppState(f.ctx, "regular", f.m({"star", A, "MSG1", "1"}, star), false).empty());
  // A sender of "0" means that none is given, so the event's sender is empty; the "0" before it is
  // the from-me flag.
  auto e = c.dispatchAppState(f.ctx, "regular", f.m({"star", A, "MSG1", "0", "0"}, star), false);
  ASSERT_TRUE(e.Is<tobrin::events::Star>());
  EXPECT_EQ(e.As<tobrin::events::Star>()->MessageID, "MSG1");
  EXPECT_TRUE(e.As<tobrin::events::Star>()->SenderJID.IsEmpty());
  EXPECT_FALSE(e.As<tobrin::events::Star>()->IsFromMe);
  EXPECT_EQ(e.As<tobrin::events::Star>()->Timestamp, types::Time::UnixMilli(1700000000123));
  // The last argument tells whether the mutation comes from a full sync, and the event passes it
  // on as FromFullSync.
  e = c.dispatchAppState(f.ctx, "regular", f.m({"star", A, "MSG1", "1", B}, star), true);
  EXPECT_EQ(e.As<tobrin::events::Star>()->SenderJID.String(), B);
  EXPECT_TRUE(e.As<tobrin::events::Star>()->FromFullSync);

  // Mute: forever for a negative end, the zero time when not muted.
  e = c.dispatchAppState(f.ctx, "regular_high", f.m({"mute", A}, ts::as_mute(true, -1)), false);
  ASSERT_TRUE(e.Is<tobrin::events::Mute>());
  EXPECT_EQ(f.settings(A).MutedUntil, types::MutedForever());
  c.dispatchAppState(f.ctx, "regular_high", f.m({"mute", B}, ts::as_mute(true, 1800000000000)), false);
  EXPECT_EQ(f.settings(B).MutedUntil, types::Time::UnixMilli(1800000000000));
  // The end time is still in the action, but muted is false, so the end is dropped and the mute of
  // the line before is cleared.
  c.dispatchAppState(f.ctx, "regular_high", f.m({"mute", B}, ts::as_mute(false, 1800000000000)), false);
  EXPECT_EQ(f.settings(B).MutedUntil, types::Time{});
  // A REMOVE changes no store and gives no event.
  c.dispatchAppState(f.ctx, "regular_high", f.m({"pin_v1", C}, ts::as_pin(true)), false);
  EXPECT_TRUE(c.dispatchAppState(f.ctx, "regular_high", f.m({"pin_v1", C}, ts::as_pin(false), as::OperationRemove), false).empty());
  EXPECT_TRUE(f.settings(C).Pinned);

  // Unreadable indexes are unknown: no event, no store change.
  EXPECT_TRUE(c.dispatchAppState(f.ctx, "regular", f.m({}, ts::as_pin(true)), false).empty());
  EXPECT_TRUE(c.dispatchAppState(f.ctx, "regular", f.m({"label_edit"}, ts::as_pin(true)), false).empty());
  EXPECT_TRUE(c.dispatchAppState(f.ctx, "regular", f.m({"contact"}, ts::as_contact("X", "X Y")), false).empty());
  EXPECT_TRUE(f.logged("Ignoring app state mutation with an empty index"));
  WAWebProtobufSyncAction::SyncActionValue label;
  label.mutable_labeleditaction()->set_name("Work");
  // The label's id comes from the index, while its name is in the action.
  e = c.dispatchAppState(f.ctx, "regular", f.m({"label_edit", "7"}, label), false);
  ASSERT_TRUE(e.Is<tobrin::events::LabelEdit>());
  EXPECT_EQ(e.As<tobrin::events::LabelEdit>()->LabelID, "7");

  // Push name: the device is saved.
  c.dispatchAppState(f.ctx, "critical_block", f.m({"setting_pushName"}, ts::as_push_name("Owner Name")), false);
  EXPECT_EQ(f.device->PushName, "Owner Name");
  // Read through the container, as f.device would show the new name even if it had been changed in
  // memory alone.
  auto reread = f.container->GetFirstDevice(*f.ctx);
  ASSERT_TRUE(reread && *reread);
  EXPECT_EQ((*reread)->PushName, "Owner Name");

  // Root secrets: with equal epochs the first active one is kept.
  WAWebProtobufSyncAction::SyncActionValue rs;
  auto add = [&](const std::string& id, std::int64_t epoch, int status) {
    auto* s = rs.mutable_wasarootsecretaction()->add_secrets();
    s->set_id(id);
    s->set_rootsecret(std::string(32, 'k'));
    s->set_epoch(epoch);
    s->set_status(status);
  };
  // The highest epoch, 9, has status 0 and is passed over. Among the active ones epoch 3 beats 2,
  // and of the two with epoch 3 the one listed first wins, so the expected id is "first".
  add("inactive", 9, 0);
  add("first", 3, 1);
  add("second", 3, 1);
  add("older", 2, 1);
  const std::string bot = "867051314767696@bot";
  EXPECT_TRUE(c.dispatchAppState(f.ctx, "regular", f.m({"wasa_root_secret", bot}, rs), false).empty());
  EXPECT_EQ(*f.device->ChatSettings->GetWASARootSecretID(*f.ctx, *types::ParseJID(bot)), "first");
  // Being kept out of the chat settings does not mean being dropped: "second" lost the choice, but
  // its secret is still stored, found by the bot, the device's own LID and the secret's id.
  auto secret = f.device->MsgSecrets->GetMessageSecret(*f.ctx, *types::ParseJID(bot), f.device->GetLID(), "second");
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->Secret, Bytes(32, 'k'));

  // The NCT salt: SET stores it, REMOVE clears it, no event either way.
  EXPECT_TRUE(c.dispatchAppState(f.ctx, "regular", f.m({"nct_salt_sync"}, ts::as_nct_salt("salt-1")), false).empty());
  EXPECT_EQ(*f.device->NCTSalt->GetNCTSalt(*f.ctx), bytes("salt-1"));
  // The action carries the same salt as before, so an empty salt afterwards comes from the
  // operation and not from the value.
  c.dispatchAppState(f.ctx, "regular", f.m({"nct_salt_sync"}, ts::as_nct_salt("salt-1"), as::OperationRemove), false);
  EXPECT_TRUE(f.device->NCTSalt->GetNCTSalt(*f.ctx)->empty());
}

TEST(AppStateTable, EventsAreCollectedOnlyAsAskedAndContactsGoInBulk) {
  ClientFixture f;
  auto& c = *f.client;
  std::vector<as::Mutation> ms{f.m({"contact", A}, ts::as_contact("Ann", "Ann Lee")),
                               f.m({"contact", B}, ts::as_contact("Bo", "Bo Ray")),
                               f.m({"pin_v1", C}, ts::as_pin(true))};
  // A full sync of critical_unblock_low without events: the contacts in one bulk write, no events.
  ASSERT_FALSE(c.collectEventsToDispatch(f.ctx, "critical_unblock_low", ms, true, nullptr));
  auto ann = f.device->Contacts->GetContact(*f.ctx, *types::ParseJID(A));
  EXPECT_EQ(ann->FirstName, "Ann");
  EXPECT_EQ(ann->FullName, "Ann Lee");
  EXPECT_TRUE(f.settings(C).Pinned);
  // Incremental: an AppState event per SET and the typed event after it.
  std::vector<tobrin::events::Event> evts;
  ASSERT_FALSE(c.collectEventsToDispatch(f.ctx, "critical_unblock_low", ms, false, &evts));
  // Three SET mutations with two events each: the general AppState event at 0, 2 and 4 and the
  // typed one right after it at 1, 3 and 5.
  ASSERT_EQ(evts.size(), 6u);
  EXPECT_TRUE(evts[0].Is<tobrin::events::AppState>());
  EXPECT_TRUE(evts[1].Is<tobrin::events::Contact>());
  EXPECT_TRUE(evts[5].Is<tobrin::events::Pin>());
  // With EmitAppStateEventsOnFullSync contacts go one by one and events come.
  c.EmitAppStateEventsOnFullSync = true;
  // Emptied so that the count of 6 below belongs to this call alone.
  evts.clear();
  ASSERT_FALSE(c.collectEventsToDispatch(f.ctx, "critical_unblock_low", ms, true, &evts));
  EXPECT_EQ(evts.size(), 6u);
  EXPECT_TRUE(evts[1].As<tobrin::events::Contact>()->FromFullSync);
}

TEST(AppStateTable, ARecoveryWaitsForTheFetchLockAndIsIgnoredWhenNotNewer) {
  ClientFixture f;
  const auto k = ts::AsKey::fresh("key-lock");
  f.share(k);
  auto rec = recovery_of(k, "regular_low", 5, {{0, index("archive", A), ts::as_archive(true)}});
  // The compression flag is left unset, which reads as false, so the recovery is put in
  // uncompressed.
  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult result;
  result.mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(rec.SerializeAsString());
  std::atomic<bool> done{false};
  // This thread plays the running fetch. The lock is taken before the other thread starts, so the
  // recovery cannot slip in first.
  std::unique_lock held(f.client->appStateSyncLock);
  std::thread t([&] {
    EXPECT_TRUE(f.client->handleAppStateRecovery(f.ctx, "req-1", {&result}));
    done = true;
  });
  // While a fetch holds the lock nothing of the recovery is written.
  for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(f.stored("regular_low").Version, 0u);
  // Must come before the join, as the other thread waits for this lock and the join would never
  // return.
  held.unlock();
  t.join();
  EXPECT_EQ(f.stored("regular_low").Version, 5u);
  EXPECT_TRUE(f.settings(A).Archived);
  {
    std::lock_guard lk(f.mu);
    ASSERT_FALSE(f.seen.empty());
    // Completion is announced last, after the stores are written, so a handler that sees it can
    // read the new state.
    auto* done = f.seen.back().As<tobrin::events::AppStateSyncComplete>();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->Recovery);
    EXPECT_EQ(done->Version, 5u);
  }
  // The same version again is ignored with the info line.
  EXPECT_TRUE(f.client->handleAppStateRecovery(f.ctx, "req-2", {&result}));
  EXPECT_TRUE(f.logged("Ignoring app state recovery response for req-2 as current version 5 is newer than or equal "
                       "to recovery version 5"));
  // An answer without results is logged and still counts as handled.
  EXPECT_TRUE(f.client->handleAppStateRecovery(f.ctx, "req-3", {}));
  EXPECT_TRUE(f.logged("No app state recovery data received for req-3"));
}

TEST(AppStateTable, ProtocolMessagesOfOthersAndOfCompanionsChangeNothing) {
  ClientFixture f;
  auto& c = *f.client;
  const auto k = ts::AsKey::fresh("key-proto");
  f.share(k);
  auto rec = recovery_of(k, "regular_low", 5, {{0, index("archive", A), ts::as_archive(true)}});
  WAWebProtobufsE2E::Message recovery;
  auto* resp = recovery.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(8);
  resp->set_stanzaid("req-p");
  resp->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(
      rec.SerializeAsString());
  types::MessageInfo other;
  other.Sender = types::NewADJID("15550002", 0, 0);
  other.IsFromMe = false;
  // This one comes from the same account, so IsFromMe is true, but from device 3. The check
  // therefore cannot rest on IsFromMe alone; the phone below is device 0.
  types::MessageInfo companion;
  companion.Sender = types::NewADJID("15550001", 0, 3);
  companion.IsFromMe = true;
  types::MessageInfo phone;
  phone.Sender = types::NewADJID("15550001", 0, 0);
  phone.IsFromMe = true;
  EXPECT_TRUE(c.handleProtocolMessage(f.ctx, other, recovery));
  EXPECT_TRUE(c.handleProtocolMessage(f.ctx, companion, recovery));
  EXPECT_EQ(f.stored("regular_low").Version, 0u);
  // The very same message as in the two calls above, so the sender alone decides that it is
  // applied.
  EXPECT_TRUE(c.handleProtocolMessage(f.ctx, phone, recovery));
  EXPECT_EQ(f.stored("regular_low").Version, 5u);

  // A key share of another user is not kept; the phone's is (its fetches then fail offline).
  auto shareOf = [](const std::string& id) {
    WAWebProtobufsE2E::Message m;
    auto* key = m.mutable_protocolmessage()->mutable_appstatesynckeyshare()->add_keys();
    key->mutable_keyid()->set_keyid(id);
    key->mutable_keydata()->set_keydata(std::string(32, 'd'));
    key->mutable_keydata()->set_timestamp(5);
    return m;
  };
  // The other user's share is handed over before the phone's, so the check for its absence below
  // is made after the later share has already arrived.
  c.handleProtocolMessage(f.ctx, other, shareOf("from-other"));
  c.handleProtocolMessage(f.ctx, phone, shareOf("from-phone"));
  // The key is polled for because the share is worked on in the background and the call may return
  // before it is stored.
  ASSERT_TRUE(eventually_true([&] {
    auto got = f.device->AppStateKeys->GetAppStateSyncKey(*f.ctx, bytes("from-phone"));
    return got && got->has_value();
  }));
  EXPECT_FALSE(f.device->AppStateKeys->GetAppStateSyncKey(*f.ctx, bytes("from-other"))->has_value());
  // The share's task ends with its fetches (regular_low, recovered, is skipped), which fail offline.
  EXPECT_TRUE(eventually_true([&] { return f.logged("Failed to do initial fetch of app state regular: "); }));
}

}  // namespace appstate_test
