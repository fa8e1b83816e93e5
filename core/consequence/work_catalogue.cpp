/*
 * Parses and validates a JSON catalogue of work kinds, then serves it from one immutable copy
 * shared by the process. The accessors and the repertoire text go through the same lazy loader,
 * which locates the file, reads it and publishes the result under a mutex. That copy is const and
 * is not replaced once set, so the lock covers only fetching the pointer, not reading the entries.
 */
#include "consequence/work_catalogue.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::consequence {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const char* const WC_PREAMBLE =
    "Local work repertoire. It lists possibilities and is never evidence that any of them is needed. Relevant "
    "preparation counts as well as the immediate exchange: an agreement can settle the coordination while useful "
    "preparation remains, and a future date alone neither requires work nor makes preparation premature. Choose only "
    "a concrete, supported benefit that can be produced from the available evidence and capabilities, honouring "
    "completed work, uncertainty and the owner's preferences; choose nothing when no useful unresolved work is "
    "supported.";

// A missing or non-text value is refused when required, else read as "".
std::string wc_text(const ordered_json& j, const char* key, bool required) {
  if (!required) return util::text_of(j, key);
  return util::required_text(j, key, [&] { throw util::ValueError("work catalogue entry lacks " + std::string(key)); });
}

std::mutex wc_mutex;
std::shared_ptr<const Catalogue> wc_cached;

// The parse runs while the lock is held, so simultaneous first callers wait for one read instead
// of each doing their own.
std::shared_ptr<const Catalogue> wc_load() {
  std::lock_guard<std::mutex> lock(wc_mutex);
  if (!wc_cached) wc_cached = std::make_shared<const Catalogue>(read_catalogue(catalogue_path()));
  return wc_cached;
}

}  // namespace

Catalogue read_catalogue(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw util::ValueError("work catalogue is missing");
  std::ostringstream buf;
  buf << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, so it ends in the same
  // ValueError as a wrong shape.
  const ordered_json doc = ordered_json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array())
    throw util::ValueError("work catalogue is unreadable");
  Catalogue out;
  out.common_instructions = wc_text(doc, "common_instructions", false);
  for (const auto& e : doc["entries"]) {
    if (!e.is_object()) throw util::ValueError("work catalogue entry is not an object");
    CatalogueEntry c;
    c.id = wc_text(e, "id", true);
    // area() cuts the id at its first dot; without one, the whole id would pass as the area.
    // "travel.booking" gives "travel".
    if (c.id.find('.') == std::string::npos) throw util::ValueError("work catalogue entry id lacks its area");
    c.family = wc_text(e, "family", false);
    c.work = wc_text(e, "work", true);
    c.prepared_output = wc_text(e, "prepared_output", true);
    // Optional and lenient, unlike the required texts: a missing list stays empty and non-string
    // items are skipped.
    if (e.contains("associated_operations") && e["associated_operations"].is_array())
      for (const auto& op : e["associated_operations"])
        if (op.is_string()) c.associated_operations.push_back(op.get<std::string>());
    if (e.contains("questions") && e["questions"].is_object()) c.questions = e["questions"];
    out.entries.push_back(std::move(c));
  }
  return out;
}

fs::path catalogue_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // The program's folder, then the core's build folder above a test program.
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (fs::is_regular_file(dir / CATALOGUE_FILE, ec)) return dir / CATALOGUE_FILE;
      if (dir == dir.parent_path() || dir.filename() == "core" || dir.filename() == "bin") break;
    }
  }
  // Returned without an existence check; read_catalogue reports the file if it is absent.
  return fs::path(KAVIO_SOURCE_DIR) / "core" / "consequence" / CATALOGUE_FILE;
}

const std::vector<CatalogueEntry>& work_catalogue() {
  // The thread's own share of the catalogue keeps the returned reference valid after this call,
  // for as long as the thread runs.
  static thread_local std::shared_ptr<const Catalogue> held;
  held = wc_load();
  return held->entries;
}

const std::string& common_instructions() {
  static thread_local std::shared_ptr<const Catalogue> held;
  held = wc_load();
  return held->common_instructions;
}

std::string local_work_repertoire() {
  const auto catalogue = wc_load();
  std::string out = WC_PREAMBLE;
  for (const auto& e : catalogue->entries) out += "\n- " + e.work + ": " + e.prepared_output;
  return out;
}

}  // namespace kavio::consequence
