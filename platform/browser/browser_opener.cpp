/*
 * Turns a URL into a browser launch driven by the BROWSER variable. The command is split into an
 * argument vector, its program is looked up on PATH, and a detached thread runs it with an
 * environment stripped of credential-like variables. Callers therefore learn only whether a launch
 * was attempted, not how the browser fared.
 */
#include "browser/browser_opener.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "util/process.hpp"

namespace kavio::platform::browser {

namespace {

std::vector<std::string> browser_words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string browser_upper(const std::string& s) {
  std::string out;
  // The unsigned char loop variable matters: toupper is undefined for negative values other than
  // EOF.
  for (unsigned char c : s) out += static_cast<char>(std::toupper(c));
  return out;
}

}  // namespace

// Only the entry before the first colon is used. "firefox --tab %s:lynx" gives firefox, --tab and
// the URL; a blank variable falls back to xdg-open, while ":lynx" gives an empty vector, meaning
// no browser.
std::vector<std::string> command_for(const std::string& browser_var, const std::string& url) {
  std::string first = browser_var.substr(0, browser_var.find(':'));
  std::vector<std::string> argv = browser_words(first);
  if (argv.empty()) {
    if (!browser_words(browser_var).empty() && browser_var.find(':') != std::string::npos) return {};
    return {"xdg-open", url};
  }
  bool placed = false;
  for (auto& w : argv) {
    // Searching resumes after the inserted URL, so a "%s" inside the URL itself is not expanded
    // again.
    for (auto at = w.find("%s"); at != std::string::npos; at = w.find("%s", at + url.size())) {
      w.replace(at, 2, url);
      placed = true;
    }
  }
  if (!placed) argv.push_back(url);
  return argv;
}

bool is_credential_variable(const std::string& name) {
  const std::string n = browser_upper(name);
  for (const char* word : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "API_KEY", "APIKEY", "PRIVATE_KEY"})
    if (n.find(word) != std::string::npos) return true;
  auto ends = [&](const char* tail) {
    const std::string t = tail;
    return n.size() >= t.size() && n.compare(n.size() - t.size(), t.size(), t) == 0;
  };
  // These match only as suffixes, so SSH_AUTH_SOCK is kept while PROXY_AUTH is dropped.
  return ends("_KEY") || ends("_PW") || ends("_PASS") || ends("_AUTH");
}

std::map<std::string, std::string> browser_environment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env)
    if (!is_credential_variable(k)) out.emplace(k, v);
  return out;
}

std::string open_url(const std::string& url) {
  const std::map<std::string, std::string> env = browser_environment(util::current_environment());
  const char* var = std::getenv("BROWSER");
  std::vector<std::string> argv = command_for(var ? var : "", url);
  if (argv.empty()) return BROWSER_UNAVAILABLE;
  auto path = env.find("PATH");
  if (!util::which(argv[0], path != env.end() ? path->second : "/usr/local/bin:/usr/bin:/bin")) return BROWSER_UNAVAILABLE;
  // A browser may stay in the foreground as long as it runs: not waited for,
  // but reaped within the consent's longest wait.
  std::thread([argv = std::move(argv), env] {
    util::ProcessOptions o;
    o.env = env;
    o.capture_output = false;
    o.timeout = std::chrono::minutes(6);
    util::run_process(argv, o);
  }).detach();
  return "";
}

Opener default_opener() {
  return [](const std::string& url) { return open_url(url); };
}

}  // namespace kavio::platform::browser
