#include "actions/settings.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "actions/registry.hpp"
#include "util/files.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

using nlohmann::ordered_json;

namespace kavio::actions {

namespace {

// Static, so that section_at and the readers can hold a reference or pointer to it just as they do
// to a part of cfg.
const ordered_json& empty_section() {
  static const ordered_json empty = ordered_json::object();
  return empty;
}

// cfg[outer][inner] when both levels are mappings, else an empty mapping.
const ordered_json& section_at(const ordered_json& cfg, const char* outer, const char* inner) {
  if (!cfg.is_object()) return empty_section();
  auto a = cfg.find(outer);
  if (a == cfg.end() || !a->is_object()) return empty_section();
  auto s = a->find(inner);
  // Both arms are const lvalues of one type, so no copy is made: the result refers into cfg and is
  // valid only as long as cfg is.
  return s == a->end() || !s->is_object() ? empty_section() : *s;
}

long long whole_at(const ordered_json& s, const char* key, long long fallback) {
  auto it = s.find(key);
  // JSON floats and booleans are not integers to the library, so 15.0 and true both give the
  // fallback. Negative numbers pass; a caller that needs a lower bound applies it to the result.
  return it == s.end() || !it->is_number_integer() ? fallback : it->get<long long>();
}

std::string text_at_key(const ordered_json& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() || !it->is_string() ? std::string() : it->get<std::string>();
}

// One argument vector: a non-empty list of texts whose program is not blank.
std::optional<std::vector<std::string>> gate_command(const ordered_json& v) {
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& x : v) {
    if (!x.is_string()) return std::nullopt;
    out.push_back(x.get<std::string>());
  }
  // Only the program name has to be non-blank; later arguments may be empty texts. The emptiness
  // test above is what makes out[0] valid.
  if (util::trim(out[0], util::kLineBlanks).empty()) return std::nullopt;
  return out;
}

// A missing key and an explicit null look the same to callers, which then need just one type
// check.
const ordered_json& member_at(const ordered_json& s, const char* key) {
  static const ordered_json null_value;
  auto it = s.find(key);
  return it == s.end() ? null_value : *it;
}

std::vector<std::string> argv_at(const ordered_json& s, const char* key) { return argument_list(member_at(s, key)); }

// The gates in the order a run checks them: build, tests, lint.
void read_gate_commands(const ordered_json& s, CodeChangeSettings& out) {
  const ordered_json& build = member_at(s, "build_cmd");
  // The first item decides the form: ["make", "-j2"] is one command, [["a"], ["b", "c"]] is two. A
  // mixed list such as [["a"], "b"] takes the second form and fails at "b".
  if (build.is_array() && !build.empty() && build[0].is_array()) {
    for (const auto& c : build) {
      auto cmd = gate_command(c);
      if (!cmd) {
        // Commands already accepted are dropped, so a build with a bad later step never leaves its
        // first steps behind as if they were the whole.
        out.build_cmd.clear();
        out.gate_error = "gate_misconfigured: build";
        return;
      }
      out.build_cmd.push_back(*cmd);
    }
  } else if (auto cmd = gate_command(build)) {
    out.build_cmd.push_back(*cmd);
  } else {
    out.gate_error = "gate_misconfigured: build";
    // Returning here keeps the first failure as the one reported; the later gates are not read and
    // stay empty.
    return;
  }
  auto test = gate_command(member_at(s, "test_cmd"));
  if (!test) {
    out.gate_error = "gate_misconfigured: tests";
    return;
  }
  out.test_cmd = *test;
  auto lint = gate_command(member_at(s, "lint_cmd"));
  if (!lint) {
    out.gate_error = "gate_misconfigured: lint";
    return;
  }
  out.lint_cmd = *lint;
}

}  // namespace

std::vector<std::string> argument_list(const ordered_json& v) {
  if (!v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& x : v) {
    // One item that is not text voids the whole list. Skipping it would shift the later arguments
    // and yield a different command.
    if (!x.is_string()) return {};
    out.push_back(x.get<std::string>());
  }
  return out;
}

CaldavWriteSettings read_caldav_write_settings(const ordered_json& cfg) {
  const ordered_json* cals = &empty_section();
  if (cfg.is_object())
    if (auto c = cfg.find("calendars"); c != cfg.end() && c->is_object()) cals = &*c;
  CaldavWriteSettings out;
  out.url = util::trim(util::text_or_json(*cals, "caldav_url"));
  out.username = util::trim(util::text_or_json(*cals, "username"));
  out.password_env = util::trim(util::text_or_json(*cals, "app_password_env"));
  out.ca_file = util::trim(util::text_or_json(*cals, "ca_file"));
  // The zone comes from the configuration as a whole, not from the calendars section, so it is
  // read even when that section is missing.
  out.zone = util::configured_zone(cfg);
  return out;
}

