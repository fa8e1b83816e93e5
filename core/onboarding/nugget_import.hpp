// The owner-attended import of a nuggets corpus (the owner's `tessary` file)
// as memory rows of kind `nugget`. The corpus is never opened here: it is
// read through one MCP session with the core's own read-only reader
// (`mcp-nugget-serve`), granted exactly that file, and every reply is checked
// against the reader's contract before anything is written. Nugget text is
// scrubbed with the named-entity recogniser; without a working recogniser
// the import refuses to run. Never scheduled; meant for a quiesced database.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::onboarding::nugget_import {

using Json = nlohmann::ordered_json;

inline constexpr const char* SOURCE_UNAVAILABLE = "nugget_source_unavailable";
// The recogniser's name as the owner's messages give it.
inline constexpr const char* NER_PACKAGE = "the named-entity recogniser";

inline constexpr double REVIEW_CONFIDENCE = 0.5;
inline constexpr int RECURRENCE_MIN = 2;
inline constexpr int PAGE_SIZE = 100;
inline constexpr std::size_t MAX_TOTAL_BYTES = 67'108'864;
inline constexpr std::size_t MAX_NUGGET_BYTES = 262'144;
inline constexpr std::size_t MAX_REPLY_BYTES = 8'388'608;
inline constexpr std::size_t MAX_ROWS = 200'000;
inline constexpr int SESSION_SECONDS = 120;

const std::vector<std::string>& OWNER_DESCRIPTIVE();

// The recogniser is missing: scrubbing would fail open.
class BackstopMissing : public std::runtime_error {
 public:
  BackstopMissing();
};

// The corpus could not be read through the reader (message nugget_source_unavailable).
class NuggetSourceUnavailable : public std::runtime_error {
 public:
  NuggetSourceUnavailable() : std::runtime_error(SOURCE_UNAVAILABLE) {}
};

// The survey report from the metadata only; opens no database of the core.
// A bad path is util::ValueError(nugget_source_unavailable) before any reader starts.
Json plan(const std::string& nuggets_db);
// The report; imports only when execute is true.
Json apply(const std::string& nuggets_db, store::Db& con, const util::Clock& clock, bool execute = false);
std::vector<std::string> blockers(const Json& report);
std::string format_report(const Json& report);
// Whether the recogniser is installed and its engine can be built.
bool ner_available();

// The reader's command line: this program with mcp-nugget-serve unless set
// (tests point it at a fake reader); an empty list restores the default.
void set_reader_argv(std::vector<std::string> argv);

// `nugget-import`: the report as JSON (indent 2, sorted keys) or plain text.
int cmd_nugget_import(const std::string& corpus, bool execute, bool json);

}  // namespace kavio::onboarding::nugget_import
