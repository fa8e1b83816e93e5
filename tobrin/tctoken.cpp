// Privacy tokens: seven-day buckets, the storage key of a contact, the
// in-memory sender timestamps, the token a direct message carries, the daily
// pruning of expired tokens and issuing our own token.
#include <chrono>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"

namespace tobrin {

namespace {

int64_t tctoken_bucket(int64_t unixSeconds) { return unixSeconds / tcTokenBucketSeconds; }

}  // namespace

types::Time tcTokenNow(const rt::Clock& clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return types::Time::Unix(secs);
}

types::Time currentTCTokenCutoffTimestamp(const rt::Clock& clock) {
  int64_t now = tcTokenNow(clock).UnixSeconds();
  return types::Time::Unix(tctoken_bucket(now) * tcTokenBucketSeconds - tcTokenCutoffSeconds);
}

bool isTCTokenExpired(const rt::Clock& clock, const types::Time& ts) {
  if (ts.IsZero()) return true;
  return ts < currentTCTokenCutoffTimestamp(clock);
}

bool shouldSendNewTCToken(const rt::Clock& clock, const types::Time& senderTS) {
  if (senderTS.IsZero()) return true;
  return tctoken_bucket(senderTS.UnixSeconds()) < tctoken_bucket(tcTokenNow(clock).UnixSeconds());
}

bool shouldSendTCTokenInChatAction(const types::JID& jid) {
  types::JID j = jid.ToNonAD();
  if (j.Server != types::PhoneServer() && j.Server != types::LinkedIdServer()) return false;
  if (j.User == types::PSAJID().User) return false;
  return !j.IsBot();
}

bool shouldSendCsToken(const types::JID& jid) { return shouldSendTCTokenInChatAction(jid); }

types::JID Client::resolveTCTokenStorageLID(const rt::Ctx& ctx, const types::JID& jid) {
  types::JID s = jid.ToNonAD();
  if (s.Server != types::PhoneServer()) return s;
  auto lid = Store->LIDs->GetLIDForPN(*ctx, s);
  if (!lid) {
    log().Debugf("Failed to resolve LID for tctoken JID %s: %v", s, lid.error());
    return s;
  }
  if (!lid->IsEmpty()) return *lid;
  return s;
}

types::Time Client::getTCTokenSenderTS(const types::JID& key) {
  std::lock_guard lk(tcTokenSenderTSLock);
  auto it = tcTokenSenderTS.find(key.ToNonAD());
  return it == tcTokenSenderTS.end() ? types::Time{} : it->second;
}

bool Client::validateAndSetTCTokenSenderTS(const types::JID& key, const types::Time& stored) {
  std::lock_guard lk(tcTokenSenderTSLock);
  types::JID k = key.ToNonAD();
  if (tcTokenSenderTS.contains(k)) return true;
  if (stored.IsZero() || stored < currentTCTokenCutoffTimestamp(*Clock)) return false;
  tcTokenSenderTS[k] = stored;
  unlockedCleanupTCTokenSenderTSMap();
  return true;
}

void Client::setTCTokenSenderTS(const types::JID& key, const types::Time& ts) {
  std::lock_guard lk(tcTokenSenderTSLock);
  tcTokenSenderTS[key.ToNonAD()] = ts;
  unlockedCleanupTCTokenSenderTSMap();
}

void Client::unlockedCleanupTCTokenSenderTSMap() {
  types::Time now = tcTokenNow(*Clock);
  if (!lastTCTokenSenderTSCleanup.IsZero() &&
      now.UnixSeconds() - lastTCTokenSenderTSCleanup.UnixSeconds() < tcTokenBucketSeconds)
    return;
  lastTCTokenSenderTSCleanup = now;
  types::Time cutoff = currentTCTokenCutoffTimestamp(*Clock);
  std::erase_if(tcTokenSenderTS, [&](const auto& kv) { return kv.second < cutoff; });
}

Result<binary::Bytes> Client::ensureTCToken(const rt::Ctx& ctx, const types::JID& jid) {
  if (!Store || !Store->ID) return ErrNotLoggedIn();
  deleteExpiredPrivacyTokens();
  types::JID key = resolveTCTokenStorageLID(ctx, jid);
  auto rec = Store->PrivacyTokens->GetPrivacyToken(*ctx, key);
  if (!rec) return Errorfv("failed to get privacy token: %w", rec.error());
  if (!*rec) return binary::Bytes{};
  validateAndSetTCTokenSenderTS(key, (*rec)->SenderTimestamp);
  if (!(*rec)->Token.empty() && !isTCTokenExpired(*Clock, (*rec)->Timestamp)) return (*rec)->Token;
  return binary::Bytes{};
}

void Client::deleteExpiredPrivacyTokens() {
  if (tcTokenDBPruneLock.exchange(true)) return;
  types::Time now = tcTokenNow(*Clock);
  if (!lastTCTokenDBPrune.IsZero() &&
      now.UnixSeconds() - lastTCTokenDBPrune.UnixSeconds() < tcTokenPruneIntervalSeconds) {
    tcTokenDBPruneLock.store(false);
    return;
  }
  lastTCTokenDBPrune = now;
  go("tcprun", [](Client& c) {
    // The flag is released on every way out, an abort of the store call included.
    struct Release {
      Client& c;
      ~Release() { c.tcTokenDBPruneLock.store(false); }
    } release{c};
    types::Time cutoff = currentTCTokenCutoffTimestamp(*c.Clock);
    auto n = c.Store->PrivacyTokens->DeleteExpiredPrivacyTokens(*c.BackgroundEventCtx, cutoff);
    if (!n)
      c.log().Warnf("Failed to remove expired tctokens from DB: %v", n.error());
    else if (*n > 0)
      c.log().Debugf("Removed %d expired tctokens from DB", *n);
  });
}

Result<binary::Node> Client::issuePrivacyToken(const rt::Ctx& ctx, const types::JID& jid, const types::Time& ts) {
  infoQuery q;
  q.Namespace = "privacy";
  q.Type = "set";
  q.To = types::ServerJID();
  binary::Node token{"token",
                     {{"jid", jid.ToNonAD()}, {"t", std::to_string(ts.UnixSeconds())}, {"type", "trusted_contact"}},
                     {}};
  q.Content = binary::NodeList{binary::Node{"tokens", {}, binary::NodeList{std::move(token)}}};
  return sendIQ(ctx, q);
}

void Client::issuePrivacyTokenAndSave(const types::JID& jid, const types::Time& senderTS) {
  go("tcissu", [jid, senderTS](Client& c) {
    const rt::Ctx& ctx = c.BackgroundEventCtx;
    types::JID j = jid.ToNonAD();
    auto issued = c.issuePrivacyToken(ctx, j, senderTS);
    if (!issued) {
      c.log().Errorf("Failed to issue privacy token for %s: %v", jid, issued.error());
      return;
    }
    c.setTCTokenSenderTS(j, senderTS);
    auto rec = c.Store->PrivacyTokens->GetPrivacyToken(*ctx, j);
    if (!rec) {
      c.log().Errorf("Failed to load tctoken while persisting sender timestamp for %s: %v", j, rec.error());
      return;
    }
    if (!*rec || (*rec)->Token.empty()) return;
    store::PrivacyToken updated = **rec;
    updated.User = j;
    updated.SenderTimestamp = senderTS;
    if (Error err = c.Store->PrivacyTokens->PutPrivacyTokens(*ctx, {updated}))
      c.log().Errorf("Failed to persist privacy token sender timestamp for %s: %v", j, err);
  });
}

}  // namespace tobrin
