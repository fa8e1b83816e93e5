// The Signal stores of the session database, each against its baseline in
// the same run:
//   - load, decrypt and store of a typical session through the JSON hooks
//     against the same with the library's own record bytes (goal <= 3x);
//   - GetOrGenPreKeys(812) against 812 autocommit inserts (goal >= 10x faster);
//   - GetManySessions / PutManySessions of 1,000 against per-row loops
//     (goal >= 10x faster each; reads both with a rollback journal and with a
//     write-ahead log);
//   - a worst-case record (40 states x 5 chains x 2,000 kept keys, and 10 and
//     20 states) read and written: time per byte at 40 states at most 2x that
//     at 10 (linear in size).
// The run ends with the ratios; the exit code is 1 when a goal is missed.
#include <benchmark/benchmark.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/records/records.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/util/base64/base64.h"
#include "waAdv/WAAdv.pb.h"

namespace fs = std::filesystem;
using namespace tobrin;
using store::Bytes;
namespace mem = store::memstore;

namespace {

rt::Ctx bg() { return rt::Context::background(); }

// ---- one decrypt from a stored record -------------------------------------------

// Bob's side of a typical session: the stored record before one message from
// Alice, the message, and Bob's identity for the store hooks.
struct Typical {
  Bytes json;     // the stored form
  Bytes library;  // the library's own bytes of the same record
  Bytes message;  // a signal message Alice sent on it
  store::SignalIdentityKeyPair identity;
  uint32_t registration = 0;
};
Typical g_typical;

void make_typical() {
  auto alice = mem::NewDevice(11), bob = mem::NewDevice(22);
  auto as = std::make_shared<mem::MemStore>(), bs = std::make_shared<mem::MemStore>();
  alice->SetAllStores(as);
  bob->SetAllStores(bs);
  auto ctx = bg();
  if (mem::BuildSession(alice, *ctx, bob, "bob")) std::abort();
  // A few turns both ways, and two of Alice's messages held back, so the
  // record has receiver chains and kept keys.
  for (int i = 0; i < 4; ++i) {
    auto m = mem::Encrypt(alice, *ctx, "bob", "to bob");
    if (!m || !mem::Decrypt(bob, *ctx, "alice", *m)) std::abort();
    auto r = mem::Encrypt(bob, *ctx, "alice", "to alice");
    if (!r || !mem::Decrypt(alice, *ctx, "bob", *r)) std::abort();
  }
  for (int i = 0; i < 2; ++i)
    if (!mem::Encrypt(alice, *ctx, "bob", "held back")) std::abort();
  auto m = mem::Encrypt(alice, *ctx, "bob", "the measured one");
  if (!m || m->Type != CIPHERTEXT_SIGNAL_TYPE) std::abort();
  auto stored = bs->GetSession(*ctx, "alice:1");
  if (!stored || !stored->has_value()) std::abort();
  g_typical.json = **stored;
  g_typical.library = *store::records::SessionFromJSON(g_typical.json);
  g_typical.message = m->Data;
  g_typical.identity = bob->GetIdentityKeyPair();
  g_typical.registration = bob->RegistrationID;
}

// A bare store of C hooks holding one session, in either form.
struct OneSession {
  bool json = false;
  Bytes stored;
};

signal_protocol_store_context* make_store(OneSession& s) {
  signal_protocol_store_context* store = nullptr;
  signal_protocol_store_context_create(&store, keys::SignalContext());
  signal_protocol_session_store ss{};
  ss.load_session_func = [](signal_buffer** rec, signal_buffer**, const signal_protocol_address*, void* ud) {
    auto& one = *static_cast<OneSession*>(ud);
    if (one.json) {
      auto lib = store::records::SessionFromJSON(one.stored);
      if (!lib) return SG_ERR_UNKNOWN;
      *rec = signal_buffer_create(lib->data(), lib->size());
    } else {
      *rec = signal_buffer_create(one.stored.data(), one.stored.size());
    }
    return 1;
  };
  ss.store_session_func = [](const signal_protocol_address*, uint8_t* r, size_t n, uint8_t*, size_t, void* ud) {
    auto& one = *static_cast<OneSession*>(ud);
    Bytes lib(r, r + n);
    if (one.json) {
      auto json = store::records::SessionToJSON(lib);
      if (!json) return SG_ERR_UNKNOWN;
      benchmark::DoNotOptimize(json->data());
    } else {
      benchmark::DoNotOptimize(lib.data());
    }
    return 0;
  };
  ss.contains_session_func = [](const signal_protocol_address*, void*) { return 1; };
  ss.user_data = &s;
  signal_protocol_identity_key_store is{};
  is.get_identity_key_pair = [](signal_buffer** pub, signal_buffer** priv, void*) {
    *pub = signal_buffer_create(g_typical.identity.Public.data(), g_typical.identity.Public.size());
    *priv = signal_buffer_create(g_typical.identity.Private.data(), g_typical.identity.Private.size());
    return 0;
  };
  is.get_local_registration_id = [](void*, uint32_t* id) {
    *id = g_typical.registration;
    return 0;
  };
  is.save_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 0; };
  is.is_trusted_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; };
  signal_protocol_store_context_set_session_store(store, &ss);
  signal_protocol_store_context_set_identity_key_store(store, &is);
  return store;
}

