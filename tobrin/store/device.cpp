#include "tobrin/store/store.h"

namespace tobrin::store {

const Error& ErrDeviceDeleted() {
  static const Error err = Error::New("invalid use of deleted device");
  return err;
}

std::vector<types::SqlValue> ContactEntry::GetMassInsertValues() const {
  return {JID.String(), FirstName, FullName};
}

std::vector<types::SqlValue> RedactedPhoneEntry::GetMassInsertValues() const {
  return {JID.String(), RedactedPhone};
}

std::string SignalAddressString(const types::SignalProtocolAddress& address) {
  return address.Name + ":" + std::to_string(address.DeviceID);
}

const Error& ErrNoDeviceContainer() {
  static const Error err = Error::New("device has no container to be saved in");
  return err;
}

Error Device::Save(const Ctx& ctx) {
  if (Deleted) return ErrDeviceDeleted();
  // A device of the in-memory stores has nowhere to go.
  if (!Container) return ErrNoDeviceContainer();
  return Container->PutDevice(ctx, *this);
}

Error Device::Delete(const Ctx& ctx) {
  if (Deleted) return {};
  if (!Container) return ErrNoDeviceContainer();
  if (Error err = Container->DeleteDevice(ctx, *this)) return err;
  ID.reset();
  LID = JID{};
  Deleted = true;
  SetAllStores(std::make_shared<NoopStore>(ErrDeviceDeleted()));
  return {};
}

JID Device::GetJID() const { return ID ? *ID : JID{}; }

JID Device::GetLID() const { return LID; }

Result<JID> Device::GetAltJID(const Ctx& ctx, const JID& jid) {
  if (jid.Server == types::PhoneServer()) return LIDs->GetLIDForPN(ctx, jid);
  if (jid.Server == types::LinkedIdServer()) return LIDs->GetPNForLID(ctx, jid);
  return JID{};
}

void Device::SetAllStores(const std::shared_ptr<AllSessionSpecificStores>& stores) {
  Identities = stores;
  Sessions = stores;
  PreKeys = stores;
  SenderKeys = stores;
  AppStateKeys = stores;
  AppState = stores;
  Contacts = stores;
  ChatSettings = stores;
  MsgSecrets = stores;
  PrivacyTokens = stores;
  NCTSalt = stores;
  EventBuffer = stores;
}

}  // namespace tobrin::store
