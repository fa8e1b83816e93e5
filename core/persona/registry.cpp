/*
 * Turns a pack name into a checked PersonaPack and renders its prompts and ontology. A load
 * resolves the data folder, reads the manifest text, and either copies out a pack kept from an
 * earlier load or runs the pack's factory, the manifest and test checks and check_seed before
 * keeping the result. The kept packs are process-wide state behind one mutex, and the mutex is not
 * held while a pack is read and checked. Prompts stay outside that store: the compose methods go
 * back to the files in prompts_dir.
 */
#include "persona/registry.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "persona/packs.hpp"
#include "util/yaml.hpp"
#include "util/text.hpp"

namespace kavio::persona {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string. Callers
// rely on the difference to tell a missing manifest or surface prompt from a blank one.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names the JSON type in Python's terms for error text, so a manifest whose top level is a
// sequence is reported as "found list".
std::string type_name(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "NoneType";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "int";
    case ordered_json::value_t::number_float: return "float";
    case ordered_json::value_t::string: return "str";
    case ordered_json::value_t::array: return "list";
    default: return "dict";
  }
}

// Compares whole path components, so /a/bc is not under /a/b although the strings share a prefix;
// a path counts as under itself. The test is lexical and follows no symlinks, so callers pass
// canonical paths.
bool under(const fs::path& root, const fs::path& p) {
  auto r = root.lexically_normal(), q = p.lexically_normal();
  auto ri = r.begin(), qi = q.begin();
  // A root written with a trailing slash ends in an empty component; stopping there keeps /a/b/
  // equal to /a/b.
  for (; ri != r.end() && !ri->empty(); ++ri, ++qi)
    if (qi == q.end() || *ri != *qi) return false;
  return true;
}

// A CMakeLists.txt without "project(" does not count, which lets the climb in source_root_from
// pass through subdirectories that only add targets.
bool is_project_root(const fs::path& dir) {
  auto text = read_file(dir / "CMakeLists.txt");
  return text && text->find("project(") != std::string::npos;
}

