// The composition root: every road the program takes builds with no need
// left empty, a missing wiring line is named, a wiring that throws stops the
// build, and optional needs are reported in words. Then the needs that once
// were filled nowhere, each doing its work over a real database.
#include "app/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "actions/executors/internal.hpp"
#include "actions/ledger.hpp"
#include "agenda/planner/day_planner_material.hpp"
#include "commitments/projection.hpp"
#include "consequence/consequence.hpp"
#include "consequence/feedback.hpp"
#include "deliver/channels.hpp"
#include "engagement/engagement.hpp"
#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "graph/learning.hpp"
#include "inbox/inbox.hpp"
#include "interview/intake.hpp"
#include "interview/routes.hpp"
#include "jobs/runner.hpp"
#include "preparation/basis.hpp"
#include "privacy/scrub.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/seams.hpp"
#include "util/testing.hpp"

namespace kavio::app {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Every road: the daemon, each job `run` accepts, the chat, a command, the
// living preview and the two test harnesses.
std::vector<Road> every_road() {
  std::vector<Road> roads = {{"serve", ""},          {"chat", ""},    {"doctor", ""},
                             {"living-preview", ""}, {"harness", ""}, {"threads-harness", ""}};
  for (const auto& job : jobs::JOB_NAMES()) roads.push_back({"run", job});
  return roads;
}

TEST(Assembly, EveryRoadBuildsWithNoNeedUnwired) {
  ASSERT_EQ(jobs::JOB_NAMES().size(), 23u);
  for (const Road& road : every_road()) {
    SCOPED_TRACE(road.verb + " " + road.job);
    const Report r = assemble(needs(), road);
    EXPECT_TRUE(r.unwired.empty()) << joined(r.unwired);
  }
}

TEST(Assembly, EachNeedIsNamedOnceAfterItsRoom) {
  std::set<std::string> seen;
  for (const Need& n : needs()) {
    EXPECT_TRUE(seen.insert(n.name).second) << "filled twice: " << n.name;
    EXPECT_NE(n.name.find('.'), std::string::npos) << n.name;
    EXPECT_TRUE(n.optional || n.wire) << n.name;
    EXPECT_EQ(n.optional, !n.absent.empty()) << n.name;
  }
}

TEST(Assembly, PerRoadNeedsAreTakenOnlyOnTheirRoads) {
  struct Case {
    const char* need;
    Road road;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"llm.caretaker", {"serve", ""}, true},
      {"llm.caretaker", {"run", "work"}, false},
      {"llm.caretaker", {"chat", ""}, false},
      {"consequence.prepared_documents", {"run", "work"}, true},
      {"consequence.prepared_documents", {"run", "prepare"}, true},
      {"consequence.prepared_documents", {"run", "duties"}, false},
      {"consequence.prepared_documents", {"serve", ""}, false},
      {"engagement.event_roles", {"chat", ""}, true},
  };
  const auto table = needs();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.need) + " on " + c.road.verb + " " + c.road.job);
    const auto it = std::find_if(table.begin(), table.end(), [&](const Need& n) { return n.name == c.need; });
    ASSERT_NE(it, table.end());
    EXPECT_EQ(!it->on_road || it->on_road(c.road), c.taken);
  }
}

// The action server and the outbox's send answer only their own command
// lines (`mcp-action-serve` alone, `action send <id>` with one id); every
// other command line runs the program's own work.
TEST(Assembly, OnlyTheirOwnCommandLinesStartTheActionServerOrASend) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{}, {"serve"}, {"plan"},
                                              {"mcp-action-serve", "extra"}, {"run", "mcp-action-serve"},
                                              {"action", "send"}, {"action", "send", "x"}, {"action", "send", "-1"},
                                              {"action", "send", "1", "2"}, {"action", "approve", "1"}})
    EXPECT_FALSE(own_action_server(argv).has_value()) << (argv.empty() ? "" : argv[0]);
}

TEST(Assembly, RoadsReadFromTheCommandLine) {
  EXPECT_EQ(road_of({"run", "--startup-catchup", "work"}).job, "work");
  EXPECT_EQ(road_of({"run", "work"}).verb, "run");
  EXPECT_EQ(road_of({"serve"}).verb, "serve");
  EXPECT_EQ(road_of({"serve"}).job, "");
  EXPECT_EQ(road_of({"serve", "--with-jobs"}).verb, "serve") << "the jobs' daemon takes the daemon's road";
  EXPECT_EQ(road_of({"serve", "--with-jobs"}).job, "");
  EXPECT_EQ(road_of({}).verb, "");
}

