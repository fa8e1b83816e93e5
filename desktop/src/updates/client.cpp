/*
 * Fetches an update feed over HTTPS, decides whether it names a newer version, and turns an
 * accepted offer into verified archive bytes ready to install. make_update_client checks the
 * settings and builds a FeedClient, whose check hands the feed body to parse_update_feed and whose
 * download fetches the offered address. Both requests go through https_get, which applies the
 * protocol, size and time limits in one place. The client keeps just its settings and key, so the
 * offer carries what download needs from check. MinisignError and InstallError are rethrown as
 * UpdateError.
 */
#include "updates/client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "updates/installer.hpp"
#include "updates/minisign.hpp"
#include "updates/version.hpp"

#ifndef KAVIO_UPDATE_FEED_URL
#define KAVIO_UPDATE_FEED_URL "https://updates.kavio.app/updates/latest.json"
#endif
#ifndef KAVIO_UPDATE_PUBLIC_KEY
#define KAVIO_UPDATE_PUBLIC_KEY ""
#endif
#ifndef KAVIO_DOWNLOAD_HOST
#define KAVIO_DOWNLOAD_HOST "kavio.app"
#endif

namespace kavio::desktop {
namespace {

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
  // through unsigned char.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// Reaches write_body through libcurl's void pointer. The overflow flag tells a stop at the cap
// apart from other transfer failures.
struct Sink {
  std::string* body;
  std::uint64_t cap;
  bool overflow = false;
};

// Refuses a chunk before storing it if it would pass the cap: with cap 64 and 60 bytes stored, 4
// more fit but 5 do not. libcurl takes a return value other than the chunk's length as a write
// error.
size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > sink->cap) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, len);
  return len;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One GET over HTTPS only (redirects too), bounded in time and size.
HttpReply https_get(const std::string& url, const UpdaterSettings& s, std::uint64_t cap, const char* what) {
  static std::once_flag once;
  // This initialisation is process-wide, so it runs once even if several threads make their first
  // request together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!is_https(url)) throw UpdateError(std::string(what) + " address must use HTTPS");

  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) throw UpdateError("the HTTP client could not start");
  HttpReply reply;
  Sink sink{&reply.body, cap};
  char err[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // is_https has seen just the first address, so redirect targets need their own protocol limit.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for time-outs, which do not mix with requests made on worker
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("kavio-desktop/" + s.current_version).c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc because a refused chunk also makes the transfer fail, and the general write
  // error would hide the cause.
  if (sink.overflow) throw UpdateError(std::string(what) + " is too large");
  if (rc != CURLE_OK)
    throw UpdateError(std::string("could not fetch the ") + what + ": " + (err[0] ? err : curl_easy_strerror(rc)));
  // An HTTP error status is not a transfer failure: a 404 returns normally and the callers judge
  // it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

class FeedClient final : public UpdateClient {
 public:
  FeedClient(UpdaterSettings s, MinisignPublicKey key) : s_(std::move(s)), key_(key) {}

  std::optional<UpdateOffer> check() override {
    HttpReply r = https_get(s_.endpoint, s_, s_.max_feed_bytes, "update feed");
    if (r.status == 204) return std::nullopt;
    if (r.status < 200 || r.status > 299)
      throw UpdateError("the update feed answered HTTP " + std::to_string(r.status));
    return parse_update_feed(r.body, s_.target, s_.current_version);
  }

  std::string download(const UpdateOffer& offer) override {
    // The signature is read before the download so a bad one costs nothing.
    MinisignSignature sig;
    try {
      sig = parse_minisign_signature(base64_decode(offer.signature));
    } catch (const MinisignError& e) {
      throw UpdateError(std::string("the update signature is unreadable: ") + e.what());
    }
    HttpReply r = https_get(offer.url, s_, s_.max_download_bytes, "update download");
    if (r.status < 200 || r.status > 299)
      throw UpdateError("the update download answered HTTP " + std::to_string(r.status));
    try {
      // The signature is checked against the complete body, so the archive stays in memory until
      // this call returns without throwing.
      minisign_verify(key_, sig, r.body);
    } catch (const MinisignError& e) {
      throw UpdateError(std::string("the update was rejected: ") + e.what());
    }
    // body is a member of r, so a plain return would copy the whole archive.
    return std::move(r.body);
  }

  // Does not verify again, so archive must be the bytes that download returned.
  void install(const UpdateOffer&, const std::string& archive) override {
    try {
      install_archive(archive, s_.app_folder, s_.program_name);
    } catch (const InstallError& e) {
      throw UpdateError(e.what());
    }
  }

 private:
  UpdaterSettings s_;
  MinisignPublicKey key_;
};

}  // namespace

