// What the owner adds to a thread: a file, note, link, person, date,
// amount, reference or place. An input is a fact in the owner's words,
// never an instruction or an act; adding one wakes the thread. Text is
// stored scrubbed and restored only where the owner sees it. A file's bytes
// live under the profile folder in thread-files/<node>/ and are read here
// only for their digest at upload and to serve them back.
//
// Contract:
// - Every operation runs on the caller's connection and thread. add,
//   add_file and remove commit what they write, and on a refusal leave no
//   row and no file (the transaction is rolled back, a written file
//   removed). Refusals the owner can cause are util::ValueError with the
//   owner's message; other failures (busy database, disk) pass through.
// - add, add_file and remove clear the thread index cache on every exit.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::threads::inputs {

inline constexpr std::size_t MAX_TITLE = 200;
inline constexpr std::size_t MAX_TEXT = 4000;
inline constexpr std::size_t MAX_LINK = 2000;
inline constexpr std::size_t MAX_FILE_NAME = 255;
inline constexpr std::size_t MAX_STORED_NAME = 80;
inline constexpr std::size_t MAX_MIME = 100;
inline constexpr std::size_t MAX_FILE_BYTES = 26214400;
inline constexpr std::size_t READ_TOOL_LIMIT = 12;
inline constexpr std::size_t READ_TOOL_TEXT = 500;
inline constexpr const char* FILES_FOLDER = "thread-files";

nlohmann::ordered_json add(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& request,
                           const nlohmann::ordered_json& cfg);
// node_id, name, title and request_key as the caller received them (any
// JSON value; title null when absent).
nlohmann::ordered_json add_file(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& node_id,
                                std::string_view bytes, const nlohmann::ordered_json& name, std::string_view mime,
                                const nlohmann::ordered_json& title, const nlohmann::ordered_json& request_key);
nlohmann::ordered_json remove(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& request);

// Current rows of the node, oldest first.
std::vector<store::Row> rows_for(store::Db& con, std::int64_t node);
nlohmann::ordered_json item(store::Db& con, const store::Row& row, const util::Clock& clock, const std::string& zone);
nlohmann::ordered_json listing(store::Db& con, const util::Clock& clock, const std::vector<store::Row>& rows,
                               const std::string& zone);
nlohmann::ordered_json development(store::Db& con, const store::Row& row, const util::Clock& clock,
                                   const std::string& zone);
nlohmann::ordered_json for_read_tool(store::Db& con, std::int64_t node, std::size_t limit = READ_TOOL_LIMIT);

using Headers = std::vector<std::pair<std::string, std::string>>;
struct ServedFile {
  std::string bytes;
  Headers headers;   // Content-Type, nosniff, Content-Disposition (and the sandbox policy when inline)
};
std::optional<ServedFile> open_file(store::Db& con, std::int64_t input_id);

// A whole day, or an instant with all_day false.
struct ParsedDate {
  std::optional<std::chrono::year_month_day> day;
  std::optional<util::Instant> at;
  bool all_day = false;
};
std::optional<ParsedDate> parse_date(std::string_view text, const std::string& zone = "UTC");

// "past", "today", "soon", "later", or none when the value does not parse.
std::optional<std::string> due_state(const nlohmann::ordered_json& value, const util::Clock& clock,
                                     const std::string& zone);
std::string date_label(const nlohmann::ordered_json& value, const util::Clock& clock, const std::string& zone);
std::string human_size(std::int64_t bytes);
std::string safe_name(std::string_view name);
std::string normalise_mime(std::string_view mime);
// (served Content-Type, inline).
std::pair<std::string, bool> served_type(std::string_view stored_mime, std::string_view name);
std::string disposition(bool inline_, std::string_view name);
// The folder of the database file; none without one.
std::optional<std::filesystem::path> profile_folder(store::Db& con);

}  // namespace kavio::threads::inputs
