// Media download, the media connection, deletion and media-retry notices
// against the loopback service's media hosts, and the history-sync queue and
// loop; the retry waits run on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/media.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/linked_device.hpp"
#include "tobrin/testserver/media_blob.hpp"
#include "tobrin/types/jid.h"
#include "tobrin/util/base64/base64.h"
#include "tobrin/util/log/log.h"
#include "tobrin/util/rt/context.hpp"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace media_test {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tobrin::testserver::eventually;
using tobrin::testserver::FakeService;
using tobrin::testserver::Linked;
namespace types = tobrin::types;
namespace rt = tobrin::rt;
using Bytes = std::vector<std::uint8_t>;

FakeService& service() { return tobrin::testserver::shared_service(TOBRIN_FAKE_SERVICE_PROGRAM); }

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string b64(const std::string& s) { return tobrin::util::base64::Encode(bytes(s)); }

std::atomic<int> pathSeq{0};
std::string fresh_path() { return "/v/t62.test/" + std::to_string(::getpid()) + "-" + std::to_string(++pathSeq) + "?ccb=1"; }

void host(FakeService& s, const std::string& path, const std::string& data, std::vector<int> hosts = {1, 2}) {
  auto r = s.post("/_peer/host", json{{"path", path}, {"bytes", b64(data)}, {"hosts", hosts}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}
void script(FakeService& s, const json& entries) {
  auto r = s.post("/_peer/media", json{{"script", entries}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

// The media log's lines whose target holds `part`.
std::vector<std::string> requests(FakeService& s, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : s.media_log_lines())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}
std::string field(const std::string& line, int n) {
  std::size_t at = 0;
  for (int k = 0; k < n; ++k) at = line.find(' ', at) + 1;
  return line.substr(at, line.find(' ', at) - at);
}

// An unconnected client on a fake clock with a media connection cached for
// both hosts; a helper thread advances the clock to each pending timer and
// records the waits.
struct Offline {
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<tobrin::log::RecordingLogger> log = tobrin::log::RecordingLogger::Create();
  std::shared_ptr<tobrin::Client> client;
  std::mutex mu;
  std::vector<rt::Duration> waits;
  std::atomic<bool> stop{false}, autoAdvance{true};
  std::thread advancer;

  explicit Offline(FakeService& s, std::vector<int> hosts = {1, 2}) {
    auto device = std::make_shared<tobrin::store::Device>();
    client = tobrin::NewClient(device, log);
    client->Clock = clock;
    auto conn = std::make_shared<tobrin::MediaConn>();
    conn->Auth = "offline-auth";
    conn->TTL = 1000000;
    conn->FetchedAt = clock->now();
    for (int h : hosts) conn->Hosts.push_back({"127.0.0.1:" + std::to_string(s.media_port(h))});
    client->mediaConnCache = conn;
    advancer = std::thread([this] {
      while (!stop) {
        if (autoAdvance)
          if (auto due = clock->next_due()) {
            {
              std::lock_guard lk(mu);
              waits.push_back(*due);
            }
            clock->advance(*due);
            continue;
          }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Offline() {
    stop = true;
    advancer.join();
  }
  std::vector<rt::Duration> recorded() {
    std::lock_guard lk(mu);
    return waits;
  }
  bool logged(const std::string& part) {
    for (const auto& l : log->Lines())
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
};

WAWebProtobufsE2E::HistorySyncNotification notice(const std::string& path, const tobrin::testserver::MediaBlob& b) {
  WAWebProtobufsE2E::HistorySyncNotification n;
  n.set_directpath(path);
  n.set_mediakey(b.key);
  n.set_fileencsha256(b.encSHA256);
  n.set_filesha256(b.sha256);
  n.set_filelength(b.file.size());
  return n;
}

// ---- the download table -------------------------------------------------------------------

TEST(MediaDownload, AHistoryBlobFromTheFirstHostWithItsURLAndHeaders) {
  FakeService& s = service();
  Offline o(s);
  o.client->UserAgent = "tobrin-test/1";
  const std::string plain = "the plaintext of a history blob";
  auto blob = tobrin::testserver::encrypt_media(plain, "WhatsApp History Keys");
  const std::string path = fresh_path();
  host(s, path, blob.file);
  auto n = notice(path, blob);
  auto got = o.client->Download(rt::Context::background(), tobrin::AsDownloadable(n));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(got->begin(), got->end()), plain);
  auto lines = requests(s, path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], 1), "1");
  EXPECT_EQ(field(lines[0], 2), "GET");
  EXPECT_EQ(field(lines[0], 3), path + "&hash=" + tobrin::util::base64::EncodeURL(bytes(blob.encSHA256)) +
                                    "&mms-type=md-msg-hist&__wa-mms=");
  EXPECT_EQ(field(lines[0], 4), "200");
  auto headers = json::parse(lines[0].substr(lines[0].find('{')));
  EXPECT_EQ(headers["Origin"], types::service_constant(types::ServiceRole::Origin));
  EXPECT_EQ(headers["Referer"], types::service_constant(types::ServiceRole::Origin) + "/");
  EXPECT_EQ(headers["User-Agent"], "tobrin-test/1");
  EXPECT_TRUE(o.recorded().empty());
}

// Each row: the scripts, the GETs per host, the error (empty: the plaintext).
TEST(MediaDownload, StatusesRetriesAndHosts) {
  FakeService& s = service();
  struct Row {
    const char* name;
    json scripts;
    int host1, host2;
    std::string error;
    std::vector<rt::Duration> waits;
  };
  const std::vector<Row> rows{
      {"500 tries the next host", json::array({{{"host", 1}, {"status", 500}}}), 1, 1, "", {}},
      {"404 ends at once", json::array({{{"host", 1}, {"status", 404}}}), 1, 0, "download failed with status code 404",
       {}},
      {"403 ends at once", json::array({{{"host", 1}, {"status", 403}}}), 1, 0, "download failed with status code 403",
       {}},
      {"410 ends at once", json::array({{{"host", 1}, {"status", 410}}}), 1, 0, "download failed with status code 410",
       {}},
      {"503 with Retry-After seconds", json::array({{{"host", 1}, {"status", 503}, {"retry_after", "7"}}}), 2, 0, "",
       {7s}},
      {"429 without Retry-After waits one second", json::array({{{"host", 1}, {"status", 429}}}), 2, 0, "", {1s}},
      {"an unreadable Retry-After waits n seconds",
       json::array({{{"host", 1}, {"status", 502}}, {{"host", 1}, {"status", 504}, {"retry_after", "soon"}}}), 3, 0, "",
       {1s, 2s}},
      {"five 503s wait 1 to 5 s, then the next host",
       json::array({{{"host", 1}, {"status", 503}},
                    {{"host", 1}, {"status", 503}},
                    {{"host", 1}, {"status", 503}},
                    {{"host", 1}, {"status", 503}},
                    {{"host", 1}, {"status", 503}}}),
       5, 1, "", {1s, 2s, 3s, 4s, 5s}},
      {"every host failing",
       json::array({{{"host", 1}, {"status", 500}}, {{"host", 2}, {"status", 500}}}), 1, 1,
       "failed to download media from last host: download failed with status code 500", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Offline o(s);
    auto blob = tobrin::testserver::encrypt_media(std::string("row ") + row.name, "WhatsApp History Keys");
    const std::string path = fresh_path();
    host(s, path, blob.file);
    script(s, row.scripts);
    auto n = notice(path, blob);
    auto got = o.client->Download(rt::Context::background(), tobrin::AsDownloadable(n));
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(std::string(got->begin(), got->end()), std::string("row ") + row.name);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
    }
    auto lines = requests(s, path);
    int h1 = 0, h2 = 0;
    for (const auto& l : lines) (field(l, 1) == "1" ? h1 : h2)++;
    EXPECT_EQ(h1, row.host1);
    EXPECT_EQ(h2, row.host2);
    EXPECT_EQ(o.recorded(), row.waits);
  }
  // A 404 compares equal to its error value; a 500 to none of them.
  auto e404 = tobrin::MakeDownloadHTTPError({404, {}});
  EXPECT_TRUE(tobrin::Is(e404, tobrin::ErrMediaDownloadFailedWith404()));
  EXPECT_FALSE(tobrin::Is(tobrin::MakeDownloadHTTPError({500, {}}), tobrin::ErrMediaDownloadFailedWith404()));
}

TEST(MediaDownload, RetryAfterAsAnHTTPDateAndTheFifthWaitBeforeTheLastFailure) {
  FakeService& s = service();
  {
    Offline o(s, {1});
    o.clock->set_wall(rt::WallTime(std::chrono::seconds(1700000000)));
    auto blob = tobrin::testserver::encrypt_media("dated", "WhatsApp History Keys");
    const std::string path = fresh_path();
    host(s, path, blob.file);
    // 1700000009 is Tue, 14 Nov 2023 22:13:29 GMT.
    script(s, json::array({{{"host", 1}, {"status", 503}, {"retry_after", "Tue, 14 Nov 2023 22:13:29 GMT"}}}));
    auto n = notice(path, blob);
    auto got = o.client->Download(rt::Context::background(), tobrin::AsDownloadable(n));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(o.recorded(), std::vector<rt::Duration>{9s});
  }
  {
    Offline o(s, {1});
    auto blob = tobrin::testserver::encrypt_media("never", "WhatsApp History Keys");
    const std::string path = fresh_path();
    host(s, path, blob.file);
    json five = json::array();
    for (int k = 0; k < 5; ++k) five.push_back({{"host", 1}, {"status", 503}});
    script(s, five);
    auto n = notice(path, blob);
    auto got = o.client->Download(rt::Context::background(), tobrin::AsDownloadable(n));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to download media from last host: download failed with status code 503");
    EXPECT_EQ(o.recorded(), (std::vector<rt::Duration>{1s, 2s, 3s, 4s, 5s}));
    EXPECT_EQ(requests(s, path).size(), 5u);
    EXPECT_TRUE(o.logged("Failed to download media due to network error: download failed with status code 503, "
                         "retrying in 5s..."));
  }
}

TEST(MediaDownload, ACancelledContextEndsTheWaitAtOnce) {
  FakeService& s = service();
  Offline o(s);
  o.autoAdvance = false;
  auto blob = tobrin::testserver::encrypt_media("cancelled", "WhatsApp History Keys");
  const std::string path = fresh_path();
  host(s, path, blob.file);
  script(s, json::array({{{"host", 1}, {"status", 503}}}));
  auto [ctx, cancel] = rt::Context::cancellable(rt::Context::background());
  std::thread canceller([&, cancel = cancel] {
    eventually([&] { return o.clock->pending() > 0; });
    cancel();
  });
  auto n = notice(path, blob);
  auto got = o.client->Download(ctx, tobrin::AsDownloadable(n));
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_EQ(requests(s, path).size(), 1u);  // no second host either
}

TEST(MediaDownload, BodiesThatFailTheirChecks) {
  FakeService& s = service();
  Offline o(s, {1});
  auto bg = rt::Context::background();
  auto run = [&](const std::string& file, const std::string& encHash, const std::string& key, const std::string& sha) {
    const std::string path = fresh_path();
    host(s, path, file);
    WAWebProtobufsE2E::HistorySyncNotification n;
    n.set_directpath(path);
    n.set_mediakey(key);
    n.set_fileencsha256(encHash);
    n.set_filesha256(sha);
    return o.client->Download(bg, tobrin::AsDownloadable(n));
  };
  const std::string ten(10, 'x'), eleven(11, 'y');
  auto r = run(ten, tobrin::testserver::blob_sha256(ten), std::string(32, 'k'), std::string(32, 's'));
  EXPECT_TRUE(tobrin::Is(r.error(), tobrin::ErrTooShortFile())) << r.error().message();
  r = run(eleven, tobrin::testserver::blob_sha256(eleven), std::string(32, 'k'), std::string(32, 's'));
  EXPECT_EQ(r.error().message(), "failed to download media from last host: invalid media hmac");
  r = run(eleven, std::string(32, '\0'), std::string(32, 'k'), std::string(32, 's'));
  EXPECT_EQ(r.error().message(), "failed to download media from last host: hash of media ciphertext doesn't match");
  r = run(eleven, std::string(31, '\0'), std::string(32, 'k'), std::string(32, 's'));
  EXPECT_EQ(r.error().message(), "failed to download media from last host: invalid checksum length: expected 32, got 31");
  // One changed byte fails the hash on every host: tried on each, no data.
  auto blob = tobrin::testserver::encrypt_media("tampered", "WhatsApp History Keys");
  std::string changed = blob.file;
  changed[3] ^= 1;
  {
    Offline both(s);
    const std::string path = fresh_path();
    host(s, path, changed);
    auto n = notice(path, blob);
    auto got = both.client->Download(bg, tobrin::AsDownloadable(n));
    EXPECT_EQ(got.error().message(),
              "failed to download media from last host: hash of media ciphertext doesn't match");
    EXPECT_EQ(requests(s, path).size(), 2u);
  }
  // A wrong plaintext hash returns the plaintext with the error.
  const std::string path = fresh_path();
  host(s, path, blob.file);
  auto n = notice(path, blob);
  n.set_filesha256(std::string(32, '\1'));
  auto got = o.client->Download(bg, tobrin::AsDownloadable(n));
  EXPECT_TRUE(tobrin::Is(got.error(), tobrin::ErrInvalidMediaSHA256()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got.value().begin(), got.value().end()), "tampered");
}

TEST(MediaDownload, ARecordWithoutAnEncryptedHashIsFetchedPlain) {
  FakeService& s = service();
  Offline o(s, {1});
  const std::string path = fresh_path();
  host(s, path, "plain image bytes");
  WAWebProtobufsE2E::ImageMessage img;
  img.set_directpath(path);
  img.set_mediakey(std::string(32, 'k'));
  auto got = o.client->Download(rt::Context::background(), tobrin::AsDownloadable(img));
  // Fetched plain and checked against 32 zero bytes; not a mismatch the host loop hands back with data.
  EXPECT_TRUE(tobrin::Is(got.error(), tobrin::ErrInvalidUnencryptedMediaSHA256())) << got.error().message();
  EXPECT_EQ(got.error().message(), "failed to download media from last host: hash of unencrypted media doesn't match");
  auto lines = requests(s, path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(field(lines[0], 3).find("&hash=&mms-type=image&__wa-mms="), std::string::npos) << lines[0];
  img.set_filesha256(tobrin::testserver::blob_sha256("plain image bytes"));
  got = o.client->Download(rt::Context::background(), tobrin::AsDownloadable(img));
  ASSERT_TRUE(got) << got.error().message();
}

TEST(MediaDownload, RefusalsBeforeAnyRequest) {
  FakeService& s = service();
  Offline o(s, {1});
  auto bg = rt::Context::background();
  WAWebProtobufsE2E::HistorySyncNotification n;
  EXPECT_TRUE(tobrin::Is(o.client->Download(bg, tobrin::AsDownloadable(n)).error(), tobrin::ErrNoURLPresent()));
  n.set_directpath("v/no-slash");
  EXPECT_EQ(o.client->Download(bg, tobrin::AsDownloadable(n)).error().message(),
            "media download path does not start with slash: v/no-slash");
  // A record of a kind the table does not name.
  WAWebProtobufsE2E::MessageHistoryBundle ptv;
  ptv.set_directpath("/v/ptv");
  EXPECT_EQ(o.client->Download(bg, tobrin::AsDownloadable(ptv)).error().message(),
            "unknown media type *WAWebProtobufsE2E.MessageHistoryBundle");
  EXPECT_TRUE(tobrin::Is(tobrin::Download(nullptr, bg, tobrin::AsDownloadable(n)).error(), tobrin::ErrClientIsNil()));
}

TEST(MediaDownload, TheSizeCapEndsALongerBodyAndIsNotRetried) {
  FakeService& s = service();
  Offline o(s, {1});
  const std::size_t saved = tobrin::MaxMediaDownloadSize;
  tobrin::MaxMediaDownloadSize = 100;
  const std::string path = fresh_path();
  host(s, path, std::string(4096, 'z'));
  WAWebProtobufsE2E::ImageMessage img;
  img.set_directpath(path);
  auto got = o.client->Download(rt::Context::background(), tobrin::AsDownloadable(img));
  tobrin::MaxMediaDownloadSize = saved;
  EXPECT_EQ(got.error().message(), "failed to download media from last host: media download exceeds 100 bytes");
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(requests(s, path).size(), 1u);
  EXPECT_TRUE(o.recorded().empty());
}

TEST(MediaKeys, TheMACComparesTenBytesAndTheTablesName) {
  Bytes key(32, 7), iv(16, 1), file(32, 2);
  auto keys = tobrin::getMediaKeys(key, tobrin::MediaImage);
  EXPECT_EQ(keys.iv.size(), 16u);
  EXPECT_EQ(keys.cipherKey.size(), 32u);
  EXPECT_EQ(keys.macKey.size(), 32u);
  EXPECT_EQ(keys.refKey.size(), 32u);
  unsigned char mac[32];
  unsigned int ml = 0;
  Bytes input = iv;
  input.insert(input.end(), file.begin(), file.end());
  HMAC(EVP_sha256(), keys.macKey.data(), 32, input.data(), input.size(), mac, &ml);
  Bytes ten(mac, mac + 10);
  EXPECT_FALSE(tobrin::validateMedia(iv, file, keys.macKey, ten));
  Bytes eleven(mac, mac + 11), changedRest = ten;
  EXPECT_TRUE(tobrin::Is(tobrin::validateMedia(iv, file, keys.macKey, eleven), tobrin::ErrInvalidMediaHMAC()));
  changedRest[9] ^= 1;
  EXPECT_TRUE(tobrin::validateMedia(iv, file, keys.macKey, changedRest));

  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsE2E::ImageMessage{}), "WhatsApp Image Keys");
  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsE2E::AudioMessage{}), "WhatsApp Audio Keys");
  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsE2E::VideoMessage{}), "WhatsApp Video Keys");
  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsE2E::DocumentMessage{}), "WhatsApp Document Keys");
  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsE2E::StickerMessage{}), "WhatsApp Image Keys");
  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsE2E::StickerPackMessage{}), "WhatsApp Sticker Pack Keys");
  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsE2E::HistorySyncNotification{}), "WhatsApp History Keys");
  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsHistorySync::StickerMetadata{}), "WhatsApp Image Keys");
  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsServerSync::ExternalBlobReference{}), "WhatsApp App State Keys");
  EXPECT_EQ(tobrin::GetMediaType(types::StickerPackItem{}), "WhatsApp Image Keys");
  EXPECT_EQ(tobrin::GetMediaType(WAWebProtobufsE2E::Message{}), "");
  EXPECT_EQ(tobrin::mediaTypeToMMSType().at(tobrin::MediaLinkThumbnail), "thumbnail-link");
  EXPECT_EQ(tobrin::mediaTypeToMMSType().at(tobrin::MediaImage), "image");
  EXPECT_EQ(tobrin::mediaTypeToMMSType().at(tobrin::MediaHistory), "md-msg-hist");
}

