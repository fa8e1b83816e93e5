// Guided session answers on a migrated profile. Per iteration two answers,
// one for each projecting question (capacity.current: two state estimates;
// priorities.protect: the guided goals superseded and three inserted),
// through answer_question beside the same rows written with bare prepared
// statements (answer row, evidence update, belief node, projected nodes) in
// one BEGIN IMMEDIATE transaction per answer, synchronous=FULL on both.
// Goal: answer_question within 3x the bare writes.
// The catalogue over 20,000 answer rows beside one bare newest-row-per-
// question query over the same table. Goal: library within 2x the bare read.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "interview/guided_sessions.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace {

namespace gs = kavio::interview::guided_sessions;
using nlohmann::ordered_json;

// A temporary profile that lives as long as its object. Member order matters: con is opened on a
// copy made inside dir, so dir has to be initialised first.
struct Profile {
  std::filesystem::path dir = kavio::store::testing::make_temp_dir("kavio-guided-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  // With zero answers the copied database is left as it is. Otherwise the rows are inserted in one
  // transaction, which avoids a full sync for each of them.
  explicit Profile(int answers = 0) {
    con.exec("PRAGMA synchronous=FULL");
    if (answers == 0) return;
    con.begin();
    auto st = con.prepare(
        "INSERT INTO guided_session_answers(question_id, canonical_session_id, source_session_id, answer_json, "
        "evidence, answered_at) VALUES (?, ?, ?, '\"not_sure\"', '[]', '2026-03-10T12:00:00Z')");
    for (int i = 0; i < answers; ++i) {
      // Deals the answers out in turn: row i goes to question i modulo the bank size. Each
      // question's newest answer therefore lies within the last BANK().size() rows.
      const auto& q = gs::BANK()[static_cast<std::size_t>(i) % gs::BANK().size()];
      st.bind_all({q.id, q.session_id, q.session_id});
      st.run();
      st.reset();
    }
    con.commit();
  }
  // The connection is closed before its files are deleted.
  ~Profile() {
    con.close();
    std::filesystem::remove_all(dir);
  }
};

// The profile is created once, outside the loop, so answers accumulate over the iterations. From
// the second iteration on, the protect answer meets the goals left by the previous one.
void BM_AnswerBothProjections(benchmark::State& state) {
  Profile p;
  const ordered_json protect = ordered_json::array({"health", "care", "joy"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(gs::answer_question(p.con, "capacity.current", "variable", "onboarding-v1", p.clock));
    benchmark::DoNotOptimize(gs::answer_question(p.con, "priorities.protect", protect, "priorities-values", p.clock));
  }
}
BENCHMARK(BM_AnswerBothProjections)->Unit(benchmark::kMillisecond)->Iterations(60)->Repetitions(3)->ReportAggregatesOnly(true);

// The floor for BM_AnswerBothProjections. Statements are prepared once before the loop, so an
// iteration pays only for binding, running and committing.
void BM_BareAnswerWrites(benchmark::State& state) {
  Profile p;
  auto& con = p.con;
  auto insert = con.prepare(
      "INSERT INTO guided_session_answers(question_id, canonical_session_id, source_session_id, answer_json, "
      "confidence, user_confirmed, evidence, answered_at, supersedes_id) VALUES (?, ?, ?, ?, 1.0, 1, '[]', ?, ?)");
  auto evidence = con.prepare("UPDATE guided_session_answers SET evidence = ? WHERE id = ?");
  // Claim and state nodes keep the same key in every iteration, so after the first one they take
  // the ON CONFLICT branch and update props and updated_at. Goal nodes use new keys and are
  // inserted.
  auto node = con.prepare(
      "INSERT INTO graph_nodes(type, node_key, props, confidence, user_confirmed, status, created_at, updated_at) "
      "VALUES (?, ?, ?, 1.0, 1, 'active', ?, ?) ON CONFLICT(type, node_key) DO UPDATE SET props = excluded.props, "
      "updated_at = excluded.updated_at");
  // Looks for active goals whose evidence array, read as JSON text, contains the bound string. The
  // caller includes the surrounding quotes in that string, so only a complete array element
  // matches and not a longer one that starts the same way.
  auto supersede = con.prepare(
      "UPDATE graph_nodes SET props = json_set(props, '$._model.status', 'superseded') WHERE type = 'goal' AND "
      "json_extract(props, '$._model.status') = 'active' AND instr(json_extract(props, '$._model.evidence'), ?) > 0");
  const std::string now = "2026-03-10T12:00:00Z";
  // Incremented before use, so the first goal is 100001. It keeps counting across iterations; a
  // reused number would hit the conflict clause and overwrite an older goal instead of adding one.
  std::int64_t goal = 100000;
  // Writes one answer as a single transaction: answer row, its evidence, the claim node, then
  // whatever project adds. The callback runs before the commit, so its rows belong to the same
  // transaction, and it receives the evidence array to store in them.
  const auto answer = [&](const std::string& qid, const std::string& home, const std::string& json,
                          const std::function<void(const std::string& ref)>& project) {
    con.begin_immediate();
    insert.bind_all({qid, home, "onboarding-v1", json, now, nullptr});
    insert.run();
    insert.reset();
    // Must be read before any other insert on this connection, since a later one would change the
    // value. The evidence names the row's own id, which exists only after the insert; hence the
    // separate UPDATE.
    const std::int64_t id = con.last_insert_rowid();
    const std::string ref = "[\"guided-answer:" + std::to_string(id) + "\"]";
    evidence.bind_all({ref, id});
    evidence.run();
    evidence.reset();
    // The json argument is spliced in as raw JSON, so a string answer has to arrive with its
    // quotes, as in "\"variable\"". The final "}}" closes _model and the outer object.
    node.bind_all({"claim", "profile:guided." + qid,
                   R"({"_model":{"collection":"person_profile","key":"guided.)" + qid + R"(","value":)" + json +
                       R"(,"confidence":1.0,"user_confirmed":1,"evidence":)" + ref + "}}",
                   now, now});
    node.run();
    node.reset();
    project(ref);
    con.commit();
  };
  for (auto _ : state) {
    answer("capacity.current", "capacity-rhythms", "\"variable\"", [&](const std::string& ref) {
      for (const char* key : {"overload_risk", "strain"}) {
        node.bind_all({"state", std::string("state:") + key,
                       std::string(R"({"_model":{"collection":"state_estimates","state_key":")") + key +
                           R"(","value":0.55,"confidence":1.0,"user_confirmed":1,"evidence_refs":)" + ref + "}}",
                       now, now});
        node.run();
        node.reset();
      }
    });
    answer("priorities.protect", "priorities-values", "[\"health\", \"care\", \"joy\"]", [&](const std::string& ref) {
      // Has to run before the inserts below. The new goals carry the same marker and are active,
      // so a later run would supersede them too.
      supersede.bind_all({"\"guided-question:priorities.protect\""});
      supersede.run();
      supersede.reset();
      for (const char* title : {"Protect health and energy", "Protect relationships and care", "Protect joy, rest and play"}) {
        ++goal;
        // ref.substr(1) drops the opening bracket so that the question marker can lead the array.
        // For answer 7, ["guided-answer:7"] becomes
        // ["guided-question:priorities.protect","guided-answer:7"].
        node.bind_all({"goal", "goal:" + std::to_string(goal),
                       R"({"_model":{"collection":"goals","id":)" + std::to_string(goal) + R"(,"title":")" + title +
                           R"(","status":"active","evidence":["guided-question:priorities.protect",)" + ref.substr(1) +
                           "}}",
                       now, now});
        node.run();
        node.reset();
      }
    });
  }
}
BENCHMARK(BM_BareAnswerWrites)->Unit(benchmark::kMillisecond)->Iterations(60)->Repetitions(3)->ReportAggregatesOnly(true);

// Built on the first call and shared by the two read benchmarks, so both see the same 20,000 rows.
// They call it before their loops, which keeps the filling out of the measured time. The files are
// removed when the static is destroyed at exit.
Profile& answered() {
  static Profile p(20000);
  return p;
}

void BM_BareNewestPerQuestion(benchmark::State& state) {
  auto& con = answered().con;
  // Relies on a SQLite rule: in a query with a single MAX(), the plain columns are taken from the
  // row that holds the maximum. answer_json and answered_at thus belong to the newest answer of
  // each question.
  auto st = con.prepare(
      "SELECT question_id, MAX(id) AS id, answer_json, answered_at FROM guided_session_answers GROUP BY question_id");
  for (auto _ : state) {
    std::size_t n = 0;
    while (st.step()) n += st.get_text(2).size();
    // Rewinds the statement so that the next iteration can step through it again.
    st.reset();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareNewestPerQuestion)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Library(benchmark::State& state) {
  auto& con = answered().con;
  for (auto _ : state) benchmark::DoNotOptimize(gs::library(con));
}
BENCHMARK(BM_Library)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
