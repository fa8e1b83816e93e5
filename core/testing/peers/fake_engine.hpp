// Test support for the fake local model engine: a fixture registry of models
// made from given contents (with their SHA-256 digests), an engine folder
// holding the program as `ollama` with its script beside it, and a running
// engine on a free loopback port over a given model store. Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::testing::peers {

class PeerDir;
class PeerProcess;

struct RegistryBlob {
  std::string digest;   // sha256:<hex>
  std::uint64_t size = 0;
};

struct RegistryModel {
  std::string name;              // <family>:<tag>
  std::string manifest;          // the manifest bytes, as the store keeps them
  std::string manifest_sha256;   // hex
  std::vector<RegistryBlob> entries;   // config first, then the layers
  std::uint64_t total_bytes = 0;
};

// Adds a model to a fixture registry folder: one config blob and one blob
// per layer content; the manifest names them by digest.
RegistryModel add_registry_model(const std::filesystem::path& registry, const std::string& name,
                                 const std::vector<std::string>& layers);

// The store's manifest folder name the fake engine uses by default.
inline constexpr const char* FAKE_REGISTRY_FOLDER = "registry.fixture";

// Installs the fake engine as <engine_dir>/ollama (mode 0700).
std::filesystem::path install_fake_engine(const std::filesystem::path& engine_dir);
// Writes its script, <engine_dir>/fake-engine.json.
void write_engine_script(const std::filesystem::path& engine_dir, const nlohmann::ordered_json& script);
// Its log: one JSON object per start ({"start", "argv", "env"}) and per
// request ({"request", "method", "path", "body"}).
std::vector<nlohmann::ordered_json> engine_log(const std::filesystem::path& engine_dir);

class FakeEngine {
 public:
  // Installs the engine in `engine_dir` (unless there), writes the script and
  // runs `ollama serve` with OLLAMA_HOST=127.0.0.1:0 and OLLAMA_MODELS.
  FakeEngine(const std::filesystem::path& engine_dir, const std::filesystem::path& models,
             const nlohmann::ordered_json& script);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  int port() const;
  std::string base_url() const;   // http://127.0.0.1:<port>
  bool running();
  std::string stderr_tail() const;

 private:
  std::filesystem::path engine_dir_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace kavio::testing::peers
