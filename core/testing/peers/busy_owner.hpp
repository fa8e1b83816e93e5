// The busy-owner fixture: a database as a heavy owner's would be after a
// year, written through the store layer from one seed (one seed, one
// content; the same seed and scale give the same bytes of content). Counts
// at scale 1: 200,000 messages over 4 sources from about 3,000 senders in
// 1,500 chats, 10,000 events, 5,000 obligations, 10,000 memory rows, 40,000
// graph nodes and 80,000 edges beside the knowledge records, 200,000
// llm_calls rows; the scale multiplies every count. Tables of later work
// add their rows through a registered generator. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kavio::store {
class Db;
}

namespace kavio::testing::peers {

// Deterministic numbers for generators (splitmix64).
class FixtureRandom {
 public:
  explicit FixtureRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }

 private:
  std::uint64_t state_;
};

struct FixtureContext {
  std::uint64_t seed = 0;
  double scale = 1.0;
  // A count of the fixture at this scale (halves to even, at least 1).
  std::int64_t count(std::int64_t base) const;
};

using FixtureGenerator = std::function<void(store::Db&, const FixtureContext&)>;
// Generators run after the built-in tables, in the order of registration.
void register_busy_owner_generator(const std::string& name, FixtureGenerator generator);

// Creates (migrates) the database at `db_path` and fills it; the database
// must not exist yet.
void write_busy_owner(const std::string& db_path, std::uint64_t seed, double scale);

}  // namespace kavio::testing::peers
