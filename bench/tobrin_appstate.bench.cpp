// DecodePatches of a 10,000-record critical_unblock_low snapshot and the
// mass contact insert of its full sync, against the floor of the same work
// with bare OpenSSL, protobuf and SQLite in the same run: 10,000 value MACs
// (HMAC-SHA512), AES-256-CBC decryptions, index MACs (HMAC-SHA256), LTHash
// terms (HKDF to 128 bytes and 64 word additions), ParseFromString of the
// same SyncActionData, and the same 10,000 contact rows and 10,000 MAC rows
// written with bare prepared statements in one transaction. Goal: <= 2x.
// The run ends with the ratio; the exit code is 1 when the goal is missed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tobrin/appstate/appstate.h"
#include "tobrin/client.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/testserver/appstate_blob.hpp"
#include "waAdv/WAAdv.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace fs = std::filesystem;
using namespace tobrin;

namespace {

// Both sides rely on this count: the floor sizes its vectors by it and fills them by record
// position, so the snapshot must not hold more records.
constexpr int kRecords = 10000;
const std::string kName = "critical_unblock_low";

// Fixture built once by make() and shared by both benchmarks. The container and raw are separate
// connections to the same database file.
struct Bench {
  fs::path dir;
  std::shared_ptr<sqlstore::Container> c;
  std::shared_ptr<store::Device> d;
  std::shared_ptr<Client> client;
  std::unique_ptr<testserver::AsKey> key;
  appstate::PatchList list;
  std::vector<std::string> indexes;  // the JSON index texts, for the floor's rows
  sqlite3* raw = nullptr;
};
Bench g;

// Must run before the benchmarks, which use g without checking it. A setup step that fails aborts,
// as there would be nothing to measure.
void make() {
  std::string tmpl = (fs::temp_directory_path() / "appstate-decode-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  if (!mkdtemp(tmpl.data())) std::abort();
  g.dir = tmpl;
  auto bg = rt::Context::background();
  g.c = *sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress((g.dir / "s.db").string()));
  g.d = g.c->NewDevice();
  // Set before the device is stored; the floor later writes its rows under this same ID.
  g.d->ID = types::NewADJID("15550001", 0, 7);
  auto a = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  a->set_details("d");
  a->set_accountsignaturekey(std::string(32, 'a'));
  a->set_accountsignature(std::string(64, 'a'));
  a->set_devicesignature(std::string(64, 'b'));
  g.d->Account = a;
  if (g.c->PutDevice(*bg, *g.d)) std::abort();
  g.client = NewClient(g.d);
  g.key = std::make_unique<testserver::AsKey>(testserver::AsKey::fresh("bench-key"));
  // The key goes into the device's store for the decoder, and stays in g.key, which seals the
  // snapshot and serves the floor directly.
  if (g.d->AppStateKeys->PutAppStateSyncKey(*bg, store::Bytes(g.key->id.begin(), g.key->id.end()),
                                             {store::Bytes(g.key->data.begin(), g.key->data.end()), {}, 1}))
    std::abort();
  testserver::AsCollection col{kName};
  std::vector<testserver::AsMutation> ms;
  for (int i = 0; i < kRecords; ++i) {
    // The numbers run from 4915100000000 to 4915100009999, so each record names a different
    // contact and gives its own row.
    const std::string jid = std::to_string(4915100000000 + i) + "@s.whatsapp.net";
    ms.push_back({0, "[\"contact\",\"" + jid + "\"]", testserver::as_contact("First" + std::to_string(i), "Full Name " + std::to_string(i))});
  }
  g.list.Name = kName;
  g.list.Snapshot = std::make_shared<WAWebProtobufsServerSync::SyncdSnapshot>(col.snapshot(*g.key, 1, ms));
  if (sqlite3_open((g.dir / "s.db").c_str(), &g.raw) != SQLITE_OK) std::abort();
  // Two connections share the file; this one waits up to 5 seconds for a lock before it reports
  // busy.
  sqlite3_busy_timeout(g.raw, 5000);
}

// Empties the tables the floor fills, so each iteration starts alike. With contacts left over, the
// floor's upsert would update rows, not insert them. The device and its key stay.
void clear() {
  sqlite3_exec(g.raw, "DELETE FROM tobrin_app_state_mutation_macs; DELETE FROM tobrin_app_state_version; DELETE FROM tobrin_contacts", nullptr, nullptr, nullptr);
}

// The measured side: decodes the snapshot, then hands the mutations on for the contact insert. An
// error or a wrong count aborts, so a run that did less work cannot pass as a fast one.
void BM_DecodeSnapshotAndMassInsert10000(benchmark::State& state) {
  auto bg = rt::Context::background();
  for (auto _ : state) {
    auto dec = g.client->appStateProc->DecodePatches(bg, g.list, {});
    if (!dec || dec->Mutations.size() != kRecords) std::abort();
    if (g.client->collectEventsToDispatch(bg, kName, dec->Mutations, true, nullptr)) std::abort();
    // The cleanup is kept out of the timing, here and in the floor.
    state.PauseTiming();
    clear();
    state.ResumeTiming();
  }
}

// ---- the floor ------------------------------------------------------------------------------------

void hmac(const EVP_MD* md, const std::string& key, const unsigned char* data, size_t n, unsigned char* out) {
  // The length is dropped because the digest fixes it: out needs 64 bytes for SHA-512 and 32 for
  // SHA-256.
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data, n, out, &len);
}

