// The loop of a datapath task that takes its packets in batches: receive
// is called until a stop is requested and each batch it took is handed on.
// A failure ends the loop once the stop was requested or the channel was
// closed (host::ChannelClosed()); any other (a receive error the socket
// reports, a link gone for a moment) is tried again after a pause of 10 ms,
// which the stop request cuts short, so that a lasting error never spins.
#pragma once

#include <cstddef>
#include <stop_token>
#include <utility>

#include "core/error.h"
#include "host/tunnel_io.h"

namespace quenzo::tunnel {

// The pause before a failed receive is tried again; ended by a stop request.
void PauseBeforeRetry(std::stop_token stop);

// receive(): core::Result<std::size_t>, the batch's size; handle(n).
template <class Receive, class Handle>
void ReceiveLoop(std::stop_token stop, Receive&& receive, Handle&& handle) {
  while (!stop.stop_requested()) {
    core::Result<std::size_t> n = receive();
    if (!n) {
      if (stop.stop_requested() || n.error().Is(host::ChannelClosed())) {
        return;
      }
      PauseBeforeRetry(stop);
      continue;
    }
    handle(*n);
  }
}

}  // namespace quenzo::tunnel
