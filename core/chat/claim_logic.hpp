// The claim rails live with sensed context (the knowledge fields resolve
// their claims by the same rules); chat keeps its names for them.
#pragma once

#include "context/claim_logic.hpp"

namespace kavio::chat {
using context::Claim;
using context::ClaimIssue;
using context::DEFAULT_MINIMUM_CONFIDENCE;
using context::evaluate_claims;
}  // namespace kavio::chat
