// The browser's side of the callback protocol against a scripted driver: which callbacks it makes and when, and
// what the answers (statuses, values, action requests) make it do.
#include "FormDriverRig.h"

namespace hearth::test {
namespace {

using Heard = std::vector<HeardCallback>;
constexpr uint8_t kNum8 = EFI_IFR_TYPE_NUM_SIZE_8;
constexpr uint8_t kString = EFI_IFR_TYPE_STRING;
constexpr uint8_t kAction = EFI_IFR_TYPE_ACTION;

// The scripted driver answers by pair of action and question and records what it hears; the tests
// compare that record with the browser's own state and with the driver's storage block.
class FormCallbackTest : public FormDriverFixture {
 protected:
  // Forgets the callbacks made by opening, so a test sees just those its own steps cause.
  void openForm() {
    ASSERT_EQ(browser->open(kFakeFormSetGuid), EFI_SUCCESS);
    driver->heard.clear();
  }
  // What the driver was told, without the string IDs that carry the string question's value.
  Heard heardWithoutStringIds() {
    // Works on a copy, so the driver's record stays whole. The string's text is still compared;
    // only its ID is blanked.
    Heard heard = driver->heard;
    for (HeardCallback &callback : heard) {
      if (callback.type == kString) callback.value = 0;
    }
    return heard;
  }
  // Needs an open form, as the statement is dereferenced unchecked; tests that may close the form
  // look at isOpen() first.
  const BrowserStatement &choice() { return *browser->statement(FormDriver::kChoice); }
};

TEST_F(FormCallbackTest, OpeningTellsEveryCallbackQuestionOfTheFormThenRetrievesTheirValues) {
  ASSERT_EQ(browser->open(kFakeFormSetGuid), EFI_SUCCESS);
  // Storage is read first, through routing, with the two stored questions named.
  ASSERT_EQ(driver->extracted.size(), 1u);
  // The choice is one byte at offset 0. The name is six bytes at offset 2, which is room for three
  // 16-bit characters. The action has no storage and is not named.
  EXPECT_EQ(driver->extracted[0], driver->configHeader() + u"&OFFSET=0000&WIDTH=0001&OFFSET=0002&WIDTH=0006");
  Heard expected;
  // The action is the outer loop: all three questions hear FORM_OPEN before the first of them
  // hears RETRIEVE, which makes six callbacks.
  for (EFI_BROWSER_ACTION action : {EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_RETRIEVE}) {
    expected.push_back({action, FormDriver::kChoice, kNum8, 1, u""});
    expected.push_back({action, FormDriver::kName, kString, 0, u"ab"});
    expected.push_back({action, FormDriver::kApply, kAction, FormDriver::kConfigString, u""});
  }
  EXPECT_EQ(heardWithoutStringIds(), expected);
  EXPECT_EQ(browser->callbacks().size(), expected.size());
  EXPECT_EQ(choice().valueText, u"one");
  EXPECT_EQ(browser->statement(FormDriver::kName)->valueText, u"ab");

  // Cleared so that the three callbacks of closing can be compared alone; they come in the same
  // question order as on opening.
  driver->heard.clear();
  browser->close();
  EXPECT_FALSE(browser->isOpen());
  Heard closing = {{EFI_BROWSER_ACTION_FORM_CLOSE, FormDriver::kChoice, kNum8, 1, u""},
                   {EFI_BROWSER_ACTION_FORM_CLOSE, FormDriver::kName, kString, 0, u"ab"},
                   {EFI_BROWSER_ACTION_FORM_CLOSE, FormDriver::kApply, kAction, FormDriver::kConfigString, u""}};
  EXPECT_EQ(heardWithoutStringIds(), closing);
}

TEST_F(FormCallbackTest, AFormTheDriverCannotOpenStaysClosed) {
  // The failing question is the second one, so the form is refused although the choice before it
  // raised no objection.
  driver->script[{EFI_BROWSER_ACTION_FORM_OPEN, FormDriver::kName}] = {EFI_DEVICE_ERROR};
  EXPECT_EQ(browser->open(kFakeFormSetGuid), EFI_DEVICE_ERROR);
  EXPECT_FALSE(browser->isOpen());
  // Neither RETRIEVE nor FORM_CLOSE may be heard for a form that did not open.
  for (const HeardCallback &callback : driver->heard) EXPECT_EQ(callback.action, EFI_BROWSER_ACTION_FORM_OPEN);
}

TEST_F(FormCallbackTest, RetrievedValuesReplaceTheStoredOnesAndErrorsDoNot) {
  // An answer lists status, request, value and text. The value 3 replaces the stored 1, which is
  // why the question counts as changed below.
  driver->script[{EFI_BROWSER_ACTION_RETRIEVE, FormDriver::kChoice}] = {EFI_SUCCESS, 0, 3};
  // The text comes with an error, so it has to be ignored and the stored "ab" kept.
  driver->script[{EFI_BROWSER_ACTION_RETRIEVE, FormDriver::kName}] = {EFI_DEVICE_ERROR, 0, {}, u"xyz"};
  ASSERT_EQ(browser->open(kFakeFormSetGuid), EFI_SUCCESS);
  EXPECT_EQ(choice().value, 3u);
  EXPECT_EQ(choice().valueText, u"three");
  EXPECT_TRUE(choice().changed);
  EXPECT_EQ(browser->statement(FormDriver::kName)->valueText, u"ab");

  // The same text field with a success status is taken over. The form is opened afresh because
  // RETRIEVE is heard on opening.
  driver->script[{EFI_BROWSER_ACTION_RETRIEVE, FormDriver::kName}] = {EFI_SUCCESS, 0, {}, u"xyzzy"};
  ASSERT_EQ(browser->open(kFakeFormSetGuid), EFI_SUCCESS);
  EXPECT_EQ(browser->statement(FormDriver::kName)->valueText, u"xyz");  // cut to the question's 3 characters
}

// One answer to CHANGING and what must follow from it, starting from a stored choice of 1.
struct ChangeCase {
  const char *name;
  ScriptedAnswer changing;
  EFI_STATUS status;  // of selectOption
  uint64_t value;     // the question's value afterwards
  // Whether CHANGED follows; a refused change ends with CHANGING.
  bool changedSent;
};

class ChangeTest : public FormCallbackTest, public ::testing::WithParamInterface<ChangeCase> {};

// Choosing option 2: CHANGING comes first and may refuse the change or settle on another value.
TEST_P(ChangeTest, ChangingDecidesWhetherAndWhatTheChangeIs) {
  const ChangeCase &c = GetParam();
  openForm();
  // CHANGING is scripted per case, while CHANGED keeps the driver's unscripted answer.
  driver->script[{EFI_BROWSER_ACTION_CHANGING, FormDriver::kChoice}] = c.changing;
  EXPECT_EQ(browser->selectOption(FormDriver::kChoice, 2), c.status);
  EXPECT_EQ(choice().value, c.value);
  // CHANGING hears the proposed value, CHANGED the settled one. In the SettledOnAnother case that
  // is 2 and then 3; in a refused case the choice is back at 1 and nothing more is heard.
  Heard expected = {{EFI_BROWSER_ACTION_CHANGING, FormDriver::kChoice, kNum8, 2, u""}};
  if (c.changedSent) expected.push_back({EFI_BROWSER_ACTION_CHANGED, FormDriver::kChoice, kNum8, c.value, u""});
  EXPECT_EQ(driver->heard, expected);
  EXPECT_EQ(driver->block[0], 1);  // nothing is stored before a submit
}

// EFI_UNSUPPORTED counts as no objection, so the change goes through and selectOption reports
// success. Other errors undo the change and are returned as they are.
INSTANTIATE_TEST_SUITE_P(Answers, ChangeTest,
                         ::testing::Values(ChangeCase{"Unsupported", {EFI_UNSUPPORTED}, EFI_SUCCESS, 2, true},
                                           ChangeCase{"Accepted", {EFI_SUCCESS}, EFI_SUCCESS, 2, true},
                                           ChangeCase{"SettledOnAnother", {EFI_SUCCESS, 0, 3}, EFI_SUCCESS, 3, true},
                                           ChangeCase{"Refused", {EFI_ACCESS_DENIED}, EFI_ACCESS_DENIED, 1, false},
                                           ChangeCase{"DeviceError", {EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FormCallbackTest, PressingAnActionRoutesItsConfigurationBetweenChangingAndChanged) {
  openForm();
  ActionOutcome outcome = browser->pressAction(FormDriver::kApply);
  EXPECT_EQ(outcome.callbackStatus, EFI_UNSUPPORTED);  // the driver takes no part, which is no error
  ASSERT_TRUE(outcome.configStatus.has_value());
  EXPECT_EQ(*outcome.configStatus, EFI_SUCCESS);
  // The action's configuration string writes aa at offset 7. The routed text checked next is that
  // string behind the driver's header.
  EXPECT_EQ(driver->block[7], 0xAA);
  EXPECT_EQ(driver->routed, std::vector<std::u16string>{driver->configHeader() + u"&OFFSET=7&WIDTH=1&VALUE=aa"});
  Heard expected = {{EFI_BROWSER_ACTION_CHANGING, FormDriver::kApply, kAction, FormDriver::kConfigString, u""},
                    {EFI_BROWSER_ACTION_CHANGED, FormDriver::kApply, kAction, FormDriver::kConfigString, u""}};
  EXPECT_EQ(driver->heard, expected);

  // A refused CHANGING stops the press before anything is routed; an action without the flag hears nothing.
  driver->heard.clear();
  driver->routed.clear();
  // Of the two callbacks only CHANGING may now be heard, so the count below is 1, and the empty
  // routed list shows that the configuration waits for its answer.
  driver->script[{EFI_BROWSER_ACTION_CHANGING, FormDriver::kApply}] = {EFI_ACCESS_DENIED};
  EXPECT_EQ(browser->pressAction(FormDriver::kApply).callbackStatus, EFI_ACCESS_DENIED);
  EXPECT_TRUE(driver->routed.empty());
  EXPECT_EQ(driver->heard.size(), 1u);
  driver->heard.clear();
  EXPECT_EQ(browser->pressAction(FormDriver::kPlain).callbackStatus, EFI_SUCCESS);
  EXPECT_TRUE(driver->heard.empty());
}

// A request made in answer to CHANGED and its effects on the submit, the driver's storage and the
// browser. Submitted and stored are separate because a submit can succeed without carrying the
// pending choice.
struct RequestCase {
  const char *name;
  EFI_STATUS changedStatus;
  EFI_BROWSER_ACTION_REQUEST request;
  bool submitted;  // a submit was made
  bool stored;     // the pending choice reached the driver
  bool exited;
  // Not looked at when the form was left, so those rows hold 0.
  uint64_t shown;  // the choice's value in the browser afterwards, if still open
  bool reset = false;
  bool reconnect = false;
};

class RequestTest : public FormCallbackTest, public ::testing::WithParamInterface<RequestCase> {};

// With option 2 chosen and not yet submitted, the driver answers the press of its action with a request.
TEST_P(RequestTest, TheRequestOfAHandledChangedIsCarriedOut) {
  const RequestCase &c = GetParam();
  openForm();
  ASSERT_EQ(browser->selectOption(FormDriver::kChoice, 2), EFI_SUCCESS);
  driver->heard.clear();
  // The request is attached to CHANGED. CHANGING stays unscripted, and the press passes it as in
  // the test of a plain press above.
  driver->script[{EFI_BROWSER_ACTION_CHANGED, FormDriver::kApply}] = {c.changedStatus, c.request};
  ActionOutcome outcome = browser->pressAction(FormDriver::kApply);
  EXPECT_EQ(outcome.callbackStatus, c.changedStatus);
  // The status is absent when no submit was made, so its presence tells a skipped submit from a
  // failed one.
  EXPECT_EQ(outcome.submitStatus.has_value(), c.submitted);
  if (outcome.submitStatus) {
    EXPECT_EQ(*outcome.submitStatus, EFI_SUCCESS);
  }
  // The block starts with 1 for the choice; 2 appears there only if the pending option was stored.
  EXPECT_EQ(driver->block[0], c.stored ? 2 : 1);
  EXPECT_EQ(outcome.exited, c.exited);
  EXPECT_EQ(browser->isOpen(), !c.exited);
  EXPECT_EQ(outcome.resetRequired, c.reset);
  EXPECT_EQ(outcome.reconnectRequired, c.reconnect);
  if (!c.exited) {
    EXPECT_EQ(choice().value, c.shown);
  }
  // Leaving the form is the last thing the driver hears of it.
  size_t closes = 0;
  // Each comparison adds 0 or 1. Three closes are expected because the choice, the name and the
  // action all take callbacks.
  for (const HeardCallback &callback : driver->heard) closes += callback.action == EFI_BROWSER_ACTION_FORM_CLOSE;
  EXPECT_EQ(closes, c.exited ? 3u : 0u);
  if (c.exited) {
    EXPECT_EQ(driver->heard.back().action, EFI_BROWSER_ACTION_FORM_CLOSE);
  }
}

constexpr EFI_STATUS kOk = EFI_SUCCESS;

// Reset and the plain Exit leave without storing option 2. FormDiscard keeps the form open but
// puts the choice back to 1, whereas Reconnect leaves 2 pending and just raises its flag. In the
// last two rows the same request as in FormSubmitExit has no effect, since CHANGED did not
// succeed.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTest,
    ::testing::Values(
        RequestCase{"None", kOk, EFI_BROWSER_ACTION_REQUEST_NONE, false, false, false, 2},
        RequestCase{"Reset", kOk, EFI_BROWSER_ACTION_REQUEST_RESET, false, false, true, 0, true},
        RequestCase{"Submit", kOk, EFI_BROWSER_ACTION_REQUEST_SUBMIT, true, true, false, 2},
        RequestCase{"Exit", kOk, EFI_BROWSER_ACTION_REQUEST_EXIT, false, false, true, 0},
        RequestCase{"FormSubmitExit", kOk, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, true, true, true, 0},
        RequestCase{"FormDiscardExit", kOk, EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT, false, false, true, 0},
        RequestCase{"FormApply", kOk, EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, true, true, false, 2},
        RequestCase{"FormDiscard", kOk, EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD, false, false, false, 1},
        RequestCase{"Reconnect", kOk, EFI_BROWSER_ACTION_REQUEST_RECONNECT, false, false, false, 2, false, true},
        // The action that asked has no storage of its own: applying it stores nothing else.
        RequestCase{"QuestionApply", kOk, EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY, true, false, false, 2},
        RequestCase{"UnsupportedAsksNothing", EFI_UNSUPPORTED, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, false,
                    false, false, 2},
        RequestCase{"ErrorAsksNothing", EFI_DEVICE_ERROR, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, false, false,
                    false, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FormCallbackTest, AChangedAnswerMayEndTheFormFromAChoice) {
  openForm();
  // Here the request comes from the changed question itself. The submit has to include the option
  // just chosen, so the block holds 3 although no separate submit was made.
  driver->script[{EFI_BROWSER_ACTION_CHANGED, FormDriver::kChoice}] = {EFI_SUCCESS,
                                                                       EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT};
  // Success is returned even though the form is gone afterwards, so the result is read from the
  // driver's block and not through choice().
  EXPECT_EQ(browser->selectOption(FormDriver::kChoice, 3), EFI_SUCCESS);
  EXPECT_FALSE(browser->isOpen());
  EXPECT_EQ(driver->block[0], 3);
  EXPECT_EQ(driver->heard.back().action, EFI_BROWSER_ACTION_FORM_CLOSE);
}

}  // namespace
}  // namespace hearth::test
