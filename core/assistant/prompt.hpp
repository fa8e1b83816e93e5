// assistant_prompt: the standing text of background turns. Its first part
// is a fixed template; its second the owner-confirmed profile particulars
// that currently pass the proactive grant, quoted as data. The compiled
// record is kept in sys_kv (COMPILED_KEY) as the current version only.
//
// Reads on the caller's connection and thread; only `finalise` writes, with
// one upsert, and it never commits a transaction the caller opened.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::assistant::prompt {

inline constexpr const char* COMPILED_KEY = "assistant_prompt.compiled.v1";
inline constexpr int TEMPLATE_VERSION = 1;
inline constexpr std::size_t MAX_PARTICULARS = 12;
inline constexpr std::size_t PARTICULARS_TEXT_MAX = 6000;
inline constexpr std::size_t VALUE_MAX = 400;
inline constexpr int FACTS_LOOKED_AT = 100;

const std::string& TEMPLATE();

// The standing text, compiled afresh; no write. A given baseline is ignored.
std::string render(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                   const nlohmann::ordered_json& baseline = nullptr);

// The current record with template, stored_matches_current, compiled_at and
// revision (stored values, null unless the stored record matches) and
// checked_at. No write.
nlohmann::ordered_json inspect(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               const nlohmann::ordered_json& baseline = nullptr);

// The current record with compiled_at, revision and template, saved first
// when it differs from the stored one.
nlohmann::ordered_json finalise(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const nlohmann::ordered_json& baseline = nullptr);

}  // namespace kavio::assistant::prompt
