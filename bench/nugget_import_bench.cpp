// The corpus import of 10,000 nuggets with a list recogniser. Goal: the
// executed import takes at most 2x the same pages read over one reader
// session, the same scrub calls and the same memory rows inserted with bare
// prepared statements committed per nugget, in the same run.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "mcp/client.hpp"
#include "onboarding/nugget_import.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/interactive_child.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
namespace ni = kavio::onboarding::nugget_import;
using nlohmann::ordered_json;

namespace {

// Also the count the import must report as written, or the benchmark marks itself failed.
constexpr int NUGGETS = 10000;
const char* NAMES[] = {"Alma", "Bruno", "Cleo", "Dario", "Elin", "Fabian", "Greta", "Hugo", "Ines", "Jonas"};
const char* WORDS[] = {"walked", "garden", "coffee", "train", "letter", "school", "river", "recipe", "music", "window"};

// Spans of the listed names, as whole words.
class NameList : public kavio::privacy::NerEngine {
 public:
  // Searches name by name, so the spans come in the order of NAMES and not of the text: "Bruno and
  // Alma" gives 10 to 14 for Alma, then 0 to 5 for Bruno. The end is exclusive.
  std::vector<kavio::privacy::NerSpan> spans(std::string_view text, const std::vector<std::string>&) const override {
    std::vector<kavio::privacy::NerSpan> out;
    for (const char* n : NAMES) {
      const std::string_view name(n);
      for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        // A space or the edge of the text counts as a word boundary, punctuation does not. That is
        // enough here because the corpus below is joined with spaces alone.
        const bool starts = at == 0 || text[at - 1] == ' ';
        const bool ends = at + name.size() == text.size() || text[at + name.size()] == ' ';
        if (starts && ends) out.push_back({at, at + name.size(), "PERSON"});
      }
    }
    return out;
  }
};

struct Setup {
  // The process id keeps two runs at the same time apart; the constructor clears what an earlier
  // process with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("kavio-nugget-import-" + std::to_string(::getpid()));
  std::string corpus, program = std::string(KAVIO_CORE_EXE);
  Setup() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    corpus = (dir / "nuggets.db").string();
    auto c = kavio::store::Db::open(corpus);
    // In this mode SQLite keeps no separate write-ahead log beside the corpus. It is set before
    // begin, since the journal mode cannot change inside a transaction.
    c.query("PRAGMA journal_mode=DELETE");
    c.execute_script(
        "CREATE TABLE nuggets (id INTEGER PRIMARY KEY, content TEXT, category TEXT, confidence REAL);"
        "CREATE TABLE events (id INTEGER PRIMARY KEY, event_date TEXT, date_precision TEXT);"
        "CREATE TABLE sources (id INTEGER PRIMARY KEY, type TEXT);");
    // One transaction around all the inserts, so filling the corpus costs a single commit.
    c.begin();
    auto ins = c.prepare("INSERT INTO nuggets (id, content, category, confidence) VALUES (?, ?, ?, ?)");
    for (int i = 1; i <= NUGGETS; ++i) {
      // The text depends on i alone, so each run imports the same corpus. Nugget 1 starts "Bruno
      // and Alma recipe walked train". Steps of 3 through ten words visit all ten before the last
      // two repeat.
      std::string text = std::string(NAMES[i % 10]) + " and " + NAMES[(i / 10) % 10];
      for (int w = 0; w < 12; ++w) text += std::string(" ") + WORDS[(i * 7 + w * 3) % 10];
      ins.reset();
      // Twelve categories, and confidences from 0.4 to 0.8 in steps of 0.1.
      ins.bind_all({i, text, std::string("category_") + std::to_string(i % 12), 0.4 + (i % 5) / 10.0});
      ins.run();
    }
    c.commit();
    // Set for the whole process, so the floor's own scrub calls use this recogniser too. The
    // destructor puts back an empty factory and an empty reader command.
    kavio::privacy::set_ner_factory([] { return std::make_shared<NameList>(); });
    ni::set_reader_argv({program, "mcp-nugget-serve"});
  }
  ~Setup() {
    ni::set_reader_argv({});
    kavio::privacy::set_ner_factory({});
    fs::remove_all(dir);
  }
  // Deletes the file of an earlier call, then opens it once to create and migrate it. The caller
  // opens the returned path again for its own connection.
  std::string fresh_db(const std::string& name) {
    const std::string p = (dir / name).string();
    fs::remove(p);
    kavio::store::open_db(p);   // migrated
    return p;
  }
};

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

ordered_json value_of(kavio::mcp::ClientSession& s, const std::string& tool, const ordered_json& args) {
  return kavio::mcp::result_value(s.call_tool(tool, args));
}

