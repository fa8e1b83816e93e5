// Media download from the loopback service's media host, each beside its
// floor in the same run, best of five alternating rounds:
// - Download of a 16 MiB file against a bare libcurl GET of the same URL
//   plus SHA-256 of the body, HMAC-SHA256, AES-256-CBC decryption with bare
//   OpenSSL EVP and SHA-256 of the plaintext. Goals: ratio_download_vs_floor
//   <= 1.5; peak_growth_vs_file (peak resident growth during one Download
//   over the file size) <= 2.2.
// - DownloadHistorySync with synchronous storage of a 10,000-message blob
//   (no secrets, tokens or mappings) against the same Download plus bare
//   zlib inflate and one ParseFromString. Goal: ratio_history_vs_floor <= 1.5.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tobrin/client.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/linked_device.hpp"
#include "tobrin/testserver/media_blob.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/util/base64/base64.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace {

using namespace tobrin;
namespace ts = tobrin::testserver;
using Bytes = std::vector<std::uint8_t>;

ts::FakeService& service() { return ts::shared_service(TOBRIN_FAKE_SERVICE_PROGRAM); }

// Builds a client on an empty device and fills its media connection cache by hand, with the
// loopback host as the only entry. FetchedAt is read from the client's own clock, so the client
// has to exist first.
std::shared_ptr<Client> media_client(ts::FakeService& s) {
  auto client = NewClient(std::make_shared<store::Device>());
  auto conn = std::make_shared<MediaConn>();
  conn->TTL = 1000000;
  conn->FetchedAt = client->Clock->now();
  conn->Hosts.push_back({"127.0.0.1:" + std::to_string(s.media_port(1))});
  client->mediaConnCache = conn;
  return client;
}

// One uploaded file as both sides need it: notice turns path and the blob's key and hashes into a
// message for the client, while bare_download fetches url and uses the key directly.
struct Hosted {
  std::string path;
  ts::MediaBlob blob;
  std::string url;
};

Hosted host(ts::FakeService& s, const std::string& name, const std::string& plain) {
  Hosted h;
  // The path already opens a query string, which is why the URL below continues with & and not
  // with a question mark.
  h.path = "/v/bench/" + name + "?ccb=1";
  // MediaHistory goes into the key derivation, so bare_download has to pass the same value as its
  // HKDF info to decrypt this file.
  h.blob = ts::encrypt_media(plain, MediaHistory);
  // The file travels as base64 because a JSON string cannot carry arbitrary bytes.
  auto r = s.post("/_peer/host",
                  nlohmann::json{{"path", h.path},
                                 {"bytes", util::base64::Encode(reinterpret_cast<const uint8_t*>(h.blob.file.data()),
                                                                h.blob.file.size())},
                                 {"hosts", {1}}}
                      .dump());
  if (r.status != 200) throw std::runtime_error("host: " + r.body);
  // Uses the URL alphabet of base64, since the plus and slash of the standard one have their own
  // meaning in a URL.
  h.url = "https://127.0.0.1:" + std::to_string(s.media_port(1)) + h.path + "&hash=" +
          util::base64::EncodeURL(reinterpret_cast<const uint8_t*>(h.blob.encSHA256.data()), h.blob.encSHA256.size()) +
          "&mms-type=md-msg-hist&__wa-mms=";
  return h;
}

WAWebProtobufsE2E::HistorySyncNotification notice(const Hosted& h) {
  WAWebProtobufsE2E::HistorySyncNotification n;
  n.set_directpath(h.path);
  n.set_mediakey(h.blob.key);
  n.set_fileencsha256(h.blob.encSHA256);
  n.set_filesha256(h.blob.sha256);
  return n;
}

// libcurl calls this once per received chunk and treats any return value other than the chunk's
// size as an error that ends the transfer.
std::size_t on_body(char* d, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(d, size * n);
  return size * n;
}

