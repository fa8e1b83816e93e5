// Binary node Marshal and Unmarshal of a 1 KB message node, beside the
// reference of the same run: protobuf's parse of a 1 KB WebMessageInfo.
// Goals: each at most 3 µs, and at most twice the protobuf parse.
#include <benchmark/benchmark.h>

#include "tobrin/binary/binary.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace {

using namespace tobrin;

// Times encoding and decoding of one fixed node tree and, as a yardstick, a protobuf parse of a
// message of similar size. message_node supplies the tree, and encoded() keeps its marshalled form
// for the decoding benchmark and for the size labels. The inputs are built outside the timed
// loops, and no ratio is computed here: the goals are read off the printed times.
binary::Node message_node() {
  using binary::Node;
  using binary::NodeList;
  Node enc{"enc", {{"v", std::string("2")}, {"type", std::string("msg")}}, binary::Bytes(880, 0x5a)};
  Node n{"message",
         {{"id", std::string("3EB0C431F1D2A8B9E3D2")},
          {"from", types::NewJID("120363041234567890", types::GroupChatServer())},
          {"participant", types::NewADJID("15551234567", 0, 3)},
          {"notify", std::string("Someone Somewhere")},
          {"t", std::string("1700000000")},
          {"type", std::string("text")},
          {"offline", std::string("0")}},
         NodeList{enc, Node{"device-identity", {}, binary::Bytes(40, 0x11)}}};
  return n;
}

// Marshalled once, on first use. The first byte of Marshal's output is cut off because Unmarshal
// is given the data without it; BM_Marshal1KB adds 1 back for its label, so the two labels differ
// by one byte.
const binary::Bytes& encoded() {
  static const binary::Bytes b = [] {
    auto r = binary::Marshal(message_node());
    return binary::Bytes(r->begin() + 1, r->end());
  }();
  return b;
}

void BM_Marshal1KB(benchmark::State& state) {
  binary::Node n = message_node();
  for (auto _ : state) {
    auto out = binary::Marshal(n);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::to_string(encoded().size() + 1) + " bytes");
}
BENCHMARK(BM_Marshal1KB);

void BM_Unmarshal1KB(benchmark::State& state) {
  const binary::Bytes& b = encoded();
  for (auto _ : state) {
    auto n = binary::Unmarshal(b);
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(std::to_string(b.size()) + " bytes");
}
BENCHMARK(BM_Unmarshal1KB);

std::string web_message_bytes() {
  WAWebProtobufsWeb::WebMessageInfo info;
  info.mutable_key()->set_remotejid("120363041234567890@g.invalid");
  info.mutable_key()->set_fromme(false);
  info.mutable_key()->set_id("3EB0C431F1D2A8B9E3D2");
  info.mutable_key()->set_participant("15551234567@s.invalid");
  info.set_messagetimestamp(1700000000);
  info.set_pushname("Someone Somewhere");
  std::string text;
  // Adds a 51-byte sentence until the whole message, not just the text, reaches 1,024 bytes, so
  // the result is between 1,024 and 1,074 bytes long.
  while (info.ByteSizeLong() < 1024) {
    text += "See you at the station at nine, bring the tickets. ";
    info.mutable_message()->set_conversation(text);
  }
  return info.SerializeAsString();
}

void BM_ProtobufParseWebMessageInfo1KB(benchmark::State& state) {
  static const std::string bytes = web_message_bytes();
  for (auto _ : state) {
    // A fresh message each round keeps its construction, allocations and destruction in the
    // measurement, as Unmarshal also produces a new node each time.
    WAWebProtobufsWeb::WebMessageInfo info;
    bool ok = info.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}
BENCHMARK(BM_ProtobufParseWebMessageInfo1KB);

}  // namespace

BENCHMARK_MAIN();
