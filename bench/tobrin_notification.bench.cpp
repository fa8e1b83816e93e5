// Notifications, each against its floor in the same run:
//   - handleDeviceNotification with one change on a cached list of 1,000
//     devices (an "add", then a "remove" of the same device, so that the
//     list stays as it was) against two participantListHashV2 calls over the
//     same lists plus one copy of the list (goal <= 2x);
//   - 10,000 notices without a handler (type "picture", no children) through
//     handleNotification to a recording frame sender against encoding the
//     same 10,000 <ack> nodes with the binary encoder into the same sender
//     (goal <= 2x).
// The run ends with the ratios; the exit code is 1 when a goal is missed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/store/memstore/memstore.h"

using namespace tobrin;

namespace {

constexpr int kDevices = 1000;
constexpr int kNotices = 10000;

const types::JID& nb_user() {
  static const types::JID u = types::NewJID("4915100000001", types::PhoneServer());
  return u;
}

std::vector<types::JID> nb_devices() {
  std::vector<types::JID> out;
  for (int i = 0; i < kDevices; ++i) {
    types::JID j = nb_user();
    j.Device = static_cast<uint16_t>(i + 1);
    out.push_back(j);
  }
  return out;
}

types::JID nb_added() {
  types::JID j = nb_user();
  j.Device = static_cast<uint16_t>(kDevices + 1);
  return j;
}

binary::Node nb_change(const std::string& tag, const std::string& hash) {
  binary::Node device{"device", {{"jid", nb_added()}}, {}};
  binary::Node change{tag, {{"device_hash", hash}}, binary::NodeList{device}};
  return binary::Node{"notification", {{"from", nb_user()}, {"type", std::string("devices")}}, binary::NodeList{change}};
}

void BM_DeviceNotificationAddRemove(benchmark::State& state) {
  auto client = NewClient(store::memstore::NewDevice(1));
  auto base = nb_devices();
  auto grown = base;
  grown.push_back(nb_added());
  const binary::Node add = nb_change("add", participantListHashV2(grown));
  const binary::Node remove = nb_change("remove", participantListHashV2(base));
  client->userDevicesCache[nb_user()] = deviceCache{base, participantListHashV2(base)};
  auto ctx = rt::Context::background();
  bool adding = true;
  for (auto _ : state) {
    client->handleDeviceNotification(ctx, adding ? add : remove);
    adding = !adding;
  }
  auto it = client->userDevicesCache.find(nb_user());
  if (it == client->userDevicesCache.end()) std::abort();  // a hash did not match
}

void BM_TwoHashesAndACopy(benchmark::State& state) {
  auto base = nb_devices();
  auto grown = base;
  grown.push_back(nb_added());
  bool adding = true;
  for (auto _ : state) {
    const auto& from = adding ? base : grown;
    const auto& to = adding ? grown : base;
    auto h1 = participantListHashV2(from);
    std::vector<types::JID> copy = from;
    auto h2 = participantListHashV2(to);
    benchmark::DoNotOptimize(h1);
    benchmark::DoNotOptimize(h2);
    benchmark::DoNotOptimize(copy);
    adding = !adding;
  }
}

binary::Node nb_notice(int i) {
  return binary::Node{"notification",
                      {{"from", types::NewJID("4915100000001", types::PhoneServer())},
                       {"id", std::to_string(100000 + i)},
                       {"t", std::string("1700000000")},
                       {"type", std::string("picture")}},
                      {}};
}

binary::Node nb_ack(int i) {
  return binary::Node{"ack",
                      {{"class", std::string("notification")},
                       {"id", std::to_string(100000 + i)},
                       {"to", types::NewJID("4915100000001", types::PhoneServer())},
                       {"type", std::string("picture")}},
                      {}};
}

struct NbSender {
  std::size_t frames = 0, bytes = 0;
  Error operator()(const rt::Ctx&, const binary::Bytes& b) {
    ++frames;
    bytes += b.size();
    return {};
  }
};

void BM_NoticesThroughTheRouter(benchmark::State& state) {
  auto client = NewClient(store::memstore::NewDevice(1));
  // Acknowledged on the handling task, as the router does with synchronous acknowledgement.
  client->SynchronousAck = true;
  auto sender = std::make_shared<NbSender>();
  client->FrameSender = [sender](const rt::Ctx& ctx, const binary::Bytes& b) { return (*sender)(ctx, b); };
  std::vector<binary::Node> notices;
  for (int i = 0; i < kNotices; ++i) notices.push_back(nb_notice(i));
  auto ctx = rt::Context::background();
  for (auto _ : state) {
    for (const auto& n : notices) client->handleNotification(ctx, n);
  }
  if (sender->frames != static_cast<std::size_t>(state.iterations()) * kNotices) std::abort();
}

void BM_EncodeAcks(benchmark::State& state) {
  // The same sender as the client's: a recording sender behind the same callable.
  auto sender = std::make_shared<NbSender>();
  std::function<Error(const rt::Ctx&, const binary::Bytes&)> send = [sender](const rt::Ctx& ctx,
                                                                            const binary::Bytes& b) {
    return (*sender)(ctx, b);
  };
  std::vector<binary::Node> acks;
  for (int i = 0; i < kNotices; ++i) acks.push_back(nb_ack(i));
  auto ctx = rt::Context::background();
  for (auto _ : state) {
    for (const auto& a : acks) {
      auto bytes = binary::Marshal(a);
      if (!bytes) std::abort();
      if (Error err = send(ctx, *bytes)) std::abort();
    }
  }
  benchmark::DoNotOptimize(sender->bytes);
}

BENCHMARK(BM_DeviceNotificationAddRemove)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_TwoHashesAndACopy)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_NoticesThroughTheRouter)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_EncodeAcks)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// Keeps the median real time of each benchmark, in ns.
class NotificationMedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        double scale = r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1;
        medians[r.run_name.function_name] = r.GetAdjustedRealTime() * scale;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  NotificationMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& m = reporter.medians;
  bool ok = true;
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, double goal) {
    if (!m.count(a) || !m.count(b)) return;  // filtered out
    double r = m[a] / m[b];
    bool met = r <= goal;
    ok = ok && met;
    std::printf("%s: %.2f (goal <= %.2f)%s\n", what, r, goal, met ? "" : "  MISSED");
  };
  ratio("handleDeviceNotification, one change on 1,000 cached devices / two hashes and a copy",
        "BM_DeviceNotificationAddRemove", "BM_TwoHashesAndACopy", 2.0);
  ratio("10,000 notices through handleNotification / encoding 10,000 acks", "BM_NoticesThroughTheRouter",
        "BM_EncodeAcks", 2.0);
  return ok ? 0 : 1;
}
