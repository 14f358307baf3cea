/*
 * Emulates a flash unit as a small state machine driven by bus writes. A write passes through
 * memoryWrite to command, which uses cycle_ to tell a first command cycle from a second and leaves
 * the current mode in cmd_. Reads consult cmd_ alone to choose between status, identifier, query
 * table and array bytes. Error bits gather in status_ until a clear-status command, and once the
 * power budget is spent neither path touches the array.
 */
#include "machine/CfiFlash.h"

#include <algorithm>
#include <stdexcept>

namespace hearth {

namespace {

// QEMU's CFI query table for a uniform single-region device with an 8-bit bank.
std::vector<uint8_t> queryTable(size_t size) {
  // Entries not assigned below stay zero, and memoryRead also returns zero past the table's 0x52
  // bytes.
  std::vector<uint8_t> t(0x52, 0);
  uint64_t blocks = size / CfiFlash::kBlockSize;
  t[0x10] = 'Q';
  t[0x11] = 'R';
  t[0x12] = 'Y';
  t[0x13] = 0x01;  // Intel command set
  t[0x15] = 0x31;  // primary extended table
  t[0x1B] = 0x45;
  t[0x1C] = 0x55;
  t[0x1F] = 0x07;
  t[0x20] = 0x07;
  t[0x21] = 0x0A;
  t[0x23] = 0x04;
  t[0x24] = 0x04;
  t[0x25] = 0x04;
  // For a power-of-two size this is its base-2 logarithm: 256 KiB gives 18.
  t[0x27] = static_cast<uint8_t>(__builtin_ctzll(size));
  t[0x28] = 0x02;
  t[0x2A] = 0x08;  // an 8-bit bank: 256-byte write buffer
  t[0x2C] = 0x01;
  // The count is stored less one, low byte first: 64 blocks give 0x3F, then 0. The block size
  // after it is in units of 256 bytes, so 0x1000 is stored as 0x10, then 0.
  t[0x2D] = static_cast<uint8_t>(blocks - 1);
  t[0x2E] = static_cast<uint8_t>((blocks - 1) >> 8);
  t[0x2F] = static_cast<uint8_t>(CfiFlash::kBlockSize >> 8);
  t[0x30] = static_cast<uint8_t>(CfiFlash::kBlockSize >> 16);
  t[0x31] = 'P';
  t[0x32] = 'R';
  t[0x33] = 'I';
  t[0x34] = '1';
  t[0x35] = '0';
  t[0x3F] = 0x01;
  return t;
}

}  // namespace

CfiFlash::CfiFlash(Machine &machine, uint64_t base, std::vector<uint8_t> contents, bool readOnly)
    : machine_(machine), base_(base), contents_(std::move(contents)), readOnly_(readOnly) {
  // The check comes before the claim because the claimed range ends at an inclusive last address,
  // which an empty unit would not have.
  if (contents_.empty() || contents_.size() % kBlockSize != 0) {
    throw std::invalid_argument("a flash unit is a whole number of 4 KiB blocks");
  }
  cfi_ = queryTable(contents_.size());
  machine_.claimMemory(base_, base_ + contents_.size() - 1, this);
}

CfiFlash::~CfiFlash() { machine_.releaseDevice(this); }

uint32_t CfiFlash::memoryRead(uint64_t address, unsigned width) {
  if (!powered()) return 0;
  uint64_t offset = address - base_;
  switch (cmd_) {
    case 0x10:
    case 0x20:
    case 0x28:
    case 0x40:
    case 0x50:
    case 0x60:
    case 0x70:
    case 0xE8:
      return status_;
    case 0x90:
      // The unit's identifier codes, all zero as x86 machines make the unit; everything else of the
      // identifier space reads as zero too.
      return 0;
    case 0x98: {
      // The table repeats every 256 bytes, and a read yields one table byte whatever its width.
      uint64_t at = offset & 0xFF;
      return at < cfi_.size() ? cfi_[at] : 0;
    }
    default:
      break;
  }
  uint32_t value = 0;
  // Bytes are assembled little-endian; those past the end of the array stay zero.
  for (unsigned i = 0; i < width && offset + i < contents_.size(); ++i) {
    value |= static_cast<uint32_t>(contents_[offset + i]) << (8 * i);
  }
  return value;
}

void CfiFlash::memoryWrite(uint64_t address, unsigned width, uint32_t value) {
  if (!powered()) return;
  command(address - base_, width, value);
  // Counted after the command has run, so with cutPowerAfter(3) the third write still takes effect
  // and the fourth is ignored.
  cycles_++;
}

void CfiFlash::readArrayMode() {
  cycle_ = 0;
  cmd_ = 0x00;
}

void CfiFlash::command(uint64_t offset, unsigned width, uint32_t value) {
  uint8_t cmd = static_cast<uint8_t>(value);
  if (cycle_ == 0) {
    switch (cmd) {
      case 0x00:
      case 0xF0:
      case 0xFF:
        return readArrayMode();
      case 0x10:
      case 0x40:
        break;
      case 0x20: {
        // Any address within a block selects it: offset 0x1234 erases from 0x1000.
        uint64_t block = offset & ~static_cast<uint64_t>(kBlockSize - 1);
        if (readOnly_) {
          status_ |= kStatusEraseError;
        } else {
          std::fill_n(contents_.begin() + block, kBlockSize, 0xFF);
        }
        status_ |= kStatusReady;
        break;
      }
      case 0x50:
        status_ = 0;
        return readArrayMode();
      case 0x70:
      case 0x90:
        cmd_ = cmd;
        return;
      case 0x60:
      case 0x98:
        break;
      default:
        return readArrayMode();
    }
    cycle_ = 1;
    cmd_ = cmd;
    return;
  }
  switch (cmd_) {
    case 0x10:
    case 0x40:
      if (readOnly_) {
        status_ |= kStatusProgramError;
      } else {
        for (unsigned i = 0; i < width && offset + i < contents_.size(); ++i) {
          // ANDing lets a program clear bits but never set them: 0x3C over 0xF0 leaves 0x30. Only
          // an erase brings ones back.
          contents_[offset + i] &= static_cast<uint8_t>(value >> (8 * i));
        }
      }
      status_ |= kStatusReady;
      // cmd_ is left as it was, so reads return status until another command changes the mode.
      cycle_ = 0;
      return;
    case 0x20:
    case 0x60:
      if (cmd == 0xD0 || (cmd_ == 0x60 && cmd == 0x01)) {
        cycle_ = 0;
        status_ |= kStatusReady;
        return;
      }
      return readArrayMode();
    case 0x98:
      // Query mode stays until read array is asked for.
      if (cmd == 0xFF) return readArrayMode();
      return;
    default:
      return readArrayMode();
  }
}

}  // namespace hearth
