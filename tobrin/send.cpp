// The participant hash that summarises a device list in group sends and in
// device notifications.
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "tobrin/util/base64/base64.h"
#include "tobrin/whois.h"

namespace tobrin {

namespace {

// JID::ADString without the formatter: this runs once per device of a send.
void send_ad_string(const types::JID& j, std::string& out) {
  char num[8];
  out.reserve(j.User.size() + j.Server.size() + 10);
  out.append(j.User);
  out.push_back('.');
  out.append(num, std::to_chars(num, num + sizeof num, unsigned(j.RawAgent)).ptr);
  out.push_back(':');
  out.append(num, std::to_chars(num, num + sizeof num, unsigned(j.Device)).ptr);
  out.push_back('@');
  out.append(j.Server);
}

}  // namespace

std::string participantListHashV2(const std::vector<types::JID>& participants) {
  std::vector<std::string> texts;
  texts.reserve(participants.size());
  std::size_t total = 0;
  for (const auto& j : participants) {
    texts.emplace_back();
    send_ad_string(j, texts.back());
    total += texts.back().size();
  }
  std::sort(texts.begin(), texts.end());
  std::string joined;
  joined.reserve(total);
  for (const auto& t : texts) joined += t;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  return "2:" + util::base64::EncodeRawStd(digest, 6);
}

}  // namespace tobrin
