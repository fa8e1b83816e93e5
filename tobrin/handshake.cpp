// The client side of the Noise XX handshake with the service, and the check
// of the server's certificate chain. Every step fails with its own message,
// wrapping the lower layer's error, and nothing more is sent after a failure:
// the client's static key and payload leave only after the chain passed.
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tobrin/client.h"
#include "tobrin/proto/proto.h"
#include "tobrin/socket/noise_handshake.hpp"
#include "tobrin/store/store.h"
#include "tobrin/types/constants.h"
#include "tobrin/util/rt/select.hpp"
#include "waCert/WACert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace tobrin {

namespace {

using Details = WACert::CertChain::NoiseCertificate::Details;
using socket::ByteView;

// The Noise protocol name padded to 32 bytes: the initial hash as it stands.
constexpr char kNoiseStartPattern[] = "Noise_XX_25519_AESGCM_SHA256\0\0\0\0";
constexpr std::string_view noise_start_pattern() { return {kNoiseStartPattern, 32}; }

std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
ByteView as_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Error decode(ByteView bytes, google::protobuf::Message& msg) {
  try {
    proto::decode(as_text(bytes), msg);
    return {};
  } catch (const proto::DecodeError& e) {
    return Error::New(e.what());
  }
}

Error encode(const google::protobuf::Message& msg, std::string& out) {
  try {
    proto::encode(msg, out);
    return {};
  } catch (const proto::EncodeError& e) {
    return Error::New(e.what());
  }
}

// The root key as the table holds it: 64 hex digits. Anything else is no key.
bool root_key(keys::Key32& out) {
  const std::string& hex = types::service_constant(types::ServiceRole::WACertPubKey);
  if (hex.size() != 64) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t k = 0; k < 32; ++k) {
    int hi = val(hex[2 * k]), lo = val(hex[2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    out[k] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Every connection presents the same chain until the service rotates it, and
// a signature check is deterministic: the exact bytes of the last few checks
// that passed are kept, so a reconnect checks them by comparison. Failures
// are never kept; the validity windows are checked on every handshake.
class PassedSignatures {
 public:
  static constexpr std::size_t KEPT = 8;
  bool holds(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(kept_.begin(), kept_.end(), entry) != kept_.end();
  }
  void keep(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::find(kept_.begin(), kept_.end(), entry) != kept_.end()) return;
    if (kept_.size() == KEPT) kept_.erase(kept_.begin());
    kept_.push_back(std::move(entry));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> kept_;
};

PassedSignatures& passed_signatures() {
  static PassedSignatures kept;
  return kept;
}

bool verify(const keys::Key32& pub, const std::string& message, const std::string& signature) {
  keys::Signature sig;
  if (signature.size() != sig.size()) return false;
  // Key and signature have fixed sizes, so the message is what remains.
  std::string entry(pub.begin(), pub.end());
  entry += signature;
  entry += message;
  if (passed_signatures().holds(entry)) return true;
  std::copy(signature.begin(), signature.end(), sig.begin());
  if (!keys::VerifySignature(pub, as_bytes(message), sig)) return false;
  passed_signatures().keep(std::move(entry));
  return true;
}

// Nanoseconds since the epoch, wide enough for any 64-bit count of seconds.
using Wide = __int128;
constexpr Wide kNanos = 1000000000;
Wide wide(rt::WallTime t) { return t.time_since_epoch().count(); }

// A certificate bound as a civil time; values past the clock's range are
// written from their seconds alone.
std::string bound_text(std::uint64_t seconds) {
  if (seconds > static_cast<std::uint64_t>(INT64_MAX / kNanos)) return "@" + std::to_string(seconds);
  return formatCertTime(rt::WallTime(std::chrono::seconds(static_cast<std::int64_t>(seconds))));
}

}  // namespace

std::string formatCertTime(rt::WallTime t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t sec = ns / kNanos, frac = ns % kNanos;
  if (frac < 0) {
    frac += kNanos;
    --sec;
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return "@" + std::to_string(sec);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac) {
    char digits[24];  // room for any long long, though frac is below 10^9
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, off / 3600, (off % 3600) / 60,
                tm.tm_zone ? tm.tm_zone : "");
  return out + buf;
}

Error checkCertValidity(const Details& details, const rt::Clock& clock) {
  const rt::WallTime now = clock.wall_now();
  const Wide at = wide(now);
  const std::uint64_t notBefore = details.notbefore(), notAfter = details.notafter();
  if (at < static_cast<Wide>(notBefore) * kNanos)
    return Errorfv("certificate not valid yet (current time %s is before %s)", formatCertTime(now),
                   bound_text(notBefore));
  if (at > static_cast<Wide>(notAfter) * kNanos)
    return Errorfv("certificate expired (current time %s is after %s)", formatCertTime(now), bound_text(notAfter));
  return {};
}

Error verifyServerCert(std::span<const std::uint8_t> certDecrypted, std::span<const std::uint8_t> staticDecrypted,
                       const rt::Clock& clock) {
  WACert::CertChain chain;
  if (Error e = decode(certDecrypted, chain)) return Errorfv("failed to unmarshal noise certificate: %w", e);
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  if (!inter.has_details() || !inter.has_signature() || !leaf.has_details() || !leaf.has_signature())
    return Error::New("missing parts of noise certificate");
  if (inter.signature().size() != 64)
    return Errorfv("unexpected length of intermediate cert signature %d (expected 64)", inter.signature().size());
  if (leaf.signature().size() != 64)
    return Errorfv("unexpected length of leaf cert signature %d (expected 64)", leaf.signature().size());
  keys::Key32 root{};
  if (!root_key(root) || !verify(root, inter.details(), inter.signature()))
    return Error::New("failed to verify intermediate cert signature");
  Details interDetails;
  if (Error e = decode(as_bytes(inter.details()), interDetails))
    return Errorfv("failed to unmarshal noise certificate details: %w", e);
  if (interDetails.issuerserial() != 0)
    return Errorfv("unexpected intermediate issuer serial %d (expected %d)", interDetails.issuerserial(), 0);
  if (interDetails.key().size() != 32)
    return Errorfv("unexpected length of intermediate cert key %d (expected 32)", interDetails.key().size());
  keys::Key32 interKey{};
  std::copy(interDetails.key().begin(), interDetails.key().end(), interKey.begin());
  if (!verify(interKey, leaf.details(), leaf.signature())) return Error::New("failed to verify leaf cert signature");
  if (Error e = checkCertValidity(interDetails, clock)) return Errorfv("intermediate cert %w", e);
  Details leafDetails;
  if (Error e = decode(as_bytes(leaf.details()), leafDetails))
    return Errorfv("failed to unmarshal noise certificate details: %w", e);
  if (leafDetails.issuerserial() != interDetails.serial())
    return Errorfv("unexpected leaf issuer serial %d (expected %d)", leafDetails.issuerserial(), interDetails.serial());
  const std::string& leafKey = leafDetails.key();
  if (leafKey.size() != staticDecrypted.size() ||
      CRYPTO_memcmp(leafKey.data(), staticDecrypted.data(), staticDecrypted.size()) != 0)
    return Error::New("cert key doesn't match decrypted static");
  if (Error e = checkCertValidity(leafDetails, clock)) return Errorfv("leaf cert cert %w", e);
  return {};
}

Result<NodeQueue> Client::doHandshake(const std::shared_ptr<socket::FrameSocket>& fs,
                                      const keys::KeyPair& ephemeralKP) {
  std::weak_ptr<Client> self = weak_from_this();
  if (self.expired()) throw std::logic_error("doHandshake on a Client not owned by a shared_ptr");

  socket::NoiseHandshake nh;
  // Nothing was sent yet: the connection header is still due, and enters the transcript first.
  nh.Start(noise_start_pattern(), ByteView(socket::WAConnHeader, sizeof socket::WAConnHeader));
  nh.Authenticate(ephemeralKP.Pub);

  std::string data;
  {
    WAWebProtobufsWa6::HandshakeMessage hello;
    hello.mutable_clienthello()->set_ephemeral(std::string(ephemeralKP.Pub.begin(), ephemeralKP.Pub.end()));
    if (Error e = encode(hello, data)) return Errorfv("failed to marshal handshake message: %w", e);
  }
  if (Error e = fs->SendFrame(as_bytes(data))) return Errorfv("failed to send handshake message: %w", e);

  // Only the first frame or the time-out: a websocket closed meanwhile still ends by the time-out.
  std::optional<socket::Frame> resp;
  {
    rt::Timer timer(Clock, NoiseHandshakeResponseTimeout);
    auto got = fs->Frames.on_recv(resp);
    auto late = rt::on_timer(timer);
    if (rt::select(got, late) != 0 || !resp) {
      auto rest = rt::on_timer(timer);
      rt::select(rest);
      return Error::New("timed out waiting for handshake response");
    }
  }

  WAWebProtobufsWa6::HandshakeMessage msg;
  if (Error e = decode(resp->data(), msg)) return Errorfv("failed to unmarshal handshake response: %w", e);
  const auto& sh = msg.serverhello();
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload())
    return Error::New("missing parts of handshake response");
  const ByteView serverEphemeral = as_bytes(sh.ephemeral());

  nh.Authenticate(serverEphemeral);
  if (Error e = nh.MixSharedSecretIntoKey(ephemeralKP.Priv, serverEphemeral))
    return Errorfv("failed to mix server ephemeral key in: %w", e);
  socket::Bytes staticDecrypted;
  if (Error e = nh.Decrypt(as_bytes(sh.static_()), staticDecrypted))
    return Errorfv("failed to decrypt server static ciphertext: %w", e);
  if (staticDecrypted.size() != 32)
    return Errorfv("unexpected length of server static plaintext %d (expected 32)", staticDecrypted.size());
  if (Error e = nh.MixSharedSecretIntoKey(ephemeralKP.Priv, staticDecrypted))
    return Errorfv("failed to mix server static key in: %w", e);
  socket::Bytes certDecrypted;
  if (Error e = nh.Decrypt(as_bytes(sh.payload()), certDecrypted))
    return Errorfv("failed to decrypt noise certificate ciphertext: %w", e);
  if (Error e = verifyServerCert(certDecrypted, staticDecrypted, *Clock))
    return Errorfv("failed to verify server cert: %w", e);

  socket::Bytes encryptedPubkey;
  if (Error e = nh.Encrypt(Store->NoiseKey.Pub, encryptedPubkey)) return e;
  if (Error e = nh.MixSharedSecretIntoKey(Store->NoiseKey.Priv, serverEphemeral))
    return Errorfv("failed to mix noise private key in: %w", e);

  std::unique_ptr<WAWebProtobufsWa6::ClientPayload> payload =
      GetClientPayload ? GetClientPayload() : Store->GetClientPayload();
  if (!payload) return Error::New("got nil client payload");
  std::string payloadBytes;
  if (Error e = encode(*payload, payloadBytes)) return Errorfv("failed to marshal client finish payload: %w", e);
  socket::Bytes encryptedPayload;
  if (Error e = nh.Encrypt(as_bytes(payloadBytes), encryptedPayload)) return e;

  {
    WAWebProtobufsWa6::HandshakeMessage finish;
    auto* cf = finish.mutable_clientfinish();
    cf->set_static_(std::string(encryptedPubkey.begin(), encryptedPubkey.end()));
    cf->set_payload(std::string(encryptedPayload.begin(), encryptedPayload.end()));
    if (Error e = encode(finish, data)) return Errorfv("failed to marshal handshake finish message: %w", e);
  }
  if (Error e = fs->SendFrame(as_bytes(data))) return Errorfv("failed to send handshake finish message: %w", e);

  NodeQueue queue(handlerQueueSize);
  socket::DisconnectHandler onDisc = [self](const rt::Ctx& ctx, const std::shared_ptr<socket::NoiseSocket>& ns,
                                            bool remote) {
    if (auto c = self.lock()) c->onDisconnect(ctx, ns, remote);
  };
  std::shared_ptr<socket::NoiseSocket> ns;
  if (Error e = nh.Finish(fs, makeFrameHandler(queue), std::move(onDisc), ns))
    return Errorfv("failed to create noise socket: %w", e);
  socket = std::move(ns);
  return queue;
}

socket::FrameHandler Client::makeFrameHandler(NodeQueue queue) {
  std::weak_ptr<Client> self = weak_from_this();
  return [self, queue](const rt::Ctx& ctx, std::span<std::uint8_t> data) mutable {
    if (auto c = self.lock()) c->handleFrame(ctx, data, queue);
  };
}

}  // namespace tobrin
