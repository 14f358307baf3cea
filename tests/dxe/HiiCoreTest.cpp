// The HII core on a binding of its own: whichever of its pool requests fails, an operation leaves the database as
// it was and every block it took goes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dxe/HiiDatabase.h"
#include <Foundation/HiiCore.h>

namespace hearth::test {
namespace {

const EFI_GUID kListGuid = {0x5A5A5A5A, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// The list that newList adds needs a GUID other than kListGuid, which the database already holds.
const EFI_GUID kOtherGuid = {0x5A5A5A5A, 0x1111, 0x2222, {8, 7, 6, 5, 4, 3, 2, 1}};
const int kDriverTag = 0;  // the code address the fake driver allocates under

// Pool with an owner per block; the nth request of the core (counted from arming) fails.
struct Pool {
  // Maps each block not yet freed to the caller it was allocated under, so its size is the number
  // of blocks outstanding.
  std::map<void *, const void *> live;
  unsigned requests = 0;
  // Only the request whose number equals this fails; the ones after it succeed again.
  unsigned failAt = 0;  // 0: none fails
  std::vector<std::pair<void *, const void *>> frees;

  // Allocates without counting a request, so the fake driver's answers can neither fail nor shift
  // the numbering of the core's own requests. A size of 0 becomes 1, because malloc(0) may return
  // null and blocks are told apart by address.
  void *take(UINTN size, const void *caller) {
    void *block = std::malloc(size == 0 ? 1 : size);
    live[block] = caller;
    return block;
  }
  static Pool &of(void *context) { return *static_cast<Pool *>(context); }
  static EFI_STATUS allocate(void *context, UINTN size, void **buffer, const void *caller) {
    Pool &pool = of(context);
    // A failed request is counted too, and leaves the caller's buffer pointer as it was.
    if (++pool.requests == pool.failAt) return EFI_OUT_OF_RESOURCES;
    *buffer = pool.take(size, caller);
    return EFI_SUCCESS;
  }
  static void release(void *context, void *buffer, const void *caller) {
    Pool &pool = of(context);
    // Every release is kept with the name it was made under, which is how a test can tell on whose
    // behalf the core freed a block.
    pool.frees.emplace_back(buffer, caller);
    EXPECT_EQ(pool.live.count(buffer), 1u) << "a block freed twice or never allocated";
    pool.live.erase(buffer);
    std::free(buffer);
  }
};

// Writes bytes in memory order, high digit first and in lower case: 0x7F becomes "7f".
std::u16string hex(const std::vector<uint8_t> &bytes) {
  std::u16string text;
  for (uint8_t byte : bytes) {
    text.push_back(u"0123456789abcdef"[byte >> 4]);
    text.push_back(u"0123456789abcdef"[byte & 0xF]);
  }
  return text;
}

// Both the PATH text of kHeader and the comparison in byPath use these bytes, so a change here
// keeps the two in step.
const std::vector<uint8_t> kPath = {0x01, 0x04, 0x08, 0x00, 0xA1, 0xA2, 0xA3, 0xA4, 0x7F, 0xFF, 0x04, 0x00};
const std::u16string kHeader = u"GUID=000102030405060708090a0b0c0d0e0f&NAME=0061&PATH=" + hex(kPath);

// Answers every request with its own text and a value, in pool it allocates under its own name.
struct Driver {
  EFI_HII_CONFIG_ACCESS_PROTOCOL access;  // first, so that This leads back here
  Pool *pool;

  static EFI_STATUS EFIAPI extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING request,
                                   EFI_STRING *progress, EFI_STRING *results) {
    Pool &pool = *reinterpret_cast<const Driver *>(This)->pool;
    // The answer repeats the request it was given, so a test can see in the joined result which
    // request each answer belongs to.
    std::u16string answer = std::u16string(request) + u"&VALUE=1";
    *results = static_cast<EFI_STRING>(pool.take((answer.size() + 1) * 2, &kDriverTag));
    // The size is in bytes: two for each character, with one more character for the terminator.
    std::memcpy(*results, answer.c_str(), (answer.size() + 1) * 2);
    *progress = request + std::u16string_view(request).size();
    return EFI_SUCCESS;
  }
  // Accepts any configuration and leaves progress on the terminator, which means that all of it
  // was handled.
  static EFI_STATUS EFIAPI route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING configuration,
                                 EFI_STRING *progress) {
    *progress = configuration + std::u16string_view(configuration).size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                                    EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
    return EFI_UNSUPPORTED;
  }
};

// Set by the HiiCore constructor and cleared by its destructor, since byPath gets no use out of
// its context. Only one HiiCore may therefore exist at a time.
Driver *gDriver = nullptr;

EFI_HII_CONFIG_ACCESS_PROTOCOL *byPath(void *, const EFI_DEVICE_PATH_PROTOCOL *path, UINTN size) {
  // The size is compared first, so memcmp never reads past a shorter path.
  if (size != kPath.size() || std::memcmp(path, kPath.data(), size) != 0) return nullptr;
  return &gDriver->access;
}

// The fixed part of the header takes 46 bytes, and the language name with its terminator follows.
// For "en-US" the header size stored at offset 4 is 46 + 6 = 52. The texts get IDs from 1 upwards.
Package stringPackage(const std::string &language, const std::vector<std::u16string> &texts) {
  Package package(46, 0);
  for (char c : language) package.push_back(static_cast<uint8_t>(c));
  package.push_back(0);
  uint32_t headerSize = static_cast<uint32_t>(package.size());
  std::memcpy(package.data() + 4, &headerSize, 4);
  StringTable table;
  for (size_t index = 0; index < texts.size(); ++index) table.strings[static_cast<uint16_t>(index + 1)] = texts[index];
  encodeStringPackage(package, table);
  return package;
}

// A list is a 20-byte header, the packages and a 4-byte end package. The length at offset 16
// covers all of it, so it is taken last: with kForms alone it is 20 + 6 + 4 = 30.
std::vector<uint8_t> listOf(const EFI_GUID &guid, const std::vector<Package> &packages) {
  std::vector<uint8_t> list(20);
  for (const Package &package : packages) list.insert(list.end(), package.begin(), package.end());
  for (uint8_t byte : {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END}) list.push_back(byte);
  uint32_t length = static_cast<uint32_t>(list.size());
  std::memcpy(list.data(), &guid, 16);
  std::memcpy(list.data() + 16, &length, 4);
  return list;
}

// The first byte is the package's whole length, 6; updateList must correct it when it makes the
// package longer.
const Package kForms = {0x06, 0x00, 0x00, EFI_HII_PACKAGE_FORMS, 0x29, 0x02};

// Starts with one list that holds two en-US strings, a forms package and one fr-FR string, which
// the operations below rely on. The binding points at this object's pool, so the object must stay
// where it was built.
class HiiCore {
 public:
  HiiCore() {
    driver_ = {{Driver::extract, Driver::route, Driver::callback}, &pool};
    gDriver = &driver_;
    const DXE_HII_BINDING binding = {&pool, Pool::allocate, Pool::release, byPath, nullptr, nullptr, nullptr};
    EXPECT_EQ(DxeHiiCreate(&binding, &instance), EFI_SUCCESS);
    std::vector<uint8_t> list =
        listOf(kListGuid, {stringPackage("en-US", {u"One", u"Two"}), kForms, stringPackage("fr-FR", {u"Un"})});
    EXPECT_EQ(
        db()->NewPackageList(db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle),
        EFI_SUCCESS);
  }
  ~HiiCore() {
    // Done in the body, while the pool member still exists to take the blocks back.
    DxeHiiDestroy(instance);
    gDriver = nullptr;
  }
  EFI_HII_DATABASE_PROTOCOL *db() { return &instance->Database; }
  EFI_HII_STRING_PROTOCOL *strings() { return &instance->Strings; }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing() { return &instance->Routing; }
  // A null handle exports every list. The first call, with size 0, only asks for the size; the
  // second fills the buffer. Comparing two such snapshots shows any change in the database.
  std::vector<uint8_t> everything() {
    UINTN size = 0;
    EXPECT_EQ(db()->ExportPackageLists(db(), nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(
        db()->ExportPackageLists(db(), nullptr, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(bytes.data())),
        EFI_SUCCESS);
    return bytes;
  }

  Pool pool;
  DXE_HII_INSTANCE *instance = nullptr;
  EFI_HII_HANDLE handle = nullptr;

 private:
  Driver driver_{};
};

// An operation on the database set up above; outputs a caller frees go back to the pool by the caller's name.
struct Operation {
  const char *name;
  // Must return the status of the service and give back any output, because the test compares the
  // number of live blocks before and after.
  std::function<EFI_STATUS(HiiCore &)> run;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// object's bytes.
void PrintTo(const Operation &operation, std::ostream *out) { *out << operation.name; }

EFI_STATUS freeing(HiiCore &hii, EFI_STATUS status, EFI_STRING output) {
  // Only a successful call has an output to free. The owner is looked up before release erases the
  // entry.
  if (!EFI_ERROR(status)) Pool::release(&hii.pool, output, hii.pool.live[output]);
  return status;
}

// Three packages in one list, so that a request can fail at different stages of storing it.
EFI_STATUS newList(HiiCore &hii) {
  std::vector<uint8_t> list = listOf(kOtherGuid, {kForms, stringPackage("de-DE", {u"Eins"}), kForms});
  EFI_HII_HANDLE handle = nullptr;
  return hii.db()->NewPackageList(hii.db(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr,
                                  &handle);
}

// Carries both package types already in the list. A second opcode makes the forms package 8 bytes
// long, so its length byte goes from 6 to 8.
EFI_STATUS updateList(HiiCore &hii) {
  Package forms = kForms;
  forms.insert(forms.end() - 2, {0x29, 0x02});
  forms[0] = static_cast<uint8_t>(forms.size());
  std::vector<uint8_t> list = listOf(kListGuid, {forms, stringPackage("en-US", {u"Neu"})});
  return hii.db()->UpdatePackageList(hii.db(), hii.handle,
                                     reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()));
}

EFI_STATUS newString(HiiCore &hii, const char *language) {
  EFI_STRING_ID id = 0;
  CHAR16 text[] = u"Drei";
  return hii.strings()->NewString(hii.strings(), hii.handle, &id, language, nullptr, text, nullptr);
}

EFI_STATUS setString(HiiCore &hii) {
  CHAR16 text[] = u"Deux";
  // ID 1 in fr-FR exists from the constructor, so this replaces a text and does not add one.
  return hii.strings()->SetString(hii.strings(), hii.handle, 1, "fr-FR", text, nullptr);
}

EFI_STATUS blockToConfig(HiiCore &hii) {
  std::u16string request = kHeader + u"&OFFSET=0&WIDTH=2";
  const UINT8 block[2] = {0x34, 0x12};
  EFI_STRING config = nullptr;
  EFI_STRING progress = nullptr;
  EFI_STATUS status = hii.routing()->BlockToConfig(hii.routing(), request.data(), block, 2, &config, &progress);
  return freeing(hii, status, config);
}

EFI_STATUS extractConfig(HiiCore &hii) {
  // Two requests, each with its own header, make the core call the driver twice and join the
  // answers; a failure can thus strike when one answer is already held.
  std::u16string request = kHeader + u"&OFFSET=0&WIDTH=2&" + kHeader + u"&OFFSET=2&WIDTH=1";
  EFI_STRING results = nullptr;
  EFI_STRING progress = nullptr;
  EFI_STATUS status = hii.routing()->ExtractConfig(hii.routing(), request.data(), &progress, &results);
  if (EFI_ERROR(status)) {
    // After a failure nothing is handed out, so there is nothing for the caller to free.
    EXPECT_EQ(results, nullptr);
  }
  return freeing(hii, status, results);
}

EFI_STATUS routeConfig(HiiCore &hii) {
  std::u16string configuration = kHeader + u"&OFFSET=0&WIDTH=1&VALUE=1&" + kHeader + u"&OFFSET=1&WIDTH=1&VALUE=2";
  EFI_STRING progress = nullptr;
  return hii.routing()->RouteConfig(hii.routing(), configuration.data(), &progress);
}

class FailingPoolTest : public ::testing::TestWithParam<Operation> {};

// A first run without failures counts the pool requests the operation needs. Each later run takes
// a fresh database and fails one of them: with 3 needed, the first, then the second, then the
// third. After each failure the export must be byte for byte the same and the number of live
// blocks unchanged.
TEST_P(FailingPoolTest, NothingIsHalfChangedAndNothingLeaks) {
  unsigned needed = 0;
  {
    // Scoped, so that this database is gone before the loop builds its own and sets gDriver again.
    HiiCore hii;
    unsigned before = hii.pool.requests;
    ASSERT_EQ(GetParam().run(hii), EFI_SUCCESS);
    needed = hii.pool.requests - before;
  }
  ASSERT_GT(needed, 0u) << "the operation takes no pool: nothing here could fail";
  for (unsigned nth = 1; nth <= needed; ++nth) {
    HiiCore hii;
    std::vector<uint8_t> before = hii.everything();
    size_t blocks = hii.pool.live.size();
    // Counted from here, so requests made by the constructor and the snapshot do not matter: after
    // 12 requests, nth 1 fails number 13.
    hii.pool.failAt = hii.pool.requests + nth;
    EXPECT_EQ(GetParam().run(hii), EFI_OUT_OF_RESOURCES) << "request " << nth << " of " << needed;
    // Disarmed before the second snapshot, so that the export itself cannot be the request that
    // fails.
    hii.pool.failAt = 0;
    EXPECT_EQ(hii.everything(), before) << "request " << nth;
    EXPECT_EQ(hii.pool.live.size(), blocks) << "request " << nth;
  }
}

// NewString appears twice because fr-FR already has a string package in the list, while de-DE has
// none.
INSTANTIATE_TEST_SUITE_P(
    Operations, FailingPoolTest,
    ::testing::Values(Operation{"NewPackageList", newList}, Operation{"UpdatePackageList", updateList},
                      Operation{"NewStringInTheLanguages", [](HiiCore &hii) { return newString(hii, "fr-FR"); }},
                      Operation{"NewStringInANewLanguage", [](HiiCore &hii) { return newString(hii, "de-DE"); }},
                      Operation{"SetString", setString}, Operation{"BlockToConfig", blockToConfig},
                      Operation{"ExtractConfig", extractConfig}, Operation{"RouteConfig", routeConfig}),
    [](const auto &info) { return std::string(info.param.name); });

// The driver's answers were the caller's pool: they go back under the caller's name, and the joined result is
// the caller's too.
TEST(HiiCoreTest, ExtractConfigHandsBackTheDriversAnswersUnderTheCallersName) {
  HiiCore hii;
  // The second request is a bare header, so its answer is that header followed directly by the
  // value.
  std::u16string request = kHeader + u"&OFFSET=0&WIDTH=2&" + kHeader;
  EFI_STRING results = nullptr;
  EFI_STRING progress = nullptr;
  ASSERT_EQ(hii.routing()->ExtractConfig(hii.routing(), request.data(), &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(results), kHeader + u"&OFFSET=0&WIDTH=2&VALUE=1&" + kHeader + u"&VALUE=1");
  // If the result were not a block of this pool, the lookup would insert a null owner, which the
  // next check catches.
  const void *caller = hii.pool.live[results];
  EXPECT_NE(caller, nullptr);
  EXPECT_NE(caller, &kDriverTag);
  size_t driverFrees = 0;
  for (const auto &[block, owner] : hii.pool.frees) driverFrees += owner == caller ? 1 : 0;
  // One release under the caller's name for each of the two answers. The result itself is released
  // only after the count.
  EXPECT_EQ(driverFrees, 2u);
  Pool::release(&hii.pool, results, caller);
}

}  // namespace
}  // namespace hearth::test
