// The collection answer, the decode and checks of snapshots and patches, the
// stored state, missing keys and the phone's snapshot recovery.
#include <zlib.h>

#include <set>

#include "tobrin/appstate/appstate.h"
#include "tobrin/appstate/lthash/lthash.h"
#include "tobrin/util/cbcutil/cbcutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace tobrin::appstate {

using WAWebProtobufsServerSync::SyncdPatch;
using WAWebProtobufsServerSync::SyncdSnapshot;

namespace {

// The view borrows the string's memory, so the string must outlive it and stay unchanged; ad_bytes
// makes a copy instead.
ByteView ad_view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
Bytes ad_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Error& ad_errBadWire() {
  static const Error e = Error::New("proto: cannot parse invalid wire-format data");
  return e;
}

// "[a b c]" of the warnings' causes: the index MACs they name stay out of the log.
std::string ad_listText(const std::vector<Error>& errs) {
  // Warnings from updateHash wrap the sentinel with %w and add the MAC, so Is matches them and the
  // bare sentinel text is printed instead.
  std::string out = "[";
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) out += ' ';
    out += Is(errs[i], ErrMissingPreviousSetValueOperation()) ? ErrMissingPreviousSetValueOperation().message()
                                                              : errs[i].message();
  }
  return out + "]";
}

std::vector<wireMutation> ad_snapshotMutations(const SyncdSnapshot& s) {
  std::vector<wireMutation> out;
  out.reserve(s.records_size());
  // Snapshot records carry no operation of their own; each counts as a SET. The entries point into
  // the snapshot, which must outlive the returned vector.
  for (const auto& r : s.records()) out.push_back({OperationSet, &r});
  return out;
}

std::vector<wireMutation> ad_patchMutations(const SyncdPatch& p) {
  std::vector<wireMutation> out;
  out.reserve(p.mutations_size());
  // These pointers also borrow from the message. For a patch with external mutations,
  // ParsePatchList has already swapped the downloaded list in, so this sees the full set.
  for (const auto& m : p.mutations()) out.push_back({m.operation(), &m.record()});
  return out;
}

// A value blob holds a 16-byte IV, at least nothing of ciphertext, and its 32-byte MAC.
Error ad_checkValueBlobs(const std::vector<wireMutation>& mutations) {
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto size = mutations[i].Record->value().blob().size();
    // 48 is 16 + 32: a 48-byte blob passes with empty ciphertext, a 47-byte one fails. Both
    // callers run this before updateHash, because the hash update and the lookup in validatePatch
    // cut the last 32 bytes off these blobs.
    if (size < 48)
      return Errorfv("failed to decode mutation #%d: value blob is too short (%d bytes)", static_cast<int>(i + 1),
                     size);
  }
  return {};
}

}  // namespace

// ---- the server's answer --------------------------------------------------------------

