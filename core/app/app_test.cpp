// The composition root: every road the program takes builds with no need
// left empty, a missing wiring line is named, a wiring that throws stops the
// build, and optional needs are reported in words. Then the needs that once
// were filled nowhere, each doing its work over a real database.
#include "app/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>

#include "jobs/runner.hpp"
#include "privacy/scrub.hpp"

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

// Every road: the daemon, each job `run` accepts, the chat, a command and
// the living preview.
std::vector<Road> every_road() {
  std::vector<Road> roads = {{"serve", ""}, {"chat", ""}, {"doctor", ""}, {"living-preview", ""}};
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

TEST(Assembly, RoadsReadFromTheCommandLine) {
  EXPECT_EQ(road_of({"run", "--startup-catchup", "work"}).job, "work");
  EXPECT_EQ(road_of({"run", "work"}).verb, "run");
  EXPECT_EQ(road_of({"serve"}).verb, "serve");
  EXPECT_EQ(road_of({"serve"}).job, "");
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

}  // namespace
}  // namespace kavio::app