SmtpSettings read_smtp_settings(const ordered_json& cfg) {
  const ordered_json& smtp = section_at(cfg, "actions", "smtp");
  const ordered_json& imap = section_at(cfg, "messages", "imap");
  const auto text = [](const ordered_json& s, const char* key) {
    const ordered_json& v = member_at(s, key);
    return v.is_null() ? std::string() : util::trim(registry::as_text(v), util::kLineBlanks);
  };
  const auto on = [](const ordered_json& s, const char* key) {
    const ordered_json& v = member_at(s, key);
    return v.is_boolean() && v.get<bool>();
  };
  SmtpSettings out;
  out.host = text(smtp, "host");
  const ordered_json& port = member_at(smtp, "port");
  if (port.is_number_integer()) {
    const auto p = port.get<long long>();
    if (p >= 1 && p <= 65535) out.port = static_cast<int>(p);
  } else if (port.is_string()) {
    const std::string t = util::trim(port.get<std::string>(), util::kLineBlanks);
    // The checks come before std::stoi because it throws on text without digits and on numbers too
    // big for an int. Five digits reach at most 99999, so "00025" gives 25, while "099999" has six
    // characters and keeps 465.
    if (!t.empty() && t.size() <= 5 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const int p = std::stoi(t);
      if (p >= 1 && p <= 65535) out.port = p;
    }
  }
  out.username = text(smtp, "username");
  // A blank name leaves the default variable in place, unlike the other texts here, where blank is
  // stored as blank.
  if (std::string env = text(smtp, "password_env"); !env.empty()) out.password_env = std::move(env);
  out.keychain_password = on(smtp, "keychain_password");
  out.from_addr = text(smtp, "from_addr");
  out.ca_file = text(smtp, "ca_file");
  out.imap_auth = text(imap, "auth");
  out.imap_host = text(imap, "host");
  out.imap_username = text(imap, "username");
  out.imap_keychain_password = on(imap, "keychain_password");
  return out;
}

UnsubscribeSettings read_unsubscribe_settings(const ordered_json& cfg) {
  const ordered_json& s = section_at(cfg, "actions", "unsubscribe");
  UnsubscribeSettings out;
  if (const ordered_json& e = member_at(s, "enabled"); e.is_boolean()) out.enabled = e.get<bool>();
  out.min_messages = whole_at(s, "min_messages", out.min_messages);
  out.lookback_days = whole_at(s, "lookback_days", out.lookback_days);
  out.max_per_run = whole_at(s, "max_per_run", out.max_per_run);
  out.grace_minutes = whole_at(s, "grace_minutes", out.grace_minutes);
  if (const ordered_json& list = member_at(s, "auto_senders"); list.is_array())
    for (const auto& entry : list) {
      if (!entry.is_string()) continue;
      std::string address = util::lower_trim(entry.get<std::string>());
      if (!address.empty()) out.auto_senders.insert(std::move(address));
    }
  if (const ordered_json& t = member_at(s, "http_timeout_seconds"); t.is_number() && t.get<double>() > 0)
    out.http_timeout_seconds = t.get<double>();
  return out;
}

ProposalSettings read_proposal_settings(const ordered_json& cfg) {
  const ordered_json* a = &empty_section();
  if (cfg.is_object())
    if (auto it = cfg.find("actions"); it != cfg.end() && it->is_object()) a = &*it;
  const auto grants = [&](const char* key) {
    std::vector<std::string> out;
    const ordered_json& list = member_at(*a, key);
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
      if (!entry.is_string()) continue;
      const std::string s = util::trim(entry.get<std::string>(), util::kLineBlanks);
      for (const auto& t : registry::ACTION_TYPES())
        if (s == t.name || s == t.scope) {
          out.push_back(s);
          // Several types may share a scope; stopping at the first match adds the entry once. An
          // entry the configuration repeats is still kept each time.
          break;
        }
    }
    return out;
  };
  ProposalSettings out;
  out.grace_scopes = grants("grace_scopes");
  out.taint_auto_scopes = grants("taint_auto_scopes");
  out.grace_minutes = whole_at(*a, "grace_minutes", out.grace_minutes);
  if (const ordered_json& th = member_at(*a, "module_auto_threshold"); th.is_number() && !th.is_boolean())
    out.module_auto_threshold = th.get<double>();
  return out;
}

CodeChangeSettings read_code_change_settings(const ordered_json& cfg) {
  const ordered_json& s = section_at(cfg, "actions", "code_change");
  CodeChangeSettings out;
  out.max_diff_lines = whole_at(s, "max_diff_lines", out.max_diff_lines);
  // The bound applies after the fallback: 0 becomes 1, while a text such as "9" is first replaced
  // by the default and gives 4194304.
  out.max_diff_bytes = std::max(1LL, whole_at(s, "max_diff_bytes", out.max_diff_bytes));
  out.daily_budget = whole_at(s, "daily_budget", out.daily_budget);
  if (auto it = s.find("cooldown_hours"); it != s.end() && it->is_number() && !it->is_boolean())
    out.cooldown_hours = it->get<double>();
  out.canary_minutes = whole_at(s, "canary_minutes", out.canary_minutes);
  out.agent_timeout_seconds = std::max(1LL, whole_at(s, "agent_timeout_seconds", out.agent_timeout_seconds));
  out.gate_timeout_seconds = std::max(1LL, whole_at(s, "gate_timeout_seconds", out.gate_timeout_seconds));
  out.address_space_mb = std::max(0LL, whole_at(s, "address_space_mb", out.address_space_mb));
  out.sandbox_uid = static_cast<uid_t>(whole_at(s, "sandbox_uid", out.sandbox_uid));
  out.sandbox_gid = static_cast<gid_t>(whole_at(s, "sandbox_gid", out.sandbox_gid));
  const std::string work = text_at_key(s, "work_dir");
  // The default is chosen before expansion so that its own "~" is resolved too. build_dir, further
  // down, is kept exactly as written.
  out.work_dir = util::expand_user(work.empty() ? "~/.quendo/selfmod" : work);
  out.repo_root = util::expand_user(text_at_key(s, "repo_root"));
  out.sandbox = text_at_key(s, "sandbox");
  if (const std::string b = text_at_key(s, "build_dir"); !b.empty()) out.build_dir = b;
  out.install_dir = util::expand_user(text_at_key(s, "install_dir"));
  out.agent = argv_at(s, "agent");
  out.install_files = argv_at(s, "install_files");
  // A gate error does not undo the other fields; callers get a full struct and have to look at
  // gate_error before using the commands.
  read_gate_commands(s, out);
  return out;
}

}  // namespace kavio::actions
