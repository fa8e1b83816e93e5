#include "tobrin/store/sqlstore/lidmap.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace tobrin::sqlstore {

namespace {

constexpr std::string_view kLIDForPN = "SELECT lid FROM tobrin_lid_map WHERE pn=$1";
constexpr std::string_view kPNForLID = "SELECT pn FROM tobrin_lid_map WHERE lid=$1";
constexpr std::string_view kDeleteOtherLID = "DELETE FROM tobrin_lid_map WHERE (lid<>$1 AND pn=$2)";
constexpr std::string_view kUpsertPair =
    "INSERT INTO tobrin_lid_map (lid, pn) VALUES ($1, $2) "
    "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE tobrin_lid_map.pn<>excluded.pn";

bool lidmap_valid_pair(const types::JID& lid, const types::JID& pn) {
  return lid.Server == types::LinkedIdServer() && pn.Server == types::PhoneServer();
}

Error lidmap_invalid_put(const types::JID& lid, const types::JID& pn) {
  return Errorfv("invalid PutLIDMapping call %s/%s", lid, pn);
}

// The cache answer for `source`: its device number on the target server.
types::JID lidmap_mapped(const types::JID& source, const std::string& user, const std::string& server) {
  types::JID out;
  out.User = user;
  out.Device = source.Device;
  out.Server = server;
  return out;
}

}  // namespace

CachedLIDMap::CachedLIDMap(std::shared_ptr<sqldb::Pool> db) : db(std::move(db)) {}

bool CachedLIDMap::fillable(const TouchMap& touch, const std::string& key, uint64_t since) const {
  auto it = touch.find(key);
  return it == touch.end() || (it->second.pins == 0 && it->second.gen <= since);
}

uint64_t CachedLIDMap::beginMiss() {
  // Shared lock held by the caller; several misses may count at once.
  missesInFlight.fetch_add(1);
  return generation;
}

void CachedLIDMap::endMiss() {
  // Exclusive lock held by the caller. With no miss left to compare against,
  // stamps of finished writes mean nothing any more.
  if (missesInFlight.fetch_sub(1) != 1) return;
  for (TouchMap* t : {&pnTouch, &lidTouch})
    std::erase_if(*t, [](const auto& kv) { return kv.second.pins == 0; });
}

Result<types::JID> CachedLIDMap::getLIDMapping(const Ctx& ctx, const JID& source, const Direction& dir) {
  const std::string& key = source.User;
  uint64_t since = 0;
  {
    std::shared_lock lock(lidCacheLock);
    auto it = dir.cache->find(key);
    if (it != dir.cache->end()) {
      if (it->second.empty()) return JID{};
      return lidmap_mapped(source, it->second, dir.server);
    }
    since = beginMiss();
  }
  std::string found;
  // A read inside a transaction sees its uncommitted writes, which may roll
  // back: it answers, but never fills the cache.
  const bool readInTx = db->InTransaction(ctx);
  Error err = db->QueryRow(ctx, dir.query, {key}).scan(found);
  {
    std::unique_lock lock(lidCacheLock);
    const bool failed = err && !Is(err, sqldb::ErrNoRows());
    if (err) found.clear();
    // A write that touched either side meanwhile knows better than this
    // read. The stamps are compared before this miss ends: its end may drop
    // them.
    if (!failed && !readInTx && fillable(*dir.touch, key, since) &&
        (found.empty() || fillable(*dir.reverseTouch, found, since))) {
      (*dir.cache)[key] = found;
      if (!found.empty()) (*dir.reverse)[found] = key;
    }
    endMiss();
    if (failed) return err;
  }
  if (found.empty()) return JID{};
  return lidmap_mapped(source, found, dir.server);
}

Result<types::JID> CachedLIDMap::GetLIDForPN(const Ctx& ctx, const JID& pn) {
  if (pn.Server != types::PhoneServer()) return Errorfv("invalid GetLIDForPN call with non-PN JID %s", pn);
  return getLIDMapping(ctx, pn,
                       Direction{kLIDForPN, &pnToLIDCache, &lidToPNCache, &pnTouch, &lidTouch,
                                 types::LinkedIdServer()});
}

Result<types::JID> CachedLIDMap::GetPNForLID(const Ctx& ctx, const JID& lid) {
  if (lid.Server != types::LinkedIdServer()) return Errorfv("invalid GetPNForLID call with non-LID JID %s", lid);
  return getLIDMapping(ctx, lid,
                       Direction{kPNForLID, &lidToPNCache, &pnToLIDCache, &lidTouch, &pnTouch,
                                 types::PhoneServer()});
}