// The floor of one download: the bare GET, then the checks and decryption.
std::size_t bare_download(const Hosted& h) {
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, h.url.c_str());
  // The loopback host's certificate is checked against the service's own authority, so the floor
  // pays for a verified TLS handshake.
  curl_easy_setopt(c, CURLOPT_CAINFO, service().media_ca().c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  unsigned char hash[32];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), hash);
  // Layout of the derived bytes as used below: 0 to 15 are the IV, 16 to 47 the AES key, 48 to 79
  // the HMAC key. The last 32 are derived but not used here.
  unsigned char expanded[112];
  std::size_t n = sizeof(expanded);
  EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(k);
  EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(k, reinterpret_cast<const unsigned char*>(h.blob.key.data()), 32);
  EVP_PKEY_CTX_add1_hkdf_info(k, reinterpret_cast<const unsigned char*>(MediaHistory.data()),
                              static_cast<int>(MediaHistory.size()));
  // n goes in as the wanted length, 112. No salt is set, so the media key and the info string
  // alone decide the output.
  EVP_PKEY_derive(k, expanded, &n);
  EVP_PKEY_CTX_free(k);
  // The last 10 bytes of the file are not ciphertext. A plaintext of 16,777,216 bytes is padded by
  // a full block to 16,777,232, and with these 10 the file has 16,777,242 bytes.
  const std::size_t ctLen = body.size() - 10;
  unsigned char mac[32];
  std::size_t ml = 0;
  EVP_MAC* hm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* hc = EVP_MAC_CTX_new(hm);
  char digest[] = "SHA256";
  // A length of 0 makes OpenSSL measure the string itself, and the end entry stops its walk
  // through the array.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(hc, expanded + 48, 32, params);
  // The IV is authenticated ahead of the ciphertext, in two updates that act as one continuous
  // input.
  EVP_MAC_update(hc, expanded, 16);
  EVP_MAC_update(hc, reinterpret_cast<const unsigned char*>(body.data()), ctLen);
  EVP_MAC_final(hc, mac, &ml, sizeof mac);
  EVP_MAC_CTX_free(hc);
  EVP_MAC_free(hm);
  EVP_CIPHER_CTX* c2 = EVP_CIPHER_CTX_new();
  int l1 = 0, l2 = 0;
  EVP_DecryptInit_ex(c2, EVP_aes_256_cbc(), nullptr, expanded + 16, expanded);
  auto* p = reinterpret_cast<unsigned char*>(body.data());
  // Decrypts in place, so the floor needs no second buffer of the file's size. The last block is
  // held back until DecryptFinal removes its padding: for 32 bytes holding 20 of plaintext, l1 is
  // 16 and l2 is 4.
  EVP_DecryptUpdate(c2, p, &l1, p, static_cast<int>(ctLen));
  EVP_DecryptFinal_ex(c2, p + l1, &l2);
  EVP_CIPHER_CTX_free(c2);
  SHA256(p, l1 + l2, hash);
  // The digests are computed for their cost alone, so they are handed over here in place of a
  // comparison.
  benchmark::DoNotOptimize(mac);
  benchmark::DoNotOptimize(hash);
  return static_cast<std::size_t>(l1 + l2);
}

