// Media download, the media connection and deletion, media-retry notices.
#include <curl/curl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"
#include "tobrin/types/constants.h"
#include "tobrin/util/base64/base64.h"
#include "tobrin/util/cbcutil/cbcutil.h"
#include "tobrin/util/hkdfutil/hkdfutil.h"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"

namespace tobrin {

namespace {

using binary::Bytes;

constexpr std::size_t kMediaMACLength = 10;
constexpr int kMediaDownloadAttempts = 5;

Bytes sha256(const std::uint8_t* data, std::size_t n) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data, n, out.data());
  return out;
}

bool equal_hash(const Bytes& want, const Bytes& got) {
  return want.size() == 32 && got.size() == 32 && CRYPTO_memcmp(want.data(), got.data(), 32) == 0;
}

Error network_error(std::string message) {
  MediaNetworkError e{message};
  return Error::WithPayload(std::move(message), std::move(e));
}

bool ctx_ended(const Error& err) {
  return Is(err, rt::ctx_error(rt::CtxErr::cancelled)) || Is(err, rt::ctx_error(rt::CtxErr::deadline_exceeded));
}

struct transfer {
  const rt::Ctx* ctx = nullptr;
  CURL* curl = nullptr;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  mediaHTTPResponse* resp = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a 200 body is read; anything else ends the transfer here.
  if (status != 200) return 0;
  if (t->resp->body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  if (t->resp->body.empty()) {
    // One allocation for an announced length within the bound.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<std::size_t>(announced) <= t->maxBody)
      t->resp->body.reserve(static_cast<std::size_t>(announced));
  }
  t->resp->body.insert(t->resp->body.end(), data, data + len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) t->resp->retryAfter.clear();  // a new response
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "retry-after") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      t->resp->retryAfter = std::string(v);
    }
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  return (*t->ctx)->done().is_set() ? 1 : 0;
}

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// ---- tables ----------------------------------------------------------------------------

const std::map<std::string, MediaType, std::less<>>& classToMediaType() {
  static const std::map<std::string, MediaType, std::less<>> table{
      {"ImageMessage", MediaImage},
      {"AudioMessage", MediaAudio},
      {"VideoMessage", MediaVideo},
      {"DocumentMessage", MediaDocument},
      {"StickerMessage", MediaImage},
      {"StickerMetadata", MediaImage},
      {"StickerPackMessage", MediaStickerPack},
      {"HistorySyncNotification", MediaHistory},
      {"ExternalBlobReference", MediaAppState},
  };
  return table;
}

const std::map<MediaType, std::string, std::less<>>& mediaTypeToMMSType() {
  static const std::map<MediaType, std::string, std::less<>> table{
      {MediaImage, "image"},          {MediaAudio, "audio"},
      {MediaVideo, "video"},          {MediaDocument, "document"},
      {MediaHistory, "md-msg-hist"},  {MediaAppState, "md-app-state"},
      {MediaStickerPack, "sticker-pack"}, {MediaLinkThumbnail, "thumbnail-link"},
  };
  return table;
}

MediaType GetMediaType(const google::protobuf::Message& msg) {
  const auto& table = classToMediaType();
  auto it = table.find(msg.GetDescriptor()->name());
  return it == table.end() ? MediaType{} : it->second;
}

MediaType GetMediaType(const types::StickerPackItem&) { return MediaImage; }

MediaType GetMediaType(const DownloadableMessage& msg) {
  if (const auto* rec = msg.Record()) return GetMediaType(*rec);
  return msg.GetMediaType();
}

// ---- keys and checks ---------------------------------------------------------------------

mediaKeys getMediaKeys(const Bytes& mediaKey, const MediaType& appInfo) {
  Bytes expanded = hkdfutil::SHA256(mediaKey, {}, hkdfutil::View(appInfo), 112);
  mediaKeys k;
  k.iv.assign(expanded.begin(), expanded.begin() + 16);
  k.cipherKey.assign(expanded.begin() + 16, expanded.begin() + 48);
  k.macKey.assign(expanded.begin() + 48, expanded.begin() + 80);
  k.refKey.assign(expanded.begin() + 80, expanded.begin() + 112);
  return k;
}

