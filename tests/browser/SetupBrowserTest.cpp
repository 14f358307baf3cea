// The setup browser and SetupPanel end to end: the form as a user sees it, a committed choice, the next boot.
#include "browser/SetupBrowser.h"

#include "PanelRig.h"

namespace hearth::test {
namespace {

// Takes the panel's form from driver start to stored variable: the fixture boots the rig, a
// SetupBrowser opens the form set, and tests pick options and press actions, then check what
// reached the driver. Question ids link the tests: 1 is the read-only current resolution, 2 the
// one-of of modes, 3 commits and 4 discards. A choice stays in the browser until action 3 submits
// it. The variable store outlives reboot(), whereas a browser belongs to the boot whose system
// table it was given.
const Modes kModes = {{640, 480}, {800, 600}, {1024, 768}};

class SetupBrowserTest : public PanelFixture {
 protected:
  PanelBoot &bootWithGop() {
    // The modes have to be there before start(): the test that starts without them gets a form
    // that lacks question 2.
    boot().foundation.installGraphicsOutput(kModes);
    EXPECT_EQ(boot().start(), EFI_SUCCESS);
    return boot();
  }
  std::unique_ptr<SetupBrowser> openBrowser() {
    auto browser = std::make_unique<SetupBrowser>(boot().foundation.systemTable());
    // The check is not fatal, since ASSERT_EQ cannot be used in a function that returns a value; a
    // browser whose open failed is still returned.
    EXPECT_EQ(browser->open(kPanelFormSetGuid), EFI_SUCCESS);
    return browser;
  }
  // Null while the store holds no variable of the panel, which is how tests prove that a choice
  // was not committed.
  const Variable *stored() { return store.find(u"PlatformConfig", guidBytes(&kPanelFormSetGuid)); }
};

TEST_F(SetupBrowserTest, FormSetIsListedUnderPlatformSetupWithItsTexts) {
  bootWithGop();
  SetupBrowser browser(boot().foundation.systemTable());
  std::vector<BrowserFormSet> sets = browser.platformFormSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].title, u"Hearth Platform Configuration");
  EXPECT_EQ(sets[0].help, u"Change various Hearth platform settings.");
  ASSERT_EQ(sets[0].forms.size(), 1u);
  EXPECT_EQ(sets[0].forms[0].title, u"Hearth Settings");
  EXPECT_EQ(sets[0].defaultStores, (std::vector<EFI_DEFAULT_ID>{0, 1}));
  ASSERT_EQ(sets[0].varStores.size(), 1u);
  EXPECT_EQ(sets[0].varStores[0].name, "MainFormState");
  EXPECT_EQ(sets[0].varStores[0].size, 36);
}

TEST_F(SetupBrowserTest, BootWithGopShowsUnsetAndTheModes) {
  bootWithGop();
  auto browser = openBrowser();
  std::vector<const BrowserStatement *> statements = browser->statements();
  ASSERT_EQ(statements.size(), 4u);
  EXPECT_EQ(statements[0]->prompt, u"Preferred Resolution at Next Boot");
  EXPECT_EQ(statements[0]->valueText, u"Unset");
  EXPECT_EQ(statements[1]->prompt, u"Change Preferred Resolution for Next Boot");
  ASSERT_EQ(statements[1]->options.size(), 3u);
  EXPECT_EQ(statements[1]->options[2].text, u"1024x768");
  // The one-of shows its first option even though no choice was stored; question 1 tells that case
  // apart as Unset.
  EXPECT_EQ(statements[1]->valueText, u"640x480");
  EXPECT_EQ(statements[2]->prompt, u"Commit Changes and Exit");
  EXPECT_EQ(statements[3]->prompt, u"Discard Changes and Exit");
  // The request names the two stored questions of the varstore.
  ASSERT_EQ(browser->requests().size(), 1u);
  // Offsets and widths are hexadecimal: 0x20 bytes from 0, then 4 bytes from 0x20, 36 in all, the
  // size of the varstore. The two actions have no storage and do not appear.
  std::u16string fields = u"&OFFSET=0000&WIDTH=0020&OFFSET=0020&WIDTH=0004";
  EXPECT_EQ(browser->requests()[0], boot().configHeader() + fields);
}

