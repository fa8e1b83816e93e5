// Keys derived from a message's secret: reporting tokens, bot replies and
// secret-encrypted messages to the bot account.
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tobrin/client.h"
#include "tobrin/message.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/store.h"
#include "tobrin/util/gcmutil/gcmutil.hpp"
#include "tobrin/util/hkdfutil/hkdfutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tobrin {

using WAWebProtobufsE2E::Message;

namespace {

constexpr std::string_view kReportTokenUseCase = "Report Token";
constexpr std::string_view kBotMessageInfo = "Bot Message";
constexpr int32_t kProtocolRequestWelcomeMessage = 18;

// The reporting-field table: "f" the field number, "m" a whole Message,
// "s" the sub-fields kept inside the value.
#define TOBRIN_RF_CI R"({"f":17,"s":[{"f":21},{"f":22}]})"
#define TOBRIN_RF_WRAP(n) R"({"f":)" #n R"(,"s":[{"f":1,"m":true}]})"
#define TOBRIN_RF_POLL(n) \
  R"({"f":)" #n R"(,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]})"
#define TOBRIN_RF_VIDEO(n) \
  R"({"f":)" #n R"(,"s":[{"f":2},{"f":6},{"f":7},{"f":13},)" TOBRIN_RF_CI R"(,{"f":20}]})"
const char* const reportingFieldsJSON =
    "["
    R"({"f":1},)"
    R"({"f":3,"s":[{"f":2},{"f":3},{"f":8},{"f":11},)" TOBRIN_RF_CI R"(,{"f":25}]},)"
    R"({"f":4,"s":[{"f":1},{"f":16},)" TOBRIN_RF_CI R"(]},)"
    R"({"f":5,"s":[{"f":3},{"f":4},{"f":5},{"f":16},)" TOBRIN_RF_CI R"(]},)"
    R"({"f":6,"s":[{"f":1},)" TOBRIN_RF_CI R"(,{"f":30}]},)"
    R"({"f":7,"s":[{"f":2},{"f":7},{"f":10},)" TOBRIN_RF_CI R"(,{"f":20}]},)"
    R"({"f":8,"s":[{"f":2},{"f":7},{"f":9},)" TOBRIN_RF_CI R"(,{"f":21}]},)"
    TOBRIN_RF_VIDEO(9) ","
    R"({"f":12,"s":[{"f":1},{"f":2},{"f":14,"m":true},{"f":15}]},)"
    R"({"f":18,"s":[{"f":6},{"f":16},)" TOBRIN_RF_CI R"(]},)"
    R"({"f":26,"s":[{"f":4},{"f":5},{"f":8},{"f":13},)" TOBRIN_RF_CI R"(]},)"
    R"({"f":28,"s":[{"f":1},{"f":2},{"f":4},{"f":5},{"f":6},{"f":7,"s":[{"f":21},{"f":22}]}]},)"
    TOBRIN_RF_WRAP(37) ","
    TOBRIN_RF_POLL(49) ","
    TOBRIN_RF_WRAP(53) ","
    TOBRIN_RF_WRAP(55) ","
    TOBRIN_RF_WRAP(58) ","
    TOBRIN_RF_WRAP(59) ","
    TOBRIN_RF_POLL(60) ","
    TOBRIN_RF_POLL(64) ","
    TOBRIN_RF_VIDEO(66) ","
    TOBRIN_RF_WRAP(74) ","
    TOBRIN_RF_WRAP(87) ","
    R"({"f":88,"s":[{"f":1},{"f":2,"s":[{"f":1}]},{"f":3,"s":[{"f":21},{"f":22}]}]},)"
    TOBRIN_RF_WRAP(92) ","
    TOBRIN_RF_WRAP(93) ","
    TOBRIN_RF_WRAP(94)
    "]";
#undef TOBRIN_RF_CI
#undef TOBRIN_RF_WRAP
#undef TOBRIN_RF_POLL
#undef TOBRIN_RF_VIDEO

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tobrin: %s\n", what);
  std::abort();
}

std::vector<reportingField> fields_from_json(const nlohmann::json& list) {
  std::vector<reportingField> out;
  for (const auto& e : list) {
    reportingField f;
    f.FieldNumber = e.at("f").get<uint64_t>();
    if (auto m = e.find("m"); m != e.end()) f.IsMessage = m->get<bool>();
    if (auto s = e.find("s"); s != e.end()) f.Subfields = fields_from_json(*s);
    out.push_back(std::move(f));
  }
  return out;
}

