// A folder served over HTTPS: GET and HEAD, one byte range per request
// (206, or 416 when it cannot be met), a strong ETag from the content and
// If-None-Match (304). The script (JSON, re-read at each request) can answer
// a path with a fixed status, body and headers, or send its body slowly;
// a scripted path answers every method, an unscripted one GET and HEAD only.
// Every request is appended to the request log as one JSON line.
//
//   kavio_https_file_server --cert F --key F --root D --script F --log F
//   script: {"<path>": {"status", "body", "headers": {..}, "delay_ms",
//                       "chunk_bytes", "chunk_delay_ms"}}
#include <algorithm>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/peers/peer_main.hpp"
#include "testing/peers/peer_tls.hpp"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using kavio::testing::peers::peer_refuse;

namespace {

// Set once by main before the TLS loop starts and only read afterwards, so they need no lock. The
// mutex guards appends to the log file alone.
fs::path root, script_path, log_path;
std::mutex log_mu;

// Binary mode keeps the bytes exact, which the ETag, Content-Length and range offsets all rest on.
// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing script file means nothing is scripted. Otherwise the whole file is checked, and one
// bad entry rejects it all with `why` set, so a misspelt key shows up instead of being ignored.
std::optional<json> load_script(std::string& why) {
  if (!fs::exists(script_path)) return json::object();
  // Parsing with exceptions off turns a syntax error into a discarded value, which is not an
  // object either, so the next test catches both cases.
  json s = json::parse(slurp(script_path), nullptr, false);
  if (!s.is_object()) {
    why = "script is not a JSON object";
    return std::nullopt;
  }
  for (const auto& [path, entry] : s.items()) {
    if (!entry.is_object()) {
      why = "script entry for " + path + " is not an object";
      return std::nullopt;
    }
    for (const auto& [k, v] : entry.items())
      if (k != "status" && k != "body" && k != "headers" && k != "delay_ms" && k != "chunk_bytes" &&
          k != "chunk_delay_ms") {
        why = "unknown scripted behaviour: " + k;
        return std::nullopt;
      }
  }
  return s;
}

// The tag is the first 16 bytes of the content's SHA-256 as 32 lowercase hex digits inside double
// quotes; a byte 0x3f becomes "3f". It depends on the content alone, so rewriting a file with the
// same bytes keeps its tag.
std::string etag_of(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned i = 0; i < 16; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out + "\"";
}

// A scripted status outside this list still goes out with its own number and the neutral word
// "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct Request {
  std::string method, target, path;
  std::vector<std::pair<std::string, std::string>> headers;
  // Compares names without regard to case and returns the first match. An absent header and an
  // empty one both give "", so callers read "" as not sent.
  std::string header(const std::string& name) const {
    for (auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return {};
  }
};

// SSL_write takes an int length, so each call offers at most 65536 bytes and the loop advances by
// what was accepted. False means the connection can carry no more and the caller should stop.
bool write_all(SSL* ssl, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(std::min<std::size_t>(bytes.size() - off, 1 << 16)));
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// A single range "bytes=a-b", "bytes=a-" or "bytes=-n" against `size`:
// nullopt when unsatisfiable; {0, size} when no range was asked for.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(const std::string& h, std::size_t size, bool& ranged) {
  ranged = false;
  if (h.empty()) return std::make_pair<std::size_t, std::size_t>(0, std::size_t(size));
  // Another unit or a list of ranges ends as nullopt, which respond answers with 416. `ranged` is
  // still false here, so the caller has to test the result before the flag.
  if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos) return std::nullopt;
  ranged = true;
  const std::string range = h.substr(6);
  const auto dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string a = range.substr(0, dash), b = range.substr(dash + 1);
  // Only plain digits pass, because stoull by itself would also take leading blanks and a sign.
  auto digits = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
  if (a.empty()) {
    if (!digits(b)) return std::nullopt;
    const std::size_t n = std::stoull(b);
    if (n == 0 || size == 0) return std::nullopt;
    // The last n bytes: with size 10, "-2" gives {8, 10}. The min keeps the subtraction from
    // wrapping, so "-50" gives the whole {0, 10}.
    return std::make_pair(size - std::min(n, size), size);
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
  const std::size_t start = std::stoull(a);
  // For an empty file size - 1 wraps to the largest value, but the next line refuses every start
  // when size is 0, so that value is never used.
  std::size_t end = b.empty() ? size - 1 : std::stoull(b);
  if (start >= size || end < start) return std::nullopt;
  if (end >= size) end = size - 1;
  // The header's last byte is inclusive and the returned end is exclusive: "2-4" gives {2, 5}. An
  // end past the file is cut first, so "7-99" of 10 bytes gives {7, 10}.
  return std::make_pair(start, end + 1);
}

