// The fake phone: the account side of a QR pairing, made from the code text
// alone. Its HMAC and Base64 are OpenSSL's, apart from the client's.
#include "tobrin/testserver/fake_phone.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include "tobrin/binary/binary.h"
#include "tobrin/types/jid.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace tobrin::testserver {

namespace {

using PhoneBytes = FakePhone::Bytes;

// EVP_DecodeBlock turns each group of four characters into three bytes and counts padding as zero
// bytes, so the '=' signs are subtracted afterwards. "QUI=" decodes to 3 bytes and is cut to the 2
// of "AB". Empty text, or a length that is not a multiple of four, gives nullopt.
std::optional<PhoneBytes> phone_b64_decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  PhoneBytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string phone_b64url(const PhoneBytes& b, bool padded) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends but leaves out of its count. For 32
  // bytes the buffer has 45 characters, the padded text 44 and the unpadded text 43.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!padded)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Empty fields are kept, so "a,,b" gives three and an empty string gives one. This lets scan
// demand an exact number of fields.
std::vector<std::string> phone_split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

std::string phone_str(const PhoneBytes& b) { return std::string(b.begin(), b.end()); }
PhoneBytes phone_bytes(const std::string& s) { return PhoneBytes(s.begin(), s.end()); }

PhoneBytes phone_frame(const binary::Node& n) { return *binary::Marshal(n); }

// Returns an empty string both when the attribute is absent and when it holds something other than
// a string, such as a JID.
std::string phone_attr(const binary::Node& n, std::string_view key) {
  if (const auto* v = n.Attrs.find(key))
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

// Joins the parts with no separators or lengths, so the order in which a caller lists them is part
// of what gets signed.
std::string phone_sign_input(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Takes at most 32 bytes; shorter input leaves the rest of the key zero.
keys::Key32 phone_key32(const PhoneBytes& b) {
  keys::Key32 k{};
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), k.begin());
  return k;
}

}  // namespace

FakePhone::FakePhone(std::vector<std::string> refs) : refs_(std::move(refs)) {}

// Each ref becomes its own child node, in the order given to the constructor.
FakePhone::Bytes FakePhone::pair_device_frame() const {
  binary::NodeList kids;
  for (const auto& r : refs_) kids.push_back(binary::Node{"ref", {}, phone_bytes(r)});
  binary::Node iq{"iq",
                  {{"from", types::ServerJID()}, {"id", pair_device_id_}, {"type", std::string("set")},
                   {"xmlns", std::string("md")}},
                  binary::NodeList{binary::Node{"pair-device", {}, std::move(kids)}}};
  return phone_frame(iq);
}

