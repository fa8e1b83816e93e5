/*
 * Turns the guest list of a stored calendar event into ids of active graph nodes. people loads the
 * payload, guests filters it, and each guest is tried by email alias, then name alias, then linked
 * mail handle. The result keeps guest order without repeats.
 */
#include "graph/event_guests.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "graph/nodes.hpp"
#include "graph/project.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"

namespace kavio::graph::event_guests {

using nlohmann::ordered_json;

std::vector<Guest> guests(const ordered_json& payload) {
  std::vector<Guest> out;
  if (!payload.is_object() || !payload.contains("guests") || !payload["guests"].is_array()) return out;
  for (const auto& g : payload["guests"]) {
    if (!g.is_object()) continue;
    const auto email = g.find("email"), name = g.find("name");
    // A missing email or name becomes an empty string, but one that is present and not a string,
    // null included, drops the guest.
    if ((email != g.end() && !email->is_string()) || (name != g.end() && !name->is_string())) continue;
    out.push_back({email != g.end() ? email->get<std::string>() : "", name != g.end() ? name->get<std::string>() : ""});
  }
  return out;
}

std::vector<std::int64_t> people(store::Db& con, std::int64_t event_id) {
  std::vector<std::int64_t> out;
  const auto text = con.scalar_text("SELECT payload FROM events WHERE id = ? AND source = 'calendar'", {event_id});
  if (!text) return out;
  // With exceptions off, malformed text gives a discarded value, which the object test below
  // rejects.
  const auto payload = ordered_json::parse(*text, nullptr, false);
  if (!payload.is_object()) return out;
  const auto list = guests(payload);
  if (list.empty()) return out;
  const auto scrub = privacy::local_pass_scrubber(con);
  // A whole surface that folds to exactly one alias names that entity.
  auto by_alias = [&](const std::string& surface) -> std::optional<std::int64_t> {
    if (privacy::strip(surface).empty()) return std::nullopt;
    const std::string folded = privacy::strip(scrub(surface));
    // Accepts one "[[...]]" token and nothing around it. "[[a]] [[b]]" starts and ends correctly,
    // but the search from offset 2 finds the second "[[" and rejects it.
    if (folded.size() < 5 || folded.rfind("[[", 0) != 0 || folded.compare(folded.size() - 2, 2, "]]") != 0 ||
        folded.find("[[", 2) != std::string::npos)
      return std::nullopt;
    return project::entity_node_id_by_alias(con, folded);
  };
  for (const auto& g : list) {
    auto node = by_alias(g.email);
    // A node found by email ends the search, even if it turns out below not to be active.
    if (!node) node = by_alias(g.name);
    if (!node && !privacy::strip(g.email).empty())
      node = project::resolve_contact_id(con, project::linked_handles(con, "mail", privacy::strip(g.email)));
    if (!node || std::find(out.begin(), out.end(), *node) != out.end()) continue;
    const auto n = get_node(con, *node);
    if (n && n->status == "active") out.push_back(*node);
  }
  return out;
}

}  // namespace kavio::graph::event_guests