void decrypt_loop(benchmark::State& state, bool json) {
  OneSession one{json, json ? g_typical.json : g_typical.library};
  signal_protocol_store_context* store = make_store(one);
  const std::string name = "alice";
  auto addr = mem::signal_address(name, 1);
  for (auto _ : state) {
    signal_message* msg = nullptr;
    signal_message_deserialize(&msg, g_typical.message.data(), g_typical.message.size(), keys::SignalContext());
    session_cipher* cipher = nullptr;
    session_cipher_create(&cipher, store, &addr, keys::SignalContext());
    signal_buffer* plain = nullptr;
    int rc = session_cipher_decrypt_signal_message(cipher, msg, nullptr, &plain);
    if (rc < 0) state.SkipWithError(("decrypt: " + std::to_string(rc)).c_str());
    signal_buffer_free(plain);
    session_cipher_free(cipher);
    SIGNAL_UNREF(msg);
  }
  signal_protocol_store_context_destroy(store);
}

void BM_DecryptJSONHooks(benchmark::State& state) { decrypt_loop(state, true); }
void BM_DecryptLibraryBytes(benchmark::State& state) { decrypt_loop(state, false); }

// ---- the session database -------------------------------------------------------

struct Db {
  fs::path dir;
  std::shared_ptr<sqlstore::Container> c;
  std::shared_ptr<store::Device> d;
};
Db g_db;
// The same device in a write-ahead-log database: session reads are compared
// in both journal modes, since an autocommit read costs less there.
Db g_wal;

