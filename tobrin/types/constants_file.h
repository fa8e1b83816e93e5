// The owner's service constants file: one JSON object of role name to text
// value (any role of constants.h; "BotJIDMap" an optional object of bot user
// to phone user), at most 64 KiB, writable by its owner only. The one reader
// of that file, for the core and for the programs built on the library.
//
// Checks beyond the form: a ChatEndpoint is a wss:// address, or ws:// only
// where the caller's loopback rule passes it; a WACertPubKey is 32 bytes,
// written as 64 hexadecimal digits or in standard base64 (kept as lower-case
// hex, the table's form). A refusal names the role, never its value.
//
// A program is handed the file's path in SERVICE_CONSTANTS_FILE_ENV by the
// core, reads it once at start (a change takes effect at the next start) and
// registers the table as the library's constants loader before anything
// reads the table. Stateless apart from that registration; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tobrin/types/constants.h"

namespace tobrin::types {

inline constexpr const char* SERVICE_CONSTANTS_FILE_ENV = "TOBRIN_CONSTANTS_FILE";
inline constexpr std::size_t MAX_CONSTANTS_FILE_BYTES = 64 * 1024;
// What a program answers when it may not connect for want of the file.
inline constexpr const char* SERVICE_CONSTANTS_NOT_PROVIDED = "service constants not provided";

enum class ConstantsFileState { Loaded, Missing, Refused, Unreadable };

struct ConstantsFile {
  ConstantsFileState state = ConstantsFileState::Missing;
  std::string path;
  std::string detail;                      // why it was refused or unreadable; names no value
  std::optional<ServiceConstants> table;   // the placeholders with the file's values over them, when loaded
};

// Whether a ws:// address names this machine (the caller's one rule).
using LoopbackURLRule = std::function<bool(const std::string& url)>;

// Reads and checks the file at `path` (which must be absolute).
ConstantsFile ReadServiceConstantsFile(const std::string& path, const LoopbackURLRule& loopback_url);

// The roles whose value in `table` is still the built-in placeholder, in role order.
std::vector<ServiceRole> PlaceholderRoles(const ServiceConstants& table);
// Their names joined with ", ".
std::string PlaceholderRoleNames(const ServiceConstants& table);

// For a program's main, before anything reads the table: reads the file
// named by SERVICE_CONSTANTS_FILE_ENV (`env` as in ApplyServiceTestOverrides)
// and, when it is sound, registers its table as the constants loader. An
// unset variable reads as a missing file with an empty path.
ConstantsFile LoadProgramServiceConstants(const LoopbackURLRule& loopback_url, const EnvLookup& env = {});

// Whether a program may connect: with the file loaded, or, beside the
// loopback test server override, without a file. A refused or unreadable
// file never. None when it may, else the reason it answers.
std::optional<std::string> ServiceConnectRefusal(const ConstantsFile& file);
// The same refusal told in full: a file that was given and not used is named
// with why ("service constants not used (<path>): <detail>"); otherwise
// ServiceConnectRefusal's text.
std::optional<std::string> ServiceConnectRefusalReason(const ConstantsFile& file);

}  // namespace tobrin::types
