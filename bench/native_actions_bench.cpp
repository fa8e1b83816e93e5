// One `whatsapp_status` through the native action client (spawn the action
// server, initialise, list, call; the stand-in sender answers) against a
// bare `mcp-serve` round trip of the same shape in the same run (goal: the
// client's call <= 1.5x the bare round trip).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "actions/executors/native_mcp.hpp"
#include "keychain/keychain.hpp"
#include "mcp/client.hpp"
#include "mcp/session.hpp"
#include "testing/peers/fake_tools.hpp"
#include "testing/peers/peer_process.hpp"
#include "tobrin/types/jid.h"

using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace nm = kavio::actions::executors::native_mcp;

namespace {

// Builds the directory, config file and programs both benchmarks share. dir is declared first, so
// it exists before the other members and is destroyed after pellis, whose tool is placed inside
// it.
struct Profile {
  kavio::testing::peers::PeerDir dir{"kavio-native-actions-bench-"};
  std::string core;
  ordered_json cfg;
  std::unique_ptr<kavio::testing::peers::FakeTool> pellis;
  Profile() {
    // The program with the stand-in sender beside it, where the server looks.
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms::owner_all);
    const fs::path built = fs::path(KAVIO_BUILD_DIR) / "core" / "kavio-core";
    std::error_code ec;
    // A hard link avoids copying the program but fails when the build tree is on another file
    // system. The error code catches that and the copy takes over; a failed copy throws.
    fs::create_hard_link(built, bin / "kavio-core", ec);
    if (ec) fs::copy_file(built, bin / "kavio-core");
    core = (bin / "kavio-core").string();
    pellis = std::make_unique<kavio::testing::peers::FakeTool>(kavio::testing::peers::fake_pellis(bin));
    const std::string account = "15550001111@" + tobrin::types::PhoneServer();
    kavio::testing::peers::write_file(dir / "config.yaml", "actions:\n  whatsapp_sender:\n    enabled: true\n"
                                                           "    account_id: \"" + account + "\"\n");
    fs::create_directories(dir / "pellis");
    fs::permissions(dir / "pellis", fs::perms::owner_all);
    kavio::testing::peers::write_file(dir / "pellis" / "session.db", "paired\n");
    ::setenv("QUENDO_CONFIG", (dir / "config.yaml").c_str(), 1);
    ::unsetenv("QUENDO_DB");
    // Repeats config.yaml in memory: the client is given this object, while a spawned server is
    // pointed at the file. Change the account or the enabled flag in both places.
    cfg = {{"actions", {{"whatsapp_sender", {{"enabled", true}, {"account_id", account}}}}}};
    // Makes the client start the program linked above, the same one the bare round trip names in
    // its manifest.
    nm::set_server_command(core);
  }
};

// Built on first use and then kept until the process exits, so both benchmarks and their
// repetitions use one profile. They call it ahead of their loops, which keeps the set-up out of
// the timing.
Profile& profile() {
  static Profile p;
  return p;
}

void BM_NativeActionStatusCall(benchmark::State& state) {
  auto& p = profile();
  const std::string account = p.cfg["actions"]["whatsapp_sender"]["account_id"].get<std::string>();
  for (auto _ : state) {
    auto answer = nm::call(p.cfg, "whatsapp_status", {{"account_id", account}});
    // A missing state reads as an empty string and counts as not ready, so such an answer is
    // reported as an error and not as a time.
    if (answer.value("state", "") != "ready") state.SkipWithError("the stand-in sender was not ready");
  }
}
// Prints the aggregates over five repetitions. The 1.5x goal is not computed here; it is read by
// comparing this result with the bare one below.
BENCHMARK(BM_NativeActionStatusCall)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareMcpServeRoundTrip(benchmark::State& state) {
  auto& p = profile();
  // HOME is checked first because a string cannot be built from a null pointer. QUENDO_CONFIG
  // names the same file as in the client's benchmark, and the spool directory stays inside the
  // profile's directory.
  const ordered_json manifest{{"transport", "stdio"},
                              {"location", "local"},
                              {"command", p.core},
                              {"args", ordered_json::array({"mcp-serve"})},
                              {"timeout_seconds", 35},
                              {"env", {{"HOME", std::getenv("HOME") ? std::getenv("HOME") : "/"},
                                       {"PATH", "/usr/bin:/bin"},
                                       {"QUENDO_CONFIG", (p.dir / "config.yaml").string()},
                                       {"KAVIO_NATIVE_SPOOL_ROOT", (p.dir / "spool").string()}}}};
  for (auto _ : state) {
    auto out = kavio::mcp::run(
        manifest,
        [](kavio::mcp::ClientSession& s) {
          auto inventory = kavio::mcp::inventory(s);
          // Takes the first tool in listing order, so the server must offer at least one. Its
          // arguments are empty, and a refusal is fine: is_error is recorded but not checked,
          // since the round trip is what counts.
          const std::string first = inventory["tools"].begin().key();
          auto r = s.call_tool(first, ordered_json::object());
          return ordered_json{{"error", r.is_error}};
        },
        kavio::platform::keychain::default_keychain_runner());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareMcpServeRoundTrip)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
