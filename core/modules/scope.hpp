// Which sources feed which work area (`module_sources`, a missing row counts
// as on) and the receipts of what happened to a module's scope and rules
// (`module_receipts`). Readers call gate() before reading a source.
//
// gate() and set_source() commit their own change; record() leaves the
// commit to its caller. readable_without_writing() is for read-only
// connections of other processes and never raises.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::modules::scope {

const std::vector<std::string>& GATED_SOURCES();

std::string label(const std::string& source);
std::vector<std::string> known_sources(store::Db& con);
bool is_on(store::Db& con, const std::string& module, const std::string& source);
inline bool source_on(store::Db& con, const std::string& module, const std::string& source) {
  return is_on(con, module, source);
}
std::vector<std::string> sources_for(store::Db& con, const std::string& module);
std::vector<std::string> modules_for_source(store::Db& con, const std::string& source);
// Whether modules_for_source would name any module.
bool reads_source(store::Db& con, const std::string& source);

// {module, source, enabled, read}; ValueError with the owner's message.
nlohmann::ordered_json set_source(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& module,
                                  const nlohmann::ordered_json& source, const nlohmann::ordered_json& enabled);

bool gate(store::Db& con, const util::Clock& clock, const std::string& source);
bool readable_without_writing(store::Db& con, const std::string& source);

struct Receipt {
  std::int64_t id = 0;
  std::string created_at, updated_at;
  std::optional<std::string> module;
  std::string kind, subject, reason_code;
  std::string detail_text;                        // "{}" when unreadable
  std::optional<std::int64_t> action_id;
  std::int64_t count = 1;
  nlohmann::ordered_json detail() const;          // parsed; {} when unreadable
};

std::vector<Receipt> receipts(store::Db& con, const std::string& module, int limit = 8);
void record(store::Db& con, const util::Clock& clock, const std::optional<std::string>& module, const std::string& kind,
            const std::string& subject, const std::string& reason_code, const nlohmann::ordered_json& detail,
            const std::optional<std::int64_t>& action_id = std::nullopt);

// The source channels a matter came from: its own source, then its
// evidence's message and event sources, first occurrence kept.
std::vector<std::string> matter_sources(store::Db& con, const nlohmann::ordered_json& source_node,
                                        const std::vector<std::string>& evidence);
// Enabled modules, catalogue order, with at least one of the sources on.
std::vector<std::string> modules_reading(store::Db& con, const std::vector<std::string>& sources);

}  // namespace kavio::modules::scope
