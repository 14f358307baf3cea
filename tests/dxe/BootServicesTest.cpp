// Boot and runtime services of the stand-in: layout, pool ownership, task priority, protocols and variables.
#include <cstring>

#include "MachineFixture.h"
#include "dxe/DxeFoundation.h"
#include "dxe/HostReset.h"

#include <Protocol/DevicePathUtilities.h>

namespace hearth::test {
namespace {

// Calls boot and runtime services through the tables a DxeFoundation hands out, then reads the
// foundation's own records, such as live pool, bad frees and resets, to see what the calls left
// behind. SetUp gives each test a new foundation over the machine and a variable store.
// Notification functions get the service table through their context, since they are plain
// functions without access to the fixture. Non-volatile variables are also checked in the store
// itself, and device paths are both installed as protocols and passed to the utilities protocol.
const EFI_GUID kAlpha = {0xA1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const EFI_GUID kBeta = {0xB2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
const EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;

class BootServicesTest : public MachineFixture {
 protected:
  // The base goes first, as the foundation is built on the machine; both tables are then taken
  // from that foundation.
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<DxeFoundation>(machine, store);
    bs = foundation->bootServices();
    rt = foundation->runtimeServices();
  }
  // UEFI prototypes take GUIDs as non-const pointers even where they only read them. Use this for
  // such parameters only: GetNextVariableName writes its GUID, so the tests give it a local copy.
  EFI_GUID *guid(const EFI_GUID &value) { return const_cast<EFI_GUID *>(&value); }

  // Declared before the foundation, so it is destroyed after it; the foundation works on this very
  // store, as the lookups in the variable tests show.
  FlashVariableStore store;
  std::unique_ptr<DxeFoundation> foundation;
  EFI_BOOT_SERVICES *bs = nullptr;
  EFI_RUNTIME_SERVICES *rt = nullptr;
};

TEST_F(BootServicesTest, TablesCarryEveryMemberAndUnusedOnesFailLoudly) {
  EFI_SYSTEM_TABLE *st = foundation->systemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices, bs);
  EXPECT_EQ(st->RuntimeServices, rt);
  // Treats the table as an array of pointers that begins right after its header. UEFI's boot
  // services have 44 such members, the reserved one included, and the runtime services 14.
  void **slots = reinterpret_cast<void **>(&bs->RaiseTPL);
  for (size_t slot = 0; slot < 44; ++slot) EXPECT_NE(slots[slot], nullptr) << "boot service slot " << slot;
  void **runtimeSlots = reinterpret_cast<void **>(&rt->GetTime);
  for (size_t slot = 0; slot < 14; ++slot) EXPECT_NE(runtimeSlots[slot], nullptr) << "runtime service slot " << slot;
  // An exception stops the test, whereas an error status could go unnoticed in a caller that
  // ignores it.
  EXPECT_THROW(rt->UpdateCapsule(nullptr, 0, 0), UnsupportedService);
}

TEST_F(BootServicesTest, PoolKnowsWhatIsLiveAndRefusesASecondFree) {
  void *first = nullptr;
  void *second = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &first), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, &second), EFI_SUCCESS);
  // The refused call must leave `first` as it was, because the pointer is freed below, and must
  // add nothing to the live pool.
  EXPECT_EQ(bs->AllocatePool(EfiMaxMemoryType, 8, &first), EFI_INVALID_PARAMETER);
  ASSERT_EQ(foundation->livePool().size(), 2u);
  EXPECT_EQ(foundation->livePool()[0].owner, "host");
  EXPECT_EQ(bs->FreePool(first), EFI_SUCCESS);
  // The second free is refused and put on record with its address; the other block stays live.
  EXPECT_EQ(bs->FreePool(first), EFI_INVALID_PARAMETER);
  ASSERT_EQ(foundation->badFrees().size(), 1u);
  EXPECT_EQ(foundation->badFrees()[0].address, first);
  EXPECT_EQ(foundation->livePool().size(), 1u);
  static_cast<uint8_t *>(second)[32] = 0;  // one byte past the end
  // The free itself succeeds although the block was overrun; the damage shows only in the
  // foundation's record, with the size that was asked for.
  EXPECT_EQ(bs->FreePool(second), EFI_SUCCESS);
  ASSERT_EQ(foundation->overruns().size(), 1u);
  EXPECT_EQ(foundation->overruns()[0].size, 32u);
}