TEST_F(SetupBrowserTest, ChoosingAModeAndCommittingStoresItAndTheNextBootAppliesIt) {
  bootWithGop();
  auto browser = openBrowser();
  ASSERT_EQ(browser->selectOption(2, 2), EFI_SUCCESS);
  EXPECT_EQ(stored(), nullptr);  // nothing reaches the driver before the commit
  ActionOutcome outcome = browser->pressAction(3);
  EXPECT_EQ(outcome.callbackStatus, EFI_SUCCESS);
  EXPECT_EQ(outcome.request, static_cast<EFI_BROWSER_ACTION_REQUEST>(EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT));
  ASSERT_TRUE(outcome.submitStatus.has_value());
  EXPECT_EQ(*outcome.submitStatus, EFI_SUCCESS);
  EXPECT_TRUE(outcome.exited);
  ASSERT_EQ(browser->configurations().size(), 1u);
  // Only the changed question is sent: offset 0x20 is the one-of and 00000002 its new value.
  // Question 1 did not change and is left out.
  EXPECT_EQ(browser->configurations()[0], boot().configHeader() + u"&OFFSET=0020&WIDTH=0004&VALUE=00000002");
  ASSERT_NE(stored(), nullptr);
  EXPECT_EQ(stored()->data, record(1024, 768));
  EXPECT_EQ(stored()->attributes, 0x7u);
  EXPECT_TRUE(boot().foundation.pcd().writes().empty());  // the tokens change at the next start
  // The browser goes first, so that nothing it might still hold shows up in the pool checks after
  // the unload.
  browser.reset();
  ASSERT_EQ(boot().unload(), EFI_SUCCESS);
  EXPECT_TRUE(boot().foundation.livePool().empty());
  EXPECT_TRUE(boot().foundation.badFrees().empty());

  reboot();
  bootWithGop();
  const auto &writes = boot().foundation.pcd().writes();
  // Two writes, the width to token 34 and then the height to token 30, from the choice the first
  // boot stored.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].token, 34u);
  EXPECT_EQ(writes[0].value, 1024u);
  EXPECT_EQ(writes[1].token, 30u);
  EXPECT_EQ(writes[1].value, 768u);
  // A new browser is needed: the old one was built on the system table of the boot that has ended.
  browser = openBrowser();
  EXPECT_EQ(browser->statement(1)->valueText, u"1024x768");
  EXPECT_EQ(browser->statement(2)->value, 2u);
}

struct SessionCase {
  const char *name;
  EFI_QUESTION_ID action;
  EFI_BROWSER_ACTION_REQUEST request;
};

// WithParamInterface and not TestWithParam, since the fixture already derives from ::testing::Test
// and a second copy of that base would be ambiguous.
class SessionTest : public SetupBrowserTest, public ::testing::WithParamInterface<SessionCase> {};

// A whole session as SetupPanel hears it: only its two actions carry the callback flag, it takes part in
// CHANGED alone (EFI_UNSUPPORTED to the rest) and answers it with the request of the pressed action.
TEST_P(SessionTest, SetupPanelAnswersEachCallbackOfTheSession) {
  const SessionCase &c = GetParam();
  bootWithGop();
  console->clear();
  auto browser = openBrowser();
  ASSERT_EQ(browser->selectOption(2, 1), EFI_SUCCESS);
  ASSERT_TRUE(browser->pressAction(c.action).exited);

  struct Expected {
    EFI_BROWSER_ACTION action;
    EFI_QUESTION_ID question;
    EFI_STATUS status;
    EFI_BROWSER_ACTION_REQUEST request;
  };
  const EFI_BROWSER_ACTION_REQUEST none = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Opening calls back both actions twice (open, retrieve), the press calls the pressed one twice
  // (changing, changed) and closing calls both once more: 4 + 2 + 2 = 8. Selecting an option of
  // question 2 adds none.
  std::vector<Expected> expected = {{EFI_BROWSER_ACTION_FORM_OPEN, 3, EFI_UNSUPPORTED, none},
                                    {EFI_BROWSER_ACTION_FORM_OPEN, 4, EFI_UNSUPPORTED, none},
                                    {EFI_BROWSER_ACTION_RETRIEVE, 3, EFI_UNSUPPORTED, none},
                                    {EFI_BROWSER_ACTION_RETRIEVE, 4, EFI_UNSUPPORTED, none},
                                    {EFI_BROWSER_ACTION_CHANGING, c.action, EFI_UNSUPPORTED, none},
                                    {EFI_BROWSER_ACTION_CHANGED, c.action, EFI_SUCCESS, c.request},
                                    {EFI_BROWSER_ACTION_FORM_CLOSE, 3, EFI_UNSUPPORTED, none},
                                    {EFI_BROWSER_ACTION_FORM_CLOSE, 4, EFI_UNSUPPORTED, none}};
  const std::vector<BrowserCallback> &made = browser->callbacks();
  ASSERT_EQ(made.size(), expected.size());
  std::string logged;
  for (size_t index = 0; index < made.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(made[index].action, expected[index].action);
    EXPECT_EQ(made[index].questionId, expected[index].question);
    EXPECT_EQ(made[index].type, EFI_IFR_TYPE_ACTION);
    EXPECT_EQ(made[index].value, 0u);  // neither action has a configuration string
    EXPECT_EQ(made[index].status, expected[index].status);
    EXPECT_EQ(made[index].request, expected[index].request);
    char line[80];
    // Rebuilds the line the driver prints, for the first entry "Callback: Action=0x3 QuestionId=3
    // Type=10"; EFI_IFR_TYPE_ACTION is 0x0A, here in decimal.
    std::snprintf(line, sizeof line, "Callback: Action=0x%llX QuestionId=%u Type=10\r\n",
                  static_cast<unsigned long long>(expected[index].action), expected[index].question);
    logged += line;
  }
  // SetupPanel's own record of the calls agrees.
  std::string heard;
  for (size_t at = console->text().find("Callback:"); at != std::string::npos;
       at = console->text().find("Callback:", at + 1)) {
    // The cut runs through the newline. Without one, npos + 1 is 0 and the count wraps to a huge
    // value, so substr takes the rest of the text.
    heard += console->text().substr(at, console->text().find('\n', at) + 1 - at);
  }
  EXPECT_EQ(heard, logged);
}