std::unique_ptr<UpdateClient> make_update_client(const UpdaterSettings& settings) {
  if (!is_https(settings.endpoint)) throw UpdateError("the update feed address must use HTTPS");
  if (settings.public_key.empty()) throw UpdateError("no update public key is configured");
  // Fails before any request is made; parse_update_feed repeats the test because it can also be
  // called on its own.
  if (!parse_semver(settings.current_version)) throw UpdateError("the app's own version is not a semantic version");
  if (settings.app_folder.empty()) throw UpdateError("the app folder is not known");
  MinisignPublicKey key;
  try {
    key = parse_minisign_public_key_setting(settings.public_key);
  } catch (const MinisignError& e) {
    throw UpdateError(std::string("the update public key is unreadable: ") + e.what());
  }
  return std::make_unique<FeedClient>(settings, key);
}

std::optional<UpdateOffer> parse_update_feed(std::string_view body, std::string_view target,
                                             std::string_view current_version) {
  auto current = parse_semver(current_version);
  if (!current) throw UpdateError("the app's own version is not a semantic version");
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next test.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) throw UpdateError("the update feed is not a JSON object");
  // Treats a JSON null like a missing key. With required set it returns a value or throws, which
  // is why the results below can be dereferenced directly. An optional key of the wrong type still
  // throws.
  auto text = [&](const nlohmann::json& obj, const char* key, bool required) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      if (required) throw UpdateError(std::string("the update feed lacks ") + key);
      return std::nullopt;
    }
    if (!it->is_string()) throw UpdateError(std::string("the update feed's ") + key + " is not text");
    return it->get<std::string>();
  };
  std::string version = *text(doc, "version", true);
  auto release = parse_semver(version);
  if (!release) throw UpdateError("the update feed's version is not a semantic version");
  // Equal or older is nothing to offer: no downgrade, no reinstall.
  if (compare_semver(*release, *current) <= 0) return std::nullopt;

  UpdateOffer offer;
  // A feed version of "v0.2.0" is offered as "0.2.0".
  offer.version = version[0] == 'v' ? version.substr(1) : version;
  offer.notes = text(doc, "notes", false);
  offer.pub_date = text(doc, "pub_date", false);
  // Looked up after the version test, so an old feed without platforms gives nullopt and not an
  // error.
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) throw UpdateError("the update feed lacks platforms");
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    throw UpdateError("the update feed has no entry for " + std::string(target));
  offer.url = *text(*entry, "url", true);
  offer.signature = *text(*entry, "signature", true);
  if (!is_https(offer.url)) throw UpdateError("the update download address must use HTTPS");
  return offer;
}

std::string update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Fields not set here keep their defaults, such as the 180-second time-out. Nothing is checked
// until make_update_client gets the result.
UpdaterSettings default_updater_settings(const std::string& current_version, const std::string& app_folder) {
  UpdaterSettings s;
  s.endpoint = KAVIO_UPDATE_FEED_URL;
  s.public_key = KAVIO_UPDATE_PUBLIC_KEY;
  s.current_version = current_version;
  s.target = update_target();
  s.app_folder = app_folder;
  return s;
}

std::string update_download_host() { return KAVIO_DOWNLOAD_HOST; }

}  // namespace kavio::desktop
