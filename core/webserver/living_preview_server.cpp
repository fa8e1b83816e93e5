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
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/config.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "views/living_preview.hpp"
#include "webserver/http_frame.hpp"
#include "webserver/view_routes.hpp"
#include "webserver/window_server.hpp"

extern char** environ;

namespace kavio::webserver::living_preview {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::size_t MAX_AUTH_FILE = 65536;

const std::map<std::string, std::string>& PAGE_FILES() {
  static const std::map<std::string, std::string> files = {
      {"/", "living-preview.html"},
      {"/canvas-preview", "living-preview.html"},
      {"/living-preview.css", "living-preview.css"},
      {"/living-layout.js", "living-layout.js"},
      {"/living-preview.js", "living-preview.js"},
      {"/living-duties.js", "living-duties.js"},
      {"/inside-network.js", "inside-network.js"},
      {"/inside-model.js", "inside-model.js"},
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
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".ttf") return "font/ttf";
  return "application/octet-stream";
}

std::string base64url(const std::string& bytes) {
  std::string b = util::base64_encode(bytes);
  for (auto& c : b) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

std::optional<std::string> first_query(const Exchange& ex, const std::string& name) {
  for (const auto& [k, v] : parse_query(ex.request().query))
    if (k == name) return v;
  return std::nullopt;
}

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
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const fs::path desktop = exe.parent_path() / "kavio-desktop";
  if (::access(desktop.c_str(), X_OK) != 0) return false;
  const std::string prog = desktop.string();
  char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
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
  if (digits == 0 || digits > 5) throw refuse();
  const int port = std::stoi(url.substr(i, digits));
  if (port < 1 || port > 65535) throw refuse();
  i += digits;
  const std::string rest = url.substr(i);
  const std::string path = "/auth?token=";
  if (rest.rfind(path, 0) != 0) throw refuse();
  const std::string token = rest.substr(path.size());
  if (token.empty()) throw refuse();
  for (unsigned char c : token)
    if (c >= 0x80 || c < 0x20 || c == ';' || c == '&' || c == '#' || c == 0x7f) throw refuse();
  return AuthEntry{port, token};
}

AuthEntry read_auth_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::invalid_argument(ENTRY_REFUSED);
  struct stat st{};
  // Checked on the open file, so the file read is the file judged.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(MAX_AUTH_FILE)) {
    ::close(fd);
    throw std::invalid_argument(ENTRY_REFUSED);
  }
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= MAX_AUTH_FILE) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const ordered_json j = ordered_json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string()) throw std::invalid_argument(ENTRY_REFUSED);
  return parse_auth_url(j["url"].get<std::string>());
}

std::string make_token() { return base64url(util::random_bytes(32)); }

PreviewServer::PreviewServer(Options options, std::string token, int bound_port)
    : options_(std::move(options)), token_(std::move(token)), port_(bound_port) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) source_root_ = exe.parent_path().parent_path().parent_path().string();
  if (options_.live_auth_file) live_entry_ = read_auth_file(*options_.live_auth_file);
  refresh();
}

void PreviewServer::refresh() {
  std::lock_guard capture(capture_mu_);
  util::SystemClock clock;
  auto scene = views::living_preview::capture(options_.profile, clock, source_root_, options_.profile + "/quendo.db",
                                              nullptr, view_routes::canvas_label());
  std::lock_guard lock(snapshot_mu_);
  snapshot_ = std::move(scene);
}

ordered_json PreviewServer::current() const {
  std::lock_guard lock(snapshot_mu_);
  ordered_json s = snapshot_;
  s["live"] = options_.live;
  return s;
}

std::string PreviewServer::write_entry_files() const {
  const fs::path dir = options_.private_dir;
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string url = base + "/auth?token=" + token_;
  ordered_json entry = ordered_json::object();
  entry["url"] = url;
  entry["preview"] = base + "/canvas-preview";
  util::write_file_atomic(dir / "entry.json", entry.dump(2) + "\n", 0600);
  const std::string a = html_attr(url);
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
  std::error_code ec;
  fs::remove(fs::path(options_.private_dir) / "entry.json", ec);
  fs::remove(fs::path(options_.private_dir) / "open.html", ec);
}

