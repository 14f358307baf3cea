// OpenProtocol's records and their rules, ConnectController and DisconnectController with stub driver bindings,
// ReinstallProtocolInterface, and LocateDevicePath's longest-prefix match.
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>

#include <cstring>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "dxe/DxeFoundation.h"

namespace hearth::test {
namespace {

const EFI_GUID kBus = {0xB05, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};    // what the bus driver binds to
const EFI_GUID kChild = {0xC41, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};  // what its children carry
const EFI_GUID kOther = {0x07E, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
const EFI_GUID kBinding = EFI_DRIVER_BINDING_PROTOCOL_GUID;
const EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;

EFI_GUID *guid(const EFI_GUID &value) { return const_cast<EFI_GUID *>(&value); }

class DriverModelTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<DxeFoundation>(machine, store);
    bs = foundation->bootServices();
  }
  EFI_HANDLE handleWith(const EFI_GUID &protocol, void *interface) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&handle, guid(protocol), EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> opens(EFI_HANDLE handle, const EFI_GUID &protocol) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(bs->OpenProtocolInformation(handle, guid(protocol), &entries, &count), EFI_SUCCESS);
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> result(entries, entries + count);
    EXPECT_EQ(bs->FreePool(entries), EFI_SUCCESS);
    return result;
  }

  FlashVariableStore store;
  std::unique_ptr<DxeFoundation> foundation;
  EFI_BOOT_SERVICES *bs = nullptr;
  int busInterface = 0;
};

// One OpenProtocol after another on one interface: agent (0 or 1), attributes, the status it must get.
struct OpenStep {
  int agent;
  UINT32 attributes;
  EFI_STATUS status;
};
struct OpenCase {
  const char *name;
  std::vector<OpenStep> steps;
  size_t records;  // what OpenProtocolInformation lists afterwards
};

TEST_F(DriverModelTest, OpenProtocolKeepsRecordsAndAppliesTheDriverAndExclusiveRules) {
  constexpr UINT32 kHandle = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL,
                   kTest = EFI_OPEN_PROTOCOL_TEST_PROTOCOL, kChildOpen = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER,
                   kDriver = EFI_OPEN_PROTOCOL_BY_DRIVER, kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
  const OpenCase cases[] = {
      {"a second driver is refused, the first is told it has it",
       {{0, kDriver, EFI_SUCCESS},
        {0, kDriver, EFI_ALREADY_STARTED},
        {1, kDriver, EFI_ACCESS_DENIED},
        {1, kGet, EFI_SUCCESS},
        {1, kGet, EFI_SUCCESS},
        {1, kHandle, EFI_SUCCESS}},
       3},
      // The driver agent has no binding to stop it by, so it keeps the interface.
      {"exclusive cannot take it from a driver that will not stop",
       {{0, kDriver, EFI_SUCCESS}, {1, kExclusive, EFI_ACCESS_DENIED}, {1, kDriver | kExclusive, EFI_ACCESS_DENIED}},
       1},
      {"exclusive shuts out every driver",
       {{0, kExclusive, EFI_SUCCESS},
        {0, kExclusive, EFI_ALREADY_STARTED},
        {1, kDriver, EFI_ACCESS_DENIED},
        {1, kExclusive, EFI_ACCESS_DENIED},
        {1, kGet, EFI_SUCCESS},
        {1, kChildOpen, EFI_SUCCESS}},
       3},
      {"an exclusive driver holds it as a driver too",
       {{0, kDriver | kExclusive, EFI_SUCCESS}, {0, kDriver, EFI_ALREADY_STARTED}, {1, kDriver, EFI_ACCESS_DENIED}},
       1},
      {"a test leaves no record, a bad attribute is refused",
       {{0, kTest, EFI_SUCCESS}, {0, 0x40, EFI_INVALID_PARAMETER}, {0, kDriver | kGet, EFI_INVALID_PARAMETER}},
       0},
  };
  for (const OpenCase &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_HANDLE controller = handleWith(kBus, &busInterface);
    EFI_HANDLE agents[] = {handleWith(kOther, nullptr), handleWith(kOther, nullptr)};
    for (const OpenStep &step : c.steps) {
      void *interface = nullptr;
      EXPECT_EQ(bs->OpenProtocol(controller, guid(kBus), &interface, agents[step.agent], controller, step.attributes),
                step.status)
          << "agent " << step.agent << ", attributes 0x" << std::hex << step.attributes;
      bool handedOut = step.status == EFI_SUCCESS || step.status == EFI_ALREADY_STARTED;
      if (step.attributes != kTest) EXPECT_EQ(interface, handedOut ? &busInterface : nullptr);
    }
    EXPECT_EQ(opens(controller, kBus).size(), c.records);
  }
}

