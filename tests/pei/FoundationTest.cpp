// The foundation core's HOB list, pool, PPI database, notifications, boot mode, services pointer and faults.
#include <gtest/gtest.h>

#include <Ppi/PeiCorePpiList.h>
#include <Ppi/ReadOnlyVariable2.h>

#include <cstring>

#include "MachineFixture.h"
#include "pei/PeiFoundation.h"

namespace hearth {
namespace {

// Exercises the foundation core through the services table that PEI modules call, and checks the
// outcome against PeiFoundation's own view of the same state. HOB and pool tests compare returned
// pointers with hobs() and with the handoff HOB, whose end and free memory fields move as HOBs are
// added. PPI and notification tests install descriptors from the test's own stack and expect those
// same addresses back. Fixture tests each get a new foundation in 64 KiB, so HOB counts and PPI
// instances start from a known state.
const EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kGuidB = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 9}};

class FoundationTest : public test::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // The 64 KiB limit what the HOB list can take, which the test that fills it relies on. The
    // base fixture must be set up before this, as the machine comes from there.
    foundation = std::make_unique<PeiFoundation>(machine, 64 * 1024, BOOT_WITH_FULL_CONFIGURATION);
    services = foundation->services();
  }
  // The handoff HOB is the first in the list, so the address of the list is its address too. The
  // result points into the list and is no copy.
  EFI_HOB_HANDOFF_INFO_TABLE *handoff() {
    VOID *list = nullptr;
    EXPECT_EQ((*services)->GetHobList(services, &list), EFI_SUCCESS);
    return static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(list);
  }
  // The read-only variable service over two variables of kGuidB: "Setup" (the bytes 1 to `setupSize`) and "Lang".
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *variableService(VariableStore &store, uint8_t setupSize) {
    const EFI_GUID vendor = kGuidB;
    std::vector<uint8_t> setup(setupSize);
    // The bytes count up from 1, so the last one equals the size and shows whether the whole value
    // was copied.
    for (uint8_t i = 0; i < setupSize; ++i) setup[i] = static_cast<uint8_t>(i + 1);
    // The enumeration test expects the names in the order of these two calls.
    store.set(u"Setup", guidBytes(&vendor), VariableStore::kBootServiceAccess, setup);
    store.set(u"Lang", guidBytes(&vendor), VariableStore::kBootServiceAccess, {7});
    // The service is then fetched with LocatePpi like other PPIs, which shows that the
    // installation reached the database. The store belongs to the caller, who keeps it alive while
    // using the service.
    foundation->installVariableService(store);
    const EFI_GUID variableGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
    VOID *ppi = nullptr;
    EXPECT_EQ((*services)->LocatePpi(services, &variableGuid, 0, nullptr, &ppi), EFI_SUCCESS);
    return static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(ppi);
  }
  std::unique_ptr<PeiFoundation> foundation;
  const EFI_PEI_SERVICES **services = nullptr;
};

