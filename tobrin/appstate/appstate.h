// App-state collections: the server's collection answer turned into a patch
// list, the working keys of a sync key, the MACs of records, snapshots and
// patches, the collection's integrity hash, decryption of every mutation and
// the stored version, hash and MAC pairs; the phone's snapshot recovery.
//
// Nothing here talks to the network or dispatches events: the client fetches
// the nodes (a download callback fetches blobs kept outside them) and turns
// the decoded mutations into store updates and events.
//
// Threads: a Processor may be used from several tasks; its key cache is
// guarded by keyCacheLock, held across the store read of a miss. Collections
// are not serialised here: the caller holds its own lock around a fetch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tobrin/binary/node.h"
#include "tobrin/store/store.h"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/log/log.h"
#include "tobrin/util/rt/context.hpp"

namespace WAWebProtobufsServerSync {
class SyncdPatch;
class SyncdSnapshot;
class SyncdRecord;
class ExternalBlobReference;
}  // namespace WAWebProtobufsServerSync
namespace WAWebProtobufSyncAction {
class SyncActionValue;
class SyncActionData;
}  // namespace WAWebProtobufSyncAction
namespace WAWebProtobufsSyncdSnapshotRecovery {
class SyncdSnapshotRecovery;
}
namespace WAWebProtobufsE2E {
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse;
}

namespace tobrin::appstate {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- collections ---------------------------------------------------------------

using WAPatchName = std::string;
inline const WAPatchName WAPatchCriticalBlock = "critical_block";
inline const WAPatchName WAPatchCriticalUnblockLow = "critical_unblock_low";
inline const WAPatchName WAPatchRegularHigh = "regular_high";
inline const WAPatchName WAPatchRegular = "regular";
inline const WAPatchName WAPatchRegularLow = "regular_low";
// The five names in their fetch order.
const std::vector<WAPatchName>& AllPatchNames();

// ---- errors ----------------------------------------------------------------------

const Error& ErrMissingPreviousSetValueOperation();  // "missing value MAC of previous SET operation"
const Error& ErrMismatchingLTHash();                 // "mismatching LTHash"
const Error& ErrMismatchingPatchMAC();               // "mismatching patch MAC"
const Error& ErrMismatchingContentMAC();             // "mismatching content MAC"
const Error& ErrMismatchingIndexMAC();               // "mismatching index MAC"
const Error& ErrKeyNotFound();                       // "didn't find app state key"

// ---- records ---------------------------------------------------------------------

inline constexpr std::int32_t OperationSet = 0;
inline constexpr std::int32_t OperationRemove = 1;
// "SET", "REMOVE", else the number.
std::string OperationName(std::int32_t op);

// One mutation as the server sends it: the operation and the record.
struct wireMutation {
  std::int32_t Operation = OperationSet;
  const WAWebProtobufsServerSync::SyncdRecord* Record = nullptr;
};

// The local state of one collection.
struct HashState {
  std::uint64_t Version = 0;
  std::array<std::uint8_t, 128> Hash{};

  // The value MAC stored before this point for an index MAC (none: nullopt);
  // `i` is the position of the asking mutation in its list.
  using PrevValueMAC = std::function<Result<std::optional<Bytes>>(ByteView indexMAC, std::size_t i)>;
  struct updateResult {
    std::vector<Error> warnings;
    Error err;
  };
  // Folds the mutations into Hash (Version is left alone); every value blob
  // must hold at least its 32-byte MAC.
  updateResult updateHash(const std::vector<wireMutation>& mutations, const PrevValueMAC& getPrevSetValueMAC);
  // HMAC-SHA256 over the hash, the version (8 bytes big-endian) and the name.
  Bytes generateSnapshotMAC(const WAPatchName& name, ByteView key) const;
};

// The five working keys of one sync key, 32 bytes each.
struct ExpandedAppStateKeys {
  Bytes Index;
  Bytes ValueEncryption;
  Bytes ValueMAC;
  Bytes SnapshotMAC;
  Bytes PatchMAC;
};
// HKDF-SHA256 of the key data to 160 bytes ("WhatsApp Mutation Keys"), cut in order.
ExpandedAppStateKeys expandAppStateKeys(ByteView keyData);

// One decoded mutation, in server order.
struct Mutation {
  Bytes KeyID;
  std::int32_t Operation = OperationSet;
  // Aliases the decoded plaintext; null when it carried no value.
  std::shared_ptr<const WAWebProtobufSyncAction::SyncActionValue> Action;
  std::int32_t Version = 0;
  std::vector<std::string> Index;
  Bytes IndexMAC;
  Bytes ValueMAC;
  std::uint64_t PatchVersion = 0;
};

// One server answer for one collection.
struct PatchList {
  WAPatchName Name;
  bool HasMorePatches = false;
  std::vector<std::shared_ptr<WAWebProtobufsServerSync::SyncdPatch>> Patches;
  std::shared_ptr<WAWebProtobufsServerSync::SyncdSnapshot> Snapshot;
};

// Fetches a blob kept outside the node and returns its plaintext.
using DownloadExternalFunc =
    std::function<Result<Bytes>(const rt::Ctx& ctx, const WAWebProtobufsServerSync::ExternalBlobReference& ref)>;

// The `<collection>` node of an answer as a patch list. Attribute problems
// come as the complete list beside an error listing them.
Result<PatchList> ParsePatchList(const rt::Ctx& ctx, const binary::Node& node, const DownloadExternalFunc& download);

// The output of one snapshot or patch while it is decoded.
struct patchOutput {
  std::vector<Bytes> RemovedMACs;
  std::vector<store::AppStateMutationMAC> AddedMACs;
  std::vector<Mutation> Mutations;
  void AddMAC(Bytes indexMAC, Bytes valueMAC);
  void RemoveMAC(const Bytes& indexMAC);
};

enum class HashKind { SHA256, SHA512 };
// HMAC over the items joined with no separators.
Bytes concatAndHMAC(HashKind kind, ByteView key, std::initializer_list<ByteView> items);
// The first 32 bytes of HMAC-SHA512 over op+1, the key ID, IV and ciphertext, and len(keyID)+1 as 8 bytes.
Bytes generateContentMAC(std::int32_t operation, ByteView data, ByteView keyID, ByteView key);
// HMAC-SHA256 over the snapshot MAC, every mutation's value MAC, the version and the name.
Bytes generatePatchMAC(const WAWebProtobufsServerSync::SyncdPatch& patch, const WAPatchName& name, ByteView key,
                       std::uint64_t version);

// The decoded collection and the state reached.
struct Decoded {
  std::vector<Mutation> Mutations;
  HashState State;
};

// Decompressed recoveries larger than this are refused.
inline std::size_t MaxRecoverySize = 64u << 20;

// The snapshot recovery of a peer-data-operation result, gunzipped when compressed.
Result<std::shared_ptr<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>> ParseRecovery(
    const WAWebProtobufsE2E::
        PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse& result);

using store::BytesBefore;

class Processor {
 public:
  Processor(std::shared_ptr<store::Device> store, log::LoggerPtr log);