TEST_F(DriverModelTest, CloseProtocolTakesBackOneAgentsOpensForOneController) {
  EFI_HANDLE controller = handleWith(kBus, &busInterface);
  EFI_HANDLE agent = handleWith(kOther, nullptr);
  EFI_HANDLE child = handleWith(kChild, nullptr);
  void *interface = nullptr;
  EXPECT_EQ(bs->CloseProtocol(controller, guid(kBus), agent, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(bs->OpenProtocol(controller, guid(kBus), &interface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(controller, guid(kBus), &interface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(controller, guid(kBus), &interface, agent, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> list = opens(controller, kBus);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].AgentHandle, agent);
  EXPECT_EQ(list[0].ControllerHandle, nullptr);
  EXPECT_EQ(list[0].Attributes, static_cast<UINT32>(EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  EXPECT_EQ(list[0].OpenCount, 2u);
  EXPECT_EQ(list[1].ControllerHandle, child);

  EXPECT_EQ(bs->CloseProtocol(controller, guid(kBus), agent, child), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(controller, guid(kBus), agent, child), EFI_NOT_FOUND);
  EXPECT_EQ(opens(controller, kBus).size(), 1u);
  EXPECT_EQ(bs->CloseProtocol(controller, guid(kOther), agent, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(controller, guid(kBus), nullptr, nullptr), EFI_INVALID_PARAMETER);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  EXPECT_EQ(bs->OpenProtocolInformation(controller, guid(kOther), &entries, &count), EFI_NOT_FOUND);
}

// A driver binding whose calls are written down. A bus driver opens kBus BY_DRIVER and makes one child with
// kChild; a device driver opens kChild BY_DRIVER.
struct StubDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first: This is the stub
  std::string name;
  const EFI_GUID *bindsTo;
  bool bus;
  std::vector<std::string> *log;
  EFI_BOOT_SERVICES *bs;
  std::vector<EFI_HANDLE> children;
  int childInterface = 0;
};

StubDriver &stub(EFI_DRIVER_BINDING_PROTOCOL *self) { return *reinterpret_cast<StubDriver *>(self); }

EFI_STATUS EFIAPI stubSupported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  StubDriver &d = stub(self);
  d.log->push_back(d.name + ".Supported");
  void *interface = nullptr;
  EFI_STATUS status = d.bs->OpenProtocol(controller, guid(*d.bindsTo), &interface, self->DriverBindingHandle,
                                         controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  d.bs->CloseProtocol(controller, guid(*d.bindsTo), self->DriverBindingHandle, controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI stubStart(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  StubDriver &d = stub(self);
  d.log->push_back(d.name + ".Start");
  void *interface = nullptr;
  EFI_STATUS status = d.bs->OpenProtocol(controller, guid(*d.bindsTo), &interface, self->DriverBindingHandle,
                                         controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status) || !d.bus) return status;
  EFI_HANDLE child = nullptr;
  d.bs->InstallProtocolInterface(&child, guid(kChild), EFI_NATIVE_INTERFACE, &d.childInterface);
  d.bs->OpenProtocol(controller, guid(*d.bindsTo), &interface, self->DriverBindingHandle, child,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  d.children.push_back(child);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI stubStop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN count,
                           EFI_HANDLE *children) {
  StubDriver &d = stub(self);
  d.log->push_back(d.name + ".Stop(" + std::to_string(count) + ")");
  for (UINTN at = 0; at < count; ++at) {
    d.bs->CloseProtocol(controller, guid(*d.bindsTo), self->DriverBindingHandle, children[at]);
    if (d.bs->UninstallProtocolInterface(children[at], guid(kChild), &d.childInterface) != EFI_SUCCESS) {
      return EFI_DEVICE_ERROR;
    }
    std::erase(d.children, children[at]);
  }
  if (count == 0) d.bs->CloseProtocol(controller, guid(*d.bindsTo), self->DriverBindingHandle, controller);
  return EFI_SUCCESS;
}

class ConnectTest : public DriverModelTest {
 protected:
  StubDriver &driver(const std::string &name, const EFI_GUID &bindsTo, bool bus, UINT32 version) {
    auto d = std::make_unique<StubDriver>();
    d->binding = {stubSupported, stubStart, stubStop, version, nullptr, nullptr};
    d->name = name;
    d->bindsTo = &bindsTo;
    d->bus = bus;
    d->log = &log;
    d->bs = bs;
    EFI_HANDLE handle = handleWith(kBinding, &d->binding);
    d->binding.ImageHandle = handle;
    d->binding.DriverBindingHandle = handle;
    drivers.push_back(std::move(d));
    return *drivers.back();
  }
  std::vector<std::string> log;
  std::vector<std::unique_ptr<StubDriver>> drivers;
};

TEST_F(ConnectTest, ConnectTriesDriversByVersionAndRecursesIntoChildrenDisconnectUndoesItFromTheLeaves) {
  StubDriver &low = driver("low", kBus, true, 0x10);
  StubDriver &high = driver("high", kBus, true, 0x20);
  StubDriver &device = driver("device", kChild, false, 0x10);
  EFI_HANDLE controller = handleWith(kBus, &busInterface);

  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // The child is offered to every driver in the same order; only the device driver takes it.
  EXPECT_EQ(log, (std::vector<std::string>{"high.Supported", "high.Start", "low.Supported", "device.Supported",
                                           "high.Supported", "low.Supported", "device.Supported", "device.Start"}));
  ASSERT_EQ(high.children.size(), 1u);
  EFI_HANDLE child = high.children[0];
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> onChild = opens(child, kChild);
  ASSERT_EQ(onChild.size(), 1u);
  EXPECT_EQ(onChild[0].AgentHandle, device.binding.DriverBindingHandle);

  log.clear();
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);  // nothing new starts
  log.clear();
  ASSERT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  // The child's own driver goes when the bus driver takes the child's protocol away.
  EXPECT_EQ(log, (std::vector<std::string>{"high.Stop(1)", "device.Stop(0)", "high.Stop(0)"}));
  EXPECT_TRUE(opens(controller, kBus).empty());
  EXPECT_TRUE(foundation->handlesWith(kChild).empty());

  // The caller's list goes first.
  log.clear();
  EFI_HANDLE first[] = {low.binding.DriverBindingHandle, nullptr};
  ASSERT_EQ(bs->ConnectController(controller, first, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"low.Supported", "low.Start", "high.Supported", "device.Supported"}));
  log.clear();
  ASSERT_EQ(bs->DisconnectController(controller, low.binding.DriverBindingHandle, low.children[0]), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"low.Stop(1)", "low.Stop(0)"}));  // its only child: the driver goes too

  EXPECT_EQ(bs->ConnectController(nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->ConnectController(handleWith(kOther, nullptr), nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(bs->DisconnectController(controller, reinterpret_cast<EFI_HANDLE>(&log), nullptr), EFI_INVALID_PARAMETER);
}

struct Seen {
  int count = 0;
};
void EFIAPI seen(EFI_EVENT, VOID *context) { ++static_cast<Seen *>(context)->count; }

TEST_F(ConnectTest, UninstallAndReinstallTakeTheDriversOffFirstAndRefuseAnInterfaceStillHeld) {
  StubDriver &bus = driver("bus", kBus, true, 0x10);
  EFI_HANDLE controller = handleWith(kBus, &busInterface);
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);

  Seen notified;
  EFI_EVENT event = nullptr;
  void *key = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, seen, &notified, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(guid(kBus), event, &key), EFI_SUCCESS);
  void *located = nullptr;
  ASSERT_EQ(bs->LocateProtocol(guid(kBus), key, &located), EFI_SUCCESS);  // the one installed before

  int replacement = 0;
  log.clear();
  EXPECT_EQ(bs->ReinstallProtocolInterface(controller, guid(kBus), &replacement, &replacement), EFI_NOT_FOUND);
  EXPECT_EQ(bs->ReinstallProtocolInterface(nullptr, guid(kBus), &busInterface, &replacement), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->ReinstallProtocolInterface(controller, guid(kBus), &busInterface, &replacement), EFI_SUCCESS);
  // Connected again on the new interface, and its new child offered to the drivers.
  EXPECT_EQ(log,
            (std::vector<std::string>{"bus.Stop(1)", "bus.Stop(0)", "bus.Supported", "bus.Start", "bus.Supported"}));
  EXPECT_EQ(notified.count, 1);
  ASSERT_EQ(bs->LocateProtocol(guid(kBus), key, &located), EFI_SUCCESS);  // handed out again, as new
  EXPECT_EQ(located, &replacement);
  EXPECT_EQ(bus.children.size(), 1u);

  // Held exclusively by an agent that is no driver: neither goes, and the driver is connected again.
  EFI_HANDLE holder = handleWith(kOther, nullptr);
  void *interface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(controller, guid(kBus), &interface, holder, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);  // takes the interface from the bus driver
  EXPECT_TRUE(bus.children.empty());
  log.clear();
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, guid(kBus), &replacement), EFI_ACCESS_DENIED);
  EXPECT_EQ(bs->ReinstallProtocolInterface(controller, guid(kBus), &replacement, &busInterface), EFI_ACCESS_DENIED);
  ASSERT_EQ(bs->CloseProtocol(controller, guid(kBus), holder, nullptr), EFI_SUCCESS);

  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log.clear();
  ASSERT_EQ(bs->UninstallProtocolInterface(controller, guid(kBus), &replacement), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"bus.Stop(1)", "bus.Stop(0)"}));
}

// Vendor nodes told apart by their last GUID byte, ended by an end node; 0 in a list is an instance end.
std::vector<uint8_t> path(std::initializer_list<uint8_t> nodes) {
  std::vector<uint8_t> bytes;
  for (uint8_t tag : nodes) {
    if (tag == 0) {
      bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
      continue;
    }
    VENDOR_DEVICE_PATH node{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
                            {0x7A9, 0, 0, {0, 0, 0, 0, 0, 0, 0, tag}}};
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&node);
    bytes.insert(bytes.end(), raw, raw + sizeof(node));
  }
  bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return bytes;
}

