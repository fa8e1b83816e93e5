// The update client: reads the update feed over HTTPS, decides whether it
// offers a newer version, downloads the archive and verifies its minisign
// signature against the configured public key, and installs it over the app
// folder (installer.hpp). Plain-HTTP feeds and downloads are refused, and so
// is any version that is not greater than the running one.
//
// A client is built per update run and used by that run's thread only. Every
// request is bounded by the time-out, from connecting to the last byte.
// Failures throw UpdateError; its text is safe to log (no query strings, no
// response bodies).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavio::desktop {

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdaterSettings {
  std::string endpoint;        // https URL of the feed document
  std::string public_key;      // the minisign public-key file, base64
  std::string current_version; // the running app's version
  std::string target;          // the feed's platform key for this build
  std::string app_folder;      // replaced by an install
  std::string program_name = "kavio-desktop";
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
  std::optional<std::string> ca_file;  // extra trust anchors (tests, private feeds)
  std::uint64_t max_feed_bytes = 1u << 20;
  std::uint64_t max_download_bytes = 1ull << 30;
};

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the archive
  std::string signature;  // base64 of the minisign signature file
};

class UpdateClient {
 public:
  virtual ~UpdateClient() = default;
  // Nothing newer: nullopt.
  virtual std::optional<UpdateOffer> check() = 0;
  // The archive, returned only after its signature verified.
  virtual std::string download(const UpdateOffer& offer) = 0;
  virtual void install(const UpdateOffer& offer, const std::string& archive) = 0;
};

// Checks the settings (HTTPS endpoint, a readable public key, a valid
// current version); throws UpdateError when they do not hold.
std::unique_ptr<UpdateClient> make_update_client(const UpdaterSettings& settings);

// The feed rules on their own: nullopt unless the document's version is
// greater than current; then the entry for target must give an https url and
// a signature.
std::optional<UpdateOffer> parse_update_feed(std::string_view body, std::string_view target,
                                             std::string_view current_version);

// The feed's platform key for this build, e.g. "linux-x86_64".
std::string update_target();

// The settings of this build: the feed address and public key are build
// settings (KAVIO_UPDATE_FEED_URL, KAVIO_UPDATE_PUBLIC_KEY).
UpdaterSettings default_updater_settings(const std::string& current_version, const std::string& app_folder);
// The host named in the install-failure message (KAVIO_DOWNLOAD_HOST).
std::string update_download_host();

}  // namespace kavio::desktop
