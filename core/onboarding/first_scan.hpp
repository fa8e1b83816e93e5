// The first scan: a fixed set of owner facts derived by code from what is
// already on the machine and in the database, stored in `owner_facts`.
//
// Contract:
// - No model is called. Message bodies are only tested inside SQL conditions
//   and never leave the database; every query is bounded by its window and
//   aggregated in SQL.
// - The stored values carry real names: they are for the owner's loopback
//   surfaces only, never for chat context or anything model-bound.
// - A row the owner decided on (user_confirmed = 1) is never changed or
//   deleted by a scan; the protection sits inside the writing statements.
// - collect() only reads; store_facts() writes and commits once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::onboarding::first_scan {

using Json = nlohmann::ordered_json;

// Every fact key, in this order.
const std::vector<std::string>& KEYS();

struct Fact {
  Json value;
  double confidence = 0;
  Json evidence = Json::object();
};
// Fact key to fact, in KEYS order.
using Facts = std::vector<std::pair<std::string, Fact>>;

// The probes of the machine, replaceable in tests. The account name is the
// user database's comment field (first comma-separated part, trimmed) when it
// differs from the login name; none otherwise.
struct Probes {
  std::function<std::optional<std::string>()> account_name;
  std::function<std::optional<std::string>()> process_locale;
};
Probes default_probes();
// Replaces the probes for this process; none restores the defaults.
void set_probes_for_testing(std::optional<Probes> probes);

Json run(store::Db& con, const Json& cfg, const util::Clock& clock,
         const std::optional<std::string>& home = std::nullopt);
Facts collect(store::Db& con, const Json& cfg, const util::Clock& clock,
              const std::optional<std::string>& home = std::nullopt);
void store_facts(store::Db& con, const Facts& facts, util::Instant now);
Json summary(store::Db& con, const Json& cfg);
std::string introduction(const Json& summary, const std::optional<std::string>& name_hint = std::nullopt);

// ---- Public helpers ---------------------------------------------------------

struct OwnerAddress {
  std::string address;
  std::string kind;   // google or mail
};
std::vector<OwnerAddress> owner_addresses(const Json& cfg);

struct WorkDomain {
  std::string domain;
  std::string kind;   // the address's kind
};
// The domain of the first owner address outside the public mail domains.
std::optional<WorkDomain> work_domain(store::Db& con, const std::vector<OwnerAddress>& addresses,
                                      const std::vector<std::string>& public_domains, const std::string& since);

struct LoopChat {
  std::string label, source, chat_id;
  std::int64_t messages = 0, questions = 0;
  std::string last;
};
struct OpenLoops {
  std::vector<LoopChat> chats;   // newest first
  std::int64_t questions = 0;
  std::vector<std::string> sources;   // sources holding own messages, sorted
};
OpenLoops open_loops(store::Db& con, const std::string& since);

std::string split_kind(const std::string& label, const std::string& chat_id, const std::string& work_domain,
                       const std::vector<std::string>& family_words);
std::string masked_label(const std::string& source, const std::string& raw);

struct NameCandidate {
  std::string name;
  double weight = 0;
  Json evidence = Json::object();   // e.g. {"source": "config", "key": ...}
};
// name.first and, when found, name.full (in that order); empty without a name.
Facts combine_names(const std::vector<NameCandidate>& candidates);

// A local wall-clock reading of one own message.
using LocalStamp = std::chrono::local_time<std::chrono::minutes>;
// The quiet band {start, end, hours, days, first_message_median,
// last_message_median}; none when no band is found.
std::optional<Json> quiet_band(const std::vector<LocalStamp>& local_stamps, double threshold = 0.8,
                               int min_days = 5);

// The configured first_scan list under name: entries trimmed and lower-cased,
// blanks dropped; the default when the value is not a list of texts.
std::vector<std::string> scan_list(const Json& cfg, const std::string& name);

}  // namespace kavio::onboarding::first_scan
