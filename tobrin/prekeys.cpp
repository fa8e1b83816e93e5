// Pre-keys: the server's stock of this device's one-time pre-keys (count and
// upload), the key nodes, and other devices' bundles.
#include <signal/curve.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <mutex>

#include "tobrin/client.h"
#include "tobrin/store/store.h"
#include "tobrin/util/keys/signal_context.h"

namespace tobrin {

namespace {

constexpr std::size_t prekeysWantedInitial = 812;
constexpr std::size_t prekeysWantedRefill = 50;
constexpr int prekeysEnoughOnServer = 50;
constexpr rt::Duration prekeysUploadGuard = std::chrono::minutes(10);

binary::Bytes prekeys_bytes(const keys::Key32& k) { return binary::Bytes(k.begin(), k.end()); }

binary::Node prekeys_bytes_node(std::string tag, binary::Bytes b) {
  return binary::Node{std::move(tag), {}, std::move(b)};
}

// The content type as the error texts name it.
std::string prekeys_content_type(const binary::NodeContent& c) {
  switch (c.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "[]binary.Node";
    case 2:
      return "[]uint8";
    case 3:
      return "string";
    default:
      return "types.JID";
  }
}

// The bytes of child `tag`, exactly `size` of them; `what` names the field in errors.
Result<binary::Bytes> prekeys_child_bytes(const binary::Node& node, std::string_view tag, const char* what,
                                          std::size_t size) {
  auto [child, ok] = node.GetOptionalChildByTag({tag});
  if (!ok) return Errorfv("prekey node doesn't contain %s tag", what);
  const auto* b = std::get_if<binary::Bytes>(&child.Content);
  if (!b) return Errorfv("prekey %s has unexpected content (%s)", what, prekeys_content_type(child.Content));
  if (b->size() != size)
    return Errorfv("prekey %s has unexpected number of bytes (%d, expected %d)", what, static_cast<int>(b->size()),
                   static_cast<int>(size));
  return *b;
}

// A public key as the Signal library holds it: the type byte 5, then the key.
struct PrekeysPublicKey {
  ec_public_key* key = nullptr;
  explicit PrekeysPublicKey(const keys::Key32& pub) {
    std::uint8_t buf[33];
    buf[0] = 0x05;
    std::copy(pub.begin(), pub.end(), buf + 1);
    if (curve_decode_point(&key, buf, sizeof buf, keys::SignalContext()) < 0) key = nullptr;
  }
  ~PrekeysPublicKey() {
    if (key) SIGNAL_UNREF(key);
  }
  PrekeysPublicKey(const PrekeysPublicKey&) = delete;
  PrekeysPublicKey& operator=(const PrekeysPublicKey&) = delete;
};

const binary::Bytes* prekeys_child_content(const binary::Node& node, std::string_view tag) {
  auto kids = std::get_if<binary::NodeList>(&node.Content);
  if (!kids) return nullptr;
  for (const auto& k : *kids)
    if (k.Tag == tag) return std::get_if<binary::Bytes>(&k.Content);
  return nullptr;
}

}  // namespace

binary::Node preKeyToNode(const keys::PreKey& key) {
  binary::Bytes id{static_cast<std::uint8_t>(key.KeyID >> 16), static_cast<std::uint8_t>(key.KeyID >> 8),
                   static_cast<std::uint8_t>(key.KeyID)};
  binary::NodeList kids{prekeys_bytes_node("id", std::move(id)), prekeys_bytes_node("value", prekeys_bytes(key.Pub))};
  if (key.Signature_) {
    kids.push_back(prekeys_bytes_node("signature", binary::Bytes(key.Signature_->begin(), key.Signature_->end())));
    return binary::Node{"skey", {}, std::move(kids)};
  }
  return binary::Node{"key", {}, std::move(kids)};
}

binary::NodeList preKeysToNodes(const std::vector<keys::PreKey>& keys) {
  binary::NodeList out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(preKeyToNode(k));
  return out;
}

Result<keys::PreKey> nodeToPreKey(const binary::Node& node) {
  keys::PreKey key;
  auto id = prekeys_child_bytes(node, "id", "ID", 3);
  if (!id) return id.error();
  key.KeyID = (static_cast<uint32_t>((*id)[0]) << 16) | (static_cast<uint32_t>((*id)[1]) << 8) | (*id)[2];
  auto value = prekeys_child_bytes(node, "value", "value", 32);
  if (!value) return value.error();
  std::copy(value->begin(), value->end(), key.Pub.begin());
  if (node.Tag == "skey") {
    auto sig = prekeys_child_bytes(node, "signature", "signature", 64);
    if (!sig) return sig.error();
    keys::Signature s{};
    std::copy(sig->begin(), sig->end(), s.begin());
    key.Signature_ = s;
  }
  return key;
}

Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t deviceID, const binary::Node& node) {
  if (auto [errNode, has] = node.GetOptionalChildByTag({"error"}); has)
    return Errorfv("got error getting prekeys: %s", errNode.String());
  const binary::Bytes* reg = prekeys_child_content(node, "registration");
  if (!reg || reg->size() != 4) return Error::New("invalid registration ID in prekey response");
  const uint32_t regID = (static_cast<uint32_t>((*reg)[0]) << 24) | (static_cast<uint32_t>((*reg)[1]) << 16) |
                         (static_cast<uint32_t>((*reg)[2]) << 8) | (*reg)[3];
  auto [keysNode, hasKeys] = node.GetOptionalChildByTag({"keys"});
  const binary::Node& holder = hasKeys ? keysNode : node;
  const binary::Bytes* identity = prekeys_child_content(holder, "identity");
  if (!identity || identity->size() != 32) return Error::New("invalid identity key in prekey response");
  std::optional<keys::PreKey> preKey;
  if (auto [keyNode, hasKey] = holder.GetOptionalChildByTag({"key"}); hasKey) {
    auto k = nodeToPreKey(keyNode);
    if (!k) return Errorfv("invalid prekey in prekey response: %w", k.error());
    preKey = std::move(*k);
  }
  auto [skeyNode, hasSkey] = holder.GetOptionalChildByTag({"skey"});
  Result<keys::PreKey> signedKey = hasSkey ? nodeToPreKey(skeyNode) : Result<keys::PreKey>(Error::New("prekey node doesn't contain ID tag"));
  if (!signedKey) return Errorfv("invalid signed prekey in prekey response: %w", signedKey.error());

  keys::Key32 identityKey{};
  std::copy(identity->begin(), identity->end(), identityKey.begin());
  PrekeysPublicKey identityPub(identityKey), signedPub(signedKey->Pub);
  std::optional<PrekeysPublicKey> prePub;
  if (preKey) prePub.emplace(preKey->Pub);
  if (!identityPub.key || !signedPub.key || (prePub && !prePub->key))
    return Error::New("invalid key in prekey response");
  session_pre_key_bundle* bundle = nullptr;
  int rc = session_pre_key_bundle_create(&bundle, regID, static_cast<int>(deviceID), preKey ? preKey->KeyID : 0,
                                         prePub ? prePub->key : nullptr, signedKey->KeyID, signedPub.key,
                                         signedKey->Signature_->data(), signedKey->Signature_->size(),
                                         identityPub.key);
  if (rc < 0 || !bundle) return Errorfv("failed to build prekey bundle: %d", rc);
  return PreKeyBundle(bundle, [](session_pre_key_bundle* b) { SIGNAL_UNREF(b); });
}