// ---- the media connection and deletion ---------------------------------------------------

TEST(MediaConnection, TTLZeroQueriesEachTimeAndAFailedQueryCachesNothing) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = rt::Context::background();
  const std::string self = dev.user_device();
  auto queries = [&] { return tobrin::testserver::count_lines(s, {self + " in <iq", "xmlns=\"w:m\""}); };
  ASSERT_EQ(s.post("/_peer/media", R"({"ttl":0})").status, 200);
  auto a = dev.client->refreshMediaConn(bg, false);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->TTL, 0);
  EXPECT_EQ((*a)->Auth, "media-auth-token");
  ASSERT_EQ((*a)->Hosts.size(), 2u);
  EXPECT_EQ((*a)->Hosts[1].Hostname, "127.0.0.1:" + std::to_string(s.media_port(2)));
  ASSERT_TRUE(eventually([&] { return queries() == 1; }));
  ASSERT_TRUE(dev.client->refreshMediaConn(bg, false));
  ASSERT_TRUE(eventually([&] { return queries() == 2; }));
  ASSERT_EQ(s.post("/_peer/media", R"({"ttl":300})").status, 200);
  ASSERT_TRUE(dev.client->refreshMediaConn(bg, false));
  ASSERT_TRUE(dev.client->refreshMediaConn(bg, false));  // cached now
  ASSERT_TRUE(eventually([&] { return queries() == 3; }));

  // A failed query (no connection) leaves nothing cached; the next one serves.
  dev.client->EnableAutoReconnect = false;
  dev.client->Disconnect();
  auto failed = dev.client->refreshMediaConn(bg, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("failed to query media connections: ", 0), 0u) << failed.error().message();
  EXPECT_EQ(dev.client->mediaConnCache, nullptr);
  ASSERT_FALSE(dev.client->Connect());
  ASSERT_TRUE(dev.client->WaitForConnection(20s));
  auto good = dev.client->refreshMediaConn(bg, false);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ((*good)->Hosts.size(), 2u);
}

