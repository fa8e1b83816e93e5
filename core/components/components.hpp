// Optional heavy components (the voice pack) live outside the executable in
// component roots and join a process when activate() adds their folders to
// the optional-module search path. Also the version the handshake reports.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavio::components {

inline constexpr int CORE_API_VERSION = 1;
// The build's version, or "0.1.0-dev" when the build carries none.
const std::string& CORE_VERSION();

std::string components_dir();
std::vector<std::string> component_roots();

// Folders newly added to the search path, in the order added. Thread-safe.
// Only a root's `voice` link or folder is added, and only when its pack
// verifies against its manifest (the verifier below; none set: nothing is
// added). A root or pack folder that is group- or world-writable or not
// owned by this user is skipped with one line on standard error.
std::vector<std::string> activate();

// Whether the voice pack folder verifies; set once by the voice package.
using PackVerifier = std::function<bool(const std::string& voice_dir)>;
void set_pack_verifier(PackVerifier verifier);

// The process-wide optional-module search path (a copy).
std::vector<std::string> module_search_path();

// Path of "whisper", "kokoro" or "ffmpeg" in the first root that holds it, or
// none. ValueError("Unknown voice asset") for any other name.
std::optional<std::string> voice_resource(const std::string& name);

// Folder of the running executable, links resolved.
std::string executable_dir();

void reset_for_testing();

}  // namespace kavio::components
