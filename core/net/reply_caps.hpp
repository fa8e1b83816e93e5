// The size bound of every read from a server that is not ours, in decoded
// bytes (the client's max_body_bytes counts after Content-Encoding). One
// constant per outside read; a reply past its bound fails the request with
// "BodyTooLarge" before the caller reads any of it.
#pragma once

#include <cstddef>

namespace kavio::net {

inline constexpr std::size_t KIB = 1024;
inline constexpr std::size_t MIB = 1024 * KIB;

// The ntfy server's answer to a publish: a small JSON echo, never read.
inline constexpr std::size_t NTFY_PUBLISH_REPLY_MAX_BYTES = 64 * KIB;
// One poll of the feedback control topic: its events since the cursor.
inline constexpr std::size_t FEEDBACK_POLL_MAX_BYTES = 1 * MIB;
// The managed service's daily status: a handful of counters.
inline constexpr std::size_t MANAGED_STATUS_MAX_BYTES = 64 * KIB;
// A cloud provider's answer to one model call (Anthropic, OpenAI-compatible).
inline constexpr std::size_t CLOUD_MODEL_REPLY_MAX_BYTES = 16 * MIB;
// Vesk's answer to one typed judgement.
inline constexpr std::size_t VESK_REPLY_MAX_BYTES = 4 * MIB;
// doctor's loopback probes (the local engine's model list, the window's handshake).
inline constexpr std::size_t DOCTOR_PROBE_MAX_BYTES = 4 * MIB;
// One ICS feed; one CalDAV reply.
inline constexpr std::size_t ICS_FEED_MAX_BYTES = 16 * MIB;
inline constexpr std::size_t CALDAV_REPLY_MAX_BYTES = 16 * MIB;
// One public web page the chat assistant reads (net/public_page.hpp).
inline constexpr std::size_t PUBLIC_PAGE_MAX_BYTES = 512 * KIB;
// An MCP server's reply over HTTP is bounded by mcp::MAX_LINE_BYTES
// (mcp/framing.hpp), counted over the whole reply of one request.

}  // namespace kavio::net