TEST(MediaConnection, AnswersThatDoNotParse) {
  using tobrin::binary::Node;
  using tobrin::binary::NodeList;
  auto log = tobrin::log::RecordingLogger::Create();
  const tobrin::binary::Attrs good{{"auth", std::string("a")}, {"ttl", std::string("300")},
                                   {"auth_ttl", std::string("60")}, {"max_buckets", std::string("12")}};
  auto answer = [](NodeList kids) { return Node{"iq", {{"type", std::string("result")}}, std::move(kids)}; };
  auto parse = [&](const Node& n) { return tobrin::parseMediaConn(n, rt::TimePoint{}, *log); };
  EXPECT_EQ(parse(answer({})).error().message(), "failed to query media connections: unexpected child tag");
  EXPECT_EQ(parse(answer({Node{"other", good, {}}})).error().message(),
            "failed to query media connections: unexpected child tag");
  auto noTTL = good;
  noTTL.erase("ttl");
  auto r = parse(answer({Node{"media_conn", noTTL, {}}}));
  EXPECT_EQ(r.error().message().rfind("failed to parse media connections: [", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("ttl"), std::string::npos);
  auto word = good;
  word["max_buckets"] = std::string("twelve");
  r = parse(answer({Node{"media_conn", word, {}}}));
  EXPECT_NE(r.error().message().find("max_buckets"), std::string::npos) << r.error().message();
  r = parse(answer({Node{"media_conn", good, NodeList{Node{"host", {}, {}}}}}));
  EXPECT_EQ(r.error().message().rfind("failed to parse media connection host: [", 0), 0u) << r.error().message();
  r = parse(answer({Node{"media_conn", good,
                         NodeList{Node{"host", {{"hostname", std::string("h1")}}, {}}, Node{"extra", {}, {}},
                                  Node{"host", {{"hostname", std::string("h2")}}, {}}}}}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->Hosts.size(), 2u);
  EXPECT_EQ((*r)->Hosts[1].Hostname, "h2");
  EXPECT_EQ((*r)->TTL, 300);
  EXPECT_EQ((*r)->AuthTTL, 60);
  EXPECT_EQ((*r)->MaxBuckets, 12);
  bool warned = false;
  for (const auto& l : log->Lines()) warned = warned || l.text.rfind("Unexpected child in media_conn element: <extra", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST(MediaConnection, AnEmptyHostListFailsDownloadAndDeletion) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = rt::Context::background();
  ASSERT_EQ(s.post("/_peer/media", R"({"hosts":[]})").status, 200);
  auto blob = tobrin::testserver::encrypt_media("no hosts", "WhatsApp History Keys");
  const std::string path = fresh_path();
  host(s, path, blob.file);
  auto n = notice(path, blob);
  auto got = dev.client->Download(bg, tobrin::AsDownloadable(n));
  EXPECT_TRUE(tobrin::Is(got.error(), tobrin::ErrNoMediaHosts())) << got.error().message();
  EXPECT_EQ(got.error().message(), "no media hosts available");
  EXPECT_TRUE(tobrin::Is(dev.client->DeleteMedia(bg, tobrin::MediaHistory, path, bytes(blob.encSHA256), ""),
                         tobrin::ErrNoMediaHosts()));
  EXPECT_TRUE(requests(s, path).empty());
  EXPECT_TRUE(requests(s, tobrin::util::base64::EncodeRawURL(bytes(path.substr(0, path.find('?'))))).empty());
  ASSERT_EQ(s.post("/_peer/media", R"({"hosts":[1,2]})").status, 200);
}

TEST(MediaDelete, TheQueryKeysInOrderAndTheCompanionSecret) {
  FakeService& s = service();
  Offline o(s);
  auto bg = rt::Context::background();
  const auto before = s.media_log_lines().size();
  EXPECT_FALSE(o.client->DeleteMedia(bg, tobrin::MediaHistory, "", Bytes(32, 1), "handle"));
  EXPECT_EQ(s.media_log_lines().size(), before);

  const std::string path = fresh_path();
  auto blob = tobrin::testserver::encrypt_media("to delete", "WhatsApp History Keys");
  host(s, path, blob.file);
  o.client->Store->CompanionMetaNonce = "nonce-1";
  ASSERT_FALSE(o.client->DeleteMedia(bg, tobrin::MediaHistory, path, bytes(blob.encSHA256), "enc/handle"));
  const std::string token = tobrin::util::base64::EncodeURL(bytes(blob.encSHA256));
  const std::string dmd = tobrin::util::base64::EncodeRawURL(bytes(path.substr(0, path.find('?'))));
  auto lines = requests(s, "/mms/md-msg-hist/");
  ASSERT_FALSE(lines.empty());
  const std::string& del = lines.back();
  EXPECT_EQ(field(del, 1), "1");
  EXPECT_EQ(field(del, 2), "DELETE");
  EXPECT_EQ(field(del, 3), "/mms/md-msg-hist/" + token + "?auth=offline-auth&d_md=" + tobrin::escapeQueryValue(dmd) +
                               "&e_handle=enc%2Fhandle&token=" + tobrin::escapeQueryValue(token));
  auto headers = json::parse(del.substr(del.find('{')));
  EXPECT_EQ(headers["Companion_User_Secret"], "nonce-1");
  // The path is no longer served.
  auto n = notice(path, blob);
  EXPECT_TRUE(tobrin::Is(o.client->Download(bg, tobrin::AsDownloadable(n)).error(),
                         tobrin::ErrMediaDownloadFailedWith404()));
  // Without a handle the secret is not sent.
  ASSERT_FALSE(o.client->DeleteMedia(bg, tobrin::MediaHistory, path, bytes(blob.encSHA256), ""));
  lines = requests(s, "/mms/md-msg-hist/");
  EXPECT_EQ(lines.back().find("Companion_User_Secret"), std::string::npos);
  EXPECT_EQ(lines.back().find("e_handle"), std::string::npos);
}

// ---- media-retry notices -----------------------------------------------------------------

TEST(MediaRetry, NoticesBecomeEventsOrWarnings) {
  auto log = tobrin::log::RecordingLogger::Create();
  auto client = tobrin::NewClient(std::make_shared<tobrin::store::Device>(), log);
  std::vector<tobrin::events::MediaRetry> seen;
  client->AddEventHandler([&](const tobrin::events::Event& e) {
    if (const auto* m = e.As<tobrin::events::MediaRetry>()) seen.push_back(*m);
  });
  using tobrin::binary::Node;
  using tobrin::binary::NodeList;
  const auto chat = types::NewJID("15550002", types::PhoneServer());
  Node rmr{"rmr", {{"jid", chat}, {"from_me", std::string("true")}}, {}};
  Node withError{"notification",
                 {{"type", std::string("mediaretry")}, {"id", std::string("M1")}, {"t", std::string("1700000000")}},
                 NodeList{rmr, Node{"error", {{"code", std::string("2")}}, {}}}};
  auto bg = rt::Context::background();
  client->handleNotification(bg, withError);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].Error);
  EXPECT_EQ(seen[0].Error->Code, 2);
  EXPECT_TRUE(seen[0].Ciphertext.empty());
  EXPECT_EQ(seen[0].MessageID, "M1");
  EXPECT_EQ(seen[0].ChatID, chat);
  EXPECT_TRUE(seen[0].FromMe);
  EXPECT_EQ(seen[0].Timestamp.UnixSeconds(), 1700000000);

  Node encrypted{"notification",
                 {{"type", std::string("mediaretry")}, {"id", std::string("M2")}, {"t", std::string("1700000001")}},
                 NodeList{rmr, Node{"encrypt", {}, NodeList{Node{"enc_p", {}, Bytes{1, 2, 3}},
                                                             Node{"enc_iv", {}, Bytes(12, 9)}}}}};
  client->handleNotification(bg, encrypted);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Ciphertext, (Bytes{1, 2, 3}));
  EXPECT_EQ(seen[1].IV, Bytes(12, 9));
  EXPECT_FALSE(seen[1].Error);

  struct Bad {
    Node node;
    std::string text;
  };
  const std::vector<Bad> bad{
      {Node{"notification", {{"type", std::string("mediaretry")}, {"id", std::string("M3")}, {"t", std::string("1")}}, {}},
       "missing <rmr> element in retry notification"},
      {Node{"notification", {{"type", std::string("mediaretry")}, {"t", std::string("1")}}, NodeList{rmr}},
       "didn't find required attribute 'id'"},
      {Node{"notification", {{"type", std::string("mediaretry")}, {"id", std::string("M4")}, {"t", std::string("1")}},
            NodeList{rmr}},
       "missing <enc_p> element in retry notification M4"},
      {Node{"notification", {{"type", std::string("mediaretry")}, {"id", std::string("M5")}, {"t", std::string("1")}},
            NodeList{rmr, Node{"encrypt", {}, NodeList{Node{"enc_p", {}, Bytes{1}}}}}},
       "missing <enc_iv> element in retry notification M5"},
  };
  for (const auto& b : bad) {
    auto parsed = client->parseMediaRetryNotification(b.node);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find(b.text), std::string::npos) << parsed.error().message();
    client->handleNotification(bg, b.node);
  }
  EXPECT_EQ(seen.size(), 2u);
  bool warned = false;
  for (const auto& l : log->Lines())
    warned = warned || l.text.rfind("Failed to parse media retry notification: missing <rmr> element", 0) == 0;
  EXPECT_TRUE(warned);
}

