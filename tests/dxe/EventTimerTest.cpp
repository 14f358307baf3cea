// Timers on the machine's virtual clock, CheckEvent and WaitForEvent, event groups and the watchdog.
#include <Guid/EventGroup.h>

#include <string>
#include <vector>

#include "MachineFixture.h"
#include "dxe/DxeFoundation.h"
#include "dxe/HostReset.h"

namespace hearth::test {
namespace {

// Clock readings are in picoseconds and Stall takes microseconds, while SetTimer counts in 100 ns
// units. Ten timer units make one microsecond, so a timer value of 100 is 10 microseconds, or
// 10,000,000 on the clock.
constexpr uint64_t kPicosecondsPerMicrosecond = 1'000'000;

// Each test gets a DxeFoundation of its own on the fixture's machine. Time passes on the machine's
// virtual clock when a test stalls, waits or advances the clock itself, so the expected counts do
// not depend on how fast the host runs.
class EventTimerTest : public MachineFixture {
 protected:
  void SetUp() override {
    // The base goes first, because the foundation is built on the machine it provides.
    MachineFixture::SetUp();
    foundation = std::make_unique<DxeFoundation>(machine, store);
    bs = foundation->bootServices();
  }
  // With type 0 and no notification this makes a bare timer event, the kind that can be checked
  // and waited on. EXPECT stands here because ASSERT returns without a value and would not compile
  // in a function that returns one.
  EFI_EVENT timer(UINT32 type, EFI_EVENT_NOTIFY notify = nullptr, void *context = nullptr) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEvent(EVT_TIMER | type, TPL_CALLBACK, notify, context, &event), EFI_SUCCESS);
    return event;
  }
  uint64_t microseconds() const { return machine.clock().nowPicoseconds() / kPicosecondsPerMicrosecond; }

  // Declared before the foundation, which is handed this store: members are destroyed in reverse
  // order, so the foundation goes first.
  FlashVariableStore store;
  std::unique_ptr<DxeFoundation> foundation;
  // Borrowed from the foundation and valid only as long as it lives.
  EFI_BOOT_SERVICES *bs = nullptr;
};

// The context must be an int that outlives the event, since every notification writes through it.
void EFIAPI count(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

// A step sets the timer (in 100 ns units) or stalls (in microseconds); after each, the notifications so far.
struct TimerStep {
  // True calls SetTimer with type and value; false calls Stall with value and ignores type.
  bool set;
  EFI_TIMER_DELAY type;
  uint64_t value;
  // A running total since the case began, not the number added by this step.
  int notified;
};
struct TimerCase {
  const char *name;
  std::vector<TimerStep> steps;
};

// A relative 100 is 10 microseconds: the first Stall of 5 gives nothing, the second gives 1, and
// 100 more add nothing. The periodic case counts 1 at 10 and 2 at 20; the Stall of 35 then passes
// the periods due at 30, 40 and 50 but adds only one notification, and the next Stall of 10 brings
// the total to 4.
TEST_F(EventTimerTest, TimersSignalOnTheVirtualClockAsSetTimerSays) {
  const TimerCase cases[] = {
      {"relative fires once",
       {{true, EfiTimerRelative, 100, 0}, {false, {}, 5, 0}, {false, {}, 5, 1}, {false, {}, 100, 1}}},
      {"periodic fires every period and merges the missed ones",
       {{true, EfiTimerPeriodic, 100, 0},
        {false, {}, 10, 1},
        {false, {}, 10, 2},
        {false, {}, 35, 3},
        {false, {}, 10, 4}}},
      {"cancel disarms", {{true, EfiTimerRelative, 100, 0}, {true, EfiTimerCancel, 0, 0}, {false, {}, 50, 0}}},
      {"a new setting replaces the old",
       {{true, EfiTimerRelative, 100, 0}, {true, EfiTimerRelative, 300, 0}, {false, {}, 20, 0}, {false, {}, 10, 1}}},
      {"zero is the next look at the clock", {{true, EfiTimerRelative, 0, 0}, {false, {}, 0, 1}, {false, {}, 10, 1}}},
  };
  for (const TimerCase &c : cases) {
    SCOPED_TRACE(c.name);
    int notified = 0;
    EFI_EVENT event = timer(EVT_NOTIFY_SIGNAL, count, &notified);
    for (const TimerStep &step : c.steps) {
      if (step.set) {
        ASSERT_EQ(bs->SetTimer(event, step.type, step.value), EFI_SUCCESS);
      } else {
        // A Stall of 0 still makes the services look at the clock: the zero timer is not notified
        // by SetTimer itself but by this call.
        ASSERT_EQ(bs->Stall(step.value), EFI_SUCCESS);
      }
      EXPECT_EQ(notified, step.notified) << "after " << (step.set ? "SetTimer " : "Stall ") << step.value;
    }
    // The counter ends with this loop pass. A periodic timer left armed would go on writing to it
    // during the next case's stalls.
    EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  }
}

// A timer of 10 units is due after 1 microsecond. The clock moves 5 while the level is at NOTIFY,
// so the timer comes due there, yet its CALLBACK notification must wait until RestoreTPL lowers
// the level.
TEST_F(EventTimerTest, ATimerDueAtARaisedLevelIsSignalledWhenTheLevelComesDown) {
  int notified = 0;
  EFI_EVENT event = timer(EVT_NOTIFY_SIGNAL, count, &notified);
  ASSERT_EQ(bs->SetTimer(event, EfiTimerRelative, 10), EFI_SUCCESS);
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  machine.clock().advance(5 * kPicosecondsPerMicrosecond);
  EXPECT_EQ(bs->Stall(1), EFI_SUCCESS);  // due, but a CALLBACK notification waits below NOTIFY
  EXPECT_EQ(notified, 0);
  bs->RestoreTPL(old);
  EXPECT_EQ(notified, 1);

  EXPECT_EQ(bs->SetTimer(nullptr, EfiTimerRelative, 1), EFI_INVALID_PARAMETER);
  // The three EFI_TIMER_DELAY values are 0 to 2, so 3 is the first one outside the enumeration.
  EXPECT_EQ(bs->SetTimer(event, static_cast<EFI_TIMER_DELAY>(3), 1), EFI_INVALID_PARAMETER);
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->SetTimer(plain, EfiTimerRelative, 1), EFI_INVALID_PARAMETER);  // not a timer event
}

