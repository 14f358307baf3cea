// Which of QEMU's adapters of the Bochs display interface a machine carries.
#pragma once

namespace hearth::bochs_vga {
enum class Adapter { StdVga, BochsDisplay, VirtioVga };
}  // namespace hearth::bochs_vga
