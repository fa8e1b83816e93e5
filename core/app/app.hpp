// The composition root: the one place kavio-core is assembled. Every room's
// services are handed to the rooms that use them here, once per process,
// before any job, route or command runs; no room fills another room's seam.
//
// The list of needs and where each is filled is the table in app.cpp. A need
// is named "<room>.<what>" ("engagement.event_roles"); an optional one says
// in words what is missing when this machine cannot fill it ("no name
// recogniser installed"). Apart from the table, every room declares its
// seams beside their slots (util/seams.hpp); after the table is wired the
// build names each declared seam still empty, so a line missing from the
// table is found too.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavio::app {

// The way the process was started: `serve`, `run <job>`, `chat`, or another
// command (verb and job as given on the command line).
struct Road {
  std::string verb;
  std::string job;   // `run <job>` only
};
// The road of a command line (argv without the program name).
Road road_of(const std::vector<std::string>& argv);

struct Need {
  std::string name;
  // Fills the need; may throw, which stops the build naming the need.
  std::function<void()> wire;
  // Whether the need is filled (checked after every wire ran); none: the
  // wiring line itself is the proof.
  std::function<bool()> filled;
  // Optional needs may stay empty on this machine: the words say so.
  bool optional = false;
  std::string absent;
  // Roads that take this need; none: every road.
  std::function<bool(const Road&)> on_road;
};

// The whole table of needs, in wiring order (some wirings read what an
// earlier one filled).
std::vector<Need> needs();

struct Report {
  std::vector<std::string> unwired;   // "unwired: <name>", needs of the table, then empty seams
  std::size_t seams = 0;              // seams the rooms declare (util/seams.hpp)
  std::vector<std::string> absent;    // optional needs this machine leaves empty, in words
};

// A need's wiring threw while the application was built.
class WiringFailed : public std::runtime_error {
 public:
  WiringFailed(const std::string& need, const std::string& what);
  const std::string& need() const { return need_; }

 private:
  std::string need_;
};

// Wires every need of the table that the road takes, then checks each is
// filled. A wiring that throws raises WiringFailed at once.
Report assemble(const std::vector<Need>& table, const Road& road);

// The application built for the road with the whole table: the status to
// exit with when it cannot start (1: a line per unwired need, or the need
// that threw, on standard error), else none. Once per process.
std::optional<int> build(const Road& road);
// The same with a table of the caller's (the completeness tests), every time.
std::optional<int> build(const Road& road, const std::vector<Need>& table);

// The report of the last build (the doctor's first row reads it).
const Report& last_report();

// The seams the rooms declare that the road takes and that are empty now,
// in name order.
std::vector<std::string> empty_seams(const Road& road);

// Every program built through the application serves the native action
// server its action client starts (`<program> mcp-action-serve`) and the
// send of one approved action the outbox starts (`<program> action send
// <id>`): that exit status when argv (without the program name) asks for
// one, else none. Called after build.
std::optional<int> own_action_server(const std::vector<std::string>& argv);

// `kavio-core doctor`: the wiring row first, then the health check. A build
// on the doctor's road starts with seams empty, for this row to name them.
int doctor();
// The doctor's wiring row as the doctor prints it.
std::string wiring_line();

namespace testing {
// Builds the application for the road with the whole table but the named
// need: the doctor's row then shows the seams that line fills.
std::optional<int> build_leaving_out(const Road& road, const std::string& need);
}  // namespace testing

}  // namespace kavio::app
