// The owner's own text folders: which folders the assistant may read
// (the profile's managed notes folder first, then the owner's choice), which
// files in them are admitted, the safe open of one admitted file, and the
// file-intake control (status, the folder list, saving a note).
//
// The safe open never leaves the admitted folder: the folder is opened with
// O_DIRECTORY|O_NOFOLLOW and every component below it with
// openat(O_NOFOLLOW), the file itself with O_NONBLOCK, so a folder swapped
// for a link after the checks, or a FIFO, neither escapes nor blocks. The
// size comes from the open descriptor and the read stops at the cap plus
// one byte.
//
// Plain functions on the caller's connection and thread. Refusals the owner
// sees are IntakeError (a util::ValueError) with an owner-ready message.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::corpus {

inline constexpr int DEFAULT_MAX_FILE_KB = 256;
inline constexpr int MAX_FILE_KB_LIMIT = 1024;
inline constexpr std::size_t NOTE_MAX_BYTES = 64 * 1024;
inline constexpr const char* ROOTS_OVERRIDE_KEY = "corpus.roots.override";
inline constexpr const char* LAST_SCAN_KEY = "corpus.last_report";
inline constexpr const char* NOTES_FOLDER = "intake-notes";

// The corpus section. Never throws: a value of the wrong kind reads as the
// default.
struct CorpusSettings {
  // roots: a text or the text entries of a list, each trimmed and `~`
  // expanded, blanks and duplicates dropped; none by default. A stored
  // override list takes their place (owner_roots).
  std::vector<std::string> roots;
  // max_file_kb: any number but zero (256 when absent, zero or not a
  // number), its fraction dropped, clamped to 1..1024.
  int max_file_kb = DEFAULT_MAX_FILE_KB;
};

CorpusSettings read_corpus_settings(const nlohmann::ordered_json& cfg);

class IntakeError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

const std::vector<std::string>& SUPPORTED_EXTENSIONS();   // ".md", ".txt"

// The managed notes folder beside the database; empty for a database
// without a file.
std::filesystem::path managed_notes_path(store::Db& con);
// The owner's folders: the stored override list (trimmed, `~` expanded,
// duplicates dropped), else the configured roots.
std::vector<std::string> owner_roots(store::Db& con, const CorpusSettings& corpus);
// The corpus folders: the managed notes folder first, then owner_roots.
std::vector<std::string> roots(store::Db& con, const CorpusSettings& corpus);

// False only when the corpus permission row has its collect flag off.
bool collect_allowed(store::Db& con);

// A usable corpus folder: absolute, a folder, no link, as written and after
// resolution.
bool admitted_folder(const std::filesystem::path& folder);
// The path is not a link, a regular file with one of the extensions (any
// case) and inside one of the admitted folders.
bool _eligible(const std::filesystem::path& path, const std::vector<std::string>& folders,
               const std::vector<std::string>& extensions);

struct FileRead {
  enum class Outcome { Ok, Unavailable, TooLarge };
  Outcome outcome = Outcome::Unavailable;
  std::string bytes;
  timespec modified{};
};
// Opens path below the first admitted folder that contains it, walking one
// component at a time without following links, and reads at most
// cap_bytes + 1 bytes. TooLarge for a non-regular file or one over the cap
// (also when it grew after the size check). The descriptor is closed on
// every path.
FileRead read_admitted(const std::filesystem::path& path, const std::vector<std::string>& folders,
                       std::size_t cap_bytes);

// One file the window opens, resolved once: `path` is walked from "/" one
// component at a time without following a link (the file itself without
// blocking), and the descriptor reached is the one checked and read.
class OpenedText {
 public:
  enum class State { Opened, NotAsWritten, Unopenable };
  explicit OpenedText(const std::filesystem::path& path);
  OpenedText(const OpenedText&) = delete;
  OpenedText& operator=(const OpenedText&) = delete;
  ~OpenedText();
  // NotAsWritten: a component missing, a link, "." or "..", or no absolute
  // path (what resolving the path would not give back unchanged). Unopenable:
  // the path is itself, but its last component could not be opened.
  State state() const { return state_; }
  // Reads the opened file when it is a regular file with one of the
  // extensions (any case) inside one of the admitted folders; TooLarge over
  // the cap (also when it grew after the size check), else Unavailable.
  FileRead read(const std::vector<std::string>& folders, const std::vector<std::string>& extensions,
                std::size_t cap_bytes) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  State state_ = State::NotAsWritten;
};

// ---- the file-intake control ----

// {roots: [{path, exists}], managed_notes_path, supported_extensions,
// max_file_kb, last_scan}
nlohmann::ordered_json status(store::Db& con, const CorpusSettings& corpus);
// operation "add_root" or "remove_root"; the folder list is stored under
// ROOTS_OVERRIDE_KEY (the caller commits). The walk position is cleared when
// no remaining folder holds it; after a removal, given `retire`, it runs
// (committing the list first) to withdraw what left. Returns the status.
nlohmann::ordered_json change_roots(store::Db& con, const CorpusSettings& corpus, std::string_view operation,
                                    std::string_view folder, const std::function<void()>& retire = {});
// A new note-<uuid>.md (0600) in the managed notes folder (0700, never a
// link): {path, state: "saved_awaiting_analysis"}.
nlohmann::ordered_json save_note(store::Db& con, std::string_view text);

}  // namespace kavio::connectors::corpus
