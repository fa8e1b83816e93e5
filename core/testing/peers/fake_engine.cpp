/*
 * Prepares everything a fake engine needs on disk and then runs it as a child process.
 * add_registry_model writes blobs and a manifest that the engine's pull reads through the script's
 * "registry" folder. The FakeEngine constructor installs the program, writes the script, starts it
 * and waits for an HTTP answer; engine_log reads back what the engine recorded in the same folder.
 */
#include "testing/peers/fake_engine.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/peers/peer_process.hpp"
#include "util/crypto.hpp"

namespace kavio::testing::peers {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kavio::util::sha256_hex;

namespace {

// Files are named by content, so equal bytes share one file. The digest has a colon where the file
// name has a dash: "sha256:ab" is kept as "sha256-ab".
RegistryBlob add_blob(const fs::path& registry, const std::string& bytes) {
  const std::string hex = sha256_hex(bytes);
  fs::create_directories(registry / "blobs");
  write_file(registry / "blobs" / ("sha256-" + hex), bytes);
  return {"sha256:" + hex, bytes.size()};
}

}  // namespace

RegistryModel add_registry_model(const fs::path& registry, const std::string& name,
                                 const std::vector<std::string>& layers) {
  RegistryModel m;
  m.name = name;
  const auto colon = name.find(':');
  // "tiny:1b" gives family "tiny" and tag "1b"; plain "tiny" gets the tag "latest", while m.name
  // stays as given.
  const std::string family = name.substr(0, colon), tag = colon == std::string::npos ? "latest" : name.substr(colon + 1);
  const RegistryBlob config =
      add_blob(registry, json{{"model_format", "gguf"}, {"model_family", family}, {"tag", tag}}.dump());
  m.entries.push_back(config);
  json manifest = {{"schemaVersion", 2},
                   {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                   {"config",
                    {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                     {"digest", config.digest},
                     {"size", config.size}}},
                   {"layers", json::array()}};
  for (const auto& content : layers) {
    const RegistryBlob b = add_blob(registry, content);
    m.entries.push_back(b);
    manifest["layers"].push_back(
        {{"mediaType", "application/vnd.ollama.image.model"}, {"digest", b.digest}, {"size", b.size}});
  }
  // Counts entries, not files: two equal layers add their size twice though one blob is stored.
  for (auto& e : m.entries) m.total_bytes += e.size;
  // The hash must be taken over the very bytes written below; the engine copies them unchanged and
  // lists their hash as the model's digest.
  m.manifest = manifest.dump();
  m.manifest_sha256 = sha256_hex(m.manifest);
  fs::create_directories(registry / "manifests" / family);
  write_file(registry / "manifests" / family / tag, m.manifest);
  return m;
}

fs::path install_fake_engine(const fs::path& engine_dir) {
  return install_program(KAVIO_PEER_FAKE_ENGINE, engine_dir, "ollama");
}

// The engine reads this once at its start, so a later write has no effect on one already running.
void write_engine_script(const fs::path& engine_dir, const json& script) {
  write_file(engine_dir / "fake-engine.json", script.dump());
}

std::vector<json> engine_log(const fs::path& engine_dir) {
  std::vector<json> out;
  std::istringstream in(read_file(engine_dir / "fake-engine.log"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

FakeEngine::FakeEngine(const fs::path& engine_dir, const fs::path& models, const json& script)
    : engine_dir_(engine_dir) {
  // Program and script must both be in place before the launch.
  if (!fs::exists(engine_dir / "ollama")) install_fake_engine(engine_dir);
  write_engine_script(engine_dir, script);
  fs::create_directories(models);
  proc_ = std::make_unique<PeerProcess>(PeerLaunch{
      "fake engine",
      {(engine_dir / "ollama").string(), "serve"},
      {"OLLAMA_HOST=127.0.0.1:0", "OLLAMA_MODELS=" + models.string(), "PATH=/usr/bin:/bin"},
      {},
      engine_dir / "engine-stderr.log"});
  proc_->wait_ready([this] {
    httplib::Client c("127.0.0.1", port());
    c.set_connection_timeout(2);
    // True for an HTTP response of any status; false while nothing answers.
    return static_cast<bool>(c.Get("/"));
  });
}

// Defined here, where PeerProcess is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
FakeEngine::~FakeEngine() = default;

int FakeEngine::port() const { return proc_->port(); }
std::string FakeEngine::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
bool FakeEngine::running() { return proc_->running(); }
std::string FakeEngine::stderr_tail() const { return proc_->stderr_tail(); }

}  // namespace kavio::testing::peers
