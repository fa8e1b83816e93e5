// Answering one retry receipt for a text in the recent-message ring, with a
// session already set up (the ring lookup, the copy, the encryption, the
// resend node built and handed to a recording sender), against the floor in
// the same run: one session_cipher_encrypt through the Signal library on a
// copy of the same session, plus the serialization and padding of the same
// message and the encoding of the same node. And decodeArmadillo of a 1 KB
// consumer message against the three bare ParseFromString calls of its
// layers. Goals: answer <= 2x its floor; decode <= 1.5x its floor.
// The run ends with the ratios; the exit code is 1 when a goal is missed.
#include <benchmark/benchmark.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <cstdio>
#include <map>
#include <string>

#include "tobrin/armadillo.h"
#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/message.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/records/records.h"
#include "tobrin/store/signal.h"
#include "tobrin/types/jid.h"
#include "tobrin/util/keys/signal_context.h"
#include "waAdv/WAAdv.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

using namespace tobrin;
namespace mem = store::memstore;

namespace {

rt::Ctx bg() { return rt::Context::background(); }

types::JID jid(const std::string& user, const std::string& server, uint16_t device = 0) {
  types::JID j = types::NewJID(user, server);
  j.Device = device;
  return j;
}

// One global instance, g, is filled by make_setup and read by all four benchmarks. It has to be
// global because the sender hook and the C store hooks are lambdas without captures, so they can
// reach their data only through globals.
struct Setup {
  std::shared_ptr<store::Device> d;
  std::shared_ptr<Client> cli;
  std::shared_ptr<store::Device> asker;
  // The receipt and the node describe one and the same request, so sender, message id and type
  // have to agree between them when either is changed.
  events::Receipt receipt;
  binary::Node node;
  WAWebProtobufsE2E::Message msg;
  std::string address;       // the asking device's Signal address
  store::Bytes session;      // the library's bytes of our session with it
  std::size_t frames = 0;    // what the recording sender got
  std::string transport;     // a 1 KB consumer message in its transport
};
Setup g;

// Has to finish before the first benchmark runs. A step that returns an error aborts the process,
// since a half-built setup would give meaningless times.
void make_setup() {
  auto ctx = bg();
  g.d = mem::NewDevice(7);
  g.d->ID = jid("15550001", types::PhoneServer(), 7);
  g.d->LID = jid("99990001", types::LinkedIdServer(), 7);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("bench");
  account->set_accountsignaturekey(std::string(32, '\0'));
  account->set_accountsignature(std::string(64, '\0'));
  account->set_devicesignature(std::string(64, '\0'));
  g.d->Account = std::move(account);
  g.cli = NewClient(g.d);
  // Stands in for the network: it adds up the bytes and drops them, so g.frames is a byte total
  // and not a count of frames. The empty Error returned means success.
  g.cli->FrameSender = [](const rt::Ctx&, const binary::Bytes& b) -> Error {
    g.frames += b.size();
    return {};
  };
  g.asker = mem::NewDevice(2);
  // The name given here and device 1 together form the address "15550002:1", which the receipt's
  // sender has to resolve to. BuildSession returns an error value, so a true result is the
  // failure.
  if (mem::BuildSession(g.d, *ctx, g.asker, "15550002")) std::abort();
  g.msg.set_conversation(std::string(64, 'x'));
  const types::JID chat = jid("15550002", types::PhoneServer());
  // Stored under the chat without a device number and the id "R1". The receipt below repeats both,
  // which is what lets the ring lookup find the text.
  if (g.cli->addRecentMessage(ctx, chat, "R1", std::make_shared<WAWebProtobufsE2E::Message>(g.msg), nullptr))
    std::abort();
  g.receipt.Chat = chat;
  g.receipt.Sender = jid("15550002", types::PhoneServer(), 1);
  g.receipt.MessageIDs = {"R1"};
  g.receipt.Type = types::ReceiptType{"retry"};
  g.node = binary::Node{"receipt",
                        {{"from", g.receipt.Sender}, {"id", std::string("R1")}, {"type", std::string("retry")}},
                        binary::NodeList{binary::Node{"retry",
                                                      {{"count", std::string("1")},
                                                       {"id", std::string("R1")},
                                                       {"t", std::string("1700000000")},
                                                       {"v", std::string("1")}},
                                                      {}}}};
  g.address = g.receipt.Sender.SignalAddressUser() + ":1";
  // Reading the session back also proves that the address built from the sender is the one
  // BuildSession stored under. The outer check is for a failed read, the inner one for a missing
  // record.
  auto stored = g.d->Sessions->GetSession(*ctx, g.address);
  if (!stored || !stored->has_value()) std::abort();
  // The store keeps JSON, while the floor's load hook hands its bytes straight to the library, so
  // the conversion is done once here, outside any timing.
  auto lib = store::records::SessionFromJSON(**stored);
  if (!lib) std::abort();
  g.session = std::move(*lib);

  // Built from the inside out, because each layer carries the next one as already encoded bytes:
  // the 1,000-character text goes into the application message, and that into the transport.
  WAConsumerApplication::ConsumerApplication text;
  text.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(std::string(1000, 't'));
  WAMsgApplication::MessageApplication app;
  auto* slot = app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  slot->set_payload(proto::encode(text));
  slot->set_version(1);
  WAMsgTransport::MessageTransport t;
  t.mutable_payload()->mutable_applicationpayload()->set_payload(proto::encode(app));
  t.mutable_payload()->mutable_applicationpayload()->set_version(2);
  t.mutable_protocol()->mutable_integral()->set_padding("\x03\x03\x03");
  g.transport = proto::encode(t);
}

// Works on the live session store of g.d, whereas the floor works on g_copy, so the two benchmarks
// can run in either order without moving each other's session.
void BM_AnswerRetryReceipt(benchmark::State& state) {
  auto ctx = bg();
  for (auto _ : state) {
    {
      // Each device is answered nine times per message: start the count again.
      std::lock_guard lk(g.cli->incomingRetryRequestCounterLock);
      g.cli->incomingRetryRequestCounter.clear();
    }
    // The inner scope has ended by now, so the counter's lock is not held during the call. Taking
    // the lock and clearing the map do count towards the measured time.
    if (Error err = g.cli->handleRetryReceipt(ctx, g.receipt, g.node)) state.SkipWithError(err.message().c_str());
  }
  benchmark::DoNotOptimize(g.frames);
}

// ---- the floor ----------------------------------------------------------------------

store::Bytes g_copy;

// Sets only the session and identity hooks: encrypting on an existing session needs no pre-keys.
// The caller owns the returned context and has to destroy it.
signal_protocol_store_context* make_floor_store() {
  signal_protocol_store_context* store = nullptr;
  signal_protocol_store_context_create(&store, keys::SignalContext());
  signal_protocol_session_store ss{};
  // Returning 1 says that a record was found. The library takes over the buffer, so a new one is
  // made from g_copy on every load, and the address is ignored because there is just one session.
  ss.load_session_func = [](signal_buffer** rec, signal_buffer**, const signal_protocol_address*, void*) {
    *rec = signal_buffer_create(g_copy.data(), g_copy.size());
    return 1;
  };
  // Keeps the advanced session, so the next iteration encrypts with the next message key instead
  // of repeating the same step.
  ss.store_session_func = [](const signal_protocol_address*, uint8_t* r, size_t len, uint8_t*, size_t, void*) {
    g_copy.assign(r, r + len);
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
  // This hook and the next answer at once, without storing or comparing a key, so identity
  // bookkeeping adds nothing to the floor.
  is.save_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 0; };
  is.is_trusted_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; };
  // The library copies both hook structs into the context, which is why they can be locals here.
  // Their value-initialized user_data and destroy hooks stay null.
  signal_protocol_store_context_set_session_store(store, &ss);
  signal_protocol_store_context_set_identity_key_store(store, &is);
  return store;
}