  std::map<Bytes, ExpandedAppStateKeys, BytesBefore> keyCache;
  std::mutex keyCacheLock;
  std::shared_ptr<store::Device> Store;
  log::LoggerPtr Log;

  // Verifies, decrypts and stores a snapshot and its patches in order from
  // `initial`. Each snapshot or patch is stored in one transaction once it
  // applied; on failure the mutations of the stored ones come beside the error.
  Result<Decoded> DecodePatches(const rt::Ctx& ctx, const PatchList& list, HashState initial);
  // The key IDs the list names that the key store lacks, each once, in order.
  std::vector<Bytes> GetMissingKeyIDs(const rt::Ctx& ctx, const PatchList& list);
  // Checks the recovery's hash against its records and replaces the stored
  // state of its collection in one transaction.
  Result<std::vector<Mutation>> ProcessRecovery(
      const rt::Ctx& ctx, const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& recovery);

  // ---- steps
  Result<ExpandedAppStateKeys> getAppStateKey(const rt::Ctx& ctx, const Bytes& keyID);
  Result<ExpandedAppStateKeys> validateSnapshotMAC(const rt::Ctx& ctx, const WAPatchName& name, const Bytes& keyID,
                                                   ByteView received, const HashState& state);
  Result<HashState> decodeSnapshot(const rt::Ctx& ctx, const WAPatchName& name,
                                   const WAWebProtobufsServerSync::SyncdSnapshot& snapshot, const HashState& initial,
                                   std::vector<Mutation>& list);
  struct validated {
    HashState state;
    std::vector<Error> warnings;
  };
  Result<validated> validatePatch(const rt::Ctx& ctx, const WAPatchName& name,
                                  const WAWebProtobufsServerSync::SyncdPatch& patch, const HashState& current);
  Error decodeMutations(const rt::Ctx& ctx, const std::vector<wireMutation>& mutations, patchOutput& out,
                        std::uint64_t version);
  struct decodedMutation {
    Bytes indexMAC, valueMAC;
    std::vector<std::string> index;
    std::shared_ptr<WAWebProtobufSyncAction::SyncActionData> data;
  };
  Result<decodedMutation> decodeMutation(const rt::Ctx& ctx, const wireMutation& mutation, int n);
  Error storeMACs(const rt::Ctx& ctx, const WAPatchName& name, const patchOutput& out, const HashState& state);

  log::Logger& log() const { return Log ? *Log : *log::Noop(); }

 private:
  // Runs fn in one store transaction when the device has one to offer.
  Error inTransaction(const rt::Ctx& ctx, const std::function<Error(const rt::Context&)>& fn);
};

std::shared_ptr<Processor> NewProcessor(std::shared_ptr<store::Device> store, log::LoggerPtr log);

// A JSON array of texts (null reads as the empty list).
Result<std::vector<std::string>> parseIndex(std::string_view json);

// Constant time over the whole length; a length difference is a mismatch.
bool equalMAC(ByteView a, ByteView b);

}  // namespace tobrin::appstate
