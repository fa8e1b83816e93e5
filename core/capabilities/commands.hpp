// The owner's terminal commands of this room: `doctor` and
// `capabilities [--json] | trust | revoke`. Each opens its own connection
// and loads the configuration where it needs it; failures with an
// owner-facing message propagate to the command line's "quendo: " line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::capabilities::doctor { struct Check; }

namespace kavio::capabilities::commands {

// The health check's rows after `first` (the caller's own rows, e.g. the
// program's wiring), then the capability rows at fault; collected with a
// fresh snapshot, so the count is its attention_count.
int doctor(std::ostream& out, const std::vector<capabilities::doctor::Check>& first = {});
int capabilities(bool json, std::ostream& out);
// One line per row, one crossed line per failing check of the same
// collection (the crosses are what attention_count counts), then the count
// line, or with json the mapping itself.
void print_snapshot(const nlohmann::ordered_json& snap, bool json, std::ostream& out,
                    const nlohmann::ordered_json& checks = nlohmann::ordered_json::array());
int trust(const std::string& capability, const std::string& note, std::ostream& out);
int revoke(const std::string& capability, std::ostream& out);

}  // namespace kavio::capabilities::commands
