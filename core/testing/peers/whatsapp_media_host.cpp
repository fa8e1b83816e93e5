/*
 * Plays two HTTPS media hosts on loopback, both answered by Impl::serve from one shared set of
 * files and scripts. control() changes that state while the listeners run, and media_conn() tells
 * a client which hosts and ports to use. A GET first takes the next scripted answer for its host,
 * then looks for a hosted file; a DELETE goes past the scripts and removes files. The mutex in
 * Impl guards the state and the log, while the ports are fixed during construction.
 */
#include "testing/peers/whatsapp_media_host.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "testing/peers/test_ca.hpp"
#include "tobrin/util/base64/base64.h"

namespace tobrin::testserver {

// Outside the unnamed namespace: MediaHost::Impl, which the header declares,
// holds these.
struct Hosted {
  // Requests match when their target starts with this text, so parameters after it in the query do
  // not matter.
  std::string path;  // prefix of the target, query included
  std::string bytes;
  // Host numbers 1 and 2, not array indices; the file is served on these alone.
  std::vector<int> hosts;
};

struct Scripted {
  int status = 200;
  std::string retry_after;
};

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Returns the decoded value of the first matching parameter, or an empty string when it is absent
// or empty. For key d_md in "/a?x=1&d_md=L21t", the first pass reads "x=1" and moves at to 4, and
// the second matches "d_md=" and returns "L21t". Comparing with the "=" included keeps key "d"
// from matching "d_md".
std::string mh_query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    const auto amp = rest.find('&', at);
    const std::string kv = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (kv.rfind(key + "=", 0) == 0) return httplib::detail::decode_url(kv.substr(key.size() + 1), true);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return {};
}

}  // namespace

struct MediaHost::Impl {
  fs::path dir;
  std::unique_ptr<kavio::testing::peers::TestCa> ca;
  std::unique_ptr<httplib::SSLServer> servers[2];
  int ports[2] = {0, 0};
  std::vector<std::thread> threads;

  // Guards files, listed, ttl, scripts and writes to log. It is not recursive, so nothing called
  // under it may lock it again.
  mutable std::mutex mu;
  std::vector<Hosted> files;
  std::vector<int> listed{1, 2};
  int ttl = 300;
  // Keyed by host number; each queue is used up from the front.
  std::map<int, std::deque<Scripted>> scripts;
  std::FILE* log = nullptr;

  // The caller holds mu, which keeps lines from the two listeners from mixing. Only the four named
  // headers are recorded, and only when present.
  void log_line(int host, const httplib::Request& req, int status) {
    json h = json::object();
    for (const char* name : {"Origin", "Referer", "User-Agent", "Companion_User_Secret"})
      if (req.has_header(name)) h[name] = req.get_header_value(name);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string line = std::to_string(ms) + " " + std::to_string(host) + " " + req.method + " " + req.target + " " +
                       std::to_string(status) + " " + h.dump() + "\n";
    if (log) {
      std::fwrite(line.data(), 1, line.size(), log);
      // Flushed per line so that a test can read the log while the hosts still run.
      std::fflush(log);
    }
  }

  // Runs on the listeners' threads and holds the lock for the whole answer, so a control call
  // takes effect between requests, never within one.
  void serve(int host, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    if (req.method == "DELETE") {
      if (req.path.rfind("/mms/", 0) == 0) {
        const std::string d_md = mh_query_value(req.target, "d_md");
        auto raw = util::base64::DecodeRawURL(d_md);
        const std::string path = raw ? std::string(raw->begin(), raw->end()) : std::string();
        // d_md carries the path in unpadded URL-safe Base64, without a query, so the stored prefix
        // is cut at its "?" before comparing: "/mms/image/abc?x=1" is removed by "/mms/image/abc".
        // The file goes from both hosts at once. Text that does not decode gives an empty path,
        // which removes nothing and still answers 200.
        std::erase_if(files, [&](const Hosted& f) { return !path.empty() && f.path.substr(0, f.path.find('?')) == path; });
        res.status = 200;
      } else {
        res.status = 404;
      }
      log_line(host, req, res.status);
      return;
    }
    auto& queue = scripts[host];
    if (!queue.empty()) {
      Scripted s = queue.front();
      queue.pop_front();
      // A scripted 200 is used up but falls through to the files, so it serves as a placeholder:
      // with 200 then 503 queued, the first GET is answered normally and the second gets the 503.
      if (s.status != 200) {
        res.status = s.status;
        if (!s.retry_after.empty()) res.set_header("Retry-After", s.retry_after);
        log_line(host, req, res.status);
        return;
      }
    }
    // The first match in insertion order wins. With "/mms/a" stored before "/mms/ab", a request
    // for "/mms/ab" gets the bytes of "/mms/a".
    for (const auto& f : files)
      if (req.target.rfind(f.path, 0) == 0 && std::find(f.hosts.begin(), f.hosts.end(), host) != f.hosts.end()) {
        res.status = 200;
        res.set_content(f.bytes, "application/octet-stream");
        log_line(host, req, res.status);
        return;
      }
    res.status = 404;
    log_line(host, req, res.status);
  }
};

