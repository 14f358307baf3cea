// The ramfb record's checks as QEMU applies them: a record it cannot show leaves the old surface in place.
#include "Ramfb.h"

namespace hearth {

namespace {
uint64_t be(const std::vector<uint8_t> &bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}
}  // namespace

Ramfb::Ramfb(Machine &machine, FwCfgDevice &fwCfg) : machine_(machine), fwCfg_(fwCfg) {
  fwCfg_.addWritableFile(ramfb::kFileName, std::vector<uint8_t>(ramfb::kRecordSize, 0),
                         [this](const std::vector<uint8_t> &record, size_t, size_t) { written(record); });
}

Ramfb::~Ramfb() { fwCfg_.removeFile(ramfb::kFileName); }

void Ramfb::written(const std::vector<uint8_t> &record) {
  Surface next{be(record, 0, 8), uint32_t(be(record, 8, 4)), uint32_t(be(record, 16, 4)), uint32_t(be(record, 20, 4)),
               uint32_t(be(record, 24, 4))};
  if (next.stride == 0) next.stride = next.width * ramfb::kBytesPerPixel;
  if (next.fourcc != ramfb::kFourCcXrgb8888) return;
  if (next.width < ramfb::kMinSize || next.height < ramfb::kMinSize || next.width > ramfb::kMaxWidth ||
      next.height > ramfb::kMaxHeight || next.stride < next.width * ramfb::kBytesPerPixel)
    return;
  // QEMU maps the whole surface from guest RAM; memory it cannot map is no surface.
  if (machine_.guestMemory(next.address, uint64_t(next.stride) * next.height) == nullptr) return;
  surface_ = next;
}

const uint8_t *Ramfb::pixels() const {
  if (!surface_) return nullptr;
  return machine_.guestMemory(surface_->address, uint64_t(surface_->stride) * surface_->height);
}

}  // namespace hearth
