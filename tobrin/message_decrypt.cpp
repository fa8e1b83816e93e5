// Decrypting incoming message nodes: the walk over their encrypted elements,
// pairwise and group decryption through the decrypted-event buffer (the
// Signal session change and the buffered plaintext commit in one
// transaction), bot replies under a message secret, and the answer to the
// server: a delivery receipt, an acknowledgement with a code, or a retry
// receipt with an UndecryptableMessage event.
#include <execinfo.h>
#include <openssl/evp.h>
#include <signal/group_cipher.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <cstdlib>
#include <memory>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/message.h"
#include "tobrin/receive.h"
#include "tobrin/store/signal.h"
#include "tobrin/store/store.h"
#include "tobrin/util/keys/signal_context.h"
#include "tobrin/util/rt/errors.hpp"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tobrin {

namespace {

using types::JID;
using Hash32 = std::array<std::uint8_t, 32>;

// The Signal library's failures that decryption recognises.
const Error& md_untrusted_identity() {
  static const Error e = Error::New("untrusted identity");
  return e;
}
const Error& md_old_counter() {
  static const Error e = Error::New("message with old counter");
  return e;
}
const Error& md_no_sender_key() {
  static const Error e = Error::New("no sender key");
  return e;
}

Error md_signal_error(const store::SignalStore& st, int rc, bool group) {
  if (rc == SG_ERR_UNTRUSTED_IDENTITY) return md_untrusted_identity();
  if (rc == SG_ERR_DUPLICATE_MESSAGE) return md_old_counter();
  if (group && rc == SG_ERR_NO_SESSION) return md_no_sender_key();
  return st.Err(rc);
}

std::string md_hex(const Hash32& h) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto b : h) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

binary::Bytes md_take(signal_buffer* buf) {
  binary::Bytes out(signal_buffer_data(buf), signal_buffer_data(buf) + signal_buffer_len(buf));
  signal_buffer_free(buf);
  return out;
}

std::string md_stack() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int k = 0; k < n; ++k) out += std::string(names ? names[k] : "?") + "\n";
  std::free(names);
  return out;
}

// The session store of a sessionless view: reads pass through, writes vanish.
class md_sessionless final : public store::SessionStore {
 public:
  explicit md_sessionless(std::shared_ptr<store::SessionStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<store::Bytes>> GetSession(const store::Ctx& c, const std::string& a) override {
    return inner_->GetSession(c, a);
  }
  Result<bool> HasSession(const store::Ctx& c, const std::string& a) override { return inner_->HasSession(c, a); }
  Result<store::SessionMap> GetManySessions(const store::Ctx& c, const std::vector<std::string>& a) override {
    return inner_->GetManySessions(c, a);
  }
  Error PutSession(const store::Ctx&, const std::string&, const store::Bytes&) override { return {}; }
  Error PutManySessions(const store::Ctx&, const std::map<std::string, store::Bytes>&) override { return {}; }
  Error DeleteAllSessions(const store::Ctx& c, const std::string& p) override { return inner_->DeleteAllSessions(c, p); }
  Error DeleteSession(const store::Ctx& c, const std::string& a) override { return inner_->DeleteSession(c, a); }
  Error MigratePNToLID(const store::Ctx& c, const JID& pn, const JID& lid) override {
    return inner_->MigratePNToLID(c, pn, lid);
  }

 private:
  std::shared_ptr<store::SessionStore> inner_;
};

}  // namespace

Hash32 ciphertextHash(std::span<const std::uint8_t> ciphertext, const std::vector<std::string>& extra) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(sha.get(), ciphertext.data(), ciphertext.size());
  const std::uint8_t zero[2] = {0, 0};
  for (const auto& item : extra) {
    EVP_DigestUpdate(sha.get(), zero, 1);
    EVP_DigestUpdate(sha.get(), item.data(), item.size());
  }
  EVP_DigestUpdate(sha.get(), zero, 2);
  Hash32 out{};
  EVP_DigestFinal_ex(sha.get(), out.data(), nullptr);
  return out;
}

std::shared_ptr<store::Device> sessionlessSignalStore(const std::shared_ptr<store::Device>& device) {
  auto view = std::make_shared<store::Device>(*device);
  view->Sessions = std::make_shared<md_sessionless>(device->Sessions);
  return view;
}

