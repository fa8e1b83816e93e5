// The response trace: for each notice that passes the intervention gate, an
// option set comparing delivery with silence and a `response` lifecycle that
// follows the notice through delivery. It only records; the gate keeps
// dosage, authority and transport, and treats every failure here as one to
// report and ignore. Each call runs on the caller's connection and commits
// its own writes; the connection must have no open transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::response::response_trace {

struct ResponseTrace {
  std::string option_set_id;
  std::string chosen_option_id;
  std::string proposed_option_id;
  std::string lifecycle_id;
};

// "<prefix>:" and 32 lower-case hex digits of a fresh random UUID.
std::string _token(const std::string& prefix);
// A code in the option-set code form, or the fallback.
std::string _code(const std::string& value, const std::string& fallback = "policy:other");
std::vector<std::string> _codes(const std::vector<std::string>& values);
// The values that have the reference form, stripped, first-seen order.
std::vector<std::string> _refs(const std::vector<std::string>& values);

ResponseTrace begin(store::Db& con, const util::Clock& clock, const std::string& response_kind, bool appropriate,
                    const std::vector<std::string>& reason_codes = {}, const std::vector<std::string>& evidence_refs = {},
                    const std::string& social_exposure = "unknown", const std::string& room_reachability = "unknown");

void suppressed(store::Db& con, const util::Clock& clock, const ResponseTrace& trace, std::int64_t recommendation_id,
                const std::vector<std::string>& reason_codes = {});
void queued(store::Db& con, const util::Clock& clock, const ResponseTrace& trace, std::int64_t recommendation_id);
void delivered(store::Db& con, const util::Clock& clock, const ResponseTrace& trace, std::int64_t recommendation_id);
void failed(store::Db& con, const util::Clock& clock, const ResponseTrace& trace, std::int64_t recommendation_id);

// The phone reported `state` (failed, uploaded, installed, responded) on a
// queued notice; finds the lifecycle by its delivery reference.
void phone_receipt(store::Db& con, const util::Clock& clock, std::int64_t recommendation_id, const std::string& state);

}  // namespace kavio::response::response_trace