TEST_F(FoundationTest, HobListStartsWithTheHandoffAndEndsWithTheEndHob) {
  EFI_HOB_HANDOFF_INFO_TABLE *phit = handoff();
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(phit->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  // The handoff HOB takes 56 bytes: an 8-byte header, two 4-byte fields and five 8-byte addresses.
  // EfiEndOfHobList is the address of the end HOB itself, not of the byte behind it.
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(phit) + 56);
  EXPECT_LE(phit->EfiFreeMemoryBottom, phit->EfiFreeMemoryTop);
  auto hobs = foundation->hobs();
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs.back().type, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(FoundationTest, CreateHobAppendsBeforeTheEndHobWithLengthsRoundedToEight) {
  VOID *hob = nullptr;
  // The length 27 is rounded up to 32. The new HOB takes the place of the end HOB at offset 56, a
  // new end HOB follows at 56 + 32 = 88, and free memory begins behind its 8 bytes, at 96.
  ASSERT_EQ((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, 27, &hob), EFI_SUCCESS);
  auto *header = static_cast<EFI_HOB_GENERIC_HEADER *>(hob);
  EXPECT_EQ(header->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(header->HobLength, 32);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(hob) % 8, 0u);
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(static_cast<uint8_t *>(hob) + 32);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(handoff()->EfiEndOfHobList, reinterpret_cast<uintptr_t>(end));
  EXPECT_EQ(handoff()->EfiFreeMemoryBottom, reinterpret_cast<uintptr_t>(end) + 8);
  auto hobs = foundation->hobs();
  ASSERT_EQ(hobs.size(), 3u);
  EXPECT_EQ(hobs[1].offset, 56u);
}

TEST_F(FoundationTest, CreateHobRefusesWhatDoesNotFit) {
  VOID *hob = nullptr;
  // 0xFFF9 rounds past the largest length a HOB can carry.
  EXPECT_EQ((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, 0xFFF9, &hob), EFI_OUT_OF_RESOURCES);
  // Four bytes cannot hold the 8-byte generic header that a HOB begins with.
  EXPECT_EQ((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, 4, &hob), EFI_INVALID_PARAMETER);
  // Sixteen HOBs of 4 KiB would need the whole 64 KiB, and the handoff HOB already takes part of
  // it, so the loop must end below 16. The lower bound of 10 leaves some room for other uses of
  // the memory.
  size_t created = 0;
  while ((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, 0x1000, &hob) == EFI_SUCCESS) ++created;
  EXPECT_GE(created, 10u);
  EXPECT_LT(created, 16u);
  // A refused call must leave no trace, not even a moved end HOB, so the whole list is compared
  // byte for byte.
  std::vector<uint8_t> before = foundation->hobListBytes();
  EXPECT_EQ((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, 0x1000, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(foundation->hobListBytes(), before);
}

// A length near 2^32 would round up to 0, pass the size check and leave a HOB of length 0 under the end HOB.
TEST_F(FoundationTest, HobLengthsNearTheTopAreRefusedBeforeTheyAreRounded) {
  std::vector<uint8_t> before = foundation->hobListBytes();
  // Rounded up to 8 in 32 bits, the first two become 0. 0x10000 is already a multiple of 8, but
  // cut to the 16-bit HobLength it would be 0 as well. CreateHob takes a 16-bit length and cannot
  // carry these values, hence the direct call to PeiCoreAppendHob.
  for (UINT32 length : {0xFFFFFFF9u, 0xFFFFFFFFu, 0x10000u}) {
    VOID *hob = nullptr;
    EXPECT_EQ(PeiCoreAppendHob(foundation->core(), EFI_HOB_TYPE_GUID_EXTENSION, length, &hob), EFI_OUT_OF_RESOURCES)
        << length;
  }
  EXPECT_EQ(foundation->hobListBytes(), before);
}

// Neither range is memory the test owns, so the refusal must come before anything is written
// there. MAX_UINTN - 6 rounded up to 8 wraps to 0, and a range of MAX_UINTN bytes from 0x10000
// would end at 0xFFFF, below its own start.
TEST(FoundationMemory, MemoryReachingPastTheTopOfTheAddressSpaceIsRefused) {
  EXPECT_EQ(PeiCoreInitialize(reinterpret_cast<VOID *>(MAX_UINTN - 6), 0x10000, BOOT_WITH_FULL_CONFIGURATION), nullptr);
  EXPECT_EQ(PeiCoreInitialize(reinterpret_cast<VOID *>(0x10000), MAX_UINTN, BOOT_WITH_FULL_CONFIGURATION), nullptr);
}

TEST_F(FoundationTest, PoolComesFromMemoryPoolHobs) {
  VOID *buffer = nullptr;
  // The 13 bytes and the 8-byte HOB header make 21, rounded up to 24. The buffer starts right
  // behind the header.
  ASSERT_EQ((*services)->AllocatePool(services, 13, &buffer), EFI_SUCCESS);
  auto hobs = foundation->hobs();
  ASSERT_EQ(hobs.size(), 3u);
  EXPECT_EQ(hobs[1].type, EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(hobs[1].length, 24);
  EXPECT_EQ(static_cast<uint8_t *>(buffer), reinterpret_cast<uint8_t *>(handoff()) + hobs[1].offset + 8);
  // 0xFFF1 + 8 is 0xFFF9, which rounds up to 0x10000 and no longer fits a 16-bit length.
  EXPECT_EQ((*services)->AllocatePool(services, 0xFFF1, &buffer), EFI_OUT_OF_RESOURCES);
}

TEST_F(FoundationTest, LocatePpiFindsInstancesInInstallationOrder) {
  int first = 1, second = 2, other = 3;
  // A PPI list is a plain array with no count; the terminate flag on the last entry is what stops
  // the core from reading on.
  EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &first},
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidB, &other},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, &second}};
  ASSERT_EQ((*services)->InstallPpi(services, list), EFI_SUCCESS);
  VOID *ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
  // The instance number counts only entries with the wanted GUID, so the kGuidB entry in between
  // is passed over. The descriptor that comes back is the caller's own array element, so an
  // installed list must stay in place as long as the database is used.
  ASSERT_EQ((*services)->LocatePpi(services, &kGuidA, 1, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &second);
  EXPECT_EQ(descriptor, &list[2]);
  ASSERT_EQ((*services)->LocatePpi(services, &kGuidA, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &first);
  EXPECT_EQ((*services)->LocatePpi(services, &kGuidA, 2, nullptr, &ppi), EFI_NOT_FOUND);
}

TEST_F(FoundationTest, ARefusedListInstallsNothing) {
  int value = 0;
  // The first entry is valid and the second lacks the PPI type flag. That kGuidA cannot be located
  // afterwards shows that one bad entry keeps out the whole list, including what stands before it.
  EFI_PEI_PPI_DESCRIPTOR list[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &value},
                                   {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, &value}};
  EXPECT_EQ((*services)->InstallPpi(services, list), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*services)->InstallPpi(services, nullptr), EFI_INVALID_PARAMETER);
  VOID *ppi = nullptr;
  EXPECT_EQ((*services)->LocatePpi(services, &kGuidA, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

// The listing is what a module reads to learn every PPI: it must be the database itself, in order, reinstalled
// entries in place, and must not add itself to what it lists.
TEST_F(FoundationTest, TheCoreListsItsPpiDatabaseInOrderWithoutListingItself) {
  const EFI_GUID listGuid = PEI_CORE_PPI_LIST_PPI_GUID;
  VOID *interface = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *own = nullptr;
  // The listing is located by GUID like other PPIs and has a descriptor, yet GetEntry and
  // installedPpis() must both leave it out.
  ASSERT_EQ((*services)->LocatePpi(services, &listGuid, 0, &own, &interface), EFI_SUCCESS);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Ppi, interface);
  VOID *again = nullptr;
  EXPECT_EQ((*services)->LocatePpi(services, &listGuid, 1, nullptr, &again), EFI_NOT_FOUND);
  auto *list = static_cast<const PEI_CORE_PPI_LIST_PPI *>(interface);
  EXPECT_EQ(list->Revision, static_cast<UINT32>(PEI_CORE_PPI_LIST_REVISION));
  const EFI_PEI_PPI_DESCRIPTOR *entry = nullptr;
  EXPECT_EQ(list->GetEntry(services, 0, &entry), EFI_NOT_FOUND) << "an empty database lists nothing";

  int a = 1, b = 2, replacement = 3;
  EFI_PEI_PPI_DESCRIPTOR first[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &a},
                                    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, &b}};
  EFI_PEI_PPI_DESCRIPTOR second = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, &a};
  EFI_PEI_PPI_DESCRIPTOR swapped = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB,
                                    &replacement};
  ASSERT_EQ((*services)->InstallPpi(services, first), EFI_SUCCESS);
  ASSERT_EQ((*services)->InstallPpi(services, &second), EFI_SUCCESS);
  // The replacement takes over the position of first[1], so it is listed second although it was
  // installed last.
  ASSERT_EQ((*services)->ReInstallPpi(services, &first[1], &swapped), EFI_SUCCESS);

  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> listed;
  // Indexes run from 0 without gaps, so the first status other than success marks the end.
  for (UINTN index = 0; list->GetEntry(services, index, &entry) == EFI_SUCCESS; ++index) listed.push_back(entry);
  EXPECT_EQ(listed, (std::vector<const EFI_PEI_PPI_DESCRIPTOR *>{&first[0], &swapped, &second}));
  std::vector<std::pair<GuidBytes, const void *>> installed = foundation->installedPpis();
  ASSERT_EQ(installed.size(), listed.size()) << "the listing is not itself an entry";
  // The listing gives descriptors and installedPpis() gives interface pointers; position by
  // position both must mean the same PPI.
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(installed[i].second, listed[i]->Ppi);
  EXPECT_EQ(list->GetEntry(services, 3, &entry), EFI_NOT_FOUND);
  EXPECT_EQ(list->GetEntry(services, 0, nullptr), EFI_INVALID_PARAMETER);
}

