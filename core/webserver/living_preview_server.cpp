/*
 * Serves a captured scene of a profile to a browser on the loopback address and passes permission
 * and conversation requests on to a running core. main reads the options, binds the port and
 * builds PreviewServer, whose handle checks host, origin and session before get or post picks a
 * route. Routes that need the core run inside live, which turns Refused into 400 and Unavailable
 * into 503. LiveSettings and LiveConversation check a change before exchange posts it under the
 * core's own token. refresh replaces the shared snapshot and current copies it, both under a
 * mutex.
 */
#include "webserver/living_preview_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/config.hpp"
#include "modules/settings.hpp"
#include "net/http_client.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "http/frame.hpp"
#include "webserver/window_server.hpp"
#include "util/text.hpp"

extern char** environ;

namespace kavio::webserver::living_preview {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Applied twice when the auth file is read: to its reported size and to the bytes that actually
// arrive.
constexpr std::size_t MAX_AUTH_FILE = 65536;

// The request path is just a key here, and the file opened is the value beside it. A path that is
// not listed finds nothing, whatever the assets folder holds, so a new page file has to be added
// here before it is served.
const std::map<std::string, std::string>& PAGE_FILES() {
  static const std::map<std::string, std::string> files = {
      {"/", "canvas/preview.html"},
      {"/canvas-preview", "canvas/preview.html"},
      {"/canvas/preview.css", "canvas/preview.css"},
      {"/kit/graph-layout.js", "kit/graph-layout.js"},
      {"/canvas/preview.js", "canvas/preview.js"},
      {"/surfaces/duties.js", "surfaces/duties.js"},
      {"/surfaces/inside-network.js", "surfaces/inside-network.js"},
      {"/kit/inside-model.js", "kit/inside-model.js"},
      {"/vendor/d3-interpolate/zoom.js", "vendor/d3-interpolate/zoom.js"},
      {"/vendor/panzoom/panzoom.min.js", "vendor/panzoom/panzoom.min.js"},
      {"/vendor/graph-engine/layout.js", "vendor/graph-engine/layout.js"},
      {"/vendor/graph-engine/engine.js", "vendor/graph-engine/engine.js"},
      {"/vendor/living-fonts/barlow-condensed-medium.ttf", "vendor/living-fonts/barlow-condensed-medium.ttf"},
      {"/vendor/living-fonts/familjen-grotesk.ttf", "vendor/living-fonts/familjen-grotesk.ttf"},
  };
  return files;
}

std::string content_type(const std::string& name) {
  // The last dot counts, so panzoom.min.js is a script. Page files are sent with nosniff, so a
  // browser goes by this type and would reject a script or style sheet sent under a wrong one.
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".ttf") return "font/ttf";
  return "application/octet-stream";
}