Result<PatchList> ParsePatchList(const rt::Ctx& ctx, const binary::Node& node, const DownloadExternalFunc& download) {
  // Works in three passes: the first "snapshot" child, the first "patches" child, then the
  // attributes. External blobs are downloaded on the way, so the decode steps work on complete
  // messages and need no network access for them.
  PatchList list;
  const auto kids = node.GetChildren();
  for (const auto& k : kids) {
    if (k.Tag != "snapshot") continue;
    // A snapshot child whose content is not bytes leaves list.Snapshot null, which the decoder
    // treats as no snapshot.
    if (const auto* raw = std::get_if<binary::Bytes>(&k.Content)) {
      WAWebProtobufsServerSync::ExternalBlobReference ref;
      if (!ref.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
        return Errorfv("failed to unmarshal snapshot: %w", ad_errBadWire());
      auto data = download(ctx, ref);
      if (!data) return Errorfv("failed to download external mutations: %w", data.error());
      auto snap = std::make_shared<SyncdSnapshot>();
      if (!snap->ParseFromArray(data->data(), static_cast<int>(data->size())))
        return Errorfv("failed to unmarshal mutation list: %w", ad_errBadWire());
      list.Snapshot = std::move(snap);
    }
    break;
  }
  for (const auto& k : kids) {
    if (k.Tag != "patches") continue;
    const auto patches = k.GetChildren();
    list.Patches.reserve(patches.size());
    int n = 0;
    for (const auto& p : patches) {
      // Counted before the skip below, so the number in an error is the position among all
      // children: if the second child is skipped and the third is malformed, the error says #3.
      ++n;
      const auto* raw = std::get_if<binary::Bytes>(&p.Content);
      if (p.Tag != "patch" || !raw) continue;
      auto patch = std::make_shared<SyncdPatch>();
      if (!patch->ParseFromArray(raw->data(), static_cast<int>(raw->size())))
        return Errorfv("failed to unmarshal patch #%d: %w", n, ad_errBadWire());
      if (patch->has_externalmutations()) {
        auto data = download(ctx, patch->externalmutations());
        if (!data) return Errorfv("failed to download external mutations: %w", data.error());
        WAWebProtobufsServerSync::SyncdMutations downloaded;
        if (!downloaded.ParseFromArray(data->data(), static_cast<int>(data->size())))
          return Errorfv("failed to unmarshal mutation list: %w", ad_errBadWire());
        // A patch that points to external mutations must yield at least one; an empty download is
        // an error rather than a patch without changes.
        if (downloaded.mutations_size() == 0) return Error::New("didn't get any mutations from download");
        // The downloaded list replaces whatever was inline. It has to be in place before
        // validation, since both the hash update and generatePatchMAC walk patch.mutations().
        patch->mutable_mutations()->Swap(downloaded.mutable_mutations());
      }
      list.Patches.push_back(std::move(patch));
    }
    break;
  }
  auto ag = node.AttrGetter();
  list.Name = ag.String("name");
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  // The result carries the parsed list together with the attribute error, so a caller can still
  // read what was decoded.
  if (!ag.OK()) return Result<PatchList>(std::move(list), ag.Error());
  return list;
}

// ---- outputs ---------------------------------------------------------------------------

void patchOutput::AddMAC(Bytes indexMAC, Bytes valueMAC) {
  AddedMACs.push_back(store::AppStateMutationMAC{std::move(indexMAC), std::move(valueMAC)});
}

void patchOutput::RemoveMAC(const Bytes& indexMAC) {
  // Recorded even when the index was added earlier in the same patch, because the database may
  // hold an older pair for it. The pending addition is dropped too: SET x then REMOVE x leaves x
  // in RemovedMACs and nothing of it in AddedMACs.
  RemovedMACs.push_back(indexMAC);
  std::erase_if(AddedMACs, [&](const store::AppStateMutationMAC& m) { return m.IndexMAC == indexMAC; });
}

// ---- mutations ---------------------------------------------------------------------------

Result<Processor::decodedMutation> Processor::decodeMutation(const rt::Ctx& ctx, const wireMutation& mutation, int n) {
  // The checks run in a forced order: the content MAC covers the encrypted bytes and is compared
  // before decrypting, while the index MAC can be compared only afterwards, because the index text
  // lies inside the plaintext.
  const auto& record = *mutation.Record;
  const Bytes keyID = ad_bytes(record.keyid().id());
  auto keys = getAppStateKey(ctx, keyID);
  if (!keys) return Errorfv("failed to get key %X to decode mutation: %w", keyID, keys.error());
  const std::string& blob = record.value().blob();
  if (blob.size() < 48)
    return Errorfv("failed to decode mutation #%d: value blob is too short (%d bytes)", n, blob.size());
  const ByteView all = ad_view(blob);
  // For an 80-byte blob, content is the first 48 bytes (16 of IV, 32 of ciphertext) and valueMAC
  // the last 32. The size check above keeps both this cut and the IV cut in range.
  const ByteView content = all.first(all.size() - 32);
  const ByteView valueMAC = all.last(32);
  // The operation is part of the MAC input, so a record sent as a SET does not verify as a REMOVE.
  const Bytes expected = generateContentMAC(mutation.Operation, content, keyID, keys->ValueMAC);
  if (!equalMAC(expected, valueMAC)) return Errorfv("failed to verify mutation #%d: %w", n, ErrMismatchingContentMAC());
  auto plain = cbcutil::Decrypt(keys->ValueEncryption, content.first(16), Bytes(content.begin() + 16, content.end()));
  if (!plain) return Errorfv("failed to decrypt mutation #%d: %w", n, plain.error());
  auto data = std::make_shared<WAWebProtobufSyncAction::SyncActionData>();
  if (!data->ParseFromArray(plain->data(), static_cast<int>(plain->size())))
    return Errorfv("failed to unmarshal mutation #%d: %w", n, ad_errBadWire());
  // Recomputed from the decrypted index and compared with the MAC on the wire. updateHash looked
  // up previous values by that wire MAC, so this ties the lookup to the index the mutation really
  // names.
  const Bytes indexMAC = concatAndHMAC(HashKind::SHA256, keys->Index, {ad_view(data->index())});
  if (!equalMAC(indexMAC, ad_view(record.index().blob())))
    return Errorfv("failed to verify mutation #%d: %w", n, ErrMismatchingIndexMAC());
  auto index = parseIndex(data->index());
  if (!index) return Errorfv("failed to unmarshal index of mutation #%d: %w", n, index.error());
  return decodedMutation{indexMAC, Bytes(valueMAC.begin(), valueMAC.end()), std::move(*index), std::move(data)};
}

Error Processor::decodeMutations(const rt::Ctx& ctx, const std::vector<wireMutation>& mutations, patchOutput& out,
                                 std::uint64_t version) {
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    // The first failure ends the loop with out partly filled. The callers then skip storeMACs and
    // DecodePatches drops the mutations gathered for that step.
    auto d = decodeMutation(ctx, mutations[i], static_cast<int>(i + 1));
    if (!d) return d.error();
    // The MAC bookkeeping copies indexMAC and valueMAC, so it has to come before the moves into m
    // below. A REMOVE is also handed on as a Mutation, not just recorded here.
    if (mutations[i].Operation == OperationRemove)
      out.RemoveMAC(d->indexMAC);
    else
      out.AddMAC(d->indexMAC, d->valueMAC);
    Mutation m;
    m.KeyID = ad_bytes(mutations[i].Record->keyid().id());
    m.Operation = mutations[i].Operation;
    // The shared_ptr points at the value inside the message but shares ownership of the whole
    // SyncActionData, so the value lives as long as Action does. Without a value, Action stays
    // unset.
    if (d->data->has_value())
      m.Action = std::shared_ptr<const WAWebProtobufSyncAction::SyncActionValue>(d->data, &d->data->value());
    m.Version = d->data->version();
    m.Index = std::move(d->index);
    m.IndexMAC = std::move(d->indexMAC);
    m.ValueMAC = std::move(d->valueMAC);
    // This is the version of the patch or snapshot, while m.Version above comes from the action
    // data itself.
    m.PatchVersion = version;
    out.Mutations.push_back(std::move(m));
  }
  return {};
}

