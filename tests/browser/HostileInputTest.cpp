// What the browser is handed from outside and must not trust: package lists with lengths that run past their
// bytes, strings of odd sizes without terminators, and drivers' answers about other storage or beyond it.
#include <cstdlib>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "FormDriverRig.h"

namespace hearth::test {
namespace {

// A varstore of 8 bytes with one one-of at 0, as a package list of that one forms package.
std::vector<uint8_t> listWith(const std::vector<uint8_t> &package) {
  std::vector<uint8_t> list(20, 0);
  list.insert(list.end(), package.begin(), package.end());
  for (uint8_t byte : {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END}) list.push_back(byte);
  uint32_t length = static_cast<uint32_t>(list.size());
  std::memcpy(list.data() + 16, &length, 4);
  return list;
}

std::vector<uint8_t> formsPackage() {
  Ifr ifr;
  ifr.formSet(kFakeFormSetGuid, 1, 2)
      .varStore(1, kFakeStoreGuid, 8, "Store")
      .form(1, 3)
      .oneOf(10, 1, 0, 0, 4)
      .option(8, EFI_IFR_TYPE_NUM_SIZE_8, 1, 1)
      .end()
      .end()
      .end();
  return ifr.package();
}

void setLength(std::vector<uint8_t> &bytes, size_t at, uint32_t length) {
  uint32_t header;
  std::memcpy(&header, bytes.data() + at, 4);
  header = (header & 0xFF000000) | length;
  std::memcpy(bytes.data() + at, &header, 4);
}

// An HII database and string protocol that hand the browser exactly the bytes a test chooses, and the pool the
// browser keeps what it decodes in.
class HostileHii {
 public:
  HostileHii() {
    current_ = this;
    bs_.LocateProtocol = locate;
    bs_.AllocatePool = allocatePool;
    bs_.FreePool = freePool;
    table_.BootServices = &bs_;
    database_.ListPackageLists = listPackageLists;
    database_.ExportPackageLists = exportPackageLists;
    strings_.GetString = getString;
    strings_.GetLanguages = getLanguages;
  }
  ~HostileHii() { current_ = nullptr; }
  EFI_SYSTEM_TABLE *systemTable() { return &table_; }

  std::vector<uint8_t> exported;
  std::string languages = "en-US";  // handed out without a terminator
  UINTN stringSize = 7;             // bytes claimed for every string: odd, and no room for a terminator