Result<types::JIDMap> CachedLIDMap::GetManyLIDsForPNs(const Ctx& ctx, const std::vector<JID>& pns) {
  types::JIDMap out;
  if (pns.empty()) return out;
  out.reserve(pns.size());
  // Places in `pns` of the numbers the cache could not answer, in list order
  // and with repeats.
  std::vector<size_t> missing;
  uint64_t since = 0;
  {
    std::shared_lock lock(lidCacheLock);
    for (size_t i = 0; i < pns.size(); ++i) {
      const JID& pn = pns[i];
      if (pn.Server != types::PhoneServer()) continue;
      auto it = pnToLIDCache.find(pn.User);
      if (it != pnToLIDCache.end() && !it->second.empty()) {
        out[pn] = lidmap_mapped(pn, it->second, types::LinkedIdServer());
        continue;
      }
      missing.push_back(i);
    }
    if (missing.empty()) return out;
    since = beginMiss();
  }
  // Bare `?` placeholders bind in list order; numbered ones cost SQLite a
  // look-up per placeholder that grows with the list.
  std::string sql = "SELECT lid, pn FROM tobrin_lid_map WHERE pn IN (";
  sql.reserve(sql.size() + 2 * missing.size() + 1);
  std::vector<sqldb::Arg> args;
  args.reserve(missing.size());
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) sql += ',';
    sql += '?';
    args.emplace_back(pns[missing[i]].User);
  }
  sql += ')';
  std::vector<Pair> rows;
  rows.reserve(missing.size());
  Error err;
  if (auto r = db->Query(ctx, sql, std::move(args)); !r) {
    err = r.error();
  } else {
    while (r->next()) {
      Pair p;
      if ((err = r->scan(p.lid, p.pn))) break;
      rows.push_back(std::move(p));
    }
    if (!err) err = r->err();
  }
  {
    std::unique_lock lock(lidCacheLock);
    if (!db->InTransaction(ctx)) scanManyLids(rows, since);   // as for single reads
    endMiss();   // after the comparison: it may drop the stamps it needs
  }
  // Every given JID of a number that has a row, under its LID.
  std::unordered_map<std::string_view, const std::string*> lidOf;
  lidOf.reserve(rows.size());
  for (const Pair& p : rows) lidOf.emplace(p.pn, &p.lid);
  for (size_t i : missing) {
    auto it = lidOf.find(pns[i].User);
    if (it == lidOf.end()) continue;
    JID mapped = pns[i];
    mapped.User = *it->second;
    mapped.Server = types::LinkedIdServer();
    out[pns[i]] = std::move(mapped);
  }
  if (err) return Result<types::JIDMap>(std::move(out), err);
  return out;
}

void CachedLIDMap::scanManyLids(const std::vector<Pair>& rows, uint64_t since) {
  pnToLIDCache.reserve(pnToLIDCache.size() + rows.size());
  lidToPNCache.reserve(lidToPNCache.size() + rows.size());
  for (const Pair& p : rows) {
    if (fillable(pnTouch, p.pn, since) && fillable(lidTouch, p.lid, since)) {
      pnToLIDCache[p.pn] = p.lid;
      lidToPNCache[p.lid] = p.pn;
    }
  }
}

Error CachedLIDMap::unlockedPutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn) {
  if (!lidmap_valid_pair(lid, pn)) return lidmap_invalid_put(lid, pn);
  if (auto r = db->Exec(ctx, kDeleteOtherLID, {lid.User, pn.User}); !r) return r.error();
  if (auto r = db->Exec(ctx, kUpsertPair, {lid.User, pn.User}); !r) return r.error();
  return {};
}

void CachedLIDMap::applyPair(const Pair& p, std::vector<std::string>& pns, std::vector<std::string>& lids) {
  std::string oldLID, oldPN;
  if (auto it = pnToLIDCache.find(p.pn); it != pnToLIDCache.end()) oldLID = it->second;
  if (auto it = lidToPNCache.find(p.lid); it != lidToPNCache.end()) oldPN = it->second;
  pnToLIDCache[p.pn] = p.lid;
  lidToPNCache[p.lid] = p.pn;
  pns.push_back(p.pn);
  lids.push_back(p.lid);
  if (!oldPN.empty() && oldPN != p.pn) {
    if (auto it = pnToLIDCache.find(oldPN); it != pnToLIDCache.end() && it->second == p.lid) pnToLIDCache.erase(it);
    pns.push_back(oldPN);
  }
  if (!oldLID.empty() && oldLID != p.lid) {
    if (auto it = lidToPNCache.find(oldLID); it != lidToPNCache.end() && it->second == p.pn) lidToPNCache.erase(it);
    lids.push_back(oldLID);
  }
}

