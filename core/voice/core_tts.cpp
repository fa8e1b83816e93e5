/*
 * Asks the core on the loopback address to turn text into a WAV clip and can stage that clip in a
 * temporary file. The port and session token are read from the environment on each request. Text
 * is trimmed and measured before anything is sent, and the reply must pass a status and a
 * signature check before it is returned. Staging builds on the same request, and the resulting
 * file stays until it is discarded.
 */
#include "voice/core_tts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "util/crypto.hpp"
#include "util/environment.hpp"
#include "util/json_text.hpp"
#include "voice/failure_line.hpp"
#include "util/text.hpp"

namespace kavio::voice::core_tts {
namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é" is two bytes but
// counts once.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<std::string> core_speak_url() {
  const auto raw = util::env_get(CORE_PORT_ENV);
  if (!raw) return std::nullopt;
  const std::string text = util::trim(*raw);
  // Five digits at most keeps the sum below 100000, so it cannot overflow; the range check later
  // refuses 65536 to 99999.
  if (text.empty() || text.size() > 5) return std::nullopt;
  long port = 0;
  for (char c : text) {
    // Signs, inner spaces and decimal points are refused, but leading zeros pass: "00080" gives
    // port 80.
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(port) + SPEAK_PATH;
}

std::optional<std::string> synth_wav(std::string_view text, const Opener& opener) {
  try {
    const std::string body_text = util::trim(text);
    if (body_text.empty() || code_points(body_text) > MAX_SPEAK_CHARS) return std::nullopt;
    const auto url = core_speak_url();
    if (!url) return std::nullopt;
    net::HttpRequest req;
    req.method = "POST";
    req.url = *url;
    req.timeout_seconds = SYNTH_TIMEOUT;
    req.body = util::json_text(nlohmann::ordered_json{{"text", body_text}}, util::JsonForm::Compact);
    req.headers = {{"Content-Type", "application/json"}, {LEASE_HOLDER_HEADER, "core"}};
    if (auto token = util::env_get(CORE_TOKEN_ENV); token && !token->empty())
      req.headers.emplace_back("Cookie", "kavio_session=" + *token);
    req.max_body_bytes = 64u * 1024 * 1024;
    const net::HttpResponse r = opener ? opener(req) : net::http_request(req);
    if (r.status != 200) {
      std::cerr << "quendo: speech route answered " << r.status << "\n";
      return std::nullopt;
    }
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    if (r.body.rfind(WAV_SIGNATURE, 0) != 0) {
      std::cerr << "quendo: speech route sent no audio\n";
      return std::nullopt;
    }
    return r.body;
  } catch (const net::HttpError& e) {
    std::cerr << "quendo: speech route unreachable (" << e.error_class() << ")\n";
  } catch (const std::exception& e) {
    std::cerr << "quendo: speech request failed (" << voice::failure_kind(e) << ")\n";
  } catch (...) {
    std::cerr << "quendo: speech request failed\n";
  }
  return std::nullopt;
}

std::optional<std::string> synth_to_file(std::string_view text, const Opener& opener) {
  const auto wav = synth_wav(text, opener);
  if (!wav) return std::nullopt;
  std::string path;
  try {
    const std::string dir = std::filesystem::temp_directory_path().string();
    int fd = -1;
    // Only a name that is already taken leads to another try with a new random one; any other
    // error ends the loop at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      path = dir + "/kavio-speech-" + util::random_hex(8) + ".wav";
      // O_EXCL makes creation fail if the name exists, even as a symbolic link, so no existing
      // file is overwritten.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    std::size_t off = 0;
    // One write may take only part of the data, so the offset moves on by what was accepted; an
    // interrupted call is repeated from the same place.
    while (off < wav->size()) {
      const ssize_t n = ::write(fd, wav->data() + off, wav->size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The error text is taken before close, which may change errno.
        const std::string err = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error(err);
      }
      off += static_cast<std::size_t>(n);
    }
    // Some write errors surface only at close, so the path is returned only after it succeeds.
    if (::close(fd) != 0) throw std::runtime_error(std::strerror(errno));
    return path;
  } catch (const std::exception& e) {
    std::cerr << "quendo: could not stage speech audio: " << voice::failure_kind(e) << "\n";
    if (!path.empty()) ::unlink(path.c_str());
    return std::nullopt;
  }
}

void discard(const std::string& path) {
  if (path.empty()) return;
  // Other failures are only logged, so the caller is not told that the file may remain.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    std::cerr << "quendo: could not remove " << path << ": " << std::strerror(errno) << "\n";
}

}  // namespace kavio::voice::core_tts
