// Runs one call of kavio-threads-harness over a test database: the request
// as JSON on standard input, the answer parsed from its one output line
// (a discarded value when it is not JSON). Commits the test's writes first.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "graph/testing/graph_testing.hpp"
#include "util/process.hpp"

namespace kavio::threads::testing {

struct HarnessAnswer {
  int exit_code = 0;
  nlohmann::ordered_json value;
};

inline HarnessAnswer run_harness(graph::testing::GraphDb& db, nlohmann::ordered_json request, const char* now) {
  db.con.commit();
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  std::ofstream((db.dir.path() / "config.yaml").string()) << "timezone: UTC\n";
  util::ProcessOptions o;
  auto env = util::current_environment();
  env["QUENDO_DB"] = db.path;
  env["QUENDO_CONFIG"] = (db.dir.path() / "config.yaml").string();
  env["HOME"] = db.dir.path().string();
  o.env = env;
  o.stdin_mode = util::StdinMode::Text;
  if (now && request.is_object() && !request.contains("now")) request["now"] = now;
  o.stdin_text = request.is_string() ? request.get<std::string>() : request.dump();
  o.timeout = std::chrono::seconds(60);
  const auto r = util::run_process({std::string(build ? build : ".") + "/core/threads/kavio-threads-harness"}, o);
  return {r.exit_code, nlohmann::ordered_json::parse(r.output, nullptr, false)};
}

// The answer of a call expected to succeed.
inline nlohmann::ordered_json harness_call(graph::testing::GraphDb& db, const nlohmann::ordered_json& request,
                                           const char* now) {
  auto a = run_harness(db, request, now);
  EXPECT_EQ(a.exit_code, 0) << request.dump();
  return a.value;
}

}  // namespace kavio::threads::testing
