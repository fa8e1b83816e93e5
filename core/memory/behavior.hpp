// behavior: lessons on the assistant's conduct (the knowledge view
// behavior_changes, an intention node behavior_change:<id> each). A lesson
// names a cue, what the assistant should do instead and why it matters; one
// without a why stays needs_context and opens a learning question asking
// for it. Lessons are context only: they never grant a permission to act.
//
// Contract: writers take the caller's connection and commit; cue, current
// and desired behaviour and why are stored scrubbed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::memory::behavior {

inline constexpr const char* PROCEDURE = "observe_name_why_rule_trial_review";
inline constexpr const char* NEEDS_BOTH = "behavior changes need both a cue and desired behavior";

struct Lesson {
  std::int64_t id = 0;
  std::string created_at, updated_at, source_ref, behavior_key;
  std::string cue, current_behavior, desired_behavior, why;   // alias form
  std::string status;
  double confidence = 0.8;
  std::string evidence = "[]";
};

// First 16 hex digits of SHA-1 over the trimmed, lower-cased cue, a line
// feed and the trimmed, lower-cased desired behaviour.
std::string behavior_key(const std::string& cue, const std::string& desired_behavior);

// The lesson id; ValueError(NEEDS_BOTH) for a blank cue or desired
// behaviour. Recording a key again takes every new value but created_at.
std::int64_t record_change(store::Db& con, const util::Clock& clock, const std::string& cue,
                           const std::string& desired_behavior, const std::string& current_behavior = "",
                           const std::string& why = "", const std::string& source_ref = "",
                           const std::vector<std::string>& evidence = {}, double confidence = 0.8);
bool add_why(store::Db& con, const util::Clock& clock, std::int64_t behavior_id, const std::string& why);
bool retire(store::Db& con, const util::Clock& clock, std::int64_t behavior_id);
// Active and needs_context lessons, newest updated_at first, then highest id.
std::vector<Lesson> active_changes(store::Db& con, int limit = 20);

// The `behavior` command's sub-commands; each prints its lines and returns
// the exit status.
struct AddArgs {
  std::string cue, desired, current, why, source_ref;
};
int add_cmd(store::Db& con, const util::Clock& clock, const AddArgs& args, std::ostream& out);
int list_cmd(store::Db& con, int limit, std::ostream& out);
int why_cmd(store::Db& con, const util::Clock& clock, std::int64_t behavior_id, const std::string& why,
            std::ostream& out);
int retire_cmd(store::Db& con, const util::Clock& clock, std::int64_t behavior_id, std::ostream& out);

}  // namespace kavio::memory::behavior
