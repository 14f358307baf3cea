// The browser core's setup screen against a scripted driver: keys in, the state and what the driver stored out; and
// the rows it shows, scrolled in a short screen and wrapped in a narrow one.
#include "FormDriverRig.h"
#include <Foundation/SetupScreen.h>

namespace hearth::test {
namespace {

// Presses keys into the browser core's setup screen and checks three places for the result: the
// screen's own state, the rows it renders, and the block the scripted driver keeps. The fixture
// initializes the core, opens the fake form set and starts the screen, in that order, because each
// step works on what the one before set up. Tests act through press() and read back through
// rows(), row() and selected(). The KeyTest table covers moving, picking, leaving and committing;
// the tests after it cover abandoning, redisplay and layout.
constexpr SETUP_KEY kUp = SetupKeyUp, kDown = SetupKeyDown, kLeft = SetupKeyLeft, kRight = SetupKeyRight,
                    kEnter = SetupKeyEnter, kF10 = SetupKeyCommit, kEsc = SetupKeyEscape, kQ = SetupKeyQuit,
                    kY = SetupKeyYes, kN = SetupKeyNo;

// Row text is counted by Length. Narrowing to char suits the plain ASCII of these forms. Trailing
// blanks are cut; for an all-blank row find_last_not_of gives npos, npos + 1 is 0, and the result
// is the empty string.
std::string text(const SETUP_ROW &row) {
  std::string out;
  for (UINTN index = 0; index < row.Length; ++index) out.push_back(static_cast<char>(row.Text[index]));
  return out.substr(0, out.find_last_not_of(' ') + 1);
}

class SetupScreenTest : public FormDriverFixture {
 protected:
  void SetUp() override {
    FormDriverFixture::SetUp();
    ASSERT_EQ(BrowserCoreInitialize(&core_, foundation->systemTable(), nullptr), EFI_SUCCESS);
    ASSERT_EQ(BrowserCoreOpen(&core_, &kFakeFormSetGuid), EFI_SUCCESS);
    SetupScreenStart(&screen_, &core_, nullptr);
  }
  void TearDown() override {
    // The core goes before the rig whose system table it was initialized with.
    BrowserCoreRelease(&core_);
    FormDriverFixture::TearDown();
  }

  // Returns the answer to the last key; an empty list yields SetupStayed. Earlier answers are
  // overwritten, and the loop does not stop at a key that leaves the form.
  SETUP_EXIT press(const std::vector<SETUP_KEY> &keys) {
    SETUP_EXIT exit = SetupStayed;
    for (SETUP_KEY key : keys) exit = SetupScreenPress(&screen_, key);
    return exit;
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (UINTN index = 0; index < SetupScreenRowCount(&screen_); ++index) {
      SETUP_ROW row;
      SetupScreenRow(&screen_, index, &row);
      out.push_back(text(row));
    }
    return out;
  }
  std::string row(SETUP_ROW_KIND kind) {
    for (UINTN index = 0; index < SetupScreenRowCount(&screen_); ++index) {
      SETUP_ROW row;
      SetupScreenRow(&screen_, index, &row);
      if (row.Kind == kind) return text(row);
    }
    return "<none>";
  }
  // 0 stands for no selection, a value that UEFI reserves and no question may carry.
  EFI_QUESTION_ID selected() {
    const BROWSER_STATEMENT *statement = SetupScreenSelected(&screen_);
    return statement != nullptr ? statement->QuestionId : 0;
  }

