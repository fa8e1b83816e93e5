/*
 * Moves envelopes between the caller and one zone of the cloud store. Each put, fetch and remove
 * first runs prepare, which sets up the account, zone and subscription until that has succeeded
 * once. The record cache links the operations: lookups, saves and fetches fill it, and put reads
 * it for revisions and change tags. Fetching walks pages from the stored token and hands back the
 * new position, which commitToken stores. The mutex is taken in short blocks around the cache and
 * the prepared state, with the store calls between them.
 */
#include "Shared/mailbox.hpp"

#include <iostream>
#include <set>

namespace kavio::cloudkit {

namespace {

// Guards both process_args and narration_sink, which are shared by the mailboxes of the process.
std::mutex args_mu;
std::vector<std::string> process_args;
std::function<void(const std::string&)> narration_sink;

// The sink is copied under the lock and called after its release, so a sink may itself call
// set_narration_sink or narrating without deadlock. narrating takes the same non-recursive mutex,
// so it has to run before the lock here.
void narrate(const char* line) {
  if (!narrating()) return;
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(args_mu);
    sink = narration_sink;
  }
  if (sink)
    sink(std::string(line) + "\n");
  else
    std::cerr << line << '\n' << std::flush;
}

// put needs revision for its skip rule, and fetchChanges decodes envelope; a field left out here
// would look absent to them.
const std::vector<std::string> DESIRED_KEYS = {"envelope", "revision"};

// Counts the envelope payload alone, not the rest of the record; an absent field or one of another
// type counts as 0.
std::size_t envelope_bytes(const ck::Record& r) {
  const auto* f = r.field("envelope");
  if (!f) return 0;
  const auto* b = std::get_if<ck::Bytes>(f);
  return b ? b->data.size() : 0;
}

// The result must hold an Error; with a Record in it, std::get would throw bad_variant_access
// instead.
[[noreturn]] void throw_result(const ck::RecordResult& r) { throw std::get<ck::Error>(r); }

}  // namespace

void set_process_arguments(std::vector<std::string> arguments) {
  std::lock_guard lock(args_mu);
  process_args = std::move(arguments);
}

void set_narration_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(args_mu);
  narration_sink = std::move(sink);
}

bool narrating() {
  std::lock_guard lock(args_mu);
  for (const auto& a : process_args)
    if (a == "--sync-once" || a == "--check-mailbox") return true;
  return false;
}

// Tokens cross this interface in archived form and are unarchived just for the store call. One
// failed record fails the whole page: the caller then gets no new token, so it cannot move past a
// record it never received.
ZoneChangesPage CloudKitZoneSource::changes(const std::optional<std::string>& token, int limit, std::stop_token stop) {
  std::optional<std::string> since;
  if (token) since = ck::unarchiveToken(*token);
  auto result = database->fetchZoneChanges(zoneID, since, DESIRED_KEYS, limit, stop);
  ZoneChangesPage page;
  page.changed.reserve(result.results.size());
  for (auto& [id, r] : result.results) {
    if (std::holds_alternative<ck::Error>(r)) throw_result(r);
    page.changed.push_back(std::move(std::get<ck::Record>(r)));
  }
  page.deleted = std::move(result.deletions);
  page.token = ck::archiveToken(result.token);
  page.moreComing = result.moreComing;
  return page;
}

std::optional<std::string> MemoryTokenStore::token(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

// Null and empty both erase, so either way the next fetch finds no token and reads the zone from
// the start.
void MemoryTokenStore::save(const std::optional<std::string>& token, const std::string& key) {
  std::lock_guard lock(mu_);
  if (!token || token->empty())
    tokens_.erase(key);
  else
    tokens_[key] = *token;
}

// zoneID_ is built from the pairID argument before pairID_ moves it away. Members are initialised
// in the order the class declares them, so zoneID_ has to stay declared ahead of pairID_.
CloudKitMailbox::CloudKitMailbox(std::shared_ptr<ck::Backend> backend, std::string containerID, std::string pairID,
                                 std::shared_ptr<ChangeTokenStore> tokens,
                                 std::shared_ptr<ZoneChangesSource> injectedSource)
    : backend_(std::move(backend)),
      containerID_(std::move(containerID)),
      zoneID_("Kavio-" + pairID),
      pairID_(std::move(pairID)),
      tokens_(std::move(tokens)),
      injectedSource_(std::move(injectedSource)) {}

bool CloudKitMailbox::ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

std::size_t CloudKitMailbox::cached() {
  std::lock_guard lock(mu_);
  return records_.size();
}

void CloudKitMailbox::prepare(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (ready_) return;
    // With an injected source the backend is never asked, and database_ stays null; that is why
    // put and remove then fail as unavailable.
    if (injectedSource_) {
      ready_ = true;
      return;
    }
  }
  // Two operations may prepare at once; saving an existing zone or
  // subscription succeeds, so that is harmless.
  narrate("Mailbox: account");
  if (backend_->accountStatus(containerID_, stop) != ck::ACCOUNT_AVAILABLE) throw sync_failure(SyncError::noICloud);
  auto db = backend_->privateDatabase(containerID_);
  narrate("Mailbox: zone");
  db->saveZone(zoneID_, stop);
  ck::Subscription sub;
  sub.id = "kavio-" + pairID_;
  sub.zone = zoneID_;
  sub.contentAvailable = true;
  narrate("Mailbox: subscription");
  db->saveSubscription(sub, stop);
  narrate("Mailbox: ready");
  // ready_ is set last and together with database_. A failure in an earlier step leaves it false,
  // and the next operation repeats the whole preparation.
  std::lock_guard lock(mu_);
  database_ = std::move(db);
  ready_ = true;
}

