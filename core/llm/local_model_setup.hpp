// First-run setup of the packaged small model. The guardian's acquisition
// thread is the only writer of <profile>/private-ai/status.json; the serving
// process reads it (public_status) and writes only the retry marker
// (retry_download). The two processes share nothing but these files, and
// every status write is an atomic rename, so a reader never sees half a file.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavio::llm::local_model_setup {

// Creates the parent folders (0700), writes `.<name>.tmp` beside path (0600)
// and moves it over path.
void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& object);
// The object at path; an empty object when the file is missing, unreadable,
// not JSON or not an object.
nlohmann::ordered_json read_json(const std::filesystem::path& path);

inline constexpr std::uint64_t GIB = 1073741824;
inline constexpr std::size_t HASH_CHUNK = 4194304;
// The engine's manifest folder for its default public registry.
inline constexpr const char* REGISTRY_FOLDER = "registry.ollama.ai";

// A choice or a file that setup will not use; what() is the owner-facing
// sentence shown in the status.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A manifest or blob that is not in the store yet.
class MissingFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The stop flag was seen between two chunks.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

// {"architecture": <uname machine>, "memory_bytes": <physical memory>}.
nlohmann::ordered_json hardware();

struct Entry {
  std::string digest;   // sha256:<64 hex>
  std::uint64_t size = 0;
};
// The choice's config blob, then its layers. A digest not of the form
// sha256:<64 hex> is a Refusal (the catalogue changed).
std::vector<Entry> entries(const nlohmann::ordered_json& choice);
std::filesystem::path blob_path(const std::filesystem::path& models, const std::string& digest);
std::filesystem::path manifest_path(const std::filesystem::path& models, const std::string& name);

// Free bytes of the volume holding path (0 when it cannot be read).
std::uint64_t free_bytes(const std::filesystem::path& path);
// What is still missing of every entry, counting allocated blocks, plus 1 GiB.
std::uint64_t required_space(const nlohmann::ordered_json& choice, const std::filesystem::path& models);
// The catalogue choice for this machine; Refusal when there is none.
nlohmann::ordered_json choose(const nlohmann::ordered_json& catalogue, const nlohmann::ordered_json& hw,
                              std::uint64_t free, const std::filesystem::path& models,
                              const std::optional<std::string>& selected = std::nullopt);
// Rewrites the part records a killed engine left incomplete or wrong.
void repair_partial_records(const nlohmann::ordered_json& choice, const std::filesystem::path& models);
// Hashes the manifest and every blob against the catalogue. MissingFile,
// Refusal (a damaged blob is deleted first) or Interrupted.
void verify(const nlohmann::ordered_json& choice, const std::filesystem::path& models,
            const std::atomic<bool>& stop);
// Copies a pinned model found in one of the source stores (only read).
bool reuse_cache(const nlohmann::ordered_json& choice, const std::filesystem::path& models,
                 const std::vector<std::filesystem::path>& sources, const std::atomic<bool>& stop);
// The owner's own engine store, the only source offered.
std::filesystem::path owner_store();

// Brings the choice into <root>/models through the engine at base, proves
// it and writes the alias; returns when ready, or when stopping.
void acquire(const std::filesystem::path& root, const nlohmann::ordered_json& choice,
             const nlohmann::ordered_json& hw, const std::string& base, const std::atomic<bool>& stop);

// Tests see every status acquire() writes, in order (none: nobody).
void set_status_observer_for_testing(std::function<void(const nlohmann::ordered_json&)> observer);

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