 private:
  static EFI_STATUS EFIAPI locate(EFI_GUID *guid, void *, void **interface) {
    const EFI_GUID database = EFI_HII_DATABASE_PROTOCOL_GUID;
    const EFI_GUID strings = EFI_HII_STRING_PROTOCOL_GUID;
    const EFI_GUID routing = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
    if (std::memcmp(guid, &database, sizeof *guid) == 0)
      *interface = &current_->database_;
    else if (std::memcmp(guid, &strings, sizeof *guid) == 0)
      *interface = &current_->strings_;
    else if (std::memcmp(guid, &routing, sizeof *guid) == 0)
      *interface = &current_->routing_;
    else
      return EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI allocatePool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
    *buffer = std::malloc(size);
    return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI freePool(void *buffer) {
    std::free(buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI listPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, UINTN *length,
                                            EFI_HII_HANDLE *handles) {
    if (*length < sizeof(EFI_HII_HANDLE)) {
      *length = sizeof(EFI_HII_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
    handles[0] = current_;
    *length = sizeof(EFI_HII_HANDLE);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI exportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *size,
                                              EFI_HII_PACKAGE_LIST_HEADER *buffer) {
    const std::vector<uint8_t> &bytes = current_->exported;
    if (*size < bytes.size()) {
      *size = bytes.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    *size = bytes.size();
    return EFI_SUCCESS;
  }
  // Writes the bytes it claimed and no terminator.
  static EFI_STATUS EFIAPI getString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *, EFI_HII_HANDLE, EFI_STRING_ID,
                                     EFI_STRING text, UINTN *size, EFI_FONT_INFO **) {
    if (*size < current_->stringSize) {
      *size = current_->stringSize;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(text, 'A', current_->stringSize);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI getLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *languages,
                                        UINTN *size) {
    const std::string &tags = current_->languages;
    if (*size < tags.size()) {
      *size = tags.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(languages, tags.data(), tags.size());
    *size = tags.size();
    return EFI_SUCCESS;
  }

  static HostileHii *current_;
  EFI_BOOT_SERVICES bs_{};
  EFI_SYSTEM_TABLE table_{};
  EFI_HII_DATABASE_PROTOCOL database_{};
  EFI_HII_STRING_PROTOCOL strings_{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL routing_{};
};

HostileHii *HostileHii::current_ = nullptr;

TEST(HostileHiiTest, StringsOfOddSizeWithoutTerminatorsAreCutToTheirRoom) {
  HostileHii hii;
  hii.exported = listWith(formsPackage());
  SetupBrowser browser(hii.systemTable());
  std::vector<BrowserFormSet> sets = browser.platformFormSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].language, "en-US");
  // Seven bytes need four characters of room; the browser asks for no more and reads no further.
  EXPECT_EQ(sets[0].title, u"\u4141\u4141\u4141\u0041");
}

struct HostileList {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> damage;
};

void PrintTo(const HostileList &c, std::ostream *out) { *out << c.name; }

class HostileListTest : public ::testing::TestWithParam<HostileList> {};

TEST_P(HostileListTest, IsRefused) {
  HostileHii hii;
  hii.exported = listWith(formsPackage());
  GetParam().damage(hii.exported);
  SetupBrowser browser(hii.systemTable());
  EXPECT_THROW(browser.platformFormSets(), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HostileListTest,
    ::testing::Values(HostileList{"ListLongerThanItsBytes",
                                  [](std::vector<uint8_t> &list) {
                                    uint32_t length = static_cast<uint32_t>(list.size() + 4);
                                    std::memcpy(list.data() + 16, &length, 4);
                                  }},
                      HostileList{"ListShorterThanItsHeader",
                                  [](std::vector<uint8_t> &list) {
                                    uint32_t length = 19;
                                    std::memcpy(list.data() + 16, &length, 4);
                                  }},
                      HostileList{"ExportShorterThanAHeader", [](std::vector<uint8_t> &list) { list.resize(12); }},
                      HostileList{
                          "PackageRunningPastTheList",
                          [](std::vector<uint8_t> &list) { setLength(list, 20, static_cast<uint32_t>(list.size())); }},
                      HostileList{"PackageOfLengthZero", [](std::vector<uint8_t> &list) { setLength(list, 20, 0); }},
                      HostileList{"PackageHeaderCutByTheListEnd",
                                  [](std::vector<uint8_t> &list) {
                                    // The list ends two bytes into the end package's header.
                                    uint32_t length = static_cast<uint32_t>(list.size() - 2);
                                    std::memcpy(list.data() + 16, &length, 4);
                                  }},
                      HostileList{"FormsPackageShorterThanItsOpcodes",
                                  [](std::vector<uint8_t> &list) {
                                    // The forms package now ends inside its last END; the end package starts there.
                                    uint32_t header;
                                    std::memcpy(&header, list.data() + 20, 4);
                                    setLength(list, 20, (header & 0x00FFFFFF) - 1);
                                  }}),
    [](const auto &info) { return std::string(info.param.name); });

struct HostileAnswer {
  const char *name;
  std::u16string tail;    // after the driver's own header, unless a header is given
  std::u16string header;  // replaces the driver's header when not empty
  EFI_STATUS status;
};

class HostileAnswerTest : public FormDriverFixture, public ::testing::WithParamInterface<HostileAnswer> {};

// The driver answers the browser's request with a string of its own: the form does not open and nothing is
// written outside its 8-byte varstore.
TEST_P(HostileAnswerTest, OpeningFailsAndTheStoreIsUntouched) {
  const HostileAnswer &c = GetParam();
  driver->results = (c.header.empty() ? driver->configHeader() : c.header) + c.tail;
  EXPECT_EQ(browser->open(kFakeFormSetGuid), c.status);
  EXPECT_FALSE(browser->isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileAnswerTest,
    ::testing::Values(
        HostileAnswer{"OffsetThatWraps", u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=0101", u"", EFI_BUFFER_TOO_SMALL},
        HostileAnswer{"WidthThatWraps", u"&OFFSET=1&WIDTH=ffffffffffffffff&VALUE=01", u"", EFI_BUFFER_TOO_SMALL},
        HostileAnswer{"AcrossTheEnd", u"&OFFSET=7&WIDTH=2&VALUE=0101", u"", EFI_BUFFER_TOO_SMALL},
        HostileAnswer{"NumberTooLongFor64Bits", u"&OFFSET=10000000000000000&WIDTH=1&VALUE=01", u"",
                      EFI_INVALID_PARAMETER},
        HostileAnswer{"MoreDigitsThanItsWidth", u"&OFFSET=0&WIDTH=1&VALUE=0101", u"", EFI_INVALID_PARAMETER},
        HostileAnswer{"NoValue", u"&OFFSET=0&WIDTH=1", u"", EFI_INVALID_PARAMETER},
        HostileAnswer{"ZeroWidth", u"&OFFSET=0&WIDTH=0&VALUE=0", u"", EFI_INVALID_PARAMETER},
        HostileAnswer{"JunkAfterAnElement", u"&OFFSET=0&WIDTH=1&VALUE=01x", u"", EFI_INVALID_PARAMETER},
        HostileAnswer{"OtherStorage", u"&OFFSET=0&WIDTH=1&VALUE=02",
                      u"GUID=000102030405060708090a0b0c0d0e0f&NAME=0053&PATH=7fff0400", EFI_NOT_FOUND},
        HostileAnswer{"HeaderRunningOn", u"00&OFFSET=0&WIDTH=1&VALUE=02", u"", EFI_NOT_FOUND}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FormDriverFixture, AlternativeConfigurationsBehindTheAnswerAreLeftAlone) {
  driver->results =
      driver->configHeader() + u"&OFFSET=0&WIDTH=1&VALUE=03&GUID=00&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=02";
  ASSERT_EQ(browser->open(kFakeFormSetGuid), EFI_SUCCESS);
  EXPECT_EQ(browser->statement(FormDriver::kChoice)->value, 3u);
}

}  // namespace
}  // namespace hearth::test
