#include "mcp/framing.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kavio::mcp {

bool LineReader::fill(Deadline deadline, bool& timed_out) {
  timed_out = false;
  if (deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return false;
    }
  }
  // Read straight into the buffer: a large reply is not copied twice. Room
  // is made for what is waiting, so that a short line does not zero (and
  // fault in) a quarter megabyte first.
  constexpr std::size_t CHUNK = 256 * 1024, SHORT = 4096;
  int waiting = 0;
  const std::size_t room =
      ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0 ? std::min<std::size_t>(waiting, CHUNK) : SHORT;
  const std::size_t had = buf_.size();
  if (had + room > buf_.capacity()) {
    // Doubling near the bound would copy a buffer of the bound's size into
    // one of twice it: a long line takes its whole room at a quarter of the
    // bound, which costs memory only as it is written.
    const std::size_t whole = max_ + CHUNK + 1;
    buf_.reserve(had + room > max_ / 4 ? std::max(had + room, whole) : std::max(had + room, 2 * buf_.capacity()));
  }
  buf_.resize(had + room);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + had, room);
    if (n > 0) {
      buf_.resize(had + static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    buf_.resize(had);
    return false;
  }
}

LineReader::Status LineReader::next(std::string& line, Deadline deadline) {
  for (;;) {
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      bool dropped = discarding_ || nl > max_;
      if (!dropped && nl + 1 == buf_.size()) {
        // The buffer holds just this line: hand it over instead of copying.
        line.swap(buf_);
        line.resize(nl);
        buf_.clear();
      } else {
        if (!dropped) line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
      }
      scanned_ = 0;
      discarding_ = false;
      if (dropped) return Status::TooLong;
      return Status::Line;
    }
    if (buf_.size() > max_) {
      // Keep memory bounded: forget what was read and drop up to the next line feed.
      buf_.clear();
      discarding_ = true;
    }
    scanned_ = buf_.size();
    if (eof_) {
      if (discarding_) {
        discarding_ = false;
        return Status::TooLong;
      }
      if (buf_.empty()) return Status::End;
      line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      return Status::Line;
    }
    bool timed_out = false;
    if (!fill(deadline, timed_out)) {
      if (timed_out) return Status::Timeout;
      eof_ = true;
    }
  }
}

bool write_line(int fd, std::string_view text) {
  // The text and its line feed go out together, without copying the text.
  static const char LF = '\n';
  std::size_t done = 0;
  const std::size_t total = text.size() + 1;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < text.size()) parts[count++] = {const_cast<char*>(text.data() + done), text.size() - done};
    parts[count++] = {const_cast<char*>(&LF), 1};
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kavio::mcp