// ---- the history-sync queue and loop -----------------------------------------------------

std::string history_blob(const std::string& chatID, const std::vector<std::string>& texts, int type = 3) {
  WAWebProtobufsHistorySync::HistorySync h;
  h.set_synctype(type);
  auto* conv = h.add_conversations();
  conv->set_id(chatID);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    auto* web = conv->add_messages()->mutable_message();
    web->mutable_key()->set_remotejid(chatID);
    web->mutable_key()->set_id("H" + std::to_string(k));
    web->mutable_message()->set_conversation(texts[k]);
  }
  return h.SerializeAsString();
}

tobrin::types::MessageInfo own_info(const std::string& id) {
  tobrin::types::MessageInfo info;
  info.ID = id;
  info.IsFromMe = true;
  info.Sender = types::NewADJID("15550001", 0, 0);
  info.Chat = types::NewJID("15550001", types::PhoneServer());
  info.Category = "peer";
  return info;
}

WAWebProtobufsE2E::Message inline_notice(const std::string& payload) {
  WAWebProtobufsE2E::Message m;
  m.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  m.mutable_protocolmessage()->mutable_historysyncnotification()->set_initialhistbootstrapinlinepayload(payload);
  return m;
}

TEST(MediaHistory, OneLoopTaskHandlesNoticesInOrderEndsWhenIdleAndRestarts) {
  FakeService& s = service();
  Offline o(s);
  o.autoAdvance = false;
  std::mutex mu;
  std::vector<std::string> chats;
  o.client->AddEventHandler([&](const tobrin::events::Event& e) {
    if (const auto* h = e.As<tobrin::events::HistorySync>()) {
      std::lock_guard lk(mu);
      chats.push_back(h->Data->conversations(0).id());
    }
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return chats.size();
  };
  auto bg = rt::Context::background();
  const auto m1 = inline_notice(tobrin::testserver::zlib_compress(history_blob("1@s.whatsapp.net", {"a"})));
  const auto m2 = inline_notice(tobrin::testserver::zlib_compress(history_blob("2@s.whatsapp.net", {"b"})));
  EXPECT_TRUE(o.client->handleProtocolMessage(bg, own_info("N1"), m1));
  EXPECT_TRUE(o.client->handleProtocolMessage(bg, own_info("N2"), m2));
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(chats, (std::vector<std::string>{"1@s.whatsapp.net", "2@s.whatsapp.net"}));
  }
  EXPECT_TRUE(o.client->historySyncHandlerStarted.load());
  // Two receipts were tried (the client is offline): logged only.
  ASSERT_TRUE(eventually([&] {
    return o.logged("Failed to send acknowledgement for protocol message N1") &&
           o.logged("Failed to send acknowledgement for protocol message N2");
  }));
  // The loop's idle minute on the client's clock ends it.
  ASSERT_TRUE(eventually([&] { return o.clock->next_due() == std::optional<rt::Duration>(60s); }));
  o.clock->advance(60s);
  ASSERT_TRUE(eventually([&] { return !o.client->historySyncHandlerStarted.load(); }));
  // A late notice starts a new loop.
  const auto m3 = inline_notice(tobrin::testserver::zlib_compress(history_blob("3@s.whatsapp.net", {"c"})));
  EXPECT_TRUE(o.client->handleProtocolMessage(bg, own_info("N3"), m3));
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  EXPECT_TRUE(o.client->historySyncHandlerStarted.load());
  ASSERT_TRUE(eventually([&] { return o.clock->pending() > 0; }));
  o.clock->advance(60s);
  ASSERT_TRUE(eventually([&] { return !o.client->historySyncHandlerStarted.load(); }));
}