void make_db(Db& db, bool wal) {
  std::string tmpl = (fs::temp_directory_path() / "signal-store-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  db.dir = tmpl;
  auto c = sqlstore::Container::New(*bg(), "sqlite3",
                                    sqldb::FileAddress((db.dir / "session.db").string(), {std::nullopt, wal}));
  if (!c) std::abort();
  db.c = *c;
  db.d = db.c->NewDevice();
  db.d->ID = types::NewADJID("123", 0, 7);
  auto a = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  a->set_details("details");
  a->set_accountsignaturekey(std::string(32, '\1'));
  a->set_accountsignature(std::string(64, '\2'));
  a->set_devicesignature(std::string(64, '\3'));
  db.d->Account = a;
  if (db.c->PutDevice(*bg(), *db.d)) std::abort();
}

void clear_pre_keys(benchmark::State& state) {
  state.PauseTiming();
  if (!g_db.c->DB()->Exec(*bg(), "DELETE FROM tobrin_pre_keys")) std::abort();
  state.ResumeTiming();
}

void BM_GetOrGenPreKeys812(benchmark::State& state) {
  for (auto _ : state) {
    clear_pre_keys(state);
    auto got = g_db.d->PreKeys->GetOrGenPreKeys(*bg(), 812);
    if (!got || got->size() != 812) state.SkipWithError("GetOrGenPreKeys");
  }
}

void BM_AutocommitPreKeyInserts812(benchmark::State& state) {
  const std::string jid = g_db.d->ID->String();
  for (auto _ : state) {
    clear_pre_keys(state);
    for (uint32_t id = 1; id <= 812; ++id) {
      auto pair = keys::NewKeyPair();
      auto r = g_db.c->DB()->Exec(*bg(),
                                  "INSERT INTO tobrin_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
                                  {jid, id, pair.Priv, false});
      if (!r) state.SkipWithError("insert");
    }
  }
}

std::vector<std::string> g_addresses;
// Two versions of every session, written in turn: SQLite skips rewriting a
// row with the same bytes, and a real write-back always changes the record.
std::map<std::string, Bytes> g_sessions[2];

void make_sessions() {
  for (int i = 0; i < 1000; ++i) {
    std::string a = std::to_string(4900000 + i) + ":0";
    g_addresses.push_back(a);
    g_sessions[0][a] = g_typical.json;
    g_sessions[1][a] = g_typical.json;
    g_sessions[1][a][g_typical.json.size() / 2] ^= 1;
  }
  for (Db* db : {&g_db, &g_wal})
    if (db->d->Sessions->PutManySessions(*bg(), g_sessions[0])) std::abort();
}

void BM_PutManySessions1000(benchmark::State& state) {
  static int turn = 0;
  for (auto _ : state)
    if (g_db.d->Sessions->PutManySessions(*bg(), g_sessions[++turn % 2])) state.SkipWithError("PutManySessions");
}

void BM_PutSessionLoop1000(benchmark::State& state) {
  static int turn = 0;
  for (auto _ : state)
    for (const auto& [a, s] : g_sessions[++turn % 2])
      if (g_db.d->Sessions->PutSession(*bg(), a, s)) state.SkipWithError("PutSession");
}

// Argument 1: the write-ahead-log database.
Db& read_db(benchmark::State& state) { return state.range(0) ? g_wal : g_db; }

void BM_GetManySessions1000(benchmark::State& state) {
  auto& sessions = *read_db(state).d->Sessions;
  for (auto _ : state) {
    auto got = sessions.GetManySessions(*bg(), g_addresses);
    if (!got || got->size() != 1000) state.SkipWithError("GetManySessions");
  }
}

void BM_GetSessionLoop1000(benchmark::State& state) {
  auto& sessions = *read_db(state).d->Sessions;
  for (auto _ : state)
    for (const auto& a : g_addresses) {
      auto got = sessions.GetSession(*bg(), a);
      if (!got || !got->has_value()) state.SkipWithError("GetSession");
    }
}

// ---- the worst-case record --------------------------------------------------------

std::string b64(size_t n, uint8_t seed, bool typed = false) {
  std::vector<uint8_t> raw;
  if (typed) raw.push_back(5);
  for (size_t i = 0; i < n; ++i) raw.push_back(static_cast<uint8_t>(seed + i));
  return "\"" + util::base64::Encode(raw) + "\"";
}

std::string chain(bool sending, int keys) {
  std::string out = "{\"SenderRatchetKeyPublic\":" + b64(32, 1, true) +
                    ",\"SenderRatchetKeyPrivate\":" + (sending ? b64(32, 2) : "null") + ",\"ChainKey\":{\"Key\":" +
                    b64(32, 3) + ",\"Index\":" + std::to_string(keys + 1) + "},\"MessageKeys\":[";
  const std::string cipher = b64(32, 4), mac = b64(32, 5), iv = b64(16, 6);
  for (int k = 0; k < keys; ++k) {
    if (k) out += ',';
    out += "{\"CipherKey\":" + cipher + ",\"MacKey\":" + mac + ",\"IV\":" + iv + ",\"Index\":" + std::to_string(k) + "}";
  }
  return out + "]}";
}

std::string state_json() {
  std::string chains;
  for (int c = 0; c < 5; ++c) chains += (c ? "," : "") + chain(false, 2000);
  return "{\"LocalIdentityPublic\":" + b64(32, 7, true) +
         ",\"LocalRegistrationID\":1,\"NeedsRefresh\":false,\"PendingKeyExchange\":null,\"PendingPreKey\":null,"
         "\"PreviousCounter\":0,\"ReceiverChains\":[" + chains + "],\"RemoteIdentityPublic\":" + b64(32, 8, true) +
         ",\"RemoteRegistrationID\":2,\"RootKey\":" + b64(32, 9) + ",\"SenderBaseKey\":" + b64(32, 10, true) +
         ",\"SenderChain\":" + chain(true, 0) + ",\"SessionVersion\":3}";
}

std::map<int, Bytes> g_worst;

const Bytes& worst(int states) {
  auto& rec = g_worst[states];
  if (rec.empty()) {
    const std::string one = state_json();
    std::string text = "{\"SessionState\":" + one + ",\"PreviousStates\":[";
    for (int i = 0; i < states; ++i) text += (i ? "," : "") + one;
    text += "]}";
    rec.assign(text.begin(), text.end());
    auto lib = store::records::SessionFromJSON(rec);
    if (!lib || *store::records::SessionToJSON(*lib) != rec) std::abort();
  }
  return rec;
}

void BM_WorstCaseRecord(benchmark::State& state) {
  const Bytes& json = worst(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto lib = store::records::SessionFromJSON(json);
    auto back = store::records::SessionToJSON(*lib);
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(json.size()));
  state.counters["json_bytes"] = static_cast<double>(json.size());
}

BENCHMARK(BM_DecryptJSONHooks)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecryptLibraryBytes)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetOrGenPreKeys812)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_AutocommitPreKeyInserts812)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PutManySessions1000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PutSessionLoop1000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_GetManySessions1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetSessionLoop1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_WorstCaseRecord)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(2)
    ->Repetitions(3)->ReportAggregatesOnly(true);

