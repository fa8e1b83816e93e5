// The command-line verbs of the life interview and the personal model:
// `interview next|answer|list|status`, `believe` (list, set, confirm) and
// `intake list`. Each takes the caller's connection and writes its lines to
// the given streams; the result is the exit code.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "interview/intake.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::interview::commands {

// Each interview verb runs refresh and auto_resolve on the seed first.
int interview_next(store::Db& con, const util::Clock& clock, const Seed& seed, std::ostream& out);
int interview_answer(store::Db& con, const util::Clock& clock, const Seed& seed, std::int64_t question_id,
                     const std::string& value, std::ostream& out, std::ostream& err);
int interview_list(store::Db& con, const util::Clock& clock, const Seed& seed, int limit, std::ostream& out);
int interview_status(store::Db& con, const util::Clock& clock, const Seed& seed, std::ostream& out);

int believe_list(store::Db& con, std::ostream& out);
int believe_set(store::Db& con, const util::Clock& clock, const std::string& key, const std::string& value,
                std::ostream& out);
int believe_confirm(store::Db& con, const std::string& key, std::ostream& out);

int intake_list(store::Db& con, int limit, bool open_only, std::ostream& out);

}  // namespace kavio::interview::commands
