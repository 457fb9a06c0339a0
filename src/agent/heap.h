// The daemon's heap tuning, in one place. The daemon is long-lived and its
// work comes in bursts (a sample pass, a report cycle); glibc keeps what a
// burst freed resident until the next one. bench/daemon_memory.py measured
// the daemon's private (anonymous) memory with the trim below on and off,
// and with a fixed mmap threshold (mallopt M_MMAP_THRESHOLD 128 KiB) on and
// off, in back-to-back runs (MiB; trim+threshold / trim / threshold / none):
//   300 accounts, steady:                     2.4 / 2.4 / 2.7 / 2.7
//   300 accounts, a 30-window backlog held:   4.6 / 4.6 / 4.7 / 4.7
//   300 accounts, once it went out (2.2 MB):  2.6 / 2.7 / 4.8 / 4.9
//   50 accounts, once a backlog went out:     2.2 / 2.2 / 2.5 / 2.5
// (2,000 accounts did not fit the time on a loaded machine.) The trim pays;
// the threshold bought nothing (glibc mmaps blocks over its 32 MiB dynamic
// ceiling anyway, and the trim returns the rest), so glibc's default stays.
#pragma once

namespace agent {

// Hands the heap's free pages back to the system after a burst: glibc keeps
// freed small blocks in its heap, so what a sample pass or a report cycle
// built and freed (per-account copies, the sent windows, the decoded answer;
// the backlog of an outage once sent) would otherwise stay resident.
void ReleaseFreeHeap();

}  // namespace agent
