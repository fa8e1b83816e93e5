// A stand-in for the local model engine, installed as <dir>/ollama and run
// as `ollama serve` with OLLAMA_HOST (127.0.0.1:<port>, port 0 for any) and
// OLLAMA_MODELS (its model store). It reads its script from
// fake-engine.json beside itself (the environment is not ours to use) and
// appends one JSON line per start and per request to fake-engine.log there.
//
// Routes: GET /api/tags (the stored manifests), POST /api/show, POST
// /api/chat, POST /api/pull (streamed JSON lines, from the script's fixture
// registry, written into the store as partial file, part records, blob and
// manifest).
//
// Script keys: "registry" (folder with manifests/<family>/<tag> and
// blobs/sha256-<hex>), "registry_folder" (the store's folder name for it),
// "show" {"parameter_count", "capabilities", "quantization_level"}, "chat"
// (a reply object or a list of them, the last repeating: "content",
// "thinking", "prompt_eval_count", "eval_count", "status", "error"), "pull"
// {"status", "chunk_bytes", "chunk_delay_ms", "error_after_bytes", "error",
// "corrupt_digest"}, "slow_ms" (before every answer), "crash_after_requests"
// N (request N+1 kills the engine; a pull dies halfway through its first
// missing blob of several chunks).
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "testing/peers/peer_main.hpp"
#include "util/crypto.hpp"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using kavio::testing::peers::peer_refuse;
using kavio::util::sha256_hex;

namespace {

// Set in main before the server starts and only read by the request handlers, so they use these
// and the script without a lock.
fs::path here, models;
json script = json::object();
// Guards the two counters below and the log's order across the server's threads. It is not
// recursive: handle_chat may take it only after begin_request has let go.
std::mutex mu;
long requests_seen = 0;
std::size_t chat_turn = 0;

// A missing file reads as an empty string, not an error. The pull code counts on this: empty text
// fails to parse as a manifest or part record, and it fails the size check as a blob.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes beside the target and renames, so a reader or an engine killed midway finds the old file
// or the new one, not half of one. The inner block closes the stream before the rename.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::rename(tmp, p);
}

// Opens and closes the file for each record, so a line is on its way to the file before crash()
// can end the process without flushing streams.
void log_line(const json& record) {
  std::ofstream out(here / "fake-engine.log", std::ios::app | std::ios::binary);
  out << record.dump() << "\n";
}

// The default must stay equal to FAKE_REGISTRY_FOLDER in fake_engine.hpp, which tests use to find
// the store's manifests.
std::string registry_folder() { return script.value("registry_folder", std::string("registry.fixture")); }

