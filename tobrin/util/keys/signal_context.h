// The one process-wide context of the Signal protocol library, with a crypto
// provider on OpenSSL 3 (random, HMAC-SHA256, SHA-512, AES-CBC with PKCS#5
// padding, AES-CTR) and recursive-mutex locking, so that calls from several
// threads are serialised as the library expects. Built on first use, never
// destroyed; every user of the library (keys, the Signal adapter) shares it.
#pragma once

struct signal_context;

namespace tobrin::keys {

signal_context* SignalContext();

}  // namespace tobrin::keys
