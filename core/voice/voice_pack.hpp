// The voice pack: the optional speech components, downloaded once as one
// pinned archive, checked by size and SHA-256, unpacked with strict path
// rules, verified file by file against its manifest, installed under a
// versioned folder and switched in with one atomic link. The download runs
// on a background thread (`voice-pack`), resumes with byte ranges and holds
// `download.lock` by flock for the whole work, so one process per components
// folder does it. The status file may be read by any process at any time.
//
// The server and the archive are hostile: no redirect, the exact range, the
// size cap while copying, the digest, names and entry types checked in a
// first pass before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/errors.hpp"

namespace kavio::voice::voice_pack {

inline constexpr const char* RUNTIME_VERSION_KEY = "runtime_version";
inline constexpr const char* RUNTIME_VERSION = "kavio-voice-1";
inline constexpr const char* DESCRIPTOR_ENV = "KAVIO_VOICE_PACK_DESCRIPTOR";
inline constexpr const char* CA_FILE_ENV = "KAVIO_VOICE_PACK_CA_FILE";
inline constexpr std::size_t BLOCK = 1048576;
inline constexpr std::int64_t MAX_ENTRIES = 100000;
inline constexpr std::int64_t UNPACK_SLACK = 33554432;

// A failure with one code of the status table.
class PackError : public util::DomainError {
 public:
  explicit PackError(const std::string& code) : util::DomainError(code, "The voice pack could not be installed.") {}
};

struct Descriptor {
  std::string url;
  std::string sha256;
  std::string version;
  std::int64_t size = 0;
  std::int64_t unpacked_size = 0;
  std::string runtime_version;
  std::string architecture;
  std::string ca_file;   // trust anchors for a loopback test distribution
};

// The distribution descriptor; PackError distribution_unavailable or
// invalid_distribution. This build ships none: only a test descriptor named
// by KAVIO_VOICE_PACK_DESCRIPTOR whose host passes the loopback rule counts.
Descriptor load_descriptor();
// The machine's architecture as uname -m names it.
std::string machine_architecture();

nlohmann::ordered_json status();
nlohmann::ordered_json ensure_started();
nlohmann::ordered_json retry();

// The steps, for tests.
void download(const Descriptor& d, const std::filesystem::path& state_dir);
void unpack(const std::filesystem::path& archive, const std::filesystem::path& dest, const Descriptor& d);
void verify_pack(const std::filesystem::path& pack, const Descriptor& d, bool check_version);

// Whether an installed pack folder verifies against its own manifest (its
// runtime version and this machine's architecture, any version). A pass is
// remembered by the pack's fingerprint (each file's name, size, change time
// and inode, and the manifest's digest), so an unchanged pack is hashed once.
// The app makes it the components activation's verifier.
bool verify_installed(const std::string& voice_dir);

// Waits until this process's background work has ended.
void wait_for_testing();
void reset_for_testing();

}  // namespace kavio::voice::voice_pack
