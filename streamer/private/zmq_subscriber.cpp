/*
 * Sets up the SUB sockets that the frame sources read, and the two receive steps TakeNewest builds
 * on: ReceiveWhole takes one message whole, and AwaitMessage polls for the next one within a
 * drain's deadline.
 */
#include "streamer/private/zmq_subscriber.h"

#include <algorithm>

#include "streamer/private/zmq_context.h"

namespace tesmo {

std::unique_ptr<zmq::socket_t> ConnectSubscriber(const std::string& addr, int receive_timeout_ms,
                                                 int64_t max_part_bytes) {
  auto sock = std::make_unique<zmq::socket_t>(GetZmqCtx(), zmq::socket_type::sub);
  sock->set(zmq::sockopt::subscribe, "");
  sock->set(zmq::sockopt::rcvtimeo, receive_timeout_ms);
  sock->set(zmq::sockopt::linger, 0);
  sock->set(zmq::sockopt::rcvhwm, kSubscriberQueueMessages);
  sock->set(zmq::sockopt::maxmsgsize, max_part_bytes);
  sock->connect(addr);
  return sock;
}

bool ReceiveWhole(zmq::socket_t& sock, zmq::recv_flags flags, ZmqMessage* msg) {
  try {
    if (!sock.recv(msg->head, flags)) return false;
  } catch (const zmq::error_t&) {
    return false;
  }
  msg->parts = 1;
  try {
    // Parts after the second are received into a scratch message only to be counted and dropped;
    // an error midway still returns true, with the parts counted so far.
    bool more = msg->head.more();
    if (more && sock.recv(msg->payload, zmq::recv_flags::none)) {
      ++msg->parts;
      more = msg->payload.more();
      zmq::message_t extra;
      while (more && sock.recv(extra, zmq::recv_flags::none)) {
        ++msg->parts;
        more = extra.more();
      }
    }
  } catch (const zmq::error_t&) {
  }
  return true;
}

bool AwaitMessage(zmq::socket_t& sock, int64_t deadline_ms) {
  const int64_t left = deadline_ms - now<std::chrono::steady_clock>();
  if (left <= 0) return false;
  zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
  try {
    // The poll is capped: with 80 ms left it waits 50 (kHeldBackWaitMs), and with 20 left it waits
    // 20.
    const auto wait = std::chrono::milliseconds(std::min<int64_t>(left, kHeldBackWaitMs));
    return zmq::poll(&item, 1, wait) > 0;
  } catch (const zmq::error_t&) {
    return false;
  }
}

}  // namespace tesmo