std::shared_ptr<ck::Database> CloudKitMailbox::database() {
  std::lock_guard lock(mu_);
  return database_;
}

std::shared_ptr<ZoneChangesSource> CloudKitMailbox::source() {
  if (injectedSource_) return injectedSource_;
  if (auto db = database()) return std::make_shared<CloudKitZoneSource>(std::move(db), zoneID_);
  throw sync_failure(SyncError::unavailable);
}

// The direction is part of the name, so the same id may exist once each way. The pair is not part
// of it, which is why put checks pair_id itself.
ck::RecordID CloudKitMailbox::recordID(const WireEnvelope& e) const { return {zoneID_, e.direction + "-" + e.id}; }

// Works in three stages: look up the records the cache lacks, choose what needs saving, then save
// in batches. A failure in a later batch leaves the earlier batches saved.
void CloudKitMailbox::put(const std::vector<WireEnvelope>& envelopes, std::stop_token stop) {
  prepare(stop);
  const auto db = database();
  if (!db) throw sync_failure(SyncError::unavailable);

  std::vector<ck::RecordID> ids;
  ids.reserve(envelopes.size());
  for (const auto& e : envelopes) ids.push_back(recordID(e));

  std::vector<ck::RecordID> unknown;
  {
    std::lock_guard lock(mu_);
    // Keeps an id that occurs twice in the list from being looked up twice.
    std::set<ck::RecordID> seen;
    for (const auto& id : ids)
      if (!records_.count(id) && seen.insert(id).second) unknown.push_back(id);
  }
  for (std::size_t at = 0; at < unknown.size(); at += LOOKUP_CHUNK) {
    const std::vector<ck::RecordID> chunk(unknown.begin() + static_cast<std::ptrdiff_t>(at),
                                          unknown.begin() + static_cast<std::ptrdiff_t>(std::min(unknown.size(), at + LOOKUP_CHUNK)));
    auto results = db->fetchRecords(chunk, DESIRED_KEYS, stop);
    for (auto& [id, r] : results) {
      if (auto* rec = std::get_if<ck::Record>(&r)) {
        std::lock_guard lock(mu_);
        records_[id] = std::move(*rec);
      } else if (std::get<ck::Error>(r).code() != ck::UNKNOWN_ITEM) {
        throw_result(r);
      }
    }
  }

  std::vector<ck::Record> toSave;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      const auto& e = envelopes[i];
      // Thrown while the list is still being built, so one foreign envelope stops the others from
      // being saved too.
      if (e.pair_id != pairID_) throw sync_failure(SyncError::invalidMessage);
      const auto it = records_.find(ids[i]);
      if (it != records_.end()) {
        const auto* f = it->second.field("revision");
        // With revision 3 cached, an envelope at 2 or 3 is skipped and one at 4 is saved. A record
        // without an integer revision is written over.
        if (f && std::holds_alternative<std::int64_t>(*f) && std::get<std::int64_t>(*f) >= e.revision) continue;
      }
      ck::Record r;
      if (it != records_.end()) {
        r = it->second;   // the copy carries the change tag the save is checked against
      } else {
        r.type = RECORD_TYPE;
        r.id = ids[i];
      }
      r.fields["revision"] = e.revision;
      r.fields["envelope"] = ck::Bytes{encode(e)};
      toSave.push_back(std::move(r));
    }
  }
  if (toSave.empty()) return;

  std::vector<std::vector<ck::Record>> batches;
  std::size_t total = 0;
  for (auto& r : toSave) {
    const std::size_t size = envelope_bytes(r);
    // A batch closes at 50 records or before its bytes would pass 2000000: three payloads of
    // 900000 split into two and one. The test for a non-empty batch lets a record above the limit
    // travel alone.
    if (batches.empty() || batches.back().size() >= SAVE_BATCH_RECORDS ||
        (!batches.back().empty() && total + size > SAVE_BATCH_BYTES)) {
      batches.emplace_back();
      total = 0;
    }
    batches.back().push_back(std::move(r));
    total += size;
  }
  for (const auto& batch : batches) {
    auto result = db->modifyRecords(batch, {}, ck::SavePolicy::ifServerRecordUnchanged, false, stop);
    // The error is held back until the whole batch is read, so the records that did save enter the
    // cache with their new change tags.
    std::optional<ck::Error> first;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, r] : result.saved) {
        if (auto* rec = std::get_if<ck::Record>(&r))
          records_[id] = std::move(*rec);
        else if (!first)
          first = std::get<ck::Error>(r);
      }
    }
    if (first) throw *first;
  }
}

