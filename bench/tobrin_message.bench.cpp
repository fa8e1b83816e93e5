// encryptMessageForDevices for devices that all have a stored session, in a
// real session database file, against the floor measured in the same run:
// the same session_cipher_encrypt calls through the Signal library on
// in-memory copies of those sessions (the library's own record bytes), plus
// one transaction writing as many session blobs of the stored size with a
// bare prepared statement. Goals: 1,024 devices <= 2x the floor of 1,024;
// 1,024 devices <= 4.5x the time of 256.
// The run ends with the ratios; the exit code is 1 when a goal is missed.
#include <benchmark/benchmark.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tobrin/client.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/records/records.h"
#include "tobrin/store/signal.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/types/jid.h"
#include "tobrin/util/keys/signal_context.h"
#include "waAdv/WAAdv.pb.h"

namespace fs = std::filesystem;
using namespace tobrin;
using store::Bytes;
namespace mem = store::memstore;

namespace {

rt::Ctx bg() { return rt::Context::background(); }

// Upper limit for the benchmark arguments: both benchmarks take the first n entries of g.devices,
// which holds exactly this many.
constexpr int kMaxDevices = 1024;

// State shared by both sides. make_setup fills it once; the client goes on advancing the sessions
// in its database, while library stays a fixed snapshot from which each floor run starts.
struct Setup {
  fs::path dir;
  std::shared_ptr<sqlstore::Container> c;
  std::shared_ptr<store::Device> d;
  std::shared_ptr<Client> cli;
  std::vector<types::JID> devices;        // u<k>:1 on the phone server
  std::map<std::string, Bytes> library;   // address -> the library's bytes of the stored session
  std::size_t storedSize = 0;             // bytes of one stored session
  sqlite3* bare = nullptr;
};
Setup g;

const Bytes kPlaintext(64, 'x');

void make_setup() {
  std::string tmpl = (fs::temp_directory_path() / "message-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g.dir = tmpl;
  auto ctx = bg();
  auto c = sqlstore::Container::New(*ctx, "sqlite3", sqldb::FileAddress((g.dir / "a.db").string()));
  if (!c) std::abort();
  g.c = *c;
  g.d = g.c->NewDevice();
  g.d->ID = types::NewADJID("111", 0, 1);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("bench");
  account->set_accountsignaturekey(std::string(32, '\0'));
  account->set_accountsignature(std::string(64, '\0'));
  account->set_devicesignature(std::string(64, '\0'));
  g.d->Account = std::move(account);
  if (g.c->PutDevice(*ctx, *g.d)) std::abort();
  g.cli = NewClient(g.d);

  // One peer device's keys serve every address; sessions are built in one cache.
  auto peer = mem::NewDevice(2);
  std::vector<std::string> addresses;
  for (int k = 0; k < kMaxDevices; ++k) {
    types::JID j = types::NewJID("u" + std::to_string(k), types::PhoneServer());
    // Set before the address is formed, because the address includes the device number.
    j.Device = 1;
    g.devices.push_back(j);
    addresses.push_back(store::SignalAddressString(j.SignalAddress()));
  }
  auto cached = g.d->WithCachedSessions(*ctx, addresses);
  if (!cached) std::abort();
  for (int k = 0; k < kMaxDevices; ++k)
    if (mem::BuildSession(g.d, *cached->Context, peer, "u" + std::to_string(k))) std::abort();
  // Uses the context the sessions were built with, since that context carries the cache. One call
  // then stores all 1,024 sessions, and the client's first message below depends on them.
  if (g.d->PutCachedSessions(*cached->Context)) std::abort();
  // The first message turns each fresh session into its steady sending form.
  if (!g.cli->encryptMessageForDevices(ctx, g.devices, "warm", kPlaintext, std::nullopt, {})) std::abort();
  // Read back only after the warm-up message, so the floor starts from the same steady sessions as
  // the client.
  auto stored = g.d->Sessions->GetManySessions(*ctx, addresses);
  if (!stored) std::abort();
  for (const auto& [addr, bytes] : *stored) {
    // An address without a session comes back as an entry with no value, so being present in the
    // map is not enough.
    if (!bytes) std::abort();
    // Each pass overwrites this, so the last session's size stands for all of them. It is the size
    // of the stored JSON form, which is what the floor writes, while library keeps the converted
    // record that it encrypts with.
    g.storedSize = bytes->size();
    auto lib = store::records::SessionFromJSON(*bytes);
    if (!lib) std::abort();
    g.library[addr] = std::move(*lib);
  }
  // A separate file, so the floor's rows and locks never touch the client's database.
  if (sqlite3_open((g.dir / "bare.db").string().c_str(), &g.bare) != SQLITE_OK) std::abort();
  sqlite3_exec(g.bare, "CREATE TABLE s (k TEXT PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
}

void BM_EncryptMessageForDevices(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<types::JID> devices(g.devices.begin(), g.devices.begin() + static_cast<std::ptrdiff_t>(n));
  auto ctx = bg();
  for (auto _ : state) {
    auto r = g.cli->encryptMessageForDevices(ctx, devices, "bench", kPlaintext, std::nullopt, {});
    // Success alone does not suffice: a device left out of the result would make the run look
    // faster, so the count must equal n.
    if (!r || r->first.size() != n) state.SkipWithError("encryptMessageForDevices failed");
    benchmark::DoNotOptimize(r);
  }
}

// ---- the floor ----------------------------------------------------------------------

std::map<std::string, Bytes> g_copies;

// Must produce the same text as the keys of g.library, for example u7:1, or the load callback
// finds no session. The length is passed explicitly because the name comes as pointer and length.
std::string address_of(const signal_protocol_address* a) {
  return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
}

// Builds a Signal store over g_copies. The library takes plain C function pointers, so the lambdas
// capture nothing and reach their data through the globals. The caller destroys the returned
// context.
signal_protocol_store_context* make_floor_store() {
  signal_protocol_store_context* store = nullptr;
  signal_protocol_store_context_create(&store, keys::SignalContext());
  signal_protocol_session_store ss{};
  // Returns 1 when a session was found and 0 when there is none. The buffer made here passes to
  // the library, which frees it.
  ss.load_session_func = [](signal_buffer** rec, signal_buffer**, const signal_protocol_address* a, void*) {
    auto it = g_copies.find(address_of(a));
    if (it == g_copies.end()) return 0;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return 1;
  };
  // Here 0 means success. The new bytes replace the old, so the next encryption for this address
  // continues from the advanced session, as it does in the real store.
  ss.store_session_func = [](const signal_protocol_address* a, uint8_t* r, size_t len, uint8_t*, size_t, void*) {
    g_copies[address_of(a)].assign(r, r + len);
    return 0;
  };
  ss.contains_session_func = [](const signal_protocol_address*, void*) { return 1; };
  signal_protocol_identity_key_store is{};
  is.get_identity_key_pair = [](signal_buffer** pub, signal_buffer** priv, void*) {
    auto pair = g.d->GetIdentityKeyPair();
    *pub = signal_buffer_create(pair.Public.data(), pair.Public.size());
    *priv = signal_buffer_create(pair.Private.data(), pair.Private.size());
    return 0;
  };
  is.get_local_registration_id = [](void*, uint32_t* id) {
    *id = g.d->RegistrationID;
    return 0;
  };
  // Neither this callback nor the next reads or stores anything, so the floor carries no cost for
  // identity records.
  is.save_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 0; };
  is.is_trusted_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; };
  signal_protocol_store_context_set_session_store(store, &ss);
  signal_protocol_store_context_set_identity_key_store(store, &is);
  return store;
}

void BM_Floor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Starts every run from the snapshot. Within a run the copies keep advancing from one iteration
  // to the next.
  g_copies = g.library;
  signal_protocol_store_context* store = make_floor_store();
  std::vector<std::string> names;
  for (std::size_t k = 0; k < n; ++k) names.push_back(g.devices[k].SignalAddressUser());
  // Filler of the stored size: the floor's transaction writes as many bytes per session as the
  // client does, whatever their content.
  const Bytes blob(g.storedSize, 'j');
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(g.bare, "INSERT OR REPLACE INTO s (k, v) VALUES (?, ?)", -1, &ins, nullptr);
  Bytes padded = kPlaintext;
  // Appends 15 bytes of value 15, the count first and the value second, so 64 bytes become 79.
  padded.insert(padded.end(), 15, 15);
  for (auto _ : state) {
    for (std::size_t k = 0; k < n; ++k) {
      // Borrows the name without copying it, so names is complete before the loop and is not
      // changed during it.
      signal_protocol_address addr{names[k].c_str(), names[k].size(), 1};
      session_cipher* cipher = nullptr;
      // A cipher is bound to one address, so each device needs its own, and creating it belongs to
      // the floor.
      session_cipher_create(&cipher, store, &addr, keys::SignalContext());
      ciphertext_message* msg = nullptr;
      if (session_cipher_encrypt(cipher, padded.data(), padded.size(), &msg) < 0) state.SkipWithError("encrypt");
      SIGNAL_UNREF(msg);
      session_cipher_free(cipher);
    }
    // One transaction around all rows means one commit for n sessions. Without it each insert
    // would commit by itself and the floor would be far too slow to compare against.
    sqlite3_exec(g.bare, "BEGIN", nullptr, nullptr, nullptr);
    for (std::size_t k = 0; k < n; ++k) {
      // SQLITE_STATIC tells SQLite not to copy, which is allowed because names and blob outlive
      // the statement.
      sqlite3_bind_text(ins, 1, names[k].c_str(), static_cast<int>(names[k].size()), SQLITE_STATIC);
      sqlite3_bind_blob(ins, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      // A stepped statement must be reset before the next row can be bound to it.
      sqlite3_reset(ins);
    }
    sqlite3_exec(g.bare, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Finalized here because main closes the connection later, and sqlite3_close refuses while a
  // statement is still open.
  sqlite3_finalize(ins);
  signal_protocol_store_context_destroy(store);
}

BENCHMARK(BM_EncryptMessageForDevices)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Repetitions(3)
    ->ReportAggregatesOnly(true);
// Only the size that is compared with the floor is measured; the ratio between 1,024 and 256
// devices uses client times alone.
BENCHMARK(BM_Floor)->Arg(1024)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// Collects the median of each benchmark while still printing through the console reporter. The
// argument is part of the key, so the two sizes of one function stay apart.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        std::string name = r.run_name.function_name;
        // Gives keys such as BM_Floor/1024, the form main asks for.
        if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
        // Stored without converting the unit, so a ratio is valid only between benchmarks
        // registered with the same one, here milliseconds.
        medians[name] = r.GetAdjustedRealTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_setup();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The client goes before the container it works on is closed, and the directory is removed only
  // once both databases are closed.
  g.cli.reset();
  sqlite3_close(g.bare);
  g.c->Close();
  fs::remove_all(g.dir);

  auto& m = reporter.medians;
  bool ok = true;
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, double goal) {
    // A missing side skips the pair without touching ok, so a filtered run does not fail for what
    // it left out.
    if (!m.count(a) || !m.count(b)) return;  // filtered out
    const double r = m[a] / m[b];
    const bool met = r <= goal;
    ok = ok && met;
    std::printf("%s: %.2f (goal <= %.2f)%s\n", what, r, goal, met ? "" : "  MISSED");
  };
  std::printf("stored session: %zu bytes\n", g.storedSize);
  ratio("encryptMessageForDevices / floor (1,024 devices)", "BM_EncryptMessageForDevices/1024", "BM_Floor/1024", 2.0);
  // Four times the devices would take 4.0 times as long at a constant cost per device, so the goal
  // leaves one eighth of slack: 80 ms for 256 allows up to 360 ms for 1,024.
  ratio("encryptMessageForDevices 1,024 / 256 devices", "BM_EncryptMessageForDevices/1024",
        "BM_EncryptMessageForDevices/256", 4.5);
  return ok ? 0 : 1;
}
