// The configuration database image format, read independently of the firmware's own definitions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace hearth::pcd {

using Guid = std::array<uint8_t, 16>;

// Registry form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" to memory order and back; parseGuid throws on bad text.
Guid parseGuid(std::string_view text);
std::string formatGuid(const Guid &guid);

constexpr std::string_view kSignatureGuidText = "3C7D193C-682C-4C14-A68F-552DEA4F437E";
constexpr std::string_view kCoreSpaceGuidText = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC";
constexpr uint32_t kFormatVersion = 7;

// Header field offsets.
constexpr size_t kSignatureAt = 0x00;
constexpr size_t kFormatVersionAt = 0x10;
constexpr size_t kImageLengthAt = 0x14;
constexpr size_t kCurrentSkuAt = 0x18;
constexpr size_t kAllSkuLengthAt = 0x20;
constexpr size_t kZeroAreaSizeAt = 0x24;
constexpr size_t kTokenWordTableAt = 0x28;
constexpr size_t kGuidTokenMapAt = 0x2C;
constexpr size_t kGuidListAt = 0x30;
constexpr size_t kStringPoolAt = 0x34;
constexpr size_t kSizePairTableAt = 0x38;
constexpr size_t kSkuIdListAt = 0x3C;
constexpr size_t kTokenNameTableAt = 0x40;
constexpr size_t kLocalTokenCountAt = 0x44;
constexpr size_t kGuidTokenCountAt = 0x46;
constexpr size_t kGuidCountAt = 0x48;
// The builder starts its first table here; the bytes from 0x4A are never read.
constexpr size_t kHeaderSize = 0x50;

// The LocalTokenNumber word.
constexpr uint32_t kKindVariable = 0x80000000;
constexpr uint32_t kKindVpd = 0x40000000;
constexpr uint32_t kKindString = 0x10000000;
constexpr uint32_t kKindMask = 0xD0000000;
constexpr uint32_t kDatumMask = 0x0F000000;
constexpr unsigned kDatumShift = 24;
constexpr uint32_t kBooleanBit = 0x00100000;
constexpr uint32_t kOffsetMask = 0x20EFFFFF;

constexpr size_t kVariableBindingSize = 12;
constexpr size_t kGuidMapEntrySize = 8;
constexpr size_t kNameEntrySize = 8;
constexpr size_t kSkuRecordHeaderSize = 20;
constexpr uint32_t kBlockEnd = 0xFFFFFFFF;
// A byte patch keeps its offset in bits 0..23 and the byte in bits 24..31.
constexpr uint32_t kBytePatchOffsetMask = 0x00FFFFFF;
constexpr size_t kDefaultStoreHeaderSize = 16;
constexpr size_t kDefaultStoreKeySize = 16;
constexpr size_t kStorePrefixSize = 20;  // StoreGuid and StoreSize of the variable store image
// The live database lives in one GUID HOB, whose data is at most 0xFFE0 bytes.
constexpr size_t kMaxLiveDatabase = 0xFFE0;

enum class Datum { Pointer, Uint8, Uint16, Uint32, Uint64, Boolean };
enum class Storage { Plain, String, Vpd, Variable };

const char *datumName(Datum datum);
size_t datumSize(Datum datum);  // 0 for pointers

}  // namespace hearth::pcd