// Dropping one wiring line names exactly that need. Each case runs in a
// fresh process, so no earlier wiring is still in place.
TEST(Assembly, DroppingAnyWiringLineNamesItsNeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto table = needs();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].wire) continue;
    SCOPED_TRACE(table[i].name);
    Road road{"serve", ""};
    if (table[i].on_road && !table[i].on_road(road)) road = {"run", "work"};
    EXPECT_EXIT(
        {
          auto t = needs();
          t[i].wire = nullptr;
          const Report r = assemble(t, road);
          std::fputs(joined(r.unwired).c_str(), stderr);
          std::_Exit(r.unwired.size() == 1 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), HasSubstr("unwired: " + table[i].name + "\n"));
  }
}

TEST(Assembly, AWiringThatThrowsStopsTheBuildNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<Need> t(3);
        t[0].name = "first.need";
        t[0].wire = [] { std::fputs("first ran\n", stderr); };
        t[1].name = "broken.need";
        t[1].wire = [] { throw std::runtime_error("no such reader"); };
        t[2].name = "later.need";
        t[2].wire = [] { std::fputs("later ran\n", stderr); };
        const auto status = build(Road{"serve", ""}, t);
        std::_Exit(status ? *status : 0);
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr("first ran\n"), HasSubstr("quendo: wiring broken.need failed: no such reader\n"),
            Not(HasSubstr("later ran"))));
  EXPECT_EXIT(
      {
        std::vector<Need> t(2);
        t[0].name = "filled.need";
        t[0].wire = [] {};
        t[1].name = "empty.need";
        t[1].wire = [] {};
        t[1].filled = [] { return false; };
        const auto status = build(Road{"serve", ""}, t);
        std::_Exit(status ? *status : 0);
      },
      ::testing::ExitedWithCode(1), AllOf(HasSubstr("unwired: empty.need\n"), Not(HasSubstr("filled.need"))));
}

