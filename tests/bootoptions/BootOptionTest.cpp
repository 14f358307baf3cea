// EFI_LOAD_OPTION decoding on well-formed and hostile bytes, and the order the boot manager tries the options in,
// against a variable store and an image loader of the test's own.
#include <Library/BootOptionLib.h>
#include <Protocol/LoadedImage.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// A file path node of `length` bytes (type 4, media; subtype 4, file path), then the end node.
Bytes path(uint16_t length = 8) {
  Bytes p = {0x04, 0x04};
  put16(p, length);
  p.resize(length, 'x');
  p.insert(p.end(), {0x7F, 0xFF, 0x04, 0x00});
  return p;
}

Bytes option(uint32_t attributes, const std::u16string &description, const Bytes &paths, const Bytes &optional = {}) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
  put16(b, static_cast<uint16_t>(paths.size()));
  for (char16_t c : description) put16(b, c);
  put16(b, 0);
  b.insert(b.end(), paths.begin(), paths.end());
  b.insert(b.end(), optional.begin(), optional.end());
  return b;
}

TEST(LoadOption, DecodesGoodOptionsAndRefusesEveryMalformedOne) {
  Bytes good = option(LOAD_OPTION_ACTIVE, u"Disk", path(), {1, 2, 3});
  LOAD_OPTION o;
  ASSERT_EQ(LoadOptionParse(good.data(), good.size(), &o), EFI_SUCCESS);
  EXPECT_EQ(o.Attributes, static_cast<UINT32>(LOAD_OPTION_ACTIVE));
  EXPECT_EQ(o.DescriptionLength, 4u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(o.Description), 4), u"Disk");
  EXPECT_EQ(o.FilePathListLength, 12u);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(o.FilePath), good.data() + 16);
  EXPECT_EQ(o.OptionalDataSize, 3u);
  EXPECT_EQ(o.OptionalData[2], 3);

  Bytes twoPaths = path();
  Bytes second = path(6);
  twoPaths.insert(twoPaths.end(), second.begin(), second.end());
  Bytes noEnd = {0x04, 0x04, 0x08, 0x00, 'a', 'b', 'c', 'd'};
  Bytes shortNode = {0x04, 0x04, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  Bytes longNode = {0x04, 0x04, 0x40, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  Bytes endCut = {0x04, 0x04, 0x04, 0x00, 0x7F, 0xFF};
  const struct {
    const char *what;
    Bytes data;
    EFI_STATUS status;
  } cases[] = {
      {"an empty description and no optional data", option(0, u"", path()), EFI_SUCCESS},
      {"a second path instance after the first", option(0, u"A", twoPaths), EFI_SUCCESS},
      {"nothing", {}, EFI_INVALID_PARAMETER},
      {"a header cut short", Bytes{1, 0, 0, 0, 12}, EFI_INVALID_PARAMETER},
      {"a description without its terminator", Bytes{1, 0, 0, 0, 12, 0, 'A', 0, 'B', 0}, EFI_INVALID_PARAMETER},
      {"a description of an odd byte count", Bytes{1, 0, 0, 0, 12, 0, 'A', 0, 'B'}, EFI_INVALID_PARAMETER},
      {"a path list longer than the data", Bytes(good.begin(), good.begin() + 20), EFI_INVALID_PARAMETER},
      {"a path list shorter than a node", option(0, u"A", Bytes{0x7F, 0xFF}), EFI_INVALID_PARAMETER},
      {"a path without its end node", option(0, u"A", noEnd), EFI_INVALID_PARAMETER},
      {"a node shorter than its header", option(0, u"A", shortNode), EFI_INVALID_PARAMETER},
      {"a node longer than the list", option(0, u"A", longNode), EFI_INVALID_PARAMETER},
      {"an end node cut by the list", option(0, u"A", endCut), EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each in a buffer of its exact size, so that a read past it is the sanitizer's to see.
    std::vector<uint8_t> copy(c.data);
    EXPECT_EQ(LoadOptionParse(copy.empty() ? nullptr : copy.data(), copy.size(), &o), c.status);
  }
  CHAR16 name[9];
  LoadOptionName(0x0A3F, name);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(name)), u"Boot0A3F");
}

