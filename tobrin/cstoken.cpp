// CS tokens: an HMAC of the recipient's LID under the account's NCT salt,
// carried by a direct message that holds no valid privacy token; and the
// keeping of that salt.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tobrin/client.h"
#include "tobrin/store/store.h"

namespace tobrin {

binary::Bytes Client::generateCsToken(const rt::Ctx& ctx, const types::JID& jid) {
  if (!shouldSendCsToken(jid)) return {};
  auto salt = Store->NCTSalt->GetNCTSalt(*ctx);
  if (!salt) {
    log().Debugf("Failed to load NCT salt for cstoken: %v", salt.error());
    return {};
  }
  if (salt->empty()) return {};
  types::JID r = jid.ToNonAD();
  if (r.Server == types::PhoneServer()) {
    auto lid = Store->LIDs->GetLIDForPN(*ctx, r);
    if (!lid) {
      log().Debugf("Failed to resolve LID for cstoken JID %s: %v", r, lid.error());
      return {};
    }
    if (lid->IsEmpty()) return {};
    r = lid->ToNonAD();
  } else if (r.Server != types::LinkedIdServer()) {
    return {};
  }
  if (r.Server != types::LinkedIdServer()) return {};
  const std::string text = r.User + "@" + types::LinkedIdServer();
  binary::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), salt->data(), static_cast<int>(salt->size()), reinterpret_cast<const uint8_t*>(text.data()),
            text.size(), out.data(), &len))
    return {};
  out.resize(len);
  return out;
}

Error Client::storeNCTSalt(const rt::Ctx& ctx, const binary::Bytes& salt) {
  if (salt.empty()) return {};
  if (Error err = Store->NCTSalt->PutNCTSalt(*ctx, salt)) return err;
  log().Debugf("Stored new NCT salt");
  return {};
}

Error Client::clearNCTSalt(const rt::Ctx& ctx) {
  log().Debugf("Clearing NCT salt");
  return Store->NCTSalt->DeleteNCTSalt(*ctx);
}

}  // namespace tobrin
