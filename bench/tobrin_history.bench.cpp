// ParseWebMessage over every stored message of a generated 100,000-message
// history blob, beside the decode of the same blob in the same run.
// Goal: ratio_parse_vs_decode <= 1 (converting every message costs no more
// than decoding the blob that carries them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "tobrin/client.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/memstore/memstore.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace {

using namespace tobrin;
using HistorySyncPB = WAWebProtobufsHistorySync::HistorySync;

// Every item count here assumes these two together: 100 * 1,000 = 100,000 messages per pass.
// BM_ParseVsDecode also compares the number of converted messages with this product.
constexpr int CONVERSATIONS = 100;
constexpr int PER_CONVERSATION = 1000;

// A third each of direct, group and LID chats; texts, some wrapped, some own.
const std::string& blob_bytes() {
  // A function-local static, so the blob is built and encoded on the first call only and later
  // calls return the same bytes. The benchmarks reach it before their timing loops, which keeps
  // generation out of the measured time.
  static const std::string bytes = [] {
    HistorySyncPB hs;
    hs.set_synctype(3);
    for (int c = 0; c < CONVERSATIONS; ++c) {
      auto* conv = hs.add_conversations();
      // The chat kind follows c % 3: c = 0 gives a phone number, c = 1 the group user 1203631, c =
      // 2 the LID user 90002. Over 100 conversations that makes 34 direct, 33 group and 33 LID
      // chats.
      std::string chat = c % 3 == 0   ? std::to_string(15550000000 + c) + "@" + types::PhoneServer()
                         : c % 3 == 1 ? "120363" + std::to_string(c) + "@" + types::GroupChatServer()
                                      : std::to_string(90000 + c) + "@" + types::LinkedIdServer();
      conv->set_id(chat);
      for (int m = 0; m < PER_CONVERSATION; ++m) {
        auto* info = conv->add_messages()->mutable_message();
        auto* key = info->mutable_key();
        key->set_remotejid(chat);
        key->set_fromme(m % 4 == 0);
        // The number is unique across the whole blob: c = 2 and m = 5 give 2 * 1000 + 5, so the id
        // is 3EB02005.
        key->set_id("3EB0" + std::to_string(c * PER_CONVERSATION + m));
        // Only group messages from others name a sender. The condition m % 4 != 0 is the exact
        // opposite of the fromme flag above, and m % 17 spreads them over 17 senders.
        if (c % 3 == 1 && m % 4)
          key->set_participant(std::to_string(15551000000 + m % 17) + "@" + types::PhoneServer());
        info->set_messagetimestamp(1700000000 + m);
        info->set_pushname("Someone");
        auto* msg = info->mutable_message();
        std::string text = "a stored message of some ordinary length, number " + std::to_string(m);
        // Every fifth message, 200 in each conversation, carries its text one level deeper, so
        // unwrapping is part of the measured conversion.
        if (m % 5 == 0)
          msg->mutable_ephemeralmessage()->mutable_message()->set_conversation(text);
        else
          msg->set_conversation(text);
      }
    }
    return proto::encode(hs);
  }();
  return bytes;
}

std::shared_ptr<Client> history_client() {
  auto device = store::memstore::NewDevice(1);
  device->ID = types::NewADJID("15550009999", 0, 7);
  device->LID = types::NewJID("90009999", types::LinkedIdServer());
  return NewClient(device);
}

// Shared ownership is needed because parse_all hands out pointers into this object.
std::shared_ptr<const HistorySyncPB> decoded() {
  auto hs = std::make_shared<HistorySyncPB>();
  proto::decode(blob_bytes(), *hs);
  return hs;
}

// Every message of the blob through ParseWebMessage; the count of events.
int64_t parse_all(Client& client, const std::shared_ptr<const HistorySyncPB>& hs) {
  int64_t ok = 0;
  for (const auto& conv : hs->conversations()) {
    auto parsed = types::ParseJID(conv.id());
    types::JID chat = parsed ? *parsed : types::JID{};
    for (const auto& hm : conv.messages()) {
      // The aliasing constructor points at the inner message but shares the reference count of hs.
      // Nothing is copied, and any event that keeps its record keeps the whole decoded history
      // alive.
      std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> record(hs, &hm.message());
      auto evt = client.ParseWebMessage(chat, std::move(record));
      ok += evt.ok();
      benchmark::DoNotOptimize(evt);
    }
  }
  return ok;
}

void BM_DecodeHistoryBlob(benchmark::State& state) {
  const std::string& bytes = blob_bytes();
  for (auto _ : state) {
    HistorySyncPB hs;
    proto::decode(bytes, hs);
    benchmark::DoNotOptimize(hs);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * CONVERSATIONS * PER_CONVERSATION);
}

void BM_ParseWebMessageAll(benchmark::State& state) {
  auto client = history_client();
  auto hs = decoded();
  for (auto _ : state) benchmark::DoNotOptimize(parse_all(*client, hs));
  state.SetItemsProcessed(int64_t(state.iterations()) * CONVERSATIONS * PER_CONVERSATION);
}

// Both in one run, alternating, best of five each.
void BM_ParseVsDecode(benchmark::State& state) {
  auto client = history_client();
  auto hs = decoded();
  // Larger than any real duration, so the first round replaces both values.
  double best_decode = 1e300, best_parse = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      {
        // The object is destroyed at the closing brace, after the clock has been read, so freeing
        // it does not count towards the decode time.
        HistorySyncPB fresh;
        proto::decode(blob_bytes(), fresh);
        benchmark::DoNotOptimize(fresh);
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best_decode = std::min(best_decode, took);
      }
      t0 = std::chrono::steady_clock::now();
      int64_t n = parse_all(*client, hs);
      auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best_parse = std::min(best_parse, took);
      if (n != CONVERSATIONS * PER_CONVERSATION) state.SkipWithError("a stored message did not convert");
    }
  }
  state.counters["decode_ms"] = best_decode * 1e3;
  state.counters["parse_ms"] = best_parse * 1e3;
  state.counters["ratio_parse_vs_decode"] = best_parse / best_decode;  // goal: <= 1
}

}  // namespace

BENCHMARK(BM_DecodeHistoryBlob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWebMessageAll)->Unit(benchmark::kMillisecond);
// One iteration already holds the five alternating rounds; more would only repeat them.
BENCHMARK(BM_ParseVsDecode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