// Turns '+' and '/' into '-' and '_' and drops the '=' padding, so the result can stand in a query
// string and in a cookie without escaping.
std::string base64url(const std::string& bytes) {
  std::string b = util::base64_encode(bytes);
  for (auto& c : b) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// The first match wins: for token=a&token=b the value is a. A missing name gives nullopt, which
// differs from a name with an empty value.
std::optional<std::string> first_query(const Exchange& ex, const std::string& name) {
  for (const auto& [k, v] : parse_query(ex.request().query))
    if (k == name) return v;
  return std::nullopt;
}

// Works character by character, so an ampersand it has added is never escaped again. The single
// quote is left alone, so the result belongs in double-quoted attributes.
std::string html_attr(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The desktop program beside this one, started on its own; false without it.
bool open_desktop() {
  std::error_code ec;
  // Found through the running executable and not the working directory, so it does not matter
  // where the preview was started from.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const fs::path desktop = exe.parent_path() / "kavio-desktop";
  if (::access(desktop.c_str(), X_OK) != 0) return false;
  const std::string prog = desktop.string();
  // posix_spawn wants pointers to non-const char but does not write through them.
  char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // The child has to be waited for or it would stay a zombie once it ends. A detached thread does
  // that, so the request need not last as long as the desktop program.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace

AuthEntry parse_auth_url(const std::string& url) {
  const auto refuse = [] { return std::invalid_argument(ENTRY_REFUSED); };
  const std::string head = "http://127.0.0.1:";
  if (url.rfind(head, 0) != 0) throw refuse();
  std::size_t i = head.size();
  std::size_t digits = 0;
  while (i + digits < url.size() && std::isdigit(static_cast<unsigned char>(url[i + digits]))) ++digits;
  // At most five digits keep stoi within an int. 70000 gets past this line and is refused by the
  // range check after it.
  if (digits == 0 || digits > 5) throw refuse();
  const int port = std::stoi(url.substr(i, digits));
  if (port < 1 || port > 65535) throw refuse();
  i += digits;
  const std::string rest = url.substr(i);
  const std::string path = "/auth?token=";
  if (rest.rfind(path, 0) != 0) throw refuse();
  const std::string token = rest.substr(path.size());
  if (token.empty()) throw refuse();
  // The token goes into a Cookie header later. A semicolon would end the cookie there, and control
  // characters such as a line break could end the header; '&' and '#' would end the value in a
  // URL.
  for (unsigned char c : token)
    if (c >= 0x80 || c < 0x20 || c == ';' || c == '&' || c == '#' || c == 0x7f) throw refuse();
  return AuthEntry{port, token};
}

AuthEntry read_auth_file(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, so the file has to be the
  // named one itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::invalid_argument(ENTRY_REFUSED);
  // It must be a regular file of the effective user with no bits for group or others: 0600 passes,
  // while 0644 leaves 044 after the mask and is refused.
  struct stat st{};
  // Checked on the open file, so the file read is the file judged.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(MAX_AUTH_FILE)) {
    ::close(fd);
    throw std::invalid_argument(ENTRY_REFUSED);
  }
  std::string text;
  char buf[4096];
  // The bound is checked again while reading, since the file can grow after fstat; the loop stops
  // soon after passing it.
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= MAX_AUTH_FILE) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Parsing without exceptions gives a discarded value for broken JSON. That is not an object, so
  // it gets the same refusal as a missing or non-string url.
  const ordered_json j = ordered_json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string()) throw std::invalid_argument(ENTRY_REFUSED);
  return parse_auth_url(j["url"].get<std::string>());
}

// 32 random bytes, 43 characters once the padding is gone. main makes one for each run, so links
// and cookies from an earlier run stop working.
std::string make_token() { return base64url(util::random_bytes(32)); }

