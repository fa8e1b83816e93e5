#include "util/seams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kavio::util::seams {
namespace {

bool yes() { return true; }
bool no() { return false; }

const Seam* find(const std::vector<Seam>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Seam& s) { return s.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// The list comes back in name order with each name once, and a name
// declared again keeps the test it was first declared with (in this
// process, so a repeated run finds the same).
TEST(Seams, ListedInNameOrderEachNameOnceWithItsFirstTest) {
  declare("seams_test.b", no);
  declare("seams_test.a", yes);
  declare("seams_test.b", yes);
  declare("seams_test.c", yes);
  declare("seams_test.a", no);
  const auto list = declared();
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Seam& x, const Seam& y) { return x.name < y.name; }));
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end(), [](const Seam& x, const Seam& y) { return x.name == y.name; }),
            list.end());
  struct Case {
    const char* name;
    bool filled;
  };
  for (const Case& c : {Case{"seams_test.a", true}, Case{"seams_test.b", false}, Case{"seams_test.c", true}}) {
    const Seam* s = find(list, c.name);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->filled(), c.filled) << c.name;
  }
}

}  // namespace
}  // namespace kavio::util::seams
