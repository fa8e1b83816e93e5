// talk_lineage: which earlier Talk turn a steering turn continues. Each chain
// of steering turns has one outcome identity (its first turn) and one current
// head, so only the newest direction counts as the conversation's answer.
// Records are identities only and grant no authority to act.
//
// Contract: sys_kv records only ("talk.lineage:<sha256 key>",
// "talk.outcome_head:<sha256 outcome>"), written once (heads move forward).
// bind serialises writers with BEGIN IMMEDIATE and refuses with a
// util::ValueError carrying an owner-facing sentence.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::chat::talk_lineage {

inline constexpr std::size_t MAX_CHAIN = 32;
inline constexpr const char* LINEAGE_PREFIX = "talk.lineage:";
inline constexpr const char* HEAD_PREFIX = "talk.outcome_head:";

struct Binding {
  std::string outcome_id;
  std::vector<std::string> ancestors;   // nearest first
  std::string question_digest;
};

std::optional<Binding> binding(store::Db& con, const std::string& request_key);
std::vector<std::string> ancestors(store::Db& con, const std::string& request_key);
std::string outcome_id(store::Db& con, const std::string& request_key);
bool is_current(store::Db& con, const std::string& request_key, const std::string& outcome);
Binding bind(store::Db& con, const std::string& request_key, const std::string& parent, const std::string& question);

}  // namespace kavio::chat::talk_lineage
