// The client of the serving core's speech route, used by every process that
// speaks (the serving core included): the one warm voice lives there. Never
// raises: a missing port, a refused or slow core, a non-200 answer or a body
// that is not a WAV all mean "no audio", with one diagnostic line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavio::net {
struct HttpRequest;
struct HttpResponse;
}  // namespace kavio::net

namespace kavio::voice::core_tts {

inline constexpr const char* CORE_PORT_ENV = "KAVIO_CORE_PORT";
inline constexpr const char* CORE_TOKEN_ENV = "KAVIO_CORE_TOKEN";
inline constexpr const char* SPEAK_PATH = "/api/speak";
inline constexpr double SYNTH_TIMEOUT = 60.0;
inline constexpr std::size_t MAX_SPEAK_CHARS = 4000;
inline constexpr const char* WAV_SIGNATURE = "RIFF";
// Sent by voice out, which asks while holding the speech lease as `core`.
inline constexpr const char* LEASE_HOLDER_HEADER = "X-Voice-Lease-Holder";

using Opener = std::function<net::HttpResponse(const net::HttpRequest&)>;

// http://127.0.0.1:<port>/api/speak, or none when the port is absent, not an
// integer or outside 1..65535.
std::optional<std::string> core_speak_url();

// The serving core's clip for the text, or none.
std::optional<std::string> synth_wav(std::string_view text, const Opener& opener = {});
// The same clip staged in a new temporary file kavio-speech-<random>.wav
// (mode 0600) that the caller owns, or none.
std::optional<std::string> synth_to_file(std::string_view text, const Opener& opener = {});
// Removes a staged file; silent when it is already gone.
void discard(const std::string& path);

}  // namespace kavio::voice::core_tts
