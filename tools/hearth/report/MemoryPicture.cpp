// The memory map: regions gathered from the report in layers, flattened, then drawn from the top down.
#include "MemoryPicture.h"

#include <Platform/HearthMemoryMap.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "Summary.h"
#include "hearth/format/HexText.h"
#include "common/ByteOrder.h"

namespace hearth::cli {

namespace {

// More particular layers draw over the ones below them.
enum Layer { kRam = 0, kWindow = 1, kFirmware = 2, kSmram = 3 };

// One source's statement about an address range, [first, end). Claims may overlap freely and come
// in any order; memoryRegions settles who owns each stretch by layer.
struct Claim {
  uint64_t first, end;
  int layer;
  std::string label;
};

// HOB data is decoded from hex without the 8-byte HOB header, so each offset is the structure's
// offset less 8. The size checks guard the fixed-offset loads, and a HOB that is too short is
// skipped.
void addHobs(const Json &pei, std::vector<Claim> &claims) {
  for (const Json &hob : pei["hobs"]) {
    std::vector<uint8_t> data = unhex(hob["data"].get<std::string>());
    std::string type = hob["type"].get<std::string>();
    if (type == "RESOURCE_DESCRIPTOR" && data.size() >= 40) {
      uint32_t resource = loadLe32(&data[16]);
      uint64_t start = loadLe64(&data[24]), length = loadLe64(&data[32]);
      const char *kind = resource == 0 ? "RAM" : resource == 5 ? "reserved memory" : "resource";
      // A range starting exactly at 0x100000000 already counts as above; one that starts below and
      // crosses the line does not.
      std::string where = start >= (1ULL << 32) ? " above 4 GiB" : "";
      claims.push_back({start, start + length, kRam, std::string(kind) + where + " (resource HOB)"});
    } else if (type == "HANDOFF" && data.size() >= 48) {
      // The used part runs from bottom to freeBottom, and the free figure is top less freeBottom:
      // top 0x7000000 with freeBottom 0x6F00000 gives "1 MiB free".
      uint64_t top = loadLe64(&data[8]), bottom = loadLe64(&data[16]), freeBottom = loadLe64(&data[32]);
      claims.push_back(
          {bottom, top, kFirmware,
           "PEI memory: HOBs and pool to " + hexNumber(freeBottom) + ", " + sizeText(top - freeBottom) + " free"});
    }
  }
}

// Adds one claim per SMRAM descriptor on the highest layer, so TSEG shows over the RAM that
// contains it. A null map adds nothing.
void addSmram(const Json &pei, std::vector<Claim> &claims) {
  const Json &map = pei["smramMap"];
  if (map.is_null()) return;
  // The chipset's own view beside the descriptors': whether TSEG decodes and whether D_LCK holds it.
  std::string chipset;
  if (pei["chipset"].contains("smram")) {
    const Json &smram = pei["chipset"]["smram"];
    chipset = std::string(" (TSEG ") + (smram["tsegEnabled"].get<bool>() ? "on" : "off") +
              (smram["locked"].get<bool>() ? ", D_LCK" : ", not locked") + ")";
  }
  bool first = true;
  for (const Json &d : map["descriptors"]) {
    uint64_t start = hexValue(d["physicalStart"]), size = hexValue(d["physicalSize"]);
    // Only a first descriptor of exactly one 4 KiB page is called the reserved page. The chipset
    // text goes on the descriptors after the first, whatever the first one's size.
    std::string what = first && size == 0x1000 ? "TSEG reserved page" : "TSEG";
    claims.push_back({start, start + size, kSmram,
                      what + ": " + smramRegionStateText(hexValue(d["regionState"])) + (first ? "" : chipset)});
    first = false;
  }
}

void addWindows(const Json &report, std::vector<Claim> &claims) {
  using namespace memory_map;
  // The three parts of flash unit 0 sit one layer above the whole unit claimed below, so the
  // "unused" label survives only where none of them lies.
  claims.push_back({kVpdBase, kVpdBase + kVpdSize, kFirmware, "flash: VPD region"});
  claims.push_back({kBootVolumeBase, kBootVolumeBase + kBootVolumeSize, kFirmware, "flash: boot firmware volume"});
  claims.push_back({kSecBase, kSecBase + kSecSize, kFirmware, "flash: SEC and the reset vector"});
  claims.push_back({kFlashBase, kFlashBase + kFlashSize, kWindow, "flash unit 0 (Hearth.fd), unused"});
  claims.push_back({kVariableStoreBase, kVariableStoreBase + kVariableStoreSize, kWindow,
                    "flash unit 1, VARS.fd (the variable store)"});
  const Json &machine = report["machine"];
  if (machine["tpm"] != "none") {
    // The range is 0x5000 bytes, one 4 KiB page for each of the five localities.
    claims.push_back(
        {0xFED40000, 0xFED45000, kWindow, "TPM registers (" + machine["tpm"].get<std::string>() + "), localities 0-4"});
  }
  if (machine["type"] == "q35") claims.push_back({0xB0000000, 0xC0000000, kWindow, "PCI Express configuration window"});
  // The framebuffer has no fixed address, so it is drawn only when the DXE report names a device
  // with one; its length is the device's whole video memory.
  if (report.contains("dxe") && !report["dxe"].is_null()) {
    const Json &graphics = report["dxe"]["graphics"];
    if (graphics.contains("device") && !graphics["device"]["framebuffer"].is_null()) {
      uint64_t base = hexValue(graphics["device"]["framebuffer"]);
      uint64_t size = hexValue(graphics["device"]["videoMemoryBytes"]);
      claims.push_back(
          {base, base + size, kWindow, graphics["device"]["name"].get<std::string>() + " framebuffer (BAR0)"});
    }
  }
}

}  // namespace

// Exact multiples are tried from the largest unit down, so 16 MiB is not printed as 16384 KiB.
// Only sizes that are no whole number of KiB reach the decimal forms: 1572864 gives "1536 KiB",
// 1536 gives "1.5 KiB", and 0 gives "0 bytes".
std::string sizeText(uint64_t bytes) {
  if (bytes >= (1ULL << 30) && bytes % (1ULL << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1ULL << 20) && bytes % (1ULL << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1ULL << 10) && bytes % (1ULL << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  char text[32];
  if (bytes >= (1ULL << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
  } else if (bytes >= (1ULL << 10)) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::vector<MemoryRegion> memoryRegions(const Json &report) {
  std::vector<Claim> claims;
  addHobs(report["pei"], claims);
  addSmram(report["pei"], claims);
  addWindows(report, claims);
  std::set<uint64_t> edges;
  for (const Claim &c : claims) {
    // An empty claim, or one whose end wrapped below its start, adds no edges and can own no
    // stretch.
    if (c.end > c.first) edges.insert({c.first, c.end});
  }
  // Each stretch between two edges belongs to the most particular claim over it; neighbours of one claim join.
  std::vector<MemoryRegion> regions;
  // Points into claims, which must not grow from here on or the pointer would dangle.
  const Claim *previous = nullptr;
  for (auto it = edges.begin(); it != edges.end() && std::next(it) != edges.end(); ++it) {
    uint64_t first = *it, end = *std::next(it);
    const Claim *owner = nullptr;
    for (const Claim &c : claims) {
      // Every claim's bounds are edges, so no claim begins or ends inside a stretch and
      // containment is the full overlap test. The strict comparison leaves a tie within one layer
      // to the claim added first.
      if (c.first <= first && end <= c.end && (owner == nullptr || c.layer > owner->layer)) owner = &c;
    }
    if (owner == nullptr) {
      previous = nullptr;
      continue;
    }
    // Edges of hidden claims also cut the ones above them. If RAM ends at 0x1000 under a window
    // over 0-0x2000, the window owns two stretches, and this joins them again. Ownership is
    // compared by claim, so two claims with equal labels stay apart.
    if (owner == previous && !regions.empty() && regions.back().end == first) {
      regions.back().end = end;
    } else {
      regions.push_back({first, end, owner->label});
    }
    previous = owner;
  }
  return regions;
}

std::string formatMemoryPicture(const Json &report) {
  std::vector<MemoryRegion> regions = memoryRegions(report);
  const Json &machine = report["machine"];
  std::ostringstream out;
  out << "Physical memory map at the end of the boot (" << machine["type"].get<std::string>() << ", "
      << sizeText(hexValue(machine["memoryBytes"])) << ")\n\n";
  // The width between the two borders, which the rule, the gap and the label rows must all fill
  // for the column to line up.
  constexpr size_t kInside = 72;
  // Addresses are right-aligned in 12 columns, the same width as the blank margin of rows without
  // one; those above 4 GiB ask for a ninth digit.
  auto address = [](uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%12s", hexNumber(value, value > 0xFFFFFFFF ? 9 : 8).c_str());
    return std::string(text);
  };
  const std::string rule = " +" + std::string(kInside, '-') + "+\n";
  const std::string gap = " :" + std::string(kInside, ' ') + ":\n";
  // Holds the lower bound of the region drawn last; all ones means nothing has been drawn yet.
  uint64_t below = ~0ULL;
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    // A region that touches the one above shares its bottom rule. Otherwise it needs a top rule of
    // its own, after a gap row unless it is the first.
    if (it->end != below) {
      if (below != ~0ULL) out << std::string(12, ' ') << gap;
      out << address(it->end) << rule;
    }
    std::string size = sizeText(it->end - it->first);
    std::string label = it->label;
    // The 3 is the spaces around label and size. A size of "16 MiB" leaves 63 characters, so a
    // longer label is cut to 60 plus the dots.
    size_t room = kInside - 3 - size.size();
    if (label.size() > room) label = label.substr(0, room - 3) + "...";
    out << std::string(12, ' ') << " | " << label << std::string(room - label.size(), ' ') << " " << size << " |\n";
    out << address(it->first) << rule;
    below = it->first;
  }
  return out.str();
}

}  // namespace hearth::cli
