/*
 * Keeps one inotify watch per slice and turns its events into a changed flag. Both Arm and Changed
 * first drain the queue, so their answers rest on the signals pending at that moment. byUID_ holds
 * the state of a slice and byWD_ leads from an event's watch descriptor back to its uid, so the
 * two maps must be updated together.
 */
#include "cgroup/watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "cgroup/cgroup.h"

namespace cgroup {

PopulationWatch::PopulationWatch(std::string root)
    : root_(std::move(root)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void PopulationWatch::drain() {
  if (!fd_.valid()) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing pending
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        // An overflow event belongs to no single watch, and the lost events could have been for
        // any slice.
        for (auto& [uid, w] : byUID_) w.changed = true;
        continue;
      }
      auto it = byWD_.find(ev.wd);
      // Events queued before Drop removed the watch, and the IN_IGNORED that the removal itself
      // causes, end here.
      if (it == byWD_.end()) continue;
      auto w = byUID_.find(it->second);
      if (w != byUID_.end()) {
        w->second.changed = true;
        // The kernel dropped the watch (the file is gone): the slice must be
        // armed afresh.
        if (ev.mask & IN_IGNORED) w->second.wd = -1;
      }
      if (ev.mask & IN_IGNORED) byWD_.erase(it);
    }
  }
}

bool PopulationWatch::Arm(int64_t uid) {
  drain();
  Watch& w = byUID_[uid];
  // Stays true on every early return below, so a failed Arm reads as a change.
  w.changed = true;
  if (!fd_.valid()) return false;
  std::string slice = base::JoinPath(root_, SliceRel(uid));
  struct stat st;
  if (::stat(slice.c_str(), &st) != 0) return false;
  int wd = ::inotify_add_watch(fd_.get(), (slice + "/cgroup.events").c_str(),
                               IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  if (wd < 0) return false;
  // Adding a watch on the same file returns the same descriptor; a file made anew gets another,
  // and the old mapping would lead late events to this slice.
  if (w.wd >= 0 && w.wd != wd) byWD_.erase(w.wd);
  w.wd = wd;
  w.ino = st.st_ino;
  w.changed = false;
  byWD_[wd] = uid;
  return true;
}

bool PopulationWatch::Changed(int64_t uid, const uint64_t* ino) {
  drain();
  auto it = byUID_.find(uid);
  return it == byUID_.end() || it->second.changed || it->second.wd < 0 || (ino != nullptr && it->second.ino != *ino);
}

void PopulationWatch::Drop(int64_t uid) {
  auto it = byUID_.find(uid);
  if (it == byUID_.end()) return;
  if (it->second.wd >= 0) {
    ::inotify_rm_watch(fd_.get(), it->second.wd);
    byWD_.erase(it->second.wd);
  }
  byUID_.erase(it);
}

}  // namespace cgroup