// Context of recordLevel: the levels it ran at, in order, and the services it needs to find them
// out.
struct Notified {
  std::vector<EFI_TPL> levels;
  EFI_BOOT_SERVICES *bs;
};
// UEFI has no call that reads the current level, but RaiseTPL returns the one before. Raising to
// the highest level is allowed from any other, and restoring at once leaves things as they were.
void EFIAPI recordLevel(EFI_EVENT, VOID *context) {
  auto *notified = static_cast<Notified *>(context);
  EFI_TPL level = notified->bs->RaiseTPL(TPL_HIGH_LEVEL);
  notified->bs->RestoreTPL(level);
  notified->levels.push_back(level);
}

// TPL_APPLICATION is below TPL_CALLBACK, which is below TPL_NOTIFY. At application level a signal
// therefore runs the function at once; at TPL_NOTIFY it waits until the level drops.
TEST_F(BootServicesTest, SignalRunsTheNotificationAtItsLevelOnlyWhenTheCurrentLevelIsBelow) {
  Notified notified{{}, bs};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, recordLevel, &notified, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(notified.levels, std::vector<EFI_TPL>{TPL_CALLBACK});  // before SignalEvent returned

  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);  // still pending: one notification
  EXPECT_EQ(notified.levels.size(), 1u);
  // Lowering the level runs what is pending before RestoreTPL returns, so the second record is
  // there already.
  bs->RestoreTPL(old);
  EXPECT_EQ(notified.levels, (std::vector<EFI_TPL>{TPL_CALLBACK, TPL_CALLBACK}));

  old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(event);
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_EQ(notified.levels.size(), 2u);  // closing drops the pending notification
  // The handle of a closed event is refused, not ignored.
  EXPECT_EQ(bs->SignalEvent(event), EFI_INVALID_PARAMETER);
  // Raising to a level below the current one is a caller's error that UEFI leaves undefined; here
  // it throws.
  EXPECT_THROW(bs->RaiseTPL(TPL_APPLICATION - 1), ServiceMisuse);
}

// Each call breaks one rule: no function, a level no notification can run above, both notify kinds
// at once, nowhere to put the event. The null context does no harm, as recordLevel is never run.
TEST_F(BootServicesTest, NotifyEventsNeedAFunctionAndACallableLevel) {
  EFI_EVENT event = nullptr;
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, recordLevel, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, recordLevel, nullptr, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, recordLevel, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A refused creation must not leave an event behind.
  EXPECT_EQ(foundation->openEvents(), 0u);
}

// Context of drainAlpha. The key comes from RegisterProtocolNotify and must be set before the
// event is first signalled.
struct Arrivals {
  std::vector<void *> found;
  void *key = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
};
// With a registration key, LocateProtocol returns the next instance not yet handed out and fails
// when there are none left, which ends the loop. With a null key it would return the first
// instance again and again, and the loop would not end.
void EFIAPI drainAlpha(EFI_EVENT, VOID *context) {
  auto *arrivals = static_cast<Arrivals *>(context);
  void *interface = nullptr;
  while (!EFI_ERROR(arrivals->bs->LocateProtocol(const_cast<EFI_GUID *>(&kAlpha), arrivals->key, &interface))) {
    arrivals->found.push_back(interface);
  }
}

