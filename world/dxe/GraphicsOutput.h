// A graphics output protocol model: a configurable mode list, QueryMode handing out pool records, SetMode.
#pragma once

#include <Protocol/GraphicsOutput.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "dxe/DxeFoundation.h"

namespace hearth {

class GraphicsOutput {
 public:
  GraphicsOutput(DxeFoundation &foundation, std::vector<std::pair<uint32_t, uint32_t>> modes);
  ~GraphicsOutput();
  GraphicsOutput(const GraphicsOutput &) = delete;
  GraphicsOutput &operator=(const GraphicsOutput &) = delete;

  // On a new handle, with the notifications that an installing driver causes.
  void install();
  void uninstall();
  EFI_HANDLE handle() const { return handle_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol() { return &instance_.protocol; }

  // QueryMode of this mode number fails with the status from now on.
  void failQueryMode(uint32_t modeNumber, EFI_STATUS status) { failure_ = {modeNumber, status}; }
  unsigned queries() const { return queries_; }

 private:
  struct Instance {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    GraphicsOutput *owner;
  };
  static GraphicsOutput &of(EFI_GRAPHICS_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI queryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 modeNumber, UINTN *sizeOfInfo,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  static EFI_STATUS EFIAPI setMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 modeNumber);
  static EFI_STATUS EFIAPI blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sourceX, UINTN sourceY,
                               UINTN destinationX, UINTN destinationY, UINTN width, UINTN height, UINTN delta);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION infoOf(uint32_t modeNumber) const;

  DxeFoundation &foundation_;
  std::vector<std::pair<uint32_t, uint32_t>> modes_;
  Instance instance_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION currentInfo_{};
  EFI_HANDLE handle_ = nullptr;
  std::optional<std::pair<uint32_t, EFI_STATUS>> failure_;
  unsigned queries_ = 0;
};

}  // namespace hearth
