// Which WhatsApp session store the reader uses, and the supervisor that
// keeps exactly one `tarvel` child of the core running while reading is
// enabled, permitted and paired for an app profile (one with a root).
//
// The supervisor is owned by one thread: tick() and loop() are not for
// concurrent callers. The routes only change configuration, which the
// supervisor reads at its next tick through its getter.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connectors/whatsapp/programs.hpp"

namespace kavio::connectors::whatsapp::reader {

using Path = std::optional<std::string>;

// Each {use, path, label, exists}.
nlohmann::ordered_json candidates(const nlohmann::ordered_json& cfg, const Path& db = {}, const Path& cfg_path = {});
// {enabled, chosen, use, exists, candidates}; never a path.
nlohmann::ordered_json current(const nlohmann::ordered_json& cfg, const Path& db = {}, const Path& cfg_path = {});
// The override that takes over the home-folder session at start, or none.
std::optional<nlohmann::ordered_json> adopt_existing(const nlohmann::ordered_json& cfg, const Path& db = {},
                                                     const Path& cfg_path = {});
// The override for the owner's choice ("app", "existing", "off"), or none.
std::optional<nlohmann::ordered_json> choose(const std::string& use, const nlohmann::ordered_json& cfg,
                                             const Path& db = {}, const Path& cfg_path = {});

// Starts the reader child for argv (output inherited).
using ProcessStarter = std::function<std::unique_ptr<Child>(const std::vector<std::string>& argv, int* error)>;

enum class Eligibility { Yes, No, Unknown };

class Reader {
 public:
  struct Params {
    std::function<std::shared_ptr<const nlohmann::ordered_json>()> cfg;   // the live configuration
    Path db_path, cfg_path;
    ProcessStarter starter;              // empty: a real child, allow-listed environment
    std::optional<std::string> bridge;   // none: find_program("tarvel") at each start
    std::function<void(const std::string&)> err;   // diagnostics; empty: standard error
  };
  explicit Reader(Params params);
  ~Reader();   // stops the child
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool eligible();
  // Unknown when a read failed: the caller keeps what it has.
  Eligibility eligibility();
  void tick();
  void loop(std::stop_token stop, std::chrono::milliseconds interval = std::chrono::seconds(15));
  void stop_child();
  std::optional<int> child_pid() const;

 private:
  Params p_;
  std::unique_ptr<Child> child_;
};

}  // namespace kavio::connectors::whatsapp::reader
