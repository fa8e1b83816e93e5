// The chat tool layer's two hot checks, each beside its bare floor in the
// same run:
// - inspect_response of a 16 KB reply holding three calls against a bare
//   strict parse of the same text plus three schema validations (goal: within
//   1.5x);
// - refs_allowed of 256 message citations on the busy-owner profile against
//   bare prepared lookups of the same rows (goal: within 3x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "chat/tool_protocol.hpp"
#include "chat/tools/read_tools.hpp"
#include "chat/verify/grants.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"
#include "util/jsonschema.hpp"
#include "util/strict_json.hpp"

namespace fs = std::filesystem;
namespace chat = kavio::chat;
using nlohmann::ordered_json;

namespace {

// Three source_search calls whose queries fill the reply to about 16 KB.
std::string sixteen_kb_reply() {
  ordered_json env = {{"owner_plan", {{"intent", "look up the dinner plans"}}}, {"tool_calls", ordered_json::array()}};
  for (int i = 0; i < 3; ++i)
    env["tool_calls"].push_back({{"name", "source_search"},
                                 {"arguments", {{"query", std::string(199, 'a' + i)}, {"limit", 12}}}});
  std::string filler(16 * 1024 - env.dump().size() - 20, 'x');
  env["owner_plan"]["note"] = filler;
  return "```json\n" + env.dump() + "\n```";
}

struct Reply {
  std::string text = sixteen_kb_reply();
  std::vector<chat::tool_protocol::ToolSpec> catalogue = chat::read_tools::catalogue();
};

Reply& reply() {
  static Reply r;
  return r;
}

void BM_InspectResponse16K(benchmark::State& state) {
  auto& r = reply();
  for (auto _ : state) {
    auto res = chat::tool_protocol::inspect_response(r.text, r.catalogue);
    if (res.kind != "calls") state.SkipWithError("reply did not classify as calls");
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_InspectResponse16K);

void BM_BareParseAndThreeValidations(benchmark::State& state) {
  auto& r = reply();
  const chat::tool_protocol::ToolSpec* spec = nullptr;
  for (const auto& s : r.catalogue)
    if (s.name == "source_search") spec = &s;
  const std::string body = r.text.substr(8, r.text.size() - 12);
  for (auto _ : state) {
    auto v = kavio::util::parse_strict_json(body);
    for (const auto& call : v["tool_calls"]) benchmark::DoNotOptimize(spec->compiled->validate(call["arguments"], 8));
  }
}
BENCHMARK(BM_BareParseAndThreeValidations);

struct BusyOwner {
  fs::path dir = fs::temp_directory_path() / ("kavio-chat-owner-" + std::to_string(::getpid()));
  std::string db;
  kavio::store::Db con;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  std::vector<std::string> refs;
  std::vector<std::int64_t> ids;
  BusyOwner() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    kavio::testing::peers::write_busy_owner(db, 7, 1.0);
    con = kavio::store::Db::open(db);
    // The newest 256 messages of sources the owner's grants allow, so the
    // check resolves every citation instead of stopping at a denied one.
    const auto view = chat::grants::ordinary_view(con);
    for (const auto& r : con.query("SELECT id, source FROM messages ORDER BY id DESC LIMIT 5000")) {
      if (ids.size() == 256) break;
      if (!chat::grants::source_permitted(view, r.get_text("source"))) continue;
      ids.push_back(r.get_int("id"));
      refs.push_back("message:" + std::to_string(ids.back()));
    }
  }
  ~BusyOwner() {
    con.close();
    fs::remove_all(dir);
  }
};

BusyOwner& owner() {
  static BusyOwner o;
  return o;
}

void BM_RefsAllowed256(benchmark::State& state) {
  auto& o = owner();
  const auto view = chat::grants::ordinary_view(o.con);
  if (o.refs.size() != 256 || !chat::grants::refs_allowed(view, o.refs, std::nullopt, &o.clock))
    state.SkipWithError("the chain is not 256 permitted citations");
  for (auto _ : state) {
    const bool ok = chat::grants::refs_allowed(view, o.refs, std::nullopt, &o.clock);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RefsAllowed256)->Unit(benchmark::kMicrosecond);

void BM_BarePreparedLookups256(benchmark::State& state) {
  auto& o = owner();
  auto stmt = o.con.prepare("SELECT source FROM messages WHERE id = ?");
  for (auto _ : state) {
    for (const auto id : o.ids) {
      stmt.reset();
      stmt.bind(1, id);
      if (stmt.step()) benchmark::DoNotOptimize(stmt.get_text(0));
    }
  }
}
BENCHMARK(BM_BarePreparedLookups256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
