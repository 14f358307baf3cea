// The configuration-access operations: the form state derived afresh, commits of a chosen mode, actions, logs.
#include "PanelRig.h"

namespace hearth::test {
namespace {

// Drives the panel driver's ExtractConfig, RouteConfig and Callback and checks four outcomes: the
// returned status, where Progress points, what the variable store holds and what the console
// logged. A test stores any earlier preference first, then starts the driver with a list of modes,
// then makes its calls. Mode choices are positions in that list, so index 2 in this one is
// 1024x768. Failures are injected after the start, which leaves the start itself undisturbed.
const Modes kThreeModes = {{640, 480}, {800, 600}, {1024, 768}};

class ConfigAccessTest : public PanelFixture {
 protected:
  // The graphics output has to be installed before start(); an empty list installs none. Clearing
  // the console afterwards drops the start's own messages, which lets tests compare the whole log
  // text.
  void startWith(const Modes &modes) {
    if (!modes.empty()) boot().foundation.installGraphicsOutput(modes);
    ASSERT_EQ(boot().start(), EFI_SUCCESS);
    console->clear();
  }
  // Gives null while nothing is stored, which is how tests show that a refused commit left no
  // variable behind.
  const Variable *stored() { return store.find(u"PlatformConfig", guidBytes(&kPanelFormSetGuid)); }
};

// An empty stored vector means no variable is written before the start, and empty modes mean no
// graphics output.
struct PreselectCase {
  const char *name;
  Modes modes;
  std::vector<uint8_t> stored;
  std::u16string text;
  uint32_t index;
};

class PreselectTest : public ConfigAccessTest, public ::testing::WithParamInterface<PreselectCase> {};

// The text follows the stored record even when no mode matches it. Index 0 is therefore both the
// first mode and the fallback, and the text tells the two apart.
TEST_P(PreselectTest, StoredPreferenceIsShownAndItsFirstMatchingModePreselected) {
  const PreselectCase &c = GetParam();
  if (!c.stored.empty()) storeConfig(c.stored);
  startWith(c.modes);
  PanelBoot::Extracted state = boot().extract();
  ASSERT_EQ(state.status, EFI_SUCCESS);
  EXPECT_EQ(state.text, c.text);
  EXPECT_EQ(state.index, c.index);
}

INSTANTIATE_TEST_SUITE_P(
    Preferences, PreselectTest,
    ::testing::Values(PreselectCase{"Unset", kThreeModes, {}, u"Unset", 0},
                      PreselectCase{"Matching", kThreeModes, record(1024, 768), u"1024x768", 2},
                      PreselectCase{"NoSuchMode", kThreeModes, record(640, 400), u"640x400", 0},
                      PreselectCase{"NoListYet", {}, record(800, 600), u"800x600", 0},
                      PreselectCase{
                          "FirstOfEqualModes", {{640, 480}, {800, 600}, {800, 600}}, record(800, 600), u"800x600", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigAccessTest, RouteConfigBeforeAnyGopStoresNothing) {
  // With no mode list even index 0 is out of range.
  startWith({});
  EFI_STRING progress = nullptr;
  EXPECT_EQ(boot().routeIndex(0, &progress), EFI_INVALID_PARAMETER);
  // Progress at the first character of the routed string tells the caller that none of it was
  // taken.
  EXPECT_EQ(progress, reinterpret_cast<CHAR16 *>(boot().routed.data()));
  EXPECT_EQ(stored(), nullptr);
}

TEST_F(ConfigAccessTest, IndexOutsideTheListStoresNothing) {
  startWith(kThreeModes);
  // Three modes make 0 to 2 valid, so 3 is the first index past the end.
  EXPECT_EQ(boot().routeIndex(3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(stored(), nullptr);
}

TEST_F(ConfigAccessTest, CommitStoresEightBytesWithAttributes7WhateverWasThere) {
  // Twelve bytes are in place beforehand; comparing the whole data vector later shows that none of
  // them outlives the commit.
  storeConfig({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  startWith(kThreeModes);
  // Counted after the start, so the tokens written while starting are not blamed on the commit.
  size_t tokenWrites = boot().foundation.pcd().writes().size();
  EFI_STRING progress = nullptr;
  ASSERT_EQ(boot().routeIndex(2, &progress), EFI_SUCCESS);
  EXPECT_EQ(*progress, 0);  // the whole configuration was taken
  ASSERT_NE(stored(), nullptr);
  EXPECT_EQ(stored()->data, record(1024, 768));
  EXPECT_EQ(stored()->attributes, 0x7u);
  // The form shows the new preference when it is next derived; the tokens change only at the next start.
  EXPECT_EQ(boot().extract().text, u"1024x768");
  EXPECT_EQ(boot().foundation.pcd().writes().size(), tokenWrites);
}

TEST_F(ConfigAccessTest, FailedVariableWriteIsReturnedWithProgressAtTheStart) {
  startWith(kThreeModes);
  // Injected after the start, so the failure meets the write made by the commit.
  boot().foundation.failCall(DxeService::SetVariable, EFI_WRITE_PROTECTED);
  EFI_STRING progress = nullptr;
  EXPECT_EQ(boot().routeIndex(1, &progress), EFI_WRITE_PROTECTED);
  EXPECT_EQ(progress, reinterpret_cast<CHAR16 *>(boot().routed.data()));
}

TEST_F(ConfigAccessTest, RejectedConfigurationIsLoggedWithTheRoutingStatus) {
  startWith(kThreeModes);
  std::u16string bad = boot().configHeader() + u"&OFFSET=20&WIDTH=4";
  EFI_STRING progress = nullptr;
  EFI_STATUS status =
      boot().configAccess()->RouteConfig(boot().configAccess(), reinterpret_cast<CHAR16 *>(bad.data()), &progress);
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_NE(
      console->text().find("RouteConfig: ConfigToBlock(): Invalid Parameter, Progress=\"&OFFSET=20&WIDTH=4\"\r\n"),
      std::string::npos);
  EXPECT_EQ(stored(), nullptr);
}

// The position is counted in characters from the start of the tail; the test adds the header's
// length to it.
struct HostileRouteCase {
  const char *name;
  std::u16string tail;  // after the varstore's header
  size_t refusedAt;     // where the refused element begins in the tail
};

class HostileRouteTest : public ConfigAccessTest, public ::testing::WithParamInterface<HostileRouteCase> {};

// A field that wraps past 2^64 would land below the driver's copy of MainFormState; it is refused with nothing
// written to the record and nothing stored, even behind a well-formed choice of mode.
TEST_P(HostileRouteTest, ConfigurationBeyondTheRecordIsRefusedAndNothingStored) {
  const HostileRouteCase &c = GetParam();
  startWith(kThreeModes);
  std::u16string header = boot().configHeader();
  // Progress will point into this string, so it has to live until the pointer has been compared.
  std::u16string configuration = header + c.tail;
  EFI_STRING progress = nullptr;
  EXPECT_EQ(boot().configAccess()->RouteConfig(boot().configAccess(), reinterpret_cast<CHAR16 *>(configuration.data()),
                                               &progress),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, reinterpret_cast<CHAR16 *>(configuration.data()) + header.size() + c.refusedAt);
  EXPECT_EQ(stored(), nullptr);
  // Stronger than an empty store: no write was even attempted.
  EXPECT_TRUE(boot().journalOf({"SetVariable"}).empty());
  // Narrowing character by character works because these configurations are plain ASCII.
  std::u16string refused = c.tail.substr(c.refusedAt);
  EXPECT_NE(console->text().find("RouteConfig: ConfigToBlock(): Invalid Parameter, Progress=\"" +
                                 std::string(refused.begin(), refused.end()) + "\"\r\n"),
            std::string::npos)
      << console->text();
}

// In each refused element offset plus width wraps to 0: 0x20 + 0xffffffffffffffe0 is 2^64, as is
// 0xfffffffffffffffc + 4. A check of the wrapped end alone would let them through. In the last
// case the valid element takes 10 + 8 + 15 = 33 characters, so the refused one begins at 33.
INSTANTIATE_TEST_SUITE_P(
    Configurations, HostileRouteTest,
    ::testing::Values(HostileRouteCase{"OneByteBelowTheRecord", u"&OFFSET=ffffffffffffffff&WIDTH=1&VALUE=41", 0},
                      HostileRouteCase{"WidthWrapsToTheRecord", u"&OFFSET=20&WIDTH=ffffffffffffffe0&VALUE=02", 0},
                      HostileRouteCase{"BehindAValidChoice",
                                       u"&OFFSET=20&WIDTH=4&VALUE=00000002&OFFSET=fffffffffffffffc&WIDTH=4&VALUE=1",
                                       33}),
    [](const auto &info) { return std::string(info.param.name); });

struct UnreadableCase {
  const char *name;
  bool route;    // RouteConfig, else ExtractConfig
  unsigned nth;  // 1: the size query fails, 2: the read into the buffer
};

class UnreadableTest : public ConfigAccessTest, public ::testing::WithParamInterface<UnreadableCase> {};

// An unreadable variable is not taken for an absent one: its status comes back, Progress at the caller's string.
TEST_P(UnreadableTest, ReadErrorIsReturnedWithProgressAtTheStart) {
  const UnreadableCase &c = GetParam();
  storeConfig(record(800, 600));
  startWith(kThreeModes);
  // Baseline for the leak check at the end: a failed read must give back whatever pool the call
  // had taken.
  size_t livePool = boot().foundation.livePool().size();
  boot().foundation.failCall(DxeService::GetVariable, EFI_DEVICE_ERROR, c.nth);
  EFI_STRING progress = nullptr;
  if (c.route) {
    EXPECT_EQ(boot().routeIndex(2, &progress), EFI_DEVICE_ERROR);
    EXPECT_EQ(progress, reinterpret_cast<CHAR16 *>(boot().routed.data()));
  } else {
    // The extraction branch asks with the header alone, so Progress at the start means the start
    // of this request.
    std::u16string request = boot().configHeader();
    EFI_STRING results = nullptr;
    EXPECT_EQ(boot().configAccess()->ExtractConfig(boot().configAccess(), reinterpret_cast<CHAR16 *>(request.data()),
                                                   &progress, &results),
              EFI_DEVICE_ERROR);
    EXPECT_EQ(progress, reinterpret_cast<CHAR16 *>(request.data()));
    EXPECT_EQ(results, nullptr);
  }
  // The earlier preference must survive, although the routed choice was 1024x768.
  EXPECT_EQ(stored()->data, record(800, 600));
  EXPECT_EQ(boot().foundation.livePool().size(), livePool);
}

INSTANTIATE_TEST_SUITE_P(Reads, UnreadableTest,
                         ::testing::Values(UnreadableCase{"ExtractSizeQuery", false, 1},
                                           UnreadableCase{"ExtractRead", false, 2},
                                           UnreadableCase{"RouteSizeQuery", true, 1},
                                           UnreadableCase{"RouteRead", true, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigAccessTest, ExtractConfigLogsRequestAndResults) {
  startWith(kThreeModes);
  // Offsets and widths are hexadecimal: four bytes at 0x20, the selected index. Nothing is stored,
  // so it is 0 and comes back as eight hex digits.
  std::u16string request = boot().configHeader() + u"&OFFSET=20&WIDTH=4";
  PanelBoot::Extracted state = boot().extract(request.c_str());
  ASSERT_EQ(state.status, EFI_SUCCESS);
  EXPECT_EQ(state.results, request + u"&VALUE=00000000");
  std::string narrow(request.begin(), request.end());
  // Equality with the whole text also rules out extra lines, which works because startWith cleared
  // the console.
  EXPECT_EQ(console->text(), "ExtractConfig: Request=\"" + narrow + "\"\r\nExtractConfig: Results=\"" + narrow +
                                 "&VALUE=00000000\"\r\n");
}

// A header alone asks for the whole 36-byte state, from the driver directly and through routing alike.
TEST_F(ConfigAccessTest, HeaderOnlyRequestAnswersTheWholeState) {
  startWith(kThreeModes);
  std::u16string request = boot().configHeader();
  PanelBoot::Extracted state = boot().extract(request.c_str());
  ASSERT_EQ(state.status, EFI_SUCCESS);
  // The expected state is the text "Unset" with its terminator, 12 bytes, followed by zeros up to
  // 36. That covers the index at 0x20 as well.
  uint8_t block[36] = {};
  const char16_t unset[] = u"Unset";
  std::memcpy(block, unset, sizeof unset);
  std::u16string value;
  // VALUE is written as one large number, last byte first. The text starts with the bytes 55 00 6e
  // 00, so the digits end in 006e0055. Testing before the decrement lets the unsigned index run
  // from 35 down to 0.
  for (size_t index = sizeof block; index-- > 0;) {
    value.push_back(u"0123456789abcdef"[block[index] >> 4]);
    value.push_back(u"0123456789abcdef"[block[index] & 0xF]);
  }
  // The width is hexadecimal too: 24 stands for 36 bytes.
  EXPECT_EQ(state.results, request + u"&OFFSET=0&WIDTH=24&VALUE=" + value);

  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = boot().foundation.hii().routingProtocol();
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  ASSERT_EQ(routing->ExtractConfig(routing, request.data(), &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(results), state.results);
  // The results string is pool memory that the caller has to free.
  EXPECT_EQ(boot().foundation.bootServices()->FreePool(results), EFI_SUCCESS);
}

TEST_F(ConfigAccessTest, NullRequestGoesToTheRoutingProtocolUnchanged) {
  startWith(kThreeModes);
  EFI_STRING progress = reinterpret_cast<EFI_STRING>(1);
  EFI_STRING results = nullptr;
  EXPECT_EQ(boot().configAccess()->ExtractConfig(boot().configAccess(), nullptr, &progress, &results),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, nullptr);
  EXPECT_EQ(console->text(),
            "ExtractConfig: Request=\"<null string>\"\r\n"
            "ExtractConfig: BlockToConfig(): Invalid Parameter, Progress=\"<null string>\"\r\n");
}

TEST_F(ConfigAccessTest, RequestBeyondTheBlockLogsNoProgress) {
  startWith(kThreeModes);
  // Offset 0x20 is 32, and 32 + 8 = 40 runs past the 36-byte state; four bytes would just fit.
  std::u16string request = boot().configHeader() + u"&OFFSET=20&WIDTH=8";
  EXPECT_EQ(boot().extract(request.c_str()).status, EFI_DEVICE_ERROR);
  EXPECT_NE(console->text().find("ExtractConfig: BlockToConfig(): Device Error, Progress=\"<null string>\"\r\n"),
            std::string::npos);
}

struct CallbackCase {
  const char *name;
  EFI_BROWSER_ACTION action;
  EFI_QUESTION_ID question;
  EFI_STATUS status;
  EFI_BROWSER_ACTION_REQUEST request;  // 99: left untouched
};

class CallbackTest : public ConfigAccessTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CallbackTest, ActionsRequestSubmitOrDiscardAndAnythingElseIsLeftAlone) {
  const CallbackCase &c = GetParam();
  startWith(kThreeModes);
  EFI_BROWSER_ACTION_REQUEST request = 99;
  EFI_IFR_TYPE_VALUE value{};
  EXPECT_EQ(boot().configAccess()->Callback(boot().configAccess(), c.action, c.question, EFI_IFR_TYPE_ACTION, &value,
                                            &request),
            c.status);
  EXPECT_EQ(request, c.request);
  char line[96];
  std::snprintf(line, sizeof line, "Callback: Action=0x%llX QuestionId=%u Type=10\r\n",
                static_cast<unsigned long long>(c.action), c.question);
  EXPECT_EQ(console->text(), line);
}

// Only CHANGED is acted on: question 3 asks for request 4 and question 4 for request 5. Another
// question still succeeds but leaves the request alone. The remaining actions reuse questions 3
// and 4 to show that the question by itself triggers nothing.
INSTANTIATE_TEST_SUITE_P(
    Actions, CallbackTest,
    ::testing::Values(CallbackCase{"CommitExit", EFI_BROWSER_ACTION_CHANGED, 3, EFI_SUCCESS, 4},
                      CallbackCase{"RevertExit", EFI_BROWSER_ACTION_CHANGED, 4, EFI_SUCCESS, 5},
                      CallbackCase{"OtherQuestion", EFI_BROWSER_ACTION_CHANGED, 2, EFI_SUCCESS, 99},
                      CallbackCase{"Changing", EFI_BROWSER_ACTION_CHANGING, 3, EFI_UNSUPPORTED, 99},
                      CallbackCase{"Retrieve", EFI_BROWSER_ACTION_RETRIEVE, 4, EFI_UNSUPPORTED, 99},
                      CallbackCase{"FormOpen", EFI_BROWSER_ACTION_FORM_OPEN, 3, EFI_UNSUPPORTED, 99},
                      CallbackCase{"FormClose", EFI_BROWSER_ACTION_FORM_CLOSE, 4, EFI_UNSUPPORTED, 99},
                      CallbackCase{"Submitted", EFI_BROWSER_ACTION_SUBMITTED, 3, EFI_UNSUPPORTED, 99},
                      CallbackCase{"DefaultStandard", EFI_BROWSER_ACTION_DEFAULT_STANDARD, 3, EFI_UNSUPPORTED, 99}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hearth::test