// Plays the phone reading the QR code: it parses the code, signs the device's identity key and
// returns the pair-success frame. On a malformed code it returns nullopt and puts the reason in
// error, if one was given; on success error is left untouched.
std::optional<FakePhone::Bytes> FakePhone::scan(const std::string& code, Tamper tamper, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<Bytes> {
    if (error) *error = why;
    return std::nullopt;
  };
  const auto hash = code.find('#');
  if (hash == std::string::npos) return fail("no fragment in the code");
  // What counts is the text after the first '#'. It must have five comma-separated fields, of
  // which the second to fourth are read: noise key, identity key and secret.
  const auto fields = phone_split(code.substr(hash + 1), ',');
  if (fields.size() != 5) return fail("the code has no five fields");
  const auto noisePub = phone_b64_decode(fields[1]);
  const auto identityPub = phone_b64_decode(fields[2]);
  const auto advSecret = phone_b64_decode(fields[3]);
  if (!noisePub || noisePub->size() != 32 || !identityPub || identityPub->size() != 32 || !advSecret)
    return fail("the code's keys do not decode");
  {
    // Kept for answer_frame, which needs this key to check the device's signature, so a scan has
    // to come before the device's confirmation. Another scan replaces it.
    std::lock_guard lk(mu_);
    identity_pub_ = *identityPub;
  }

  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(1234);
  details.set_timestamp(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  details.set_keyindex(key_index);
  details.set_accounttype(WAAdv::E2EE);
  details.set_devicetype(WAAdv::E2EE);
  // Serialized once and reused, because the signature must cover exactly the bytes that are sent.
  const std::string detailsBytes = details.SerializeAsString();

  const std::string accountPub(account_key.Pub.begin(), account_key.Pub.end());
  // The explicit length of 2 keeps the zero byte of the prefix; a plain C string would end after
  // 0x06. The device's own signature uses the prefix 06 01, so neither signature can stand in for
  // the other.
  const std::string message = phone_sign_input({std::string("\x06\x00", 2), detailsBytes, phone_str(*identityPub)});
  auto sig = keys::SignMessage(account_key.Priv,
                               std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  std::string accountSig(sig.begin(), sig.end());
  // Flipped before the identity is serialized, so the HMAC below is computed over the altered
  // signature and still matches. Only a check of the signature itself can reject this frame.
  if (tamper == Tamper::signature) accountSig[0] = static_cast<char>(accountSig[0] ^ 0x01);

  WAAdv::ADVSignedDeviceIdentity signedIdentity;
  signedIdentity.set_details(detailsBytes);
  signedIdentity.set_accountsignaturekey(accountPub);
  signedIdentity.set_accountsignature(accountSig);
  const std::string signedBytes = signedIdentity.SerializeAsString();

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // Keyed with the decoded secret from the code, not its Base64 text, and computed over the same
  // bytes that go into the container.
  HMAC(EVP_sha256(), advSecret->data(), static_cast<int>(advSecret->size()),
       reinterpret_cast<const unsigned char*>(signedBytes.data()), signedBytes.size(), mac, &macLen);
  std::string macText(reinterpret_cast<const char*>(mac), macLen);
  // The counterpart case: the account signature stays valid and only the HMAC is wrong.
  if (tamper == Tamper::hmac) macText[0] = static_cast<char>(macText[0] ^ 0x01);

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signedBytes);
  container.set_hmac(macText);
  container.set_accounttype(WAAdv::E2EE);

  WACompanionReg::ClientPairingProps props;
  props.set_ischatdblidmigrated(true);

  // The phone-number JID and the linked-ID JID differ in user and server but carry the same device
  // number.
  types::JID pn;
  pn.User = pn_user;
  pn.Device = device;
  pn.Server = types::PhoneServer();
  types::JID lid;
  lid.User = lid_user;
  lid.Device = device;
  lid.Server = types::LinkedIdServer();

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  binary::Node success{
      "pair-success",
      {},
      binary::NodeList{
          binary::Node{"device-identity", {}, phone_bytes(container.SerializeAsString())},
          binary::Node{"biz", {{"name", std::string("")}}, {}},
          binary::Node{"device", {{"jid", pn}, {"lid", lid}}, {}},
          binary::Node{"platform", {{"name", std::string("android")}}, {}},
          binary::Node{"client-props", {}, phone_bytes(props.SerializeAsString())},
      }};
  binary::Node iq{"iq",
                  {{"from", types::ServerJID()}, {"id", pair_success_id_}, {"t", std::to_string(now)},
                   {"type", std::string("set")}, {"xmlns", std::string("md")}},
                  binary::NodeList{std::move(success)}};
  return phone_frame(iq);
}

// An empty from means the server itself. Text that does not parse as a JID is sent as a plain
// string attribute instead of being dropped.
FakePhone::Bytes FakePhone::companion_reg_refresh_frame(const std::string& from) const {
  binary::AttrValue sender = types::ServerJID();
  if (!from.empty()) {
    auto parsed = types::ParseJID(from);
    sender = parsed ? binary::AttrValue(*parsed) : binary::AttrValue(from);
  }
  binary::Node n{"notification",
                 {{"from", sender}, {"id", std::string("refresh-1")}, {"type", std::string("companion_reg_refresh")}},
                 binary::NodeList{binary::Node{"pair-device-rotate-qr", {}, {}}}};
  return phone_frame(n);
}

// The challenge is a constant 32 bytes in unpadded base64url, so the text is identical on every
// call, and passkey_frame depends on that.
std::string FakePhone::passkey_options_json() const {
  return R"({"challenge":")" + phone_b64url(PhoneBytes(32, 0x2a), false) +
         R"(","timeout":60000,"rpId":"passkey.invalid","allowCredentials":[],"userVerification":"preferred"})";
}

