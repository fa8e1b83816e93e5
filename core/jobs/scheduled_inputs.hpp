// Mechanical evidence for a model job's work-scheme attempt: the fingerprint
// of the inputs the job reads (identities and revisions only, never outputs,
// so a failing job cannot earn itself a new retry generation), and whether a
// blocked model sign-in has just been seen to work again. No model involved.
#pragma once

#include <string>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::jobs {

// SHA-256 hex of the job's input material. Database errors (a missing
// table) are not caught: they fail the caller's attempt.
std::string version(store::Db& con, const std::string& job);

// True only when the sign-in circuit was blocked and is clear after this
// call (claude_cli seats only; the circuit throttles its own probe).
bool authentication_restored(store::Db& con, const util::Clock& clock);

}  // namespace kavio::jobs