TEST_F(BootServicesTest, RegistrationKeyHandsOutEachInstanceOnceEarlierOnesIncluded) {
  int first = 1, second = 2, third = 3;
  EFI_HANDLE a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(foundation->installProtocol(&a, kAlpha, &first), EFI_SUCCESS);
  ASSERT_EQ(foundation->installProtocol(&b, kAlpha, &second), EFI_SUCCESS);

  Arrivals arrivals;
  arrivals.bs = bs;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, drainAlpha, &arrivals, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(guid(kAlpha), event, &arrivals.key), EFI_SUCCESS);
  EXPECT_TRUE(arrivals.found.empty());  // registering signals nothing
  bs->SignalEvent(event);
  // Both were installed before the registration, and one signal delivers them in the order of
  // their installation.
  EXPECT_EQ(arrivals.found, (std::vector<void *>{&first, &second}));

  // The installation signals the registered event. The test runs below TPL_CALLBACK, so drainAlpha
  // has finished when installProtocol returns.
  ASSERT_EQ(foundation->installProtocol(&c, kAlpha, &third), EFI_SUCCESS);
  EXPECT_EQ(arrivals.found, (std::vector<void *>{&first, &second, &third}));

  void *any = nullptr;
  EXPECT_EQ(bs->LocateProtocol(guid(kAlpha), nullptr, &any), EFI_SUCCESS);
  // Without a key the search starts from the beginning, whatever the registration has handed out.
  EXPECT_EQ(any, &first);
  EXPECT_EQ(bs->LocateProtocol(guid(kBeta), nullptr, &any), EFI_NOT_FOUND);
  // The failed search clears the pointer, which still held &first.
  EXPECT_EQ(any, nullptr);

  // Closing the event ends the registration: a further installation signals nothing.
  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  EFI_HANDLE d = nullptr;
  ASSERT_EQ(foundation->installProtocol(&d, kAlpha, &first), EFI_SUCCESS);
  EXPECT_EQ(arrivals.found.size(), 3u);
  // The key dies with its event: it finds nothing, although the instance just installed was never
  // handed out through it.
  EXPECT_EQ(bs->LocateProtocol(guid(kAlpha), arrivals.key, &any), EFI_NOT_FOUND);
}

// A failing SignalEvent is the caller's: the signal an installation raises for its notifications is the core's own,
// and once dropped, the installer saw success while the waiting driver never heard of the new instance.
TEST_F(BootServicesTest, AFailingSignalEventNeverLosesAnInstallationsNotification) {
  Arrivals arrivals;
  arrivals.bs = bs;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, drainAlpha, &arrivals, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(guid(kAlpha), event, &arrivals.key), EFI_SUCCESS);
  // Set after the registration, so the installation below is the first thing that could run into
  // it.
  foundation->failCall(DxeService::SignalEvent, EFI_OUT_OF_RESOURCES);
  int first = 1;
  EFI_HANDLE a = nullptr;
  ASSERT_EQ(foundation->installProtocol(&a, kAlpha, &first), EFI_SUCCESS);
  EXPECT_EQ(arrivals.found, (std::vector<void *>{&first}));
  EXPECT_EQ(bs->SignalEvent(event), EFI_OUT_OF_RESOURCES) << "the caller's own signal still fails";
  // The count covers calls made through the service table; the installation's own signal is not
  // among them.
  EXPECT_EQ(foundation->calls(DxeService::SignalEvent), 1u);
}

TEST_F(BootServicesTest, MultipleInstallationIsAllOrNothing) {
  int one = 1, two = 2;
  EFI_HANDLE handle = nullptr;
  // The pairs of GUID and interface end with a null pointer; without it the variadic call would
  // read on past its arguments.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, guid(kAlpha), &one, guid(kBeta), &two, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(foundation->protocolsOn(handle).size(), 2u);

  // The second pair repeats a protocol already on the handle: the first is taken back.
  int three = 3;
  // A copy, so that whatever the failing call does to its handle argument, the checks below still
  // use the original.
  EFI_HANDLE same = handle;
  const EFI_GUID gamma = {0xC3, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&same, guid(gamma), &three, guid(kAlpha), &three, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(foundation->protocolsOn(handle).size(), 2u);

  // Uninstalling with a wrong interface removes nothing.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, guid(kAlpha), &one, guid(kBeta), &one, nullptr),
            EFI_INVALID_PARAMETER);
  // The first pair named the right interface and could have been removed before the second failed;
  // it must still be there.
  EXPECT_EQ(foundation->handleProtocol(handle, kAlpha), &one);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, guid(kAlpha), &one, guid(kBeta), &two, nullptr),
            EFI_SUCCESS);
  void *interface = nullptr;
  // A handle lives as long as it carries a protocol. With the last one removed it is an invalid
  // handle, not one that lacks the protocol, which would give EFI_UNSUPPORTED.
  EXPECT_EQ(bs->HandleProtocol(handle, guid(kAlpha), &interface), EFI_INVALID_PARAMETER);  // the handle is gone
}

