// The owner's WhatsApp service constants: the server parts, hosts and keys
// the client library's table holds only placeholders for. They come from a
// JSON file (role name to text value, and an optional "BotJIDMap" object of
// bot user to phone user: the form the library's probe takes), named by
// messages.whatsapp.constants_file, by default whatsapp-constants.json in the
// profile folder (~/.quendo for the command-line profile).
//
// The library freezes its table on first use, so install() runs once per
// process, at that first use (install_on_first_use); later calls only report.
// A file that anyone but its owner may write is refused: its values decide
// which chats count as direct and where the reader connects.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

#include "tobrin/types/constants_file.h"

namespace kavio::intake::service_constants {

inline constexpr const char* FILE_NAME = "whatsapp-constants.json";
inline constexpr std::size_t MAX_FILE_BYTES = tobrin::types::MAX_CONSTANTS_FILE_BYTES;

// Read and checked by the library's one reader of the file, which the
// WhatsApp programs use too.
using State = tobrin::types::ConstantsFileState;

struct Status {
  State state = State::Missing;
  std::string path;
  std::string detail;   // why it was refused or unreadable; names no value
};

// The file the settings name (user folder expanded), or the default one.
std::string path_for(const nlohmann::ordered_json& cfg);

// Reads and checks the file without installing anything.
Status inspect(const nlohmann::ordered_json& cfg);

// The roles the file leaves at their placeholders (all of them without a
// sound file), joined with ", "; empty when none.
std::string placeholder_roles(const nlohmann::ordered_json& cfg);

// Installs the file's values into the library's table when it is sound and
// the table is not in use yet. The status of the first call is kept and
// returned by later ones.
Status install(const nlohmann::ordered_json& cfg);

// Runs `hook` when the library first reads its table, just before it is
// frozen (most commands never read it, so they pay nothing); the hook is
// where a program loads its configuration and calls install().
void install_on_first_use(std::function<void()> hook);

}  // namespace kavio::intake::service_constants
