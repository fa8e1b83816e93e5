// History sync: the queue of notifications from the account's phone, the
// one loop task that downloads, inflates and decodes each blob, and what the
// library keeps of a blob before the application sees it.
#include <execinfo.h>
#include <zlib.h>

#include <cstring>
#include <exception>
#include <string_view>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/store.h"
#include "tobrin/types/jid.h"
#include "tobrin/util/rt/select.hpp"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace tobrin {

namespace {

using binary::Bytes;
using types::JID;
using WAWebProtobufsHistorySync::HistorySync;

constexpr int kHistorySyncPushName = 4;
constexpr rt::Duration kHistorySyncIdle = std::chrono::seconds(60);

std::string stack_text() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names && i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

// A zlib stream, inflated to at most `cap` bytes.
Result<std::string> inflate_blob(std::string_view in, std::size_t cap) {
  // The two header bytes are checked before any inflating, as a reader
  // that opens the stream would.
  if (in.size() < 2) return Errorfv("failed to prepare to decompress: %w", Error::New("unexpected EOF"));
  const auto cmf = static_cast<unsigned char>(in[0]), flg = static_cast<unsigned char>(in[1]);
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0)
    return Errorfv("failed to prepare to decompress: %w", Error::New("zlib: invalid header"));
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK)
    return Errorfv("failed to prepare to decompress: %w", Error::New("zlib: cannot initialise"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      Error why = rc == Z_BUF_ERROR ? Error::New("unexpected EOF")
                                    : Error::New(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data"));
      inflateEnd(&zs);
      return Errorfv("failed to decompress: %w", why);
    }
    const std::size_t got = sizeof(buf) - zs.avail_out;
    if (out.size() + got > cap) {
      inflateEnd(&zs);
      return Errorfv("failed to decompress: %w", Errorfv("history sync blob exceeds %d bytes", cap));
    }
    out.append(buf, got);
    if (rc == Z_OK && zs.avail_in == 0 && got == 0) {
      inflateEnd(&zs);
      return Errorfv("failed to decompress: %w", Error::New("unexpected EOF"));
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

void Client::startHistorySyncLoop() {
  go("histsync", [](Client& c) { c.handleHistorySyncNotificationLoop(); });
}

void Client::handleHistorySyncNotificationLoop() {
  try {
    for (;;) {
      std::optional<historySyncNotification> notif;
      {
        rt::Timer timer(Clock, kHistorySyncIdle);
        auto got = historySyncNotifications.on_recv(notif);
        auto idle = rt::on_timer(timer);
        if (rt::select(got, idle) != 0 || !notif) break;
      }
      auto blob = DownloadHistorySync(BackgroundEventCtx, *notif, false);
      if (!blob) {
        log().Errorf("Failed to download history sync: %v", blob.error());
        continue;
      }
      events::HistorySync evt;
      evt.Data = *blob;
      evt.Notification = *notif;
      dispatchEvent(evt);
      const auto& n = **notif;
      if (Error err = DeleteMedia(BackgroundEventCtx, MediaHistory, n.directpath(),
                                  Bytes(n.fileencsha256().begin(), n.fileencsha256().end()), n.enchandle()))
        log().Warnf("Failed to delete history sync media from server: %v", err);
    }
    historySyncHandlerStarted.store(false);
  } catch (const std::exception& e) {
    historySyncHandlerStarted.store(false);
    log().Errorf("History sync handler panicked: %v\n%s", e.what(), stack_text());
  } catch (...) {
    historySyncHandlerStarted.store(false);
    log().Errorf("History sync handler panicked: %v\n%s", "unknown exception", stack_text());
  }
  bool expected = false;
  if (historySyncNotifications.size() > 0 && historySyncHandlerStarted.compare_exchange_strong(expected, true)) {
    log().Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    startHistorySyncLoop();
  }
}

Result<std::shared_ptr<HistorySync>> Client::DownloadHistorySync(const rt::Ctx& ctx,
                                                                 const historySyncNotification& notif,
                                                                 bool synchronousStorage) {
  Result<std::string> raw = Error::New("no blob");
  if (notif->has_initialhistbootstrapinlinepayload()) {
    raw = inflate_blob(notif->initialhistbootstrapinlinepayload(), MaxHistorySyncSize);
  } else {
    auto data = Download(ctx, AsDownloadable(*notif));
    if (!data) return Errorfv("failed to download: %w", data.error());
    raw = inflate_blob(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), MaxHistorySyncSize);
  }
  if (!raw) return raw.error();
  auto blob = std::make_shared<HistorySync>();
  try {
    proto::decode(*raw, *blob);
  } catch (const proto::ProtoError& e) {
    return Errorfv("failed to unmarshal: %w", Error::New(e.what()));
  }
  raw->clear();
  raw->shrink_to_fit();
  log().Debugf("Received history sync (type %s, chunk %d, progress %d)",
               proto::enum_name("WAWebProtobufsHistorySync.HistorySync.HistorySyncType", blob->synctype()),
               blob->chunkorder(), blob->progress());
  if (synchronousStorage) {
    storeHistorySync(ctx, *blob);
  } else {
    rt::Ctx bg = rt::Context::without_cancel(ctx);
    std::shared_ptr<const HistorySync> keep = blob;
    go("histstore", [bg, keep](Client& c) { c.storeHistorySync(bg, *keep); });
  }
  return blob;
}

void Client::storeHistorySync(const rt::Ctx& ctx, const HistorySync& blob) {
  const std::string& salt = blob.nctsalt();
  if (Error err = storeNCTSalt(ctx, Bytes(salt.begin(), salt.end())))
    log().Warnf("Failed to store NCT salt from history sync: %v", err);
  if (blob.phonenumbertolidmappings_size() > 0) {
    std::vector<const WAWebProtobufsHistorySync::PhoneNumberToLIDMapping*> list;
    for (const auto& m : blob.phonenumbertolidmappings()) list.push_back(&m);
    storeHistoricalPNLIDMappings(ctx, list);
  }
  if (blob.synctype() == kHistorySyncPushName) {
    handleHistoricalPushNames(ctx, {blob.pushnames().begin(), blob.pushnames().end()});
  } else if (blob.conversations_size() > 0) {
    std::vector<const WAWebProtobufsHistorySync::Conversation*> convs;
    for (const auto& c : blob.conversations()) convs.push_back(&c);
    storeHistoricalMessageSecrets(ctx, convs);
  }
  if (blob.has_globalsettings()) storeGlobalSettings(ctx, blob.globalsettings());
  if (blob.has_companionmetanonce()) storeCompanionMetaNonce(ctx, blob.companionmetanonce());
}

void Client::storeHistoricalPNLIDMappings(
    const rt::Ctx& ctx, const std::vector<const WAWebProtobufsHistorySync::PhoneNumberToLIDMapping*>& list) {
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(list.size());
  for (const auto* m : list) {
    const std::vector<rt::Field> fields{{"pn_jid", m->pnjid()}, {"lid_jid", m->lidjid()}};
    auto pn = types::ParseJID(m->pnjid());
    if (!pn) {
      auto f = fields;
      f.push_back({"error", pn.error().message()});
      ctx->log().error("Failed to parse phone number from history sync", f);
      continue;
    }
    JID phone = *pn;
    if (phone.Server == types::LegacyPhoneServer()) phone.Server = types::PhoneServer();
    auto lid = types::ParseJID(m->lidjid());
    if (!lid) {
      auto f = fields;
      f.push_back({"error", lid.error().message()});
      ctx->log().error("Failed to parse LID from history sync", f);
      continue;
    }
    pairs.push_back(store::LIDMapping{*lid, phone});
  }
  const std::string count = std::to_string(pairs.size());
  if (Error err = Store->LIDs->PutManyLIDMappings(*ctx, pairs))
    ctx->log().error("Failed to store phone number to LID mappings from history sync",
                     {{"pair_count", count}, {"error", err.message()}});
  else
    ctx->log().debug("Stored PN-LID mappings from history sync", {{"pair_count", count}});
}

void Client::storeHistoricalMessageSecrets(const rt::Ctx& ctx,
                                           const std::vector<const WAWebProtobufsHistorySync::Conversation*>& convs) {
  const JID own = Store->GetJID().ToNonAD();
  if (own.IsEmpty()) return;
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  for (const auto* conv : convs) {
    auto parsed = types::ParseJID(conv->id());
    const JID chat = parsed ? *parsed : JID{};
    if (chat.IsEmpty()) continue;
    JID contact;
    if (chat.Server == types::LinkedIdServer()) {
      contact = chat;
    } else if (chat.Server == types::PhoneServer()) {
      contact = chat;
      if (Store->LIDs) {
        auto lid = Store->LIDs->GetLIDForPN(*ctx, chat);
        if (lid && !lid->IsEmpty()) contact = *lid;
      }
    }
    if (!contact.IsEmpty() && conv->has_tctoken()) {
      const std::string& tok = conv->tctoken();
      tokens.push_back(store::PrivacyToken{contact, Bytes(tok.begin(), tok.end()),
                                           types::Time::Unix(static_cast<int64_t>(conv->tctokentimestamp())),
                                           types::Time::Unix(static_cast<int64_t>(conv->tctokensendertimestamp()))});
    }
    const bool direct = chat.Server == types::PhoneServer() || chat.Server == types::LinkedIdServer();
    for (const auto& hm : conv->messages()) {
      const auto& web = hm.message();
      if (!web.has_messagesecret()) continue;
      JID sender;
      if (web.key().fromme()) {
        sender = own;
      } else if (direct) {
        sender = chat;
      } else {
        auto p = types::ParseJID(web.key().participant());
        if (p && !p->IsEmpty()) {
          sender = *p;
        } else {
          auto q = types::ParseJID(web.participant());
          if (q) sender = *q;
        }
      }
      if (sender.IsEmpty() || web.key().id().empty()) continue;
      const std::string& secret = web.messagesecret();
      secrets.push_back(store::MessageSecretInsert{chat, sender, web.key().id(), Bytes(secret.begin(), secret.end())});
    }
  }
  if (!secrets.empty()) {
    log().Debugf("Storing %d message secret keys in history sync", secrets.size());
    if (Error err = Store->MsgSecrets->PutMessageSecrets(*ctx, secrets))
      log().Errorf("Failed to store message secret keys in history sync: %v", err);
    else
      log().Infof("Stored %d message secret keys from history sync", secrets.size());
  }
  if (!tokens.empty()) {
    log().Debugf("Storing %d privacy tokens in history sync", tokens.size());
    if (Error err = Store->PrivacyTokens->PutPrivacyTokens(*ctx, tokens))
      log().Errorf("Failed to store privacy tokens in history sync: %v", err);
    else
      log().Infof("Stored %d privacy tokens from history sync", tokens.size());
  }
}

void Client::storeGlobalSettings(const rt::Ctx& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings) {
  if (Store->LIDMigrationTimestamp != 0 || settings.chatdblidmigrationtimestamp() <= 0) return;
  Store->LIDMigrationTimestamp = settings.chatdblidmigrationtimestamp();
  const std::string ts = std::to_string(Store->LIDMigrationTimestamp);
  if (Error err = Store->Save(*ctx))
    ctx->log().error("Failed to save chat DB LID migration timestamp",
                     {{"lid_migration_timestamp", ts}, {"error", err.message()}});
  else
    ctx->log().debug("Saved chat DB LID migration timestamp", {{"lid_migration_timestamp", ts}});
}

void Client::storeCompanionMetaNonce(const rt::Ctx& ctx, const std::string& nonce) {
  if (nonce.empty() || nonce == Store->CompanionMetaNonce) return;
  Store->CompanionMetaNonce = nonce;
  if (Error err = Store->Save(*ctx))
    ctx->log().error("Failed to save companion meta nonce", {{"error", err.message()}});
  else
    ctx->log().debug("Saved companion meta nonce");
}

}  // namespace tobrin
