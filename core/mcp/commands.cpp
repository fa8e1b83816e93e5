/*
 * Carries out one owner command on the stored connections and answers with an exit status: 2 for
 * wrong usage, 1 for a refusal or a connection failure, otherwise 0 or whatever the propose
 * callable returns. main guards run, which picks a branch by the first word and checks the
 * argument count before it opens the database. The rules themselves live in the connections
 * functions; the branches here read files, fetch inventories and print.
 */
#include "mcp/commands.hpp"

#include <iostream>

#include "mcp/catalogue.hpp"
#include "mcp/connections.hpp"
#include "mcp/feeds.hpp"
#include "mcp/oauth.hpp"
#include "mcp/slack.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/json_indented.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp::commands {

namespace {

constexpr const char* USAGE =
    "usage: quendo connections {catalogue|list|add-slack <id> [--actions]|propose <params file> --reason <reason>|"
    "add <id> <manifest file>|discover <id>|connect <id>|disable <id>|approve-reads <id> <tool>...|"
    "approve-actions <id> <tool>...|reconcile <id>}\n";

// Usage goes to the error stream, while the refusals caught in main are printed to standard
// output.
int usage() {
  std::cerr << USAGE;
  return 2;
}

void print(const Json& v) { std::cout << util::json_text(v, util::JsonForm::Readable) << std::endl; }

// Reads a[0] at once, so the list must not be empty; main sees to that.
int run(const std::vector<std::string>& a, const ProposeCall& propose) {
  const std::string& op = a[0];
  util::SystemClock clock;
  if (op == "list") {
    if (a.size() != 1) return usage();
    auto con = store::open_db();
    print(connections::list_connections(con));
    return 0;
  }
  if (op == "add") {
    if (a.size() != 3) return usage();
    Json manifest;
    try {
      auto text = util::read_file(a[2]);
      if (!text) throw connections::InvalidRequest("Manifest file not found");
      // Text that does not parse becomes a JSON string, which validate refuses for not being an
      // object.
      auto parsed = util::try_parse_strict_json(*text);
      // Not JSON at all is as unsupported as a key outside the table.
      manifest = parsed ? *parsed : Json("");
    } catch (const std::filesystem::filesystem_error&) {
      throw connections::InvalidRequest("Manifest file not readable");
    }
    auto con = store::open_db();
    connections::register_connection(con, clock, a[1], manifest);
    std::cout << "Registered disabled. Discover, review and approve specific reads before enabling." << std::endl;
    return 0;
  }
  if (op == "discover") {
    if (a.size() != 2) return usage();
    auto con = store::open_db();
    Json manifest = connections::stored_manifest(con, a[1]);
    // The mcp:: prefixes are needed: plain run is the dispatcher in this file, and plain inventory
    // would name the variable being declared.
    Json inventory = mcp::run(manifest, [](ClientSession& s) { return mcp::inventory(s); },
                              platform::keychain::default_keychain_runner());
    // Reached only when discovery succeeded; a failure throws first and leaves the earlier
    // inventory in place.
    connections::store_inventory(con, a[1], inventory);
    print(inventory);
    return 0;
  }
  if (op == "disable") {
    if (a.size() != 2) return usage();
    auto con = store::open_db();
    connections::disable(con, clock, a[1]);
    return 0;
  }
  if (op == "approve-reads" || op == "approve-actions") {
    if (a.size() < 3) return usage();
    // The names given replace the earlier approvals of that kind, so a tool left out of the
    // command loses its binding.
    Json names = Json::array();
    for (std::size_t i = 2; i < a.size(); ++i) names.push_back(a[i]);
    auto con = store::open_db();
    if (op == "approve-reads")
      connections::approve_reads(con, clock, a[1], names);
    else
      connections::approve_actions(con, clock, a[1], names);
    return 0;
  }
  if (op == "propose") {
    // The size is tested first, so a[2] and a[3] exist when they are read. The reason is one
    // argument and must be quoted if it has spaces.
    if (a.size() != 4 || a[2] != "--reason" || a[3].empty()) return usage();
    std::optional<std::string> text;
    try {
      // A missing file gives an empty optional and an unreadable one throws; both end in the same
      // refusal.
      text = util::read_file(a[1]);
    } catch (const std::filesystem::filesystem_error&) {
      text.reset();
    }
    if (!text) throw connections::InvalidRequest("Action parameters file not readable");
    auto params = util::try_parse_strict_json(*text);
    if (!params || !params->is_object()) throw connections::InvalidRequest("Action parameters must be a JSON object");
    auto con = store::open_db();
    return propose(con, clock, *params, a[3], std::cout);
  }
  if (op == "reconcile") {
    if (a.size() != 2) return usage();
    auto con = store::open_db();
    const long long n = feeds::reconcile(con, clock, a[1]);
    if (n == 0) std::cout << "nothing to reconcile for " << a[1] << std::endl;
    else
      std::cout << "reconciled " << n << " changed record(s) of " << a[1]
                << "; the stored copies keep their first content" << std::endl;
    return 0;
  }
  if (op == "catalogue") {
    // The curated list only: no database is opened.
    if (a.size() != 1) return usage();
    std::cout << util::json_indented(catalogue::catalogue()) << std::endl;
    return 0;
  }
  if (op == "add-slack") {
    // A third word other than --actions is wrong usage, not ignored.
    const bool actions = a.size() == 3 && a[2] == "--actions";
    if (a.size() != 2 && !actions) return usage();
    Json manifest = slack::manifest(a[1], actions);
    auto con = store::open_db();
    connections::register_connection(con, clock, a[1], manifest);
    std::cout << "Registered. Connect with OAuth, then review the discovered capabilities." << std::endl;
    return 0;
  }
  if (op == "connect") {
    if (a.size() != 2) return usage();
    Json manifest;
    {
      // The inner block ends this database connection as soon as the manifest is copied out.
      auto con = store::open_db();
      manifest = connections::stored_manifest(con, a[1]);
    }
    if (!manifest.contains("oauth")) throw connections::InvalidRequest("This connection has no OAuth configuration");
    // No connection is held open while the owner takes his time in the browser.
    oauth::ConnectOptions options;
    options.runner = platform::keychain::default_keychain_runner();
    options.ca_file = configured_ca_file();
    Json inventory = oauth::connect(manifest, nullptr, options);
    // Opened afresh once authorization is over, just to save what was discovered.
    auto con = store::open_db();
    connections::store_inventory(con, a[1], inventory);
    print(inventory);
    return 0;
  }
  return usage();
}

}  // namespace

// Only these two failure types become status 1; other exceptions pass through to the caller.
int main(const std::vector<std::string>& arguments, const ProposeCall& propose) {
  if (arguments.empty()) return usage();
  try {
    return run(arguments, propose);
  } catch (const connections::InvalidRequest& e) {
    std::cout << e.what() << std::endl;
    return 1;
  } catch (const ConnectionFailure& e) {
    std::cout << e.code() << std::endl;
    return 1;
  }
}

}  // namespace kavio::mcp::commands
