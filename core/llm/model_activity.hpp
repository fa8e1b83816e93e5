// Activity markers: while a model request is in flight, one JSON file in
// <db file>.model-activity/ names it, held under an exclusive flock for the
// request's whole life. The lock dies with its process, so a snapshot never
// shows an abandoned request as running: it deletes markers whose lock is
// free. Markers hold metadata only (model, provider, purpose, start).
// A database without a file has no markers. Marker failures never fail the
// model call.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::llm::model_activity {

// purpose -> label shown as the request's activity.
const nlohmann::ordered_json& LABELS();
std::string label(const std::string& purpose);

// Seconds on the machine's monotonic clock, shared by all processes.
double monotonic_seconds();

std::optional<std::string> directory(const store::Db* con);

// The marker of one live request (the "running" scope). Non-copyable.
class Running {
 public:
  Running(store::Db& con, const std::string& model, const std::string& provider, const std::string& purpose);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // The marker's path while it exists ("" when the request runs without one).
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// {available, models: [...]} as the window's activity view reads it.
nlohmann::ordered_json snapshot(const store::Db& con, const nlohmann::ordered_json& cfg);

}  // namespace kavio::llm::model_activity