// Every seam a room declares (util/seams.hpp) is filled once the program is
// built for each road, whatever the table lists. Each road builds in a fresh
// process, so no other road's wiring is still in place.
TEST(Seams, EveryDeclaredSeamIsFilledOnEveryRoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto declared = util::seams::declared();
  std::set<std::string> names;
  for (const auto& s : declared) names.insert(s.name);
  for (const char* seam : {"chat.general_tools.calendar", "chat.general_tools.memory_search",
                           "chat.calendar_tools.observe", "chat.calendar_tools.source_read",
                           "preparation.default_care.preserves_source", "preparation.default_care.meeting_brief_current",
                           "preparation.default_care.handoff_current", "consequence.day_planner",
                           "assistant.agenda.review_slice", "llm.caretaker.structured", "graph.utility.path_finder",
                           "routes.plan_calendar.list_function"})
    EXPECT_TRUE(names.count(seam)) << "not declared: " << seam;
  for (const Road& road : every_road()) {
    SCOPED_TRACE(road.verb + " " + road.job);
    EXPECT_EXIT(
        {
          const auto status = build(road, needs());
          std::fputs(joined(last_report().unwired).c_str(), stderr);
          std::_Exit(status ? 5 : last_report().unwired.empty() ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A seam that nothing fills stops the build, named.
TEST(Seams, APlantedSeamNothingFillsStopsTheBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        util::seams::declare("planted.never_filled", [] { return false; });
        const auto status = build(Road{"serve", ""}, needs());
        std::_Exit(status ? *status : 0);
      },
      ::testing::ExitedWithCode(1), HasSubstr("unwired: planted.never_filled\n"));
}

// A table line deleted leaves the seams it fills empty, and the build names
// them: the seams are not read from the table.
TEST(Seams, ADeletedTableLineLeavesItsSeamsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* need;
    Road road;
    const char* seam;
  };
  for (const Case& c : {Case{"chat.general_tools+calendar_tools", {"chat", ""}, "chat.general_tools.calendar"},
                        Case{"chat.general_tools+calendar_tools", {"serve", ""}, "chat.calendar_tools.observe"},
                        Case{"agenda.review_slice", {"run", "work"}, "assistant.agenda.review_slice"},
                        Case{"consequence.day_planner", {"serve", ""}, "consequence.day_planner"},
                        Case{"engagement.policy", {"chat", ""}, "preparation.default_care.preserves_source"},
                        Case{"llm.caretaker", {"serve", ""}, "llm.caretaker.structured"},
                        Case{"llm.caretaker_off", {"run", "work"}, "llm.caretaker.enabled"},
                        Case{"consequence.direction_check+preparation.handoff_hooks+threads.assistant_hold",
                             {"serve", ""}, "preparation.handoff_hooks.current"}}) {
    SCOPED_TRACE(std::string(c.need) + " on " + c.road.verb);
    EXPECT_EXIT(
        {
          const auto status = testing::build_leaving_out(c.road, c.need);
          std::_Exit(status ? *status : 0);
        },
        ::testing::ExitedWithCode(1), HasSubstr(std::string("unwired: ") + c.seam + "\n"));
  }
}

// Every line of the table fills seams the rooms declare: deleting any one
// leaves the build naming at least one of them.
TEST(Seams, DeletingAnyTableLineLeavesASeamNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Need& n : needs()) {
    if (!n.wire) continue;
    SCOPED_TRACE(n.name);
    Road road{"serve", ""};
    if (n.on_road && !n.on_road(road)) road = {"run", "work"};
    EXPECT_EXIT(
        {
          const auto status = testing::build_leaving_out(road, n.name);
          std::_Exit(status ? *status : 0);
        },
        ::testing::ExitedWithCode(1), HasSubstr("unwired: "));
  }
}

// The production source, read: every seam declared there is in this
// program's list, and every slot shaped like a seam (a setter of one
// callable, a services() or seams() accessor) is declared beside it, save
// the replaceable hooks whose unset answer is their own room's behaviour.
TEST(Seams, AScanOfTheSourceFindsEverySeamDeclared) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(KAVIO_SOURCE_DIR) / "core";
  const auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto production = [](const fs::path& p) {
    const std::string s = p.string();
    return s.find("/testing/") == std::string::npos && s.find("_test.") == std::string::npos &&
           s.find("/core/app/") == std::string::npos;
  };
  std::set<std::string> declared;
  for (const auto& s : util::seams::declared()) declared.insert(s.name);
  const std::regex seam_line(R"re(KAVIO_SEAM\("([^"]+)")re");
  std::size_t scanned = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() != ".cpp" || !production(e.path())) continue;
    const std::string text = read(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), seam_line), end; it != end; ++it, ++scanned)
      EXPECT_TRUE(declared.count((*it)[1])) << (*it)[1] << " of " << e.path() << " is not in the program's list";
  }
  EXPECT_EQ(scanned, declared.size()) << "each seam is declared once";

  // Hooks whose unset answer is their own room's behaviour, a test's
  // override or a platform bridge this machine lacks, each with its reason.
  const std::set<std::string> own_behaviour = {
      // Unset: no edge property passes as safe, the room's own refusal.
      "graph/utility.hpp set_safe_code_lists",
      // A test's engine; unset: the shipped engine, which declines.
      "graph/path_index.hpp set_engine",
      // A test's server program; unset: this executable.
      "mcp/native_sources.hpp set_native_command",
      // An optional need of the table; unset: the backstop leaves text unchanged.
      "privacy/scrub.hpp set_ner_factory",
      // A test's reader; unset: this program's own reader.
      "onboarding/nugget_import.hpp set_reader_argv",
      // A room's offer called by the composition root; its seams are declared at theirs.
      "chat/plan/plan_tools.hpp install",
      // Platform bridges; unset: no such framework on this machine.
      "connectors/mac/access.hpp set_settings_runner",
      "connectors/mac/contacts.hpp set_framework_bridge",
      "connectors/mac/calendar.hpp set_eventkit_bridge",
      // Not a seam: the window server's live settings.
      "webserver/window_server.hpp set_cfg",
  };
  // Each production source's lines, read once.
  std::vector<std::pair<std::string, std::vector<std::string>>> sources;   // (room folder, lines)
  const auto room_of = [&](const fs::path& p) { return fs::relative(p, root).begin()->string(); };
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() != ".cpp" || !production(e.path())) continue;
    std::istringstream in(read(e.path()));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    sources.emplace_back(room_of(e.path()), std::move(lines));
  }
  // A definition of `name` in the room, at the start of a line, with a seam
  // declared in the lines that follow it.
  const auto declared_beside = [&](const std::string& room, const std::string& name) {
    for (const auto& [folder, lines] : sources)
      for (std::size_t i = 0; folder == room && i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.empty() || l[0] == ' ' || l[0] == '/' || l.find(" " + name + "(") == std::string::npos ||
            (l.find(';') != std::string::npos && l.back() != '}'))
          continue;
        for (std::size_t k = i; k < lines.size() && k < i + 16; ++k)
          if (lines[k].rfind("KAVIO_SEAM(", 0) == 0) return true;
      }
    return false;
  };
  const std::regex shaped(R"re(\n\s*(?:void\s+(set_\w+|install\w*|init)\s*\(([^)]*)\)|\w+&\s+(services|seams)\(\s*\))\s*;)re");
  std::size_t slots = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() != ".hpp" || !production(e.path())) continue;
    const std::string text = read(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), shaped), end; it != end; ++it) {
      const std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[3].str();
      const std::string args = (*it)[2];
      // Writers of stored state and test overrides are no seams.
      if (args.find("Db&") != std::string::npos || name.find("_for_testing") != std::string::npos ||
          (args.find(',') != std::string::npos && name != "set_apply"))
        continue;
      const std::string key = fs::relative(e.path(), root).string() + " " + name;
      if (own_behaviour.count(key)) continue;
      ++slots;
      EXPECT_TRUE(declared_beside(room_of(e.path()), name)) << key << " holds a seam no list names";
    }
  }
  EXPECT_GT(slots, 80u) << "the scan reads the seams' headers";
}

