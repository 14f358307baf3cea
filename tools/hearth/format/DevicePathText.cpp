/*
 * Renders a binary UEFI device path as text. devicePathText() walks the nodes, checks each header
 * and length against the bytes left, and hands only the node's payload to nodeText(), which checks
 * that the payload is long enough for its form before reading fields. The node texts are joined
 * with "/". The helpers read little-endian fields byte by byte, so nodes need no alignment.
 */
#include "DevicePathText.h"

#include <cstdio>

#include "HexText.h"
#include "imagetools/Format.h"

namespace hearth::cli {

namespace {

// Holds at most 4 bytes; le64() joins two such halves for wider fields. Callers check the length
// first.
uint32_t le(const uint8_t *p, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(p[i]) << (8 * i);
  return value;
}

uint64_t le64(const uint8_t *p) { return le(p, 4) | static_cast<uint64_t>(le(p + 4, 4)) << 32; }

std::string hexNumber(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string guidAt(const uint8_t *p) {
  pcd::Guid guid;
  std::copy(p, p + 16, guid.begin());
  return pcd::formatGuid(guid);
}

// The node's text, or an empty string for the forms below that its length does not hold.
std::string nodeText(uint8_t type, uint8_t subType, const uint8_t *data, size_t size) {
  auto args = [](std::initializer_list<std::string> items) {
    std::string out;
    for (const std::string &item : items) out += (out.empty() ? "" : ",") + item;
    return out;
  };
  // Type and subtype form one key: type 4 with subtype 4 is 0x0404. A case whose size test fails
  // breaks out to the generic form after the switch.
  switch (type << 8 | subType) {
    case 0x0101:  // hardware: PCI function, device
      // The function is stored first but the text puts the device first: bytes 00 1F give
      // "Pci(0x1F,0x0)".
      if (size >= 2) return "Pci(" + args({hexNumber(data[1]), hexNumber(data[0])}) + ")";
      break;
    case 0x0103:  // hardware: memory mapped
      if (size >= 20)
        return "MemoryMapped(" + args({hexNumber(le(data, 4)), hexNumber(le64(data + 4)), hexNumber(le64(data + 12))}) +
               ")";
      break;
    case 0x0104:
      if (size >= 16) return "VenHw(" + guidAt(data) + ")";
      break;
    case 0x0201:  // ACPI: _HID, _UID; the PCI root bridge by its EISA id PNP0A03
      if (size >= 8) {
        uint32_t hid = le(data, 4), uid = le(data + 4, 4);
        // Stored as D0 41 03 0A; followed by four zero bytes for the _UID, the node reads
        // "PciRoot(0x0)".
        if (hid == 0x0A0341D0) return "PciRoot(" + hexNumber(uid) + ")";
        return "Acpi(" + args({hexNumber(hid), hexNumber(uid)}) + ")";
      }
      break;
    case 0x0312:
      if (size >= 6)
        return "Sata(" + args({hexNumber(le(data, 2)), hexNumber(le(data + 2, 2)), hexNumber(le(data + 4, 2))}) + ")";
      break;
    case 0x0317:
      // The namespace number is followed by eight identifier bytes, shown in stored order and not
      // as a number.
      if (size >= 12) return "NVMe(" + args({hexNumber(le(data, 4)), hex({data + 4, data + 12})}) + ")";
      break;
    case 0x0314:
      if (size >= 16) return "VenMsg(" + guidAt(data) + ")";
      break;
    case 0x0401:  // media: hard drive partition
      // Partition number at 0, start at 4, size at 12, signature at 20, format at 36 and signature
      // type at 37 make 38 bytes. The signature type decides whether a GUID or a 4-byte number is
      // read from the signature field.
      if (size >= 38) {
        uint8_t format = data[36], signatureType = data[37];
        std::string signature = signatureType == 2   ? guidAt(data + 20)
                                : signatureType == 1 ? hexNumber(le(data + 20, 4))
                                                     : "0";
        return "HD(" +
               args({std::to_string(le(data, 4)),
                     format == 2   ? "GPT"
                     : format == 1 ? "MBR"
                                   : hexNumber(format),
                     signature, hexNumber(le64(data + 4)), hexNumber(le64(data + 12))}) +
               ")";
      }
      break;
    case 0x0403:
      if (size >= 16) return "VenMedia(" + guidAt(data) + ")";
      break;
    case 0x0404: {  // media: file path, CHAR16 up to its NUL
      std::u16string name;
      // The NUL may be missing: the loop also ends with the data, and an odd last byte is ignored.
      for (size_t at = 0; at + 1 < size; at += 2) {
        char16_t c = static_cast<char16_t>(le(data + at, 2));
        if (c == 0) break;
        name += c;
      }
      return utf8(name);
    }
    case 0x0406:
      if (size >= 16) return "FvFile(" + guidAt(data) + ")";
      break;
    case 0x0407:
      if (size >= 16) return "Fv(" + guidAt(data) + ")";
      break;
    case 0x0408:
      // The first 4 bytes are skipped; the start and end offsets follow them.
      if (size >= 20) return "Offset(" + args({hexNumber(le64(data + 4)), hexNumber(le64(data + 12))}) + ")";
      break;
  }
  // Reached by unknown nodes and by known ones that are too short: a PCI node with the single byte
  // 05 gives "Path(1,1,05)".
  return "Path(" + args({std::to_string(type), std::to_string(subType), hex({data, data + size})}) + ")";
}

}  // namespace

std::string devicePathText(const std::vector<uint8_t> &bytes) {
  std::string out;
  for (size_t at = 0;;) {
    // The length check below keeps at within the size, so this subtraction cannot wrap. A path
    // that stops without an end node, or an empty one, also ends here.
    if (bytes.size() - at < 4) return out + (out.empty() ? "" : "/") + "<malformed>";
    uint8_t type = bytes[at], subType = bytes[at + 1];
    size_t length = le(&bytes[at + 2], 2);
    // The length includes the 4-byte header. A smaller value would make length - 4 wrap, and a
    // length of 0 would keep the loop in place.
    if (length < 4 || bytes.size() - at < length) return out + (out.empty() ? "" : "/") + "<malformed>";
    // End of this instance (0xFF) or of the whole path (0x01).
    if (type == 0x7F) return out;
    out += (out.empty() ? "" : "/") + nodeText(type, subType, &bytes[at + 4], length - 4);
    at += length;
  }
}

}  // namespace hearth::cli
