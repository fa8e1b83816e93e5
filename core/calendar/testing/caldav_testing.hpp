// Test support: a radicale calendar made and filled over HTTP.
#pragma once

#include <string>

#include "net/http_client.hpp"
#include "testing/peers/mail_servers.hpp"

namespace kavio::calendar::testing {

// Every call here signs in as the peer's own login and checks the server against the peer's CA
// file. The path is appended to base_url() unchanged, so it must start with a slash and already be
// encoded.
inline net::HttpResponse dav(const kavio::testing::peers::Radicale& r, const std::string& method,
                             const std::string& path, const std::string& body,
                             const std::string& type = "application/xml; charset=utf-8") {
  net::HttpRequest q;
  q.method = method;
  q.url = r.base_url() + path;
  q.body = body;
  q.headers = {{"Content-Type", type}};
  q.timeout_seconds = 30;
  q.ca_file = r.ca_file().string();
  q.basic_auth = net::BasicAuth{r.login().user, r.login().password};
  return net::http_request(q);
}

// A calendar collection at /<user>/<slug>/ with that display name.
inline int make_calendar(const kavio::testing::peers::Radicale& r, const std::string& slug, const std::string& name) {
  // The slug becomes a path segment and the name goes into the XML as it stands, so pass a slug
  // that needs no encoding and a name without markup characters.
  return dav(r, "MKCALENDAR", "/" + r.login().user + "/" + slug + "/",
             R"(<?xml version="1.0" encoding="utf-8"?><c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop><d:displayname>)" +
                 name + R"(</d:displayname></d:prop></d:set></c:mkcalendar>)")
      .status;
}

// Writes to the same user and slug path that make_calendar builds, so create the collection first.
// Only the status comes back, and a refused upload shows nowhere else.
inline int put_event(const kavio::testing::peers::Radicale& r, const std::string& slug, const std::string& file,
                     const std::string& ics) {
  return dav(r, "PUT", "/" + r.login().user + "/" + slug + "/" + file, ics, "text/calendar; charset=utf-8").status;
}

}  // namespace kavio::calendar::testing
