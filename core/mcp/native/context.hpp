// What every native tool call works out afresh: the configuration and the
// spool root.
#pragma once

#include <filesystem>

#include "mcp/server.hpp"

namespace kavio::mcp::native_server {

// QUENDO_CONFIG's file, else the default one.
Json call_config();

// KAVIO_NATIVE_SPOOL_ROOT, else messages.spool_dir; "~" expanded.
std::filesystem::path spool_root(const Json& cfg);
// The same, reading the configuration only when the environment names no root.
std::filesystem::path spool_root();

// A text argument, else the tool's refusal text.
const std::string& text_arg(const Json& args, const char* name, const char* refusal);

}  // namespace kavio::mcp::native_server
