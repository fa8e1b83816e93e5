// One contact's text through the whole receive road — the message node's
// parse, its pairwise decryption ("msg") through the decrypted-event buffer
// in a real session database file, the unpadding, the Message event and the
// bridge's writeSpool, then the receipt — beside the floor measured on the
// same message in the same run: a bare Signal library decrypt on an
// in-memory copy of the same session, one transaction writing a session blob
// of the stored size and a buffer row with bare prepared statements, and the
// record file's create, write, fsync, close, rename and folder fsync.
// Goal: ratio_road_vs_floor <= 2 (the best round of each, interleaved).
// The exit code is 1 when the goal is missed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "ops/tarvel/bridge.hpp"
#include "tobrin/message.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/records/records.h"
#include "tobrin/store/signal.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/util/keys/signal_context.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace fs = std::filesystem;
using namespace tobrin;
using store::Bytes;
namespace peer = store::memstore;
using Clock = std::chrono::steady_clock;

namespace {

// State shared by setup, benchmark and teardown. The two sides are kept apart: the client writes
// to the container's database and `spool`, the floor to `bare` and `bareSpool`, so neither side's
// rows or files get in the other's way.
struct Setup {
  fs::path dir, spool, bareSpool;
  std::shared_ptr<sqlstore::Container> c;
  std::shared_ptr<store::Device> d;
  std::shared_ptr<Client> cli;
  std::shared_ptr<store::Device> contact = peer::NewDevice(2);
  types::JID from = [] {
    types::JID j = types::NewJID("15550002", types::PhoneServer());
    j.Device = 1;
    return j;
  }();
  std::string address;
  sqlite3* bare = nullptr;
  // The last message number used. It is never reset, so ids, row keys and file names stay
  // distinct. The floor relies on that: it inserts into `b` without REPLACE and creates its part
  // file with O_EXCL.
  int next = 0;
};
Setup g;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The number goes into the text, so no two rounds encrypt the same plaintext. Padding is added
// here, before encryption, and the receive road has to take it off again.
Bytes text_plain(int n) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation("a message of some ordinary length, number " + std::to_string(n));
  std::string out;
  proto::encode(m, out);
  return padMessage(Bytes(out.begin(), out.end()));
}