struct LocateCase {
  std::vector<uint8_t> query;
  const EFI_GUID *protocol;
  int handle;          // index into the handles, or -1 for EFI_NOT_FOUND
  size_t remainingAt;  // bytes of the query before what *DevicePath points at afterwards
};

TEST_F(DriverModelTest, LocateDevicePathFindsTheLongestWholeNodePrefixOnAHandleWithTheProtocol) {
  // Handle 0: A with kBus; 1: A/B with kBus; 2: A/B/C with kChild only.
  std::vector<uint8_t> paths[] = {path({1}), path({1, 2}), path({1, 2, 3})};
  EFI_HANDLE handles[3] = {};
  const EFI_GUID *protocols[] = {&kBus, &kBus, &kChild};
  for (int at = 0; at < 3; ++at) {
    ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handles[at], guid(kDevicePath), paths[at].data(),
                                                    guid(*protocols[at]), &busInterface, nullptr),
              EFI_SUCCESS);
  }
  constexpr size_t kNode = sizeof(VENDOR_DEVICE_PATH);
  const LocateCase cases[] = {
      {path({1, 2, 3, 4}), &kBus, 1, 2 * kNode},  // C/D is left for the driver
      {path({1, 2}), &kBus, 1, 2 * kNode},        // an exact match leaves the end node
      {path({1, 5}), &kBus, 0, kNode},
      {path({1, 2, 3}), &kChild, 2, 3 * kNode},
      {path({1, 2, 0, 3}), &kBus, 1, 2 * kNode},  // the first instance only
      {path({5, 1}), &kBus, -1, 0},
      {path({1}), &kOther, -1, 0},
  };
  for (const LocateCase &c : cases) {
    auto *start = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(c.query.data()));
    EFI_DEVICE_PATH_PROTOCOL *cursor = start;
    EFI_HANDLE device = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(guid(*c.protocol), &cursor, &device);
    if (c.handle < 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(cursor, start);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(device, handles[c.handle]);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(cursor) - c.query.data(), static_cast<ptrdiff_t>(c.remainingAt));
  }
  std::vector<uint8_t> query = path({1, 2});
  auto *cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(query.data());
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(bs->LocateDevicePath(nullptr, &cursor, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(guid(kBus), nullptr, &device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(guid(kBus), &cursor, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace hearth::test