namespace {

// Limits how much of a core reply is held in memory.
constexpr std::size_t MAX_CORE_REPLY = 2000000;
constexpr const char* SETTINGS_DOWN = "Kavio connection unavailable; reopen the connection";
constexpr const char* CHAT_DOWN = "Kavio is unavailable. Check the running app before retrying.";

// The receipt must list exactly these names in this order, because JSON arrays compare element by
// element.
const std::vector<std::string>& CHANGED_MODULES() {
  static const std::vector<std::string> m = {"quendo.actions.policy", "quendo.actions.registry"};
  return m;
}

// Takes 1 to 120 letters, digits, '_' or '-': "t-1" passes, "a b" does not. The lambda takes
// unsigned char because isalnum is undefined for negative values.
bool valid_turn(const ordered_json& v) {
  if (!v.is_string()) return false;
  const std::string t = v.get<std::string>();
  if (t.empty() || t.size() > 120) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

}  // namespace

LiveSettings::LiveSettings(AuthEntry entry, std::optional<std::string> receipt)
    : entry_(std::move(entry)), receipt_(std::move(receipt)) {}

// Makes one request to the core and sorts the outcome. No usable HTTP reply, or one that is not
// JSON, is Unavailable; any status but 200 is Refused with the caller's text. The core's own error
// text is not passed on, so the page sees just the fixed messages of this program.
ordered_json LiveSettings::exchange(const std::string& method, const std::string& path, const std::string& body,
                                    double timeout_seconds, bool accept_json, const char* refused) {
  net::HttpRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(entry_.port) + path;
  // Both headers name the core's port and token from the auth entry, not the preview's own.
  r.headers = {{"Cookie", "kavio_session=" + entry_.token},
               {"Origin", "http://127.0.0.1:" + std::to_string(entry_.port)},
               {"Content-Type", "application/json"}};
  if (accept_json) r.headers.emplace_back("Accept", "application/json");
  r.body = body;
  r.timeout_seconds = timeout_seconds;
  r.max_body_bytes = MAX_CORE_REPLY;
  net::HttpResponse reply;
  try {
    reply = net::http_request(r);
  } catch (const net::HttpError&) {
    // accept_json is set by conversation calls and not by settings calls, so it also picks the
    // message that fits.
    throw Unavailable(accept_json ? CHAT_DOWN : SETTINGS_DOWN);
  }
  if (reply.status != 200) throw Refused(refused);
  ordered_json j = ordered_json::parse(reply.body, nullptr, false);
  if (j.is_discarded()) throw Unavailable(accept_json ? CHAT_DOWN : SETTINGS_DOWN);
  return j;
}

// A payload makes this a POST and nullopt a GET. The two paths are listed so that no caller can
// reach other core routes through the settings.
ordered_json LiveSettings::request(const std::string& path, const std::optional<ordered_json>& payload) {
  if (path != "/api/settings" && path != "/api/settings/modules") throw Refused("Unsupported settings path");
  return exchange(payload ? "POST" : "GET", path, payload ? payload->dump() : "", 8.0, false,
                  "Kavio refused the settings request; reopen its connection");
}

// Joins two core replies and local knowledge into one view. The two reads are separate requests,
// so a change between them can show in one and not in the other.
ordered_json LiveSettings::snapshot() {
  ordered_json modules_view = request("/api/settings/modules", std::nullopt);
  const ordered_json settings = request("/api/settings", std::nullopt);
  // The shape is checked before any member is used: settings is const, and operator[] on a missing
  // key of a const object is undefined in nlohmann json.
  if (!modules_view.is_object() || !settings.is_object() || !settings.contains("calendar_without_asking") ||
      !modules_view.contains("modules") || !modules_view["modules"].is_array())
    throw Unavailable(SETTINGS_DOWN);
  modules_view["calendar_without_asking"] = settings["calendar_without_asking"];
  modules_view["calendar_policy_ready"] = calendar_policy_ready();
  // Adds the modes the page may offer for each action. Entries of another shape are left as they
  // came and do not fail the whole reply.
  for (auto& m : modules_view["modules"])
    if (m.is_object() && m.contains("actions") && m["actions"].is_array())
      for (auto& a : m["actions"])
        if (a.is_object() && a.contains("action_type") && a["action_type"].is_string())
          a["allowed_modes"] = modules::settings::permission_modes(a["action_type"].get<std::string>());
  return modules_view;
}

// Takes two kinds of change, one boolean or one policy choice, and returns a new snapshot read
// from the core, so the page shows what the core now holds and not what was asked for.
ordered_json LiveSettings::apply(const ordered_json& payload) {
  if (!payload.is_object()) throw Refused("Expected one permission change");
  // The object must hold this one member and nothing else. {"calendar_without_asking": true} is
  // posted as the key actions.calendar_without_asking with the string "1", and false as "0".
  if (payload.size() == 1 && payload.contains("calendar_without_asking") && payload["calendar_without_asking"].is_boolean()) {
    request("/api/settings", ordered_json{{"key", "actions.calendar_without_asking"},
                                          {"value", payload["calendar_without_asking"].get<bool>() ? "1" : "0"}});
    return snapshot();
  }
  // Exactly four members, so with the four names checked there is no room for an unknown one. That
  // is what lets the payload be forwarded unchanged below.
  const bool policy = payload.size() == 4 && payload.contains("mode") && payload.contains("module") &&
                      payload.contains("action_type") && payload.value("operation", ordered_json()) == "policy";
  if (!policy) throw Refused("Unsupported permission change");
  const ordered_json& type = payload["action_type"];
  const ordered_json& mode = payload["mode"];
  // A type that is not a string yields no modes, so it ends in the same refusal as a mode that is
  // not on the list.
  const auto modes = type.is_string() ? modules::settings::permission_modes(type.get<std::string>())
                                      : std::vector<std::string>{};
  if (!mode.is_string() || std::find(modes.begin(), modes.end(), mode.get<std::string>()) == modes.end())
    throw Refused("That permission requires individual review");
  // The module and its action are looked up in the core's present list, so a page left open with
  // old data cannot set a policy for something that is gone.
  const ordered_json current = request("/api/settings/modules", std::nullopt);
  bool found = false;
  if (current.is_object() && current.contains("modules") && current["modules"].is_array())
    for (const auto& m : current["modules"]) {
      if (!m.is_object() || m.value("id", ordered_json()) != payload["module"] || !m.contains("actions")) continue;
      for (const auto& a : m["actions"])
        if (a.is_object() && a.value("action_type", ordered_json()) == type) found = true;
    }
  if (!found) throw Refused("Choose an existing work area and category");
  request("/api/settings/modules", payload);
  return snapshot();
}

// Answers true when a receipt says the core was restarted, names this core's port and the expected
// modules, and carries the hash of the installed binary. Anything missing, unreadable or different
// gives false. The receipt is read on each call, so a new one counts without a restart.
bool LiveSettings::calendar_policy_ready() const {
  if (!receipt_) return false;
  const auto text = util::read_file(*receipt_);
  if (!text) return false;
  const ordered_json r = ordered_json::parse(*text, nullptr, false);
  if (!r.is_object() || r.value("restarted", ordered_json()) != true) return false;
  // Ties the receipt to the core that the auth entry points at; one written for a core on another
  // port does not count.
  if (r.value("core_port", ordered_json()) != entry_.port) return false;
  if (r.value("changed_archive_modules", ordered_json()) != ordered_json(CHANGED_MODULES())) return false;
  const ordered_json& sha = r.value("installed_core_sha256", ordered_json());
  // The installed build is an install prefix; tests point at their own.
  std::string prefix;
  // A non-empty variable wins over the receipt's own path; an empty one is treated as unset.
  if (const char* env = std::getenv("KAVIO_INSTALLED_APP"); env && *env) prefix = env;
  else if (r.contains("installed") && r["installed"].is_string()) prefix = r["installed"].get<std::string>();
  if (prefix.empty() || !sha.is_string()) return false;
  // Hashes the file as it is now, so installing a different build afterwards turns the answer back
  // to false.
  const auto core = util::read_file(fs::path(prefix) / "bin" / "kavio-core");
  return core && util::sha256_hex(*core) == sha.get<std::string>();
}

// Checks the payload and builds a new body from the accepted fields, so nothing the page sent
// reaches the core without passing a rule here. The history operation ignores the payload.
ordered_json LiveConversation::call(const std::string& operation, const ordered_json& payload) {
  if (operation == "history")
    return exchange("GET", "/api/chat/history?page=1", "", 12.0, true,
                    "Kavio could not complete this request. Check the app before retrying.");
  if (operation != "send" && operation != "cancel") throw Refused("Unknown conversation operation");
  if (!payload.is_object()) throw Refused("Expected a conversation request");
  // Each operation has its own list, and one unknown name refuses the whole request. channel is
  // not on it because it is set below.
  const std::set<std::string> allowed =
      operation == "cancel" ? std::set<std::string>{"turn_id", "stop"}
                            : std::set<std::string>{"message", "turn_id", "handover_ref", "plan_context", "handover_revision"};
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (!allowed.count(it.key())) throw Refused("Unsupported conversation fields");
  // A missing turn_id reads as null here, which valid_turn refuses, so the member is known to
  // exist when it is copied on the next line.
  if (!valid_turn(payload.value("turn_id", ordered_json()))) throw Refused("Expected a valid conversation turn");
  ordered_json body = {{"turn_id", payload["turn_id"]}};
  if (operation == "cancel") {
    // stop is passed on when true. False is left out of the body, so it means the same as not
    // sending it.
    if (payload.contains("stop")) {
      if (!payload["stop"].is_boolean()) throw Refused("Expected a boolean stop");
      if (payload["stop"].get<bool>()) body["stop"] = true;
    }
    return exchange("POST", "/api/chat/cancel", body.dump(), 12.0, true,
                    "Kavio could not complete this request. Check the app before retrying.");
  }
  const ordered_json& message = payload.value("message", ordered_json());
  // The length is counted in bytes and before trimming, so outer spaces count towards the 16000. A
  // message of nothing but blanks is refused as empty.
  if (!message.is_string() || message.get<std::string>().size() > 16000 || util::trim(message.get<std::string>()).empty())
    throw Refused("Write a message of up to 16000 characters");
  body["message"] = util::trim(message.get<std::string>());
  body["channel"] = "text";
  // Null counts as absent, so a page can send the field without a value; any other non-object is
  // refused.
  if (payload.contains("plan_context") && !payload["plan_context"].is_null()) {
    if (!payload["plan_context"].is_object()) throw Refused("Invalid planning context");
    body["plan_context"] = payload["plan_context"];
  }
  // "thread:42" passes: it is longer than the 7 characters of the prefix and has digits alone from
  // position 7. "thread:" and "thread:4a" fail. A reference needs a revision of 1 to 256 bytes
  // with it, while a revision without a reference is accepted and not forwarded.
  if (payload.contains("handover_ref") && !payload["handover_ref"].is_null()) {
    const ordered_json& ref = payload["handover_ref"];
    const ordered_json& rev = payload.value("handover_revision", ordered_json());
    const std::string r = ref.is_string() ? ref.get<std::string>() : "";
    const bool ref_ok = r.size() > 7 && r.rfind("thread:", 0) == 0 &&
                        r.find_first_not_of("0123456789", 7) == std::string::npos;
    const bool rev_ok = rev.is_string() && !rev.get<std::string>().empty() && rev.get<std::string>().size() <= 256;
    if (!ref_ok || !rev_ok) throw Refused("Reopen this matter before discussing it");
    body["handover_ref"] = ref;
    body["handover_revision"] = rev;
  }
  // Allows 240 seconds where history and cancel allow 12, as the call stays open until the core
  // has replied to the message.
  return exchange("POST", "/api/chat", body.dump(), 240.0, true,
                  "Kavio could not complete this request. Check the app before retrying.");
}

PreviewServer::PreviewServer(Options options, std::string token, int bound_port)
    : options_(std::move(options)), token_(std::move(token)), port_(bound_port) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Goes up three levels: /src/build/core/kavio-living-preview gives /src. If the link cannot be
  // read, the root stays as it was and the start goes on.
  if (!ec) source_root_ = exe.parent_path().parent_path().parent_path().string();
  if (options_.live_auth_file) {
    // A refused auth file throws here, before the capture runs and before main writes any entry
    // file.
    live_entry_ = read_auth_file(*options_.live_auth_file);
    settings_ = std::make_unique<LiveSettings>(*live_entry_, options_.installed_policy_receipt);
    // The settings need the auth file alone, the conversation --live as well. The routes test
    // these pointers for null to tell whether a feature is connected.
    if (options_.live) conversation_ = std::make_unique<LiveConversation>(*live_entry_, options_.installed_policy_receipt);
  }
  // The first capture is made here, so current() has a scene before any request can ask for one.
  refresh();
}