// The doctor's wiring row counts the seams, or names the first empty one
// (the doctor's road builds with seams empty, for the row to show them).
TEST(Seams, TheDoctorsWiringRowNamesAnEmptySeam) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto status = testing::build_leaving_out(Road{"doctor", ""}, "chat.general_tools+calendar_tools");
        std::fputs(wiring_line().c_str(), stderr);
        std::_Exit(status ? 5 : 0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("\xE2\x9D\x8C"), HasSubstr("unwired: chat.calendar_tools.observe")));
  EXPECT_EXIT(
      {
        const auto status = build(Road{"doctor", ""}, needs());
        std::fputs(wiring_line().c_str(), stderr);
        std::_Exit(status ? 5 : 0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("every need wired, " + std::to_string(util::seams::declared().size()) + " seams filled"),
            Not(HasSubstr("\xE2\x9D\x8C"))));
}

class Recogniser : public privacy::NerEngine {
 public:
  std::vector<privacy::NerSpan> spans(std::string_view, const std::vector<std::string>&) const override { return {}; }
};

TEST(Assembly, OptionalNeedsThisMachineLacksAreSaidInWords) {
  Report r = assemble(needs(), Road{"doctor", ""});
  EXPECT_TRUE(r.unwired.empty()) << joined(r.unwired);
  EXPECT_THAT(r.absent, ::testing::Contains("no name recogniser installed"));
#ifndef __APPLE__
  EXPECT_THAT(r.absent, ::testing::Contains("no Mac readers on this machine"));
#endif
  privacy::set_ner_factory([] { return std::make_shared<const Recogniser>(); });
  r = assemble(needs(), Road{"doctor", ""});
  privacy::set_ner_factory(nullptr);
  EXPECT_THAT(r.absent, Not(::testing::Contains("no name recogniser installed")));
}


// ---- needs once filled nowhere, each doing its work --------------------

// Runs the wiring of one need of the whole table.
void wire(const std::string& name) {
  for (const Need& n : needs())
    if (n.name == name) return n.wire();
  FAIL() << "no need " << name;
}

TEST(WiredNeeds, StoredEventRolesReachEngagementsSourceMarkers) {
  graph::testing::GraphDb db;
  db.con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (41, '2025-03-02T09:00:00Z', "
              "'2025-03-02T10:00:00Z', 'calendar', 'appointment', '{}')");
  db.con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, judged_at) VALUES "
              "('event:41', 'attend', 'owner', '2025-03-01T08:00:00Z')");
  db.con.commit();
  engagement::set_event_roles(nullptr);
  const auto unwired = engagement::source_markers(db.con, {"event:41"});
  wire("engagement.event_roles");
  const auto wired = engagement::source_markers(db.con, {"event:41"});
  EXPECT_NE(wired, unwired) << "the stored role is part of the event's marker";
  db.con.exec("UPDATE agenda_event_roles SET role = 'notice' WHERE event_ref = 'event:41'");
  db.con.commit();
  EXPECT_NE(engagement::source_markers(db.con, {"event:41"}), wired) << "a changed role changes the marker";
}

