// The two writers of configuration changes made while the core runs: each
// changes the owner's YAML file (under the configuration's advisory lock,
// by temp file and rename) and then replaces the server's live copy whole,
// so a read in the same run and every job started later see the change.
// Failures (a file that does not parse or cannot be written) raise; the live
// copy is changed only after the file was written.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kavio::http {

class RouteHost;

// Adds and overwrites keys (deep merge); never removes one.
void persist_cfg_override(RouteHost& server, const nlohmann::ordered_json& override_map);

// Replaces exactly the leaf named by the key path, siblings untouched at
// every level; a mapping value replaces the old mapping whole.
void persist_cfg_path(RouteHost& server, const std::vector<std::string>& path,
                      const nlohmann::ordered_json& value);

// Several leaves replaced as one change: one read, one temp file and one
// rename of the file, then one new live copy. A reader of the file never
// sees some of the leaves changed and others not.
using LeafWrite = std::pair<std::vector<std::string>, nlohmann::ordered_json>;
void persist_cfg_paths(RouteHost& server, const std::vector<LeafWrite>& leaves);

// A read-modify-write of a list or map: `change` is given the live copy and
// returns the leaves to write, and both run under the writers' lock, so a
// change made at the same time is never overwritten by leaves computed from
// the copy before it. No leaves: nothing is written. `change` may raise; then
// nothing is written either.
using CfgChange = std::function<std::vector<LeafWrite>(const nlohmann::ordered_json& live)>;
void persist_cfg_change(RouteHost& server, const CfgChange& change);

}  // namespace kavio::http
