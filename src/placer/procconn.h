// The kernel's process-event connector: a netlink socket subscribed to
// process events, so a process of a managed user can be placed as soon as it
// executes a program or changes its user id, without waiting for a sweep.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace placer {

// Subscribes and receives until ctx is done (then success) or the socket
// fails ("netlink recv: ..."). onEvent gets the pid of every exec and uid
// change; onResync runs when the kernel dropped events because the receive
// buffer overflowed (the caller then sweeps). Both run in the calling
// thread, one at a time; events queue in the socket meanwhile. Only
// datagrams from the kernel are taken. The socket is closed on every return,
// so the listener may be started again in the same process.
base::Status ListenEvents(const base::Context& ctx, const std::function<void(int64_t)>& onEvent,
                          const std::function<void()>& onResync);

// Whether this process can have process events: opens, binds and
// subscribes the way ListenEvents does, then unsubscribes and closes. Not
// for a process that is listening at the same time (both bind the port of
// the process id). Errors as ListenEvents' set-up: "netlink socket: ...",
// "netlink bind: ...", "subscribe to process events: ...".
base::Status ProbeEvents();

// The pids of the exec (2) and uid-change (4) events in one datagram, in
// message order. Parsing stops at the first message whose length does not
// fit; what was found before it is kept.
std::vector<int64_t> ParseEvents(std::span<const uint8_t> data);

}  // namespace placer
