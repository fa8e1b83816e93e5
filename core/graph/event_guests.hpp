// event_guests: the other invitees of a calendar entry as graph people. The
// guests' addresses and names are written nowhere; callers get node ids and
// put only those nodes' labels into a prompt.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::graph::event_guests {

struct Guest {
  std::string email;
  std::string name;
  bool operator==(const Guest&) const = default;
};

// The well-formed guests of a stored calendar payload.
std::vector<Guest> guests(const nlohmann::ordered_json& payload);
// Active person nodes of the guests of one calendar row, distinct, in guest
// order; a stranger resolves to nothing. Reads only.
std::vector<std::int64_t> people(store::Db& con, std::int64_t event_id);

}  // namespace kavio::graph::event_guests
