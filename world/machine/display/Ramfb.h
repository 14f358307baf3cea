// QEMU's ramfb: no registers of its own, only the writable fw_cfg file etc/ramfb, whose 28-byte record (address
// BE64, fourcc BE32, flags BE32, width BE32, height BE32, stride BE32) names a framebuffer in guest RAM.
#pragma once

#include <cstdint>
#include <optional>

#include "../FwCfg.h"
#include "../Machine.h"

namespace hearth {

namespace ramfb {
constexpr const char *kFileName = "etc/ramfb";
constexpr size_t kRecordSize = 28;
constexpr uint32_t kFourCcXrgb8888 = 0x34325258;  // 'X' 'R' '2' '4'
constexpr uint32_t kBytesPerPixel = 4;
// The display surface QEMU makes: at least 16 pixels each way, at most the Bochs interface's 16000x12000.
constexpr uint32_t kMinSize = 16;
constexpr uint32_t kMaxWidth = 16000;
constexpr uint32_t kMaxHeight = 12000;
}  // namespace ramfb

class Ramfb {
 public:
  struct Surface {
    uint64_t address = 0;
    uint32_t fourcc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    bool operator==(const Surface &) const = default;
  };

  Ramfb(Machine &machine, FwCfgDevice &fwCfg);
  ~Ramfb();
  Ramfb(const Ramfb &) = delete;
  Ramfb &operator=(const Ramfb &) = delete;

  // The framebuffer the last acceptable record named; none until one is written.
  const std::optional<Surface> &surface() const { return surface_; }
  // The surface's bytes in guest memory, nullptr without one.
  const uint8_t *pixels() const;

 private:
  void written(const std::vector<uint8_t> &record);

  Machine &machine_;
  FwCfgDevice &fwCfg_;
  std::optional<Surface> surface_;
};

}  // namespace hearth