// Captures run one at a time under capture_mu_. snapshot_mu_ is taken last and just for the move,
// so readers keep getting the old scene during a slow capture. If the capture throws, the old
// scene stays. Keep this lock order.
void PreviewServer::refresh() {
  std::lock_guard capture(capture_mu_);
  util::SystemClock clock;
  auto scene = options_.capture(options_.profile, clock, source_root_, options_.profile + "/quendo.db");
  std::lock_guard lock(snapshot_mu_);
  snapshot_ = std::move(scene);
}

ordered_json PreviewServer::current() const {
  std::lock_guard lock(snapshot_mu_);
  // The live flag is set on a copy, so the stored scene stays as captured and the reply can be
  // written without holding the lock.
  ordered_json s = snapshot_;
  s["live"] = options_.live;
  return s;
}

// Writes the link with the token for programs (entry.json) and for a browser (open.html), and
// returns the path of the page. Both files hold the token, hence mode 0600.
std::string PreviewServer::write_entry_files() const {
  const fs::path dir = options_.private_dir;
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string url = base + "/auth?token=" + token_;
  ordered_json entry = ordered_json::object();
  entry["url"] = url;
  entry["preview"] = base + "/canvas-preview";
  util::write_file_atomic(dir / "entry.json", entry.dump(2) + "\n", 0600);
  // The URL is used twice inside attributes, so it is escaped once here for both.
  const std::string a = html_attr(url);
  // The page moves on to the link at once and keeps a plain anchor in case the refresh does not
  // happen. The referrer settings keep the address from being sent along as a referrer.
  const std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
                           "<meta name=\"referrer\" content=\"no-referrer\">"
                           "<meta http-equiv=\"refresh\" content=\"0; url=" + a + "\">"
                           "<title>Kavio preview</title></head><body>"
                           "<a href=\"" + a + "\" rel=\"noreferrer\">Open private Kavio preview</a>"
                           "</body></html>\n";
  util::write_file_atomic(dir / "open.html", page, 0600);
  ::chmod((dir / "entry.json").c_str(), 0600);
  ::chmod((dir / "open.html").c_str(), 0600);
  return (dir / "open.html").string();
}