Result<std::pair<binary::Bytes, Hash32>> Client::bufferedDecrypt(const rt::Ctx& ctx,
                                                                 std::span<const std::uint8_t> ciphertext,
                                                                 const types::Time& serverTimestamp,
                                                                 const decryptFn& decrypt,
                                                                 const std::vector<std::string>& extraHashData) {
  if (!EnableDecryptedEventBuffer) {
    auto plain = decrypt(ctx);
    if (!plain) return plain.error();
    return std::pair{std::move(*plain), Hash32{}};
  }
  const Hash32 hash = ciphertextHash(ciphertext, extraHashData);
  auto got = Store->EventBuffer->GetBufferedEvent(*ctx, hash);
  if (!got) return Errorfv("failed to get buffered event: %w", got.error());
  if (!got->has_value()) {
    binary::Bytes plaintext;
    Error err = Store->EventBuffer->DoDecryptionTxn(*ctx, [&](const rt::Context& tx) -> Error {
      auto plain = decrypt(tx.shared_from_this());
      if (!plain) return plain.error();
      if (Error e = Store->EventBuffer->PutBufferedEvent(tx, hash, *plain, serverTimestamp))
        return Errorfv("failed to save decrypted event to buffer: %w", e);
      plaintext = std::move(*plain);
      return {};
    });
    if (err) return err;
    ctx->log().debug("Successfully decrypted and saved event", {{"ciphertext_hash", md_hex(hash)}});
    return std::pair{std::move(plaintext), hash};
  }
  const store::BufferedEvent& row = **got;
  if (row.Plaintext) {
    ctx->log().debug("Returning previously decrypted plaintext",
                     {{"ciphertext_hash", md_hex(hash)}, {"insertion_time", row.InsertTime.String()}});
    return std::pair{*row.Plaintext, hash};
  }
  ctx->log().debug("Returning event already processed error",
                   {{"ciphertext_hash", md_hex(hash)}, {"insertion_time", row.InsertTime.String()}});
  return Errorfv("%w at %s", ErrEventAlreadyProcessed(), row.InsertTime.String());
}

Result<Client::decryptedElement> Client::decryptDM(const rt::Ctx& ctx, const binary::Node& child, const JID& from,
                                                   bool isPreKey, const types::Time& serverTS) {
  const auto* content = std::get_if<binary::Bytes>(&child.Content);
  if (!content) return Error::New("message content is not a byte slice");
  const std::string name = from.SignalAddressUser();
  const signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(from.Device)};
  std::shared_ptr<store::Device> device = Store;
  if (isPreKey && attrText(child, "state") == "false") {
    log().Debugf("Not storing session from stateless prekey message from %s", from);
    device = sessionlessSignalStore(Store);
  }
  const std::string fromText = from.String();
  auto once = [&](const rt::Ctx& c) -> Result<binary::Bytes> {
    store::SignalStore st(device, *c);
    session_cipher* cipher = nullptr;
    int rc = session_cipher_create(&cipher, st.get(), &addr, keys::SignalContext());
    signal_buffer* plain = nullptr;
    if (rc >= 0) {
      if (isPreKey) {
        pre_key_signal_message* pm = nullptr;
        rc = pre_key_signal_message_deserialize(&pm, content->data(), content->size(), keys::SignalContext());
        if (rc < 0) {
          session_cipher_free(cipher);
          return Errorfv("failed to parse prekey message: %w", st.Err(rc));
        }
        rc = session_cipher_decrypt_pre_key_signal_message(cipher, pm, nullptr, &plain);
        SIGNAL_UNREF(pm);
      } else {
        signal_message* sm = nullptr;
        rc = signal_message_deserialize(&sm, content->data(), content->size(), keys::SignalContext());
        if (rc < 0) {
          session_cipher_free(cipher);
          return Errorfv("failed to parse normal message: %w", st.Err(rc));
        }
        rc = session_cipher_decrypt_signal_message(cipher, sm, nullptr, &plain);
        SIGNAL_UNREF(sm);
      }
    }
    if (cipher) session_cipher_free(cipher);
    if (rc < 0) return md_signal_error(st, rc, false);
    return md_take(plain);
  };
  decryptFn decrypt = [&](const rt::Ctx& c) -> Result<binary::Bytes> {
    auto r = once(c);
    if (isPreKey && !r && AutoTrustIdentity && Is(r.error(), md_untrusted_identity())) {
      log().Warnf("Got %v error while trying to decrypt prekey message from %s, clearing stored identity and retrying",
                  r.error(), from);
      if (Error err = clearUntrustedIdentity(c, from)) return Errorfv("failed to clear untrusted identity: %w", err);
      r = once(c);
    }
    return r;
  };
  auto r = bufferedDecrypt(ctx, *content, serverTS, decrypt,
                           {isPreKey ? "prekey" : "normal", fromText});
  if (!r) {
    // Parse failures already carry their own text.
    const std::string& m = r.error().message();
    if (m.rfind("failed to parse", 0) == 0) return r.error();
    return Errorfv(isPreKey ? "failed to decrypt prekey message: %w" : "failed to decrypt normal message: %w",
                   r.error());
  }
  auto unpadded = unpadMessage(std::move(r->first), static_cast<int>(child.AttrGetter().OptionalInt("v")));
  if (!unpadded) return Errorfv("failed to unpad message: %w", unpadded.error());
  decryptedElement out{std::move(*unpadded), std::nullopt};
  if (EnableDecryptedEventBuffer) out.hash = r->second;
  return out;
}

