// The service's media hosts for the road tests: two HTTPS listeners on
// 127.0.0.1 with a leaf signed by a CA made at start (written to
// D/media-ca.pem, 0600). Files are served by path prefix on the hosts they
// are put on; scripted answers (status, Retry-After) are used once each by
// the next GET on their host; a DELETE of /mms/… stops serving the path its
// d_md names. Every request is one line of D/media.log:
//   <unix ms> <host 1|2> <method> <target> <status> <compact JSON of the headers>
// Thread-safe: the listeners' threads and the control routes share one lock.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tobrin/binary/node.h"

namespace tobrin::testserver {

struct ControlReply;

class MediaHost {
 public:
  // Starts both listeners; throws std::runtime_error when one cannot listen.
  explicit MediaHost(const std::filesystem::path& dir);
  ~MediaHost();
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;

  int port(int host) const;  // host 1 or 2
  // The answer's media_conn element: auth, ttl, auth_ttl, max_buckets and the listed hosts.
  binary::Node media_conn() const;
  // POST /_peer/host and /_peer/media; none for another path.
  bool control(const std::string& path, const std::string& body, int* status, std::string* reply);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrin::testserver
