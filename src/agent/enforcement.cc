// Whether the limits asked for are the limits in force: the file the
// operator's commands read it from.
#include "store/enforcement.h"

#include "agent/daemon.h"

namespace agent {

store::EnforcementFile Daemon::writeEnforcement(const base::Time& now) {
  store::EnforcementFile ef = plan_.Snapshot(now);
  {
    base::MutexLock lock(mu_);
    notInForce_ = store::NotInForce(ef).size();
  }
  enforcementFile_.Write(store::EncodeEnforcement(ef));
  return ef;
}

}  // namespace agent
