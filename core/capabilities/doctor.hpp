// The health check: "is the assistant alive?" in one pass of eleven
// categories, each isolated so that a broken one reports itself as one row
// and the next still runs. Read-only and loopback-only: the database, local
// files, the environment, local tools and loopback HTTP. Nothing is cached
// and nothing is written. Runs on the caller's thread and connection.
//
// The capability registry reuses several probes from here: the age wording,
// the WhatsApp and location tests, the local and cloud model checks, the
// launch-agent label reader and the default runner and HTTP getter.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capabilities/registry.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::capabilities::doctor {

struct Check {
  std::string name;
  Tri ok;
  std::string detail;
};

struct DoctorOptions {
  Runner runner;
  HttpGet http_get;
  std::optional<std::string> agents_dir, plists_dir;
  // The running serve's sign-in link file; none: the profile's window-link.
  std::optional<std::string> window_link;
  // The port this process serves the window on: the Window row is read from
  // it instead of a request to this very server.
  std::optional<int> serving_port;
  // The voice availability map; none: the voice part's own.
  std::function<nlohmann::ordered_json()> voice_avail;
  // Test seam: a category by name in place of the built-in one.
  std::map<std::string, std::function<std::vector<Check>()>> categories;
};

std::vector<Check> run_doctor(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                              const DoctorOptions& options = {});
int summarize(const std::vector<Check>& checks);
std::string format_report(const std::vector<Check>& checks);
// {checks: [{name, ok, detail}], problems}: the setup status route's body.
nlohmann::ordered_json as_json(const std::vector<Check>& checks);

// "Message reading": the messages held after their model readings failed,
// each named with its failure kind; no row when none is held.
std::vector<Check> _held_readings(store::Db& con);

// An age as plain words; halves round to even.
std::string ago(double seconds);

std::vector<std::pair<std::string, std::string>> enabled_connectors(store::Db& con, const nlohmann::ordered_json& cfg);
bool _is_location_enabled(store::Db& con, const nlohmann::ordered_json& cfg);
bool _is_whatsapp_enabled(store::Db& con, const nlohmann::ordered_json& cfg);

// The defaults: `security` commands go to the platform's Keychain runner,
// everything else runs as a child with a 10-second limit (127 when it
// cannot start); GETs have a 3-second limit.
Runner default_runner();
HttpGet default_http_get();
// The launch-agent labels `launchctl list` reports; throws when the probe fails.
std::vector<std::string> loaded_labels(const Runner& runner);
// The local model named by local_model.name is listed by the engine.
bool local_model_ok(const nlohmann::ordered_json& cfg, const HttpGet& http_get);
// The cloud credential check: true, false, or none for providers without one.
Tri cloud_key_check(const nlohmann::ordered_json& cfg, const Runner& runner);

inline constexpr const char* DEFAULT_LOCAL_BASE = "http://localhost:11434";

}  // namespace kavio::capabilities::doctor