// ---- storing -------------------------------------------------------------------------------

Error Processor::inTransaction(const rt::Ctx& ctx, const std::function<Error(const rt::Context&)>& fn) {
  // fn must write through the context it is handed, since under an EventBuffer that is the one
  // DoDecryptionTxn passes in. With no EventBuffer it gets the caller's own context.
  if (Store->EventBuffer) return Store->EventBuffer->DoDecryptionTxn(*ctx, fn);
  return fn(*ctx);
}

Error Processor::storeMACs(const rt::Ctx& ctx, const WAPatchName& name, const patchOutput& out,
                           const HashState& state) {
  // One transaction: the version never advances without its MAC pairs.
  return inTransaction(ctx, [&](const rt::Context& tx) -> Error {
    if (Error err = Store->AppState->PutAppStateVersion(tx, name, state.Version, state.Hash))
      return Errorfv("failed to update app state version in the database: %w", err);
    // Deletes come before inserts. For REMOVE x followed by SET x in one patch, x is in both
    // lists, and the reverse order would delete the pair just written.
    if (Error err = Store->AppState->DeleteAppStateMutationMACs(tx, name, out.RemovedMACs))
      return Errorfv("failed to remove deleted mutation MACs from the database: %w", err);
    if (Error err = Store->AppState->PutAppStateMutationMACs(tx, name, state.Version, out.AddedMACs))
      return Errorfv("failed to insert added mutation MACs to the database: %w", err);
    return {};
  });
}