Result<Client::decryptedElement> Client::decryptGroupMsg(const rt::Ctx& ctx, const binary::Node& child,
                                                         const JID& from, const JID& chat,
                                                         const types::Time& serverTS) {
  const auto* content = std::get_if<binary::Bytes>(&child.Content);
  if (!content) return Error::New("message content is not a byte slice");
  const std::string group = chat.String();
  const std::string name = from.SignalAddressUser();
  const signal_protocol_sender_key_name key{group.c_str(), group.size(),
                                            {name.c_str(), name.size(), static_cast<int32_t>(from.Device)}};
  sender_key_message* parsed = nullptr;
  if (int rc = sender_key_message_deserialize(&parsed, content->data(), content->size(), keys::SignalContext()); rc < 0)
    return Errorfv("failed to parse group message: %w", Error::New(Format("signal library error %d", rc)));
  std::unique_ptr<sender_key_message, void (*)(sender_key_message*)> hold(
      parsed, [](sender_key_message* m) { SIGNAL_UNREF(m); });
  decryptFn decrypt = [&](const rt::Ctx& c) -> Result<binary::Bytes> {
    store::SignalStore st(Store, *c);
    group_cipher* cipher = nullptr;
    int rc = group_cipher_create(&cipher, st.get(), &key, keys::SignalContext());
    signal_buffer* plain = nullptr;
    if (rc >= 0) rc = group_cipher_decrypt(cipher, parsed, nullptr, &plain);
    if (cipher) group_cipher_free(cipher);
    if (rc < 0) return md_signal_error(st, rc, true);
    return md_take(plain);
  };
  auto r = bufferedDecrypt(ctx, *content, serverTS, decrypt, {"senderkey", group, from.String()});
  if (!r) return Errorfv("failed to decrypt group message: %w", r.error());
  auto unpadded = unpadMessage(std::move(r->first), static_cast<int>(child.AttrGetter().OptionalInt("v")));
  if (!unpadded) return unpadded.error();
  decryptedElement out{std::move(*unpadded), std::nullopt};
  if (EnableDecryptedEventBuffer) out.hash = r->second;
  return out;
}