void BM_AnswerFloor(benchmark::State& state) {
  // The function is entered several times, for calibration and for the repetitions. Resetting the
  // copy makes each entry start from the same record.
  g_copy = g.session;
  signal_protocol_store_context* store = make_floor_store();
  // The address in the loop holds only a pointer into this string, so the string has to outlive
  // every cipher made from it.
  const std::string name = g.receipt.Sender.SignalAddressUser();
  // Built once, so the loop pays for copying the identity node into each message but not for
  // making it.
  const binary::Node identity = g.cli->makeDeviceIdentityNode();
  std::size_t total = 0;
  for (auto _ : state) {
    const std::string plain = proto::encode(g.msg);
    const binary::Bytes padded = padMessage(binary::Bytes(plain.begin(), plain.end()));
    signal_protocol_address addr{name.c_str(), name.size(), 1};
    session_cipher* cipher = nullptr;
    session_cipher_create(&cipher, store, &addr, keys::SignalContext());
    ciphertext_message* out = nullptr;
    if (session_cipher_encrypt(cipher, padded.data(), padded.size(), &out) < 0) state.SkipWithError("encrypt");
    session_cipher_free(cipher);
    // The serialized buffer still belongs to the ciphertext message. The node copies its bytes, so
    // the message may be released only after the node is built.
    signal_buffer* ser = ciphertext_message_get_serialized(out);
    binary::Node n{"message",
                   {{"to", g.receipt.Sender},
                    {"type", std::string("text")},
                    {"id", std::string("R1")},
                    {"t", std::string("1700000000")},
                    {"device_fanout", std::string("false")}},
                   binary::NodeList{binary::Node{"enc",
                                                 {{"v", std::string("2")},
                                                  {"type", std::string("pkmsg")},
                                                  {"count", std::string("1")}},
                                                 binary::Bytes(signal_buffer_data(ser),
                                                               signal_buffer_data(ser) + signal_buffer_len(ser))},
                                    identity}};
    SIGNAL_UNREF(out);
    auto frame = binary::Marshal(n);
    total += frame ? frame->size() : 0;
  }
  benchmark::DoNotOptimize(total);
  signal_protocol_store_context_destroy(store);
}