FakePhone::Bytes FakePhone::passkey_frame(bool padded) const {
  std::string json = passkey_options_json();
  if (padded) {
    const std::string plain = phone_b64url(PhoneBytes(32, 0x2a), false);
    // Finds the challenge by encoding the same 32 bytes again and swaps in the form with a
    // trailing '='. The bytes here and in passkey_options_json must change together, or the search
    // finds nothing and replace throws.
    json.replace(json.find(plain), plain.size(), phone_b64url(PhoneBytes(32, 0x2a), true));
  }
  binary::Node n{"notification",
                 {{"from", types::ServerJID()}, {"id", std::string("passkey-1")},
                  {"type", std::string("passkey_prologue_request")}},
                 binary::NodeList{binary::Node{"passkey_request_options", {}, phone_bytes(json)}}};
  return phone_frame(n);
}

// The returned function captures this, so the FakePhone must outlive it.
std::function<std::vector<FakePhone::Bytes>(const FakePhone::Bytes&)> FakePhone::answer() {
  return [this](const Bytes& frame) { return answer_frame(frame); };
}

// Handles one frame from the device. Frames that do not decode, and nodes other than iq, are
// ignored and not recorded; the passkey query is the one request that gets a reply.
std::vector<FakePhone::Bytes> FakePhone::answer_frame(const Bytes& frame) {
  auto body = binary::Unpack(frame);
  if (!body) return {};
  auto node = binary::Unmarshal(*body);
  if (!node || node->Tag != "iq") return {};
  // Held to the end, since the code below appends to iqs_, reads identity_pub_ and may set
  // confirmation_, while a test may be reading them from another thread.
  std::lock_guard lk(mu_);
  iqs_.push_back(*node);
  const std::string type = phone_attr(*node, "type");
  if (type == "get" && phone_attr(*node, "xmlns") == "md" &&
      node->GetOptionalChildByTag({"passkey_request_options"}).second) {
    // Repeats the id of the query, which is how the asker matches a result to its request.
    binary::Node res{"iq",
                     {{"from", types::ServerJID()}, {"id", phone_attr(*node, "id")}, {"type", std::string("result")}},
                     binary::NodeList{binary::Node{"passkey_request_options", {}, phone_bytes(passkey_options_json())}}};
    return {phone_frame(res)};
  }
  auto [sign, found] = node->GetOptionalChildByTag({"pair-device-sign", "device-identity"});
  if (type == "result" && found) {
    Confirmation c;
    const std::string idx = phone_attr(sign, "key-index");
    // A missing key-index counts as 0; any other text must start with a number, as stoul throws
    // otherwise.
    c.key_index = idx.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(idx));
    WAAdv::ADVSignedDeviceIdentity got;
    const auto* content = std::get_if<binary::Bytes>(&sign.Content);
    if (content && got.ParseFromArray(content->data(), static_cast<int>(content->size()))) {
      c.account_key_present = got.has_accountsignaturekey();
      const std::string accountPub(account_key.Pub.begin(), account_key.Pub.end());
      // Rebuilds what the device should have signed: its prefix, the returned details, the scanned
      // identity key and the account key. The account key is the phone's own copy, so the check
      // also works when the reply leaves that field out, which account_key_present records
      // separately.
      const std::string message =
          phone_sign_input({std::string("\x06\x01", 2), got.details(), phone_str(identity_pub_), accountPub});
      keys::Signature sig{};
      // A signature of any other length is not verified, and device_signature_valid keeps its
      // initial value.
      if (got.devicesignature().size() == 64) {
        std::copy(got.devicesignature().begin(), got.devicesignature().end(), sig.begin());
        c.device_signature_valid = keys::VerifySignature(
            phone_key32(identity_pub_), std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
            sig);
      }
    }
    // Stored even if the content did not parse, so a test can tell a bad confirmation from none. A
    // later one overwrites it.
    confirmation_ = c;
  }
  return {};
}

// Returns a copy made under the lock, so the caller can inspect it while more frames arrive.
std::optional<FakePhone::Confirmation> FakePhone::confirmation() const {
  std::lock_guard lk(mu_);
  return confirmation_;
}

// Also a copy, holding every decoded iq in order of arrival, including those that got no answer.
std::vector<binary::Node> FakePhone::iqs() const {
  std::lock_guard lk(mu_);
  return iqs_;
}

}  // namespace tobrin::testserver