// A base-128 varint of at most 10 bytes (a tenth byte above 1 is invalid);
// false when it runs past the end or is invalid.
bool read_varint(ByteView data, std::size_t& pos, uint64_t& value) {
  value = 0;
  for (int k = 0; k < 10; ++k) {
    if (pos >= data.size()) return false;
    const uint8_t b = data[pos++];
    if (k == 9 && b > 1) return false;
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * k);
    if (!(b & 0x80)) return true;
  }
  return false;
}

void write_varint(binary::Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Skips n bytes; false when they run past the end.
bool skip(ByteView data, std::size_t& pos, uint64_t n) {
  if (n > data.size() - pos) return false;
  pos += static_cast<std::size_t>(n);
  return true;
}

struct keptField {
  uint64_t Num;
  binary::Bytes Bytes;
};

binary::Bytes hmac16(ByteView key, ByteView data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  static const uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &empty : data.data(), data.size(), digest, &len))
    fatal("HMAC-SHA256 failed");
  return binary::Bytes(digest, digest + 16);
}

void append(binary::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

ByteView view(const std::string& s) { return hkdfutil::View(s); }

}  // namespace

const std::vector<reportingField>& getReportingFields() {
  static std::once_flag once;
  static std::vector<reportingField> fields;
  std::call_once(once, [] {
    auto j = nlohmann::json::parse(reportingFieldsJSON, nullptr, false);
    if (j.is_discarded() || !j.is_array()) fatal("the reporting-field table does not parse");
    try {
      fields = fields_from_json(j);
    } catch (const nlohmann::json::exception&) {
      fatal("the reporting-field table does not parse");
    }
  });
  return fields;
}

binary::Bytes extractReportingTokenContent(ByteView data, const std::vector<reportingField>& config) {
  std::vector<keptField> items;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t start = pos;
    uint64_t tag = 0;
    if (!read_varint(data, pos, tag)) break;
    const uint64_t num = tag >> 3;
    const unsigned wire = static_cast<unsigned>(tag & 7);
    const reportingField* entry = nullptr;
    for (const auto& f : config)
      if (f.FieldNumber == num) {
        entry = &f;
        break;
      }
    bool truncated = false;
    if (!entry) {
      uint64_t v = 0;
      switch (wire) {
        case 0: truncated = !read_varint(data, pos, v); break;
        case 1: truncated = !skip(data, pos, 8); break;
        case 2: truncated = !read_varint(data, pos, v) || !skip(data, pos, v); break;
        case 5: truncated = !skip(data, pos, 4); break;
        default: return {};
      }
      if (truncated) break;
      continue;
    }
    switch (wire) {
      case 0:
      case 1:
      case 5: {
        uint64_t v = 0;
        truncated = wire == 0 ? !read_varint(data, pos, v) : !skip(data, pos, wire == 1 ? 8 : 4);
        if (truncated) break;
        items.push_back({num, binary::Bytes(data.begin() + start, data.begin() + pos)});
        break;
      }
      case 2: {
        uint64_t len = 0;
        if (!read_varint(data, pos, len)) {
          truncated = true;
          break;
        }
        const std::size_t valueStart = pos;
        if (!skip(data, pos, len)) {
          truncated = true;
          break;
        }
        if (entry->IsMessage || !entry->Subfields.empty()) {
          binary::Bytes inner = extractReportingTokenContent(data.subspan(valueStart, pos - valueStart), entry->Subfields);
          if (inner.empty()) break;
          binary::Bytes enc;
          write_varint(enc, tag);
          write_varint(enc, inner.size());
          enc.insert(enc.end(), inner.begin(), inner.end());
          items.push_back({num, std::move(enc)});
        } else {
          items.push_back({num, binary::Bytes(data.begin() + start, data.begin() + pos)});
        }
        break;
      }
      default:
        return {};
    }
    if (truncated) break;
  }
  std::stable_sort(items.begin(), items.end(), [](const keptField& a, const keptField& b) { return a.Num < b.Num; });
  binary::Bytes out;
  for (auto& it : items) out.insert(out.end(), it.Bytes.begin(), it.Bytes.end());
  return out;
}

binary::Bytes getReportingToken(ByteView messageProtobuf) {
  return extractReportingTokenContent(messageProtobuf, getReportingFields());
}

msgSecretKey generateMsgSecretKey(const std::string& modificationType, const types::JID& modificationSender,
                                  const std::string& origMsgID, const types::JID& origMsgSender,
                                  ByteView origMsgSecret) {
  const std::string origSender = origMsgSender.ToNonAD().String();
  const std::string modSender = modificationSender.ToNonAD().String();
  binary::Bytes useCase;
  append(useCase, origMsgID);
  append(useCase, origSender);
  append(useCase, modSender);
  append(useCase, modificationType);
  msgSecretKey out;
  out.key = hkdfutil::SHA256(origMsgSecret, {}, useCase, 32);
  if (modificationType.empty()) {
    append(out.additionalData, origMsgID);
    out.additionalData.push_back(0);
    append(out.additionalData, modSender);
  }
  return out;
}

