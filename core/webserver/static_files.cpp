/*
 * Answers requests for the web UI's files from a table that is built once and then only read. The
 * request path serves purely as a lookup key; the file name and content type come from the entry
 * it finds. The file itself is opened and read in full on each call, so a changed file shows on
 * the next request without a restart. A path without an entry, an empty folder name and a failed
 * open or read all give the same empty result.
 */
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

// Each entry is both the request path and, without its leading slash, the file's place under the
// webui folder. A new UI file is not served until it is listed here; the start page and the
// welcome drawings are added in build_table().
const char* const FILE_PATHS[] = {
    "/canvas/preview.js",
    "/surfaces/duties.js",
    "/kit/graph-layout.js",
    "/kit/api.js",
    "/surfaces/living-derived.js",
    "/vendor/lightweight-charts/lightweight-charts.standalone.production.js",
    "/canvas/preview.css",
    "/vendor/d3-interpolate/zoom.js",
    "/vendor/panzoom/panzoom.min.js",
    "/vendor/living-fonts/barlow-condensed-medium.ttf",
    "/vendor/living-fonts/familjen-grotesk.ttf",
    "/window.js",
    "/surfaces/workspace.js",
    "/surfaces/threads.js",
    "/surfaces/insights.js",
    "/surfaces/preference-view.js",
    "/surfaces/preference-view.css",
    "/surfaces/thread-viewer.js",
    "/surfaces/thread-icons.js",
    "/surfaces/threads.css",
    "/surfaces/handover-data.js",
    "/surfaces/workspace.css",
    "/kit/pile.css",
    "/canvas/library.js",
    "/surfaces/canvas.js",
    "/canvas/canvas.css",
    "/surfaces/calendars.css",
    "/surfaces/calendar.js",
    "/surfaces/calendars.js",
    "/surfaces/plan-removals.js",
    "/surfaces/calendar-edit.js",
    "/surfaces/corpus-control.js",
    "/surfaces/dayline-data.js",
    "/surfaces/dayline-zoom.js",
    "/surfaces/dayline-work.js",
    "/surfaces/calendar.css",
    "/surfaces/state.js",
    "/surfaces/state-world.js",
    "/surfaces/state.css",
    "/surfaces/inside.js",
    "/surfaces/inside.css",
    "/surfaces/inside-network.js",
    "/kit/inside-model.js",
    "/kit/owner-labels.js",
    "/kit/owner-time.js",
    "/vendor/graph-engine/layout.js",
    "/vendor/graph-engine/engine.js",
    "/vendor/graph-engine/LICENSES.txt",
    "/surfaces/settings.js",
    "/kit/form.js",
    "/surfaces/settings/about.js",
    "/surfaces/settings/browsers.js",
    "/surfaces/settings/calendar-defaults.js",
    "/surfaces/settings/lookback.js",
    "/surfaces/settings/model-connection.js",
    "/surfaces/settings/models.js",
    "/surfaces/settings/notices.js",
    "/surfaces/settings/notifications.js",
    "/surfaces/settings/own-servers.js",
    "/surfaces/settings/permissions.js",
    "/surfaces/settings/phone.js",
    "/surfaces/settings/plan-calendar.js",
    "/surfaces/settings/private-ai.js",
    "/surfaces/settings/sign-in.js",
    "/surfaces/settings/source-sections.js",
    "/surfaces/settings/standing-duties.js",
    "/surfaces/settings/this-window.js",
    "/surfaces/settings/view.js",
    "/surfaces/settings/voice.js",
    "/surfaces/settings/work-areas.js",
    "/surfaces/settings/writer.js",
    "/surfaces/settings/writing.js",
    "/styles.css",
    "/surfaces/field-shell.js",
    "/surfaces/field.js",
    "/surfaces/field-data.js",
    "/surfaces/voice-pack-view.js",
    "/surfaces/field-voice.js",
    "/surfaces/conversation-bridge.js",
    "/surfaces/setup.js",
    "/surfaces/setup-modal.js",
    "/surfaces/setup-modal.css",
    "/surfaces/accounts.js",
    "/surfaces/accounts.css",
    "/vendor/qrcode.js",
    "/vendor/fonts/jetbrains-mono-var.woff2",
    "/vendor/fonts/syne-var.ttf",
    "/vendor/fonts/newsreader-var.woff2",
    "/vendor/fonts/newsreader-italic-var.woff2",
    "/vendor/fonts/dm-mono-400.woff2",
    "/vendor/fonts/dm-mono-500.woff2",
    "/surfaces/review.js",
    "/surfaces/interview.js",
    "/surfaces/sessions.js",
    "/surfaces/mind.js",
    "/surfaces/intray.js",
    "/kit/inbox-model.js",
    "/surfaces/tray.js",
    "/surfaces/actions.js",
    "/surfaces/connections-ui.js",
    "/surfaces/module-connections.js",
    "/surfaces/module-connections.css",
    "/surfaces/actions.css",
    "/canvas/scope.js",
    "/surfaces/mind-explorer.js",
    "/surfaces/chat-outbound.js",
    "/canvas/tools.js",
    "/surfaces/talk.js",
    "/surfaces/start.js",
    "/surfaces/start.css",
};

