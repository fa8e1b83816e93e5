// Persona packs: who the assistant is, how it sounds, which interview
// questions it asks, which relations it adds to the graph and which evening
// items it raises. The chassis reaches a pack only through load_persona(),
// which finds the pack by name and refuses one whose manifest does not prove
// its declared failure modes. Prompt files are read from disk on every
// compose; a pack is read once per process and read again when its manifest
// file changes, so an edit takes effect without a restart. load_persona() is
// safe from several threads.
//
// A pack's data folder (prompts/*.md, rules.yaml, manifest.yaml, optional
// threadspace.yaml) is looked up beside the program (persona/<name>/, copied
// there by the build and the install), else in the source tree.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::persona {

inline constexpr const char* DEFAULT_PERSONA = "kavio";

class PackContractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One attention item proposed by a generator. Decision nudges carry the
// evidence fields and deliver "individual"; an item without deliver is
// folded into the nightly digest.
struct Candidate {
  std::string type;
  int level = 1;
  std::string message;   // aliased text
  std::vector<std::string> reason_codes;
  std::optional<std::vector<std::string>> features_used;
  std::optional<std::vector<std::string>> goal_refs;
  std::optional<std::string> domain;
  std::optional<std::string> deliver;

  nlohmann::ordered_json as_json() const;
};

class CandidateGenerator {
 public:
  virtual ~CandidateGenerator() = default;
  virtual std::string name() const = 0;     // the generator's name in failure lines
  virtual std::string domain() const = 0;
  // features and profile are accepted for the contract; generators read the
  // database directly.
  virtual std::vector<Candidate> generate(store::Db& con, const util::Clock& clock,
                                          const nlohmann::ordered_json& features,
                                          const nlohmann::ordered_json& profile) const = 0;
};

class FeatureExtractor {
 public:
  virtual ~FeatureExtractor() = default;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> windows() const = 0;
  virtual double compute(store::Db& con, const util::Clock& clock, const std::string& window) const = 0;
};

// One life-interview question of a pack's seed.
struct IntakeQuestion {
  std::string id, domain, question, why, writes;
  std::string kind = "text";   // bool, int, minutes, choice, name, text
  std::vector<std::string> options;
  bool onboarding = false;
  std::vector<std::pair<std::string, std::string>> depends_on;   // (belief key, required value)
};

struct RelationType {
  std::string type;
  std::string label;
  bool symmetric = false;
  std::optional<std::string> inverse_type;
};

struct ManifestEntry {
  std::string id;
  std::string test;
};

struct PersonaPack {
  std::string name;
  std::filesystem::path prompts_dir;
  std::filesystem::path rules_path;   // held, never read by the core
  std::vector<std::shared_ptr<const FeatureExtractor>> features;
  std::vector<std::shared_ptr<const CandidateGenerator>> candidates;
  std::function<std::optional<std::string>(store::Db&)> narrate_state;
  std::vector<IntakeQuestion> intake_seed;
  std::vector<RelationType> ontology;
  std::function<int(store::Db&, const util::Clock&)> graph_projection;
  std::vector<ManifestEntry> unforgivables;

  // The identity prompt alone ("" without one): for every deciding call.
  std::string compose_stance() const;
  // identity, voice and the surface's own prompt, the non-empty ones joined
  // by one empty line. The surface file must exist (std::runtime_error
  // naming the file otherwise); the two optional prompts may be absent.
  std::string compose_system(const std::string& surface) const;
  // {"name", "ontology": [...]} as the graph's edge-type registration takes it.
  nlohmann::ordered_json ontology_json() const;
};

// Where the program runs from, for finding pack folders beside it.
struct Placement {
  std::filesystem::path program_dir;    // the folder of the running program
  std::filesystem::path source_pack_dir;   // the source tree's packs folder
};
Placement current_placement();

// The pack named, its manifest checked. PackContractError for a broken
// manifest (message naming pack and manifest path) and for an unknown name.
PersonaPack load_persona(const std::string& name);
PersonaPack load_persona(const std::string& name, const Placement& placement);

// How many times this process has read a pack's folder and checked its
// manifest; the other loads were answered from the pack read before.
std::uint64_t pack_reads();

// The configured pack name (top-level `persona`, "kavio" when absent).
std::string configured_name(const nlohmann::ordered_json& cfg);

// Checks a seed as the interview walker needs it: unique ids, a kind it
// knows, options exactly for choices, and every depends_on naming a belief
// some question writes. PackContractError otherwise.
void check_seed(const std::string& pack, const std::vector<IntakeQuestion>& seed);

}  // namespace kavio::persona
