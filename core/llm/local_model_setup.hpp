// First-run setup of the packaged small model. The guardian's acquisition
// thread is the only writer of <profile>/private-ai/status.json; the serving
// process reads it (public_status) and writes only the retry marker
// (retry_download). The two processes share nothing but these files, and
// every status write is an atomic rename, so a reader never sees half a file.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <filesystem>
#include <optional>
#include <string>

namespace kavio::llm::local_model_setup {

// Creates the parent folders (0700), writes `.<name>.tmp` beside path (0600)
// and moves it over path.
void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& object);
// The object at path; an empty object when the file is missing, unreadable,
// not JSON or not an object.
nlohmann::ordered_json read_json(const std::filesystem::path& path);

// <profile>/private-ai, or none without a profile root.
std::optional<std::filesystem::path> private_ai_dir();

// The setup state for the window and the capability checks: status.json
// when there is a profile root and a packaged engine, else
// {"managed": false}. Never throws.
nlohmann::ordered_json public_status();
// The same with the caretaker's fields added from the live configuration
// (`caretaker`, `selected`, `choices`, a default `detail`); a caretaker model
// the app does not manage is inspected on the engine the settings name.
nlohmann::ordered_json public_status(const nlohmann::ordered_json& cfg);

// {"ok": true} after creating the retry marker, when the state is `error`;
// {"ok": false} otherwise (and no marker).
nlohmann::ordered_json retry_download();

}  // namespace kavio::llm::local_model_setup
