/*
 * Checks the checkpoint keys, the validity window and the pruning against a test database. Fixed
 * clocks are placed on either side of the window's edges, so expiry is tested without waiting.
 */
#include "llm/checkpoints.hpp"

#include <nlohmann/json.hpp>

#include "llm/testing/llm_test_db.hpp"

namespace kavio::llm::checkpoints {
namespace {

using json = nlohmann::ordered_json;
using util::FixedClock;

class CheckpointTest : public LlmDbTest {
 protected:
  FixedClock clock{*util::parse_iso_utc("2025-03-01T10:00:00Z")};
};

TEST_F(CheckpointTest, KeyHashesSortedReadableJson) {
  EXPECT_EQ(sorted_json(json{{"b", 1}, {"a", json{{"d", "\u00e9"}, {"c", 2}}}}),
            "{\"a\": {\"c\": 2, \"d\": \"\\u00e9\"}, \"b\": 1}");
  // The same fields in a different order must give the same key, or a stored result would be
  // missed.
  EXPECT_EQ(key("vesk", json{{"b", 1}, {"a", 2}}), key("vesk", json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(key("vesk", json::array()).rfind("model.checkpoint.vesk.", 0), 0u);
}

TEST_F(CheckpointTest, ValidFor24HoursNotFromTheFuture) {
  const std::string k = key("brief", json::array({1}));
  put(con, k, json{{"x", 1}}, &clock);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(*get(con, k, &clock), (json{{"x", 1}}));
  // One second short of a day, an age of 86399 seconds, is still valid; the next clock stands at
  // exactly 86400.
  FixedClock later(*util::parse_iso_utc("2025-03-02T09:59:59Z"));
  EXPECT_TRUE(get(con, k, &later));
  FixedClock expired(*util::parse_iso_utc("2025-03-02T10:00:00Z"));
  EXPECT_FALSE(get(con, k, &expired));
  FixedClock before(*util::parse_iso_utc("2025-03-01T09:59:59Z"));
  EXPECT_FALSE(get(con, k, &before));
  store::kv_set(con, k, "not json");
  EXPECT_FALSE(get(con, k, &clock));
}

TEST_F(CheckpointTest, OversizedSkippedAndOnlyNewest256Kept) {
  const std::string big = key("brief", json("big"));
  // The string alone has 128000 characters, so its quotes and the surrounding object push it over
  // the limit.
  put(con, big, json(std::string(128000, 'x')), &clock);
  EXPECT_FALSE(get(con, big, &clock));
  std::vector<std::string> keys;
  for (int i = 0; i < 257; ++i) {
    keys.push_back(key("vesk", json(i)));
    put(con, keys.back(), json(i), &clock);
  }
  // With 257 entries written, the first falls out and the second is now the oldest.
  EXPECT_FALSE(get(con, keys[0], &clock));
  EXPECT_TRUE(get(con, keys[1], &clock));
  // Re-putting an old key keeps its place: the next insertion drops it.
  put(con, keys[1], json(1), &clock);
  put(con, key("vesk", json(999)), json(999), &clock);
  EXPECT_FALSE(get(con, keys[1], &clock));
  EXPECT_EQ(store::kv_prefix(con, PREFIX).size(), 256u);
}

}  // namespace
}  // namespace kavio::llm::checkpoints