// ---- snapshots and patches --------------------------------------------------------------

Result<ExpandedAppStateKeys> Processor::validateSnapshotMAC(const rt::Ctx& ctx, const WAPatchName& name,
                                                            const Bytes& keyID, ByteView received,
                                                            const HashState& state) {
  // Shared by snapshots and patches. The caller has already set the new version and updated the
  // hash, so a match shows that the local hash equals the one the MAC was made over. The keys are
  // returned so that validatePatch can go on with PatchMAC.
  auto keys = getAppStateKey(ctx, keyID);
  if (!keys) return Errorfv("failed to get key %X to verify patch v%d MACs: %w", keyID, state.Version, keys.error());
  if (!equalMAC(state.generateSnapshotMAC(name, keys->SnapshotMAC), received))
    return Errorfv("failed to verify patch v%d: %w", state.Version, ErrMismatchingLTHash());
  return keys;
}

Result<HashState> Processor::decodeSnapshot(const rt::Ctx& ctx, const WAPatchName& name, const SyncdSnapshot& snapshot,
                                            const HashState& initial, std::vector<Mutation>& list) {
  // The records are added on top of initial.Hash, which is not reset here, so the MAC check holds
  // only if that hash is the base the snapshot's own hash was built from.
  HashState state = initial;
  state.Version = snapshot.version().version();
  const auto mutations = ad_snapshotMutations(snapshot);
  if (Error err = ad_checkValueBlobs(mutations)) return Errorfv("failed to decode snapshot of v%d: %w", state.Version, err);
  // No previous values are looked up: each snapshot record is an addition and nothing is
  // subtracted.
  auto upd = state.updateHash(mutations, [](ByteView, std::size_t) -> Result<std::optional<Bytes>> {
    return std::optional<Bytes>();
  });
  if (upd.err) return Errorfv("failed to update state hash: %w", upd.err);
  auto keys = validateSnapshotMAC(ctx, name, ad_bytes(snapshot.keyid().id()), ad_view(snapshot.mac()), state);
  if (!keys) {
    if (!upd.warnings.empty()) log().Warnf("Warnings while updating hash for %s: %s", name, ad_listText(upd.warnings));
    return Errorfv("failed to verify snapshot: %w", keys.error());
  }
  patchOutput out;
  // The caller's list is moved in so that decodeMutations appends to it, and moved back before err
  // is looked at; otherwise a failure would leave the caller with a moved-from vector.
  out.Mutations = std::move(list);
  Error err = decodeMutations(ctx, mutations, out, state.Version);
  list = std::move(out.Mutations);
  if (err) return Errorfv("failed to decode snapshot of v%d: %w", state.Version, err);
  if (Error e = storeMACs(ctx, name, out, state)) return e;
  return state;
}

