// The server's word on the login and the stream: success, failure, stream
// errors and ib nodes, turned into state changes and events.
#include <cmath>
#include <mutex>

#include "tobrin/client.h"
#include "tobrin/store/clientpayload.h"
#include "tobrin/store/store.h"
#include "tobrin/util/rt/task.hpp"

namespace tobrin {

namespace {

// A failed token refresh ends the connection for good.
const Error& ErrNoCATRefreshCallback() {
  static const Error e = Error::New("no CAT refresh callback set");
  return e;
}

}  // namespace

void Client::handleConnectSuccess(const rt::Ctx& ctx, const binary::Node& node) {
  if (!paired) {
    log().Warnf("Received connect success without pairing, ignoring");
    return;
  }
  log().Infof("Successfully authenticated");
  LastSuccessfulConnect = Clock->wall_now();
  AutoReconnectErrors = 0;
  isLoggedIn = true;
  auto ag = node.AttrGetter();
  types::JID lid = ag.JID("lid");
  types::Time t = ag.UnixTime("t");
  {
    const int64_t localSec = std::chrono::duration_cast<std::chrono::seconds>(
                                 Clock->wall_now().time_since_epoch() + std::chrono::milliseconds(500))
                                 .count();
    const int64_t serverSec = t.set ? t.sec : 0;
    serverTimeOffset = (serverSec - localSec) * 1000000000LL;
  }
  if (!Store->LID.IsEmpty() && !lid.IsEmpty() && Store->LID != lid) {
    log().Warnf("Stored LID doesn't match one in connect success: %s != %s", Store->LID, lid);
    Store->LID = types::JID{};
  }
  if (Store->LID.IsEmpty() && !lid.IsEmpty()) {
    Store->LID = lid;
    if (Error err = Store->Save(*ctx))
      log().Warnf("Failed to save device after updating LID: %v", err);
    else
      log().Infof("Updated LID to %s", Store->LID);
    StoreLIDPNMapping(ctx, Store->GetLID(), Store->GetJID());
  }
  deleteExpiredPrivacyTokens();
  go("login", [ctx](Client& c) {
    bool preKeyStep = true;
    int dbCount = 0, serverCount = 0;
    auto db = c.Store->PreKeys ? c.Store->PreKeys->UploadedPreKeyCount(*ctx)
                               : Result<int>(Error::New("no pre-key store"));
    if (!db) {
      c.log().Errorf("Failed to get number of prekeys in database: %v", db.error());
      preKeyStep = false;
    } else {
      dbCount = *db;
      auto server = c.getServerPreKeyCount(ctx);
      if (!server) {
        c.log().Warnf("Failed to get number of prekeys on server: %v", server.error());
        preKeyStep = false;
      } else {
        serverCount = *server;
      }
    }
    if (preKeyStep) {
      c.log().Debugf("Database has %d prekeys, server says we have %d", dbCount, serverCount);
      if (dbCount < 5 || serverCount < 5) {
        c.uploadPreKeys(ctx, dbCount == 0 && serverCount == 0);
        if (auto after = c.getServerPreKeyCount(ctx)) c.log().Debugf("Prekey count after upload: %d", *after);
      }
    }
    if (Error err = c.SetPassive(ctx, false)) c.log().Warnf("Failed to send post-connect passive IQ: %v", err);
    c.dispatchEvent(events::Connected{});
    c.closeSocketWaitChan();
  });
}

void Client::handleConnectFailure(const rt::Ctx& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  const events::ConnectFailureReason reason{static_cast<int>(ag.Int("reason"))};
  const std::string message = ag.OptionalString("message");
  const bool refresh = reason == events::ConnectFailureCATExpired || reason == events::ConnectFailureCATInvalid;
  const bool serverTrouble =
      reason == events::ConnectFailureInternalServerError || reason == events::ConnectFailureServiceUnavailable;
  std::shared_lock<std::shared_mutex> readLock;
  if (refresh && RefreshCAT) readLock = std::shared_lock(socketLock);
  if (!refresh && !serverTrouble) expectedDisconnect.set();
  if (reason == events::ConnectFailureMainDeviceGone) {
    log().Debugf("Message for 403 connect failure: %s / %s", ag.OptionalString("logout_message_header"),
                 ag.OptionalString("logout_message_subtext"));
  }
  if (reason.IsLoggedOut()) {
    log().Infof("Got %s connect failure, sending LoggedOut event and deleting session", reason.String());
    dispatchInBackground(events::LoggedOut{true, reason});
    if (Error err = Store->Delete(*ctx)) log().Warnf("Failed to delete store after %d failure: %v", reason.value, err);
  } else if (reason == events::ConnectFailureTempBanned) {
    if (log().Enabled(log::Level::Warn)) log().Warnf("Temporary ban connect failure: %s", node.String());
    const int64_t code = ag.Int("code");
    const int64_t expire = ag.Int("expire");
    dispatchInBackground(events::TemporaryBan{events::TempBanReason{static_cast<int>(code)},
                                              std::chrono::seconds(expire)});
  } else if (reason == events::ConnectFailureClientOutdated) {
    log().Errorf("Client outdated (405) connect failure (client version: %s)", store::waVersion.String());
    dispatchInBackground(events::ClientOutdated{});
  } else if (refresh) {
    log().Infof("Got %d/%s connect failure, refreshing CAT before reconnecting...", reason.value, message);
    // Without a callback the same token would be refused on every reconnect:
    // that is a failed refresh.
    Error err = RefreshCAT ? RefreshCAT(withSocketReadLockHeld(ctx)) : ErrNoCATRefreshCallback();
    if (err) {
      log().Errorf("Failed to refresh CAT: %v", err);
      expectedDisconnect.set();
      dispatchInBackground(events::CATRefreshError{err});
    }
  } else if (serverTrouble) {
    log().Warnf("Got %d/%s connect failure, assuming automatic reconnect will handle it", reason.value, message);
  } else {
    if (log().Enabled(log::Level::Warn)) log().Warnf("Unknown connect failure: %s", node.String());
    dispatchInBackground(events::ConnectFailure{reason, message, node});
  }
}

void Client::handleStreamError(const rt::Ctx& ctx, const binary::Node& node) {
  isLoggedIn = false;
  clearResponseWaiters(node);
  std::string code;
  if (const auto* v = node.Attrs.find("code"))
    if (const auto* s = std::get_if<std::string>(v)) code = *s;
  std::string conflictType;
  auto [conflict, hasConflict] = node.GetOptionalChildByTag({"conflict"});
  conflictType = hasConflict ? conflict.AttrGetter().OptionalString("type") : node.AttrGetter().OptionalString("type");

  if (code == "515") {
    if (DisableLoginAutoReconnect) {
      log().Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      dispatchEvent(events::ManualLoginReconnect{});
      return;
    }
    log().Infof("Got 515 code, reconnecting...");
    go("515", [ctx](Client& c) {
      c.Disconnect();
      if (Error err = c.connect(ctx)) c.log().Errorf("Failed to reconnect after 515 code: %v", err);
    });
  } else if (code == "401" && conflictType == "device_removed") {
    expectedDisconnect.set();
    log().Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    dispatchInBackground(events::LoggedOut{false, events::ConnectFailureLoggedOut});
    if (Error err = Store->Delete(*ctx)) log().Warnf("Failed to delete store after device_removed error: %v", err);
  } else if (conflictType == "replaced") {
    expectedDisconnect.set();
    log().Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchInBackground(events::StreamReplaced{});
  } else if (code == "503") {
    log().Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (RefreshCAT && (code == "414" || code == "413")) {
    log().Infof("Got %s stream error, refreshing CAT before reconnecting...", code);
    Error err;
    {
      std::shared_lock lk(socketLock);
      err = RefreshCAT(withSocketReadLockHeld(ctx));
    }
    if (err) {
      log().Errorf("Failed to refresh CAT: %v", err);
      expectedDisconnect.set();
      dispatchInBackground(events::CATRefreshError{err});
    }
  } else {
    if (log().Enabled(log::Level::Error)) log().Errorf("Unknown stream error: %s", node.String());
    dispatchInBackground(events::StreamError{code, node});
  }
}

void Client::handleIB(const rt::Ctx&, const binary::Node& node) {
  for (const binary::Node& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "offline") {
      dispatchEvent(events::OfflineSyncCompleted{static_cast<int>(ag.Int("count"))});
    } else if (child.Tag == "offline_preview") {
      dispatchEvent(events::OfflineSyncPreview{static_cast<int>(ag.Int("count")), static_cast<int>(ag.Int("appdata")),
                                               static_cast<int>(ag.Int("message")),
                                               static_cast<int>(ag.Int("notification")),
                                               static_cast<int>(ag.Int("receipt"))});
    } else if (child.Tag == "downgrade_webclient") {
      dispatchInBackground(events::QRScannedWithoutMultidevice{});
    }
  }
}

Error Client::SetPassive(const rt::Ctx& ctx, bool passive) {
  infoQuery q;
  q.Namespace = "passive";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{binary::Node{passive ? "passive" : "active", {}, {}}};
  return sendIQ(ctx, q).error();
}

}  // namespace tobrin