void log_request(const Request& r) {
  json headers = json::array();
  for (auto& [k, v] : r.headers) headers.push_back(json::array({k, v}));
  const std::string line = json{{"method", r.method}, {"path", r.path}, {"target", r.target}, {"headers", headers}}.dump();
  // The line is built before the lock is taken. `out` is declared after the lock and so closes
  // first, which puts the whole line in the file before another thread can append.
  std::lock_guard lock(log_mu);
  std::ofstream out(log_path, std::ios::app | std::ios::binary);
  out << line << "\n";
}

// Builds one answer in three stages: the script's fields, then the served file where the script
// gave neither a body nor a status other than 200, then head and body. The script is looked up by
// path without the query, so one entry covers every query string.
void respond(SSL* ssl, const Request& req) {
  std::string why;
  auto script = load_script(why);
  if (!script) {
    std::fprintf(stderr, "https file server: %s\n", why.c_str());
    write_all(ssl, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const bool head = req.method == "HEAD";
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> extra;
  long delay_ms = 0, chunk_delay_ms = 0;
  std::size_t chunk_bytes = 0;
  bool scripted_body = false;
  if (script->contains(req.path)) {
    const json& s = (*script)[req.path];
    status = s.value("status", 200);
    if (s.contains("body")) {
      body = s["body"].get<std::string>();
      // A flag rather than body.empty(), so that a scripted empty body is sent as such and does
      // not fall through to the file.
      scripted_body = true;
    }
    if (s.contains("headers"))
      for (auto& [k, v] : s["headers"].items()) extra.emplace_back(k, v.get<std::string>());
    delay_ms = s.value("delay_ms", 0L);
    chunk_bytes = s.value("chunk_bytes", std::size_t(0));
    chunk_delay_ms = s.value("chunk_delay_ms", 0L);
  }
  // The wait comes before the status line, so the client sees nothing at all until it ends.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  std::string head_lines;
  // Scripting a path with headers or delays only still serves its file, with those added. A
  // scripted status other than 200 without a body skips the file and sends an empty body.
  if (req.method != "GET" && req.method != "HEAD" && !script->contains(req.path)) {
    status = 405;
    body.clear();
  } else if (!scripted_body && status == 200) {
    // Resolve the path under the root; nothing outside it is served.
    const fs::path want = fs::weakly_canonical(root / fs::path(req.path).relative_path());
    const std::string r = root.string(), w = want.string();
    // A bare prefix test would let "/srv/root2" pass for "/srv/root", so the next character must
    // be a slash. "/../../etc/passwd" resolves outside the root and gets 403.
    if (w.compare(0, r.size(), r) != 0 || (w.size() > r.size() && w[r.size()] != '/')) {
      status = 403;
    } else if (!fs::is_regular_file(want)) {
      status = 404;
    } else {
      const std::string content = slurp(want);
      const std::string etag = etag_of(content);
      head_lines += "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\n";
      bool ranged = false;
      auto range = parse_range(req.header("Range"), content.size(), ranged);
      // Tested before the range result, so a matching tag answers 304 even when the range could
      // not be met. The whole header value has to equal the tag.
      if (!req.header("If-None-Match").empty() && req.header("If-None-Match") == etag) {
        status = 304;
      } else if (!range) {
        status = 416;
        head_lines += "Content-Range: bytes */" + std::to_string(content.size()) + "\r\n";
      } else if (ranged) {
        status = 206;
        body = content.substr(range->first, range->second - range->first);
        head_lines += "Content-Range: bytes " + std::to_string(range->first) + "-" + std::to_string(range->second - 1) +
                      "/" + std::to_string(content.size()) + "\r\n";
      } else {
        body = content;
      }
    }
  }
  std::string head_text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + head_lines;
  for (auto& [k, v] : extra) head_text += k + ": " + v + "\r\n";
  // For HEAD this is the length GET would send, since the body is filled in but held back below. A
  // 304 leaves it out because its empty body would announce a length of 0.
  if (status != 304) head_text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head_text += "Connection: close\r\n\r\n";
  if (!write_all(ssl, head_text) || head || status == 304) return;
  // Zero means unpaced. It needs its own branch, since the loop below would never advance with a
  // step of 0.
  if (chunk_bytes == 0) {
    write_all(ssl, body);
    return;
  }
  for (std::size_t off = 0; off < body.size(); off += chunk_bytes) {
    // A failed write ends the loop, so a client that has gone does not hold the connection for the
    // remaining pauses.
    if (!write_all(ssl, body.substr(off, chunk_bytes))) return;
    if (chunk_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(chunk_delay_ms));
  }
}

// Handles one request on one connection, then releases both the SSL object and the descriptor.
// Requests whose head never completes are neither logged nor answered.
void serve(SSL_CTX* ctx, int fd) {
  // A receive that waits 60 seconds fails, so a silent client cannot hold the handshake or the
  // reads below for ever.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string raw;
    char buf[4096];
    // Reads until the blank line that ends the head, giving up at 64 KiB without one. The last
    // read may already hold the start of the body.
    while (raw.find("\r\n\r\n") == std::string::npos && raw.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::istringstream lines(raw.substr(0, end));
      std::string line;
      std::getline(lines, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Request req;
      std::istringstream first(line);
      first >> req.method >> req.target;
      // Without a '?' find returns npos and substr keeps the whole target. No percent-decoding is
      // done, so script keys and file names are matched as sent.
      req.path = req.target.substr(0, req.target.find('?'));
      while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      // Read a request body whole, so that closing never resets a reply in flight.
      std::size_t want = 0;
      // A length that is not a number throws and leaves `want` at 0; a huge one is capped at 16
      // MiB.
      try {
        const std::string cl = req.header("content-length");
        if (!cl.empty()) want = std::min<std::size_t>(std::stoul(cl), 16u << 20);
      } catch (...) {
      }
      // The body starts 4 bytes after `end`, past the blank line, so bytes that came with the head
      // count towards `want`.
      while (raw.size() - (end + 4) < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
      }
      // Logged before the answer, so a client that has its reply can already find its request in
      // the log.
      log_request(req);
      respond(ssl, req);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  kavio::testing::peers::peer_init();
  auto opt = kavio::testing::peers::peer_options(argc, argv, "https file server",
                                                 {"--cert", "--key", "--root", "--script", "--log"});
  const std::string &cert = opt["--cert"], &key = opt["--key"];
  root = opt["--root"];
  script_path = opt["--script"];
  log_path = opt["--log"];
  if (cert.empty() || key.empty() || root.empty() || script_path.empty() || log_path.empty())
    peer_refuse("usage: kavio_https_file_server --cert F --key F --root D --script F --log F");
  // Resolves symbolic links in the root once, because respond compares it as text with resolved
  // paths. A root reached through a link would otherwise fail that test for every file.
  root = fs::canonical(root);
  std::string why;
  // A bad script present at the start stops the program here; one written later gives a 500 on
  // each request until it is mended.
  if (!load_script(why)) peer_refuse("https file server: " + why);
  kavio::testing::peers::serve_tls(cert, key, "https file server", serve);
}