void PreviewServer::remove_entry_files() const {
  // Errors are collected and ignored: a file that is already gone must not stop the shutdown or
  // keep the second one from being removed.
  std::error_code ec;
  fs::remove(fs::path(options_.private_dir) / "entry.json", ec);
  fs::remove(fs::path(options_.private_dir) / "open.html", ec);
}

// The checks run from the connection's claims to the session, and each ends the request. Routes in
// get and post rely on this and do not look at the cookie again.
void PreviewServer::handle(Exchange& ex) {
  const Request& req = ex.request();
  if (!loopback_host(req)) {
    ex.deny(403, "forbidden host");
    return;
  }
  // A missing Origin passes at this point, since browsers leave it out of ordinary page loads;
  // post asks for it strictly.
  if (const auto origin = req.header("Origin"); origin && !loopback_origin(*origin, port_)) {
    ex.deny(403, "forbidden origin");
    return;
  }
  // /auth is exempt because it hands out the cookie. /api/product is exempt too, but a GET for it
  // finds no resource and ends in 404.
  if (req.path != "/auth" && req.path != "/api/product" && !session_cookie_matches(req, token_)) {
    ex.mark_close();
    ex.deny(401, "authentication required");
    return;
  }
  if (req.method == "GET") return get(ex);
  if (req.method == "POST") return post(ex);
  ex.mark_close();
  ex.deny(405, "Preview is read-only");
}

