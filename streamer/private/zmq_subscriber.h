#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <zmq.hpp>

#include "streamer/private/frame_wire.h"
#include "streamer/util.h"

namespace tesmo {

// The receiving side that the ZeroMQ frame sources share: a SUB socket, whole messages off it,
// and the newest of the messages received.
//
// The socket does not conflate (ZMQ_CONFLATE): libzmq keeps single parts then and aborts the
// process when a peer sends a message of several parts. Instead each read drains a short receive
// queue and keeps the newest frame, whatever shape a peer's messages have. Messages beyond the
// queue are not received yet: libzmq holds them back in the connection (the kernel's socket
// buffers and a publisher's own queue) and hands them over as the queue is read. So a drain that
// found the queue full goes on waiting for them until none comes for kHeldBackWaitMs, or until a
// frame stamped after the drain began (by a sender that stamps with the system clock, as the
// sinks do) shows that every frame sent before it has come; a reader that was away thus gets
// the newest frame sent, not the oldest ones queued.
//
//   std::unique_ptr<zmq::socket_t> sock = ConnectSubscriber(addr, 100, max_part_bytes);
//   Message newest;  // derives from ZmqMessage, with a TensorMsgHeader-like `header`
//   if (TakeNewest(*sock, zmq::recv_flags::none, check, &malformed, &newest) ==
//       Drained::kNewest) { ... }

// Messages queued for a reader at most; libzmq holds further ones back in the connection (and a
// publisher drops them at its own high-water mark) until the reader takes some.
constexpr int kSubscriberQueueMessages = 8;
// Messages a drain has taken when the queue may have been full: libzmq learns that the reader
// has taken messages only every half queue, so a full queue may show only half its size.
constexpr int kQueueFullAt = kSubscriberQueueMessages / 2;
// How long a drain that found the queue full waits for the next message held back (ms).
constexpr int kHeldBackWaitMs = 50;
// Longest one TakeNewest goes on after its first message (ms): a sender faster than the drain
// still gets frames through, and the call returns in bounded time.
constexpr int kDrainTimeMs = 100;

// A SUB socket in the process-wide context, connected to `addr`, that takes every message. A
// receive waits at most `receive_timeout_ms`; at most kSubscriberQueueMessages messages wait for
// the reader; a message part longer than `max_part_bytes` makes libzmq drop its sender's
// connection instead of receiving it; closing does not linger. Throws zmq::error_t.
std::unique_ptr<zmq::socket_t> ConnectSubscriber(const std::string& addr, int receive_timeout_ms,
                                                 int64_t max_part_bytes);

// One message taken whole off a socket: its first two parts and the count of all of them.
struct ZmqMessage {
  zmq::message_t head;
  zmq::message_t payload;  // the second part, if any
  size_t parts = 0;
};

// Receives every part of one message into *msg, the first with `flags`; false when no message
// came (time-out, nothing queued with dontwait, or a ZeroMQ error). The parts of a message arrive
// together, so the rest never waits for a sender.
bool ReceiveWhole(zmq::socket_t& sock, zmq::recv_flags flags, ZmqMessage* msg);

enum class Drained {
  kNothing,  // no message came
  kDropped,  // every message that came was refused
  kNewest,   // *newest holds the newest message that was not refused
};

// Waits until a message can be received from `sock`, at most kHeldBackWaitMs and not past
// `deadline_ms` (steady clock); false when none came or on a ZeroMQ error.
bool AwaitMessage(zmq::socket_t& sock, int64_t deadline_ms);

// Takes the messages received on `sock`, the first with `flags` (none: wait up to the socket's
// receive time-out) and the rest without waiting, and keeps the newest in *newest. When the
// queue may have been full (kQueueFullAt messages taken), an empty queue is waited for
// (AwaitMessage) as long as messages come and the newest frame is stamped before the drain
// began (a frame stamped later was sent after every one held back). The drain ends at the
// latest kDrainTimeMs after the first message. `check(Message*, std::string* reason)` vets each
// as it comes, before anything else is done with it, and fills msg->header; a message it refuses
// is dropped through `malformed` and the drain goes on, so refused messages never hold back a
// good frame queued behind them. `Message` derives from ZmqMessage.
template <class Message, class Check>
Drained TakeNewest(zmq::socket_t& sock, zmq::recv_flags flags, Check check,
                   MalformedInputLog* malformed, Message* newest) {
  const int64_t start_ms = now();  // the system clock, by which senders stamp their frames
  Drained result = Drained::kNothing;
  int64_t deadline = 0;
  int taken = 0;
  bool fresh = false;  // the newest frame was stamped after the drain began
  for (Message msg;; msg = Message()) {
    const bool in_time = deadline == 0 || now<std::chrono::steady_clock>() < deadline;
    if (!in_time || !ReceiveWhole(sock, flags, &msg)) {
      if (in_time && taken >= kQueueFullAt && !fresh && AwaitMessage(sock, deadline)) continue;
      return result;
    }
    if (deadline == 0) deadline = now<std::chrono::steady_clock>() + kDrainTimeMs;
    flags = zmq::recv_flags::dontwait;
    ++taken;
    std::string reason;
    if (check(&msg, &reason)) {
      *newest = std::move(msg);
      fresh = newest->header.timestamp >= start_ms;
      result = Drained::kNewest;
    } else {
      malformed->Drop(reason);
      if (result == Drained::kNothing) result = Drained::kDropped;
    }
  }
}

}  // namespace tesmo