MediaHost::MediaHost(const fs::path& dir) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.dir = dir;
  const fs::path tls = dir / "media-tls";
  fs::create_directories(tls);
  // Narrowed to the owner before the private key is written into it.
  fs::permissions(tls, fs::perms::owner_all);
  m.ca = std::make_unique<kavio::testing::peers::TestCa>(tls);
  const fs::path ca_out = dir / "media-ca.pem";
  fs::copy_file(m.ca->ca_file(), ca_out, fs::copy_options::overwrite_existing);
  fs::permissions(ca_out, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path log_path = dir / "media.log";
  // Opened for appending, so lines from an earlier run in the same folder stay.
  m.log = std::fopen(log_path.c_str(), "a");
  if (m.log) ::chmod(log_path.c_str(), 0600);
  for (int i = 0; i < 2; ++i) {
    m.servers[i] = std::make_unique<httplib::SSLServer>(m.ca->chain_file().c_str(), m.ca->key_file().c_str());
    auto* srv = m.servers[i].get();
    const int host = i + 1;
    // The reference to Impl stays valid because Impl lives on the heap and the destructor joins
    // the threads before it goes. The host number is copied, since it belongs to this pass of the
    // loop.
    auto route = [&m, host](const httplib::Request& req, httplib::Response& res) { m.serve(host, req, res); };
    srv->Get(".*", route);
    srv->Delete(".*", route);
    // Binding here rather than in the thread means the port is known, and connections can queue,
    // before the constructor returns.
    m.ports[i] = srv->bind_to_any_port("127.0.0.1");
    if (m.ports[i] <= 0) throw std::runtime_error("media host: cannot listen");
    m.threads.emplace_back([srv] { srv->listen_after_bind(); });
  }
}

// The order matters: listen_after_bind returns only after stop(), so joining first would hang, and
// the log is closed once no handler can write to it.
MediaHost::~MediaHost() {
  for (auto& s : impl_->servers)
    if (s) s->stop();
  for (auto& t : impl_->threads) t.join();
  if (impl_->log) std::fclose(impl_->log);
}

// Takes no lock, which lets media_conn() call it while holding mu. A number other than 2 gives the
// first host's port.
int MediaHost::port(int host) const { return impl_->ports[host == 2 ? 1 : 0]; }

binary::Node MediaHost::media_conn() const {
  std::lock_guard lk(impl_->mu);
  binary::NodeList hosts;
  for (int h : impl_->listed)
    hosts.push_back(binary::Node{"host", {{"hostname", "127.0.0.1:" + std::to_string(port(h))}}, {}});
  return binary::Node{"media_conn",
                      {{"auth", std::string("media-auth-token")},
                       {"ttl", std::to_string(impl_->ttl)},
                       {"auth_ttl", std::string("21600")},
                       {"max_buckets", std::string("12")}},
                      std::move(hosts)};
}

// The return value says whether the path belongs to this host, not whether the call succeeded: a
// bad body returns true with status 400. On false, status and reply are left untouched.
bool MediaHost::control(const std::string& path, const std::string& body, int* status, std::string* reply) {
  if (path != "/_peer/host" && path != "/_peer/media") return false;
  auto bad = [&](const std::string& why) {
    *status = 400;
    *reply = json{{"error", why}}.dump();
    return true;
  };
  // With exceptions off, a parse error yields a discarded value, which is no object and so takes
  // the same 400 as a list or a number.
  json b = json::parse(body, nullptr, false);
  if (!b.is_object()) return bad("the body is no JSON object");
  // Appends to out, so callers pass an empty vector. An empty list is accepted and means no host.
  auto host_list = [&](const json& v, std::vector<int>& out) {
    if (!v.is_array()) return false;
    for (const auto& h : v) {
      if (!h.is_number_integer() || (h.get<int>() != 1 && h.get<int>() != 2)) return false;
      out.push_back(h.get<int>());
    }
    return true;
  };
  std::lock_guard lk(impl_->mu);
  if (path == "/_peer/host") {
    if (!b.contains("path") || !b["path"].is_string() || !b.contains("bytes") || !b["bytes"].is_string())
      return bad("path and bytes are required texts");
    auto bytes = util::base64::Decode(b["bytes"].get<std::string>());
    if (!bytes) return bad("bytes is no Base64");
    Hosted f{b["path"].get<std::string>(), std::string(bytes->begin(), bytes->end()), {1, 2}};
    if (b.contains("hosts")) {
      f.hosts.clear();
      if (!host_list(b["hosts"], f.hosts)) return bad("hosts lists 1 and 2");
    }
    // Putting a path again replaces its bytes and hosts, so there is one entry per exact path, and
    // the new one moves to the end of the search order.
    std::erase_if(impl_->files, [&](const Hosted& h) { return h.path == f.path; });
    impl_->files.push_back(std::move(f));
  } else {
    if (b.contains("hosts")) {
      // Read into a local first, so a list with a bad entry leaves the current one unchanged.
      std::vector<int> listed;
      if (!host_list(b["hosts"], listed)) return bad("hosts lists 1 and 2");
      impl_->listed = listed;
    }
    if (b.contains("ttl")) {
      if (!b["ttl"].is_number_integer()) return bad("ttl is a number");
      impl_->ttl = b["ttl"].get<int>();
    }
    if (b.contains("script")) {
      if (!b["script"].is_array()) return bad("script is a list");
      for (const auto& s : b["script"]) {
        if (!s.is_object() || !s.contains("host") || !s["host"].is_number_integer() || !s.contains("status") ||
            !s["status"].is_number_integer())
          return bad("a script entry has host and status");
        Scripted e{s["status"].get<int>(), {}};
        // A text is taken as it is, since dump() would add quotes; a number such as 5 becomes "5".
        if (s.contains("retry_after")) e.retry_after = s["retry_after"].is_string() ? s["retry_after"].get<std::string>()
                                                                                   : s["retry_after"].dump();
        impl_->scripts[s["host"].get<int>()].push_back(e);
      }
    }
  }
  *status = 200;
  *reply = "{}";
  return true;
}

}  // namespace tobrin::testserver
