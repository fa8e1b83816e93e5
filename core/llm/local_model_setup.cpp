/*
 * Brings a local model from a catalogue entry to a tested, usable state and reports progress on
 * the way. acquire drives the work: it verifies the files on disk, copies them from another store
 * or downloads them if some are missing, publishes the model under its alias, then asks it for a
 * test reply. The two sides meet through files: acquire writes status.json, which public_status
 * reads back, and retry_download leaves a marker file that acquire polls for after an error.
 * Catalogue data is parsed through entries, which refuses malformed manifests, and a shared stop
 * flag ends the long steps early.
 */
#include "llm/local_model_setup.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "config/bundled_local.hpp"
#include "llm/caretaker.hpp"
#include "llm/local_engine.hpp"
#include "config/profile_paths.hpp"
#include "util/files.hpp"
#include "words/platform_words.hpp"
#include "util/json_values.hpp"

namespace fs = std::filesystem;

namespace kavio::llm::local_model_setup {

using nlohmann::ordered_json;

namespace {

const char* const RUNTIME_DETAIL = "The local caretaker uses your local model runtime.";
const char* const AVAILABLE_DETAIL = "The local caretaker model is available on this Mac.";
const char* const UNAVAILABLE_DETAIL =
    "The small local model is unavailable. Select an installed model, or restart the packaged app to download it.";

const char* const MEMORY_REFUSAL = "This preview needs a Mac with at least 8 GB of memory.";
const char* const SELECT_REFUSAL = "Select a model from the private AI catalogue.";
const char* const CATALOGUE_REFUSAL = "The model catalogue has changed. A Kavio update is needed before using it.";
const char* const DAMAGED_REFUSAL = "A downloaded file was damaged. Press Retry to download it again.";
const char* const STORAGE_REFUSAL = "Not enough free storage. Free up space, then press Retry.";
const char* const STARTUP_REFUSAL = "Private AI did not pass its startup check. Press Retry.";
// acquire uses this text for failures that are not a Refusal; a Refusal's own sentence goes into
// the status detail unchanged, so those strings are wording for the reader.
const char* const INTERRUPTED_DETAIL =
    "Setup was interrupted. Check your connection and free storage, then press Retry. Downloaded parts are kept.";

// Creates missing parents first by recursion, each with mode 0700. A directory that already exists
// is left with the mode it has.
void make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  make_private_dirs(dir.parent_path());
  // EEXIST is accepted because something else may create the directory between the check and this
  // call. The chmod afterwards sets the full 0700 even when the umask took bits away.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir");
  ::chmod(dir.c_str(), 0700);
}

// write may take fewer bytes than offered, so the loop carries on from the first unwritten byte,
// and a signal (EINTR) just repeats the call.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    done += static_cast<std::size_t>(n);
  }
}

// Without bundled resources the result is empty even if an old status.json exists, which makes
// public_status report managed as false.
ordered_json stored_status() {
  const auto dir = private_ai_dir();
  if (!dir || !config::bundled_local::resources()) return ordered_json::object();
  return read_json(*dir / "status.json");
}

// Accepts lowercase only, because digests are later compared as plain strings with the lowercase
// hex that hash_file builds.
bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The smaller of a file's apparent size and its allocated blocks: a sparse
// partial download counts only what it holds.
std::uint64_t on_disk(const fs::path& p) {
  struct stat st {};
  // A missing or non-regular file counts as zero bytes, so required_space then asks for the
  // entry's full size.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const std::uint64_t apparent = static_cast<std::uint64_t>(st.st_size);
  // st_blocks counts 512-byte units whatever the block size of the filesystem.
  const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  return std::min(apparent, allocated);
}

