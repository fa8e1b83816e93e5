// Decode and re-encode of a history-sync style payload, in bytes per second,
// beside the reference of the same run: the whole `protoc --decode` process
// reading the same bytes (goal: at least ten times faster on 1 MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include <google/protobuf/arena.h>

#include "tobrin/proto/proto.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

extern char** environ;

namespace {

std::string history_bytes(size_t target) {
  WAWebProtobufsHistorySync::HistorySync hs;
  hs.set_synctype(2);  // FULL
  int n = 0;
  while (hs.ByteSizeLong() < target) {
    auto* conv = hs.add_conversations();
    conv->set_id("1555000" + std::to_string(n) + "@s.whatsapp.net");
    for (int i = 0; i < 20; ++i, ++n) {
      auto* info = conv->add_messages()->mutable_message();
      info->mutable_key()->set_remotejid(conv->id());
      info->mutable_key()->set_fromme(i % 2 == 0);
      info->mutable_key()->set_id("3EB0" + std::to_string(n));
      info->set_messagetimestamp(1700000000 + uint64_t(n));
      info->set_pushname("Someone " + std::to_string(n % 50));
      auto* msg = info->mutable_message();
      if (i % 3 == 0) {
        msg->set_conversation("See you at the station at " + std::to_string(n % 24) + ":00, bring the tickets.");
      } else {
        auto* ext = msg->mutable_extendedtextmessage();
        ext->set_text("A longer note with a link https://example.org/" + std::to_string(n));
        ext->mutable_contextinfo()->set_stanzaid("3EB0" + std::to_string(n - 1));
        ext->mutable_contextinfo()->mutable_quotedmessage()->set_conversation("earlier text " + std::to_string(n));
      }
    }
  }
  return tobrin::proto::encode(hs);
}

const std::string& payload() {
  static const std::string b = history_bytes(1 << 20);
  return b;
}

// A history blob is decoded once and dropped whole, so it lives in an arena.
void BM_DecodeEncodeHistorySync(benchmark::State& state) {
  const std::string& bytes = payload();
  std::string out;
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* hs = google::protobuf::Arena::CreateMessage<WAWebProtobufsHistorySync::HistorySync>(&arena);
    tobrin::proto::decode(bytes, *hs);
    tobrin::proto::encode(*hs, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != bytes) state.SkipWithError("re-encoding changed the bytes");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeEncodeHistorySync)->Unit(benchmark::kMillisecond);

// The reference: one whole `protoc --decode` run over the same bytes.
void BM_ProtocDecodeProcess(benchmark::State& state) {
  const std::string& bytes = payload();
  char in_path[] = "/tmp/proto_decode_bench_XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  close(fd);
  std::string include = std::string("-I") + TOBRIN_PROTO_ROOT, sys = std::string("-I") + TOBRIN_PROTOBUF_INCLUDE;
  std::vector<std::string> args{TOBRIN_PROTOC, include, sys, "--decode=WAWebProtobufsHistorySync.HistorySync",
                                "waHistorySync/WAWebProtobufsHistorySync.proto"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start protoc");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("protoc --decode failed");
      break;
    }
  }
  unlink(in_path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_ProtocDecodeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
