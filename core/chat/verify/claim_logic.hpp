// claim_logic: the claim rails live with sensed context (the knowledge fields
// resolve their claims by the same rules); chat keeps its names for them.
// Qualified in full: a unit may also hold kavio::chat::context.
#pragma once

#include "context/claim_logic.hpp"

namespace kavio::chat {
using ::kavio::context::Claim;
using ::kavio::context::ClaimIssue;
using ::kavio::context::DEFAULT_MINIMUM_CONFIDENCE;
using ::kavio::context::evaluate_claims;
}  // namespace kavio::chat