binary::Node getMessageReportingToken(ByteView msgProtobuf, const Message& msg, const types::JID& senderJID,
                                      const types::JID& remoteJID, const std::string& messageID) {
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  auto key = generateMsgSecretKey(std::string(kReportTokenUseCase), remoteJID, messageID, senderJID, view(secret));
  binary::Bytes token = hmac16(key.key, getReportingToken(msgProtobuf));
  return binary::Node{"reporting",
                      {},
                      binary::NodeList{binary::Node{"reporting_token", {{"v", std::string("2")}}, std::move(token)}}};
}

binary::Bytes applyBotMessageHKDF(ByteView messageSecret) {
  return hkdfutil::SHA256(messageSecret, {}, hkdfutil::View(kBotMessageInfo), 32);
}

// ---- the bot account ------------------------------------------------------------

Result<binary::Bytes> Client::encryptWASAMessage(const rt::Ctx& ctx, const types::JID& bot, const std::string& id,
                                                 const Message& msg) {
  auto serialize = [](const Message& m) -> Result<binary::Bytes> {
    try {
      std::string out;
      proto::encode(m, out);
      return binary::Bytes(out.begin(), out.end());
    } catch (const proto::ProtoError& e) {
      return Error::New(e.what());
    }
  };
  if (msg.protocolmessage().type() == kProtocolRequestWelcomeMessage) return serialize(msg);
  if (!Store->ChatSettings) return Error::New("chat settings store is required for WASA messages");
  auto rootID = Store->ChatSettings->GetWASARootSecretID(*ctx, bot);
  if (!rootID) return Errorfv("failed to get WASA root secret ID: %w", rootID.error());
  if (rootID->empty()) return Errorfv("no active WASA root secret for %s", bot);
  const types::JID ownLID = Store->GetLID().ToNonAD();
  if (ownLID.Server.empty()) return Error::New("own LID not available for WASA message");
  auto root = Store->MsgSecrets->GetMessageSecret(*ctx, bot, ownLID, *rootID);
  if (!root) return Errorfv("failed to get WASA root secret: %w", root.error());
  if (root->Secret.size() != 32) return Errorfv("invalid WASA root secret for %s", bot);

  Message copy = msg;
  if (copy.has_documentwithcaptionmessage() && copy.documentwithcaptionmessage().message().has_documentmessage()) {
    auto doc = copy.documentwithcaptionmessage().message().documentmessage();
    *copy.mutable_documentmessage() = std::move(doc);
    copy.clear_documentwithcaptionmessage();
  }
  copy.mutable_messagecontextinfo()->mutable_botmetadata()->mutable_capabilitymetadata()->Clear();
  auto plaintext = serialize(copy);
  if (!plaintext) return plaintext.error();

  const binary::Bytes k1 = applyBotMessageHKDF(root->Secret);
  binary::Bytes info;
  append(info, id);
  append(info, ownLID.String());
  append(info, bot.String());
  const binary::Bytes key = hkdfutil::SHA256(k1, {}, info, 32);
  binary::Bytes nonce(12);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) fatal("the random source failed");
  binary::Bytes ad;
  append(ad, id);
  ad.push_back(0);
  append(ad, ownLID.String());
  binary::Bytes sealed;
  if (Error err = gcmutil::Encrypt(key, nonce, *plaintext, ad, sealed)) return err;

  Message out;
  auto* sem = out.mutable_secretencryptedmessage();
  auto* target = sem->mutable_targetmessagekey();
  target->set_remotejid(bot.String());
  target->set_fromme(true);
  target->set_id(*rootID);
  sem->set_encpayload(std::string(sealed.begin(), sealed.end()));
  sem->set_enciv(std::string(nonce.begin(), nonce.end()));
  return serialize(out);
}

Result<binary::Bytes> Client::decryptBotMessage(const rt::Ctx&, ByteView messageSecret, ByteView encIV,
                                                ByteView encPayload, const std::string& messageID,
                                                const types::MessageInfo& info, const types::JID& targetSenderJID) {
  const binary::Bytes k1 = applyBotMessageHKDF(messageSecret);
  auto key = generateMsgSecretKey("", info.Sender, messageID, targetSenderJID, k1);
  binary::Bytes plaintext;
  if (Error err = gcmutil::Decrypt(key.key, encIV, encPayload, key.additionalData, plaintext))
    return Errorfv("failed to decrypt secret message: %w", err);
  return plaintext;
}

}  // namespace tobrin
