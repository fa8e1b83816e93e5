// The linked device as the session database keeps it, and the container
// interface a device saves and deletes itself through.
//
// The record holds exactly what the container reads, writes and wires: its
// keys and identity, the signed account identity, the changeable profile
// fields, and the per-device stores. A device is owned through shared_ptr
// and used by one task at a time; the stores it points to are shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tobrin/types/jid.h"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/keys/keys.h"
#include "tobrin/util/log/log.h"
#include "tobrin/util/rt/context.hpp"

namespace WAAdv {
class ADVSignedDeviceIdentity;
}

namespace tobrin::sqlstore {

class SQLStore;
struct Device;

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual Error PutDevice(const rt::Context& ctx, Device& device) = 0;
  virtual Error DeleteDevice(const rt::Context& ctx, Device& device) = 0;
};

struct Device {
  log::LoggerPtr Log;

  keys::KeyPair NoiseKey;
  keys::KeyPair IdentityKey;
  keys::PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  std::vector<uint8_t> AdvSecretKey;

  std::optional<types::JID> ID;  // absent until paired
  types::JID LID;
  std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  int64_t LIDMigrationTimestamp = 0;
  std::string CompanionMetaNonce;
  std::array<uint8_t, 16> FacebookUUID{};

  bool Initialized = false;
  bool Deleted = false;

  // One SQLStore serves as every per-device store.
  std::shared_ptr<SQLStore> Identities;
  std::shared_ptr<SQLStore> Sessions;
  std::shared_ptr<SQLStore> PreKeys;
  std::shared_ptr<SQLStore> SenderKeys;
  std::shared_ptr<SQLStore> AppStateKeys;
  std::shared_ptr<SQLStore> AppState;
  std::shared_ptr<SQLStore> Contacts;
  std::shared_ptr<SQLStore> ChatSettings;
  std::shared_ptr<SQLStore> MsgSecrets;
  std::shared_ptr<SQLStore> PrivacyTokens;
  std::shared_ptr<SQLStore> NCTSalt;
  std::shared_ptr<SQLStore> EventBuffer;
  std::shared_ptr<DeviceContainer> Container;
};

}  // namespace tobrin::sqlstore
