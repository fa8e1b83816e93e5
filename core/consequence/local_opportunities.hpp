// The local consequence judge: before the one decision call it asks the
// model for the engagement decision and up to three evidence-linked candidate
// possibilities (private hypotheses, no authority), answers "nothing" at once
// when engagement is not warranted, and otherwise lets the decision call
// weigh the candidates against the source evidence.
//
// A Call object lives for one judgement attempt (its repair and tool calls
// included); its caches are keyed by the exact user text. Not thread-safe.
// Failures of the model calls propagate to the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "consequence/consequence.hpp"

namespace kavio::consequence::local_opportunities {

inline constexpr const char* CANDIDATES_PURPOSE = "consequence_opportunities";
inline constexpr const char* REPAIR_PURPOSE = "consequence_opportunities_repair";
inline constexpr std::size_t MAX_CANDIDATES = 3;

// The candidate schema before narrowing.
const nlohmann::ordered_json& SCHEMA();

// Admitted candidates; util::ValueError otherwise.
std::vector<nlohmann::ordered_json> validate(const nlohmann::ordered_json& answer,
                                             const std::vector<std::string>& allowed_refs);

class Call {
 public:
  // message_bodies: the texts carry attributed message bodies; the local
  // call takes them without the separate consent. observe: the caretaker's
  // observation may look at each user text once.
  Call(std::vector<std::string> evidence_refs, Ask ask, std::optional<std::string> situation,
       bool message_bodies = false, bool observe = true);
  const std::string& route() const { return route_; }
  nlohmann::ordered_json operator()(const nlohmann::ordered_json& cfg, const std::string& system,
                                    const std::string& user, store::Db& con, const std::string& purpose,
                                    const nlohmann::ordered_json& schema);

 private:
  std::vector<std::string> refs_;
  Ask ask_;
  std::optional<std::string> situation_;
  bool message_bodies_ = false;
  bool observe_ = true;
  std::set<std::string> observed_;
  std::string route_ = "local";
  std::map<std::string, std::vector<nlohmann::ordered_json>> candidates_;
  std::map<std::string, nlohmann::ordered_json> engagement_;
};

Call make_call(const std::vector<std::string>& evidence_refs, Ask ask = nullptr,
               std::optional<std::string> situation = std::nullopt, bool message_bodies = false,
               bool observe = true);

}  // namespace kavio::consequence::local_opportunities
