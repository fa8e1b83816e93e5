/*
 * Runs the setup conversation in a fixed order: the settings questions, two hidden secrets, the
 * config file, then people and places into the database, and last an optional finalise step.
 * cmd_init supplies the terminal readers, the default keychain runner and a printer, while
 * run_init touches only the channels it is handed, so it can be driven without a terminal. Plain
 * answers go through one local helper that fills in defaults and remembers that the input has
 * ended. Secrets and the config file are written before the database work commits, so a later
 * rollback does not undo them.
 */
#include "onboarding/onboarding.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "accounts/source_permissions.hpp"
#include "config/config.hpp"
#include "graph/knowledge.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/yaml.hpp"
#include "util/text.hpp"

namespace kavio::onboarding {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Parts are trimmed and empty ones dropped: "Anna, ,Bo," gives "Anna" and "Bo". The loop condition
// allows start == s.size(), where substr still returns an empty string, so a trailing comma ends
// the loop cleanly.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto comma = s.find(',', start);
    const std::string part = util::trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The file's mapping; anything else (missing, unreadable, not a mapping) is empty.
Json existing_settings(const std::string& path) {
  try {
    const auto text = util::read_file(path);
    if (!text) return Json::object();
    Json doc = util::yaml_load(*text);
    return doc.is_object() ? doc : Json::object();
  } catch (...) {
    // A file that fails to parse counts as no file here, so the questions fall back to their
    // built-in defaults.
    return Json::object();
  }
}

// Walks one or two levels down and returns "" as soon as a step is missing or is not a mapping.
// Without a key, the section itself is the value. Integers come back as text; other types, such as
// lists or booleans, also give "".
std::string text_at(const Json& m, const char* section, const char* key = nullptr) {
  const Json* v = &m;
  for (const char* k : {section, key}) {
    if (!k) break;
    if (!v->is_object() || !v->contains(k)) return "";
    v = &(*v)[k];
  }
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return "";
}

// The empty string is not a number here, which is how a skipped answer is told apart. Signs and
// spaces fail too, so std::stoll on an accepted string can only fail by overflow.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Returned by reference to one static list: run_init takes begin() and end() from separate calls,
// and those iterators must belong to the same vector.
const std::vector<std::string>& _KINDS() {
  static const std::vector<std::string> kinds = {"person", "place", "org", "medical", "contact", "other"};
  return kinds;
}

std::optional<std::string> _detect_timezone() { return config::system_timezone_from("/etc/localtime"); }

// A throw from the timezone or secret questions leaves the config file untouched, though the first
// secret may already be stored when the second one fails.
Json run_init(store::Db& con, const std::string& cfg_path, const InputFn& input_fn, const InputFn& getpass_fn,
              const platform::keychain::KeychainRunner& run_cmd, const PrintFn& print_fn, const FinaliseFn& finalise,
              const util::Clock* clock) {
  const util::Clock& clk = util::clock_or_system(clock);
  // An ended input answers every later prompt with its default; a prompt
  // that would then ask again forever stops the command instead.
  bool ended = false;
  // Returns the trimmed answer, or the fallback when that is blank. With fallback "person" the
  // prompt ends in " [person]: ", and both ENTER and an ended input yield "person". Once ended is
  // set, input_fn is not called again.
  const auto ask = [&](const std::string& prompt, const std::string& fallback) {
    const std::string shown = fallback.empty() ? prompt + ": " : prompt + " [" + fallback + "]: ";
    const auto answer = ended ? std::nullopt : input_fn(shown);
    if (!answer) ended = true;
    const std::string value = util::trim(answer.value_or(""));
    return value.empty() ? fallback : value;
  };

  print_fn("quendo init \xE2\x80\x94 a few questions, ENTER accepts the default.");
  print_fn("");
  const Json existing = existing_settings(cfg_path);

  std::string tz_default = text_at(existing, "timezone");
  if (tz_default.empty()) tz_default = _detect_timezone().value_or("Europe/London");
  std::string timezone;
  // A zone the database does not know would break every local-day reading.
  while (true) {
    timezone = ask("Timezone", tz_default);
    if (util::zone_exists(timezone)) break;
    print_fn(UNKNOWN_TIMEZONE);
    // An ended input still passes if the default zone is known; only an unknown default reaches
    // this throw, because asking again would return the same value forever.
    if (ended) throw std::runtime_error("init: the input ended before a known timezone was given");
  }
  const std::string username = ask("iCloud email for calendar (blank = skip)", text_at(existing, "calendars", "username"));
  std::string include_default;
  if (existing.contains("calendars") && existing["calendars"].is_object() &&
      existing["calendars"].contains("include") && existing["calendars"]["include"].is_array()) {
    // Joins the saved names back into the form split_commas reads, so ["Family","Work"] is offered
    // as "Family,Work". Entries that are not strings are skipped.
    for (const auto& c : existing["calendars"]["include"])
      if (c.is_string()) include_default += (include_default.empty() ? "" : ",") + c.get<std::string>();
  } else {
    include_default = "Family,Work,Kids";
  }
  const auto include = split_commas(ask("Calendar names to include (comma-separated)", include_default));
  std::string custody_default = text_at(existing, "calendars", "custody_calendar");
  if (custody_default.empty()) custody_default = "Custody";
  const std::string custody = ask("Custody calendar name", custody_default);
  const std::string minutes = ask("Minutes from home to school (blank = skip)", "");

  const auto store_secret = [&](const std::string& prompt, const char* service, const char* what) {
    const auto typed = getpass_fn(prompt);
    // A blank answer returns before any command runs, so this step leaves an earlier stored secret
    // as it is.
    if (!typed || util::trim(*typed).empty()) return;
    platform::keychain::KeychainCommand cmd;
    // -w stands last without a value, because the secret must travel in cmd.secret and not in the
    // argument list, which other processes can see. -U updates an existing item instead of failing
    // on a duplicate.
    cmd.argv = {"security", "add-generic-password", "-U", "-a", KEYCHAIN_ACCOUNT, "-s", service, "-w"};
    cmd.secret = util::trim(*typed);
    const auto result = run_cmd(cmd);
    if (result.exit_code != 0) throw std::runtime_error(std::string("init: could not store the ") + what +
                                                        " in the secret store");
  };
  store_secret("Anthropic API key (hidden, blank = later): ", ANTHROPIC_SERVICE, "Anthropic API key");
  store_secret("iCloud app-specific password (hidden, blank = later): ", CALDAV_SERVICE, "calendar password");

  // Starts as an array so that an empty answer is written as an empty list; a default-made Json
  // would be null.
  Json include_list = Json::array();
  for (const auto& c : include) include_list.push_back(c);
  Json settings{{"timezone", timezone},
                {"delivery", {{"channel", "companion"}}},
                {"calendars", {{"username", username}, {"include", include_list}, {"custody_calendar", custody}}}};
  if (all_digits(minutes)) {
    try {
      // "25" is stored as the number 25. Blank or non-digit answers never get here, and a number
      // too large for long long is caught below, so the key is left out in each case.
      settings["travel_minutes"] = Json{{"[[HomeA]]->[[School1]]", std::stoll(minutes)}};
    } catch (const std::out_of_range&) {
    }
  }
  {
    std::error_code ec;
    const fs::path folder = fs::path(cfg_path).parent_path();
    // Only a folder created here is narrowed to its owner; an existing one keeps its permissions.
    // Failing to create it throws, while failing to set the permissions is ignored.
    if (!folder.empty() && !fs::exists(folder, ec)) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all, ec);
    }
  }
  // The merge works on the content update_file passes in, not on the copy read at the start for
  // defaults.
  const std::string written =
      config::update_file(cfg_path, [&](Json current) { return config::deep_merge(current, settings); });
  print_fn("");
  print_fn("config written: " + written);
  print_fn("Open Phone connection in Kavio to pair the iPhone companion.");
  print_fn("Now the people and places that matter (ENTER on an empty name to finish \xE2\x80\x94 you can always add "
           "more later; nothing breaks if you skip this).");

  try {
    while (true) {
      const std::string name = ask("Name (blank = done)", "");
      if (name.empty()) break;
      std::string kind = ask("Kind (person/place/org/medical/contact/other)", "person");
      // An unlisted kind is turned into "person" without asking again.
      if (std::find(_KINDS().begin(), _KINDS().end(), kind) == _KINDS().end()) kind = "person";
      // The role becomes the alias's base, which every model sees: no names in it.
      const auto ask_role = [&](const std::vector<std::string>& also) {
        while (true) {
          const std::string role = ask("Role (daughter/school/ex/doctor/\xE2\x80\xA6)", kind);
          try {
            privacy::check_role(con, role, name, also);
            return role;
          } catch (const privacy::RoleHoldsName&) {
            print_fn(privacy::ROLE_HOLDS_NAME);
            if (ended) throw std::runtime_error("init: the input ended before a role was given");
          }
        }
      };
      // The nicknames are not known yet, so this first check covers the name alone. The role is
      // checked again once they are typed, and a replacement role is then tested against both.
      std::string role = ask_role({});
      const auto nicknames = split_commas(ask("Nicknames, comma-separated (blank = none)", ""));
      try {
        privacy::check_role(con, role, name, nicknames);
      } catch (const privacy::RoleHoldsName&) {
        print_fn(privacy::ROLE_HOLDS_NAME);
        role = ask_role(nicknames);
      }
      const std::string alias = privacy::add_entity(con, name, kind, role, nicknames);
      print_fn("  vaulted as " + alias);
    }
    // One clock reading serves as both value and updated_at, so the two cannot differ.
    const std::string now = util::iso_utc(clk.now());
    graph::put(con, "person_profile",
               Json{{"key", "onboarded_at"},
                    {"value", now},
                    {"confidence", 1.0},
                    {"user_confirmed", 1},
                    {"evidence", Json::array({"quendo init"})},
                    {"updated_at", now}});
    // Without a calendar email there is nothing to grant, so the permission stays as it was.
    if (!username.empty()) accounts::grant_if_undecided(con, "calendar");
    con.commit();
  } catch (...) {
    // Rolls back only if a transaction is still open, then passes the original exception on.
    if (con.in_transaction()) con.rollback();
    throw;
  }
  // Runs after the commit above and reads the config back from disk, so it sees the merged file
  // and not just this conversation's answers. If it throws, the people and the profile entry are
  // already kept.
  if (finalise) {
    finalise(con, config::load_config(cfg_path), clk);
    con.commit();
  }
  print_fn("");
  print_fn("Done. Next: keep `kavio-core serve --with-jobs` running, which runs the schedule on this machine, and "
           "try a dry run with `kavio-core run morning-brief`.");
  return settings;
}

// ENTER alone gives an empty string, while an ended input gives none; run_init's ended flag
// depends on that difference.
std::optional<std::string> terminal_input(const std::string& prompt) {
  std::cout << prompt << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

std::optional<std::string> terminal_getpass(const std::string& prompt) {
  // Echo goes off before the prompt shows, and nothing typed is flushed: a
  // fast typist's key must neither echo nor vanish.
  struct termios saved {};
  // True only if the current settings were really read, so the restore below never applies the
  // zeroed struct.
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::cout << prompt << std::flush;
  std::string line;
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The typed ENTER was not echoed, so the line break has to be printed here.
    std::cout << "\n" << std::flush;
  }
  if (!ok) return std::nullopt;
  return line;
}

// Failures leave as exceptions; 0 is the only value returned. No clock is passed, so run_init
// falls back to the system one.
int cmd_init(const FinaliseFn& finalise) {
  store::Db con = store::open_db();
  run_init(con, config::config_path(), terminal_input, terminal_getpass, platform::keychain::default_keychain_runner(),
           [](const std::string& line) { std::cout << line << "\n" << std::flush; }, finalise);
  return 0;
}

}  // namespace kavio::onboarding