TEST_F(BootServicesTest, SecondHandleWithTheSameDevicePathIsRefused) {
  // One node of 0x14 = 20 bytes, header included, then the 4-byte end node of the whole path.
  const uint8_t path[] = {0x01, 0x04, 0x14, 0x00, 1,  2,  3,  4,  5,    6,    7,    8,
                          9,    10,   11,   12,   13, 14, 15, 16, 0x7F, 0xFF, 0x04, 0x00};
  // The same bytes at another address: the refusal must come from comparing contents, not
  // pointers.
  std::vector<uint8_t> copy(std::begin(path), std::end(path));
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&first, guid(kDevicePath), const_cast<uint8_t *>(path), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, guid(kDevicePath), copy.data(), nullptr),
            EFI_ALREADY_STARTED);
  // The refused installation creates no handle.
  EXPECT_EQ(second, nullptr);
}

// A size that leaves no room for the guard behind the block must not wrap to a small request.
TEST_F(BootServicesTest, PoolSizesAtTheTopOfTheRangeAreOutOfResources) {
  // A sum can wrap: SIZE_MAX - 63 plus 64 is 0. SIZE_MAX / 2 does not wrap with a small addition
  // and must fail for its size alone.
  for (UINTN size : {SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - 63, SIZE_MAX / 2}) {
    void *buffer = nullptr;
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, size, &buffer), EFI_OUT_OF_RESOURCES) << size;
  }
  EXPECT_TRUE(foundation->livePool().empty());
}

// One path and what the utilities should say of it. The name becomes part of the test's name, so
// it must be unique and made of letters and digits.
struct PathCase {
  const char *name;
  std::vector<uint8_t> bytes;
  UINTN size;  // 0: malformed
  bool multiInstance;
};

class DevicePathTest : public BootServicesTest, public ::testing::WithParamInterface<PathCase> {
 protected:
  // EXPECT is used because a failed ASSERT returns without a value, which a function with a result
  // does not allow. On failure the caller gets a null pointer.
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *utilities() {
    static const EFI_GUID kUtilities = EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID;
    void *interface = nullptr;
    EXPECT_EQ(bs->LocateProtocol(guid(kUtilities), nullptr, &interface), EFI_SUCCESS);
    return static_cast<EFI_DEVICE_PATH_UTILITIES_PROTOCOL *>(interface);
  }
};