Result<Processor::validated> Processor::validatePatch(const rt::Ctx& ctx, const WAPatchName& name,
                                                      const SyncdPatch& patch, const HashState& current) {
  // All work happens on a copy of the current state. DecodePatches adopts it only after the patch
  // has been decoded and stored, so a rejected patch leaves the running state as it was.
  validated v{current, {}};
  v.state.Version = patch.version().version();
  const auto mutations = ad_patchMutations(patch);
  if (Error err = ad_checkValueBlobs(mutations)) return err;
  auto upd = v.state.updateHash(mutations, [&](ByteView indexMAC, std::size_t i) -> Result<std::optional<Bytes>> {
    // Walks from the nearest earlier mutation back to the first, because the database does not yet
    // hold this patch's changes. For SET x, SET x, REMOVE x, the third finds the second's MAC, the
    // second finds the first's, and only the first asks the store. At i = 0 the loop does not run.
    for (std::size_t j = i; j-- > 0;) {
      const auto& m = mutations[j];
      const ByteView other = ad_view(m.Record->index().blob());
      if (other.size() != indexMAC.size() || !std::equal(indexMAC.begin(), indexMAC.end(), other.begin())) continue;
      // The removed value was already subtracted for that earlier REMOVE. Asking the store here
      // would return it again and subtract it twice.
      if (m.Operation == OperationRemove) return std::optional<Bytes>();
      const std::string& blob = m.Record->value().blob();
      // The cut is in range because ad_checkValueBlobs has rejected shorter blobs before
      // updateHash runs.
      return std::optional<Bytes>(Bytes(blob.end() - 32, blob.end()));
    }
    return Store->AppState->GetAppStateMutationMAC(*ctx, name, Bytes(indexMAC.begin(), indexMAC.end()));
  });
  v.warnings = std::move(upd.warnings);
  // From here on failures carry v along with the error, so that the caller can log the warnings,
  // which often explain a hash mismatch.
  if (upd.err) return Result<validated>(std::move(v), Errorfv("failed to update state hash: %w", upd.err));
  auto keys = validateSnapshotMAC(ctx, name, ad_bytes(patch.keyid().id()), ad_view(patch.snapshotmac()), v.state);
  if (!keys) return Result<validated>(std::move(v), keys.error());
  // Made over the mutations' value MACs as well as the snapshot MAC, so it is checked in addition
  // to the resulting hash. The key comes from the lookup that validateSnapshotMAC just made.
  const Bytes mac = generatePatchMAC(patch, name, keys->PatchMAC, v.state.Version);
  if (!equalMAC(mac, ad_view(patch.patchmac())))
    return Result<validated>(std::move(v), Errorfv("failed to verify patch v%d: %w", v.state.Version,
                                                   ErrMismatchingPatchMAC()));
  return v;
}

Result<Decoded> Processor::DecodePatches(const rt::Ctx& ctx, const PatchList& list, HashState initial) {
  Decoded out;
  // Sums all records up front so that the shared vector need not grow while patches are appended.
  std::size_t total = list.Snapshot ? list.Snapshot->records_size() : 0;
  for (const auto& p : list.Patches) total += p->mutations_size();
  out.Mutations.reserve(total);
  out.State = initial;
  if (list.Snapshot) {
    auto st = decodeSnapshot(ctx, list.Name, *list.Snapshot, out.State, out.Mutations);
    if (!st) {
      // Nothing of a failing snapshot was stored: none of its mutations are handed on.
      out.Mutations.clear();
      // On failure the result holds both the error and the progress so far. For a snapshot that is
      // an empty list and the initial state.
      return Result<Decoded>(std::move(out), st.error());
    }
    out.State = *st;
  }
  for (const auto& patch : list.Patches) {
    // Each patch is checked against the state its predecessor left, so the list has to be in
    // version order. The first failure ends the loop; earlier patches stay stored and their
    // mutations remain in out.
    auto v = validatePatch(ctx, list.Name, *patch, out.State);
    if (!v) {
      // has_value is tested because the value blob check fails with a bare error and no validated
      // value to read warnings from.
      if (v.has_value() && !v.value().warnings.empty())
        log().Warnf("Warnings while updating hash for %s: %s", list.Name, ad_listText(v.value().warnings));
      return Result<Decoded>(std::move(out), v.error());
    }
    patchOutput po;
    // Marks where this patch's mutations start. With 40 gathered before and a failure after two
    // more were decoded, the resize below cuts 42 back to 40.
    const std::size_t before = out.Mutations.size();
    po.Mutations = std::move(out.Mutations);
    Error err = decodeMutations(ctx, ad_patchMutations(*patch), po, v->state.Version);
    out.Mutations = std::move(po.Mutations);
    if (!err) err = storeMACs(ctx, list.Name, po, v->state);
    if (err) {
      // Nothing of this patch was stored: its mutations are not handed on.
      out.Mutations.resize(before);
      return Result<Decoded>(std::move(out), err);
    }
    // Adopted after storeMACs succeeded, so out.State does not run ahead of what was written.
    out.State = v->state;
  }
  return out;
}