TEST(WiredNeeds, AGraphGapAnswerReachesItsGap) {
  graph::testing::GraphDb db;
  wire("interview.routes.gap_answer");
  const auto id = graph::learning::add_question(db.con, db.clock, "graph:gap:1:kid1", "family",
                                                "Which school does Kid go to?", "why", {});
  const auto seed = interview::configured_seed(nlohmann::ordered_json::object());
  const auto answer = interview::routes::post_interview_answer(
      db.con, seed, db.clock, nlohmann::ordered_json{{"id", id}, {"value", "  Little Oaks "}}.dump());
  EXPECT_EQ(answer.status, 200);
  const auto row = db.con.query_one(
      "SELECT value, user_confirmed, source_ref FROM memory_items WHERE key = 'school_or_care:kid1'");
  ASSERT_TRUE(row.has_value()) << "the answer reached the memory ledger through its gap rule";
  EXPECT_EQ(row->get_text("value"), "Little Oaks");
  EXPECT_EQ(row->get_int("user_confirmed"), 1);
  EXPECT_EQ(row->get_text("source_ref"), "graph:gap:1:kid1");
  EXPECT_NE(db.con.scalar_text("SELECT status FROM learning_questions WHERE id = ?", {id}).value_or(""), "open");
}

TEST(WiredNeeds, ASourceThreadCareSeesEndedIsSettledWithoutJudgement) {
  graph::testing::GraphDb db;
  assemble(needs(), Road{"chat", ""});
  db.con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (41, '2025-02-27T09:00:00Z', "
              "'2025-02-27T10:00:00Z', 'calendar', 'appointment', '{}')");
  db.con.commit();
  graph::Fields f;
  f.label = "Dentist";
  const auto node = graph::upsert_node(db.con, db.clock, "event", "event:41", nlohmann::ordered_json::object(), f);
  db.con.commit();
  consequence::PendingOptions o;
  o.clock = &db.clock;
  o.settle_containers = true;
  const auto rows = consequence::pending(db.con, 5, o);
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r.node_id == node; }));
  const auto decision = store::kv_get(db.con, "consequence.decision." + std::to_string(node));
  ASSERT_TRUE(decision.has_value()) << "the ended source is settled";
  EXPECT_EQ(nlohmann::ordered_json::parse(*decision)["route"], "deterministic_terminal");
}

// A case's judgement or rationale that the wording screen refuses is kept
// from the owner's screen.
TEST(WiredNeeds, ACaseWhoseWordsFailTheWordingScreenIsNotShowable) {
  graph::testing::GraphDb db;
  responsibility::set_wording_screen(nullptr);
  wire("responsibility.wording_screen");
  const auto open = [&](std::int64_t node, const std::string& judgment) {
    responsibility::OpenCase c;
    c.source_node_id = node;
    c.source_changed_at = "2025-03-01T08:00:00Z";
    c.source_reason = "owner_input";
    c.judgment = judgment;
    c.rationale = "It ends soon";
    c.operation = "investigate";
    return responsibility::open_case(db.con, db.clock, c);
  };
  const auto plain = open(7, "Check the lease");
  const auto internal = open(8, "Follow up on responsibility:4");
  EXPECT_EQ(db.con.scalar_int("SELECT showable FROM responsibilities WHERE id = ?", {plain}), 1);
  EXPECT_EQ(db.con.scalar_int("SELECT showable FROM responsibilities WHERE id = ?", {internal}), 0);
}

// The day planner's material reads the thread index: an open matter waiting
// on the owner is proposed as work (step 12's open-work proposals).
TEST(WiredNeeds, AnOpenMatterOfTheThreadIndexIsProposedAsWork) {
  graph::testing::GraphDb db;
  assemble(needs(), Road{"chat", ""});
  const std::string now = "2025-03-01T07:00:00Z";
  db.con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
              "VALUES ('2025-03-01', 'UTC', 'draft', 'x', 'x')");
  const auto agenda = db.con.last_insert_rowid();
  db.con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, user_confirmed, created_at, "
              "updated_at) VALUES (102, 'obligation', 'obligation:102', 'Send the forms to the school', ?, '[]', "
              "'active', 1, ?, ?)",
              {nlohmann::ordered_json{{"state", "promised"}, {"debtor", "owner"}, {"creditor", "Anna"},
                                      {"what", "Send the forms to the school"}}.dump(),
               now, now});
  db.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
              "judgment, operation, state, evidence) VALUES (?, ?, 102, 'at1', 'r', 'Keep it moving', 'ask', "
              "'waiting_owner', '[]')",
              {now, now});
  const auto case_id = db.con.last_insert_rowid();
  db.con.exec("INSERT INTO inbox_questions(created_at, question, question_key, gate_kind, gate_id, choices) VALUES "
              "(?, 'Which form?', 'k-forms', 'responsibility', ?, '[\"The red one\", \"The blue one\"]')",
              {now, case_id});
  db.con.commit();
  const auto m = agenda::day_planner::_material(db.con, db.clock, agenda, "future");
  ASSERT_TRUE(m.basis["open_work"].is_array()) << m.basis.dump();
  ASSERT_EQ(m.basis["open_work"].size(), 1u) << m.basis.dump();
  EXPECT_EQ(m.basis["open_work"][0]["ref"], "graph_node:102");
  EXPECT_EQ(m.basis["open_work"][0]["title"].get<std::string>().rfind("Answer: ", 0), 0u) << m.basis.dump();
  EXPECT_NE(m.text.find("- graph_node:102: Answer: "), std::string::npos) << m.text;
}

