// Per-item attempts of the hourly model stages: a failed item waits out a
// back-off (one hour, doubling to 24 hours) instead of holding the head of
// its queue, and the next item is tried. The failure is kept as the error's
// type name only, never its text.
#pragma once

#include <string>
#include <typeinfo>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::work::stage_attempts {

// Whether the item's back-off still lies ahead of now.
bool waiting(store::Db& con, const std::string& stage, const std::string& item, util::Instant now);
// One more failed attempt; sets retry_at by the back-off. Commits.
void failed(store::Db& con, const std::string& stage, const std::string& item, const std::string& type_name,
            util::Instant now);
// The item succeeded: its attempts are forgotten. Commits.
void succeeded(store::Db& con, const std::string& stage, const std::string& item);
// The readable type name of an exception (demangled).
std::string type_name(const std::exception& e);

}  // namespace kavio::work::stage_attempts