struct EvpFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// {size, "sha256:<hex>"} of a file, hashed in HASH_CHUNK reads with a stop
// test between them. None when the file cannot be opened.
struct Hashed {
  std::uint64_t size = 0;
  std::string digest;
};
std::optional<Hashed> hash_file(const fs::path& p, const std::atomic<bool>& stop) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every way out, including the throws below.
  struct Closer { int fd; ~Closer() { ::close(fd); } } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, EvpFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
  std::unique_ptr<unsigned char[]> buf(new unsigned char[HASH_CHUNK]);
  Hashed out;
  for (;;) {
    // Stopping throws instead of returning nullopt, since callers read nullopt as a missing file.
    if (stop.load()) throw Interrupted();
    std::size_t filled = 0;
    // read can return short before the end of the file, so the buffer is filled completely; after
    // this loop a partly filled buffer can only mean end of file.
    while (filled < HASH_CHUNK) {
      const ssize_t n = ::read(fd, buf.get() + filled, HASH_CHUNK - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read");
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    // Reached with nothing read when the file is empty or its size is an exact multiple of
    // HASH_CHUNK.
    if (filled == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), filled);
    out.size += filled;
    if (filled < HASH_CHUNK) break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  out.digest = "sha256:";
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first, then the low four: byte 0xaf becomes "af".
    out.digest.push_back(hex[md[i] >> 4]);
    out.digest.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Returns bare hex without the "sha256:" prefix that hash_file adds, the form in which
// manifest_sha256 is compared.
std::string sha256_of_bytes(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Takes non-negative integers only. Negative numbers, fractions, strings and the null that stands
// for an absent field all refuse the catalogue.
std::uint64_t size_of(const ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  throw Refusal(CATALOGUE_REFUSAL);
}

Entry entry_of(const ordered_json& blob) {
  if (!blob.is_object()) throw Refusal(CATALOGUE_REFUSAL);
  Entry e;
  e.digest = util::text_of(blob, "digest");
  // The digest becomes a file name in blob_path, so anything but the prefix plus 64 hex digits is
  // refused; this also keeps path separators out. The 7 is the length of "sha256:".
  if (e.digest.rfind("sha256:", 0) != 0 || !is_hex64(e.digest.substr(7))) throw Refusal(CATALOGUE_REFUSAL);
  e.size = size_of(blob.value("size", ordered_json()));
  return e;
}

// Writes a hidden temporary file beside the target, syncs it and renames it over the target. Being
// in the same directory keeps the rename on one filesystem, so a reader finds either the old
// content or the complete new one.
void write_bytes_atomic(const fs::path& path, const std::string& bytes) {
  make_private_dirs(path.parent_path());
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  // O_TRUNC clears what an earlier crash left behind, and O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link. The fchmod below is needed because a leftover file keeps
  // its old mode.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  try {
    ::fchmod(fd, 0600);
    write_all(fd, bytes);
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename");
  }
}

}  // namespace

// dump throws on strings that are not valid UTF-8; it runs before the write begins, so the
// existing file then stays as it was.
void write_json(const fs::path& path, const ordered_json& object) { write_bytes_atomic(path, object.dump()); }

// Missing, unreadable, malformed and non-object files all give an empty object, so callers cannot
// tell these cases apart and need no error handling of their own.
ordered_json read_json(const fs::path& path) {
  try {
    const auto bytes = util::read_file(path);
    if (!bytes) return ordered_json::object();
    ordered_json parsed = ordered_json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return ordered_json::object();
    return parsed;
  } catch (...) {
    return ordered_json::object();
  }
}

std::optional<fs::path> private_ai_dir() {
  try {
    const auto root = paths::root();
    if (!root) return std::nullopt;
    return fs::path(*root) / "private-ai";
  } catch (...) {
    return std::nullopt;
  }
}

ordered_json public_status() {
  // An empty result means no usable status was stored. StatusWriter puts managed as true in each
  // status it writes, so the fallback marks a setup not run from here.
  ordered_json status = stored_status();
  if (status.empty()) status = ordered_json{{"managed", false}};
  return status;
}

ordered_json public_status(const ordered_json& cfg) {
  ordered_json status = public_status();
  const bool enabled = caretaker::is_enabled(cfg);
  status["caretaker"] = enabled;

  std::string selected = caretaker::model_name(cfg);
  // When the configured model is the one named by KAVIO_BUNDLED_MODEL_NAME, the name in
  // KAVIO_BUNDLED_MODEL_SOURCE is reported instead, if that is set.
  if (const auto served = util::env_nonempty("KAVIO_BUNDLED_MODEL_NAME"); served && *served == selected)
    selected = util::env_nonempty("KAVIO_BUNDLED_MODEL_SOURCE").value_or(selected);
  status["selected"] = selected;

  ordered_json choices = ordered_json::array();
  const auto& catalogue = caretaker::catalogue();
  if (auto it = catalogue.find("choices"); it != catalogue.end() && it->is_array())
    for (const auto& choice : *it)
      if (choice.is_object())
        choices.push_back({{"name", choice.value("model", "")}, {"download_bytes", choice.value("download_bytes", ordered_json(0))}});
  status["choices"] = std::move(choices);

  if (!status.contains("detail")) status["detail"] = RUNTIME_DETAIL;

  const auto managed = status.find("managed");
  // The value comes from a file on disk, so its type is tested before get, which would throw on
  // anything but a boolean.
  const bool is_managed = managed != status.end() && managed->is_boolean() && managed->get<bool>();
  // A managed setup keeps the state acquire wrote. Otherwise the model is probed now, and only
  // whether inspect_model throws matters, not its result.
  if (enabled && !is_managed) {
    try {
      caretaker::inspect_model(cfg);
      status["state"] = "ready";
      status["detail"] = platform::words::localize(AVAILABLE_DETAIL);
    } catch (...) {
      status["state"] = "unavailable";
      status["detail"] = platform::words::localize(UNAVAILABLE_DETAIL);
    }
  }
  return status;
}

// Works only while the stored state is "error", as that is when acquire watches for the marker.
// The marker's existence is the whole signal: it has no content, and asking twice has the same
// effect as once.
ordered_json retry_download() {
  const auto dir = private_ai_dir();
  if (!dir) return {{"ok", false}};
  if (util::text_of(read_json(*dir / "status.json"), "state") != "error") return {{"ok", false}};
  try {
    make_private_dirs(*dir);
    const fs::path marker = *dir / "retry";
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {{"ok", false}};
    ::fchmod(fd, 0600);
    ::close(fd);
  } catch (...) {
    return {{"ok", false}};
  }
  return {{"ok", true}};
}

// A failed query gives an empty architecture or zero memory, and choose refuses both.
ordered_json hardware() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "";
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  const std::uint64_t memory = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
  return {{"architecture", machine}, {"memory_bytes", memory}};
}