// ---- missing keys ----------------------------------------------------------------------------

std::vector<Bytes> Processor::GetMissingKeyIDs(const rt::Ctx& ctx, const PatchList& list) {
  // Gathers the ids of the snapshot, its records and the patches; for a patch, only its own key id
  // is considered. The pointers borrow from list.
  std::vector<const WAWebProtobufsServerSync::KeyId*> named;
  if (list.Snapshot) {
    if (list.Snapshot->has_keyid()) named.push_back(&list.Snapshot->keyid());
    for (const auto& r : list.Snapshot->records())
      if (r.has_keyid()) named.push_back(&r.keyid());
  }
  for (const auto& p : list.Patches)
    if (p->has_keyid()) named.push_back(&p->keyid());
  std::set<Bytes, BytesBefore> seen;
  std::vector<Bytes> missing;
  for (const auto* k : named) {
    Bytes id = ad_bytes(k->id());
    // Many records tend to share one key, so each distinct id costs one store lookup. The result
    // keeps the order of first mention.
    if (!seen.insert(id).second) continue;
    auto key = Store->AppStateKeys->GetAppStateSyncKey(*ctx, id);
    // Reads the store directly, not the key cache. A failed read is logged and the id left out,
    // since an error does not show that the key is absent.
    if (!key) {
      log().Warnf("Error fetching key %X while checking if it's missing: %v", id, key.error());
      continue;
    }
    if (!key->has_value()) missing.push_back(std::move(id));
  }
  return missing;
}

// ---- recovery -------------------------------------------------------------------------------

namespace {

Result<std::string> ad_gunzip(const std::string& in) {
  // Rejects input that cannot be gzip before zlib is set up: shorter than the 10-byte fixed
  // header, wrong magic bytes, or a method other than deflate.
  if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b ||
      in[2] != 8)
    return Errorfv("failed to start decompressing: %w", Error::New("gzip: invalid header"));
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return Errorfv("failed to start decompressing: %w", Error::New("zlib: cannot initialise"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // The output buffer is fresh on each round, so Z_BUF_ERROR here means that the input ran out
      // before the stream ended.
      const std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : zs.msg ? zs.msg : "invalid stream";
      // After inflateInit2 succeeds, each return path calls inflateEnd, which frees the inflate
      // state; a new early return must do so too.
      inflateEnd(&zs);
      return Errorfv("failed to decompress: %w", Error::New(why));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each chunk, so a small input that expands hugely is stopped at most one 64 KiB
    // buffer past the limit.
    if (out.size() > MaxRecoverySize) {
      inflateEnd(&zs);
      return Errorfv("failed to decompress: %w", Errorfv("recovery snapshot exceeds %d bytes", MaxRecoverySize));
    }
  }
  if (inflateEnd(&zs) != Z_OK) return Errorfv("failed to close decompress reader: %w", Error::New("zlib: end failed"));
  return out;
}

}  // namespace

