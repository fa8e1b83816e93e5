// CachedLIDMap: the pairs of phone-number and hidden-user (LID) identities in
// `tobrin_lid_map`, with a cache in each direction. One per container,
// shared by every device of the file (the table has no device column). Only
// user parts are stored; device numbers are never part of a pair.
//
// Lock order: a write opens (or joins) its database transaction, runs its
// statements, and only then takes `lidCacheLock` to update the caches; a miss
// runs its SELECT without the lock and fills the cache only when no write
// touched the key meanwhile. The lock is never held while waiting for the
// database, so hits never stall behind a writer. Every cache entry a write
// touched is dropped again when its transaction (its own or the caller's)
// rolls back. Safe from several threads; must not be used after the
// container's pool is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tobrin/store/store.h"
#include "tobrin/util/sqldb/sqldb.h"

namespace tobrin::sqlstore {

class CachedLIDMap final : public store::LIDStore {
 public:
  using Ctx = store::Ctx;
  using JID = types::JID;

  explicit CachedLIDMap(std::shared_ptr<sqldb::Pool> db);

  Result<JID> GetLIDForPN(const Ctx& ctx, const JID& pn) override;
  Result<JID> GetPNForLID(const Ctx& ctx, const JID& lid) override;
  Result<types::JIDMap> GetManyLIDsForPNs(const Ctx& ctx, const std::vector<JID>& pns) override;
  Error PutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn) override;
  Error PutManyLIDMappings(const Ctx& ctx, const std::vector<store::LIDMapping>& mappings) override;

  // Both caches as they are now (user part to user part; an empty value is a
  // remembered miss), for checks against the table.
  struct CacheView {
    std::map<std::string, std::string> pnToLID;
    std::map<std::string, std::string> lidToPN;
  };
  CacheView Snapshot() const;

 private:
  // Writes or misses in progress on one key. A miss that began at generation
  // g fills the key only when nothing pinned it and no write ended on it
  // after g.
  struct Touch {
    uint64_t gen = 0;
    int pins = 0;
  };
  using TouchMap = std::unordered_map<std::string, Touch>;
  struct Direction {
    std::string_view query;
    std::unordered_map<std::string, std::string>* cache;
    std::unordered_map<std::string, std::string>* reverse;
    TouchMap* touch;
    TouchMap* reverseTouch;
    const std::string& server;
  };
  struct Pair {
    std::string lid, pn;
  };

  Result<JID> getLIDMapping(const Ctx& ctx, const JID& source, const Direction& dir);
  // The pair's two statements; the caller's transaction holds them.
  Error unlockedPutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn);
  // Runs the statements of `pairs` in one transaction (or the caller's),
  // then updates the caches under the lock and pins the touched keys until
  // the transaction ends.
  Error putPairs(const Ctx& ctx, const std::vector<store::LIDMapping>& pairs);
  // Applies one written pair to both caches (lock held), collecting every key
  // it touched.
  void applyPair(const Pair& p, std::vector<std::string>& pns, std::vector<std::string>& lids);
  // Rows of a many-lookup into both caches (lock held); the caller hands
  // each pair on to the JIDs it asked for.
  void scanManyLids(const std::vector<Pair>& rows, uint64_t since);
  bool fillable(const TouchMap& touch, const std::string& key, uint64_t since) const;
  void endWrite(const std::vector<std::string>& pns, const std::vector<std::string>& lids, bool committed);
  uint64_t beginMiss();
  void endMiss();

  std::shared_ptr<sqldb::Pool> db;
  std::unordered_map<std::string, std::string> pnToLIDCache;
  std::unordered_map<std::string, std::string> lidToPNCache;
  mutable std::shared_mutex lidCacheLock;
  // Under lidCacheLock.
  TouchMap pnTouch, lidTouch;
  uint64_t generation = 0;
  // Changed under the shared lock by misses that begin, read under the
  // exclusive one.
  std::atomic<int> missesInFlight{0};
};

}  // namespace tobrin::sqlstore
