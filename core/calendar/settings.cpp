/*
 * Builds a CalendarSettings by overwriting a default-constructed value field by field, so an early
 * return leaves the remaining defaults standing. The zone is taken before the calendars section is
 * looked at and therefore survives a section that is missing or no mapping. A refused password
 * variable stays inside its Checked field instead of leaving the function as an exception.
 */
#include "calendar/settings.hpp"

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::calendar {

using nlohmann::ordered_json;

namespace {

std::vector<std::string> texts(const ordered_json& section, const char* key) {
  std::vector<std::string> out;
  auto it = section.find(key);
  if (it == section.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

CalendarSettings read_calendar_settings(const ordered_json& cfg) {
  CalendarSettings out;
  if (!cfg.is_object()) return out;
  if (auto tz = cfg.find("timezone"); tz != cfg.end() && tz->is_string()) {
    const std::string zone = tz->get<std::string>();
    if (!zone.empty() && util::zone_exists(zone)) out.zone = zone;
  }
  auto c = cfg.find("calendars");
  if (c == cfg.end() || !c->is_object()) return out;
  out.caldav_url = util::text_of(*c, "caldav_url");
  out.username = util::text_of(*c, "username");
  out.ca_file = util::text_of(*c, "ca_file");
  out.write_provider = util::text_of(*c, "write_provider");
  out.kavio_calendar = util::text_of(*c, "kavio_calendar");
  out.custody_calendar = util::optional_text(*c, "custody_calendar");
  // The default stands in for a missing or non-text value only: 7 reads as QUENDO_CALDAV_PW, while
  // "" stays "" and is refused by the prefix test below.
  const std::string var = util::text_of(*c, "app_password_env", "QUENDO_CALDAV_PW");
  out.app_password_env = util::checked([&] {
    if (var.rfind("QUENDO_CALDAV_", 0) != 0)
      throw util::ValueError("app_password_env must name a variable beginning QUENDO_CALDAV_");
    return var;
  });
  out.include = texts(*c, "include");
  out.ics = texts(*c, "ics");
  return out;
}

}  // namespace kavio::calendar