ordered_json PreviewServer::with_scopes(ordered_json body) const {
  // Read afresh: the owner may have edited the file since the start.
  ordered_json scopes = ordered_json::array();
  // A config that cannot be read, or that lacks the list, shows as an empty list and does not fail
  // the permissions reply.
  try {
    const ordered_json cfg = config::load_config(options_.profile + "/config.yaml");
    if (cfg.contains("actions") && cfg["actions"].is_object() && cfg["actions"].contains("taint_auto_scopes") &&
        cfg["actions"]["taint_auto_scopes"].is_array())
      scopes = cfg["actions"]["taint_auto_scopes"];
  } catch (const std::exception&) {
    scopes = ordered_json::array();
  }
  if (body.is_object()) body["taint_auto_scopes"] = scopes;
  return body;
}

// fn finishes before ex.json is called, so when it throws nothing has been sent yet and the
// refusal is the one reply. Other exceptions pass through to the caller.
void PreviewServer::live(Exchange& ex, const std::function<ordered_json()>& fn) {
  try {
    ex.json(fn());
  } catch (const Refused& e) {
    ex.deny(400, e.what());
  } catch (const Unavailable& e) {
    ex.deny(503, e.what());
  }
}

void PreviewServer::get(Exchange& ex) {
  const std::string& path = ex.request().path;
  if (path == "/auth") {
    // A missing token becomes an empty string, which cannot match the 43-character one. The
    // comparison takes constant time so that its duration does not tell how much of a guess was
    // right.
    const std::string given = first_query(ex, "token").value_or("");
    if (!util::constant_time_equal(given, token_)) {
      ex.deny(401, "bad token");
      return;
    }
    // The redirect takes the browser from the address with the token to one without it, and the
    // cookie carries the session from then on. HttpOnly keeps page scripts from reading it.
    ex.send(303, "", "text/plain; charset=utf-8",
            {{"Location", "/canvas-preview"},
             {"Set-Cookie", "kavio_session=" + token_ + "; HttpOnly; SameSite=Lax; Path=/"},
             {"Referrer-Policy", "no-referrer"}});
    return;
  }
  if (path == "/api/preview") return ex.json(current());
  if (path == "/api/preview/conversation") {
    return live(ex, [&] {
      if (!conversation_) throw Unavailable("Live conversation is not connected");
      return conversation_->call("history", ordered_json());
    });
  }
  if (path == "/api/preview/permissions") {
    return live(ex, [&] {
      if (!settings_) throw Unavailable("Connect Kavio to edit permissions");
      return with_scopes(settings_->snapshot());
    });
  }
  const auto page = PAGE_FILES().find(path);
  if (page != PAGE_FILES().end()) {
    // Read from disk on each request, so an edited asset shows on the next load. A listed file
    // that is missing falls through to the 404 below.
    std::ifstream in(fs::path(options_.assets) / page->second, std::ios::binary);
    if (in) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      ex.send(200, bytes.str(), content_type(page->second),
              {{"Referrer-Policy", "no-referrer"}, {"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", CSP}});
      return;
    }
  }
  ex.deny(404, "No preview resource");
}

