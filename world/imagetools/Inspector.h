// Decodes a configuration database image, or a live database copied out of its HOB, into a listing; any bytes
// at all are accepted, and what is malformed is said precisely instead of read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Format.h"

namespace hearth::pcd {

struct TokenListing {
  uint32_t localNumber = 0;
  std::optional<uint32_t> spaceNumber;  // GUID-qualified tokens
  std::optional<Guid> spaceGuid;
  std::string spaceName, name;
  std::string kind;  // plain, string, vpd, variable, variable (string default)
  std::string type;  // UINT8 ... POINTER
  uint32_t word = 0;
  uint32_t slot = 0;
  uint32_t size = 0;                          // current size
  uint32_t maxSize = 0;                       // pointer tokens
  std::optional<std::vector<uint8_t>> value;  // absent when it cannot be read (VPD without a region, bad offsets)
  std::string note;                           // variable name, VPD offset, zero area
};

struct SpaceListing {
  Guid guid{};
  std::string name;
  std::vector<uint32_t> spaceNumbers;
};

struct SkuRecordListing {
  uint32_t offset = 0;
  uint64_t skuId = 0, secondaryId = 0;
  uint32_t length = 0;
  std::vector<std::pair<uint32_t, uint8_t>> patches;
};

struct Listing {
  bool liveDatabase = false;  // the bytes are ImageLength + ZeroAreaSize long, without SKU records
  uint32_t formatVersion = 0, imageLength = 0, allSkuImageLength = 0, zeroAreaSize = 0;
  uint64_t currentSkuId = 0;
  uint16_t localTokenCount = 0, guidTokenCount = 0, guidCount = 0;
  bool hasNames = false;
  std::vector<TokenListing> tokens;
  std::vector<SpaceListing> spaces;
  std::vector<uint64_t> skus;
  std::vector<SkuRecordListing> records;
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};

struct InspectOptions {
  std::span<const uint8_t> vpd;  // the VPD region, when the caller has it
  bool section = false;          // the bytes are a raw section as a boot hands it to the module, never a live database
};

Listing inspect(std::span<const uint8_t> bytes, const InspectOptions &options = {});
// The part of inspect that checks where values are written against what the module reads (InspectorStorage.cpp).
void checkStorage(std::span<const uint8_t> bytes, Listing &listing);
std::string formatListing(const Listing &listing);

}  // namespace hearth::pcd
