#include "webserver/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>

namespace kavio::webserver {

namespace {

const char* const FILE_PATHS[] = {
    "/living-preview.js",
    "/living-duties.js",
    "/living-layout.js",
    "/living-state.js",
    "/living-derived.js",
    "/vendor/lightweight-charts/lightweight-charts.standalone.production.js",
    "/living-preview.css",
    "/vendor/d3-interpolate/zoom.js",
    "/vendor/panzoom/panzoom.min.js",
    "/vendor/living-fonts/barlow-condensed-medium.ttf",
    "/vendor/living-fonts/familjen-grotesk.ttf",
    "/canvas.js",
    "/handover.js",
    "/threads-view.js",
    "/user-insights.js",
    "/preference-view.js",
    "/preference-view.css",
    "/thread-viewer.js",
    "/thread-icons.js",
    "/threads.css",
    "/handover-data.js",
    "/handover.css",
    "/pile.css",
    "/canvas-library.js",
    "/canvas-model.js",
    "/canvas.css",
    "/connected-calendar.css",
    "/dayline.js",
    "/connected-calendar.js",
    "/plan-removals.js",
    "/calendar-edit.js",
    "/corpus-control.js",
    "/dayline-data.js",
    "/dayline-zoom.js",
    "/dayline-work.js",
    "/dayline.css",
    "/state.js",
    "/state-world.js",
    "/state.css",
    "/inside.js",
    "/inside.css",
    "/inside-network.js",
    "/inside-model.js",
    "/owner-labels.js",
    "/owner-time.js",
    "/vendor/graph-engine/layout.js",
    "/vendor/graph-engine/engine.js",
    "/vendor/graph-engine/LICENSES.txt",
    "/settings.js",
    "/styles.css",
    "/field-shell.js",
    "/field.js",
    "/field-data.js",
    "/voice-pack-view.js",
    "/field-voice.js",
    "/conversation-bridge.js",
    "/setup.js",
    "/setup-modal.js",
    "/setup-modal.css",
    "/accounts.js",
    "/accounts.css",
    "/vendor/qrcode.js",
    "/vendor/fonts/jetbrains-mono-var.woff2",
    "/vendor/fonts/syne-var.ttf",
    "/vendor/fonts/newsreader-var.woff2",
    "/vendor/fonts/newsreader-italic-var.woff2",
    "/vendor/fonts/dm-mono-400.woff2",
    "/vendor/fonts/dm-mono-500.woff2",
    "/review.js",
    "/interview.js",
    "/sessions.js",
    "/mind.js",
    "/intray.js",
    "/inbox-model.js",
    "/tray.js",
    "/stage.js",
    "/connections-ui.js",
    "/module-connections.js",
    "/module-connections.css",
    "/stage.css",
    "/living-scope.js",
    "/living-tool-sessions.js",
    "/living-template-review.js",
    "/living-template-sessions.js",
    "/living-tool-mind.js",
    "/living-template-inside.js",
    "/living-tool-intray.js",
    "/living-template-state.js",
    "/chat-outbound.js",
    "/living-tool-settings.js",
    "/living-tools.js",
    "/living-tool-state.js",
    "/living-tool-review.js",
    "/living-template-mind.js",
    "/living-tool-setup.js",
    "/living-tool-inside.js",
    "/living-template-intray.js",
    "/living-template-settings.js",
    "/living-tool-interview.js",
    "/living-template-interview.js",
    "/living-chat.js",
    "/living-welcome.js",
    "/living-welcome.css",
};

std::string content_type_for(const std::string& file) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},              {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : TYPES) {
    const std::string e = ext;
    if (file.size() >= e.size() && file.compare(file.size() - e.size(), e.size(), e) == 0) return type;
  }
  return "application/octet-stream";
}

std::map<std::string, StaticEntry> build_table() {
  std::map<std::string, StaticEntry> table;
  table["/"] = {"living-canvas.html", content_type_for("living-canvas.html")};
  table["/canvas"] = {"living-canvas.html", content_type_for("living-canvas.html")};
  for (const char* p : FILE_PATHS) {
    const std::string file = std::string(p).substr(1);
    table[p] = {file, content_type_for(file)};
  }
  for (int scene = 0; scene <= 2; ++scene) {
    for (int frame = 0; frame <= 23; ++frame) {
      char name[64];
      std::snprintf(name, sizeof name, "welcome/sharpie-%d-%02d.svg", scene, frame);
      table[std::string("/") + name] = {name, "image/svg+xml"};
    }
  }
  return table;
}

}  // namespace

const std::map<std::string, StaticEntry>& STATIC() {
  static const std::map<std::string, StaticEntry> table = build_table();
  return table;
}

std::optional<std::pair<std::string, std::string>> read_static(const std::string& webui_dir, const std::string& path) {
  const auto& table = STATIC();
  auto it = table.find(path);
  if (it == table.end() || webui_dir.empty()) return std::nullopt;
  // Fixed names only: nothing of the request reaches the file system. Opened
  // as the frame sends files: no blocking open, no link, regular files only;
  // anything else counts as no entry.
  const std::string file = (std::filesystem::path(webui_dir) / it->second.file).string();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        bytes = std::move(data);
        break;
      }
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!bytes) return std::nullopt;
  return std::make_pair(std::move(*bytes), it->second.content_type);
}

}  // namespace kavio::webserver