  BROWSER_CORE core_{};
  SETUP_SCREEN screen_{};
};

// The driver's block starts with the one-of at 1 ("one"); its options are one (1), two (2) and three (3).
struct KeyCase {
  const char *name;
  std::vector<SETUP_KEY> keys;
  SETUP_EXIT exit;
  SETUP_MODE mode;           // while still in the form
  EFI_QUESTION_ID selected;  // while still in the form
  const char *message;       // the message row
  uint8_t choice;            // the one-of's byte as the driver keeps it
  // Stored and discarded are independent: when an action's own configuration is routed and its
  // request then drops the pending pick, both are true while choice stays 1.
  bool stored = false;
  bool discarded = false;
  EFI_STATUS commitStatus = EFI_SUCCESS;
  // With 1, the first commit fails and a retry goes through.
  unsigned failedRoutes = 0;            // configurations the driver refuses first
  std::optional<ScriptedAnswer> apply;  // the answer to the Apply action's CHANGED
};

void PrintTo(const KeyCase &c, std::ostream *out) { *out << c.name; }

class KeyTest : public SetupScreenTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTest, KeysLeaveTheScreenAndTheStoreAsAUserExpects) {
  const KeyCase &c = GetParam();
  driver->failedRoutes = c.failedRoutes;
  if (c.apply) driver->script[{EFI_BROWSER_ACTION_CHANGED, FormDriver::kApply}] = *c.apply;
  EXPECT_EQ(press(c.keys), c.exit);
  EXPECT_EQ(screen_.Exit, c.exit);
  // While the form is open, the message is read from its rendered row, so an expected "" also
  // proves that the row exists. Once the form has been left, the screen's Message is read
  // directly, with null counted as no message, and mode and selection are not compared.
  if (c.exit == SetupStayed) {
    EXPECT_EQ(screen_.Mode, c.mode);
    EXPECT_EQ(selected(), c.selected);
    EXPECT_EQ(row(SetupRowMessage), c.message);
  } else {
    EXPECT_EQ(core_.Open, nullptr) << "a form that was left is closed";
    EXPECT_EQ(screen_.Message == nullptr ? "" : std::string(screen_.Message), c.message);
  }
  // This is the driver's byte, not the browser's: it stays 1 while a pick is only pending and
  // becomes 2 when a commit is routed.
  EXPECT_EQ(driver->block[0], c.choice);
  EXPECT_EQ(screen_.Stored != FALSE, c.stored);
  EXPECT_EQ(screen_.Discarded != FALSE, c.discarded);
  // A failed commit is remembered: LeavingAfterAFailedCommit still expects EFI_DEVICE_ERROR after
  // the discard, while a successful retry sets it back to EFI_SUCCESS.
  EXPECT_EQ(screen_.CommitStatus, c.commitStatus);
}

ScriptedAnswer kAnswer(EFI_BROWSER_ACTION_REQUEST request) { return {EFI_SUCCESS, request, {}, {}}; }

constexpr EFI_QUESTION_ID kChoice = FormDriver::kChoice, kApply = FormDriver::kApply, kPlain = FormDriver::kPlain;
// The list opens on the current value, one; Down moves to two and the second Enter picks it.
const std::vector<SETUP_KEY> kPickTwo = {kEnter, kDown, kEnter};

// Selectable statements are Choice, Apply and Plain, so three Downs come back to Choice and one Up
// reaches Plain. F10 with no change ends as SetupLeft; with a change it is SetupCommitted, or
// SetupStayed when the driver refuses. 0x8000000000000007 in the messages is EFI_DEVICE_ERROR, its
// top bit marking an error on a 64-bit build. One refused route has different effects by path:
// after F10 it fails the commit and sets CommitStatus, whereas on Apply it hits the action's own
// string, so the action fails and CommitStatus stays EFI_SUCCESS.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTest,
    ::testing::Values(
        // Moving: the string question is passed over, both ends wrap.
        KeyCase{"DownPassesTheStringAndWraps", {kDown, kDown, kDown}, SetupStayed, SetupInForm, kChoice, "", 1},
        KeyCase{"UpWraps", {kUp}, SetupStayed, SetupInForm, kPlain, "", 1},
        KeyCase{"LeftAndRightAreNoKeys", {kDown, kLeft, kRight}, SetupStayed, SetupInForm, kApply, "", 1},
        // The list opens at the current value, wraps, and ignores what is no key of it.
        KeyCase{"EnterOpensTheList", {kEnter}, SetupStayed, SetupInOptions, kChoice, "", 1},
        KeyCase{"TheListKeepsLeftAndRight",
                {kEnter, kDown, kLeft, kRight, kF10},
                SetupStayed,
                SetupInOptions,
                kChoice,
                "",
                1},
        KeyCase{"EscClosesTheList", {kEnter, kDown, kEsc}, SetupStayed, SetupInForm, kChoice, "", 1},
        KeyCase{"QClosesTheList", {kEnter, kQ}, SetupStayed, SetupInForm, kChoice, "", 1},
        KeyCase{"PickingMakesAChangePending", kPickTwo, SetupStayed, SetupInForm, kChoice,
                "changed (not yet committed)", 1},
        KeyCase{"PickingTheSameIsNoChange",
                {kEnter, kUp, kDown, kEnter},
                SetupStayed,
                SetupInForm,
                kChoice,
                "nothing changed",
                1},
        // Leaving: at once with nothing pending, after a question otherwise.
        KeyCase{"EscWithNothingPendingLeaves", {kEsc}, SetupLeft, SetupInForm, 0, "nothing changed", 1},
        KeyCase{"QWithNothingPendingLeaves", {kQ}, SetupLeft, SetupInForm, 0, "nothing changed", 1},
        KeyCase{"EscWithAChangeAsks",
                {kEnter, kDown, kEnter, kEsc},
                SetupStayed,
                SetupInDiscardQuestion,
                kChoice,
                "discard the pending change and exit?",
                1},
        KeyCase{"TheQuestionStandsUntilAnswered",
                {kEnter, kDown, kEnter, kQ, kUp, kEnter, kQ},
                SetupStayed,
                SetupInDiscardQuestion,
                kChoice,
                "discard the pending change and exit?",
                1},
        KeyCase{"NoKeepsTheChange",
                {kEnter, kDown, kEnter, kQ, kN},
                SetupStayed,
                SetupInForm,
                kChoice,
                "the change is still pending",
                1},
        KeyCase{"EscKeepsTheChange",
                {kEnter, kDown, kEnter, kEsc, kEsc},
                SetupStayed,
                SetupInForm,
                kChoice,
                "the change is still pending",
                1},
        KeyCase{
            "YesDiscards", {kEnter, kDown, kEnter, kEsc, kY}, SetupLeft, SetupInForm, 0, "discarded", 1, false, true},
        KeyCase{"YesAloneIsNoKey", {kY, kN}, SetupStayed, SetupInForm, kChoice, "", 1},
        // Committing: said only when something was stored.
        KeyCase{"F10Commits", {kEnter, kDown, kEnter, kF10}, SetupCommitted, SetupInForm, 0, "committed", 2, true},
        KeyCase{"F10AtTheQuestionCommits",
                {kEnter, kDown, kEnter, kEsc, kF10},
                SetupCommitted,
                SetupInForm,
                0,
                "committed",
                2,
                true},
        KeyCase{"F10WithNothingPending", {kF10}, SetupLeft, SetupInForm, 0, "nothing changed", 1},
        KeyCase{"AFailedCommitStays",
                {kEnter, kDown, kEnter, kF10},
                SetupStayed,
                SetupInForm,
                kChoice,
                "commit failed: 0x8000000000000007",
                1,
                false,
                false,
                EFI_DEVICE_ERROR,
                1},
        KeyCase{"LeavingAfterAFailedCommit",
                {kEnter, kDown, kEnter, kF10, kEsc, kY},
                SetupLeft,
                SetupInForm,
                0,
                "discarded",
                1,
                false,
                true,
                EFI_DEVICE_ERROR,
                1},
        KeyCase{"ARetriedCommit",
                {kEnter, kDown, kEnter, kF10, kF10},
                SetupCommitted,
                SetupInForm,
                0,
                "committed",
                2,
                true,
                false,
                EFI_SUCCESS,
                1},
        // Actions: their configuration string is stored when routed; the driver's request decides the rest.
        KeyCase{"APlainActionDoesNothing", {kUp, kEnter}, SetupStayed, SetupInForm, kPlain, "", 1},
        KeyCase{"AnActionSubmits",
                {kEnter, kDown, kEnter, kDown, kEnter},
                SetupStayed,
                SetupInForm,
                kApply,
                "committed",
                2,
                true,
                false,
                EFI_SUCCESS,
                0,
                kAnswer(EFI_BROWSER_ACTION_REQUEST_SUBMIT)},
        KeyCase{"AnActionsRefusedConfiguration",
                {kDown, kEnter},
                SetupStayed,
                SetupInForm,
                kApply,
                "the action failed: 0x8000000000000007",
                1,
                false,
                false,
                EFI_SUCCESS,
                1},
        KeyCase{"AnActionAsksForAReset",
                {kEnter, kDown, kEnter, kDown, kEnter},
                SetupResetRequired,
                SetupInForm,
                0,
                "a reset was asked for",
                1,
                true,
                true,
                EFI_SUCCESS,
                0,
                kAnswer(EFI_BROWSER_ACTION_REQUEST_RESET)},
        KeyCase{"AnActionEndsTheForm",
                {kEnter, kDown, kEnter, kDown, kEnter},
                SetupCommitted,
                SetupInForm,
                0,
                "discarded",
                1,
                true,
                true,
                EFI_SUCCESS,
                0,
                kAnswer(EFI_BROWSER_ACTION_REQUEST_EXIT)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SetupScreenTest, AbandoningDropsWhatIsPendingWithoutAsking) {
  press(kPickTwo);
  // One question is changed. Abandoning asks nothing but still reports Discarded, and the empty
  // routed list shows that the driver was never sent the pick.
  EXPECT_EQ(SetupScreenPending(&screen_), 1u);
  EXPECT_EQ(SetupScreenAbandon(&screen_), SetupLeft);
  EXPECT_TRUE(screen_.Discarded);
  EXPECT_EQ(core_.Open, nullptr);
  EXPECT_EQ(driver->block[0], 1);
  EXPECT_TRUE(driver->routed.empty());
}

// Reopened after the commit, the form shows what the driver now keeps, with no selection and no keys.
TEST_F(SetupScreenTest, AfterLeavingTheFormShowsAsStored) {
  // From one, two Downs reach three, so the redisplay cannot be confused with the starting value.
  ASSERT_EQ(press({kEnter, kDown, kDown, kEnter, kF10}), SetupCommitted);
  ASSERT_EQ(SetupScreenShowStored(&screen_), EFI_SUCCESS);
  SetupScreenResize(&screen_, 40, 0);
  // Centred: 40 columns less 13 characters leave 27, and half of that, rounded down, is 13 blanks.
  std::vector<std::string> expected = {std::string(13, ' ') + "Fake Settings",
                                       std::string(40, '-'),
                                       "  Choice  <three>",
                                       "  Name    <ab>",
                                       "  Apply",
                                       "  Plain",
                                       std::string(40, '-')};
  EXPECT_EQ(rows(), expected);
  SetupScreenEnd(&screen_);
  EXPECT_EQ(core_.Open, nullptr);
}

// The whole screen at 40 by 24: the rows fill it, the keys wrap whole, the selected row and option are marked.
TEST_F(SetupScreenTest, TheRowsFillTheScreenAndWrapTheKeys) {
  SetupScreenResize(&screen_, 40, 24);
  // Down moves the list's mark to two, but nothing is picked yet, so the statement still reads
  // <one>.
  press({kEnter, kDown});
  std::vector<std::string> screen = rows();
  ASSERT_EQ(screen.size(), 24u);
  // Rows 0 and 1 are the title and a rule. The open list puts its three options under Choice, so
  // the body takes seven rows from index 2.
  EXPECT_EQ(std::vector<std::string>(screen.begin() + 2, screen.begin() + 9),
            (std::vector<std::string>{"> Choice  <one>", "          [ ] one", "          [*] two",
                                      "          [ ] three", "  Name    <ab>", "  Apply", "  Plain"}));
  // On one line the key texts would need 34 + 2 + 13 = 49 columns, so the break falls between two
  // entries and none is split.
  EXPECT_EQ(std::vector<std::string>(screen.end() - 5, screen.end()),
            (std::vector<std::string>{std::string(40, '-'), "Choice", "", "Up/Down/j/k: choose  Enter: select",
                                      "Esc/q: cancel"}));
  SETUP_ROW option;
  // Title, rule, Choice and one are rows 0 to 3, so index 4 is the option two.
  SetupScreenRow(&screen_, 4, &option);
  EXPECT_EQ(option.Kind, SetupRowOption);
  EXPECT_TRUE(option.Highlight);
}

// In a screen with room for few lines the list scrolls to keep the highlighted option (or the selected statement)
// in view, and the rules say what lies beyond.
TEST_F(SetupScreenTest, AShortScreenScrollsToTheSelection) {
  // A height of 9 leaves three body rows and a height of 8 two, beside the title, two rules and
  // three rows at the foot. With the list open the whole body has seven rows; after Up wraps from
  // one to three, the window shows rows 1 to 3 of it, which hides Choice above and Name below.
  struct Case {
    const char *name;
    UINTN rows;
    std::vector<SETUP_KEY> keys;
    std::vector<std::string> body;  // the rows between the rules
    bool above, below;
  } cases[] = {
      {"the list's last option",
       9,
       {kEnter, kUp},
       {"          [ ] one", "          [ ] two", "          [*] three"},
       true,
       true},
      {"the list's first option with its statement",
       9,
       {kEnter},
       {"> Choice  <one>", "          [*] one", "          [ ] two"},
       false,
       true},
      {"back up once the list is closed",
       9,
       {kEnter, kUp, kEsc},
       {"> Choice  <one>", "  Name    <ab>", "  Apply"},
       false,
       true},
      {"the last statement", 8, {kUp}, {"  Apply", "> Plain"}, true, false},
      {"all of it", 24, {kUp}, {"  Choice  <one>", "  Name    <ab>", "  Apply", "> Plain"}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Opens the form and starts the screen anew, so no case inherits the list or selection the
    // last one left; the keys count from Choice with the list closed.
    ASSERT_EQ(BrowserCoreOpen(&core_, &kFakeFormSetGuid), EFI_SUCCESS);
    SetupScreenStart(&screen_, &core_, nullptr);
    SetupScreenResize(&screen_, 40, c.rows);
    press(c.keys);
    std::vector<std::string> screen = rows();
    ASSERT_EQ(screen.size(), c.rows);
    EXPECT_EQ(std::vector<std::string>(screen.begin() + 2, screen.begin() + 2 + c.body.size()), c.body);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(screen[1].rfind("-- more above", 0) == 0, c.above) << screen[1];
    // In a short screen the body fills its room and the lower rule stands right behind it, at 2 +
    // 3 = 5 for nine rows. At 24 rows the body does not fill it, so the rule is found from the
    // end: 24 - 5 = 19.
    size_t foot = c.rows == 24 ? screen.size() - 5 : 2 + c.body.size();
    EXPECT_EQ(screen[foot].rfind("-- more below", 0) == 0, c.below) << screen[foot];
  }
}

}  // namespace
}  // namespace hearth::test
