// Row and payload helpers shared by the files of the tomorrow work case.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/db.hpp"

namespace kavio::agenda::tomorrow_work {

// The text as a JSON object, else null.
nlohmann::ordered_json decode_object(const std::string& text);
// The text as a JSON list, else an empty list.
nlohmann::ordered_json decode_list(const std::string& text);
std::string text_of(const nlohmann::ordered_json& o, const char* key);
std::optional<std::int64_t> int_of(const nlohmann::ordered_json& o, const char* key);
std::optional<store::Row> case_row(store::Db& con, std::int64_t case_id);
bool is_tomorrow_case(const store::Row& row);
void write_payload(store::Db& con, std::int64_t case_id, const nlohmann::ordered_json& payload);
// "HH:MM" of the instant in the zone.
std::string local_hhmm(std::chrono::sys_time<std::chrono::microseconds> t, const std::string& zone);
// The ISO local date that many days after the date.
std::string plus_days(const std::string& date, int days);

}  // namespace kavio::agenda::tomorrow_work