Result<std::unordered_map<types::JID, preKeyResp>> Client::fetchPreKeys(const rt::Ctx& ctx,
                                                                        const std::vector<types::JID>& users) {
  binary::NodeList requests;
  requests.reserve(users.size());
  for (const auto& jid : users) requests.push_back(binary::Node{"user", {{"jid", jid}, {"reason", "identity"}}, {}});
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{binary::Node{"key", {}, std::move(requests)}};
  auto r = sendIQ(ctx, q);
  if (!r) return Errorfv("failed to send prekey request: %w", r.error());
  if (r->GetChildren().empty()) return Error::New("got empty response to prekey request");
  auto [list, hasList] = r->GetOptionalChildByTag({"list"});
  const binary::Node& holder = hasList ? list : *r;
  std::unordered_map<types::JID, preKeyResp> out;
  for (const binary::Node& child : holder.GetChildren()) {
    if (child.Tag != "user") continue;
    auto ag = child.AttrGetter();
    types::JID jid = ag.JID("jid");
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    preKeyResp resp;
    if (bundle) resp.bundle = std::move(*bundle);
    else resp.err = bundle.error();
    out[jid] = std::move(resp);
  }
  return out;
}

std::unordered_map<types::JID, PreKeyBundle> Client::fetchPreKeysNoError(const rt::Ctx& ctx,
                                                                         const std::vector<types::JID>& retryDevices) {
  std::unordered_map<types::JID, PreKeyBundle> out;
  if (retryDevices.empty()) return out;
  auto resp = fetchPreKeys(ctx, retryDevices);
  if (!resp) {
    std::string list = "[";
    for (std::size_t k = 0; k < retryDevices.size(); ++k) list += (k ? " " : "") + retryDevices[k].String();
    list += "]";
    log().Warnf("Failed to fetch prekeys for %v with no existing session: %v", list, resp.error());
    return out;
  }
  for (const auto& jid : retryDevices) {
    auto it = resp->find(jid);
    if (it == resp->end()) continue;
    if (it->second.err) {
      log().Warnf("Failed to fetch prekey for %s: %v", jid, it->second.err);
      continue;
    }
    out[jid] = it->second.bundle;
  }
  return out;
}

