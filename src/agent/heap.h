// The daemon's heap tuning, in one place. The daemon is long-lived and its
// work comes in bursts (a sample pass, a report cycle); glibc's defaults keep
// what a burst freed resident until the next one. bench/daemon_memory.py
// measures what each of these buys. Private (anonymous) memory of the daemon
// at 50 accounts, each switched off in turn in the same run (both / no mmap
// threshold / no trim / neither):
//   steady, empty backlog:        2.0 / 2.0 / 2.1 / 2.1 MiB
//   after a 20-window backlog:    2.2 / 2.2 / 2.5 / 2.5 MiB
// The trim pays (a tenth of the private memory once a backlog went out).
// The threshold shows nothing at a 0.3 MB body; it is kept for the large
// bodies of a long outage (79 MB at 2,000 accounts), not measured here.
#pragma once

namespace agent {

// Called once at start-up, before the first large allocation.
void TuneHeap();

// Hands the heap's free pages back to the system after a burst: glibc keeps
// freed small blocks in its heap, so what a sample pass or a report cycle
// built and freed (per-account copies, the sent windows, the decoded answer;
// the backlog of an outage once sent) would otherwise stay resident.
void ReleaseFreeHeap();

}  // namespace agent