namespace {

// A bot reply under the secret of the message it answers.
Result<binary::Bytes> md_bot_element(Client& c, const rt::Ctx& ctx, const binary::Node& child,
                                     const types::MessageInfo& info) {
  const auto* content = std::get_if<binary::Bytes>(&child.Content);
  if (!content) throw std::runtime_error("message content is not a byte slice");
  JID targetSender = info.MsgMetaInfo_.TargetSender;
  if (targetSender.User.empty())
    targetSender = info.Sender.Server == types::BotAccountServer() ? c.Store->GetLID() : c.Store->GetJID();
  std::string decryptID = info.ID;
  const auto& bot = info.MsgBotInfo_;
  if ((bot.EditType == "inner" || bot.EditType == "last") && !bot.EditTargetID.empty()) decryptID = bot.EditTargetID;
  const std::string& targetID = info.MsgMetaInfo_.TargetID;
  auto secret = c.Store->MsgSecrets->GetMessageSecret(*ctx, info.Chat, targetSender, targetID);
  if (!secret) return Errorfv("failed to get message secret for %s: %v", targetID, secret.error());
  if (secret->Secret.empty()) return Errorfv("message secret for %s not found", targetID);
  WAWebProtobufsE2E::MessageSecretMessage ms;
  if (!ms.ParseFromArray(content->data(), static_cast<int>(content->size())))
    return Errorfv("failed to unmarshal MessageSecretMessage protobuf: %v",
                   Error::New("proto: cannot parse invalid wire-format data"));
  auto plain = c.decryptBotMessage(ctx, secret->Secret, ms, decryptID, info, targetSender);
  if (!plain && decryptID != info.ID) {
    auto again = c.decryptBotMessage(ctx, secret->Secret, ms, info.ID, info, targetSender);
    if (again) c.log().Debugf("Decrypted bot message %s using own ID instead of edit target ID %s", info.ID, decryptID);
    return again;
  }
  return plain;
}

}  // namespace