// Does the cryptography and parsing for all records first, keeps the results in vectors, then
// writes all rows in one transaction.
void BM_Floor10000(benchmark::State& state) {
  const auto& k = *g.key;
  const std::string sql_version = "INSERT INTO tobrin_app_state_version (jid, name, version, hash) VALUES (?1, ?2, 1, ?3)";
  const std::string sql_mac =
      "INSERT INTO tobrin_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES (?1, ?2, 1, ?3, ?4)";
  const std::string sql_contact =
      "INSERT INTO tobrin_contacts (our_jid, their_jid, first_name, full_name) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name";
  const std::string own = g.d->ID->String();
  for (auto _ : state) {
    // Running sum of 64 little-endian 16-bit words, starting from zero in each iteration.
    unsigned char hash[128] = {};
    std::vector<std::string> idx(kRecords), val(kRecords), first(kRecords), full(kRecords), jids(kRecords);
    int i = 0;
    for (const auto& r : g.list.Snapshot->records()) {
      const std::string& blob = r.value().blob();
      // A blob is a 16-byte IV, the ciphertext and a 32-byte value MAC. With n = 128 the
      // ciphertext is bytes 16 to 95 (n - 48 = 80) and the MAC starts at 96.
      const size_t n = blob.size();
      const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
      // Value MAC: HMAC-SHA512 over op ‖ key ID ‖ IV+ciphertext ‖ length.
      std::string in(1, '\x01');
      in += k.id;
      in.append(blob, 0, n - 32);
      in += testserver::as_be64(k.id.size() + 1);
      unsigned char mac[64];
      hmac(EVP_sha512(), k.valueMAC, reinterpret_cast<const unsigned char*>(in.data()), in.size(), mac);
      // Only the first 32 of the 64 HMAC-SHA512 bytes are stored in the blob, so only those are
      // compared.
      if (CRYPTO_memcmp(mac, p + n - 32, 32) != 0) std::abort();
      // AES-256-CBC.
      std::string plain(n - 48 + 16, '\0');
      int l1 = 0, l2 = 0;
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(k.enc.data()), p);
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &l1, p + 16, static_cast<int>(n - 48));
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + l1, &l2);
      EVP_CIPHER_CTX_free(c);
      // The buffer had one spare block for the decryption calls; this trims it to the real text
      // without padding. 80 bytes of ciphertext leave 64 to 79.
      plain.resize(l1 + l2);
      WAWebProtobufSyncAction::SyncActionData d;
      if (!d.ParseFromString(plain)) std::abort();
      // Index MAC.
      unsigned char im[32];
      // This MAC is over the plain index text, so it can be checked only after decryption and
      // parsing.
      hmac(EVP_sha256(), k.index, reinterpret_cast<const unsigned char*>(d.index().data()), d.index().size(), im);
      if (CRYPTO_memcmp(im, r.index().blob().data(), 32) != 0) std::abort();
      // LTHash term.
      unsigned char e[128];
      // In and out value: it tells the derivation how many bytes to produce.
      size_t el = sizeof e;
      EVP_PKEY_CTX* h = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
      EVP_PKEY_derive_init(h);
      EVP_PKEY_CTX_set_hkdf_md(h, EVP_sha256());
      // The term is derived from the record's value MAC, not from its plaintext.
      EVP_PKEY_CTX_set1_hkdf_key(h, p + n - 32, 32);
      EVP_PKEY_CTX_add1_hkdf_info(h, reinterpret_cast<const unsigned char*>("WhatsApp Patch Integrity"), 24);
      EVP_PKEY_derive(h, e, &el);
      EVP_PKEY_CTX_free(h);
      // Each word is added modulo 65536 with no carry into the next: 0xFFFF + 0x0002 gives 0x0001.
      // The sum therefore does not depend on record order.
      for (int w = 0; w < 128; w += 2) {
        uint16_t x = static_cast<uint16_t>(hash[w] | (hash[w + 1] << 8)) + static_cast<uint16_t>(e[w] | (e[w + 1] << 8));
        hash[w] = static_cast<unsigned char>(x), hash[w + 1] = static_cast<unsigned char>(x >> 8);
      }
      idx[i].assign(reinterpret_cast<const char*>(im), 32);
      val[i].assign(blob, n - 32, 32);
      const std::string& ix = d.index();
      // Cuts the JID out of ["contact","<jid>"]: 12 characters precede it and 2 follow. A
      // 28-character JID makes an index of 42, and 42 - 14 = 28.
      jids[i] = ix.substr(12, ix.size() - 14);
      first[i] = d.value().contactaction().firstname();
      full[i] = d.value().contactaction().fullname();
      ++i;
    }
    // Takes the write lock at once and puts all 20,001 rows under a single commit.
    sqlite3_exec(g.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt *sv = nullptr, *sm = nullptr, *sc = nullptr;
    sqlite3_prepare_v2(g.raw, sql_version.c_str(), -1, &sv, nullptr);
    sqlite3_prepare_v2(g.raw, sql_mac.c_str(), -1, &sm, nullptr);
    sqlite3_prepare_v2(g.raw, sql_contact.c_str(), -1, &sc, nullptr);
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the bound strings, hash
    // and vectors must stay unchanged until their statement has run.
    sqlite3_bind_text(sv, 1, own.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(sv, 2, kName.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(sv, 3, hash, 128, SQLITE_STATIC);
    if (sqlite3_step(sv) != SQLITE_DONE) std::abort();
    for (int j = 0; j < kRecords; ++j) {
      sqlite3_bind_text(sm, 1, own.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(sm, 2, kName.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_blob(sm, 3, idx[j].data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(sm, 4, val[j].data(), 32, SQLITE_STATIC);
      if (sqlite3_step(sm) != SQLITE_DONE) std::abort();
      // A stepped statement must be reset before it can take new bindings for the next row.
      sqlite3_reset(sm);
      sqlite3_bind_text(sc, 1, own.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(sc, 2, jids[j].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(sc, 3, first[j].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(sc, 4, full[j].c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(sc) != SQLITE_DONE) std::abort();
      sqlite3_reset(sc);
    }
    sqlite3_finalize(sv);
    sqlite3_finalize(sm);
    sqlite3_finalize(sc);
    // The commit lies inside the timed part, so its cost counts toward the floor.
    sqlite3_exec(g.raw, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    clear();
    state.ResumeTiming();
  }
}

// The repetitions produce the median aggregate that the reporter below collects; main has no ratio
// without it.
BENCHMARK(BM_DecodeSnapshotAndMassInsert10000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Floor10000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Prints as the console reporter does and also keeps each benchmark's median for main.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by the bare function name, which main looks up. The time is in the benchmark's own
    // unit, so both must keep the same one for the ratio to hold.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Goes right after the program name. Interleaving mixes the repetitions of both benchmarks, so a
  // slow spell of the machine is less likely to hit just one. The string must outlive the pointers
  // in args.
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  make();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Both connections are closed before the directory with the database file is removed.
  sqlite3_close(g.raw);
  g.client.reset();
  g.c->Close();
  fs::remove_all(g.dir);
  auto& m = reporter.medians;
  const std::string a = "BM_DecodeSnapshotAndMassInsert10000", b = "BM_Floor10000";
  // With either side missing there is no ratio, and the run counts as a success.
  if (!m.count(a) || !m.count(b)) return 0;  // filtered out
  // For example, medians of 150 ms and 100 ms give 1.50, which meets the goal; exactly 2.00 still
  // does.
  const double r = m[a] / m[b];
  const bool met = r <= 2.0;
  std::printf("DecodePatches(10,000) + mass contact insert / bare floor: %.2f (goal <= 2.00)%s\n", r, met ? "" : "  MISSED");
  return met ? 0 : 1;
}
