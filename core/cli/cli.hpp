// The core program's one entry. Every process of kavio-core starts here: the
// daemon, each background job, the owner's commands, the model guardian and
// the core's own MCP servers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavio::cli {

// Parsed values of one command line: the command path (e.g. {"vault","add"})
// and every destination of that path by name (null where not given and no
// default applies).
struct Args {
  std::vector<std::string> command;
  nlohmann::ordered_json values = nlohmann::ordered_json::object();

  const nlohmann::ordered_json& operator[](const std::string& key) const;
};

using Handler = std::function<int(const Args&)>;

// What parsing gave: a handler key (the command path joined by "."), or a
// finished outcome (help printed: status 0; rejected: status 2).
struct ParseOutcome {
  int status = 0;
  bool finished = false;   // true: nothing to run, exit with status
  std::string handler;     // e.g. "vault.add", "run", "serve"
  Args args;
  std::string out;         // text for standard output (help)
  std::string err;         // text for standard error (usage and error)
};

// The whole command table.
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  ParseOutcome parse(const std::vector<std::string>& argv);
  // Names of the commands shown in help, in table order.
  std::vector<std::string> visible_commands() const;
  // The handler key of every command line the table accepts (each command
  // that needs no sub-command), sorted.
  std::vector<std::string> leaf_handlers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Parser> build_parser();

// The program's own help (`--help` alone), the parser's text made without
// building the parser: every process that only asks for help saves that.
std::string program_help();

// Handler keys bound to real handlers (anything else is a programming error,
// reported as having no handler).
const std::map<std::string, Handler>& handlers();

// The verbs recognised before parsing, in the order they are tested, each with
// its entry point (given the arguments after the verb). Tests may replace an
// entry.
using VerbEntry = std::function<int(const std::vector<std::string>&)>;
std::vector<std::pair<std::string, VerbEntry>>& verb_entries();

// main(argv): argv without the program name. Returns the exit status.
int main(const std::vector<std::string>& argv);
int main_entry(int argc, char** argv);

}  // namespace kavio::cli