void Client::decryptMessages(const rt::Ctx& ctx, types::MessageInfo info, const binary::Node& node) {
  try {
    auto [unavailable, hasUnavailable] = node.GetOptionalChildByTag({"unavailable"});
    if (hasUnavailable && node.GetChildrenByTag("enc").empty()) {
      const std::string uType = attrText(unavailable, "type");
      log().Warnf("Unavailable message %s from %s (type: %q)", info.ID, info.SourceString(), uType);
      backgroundIfAsyncAck([this, ctx, info, node] {
        immediateRequestMessageFromPhone(ctx, info);
        sendAck(ctx, node, 0);
      });
      events::UndecryptableMessage evt;
      evt.Info = info;
      evt.IsUnavailable = true;
      evt.UnavailableType = uType;
      dispatchEvent(evt);
      return;
    }
    log().Debugf("Decrypting message from %s", info.SourceString());

    JID identity = info.Sender;
    if (info.Sender.Server == types::PhoneServer() && !info.Sender.IsBot()) {
      if (info.SenderAlt.Server == types::LinkedIdServer()) {
        identity = info.SenderAlt;
        migrateSessionStore(ctx, info.Sender, info.SenderAlt);
      } else if (Store->LIDs) {
        auto lid = Store->LIDs->GetLIDForPN(*ctx, info.Sender);
        if (!lid) {
          log().Errorf("Failed to get LID for %s: %v", info.Sender, lid.error());
        } else if (lid->IsEmpty()) {
          log().Warnf("No LID found for %s", info.Sender);
        } else {
          migrateSessionStore(ctx, info.Sender, *lid);
          info.SenderAlt = *lid;
          identity = *lid;
        }
      }
    }

    bool recognized = false, protobufFailed = false, containsDirectMsg = false;
    const binary::Node* failedChild = nullptr;
    Error failure;
    const binary::NodeList children = node.GetChildren();
    for (const auto& child : children) {
      if (child.Tag != "enc") continue;
      recognized = true;
      auto ag = child.AttrGetter();
      auto [encType, hasType] = ag.GetString("type", false);
      if (!hasType) continue;
      Result<decryptedElement> r = Error::New("unset");
      if (encType == "pkmsg" || encType == "msg") {
        r = decryptDM(ctx, child, identity, encType == "pkmsg", info.Timestamp);
        containsDirectMsg = true;
      } else if (encType == "skmsg" && info.IsGroup) {
        r = decryptGroupMsg(ctx, child, identity, info.Chat, info.Timestamp);
      } else if (encType == "msmsg" && info.Sender.IsBot()) {
        auto plain = md_bot_element(*this, ctx, child, info);
        if (plain) r = decryptedElement{std::move(*plain), std::nullopt};
        else r = plain.error();
      } else {
        log().Warnf("Unhandled encrypted message (type %s) from %s", encType, info.SourceString());
        continue;
      }
      if (!r) {
        if (Is(r.error(), ErrEventAlreadyProcessed())) {
          log().Debugf("Ignoring message %s from %s: %v", info.ID, info.SourceString(), r.error());
          continue;
        }
        if (Is(r.error(), md_old_counter())) {
          log().Warnf("Ignoring message %s from %s: %v", info.ID, info.SourceString(), r.error());
          continue;
        }
        failedChild = &child;
        failure = r.error();
        break;
      }
      const int retryCount = static_cast<int>(ag.OptionalInt("count"));
      cancelDelayedRequestFromPhone(info.ID);
      const int64_t version = ag.OptionalInt("v");
      bool handlerFailed = false;
      if (version == 2) {
        auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
        if (!msg->ParseFromArray(r->plaintext.data(), static_cast<int>(r->plaintext.size()))) {
          log().Warnf("Error unmarshaling decrypted message from %s: %v", info.SourceString(),
                      Error::New("proto: cannot parse invalid wire-format data"));
          protobufFailed = true;
          continue;
        }
        handlerFailed = handleDecryptedMessage(ctx, info, std::move(msg), retryCount);
        protobufFailed = false;
      } else if (version == 3) {
        auto [failed, undecodable] = handleDecryptedArmadillo(ctx, info, r->plaintext, retryCount);
        protobufFailed = undecodable;
        if (undecodable) continue;
        handlerFailed = failed;
      } else {
        log().Warnf("Unknown version %d in decrypted message from %s", version, info.SourceString());
      }
      if (handlerFailed) {
        log().Warnf("Handler for %s failed", info.ID);
        return;
      }
      if (r->hash && EnableDecryptedEventBuffer) {
        const std::string hashHex = md_hex(*r->hash);
        if (Error err = Store->EventBuffer->ClearBufferedEventPlaintext(*ctx, *r->hash))
          ctx->log().error("Failed to clear buffered event plaintext",
                           {{"ciphertext_hash", hashHex}, {"message_id", info.ID}, {"error", err.message()}});
        else
          ctx->log().debug("Deleted event plaintext from buffer", {{"ciphertext_hash", hashHex}, {"message_id", info.ID}});
        const types::Time now = types::Time::Unix(
            std::chrono::duration_cast<std::chrono::seconds>(Clock->wall_now().time_since_epoch()).count());
        if ((lastDecryptedBufferClear.IsZero() || now.sec - lastDecryptedBufferClear.sec > 12 * 3600) &&
            ctx->err() == rt::CtxErr::none) {
          lastDecryptedBufferClear = now;
          auto bg = rt::Context::without_cancel(ctx);
          go("bufgc", [bg](Client& c) {
            if (Error err = c.Store->EventBuffer->DeleteOldBufferedHashes(*bg))
              bg->log().error("Failed to delete old buffered hashes", {{"error", err.message()}});
          });
        }
      }
    }

    if (!failedChild) {
      backgroundIfAsyncAck([this, ctx, info, node, recognized, protobufFailed] {
        if (!recognized) sendAck(ctx, node, 488);
        else if (protobufFailed) sendAck(ctx, node, 491);
        else sendMessageReceipt(ctx, info, node);
      });
      return;
    }

    log().Warnf("Error decrypting message %s from %s: %v", info.ID, info.SourceString(), failure);
    if (ctx->err() != rt::CtxErr::none || Is(failure, rt::ErrCanceled())) return;
    const std::string failedType = attrText(*failedChild, "type");
    const bool isUnavailable = failedType == "skmsg" && !containsDirectMsg && Is(failure, md_no_sender_key());
    if (failedType != "msmsg") {
      if (SynchronousAck) {
        sendRetryReceipt(ctx, node, info, isUnavailable);
        sendAck(ctx, node, 0);
      } else {
        auto bg = rt::Context::without_cancel(ctx);
        go("retry", [bg, node, info, isUnavailable](Client& c) { c.sendRetryReceipt(bg, node, info, isUnavailable); });
        go("ack", [ctx, node](Client& c) { c.sendAck(ctx, node, 0); });
      }
    } else {
      backgroundIfAsyncAck([this, ctx, node] { sendAck(ctx, node, 495); });
    }
    events::UndecryptableMessage evt;
    evt.Info = info;
    evt.IsUnavailable = isUnavailable;
    evt.DecryptFailMode = attrText(*failedChild, "decrypt-fail");
    dispatchEvent(evt);
  } catch (const std::exception& e) {
    log().Errorf("Message decryption for %s panicked: %v\n%s", info.ID, e.what(), md_stack());
    sendAck(ctx, node, 0);
  }
}

}  // namespace tobrin
