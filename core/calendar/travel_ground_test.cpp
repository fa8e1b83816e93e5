// Ground journeys: the saved route's shape rules and the configured minutes
// behind the brief's journey lookup.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/travel.hpp"
#include "store/db.hpp"

namespace kavio::calendar::travel {
namespace {

// Every table entry asks for the same destination, so only the shape of the `travel_routes`
// section decides the result. Refused shapes expect none, not an exception.
TEST(GroundRoute, ShapeRules) {
  testing::TempDb db;
  struct Case {
    const char* name;
    Json routes;
    std::optional<Route> want;
  } cases[] = {
      {"saved", {{"[[Dentistry1]]", {{"origin", "[[HomeA]]"}, {"mode", "cycling"}}}},
       Route{"[[HomeA]]", "[[Dentistry1]]", "cycling"}},
      {"mode folded and collapsed", {{"[[Dentistry1]]", {{"origin", "[[HomeA]]"}, {"mode", "Public  Transit"}}}},
       Route{"[[HomeA]]", "[[Dentistry1]]", "public transit"}},
      {"origin equals destination", {{"[[Dentistry1]]", {{"origin", "[[Dentistry1]]"}, {"mode", "walking"}}}}, std::nullopt},
      {"an extra key", {{"[[Dentistry1]]", {{"origin", "[[HomeA]]"}, {"mode", "walking"}, {"via", "x"}}}}, std::nullopt},
      {"origin not one alias", {{"[[Dentistry1]]", {{"origin", "[[HomeA]] flat"}, {"mode", "walking"}}}}, std::nullopt},
      {"mode not a word", {{"[[Dentistry1]]", {{"origin", "[[HomeA]]"}, {"mode", "2 wheels"}}}}, std::nullopt},
      {"mode not text", {{"[[Dentistry1]]", {{"origin", "[[HomeA]]"}, {"mode", 3}}}}, std::nullopt},
      {"section not a mapping", Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ground_route(db.con, {{"travel_routes", c.routes}}, "[[Dentistry1]]"), c.want);
  }
  // A configuration without the section is a separate case from the table's array, which is
  // present but of the wrong type.
  EXPECT_EQ(ground_route(db.con, Json::object(), "[[Dentistry1]]"), std::nullopt);
}

TEST(GroundRoute, TravelLookupTakesTheSavedOriginAndIgnoresNonNumbers) {
  testing::TempDb db;
  // [[Gym1]] has minutes from two origins, so a lookup that ignored the saved route would return
  // 40 instead of 0.
  const Json cfg = {{"travel_routes", {{"[[Gym1]]", {{"origin", "[[WorkB]]"}, {"mode", "walking"}}}}},
                    {"travel_minutes",
                     {{"[[HomeA]]->[[Dentistry1]]", 20}, {"[[WorkB]]->[[Gym1]]", 0}, {"[[HomeA]]->[[Gym1]]", 40},
                      {"[[HomeA]]->[[Park1]]", "twenty"}, {"[[HomeA]]->[[Pool1]]", true}}}};
  const auto lookup = make_travel_lookup(db.con, cfg);
  EXPECT_EQ(lookup("[[Dentistry1]]"), 20);
  EXPECT_EQ(lookup("[[Gym1]]"), 0);   // the saved route's origin, and zero is an estimate
  EXPECT_EQ(lookup(""), std::nullopt);
  // No minutes are configured for this place; that is silent, and it runs before the capture
  // starts.
  EXPECT_EQ(lookup("[[Elsewhere1]]"), std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lookup("[[Park1]]"), std::nullopt);
  // A JSON true must not be read as one minute.
  EXPECT_EQ(lookup("[[Pool1]]"), std::nullopt);
  // Comparing the whole output also proves that each bad value prints exactly one line, in call
  // order, and that the lookup returned none rather than throwing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quendo: travel_minutes '[[HomeA]]->[[Park1]]' is not a number; ignored\n"
            "quendo: travel_minutes '[[HomeA]]->[[Pool1]]' is not a number; ignored\n");
}

}  // namespace
}  // namespace kavio::calendar::travel
