#include "connectors/companion_transport.hpp"

namespace kavio::connectors::companion_transport {

bool valid_container(std::string_view text) {
  constexpr std::string_view prefix = "iCloud.";
  if (text.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = text.substr(prefix.size());
  if (rest.empty() || rest.size() > 150) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kavio::connectors::companion_transport