// A node shorter than its header would have every walk stand still on it or read from inside it: such a path
// has no size, no copy and no second instance, and names no device.
TEST_P(DevicePathTest, NodesShorterThanTheirHeaderMakeThePathMalformed) {
  const PathCase &c = GetParam();
  // The parameter is const, while the protocol takes paths through non-const pointers.
  std::vector<uint8_t> bytes = c.bytes;
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *paths = utilities();
  // The size includes the end node: 6 + 4 + 4 = 14 for the path with two instances.
  EXPECT_EQ(paths->GetDevicePathSize(path), c.size);
  EXPECT_EQ(paths->IsDevicePathMultiInstance(path), c.multiInstance ? TRUE : FALSE);
  EFI_DEVICE_PATH_PROTOCOL *copy = paths->DuplicateDevicePath(path);
  EFI_HANDLE handle = nullptr;
  // This call checks the path it is given, so a malformed one is refused and no handle is made.
  EFI_STATUS installed = bs->InstallMultipleProtocolInterfaces(&handle, guid(kDevicePath), path, nullptr);
  if (c.size == 0) {
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(installed, EFI_INVALID_PARAMETER);
    EXPECT_EQ(handle, nullptr);
  } else {
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, bytes.data(), c.size), 0);
    // The duplicate is pool memory that belongs to the caller; the free succeeding proves it came
    // from this pool.
    EXPECT_EQ(bs->FreePool(copy), EFI_SUCCESS);
    EXPECT_EQ(installed, EFI_SUCCESS);
  }
  // A node appended goes before the end node (of the whole path; an instance's end stays where it is).
  const uint8_t node[] = {0x04, 0x01, 0x06, 0x00, 0xAB, 0xCD};
  EFI_DEVICE_PATH_PROTOCOL *appended =
      paths->AppendDeviceNode(path, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(node));
  if (c.size == 0) {
    EXPECT_EQ(appended, nullptr);
  } else {
    ASSERT_NE(appended, nullptr);
    // Cuts off the 4-byte end node. For two instances the first 10 bytes stay, the end-of-instance
    // node among them, and 6 + 4 follow, 20 in all. The subtraction needs the branch's non-zero
    // size, as 0 - 4 would wrap.
    std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + static_cast<long>(c.size - 4));
    expected.insert(expected.end(), std::begin(node), std::end(node));
    expected.insert(expected.end(), {0x7F, 0xFF, 0x04, 0x00});
    EXPECT_EQ(paths->GetDevicePathSize(appended), expected.size());
    EXPECT_EQ(std::memcmp(appended, expected.data(), expected.size()), 0);
    EXPECT_EQ(bs->FreePool(appended), EFI_SUCCESS);
  }
}

