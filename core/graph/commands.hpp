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

#include <nlohmann/json_fwd.hpp>

#include "graph/tidy_night.hpp"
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

// `learning list [--limit N]`, `learning answer <id> <answer>` and
// `learning dismiss <id>`. offer: a writer that takes the answer first (the
// goal next-action questions); false when it does not.
int learning_list(store::Db& con, int limit, std::ostream& out);
int learning_answer(store::Db& con, std::int64_t question_id, const std::string& answer, std::ostream& out,
                    const std::function<bool(store::Db&, std::int64_t, const std::string&)>& offer = {});
int learning_dismiss(store::Db& con, std::int64_t question_id, std::ostream& out);

// `graph tidy`: the six result lines; `--apply`: "graph tidy: <n> applied".
// A failure raises.
int graph_tidy(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, bool apply,
               const tidy_night::Model& model, std::ostream& out, std::ostream& err);

// A text as the command line quotes it back ('value', or "value" when it
// holds a single quote and no double quote).
std::string quoted(const std::string& text);

}  // namespace kavio::graph
