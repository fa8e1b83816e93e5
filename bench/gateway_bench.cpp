// Gateway overhead with an instant provider and 1,000 vault entities: two
// scrubs, two leak checks, the activity marker, the log row and the dialogue
// capture, on a real database file. Goal: median at most 20 ms per call.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "llm/gateway.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Times one gateway call whose model answers at once, so what is left is the gateway's own work.
// The 20 first and 25 last names combine into 500 people; Profile registers them as vault entities
// together with 500 addresses, and text scatters the same names through the prompts, giving the
// scrubber something to find. Changing the length of either list also means changing the index
// limits in text.
const char* kFirst[] = {"Anna", "Ben", "Clara", "David", "Eva", "Felix", "Greta", "Hugo", "Ida", "Jonas",
                        "Karla", "Leon", "Mara", "Nils", "Olga", "Paul", "Rosa", "Sven", "Tilda", "Urs"};
const char* kLast[] = {"Abbott", "Becker", "Carver", "Dorsey", "Ellison", "Fischer", "Garner", "Hensley",
                       "Ingram", "Jansen", "Keller", "Lorenz", "Mercer", "Nolan", "Oswald", "Porter",
                       "Quinn", "Rainer", "Sommer", "Thorne", "Ulrich", "Vance", "Weber", "Xander", "Young"};

struct Profile {
  fs::path dir;
  std::string db;
  Profile() {
    dir = fs::temp_directory_path() / ("kavio-gateway-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    kavio::store::Db con = kavio::store::open_db(db);
    con.begin();
    int n = 0;
    for (const char* f : kFirst)
      for (const char* l : kLast)
        if (n < 500) kavio::privacy::add_entity(con, std::string(f) + " " + l, "person", "contact"), ++n;
    // i restarts at 0 while n goes on from 500, giving person0 to person499.
    for (int i = 0; n < 1000; ++i, ++n)
      kavio::privacy::add_entity(con, "person" + std::to_string(i) + "@example.org", "email", "contact");
  }
  ~Profile() { fs::remove_all(dir); }
};

std::string text(std::size_t size) {
  std::string out;
  // Adds whole sentences until the size is reached, so the result can run slightly over. Every
  // third round adds a name: round 21 takes first name 1 and last name 21.
  for (int i = 0; out.size() < size; ++i) {
    out += "We talked about the weekend and the new timetable. ";
    if (i % 3 == 0) out += std::string(kFirst[i % 20]) + " " + kLast[i % 25] + " said hello. ";
  }
  return out;
}

void BM_GatewayOverhead1000Entities(benchmark::State& state) {
  // Static, because the library calls this function again for each repetition and the profile
  // should be built only once.
  static Profile profile;
  kavio::store::Db con = kavio::store::open_db(profile.db);
  const json cfg = {{"model", {{"provider", "ollama"}, {"name", "qwen"}}}};
  const std::string system = text(2000), user = text(4000);
  // Takes the place of the real transport, so no model or network is involved. It is passed by
  // address and has to outlive the loop.
  kavio::llm::gateway::TransportHook instant = [](const kavio::llm::gateway::Transport&, const std::string&,
                                                  const std::string&, const json&) { return std::string("ok"); };
  for (auto _ : state)
    benchmark::DoNotOptimize(kavio::llm::gateway::_ask(con, system, user, cfg, "chat", nullptr, &instant));
}
// Five repetitions reported as aggregates, since the goal is set on the median.
BENCHMARK(BM_GatewayOverhead1000Entities)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
