/*
 * Installs one fake program into a folder and talks to it only through files kept beside it there.
 * A script is written as JSON for the program to load when it starts, and each run's record comes
 * back as a line of its log. The object holds just the folder, the program's path and the file
 * stem, so a script must be in place before the run it is meant for. The record builders at the
 * end make stream lines to put into such scripts.
 */
#include "testing/peers/fake_tools.hpp"

#include <sstream>

#include "testing/peers/peer_process.hpp"

namespace kavio::testing::peers {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The stem has to match the names the program builds for itself: "tarvel" gives fake-tarvel.json,
// fake-tarvel.count and fake-tarvel.log. An unknown name throws before anything is installed.
FakeTool::FakeTool(const fs::path& dir, const std::string& name) : dir_(dir), stem_("fake-" + name) {
  const char* built = nullptr;
  if (name == "claude") built = KAVIO_PEER_FAKE_CLAUDE;
  else if (name == "signal-cli") built = KAVIO_PEER_FAKE_SIGNAL_CLI;
  else if (name == "tarvel") built = KAVIO_PEER_FAKE_TARVEL;
  else if (name == "pellis") built = KAVIO_PEER_FAKE_PELLIS;
  else throw PeerError("no fake program named " + name);
  path_ = install_program(built, dir, name);
  script(json::object());
}

std::string FakeTool::search_path() const { return dir_.string() + ":/usr/bin:/bin"; }

void FakeTool::script(const json& script) {
  write_file(dir_ / (stem_ + ".json"), script.dump());
  // With the counter gone, the next run is number 0 again. The log stays, so runs() still returns
  // the earlier runs too.
  std::error_code ec;
  fs::remove(dir_ / (stem_ + ".count"), ec);
}

void FakeTool::release(const std::string& name) const { write_file(dir_ / (stem_ + ".release." + name), ""); }

std::vector<json> FakeTool::runs() const {
  std::vector<json> out;
  std::istringstream in(read_file(dir_ / (stem_ + ".log")));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

FakeTool fake_claude(const fs::path& dir) { return FakeTool(dir, "claude"); }
FakeTool fake_signal_cli(const fs::path& dir) { return FakeTool(dir, "signal-cli"); }
FakeTool fake_tarvel(const fs::path& dir) { return FakeTool(dir, "tarvel"); }
FakeTool fake_pellis(const fs::path& dir) { return FakeTool(dir, "pellis"); }

namespace claude_records {

json message_start(const std::string& model) {
  json message = json::object();
  if (!model.empty()) message["model"] = model;
  return {{"type", "stream_event"},
          {"parent_tool_use_id", nullptr},
          {"event", {{"type", "message_start"}, {"message", message}}}};
}

// An empty parent id is sent as JSON null, not as an empty string.
json text_delta(const std::string& text, const std::string& parent_tool_use_id) {
  return {{"type", "stream_event"},
          {"parent_tool_use_id", parent_tool_use_id.empty() ? json(nullptr) : json(parent_tool_use_id)},
          {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
}

json result(const std::string& text, const std::string& model, bool is_error) {
  return {{"type", "result"},
          {"subtype", is_error ? "error" : "success"},
          {"is_error", is_error},
          {"result", text},
          {"modelUsage", {{model, {{"inputTokens", 12}, {"outputTokens", 5}}}}},
          {"usage", {{"input_tokens", 12}, {"output_tokens", 5}}}};
}

// The filler needs no JSON escaping, so each 'x' adds exactly one byte: asking for ten bytes more
// than the empty record gives ten of them. A size below the empty record's gives that record
// unchanged.
std::string long_line(std::size_t bytes) {
  json d = text_delta("");
  const std::size_t base = d.dump().size();
  d["event"]["delta"]["text"] = std::string(bytes > base ? bytes - base : 0, 'x');
  return d.dump();
}

}  // namespace claude_records

}  // namespace kavio::testing::peers
