// The server's other pairing notices: the passkey request with its options,
// the passkey continuation and the link-code step (neither of the last two
// can be pending here), and the request for fresh QR material.
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"
#include "tobrin/util/base64/base64.h"

namespace tobrin {

namespace {

std::string passkey_content_type(const binary::NodeContent& c) {
  switch (c.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "[]binary.Node";
    case 2:
      return "[]uint8";
    case 3:
      return "string";
    default:
      return "types.JID";
  }
}

bool passkey_has_child(const binary::Node& node, std::string_view tag) {
  return node.GetOptionalChildByTag({tag}).second;
}

}  // namespace

Result<types::WebAuthnPublicKey> parsePasskeyNotification(const binary::Node& node) {
  auto [child, ok] = node.GetOptionalChildByTag({"passkey_request_options"});
  if (!ok) return MakeElementMissingError({"passkey_request_options", "passkey notification"});
  const auto* content = std::get_if<binary::Bytes>(&child.Content);
  if (!content)
    return Errorfv("unexpected content type %T for <passkey_request_options> node",
                   FmtArg::other(passkey_content_type(child.Content), ""));
  types::WebAuthnPublicKey key;
  if (Error err = types::UnmarshalJSON(
          std::string_view(reinterpret_cast<const char*>(content->data()), content->size()), key))
    return Errorfv("failed to unmarshal <passkey_request_options> content: %w", err);
  return key;
}

Result<types::WebAuthnPublicKey> Client::getPasskeyRequestOptions(const rt::Ctx& ctx) {
  infoQuery q;
  q.Namespace = "md";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{binary::Node{"passkey_request_options", {}, {}}};
  auto resp = sendIQ(ctx, q);
  if (!resp) return resp.error();
  return parsePasskeyNotification(*resp);
}

void Client::handlePasskeyNotification(const rt::Ctx& ctx, const binary::Node& node) {
  const types::JID from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from != types::ServerJID()) {
    log().Warnf("Ignoring passkey notification from non-server JID %s", from);
    return;
  }
  auto options = parsePasskeyNotification(node);
  if (!options) {
    log().Warnf("Failed to parse passkey notification: %v", options.error());
    auto fetched = getPasskeyRequestOptions(ctx);
    if (!fetched) {
      log().Warnf("Failed to fetch passkey options: %v", fetched.error());
      dispatchEvent(events::PairPasskeyError{
          Errorfv("failed to parse passkey notification: %w (fetching key also failed: %w)", options.error(),
                  fetched.error()),
          false});
      return;
    }
    log().Debugf("Successfully fetched passkey options after failing to parse notification");
    options = std::move(fetched);
  }
  const binary::Bytes oldSecret = Store->AdvSecretKey;
  Store->AdvSecretKey = newADVSecret();
  dispatchEvent(events::PairPasskeyRequest{*options});
  // Codes already handed out carry the old secret: the QR channel rewrites them.
  dispatchEvent(events::RotateADVSecret{util::base64::Encode(oldSecret), util::base64::Encode(Store->AdvSecretKey)});
}

Error Client::handlePasskeyContinuationNotification(const rt::Ctx&, const binary::Node&) {
  return Error::New("received passkey continuation notification without a linking cache");
}

void Client::tryHandlePasskeyContinuationNotification(const rt::Ctx& ctx, const binary::Node& node) {
  const types::JID from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from != types::ServerJID()) {
    log().Warnf("Ignoring passkey continuation notification from non-server JID %s", from);
    return;
  }
  Error err = handlePasskeyContinuationNotification(ctx, node);
  log().Warnf("Failed to handle passkey continuation notification: %v", err);
  dispatchEvent(events::PairPasskeyError{err, true});
}

Error Client::handleCodePairNotification(const rt::Ctx&, const binary::Node& node) {
  if (!passkey_has_child(node, "link_code_companion_reg"))
    return MakeElementMissingError({"link_code_companion_reg", "notification"});
  return Error::New("received code pair notification without a pending pairing");
}

void Client::tryHandleCodePairNotification(const rt::Ctx& ctx, const binary::Node& node) {
  if (Error err = handleCodePairNotification(ctx, node)) log().Errorf("Failed to handle code pair notification: %s", err);
}

bool Client::handlePairingNotification(const rt::Ctx& ctx, const binary::Node& node) {
  const std::string type = node.AttrGetter().OptionalString("type");
  if (type == "companion_reg_refresh") {
    // Fresh QR material is the server's call alone.
    const types::JID from = node.AttrGetter().OptionalJIDOrEmpty("from");
    if (from != types::ServerJID()) {
      log().Warnf("Ignoring companion reg refresh notification from non-server JID %s", from);
    } else if (passkey_has_child(node, "companion_reg_refresh") || passkey_has_child(node, "pair-device-rotate-qr")) {
      rotateADVSecret(ctx);
    } else {
      log().Debugf("Unrecognized companion reg refresh notification: %s", dumpNode(node));
    }
  } else if (type == "passkey_prologue_request") {
    handlePasskeyNotification(ctx, node);
  } else if (type == "crsc_continuation") {
    go("pkcont", [ctx, node](Client& c) { c.tryHandlePasskeyContinuationNotification(ctx, node); });
  } else if (type == "link_code_companion_reg") {
    go("lcode", [ctx, node](Client& c) { c.tryHandleCodePairNotification(ctx, node); });
  } else {
    return false;
  }
  return true;
}

}  // namespace tobrin
