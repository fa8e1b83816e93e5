// Test support for the fake outside programs the core runs as child
// processes: the model command-line tool (`claude`), `signal-cli`, the
// bridge reader (`tarvel`) and the one-shot sender (`pellis`). Each is
// installed into a folder under its own name; it reads its script from
// fake-<tool>.json beside itself and appends one JSON line per run to
// fake-<tool>.log there. An unknown scripted behaviour makes the program
// exit 2 with the reason on standard error. Not thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavio::testing::peers {

class FakeTool {
 public:
  // Installs the program as <dir>/<name> (mode 0700), with an empty script.
  FakeTool(const std::filesystem::path& dir, const std::string& name);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }
  // A search path that finds this tool first: "<dir>:/usr/bin:/bin".
  std::string search_path() const;
  // Replaces the script and starts the run count again.
  void script(const nlohmann::ordered_json& script);
  // One record per run, as the program logged it.
  std::vector<nlohmann::ordered_json> runs() const;
  // Lets the runs scripted with {"hold": name} end (waiting ones and later ones).
  void release(const std::string& name) const;

 private:
  std::filesystem::path dir_, path_;
  std::string stem_;
};

FakeTool fake_claude(const std::filesystem::path& dir);
FakeTool fake_signal_cli(const std::filesystem::path& dir);
FakeTool fake_tarvel(const std::filesystem::path& dir);
FakeTool fake_pellis(const std::filesystem::path& dir);

// Stream records of the model tool, for scripts.
namespace claude_records {
nlohmann::ordered_json message_start(const std::string& model);   // an empty model leaves it out
nlohmann::ordered_json text_delta(const std::string& text, const std::string& parent_tool_use_id = {});
nlohmann::ordered_json result(const std::string& text, const std::string& model, bool is_error = false);
// One stream line of about `bytes` bytes (a long delta), as raw text.
std::string long_line(std::size_t bytes);
}  // namespace claude_records

}  // namespace kavio::testing::peers
