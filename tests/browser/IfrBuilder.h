// Forms packages written opcode by opcode, for forms that no driver of the tree publishes.
#pragma once

#include <Guid/HiiPlatformSetupFormset.h>
#include <Uefi/UefiHii.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/ByteOrder.h"

namespace hearth::test {

// Builds a forms package as raw bytes, so that a test can describe a form set by chained calls and
// also write fields that break the format. Opcode calls append through op() to one byte buffer and
// return the builder, and package() puts the four-byte header in front of a copy. Nothing is
// validated: the calls that open a scope (form set, form, one-of, string, action) need a matching
// end() from the caller, in nesting order.
inline const EFI_GUID kPlatformSetupClassGuid = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;

class Ifr {
 public:
  // One opcode; its length byte counts the header, and the scope bit opens a scope an END must close.
  Ifr &op(uint8_t opcode, const std::vector<uint8_t> &body, bool scope = false) {
    bytes_.push_back(opcode);
    // Bit 7 is the scope flag and the low seven bits are the length, so a body may hold at most
    // 125 bytes. formSet() passes 37, which gives a length of 39 (0x27) and, with the scope, 0xA7.
    bytes_.push_back(static_cast<uint8_t>((scope ? 0x80 : 0) | ((2 + body.size()) & 0x7F)));
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    return *this;
  }
  Ifr &end() { return op(EFI_IFR_END_OP, {}); }

  Ifr &formSet(const EFI_GUID &guid, EFI_STRING_ID title, EFI_STRING_ID help) {
    std::vector<uint8_t> body = guidBytes(guid);
    put16(body, title);
    put16(body, help);
    body.push_back(1);  // one class GUID follows
    std::vector<uint8_t> cls = guidBytes(kPlatformSetupClassGuid);
    body.insert(body.end(), cls.begin(), cls.end());
    return op(EFI_IFR_FORM_SET_OP, body, true);
  }
  Ifr &varStore(EFI_VARSTORE_ID id, const EFI_GUID &guid, uint16_t size, const std::string &name) {
    std::vector<uint8_t> body = guidBytes(guid);
    put16(body, id);
    put16(body, size);
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    return op(EFI_IFR_VARSTORE_OP, body);
  }
  Ifr &form(EFI_FORM_ID id, EFI_STRING_ID title) {
    std::vector<uint8_t> body;
    put16(body, id);
    put16(body, title);
    return op(EFI_IFR_FORM_OP, body, true);
  }
  // A one-of of 1-byte values (size flag 0); opens a scope for its options.
  Ifr &oneOf(EFI_QUESTION_ID id, EFI_VARSTORE_ID store, uint16_t offset, uint8_t flags, EFI_STRING_ID prompt,
             uint8_t sizeFlag = EFI_IFR_NUMERIC_SIZE_1) {
    std::vector<uint8_t> body = question(prompt, id, store, offset, flags);
    body.push_back(sizeFlag);
    // Minimum, maximum and step, each as wide as the value and left at zero: size flag 0 adds 3
    // bytes, flag 2 adds 3 * 4 = 12.
    body.resize(body.size() + 3 * (size_t{1} << sizeFlag), 0);
    return op(EFI_IFR_ONE_OF_OP, body, true);
  }
  Ifr &option(EFI_STRING_ID text, uint8_t type, uint64_t value, size_t width) {
    std::vector<uint8_t> body;
    put16(body, text);
    body.push_back(0);
    body.push_back(type);
    // Little-endian. The width is not derived from the type, which lets a test write an option
    // shorter than its type calls for.
    for (size_t index = 0; index < width; ++index) body.push_back(static_cast<uint8_t>(value >> (8 * index)));
    return op(EFI_IFR_ONE_OF_OPTION_OP, body);
  }
  Ifr &string(EFI_QUESTION_ID id, EFI_VARSTORE_ID store, uint16_t offset, uint8_t flags, uint8_t maxChars,
              EFI_STRING_ID prompt) {
    std::vector<uint8_t> body = question(prompt, id, store, offset, flags);
    body.push_back(0);
    body.push_back(maxChars);
    body.push_back(0);
    return op(EFI_IFR_STRING_OP, body, true);
  }
  Ifr &action(EFI_QUESTION_ID id, uint8_t flags, EFI_STRING_ID prompt, EFI_STRING_ID config) {
    // An action has no storage: varstore 0 and offset 0xFFFF fill the header fields that the other
    // questions use.
    std::vector<uint8_t> body = question(prompt, id, 0, 0xFFFF, flags);
    put16(body, config);
    return op(EFI_IFR_ACTION_OP, body, true);
  }

  const std::vector<uint8_t> &opcodes() const { return bytes_; }
  // The forms package around the opcodes: 24-bit length, type 0x02.
  std::vector<uint8_t> package() const {
    std::vector<uint8_t> package(4);
    // The length includes these four bytes: 10 bytes of opcodes give 14, stored as 0E 00 00 02 on
    // a little-endian host.
    uint32_t header = (uint32_t{EFI_HII_PACKAGE_FORMS} << 24) | static_cast<uint32_t>(4 + bytes_.size());
    std::memcpy(package.data(), &header, 4);
    package.insert(package.end(), bytes_.begin(), bytes_.end());
    return package;
  }

  static std::vector<uint8_t> guidBytes(const EFI_GUID &guid) {
    std::vector<uint8_t> bytes(sizeof(EFI_GUID));
    std::memcpy(bytes.data(), &guid, sizeof(EFI_GUID));
    return bytes;
  }
  static void put16(std::vector<uint8_t> &bytes, uint16_t value) { hearth::appendLe16(bytes, value); }

 private:
  // The 11 bytes that one-of, string and action share, in the order the format fixes; what each
  // opcode adds comes after them.
  static std::vector<uint8_t> question(EFI_STRING_ID prompt, EFI_QUESTION_ID id, EFI_VARSTORE_ID store, uint16_t offset,
                                       uint8_t flags) {
    std::vector<uint8_t> body;
    put16(body, prompt);
    put16(body, prompt);  // help
    put16(body, id);
    put16(body, store);
    put16(body, offset);
    body.push_back(flags);
    return body;
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace hearth::test
