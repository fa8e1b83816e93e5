// KavioCloudKit: carries the core's sealed companion envelopes between the
// core's loopback routes and each pair's mailbox in the cloud store, never
// opening one. CloudKitHelper holds the sync loop's tables for the life of
// the process (nothing goes to disk); a pass runs export, upload per pair,
// fetch per pair and the transport status, one call at a time. Calls to the
// core go through a Requester (libcurl on the loopback port by default).
// Not safe for concurrent passes; one thread drives the helper.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Shared/bounded_transport.hpp"
#include "Shared/ck.hpp"
#include "Shared/envelope.hpp"
#include "Shared/mailbox.hpp"

namespace kavio::cloudkit {

inline constexpr const char* REFUSAL = "Kavio connection helper must be launched by the desktop app.";
inline constexpr const char* CONTAINER_MISSING = "CloudKit container is missing from this build.";
inline constexpr const char* HTTP_DOMAIN = "KavioCoreHTTP";
inline constexpr const char* CURL_DOMAIN = "CURLE";
inline constexpr long REQUEST_TIMEOUT_SECONDS = 200;
inline constexpr double PAUSE_SECONDS = 15;
inline constexpr double PUT_BOUND = 60;
inline constexpr double FETCH_BOUND = 90;
inline constexpr double REMOVE_BOUND = 60;

struct Pair {
  std::string id;
  std::string container;
  std::string state;
};

struct Export {
  std::vector<WireEnvelope> envelopes;
  std::vector<Pair> pairs;
};

// Throws a DecodingError failure unless the body is an export reply.
Export decode_export(const std::string& body);
// Whether an inbound reply acknowledges; a DecodingError failure when it is
// not JSON.
bool inbound_done(const std::string& body);

// One call to the core: path and an optional JSON body; the reply body.
using Requester = std::function<std::string(const std::string& path, const std::optional<std::string>& body)>;

struct HelperOptions {
  std::string baseURL;
  std::string token;
  bool syncOnce = false;
  std::shared_ptr<ck::Backend> backend;
  Requester requester;            // empty: request() on baseURL with token
  Sleeper timer;                  // the transport's timers; empty: the process's one timer thread
  Sleeper pause = boot_sleep;     // between passes
  double putBound = PUT_BOUND;
  double fetchBound = FETCH_BOUND;
  double removeBound = REMOVE_BOUND;
  std::ostream* err = nullptr;    // null: standard error
};

class CloudKitHelper {
 public:
  explicit CloudKitHelper(HelperOptions options);

  // GET (no body) or POST (JSON body) to baseURL + path with the session
  // cookie; the body of a 200 reply. Failures: CURLE with libcurl's code,
  // KavioCoreHTTP with the status otherwise.
  static std::string request(const std::string& baseURL, const std::string& token, const std::string& path,
                             const std::optional<std::string>& body);

  Export exportCall();
  void uploaded(const std::string& pairID, const WireEnvelope& e);
  bool inbound(const WireEnvelope& e);
  void transportStatus(bool ok);

  // One pass; failures are reported, never thrown.
  void pass();
  // Passes until stopped (or one with syncOnce).
  void run(std::stop_token stop);
  void report(const Failure& failure, const std::string& stage);

  // Inspection for tests.
  bool passFailed() const { return passFailed_; }
  std::shared_ptr<CloudKitMailbox> mailbox(const std::string& pairID) const;
  std::size_t pending(const std::string& pairID) const;
  std::size_t acknowledged(const std::string& pairID) const;

  // The program: start-up checks, check mode, the loop. Always 0.
  static int main(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                   bool environmentEmpty, std::ostream& out, std::ostream& err);

 private:
  std::string call(const std::string& path, const std::optional<std::string>& body);
  std::shared_ptr<CloudKitMailbox> makeMailbox(const Pair& pair);
  void uploadPair(const Pair& pair, const Export& ex);
  void fetchPair(const Pair& pair);
  std::ostream& err();

  HelperOptions o_;
  std::map<std::string, std::shared_ptr<CloudKitMailbox>> mailboxes_;
  std::map<std::string, std::shared_ptr<MemoryTokenStore>> tokenStores_;
  std::map<std::string, std::map<std::string, WireEnvelope>> pending_;
  // Acknowledged by the core, records not yet removed: carried into every
  // later removal until it succeeds.
  std::map<std::string, std::vector<WireEnvelope>> acknowledged_;
  bool passFailed_ = false;
  bool previousPassFailed_ = false;
};

// The start-up rule for KAVIO_CORE_PORT: an optional sign, then digits, within 64 bits.
bool valid_port_text(const std::string& port);
// CloudKitContainer from an Info.plist's text; none when absent or not a string.
std::optional<std::string> plist_container(const std::string& plist);

}  // namespace kavio::cloudkit
