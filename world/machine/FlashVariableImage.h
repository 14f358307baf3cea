// VARS.fd, the variable store as flash unit 1 holds it: made and read by the firmware's own store library over an
// emulated unit, so the host writes and reads exactly the layout the firmware does (FlashVariableLib.h).
#pragma once

#include <Platform/HearthMemoryMap.h>

#include <cstdint>
#include <vector>

#include "machine/VariableStore.h"

namespace hearth {

// The limits of a store: what one bank of the unit holds (FlashVariableLib.h). Records follow the bank's 32-byte
// header, each 32 bytes, the name with its NUL and the data, rounded up to 4; the smallest (an empty name, one
// byte of data) is 36 bytes, so no store holds more variables than kMaxFlashVariables.
inline constexpr size_t kMaxFlashVariableBytes = memory_map::kVariableStoreSize / 2 - 32;
inline constexpr size_t kMaxFlashVariables = kMaxFlashVariableBytes / 36;
// The bytes of the records the non-volatile variables take in a bank.
size_t flashRecordBytes(const VariableStore &variables);
// Throws std::runtime_error saying how far past the limits the non-volatile variables are, before anything of them
// is written; the store images below check it first.
void requireWithinFlashLimits(const VariableStore &variables);

// An image of memory_map::kVariableStoreSize bytes holding the variables in their order (an erased unit when there
// are none). Throws std::runtime_error when they do not fit a bank.
std::vector<uint8_t> flashVariableImage(const VariableStore &variables);

// The image with its store brought to hold `variables` (their non-volatile ones), each change written by the store
// library as the firmware writes it: a variable that is gone is deleted, one that is new or differs is set (in its
// place, or appended), so the banks and the sequence go on from the image's. An image whose store already holds
// them comes back unchanged. Throws std::runtime_error for an image that is not the store's size or variables that
// do not fit a bank.
std::vector<uint8_t> updatedFlashVariableImage(std::vector<uint8_t> image, const VariableStore &variables);

// The variables of an image as the firmware reads it: none when no bank is valid. Throws std::runtime_error for an
// image that is not the store's size.
VariableStore variablesFromFlashImage(const std::vector<uint8_t> &image);

// The variables of the store at memory_map::kVariableStoreBase of the current machine, read through its bus as the
// firmware reads them.
VariableStore readFlashVariables();

}  // namespace hearth