// A node header is 4 bytes, so length 3 is the largest that is too short. LaterNodeOfLengthZero
// has no end node behind the bad one: a walk that stepped over it would leave the array.
INSTANTIATE_TEST_SUITE_P(
    Paths, DevicePathTest,
    ::testing::Values(
        PathCase{"EndNodeAlone", {0x7F, 0xFF, 0x04, 0x00}, 4, false},
        PathCase{
            "TwoInstances", {0x01, 0x01, 0x06, 0x00, 0, 0, 0x7F, 0x01, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00}, 14, true},
        PathCase{"FirstNodeOfLengthZero", {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}, 0, false},
        PathCase{"LaterNodeOfLengthZero", {0x01, 0x01, 0x06, 0x00, 0, 0, 0x01, 0x01, 0x00, 0x00}, 0, false},
        PathCase{"NodeOfLengthThree", {0x01, 0x01, 0x03, 0x00, 0x7F, 0xFF, 0x04, 0x00}, 0, false},
        PathCase{"EndNodeOfLengthZero", {0x7F, 0xFF, 0x00, 0x00}, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// An interface installed by itself is never measured on the way in; a later path is compared past it.
// The utilities build paths as UEFI defines them: appending drops the first path's end, a node is ended as a path of
// its own, an instance follows an end-of-instance node, and the instances come back one by one; each result is the
// caller's pool, and a malformed path in gives none out.
TEST_F(BootServicesTest, ThePathUtilitiesBuildPathsAsUefiDefines) {
  static const EFI_GUID kUtilities = EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID;
  void *interface = nullptr;
  ASSERT_EQ(bs->LocateProtocol(guid(kUtilities), nullptr, &interface), EFI_SUCCESS);
  auto *paths = static_cast<EFI_DEVICE_PATH_UTILITIES_PROTOCOL *>(interface);
  using Bytes = std::vector<uint8_t>;
  // Subtype 0xFF ends the whole path, 0x01 ends one instance with another to follow.
  const Bytes end = {0x7F, 0xFF, 4, 0}, instanceEnd = {0x7F, 0x01, 4, 0};
  const Bytes root = {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};  // PciRoot(0x0)
  const Bytes pci = {0x01, 0x01, 6, 0, 0x00, 0x1F};                            // Pci(0x1F,0x0)
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // Length 2 is below the 4 bytes of a header, which makes the path malformed.
  Bytes a = cat({root, end}), b = cat({pci, end}), broken = {0x01, 0x01, 2, 0};
  // An empty vector stands for a null path, so it never yields a pointer to no bytes.
  auto path = [](Bytes &bytes) {
    return bytes.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
  };
  // The result's bytes (its size from the utility itself), freed; empty for no result.
  auto taken = [&](EFI_DEVICE_PATH_PROTOCOL *result) {
    if (result == nullptr) return Bytes{};
    const uint8_t *at = reinterpret_cast<const uint8_t *>(result);
    // Copied out before the free, since the result's memory is gone after it.
    Bytes out(at, at + paths->GetDevicePathSize(result));
    EXPECT_EQ(bs->FreePool(result), EFI_SUCCESS);
    return out;
  };
  // What `taken` gives for a null result; a real path has at least its end node and so is never
  // empty.
  Bytes none;
  EXPECT_EQ(taken(paths->AppendDevicePath(path(a), path(b))), cat({root, pci, end}));
  // A missing path counts as an empty one: the result is a copy of the other, and with both
  // missing a lone end node.
  EXPECT_EQ(taken(paths->AppendDevicePath(nullptr, path(b))), b);
  EXPECT_EQ(taken(paths->AppendDevicePath(path(a), nullptr)), a);
  EXPECT_EQ(taken(paths->AppendDevicePath(nullptr, nullptr)), end);
  EXPECT_EQ(taken(paths->AppendDevicePath(path(broken), path(b))), none);
  // A single node with no end behind it: AppendDeviceNode goes by the node's own length and adds
  // the end itself.
  Bytes node = pci;
  EXPECT_EQ(taken(paths->AppendDeviceNode(path(a), path(node))), cat({root, pci, end}));
  EXPECT_EQ(taken(paths->AppendDeviceNode(nullptr, path(node))), b);
  EXPECT_EQ(taken(paths->AppendDeviceNode(path(a), nullptr)), a);
  EXPECT_EQ(taken(paths->AppendDeviceNode(path(a), path(broken))), none);
  // Unlike a null second path above, a null instance is an error and gives no result.
  EXPECT_EQ(taken(paths->AppendDevicePathInstance(path(a), nullptr)), none);
  EXPECT_EQ(taken(paths->AppendDevicePathInstance(nullptr, path(b))), b);

  // Kept instead of going through `taken`, because the walk below reads from it until its last
  // instance.
  EFI_DEVICE_PATH_PROTOCOL *both = paths->AppendDevicePathInstance(path(a), path(b));
  ASSERT_NE(both, nullptr);
  const uint8_t *at = reinterpret_cast<const uint8_t *>(both);
  EXPECT_EQ(Bytes(at, at + paths->GetDevicePathSize(both)), cat({root, instanceEnd, pci, end}));
  EXPECT_TRUE(paths->IsDevicePathMultiInstance(both));
  // The cursor that each call moves on; `both` keeps the start, which is the address to free.
  EFI_DEVICE_PATH_PROTOCOL *next = both;
  UINTN size = 0;
  // Inside `both` this instance is closed by an end-of-instance node, but it comes back closed by
  // a full end node, as a path of its own. Its size counts that node: 12 + 4 = 16.
  EXPECT_EQ(taken(paths->GetNextDevicePathInstance(&next, &size)), a);
  EXPECT_EQ(size, a.size());
  EXPECT_EQ(taken(paths->GetNextDevicePathInstance(&next, &size)), b);
  // After the last instance the cursor becomes null, and a call with a null cursor returns null
  // and sets the size to 0.
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(paths->GetNextDevicePathInstance(&next, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(bs->FreePool(both), EFI_SUCCESS);

  EFI_DEVICE_PATH_PROTOCOL *created = paths->CreateDeviceNode(0x04, 0x04, 10);
  ASSERT_NE(created, nullptr);
  // A lone node has no end node, so its length is given here instead of asking GetDevicePathSize.
  // Past the header the bytes are zero.
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(created), reinterpret_cast<uint8_t *>(created) + 10),
            (Bytes{0x04, 0x04, 10, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bs->FreePool(created), EFI_SUCCESS);
  // Too short for the 4-byte header.
  EXPECT_EQ(paths->CreateDeviceNode(0x04, 0x04, 3), nullptr);
}

TEST_F(BootServicesTest, AMalformedPathInstalledAloneDoesNotStopLaterOnes) {
  uint8_t broken[] = {0x01, 0x01, 0x00, 0x00};
  const uint8_t good[] = {0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE first = nullptr, second = nullptr;
  // The single-interface call takes the path unchecked, where InstallMultipleProtocolInterfaces
  // would refuse it. The zero length would hold a careless walk on this node for ever when the
  // next path is compared with it.
  ASSERT_EQ(bs->InstallProtocolInterface(&first, guid(kDevicePath), EFI_NATIVE_INTERFACE, broken), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, guid(kDevicePath), const_cast<uint8_t *>(good), nullptr),
            EFI_SUCCESS);
}

TEST_F(BootServicesTest, HandleProtocolDistinguishesBadHandlesFromMissingProtocols) {
  int one = 1;
  EFI_HANDLE handle = nullptr;
  foundation->installProtocol(&handle, kAlpha, &one);
  // Starts out non-null so that the clearing on failure can be seen.
  void *interface = &one;
  EXPECT_EQ(bs->HandleProtocol(handle, guid(kBeta), &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(interface, nullptr);
  // The address of an int was never given out as a handle, so the handle is at fault here, not the
  // protocol.
  EXPECT_EQ(bs->HandleProtocol(&one, guid(kAlpha), &interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->HandleProtocol(handle, guid(kAlpha), &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &one);
}

// The delay passes on the machine's virtual clock; a reset is recorded and ends the caller's run.
TEST_F(BootServicesTest, StallAndResetGoToTheMachine) {
  uint64_t before = machine.clock().nowPicoseconds();
  EXPECT_EQ(bs->Stall(250), EFI_SUCCESS);
  // Stall counts microseconds and the clock picoseconds: 250 * 1,000,000.
  EXPECT_EQ(machine.clock().nowPicoseconds() - before, 250'000'000u);
  // ResetSystem does not return to its caller under UEFI; the exception does the same here, and
  // the reset is recorded before it leaves.
  EXPECT_THROW(rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr), SystemReset);
  ASSERT_EQ(foundation->resets().size(), 1u);
  EXPECT_EQ(foundation->resets()[0].type, EfiResetWarm);
}

TEST_F(BootServicesTest, OpenProtocolFindsInterfacesAndChecksTheAgentsItNeeds) {
  int one = 1;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(foundation->installProtocol(&handle, kAlpha, &one), EFI_SUCCESS);
  void *interface = nullptr;
  EXPECT_EQ(bs->OpenProtocol(handle, guid(kAlpha), &interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &one);
  // Testing for a protocol returns no interface, so the null pointer is allowed.
  EXPECT_EQ(bs->OpenProtocol(handle, guid(kBeta), nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(bs->OpenProtocol(handle, guid(kAlpha), &interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);  // a driver opens for a controller
  // One handle plays the agent and the controller; the close must name the same two.
  EXPECT_EQ(bs->OpenProtocol(handle, guid(kAlpha), &interface, handle, handle, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(handle, guid(kAlpha), handle, handle), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(handle, guid(kBeta), handle, handle), EFI_NOT_FOUND);
}

TEST_F(BootServicesTest, GetVariableAnswersSizeQueriesAndSetVariableKeepsAttributes) {
  CHAR16 name[] = u"Setting";
  EFI_GUID vendor = kAlpha;
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(name, &vendor, nullptr, &size, nullptr), EFI_NOT_FOUND);
  uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // 0x7 is non-volatile (1), boot service access (2) and runtime access (4).
  ASSERT_EQ(rt->SetVariable(name, &vendor, 0x7, sizeof data, data), EFI_SUCCESS);
  EXPECT_EQ(store.find(u"Setting", guidBytes(&vendor))->data.size(), 12u);  // non-volatile: in the machine's store

  UINT32 attributes = 0;
  // Size is still 0: the call fails but writes the needed length back, which is how a caller
  // learns what to allocate.
  EXPECT_EQ(rt->GetVariable(name, &vendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  size = 12;
  // Once the stated size suffices, a null buffer is an error and no longer a size query.
  EXPECT_EQ(rt->GetVariable(name, &vendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  uint8_t back[12] = {};
  EXPECT_EQ(rt->GetVariable(name, &vendor, &attributes, &size, back), EFI_SUCCESS);
  EXPECT_EQ(attributes, 0x7u);
  EXPECT_EQ(std::memcmp(back, data, 12), 0);

  EXPECT_EQ(rt->SetVariable(name, &vendor, 0x3, 4, data), EFI_INVALID_PARAMETER);  // other attributes
  EXPECT_EQ(rt->SetVariable(name, &vendor, 0x5, 4, data), EFI_INVALID_PARAMETER);  // runtime without boot
  ASSERT_EQ(rt->SetVariable(name, &vendor, 0x7, 8, data), EFI_SUCCESS);            // a shorter value replaces
  EXPECT_EQ(store.find(u"Setting", guidBytes(&vendor))->data.size(), 8u);
  // Writing no data deletes the variable, so a second delete finds none.
  EXPECT_EQ(rt->SetVariable(name, &vendor, 0x7, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(name, &vendor, 0x7, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(store.find(u"Setting", guidBytes(&vendor)), nullptr);

  // The name was deleted above and can come back with other attributes; while it existed, a change
  // of them was refused.
  ASSERT_EQ(rt->SetVariable(name, &vendor, 0x2, 2, data), EFI_SUCCESS);  // volatile: not in the store
  EXPECT_EQ(store.find(u"Setting", guidBytes(&vendor)), nullptr);
  size = sizeof back;
  EXPECT_EQ(rt->GetVariable(name, &vendor, nullptr, &size, back), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
}

// The current name must end inside the buffer the caller states; a size that cuts it short is refused, not read
// past, even when the bytes beyond it would name a variable.
TEST_F(BootServicesTest, GetNextVariableNameReadsTheCurrentNameOnlyInsideItsBuffer) {
  CHAR16 setting[] = u"Setting";
  EFI_GUID vendor = kAlpha;
  uint8_t data[] = {1};
  ASSERT_EQ(rt->SetVariable(setting, &vendor, 0x7, sizeof data, data), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16 *>(u"Other"), &vendor, 0x7, sizeof data, data), EFI_SUCCESS);
  CHAR16 name[16] = u"Setting";
  EFI_GUID guid = kAlpha;
  UINTN size = 6;  // three characters, no NUL among them
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  size = 0;
  // Even the empty name that starts an enumeration needs room for its NUL, which a size of 0 does
  // not give.
  name[0] = 0;
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  // Puts back the first character cleared above; the size then covers the whole array, NUL
  // included.
  std::memcpy(name, setting, sizeof setting);
  size = sizeof name;
  ASSERT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  // "Other" was set after "Setting" and follows it in the enumeration.
  EXPECT_EQ(std::u16string(name), u"Other");
}

TEST_F(BootServicesTest, EnumerationRunsThroughTheStoreThenTheVolatileVariables) {
  EFI_GUID vendor = kAlpha;
  uint8_t data[] = {1};
  // The volatile variable is set first, so its last place in the result cannot come from the order
  // of the calls.
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16 *>(u"Fleeting"), &vendor, 0x2, sizeof data, data), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16 *>(u"Kept"), &vendor, 0x7, sizeof data, data), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16 *>(u"Later"), &vendor, 0x3, sizeof data, data), EFI_SUCCESS);
  std::vector<std::u16string> names;
  // An empty name asks for the first variable; after that, name and GUID carry the position from
  // one call to the next.
  CHAR16 name[32] = {};
  EFI_GUID guid{};
  for (;;) {
    // Set anew in each round, because the call overwrites it with the length of the name: after
    // "Kept" it is 10 bytes, too few for "Later", which takes 12.
    UINTN size = sizeof name;
    EFI_STATUS status = rt->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    // Leaves the test on any other error, which would otherwise repeat without end.
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(size, (std::u16string(name).size() + 1) * sizeof(CHAR16));
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Kept", u"Later", u"Fleeting"}));
}

}  // namespace
}  // namespace hearth::test
