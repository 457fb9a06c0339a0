// The daemon's heap tuning, in one place. The daemon is long-lived and its
// work comes in bursts (a sample pass, a report cycle); glibc keeps what a
// burst freed resident until the next one. bench/daemon_memory.py measured
// the daemon's private (anonymous) memory at 2,000 accounts (MiB; medians,
// and the floor between passes):
//   without the trim:                          8.0 (floor 7.8)
//   with the trim:                             5.1 (floor 4.9)
//   with the trim and a fixed mmap threshold
//   (glibc.malloc.mmap_threshold=131072):      5.1 (floor 4.9)
// The trim pays; the threshold buys nothing (the large blocks of a report
// are freed before the trim, which returns them wherever they lay), so
// glibc's default stays.
#pragma once

namespace agent {

// Hands the heap's free pages back to the system after a burst: glibc keeps
// freed small blocks in its heap, so what a sample pass or a report cycle
// built and freed (per-account copies, the sent windows, the decoded answer;
// the backlog of an outage once sent) would otherwise stay resident.
void ReleaseFreeHeap();

}  // namespace agent