// Lists the config entry first and then the layers. One malformed entry throws, so a caller gets
// the complete list or none.
std::vector<Entry> entries(const ordered_json& choice) {
  if (!choice.is_object()) throw Refusal(CATALOGUE_REFUSAL);
  const auto m = choice.find("manifest");
  if (m == choice.end() || !m->is_object()) throw Refusal(CATALOGUE_REFUSAL);
  std::vector<Entry> out;
  out.push_back(entry_of(m->value("config", ordered_json())));
  const auto layers = m->find("layers");
  if (layers == m->end() || !layers->is_array()) throw Refusal(CATALOGUE_REFUSAL);
  for (const auto& l : *layers) out.push_back(entry_of(l));
  return out;
}

// Turns "sha256:ab12" into the file name "sha256-ab12".
fs::path blob_path(const fs::path& models, const std::string& digest) {
  std::string name = digest;
  if (const auto c = name.find(':'); c != std::string::npos) name[c] = '-';
  return models / "blobs" / name;
}

// Splits at the first colon: "name:tag" ends in name/tag, while a plain "name" ends in
// name/latest. Throws a Refusal for names that do not map to one folder and one file.
fs::path manifest_path(const fs::path& models, const std::string& name) {
  const auto colon = name.find(':');
  const std::string family = name.substr(0, colon);
  const std::string tag = colon == std::string::npos ? "latest" : name.substr(colon + 1);
  // Names come from the shipped catalogue; a separator in them would leave the store.
  if (family.empty() || tag.empty() || family.find('/') != std::string::npos || tag.find('/') != std::string::npos ||
      family == ".." || tag == "..")
    throw Refusal(CATALOGUE_REFUSAL);
  return models / "manifests" / REGISTRY_FOLDER / "library" / family / tag;
}

