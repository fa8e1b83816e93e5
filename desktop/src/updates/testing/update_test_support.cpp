/*
 * Makes signed keys, archives and a loopback HTTPS server for update tests, using real signatures
 * and real TLS. A TestKey supplies both the public key text and the signatures of minisign_sign(),
 * so the two match only when they come from the same key. TlsServer runs an accept thread that
 * starts one thread per connection; these share the routes, hit counts and thread list under mu_.
 * The destructor ends the accept thread before it joins the others.
 */
#include "updates/testing/update_test_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "testing/peers/test_ca.hpp"
#include "updates/minisign.hpp"

namespace kavio::desktop::testing {

// Keeps the OpenSSL type out of the header. The connection threads share this one context, so it
// is freed after they are joined.
struct TlsServer::Impl {
  SSL_CTX* ctx = nullptr;
};

// The encoded line holds 2 + 8 + 32 = 42 bytes, which base64 turns into 56 characters. The tag is
// "Ed" for both signature forms; the signature line tells them apart.
std::string TestKey::public_key_file() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  return "untrusted comment: minisign public key " + minisign_key_id_hex(key_id) + "\n" + base64_encode(raw) + "\n";
}

std::string TestKey::public_key_setting() const { return base64_encode(public_key_file()); }

TestKey make_test_key() {
  // sodium_init() returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls work.
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  TestKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  randombytes_buf(k.key_id.data(), k.key_id.size());
  return k;
}

std::string minisign_sign(const TestKey& key, const std::string& data, bool prehashed,
                          const std::string& trusted_comment) {
  std::array<unsigned char, 64> sig{};
  if (prehashed) {
    unsigned char digest[64];
    // The unkeyed 64-byte BLAKE2b hash is signed in place of the data. A verifier has to hash the
    // same way, which the "ED" tag tells it.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, key.secret_key.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         key.secret_key.data());
  }
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key.key_id.data()), 8);
  line.append(reinterpret_cast<const char*>(sig.data()), 64);

  // The second signature covers the 64 raw bytes of the first one followed by the comment text,
  // without the "trusted comment: " label or the newline. A change to either of them breaks it.
  std::string global_msg(reinterpret_cast<const char*>(sig.data()), 64);
  global_msg += trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                       global_msg.size(), key.secret_key.data());
  return "untrusted comment: signature from minisign secret key\n" + base64_encode(line) + "\ntrusted comment: " +
         trusted_comment + "\n" + base64_encode(std::string(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A tar header comes before its data, so the size must be set before the header is
        // written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ArchiveEntry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and the last gzip bytes into out, so it must come before
  // the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TlsServer::TlsServer(const std::string&) : impl_(new Impl) {
  // The run's test CA: clients trust its root file and nothing else.
  const auto& ca = kavio::testing::peers::TestCa::shared();
  ca_file_ = ca.ca_file().string();
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, ca.chain_file().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, ca.key_file().c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the test certificate");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port, which getsockname() reads back below;
  // servers running side by side do not clash.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  accept_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stopping_ when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// Once the accept thread is gone, no connection thread can be added. The joins run without mu_
// because serve() takes it and would deadlock. They wait for a blocked before_reply, so a test
// must let it return.
TlsServer::~TlsServer() {
  stopping_ = true;
  accept_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(impl_->ctx);
  delete impl_;
}

std::string TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsServer::set_route(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

int TlsServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void TlsServer::serve(int fd) {
  // A receive gives up after 5 s, so a silent client cannot hold its thread, and with it the
  // destructor, for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(impl_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    // For "GET /feed HTTP/1.1" the spaces are at 3 and 9, so substr(4, 5) gives "/feed". A query
    // string stays in the path and must be part of the route's key.
    if (auto sp = req.find(' '); sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    Route route(404, "not found");
    {
      std::lock_guard lock(mu_);
      // Counted before the reply, and for paths without a route too. The route is copied out so
      // that before_reply can block without holding mu_.
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    if (route.before_reply) route.before_reply();
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nConnection: close\r\n";
    for (auto& [k, v] : route.headers) head += k + ": " + v + "\r\n";
    if (route.status != 204) head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    head += "\r\n";
    std::string reply = head + (route.status == 204 ? std::string() : route.body);
    size_t off = 0;
    while (off < reply.size()) {
      int n = SSL_write(ssl, reply.data() + off, static_cast<int>(std::min<size_t>(reply.size() - off, 1 << 16)));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace kavio::desktop::testing