// The stand-in services: variables by name, images that load when their path's first node names a loadable one.
struct Services {
  std::map<std::u16string, Bytes> variables;
  std::map<std::u16string, UINT32> attributes;
  std::vector<std::string> calls;
  std::map<char, EFI_STATUS> loads;   // first path byte after the node header -> LoadImage's answer
  std::map<EFI_HANDLE, char> images;  // loaded handles and their names
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  int freed = 0, allocated = 0;
};
Services *gServices;

EFI_STATUS EFIAPI getVariable(CHAR16 *name, EFI_GUID *, UINT32 *attributes, UINTN *size, VOID *data) {
  auto it = gServices->variables.find(reinterpret_cast<char16_t *>(name));
  if (it == gServices->variables.end()) return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = gServices->attributes[it->first];
  if (*size < it->second.size()) {
    *size = it->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = it->second.size();
  std::memcpy(data, it->second.data(), it->second.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI setVariable(CHAR16 *name, EFI_GUID *, UINT32 attributes, UINTN size, VOID *data) {
  std::u16string n(reinterpret_cast<char16_t *>(name));
  if (size == 0) {
    gServices->variables.erase(n);
    gServices->calls.push_back("delete " + std::string(n.begin(), n.end()));
    return EFI_SUCCESS;
  }
  gServices->variables[n] = Bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
  gServices->attributes[n] = attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  *buffer = std::malloc(size);
  gServices->allocated++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI freePool(VOID *buffer) {
  std::free(buffer);
  gServices->freed++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI loadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *path, VOID *, UINTN, EFI_HANDLE *image) {
  char name = reinterpret_cast<const char *>(path)[4];
  gServices->calls.push_back(std::string("load ") + name);
  auto it = gServices->loads.find(name);
  EFI_STATUS status = it == gServices->loads.end() ? EFI_NOT_FOUND : it->second;
  if (EFI_ERROR(status)) return status;
  *image = reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(0x1000 + name));
  gServices->images[*image] = name;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI startImage(EFI_HANDLE image, UINTN *, CHAR16 **) {
  const Bytes &current = gServices->variables[u"BootCurrent"];
  std::string options(static_cast<const char *>(gServices->loaded.LoadOptions), gServices->loaded.LoadOptionsSize);
  gServices->calls.push_back(std::string("start ") + gServices->images[image] + " current " +
                             std::to_string(current.size() == 2 ? current[0] | current[1] << 8 : -1) + " options '" +
                             options + "' attributes " + std::to_string(gServices->attributes[u"BootCurrent"]));
  return EFI_LOAD_ERROR;
}

EFI_STATUS EFIAPI handleProtocol(EFI_HANDLE, EFI_GUID *, VOID **interface) {
  *interface = &gServices->loaded;
  return EFI_SUCCESS;
}

class BootOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gServices = &services;
    bs.AllocatePool = allocatePool;
    bs.FreePool = freePool;
    bs.LoadImage = loadImage;
    bs.StartImage = startImage;
    bs.HandleProtocol = handleProtocol;
    rt.GetVariable = getVariable;
    rt.SetVariable = setVariable;
  }
  void addOption(uint16_t number, uint32_t attributes, char image, const std::string &optional = "",
                 const std::u16string &description = u"x") {
    CHAR16 name[9];
    LoadOptionName(number, name);
    Bytes p = {0x04, 0x04, 0x05, 0x00, static_cast<uint8_t>(image), 0x7F, 0xFF, 0x04, 0x00};
    services.variables[reinterpret_cast<char16_t *>(name)] =
        option(attributes, description, p, Bytes(optional.begin(), optional.end()));
  }
  void setOrder(const std::vector<uint16_t> &order) {
    Bytes b;
    for (uint16_t n : order) put16(b, n);
    services.variables[u"BootOrder"] = b;
  }
  UINTN run() { return BootOptionsRun(&boot); }
  Services services;
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  BOOT_OPTIONS boot = {&bs, &rt, nullptr, nullptr, nullptr};
};

TEST_F(BootOrderTest, BootNextOnceThenTheActiveOptionsInOrderEachFailureMovingOn) {
  services.loads = {{'a', EFI_SUCCESS}, {'b', EFI_UNSUPPORTED}, {'c', EFI_SUCCESS}};
  addOption(1, LOAD_OPTION_ACTIVE, 'a', "root=/dev/vda");
  addOption(2, LOAD_OPTION_ACTIVE, 'b');
  addOption(3, 0, 'c');  // inactive: skipped in the order, taken as BootNext
  addOption(4, LOAD_OPTION_ACTIVE, 'c');
  setOrder({2, 7, 3, 1, 4});  // 7 has no variable
  services.variables[u"BootNext"] = {3, 0};
  EXPECT_EQ(run(), 3u);
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{"delete BootNext", "load c", "start c current 3 options '' attributes 6",
                                      "delete BootCurrent", "load b", "load a",
                                      "start a current 1 options 'root=/dev/vda' attributes 6", "delete BootCurrent",
                                      "load c", "start c current 4 options '' attributes 6", "delete BootCurrent"}));
  EXPECT_EQ(services.variables.count(u"BootNext"), 0u);
  EXPECT_EQ(services.variables.count(u"BootCurrent"), 0u);
  EXPECT_EQ(services.allocated, services.freed);
}