Error validateMedia(const Bytes& iv, const Bytes& file, const Bytes& macKey, const Bytes& mac) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  std::size_t got = 0;
  bool ok = ctx && EVP_MAC_init(ctx, macKey.data(), macKey.size(), params) == 1 &&
            EVP_MAC_update(ctx, iv.data(), iv.size()) == 1 && EVP_MAC_update(ctx, file.data(), file.size()) == 1 &&
            EVP_MAC_final(ctx, out, &got, sizeof(out)) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(hmac);
  outLen = static_cast<unsigned int>(got);
  if (!ok || outLen < kMediaMACLength || mac.size() != kMediaMACLength ||
      CRYPTO_memcmp(out, mac.data(), kMediaMACLength) != 0)
    return ErrInvalidMediaHMAC();
  return {};
}

bool shouldRetryMediaDownload(const Error& err) {
  if (!err || ctx_ended(err)) return false;
  if (As<MediaNetworkError>(err)) return true;
  if (err.message().rfind("stream error:", 0) == 0) return true;
  if (const auto* http = As<DownloadHTTPError>(err)) {
    const int s = http->StatusCode;
    return s == 429 || s == 502 || s == 503 || s == 504;
  }
  return false;
}

std::optional<rt::Duration> parseRetryAfter(const std::string& value, rt::WallTime now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  const time_t at = curl_getdate(value.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  auto d = std::chrono::system_clock::from_time_t(at) - now;
  if (d < rt::Duration::zero()) d = rt::Duration::zero();
  return std::chrono::duration_cast<rt::Duration>(d);
}

// ---- HTTP --------------------------------------------------------------------------------

std::string escapeQueryValue(const std::string& value) {
  curl_global();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  char* e = curl ? curl_easy_escape(curl.get(), value.data(), static_cast<int>(value.size())) : nullptr;
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

Result<mediaHTTPResponse> curlMediaHTTP(const rt::Ctx& ctx, const mediaHTTPRequest& req) {
  curl_global();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Errorfv("failed to prepare request: %w", Error::New("curl_easy_init failed"));
  mediaHTTPResponse resp;
  transfer t{&ctx, curl.get(), req.maxBody, false, &resp};
  curl_slist* raw = nullptr;
  for (const auto& [k, v] : req.headers) raw = curl_slist_append(raw, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled host (under 1 byte/s for a minute) ends the transfer; a large
  // file on a slow link is not cut by a total limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  const std::string& ca = types::ServiceTestMediaCA();
  if (!ca.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = status;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx->err() != rt::CtxErr::none) return rt::ctx_error(*ctx);
  if (t.tooLarge) return Errorfv("media download exceeds %d bytes", req.maxBody);
  if (rc == CURLE_WRITE_ERROR && status != 200 && status != 0) {
    resp.body.clear();
    return resp;  // the body of another status is not read
  }
  if (rc != CURLE_OK) {
    const std::string why = curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return network_error(why);
      default:
        return Error::New(why);
    }
  }
  return resp;
}

std::vector<std::pair<std::string, std::string>> Client::mediaHeaders() {
  const std::string& origin = types::service_constant(types::ServiceRole::Origin);
  std::vector<std::pair<std::string, std::string>> h{{"Origin", origin}, {"Referer", origin + "/"}};
  const std::string ua = MessengerConfig ? MessengerConfig->UserAgent : UserAgent;
  if (!ua.empty()) h.emplace_back("User-Agent", ua);
  return h;
}

// ---- download ----------------------------------------------------------------------------

Result<Bytes> Download(const std::shared_ptr<Client>& cli, const rt::Ctx& ctx, const DownloadableMessage& msg) {
  if (!cli) return ErrClientIsNil();
  return cli->Download(ctx, msg);
}

Result<Bytes> Client::Download(const rt::Ctx& ctx, const DownloadableMessage& msg) {
  const MediaType mediaType = GetMediaType(msg);
  if (mediaType.empty()) return Errorfv("%w %s", ErrUnknownMediaType(), msg.TypeName());
  const std::string directPath = msg.GetDirectPath();
  if (directPath.empty()) return ErrNoURLPresent();
  const Bytes encHash = msg.GetFileEncSHA256();
  // Without an encrypted-file hash the file is fetched as plain bytes.
  const Bytes mediaKey = encHash.empty() ? Bytes{} : msg.GetMediaKey();
  const auto& mms = mediaTypeToMMSType();
  auto it = mms.find(mediaType);
  return DownloadMediaWithPath(ctx, directPath, encHash, msg.GetFileSHA256(), mediaKey, mediaType,
                               it == mms.end() ? std::string() : it->second, false);
}

Result<Bytes> Client::DownloadMediaWithPath(const rt::Ctx& ctx, const std::string& directPath,
                                            const Bytes& encFileHash, const Bytes& fileHashIn, const Bytes& mediaKey,
                                            const MediaType& mediaType, const std::string& mmsTypeIn,
                                            bool allowNoHash) {
  Bytes fileHash = fileHashIn;
  if (!allowNoHash && fileHash.empty()) fileHash.assign(32, 0);
  if (directPath.empty() || directPath.front() != '/')
    return Errorfv("media download path does not start with slash: %s", directPath);
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return Errorfv("failed to refresh media connections: %w", conn.error());
  std::string mmsType = mmsTypeIn;
  if (mmsType.empty()) {
    auto it = mediaTypeToMMSType().find(mediaType);
    if (it != mediaTypeToMMSType().end()) mmsType = it->second;
  }
  const auto& hosts = (*conn)->Hosts;
  if (hosts.empty()) return ErrNoMediaHosts();
  const std::string hash = util::base64::EncodeURL(encFileHash);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string url = Format("https://%s%s&hash=%s&mms-type=%s&__wa-mms=", hosts[i].Hostname, directPath, hash,
                                   mmsType);
    auto r = downloadAndDecrypt(ctx, url, mediaKey, mediaType, encFileHash, fileHash);
    const Error& err = r.error();
    if (!err || Is(err, ErrInvalidMediaSHA256()) || Is(err, ErrMediaDownloadFailedWith403()) ||
        Is(err, ErrMediaDownloadFailedWith404()) || Is(err, ErrMediaDownloadFailedWith410()) || ctx_ended(err))
      return r;
    if (i + 1 == hosts.size()) return Errorfv("failed to download media from last host: %w", err);
    log().Warnf("Failed to download media: %s, trying with next host...", err);
  }
  return ErrNoMediaHosts();
}

Result<Bytes> Client::downloadAndDecrypt(const rt::Ctx& ctx, const std::string& url, const Bytes& mediaKey,
                                         const MediaType& appInfo, const Bytes& fileEncSHA256,
                                         const Bytes& fileSHA256) {
  const mediaKeys keys = getMediaKeys(mediaKey, appInfo);
  auto fetched = downloadPossiblyEncryptedMediaWithRetries(ctx, url, fileEncSHA256);
  if (!fetched) return fetched.error();
  auto& [file, mac] = *fetched;
  if (!mediaKey.empty() || !fileEncSHA256.empty() || mac.size() == kMediaMACLength) {
    if (Error err = validateMedia(keys.iv, file, keys.macKey, mac)) return err;
    auto plain = cbcutil::Decrypt(keys.cipherKey, keys.iv, std::move(file));
    if (!plain) return Errorfv("failed to decrypt file: %w", plain.error());
    Bytes data = std::move(*plain);
    if (!equal_hash(fileSHA256, sha256(data.data(), data.size())))
      return Result<Bytes>(std::move(data), ErrInvalidMediaSHA256());
    return data;
  }
  if (!fileSHA256.empty() && !equal_hash(fileSHA256, sha256(file.data(), file.size())))
    return Result<Bytes>(std::move(file), ErrInvalidUnencryptedMediaSHA256());
  return std::move(file);
}

Result<std::pair<Bytes, Bytes>> Client::downloadPossiblyEncryptedMediaWithRetries(const rt::Ctx& ctx,
                                                                                  const std::string& url,
                                                                                  const Bytes& checksum) {
  Error last;
  for (int attempt = 1; attempt <= kMediaDownloadAttempts; ++attempt) {
    Result<std::pair<Bytes, Bytes>> r = checksum.empty() ? [&]() -> Result<std::pair<Bytes, Bytes>> {
      auto body = downloadMedia(ctx, url);
      if (!body) return body.error();
      return std::pair{std::move(*body), Bytes{}};
    }()
                                                         : downloadEncryptedMedia(ctx, url, checksum);
    if (r || !shouldRetryMediaDownload(r.error())) return r;
    last = r.error();
    rt::Duration delay = std::chrono::seconds(attempt);
    if (const auto* http = As<DownloadHTTPError>(last))
      if (auto ra = parseRetryAfter(http->RetryAfter, Clock->wall_now())) delay = *ra;
    log().Warnf("Failed to download media due to network error: %v, retrying in %s...", last,
                events::FormatDuration(delay));
    rt::Timer timer(Clock, delay);
    auto due = rt::on_timer(timer);
    auto done = rt::on_done(ctx);
    if (rt::select(done, due) == 0) return rt::ctx_error(*ctx);
  }
  return last;
}

Result<std::pair<Bytes, Bytes>> Client::downloadEncryptedMedia(const rt::Ctx& ctx, const std::string& url,
                                                               const Bytes& checksum) {
  if (checksum.size() != 32) return Errorfv("invalid checksum length: expected 32, got %d", checksum.size());
  auto body = downloadMedia(ctx, url);
  if (!body) return body.error();
  Bytes data = std::move(*body);
  if (data.size() <= kMediaMACLength) return ErrTooShortFile();
  if (!equal_hash(checksum, sha256(data.data(), data.size()))) return ErrInvalidMediaEncSHA256();
  Bytes mac(data.end() - kMediaMACLength, data.end());
  data.resize(data.size() - kMediaMACLength);
  return std::pair{std::move(data), std::move(mac)};
}

Result<Bytes> Client::downloadMedia(const rt::Ctx& ctx, const std::string& url) {
  auto resp = doMediaDownloadRequest(ctx, url);
  if (!resp) return resp.error();
  return std::move(resp->body);
}

Result<mediaHTTPResponse> Client::doMediaDownloadRequest(const rt::Ctx& ctx, const std::string& url) {
  mediaHTTPRequest req;
  req.url = url;
  req.headers = mediaHeaders();
  req.maxBody = MaxMediaDownloadSize;
  auto resp = mediaHTTP ? mediaHTTP(ctx, req) : curlMediaHTTP(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200)
    return MakeDownloadHTTPError({static_cast<int>(resp->status), std::move(resp->retryAfter)});
  return resp;
}

// ---- the media connection ----------------------------------------------------------------

Result<std::shared_ptr<const MediaConn>> Client::refreshMediaConn(const rt::Ctx& ctx, bool force) {
  std::lock_guard lk(mediaConnLock);
  if (!mediaConnCache || force || !(Clock->now() < mediaConnCache->Expiry())) {
    auto fresh = queryMediaConn(ctx);
    mediaConnCache = fresh ? *fresh : nullptr;
    if (!fresh) return fresh.error();
  }
  return mediaConnCache;
}

Result<std::shared_ptr<const MediaConn>> Client::queryMediaConn(const rt::Ctx& ctx) {
  infoQuery q;
  q.Namespace = "w:m";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{binary::Node{"media_conn", {}, {}}};
  auto resp = sendIQ(ctx, q);
  if (!resp) return Errorfv("failed to query media connections: %w", resp.error());
  return parseMediaConn(*resp, Clock->now(), log());
}

Result<std::shared_ptr<const MediaConn>> parseMediaConn(const binary::Node& resp, rt::TimePoint now,
                                                        log::Logger& log) {
  const auto kids = resp.GetChildren();
  if (kids.empty() || kids.front().Tag != "media_conn")
    return Error::New("failed to query media connections: unexpected child tag");
  const binary::Node& mc = kids.front();
  auto conn = std::make_shared<MediaConn>();
  conn->FetchedAt = now;
  auto ag = mc.AttrGetter();
  conn->Auth = ag.String("auth");
  conn->TTL = ag.Int("ttl");
  conn->AuthTTL = ag.Int("auth_ttl");
  conn->MaxBuckets = ag.Int("max_buckets");
  if (!ag.OK()) return Errorfv("failed to parse media connections: %+v", ag.Error());
  for (const auto& child : mc.GetChildren()) {
    if (child.Tag != "host") {
      log.Warnf("Unexpected child in media_conn element: %s", child.String());
      continue;
    }
    auto hag = child.AttrGetter();
    MediaConnHost host{hag.String("hostname")};
    if (!hag.OK()) return Errorfv("failed to parse media connection host: %+v", hag.Error());
    conn->Hosts.push_back(std::move(host));
  }
  return std::shared_ptr<const MediaConn>(std::move(conn));
}

// ---- deletion ----------------------------------------------------------------------------

Error Client::DeleteMedia(const rt::Ctx& ctx, const MediaType& mediaType, const std::string& directPath,
                          const Bytes& encFileHash, const std::string& encHandle) {
  if (directPath.empty()) return {};
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return Errorfv("failed to refresh media connections: %w", conn.error());
  if ((*conn)->Hosts.empty()) return ErrNoMediaHosts();
  std::string path = directPath;
  if (auto q = path.find('?'); q != std::string::npos && q > 0) path.resize(q);
  const std::string token = util::base64::EncodeURL(encFileHash);
  std::string mmsType;
  if (auto it = mediaTypeToMMSType().find(mediaType); it != mediaTypeToMMSType().end()) mmsType = it->second;
  const Bytes pathBytes(path.begin(), path.end());
  // Keys in alphabetical order.
  std::string query = "auth=" + escapeQueryValue((*conn)->Auth) +
                      "&d_md=" + escapeQueryValue(util::base64::EncodeRawURL(pathBytes));
  if (!encHandle.empty()) query += "&e_handle=" + escapeQueryValue(encHandle);
  query += "&token=" + escapeQueryValue(token);
  mediaHTTPRequest req;
  req.method = "DELETE";
  req.url = "https://" + (*conn)->Hosts.front().Hostname + "/mms/" + mmsType + "/" + token + "?" + query;
  req.headers = mediaHeaders();
  if (!encHandle.empty() && Store && !Store->CompanionMetaNonce.empty())
    req.headers.emplace_back("Companion_User_Secret", Store->CompanionMetaNonce);
  req.maxBody = 1 << 16;
  auto resp = mediaHTTP ? mediaHTTP(ctx, req) : curlMediaHTTP(ctx, req);
  if (!resp) return Errorfv("failed to execute request: %w", resp.error());
  if (resp->status < 200 || resp->status > 299)
    return Errorfv("media delete failed with status code %d", resp->status);
  return {};
}

// ---- media-retry notices -----------------------------------------------------------------

void Client::handleMediaRetryNotification(const rt::Ctx&, const binary::Node& node) {
  auto evt = parseMediaRetryNotification(node);
  if (!evt) {
    log().Warnf("Failed to parse media retry notification: %v", evt.error());
    return;
  }
  dispatchEvent(*evt);
}

Result<events::MediaRetry> Client::parseMediaRetryNotification(const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::MediaRetry evt;
  evt.Timestamp = ag.UnixTime("t");
  evt.MessageID = ag.String("id");
  if (!ag.OK()) return ag.Error();
  auto [rmr, ok] = node.GetOptionalChildByTag({"rmr"});
  if (!ok) return MakeElementMissingError({"rmr", "retry notification"});
  auto rag = rmr.AttrGetter();
  evt.ChatID = rag.JID("jid");
  evt.FromMe = rag.Bool("from_me");
  evt.SenderID = rag.OptionalJIDOrEmpty("participant");
  if (!rag.OK()) return Errorfv("missing attributes in <rmr> tag: %w", rag.Error());
  auto [errNode, hasError] = node.GetOptionalChildByTag({"error"});
  if (hasError) {
    events::MediaRetryError e;
    auto [code, codeOK] = errNode.AttrGetter().GetInt64("code", false);
    e.Code = codeOK ? static_cast<int>(code) : 0;
    evt.Error = e;
    return evt;
  }
  auto [encP, hasP] = node.GetOptionalChildByTag({"encrypt", "enc_p"});
  const auto* p = hasP ? std::get_if<Bytes>(&encP.Content) : nullptr;
  if (!p) return MakeElementMissingError({"enc_p", Format("retry notification %s", evt.MessageID)});
  auto [encIV, hasIV] = node.GetOptionalChildByTag({"encrypt", "enc_iv"});
  const auto* iv = hasIV ? std::get_if<Bytes>(&encIV.Content) : nullptr;
  if (!iv) return MakeElementMissingError({"enc_iv", Format("retry notification %s", evt.MessageID)});
  evt.Ciphertext = *p;
  evt.IV = *iv;
  return evt;
}

}  // namespace tobrin
