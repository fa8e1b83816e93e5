// The `goal` commands of the core: drift-tracking goals stored through the
// knowledge adapter. Each function works on the connection its caller opened
// (and closes), prints the command's lines and returns the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph {

// The feature store's current value of a feature over a window, or none.
using ReadFeature =
    std::function<std::optional<double>(store::Db& con, const std::string& feature, const std::string& window)>;

// `goal add <title> --domain D [--priority P] [--metric feature:window:op:target]...`
int goal_add(store::Db& con, const util::Clock& clock, const std::string& title, const std::string& domain,
             const std::string& priority, const std::vector<std::string>& metrics, std::ostream& out,
             std::ostream& err);
// `goal list`; an empty read_feature shows every current value as "?".
int goal_list(store::Db& con, std::ostream& out, const ReadFeature& read_feature = {});
// `goal done <id>` and `goal pause <id>`.
int goal_done(store::Db& con, std::int64_t goal_id, std::ostream& out);
int goal_pause(store::Db& con, std::int64_t goal_id, std::ostream& out);

// A text as the command line quotes it back ('value', or "value" when it
// holds a single quote and no double quote).
std::string quoted(const std::string& text);

}  // namespace kavio::graph