// Picks the type by the end of the name, so "vendor/graph-engine/LICENSES.txt" becomes plain text.
// The comparison is case-sensitive: a name ending in ".JS" would fall through to
// application/octet-stream.
std::string content_type_for(const std::string& file) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},              {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : TYPES) {
    const std::string e = ext;
    // The size check must come first: for a name shorter than the extension the unsigned
    // subtraction would wrap round and compare() would throw out_of_range.
    if (file.size() >= e.size() && file.compare(file.size() - e.size(), e.size(), e) == 0) return type;
  }
  return "application/octet-stream";
}

std::map<std::string, StaticEntry> build_table() {
  std::map<std::string, StaticEntry> table;
  table["/"] = {"living-canvas.html", content_type_for("living-canvas.html")};
  table["/canvas"] = {"living-canvas.html", content_type_for("living-canvas.html")};
  for (const char* p : FILE_PATHS) {
    // Dropping the slash keeps the name relative. Joining a folder with an absolute path in
    // std::filesystem yields the absolute path alone, so "/kit/api.js" would lose the webui
    // folder.
    const std::string file = std::string(p).substr(1);
    table[p] = {file, content_type_for(file)};
  }
  // Three scenes of 24 frames give 72 entries. The frame number is padded to two digits, so scene
  // 1, frame 7 is "/welcome/sharpie-1-07.svg"; a request for "sharpie-1-7.svg" finds nothing.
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
  // Built on the first call; the language makes this initialisation happen once even when several
  // threads arrive together. The table is const afterwards, so concurrent lookups need no lock and
  // the returned reference stays valid.
  static const std::map<std::string, StaticEntry> table = build_table();
  return table;
}

std::optional<std::pair<std::string, std::string>> read_static(const std::string& webui_dir, const std::string& path) {
  const auto& table = STATIC();
  auto it = table.find(path);
  // With an empty folder name the join below would give a path relative to the process's working
  // directory, so that case is refused here.
  if (it == table.end() || webui_dir.empty()) return std::nullopt;
  // Fixed names only: nothing of the request reaches the file system. Opened
  // as the frame sends files: no blocking open, no link, regular files only;
  // anything else counts as no entry.
  const std::string file = (std::filesystem::path(webui_dir) / it->second.file).string();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. O_NOFOLLOW makes it fail
  // when the last path component is a symbolic link; links in the folders above are still
  // followed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // Filled only once the end of the file is reached. A read error part way therefore gives no
  // result instead of a cut-off file, while an empty file still counts as read, with zero bytes.
  std::optional<std::string> bytes;
  struct stat st{};
  // The check is made on the open descriptor, not on the path, so it covers the very file that is
  // read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      // A signal that interrupts the read is no failure; the same read is tried again.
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