// The view points into g.transport without copying it, so that string must stay unchanged while
// the loop runs.
void BM_DecodeArmadillo(benchmark::State& state) {
  const ByteView bytes(reinterpret_cast<const uint8_t*>(g.transport.data()), g.transport.size());
  for (auto _ : state) {
    // The result lives for one iteration, so freeing the event is timed along with building it.
    auto r = decodeArmadillo(bytes);
    if (!r || !r->Message) state.SkipWithError("decodeArmadillo failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_DecodeFloor(benchmark::State& state) {
  for (auto _ : state) {
    WAMsgTransport::MessageTransport t;
    WAMsgApplication::MessageApplication app;
    WAConsumerApplication::ConsumerApplication c;
    // Undoes the nesting of make_setup from the outside in. Each parse reads the payload the
    // previous one produced, and && stops at the first layer that fails.
    bool ok = t.ParseFromString(g.transport) && app.ParseFromString(t.payload().applicationpayload().payload()) &&
              c.ParseFromString(app.payload().subprotocol().consumermessage().payload());
    if (!ok) state.SkipWithError("parse");
    benchmark::DoNotOptimize(c);
  }
}

// Both sides of a ratio need the same time unit, because MedianReporter stores the adjusted time
// without converting it.
BENCHMARK(BM_AnswerRetryReceipt)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AnswerFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeArmadillo)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  // Keyed by the bare function name, without the repetition suffix, as main looks it up. Passing
  // the runs on to the base class keeps the usual console table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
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
  // Drops g's hold on the client while main is still running, instead of leaving it to the
  // destruction of globals.
  g.cli.reset();

  auto& m = reporter.medians;
  bool ok = true;
  // Divides the median of a by that of b: 30 us against 20 us gives 1.50, which still meets a goal
  // of 1.5. The unrounded value is compared, so 2.004 prints as 2.00 and is a miss. A pair with a
  // side filtered out leaves ok untouched.
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, double goal) {
    if (!m.count(a) || !m.count(b)) return;  // filtered out
    const double r = m[a] / m[b];
    const bool met = r <= goal;
    ok = ok && met;
    std::printf("%s: %.2f (goal <= %.2f)%s\n", what, r, goal, met ? "" : "  MISSED");
  };
  ratio("retry answer / floor", "BM_AnswerRetryReceipt", "BM_AnswerFloor", 2.0);
  // Remembers whether the first ratio passed, so that the explanation below appears only when the
  // decode ratio alone turned ok false. If the retry ratio has already missed, a decode miss is
  // printed without it.
  const bool before = ok;
  ratio("decodeArmadillo / three parses (1 KB)", "BM_DecodeArmadillo", "BM_DecodeFloor", 1.5);
  if (before && !ok)
    std::printf(
        "  why: beyond the three parses, each layer's bytes are walked once with the schema so that unknown\n"
        "  fields are kept as they arrived (about a fifth of the decode in a profile), the layers are held\n"
        "  on the heap to be shared by the event (the floor keeps them on its stack), and the event itself\n"
        "  is built and freed\n");
  return ok ? 0 : 1;
}