Result<int> Client::getServerPreKeyCount(const rt::Ctx& ctx) {
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{binary::Node{"count", {}, {}}};
  auto r = sendIQ(ctx, q);
  if (!r) return Errorfv("failed to get prekey count on server: %w", r.error());
  auto [count, ok] = r->GetOptionalChildByTag({"count"});
  auto ag = ok ? count.AttrGetter() : r->AttrGetter();
  const int64_t value = ag.Int("value");
  if (!ag.OK()) return Result<int>(0, ag.Error());
  return static_cast<int>(value);
}

void Client::uploadPreKeys(const rt::Ctx& ctx, bool initialUpload) {
  std::lock_guard lk(uploadPreKeysLock);
  if (lastPreKeyUpload && *lastPreKeyUpload + prekeysUploadGuard > Clock->now()) {
    auto count = getServerPreKeyCount(ctx);
    if (count.value_or(0) >= prekeysEnoughOnServer) {
      log().Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  if (!Store || !Store->PreKeys) {
    log().Errorf("Failed to get prekeys to upload: %v", Error::New("no pre-key store"));
    return;
  }
  const uint32_t reg = Store->RegistrationID;
  binary::Bytes regBytes{static_cast<std::uint8_t>(reg >> 24), static_cast<std::uint8_t>(reg >> 16),
                         static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)};
  auto preKeys = Store->PreKeys->GetOrGenPreKeys(*ctx, initialUpload ? prekeysWantedInitial : prekeysWantedRefill);
  if (!preKeys) {
    log().Errorf("Failed to get prekeys to upload: %v", preKeys.error());
    return;
  }
  if (preKeys->empty()) {
    log().Errorf("Failed to get prekeys to upload: %v", Error::New("the pre-key store returned no keys"));
    return;
  }
  log().Infof("Uploading %d new prekeys to server", static_cast<int>(preKeys->size()));
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{
      prekeys_bytes_node("registration", std::move(regBytes)),
      prekeys_bytes_node("type", binary::Bytes{0x05}),
      prekeys_bytes_node("identity", prekeys_bytes(Store->IdentityKey.Pub)),
      binary::Node{"list", {}, preKeysToNodes(*preKeys)},
      preKeyToNode(Store->SignedPreKey),
  };
  auto r = sendIQ(ctx, q);
  if (!r) {
    log().Errorf("Failed to send request to upload prekeys: %v", r.error());
    return;
  }
  log().Debugf("Got response to uploading prekeys");
  if (Error err = Store->PreKeys->MarkPreKeysAsUploaded(*ctx, preKeys->back().KeyID)) {
    log().Warnf("Failed to mark prekeys as uploaded: %v", err);
    return;
  }
  lastPreKeyUpload = Clock->now();
  PreKeysUploaded.set();
}

}  // namespace tobrin
