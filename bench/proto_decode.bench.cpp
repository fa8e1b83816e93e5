// Decode and re-encode of a history-sync style payload, in bytes per second,
// beside the reference of the same run: the whole `protoc --decode` process
// reading the same bytes (goal: at least ten times faster on 1 MB).
// And decode + encode of a 1 KB message on a 2 MiB thread beside the same on
// an 8 MiB thread (goal: ratio_2mib_vs_8mib <= 1.5) and beside the runtime's
// own ParseFromString + SerializeToString (goal: ratio_vs_runtime <= 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include <google/protobuf/arena.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "tobrin/proto/proto.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

// Measures protobuf decoding and re-encoding at two sizes. For the history payload, an in-process
// benchmark and a spawned protoc process read the same bytes, which are built once and kept. For
// the small message, ns_per_call runs the work on threads with a chosen stack size, and the
// results come out as counters, not as the benchmark's own time. The payloads are encoded by
// tobrin::proto::encode itself, and the benchmarks of that codec compare their output with them.
extern char** environ;

namespace {

std::string history_bytes(size_t target) {
  WAWebProtobufsHistorySync::HistorySync hs;
  hs.set_synctype(2);  // FULL
  int n = 0;
  // The size is checked once per conversation of 20 messages, so the result can pass target by up
  // to one conversation.
  while (hs.ByteSizeLong() < target) {
    auto* conv = hs.add_conversations();
    conv->set_id("1555000" + std::to_string(n) + "@s.whatsapp.net");
    // n runs on across conversations, which keeps message ids distinct and makes conversation ids
    // step by 20: 15550000, then 155500020.
    for (int i = 0; i < 20; ++i, ++n) {
      auto* info = conv->add_messages()->mutable_message();
      info->mutable_key()->set_remotejid(conv->id());
      info->mutable_key()->set_fromme(i % 2 == 0);
      info->mutable_key()->set_id("3EB0" + std::to_string(n));
      info->set_messagetimestamp(1700000000 + uint64_t(n));
      info->set_pushname("Someone " + std::to_string(n % 50));
      auto* msg = info->mutable_message();
      // Of each 20 messages, 7 are plain text (i = 0, 3, ... 18) and 13 carry a nested quoted
      // message.
      if (i % 3 == 0) {
        msg->set_conversation("See you at the station at " + std::to_string(n % 24) + ":00, bring the tickets.");
      } else {
        auto* ext = msg->mutable_extendedtextmessage();
        ext->set_text("A longer note with a link https://example.org/" + std::to_string(n));
        // i = 0 takes the plain branch, so n is at least 1 here and n - 1 cannot go negative.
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
    // A fresh arena per iteration puts allocation and release of the whole message tree inside the
    // measured time.
    google::protobuf::Arena arena;
    auto* hs = google::protobuf::Arena::CreateMessage<WAWebProtobufsHistorySync::HistorySync>(&arena);
    tobrin::proto::decode(bytes, *hs);
    tobrin::proto::encode(*hs, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Checked after the loop to keep the comparison out of the timing; it sees the output of the
  // last iteration.
  if (out != bytes) state.SkipWithError("re-encoding changed the bytes");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeEncodeHistorySync)->Unit(benchmark::kMillisecond);

// The reference: one whole `protoc --decode` run over the same bytes.
void BM_ProtocDecodeProcess(benchmark::State& state) {
  const std::string& bytes = payload();
  std::string in_path = (std::filesystem::temp_directory_path() / "proto_decode_bench_XXXXXX").string();
  // mkstemp writes the final name over the XXXXXX in place, so in_path holds the real path from
  // here on.
  int fd = mkstemp(in_path.data());
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  close(fd);
  // The macros must expand to string literals, since they are joined to "-I" at compile time.
  const std::string include = "-I" TOBRIN_PROTO_ROOT, sys = "-I" TOBRIN_PROTOBUF_INCLUDE;
  std::vector<std::string> args{TOBRIN_PROTOC, include, sys, "--decode=WAWebProtobufsHistorySync.HistorySync",
                                "waHistorySync/WAWebProtobufsHistorySync.proto"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change while argv is in use.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens the file itself, so each run starts reading at offset 0.
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawn does not search PATH, so TOBRIN_PROTOC has to be a path to the program.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start protoc");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status means something only after a normal exit, so a protoc killed by a signal is
    // caught by the first test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("protoc --decode failed");
      break;
    }
  }
  // The loop is left with break on failure, not return, so that the input file is removed here in
  // those cases too.
  unlink(in_path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
// The work happens in a child process, whose CPU time is not this thread's, so wall time is used.
BENCHMARK(BM_ProtocDecodeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// A text message quoting another, with mentions and a link preview: 1 KB.
const std::string& kb_message() {
  static const std::string b = [] {
    WAWebProtobufsE2E::Message m;
    auto* ext = m.mutable_extendedtextmessage();
    ext->set_text("Are we still on for Thursday? The venue moved, details here https://example.org/events/4711");
    ext->set_matchedtext("https://example.org/events/4711");
    ext->set_title("Spring meetup at the old library");
    ext->set_description("Talks, snacks and a walk along the river afterwards; bring a friend.");
    auto* ci = ext->mutable_contextinfo();
    ci->set_stanzaid("3EB0C431C26A1916E0A5");
    ci->set_participant("15550001111@s.whatsapp.net");
    for (int i = 0; i < 4; ++i) ci->add_mentionedjid("1555000" + std::to_string(2000 + i) + "@s.whatsapp.net");
    auto* q = ci->mutable_quotedmessage()->mutable_extendedtextmessage();
    q->set_text("Reminder: the meetup is this Thursday at seven, see you all there. Let me know if you need a ride.");
    q->mutable_contextinfo()->set_stanzaid("3EB0AA11BB22CC33DD44");
    auto* mi = m.mutable_messagecontextinfo();
    mi->set_messagesecret(std::string(32, '\x5a'));
    mi->mutable_devicelistmetadata()->set_senderkeyhash(std::string(10, '\x11'));
    mi->mutable_devicelistmetadata()->set_sendertimestamp(1700000000);
    mi->mutable_devicelistmetadata()->set_recipientkeyhash(std::string(10, '\x22'));
    mi->mutable_devicelistmetadata()->set_recipienttimestamp(1700000001);
    while (m.ByteSizeLong() < 1000) ci->add_mentionedjid("15550009999@s.whatsapp.net");
    // The loop above adds one short mention at a time, so the message ends just past 1,000 bytes.
    return tobrin::proto::encode(m);
  }();
  return b;
}

// Nanoseconds per call of fn, best of three runs of n calls on a thread whose
// stack is `stack` bytes.
double ns_per_call(size_t stack, int n, const std::function<void()>& fn) {
  // Carries input and result through the single void pointer that a pthread start routine takes;
  // best starts at 1e300 so that the first run replaces it.
  struct Arg {
    const std::function<void()>* fn;
    int n;
    double best;
  } arg{&fn, n, 1e300};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_t th;
  pthread_create(&th, &attr, [](void* p) -> void* {
    auto* a = static_cast<Arg*>(p);
    // n / 10 untimed calls come first: 2,000 for n = 20,000.
    for (int i = 0; i < a->n / 10; ++i) (*a->fn)();  // warm up
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < a->n; ++i) (*a->fn)();
      // Total time over calls: 10 ms for 20,000 calls gives 500 ns.
      double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / a->n;
      a->best = std::min(a->best, ns);
    }
    return nullptr;
  }, &arg);
  pthread_attr_destroy(&attr);
  // arg lives in this stack frame and the thread writes to it, so the join must come before best
  // is read and before returning.
  pthread_join(th, nullptr);
  return arg.best;
}

void BM_DecodeEncode1KBByStack(benchmark::State& state) {
  const std::string& bytes = kb_message();
  bool same = true;
  auto ours = [&] {
    WAWebProtobufsE2E::Message m;
    tobrin::proto::decode(bytes, m);
    std::string out = tobrin::proto::encode(m);
    // Only the sizes are compared, which costs little inside the timed calls. The worker thread
    // writes same, and the join in ns_per_call makes it visible here.
    if (out.size() != bytes.size()) same = false;
  };
  auto runtime = [&] {
    WAWebProtobufsE2E::Message m;
    m.ParseFromString(bytes);
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  };
  double small = 0, big = 0, rt = 0;
  for (auto _ : state) {
    // The three measurements run one after another and do not compete; each makes 2,000 warm-up
    // and 60,000 timed calls.
    small = ns_per_call(size_t(2) << 20, 20000, ours);
    big = ns_per_call(size_t(8) << 20, 20000, ours);
    rt = ns_per_call(size_t(8) << 20, 20000, runtime);
  }
  if (!same) state.SkipWithError("re-encoding changed the size");
  state.counters["bytes"] = double(bytes.size());
  state.counters["ns_2mib"] = small;
  state.counters["ns_8mib"] = big;
  state.counters["ns_runtime"] = rt;
  state.counters["ratio_2mib_vs_8mib"] = small / big;  // goal: <= 1.5
  // The codec's figure is from the 2 MiB thread and the runtime's from the 8 MiB one, so any cost
  // of the smaller stack counts against the codec.
  state.counters["ratio_vs_runtime"] = small / rt;     // goal: <= 2
}
// One iteration is enough because ns_per_call does its own repetition; the reported time is that
// of all three measurements together.
BENCHMARK(BM_DecodeEncode1KBByStack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