struct WaitProbe {
  EFI_BOOT_SERVICES *bs;
  int calls = 0;
  // The number of the call that signals the event. Calls are counted from 1, so 0 stands for
  // never.
  int signalOn = 0;
};
void EFIAPI signalOnCall(EFI_EVENT event, VOID *context) {
  auto *probe = static_cast<WaitProbe *>(context);
  // The comparison is for equality, so just one call signals; later checks find the event
  // unsignalled again unless the probe is reset.
  if (++probe->calls == probe->signalOn) probe->bs->SignalEvent(event);
}

TEST_F(EventTimerTest, CheckEventAndWaitForEventFollowTheRulesOfEachEventKind) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  ASSERT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);  // the success cleared it

  int notified = 0;
  EFI_EVENT signalKind = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, count, &notified, &signalKind), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(signalKind), EFI_INVALID_PARAMETER);

  // A wait event's notification runs on every check until it signals the event.
  WaitProbe probe{bs, 0, 3};
  EFI_EVENT waitKind = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, signalOnCall, &probe, &waitKind), EFI_SUCCESS);
  // Calls 1 and 2 leave the event unsignalled; call 3 signals it from inside the check, and that
  // same check already reports success.
  EXPECT_EQ(bs->CheckEvent(waitKind), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(waitKind), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(waitKind), EFI_SUCCESS);
  EXPECT_EQ(probe.calls, 3);

  // WaitForEvent lets the clock run to the first timer due, and says which event ended the wait.
  EFI_EVENT later = timer(0);
  EFI_EVENT sooner = timer(0);
  // 5000 units are 500 microseconds and 2000 are 200. The sooner timer stands second in the array,
  // so index 1 shows that the due time decides and not the position. The elapsed time must lie
  // from 200 up to but not including 500.
  ASSERT_EQ(bs->SetTimer(later, EfiTimerRelative, 5000), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(sooner, EfiTimerRelative, 2000), EFI_SUCCESS);
  uint64_t start = microseconds();
  EFI_EVENT both[] = {later, sooner};
  UINTN index = 99;
  ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_GE(microseconds() - start, 200u);
  EXPECT_LT(microseconds() - start, 500u);

  // Assigned in place, because waitKind holds the address of this probe as its context. The count
  // starts again at 0, and the fourth poll ends the wait.
  probe = {bs, 0, 4};
  EFI_EVENT withWait[] = {plain, waitKind};
  ASSERT_EQ(bs->WaitForEvent(2, withWait, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(probe.calls, 4);

  // On a refused kind of event the index names the offending entry, here the second.
  EFI_EVENT withSignal[] = {plain, signalKind};
  EXPECT_EQ(bs->WaitForEvent(2, withSignal, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(bs->WaitForEvent(0, both, &index), EFI_INVALID_PARAMETER);
  // WaitForEvent may be called only at TPL_APPLICATION. The level is restored before the last
  // call, which would otherwise be refused for its level instead of reaching the throw.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs->WaitForEvent(1, both, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
  // Nothing armed and nothing to poll: on the host such a wait would never end.
  EXPECT_THROW(bs->WaitForEvent(1, &plain, &index), ServiceMisuse);
}

struct Order {
  std::vector<int> notified;
};
// The ID is ten times the group's position plus the member's number in it, so 31 is the second
// member of group 3.
struct Member {
  Order *order;
  int id;
};
void EFIAPI recordMember(EFI_EVENT, VOID *context) {
  auto *member = static_cast<Member *>(context);
  member->order->notified.push_back(member->id);
}

TEST_F(EventTimerTest, SignallingOneMemberOfAGroupSignalsTheWholeGroupInCreationOrder) {
  const EFI_GUID groups[] = {EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE,
                             EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, EFI_EVENT_GROUP_READY_TO_BOOT,
                             EFI_END_OF_DXE_EVENT_GROUP_GUID};
  Order order;
  std::vector<Member> members;
  // The events keep pointers to elements of this vector, so it must not grow past its reserve.
  // Twelve members are added in all, ten in the loop and two after it.
  members.reserve(16);
  std::vector<std::vector<EFI_EVENT>> events(5);
  for (size_t group = 0; group < 5; ++group) {
    for (int n = 0; n < 2; ++n) {
      members.push_back({&order, static_cast<int>(group * 10 + n)});
      EFI_EVENT event = nullptr;
      ASSERT_EQ(
          bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, recordMember, &members.back(), &groups[group], &event),
          EFI_SUCCESS);
      events[group].push_back(event);
    }
  }
  // The two signal types of CreateEvent join the exit-boot-services and address-change groups.
  members.push_back({&order, 2});
  EFI_EVENT exitEvent = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, recordMember, &members.back(), &exitEvent),
            EFI_SUCCESS);
  members.push_back({&order, 12});
  EFI_EVENT changeEvent = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, recordMember, &members.back(), &changeEvent),
            EFI_SUCCESS);

  // IDs 2 and 12 were created last but come first, because their events notify at TPL_NOTIFY and
  // the others at TPL_CALLBACK.
  const std::vector<int> expected[] = {{2, 0, 1}, {12, 10, 11}, {20, 21}, {30, 31}, {40, 41}};
  for (size_t group = 0; group < 5; ++group) {
    order.notified.clear();
    // The second member is signalled, yet the first is still notified before it: the order does
    // not depend on who was signalled.
    ASSERT_EQ(bs->SignalEvent(events[group][1]), EFI_SUCCESS);
    EXPECT_EQ(order.notified, expected[group]) << "group " << group;  // NOTIFY first, then by creation
  }
  order.notified.clear();
  // Signals a group by its GUID, with no member event in hand, and must give the same order as
  // SignalEvent.
  DxeCoreSignalEventGroup(foundation->core(), &groups[3]);
  EXPECT_EQ(order.notified, (std::vector<int>{30, 31}));

  EFI_EVENT refused = nullptr;
  // The special signal types belong to CreateEvent; CreateEventEx refuses them even with the
  // matching group GUID.
  EXPECT_EQ(
      bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, recordMember, &members[0], &groups[0], &refused),
      EFI_INVALID_PARAMETER);
}