// Keeps the median real time of each benchmark (with its argument), in ns.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
        double scale = r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1;
        medians[name] = r.GetAdjustedRealTime() * scale;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the process heap: a read of 1,000 sessions frees
  // 1.5 MB at once, and a worst-case record's buffers pass the allocator's
  // mmap threshold; handing them back to the kernel on every iteration, and
  // faulting them in again, measures the machine's page-table work instead
  // of the store.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_MAX, 0);
  benchmark::Initialize(&argc, argv);
  make_typical();
  make_db(g_db, false);
  make_db(g_wal, true);
  make_sessions();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (Db* db : {&g_db, &g_wal}) {
    db->c->Close();
    fs::remove_all(db->dir);
  }

  auto& m = reporter.medians;
  bool ok = true;
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, double goal, bool at_most) {
    if (!m.count(a) || !m.count(b)) return;  // filtered out
    double r = m[a] / m[b];
    bool met = at_most ? r <= goal : r >= goal;
    ok = ok && met;
    std::printf("%s: %.2f (goal %s %.2f)%s\n", what, r, at_most ? "<=" : ">=", goal, met ? "" : "  MISSED");
  };
  std::printf("typical record: %zu bytes as JSON, %zu as library bytes\n", g_typical.json.size(),
              g_typical.library.size());
  ratio("decrypt through JSON hooks / library bytes", "BM_DecryptJSONHooks", "BM_DecryptLibraryBytes", 3.0, true);
  ratio("812 autocommit inserts / GetOrGenPreKeys(812)", "BM_AutocommitPreKeyInserts812", "BM_GetOrGenPreKeys812",
        10.0, false);
  ratio("PutSession loop / PutManySessions (1,000)", "BM_PutSessionLoop1000", "BM_PutManySessions1000", 10.0, false);
  ratio("GetSession loop / GetManySessions (1,000)", "BM_GetSessionLoop1000/0", "BM_GetManySessions1000/0", 10.0,
        false);
  ratio("GetSession loop / GetManySessions (1,000), WAL", "BM_GetSessionLoop1000/1", "BM_GetManySessions1000/1", 10.0,
        false);
  if (m.count("BM_WorstCaseRecord/40") && m.count("BM_WorstCaseRecord/10")) {
    double per40 = m["BM_WorstCaseRecord/40"] / static_cast<double>(g_worst[40].size());
    double per10 = m["BM_WorstCaseRecord/10"] / static_cast<double>(g_worst[10].size());
    bool met = per40 <= 2 * per10;
    ok = ok && met;
    std::printf("worst-case record (41 states, %zu bytes): %.1f ns/byte; 11 states: %.1f ns/byte; ratio %.2f "
                "(goal <= 2.00)%s\n",
                g_worst[40].size(), per40, per10, per40 / per10, met ? "" : "  MISSED");
  }
  return ok ? 0 : 1;
}