// Must split as add_registry_model does, or a pull looks in the wrong folder: "tiny" gives
// {"tiny", "latest"}, "tiny:1b" gives {"tiny", "1b"}.
std::pair<std::string, std::string> split_name(const std::string& name) {
  const auto colon = name.find(':');
  if (colon == std::string::npos) return {name, "latest"};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// The store has two more levels than the fixture registry:
// manifests/<folder>/library/<family>/<tag> here, manifests/<family>/<tag> there.
fs::path manifest_path(const std::string& name) {
  auto [family, tag] = split_name(name);
  return models / "manifests" / registry_folder() / "library" / family / tag;
}

// Turns "sha256:ab" into blobs/sha256-ab. pull_blob also uses this file name to find the source in
// the registry, so both sides must name blobs alike.
fs::path blob_path(const std::string& digest) {
  std::string n = digest;
  if (auto c = n.find(':'); c != std::string::npos) n[c] = '-';
  return models / "blobs" / n;
}

// A misspelled key stops the engine at its start, where otherwise the test would run without the
// behaviour it asked for. Keys inside "show" and "chat" are not checked. A new top-level or pull
// key must be added to the lists here.
void validate_script() {
  static const char* top[] = {"registry", "registry_folder", "show", "chat", "pull", "slow_ms", "crash_after_requests"};
  static const char* pull_keys[] = {"status", "chunk_bytes", "chunk_delay_ms", "error_after_bytes", "error",
                                    "corrupt_digest"};
  // The list is taken by reference to keep its array type, so the loop knows the length of either
  // array.
  auto known = [](const std::string& k, auto& list) {
    for (const char* x : list)
      if (k == x) return true;
    return false;
  };
  if (!script.is_object()) peer_refuse("fake engine: script is not a JSON object");
  for (auto& [k, v] : script.items())
    if (!known(k, top)) peer_refuse("fake engine: unknown scripted behaviour: " + k);
  if (script.contains("pull"))
    for (auto& [k, v] : script["pull"].items())
      if (!known(k, pull_keys)) peer_refuse("fake engine: unknown scripted pull behaviour: " + k);
}

// Counts the request; true when this is the one that kills the engine.
bool begin_request(const httplib::Request& req) {
  // Held to the end of the function, the "slow_ms" wait included: requests arriving together wait
  // one after another, so at 100 ms the second goes on after about 200 ms.
  std::lock_guard lock(mu);
  ++requests_seen;
  // Logged before the caller can crash, so the log also shows the request that killed the engine.
  log_line({{"request", requests_seen}, {"method", req.method}, {"path", req.path}, {"body", req.body}});
  // With crash_after_requests 2, requests 1 and 2 give false and request 3 gives true.
  const bool crash = script.contains("crash_after_requests") && requests_seen > script["crash_after_requests"].get<long>();
  if (script.contains("slow_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(script["slow_ms"].get<long>()));
  return crash;
}

void crash() {
  // An engine dying without any cleanup.
  std::_Exit(137);
}

// Builds the list from the manifests on disk at each call, so a model appears as soon as its pull
// has written one. A store without the folder gives an empty list.
json tags() {
  json list = json::array();
  const fs::path lib = models / "manifests" / registry_folder() / "library";
  std::error_code ec;
  if (!fs::is_directory(lib, ec)) return {{"models", list}};
  for (auto& fam : fs::directory_iterator(lib)) {
    if (!fam.is_directory()) continue;
    for (auto& tag : fs::directory_iterator(fam.path())) {
      if (!tag.is_regular_file()) continue;
      const std::string bytes = slurp(tag.path());
      // Parsed without exceptions: a manifest that is not JSON is still listed, with size 0.
      json m = json::parse(bytes, nullptr, false);
      long long size = 0;
      if (m.is_object()) {
        if (m.contains("config")) size += m["config"].value("size", 0LL);
        for (auto& l : m.value("layers", json::array())) size += l.value("size", 0LL);
      }
      const std::string name = fam.path().filename().string() + ":" + tag.path().filename().string();
      // The digest is the bare hex hash of the manifest bytes, the same value as
      // RegistryModel::manifest_sha256.
      list.push_back({{"name", name}, {"model", name}, {"size", size}, {"digest", sha256_hex(bytes)}});
    }
  }
  return {{"models", list}};
}

// A sixteenth of the blob, held between 100,000,000 and 1,000,000,000 bytes: 3,200,000,000 gives
// parts of 200,000,000, and a small test blob is one part. The result is never 0, which the loop
// over offsets needs to move on. It depends on the size alone, so a resumed pull finds the same
// parts.
std::size_t part_size_of(std::size_t size) {
  std::size_t p = size / 16;
  if (p < 100000000) p = 100000000;
  if (p > 1000000000) p = 1000000000;
  return p;
}

// One per pull request and shared by its blobs. Bytes resumed from an earlier pull are not
// counted.
struct PullState {
  std::size_t pulled = 0;   // bytes fetched by this request
};

// Streams one blob into the store; false when the stream must end (error).
bool pull_blob(const json& entry, const fs::path& registry, httplib::DataSink& sink, PullState& st, bool crash_now) {
  // Gives back the sink's answer, which is false once the client can no longer be written to.
  auto line = [&sink](const json& j) {
    const std::string s = j.dump() + "\n";
    return sink.write(s.data(), s.size());
  };
  const std::string digest = entry["digest"];
  const std::size_t size = entry["size"];
  // Skips the seven characters of "sha256:" and shows the next twelve of the hash.
  const std::string status = "pulling " + digest.substr(7, 12);
  const fs::path blob = blob_path(digest);
  // A stored blob is reported as complete and not fetched again.
  if (fs::exists(blob)) return line({{"status", status}, {"digest", digest}, {"total", size}, {"completed", size}});
  const std::string source = slurp(registry / "blobs" / blob.filename());
  // Covers both a missing blob, which reads as empty, and one of the wrong length.
  if (source.size() != size) {
    line({{"error", "registry blob " + digest + " is missing"}});
    return false;
  }
  // value() returns a temporary; binding it to a const reference keeps it alive to the end of the
  // function.
  const json& p = script.value("pull", json::object());
  const std::size_t chunk = p.value("chunk_bytes", std::size_t(65536));
  const long gap = p.value("chunk_delay_ms", 0L);
  const bool corrupt = p.value("corrupt_digest", std::string()) == digest;
  const fs::path partial = blob.string() + "-partial";
  const std::size_t part = part_size_of(size);
  // Resume from the part records that a killed engine left behind.
  std::vector<std::size_t> done;
  // The second half of the condition lets an empty blob through once, so it has one part with
  // nothing to fetch and still ends as an empty file.
  for (std::size_t off = 0, n = 0; off < size || (size == 0 && n == 0); off += part, ++n) {
    json rec = json::parse(slurp(partial.string() + "-" + std::to_string(n)), nullptr, false);
    std::size_t c = 0;
    // A record counts only if its offset fits this part; otherwise the part starts again at 0. The
    // count is cut to the part's length: for 250,000,000 bytes the third part can hold at most
    // 50,000,000.
    if (rec.is_object() && rec.value("Offset", -1LL) == static_cast<long long>(off) && rec["Completed"].is_number_unsigned())
      c = std::min<std::size_t>(rec["Completed"].get<std::size_t>(), std::min(part, size - off));
    done.push_back(c);
    if (size == 0) break;
  }
  std::fstream out;
  fs::create_directories(partial.parent_path());
  // Opening for reading and writing neither creates nor empties a file. The file is therefore made
  // first if absent, and bytes from an earlier pull are kept.
  if (!fs::exists(partial)) std::ofstream(partial, std::ios::binary).close();
  out.open(partial, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) {
    line({{"error", "cannot write " + partial.string()}});
    return false;
  }
  std::size_t completed = 0;
  for (auto c : done) completed += c;
  line({{"status", status}, {"digest", digest}, {"total", size}, {"completed", completed}});
  for (std::size_t n = 0; n < done.size(); ++n) {
    const std::size_t off = n * part;
    const std::size_t len = std::min(part, size - off);
    while (done[n] < len) {
      // The last chunk of a part may be shorter: 10 bytes in chunks of 4 go as 4, 4 and 2.
      const std::size_t take = std::min(chunk, len - done[n]);
      std::string bytes = source.substr(off + done[n], take);
      // Changes the blob's first byte. The digest check below is skipped for this blob, so it
      // lands in the store under a digest that its content does not have.
      if (corrupt && off + done[n] == 0 && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
      out.seekp(static_cast<std::streamoff>(off + done[n]));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // The bytes must leave the stream's buffer before the record claims them: a crash flushes
      // nothing, and a resume would then skip bytes that were never written.
      out.flush();
      done[n] += take;
      completed += take;
      st.pulled += take;
      put(partial.string() + "-" + std::to_string(n),
          json{{"N", n}, {"Offset", off}, {"Size", len}, {"Completed", done[n]}}.dump());
      // Dies after the record is saved, so the next engine can resume. For 200,000 bytes in chunks
      // of 65,536 the first chunk is under half; the second makes 131,072 and ends the process.
      if (crash_now && completed * 2 >= size) crash();
      if (gap > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      // When the client has gone, the partial file and its records stay for a later pull.
      if (!line({{"status", status}, {"digest", digest}, {"total", size}, {"completed", completed}})) return false;
      // Compared after whole chunks and across all blobs of the request: a limit of 100,000 with
      // chunks of 65,536 stops at 131,072. The records stay, so the next pull goes on from there
      // with its own count.
      if (p.contains("error_after_bytes") && st.pulled >= p["error_after_bytes"].get<std::size_t>()) {
        line({{"error", p.value("error", std::string("max retries exceeded: connection reset"))}});
        return false;
      }
    }
  }
  out.close();
  // Hashes the whole file, resumed bytes included. On a mismatch the partial file and records all
  // go, since resuming would keep the bad bytes.
  if (!corrupt && "sha256:" + sha256_hex(slurp(partial)) != digest) {
    fs::remove(partial);
    for (std::size_t n = 0; n < done.size(); ++n) fs::remove(partial.string() + "-" + std::to_string(n));
    line({{"error", "digest mismatch, file must be downloaded again: want " + digest}});
    return false;
  }
  // The rename comes before the records are removed: a stop in between leaves a complete blob and
  // some spare records, while the other order could lose the progress.
  fs::rename(partial, blob);
  for (std::size_t n = 0; n < done.size(); ++n) fs::remove(partial.string() + "-" + std::to_string(n));
  return true;
}

void handle_pull(const httplib::Request& req, httplib::Response& res) {
  // Unlike the other handlers this one does not crash at once; the flag goes into the stream so
  // that a pull can die with a blob half written.
  const bool crash_now = begin_request(req);
  json body = json::parse(req.body, nullptr, false);
  const std::string name = body.is_object() ? body.value("model", body.value("name", std::string())) : "";
  const json& p = script.value("pull", json::object());
  if (p.contains("status")) {
    res.status = p["status"].get<int>();
    res.set_content(json{{"error", p.value("error", std::string("scripted failure"))}}.dump(), "application/json");
    return;
  }
  if (!script.contains("registry")) {
    res.status = 500;
    res.set_content(R"({"error":"no fixture registry"})", "application/json");
    return;
  }
  const fs::path registry = script["registry"].get<std::string>();
  // The provider runs after this handler has returned, so it holds copies of the name, folder and
  // flag. By then the status is decided, so failures inside it are sent as "error" lines, and
  // done() ends the stream.
  res.set_chunked_content_provider(
      "application/x-ndjson", [name, registry, crash_now](size_t, httplib::DataSink& sink) {
        auto line = [&sink](const json& j) {
          const std::string s = j.dump() + "\n";
          return sink.write(s.data(), s.size());
        };
        line({{"status", "pulling manifest"}});
        auto [family, tag] = split_name(name);
        const std::string manifest = slurp(registry / "manifests" / family / tag);
        json m = json::parse(manifest, nullptr, false);
        if (name.empty() || !m.is_object()) {
          line({{"error", "pull model manifest: file does not exist"}});
          sink.done();
          return true;
        }
        // The config goes first, then the layers in manifest order; this order decides which blob
        // the crash cuts.
        std::vector<json> entries = {m["config"]};
        for (auto& l : m["layers"]) entries.push_back(l);
        PullState st;
        bool crash_pending = crash_now;
        for (auto& e : entries) {
          // The crash cuts the first missing blob that takes several chunks.
          const std::size_t chunk = script.value("pull", json::object()).value("chunk_bytes", std::size_t(65536));
          const bool cut = crash_pending && !fs::exists(blob_path(e["digest"])) && e["size"].get<std::size_t>() > chunk;
          if (!pull_blob(e, registry, sink, st, cut)) {
            sink.done();
            return true;
          }
        }
        // Reached with the flag set when no blob was cut, for example when all were stored or fit
        // in one chunk. The engine dies before the manifest is written.
        if (crash_pending) crash();
        line({{"status", "verifying sha256 digest"}});
        line({{"status", "writing manifest"}});
        // Written last and byte for byte: the other routes take a model as present once its
        // manifest exists, so its blobs must already be there.
        put(manifest_path(name), manifest);
        line({{"status", "success"}});
        sink.done();
        return true;
      });
}

// The manifest's existence is the one thing taken from the store. The family comes from the name,
// and the other details from the script or fixed defaults.
void handle_show(const httplib::Request& req, httplib::Response& res) {
  if (begin_request(req)) crash();
  json body = json::parse(req.body, nullptr, false);
  const std::string name = body.is_object() ? body.value("model", body.value("name", std::string())) : "";
  if (name.empty() || !fs::exists(manifest_path(name))) {
    res.status = 404;
    res.set_content(json{{"error", "model '" + name + "' not found"}}.dump(), "application/json");
    return;
  }
  const json& s = script.value("show", json::object());
  json out = {{"modelfile", ""},
              {"details",
               {{"format", "gguf"},
                {"family", split_name(name).first},
                {"quantization_level", s.value("quantization_level", std::string("Q4_K_M"))}}},
              {"model_info",
               {{"general.architecture", "llama"},
                {"general.parameter_count", s.value("parameter_count", 1000000000LL)}}},
              {"capabilities", s.value("capabilities", json::array({"completion"}))}};
  res.set_content(out.dump(), "application/json");
}

void handle_chat(const httplib::Request& req, httplib::Response& res) {
  if (begin_request(req)) crash();
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    res.status = 400;
    res.set_content(R"({"error":"invalid request"})", "application/json");
    return;
  }
  const std::string name = body.value("model", std::string());
  json reply = json::object();
  if (script.contains("chat")) {
    std::lock_guard lock(mu);
    const json& c = script["chat"];
    // The last entry repeats: with two entries the turns use 0, 1, 1 and so on. A turn is used up
    // even if the request then ends in an error. An empty list leaves the reply empty, so the
    // defaults below apply.
    if (c.is_array() && !c.empty()) reply = c[std::min(chat_turn++, c.size() - 1)];
    else if (c.is_object()) reply = c;
  }
  // Comes before the model check, so a scripted failure is given even for a model that is not
  // stored.
  if (reply.contains("status")) {
    res.status = reply["status"].get<int>();
    res.set_content(json{{"error", reply.value("error", std::string("scripted failure"))}}.dump(), "application/json");
    return;
  }
  if (!fs::exists(manifest_path(name))) {
    res.status = 404;
    res.set_content(json{{"error", "model \"" + name + "\" not found, try pulling it first"}}.dump(),
                    "application/json");
    return;
  }
  std::string content;
  // Scripted text wins. Otherwise a request with a "format" gets JSON text, which a caller asking
  // for structured output can parse, and others get a plain sentence.
  if (reply.contains("content")) content = reply["content"].get<std::string>();
  else if (body.contains("format") && !body["format"].is_null()) content = "{\"ready\": true}";
  else content = "fake engine reply";
  json message = {{"role", "assistant"}, {"content", content}};
  // Needs both sides: the request must ask for thinking and the script must supply it.
  if (body.value("think", false) && reply.contains("thinking")) message["thinking"] = reply["thinking"];
  json out = {{"model", name},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"message", message},
              {"done", true},
              {"done_reason", "stop"},
              {"prompt_eval_count", reply.value("prompt_eval_count", 12)},
              {"eval_count", reply.value("eval_count", 5)}};
  res.set_content(out.dump(), "application/json");
}

}  // namespace

// Checks arguments, script and environment before any port is opened, then logs the start, binds,
// announces the port and serves. Without a script file the engine runs on its defaults.
int main(int argc, char** argv) {
  kavio::testing::peers::peer_init();
  here = kavio::testing::peers::program_dir();
  if (argc != 2 || std::string(argv[1]) != "serve") peer_refuse("fake engine: only `serve` is known");
  const fs::path script_file = here / "fake-engine.json";
  if (fs::exists(script_file)) {
    script = json::parse(slurp(script_file), nullptr, false);
    if (script.is_discarded()) peer_refuse("fake engine: malformed script " + script_file.string());
  }
  validate_script();
  const char* host = std::getenv("OLLAMA_HOST");
  const char* store = std::getenv("OLLAMA_MODELS");
  if (!store || !*store) peer_refuse("fake engine: OLLAMA_MODELS is not set");
  models = store;
  std::string h = host && *host ? host : "127.0.0.1:11434";
  const auto colon = h.rfind(':');
  const std::string addr = colon == std::string::npos ? h : h.substr(0, colon);
  const int want = colon == std::string::npos ? 11434 : std::atoi(h.c_str() + colon + 1);
  if (addr != "127.0.0.1" && addr != "localhost") peer_refuse("fake engine: listens on loopback only");
  json env = json::object();
  // Only variables starting with OLLAMA_ are logged, so tests can check what the engine was given
  // without the rest of the environment in the log.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("OLLAMA_", 0) == 0) env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  log_line({{"start", true}, {"argv", json::array({argv[0], argv[1]})}, {"env", env}});

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(8); };
  svr.Get("/api/tags", [](const httplib::Request& req, httplib::Response& res) {
    if (begin_request(req)) crash();
    res.set_content(tags().dump(), "application/json");
  });
  // The liveness answer is not counted: helpers probe it before the test runs.
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("Ollama is running", "text/plain"); });
  svr.Post("/api/pull", handle_pull);
  svr.Post("/api/show", handle_show);
  svr.Post("/api/chat", handle_chat);
  int port = want;
  // With port 0 the system picks the number, so it is known only after binding. A failure on
  // either path ends as a port of 0 or less, which the next check refuses.
  if (want == 0) port = svr.bind_to_any_port("127.0.0.1");
  else if (!svr.bind_to_port("127.0.0.1", want)) port = -1;
  if (port <= 0) peer_refuse("fake engine: could not bind " + h);
  kavio::testing::peers::announce_port(port);
  // Blocks while the server runs, so the port must be announced before it.
  svr.listen_after_bind();
  return 0;
}