INSTANTIATE_TEST_SUITE_P(Actions, SessionTest,
                         ::testing::Values(SessionCase{"Commit", 3, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT},
                                           SessionCase{"Discard", 4, EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SetupBrowserTest, DiscardingDropsTheChange) {
  bootWithGop();
  auto browser = openBrowser();
  ASSERT_EQ(browser->selectOption(2, 1), EFI_SUCCESS);
  ActionOutcome outcome = browser->pressAction(4);
  EXPECT_EQ(outcome.request, static_cast<EFI_BROWSER_ACTION_REQUEST>(EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT));
  // No status at all means that no submission was tried, as opposed to one that failed.
  EXPECT_FALSE(outcome.submitStatus.has_value());
  EXPECT_TRUE(outcome.exited);
  EXPECT_TRUE(browser->configurations().empty());
  EXPECT_EQ(stored(), nullptr);
  // A fresh browser reads the form again, so the first mode here shows that the choice did not
  // survive on the driver's side either.
  browser = openBrowser();
  EXPECT_EQ(browser->statement(2)->valueText, u"640x480");
}

TEST_F(SetupBrowserTest, WithoutGopTheFormOffersNoModeAndCommitFails) {
  ASSERT_EQ(boot().start(), EFI_SUCCESS);
  auto browser = openBrowser();
  EXPECT_EQ(browser->statements().size(), 3u);
  EXPECT_EQ(browser->statement(2), nullptr);
  EXPECT_EQ(browser->selectOption(2, 0), EFI_NOT_FOUND);
  // Nothing changed, so the commit sends nothing and the form closes.
  ActionOutcome outcome = browser->pressAction(3);
  EXPECT_TRUE(outcome.exited);
  EXPECT_TRUE(browser->configurations().empty());
}

// A package list the browser could not read whole was left out of the listing, or shown with blank texts, as if
// that were the form; now the listing fails with the status, and only a language or string the list lacks is blank.
TEST_F(SetupBrowserTest, AFormThatCannotBeReadWholeIsRefusedNotShownBlank) {
  bootWithGop();
  const std::pair<DxeService, EFI_STATUS> failures[] = {{DxeService::ExportPackageLists, EFI_OUT_OF_RESOURCES},
                                                        {DxeService::GetLanguages, EFI_DEVICE_ERROR}};
  for (auto [service, status] : failures) {
    SCOPED_TRACE(static_cast<int>(service));
    SetupBrowser browser(boot().foundation.systemTable());
    // The failure hits one call and is then spent, hence the second failCall() ahead of
    // platformFormSets(); the last open() in the loop succeeds because nothing is armed any more.
    boot().foundation.failCall(service, status);
    EXPECT_EQ(browser.open(kPanelFormSetGuid), status);
    EXPECT_FALSE(browser.isOpen());
    boot().foundation.failCall(service, status);
    EXPECT_THROW(browser.platformFormSets(), std::exception);
    EXPECT_EQ(browser.open(kPanelFormSetGuid), EFI_SUCCESS) << "the next look finds the form whole";
    EXPECT_EQ(browser.statements().front()->prompt, u"Preferred Resolution at Next Boot");
  }
}

TEST_F(SetupBrowserTest, ReadOnlyTextAndForeignValuesAreRefused) {
  bootWithGop();
  auto browser = openBrowser();
  EXPECT_EQ(browser->selectOption(1, 0), EFI_NOT_FOUND);          // not a one-of
  EXPECT_EQ(browser->selectOption(2, 7), EFI_INVALID_PARAMETER);  // not among the options
}

TEST(IfrDecoderTest, UnbalancedOrZeroLengthOpcodesAreMalformed) {
  // A form set opened and never closed, then one with an opcode of length 0.
  std::vector<uint8_t> open = {0x0A, 0, 0, 0x02, 0x0E, 0x80 | 6, 0, 0, 0, 0};
  // Keeps the length field equal to the size, so the refusal cannot come from the package frame.
  open[0] = static_cast<uint8_t>(open.size());
  EXPECT_THROW(decodeFormsPackage(open), std::invalid_argument);
  // The length byte at index 5 is 0, so a walk that steps by lengths would stay at index 4
  // forever.
  std::vector<uint8_t> zero = {0x08, 0, 0, 0x02, 0x29, 0x00, 0x29, 0x02};
  EXPECT_THROW(decodeFormsPackage(zero), std::invalid_argument);
}

}  // namespace
}  // namespace hearth::test
