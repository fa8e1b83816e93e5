// Bounded line transport over file descriptors, shared by the MCP server loop
// and the client: a line longer than the cap is discarded whole, and a read
// past its deadline ends the wait instead of blocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavio::mcp {

// One line of a tool result or inventory page can hold 8 MiB of content plus
// the envelope; this leaves room for escaping.
inline constexpr std::size_t MAX_LINE_BYTES = 4 * 8'388'608;

class LineReader {
 public:
  enum class Status { Line, TooLong, End, Timeout };
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  explicit LineReader(int fd, std::size_t max_line = MAX_LINE_BYTES) : fd_(fd), max_(max_line) {}

  // The next line without its line feed. A final line without one counts.
  // TooLong: the line was consumed and dropped. End: end of input or a read
  // error. Timeout: the deadline passed first; the partial line is kept.
  Status next(std::string& line, Deadline deadline = std::nullopt);

 private:
  bool fill(Deadline deadline, bool& timed_out);

  int fd_;
  std::size_t max_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool discarding_ = false;
  bool eof_ = false;
};

// Writes all of text and a line feed; false when the peer is gone.
bool write_line(int fd, std::string_view text);

}  // namespace kavio::mcp