std::uint64_t free_bytes(const fs::path& path) {
  struct statvfs v {};
  // A failed query counts as no free space, which leads acquire to refuse the download. f_bavail
  // leaves out blocks reserved for the superuser.
  if (::statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

std::uint64_t required_space(const ordered_json& choice, const fs::path& models) {
  std::uint64_t missing = 0;
  for (const auto& e : entries(choice)) {
    const fs::path blob = blob_path(models, e.digest);
    // Either the finished blob or its partial counts, whichever holds more. With 1.5 GB of a 4 GB
    // entry on disk, 2.5 GB is added; an entry already complete adds nothing. GIB is then added
    // once as headroom.
    const std::uint64_t have = std::max(on_disk(blob), on_disk(blob.string() + "-partial"));
    if (have < e.size) missing += e.size - have;
  }
  return missing + GIB;
}

// Refuses unsuitable hardware first, then follows one of two catalogue shapes: with a recommended
// name it picks by name, without one it picks between exactly two choices by capacity.
ordered_json choose(const ordered_json& catalogue, const ordered_json& hw, std::uint64_t free, const fs::path& models,
                    const std::optional<std::string>& selected) {
  const std::string arch = util::text_of(hw, "architecture");
  std::uint64_t memory = 0;
  if (auto m = hw.find("memory_bytes"); m != hw.end() && m->is_number_unsigned()) memory = m->get<std::uint64_t>();
  else if (m != hw.end() && m->is_number_integer() && m->get<std::int64_t>() > 0) memory = m->get<std::int64_t>();
  const bool arm = arch == "arm64" || arch == "aarch64";
  if ((!arm && arch != "x86_64") || memory < 8 * GIB) throw Refusal(platform::words::localize(MEMORY_REFUSAL));

  ordered_json choices = ordered_json::array();
  if (auto c = catalogue.find("choices"); c != catalogue.end() && c->is_array()) choices = *c;
  if (const std::string recommended = util::text_of(catalogue, "recommended"); !recommended.empty()) {
    // The selected model is tried before the recommended one, so a selection no longer in the
    // catalogue falls back to the recommendation.
    for (const std::string& want : {selected.value_or(""), recommended}) {
      if (want.empty()) continue;
      for (const auto& choice : choices)
        if (choice.is_object() && util::text_of(choice, "model") == want) return choice;
    }
    throw Refusal(SELECT_REFUSAL);
  }
  // In this shape the order carries the meaning: the lighter choice comes first, and the selected
  // name is not consulted.
  if (choices.size() != 2 || !choices[0].is_object() || !choices[1].is_object()) throw Refusal(SELECT_REFUSAL);
  const ordered_json& light = choices[0];
  const ordered_json& standard = choices[1];
  // An arm machine with 16 GIB gets the standard model only if the space still missing for it is
  // free; x86_64 gets the light one here.
  if (arm && memory >= 16 * GIB && free >= required_space(standard, models)) return standard;
  return light;
}

// Makes the numbered record files beside each partial download agree with the catalogue size and
// with the bytes present. Records that fit are kept, so their progress survives; an entry without
// a partial file is skipped.
void repair_partial_records(const ordered_json& choice, const fs::path& models) {
  for (const auto& e : entries(choice)) {
    const fs::path blob = blob_path(models, e.digest);
    const fs::path partial = blob.string() + "-partial";
    std::error_code ec;
    if (!fs::is_regular_file(partial, ec)) continue;
    const std::uint64_t partial_size = fs::file_size(partial, ec);
    std::uint64_t part = e.size / 16;
    // Parts are a sixteenth of the blob, held between 100 MB and 1 GB. A blob of 4,000,000,010
    // bytes gives parts of 250,000,000 and a 17th of 10 bytes; one of 800,000,000 would give 50
    // MB, is raised to 100 MB and has 8 parts.
    part = std::clamp<std::uint64_t>(part, 100000000, 1000000000);
    std::size_t parts = 0;
    for (std::uint64_t offset = 0, n = 0; offset < e.size; offset += part, ++n) {
      ++parts;
      const std::uint64_t len = std::min(part, e.size - offset);
      const fs::path record = partial.string() + "-" + std::to_string(n);
      const ordered_json r = read_json(record);
      // True only for an integer field equal to the expected value; an absent, fractional or
      // negative one counts as a mismatch.
      auto whole = [&](const char* key, std::uint64_t want) {
        auto it = r.find(key);
        if (it == r.end() || !it->is_number_integer()) return false;
        return it->is_number_unsigned() ? it->get<std::uint64_t>() == want
                                        : it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == want;
      };
      bool keep = whole("N", n) && whole("Offset", offset) && whole("Size", len);
      if (keep) {
        const auto c = r.find("Completed");
        keep = c != r.end() && c->is_number_integer() && !(c->is_number_integer() && !c->is_number_unsigned() && c->get<std::int64_t>() < 0);
        if (keep) {
          const std::uint64_t done = c->get<std::uint64_t>();
          // A record may not claim more than its part, nor bytes past the end of the partial file:
          // 10,000,000 done at offset 250,000,000 needs a file of at least 260,000,000 bytes.
          keep = done <= len && offset + done <= partial_size;
        }
      }
      // Resets just this part to zero; the other parts keep their progress.
      if (!keep)
        write_json(record, ordered_json{{"N", n}, {"Offset", offset}, {"Size", len}, {"Completed", 0}});
    }
    const std::string prefix = partial.filename().string() + "-";
    for (const auto& f : fs::directory_iterator(partial.parent_path(), ec)) {
      const std::string name = f.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string tail = name.substr(prefix.size());
      // Only names ending in a pure number are records; other files that share the prefix are left
      // alone.
      if (tail.empty() || tail.find_first_not_of("0123456789") != std::string::npos) continue;
      bool listed = false;
      for (std::size_t n = 0; n < parts; ++n)
        if (tail == std::to_string(n)) listed = true;
      // Removes records numbered beyond the current layout, such as number 17 when the parts run
      // from 0 to 16.
      if (!listed) fs::remove(f.path(), ec);
    }
  }
}

// Checks the manifest against its pinned hash, then each blob's size and digest. MissingFile means
// something is absent and can be fetched; a Refusal means what is there is wrong; a raised stop
// flag surfaces as Interrupted from hash_file.
void verify(const ordered_json& choice, const fs::path& models, const std::atomic<bool>& stop) {
  const auto list = entries(choice);
  const fs::path manifest = manifest_path(models, util::text_of(choice, "model"));
  const auto bytes = [&]() -> std::optional<std::string> {
    try {
      return util::read_file(manifest);
    } catch (...) {
      throw MissingFile("manifest");
    }
  }();
  if (!bytes) throw MissingFile("manifest");
  if (sha256_of_bytes(*bytes) != util::text_of(choice, "manifest_sha256")) throw Refusal(CATALOGUE_REFUSAL);
  for (const auto& e : list) {
    const fs::path blob = blob_path(models, e.digest);
    const auto got = hash_file(blob, stop);
    if (!got) throw MissingFile("blob");
    if (got->size != e.size || got->digest != e.digest) {
      std::error_code ec;
      // The damaged blob is deleted so that the next pass finds it missing and downloads it; left
      // in place, it would fail each retry in the same way.
      fs::remove(blob, ec);
      throw Refusal(DAMAGED_REFUSAL);
    }
  }
}

fs::path owner_store() { return fs::path(util::home_dir()) / ".ollama" / "models"; }

// Copies a complete model from the first source whose manifest and blobs all match the catalogue.
// Everything is hashed before the first copy, and a source that fails in some way is passed over
// for the next. The stop flag is tested while hashing, not while copying.
bool reuse_cache(const ordered_json& choice, const fs::path& models, const std::vector<fs::path>& sources,
                 const std::atomic<bool>& stop) {
  const auto list = entries(choice);
  const std::string model = util::text_of(choice, "model");
  for (const auto& source : sources) {
    try {
      std::error_code ec;
      if (util::resolve_path(source) == util::resolve_path(models)) continue;
      const auto bytes = util::read_file(manifest_path(source, model));
      if (!bytes || sha256_of_bytes(*bytes) != util::text_of(choice, "manifest_sha256")) continue;
      bool all = true;
      for (const auto& e : list) {
        const auto got = hash_file(blob_path(source, e.digest), stop);
        if (!got || got->size != e.size || got->digest != e.digest) {
          all = false;
          break;
        }
      }
      if (!all) continue;
      make_private_dirs(models / "blobs");
      for (const auto& e : list) {
        const fs::path target = blob_path(models, e.digest);
        // An existing target is kept without being hashed here; acquire runs verify on the store
        // afterwards.
        if (fs::exists(target, ec)) continue;
        // Copied under a temporary name and then renamed, so a copy cut short never appears under
        // its digest. The mode is set explicitly because copy_file carries over the source's
        // permissions.
        const fs::path tmp = target.string() + ".copy-tmp";
        fs::copy_file(blob_path(source, e.digest), tmp, fs::copy_options::overwrite_existing);
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
        fs::rename(tmp, target);
      }
      // Written last, so the manifest appears only once its blobs are in place.
      write_bytes_atomic(manifest_path(models, model), *bytes);
      return true;
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      continue;
    }
  }
  return false;
}

namespace {

// Guards g_observer and stays locked while the observer runs, so an observer must not call
// set_status_observer_for_testing itself.
std::mutex g_observer_mu;
std::function<void(const ordered_json&)> g_observer;

// Builds and stores one status record per call. It keeps references to the choice, the hardware
// and the stop flag, so these must outlive it; only the root path is copied.
class StatusWriter {
 public:
  StatusWriter(fs::path root, const ordered_json& choice, const ordered_json& hw, const std::atomic<bool>& stop)
      : root_(std::move(root)), choice_(choice), hw_(hw), stop_(stop) {
    // A size that is absent or not an unsigned number gives a total of zero, and completed_bytes
    // is then reported as zero throughout.
    total_ = choice.value("download_bytes", ordered_json(0)).is_number_unsigned()
                 ? choice["download_bytes"].get<std::uint64_t>()
                 : 0;
  }
  std::uint64_t total() const { return total_; }
  void operator()(const char* state, const std::string& detail, std::uint64_t completed) const {
    // Once stop is raised nothing more is written, and the last status stays on disk.
    if (stop_.load()) return;
    ordered_json s = {{"managed", true},
                      {"state", state},
                      {"detail", detail},
                      {"model", choice_.value("model", ordered_json(""))},
                      {"download_bytes", choice_.value("download_bytes", ordered_json(0))},
                      {"completed_bytes", std::min(completed, total_)},
                      {"architecture", hw_.value("architecture", ordered_json(""))},
                      {"memory_bytes", hw_.value("memory_bytes", ordered_json(0))}};
    // The file is written before the observer is called, so an observer can rely on finding the
    // same status on disk.
    write_json(root_ / "status.json", s);
    std::lock_guard<std::mutex> lock(g_observer_mu);
    if (g_observer) g_observer(s);
  }

 private:
  fs::path root_;
  const ordered_json& choice_;
  const ordered_json& hw_;
  const std::atomic<bool>& stop_;
  std::uint64_t total_ = 0;
};

// Sleeps in short steps; false when the stop flag came up.
bool pause(std::chrono::milliseconds how_long, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
    if (stop.load()) return false;
    // Steps of at most 100 ms bound how long a stop request waits, and the last step is cut to the
    // time remaining.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
  }
  return !stop.load();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

void set_status_observer_for_testing(std::function<void(const ordered_json&)> observer) {
  std::lock_guard<std::mutex> lock(g_observer_mu);
  g_observer = std::move(observer);
}

// Repeats whole passes until the model is ready or stop is raised. A failed pass records an error
// and waits for the retry marker, after which the next pass starts again from verification and so
// reuses what is already on disk.
void acquire(const fs::path& root, const ordered_json& choice, const ordered_json& hw, const std::string& base,
             const std::atomic<bool>& stop) {
  const fs::path models = root / "models";
  const StatusWriter state(root, choice, hw, stop);
  const std::uint64_t total = state.total();
  const std::string model = util::text_of(choice, "model");
  const std::string alias = util::text_of(choice, "alias");

  // Up to 60 probes, each after a half-second wait. Running out of tries is no error: the loop
  // below starts regardless, as checking files does not need the engine.
  for (int i = 0; i < 60; ++i) {
    if (!pause(std::chrono::milliseconds(500), stop)) return;
    if (local_engine::engine_up(base, 2.0)) break;
  }

  while (!stop.load()) {
    try {
      // Cleared at the start so that one request gives one new pass; a marker left over would skip
      // the wait after the next error.
      remove_quietly(root / "retry");
      // The alias loses its manifest before the check and gets it back only after the files pass.
      remove_quietly(manifest_path(models, alias));
      state("checking", "Checking your private AI files…", 0);
      bool present = true;
      try {
        verify(choice, models, stop);
      } catch (const MissingFile&) {
        present = false;
      }
      if (!present) {
        if (reuse_cache(choice, models, {owner_store()}, stop)) {
          bool passed = true;
          try {
            verify(choice, models, stop);
          } catch (const MissingFile&) {
            passed = false;
          }
          // Starts the pass over; the next check finds all files present and goes straight on to
          // the alias and the test. If the copy did not pass, the download below follows.
          if (passed) continue;
        }
        make_private_dirs(models);
        if (free_bytes(root) < required_space(choice, models)) throw Refusal(STORAGE_REFUSAL);
        // Must come before the pull, which resumes from what these records claim.
        repair_partial_records(choice, models);
        state("downloading", "Downloading private AI. You can carry on with setup.", 0);
        // Keyed by digest, so a later line replaces the earlier figure instead of adding to it:
        // 100 then 250 for one blob plus 40 for another sums to 290.
        std::map<std::string, std::uint64_t> progress;
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& e : entries(choice)) sizes[e.digest] = e.size;
        const bool ended = local_engine::pull(base, model, [&](const ordered_json& line) {
          if (stop.load()) return false;
          const std::string digest = util::text_of(line, "digest");
          if (auto s = sizes.find(digest); s != sizes.end()) {
            std::uint64_t done = 0;
            if (auto c = line.find("completed"); c != line.end() && c->is_number()) {
              const double v = c->get<double>();
              done = v <= 0 ? 0 : static_cast<std::uint64_t>(v);
            }
            progress[digest] = std::min(done, s->second);
          }
          std::uint64_t sum = 0;
          for (const auto& [d, n] : progress) sum += n;
          state("downloading", "Downloading private AI. Closing Kavio pauses it; reopening resumes it.", sum);
          return !stop.load();
        });
        // A pull that reports it did not finish ends acquire, leaving the last written status in
        // place.
        if (!ended || stop.load()) return;
        state("checking", "Download complete. Checking every file…", total);
        // MissingFile is not caught here, so a file still absent after the download counts as a
        // failure and does not start another download.
        verify(choice, models, stop);
      }
      if (stop.load()) return;

      const auto manifest = util::read_file(manifest_path(models, model));
      if (!manifest) throw MissingFile("manifest");
      // A byte-for-byte copy of the verified manifest, so the alias refers to the same blobs and
      // needs no second copy of the data.
      write_bytes_atomic(manifest_path(models, alias), *manifest);

      state("testing", "Checking that private AI runs on this Mac…", total);
      // In the Ollama API a keep_alive of 0 unloads the model after its reply, so the test does
      // not leave it in memory.
      ordered_json body = {{"model", alias}, {"stream", false}, {"keep_alive", 0}};
      if (auto t = choice.find("think"); t != choice.end() && t->is_boolean()) body["think"] = *t;
      body["format"] = {{"type", "object"},
                        {"properties", {{"ready", {{"type", "boolean"}}}}},
                        {"required", {"ready"}}};
      body["options"] = {{"temperature", 0}, {"num_predict", 32}, {"num_ctx", 8192}};
      body["messages"] = ordered_json::array({{{"role", "user"}, {"content", "Return JSON with ready set to true."}}});
      const ordered_json reply = local_engine::chat(base, body, 180.0);
      // The reply's content is itself JSON text and is parsed a second time. Invalid text yields a
      // discarded value, which fails the object test below instead of throwing.
      const ordered_json content =
          ordered_json::parse(util::text_of(reply.value("message", ordered_json::object()), "content"), nullptr, false);
      const auto ready = content.is_object() ? content.find("ready") : content.end();
      // A well-formed reply with ready set to false fails as well.
      if (!content.is_object() || ready == content.end() || !ready->is_boolean() || !ready->get<bool>())
        throw Refusal(STARTUP_REFUSAL);
      state("ready", "The local caretaker is ready. Routine local checks run on this Mac.", total);
      return;
    } catch (const Interrupted&) {
      return;
    } catch (const std::exception& e) {
      if (stop.load()) return;
      // manifest_path may refuse the alias again, for instance when an empty alias caused the
      // failure; without this catch the exception would leave acquire before the error is
      // recorded.
      try {
        remove_quietly(manifest_path(models, alias));
      } catch (const Refusal&) {
      }
      const auto* refusal = dynamic_cast<const Refusal*>(&e);
      state("error", refusal ? refusal->what() : INTERRUPTED_DETAIL, 0);
      for (;;) {
        if (!pause(std::chrono::seconds(1), stop)) return;
        std::error_code ec;
        // Leaves only the waiting loop; the outer loop then begins a new pass.
        if (fs::exists(root / "retry", ec)) break;
      }
    }
  }
}

}  // namespace kavio::llm::local_model_setup
