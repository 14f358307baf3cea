// The graphics output model: modes as the display offers them, information records from the caller's pool.
#include "dxe/GraphicsOutput.h"

#include <cstring>

namespace hearth {

namespace {
// Presents a fixed list of resolutions as a graphics output protocol. The constructor wires the
// function table and mode record to members of the object, and installation publishes that table
// on a handle. Static callbacks find their object again from the protocol pointer; queries give
// the caller a separate pool record, while a mode change rewrites the shared current information
// in place.
const EFI_GUID kGraphicsOutputProtocol = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
}

GraphicsOutput::GraphicsOutput(DxeFoundation &foundation, std::vector<std::pair<uint32_t, uint32_t>> modes)
    : foundation_(foundation), modes_(std::move(modes)) {
  instance_.protocol.QueryMode = queryMode;
  instance_.protocol.SetMode = setMode;
  instance_.protocol.Blt = blt;
  instance_.protocol.Mode = &mode_;
  instance_.owner = this;
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  mode_.Mode = 0;
  // With an empty list the information stays zeroed, MaxMode is 0 and the frame buffer size comes
  // out as 0.
  if (!modes_.empty()) currentInfo_ = infoOf(0);
  // Clients hold this pointer, so setMode overwrites currentInfo_ instead of replacing it, and the
  // object must stay at its address.
  mode_.Info = &currentInfo_;
  mode_.SizeOfInfo = sizeof(currentInfo_);
  mode_.FrameBufferBase = 0x80000000;
  // Four bytes per pixel: 800 by 600 gives 800 * 600 * 4 = 1,920,000. Widening before the
  // multiplication keeps large modes from overflowing 32 bits.
  mode_.FrameBufferSize = static_cast<UINTN>(currentInfo_.PixelsPerScanLine) * currentInfo_.VerticalResolution * 4;
}

GraphicsOutput::~GraphicsOutput() = default;

void GraphicsOutput::install() {
  foundation_.installProtocol(&handle_, kGraphicsOutputProtocol, &instance_.protocol);
  foundation_.note("InstallGraphicsOutput");
}

void GraphicsOutput::uninstall() {
  if (handle_ == nullptr) return;
  foundation_.uninstallProtocol(handle_, kGraphicsOutputProtocol, &instance_.protocol);
  // Clearing the handle makes a second uninstall do nothing and lets a later install create a new
  // handle.
  handle_ = nullptr;
}

GraphicsOutput &GraphicsOutput::of(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  // The cast works because the protocol is the first member of Instance, so both share one
  // address. It holds only for the pointer published by this model.
  return *reinterpret_cast<Instance *>(This)->owner;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsOutput::infoOf(uint32_t modeNumber) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.Version = 0;
  // The index is not checked here; callers compare it with MaxMode first, or check that the list
  // is not empty.
  info.HorizontalResolution = modes_[modeNumber].first;
  info.VerticalResolution = modes_[modeNumber].second;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  info.PixelsPerScanLine = modes_[modeNumber].first;
  return info;
}

EFI_STATUS EFIAPI GraphicsOutput::queryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 modeNumber, UINTN *sizeOfInfo,
                                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  if (This == nullptr || sizeOfInfo == nullptr || info == nullptr) return EFI_INVALID_PARAMETER;
  GraphicsOutput &self = of(This);
  // Counted before the mode is checked, so failed queries count too, except those with null
  // arguments.
  ++self.queries_;
  if (modeNumber >= self.mode_.MaxMode) return EFI_INVALID_PARAMETER;
  // The configured failure comes before the allocation, so it leaves no pool block behind and the
  // outputs unchanged.
  if (self.failure_ && self.failure_->first == modeNumber) return self.failure_->second;
  void *record = nullptr;
  // The return address charges the block to the code that called QueryMode, which is also the one
  // to free it. It must be taken in this function, as a helper would report this one instead.
  EFI_STATUS status = self.foundation_.allocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION),
                                                    &record, __builtin_return_address(0));
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION value = self.infoOf(modeNumber);
  std::memcpy(record, &value, sizeof(value));
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(record);
  *sizeOfInfo = sizeof(value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutput::setMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 modeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  GraphicsOutput &self = of(This);
  // The range check precedes the first change, so a refused mode leaves the current one in force.
  if (modeNumber >= self.mode_.MaxMode) return EFI_UNSUPPORTED;
  self.mode_.Mode = modeNumber;
  self.currentInfo_ = self.infoOf(modeNumber);
  self.mode_.FrameBufferSize =
      static_cast<UINTN>(self.currentInfo_.PixelsPerScanLine) * self.currentInfo_.VerticalResolution * 4;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutput::blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *,
                                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN,
                                      UINTN) {
  throw UnsupportedService("the graphics output model draws nothing: Blt is not provided");
}

}  // namespace hearth
