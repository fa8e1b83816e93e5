// One item of a downloaded sticker pack, read from the pack's JSON. Bytes
// are standard base64 there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tobrin/util/errors/errors.h"

namespace tobrin::types {

struct StickerPackItem {
  std::vector<uint8_t> MediaKey;     // "media-key"
  std::vector<uint8_t> EncFileHash;  // "enc-file-hash"
  std::vector<uint8_t> FileHash;     // "file-hash"
  std::string DirectPath;            // "direct-path"
  std::string URL;                   // "url"
  int64_t FileSize = 0;              // "file-size"
  std::string MimeType;              // "mimetype"
  int64_t Height = 0;                // "height"
  int64_t Width = 0;                 // "width"
  std::vector<std::string> Emojis;   // "emojis"
  std::string AccessibilityText;     // "accessibility-text"
  std::string Handle;                // "handle"
  std::vector<uint8_t> StickerHashWithoutMeta;  // "sticker-hash-without-meta"
  std::string PreviewWebpID;         // "preview-webp-id"
};

Error UnmarshalJSON(std::string_view json, StickerPackItem& out);

}  // namespace tobrin::types
