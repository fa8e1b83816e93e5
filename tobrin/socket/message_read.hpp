// Reading one whole websocket message into one piece of memory. Used by the
// frame socket's connection and by the loopback test server; include only
// where the websocket stack is included already.
//
// The websocket stream's own message read gives the inflater its output in
// chunks. When a chunk runs out inside a compressed message's last code,
// after the message's last byte was taken in, the rest of that code only
// comes out with the flush tail the stream appends on its next call, and the
// stream fails the message as an incomplete deflate block (a run of one byte
// that ends just past a chunk does it). So the inflater is given room for the
// largest message the stream accepts, in one piece, and the message is
// copied out of it whole.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tobrin::socket {

// Address space for one message of up to a stream's largest and one byte
// more (a message that fills it is one the stream refuses as too big). Only
// the pages a message writes take memory; those above the first few that a
// large message wrote are given back after it.
class MessageRoom {
 public:
  MessageRoom() = default;
  MessageRoom(const MessageRoom&) = delete;
  MessageRoom& operator=(const MessageRoom&) = delete;
  ~MessageRoom() {
    if (p_) ::munmap(p_, mapped_);
  }

  bool reserved() const { return p_ != nullptr; }
  // False when the address space could not be had.
  bool reserve(std::size_t max_message) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t want = max_message + 1;
    const std::size_t len = (want + page - 1) / page * page;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    p_ = static_cast<std::uint8_t*>(p);
    size_ = want;
    mapped_ = len;
    return true;
  }
  std::uint8_t* data() const { return p_; }
  std::size_t size() const { return size_; }
  // After a message of n bytes.
  void settle(std::size_t n) {
    if (n <= KEEP || mapped_ <= KEEP) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t end = std::min(mapped_, (n + page - 1) / page * page);
    ::madvise(p_ + KEEP, end - KEEP, MADV_DONTNEED);
  }

 private:
  static constexpr std::size_t KEEP = 256u << 10;  // a multiple of any page size
  std::uint8_t* p_ = nullptr;
  std::size_t size_ = 0, mapped_ = 0;
};

using MessageHandler = std::function<void(boost::system::error_code, std::vector<std::uint8_t>)>;

namespace message_read_detail {

template <class Stream>
class ReadMessageOp {
 public:
  ReadMessageOp(Stream& ws, MessageRoom& room, MessageHandler h) : ws_(&ws), room_(&room), h_(std::move(h)) {}

  void start() {
    Stream& ws = *ws_;
    auto space = boost::asio::buffer(room_->data() + used_, room_->size() - used_);
    ws.async_read_some(space, std::move(*this));
  }
  void operator()(boost::system::error_code ec, std::size_t n) {
    used_ += n;
    if (!ec && !ws_->is_message_done()) return start();
    std::vector<std::uint8_t> msg;
    if (!ec) msg.assign(room_->data(), room_->data() + used_);
    room_->settle(used_);
    auto h = std::move(h_);
    h(ec, std::move(msg));
  }

 private:
  Stream* ws_;
  MessageRoom* room_;
  MessageHandler h_;
  std::size_t used_ = 0;
};

}  // namespace message_read_detail

// Reads the stream's next message whole; h gets it, or the error, as the
// stream's own message read would complete. The stream's read_message_max
// bounds the room and must be set.
template <class Stream>
void async_read_message(Stream& ws, MessageRoom& room, MessageHandler h) {
  if (!room.reserved()) {
    if (ws.read_message_max() == 0) throw std::logic_error("async_read_message: the stream has no message bound");
    if (!room.reserve(ws.read_message_max())) {
      boost::asio::post(ws.get_executor(), [h = std::move(h)] { h(boost::asio::error::no_memory, {}); });
      return;
    }
  }
  message_read_detail::ReadMessageOp<Stream>(ws, room, std::move(h)).start();
}

}  // namespace tobrin::socket