// The floor: the reader's pages, the scrubs and plain inserts of the rows.
double floor_run(Setup& s, kavio::store::Db& con) {
  // Starts before the reader is spawned, so the floor includes the process start and the
  // handshake.
  const auto t0 = std::chrono::steady_clock::now();
  // One limit of 120 seconds covers both the start of the child and the whole session.
  const auto deadline = kavio::util::InteractiveChild::Clock::now() + std::chrono::seconds(120);
  // Without this, writing to a reader that has already exited would end the benchmark through
  // SIGPIPE.
  kavio::util::ignore_sigpipe();
  auto child = kavio::util::InteractiveChild::start({s.program, "mcp-nugget-serve"},
                                                    {{"KAVIO_NUGGET_DB", fs::canonical(s.corpus).string()},
                                                     {"PATH", "/usr/bin:/bin"}},
                                                    deadline);
  kavio::mcp::ClientSession session(child->output(), child->input(), deadline);
  session.initialize();
  const ordered_json meta = value_of(session, "nugget_metadata", ordered_json::object());
  // Every page request and the final close carry this id, which ties them to one snapshot of the
  // corpus.
  const std::string sid = meta["snapshot_id"].get<std::string>();
  std::vector<ordered_json> items;
  std::int64_t after = 0;
  // Each page continues after the id the last one returned. The ids start at 1, so 0 asks for the
  // beginning, and a null next id ends the loop. With full pages, 10,000 nuggets take 100 calls.
  while (true) {
    ordered_json page = value_of(session, "nugget_page", {{"snapshot_id", sid}, {"after_id", after}, {"limit", 100}});
    for (auto& it : page["items"]) items.push_back(std::move(it));
    if (page["next_after_id"].is_null()) break;
    after = page["next_after_id"].get<std::int64_t>();
  }
  value_of(session, "nugget_close", {{"snapshot_id", sid}});
  child->finish();
  const std::string now = "2026-06-01T12:00:00Z";
  // The numbered parameters let one value fill several places: id 42 becomes the key
  // claim:memory:42 and the id in the props, and ?4 goes into both the props and the confidence
  // column. ?5 is bound as text, so json_object stores the evidence as a string and not as an
  // array.
  auto ins = con.prepare(
      "INSERT INTO graph_nodes (type, node_key, props, confidence, user_confirmed, status, created_at, updated_at) "
      "VALUES ('claim', 'claim:memory:' || ?1, json_object('_model', json_object('collection', 'memory_items', 'id', ?1, "
      "'key', ?2, 'kind', 'nugget', 'value', ?3, 'confidence', ?4, 'user_confirmed', 0, 'evidence', ?5, "
      "'source_ref', ?6, 'valid_from', NULL, 'valid_until', NULL, 'status', 'active', 'created_at', ?7, "
      "'updated_at', ?7)), ?4, 0, 'active', ?7, ?7)");
  for (const auto& it : items) {
    const std::string value = kavio::privacy::scrub(con, it["content"].get<std::string>(), true);
    const std::string key = kavio::privacy::scrub(con, it["category"].get<std::string>(), false);
    const std::string ref = "tessary:nuggets:" + std::to_string(it["id"].get<std::int64_t>());
    ins.reset();
    ins.bind_all({it["id"].get<std::int64_t>(), key, value, it["confidence"].get<double>(), "[\"" + ref + "\"]", ref, now});
    ins.run();
    // Kept inside the loop on purpose: one commit after it would make the floor much cheaper and
    // the ratio meaningless against the goal.
    con.commit();
  }
  return seconds(t0);
}

void BM_NuggetImportOfTenThousand(benchmark::State& state) {
  // Static, so the corpus is written once, before the timed loop starts.
  static Setup s;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-06-01T12:00:00Z")};
  for (auto _ : state) {
    state.PauseTiming();
    // Import and floor each get a new migrated database, so neither finds rows the other wrote.
    auto a = kavio::store::open_db(s.fresh_db("import.db"));
    auto b = kavio::store::open_db(s.fresh_db("floor.db"));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const ordered_json report = ni::apply(s.corpus, a, clock, true);
    const double import_s = seconds(t0);
    const double floor_s = floor_run(s, b);
    // Keeps an import that stopped early from passing as a fast one.
    if (report.value("written", 0) != NUGGETS) state.SkipWithError("not every nugget was written");
    state.counters["import_s"] = import_s;
    state.counters["floor_s"] = floor_s;
    state.counters["ratio_to_floor"] = import_s / floor_s;   // goal: <= 2
    // 25 s over a floor of 10 s is 2.5 and fails the run; exactly 2.0 still passes.
    if (import_s / floor_s > 2.0) state.SkipWithError("the import is over 2x its floor");
  }
}
// The time the framework prints is import plus floor; the counters hold them apart.
BENCHMARK(BM_NuggetImportOfTenThousand)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