// What the callback saw. The core is given the address of the descriptor inside this record, so
// the record must not move or go away while notifications can still arrive.
struct NotifyRecord {
  EFI_PEI_NOTIFY_DESCRIPTOR descriptor;
  std::vector<VOID *> seen;
  const EFI_PEI_SERVICES **services = nullptr;
};
// The callback has no parameter for the test's own data, so it finds its record here. This must be
// set before NotifyPpi, because a PPI that is already installed can trigger the callback from
// there on.
NotifyRecord *gRecord = nullptr;

// EFIAPI gives the function the calling convention the core calls it with. Each call appends the
// interface pointer, so the vector shows both how often the callback ran and in what order.
EFI_STATUS EFIAPI recordNotify(const EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  EXPECT_EQ(Descriptor, &gRecord->descriptor);
  gRecord->services = PeiServices;
  gRecord->seen.push_back(Ppi);
  return EFI_SUCCESS;
}

TEST_F(FoundationTest, CallbackNotificationsRunWhenTheirPpiIsInstalledAndForOnesAlreadyThere) {
  NotifyRecord record{
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, recordNotify}, {}};
  gRecord = &record;
  int early = 1, late = 2, unrelated = 3;
  EFI_PEI_PPI_DESCRIPTOR earlyPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA,
                                     &early};
  EFI_PEI_PPI_DESCRIPTOR unrelatedPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB,
                                         &unrelated};
  EFI_PEI_PPI_DESCRIPTOR latePpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, &late};
  ASSERT_EQ((*services)->InstallPpi(services, &earlyPpi), EFI_SUCCESS);
  // The early PPI is already installed, so its callback is due without another installation. The
  // late one follows when it is installed, and kGuidB has no notification, which leaves early and
  // late in the record.
  ASSERT_EQ((*services)->NotifyPpi(services, &record.descriptor), EFI_SUCCESS);
  ASSERT_EQ((*services)->InstallPpi(services, &unrelatedPpi), EFI_SUCCESS);
  ASSERT_EQ((*services)->InstallPpi(services, &latePpi), EFI_SUCCESS);
  EXPECT_EQ(record.seen, (std::vector<VOID *>{&early, &late}));
  EXPECT_EQ(record.services, services);
  // The record ends with this test, so the pointer must not be left behind for a later callback.
  gRecord = nullptr;

  // This descriptor carries the terminate flag but no notification type, so the core is not told
  // how to deliver it.
  EFI_PEI_NOTIFY_DESCRIPTOR noType = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, recordNotify};
  EXPECT_EQ((*services)->NotifyPpi(services, &noType), EFI_INVALID_PARAMETER);
}