// Returns the number after key in the process status, or 0 if no line starts with it. Include the
// colon in key: stol skips the blanks that follow and stops at the unit, so "VmRSS:  1234 kB"
// gives 1234.
long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// Times one call of f. Objects local to f are destroyed before it returns, so freeing their
// buffers is part of the result.
template <class F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DownloadVsFloor(benchmark::State& state) {
  // Large buffers always mapped and unmapped, so resident size follows them.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Setting these by hand also stops glibc from raising the mapping threshold after a large block
  // is freed, which would let later buffers stay in the heap.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  auto& s = service();
  std::string plain(16u << 20, '\0');
  // i * 131 alone repeats every 256 bytes; the shifted term moves the pattern on every 512 bytes.
  // Byte 0 is 0 and byte 512 is 1.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + (i >> 9));
  const Hosted h = host(s, "file16m", plain);
  auto client = media_client(s);
  auto n = notice(h);
  auto bg = rt::Context::background();
  double best = 1e300, floor = 1e300;
  double growth = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      floor = std::min(floor, seconds([&] { benchmark::DoNotOptimize(bare_download(h)); }));
      // Peak resident growth of one Download: the high-water mark reset first.
      std::ofstream("/proc/self/clear_refs") << "5";
      // Read after the reset: the temporary stream above is closed at the end of its statement, so
      // the mark is already back at the current size.
      const long before = status_kb("VmRSS:");
      best = std::min(best, seconds([&] {
        auto r = client->Download(bg, AsDownloadable(n));
        if (!r || r->size() != plain.size()) state.SkipWithError("the download failed");
        benchmark::DoNotOptimize(r);
      }));
      // Keeps the worst round, while the times keep the best. The values are in kB: from 60,000
      // before to a peak of 92,768 is 32,768 kB, or 33,554,432 bytes, about 2.0 times the file.
      growth = std::max(growth, double(status_kb("VmHWM:") - before) * 1024);
    }
  }
  state.counters["download_ms"] = best * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["ratio_download_vs_floor"] = best / floor;            // goal: <= 1.5
  state.counters["peak_growth_vs_file"] = growth / double(h.blob.file.size());  // goal: <= 2.2
}

void BM_HistoryVsFloor(benchmark::State& state) {
  auto& s = service();
  WAWebProtobufsHistorySync::HistorySync hs;
  hs.set_synctype(3);
  for (int c = 0; c < 100; ++c) {
    auto* conv = hs.add_conversations();
    conv->set_id(std::to_string(15550000000 + c) + "@" + types::PhoneServer());
    for (int m = 0; m < 100; ++m) {
      auto* w = conv->add_messages()->mutable_message();
      w->mutable_key()->set_remotejid(conv->id());
      w->mutable_key()->set_id("3EB0" + std::to_string(c * 100 + m));
      w->set_messagetimestamp(1700000000 + m);
      w->mutable_message()->set_conversation("a stored message of some ordinary length, number " + std::to_string(m));
    }
  }
  const std::string raw = hs.SerializeAsString();
  // Compressed before it is encrypted, so Download returns zlib data and the floor has to inflate
  // it.
  const Hosted h = host(s, "history10k", ts::zlib_compress(raw));
  auto client = media_client(s);
  auto n = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>(notice(h));
  auto bg = rt::Context::background();
  double best = 1e300, floor = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      floor = std::min(floor, seconds([&] {
        // The floor contains the same Download, so the ratio shows only what comes on top. With 30
        // ms of download and 10 ms of inflating and parsing, 60 ms for the history gives 1.5.
        auto data = client->Download(bg, AsDownloadable(*n));
        // The inflated size is known from raw, so one exact buffer is enough. len enters as the
        // capacity and leaves as the number of bytes written.
        std::string out(raw.size(), '\0');
        uLongf len = out.size();
        ::uncompress(reinterpret_cast<Bytef*>(out.data()), &len, data->data(), data->size());
        WAWebProtobufsHistorySync::HistorySync parsed;
        parsed.ParseFromArray(out.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(parsed);
      }));
      best = std::min(best, seconds([&] {
        auto r = client->DownloadHistorySync(bg, n, true);
        if (!r || (*r)->conversations_size() != 100) state.SkipWithError("the history download failed");
        benchmark::DoNotOptimize(r);
      }));
    }
  }
  state.counters["history_ms"] = best * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["ratio_history_vs_floor"] = best / floor;  // goal: <= 1.5
}

}  // namespace

// The mallopt settings of this benchmark stay in force for the process, so BM_HistoryVsFloor runs
// under them when both are selected.
BENCHMARK(BM_DownloadVsFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistoryVsFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