TEST_F(BootOrderTest, NothingToTryAndHostileOrdersStartNothing) {
  EXPECT_EQ(run(), 0u) << "no BootOrder";
  services.loads = {{'a', EFI_SUCCESS}};
  addOption(1, LOAD_OPTION_ACTIVE, 'a');
  services.variables[u"Boot0002"] = {1, 0, 0, 0, 0xFF, 0xFF, 'A', 0};  // a path list past the end
  services.variables[u"BootOrder"] = {2, 0, 1};                        // an odd byte is no entry
  services.variables[u"BootNext"] = {1, 0, 0};                         // a BootNext of the wrong size
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(services.calls, (std::vector<std::string>{"delete BootNext"}));
  EXPECT_EQ(services.allocated, services.freed);
}

// What the boot menu offers of the order (well-formed, active and not hidden, in order, descriptions cut to fit),
// the Timeout as the boot manager reads it, and the chosen option booted by its number, active or not.
TEST_F(BootOrderTest, TheMenuOffersTheVisibleOptionsOfTheOrderAndBootsTheChosenOne) {
  addOption(1, LOAD_OPTION_ACTIVE, 'a', "", u"Disk");
  addOption(2, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, 'b', "", u"Hidden");
  addOption(3, 0, 'c', "", u"Off");
  addOption(4, LOAD_OPTION_ACTIVE, 'c', "", std::u16string(100, u'n'));
  services.variables[u"Boot0005"] = {1, 0, 0, 0, 0xFF, 0xFF, 'A', 0};  // malformed
  setOrder({4, 2, 9, 3, 5, 1});
  BOOT_MENU_ENTRY entries[4];
  ASSERT_EQ(BootMenuEntries(&boot, entries, 4), 2u);
  EXPECT_EQ(entries[0].Number, 4);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(entries[0].Description)),
            std::u16string(BOOT_MENU_DESCRIPTION_CHARS - 1, u'n'));
  EXPECT_EQ(entries[1].Number, 1);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(entries[1].Description)), u"Disk");
  EXPECT_EQ(BootMenuEntries(&boot, entries, 1), 1u);
  EXPECT_TRUE(services.calls.empty()) << "the menu loads nothing";
  EXPECT_EQ(services.allocated, services.freed);

  const struct {
    const char *what;
    Bytes value;  // empty: no Timeout
    UINT16 seconds;
  } timeouts[] = {
      {"absent", {}, 0},    {"five seconds", {5, 0}, 5},   {"until a key", {0xFF, 0xFF}, BOOT_TIMEOUT_FOREVER},
      {"one byte", {1}, 0}, {"three bytes", {1, 0, 0}, 0},
  };
  for (const auto &t : timeouts) {
    SCOPED_TRACE(t.what);
    services.variables.erase(u"Timeout");
    if (!t.value.empty()) services.variables[u"Timeout"] = t.value;
    EXPECT_EQ(BootTimeout(&boot), t.seconds);
  }

  services.loads = {{'c', EFI_SUCCESS}};
  EXPECT_TRUE(BootOptionRun(&boot, 3));
  EXPECT_FALSE(BootOptionRun(&boot, 9));
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{"load c", "start c current 3 options '' attributes 6", "delete BootCurrent"}));
}

}  // namespace
