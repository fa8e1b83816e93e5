// The companion's export of 100 queued rows for one phone, against sealing
// the same plaintexts with bare OpenSSL EVP in the same run (goal: <= 3x);
// and `pending` over 50,000 rows (goal: <= 10 ms).
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "companion/envelope.hpp"
#include "companion/keys.hpp"
#include "deliver/companion_queue.hpp"
#include "companion/service.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace companion = kavio::companion;
namespace companion_queue = kavio::deliver::companion_queue;
using nlohmann::ordered_json;

namespace {

// The same id names the pair's row, its key in the key store and the associated data of the bare
// seal.
const std::string PAIR = "0c0ffee0-1234-4abc-8def-000000000001";

// Sets up one paired phone with its key and the requested number of queued notices. The database
// opens inside dir, so dir must stay the first member.
struct Fixture {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-companion-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  companion::MemoryKeyStore keys;
  std::string key = companion::generate_key();
  ordered_json cfg = {{"timezone", "Europe/London"}};
  explicit Fixture(int rows) {
    con.exec("INSERT INTO companion_pairs(id, container, key_ref, token_hash, expires_at, state, created_at) "
             "VALUES (?, 'iCloud.app.kavio.desktop', ?, '', '2030-01-01T00:00:00Z', 'paired', '2026-03-10T12:00:00Z')",
             {PAIR, companion::key_service(PAIR)});
    con.commit();
    // Stored under the same name the pair's row holds as key_ref, so a lookup through the row
    // finds this key.
    keys.put(companion::key_service(PAIR), key);
    con.begin();
    for (int i = 0; i < rows; ++i) {
      companion_queue::Enqueue e;
      e.title = "Notice " + std::to_string(i);
      e.body = std::string(400, 'b');
      e.actions = ordered_json::array({{{"label", "Done"}, {"body", std::to_string(i) + ":done"}}});
      e.payload = ordered_json{{"recommendation_id", i}};
      e.priority = 1 + i % 5;
      // Leaves the transaction to the fixture, so that all rows, up to 50,000, share the one
      // commit after the loop.
      e.commit = false;
      companion_queue::enqueue(con, clock, e);
    }
    con.commit();
  }
};

void BM_Export100(benchmark::State& state) {
  Fixture f(100);
  for (auto _ : state) {
    auto envs = companion::export_envelopes(f.con, f.cfg, f.clock, f.keys);
    benchmark::DoNotOptimize(envs);
  }
}
BENCHMARK(BM_Export100)->Unit(benchmark::kMillisecond);

// The same 100 plaintexts sealed with bare EVP calls and base64.
void BM_BareEvpSeal100(benchmark::State& state) {
  Fixture f(100);
  std::vector<std::string> plaintexts;
  // The plaintexts are built before the timed loop, so only sealing and base64 are measured here.
  for (const auto& row : companion_queue::pending(f.con, f.clock, PAIR, 100))
    plaintexts.push_back(companion::plaintext_bytes(companion_queue::notification_payload(row, "Europe/London")));
  const std::string aad = "kavio:1:" + PAIR + ":0c0ffee0-1234-4abc-8def-000000000002:1:down";
  for (auto _ : state) {
    for (const auto& p : plaintexts) {
      // GCM must never see the same nonce twice under one key, so each seal draws a fresh one.
      unsigned char nonce[12];
      RAND_bytes(nonce, sizeof nonce);
      // The layout is nonce, ciphertext, tag. GCM does not pad, so 500 bytes of plaintext make
      // 528.
      std::string out(12 + p.size() + 16, '\0');
      std::memcpy(out.data(), nonce, 12);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int len = 0;
      // AES-256 reads 32 bytes from the key pointer without being told a length, so f.key has to
      // hold that many raw bytes.
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(f.key.data()), nonce);
      // A null output buffer marks this input as associated data: authenticated but not encrypted.
      // It has to go in before the plaintext.
      EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
      auto* o = reinterpret_cast<unsigned char*>(out.data()) + 12;
      EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(p.data()), static_cast<int>(p.size()));
      // For GCM the final call adds no ciphertext, but the tag can be fetched only after it.
      EVP_EncryptFinal_ex(ctx, o + p.size(), &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + p.size());
      EVP_CIPHER_CTX_free(ctx);
      std::string b64 = companion::base64_encode(out);
      benchmark::DoNotOptimize(b64);
    }
  }
}
BENCHMARK(BM_BareEvpSeal100)->Unit(benchmark::kMillisecond);

// The limit stays at 100 while the table holds 50,000 rows, so the figure shows what the queue's
// size costs, not the result's.
void BM_Pending50000(benchmark::State& state) {
  Fixture f(50000);
  for (auto _ : state) {
    auto rows = companion_queue::pending(f.con, f.clock, PAIR, 100);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Pending50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
