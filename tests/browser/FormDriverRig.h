// A driver of the test's own making on the DXE stand-in: one form set over an 8-byte varstore with a one-of, a
// string and two actions, storage served through the routing protocol, callbacks answered as the test scripts.
#pragma once

#include <gtest/gtest.h>

#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "IfrBuilder.h"
#include "MachineFixture.h"
#include "browser/SetupBrowser.h"
#include "dxe/DxeFoundation.h"
#include "dxe/HiiDatabase.h"

namespace hearth::test {

// Used twice in publish: as the GUID of the form set itself and as the first 16 bytes of the
// package list header.
inline const EFI_GUID kFakeFormSetGuid = {0x5EED0001, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
inline const EFI_GUID kDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
inline const EFI_GUID kConfigAccessProtocolGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
inline const EFI_GUID kFakeStoreGuid = {0x5EED0002, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};

// An answer left at its defaults does the same as no script entry at all: EFI_UNSUPPORTED, with
// value and request untouched.
struct ScriptedAnswer {
  EFI_STATUS status = EFI_UNSUPPORTED;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  std::optional<uint64_t> number;      // handed back as the value
  std::optional<std::u16string> text;  // handed back as a new string of the driver's package list
};

// A callback as the driver heard it; a string value is also read back as text.
struct HeardCallback {
  EFI_BROWSER_ACTION action;
  EFI_QUESTION_ID question;
  uint8_t type;
  // The string ID for string and action types, otherwise the full 64 bits of the value union.
  uint64_t value;
  std::u16string text;
  bool operator==(const HeardCallback &) const = default;
};

// The constructor hands out the addresses of entry_.access and path_'s bytes, and entry_ points
// back to this object, so a driver must stay where it was built and path_ must not grow
// afterwards. The static entry points find their driver through of(), log what they were given,
// and only then answer from the script or the block.
class FormDriver {
 public:
  static constexpr EFI_QUESTION_ID kChoice = 10;  // one-of, 1 byte at 0, callbacks
  static constexpr EFI_QUESTION_ID kName = 11;    // string, 3 characters at 2, callbacks
  static constexpr EFI_QUESTION_ID kApply = 12;   // action with a configuration string, callbacks
  static constexpr EFI_QUESTION_ID kPlain = 13;   // action without callbacks
  // A string ID, not a question ID, so sharing 11 with kName is no clash. It must match the
  // position of the configuration text in publish, the eleventh.
  static constexpr EFI_STRING_ID kConfigString = 11;

  explicit FormDriver(DxeFoundation &foundation) : foundation_(foundation) {
    entry_.access = {extract, route, callback};
    entry_.owner = this;
    // A vendor node whose length field 0x0014 says 20 bytes, hence the padding to 20; the four
    // bytes after it are the end-of-path node.
    path_ = {0x01, 0x04, 0x14, 0x00, 0x5E, 0xED};
    path_.resize(20, 0x77);
    for (uint8_t byte : {0x7F, 0xFF, 0x04, 0x00}) path_.push_back(byte);
    EXPECT_EQ(foundation_.installProtocol(&handle_, kDevicePathProtocolGuid, path_.data()), EFI_SUCCESS);
    EXPECT_EQ(foundation_.installProtocol(&handle_, kConfigAccessProtocolGuid, &entry_.access), EFI_SUCCESS);
    // Comes last because publishing needs path_ for the configuration string and handle_ for the
    // package list.
    publish();
  }

  // GUID=...&NAME=Store&PATH=<this driver's path>
  std::u16string configHeader() const {
    std::u16string header = u"GUID=";
    for (uint8_t byte : Ifr::guidBytes(kFakeStoreGuid)) hex(header, byte, 2);
    header += u"&NAME=";
    // Names are written as four digits per character, so 'S' (0x53) becomes 0053, while GUID and
    // path bytes take two digits each.
    for (char c : std::string("Store")) hex(header, static_cast<uint8_t>(c), 4);
    header += u"&PATH=";
    for (uint8_t byte : path_) hex(header, byte, 2);
    return header;
  }

  // Byte 0 is the choice, 1; byte 1 belongs to no question; bytes 2 to 7 hold "ab" and its
  // terminator as three 16-bit characters.
  std::vector<uint8_t> block = {1, 0, 'a', 0, 'b', 0, 0, 0};
  // Entries are not used up: the same answer is given each time its action and question come in.
  std::map<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>, ScriptedAnswer> script;
  std::vector<HeardCallback> heard;
  std::vector<std::u16string> extracted;
  std::vector<std::u16string> routed;
  std::optional<std::u16string> results;  // answers every request with this instead of the block
  unsigned failedRoutes = 0;              // this many configurations are refused, with routeFailure
  EFI_STATUS routeFailure = EFI_DEVICE_ERROR;
  EFI_HII_HANDLE hiiHandle = nullptr;

 private:
  struct Entry {
    EFI_HII_CONFIG_ACCESS_PROTOCOL access;  // first, so that This leads back to the owner
    FormDriver *owner;
  };
  // The protocol functions get no context but This. The cast holds only while access is the first
  // member of Entry.
  static FormDriver &of(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
    return *reinterpret_cast<const Entry *>(This)->owner;
  }
  // Writes exactly the given number of digits, highest first, dropping bits above them: 0x53 with
  // 4 digits shifts by 12, 8, 4 and 0 and gives 0053.
  static void hex(std::u16string &text, uint64_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      text.push_back(u"0123456789abcdef"[(value >> shift) & 0xF]);
  }

  void publish() {
    Ifr ifr;
    // The text numbers here are one-based positions in the texts list below: 1 and 2 are the form
    // set's title and help, 4 is "Choice", and options 8 to 10 are "one" to "three". Reordering
    // that list relabels the form.
    ifr.formSet(kFakeFormSetGuid, 1, 2)
        .varStore(1, kFakeStoreGuid, 8, "Store")
        .form(1, 3)
        .oneOf(kChoice, 1, 0, EFI_IFR_FLAG_CALLBACK, 4)
        .option(8, EFI_IFR_TYPE_NUM_SIZE_8, 1, 1)
        .option(9, EFI_IFR_TYPE_NUM_SIZE_8, 2, 1)
        .option(10, EFI_IFR_TYPE_NUM_SIZE_8, 3, 1)
        .end()
        .string(kName, 1, 2, EFI_IFR_FLAG_CALLBACK, 3, 5)
        .end()
        .action(kApply, EFI_IFR_FLAG_CALLBACK, 6, kConfigString)
        .end()
        .action(kPlain, 0, 7, 0)
        .end()
        .end()
        .end();
    StringTable table;
    std::vector<std::u16string> texts = {u"Fake Settings",
                                         u"Fake help",
                                         u"Fake Form",
                                         u"Choice",
                                         u"Name",
                                         u"Apply",
                                         u"Plain",
                                         u"one",
                                         u"two",
                                         u"three",
                                         configHeader() + u"&OFFSET=7&WIDTH=1&VALUE=aa"};
    for (size_t index = 0; index < texts.size(); ++index)
      table.strings[static_cast<uint16_t>(index + 1)] = texts[index];
    // 46 bytes is the fixed part of a string package header, up to the language tag. With "en-US"
    // and its terminator the header size comes to 52, stored at offset 4.
    Package strings(46, 0);
    for (char c : std::string("en-US")) strings.push_back(static_cast<uint8_t>(c));
    strings.push_back(0);
    uint32_t headerSize = static_cast<uint32_t>(strings.size());
    std::memcpy(strings.data() + 4, &headerSize, 4);
    encodeStringPackage(strings, table);

    std::vector<uint8_t> list(20);
    std::memcpy(list.data(), &kFakeFormSetGuid, 16);
    for (const std::vector<uint8_t> &package : {strings, ifr.package()}) {
      for (uint8_t byte : package) list.push_back(byte);
    }
    for (uint8_t byte : {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END}) list.push_back(byte);
    uint32_t length = static_cast<uint32_t>(list.size());
    // The total length can be filled in only once the end package has been appended, since it
    // counts that too.
    std::memcpy(list.data() + 16, &length, 4);
    EFI_HII_DATABASE_PROTOCOL *db = foundation_.hii().databaseProtocol();
    EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), handle_, &hiiHandle),
              EFI_SUCCESS);
  }

  std::u16string textOf(EFI_STRING_ID id) {
    CHAR16 text[128] = {};
    UINTN size = sizeof text;
    EFI_HII_STRING_PROTOCOL *strings = foundation_.hii().stringProtocol();
    if (EFI_ERROR(strings->GetString(strings, "en-US", hiiHandle, id, text, &size, nullptr))) return u"<none>";
    return text;
  }

  static EFI_STATUS EFIAPI extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING request,
                                   EFI_STRING *progress, EFI_STRING *results) {
    FormDriver &self = of(This);
    self.extracted.emplace_back(request == nullptr ? u"<null>" : request);
    EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = self.foundation_.hii().routingProtocol();
    if (!self.results) {
      return routing->BlockToConfig(routing, request, self.block.data(), self.block.size(), results, progress);
    }
    // The caller takes over and frees the results, so they must come from the pool; TearDown finds
    // any that stay allocated.
    void *buffer = nullptr;
    size_t bytes = (self.results->size() + 1) * sizeof(CHAR16);
    if (EFI_ERROR(self.foundation_.bootServices()->AllocatePool(EfiBootServicesData, bytes, &buffer))) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(buffer, self.results->c_str(), bytes);
    *results = static_cast<EFI_STRING>(buffer);
    *progress = request + std::u16string_view(request).size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING configuration,
                                 EFI_STRING *progress) {
    FormDriver &self = of(This);
    self.routed.emplace_back(configuration);
    // Refusals come first: with 2 here, the first two configurations fail and the third is
    // applied. Progress at the start of the string says that nothing was taken, and the block
    // stays as it was.
    if (self.failedRoutes != 0) {
      --self.failedRoutes;
      *progress = configuration;
      return self.routeFailure;
    }
    // Converted into a copy, so a configuration that fails halfway leaves no partial change in
    // block.
    std::vector<uint8_t> next = self.block;
    UINTN size = next.size();
    EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = self.foundation_.hii().routingProtocol();
    EFI_STATUS status = routing->ConfigToBlock(routing, configuration, next.data(), &size, progress);
    if (!EFI_ERROR(status)) self.block = next;
    return status;
  }
  static EFI_STATUS EFIAPI callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION action,
                                    EFI_QUESTION_ID question, UINT8 type, EFI_IFR_TYPE_VALUE *value,
                                    EFI_BROWSER_ACTION_REQUEST *request) {
    FormDriver &self = of(This);
    bool byString = type == EFI_IFR_TYPE_STRING || type == EFI_IFR_TYPE_ACTION;
    // For these two types only the 16-bit string member has meaning; reading all 64 bits could
    // pick up stale bytes of the union.
    uint64_t number = byString ? value->string : value->u64;
    std::u16string text = type == EFI_IFR_TYPE_STRING ? self.textOf(value->string) : u"";
    self.heard.push_back({action, question, type, number, text});
    auto scripted = self.script.find({action, question});
    // The callback is already in heard by now, so tests see unscripted ones too.
    if (scripted == self.script.end()) return EFI_UNSUPPORTED;
    const ScriptedAnswer &answer = scripted->second;
    if (answer.number) value->u64 = *answer.number;
    if (answer.text) {
      EFI_HII_STRING_PROTOCOL *strings = self.foundation_.hii().stringProtocol();
      // NewString takes a pointer to non-const characters, and the scripted answer is const.
      std::u16string copy = *answer.text;
      EFI_STRING_ID id = 0;
      EXPECT_EQ(strings->NewString(strings, self.hiiHandle, &id, "en-US", nullptr, copy.data(), nullptr), EFI_SUCCESS);
      // Written after number, so when both are set the string ID overwrites the low 16 bits.
      value->string = id;
    }
    if (answer.request != EFI_BROWSER_ACTION_REQUEST_NONE) *request = answer.request;
    return answer.status;
  }

  DxeFoundation &foundation_;
  Entry entry_{};
  std::vector<uint8_t> path_;
  EFI_HANDLE handle_ = nullptr;
};

class FormDriverFixture : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<DxeFoundation>(machine, store);
    driver = std::make_unique<FormDriver>(*foundation);
    browser = std::make_unique<SetupBrowser>(foundation->systemTable());
  }
  void TearDown() override {
    // The browser goes before the driver and both before the pool checks, so buffers they release
    // on destruction do not count as leaks. The foundation must live until its records have been
    // read.
    browser.reset();
    driver.reset();
    EXPECT_TRUE(foundation->livePool().empty());
    EXPECT_TRUE(foundation->badFrees().empty());
    EXPECT_TRUE(foundation->overruns().empty());
    foundation.reset();
    MachineFixture::TearDown();
  }

  FlashVariableStore store;
  std::unique_ptr<DxeFoundation> foundation;
  std::unique_ptr<FormDriver> driver;
  std::unique_ptr<SetupBrowser> browser;
};

}  // namespace hearth::test