// The timeout is in seconds, the stalls in microseconds. First, 5 seconds are armed and disarmed
// after 4, so 10 more pass without a reset. Then 2 seconds are armed and armed again after 1,
// which moves the deadline to 3: the stall to 2.5 passes the first deadline unharmed, and the
// stall towards 3.5 resets.
TEST_F(EventTimerTest, TheWatchdogResetsTheMachineOnceItsTimeoutPassesAndZeroDisarmsIt) {
  ASSERT_EQ(bs->SetWatchdogTimer(5, 0x10000, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->Stall(4'000'000), EFI_SUCCESS);
  ASSERT_EQ(bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->Stall(10'000'000), EFI_SUCCESS);
  EXPECT_TRUE(foundation->resets().empty());

  ASSERT_EQ(bs->SetWatchdogTimer(2, 0x10000, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->Stall(1'000'000), EFI_SUCCESS);
  ASSERT_EQ(bs->SetWatchdogTimer(2, 0x10000, 0, nullptr), EFI_SUCCESS);  // a new timeout counts from now
  EXPECT_EQ(bs->Stall(1'500'000), EFI_SUCCESS);
  // The reset leaves Stall as an exception, and the foundation's list still holds its record
  // afterwards.
  EXPECT_THROW(bs->Stall(1'000'000), SystemReset);
  ASSERT_EQ(foundation->resets().size(), 1u);
  EXPECT_EQ(foundation->resets()[0].type, EfiResetCold);
  EXPECT_EQ(foundation->resets()[0].status, EFI_TIMEOUT);
}

}  // namespace
}  // namespace hearth::test