// The enc type follows the library's message type: a pre-key message becomes "pkmsg", anything
// else "msg". After the warm-up in make_setup the timed rounds yield only "msg".
binary::Node message_node(const std::string& id, const peer::SignalMessage& m) {
  return binary::Node{"message",
                      {{"from", g.from},
                       {"id", id},
                       {"t", std::string("1772355903")},
                       {"type", std::string("text")},
                       {"notify", std::string("Contact 2")}},
                      binary::NodeList{binary::Node{
                          "enc",
                          {{"type", std::string(m.Type == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg")}, {"v", std::string("2")}},
                          m.Data}}};
}

// The order matters: the device has its ID and account before it is stored, and the client exists
// before the warm-up message, because that message goes through the client to create the session.
// A failed step aborts, since there would be nothing valid to measure.
void make_setup() {
  std::string tmpl = (fs::temp_directory_path() / "receive-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g.dir = tmpl;
  g.spool = g.dir / "spool";
  g.bareSpool = g.dir / "bare-spool";
  fs::create_directories(g.spool);
  fs::create_directories(g.bareSpool);
  auto ctx = rt::Context::background();
  // WAL is switched on here and again for the bare database below, so both sides commit in the
  // same journal mode.
  auto c = sqlstore::Container::New(
      *ctx, "sqlite3", sqldb::FileAddress((g.dir / "s.db").string(), {.busy_timeout_ms = std::nullopt, .wal = true}));
  if (!c) std::abort();
  g.c = *c;
  g.d = g.c->NewDevice();
  g.d->ID = types::NewADJID("15550001", 0, 7);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("bench");
  account->set_accountsignaturekey(std::string(32, '\0'));
  account->set_accountsignature(std::string(64, '\0'));
  account->set_devicesignature(std::string(64, '\0'));
  g.d->Account = std::move(account);
  if (g.c->PutDevice(*ctx, *g.d)) std::abort();
  g.cli = NewClient(g.d);
  // With the buffer on, its database work is part of the timed road. Synchronous acknowledgement
  // keeps the receipt on the handling task, so it falls within the timed call too.
  g.cli->EnableDecryptedEventBuffer = true;
  g.cli->SynchronousAck = true;
  // Drops the frame and reports success, so no socket time enters the measurement.
  g.cli->FrameSender = [](const rt::Ctx&, const binary::Bytes&) { return Error{}; };
  g.cli->AddEventHandlerWithSuccessStatus(tarvel::handleBridgeEvent(g.cli, g.spool.string()));
  g.address = store::SignalAddressString(g.from.SignalAddress());

  // The session: the contact's pre-key message, a reply, and from then on plain messages.
  if (peer::BuildSession(g.contact, *ctx, g.d, "15550001")) std::abort();
  // The first message is a pre-key message, and handling it gives our device its side of the
  // session. The contact goes on sending pre-key messages until it has decrypted a reply, hence
  // the exchange that follows.
  auto first = peer::Encrypt(g.contact, *ctx, "15550001", [] { auto p = text_plain(0); return std::string(p.begin(), p.end()); }());
  if (!first) std::abort();
  g.cli->handleEncryptedMessage(ctx, message_node("warm-0", *first));
  auto reply = peer::Encrypt(g.d, *ctx, "15550002", "reply");
  if (!reply || !peer::Decrypt(g.contact, *ctx, "15550001", *reply)) std::abort();

  // `s` holds one row per address, replaced each time, like a stored session. `b` gains one row
  // per message, like the event buffer.
  if (sqlite3_open((g.dir / "bare.db").string().c_str(), &g.bare) != SQLITE_OK) std::abort();
  sqlite3_exec(g.bare,
               "PRAGMA journal_mode=WAL; CREATE TABLE s (k TEXT PRIMARY KEY, v BLOB);"
               "CREATE TABLE b (j TEXT, h BLOB, p BLOB, st INTEGER, it INTEGER, PRIMARY KEY (j, h))",
               nullptr, nullptr, nullptr);
}

// ---- the floor's in-memory session ----------------------------------------------------

Bytes g_session;

// Builds a library store around the single session in `g_session`, whatever address is asked for.
// The callbacks are captureless lambdas, because the library takes plain function pointers, so
// they reach their data through globals. No pre-key stores are set, which is enough for plain
// messages only. The caller destroys the context.
signal_protocol_store_context* make_floor_store() {
  signal_protocol_store_context* store = nullptr;
  signal_protocol_store_context_create(&store, keys::SignalContext());
  signal_protocol_session_store ss{};
  // Each load hands out a new buffer, because the library takes ownership of it and frees it. The
  // 1 means that a session was found.
  ss.load_session_func = [](signal_buffer** rec, signal_buffer**, const signal_protocol_address*, void*) {
    *rec = signal_buffer_create(g_session.data(), g_session.size());
    return 1;
  };
  // Keeps the advanced session in memory only. The next round overwrites it with the client's
  // stored session.
  ss.store_session_func = [](const signal_protocol_address*, uint8_t* r, size_t len, uint8_t*, size_t, void*) {
    g_session.assign(r, r + len);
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
  // Saving reports success without keeping anything, and the next callback answers 1 for each
  // identity, so identity handling adds no storage work to the floor.
  is.save_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 0; };
  is.is_trusted_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; };
  signal_protocol_store_context_set_session_store(store, &ss);
  signal_protocol_store_context_set_identity_key_store(store, &is);
  return store;
}

// Each round encrypts one message and receives it twice, first on the floor, then on the road. The
// floor has to come first: it works on a copy of the session as it was before this message, while
// the road advances the stored one past it. The fastest round of each side counts, so a passing
// disk stall does not decide the ratio.
void BM_ReceiveRoadVsFloor(benchmark::State& state) {
  auto ctx = rt::Context::background();
  signal_protocol_store_context* floorStore = make_floor_store();
  sqlite3_stmt *putSession = nullptr, *putRow = nullptr;
  sqlite3_prepare_v2(g.bare, "INSERT OR REPLACE INTO s (k, v) VALUES (?, ?)", -1, &putSession, nullptr);
  sqlite3_prepare_v2(g.bare, "INSERT INTO b (j, h, p, st, it) VALUES (?, ?, ?, ?, ?)", -1, &putRow, nullptr);
  double bestRoad = 1e300, bestFloor = 1e300;
  // The same hash serves each row; the primary key (j, h) stays unique through j, the message
  // number.
  const Bytes hash(32, 7);
  for (auto _ : state) {
    for (int round = 0; round < 100; ++round) {
      const int n = ++g.next;
      const Bytes plain = text_plain(n);
      auto m = peer::Encrypt(g.contact, *ctx, "15550001", std::string(plain.begin(), plain.end()));
      // A pre-key message would need the stores that make_floor_store leaves out, and would
      // measure a different road.
      if (!m || m->Type != CIPHERTEXT_SIGNAL_TYPE) {
        state.SkipWithError("no plain message");
        return;
      }
      // Read and converted before the clock starts. The stored bytes are also what the floor
      // writes to `s`, so its session blob has the real size, while the converted record feeds the
      // decrypt.
      auto stored = g.d->Sessions->GetSession(*ctx, g.address);
      if (!stored || !stored->has_value()) std::abort();
      auto lib = store::records::SessionFromJSON(**stored);
      if (!lib) std::abort();
      g_session = std::move(*lib);
      // Encoded ahead of the timing, so the floor pays only for writing the line. Its time is the
      // node's "t" written out: 1772355903 seconds is 2026-03-01T09:05:03Z.
      const std::string line = tarvel::encodeRecord(tarvel::spoolRecord{
          "whatsapp", "bare-" + std::to_string(n), "15550002@" + types::PhoneServer(), "direct", "15550002",
          "Contact 2", "2026-03-01T09:05:03Z", "a message of some ordinary length, number " + std::to_string(n), false});

      // The floor: decrypt on the copy, one transaction of the two writes, the file.
      auto t0 = Clock::now();
      signal_message* sm = nullptr;
      signal_message_deserialize(&sm, m->Data.data(), m->Data.size(), keys::SignalContext());
      // The address struct stores only a pointer to the name, so `name` has to outlive the cipher.
      const std::string name = g.from.SignalAddressUser();
      signal_protocol_address addr{name.c_str(), name.size(), 1};
      session_cipher* cipher = nullptr;
      session_cipher_create(&cipher, floorStore, &addr, keys::SignalContext());
      signal_buffer* out = nullptr;
      if (session_cipher_decrypt_signal_message(cipher, sm, nullptr, &out) < 0) state.SkipWithError("floor decrypt");
      session_cipher_free(cipher);
      SIGNAL_UNREF(sm);
      // One explicit transaction, so both inserts share a single commit instead of one each.
      sqlite3_exec(g.bare, "BEGIN", nullptr, nullptr, nullptr);
      // SQLITE_STATIC binds without copying, so the bound buffers must stay alive and unchanged
      // until the step has run. That is why `out` is freed only after the commit.
      sqlite3_bind_text(putSession, 1, g.address.c_str(), static_cast<int>(g.address.size()), SQLITE_STATIC);
      sqlite3_bind_blob(putSession, 2, (*stored)->data(), static_cast<int>((*stored)->size()), SQLITE_STATIC);
      sqlite3_step(putSession);
      sqlite3_reset(putSession);
      const std::string key = std::to_string(n);
      sqlite3_bind_text(putRow, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(putRow, 2, hash.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(putRow, 3, signal_buffer_data(out), static_cast<int>(signal_buffer_len(out)), SQLITE_STATIC);
      sqlite3_bind_int64(putRow, 4, 1772355903);
      sqlite3_bind_int64(putRow, 5, 1772355903000);
      sqlite3_step(putRow);
      sqlite3_reset(putRow);
      sqlite3_exec(g.bare, "COMMIT", nullptr, nullptr, nullptr);
      signal_buffer_free(out);
      // The data is synced under a temporary name and then renamed, so "m-1.ndjson" never appears
      // half written.
      const std::string part = (g.bareSpool / ("m-" + key + ".part")).string();
      int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (::write(fd, line.data(), line.size()) < 0) std::abort();
      ::fsync(fd);
      ::close(fd);
      ::rename(part.c_str(), (g.bareSpool / ("m-" + key + ".ndjson")).c_str());
      // Syncing the folder makes the rename itself durable; the file's own fsync covers only its
      // contents.
      int dfd = ::open(g.bareSpool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dfd);
      ::close(dfd);
      bestFloor = std::min(bestFloor, seconds_since(t0));

      // The road.
      const binary::Node node = message_node("3EB0" + key, *m);
      // The node is built before the clock restarts, so its construction is not charged to the
      // road.
      t0 = Clock::now();
      g.cli->handleEncryptedMessage(ctx, node);
      bestRoad = std::min(bestRoad, seconds_since(t0));
    }
    // Emptied after every 100 rounds so that the folders stay small. This does not touch the
    // results, which come from the timers inside the rounds.
    for (const auto& e : fs::directory_iterator(g.spool))
      if (e.path().filename() != ".heartbeat") fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(g.bareSpool)) fs::remove(e.path());
  }
  // Statements must be finalized before main closes the connection, since sqlite3_close refuses
  // while any are open.
  sqlite3_finalize(putSession);
  sqlite3_finalize(putRow);
  signal_protocol_store_context_destroy(floorStore);
  // Seconds become microseconds. A best road of 300 us over a best floor of 200 us gives a ratio
  // of 1.50.
  state.counters["road_us"] = bestRoad * 1e6;
  state.counters["floor_us"] = bestFloor * 1e6;
  state.counters["ratio_road_vs_floor"] = bestRoad / bestFloor;
}

// Stays 0 when the benchmark is filtered out or skipped before it sets its counters; main counts
// that as a missed goal.
double g_ratio = 0;
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (auto it = r.counters.find("ratio_road_vs_floor"); it != r.counters.end()) g_ratio = it->second;
    ConsoleReporter::ReportRuns(runs);
  }
};

// Three iterations of 100 rounds give 300 samples per side.
BENCHMARK(BM_ReceiveRoadVsFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_setup();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g.cli.reset();
  sqlite3_close(g.bare);
  g.c->Close();
  fs::remove_all(g.dir);
  const bool met = g_ratio > 0 && g_ratio <= 2.0;
  std::printf("receive road / floor: %.2f (goal <= 2.00)%s\n", g_ratio, met ? "" : "  MISSED");
  return met ? 0 : 1;
}
