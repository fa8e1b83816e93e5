#include "connectors/whatsapp/commands.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "config/config.hpp"
#include "connectors/whatsapp/pairing.hpp"
#include "connectors/whatsapp/programs.hpp"
#include "config/profile_paths.hpp"
#include "intake/service_constants.hpp"
#include "util/process.hpp"

namespace kavio::connectors::whatsapp::commands {

namespace fs = std::filesystem;

int pair(std::ostream& out, std::ostream& err) {
  const auto cfg = config::load_config();
  const std::string store = paths::session(std::nullopt, std::nullopt, &cfg);
  // A linked store already has its reader: a second one on the same session would fight it.
  if (pairing::already_paired(store) == true) {
    out << "WhatsApp is linked." << std::endl;
    return 0;
  }
  const auto bridge = find_program("tarvel");
  if (!bridge) {
    err << "quendo: tarvel not built \xE2\x80\x94 run: quendo wa build" << std::endl;
    return 1;
  }
  const std::string spool = (fs::path(paths::spool(cfg)) / "whatsapp").string();
  Child::Options o;
  o.inherit_stdin = true;
  int error = 0;
  auto child = Child::start({*bridge, "-pair", "-session", store, "-spool", spool}, child_environment(&cfg), o, &error);
  if (!child) {
    err << "quendo: tarvel could not start (" << start_failure_kind(error) << ")" << std::endl;
    return 1;
  }
  for (;;) {
    if (auto status = child->wait_for(std::chrono::hours(1))) return *status;
  }
}

int status(std::ostream& out) {
  namespace sc = intake::service_constants;
  const auto cfg = config::load_config();
  const sc::Status st = sc::inspect(cfg);
  switch (st.state) {
    case sc::State::Loaded: out << "Service constants: read from " << st.path << "\n"; break;
    case sc::State::Missing:
      out << "Service constants: missing: " << st.path << " \xE2\x80\x94 tarvel and pellis connect nowhere (see the README)\n";
      break;
    case sc::State::Refused: out << "Service constants: refused: " << st.path << ": " << st.detail << "\n"; break;
    case sc::State::Unreadable: out << "Service constants: unreadable: " << st.path << ": " << st.detail << "\n"; break;
  }
  const std::string left = sc::placeholder_roles(cfg);
  out << "Placeholder roles: " << (left.empty() ? "none" : left) << std::endl;
  return st.state == sc::State::Loaded ? 0 : 1;
}

int build(const char* program, std::ostream& out, std::ostream& err) {
  const std::string name = program;
  const auto tree = development_build_root();
  if (!tree) {
    err << "quendo: no build tree beside this program \xE2\x80\x94 build " << name << " from the source tree" << std::endl;
    return 1;
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(source_root()) / "ops" / name / "CMakeLists.txt", ec)) {
    err << "quendo: " << name << " has no build target in this source tree yet" << std::endl;
    return 1;
  }
  const auto cmake = util::which("cmake");
  if (!cmake) {
    err << "quendo: cmake not found \xE2\x80\x94 install the build tools to build " << name << std::endl;
    return 1;
  }
  util::ProcessOptions o;
  o.capture_output = false;
  const auto r = util::run_process({*cmake, "--build", *tree, "--target", name}, o);
  return r.exit_code;
}

}  // namespace kavio::connectors::whatsapp::commands