// Thread care's work gate holds a case on a thread it has not cleared: the
// inbox's question on it has expired and its case job waits. A source node
// that is missing or retired is not thread care's call: the inbox keeps the
// case's own state and the case job cancels the case.
TEST(WiredNeeds, ACaseOnAThreadThreadCareHasNotClearedIsHeld) {
  graph::testing::GraphDb db;
  assemble(needs(), Road{"run", "work"});
  const std::string now = "2025-03-01T09:00:00Z";
  // One case a source, answering the source's judged change row.
  const auto case_on = [&](std::int64_t node, const std::string& state) {
    db.con.exec("UPDATE graph_changes SET considered_at = '2025-03-01T08:01:00Z', outcome = 'responsibility:opened'"
                " WHERE node_id = ?",
                {node});
    const auto change = db.con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
    db.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, "
                "source_revision, source_reason, judgment, operation, state, next_wakeup) VALUES ("
                "'2025-02-01T00:00:00Z', '2025-02-01T00:00:00Z', ?, ?, ?, 'created', 'Check the lease', "
                "'investigate', ?, '2025-03-01T08:30:00Z')",
                {node, change ? change->get_text("at") : now, change ? change->get_int("revision") : 1, state});
    const auto id = db.con.last_insert_rowid();
    db.con.commit();
    return id;
  };
  const auto node = [&](const std::string& key) {
    const auto n = graph::upsert_node(db.con, db.clock, "task", key, nlohmann::ordered_json::object(), {});
    db.con.commit();
    return n;
  };
  const auto prefer = [&](std::int64_t n, const char* column, const std::string& at) {
    db.con.exec(std::string("INSERT INTO thread_preferences(source_node_id, ") + column +
                    ", updated_at) VALUES (?, ?, ?)",
                {n, at, now});
    db.con.commit();
    return n;
  };
  const auto cleared = node("task:lease");
  const auto closed = prefer(node("task:boiler"), "closed_at", now);
  const auto iced = prefer(node("task:gutter"), "paused_until", "2025-03-08T09:00:00Z");

  struct Row {
    std::int64_t node;
    const char* gate;
  };
  for (const Row& r : {Row{cleared, "live"}, Row{closed, "expired"}, Row{iced, "expired"}, Row{9001, "live"}}) {
    const auto id = case_on(r.node, "waiting_owner");
    EXPECT_EQ(inbox::gate_state(db.con, db.clock, "responsibility", id).state, r.gate) << "node " << r.node;
  }

  const auto workable = case_on(node("task:roof"), "pending");
  const auto held = case_on(prefer(node("task:fence"), "closed_at", now), "pending");
  const auto gone_node = node("task:shed");
  db.con.exec("UPDATE graph_nodes SET status = 'archived' WHERE id = ?", {gone_node});
  db.con.commit();
  const auto gone = case_on(gone_node, "pending");
  responsibility::requeue_due(db.con, db.clock, {});
  const auto state = [&](std::int64_t id) {
    return db.con.scalar_text("SELECT state || ' ' || CASE WHEN json_valid(result) THEN COALESCE(json_extract(result, "
                              "'$.reason'), '') ELSE '' END FROM responsibilities WHERE id = ?",
                              {id})
        .value_or("?");
  };
  EXPECT_EQ(state(workable), "pending ") << "re-queued for judgement";
  const auto wake = [&](std::int64_t id) {
    return db.con.scalar_text("SELECT COALESCE(next_wakeup, 'none') FROM responsibilities WHERE id = ?", {id})
        .value_or("?");
  };
  EXPECT_EQ(wake(workable), "none");
  EXPECT_EQ(state(held), "pending ") << "left as it is";
  EXPECT_EQ(wake(held), "2025-03-01T08:30:00Z");
  EXPECT_EQ(state(gone), "cancelled source_inactive_or_missing");
}

