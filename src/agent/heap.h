// The daemon's heap tuning, in one place. The daemon is long-lived and its
// work comes in bursts (a sample pass, a report cycle); glibc's defaults keep
// what a burst freed resident until the next one. bench/daemon_memory.py
// measures what each of these buys.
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
