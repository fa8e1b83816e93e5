// The responder's handshake messages and the certificate chain, on the
// service's message schema. Apart from the socket peer so that programs
// without a responder do not build the schema.
#include "tobrin/testserver/noise_wire.hpp"
#include "tobrin/testserver/testserver.hpp"

#include "waCert/WACert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace tobrin::testserver {

namespace {

std::string wire_str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string encode_cert(const CertSpec& c, const Bytes& subject_key, const keys::KeyPair& issuer) {
  WACert::CertChain::NoiseCertificate::Details d;
  if (c.serial) d.set_serial(*c.serial);
  if (c.issuer_serial) d.set_issuerserial(*c.issuer_serial);
  d.set_key(wire_str(c.key ? *c.key : subject_key));
  if (c.not_before) d.set_notbefore(*c.not_before);
  if (c.not_after) d.set_notafter(*c.not_after);
  std::string details = c.raw_details ? wire_str(*c.raw_details) : d.SerializeAsString() + wire_str(c.extra_fields);
  const keys::KeyPair& signer = c.signer ? *c.signer : issuer;
  auto sig = keys::SignMessage(signer.Priv,
                               std::span(reinterpret_cast<const std::uint8_t*>(details.data()), details.size()));
  std::string signature(sig.begin(), sig.end());
  if (c.signature_size) signature.resize(*c.signature_size, '\0');
  WACert::CertChain::NoiseCertificate cert;
  if (!c.no_details) cert.set_details(details);
  if (!c.no_signature) cert.set_signature(signature);
  return cert.SerializeAsString();
}

}  // namespace

Bytes Chain::encode(const Bytes& leaf_key) const {
  WACert::CertChain chain;
  chain.mutable_leaf()->ParseFromString(encode_cert(leaf_cert, leaf_key, intermediate));
  chain.mutable_intermediate()->ParseFromString(encode_cert(intermediate_cert, key_bytes(intermediate.Pub), root));
  std::string out = chain.SerializeAsString() + wire_str(extra_fields);
  return Bytes(out.begin(), out.end());
}

namespace wire {

bool read_client_hello(const Bytes& frame, Bytes& ephemeral) {
  WAWebProtobufsWa6::HandshakeMessage hello;
  if (!hello.ParseFromArray(frame.data(), int(frame.size())) || !hello.has_clienthello()) return false;
  ephemeral.assign(hello.clienthello().ephemeral().begin(), hello.clienthello().ephemeral().end());
  return true;
}

Bytes write_server_hello(const Bytes& ephemeral, const Bytes* static_ct, const Bytes& payload) {
  WAWebProtobufsWa6::HandshakeMessage out;
  auto* sh = out.mutable_serverhello();
  sh->set_ephemeral(wire_str(ephemeral));
  if (static_ct) sh->set_static_(wire_str(*static_ct));
  sh->set_payload(wire_str(payload));
  std::string enc = out.SerializeAsString();
  return Bytes(enc.begin(), enc.end());
}

bool read_client_finish(const Bytes& frame, Bytes& static_ct, Bytes& payload) {
  WAWebProtobufsWa6::HandshakeMessage fin;
  if (!fin.ParseFromArray(frame.data(), int(frame.size())) || !fin.has_clientfinish()) return false;
  const auto& cf = fin.clientfinish();
  static_ct.assign(cf.static_().begin(), cf.static_().end());
  payload.assign(cf.payload().begin(), cf.payload().end());
  return true;
}

}  // namespace wire

}  // namespace tobrin::testserver