// A memory note that is not an owner change (no `memory_operation`) is
// written by the memory ledger's writer the program installs; without it the
// note fails in the open.
TEST(WiredNeeds, AMemoryNoteWithoutAnOwnerOperationIsWrittenByTheLedgersWriter) {
  graph::testing::GraphDb db;
  actions::executors::internal::set_note_writer({});
  const auto note = [&](const std::string& key) {
    db.con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, tainted,"
                " source_refs, proposed_by) VALUES ('2025-03-01T08:30:00Z', '2025-03-01T08:30:00Z', 'memory.note', ?,"
                " 'approved', 'auto', 0, '[\"owner:chat:1\"]', 'kavio')",
                {nlohmann::ordered_json{{"key", key}, {"body", "Prefers green tea"}}.dump()});
    const auto id = db.con.last_insert_rowid();
    db.con.commit();
    return id;
  };
  const auto outcome = [&](std::int64_t id) {
    try {
      actions::ledger::execute_action(db.con, nlohmann::ordered_json::object(), db.clock, id);
    } catch (const std::exception&) {
    }
    const auto row = db.con.query_one("SELECT status, COALESCE(failure, '') AS failure, COALESCE(result, '') AS result"
                                      " FROM action_outbox WHERE id = ?",
                                      {id});
    return row->get_text("status") + " " + row->get_text("failure") + row->get_text("result");
  };
  EXPECT_EQ(outcome(note("tea")), "failed memory notes are not wired in this process");

  assemble(needs(), Road{"run", "work"});
  const std::string written = outcome(note("tea.again"));
  ASSERT_EQ(written.rfind("executed memory:", 0), 0u) << written;
  const auto memory = std::stoll(written.substr(std::string("executed memory:").size()));
  EXPECT_EQ(db.con.scalar_text("SELECT value FROM memory_items WHERE id = ? AND key = 'tea.again'", {memory}),
            std::optional<std::string>("Prefers green tea"));
}

// The phone's days reach the graph: a day of steps well below the week
// before becomes the owner's body reading, queued for consequence work.
TEST(WiredNeeds, APhoneDayReadingReachesTheGraph) {
  graph::testing::GraphDb db;
  const nlohmann::ordered_json cfg{{"timezone", "UTC"}};
  // Steps at noon on each of the ten days before 2025-03-01, the last one low.
  for (int back = 1; back <= 10; ++back) {
    const auto noon = graph::testing::at(2025, 3, 1, 12) - std::chrono::hours(24 * back);
    db.con.exec("INSERT INTO health_samples (metric, ts_start, ts_end, value, source, ingested_at) "
                "VALUES ('steps', ?, NULL, ?, 'export', ?)",
                {util::iso_utc(noon), back == 1 ? 900.0 : 9000.0, util::iso_utc(noon)});
  }
  db.con.commit();
  auto step = commitments::projection::projectors().steps.at("health_days");
  graph::project::Tally unwired_tally;
  commitments::projection::init({});
  step(db.con, cfg, db.clock, unwired_tally, 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM graph_nodes WHERE node_key LIKE 'health_day:%'"), 0);
  wire("commitments.projection.sense_days");
  step = commitments::projection::projectors().steps.at("health_days");
  graph::project::Tally t;
  step(db.con, cfg, db.clock, t, 0);
  const auto row = db.con.query_one("SELECT id, props FROM graph_nodes WHERE node_key = 'health_day:2025-02-28'");
  ASSERT_TRUE(row.has_value()) << "the low day became a reading";
  EXPECT_EQ(nlohmann::ordered_json::parse(row->get_text("props"))["tier0"]["bands"]["steps"], "lower");
  EXPECT_EQ(db.con.scalar_int("SELECT COUNT(*) FROM graph_changes WHERE node_id = ? AND considered_at IS NULL",
                              {row->get_int("id")}),
            1)
      << "a notable day is queued";
}

// A prepared document stays current after the consequence engine's own
// adjustment re-queued its source and kept the source version the draft was
// written from; an adjustment that kept another version leaves it stale.
TEST(WiredNeeds, APreparedDocumentStaysCurrentAfterASelfAdjustmentThatKeptItsSource) {
  graph::testing::GraphDb db;
  assemble(needs(), Road{"run", "work"});
  db.con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
              " VALUES ('signal', 'r1', 'chat-1', '+15550100', '[[Contact1]]', '2025-03-01T08:00:00Z',"
              " 'Can you send the form?', 1)");
  const auto msg = db.con.last_insert_rowid();
  db.con.commit();
  graph::Fields f;
  f.label = "Send the form";
  f.evidence = {"messages:" + std::to_string(msg)};
  const auto node = graph::upsert_node(db.con, db.clock, "claim", "claim:form", nlohmann::ordered_json{{"what", "form"}}, f);
  db.con.commit();
  const auto change = db.con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
  const std::string at = change->get_text("at");
  const std::int64_t rev = change->get_int("revision");
  db.con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
              " source_reason, judgment, operation, state, evidence, attempt_count) VALUES (?, ?, ?, ?, ?, 'node_new',"
              " 'act', 'prepare', 'working', ?, 1)",
              {at, at, node, at, rev, nlohmann::ordered_json::array({"messages:" + std::to_string(msg)}).dump()});
  const auto case_id = db.con.last_insert_rowid();
  db.con.commit();
  const auto basis = preparation::_basis(db.con, *responsibility::get(db.con, case_id));
  db.con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, source_node_id, source_changed_at,"
              " source_revision, basis) VALUES (?, 1, ?, ?, ?, ?, ?)",
              {case_id, at, node, at, rev, preparation::basis_text(basis)});
  const auto draft = db.con.last_insert_rowid();
  db.con.commit();
  const auto current = [&] {
    return preparation::basis_current(db.con, *db.con.query_one("SELECT * FROM prepared_drafts WHERE id = ?", {draft}),
                                      db.clock);
  };
  ASSERT_TRUE(current());
  // The engine's adjustment, as its feedback pass records one.
  db.con.exec("UPDATE graph_changes SET at = '2025-03-01T08:55:00Z', reason = 'self_adjustment', considered_at = NULL,"
              " outcome = NULL WHERE node_id = ?",
              {node});
  const auto adjusted = db.con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node}).value_or(0);
  const auto keep = [&](const nlohmann::ordered_json& version) {
    store::kv_set(db.con, consequence_feedback::STATE_PREFIX + std::to_string(node),
                  nlohmann::ordered_json{{"revision", adjusted}, {"source_versions", nlohmann::ordered_json::array({version})}}
                      .dump());
    db.con.commit();
  };
  keep(nlohmann::ordered_json::array({at, rev}));
  EXPECT_TRUE(current()) << "the adjustment kept the draft's source";
  keep(nlohmann::ordered_json::array({"2025-03-01T07:00:00Z", rev}));
  EXPECT_FALSE(current()) << "an adjustment of another source version";
}