std::optional<fs::path> source_root_from(fs::path dir) {
  std::error_code ec;
  // On failure this yields an empty path, so the loop does not run and the caller gets nullopt.
  dir = fs::weakly_canonical(dir, ec);
  for (; !dir.empty(); dir = dir.parent_path()) {
    if (is_project_root(dir)) return dir;
    // The filesystem root is its own parent; without this break the climb would never end.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// Parses text the caller has already read rather than opening the path, so the text checked is the
// same text load_persona later keeps for comparison. One bad entry rejects the whole manifest.
std::vector<ManifestEntry> read_manifest(const std::string& pack, const fs::path& manifest,
                                         const std::optional<std::string>& text) {
  const std::string where = "persona pack '" + pack + "': manifest " + manifest.string();
  if (!text) throw PackContractError(where + " not found");
  ordered_json doc;
  try {
    doc = util::yaml_load(*text);
  } catch (const util::YamlError& e) {
    throw PackContractError(where + " is not valid YAML: " + e.what());
  }
  // A blank YAML file loads as null; treating it as an empty mapping makes it fail below for
  // declaring no unforgivables instead of for its type.
  if (doc.is_null()) doc = ordered_json::object();
  if (!doc.is_object()) throw PackContractError(where + " must be a mapping, found " + type_name(doc));
  auto it = doc.find("unforgivables");
  if (it == doc.end() || !it->is_array() || it->empty())
    throw PackContractError(where + " declares no unforgivables");
  std::vector<ManifestEntry> out;
  for (const auto& e : *it) {
    // Missing, non-string and empty values all come back as nullopt, so the caller needs a single
    // test per field.
    auto text_field = [&](const char* k) -> std::optional<std::string> {
      if (!e.is_object()) return std::nullopt;
      auto f = e.find(k);
      if (f == e.end() || !f->is_string() || f->get<std::string>().empty()) return std::nullopt;
      return f->get<std::string>();
    };
    auto id = text_field("id"), test = text_field("test");
    if (!id || !test) throw PackContractError(where + " has an invalid unforgivables entry: " + e.dump());
    out.push_back({*id, *test});
  }
  return out;
}

std::string prompt(const PersonaPack& p, const std::string& stem) {
  return read_file(p.prompts_dir / (stem + ".md")).value_or("");
}

}  // namespace

// Unset optionals leave their key out instead of writing null, while a list that is set but empty
// is still written.
ordered_json Candidate::as_json() const {
  ordered_json j = ordered_json::object();
  j["type"] = type;
  j["level"] = level;
  j["message"] = message;
  j["reason_codes"] = reason_codes;
  if (features_used) j["features_used"] = *features_used;
  if (goal_refs) j["goal_refs"] = *goal_refs;
  if (domain) j["domain"] = *domain;
  if (deliver) j["deliver"] = *deliver;
  return j;
}

std::string PersonaPack::compose_stance() const { return util::trim_end(prompt(*this, "identity"), util::kLineBlanks); }

std::string PersonaPack::compose_system(const std::string& surface) const {
  const fs::path file = prompts_dir / (surface + ".md");
  // Read before the optional prompts so a missing surface file throws; one that exists but is
  // blank is merely skipped in the loop.
  auto own = read_file(file);
  if (!own) throw std::runtime_error("no such prompt file: " + file.string());
  std::string out;
  for (const std::string& part : {util::trim_end(prompt(*this, "identity"), util::kLineBlanks), util::trim_end(prompt(*this, "voice"), util::kLineBlanks), util::trim_end(*own, util::kLineBlanks)}) {
    if (part.empty()) continue;
    // The separator goes in only once something precedes it: identity "A", no voice and surface
    // "C" give "A", an empty line, then "C".
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

ordered_json PersonaPack::ontology_json() const {
  ordered_json list = ordered_json::array();
  for (const auto& r : ontology) {
    ordered_json e = {{"type", r.type}, {"label", r.label}};
    if (r.symmetric) e["symmetric"] = true;
    if (r.inverse_type) e["inverse_type"] = *r.inverse_type;
    list.push_back(e);
  }
  return {{"name", name}, {"ontology", list}};
}

Placement current_placement() {
  Placement p;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, program_dir stays empty and load_persona falls back to the source
  // tree.
  if (!ec) p.program_dir = exe.parent_path();
  p.source_pack_dir = fs::path(KAVIO_SOURCE_DIR) / "core" / "persona" / "packs";
  return p;
}

std::string configured_name(const ordered_json& cfg) {
  if (cfg.is_object()) {
    auto it = cfg.find("persona");
    if (it != cfg.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return DEFAULT_PERSONA;
}

void check_seed(const std::string& pack, const std::vector<IntakeQuestion>& seed) {
  static const std::set<std::string> kinds = {"bool", "int", "minutes", "choice", "name", "text"};
  std::set<std::string> ids, written;
  // Gathered in a separate pass so a question may depend on a belief that a later question writes.
  for (const auto& q : seed) written.insert(q.writes);
  for (const auto& q : seed) {
    const std::string where = "persona pack '" + pack + "': intake question '" + q.id + "'";
    if (q.id.empty() || !ids.insert(q.id).second) throw PackContractError(where + " is not unique");
    if (q.writes.empty()) throw PackContractError(where + " writes no belief");
    if (!kinds.count(q.kind)) throw PackContractError(where + " has an unknown kind '" + q.kind + "'");
    // Both sides equal is the error: a choice without options gives true == true, and a text
    // question with options gives false == false.
    if ((q.kind == "choice") == q.options.empty()) throw PackContractError(where + " has options only a choice may have");
    for (const auto& [belief, value] : q.depends_on)
      if (!written.count(belief))
        throw PackContractError(where + " depends on '" + belief + "', which no question writes");
  }
}

PersonaPack load_persona(const std::string& name) { return load_persona(name, current_placement()); }

namespace {

// A pack as read, with what its checks looked at: handed out again while
// the manifest holds the text read (compared whole: a file's times are too
// coarse to tell two quick edits apart) and every test it names is still there.
struct ReadPack {
  std::string name;
  fs::path folder;
  std::string manifest;
  std::vector<fs::path> tests;   // empty for a packaged pack, whose tests are not checked
  PersonaPack pack;
};

std::mutex& read_packs_mutex() {
  static std::mutex m;
  return m;
}
// Touch this list only while holding read_packs_mutex().
std::vector<ReadPack>& read_packs() {
  static std::vector<ReadPack> packs;
  return packs;
}
// A plain tally that orders no other memory, hence the relaxed operations.
std::atomic<std::uint64_t> g_pack_reads{0};

// Returns a copy made under the lock; the copy shares its extractors and generators with the kept
// pack through shared_ptr. Only the manifest text and the named tests are compared, so editing
// another file of the pack does not cause a new read.
std::optional<PersonaPack> pack_read_before(const std::string& name, const fs::path& folder,
                                            const std::optional<std::string>& manifest) {
  if (!manifest) return std::nullopt;
  std::lock_guard<std::mutex> lock(read_packs_mutex());
  for (const auto& r : read_packs()) {
    if (r.name != name || r.folder != folder || !(r.manifest == *manifest)) continue;
    std::error_code ec;
    // A vanished test counts as a miss, which sends the caller through the full load and its error
    // message. Returning at once is enough, since keep_read_pack holds one entry per name and
    // folder.
    for (const auto& t : r.tests)
      if (!fs::is_regular_file(t, ec)) return std::nullopt;
    return r.pack;
  }
  return std::nullopt;
}

// Two threads may miss together and both read the pack; the later one replaces the earlier entry
// instead of adding a second.
void keep_read_pack(ReadPack read) {
  std::lock_guard<std::mutex> lock(read_packs_mutex());
  auto& packs = read_packs();
  std::erase_if(packs, [&](const ReadPack& r) { return r.name == read.name && r.folder == read.folder; });
  packs.push_back(std::move(read));
}

}  // namespace

std::uint64_t pack_reads() { return g_pack_reads.load(std::memory_order_relaxed); }

PersonaPack load_persona(const std::string& name, const Placement& placement) {
  const PackFactory* factory = find_pack(name);
  if (!factory) throw PackContractError("unknown persona pack '" + name + "'");

  bool packaged = false;
  fs::path folder;
  std::error_code ec;
  if (!placement.program_dir.empty() && fs::is_directory(placement.program_dir / "persona" / name, ec)) {
    folder = placement.program_dir / "persona" / name;
    // A program running inside the build tree still has its tests checked. With a build directory
    // of /w/build, /w/build/bin is not packaged, while /opt/app is.
    packaged = !under(fs::weakly_canonical(KAVIO_BINARY_DIR, ec), fs::weakly_canonical(placement.program_dir, ec));
  } else {
    folder = placement.source_pack_dir / name;
  }

  const fs::path manifest = folder / "manifest.yaml";
  // Read once, so the comparison, the parsing and the kept copy all see the same text even if the
  // file changes meanwhile.
  const std::optional<std::string> manifest_text = read_file(manifest);
  if (auto before = pack_read_before(name, folder, manifest_text)) return std::move(*before);
  // Counted before the checks, so a load that then throws is included.
  g_pack_reads.fetch_add(1, std::memory_order_relaxed);

  PersonaPack pack = (*factory)(folder);
  auto entries = read_manifest(name, manifest, manifest_text);
  std::vector<fs::path> tests;
  if (!packaged) {
    auto root = source_root_from(folder);
    // The climb from the pack folder finds nothing when that folder lies outside a project, so the
    // compiled-in source path serves as the second start.
    if (!root) root = source_root_from(fs::path(KAVIO_SOURCE_DIR) / "core" / "persona");
    if (!root)
      throw PackContractError("persona pack '" + name + "': could not locate the source root for manifest " +
                              manifest.string());
    for (const auto& e : entries) {
      // Resolving ".." and symlinks before under() makes an entry that leads out of the source
      // root fail just like a missing file.
      const fs::path test = fs::weakly_canonical(*root / e.test, ec);
      if (!under(*root, test) || !fs::is_regular_file(test, ec))
        throw PackContractError("persona pack '" + name + "': manifest " + manifest.string() + " entry '" + e.id +
                                "' names a missing test: " + e.test);
      tests.push_back(test);
    }
  }
  check_seed(name, pack.intake_seed);
  pack.unforgivables = std::move(entries);
  // Reached only after the checks have passed, so a refused pack is not kept and the next call
  // reads it afresh.
  if (manifest_text) keep_read_pack(ReadPack{name, folder, *manifest_text, std::move(tests), pack});
  return pack;
}

}  // namespace kavio::persona
