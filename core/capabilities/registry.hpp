// The capability registry: 24 capabilities in five groups, decided in code
// the same way for the chat and the window. This is the frame: the row
// record, the registry list, groups and routes, the probe context, the
// shared probe rules, the collection loop and the owner's trust grants.
//
// A collection only reads (database, configuration, environment, the job
// list, the search path, the Keychain's "is there a key", the voice part and
// loopback HTTP); its one write is the owner's trust grant here and the
// snapshot elsewhere. A failing check never ends a collection: it becomes a
// check-failed row. Count queries are not guarded, so a failing query shows
// as that row and never as a plausible zero. Each caller passes its own
// connection; nothing is kept between collections.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capabilities/contract.hpp"
#include "capabilities/check_seams.hpp"
#include "context/heartbeats.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::capabilities {

// (exit code, standard output); never throws.
using Runner = std::function<std::pair<int, std::string>(const std::vector<std::string>&)>;
// (status, body) of a loopback GET; throws on a connection failure or a
// status outside 200-299.
using HttpGet = std::function<std::pair<int, std::string>(const std::string&)>;
using Which = std::function<std::optional<std::string>(const std::string&)>;

inline constexpr int STALE_AFTER_HOURS = 24;
inline constexpr int PRESENCE_JOB_MAX_AGE_MINUTES = 45;
inline constexpr int MESSAGES_JOB_MAX_AGE_MINUTES = 180;
inline constexpr int INGEST_JOB_MAX_AGE_MINUTES = 180;
inline constexpr int NIGHTLY_JOB_MAX_AGE_MINUTES = 1560;
inline constexpr int DELIVERY_VERIFIED_WITHIN_DAYS = 7;

struct RegistryEntry {
  std::string key, label, group;
};
const std::vector<RegistryEntry>& REGISTRY();
std::vector<std::string> known_keys();
std::string registry_label(const std::string& key);

struct Group {
  std::string id, label;
  std::vector<std::string> members;
};
const std::vector<Group>& GROUPS();
std::string group_of(const std::string& key);

extern const Route R_CALENDAR, R_CALENDAR_FIX, R_MAIL, R_MAIL_FIX, R_WHATSAPP, R_PHONE, R_SENSES, R_AGENDA,
    R_AGENCY, R_SELF, R_QUESTIONS, R_VOICE_ON, R_PRESENCE_ON, R_CURIOSITY_ON, R_RECHECK, R_OLLAMA, R_VOICE_PACK,
    R_API_KEY, R_FULL_DISK;
const std::vector<Route>& ALL_ROUTES();

// One row while it is collected; surface() freezes it.
struct Capability {
  std::string key, label;
  bool built = true;
  Tri configured, permitted, active, healthy;
  bool trusted = false;
  std::string evidence, next_step;
  std::string meaning, still_works, fallback, verified_by, deferred_reason;
  std::optional<Route> route;
  std::optional<Owner> owner;
  bool optional = false;
  bool idle = false, partial = false, switchable = false, deferred = false, component_missing = false,
       check_failed = false;
  std::vector<std::string> degraded_resources;
  std::optional<std::string> last_attempt, last_success, freshness, retry_at;
  std::vector<std::string> missing_here;  // what this machine lacks for the row
  std::string brings_it;                  // and what would bring it

  Signals signals() const;
  State state() const;
  CapabilityState surface() const;
  nlohmann::ordered_json as_dict() const;
};

struct ProbeContext {
  util::Instant now;
  std::optional<std::set<std::string>> loaded_jobs{}; // none: the probe failed
  bool embedded_jobs = false;
  std::map<std::string, context::heartbeats::Heartbeat> heartbeats{};
  Runner runner{};
  HttpGet http_get{};
  Which which{};
  nlohmann::ordered_json voice{};                    // {tts, stt, missing}
  std::optional<nlohmann::ordered_json> tts_runtime{}; // the speech readiness record
  std::function<nlohmann::ordered_json()> managed_status{}; // the packaged local model's set-up status
  // The self-modification lane's sandbox on this machine, asked only by its
  // row; none: nothing was looked at.
  std::function<std::optional<seams::SandboxReading>()> code_sandbox{};
};

using Builder =
    std::function<std::vector<Capability>(store::Db&, const nlohmann::ordered_json& cfg, const ProbeContext&)>;

// Every probe is optional; the defaults are the doctor's.
struct Probes {
  Runner runner;
  HttpGet http_get;
  Which which;
  // Defaults: the voice part's availability and this process's speech
  // readiness record ({"readiness", "failure_code"}).
  std::function<nlohmann::ordered_json()> voice_avail;
  std::function<std::optional<nlohmann::ordered_json>()> tts_runtime_status;
  std::function<nlohmann::ordered_json()> managed_status;
  // Default: the installed sandbox check (seams::code_sandbox_reading).
  std::function<std::optional<seams::SandboxReading>()> code_sandbox;
  std::optional<std::string> agents_dir, plists_dir;   // accepted, unused
  // Set by the serving process: the health check's Window row reads it in-process.
  std::optional<int> serving_port;
  // The health check's rows ({name, ok, detail}, as the doctor lists them);
  // default: the doctor run with this runner and HTTP getter.
  std::function<nlohmann::ordered_json()> checks;
  // Test seam: a builder for a key (the first key of a builder) in place of the built-in one.
  std::map<std::string, Builder> builders;
};

std::vector<Capability> collect(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const Probes& probes = {});

// The check-failed row of a key.
Capability check_failed_row(const std::string& key);

// Shared probe rules.
struct Beat {
  Tri healthy;
  std::string evidence;
  bool partial = false;
  std::optional<std::string> last_success, freshness;
};
Beat _beat(const ProbeContext& ctx, const std::string& connector);
std::pair<Tri, std::string> _job_health(store::Db& con, const ProbeContext& ctx, const std::string& job,
                                        std::optional<int> max_age_minutes);
Tri _job_loaded(const ProbeContext& ctx, const std::string& label);
Tri _source_permitted(store::Db& con, const std::string& source);
Tri _reader_running(store::Db& con, const ProbeContext& ctx, const std::string& connector, const std::string& source,
                    const std::optional<std::string>& job_label);

// The plain age of a stored time, none when absent or unreadable.
std::optional<std::string> age_of(const ProbeContext& ctx, const std::optional<std::string>& stored);

// Whether the runtime marks embedded jobs (serve --with-jobs) or the
// environment carries KAVIO_EMBEDDED_JOBS.
bool embedded_jobs(const nlohmann::ordered_json& cfg);

// util::ValueError("unknown capability: '<key>'") for a key outside the registry.
void grant_trust(store::Db& con, const std::string& capability, const util::Clock& clock, const std::string& note = "");
void revoke_trust(store::Db& con, const std::string& capability);

}  // namespace kavio::capabilities
