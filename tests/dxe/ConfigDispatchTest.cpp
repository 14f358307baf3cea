// The routing protocol's ExtractConfig and RouteConfig: each configuration string reaches the driver whose device
// path its PATH names, and nothing else.
#include <Protocol/HiiConfigAccess.h>

#include "MachineFixture.h"
#include "dxe/DxeFoundation.h"
#include "dxe/HiiDatabase.h"

namespace hearth::test {
namespace {

// Two fake drivers, each on a handle with its own device path, record the configuration strings
// they receive. The helpers build those strings: vendorPath makes a path from a tag, and header
// writes it in hex behind PATH=. The tests pass one string or several joined ones to the routing
// protocol, then compare the status, the joined answers, the Progress pointer and what each driver
// recorded. TearDown also checks that no pool block is left over, so every test is a leak test for
// the answers.
const EFI_GUID kConfigAccessGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
const EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// Writes two lower-case digits per byte, high half first and in memory order: 0xA1 becomes "a1".
std::u16string hex(const std::vector<uint8_t> &bytes) {
  std::u16string text;
  for (uint8_t byte : bytes) {
    text.push_back(u"0123456789abcdef"[byte >> 4]);
    text.push_back(u"0123456789abcdef"[byte & 0xF]);
  }
  return text;
}

// A vendor hardware node whose GUID starts with the tag, then the end node.
std::vector<uint8_t> vendorPath(uint8_t tag) {
  std::vector<uint8_t> path = {0x01, 0x04, 0x14, 0x00, tag};
  // Fills the GUID with zeros up to the node's stated length of 0x14, or 20 bytes. With the end
  // node the path has 24 bytes, or 48 hex digits.
  path.resize(20, 0);
  for (uint8_t byte : {0x7F, 0xFF, 0x04, 0x00}) path.push_back(byte);
  return path;
}

std::u16string header(const std::vector<uint8_t> &path) {
  // GUID and NAME are the same in every header built here, so only PATH can tell the drivers
  // apart. NAME has four digits per character: 00610062 is "ab".
  return u"GUID=000102030405060708090a0b0c0d0e0f&NAME=00610062&PATH=" + hex(path);
}

// A driver that answers a request with the request and its own tag, and records what it was handed.
struct FakeDriver {
  EFI_HII_CONFIG_ACCESS_PROTOCOL access;  // first, so that This leads back here
  std::vector<uint8_t> path;
  std::u16string tag;
  // Set by a test to make extract and route fail with this status.
  EFI_STATUS failure = EFI_SUCCESS;
  size_t failAt = 0;  // its Progress on failure, into the string it was handed
  std::vector<std::u16string> extracted;
  std::vector<std::u16string> routed;

  static FakeDriver &of(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
    // The cast back works only while access is the first member. The const is dropped so that the
    // callbacks can record into the driver.
    return *reinterpret_cast<FakeDriver *>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This));
  }
  static EFI_STATUS EFIAPI extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING request,
                                   EFI_STRING *progress, EFI_STRING *results) {
    FakeDriver &self = of(This);
    // Recorded before the failure check, so a refused request shows up too.
    self.extracted.emplace_back(request);
    std::u16string answer = std::u16string(request) + u"&VALUE=" + self.tag;
    if (EFI_ERROR(self.failure)) {
      *progress = request + self.failAt;
      return self.failure;
    }
    void *buffer = nullptr;
    // The callbacks are static and get no foundation, so they take the current one.
    EFI_BOOT_SERVICES *bs = DxeFoundation::current().bootServices();
    // The results come from the pool because the receiver frees them. The size is in bytes and
    // includes the terminator: two for each character, plus two.
    if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, (answer.size() + 1) * 2, &buffer))) return EFI_OUT_OF_RESOURCES;
    std::memcpy(buffer, answer.c_str(), (answer.size() + 1) * 2);
    *results = static_cast<EFI_STRING>(buffer);
    *progress = request + std::u16string_view(request).size();
    // On success Progress has been set to the terminator of the request, which says that all of it
    // was used.
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING configuration,
                                 EFI_STRING *progress) {
    FakeDriver &self = of(This);
    self.routed.emplace_back(configuration);
    *progress = configuration + (EFI_ERROR(self.failure) ? self.failAt : std::u16string_view(configuration).size());
    return self.failure;
  }
  static EFI_STATUS EFIAPI callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                                    EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
    return EFI_UNSUPPORTED;
  }
};

class ConfigDispatchTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<DxeFoundation>(machine, store);
    routing = foundation->hii().routingProtocol();
    for (FakeDriver *driver : {&first, &second}) {
      // The callback is there only to fill the table's last slot.
      driver->access = {FakeDriver::extract, FakeDriver::route, FakeDriver::callback};
      // A null handle for each driver makes the first installation create one. The second puts the
      // access protocol on that same handle, which is what links it to the path.
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(foundation->installProtocol(&handle, kDevicePathGuid, driver->path.data()), EFI_SUCCESS);
      ASSERT_EQ(foundation->installProtocol(&handle, kConfigAccessGuid, &driver->access), EFI_SUCCESS);
    }
    // A handle with a device path and no configuration access is no place to route to.
    EFI_HANDLE bare = nullptr;
    ASSERT_EQ(foundation->installProtocol(&bare, kDevicePathGuid, barePath.data()), EFI_SUCCESS);
  }
  void TearDown() override {
    // The answers of the drivers are pool blocks, so one that the routing forgot to free, above
    // all after a failure, is caught here.
    EXPECT_TRUE(foundation->livePool().empty());
    EXPECT_TRUE(foundation->badFrees().empty());
    // The foundation goes while the drivers and their paths still exist. They are declared after
    // it and would otherwise be destroyed first, with their pointers still installed.
    foundation.reset();
    MachineFixture::TearDown();
  }
  // Calls ExtractConfig, copies the answer and frees it. On failure results is left as it was, and
  // progress is set either way.
  EFI_STATUS extract(std::u16string &request, std::u16string *results, const CHAR16 **progress) {
    EFI_STRING at = nullptr;
    EFI_STRING answer = nullptr;
    EFI_STATUS status = routing->ExtractConfig(routing, request.data(), &at, &answer);
    *progress = at;
    if (!EFI_ERROR(status)) {
      *results = answer;
      EXPECT_EQ(foundation->bootServices()->FreePool(answer), EFI_SUCCESS);
    }
    return status;
  }

  FlashVariableStore store;
  std::unique_ptr<DxeFoundation> foundation;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = nullptr;
  FakeDriver first{{}, vendorPath(0xA1), u"a1"};
  FakeDriver second{{}, vendorPath(0xB2), u"b2"};
  std::vector<uint8_t> barePath = vendorPath(0xC3);
};

TEST_F(ConfigDispatchTest, ARequestReachesOnlyTheDriverItsPathNames) {
  std::u16string request = header(second.path) + u"&OFFSET=0&WIDTH=4";
  std::u16string results;
  const CHAR16 *progress = nullptr;
  ASSERT_EQ(extract(request, &results, &progress), EFI_SUCCESS);
  EXPECT_EQ(results, request + u"&VALUE=b2");
  // The end of the string, at its terminator, means that nothing was left unprocessed.
  EXPECT_EQ(progress, request.data() + request.size());
  EXPECT_TRUE(first.extracted.empty());
  EXPECT_EQ(second.extracted, std::vector<std::u16string>{request});

  // The same for a configuration; upper-case digits in the path name the same device.
  std::u16string configuration = header(first.path) + u"&OFFSET=0&WIDTH=4&VALUE=1";
  // Runs to the end of the string, but what follows the path is upper case already, so only the
  // hex digits of the path change.
  for (size_t at = configuration.find(u"PATH="); at < configuration.size(); ++at) {
    configuration[at] = static_cast<char16_t>(std::toupper(configuration[at]));
  }
  EFI_STRING routed = nullptr;
  ASSERT_EQ(routing->RouteConfig(routing, configuration.data(), &routed), EFI_SUCCESS);
  EXPECT_EQ(routed, configuration.data() + configuration.size());
  // The driver gets the string as the caller wrote it: the digits are matched without regard to
  // case but not rewritten.
  EXPECT_EQ(first.routed, std::vector<std::u16string>{configuration});
  EXPECT_TRUE(second.routed.empty());
}

TEST_F(ConfigDispatchTest, AMultiRequestIsSplitPerDriverAndTheAnswersJoined) {
  // This request has '&' inside it as well, so a split at every '&' would tear it apart. The
  // second driver's part starts at the next GUID= header.
  std::u16string a = header(first.path) + u"&OFFSET=0&WIDTH=4";
  std::u16string b = header(second.path);
  std::u16string request = a + u"&" + b;
  std::u16string results;
  const CHAR16 *progress = nullptr;
  ASSERT_EQ(extract(request, &results, &progress), EFI_SUCCESS);
  // The answers are joined with '&' in the order of the requests.
  EXPECT_EQ(results, a + u"&VALUE=a1&" + b + u"&VALUE=b2");
  EXPECT_EQ(first.extracted, std::vector<std::u16string>{a});
  EXPECT_EQ(second.extracted, std::vector<std::u16string>{b});
}

