// Locality arbitration shared by the TPM interfaces, and the register window's claim on the memory bus.
#include "TpmDevice.h"

namespace hearth {

const char *tpmModelName(TpmModel model) {
  switch (model) {
    case TpmModel::None:
      return "none";
    case TpmModel::Floating:
      return "floating";
    case TpmModel::Tis13:
      return "tis13";
    case TpmModel::Fifo:
      return "fifo";
    case TpmModel::Crb:
      return "crb";
    case TpmModel::CrbIdleBypass:
      return "crb-idle-bypass";
  }
  return "?";
}

void LocalityArbiter::Reset() {
  active_.reset();
  pending_.fill(false);
  seized_.fill(false);
  polls_.fill(0);
}

bool LocalityArbiter::anyOtherPending(unsigned locality) const {
  for (unsigned other = 0; other < kLocalities; ++other) {
    if (other != locality && pending_[other]) return true;
  }
  return false;
}

void LocalityArbiter::grantNext() {
  if (active_ || grant_.afterPolls == TpmGrant::kNever) return;
  // The highest requesting locality wins, as in the profile's arbitration.
  for (unsigned locality = kLocalities; locality-- > 0;) {
    if (pending_[locality] && polls_[locality] >= grant_.afterPolls) {
      pending_[locality] = false;
      active_ = locality;
      return;
    }
  }
}

void LocalityArbiter::request(unsigned locality) {
  if (active_ == locality) return;
  pending_[locality] = true;
  polls_[locality] = 0;
  grantNext();
}

void LocalityArbiter::relinquish(unsigned locality) {
  pending_[locality] = false;
  if (active_ == locality) active_.reset();
  grantNext();
}

void LocalityArbiter::seize(unsigned locality) {
  if (!active_) {
    request(locality);
    return;
  }
  // Only a higher locality may take the TPM away from the active one.
  if (locality <= *active_) return;
  seized_[*active_] = true;
  pending_[locality] = false;
  active_ = locality;
}

void LocalityArbiter::poll(unsigned locality) {
  if (pending_[locality]) grantNext();
  ++polls_[locality];
}

TpmWindow::TpmWindow(Machine &machine) : machine_(machine) { machine_.claimMemory(kBase, kLast, this); }

TpmWindow::~TpmWindow() { machine_.releaseDevice(this); }

}  // namespace hearth