Result<std::shared_ptr<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>> ParseRecovery(
    const WAWebProtobufsE2E::
        PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse& result) {
  // Copied because the compressed form is replaced by its unpacked text below; both forms then go
  // through the same parse.
  std::string data = result.collectionsnapshot();
  if (result.iscompressed()) {
    auto plain = ad_gunzip(data);
    if (!plain) return plain.error();
    data = std::move(*plain);
  }
  auto rec = std::make_shared<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>();
  if (!rec->ParseFromString(data)) return ad_errBadWire();
  return rec;
}

Result<std::vector<Mutation>> Processor::ProcessRecovery(
    const rt::Ctx& ctx, const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& recovery) {
  const std::string& lthash = recovery.collectionlthash();
  // The length must fit store::Hash128, into which the bytes are copied below without a further
  // check.
  if (lthash.size() != 128) return Errorfv("invalid lthash length: %d", lthash.size());
  const WAPatchName name = recovery.collectionname();
  const std::uint64_t version = recovery.version().version();
  std::vector<Mutation> mutations;
  std::vector<store::AppStateMutationMAC> macs;
  mutations.reserve(recovery.mutationrecords_size());
  macs.reserve(recovery.mutationrecords_size());
  HashState computed;
  // One shared copy of the message backs all Action pointers below, so the returned mutations do
  // not depend on the caller keeping recovery alive.
  auto shared = std::make_shared<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>(recovery);
  for (int i = 0; i < shared->mutationrecords_size(); ++i) {
    const int n = i + 1;
    const auto& rec = shared->mutationrecords(i);
    const Bytes keyID = ad_bytes(rec.keyid());
    auto keys = getAppStateKey(ctx, keyID);
    if (!keys) return Errorfv("failed to get key %x for mutation #%d: %w", keyID, n, keys.error());
    auto index = parseIndex(rec.value().index());
    if (!index) return Errorfv("failed to unmarshal index for mutation #%d: %w", n, index.error());
    Mutation m;
    m.KeyID = keyID;
    m.Operation = OperationSet;
    if (rec.value().has_value())
      m.Action = std::shared_ptr<const WAWebProtobufSyncAction::SyncActionValue>(shared, &rec.value().value());
    m.Version = rec.value().version();
    m.Index = std::move(*index);
    // Recovery records hold the index in plain form, so its MAC is computed here with the record's
    // own key. Later patches find the stored value MAC by it.
    m.IndexMAC = concatAndHMAC(HashKind::SHA256, keys->Index, {ad_view(rec.value().index())});
    m.ValueMAC = ad_bytes(rec.mac());
    m.PatchVersion = version;
    // Records are current values, so they are only added and nothing is subtracted. The sum is
    // compared with the received hash once the loop is done.
    lthash::WAPatchIntegrity().AddOne(computed.Hash, m.ValueMAC);
    macs.push_back(store::AppStateMutationMAC{m.IndexMAC, m.ValueMAC});
    mutations.push_back(std::move(m));
  }
  // The hash is adopted only when it is the hash of the records it came with.
  if (!equalMAC(ByteView(computed.Hash.data(), computed.Hash.size()), ad_view(lthash)))
    return Errorfv("failed to verify recovery of %s v%d: %w", name, version, ErrMismatchingLTHash());
  store::Hash128 hash;
  std::copy(lthash.begin(), lthash.end(), hash.begin());
  // Nothing is written until all records have been read and the hash matched. The old version is
  // deleted first; deleting after the put would take the new one away again.
  Error err = inTransaction(ctx, [&](const rt::Context& tx) -> Error {
    if (Error e = Store->AppState->DeleteAppStateVersion(tx, name))
      return Errorfv("failed to reset app state version in database: %w", e);
    if (Error e = Store->AppState->PutAppStateVersion(tx, name, version, hash))
      return Errorfv("failed to update app state version in the database: %w", e);
    if (Error e = Store->AppState->PutAppStateMutationMACs(tx, name, version, macs))
      return Errorfv("failed to insert added mutation MACs to the database: %w", e);
    return {};
  });
  if (err) return err;
  return mutations;
}

}  // namespace tobrin::appstate
