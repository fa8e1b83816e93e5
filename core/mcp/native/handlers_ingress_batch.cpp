#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "connectors/ingress/ingress_buffer.hpp"
#include "mcp/native/context.hpp"
#include "mcp/native/guards.hpp"
#include "mcp/native/handlers.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp::native_server::handlers {

namespace fs = std::filesystem;

namespace {

constexpr const char* INGRESS_UNAVAILABLE = "Ingress attempt unavailable";
constexpr const char* INTEGRITY = "Ingress attempt integrity failure";

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool starts_ends(const std::string& s, const std::string& head, const std::string& tail) {
  return s.size() >= head.size() + tail.size() && s.compare(0, head.size(), head) == 0 &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Json ingress_batch(const Json& args) {
  static const std::regex batch_id_form("^[A-Za-z0-9_-]{1,100}$");
  const Json* kind_v = args.contains("kind") ? &args["kind"] : nullptr;
  const Json* id_v = args.contains("batch_id") ? &args["batch_id"] : nullptr;
  if (!kind_v || !kind_v->is_string() || !id_v || !id_v->is_string()) throw ToolRefusal("Invalid ingress identity");
  const std::string kind = kind_v->get<std::string>();
  const std::string batch_id = id_v->get<std::string>();
  if ((kind != "companion-senses" && kind != "companion-conversations" && kind != "observations") ||
      !std::regex_match(batch_id, batch_id_form))
    throw ToolRefusal("Invalid ingress identity");

  const fs::path root = spool_root();
  const fs::path folder = root / "native-ingress" / kind;
  std::error_code ec;
  if (is_link(root) || is_link(root / "native-ingress") || is_link(folder) || !fs::is_directory(folder, ec))
    throw ToolRefusal(INGRESS_UNAVAILABLE);
  const fs::path approved = fs::canonical(folder, ec);
  if (ec) throw ToolRefusal(INGRESS_UNAVAILABLE);

  std::vector<fs::path> published, staged;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (starts_ends(name, batch_id + "-", ".json") && !starts_ends(name, "", ".pending.json"))
      published.push_back(entry.path());
    else if (starts_ends(name, "." + batch_id + "-", ".pending.json"))
      staged.push_back(entry.path());
  }
  fs::path chosen;
  if (published.size() == 1)
    chosen = published[0];
  else if (published.empty() && staged.size() == 1)
    chosen = staged[0];
  else
    throw ToolRefusal(INGRESS_UNAVAILABLE);
  if (is_link(chosen) || fs::canonical(chosen.parent_path(), ec) != approved || ec) throw ToolRefusal(INGRESS_UNAVAILABLE);

  std::string data;
  try {
    data = guards::read_file(chosen, {approved}, guards::MAX_FILE_BYTES);
  } catch (const ToolRefusal&) {
    throw ToolRefusal(INGRESS_UNAVAILABLE);
  }
  auto envelope = util::try_parse_strict_json(data);
  if (!envelope || !envelope->is_object() || !envelope->contains("payload")) throw ToolRefusal(INGRESS_UNAVAILABLE);
  Json payload = (*envelope)["payload"];
  std::string digest;
  try {
    digest = connectors::ingress_buffer::digest(payload);
  } catch (const std::exception&) {
    throw ToolRefusal(INGRESS_UNAVAILABLE);
  }
  auto text_of = [&](const char* key) -> std::string {
    auto it = envelope->find(key);
    return it != envelope->end() && it->is_string() ? it->get<std::string>() : std::string("\x01");
  };
  const std::string name = chosen.filename().string();
  if (text_of("kind") != kind || text_of("batch_id") != batch_id || text_of("sha256") != digest ||
      (name != batch_id + "-" + digest + ".json" && name != "." + batch_id + "-" + digest + ".pending.json"))
    throw ToolRefusal(INTEGRITY);
  return Json{{"kind", kind}, {"batch_id", batch_id}, {"sha256", digest}, {"payload", std::move(payload)}};
}

}  // namespace kavio::mcp::native_server::handlers