// One way for the second of two joined strings to fail, and where Progress must then point.
struct RoutingFailure {
  const char *name;
  std::u16string secondRequest;  // follows a good request to the first driver, after '&'
  EFI_STATUS secondDriverStatus;
  EFI_STATUS status;
  ptrdiff_t progressIntoSecond;  // from its 'G'; -1 is the '&' before it
};

class RoutingFailureTest : public ConfigDispatchTest, public ::testing::WithParamInterface<RoutingFailure> {};

// Both operations stop at the failing string and say where; what the first driver answered is not leaked.
TEST_P(RoutingFailureTest, ProgressPointsIntoTheCallersString) {
  const RoutingFailure &c = GetParam();
  second.failure = c.secondDriverStatus;
  // Only the row whose driver fails uses this. The driver reports position 5 in its own string,
  // and the routing has to turn that into position 5 of the second part of the caller's string.
  second.failAt = 5;
  std::u16string good = header(first.path) + u"&OFFSET=0&WIDTH=4";
  std::u16string request = good + u"&" + c.secondRequest;
  // The length of the good string plus 1 for '&' lands on the 'G' of the second one. An offset of
  // -1 therefore gives the '&' itself.
  const CHAR16 *expected = request.data() + good.size() + 1 + c.progressIntoSecond;

  std::u16string results;
  const CHAR16 *progress = nullptr;
  EXPECT_EQ(extract(request, &results, &progress), c.status);
  EXPECT_EQ(progress, expected);

  std::u16string configuration = request;
  EFI_STRING routed = nullptr;
  EXPECT_EQ(routing->RouteConfig(routing, configuration.data(), &routed), c.status);
  // The configuration is a separate buffer, so the expected place is carried over as an offset.
  EXPECT_EQ(routed, configuration.data() + (expected - request.data()));
}

// A malformed header is reported at the '&' before it, while a well-formed one without a matching
// driver is reported at its own start. The odd row adds one digit to the 48 of a path, which
// leaves half a byte. Tag 0xC3 is the handle that has a path but no configuration access.
INSTANTIATE_TEST_SUITE_P(
    Strings, RoutingFailureTest,
    ::testing::Values(
        RoutingFailure{"NoDriverHasThePath", header(vendorPath(0x99)), EFI_SUCCESS, EFI_NOT_FOUND, 0},
        RoutingFailure{"PathWithoutConfigAccess", header(vendorPath(0xC3)), EFI_SUCCESS, EFI_NOT_FOUND, 0},
        RoutingFailure{"HeaderWithoutPath", u"GUID=000102030405060708090a0b0c0d0e0f&NAME=0061", EFI_SUCCESS,
                       EFI_INVALID_PARAMETER, -1},
        RoutingFailure{"OddPathDigits", header(vendorPath(0xB2)) + u"0", EFI_SUCCESS, EFI_INVALID_PARAMETER, -1},
        RoutingFailure{"DriverRefuses", header(vendorPath(0xB2)) + u"&OFFSET=0&WIDTH=4", EFI_DEVICE_ERROR,
                       EFI_DEVICE_ERROR, 5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigDispatchTest, NullOrHeaderlessStringsAreRefused) {
  // Non-null markers that are never followed; they let the checks see that the call itself sets
  // Progress to null.
  EFI_STRING progress = reinterpret_cast<EFI_STRING>(1);
  EFI_STRING results = reinterpret_cast<EFI_STRING>(1);
  EXPECT_EQ(routing->ExtractConfig(routing, nullptr, &progress, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, nullptr);
  EXPECT_EQ(routing->RouteConfig(routing, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, nullptr);
  std::u16string bare = u"&OFFSET=0&WIDTH=4";
  EXPECT_EQ(routing->ExtractConfig(routing, bare.data(), &progress, &results), EFI_INVALID_PARAMETER);
  // With no good string before it, the failure is reported at the very start of the caller's
  // string.
  EXPECT_EQ(progress, bare.data());
  EXPECT_TRUE(first.extracted.empty() && second.extracted.empty());
}

}  // namespace
}  // namespace hearth::test
