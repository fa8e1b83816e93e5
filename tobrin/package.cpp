#include "tobrin/package.h"

namespace tobrin {

const store::SignalSerializer& SignalSerializer() { return store::SignalProtobufSerializer(); }

std::string EncodeLinkingBase32(const std::vector<uint8_t>& data) {
  static constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    size_t n = std::min<size_t>(5, data.size() - i);
    uint64_t block = 0;
    for (size_t k = 0; k < 5; ++k) block = block << 8 | (k < n ? data[i + k] : 0);
    // Characters that carry at least one bit of input: ceil(8n / 5).
    size_t chars = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; ++k) out.push_back(k < chars ? alphabet[(block >> (35 - 5 * k)) & 31] : '=');
  }
  return out;
}

const std::map<std::string, std::string>& MediaTypeByMessageClass() {
  static const std::map<std::string, std::string> table;
  return table;
}

const std::map<std::string, std::string>& UploadPathByMediaType() {
  static const std::map<std::string, std::string> table;
  return table;
}

}  // namespace tobrin
