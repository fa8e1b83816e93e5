// A small stdio MCP server for tests: `env` answers with its environment,
// `echo` with its arguments; `--hang` stops answering after initialisation.
#include <unistd.h>

#include <cstring>
#include <string>

#include "mcp/framing.hpp"
#include "mcp/server.hpp"

extern char** environ;

int main(int argc, char** argv) {
  using kavio::mcp::Json;
  bool hang = argc > 1 && std::strcmp(argv[1], "--hang") == 0;
  kavio::mcp::ServerSpec spec{"stub", "1", {}, 0};
  kavio::mcp::ServerTool env{"env", "Environment", "Lists the environment.", Json{{"type", "object"}},
                             kavio::mcp::read_only_annotations(), [](const Json&) {
                               Json out = Json::object();
                               for (char** e = environ; *e; ++e) {
                                 std::string kv(*e);
                                 auto eq = kv.find('=');
                                 if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
                               }
                               return out;
                             }};
  kavio::mcp::ServerTool echo{"echo", "Echo", std::nullopt, Json{{"type", "object"}}, nullptr,
                              [](const Json& args) { return args; }};
  spec.tools = {env, echo};
  if (!hang) return kavio::mcp::serve(spec);
  kavio::mcp::LineReader reader(0);
  std::string line;
  while (reader.next(line) == kavio::mcp::LineReader::Status::Line) {
    auto reply = kavio::mcp::handle_line(spec, line);
    if (reply && line.find("\"initialize\"") != std::string::npos) kavio::mcp::write_line(1, *reply);
  }
  // Ignores the end of input too, so only the deadline ends it.
  for (;;) ::pause();
}