TEST(MediaHistory, TheManualSettings) {
  FakeService& s = service();
  struct Row {
    bool manual, noReceipt;
    bool queued, receipted;
  };
  for (const Row& row : {Row{true, false, false, true}, Row{true, true, false, false}, Row{false, true, true, true}}) {
    SCOPED_TRACE(std::to_string(row.manual) + std::to_string(row.noReceipt));
    Offline o(s);
    o.client->ManualHistorySyncDownload = row.manual;
    o.client->DisableManualHistorySyncReceipt = row.noReceipt;
    std::atomic<int> events{0};
    o.client->AddEventHandler([&](const tobrin::events::Event& e) {
      if (e.Is<tobrin::events::HistorySync>()) ++events;
    });
    auto bg = rt::Context::background();
    // A protocol message of another user is ignored altogether.
    auto other = own_info("X1");
    other.IsFromMe = false;
    const auto m = inline_notice(tobrin::testserver::zlib_compress(history_blob("1@s.whatsapp.net", {"a"})));
    EXPECT_TRUE(o.client->handleProtocolMessage(bg, other, m));
    auto info = own_info("M1");
    info.Category.clear();
    EXPECT_TRUE(o.client->handleProtocolMessage(bg, info, m));
    if (row.queued) {
      ASSERT_TRUE(eventually([&] { return events == 1; }));
    }
    if (row.receipted) {
      ASSERT_TRUE(eventually([&] { return o.logged("Failed to send acknowledgement for protocol message M1"); }));
    }
    EXPECT_FALSE(o.logged("protocol message X1"));
    if (!row.queued) {
      EXPECT_EQ(events, 0);
      EXPECT_FALSE(o.client->historySyncHandlerStarted.load());
    }
    if (!row.receipted) { EXPECT_FALSE(o.logged("protocol message M1")); }
  }
}