void PreviewServer::handle(Exchange& ex) {
  const Request& req = ex.request();
  if (!loopback_host(req)) {
    ex.deny(403, "forbidden host");
    return;
  }
  if (const auto origin = req.header("Origin"); origin && !loopback_origin(*origin, port_)) {
    ex.deny(403, "forbidden origin");
    return;
  }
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

void PreviewServer::get(Exchange& ex) {
  const std::string& path = ex.request().path;
  if (path == "/auth") {
    const std::string given = first_query(ex, "token").value_or("");
    if (!util::constant_time_equal(given, token_)) {
      ex.deny(401, "bad token");
      return;
    }
    ex.send(303, "", "text/plain; charset=utf-8",
            {{"Location", "/canvas-preview"},
             {"Set-Cookie", "kavio_session=" + token_ + "; HttpOnly; SameSite=Lax; Path=/"},
             {"Referrer-Policy", "no-referrer"}});
    return;
  }
  if (path == "/api/preview") return ex.json(current());
  if (path == "/api/preview/conversation") {
    if (!options_.live) return ex.deny(503, "Live conversation is not connected");
    return ex.deny(503, "Kavio is unavailable. Check the running app before retrying.");
  }
  if (path == "/api/preview/permissions") {
    if (!live_entry_) return ex.deny(503, "Connect Kavio to edit permissions");
    return ex.deny(503, "Kavio connection unavailable; reopen the connection");
  }
  const auto page = PAGE_FILES().find(path);
  if (page != PAGE_FILES().end()) {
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
    ex.mark_close();
    ex.deny(403, "forbidden origin");
    return;
  }
  const auto body = ex.read_body(MAX_JSON_BODY);
  if (!body) return;
  const std::string& path = ex.request().path;
  const ordered_json payload = ordered_json::parse(*body, nullptr, false);
  if (path == "/api/preview/conversation" || path == "/api/preview/conversation/cancel") {
    if (payload.is_discarded()) return ex.deny(400, "Expected a conversation request");
    if (!options_.live) return ex.deny(503, "Live conversation is not connected");
    return ex.deny(503, "Kavio is unavailable. Check the running app before retrying.");
  }
  if (path == "/api/preview/permissions") {
    if (payload.is_discarded()) return ex.deny(400, "Expected a permission change");
    if (!live_entry_) return ex.deny(503, "Connect Kavio to edit permissions");
    if (!payload.is_object()) return ex.deny(400, "Expected one permission change");
    const bool calendar = payload.size() == 1 && payload.contains("calendar_without_asking") &&
                          payload["calendar_without_asking"].is_boolean();
    const bool policy = payload.size() == 4 && payload.contains("mode") && payload.contains("module") &&
                        payload.contains("action_type") && payload.value("operation", ordered_json()) == "policy";
    if (!calendar && !policy) return ex.deny(400, "Unsupported permission change");
    return ex.deny(503, "Kavio connection unavailable; reopen the connection");
  }
  if (path == "/api/preview/refresh") {
    refresh();
    return ex.json(current());
  }
  if (path == "/api/preview/open-kavio") {
    if (!open_desktop()) return ex.deny(503, "Kavio cannot be opened from the preview on this machine");
    return ex.json(ordered_json{{"ok", true}});
  }
  ex.deny(405, "Preview is read-only");
}

namespace {

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "usage: kavio-living-preview --profile DIR --private-dir DIR [--assets DIR] [--port N] "
               "[--live-auth-file FILE] [--live] [--installed-policy-receipt FILE]\n"
               "kavio-living-preview: error: "
            << message << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool have_profile = false, have_private = false, have_assets = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
  if (!have_assets) o.assets = webui_folder();

  std::error_code ec;
  fs::create_directories(o.private_dir, ec);
  if (ec || ::chmod(o.private_dir.c_str(), 0700) != 0) {
    std::cerr << "kavio-living-preview: could not prepare the private folder\n";
    return 1;
  }
  // Signals are taken by one waiting thread, so stopping can clean up.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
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
    server = std::make_unique<HttpServer>(so, [&preview](Exchange& ex) { preview->handle(ex); });
    preview = std::make_unique<PreviewServer>(o, make_token(), server->port());
  } catch (const std::invalid_argument& e) {
    std::cerr << "kavio-living-preview: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kavio-living-preview: could not start: " << exception_type_name(e) << "\n";
    return 1;
  }
  const std::string launcher = preview->write_entry_files();
  std::cout << "http://127.0.0.1:" << server->port() << "/canvas-preview" << std::endl;
  std::cout << "Snapshot ready. Authentication launcher: " << launcher << std::endl;

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    server->shutdown();
  });
  server->serve_forever();
  preview->remove_entry_files();
  server->drain(SHUTDOWN_GRACE);
  waiter.join();
  std::_Exit(0);
}

}  // namespace kavio::webserver::living_preview
