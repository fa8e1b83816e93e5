// Response option sets: for one situation, what the assistant could say or
// do, compared by a deterministic ladder and stored whole before anything is
// delivered. Possible, permitted, appropriate, recommended and chosen are
// separate facts; an option waiting on the owner's confirmation can be
// recommended but never chosen. Every set holds exactly one silence option.
//
// build_option_set is pure apart from reading the clock; every refusal is a
// util::ValueError with a fixed message. persist() writes one transaction
// (whole or nothing) and commits; it expects no open transaction.
// read_option_set() only reads. The records are plain values, safe to copy.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::response {

// Rank of a scale value, or -1 for a value outside the scale.
int expected_benefit_rank(const std::string& value);
int preference_fit_rank(const std::string& value);
int reversibility_rank(const std::string& value);

const std::vector<std::string>& consequence_classes();

// The text forms.
bool is_identifier(const std::string& text);          // tested after stripping blanks
bool is_reference(const std::string& text);           // tested after stripping blanks
bool is_code_list(const std::vector<std::string>& list);        // <= 64 identifier-form entries
bool is_reference_list(const std::vector<std::string>& list);   // <= 64 references

struct InterruptionAttributes {
  std::string channel = "none";
  std::string timing = "now";
  std::string social_exposure = "unknown";
  std::string task_switch = "unknown";
  std::string room_reachability = "unknown";
  std::string recovery_demand = "unknown";
  std::optional<long long> recovery_seconds;
  std::optional<util::DateTime> expires_at;

  void check() const;
  nlohmann::ordered_json as_dict() const;
};

struct Affordance {
  std::string capability;
  bool possible = false;
  bool useful = false;
  bool permitted = false;
  bool needs_confirmation = false;
  bool confirmation_granted = false;
  std::vector<std::string> reason_codes;

  bool authority_blocked() const { return permitted && needs_confirmation && !confirmation_granted; }
  void check() const;
};

struct AffordanceModel {
  std::string id;
  std::string situation_ref;
  std::vector<Affordance> affordances;
  std::vector<std::string> evidence_refs;
  std::vector<std::string> reason_codes;
  std::optional<util::DateTime> valid_until;

  void check() const;
  // "capability '<capability>' is absent from the affordance model" when none.
  const Affordance& get(const std::string& capability) const;
};

struct OptionComparison {
  std::string against_silence;   // wins, ties, loses or self
  std::vector<std::string> wins_over;
  std::vector<std::string> loses_to;
  std::vector<std::string> ties_with;
  std::vector<std::string> reason_codes;

  nlohmann::ordered_json as_dict() const;
};

struct ResponseOption {
  std::string id;
  std::string response_kind;   // "silence" marks the silence option
  std::string capability;
  bool possible = false;
  bool permitted = false;
  bool appropriate = false;
  std::string expected_benefit;
  std::vector<std::string> consequence_classes;
  std::string reversibility;
  std::string preference_fit;
  bool needs_confirmation = false;
  bool confirmation_granted = false;
  InterruptionAttributes interruption;
  std::vector<std::string> prior_utterance_refs;
  std::vector<std::string> evidence_refs;
  std::vector<std::string> reason_codes;
  // Owned by build_option_set: a caller leaves them unset.
  bool recommended = false;
  bool chosen = false;
  std::optional<OptionComparison> comparison;

  bool authority_blocked() const { return permitted && needs_confirmation && !confirmation_granted; }
  bool eligible() const { return possible && permitted && appropriate; }
};

struct OptionSetDecision {
  std::string id;
  std::string situation_ref;
  AffordanceModel affordance_model;
  std::vector<ResponseOption> options;
  std::string silence_option_id;
  std::string recommended_option_id;
  std::string chosen_option_id;
  std::vector<std::string> reason_codes;
  util::Instant created_at;

  // std::out_of_range naming the identifier when absent.
  const ResponseOption& option(const std::string& option_id) const;
};

OptionSetDecision build_option_set(const std::string& set_id, const std::string& situation_ref,
                                   const AffordanceModel& affordance_model,
                                   const std::vector<ResponseOption>& options, const util::Clock& clock);

// Writes the decision in one transaction and commits; stores nothing on failure.
void persist(store::Db& con, const OptionSetDecision& decision);

// The stored set shaped for display; none when no such set exists.
std::optional<nlohmann::ordered_json> read_option_set(store::Db& con, const std::string& set_id);

}  // namespace kavio::response
