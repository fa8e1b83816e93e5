/*
 * Checks the LIKE pattern for a group key by letting the database evaluate it, since the escaping
 * has an effect only there.
 */
#include "deliver/coalesce.hpp"

#include <gtest/gtest.h>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::deliver::coalesce {
namespace {

TEST(Coalesce, TheProbeMatchesOnlyTheWholeKey) {
  kavio::testing::TempDir dir;
  auto con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  EXPECT_EQ(group_marker("admin", "unsubscribe_confirm"), "coalesce_group:admin/unsubscribe_confirm");
  struct Case {
    std::string codes;
    bool match;
  };
  // Only the first text holds the quoted key: the second has an X where the key has '_', the third
  // runs on before its closing quote, and the fourth stops short.
  for (const auto& c : std::vector<Case>{{R"(["x","coalesce_group:admin/unsubscribe_confirm"])", true},
                                         {R"(["coalesce_group:admin/unsubscribeXconfirm"])", false},
                                         {R"(["coalesce_group:admin/unsubscribe_confirm_more"])", false},
                                         {R"(["coalesce_group:admin/unsubscribe"])", false}}) {
    EXPECT_EQ(con.scalar_int("SELECT ? LIKE ? ESCAPE '\\'", {c.codes, group_probe("admin", "unsubscribe_confirm")}),
              c.match ? 1 : 0)
        << c.codes;
  }
}

}  // namespace
}  // namespace kavio::deliver::coalesce