void PreviewServer::post(Exchange& ex) {
  if (ex.request().header("Origin").value_or("") != "http://127.0.0.1:" + std::to_string(port_)) {
    // The body is still unread at this point, so the connection is marked to close and not kept
    // for another request.
    ex.mark_close();
    ex.deny(403, "forbidden origin");
    return;
  }
  const auto body = ex.read_body(MAX_JSON_BODY);
  // No body means read_body has already answered, for example with 413 for one that is too large,
  // so nothing more may be sent.
  if (!body) return;
  const std::string& path = ex.request().path;
  // The parse result is judged by the routes that need it. refresh and open-kavio ignore the body,
  // so an empty one is fine there.
  const ordered_json payload = ordered_json::parse(*body, nullptr, false);
  if (path == "/api/preview/conversation" || path == "/api/preview/conversation/cancel") {
    if (payload.is_discarded()) return ex.deny(400, "Expected a conversation request");
    const std::string op = path == "/api/preview/conversation" ? "send" : "cancel";
    return live(ex, [&] {
      if (!conversation_) throw Unavailable("Live conversation is not connected");
      return conversation_->call(op, payload);
    });
  }
  if (path == "/api/preview/permissions") {
    if (payload.is_discarded()) return ex.deny(400, "Expected a permission change");
    return live(ex, [&] {
      if (!settings_) throw Unavailable("Connect Kavio to edit permissions");
      return with_scopes(settings_->apply(payload));
    });
  }
  if (path == "/api/preview/refresh") {
    // The capture runs within the request, so the reply already holds the new scene.
    refresh();
    return ex.json(current());
  }
  if (path == "/api/preview/open-kavio") {
    // A true result means the program was started, not that its window is open.
    if (!open_desktop()) return ex.deny(503, "Kavio cannot be opened from the preview on this machine");
    return ex.json(ordered_json{{"ok", true}});
  }
  ex.deny(405, "Preview is read-only");
}

