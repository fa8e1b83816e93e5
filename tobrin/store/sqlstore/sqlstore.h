// SQLStore: one device's view of the session database. Every statement it
// runs is scoped by the device's own JID text. It forwards saving and
// deleting its device to the container, whose pool it shares; it must not be
// used after the container is closed.
//
// Lock order: a writer opens (or joins) its database transaction before it
// takes `preKeyLock` or any cache lock, and no cache lock is held while
// waiting for the database.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "tobrin/store/sqlstore/device.h"

namespace tobrin::sqlstore {

class Container;

class SQLStore : public store::IdentityStore,
                 public store::SessionStore,
                 public store::PreKeyStore,
                 public store::SenderKeyStore {
 public:
  using Ctx = store::Ctx;
  using Bytes = store::Bytes;

  SQLStore(std::shared_ptr<sqlstore::Container> container, std::string jid);

  Error PutDevice(const Ctx& ctx, Device& device);
  Error DeleteDevice(const Ctx& ctx, Device& device);

  // `phone` in DeleteAll*: the Signal address user; every "<user>:<device>"
  // row of exactly that user goes.
  Error PutIdentity(const Ctx& ctx, const std::string& address, const keys::Key32& key) override;
  Error DeleteAllIdentities(const Ctx& ctx, const std::string& phone) override;
  Error DeleteIdentity(const Ctx& ctx, const std::string& address) override;
  Result<bool> IsTrustedIdentity(const Ctx& ctx, const std::string& address, const keys::Key32& key) override;

  Result<std::optional<Bytes>> GetSession(const Ctx& ctx, const std::string& address) override;
  Result<bool> HasSession(const Ctx& ctx, const std::string& address) override;
  Result<store::SessionMap> GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) override;
  Error PutSession(const Ctx& ctx, const std::string& address, const Bytes& session) override;
  Error PutManySessions(const Ctx& ctx, const std::map<std::string, Bytes>& sessions) override;
  Error DeleteAllSessions(const Ctx& ctx, const std::string& phone) override;
  Error DeleteSession(const Ctx& ctx, const std::string& address) override;
  Error MigratePNToLID(const Ctx& ctx, const types::JID& pn, const types::JID& lid) override;

  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) override;
  Result<keys::PreKey> GenOnePreKey(const Ctx& ctx) override;
  Result<std::optional<keys::PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) override;
  Error RemovePreKey(const Ctx& ctx, uint32_t id) override;
  Error MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t upToID) override;
  Result<int> UploadedPreKeyCount(const Ctx& ctx) override;

  Error PutSenderKey(const Ctx& ctx, const std::string& group, const std::string& user,
                     const Bytes& session) override;
  Result<std::optional<Bytes>> GetSenderKey(const Ctx& ctx, const std::string& group,
                                            const std::string& user) override;

  std::shared_ptr<sqlstore::Container> Container;
  std::string JID;

 private:
  Result<uint32_t> getNextPreKeyID(const Ctx& ctx);
  Result<keys::PreKey> genOnePreKey(const Ctx& ctx, uint32_t id, bool markUploaded);
  // True when `user` was not yet in the set (and is now).
  bool markMigrated(const std::string& user);

  std::mutex preKeyLock;
  std::shared_mutex migratedPNSessionsLock;
  std::set<std::string> migratedPNSessionsCache;
};

}  // namespace tobrin::sqlstore