// Reads pages until the store has no more. The token is kept per zone, not per direction, so one
// stored position serves both directions.
MailboxFetch CloudKitMailbox::fetchChanges(const std::string& direction, std::stop_token stop) {
  prepare(stop);
  const auto src = source();
  MailboxFetch out;
  std::optional<std::string> current = tokens_->token(zoneID_);
  out.incremental = current.has_value();
  // Without a token the whole zone is read again, so the cache is rebuilt from nothing.
  if (!current) {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  for (;;) {
    if (stop.stop_requested()) throw ck::error(ck::OPERATION_CANCELLED);
    ZoneChangesPage page;
    try {
      page = src->changes(current, FETCH_PAGE, stop);
    } catch (const Failure& f) {
      // An expired token is dropped and the zone read from the start. The retry carries no token,
      // so the same error on it is rethrown rather than looped on.
      if (f.domain() == ck::ERROR_DOMAIN && f.code() == ck::CHANGE_TOKEN_EXPIRED && current && !current->empty()) {
        {
          std::lock_guard lock(mu_);
          records_.clear();
        }
        tokens_->save(std::nullopt, zoneID_);
        out.tokenReset = true;
        current.reset();
        continue;
      }
      throw;
    }
    ++out.pages;
    {
      std::lock_guard lock(mu_);
      for (auto& r : page.changed) {
        const auto* f = r.field("envelope");
        if (const auto* b = f ? std::get_if<ck::Bytes>(f) : nullptr) {
          // Records of the other direction or with an unreadable envelope are left out of the
          // result but still cached below, so put knows their revisions and tags.
          if (auto e = decode_envelope(b->data); e && e->direction == direction) out.envelopes.push_back(std::move(*e));
        }
        const auto id = r.id;
        records_[id] = std::move(r);
      }
      for (const auto& id : page.deleted) records_.erase(id);
    }
    current = page.token;
    if (!page.moreComing) break;
  }
  out.token = current;
  return out;
}

void CloudKitMailbox::commitToken(const MailboxFetch& fetch) { tokens_->save(fetch.token, zoneID_); }

std::vector<WireEnvelope> CloudKitMailbox::fetch(const std::string& direction, std::stop_token stop) {
  auto f = fetchChanges(direction, stop);
  commitToken(f);
  // envelopes is a member of f, so without std::move the return would copy the list.
  return std::move(f.envelopes);
}

// Goes in chunks of 50, so 60 envelopes make two calls. A record the store no longer knows counts
// as removed, which lets a remove be repeated after a partial failure.
void CloudKitMailbox::remove(const std::vector<WireEnvelope>& envelopes, std::stop_token stop) {
  prepare(stop);
  const auto db = database();
  if (!db) throw sync_failure(SyncError::unavailable);
  std::vector<ck::RecordID> ids;
  ids.reserve(envelopes.size());
  for (const auto& e : envelopes) ids.push_back(recordID(e));
  for (std::size_t at = 0; at < ids.size(); at += LOOKUP_CHUNK) {
    const std::vector<ck::RecordID> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + LOOKUP_CHUNK)));
    auto result = db->modifyRecords({}, chunk, ck::SavePolicy::ifServerRecordUnchanged, false, stop);
    std::lock_guard lock(mu_);
    for (const auto& [id, err] : result.deleted) {
      if (err && err->code() != ck::UNKNOWN_ITEM) throw *err;
      records_.erase(id);
    }
  }
}

}  // namespace kavio::cloudkit