namespace {

// Used while the options are read, before the private folder or any thread exists, so leaving
// through std::exit has nothing to clean up.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "usage: kavio-living-preview --profile DIR --private-dir DIR [--assets DIR] [--port N] "
               "[--live-auth-file FILE] [--live] [--installed-policy-receipt FILE]\n"
               "kavio-living-preview: error: "
            << message << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv, SceneCapture capture) {
  Options o;
  o.capture = std::move(capture);
  bool have_profile = false, have_private = false, have_assets = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference and steps it forward, so the loop does not take the value for an
    // option of its own. A trailing option without a value ends in the usage message.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) usage_error(std::string("argument ") + name + ": expected one argument");
      return argv[++i];
    };
    if (a == "--profile") {
      o.profile = value("--profile");
      have_profile = true;
    } else if (a == "--assets") {
      o.assets = value("--assets");
      have_assets = true;
    } else if (a == "--private-dir") {
      o.private_dir = value("--private-dir");
      have_private = true;
    } else if (a == "--port") {
      const std::string p = value("--port");
      // Digits alone and at most five of them, so stoi can neither throw nor overflow.
      if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        usage_error("argument --port: invalid int value: '" + p + "'");
      o.port = std::stoi(p);
    } else if (a == "--live-auth-file") {
      o.live_auth_file = value("--live-auth-file");
    } else if (a == "--live") {
      o.live = true;
    } else if (a == "--installed-policy-receipt") {
      o.installed_policy_receipt = value("--installed-policy-receipt");
    } else {
      usage_error("unrecognized arguments: " + a);
    }
  }
  if (!have_profile || !have_private) usage_error("the following arguments are required: --profile, --private-dir");
  if (o.live && !o.live_auth_file) usage_error("--live requires --live-auth-file");
  // The default folder is looked up only when none was named.
  if (!have_assets) o.assets = webui_folder();

  std::error_code ec;
  fs::create_directories(o.private_dir, ec);
  // create_directories leaves an existing folder's mode alone, so the chmod is needed to close a
  // folder that was already there.
  if (ec || ::chmod(o.private_dir.c_str(), 0700) != 0) {
    std::cerr << "kavio-living-preview: could not prepare the private folder\n";
    return 1;
  }
  // Signals are taken by one waiting thread, so stopping can clean up.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Has to come before any thread is started, because threads inherit the mask. One with these
  // signals unblocked could take a SIGTERM and end the process with the entry files still in
  // place.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<PreviewServer> preview;
  HttpServer::Options so;
  so.bind_ip = "127.0.0.1";
  so.port = o.port;
  so.head_timeout = HEAD_TIMEOUT;
  so.idle_timeout = IDLE_TIMEOUT;
  so.max_connections = DEFAULT_MAX_CONNECTIONS;
  std::unique_ptr<HttpServer> server;
  try {
    // The server comes first because the preview needs the port it was bound to, which matters
    // when port 0 was asked for. The handler therefore holds a reference to a pointer that is
    // still empty, and must not run before the next line has filled it.
    server = std::make_unique<HttpServer>(so, [&preview](Exchange& ex) { preview->handle(ex); });
    preview = std::make_unique<PreviewServer>(o, make_token(), server->port());
  } catch (const std::invalid_argument& e) {
    // The auth file refusal arrives as invalid_argument and its text is meant to be shown. For
    // other failures just the type name is printed.
    std::cerr << "kavio-living-preview: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kavio-living-preview: could not start: " << exception_type_name(e) << "\n";
    return 1;
  }
  const std::string launcher = preview->write_entry_files();
  // The address goes out without the token, and the files are already written, so whoever reads
  // this line can open them. endl flushes, which a reader on a pipe depends on.
  std::cout << "http://127.0.0.1:" << server->port() << "/canvas-preview" << std::endl;
  std::cout << "Snapshot ready. Authentication launcher: " << launcher << std::endl;

  std::thread waiter([&] {
    int sig = 0;
    // A signal sent before this thread runs stays pending because it is blocked, so an early stop
    // is not lost.
    sigwait(&stop, &sig);
    server->shutdown();
  });
  // Returns after the waiter has called shutdown.
  server->serve_forever();
  // The link is removed before waiting for open requests, so it is gone even if draining uses its
  // whole grace period.
  preview->remove_entry_files();
  server->drain(SHUTDOWN_GRACE);
  waiter.join();
  // Leaves without running destructors or exit handlers, so a detached thread still waiting for
  // the desktop program cannot hold up or disturb the end.
  std::_Exit(0);
}

}  // namespace kavio::webserver::living_preview
