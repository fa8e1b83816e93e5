/*
 * Converts calendar occurrences to JSON and back, leaving optional fields out when writing and
 * giving them their defaults when reading.
 */
#include "calendar/raw_occurrence.hpp"

#include <nlohmann/json.hpp>

#include "util/errors.hpp"

namespace kavio::calendar {

using nlohmann::ordered_json;

// uid, summary, location, start and calendar_name are written even when empty. An absent end
// differs from an empty one: no value omits the key, while an empty text is written and comes back
// as a present, empty end.
ordered_json raw_to_json(const RawOccurrence& r) {
  ordered_json o = ordered_json::object();
  o["uid"] = r.uid;
  o["summary"] = r.summary;
  o["location"] = r.location;
  if (!r.description.empty()) o["description"] = r.description;
  o["start"] = r.start;
  if (r.end) o["end"] = *r.end;
  o["calendar_name"] = r.calendar_name;
  if (r.provenance) o["provenance"] = *r.provenance;
  if (!r.guests.empty()) {
    ordered_json g = ordered_json::array();
    for (const auto& x : r.guests) g.push_back(ordered_json{{"email", x.email}, {"name", x.name}});
    o["guests"] = g;
  }
  if (r.shared) o["shared"] = true;
  return o;
}

RawOccurrence raw_from_json(const ordered_json& v) {
  if (!v.is_object()) throw util::ValueError("raw occurrence must be an object");
  // A missing key and a value of another type both read as empty text, so a number under "uid"
  // does not throw.
  auto text = [&](const char* k) {
    auto it = v.find(k);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  RawOccurrence r;
  r.uid = text("uid");
  r.summary = text("summary");
  r.location = text("location");
  r.description = text("description");
  r.start = text("start");
  if (auto it = v.find("end"); it != v.end() && it->is_string()) r.end = it->get<std::string>();
  r.calendar_name = text("calendar_name");
  if (auto it = v.find("provenance"); it != v.end() && it->is_string()) r.provenance = it->get<std::string>();
  if (auto it = v.find("guests"); it != v.end() && it->is_array()) {
    for (const auto& g : *it) {
      // Entries that are not objects are dropped, while an object without usable fields still adds
      // a guest with empty texts.
      if (!g.is_object()) continue;
      Guest x;
      // contains has to come first, because operator[] on a const JSON object requires the key to
      // exist.
      if (g.contains("email") && g["email"].is_string()) x.email = g["email"].get<std::string>();
      if (g.contains("name") && g["name"].is_string()) x.name = g["name"].get<std::string>();
      r.guests.push_back(x);
    }
  }
  if (auto it = v.find("shared"); it != v.end() && it->is_boolean()) r.shared = it->get<bool>();
  return r;
}

}  // namespace kavio::calendar