TEST(MediaHistory, BlobsThatDoNotInflateOrDecode) {
  FakeService& s = service();
  Offline o(s);
  auto bg = rt::Context::background();
  auto run = [&](const std::string& payload) {
    auto n = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
    n->set_initialhistbootstrapinlinepayload(payload);
    return o.client->DownloadHistorySync(bg, n, true);
  };
  EXPECT_EQ(run("").error().message(), "failed to prepare to decompress: unexpected EOF");
  EXPECT_EQ(run("not zlib").error().message(), "failed to prepare to decompress: zlib: invalid header");
  const std::string good = tobrin::testserver::zlib_compress(history_blob("1@s.whatsapp.net", {"a", "b"}));
  EXPECT_EQ(run(good.substr(0, good.size() - 6)).error().message(), "failed to decompress: unexpected EOF");
  // A blob without its required sync type.
  WAWebProtobufsHistorySync::Conversation c;
  c.set_id("1@s.whatsapp.net");
  std::string noType;
  {
    WAWebProtobufsHistorySync::HistorySync h;
    h.set_synctype(1);
    *h.add_conversations() = c;
    noType = h.SerializePartialAsString();
    noType.erase(0, 2);  // field 1 (varint) is the first two bytes
  }
  auto r = run(tobrin::testserver::zlib_compress(noType));
  EXPECT_EQ(r.error().message().rfind("failed to unmarshal: ", 0), 0u) << r.error().message();
  // One stored message without its required key fails the whole blob.
  {
    WAWebProtobufsHistorySync::HistorySync h;
    h.set_synctype(3);
    auto* conv = h.add_conversations();
    conv->set_id("1@s.whatsapp.net");
    conv->add_messages()->mutable_message()->mutable_message()->set_conversation("keyless");
    r = run(tobrin::testserver::zlib_compress(h.SerializePartialAsString()));
    EXPECT_EQ(r.error().message().rfind("failed to unmarshal: ", 0), 0u) << r.error().message();
  }
  // The inflation cap.
  const std::size_t saved = tobrin::MaxHistorySyncSize;
  tobrin::MaxHistorySyncSize = 1000;
  r = run(tobrin::testserver::zlib_compress(history_blob("1@s.whatsapp.net", {std::string(5000, 'q')})));
  tobrin::MaxHistorySyncSize = saved;
  EXPECT_EQ(r.error().message(), "failed to decompress: history sync blob exceeds 1000 bytes");
  // An inline payload that is present but empty wins over a direct path.
  auto n = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
  n->set_directpath(fresh_path());
  n->set_initialhistbootstrapinlinepayload("");
  EXPECT_EQ(o.client->DownloadHistorySync(bg, n, true).error().message(),
            "failed to prepare to decompress: unexpected EOF");
  EXPECT_TRUE(requests(s, n->directpath()).empty());
}

}  // namespace media_test
