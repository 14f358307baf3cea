// One PEI as other modules see it: TokenVault dispatched, its four interfaces used through their slots, a SKU
// chosen, the default store written, PEI ended; then every HOB checked byte for byte.
#include <gtest/gtest.h>

#include <Guid/TokenDatabase.h>
#include <Ppi/PcdAccess.h>

#include <cstring>

#include "BootImages.h"
#include "MachineFixture.h"
#include "imagetools/Inspector.h"

namespace hearth::test {
namespace {

// Boots a simulated machine, drives TokenVault through the PPIs it installs, and compares the
// resulting HOB list with bytes built by hand. The first test makes a fixed series of calls, then
// replays their effects on a copy of the initial database and callback table. The order of those
// calls matters, since it decides the order of the HOBs and the final values. Helpers build the
// expected HOBs, and a listener records callbacks in gHeard. The second test boots the platform's
// own description and checks a few tokens by number, name and value.
struct Heard {
  const EFI_GUID *guid;
  UINTN token;
  std::vector<uint8_t> data;
};
// A set callback has no context argument, so the listener can report only through a global. The
// test empties it before use.
std::vector<Heard> gHeard;

// Copies the data, which the test inspects long after the call, but keeps the GUID as a pointer so
// that the test can check that the caller's own address was passed on.
VOID EFIAPI listen(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  auto *bytes = static_cast<uint8_t *>(Data);
  gHeard.push_back({Guid, Token, std::vector<uint8_t>(bytes, bytes + Size)});
}

// Overwrites bytes in little-endian order without growing the vector, so at + width must stay
// within its size.
void put(std::vector<uint8_t> &bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Common 8-byte HOB header: type and length, two bytes each, then four zero bytes. The length
// covers the whole HOB, header included.
std::vector<uint8_t> header(uint16_t type, size_t length) {
  std::vector<uint8_t> bytes(8, 0);
  put(bytes, 0, type, 2);
  put(bytes, 2, length, 2);
  return bytes;
}

std::vector<uint8_t> guidHob(const GuidBytes &name, const std::vector<uint8_t> &data) {
  // 8 header bytes and 16 GUID bytes precede the data, and the total is rounded up to 8: 5 data
  // bytes give (24 + 5 + 7) / 8 * 8 = 32, with three bytes of padding.
  size_t length = (24 + data.size() + 7) / 8 * 8;
  std::vector<uint8_t> bytes = header(EFI_HOB_TYPE_GUID_EXTENSION, length);
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  bytes.resize(length, 0xA5);  // the padding is memory the foundation never wrote
  return bytes;
}

class ScenarioTest : public MachineFixture {};

TEST_F(ScenarioTest, AnotherModulesViewOfAWholePei) {
  gHeard.clear();
  pcd::BuiltImage image = pcd::buildImage(bootDescription());
  PeiBoot boot(machine, bootConfig(image));
  ASSERT_FALSE(boot.dispatchTokenVault().halt);
  const EFI_PEI_SERVICES **services = boot.foundation().services();
  // Finds an interface by GUID as any other module would, without touching TokenVault's own
  // objects.
  auto locate = [&](const EFI_GUID &guid) {
    VOID *ppi = nullptr;
    EXPECT_EQ((*services)->LocatePpi(services, &guid, 0, nullptr, &ppi), EFI_SUCCESS);
    return ppi;
  };
  const EFI_GUID pcdGuid = PCD_ACCESS_PPI_GUID, piGuid = EFI_PEI_PCD_PPI_GUID;
  const EFI_GUID infoGuid = PCD_INFO_ACCESS_PPI_GUID, getInfoGuid = EFI_GET_PCD_INFO_PPI_GUID;
  auto *pcd = static_cast<const PCD_ACCESS_PPI *>(locate(pcdGuid));
  auto *pi = static_cast<const EFI_PEI_PCD_PPI *>(locate(piGuid));
  auto *info = static_cast<const PCD_INFO_ACCESS_PPI *>(locate(infoGuid));
  auto *getInfo = static_cast<const EFI_GET_PCD_INFO_PPI *>(locate(getInfoGuid));
  const EFI_GUID spaceA = efiGuid(kSpaceA), core = efiGuid(kCoreSpace);

  EXPECT_EQ(pcd->ReadUint16(1), 0x1111);
  EXPECT_EQ(pi->Get8(&spaceA, 7), 0x70);
  ASSERT_EQ(pcd->RegisterSetCallback(nullptr, 1, listen), EFI_SUCCESS);
  ASSERT_EQ(pi->CallbackOnSet(&spaceA, 7, listen), EFI_SUCCESS);
  // Drops the start-up output so that the comparison below sees only the SKU messages.
  console->clear();
  pi->SetSku(2);
  EXPECT_EQ(console->text(),
            "TokenVault - SkuId 0x2 is to be set.\r\nTokenVault - SkuId is found in SkuId table.\r\n"
            "TokenVault - Set current SKU Id to 0x2.\r\n");
  EXPECT_EQ(pcd->ReadUint16(1), 0x2222);
  ASSERT_EQ(pcd->WriteUint16(1, 0x3333), EFI_SUCCESS);
  ASSERT_EQ(pi->Set8(&spaceA, 7, 0x71), EFI_SUCCESS);
  // Three bytes without a terminator. The write also changes the token's current size, which the
  // expected database has to reflect.
  UINTN size = 3;
  ASSERT_EQ(pcd->WritePointer(2, &size, const_cast<char *>("xyz")), EFI_SUCCESS);
  EXPECT_EQ(pcd->ReadUint32(3), 9u) << "read through to the machine's variable";
  EFI_PCD_INFO about{};
  // Asking for the name takes pool memory, which accounts for the second pool HOB; the first comes
  // from the variable read just before.
  ASSERT_EQ(info->QueryInfo(1, &about), EFI_SUCCESS);
  EXPECT_STREQ(about.PcdName, "S.T1");
  EXPECT_EQ(getInfo->GetSku(), 2u);
  UINTN next = 0;
  ASSERT_EQ(pi->GetNextToken(&spaceA, &next), EFI_SUCCESS);
  EXPECT_EQ(next, 7u);
  ASSERT_EQ(pi->Set16(&core, TOKEN_DEFAULT_STORE_ID, 1), EFI_SUCCESS);
  ASSERT_FALSE(boot.endOfPei().halt);

  // Two calls, although the listener was already registered on token 1 when the SKU was chosen:
  // patching a token through a SKU record does not notify.
  ASSERT_EQ(gHeard.size(), 2u);
  EXPECT_EQ(gHeard[0].guid, nullptr);
  EXPECT_EQ(gHeard[0].token, 1u);
  EXPECT_EQ(gHeard[0].data, (std::vector<uint8_t>{0x33, 0x33}));
  EXPECT_EQ(gHeard[1].guid, &spaceA);
  EXPECT_EQ(gHeard[1].token, 7u);

  std::vector<HobEntry> hobs = boot.foundation().hobs();
  ASSERT_EQ(hobs.size(), 8u) << "PHIT, volume, database, callbacks, two pool blocks, store, end";
  auto *list = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(boot.foundation().core()->HobList);
  EXPECT_EQ(hobs[0].type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(list->BootMode, static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
  // The handoff table has to point at the end marker itself, so the expected address is the list's
  // start plus the last HOB's offset.
  EXPECT_EQ(list->EfiEndOfHobList, reinterpret_cast<uintptr_t>(list) + hobs.back().offset);

  std::vector<uint8_t> fv = header(EFI_HOB_TYPE_FV, 24);
  fv.resize(24, 0);
  put(fv, 8, reinterpret_cast<uintptr_t>(boot.foundation().volume(0).data()), 8);
  put(fv, 16, boot.foundation().volume(0).size(), 8);
  EXPECT_EQ(hobs[1].bytes, fv);

  // Starts from the database as first loaded and applies the effects of the calls above. Token 1
  // ends at 0x3333 because the write came after the SKU's 0x2222, and token 3 holds 9 because
  // reading the variable stored it there.
  std::vector<uint8_t> database = image.liveDatabase();
  put(database, 0x18, 2, 8);
  put(database, image.token("T1").slot, 0x3333, 2);
  std::memcpy(&database[image.token("T2").slot], "xyz", 3);
  // The size table's offset is taken from the database itself. Its entries are two bytes wide, and
  // the one after the pair's first is the current size, now 3 for "xyz".
  size_t pairs = database[0x38] | database[0x39] << 8;
  put(database, pairs + 2 * (image.token("T2").sizePair + 1), 3, 2);
  put(database, image.token("T3").value, 9, 4);
  put(database, image.token("A7").slot, 0x71, 1);
  put(database, image.token("TOKEN_DEFAULT_STORE_ID").slot, 1, 2);
  const EFI_GUID databaseGuid = TOKEN_DATABASE_HOB_GUID, tableGuid = TOKEN_VAULT_FILE_GUID;
  EXPECT_EQ(hobs[2].bytes, guidHob(guidBytes(&databaseGuid), database));

  // 32 bytes of slots per token, with local number 1 at the start: number 3 begins at (3 - 1) * 32
  // = 64. Anything outside the two listener slots has to be zero.
  std::vector<uint8_t> table(image.tokens.size() * 32, 0);
  put(table, (image.token("T1").localNumber - 1) * 32, reinterpret_cast<uintptr_t>(listen), 4);
  put(table, (image.token("A7").localNumber - 1) * 32, reinterpret_cast<uintptr_t>(listen), 4);
  EXPECT_EQ(hobs[3].bytes, guidHob(guidBytes(&tableGuid), table)) << "the store routine has withdrawn";

  std::vector<uint8_t> variablePool = header(EFI_HOB_TYPE_MEMORY_POOL, 16);
  // The four-byte value is padded to the 16-byte HOB. 0xA5 stands for memory that was not written,
  // so a stray write into the padding would fail the comparison.
  variablePool.insert(variablePool.end(), {9, 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5});
  EXPECT_EQ(hobs[4].bytes, variablePool);
  std::vector<uint8_t> namePool = header(EFI_HOB_TYPE_MEMORY_POOL, 16);
  namePool.insert(namePool.end(), {'S', '.', 'T', '1', 0, 0xA5, 0xA5, 0xA5});
  EXPECT_EQ(hobs[5].bytes, namePool);

  std::vector<uint8_t> store(kVendor.begin(), kVendor.end());
  // 48 is the store's size in little-endian order, followed by its two content bytes; the rest is
  // zero except for offset 0x20.
  store.insert(store.end(), {48, 0, 0, 0, 0xA, 0xB});
  store.resize(48, 0);
  store[0x20] = 0x5A;
  EXPECT_EQ(hobs[6].bytes, guidHob(kVendor, store));
  EXPECT_EQ(hobs[7].bytes, header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8));
}

TEST_F(ScenarioTest, TheHearthPlatformBootsAndServesItsContractTokens) {
  PeiBootConfig config = platformBootConfig(hearthPlatformDescription());
  PeiBootResult result = runPeiBoot(machine, config, console.get());
  ASSERT_TRUE(result.completed()) << result.console;
  pcd::Listing listing = pcd::inspect(result.database);
  ASSERT_TRUE(listing.ok()) << pcd::formatListing(listing);
  EXPECT_TRUE(listing.liveDatabase);
  // Numbers, names and values that must hold together. Inserting a token ahead of these would
  // shift the numbers and fail here.
  struct Contract {
    uint32_t number;
    const char *name;
    std::vector<uint8_t> value;
  } contracts[] = {{2, "TOKEN_CRB_IDLE_BYPASS", {0xFF}},
                   {9, "TOKEN_TPM_DEVICE_GUID", std::vector<uint8_t>(16, 0)},
                   {11, "TOKEN_TSEG_MEGABYTES", {16, 0}},
                   {12, "TOKEN_TPM_INTERFACE_TYPE", {0xFF}}};
  for (const Contract &c : contracts) {
    // Local numbers start at 1 and the listing at index 0. at() throws if the listing is too
    // short, instead of reading past its end.
    const pcd::TokenListing &token = listing.tokens.at(c.number - 1);
    EXPECT_EQ(token.name, c.name);
    EXPECT_EQ(token.value, c.value) << c.name;
  }
}

}  // namespace
}  // namespace hearth::test