// Builds its own machine and foundation because the fixture fixes the boot mode in SetUp. The
// machine is declared first, so it is destroyed after the foundation that works on it.
TEST(FoundationBootMode, ComesFromTheConfigurationAndCanBeChanged) {
  Machine machine;
  machine.makeCurrent();
  PeiFoundation foundation(machine, 64 * 1024, BOOT_ON_S3_RESUME);
  const EFI_PEI_SERVICES **services = foundation.services();
  EFI_BOOT_MODE mode = 0;
  ASSERT_EQ((*services)->GetBootMode(services, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
  ASSERT_EQ((*services)->SetBootMode(services, BOOT_WITH_DEFAULT_SETTINGS), EFI_SUCCESS);
  ASSERT_EQ((*services)->GetBootMode(services, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, static_cast<EFI_BOOT_MODE>(BOOT_WITH_DEFAULT_SETTINGS));
}

TEST_F(FoundationTest, TheServicesPointerSitsInTheWordBelowTheIdt) {
  uintptr_t base = machine.idtBase();
  // With a base of 0 the subtraction below would wrap around and the read would go to a wild
  // address, so the test has to stop here.
  ASSERT_NE(base, 0u);
  EXPECT_EQ(*reinterpret_cast<const EFI_PEI_SERVICES ***>(base - sizeof(uintptr_t)), services);
  EXPECT_EQ((*services)->Hdr.Signature, PEI_SERVICES_SIGNATURE);
}

TEST_F(FoundationTest, AnArmedFaultFailsExactlyTheNthCall) {
  // The fault applies to one service and one call number: the second AllocatePool returns the
  // given status, while the first and third succeed. The failed call is counted too, so calls()
  // reports 3.
  foundation->armFault({PeiService::AllocatePool, 2, EFI_OUT_OF_RESOURCES});
  VOID *buffer = nullptr;
  EXPECT_EQ((*services)->AllocatePool(services, 8, &buffer), EFI_SUCCESS);
  EXPECT_EQ((*services)->AllocatePool(services, 8, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*services)->AllocatePool(services, 8, &buffer), EFI_SUCCESS);
  EXPECT_EQ(foundation->calls(PeiService::AllocatePool), 3u);
  foundation->armFault({PeiService::LocatePpi, 1, EFI_NOT_FOUND});
  VOID *ppi = nullptr;
  EXPECT_EQ((*services)->LocatePpi(services, &kGuidA, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

TEST_F(FoundationTest, TheVariableServiceAnswersFromTheMachineStore) {
  VariableStore store;
  const EFI_GUID vendor = kGuidB;
  auto *variables = variableService(store, 6);
  ASSERT_NE(variables, nullptr);

  UINTN size = 0;
  // With a size of 0 and no buffer the call fails but reports the size needed, which is how a
  // module learns how much room to provide.
  EXPECT_EQ(variables->GetVariable(variables, u"Setup", &vendor, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  uint8_t data[8] = {};
  UINT32 attributes = 0;
  // The size goes in as the room available, 8, and comes back as the length of the data, 6.
  size = sizeof data;
  ASSERT_EQ(variables->GetVariable(variables, u"Setup", &vendor, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(data[5], 6);
  EXPECT_EQ(attributes, VariableStore::kBootServiceAccess);
  EXPECT_EQ(variables->GetVariable(variables, u"Missing", &vendor, nullptr, &size, data), EFI_NOT_FOUND);

  // An empty name starts the enumeration. After that the name and the GUID carry the position from
  // one call to the next, so the loop must leave both as the service wrote them.
  CHAR16 name[16] = {};
  EFI_GUID guid{};
  std::vector<std::u16string> names;
  for (;;) {
    // Set again for each call, because the service overwrites it with the length of the name it
    // returns. After the 10 bytes of "Lang", a 12-byte name would otherwise no longer seem to fit.
    UINTN nameSize = sizeof name;
    if (variables->NextVariableName(variables, &nameSize, name, &guid) != EFI_SUCCESS) break;
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Setup", u"Lang"}));

  // The current name must end inside the buffer the caller states: three characters of "Setup" are no name.
  std::memcpy(name, u"Setup", sizeof(u"Setup"));
  // Six bytes are the three units "Set" with no NUL among them, even though the whole name lies in
  // the buffer.
  UINTN cut = 6;
  EXPECT_EQ(variables->NextVariableName(variables, &cut, name, &guid), EFI_INVALID_PARAMETER);
}

// A module's names and vendors may sit at odd addresses (its database packs its strings): the service reads them
// as bytes, and the sanitized builds make any aligned load of them a failure.
TEST_F(FoundationTest, TheVariableServiceTakesNamesAndVendorsAtOddAddresses) {
  VariableStore store;
  const EFI_GUID vendor = kGuidB;
  auto *variables = variableService(store, 3);
  ASSERT_NE(variables, nullptr);

  // The alignment makes certain that packed + 1 and packed + 41 are odd addresses. The name has
  // the 40 bytes from 1 to 40, and the 16 vendor bytes end at 56, still inside the array.
  alignas(8) uint8_t packed[64] = {};
  auto *oddName = reinterpret_cast<CHAR16 *>(packed + 1);
  auto *oddVendor = reinterpret_cast<EFI_GUID *>(packed + 41);
  // The test copies bytes as well, since an assignment through these pointers would itself be a
  // misaligned access.
  std::memcpy(oddName, u"Setup", sizeof(u"Setup"));
  std::memcpy(oddVendor, &vendor, sizeof vendor);
  uint8_t data[8] = {};
  UINTN size = sizeof data;
  EXPECT_EQ(variables->GetVariable(variables, oddName, oddVendor, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);

  // The walk from the odd-addressed "Setup" reaches "Lang", written behind it as bytes.
  UINTN nameSize = 40;
  // The 40 is the room in front of the vendor, so a returned name cannot run into it. On return
  // the size is that of "Lang" with its NUL, 10 bytes.
  ASSERT_EQ(variables->NextVariableName(variables, &nameSize, oddName, oddVendor), EFI_SUCCESS);
  EXPECT_EQ(nameSize, sizeof(u"Lang"));
  // Compared as bytes, because building a string from oddName would load 16-bit units from odd
  // addresses.
  EXPECT_EQ(std::memcmp(oddName, u"Lang", sizeof(u"Lang")), 0);
}

}  // namespace
}  // namespace hearth
