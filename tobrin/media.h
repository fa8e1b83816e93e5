// Media download, the media connection and deletion: files the service keeps
// on its media hosts (media, history blobs, app-state blobs), fetched over
// HTTPS, checked against their hashes and MAC, and decrypted.
//
// A downloadable value is read through `DownloadableMessage`; the adapters
// below wrap the generated records (borrowed: the record outlives the
// adapter). The two tables are filled once, on first use, and only read
// afterwards; every function here is safe from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tobrin/types/sticker.h"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/rt/clock.hpp"
#include "tobrin/util/rt/context.hpp"

namespace google::protobuf {
class Message;
}

namespace tobrin {

using MediaType = std::string;
inline const MediaType MediaImage = "WhatsApp Image Keys";
inline const MediaType MediaVideo = "WhatsApp Video Keys";
inline const MediaType MediaAudio = "WhatsApp Audio Keys";
inline const MediaType MediaDocument = "WhatsApp Document Keys";
inline const MediaType MediaHistory = "WhatsApp History Keys";
inline const MediaType MediaAppState = "WhatsApp App State Keys";
inline const MediaType MediaStickerPack = "WhatsApp Sticker Pack Keys";
inline const MediaType MediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// Message class name (the schema's short name) to media type.
const std::map<std::string, MediaType, std::less<>>& classToMediaType();
// Media type to the path type of download and deletion URLs.
const std::map<MediaType, std::string, std::less<>>& mediaTypeToMMSType();

// The longest body a media host may send (a longer one fails the host).
inline std::size_t MaxMediaDownloadSize = std::size_t{256} << 20;
// The most bytes a history blob may inflate to.
inline std::size_t MaxHistorySyncSize = std::size_t{256} << 20;

// Anything that can be downloaded. An empty hash or key reads as absent.
// `GetMediaType` is the optional MediaTypeable capability (empty: none);
// `TypeName` names the value's type for messages and the class table.
class DownloadableMessage {
 public:
  virtual ~DownloadableMessage() = default;
  virtual std::string GetDirectPath() const = 0;
  virtual std::vector<std::uint8_t> GetFileEncSHA256() const = 0;
  virtual std::vector<std::uint8_t> GetFileSHA256() const = 0;
  virtual std::vector<std::uint8_t> GetMediaKey() const = 0;
  virtual MediaType GetMediaType() const { return {}; }
  virtual std::string TypeName() const = 0;
  // The record, when the value is a generated one.
  virtual const google::protobuf::Message* Record() const { return nullptr; }
};

// A generated media record (ImageMessage, AudioMessage, VideoMessage,
// DocumentMessage, StickerMessage, StickerPackMessage,
// HistorySyncNotification, StickerMetadata, ExternalBlobReference).
template <class M>
class protoDownloadable final : public DownloadableMessage {
 public:
  explicit protoDownloadable(const M& m) : m_(m) {}
  std::string GetDirectPath() const override { return m_.directpath(); }
  std::vector<std::uint8_t> GetFileEncSHA256() const override { return bytes(m_.fileencsha256()); }
  std::vector<std::uint8_t> GetFileSHA256() const override { return bytes(m_.filesha256()); }
  std::vector<std::uint8_t> GetMediaKey() const override { return bytes(m_.mediakey()); }
  std::string TypeName() const override { return "*" + m_.GetDescriptor()->full_name(); }
  const google::protobuf::Message* Record() const override { return &m_; }

 private:
  static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  const M& m_;
};

template <class M>
protoDownloadable<M> AsDownloadable(const M& m) {
  return protoDownloadable<M>(m);
}

// The sticker-pack item of the client core; always image keys.
class stickerPackItemDownloadable final : public DownloadableMessage {
 public:
  explicit stickerPackItemDownloadable(const types::StickerPackItem& item) : item_(item) {}
  std::string GetDirectPath() const override { return item_.DirectPath; }
  std::vector<std::uint8_t> GetFileEncSHA256() const override { return item_.EncFileHash; }
  std::vector<std::uint8_t> GetFileSHA256() const override { return item_.FileHash; }
  std::vector<std::uint8_t> GetMediaKey() const override { return item_.MediaKey; }
  MediaType GetMediaType() const override { return MediaImage; }
  std::string TypeName() const override { return "*types.StickerPackItem"; }

 private:
  const types::StickerPackItem& item_;
};
inline stickerPackItemDownloadable AsDownloadable(const types::StickerPackItem& item) {
  return stickerPackItemDownloadable(item);
}

// The media type of a value; empty when its kind is not recognised.
MediaType GetMediaType(const DownloadableMessage& msg);
MediaType GetMediaType(const google::protobuf::Message& msg);
MediaType GetMediaType(const types::StickerPackItem& item);

struct MediaConnHost {
  std::string Hostname;
};

// One answer of the media connection query; never changed once handed out.
struct MediaConn {
  std::string Auth;
  int64_t AuthTTL = 0;
  int64_t TTL = 0;
  int64_t MaxBuckets = 0;
  rt::TimePoint FetchedAt;  // on the client's clock
  std::vector<MediaConnHost> Hosts;
  rt::TimePoint Expiry() const { return FetchedAt + std::chrono::seconds(TTL); }
};

// The expansion of a media key: IV, cipher key, MAC key and ref key.
struct mediaKeys {
  std::vector<std::uint8_t> iv, cipherKey, macKey, refKey;
};
mediaKeys getMediaKeys(const std::vector<std::uint8_t>& mediaKey, const MediaType& appInfo);
// The first 10 bytes of HMAC-SHA256 under macKey over iv ‖ file against mac.
Error validateMedia(const std::vector<std::uint8_t>& iv, const std::vector<std::uint8_t>& file,
                    const std::vector<std::uint8_t>& macKey, const std::vector<std::uint8_t>& mac);
bool shouldRetryMediaDownload(const Error& err);

// A failure below HTTP (connection, time-out, reset): retried.
struct MediaNetworkError {
  std::string Message;
};

// The media HTTP client: one request, the body bounded by maxBody (a 200
// body past it fails "media download exceeds %d bytes"); bodies of other
// statuses are not kept. Ends early when the context ends.
struct mediaHTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t maxBody = 0;
};
struct mediaHTTPResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
  std::string retryAfter;
};
Result<mediaHTTPResponse> curlMediaHTTP(const rt::Ctx& ctx, const mediaHTTPRequest& req);
// A query value escaped as libcurl escapes it.
std::string escapeQueryValue(const std::string& value);
// The wait a Retry-After header asks for (seconds or an HTTP date); none
// when the value is unreadable.
std::optional<rt::Duration> parseRetryAfter(const std::string& value, rt::WallTime now);

}  // namespace tobrin