void CachedLIDMap::endWrite(const std::vector<std::string>& pns, const std::vector<std::string>& lids,
                            bool committed) {
  std::unique_lock lock(lidCacheLock);
  const uint64_t gen = ++generation;
  const bool noMisses = missesInFlight.load() == 0;
  // A rolled-back pair leaves with its other half: a write that ran between
  // the rollback and now may have paired that half anew, and one side alone
  // would outlive the next change of it.
  auto forget = [](std::unordered_map<std::string, std::string>& cache,
                   std::unordered_map<std::string, std::string>& reverse, const std::string& k) {
    auto it = cache.find(k);
    if (it == cache.end()) return;
    if (!it->second.empty())
      if (auto r = reverse.find(it->second); r != reverse.end() && r->second == k) reverse.erase(r);
    cache.erase(it);
  };
  if (!committed) {
    for (const std::string& k : pns) forget(pnToLIDCache, lidToPNCache, k);
    for (const std::string& k : lids) forget(lidToPNCache, pnToLIDCache, k);
  }
  auto finish = [&](TouchMap& touch, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      auto it = touch.find(k);
      if (it == touch.end()) continue;
      --it->second.pins;
      it->second.gen = gen;
      if (it->second.pins == 0 && noMisses) touch.erase(it);
    }
  };
  finish(pnTouch, pns);
  finish(lidTouch, lids);
}

Error CachedLIDMap::putPairs(const Ctx& ctx, const std::vector<store::LIDMapping>& pairs) {
  return db->Transact(ctx, [&](const Ctx& tx) -> Error {
    for (const auto& m : pairs) {
      if (Error e = unlockedPutLIDMapping(tx, m.LID, m.PN)) return e;
    }
    auto pns = std::make_shared<std::vector<std::string>>();
    auto lids = std::make_shared<std::vector<std::string>>();
    {
      std::unique_lock lock(lidCacheLock);
      for (const auto& m : pairs) applyPair(Pair{m.LID.User, m.PN.User}, *pns, *lids);
      for (const auto& k : *pns) ++pnTouch[k].pins;
      for (const auto& k : *lids) ++lidTouch[k].pins;
    }
    // The keys stay pinned until the transaction ends: until then a miss on
    // another connection still reads the old pair.
    if (!db->AfterTransaction(tx, [this, pns, lids](bool committed) { endWrite(*pns, *lids, committed); }))
      endWrite(*pns, *lids, true);  // not reached: Transact always carries one
    return {};
  });
}

Error CachedLIDMap::PutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn) {
  if (!lidmap_valid_pair(lid, pn)) return lidmap_invalid_put(lid, pn);
  {
    std::shared_lock lock(lidCacheLock);
    auto it = pnToLIDCache.find(pn.User);
    auto t = pnTouch.find(pn.User);
    // A pair an open transaction wrote is not known yet: it may roll back.
    if (it != pnToLIDCache.end() && it->second == lid.User && (t == pnTouch.end() || t->second.pins == 0))
      return {};
  }
  return putPairs(ctx, {store::LIDMapping{lid, pn}});
}

Error CachedLIDMap::PutManyLIDMappings(const Ctx& ctx, const std::vector<store::LIDMapping>& mappings) {
  std::vector<store::LIDMapping> todo;
  todo.reserve(mappings.size());
  {
    std::shared_lock lock(lidCacheLock);
    for (const auto& m : mappings) {
      if (!lidmap_valid_pair(m.LID, m.PN)) {
        ctx.log().debug("Ignoring invalid entry in PutManyLIDMappings",
                        {{"entry_lid", m.LID.String()}, {"entry_pn", m.PN.String()}});
        continue;
      }
      auto it = pnToLIDCache.find(m.PN.User);
      auto t = pnTouch.find(m.PN.User);
      if (it != pnToLIDCache.end() && it->second == m.LID.User && (t == pnTouch.end() || t->second.pins == 0))
        continue;
      todo.push_back(m);
    }
  }
  std::set<std::pair<std::string, std::string>> seen;
  std::erase_if(todo, [&](const store::LIDMapping& m) { return !seen.emplace(m.LID.String(), m.PN.String()).second; });
  if (todo.empty()) return {};
  return putPairs(ctx, todo);
}

CachedLIDMap::CacheView CachedLIDMap::Snapshot() const {
  std::shared_lock lock(lidCacheLock);
  CacheView v;
  v.pnToLID.insert(pnToLIDCache.begin(), pnToLIDCache.end());
  v.lidToPN.insert(lidToPNCache.begin(), lidToPNCache.end());
  return v;
}

}  // namespace tobrin::sqlstore