TEST(WiredNeeds, APushClaimingASendNoReceiptBacksLeavesWithoutTheClaim) {
  kavio::util::testing::TempDir dir;
  const std::string db = store::testing::fresh_db_copy(dir.path());
  const nlohmann::ordered_json cfg = {{"delivery", {{"channel", "companion"}}}, {"companion", {{"db_path", db}}}};
  auto queued = [&](const std::string& title) {
    store::Db con = store::Db::open(db);
    const auto body = con.scalar_text("SELECT body FROM delivery_queue WHERE title = ? ORDER BY rowid DESC LIMIT 1",
                                      {title});
    con.close();
    return body.value_or("(none)");
  };
  deliver::set_text_check(nullptr);
  wire("deliver.text_check");
  ASSERT_TRUE(deliver::text_check_installed());
  deliver::PushNotice claim{"Your mail", "I sent the email to Anna. Lunch is at one.\n(#7)"};
  deliver::push(cfg, claim);
  EXPECT_EQ(queued("Your mail"), "Nothing was sent. Lunch is at one.\n(#7)");
  // A text that claims nothing leaves byte for byte.
  deliver::push(cfg, deliver::PushNotice{"Tea", "Brew the tea now.\n(#8)"});
  EXPECT_EQ(queued("Tea"), "Brew the tea now.\n(#8)");
  // An executed send to Anna in the conversation's window backs the same claim.
  {
    store::Db con = store::Db::open(db);
    const std::string now = util::iso_utc(util::SystemClock().now());
    con.exec("INSERT INTO action_outbox(created_at, updated_at, executed_at, action_type, params, status, disposition)"
             " VALUES (?, ?, ?, 'email.send', ?, 'executed', 'notify_confirm')",
             {now, now, now, R"({"to": "anna@example.org", "recipient_name": "Anna"})"});
    con.commit();
    con.close();
  }
  deliver::push(cfg, deliver::PushNotice{"Sent mail", "I sent the email to Anna.\n(#9)"});
  EXPECT_EQ(queued("Sent mail"), "I sent the email to Anna.\n(#9)");
  deliver::set_text_check(nullptr);
}

}  // namespace
}  // namespace kavio::app
