// The browser's work with drivers: finding form sets, reading varstores through ExtractConfig, showing values,
// and submitting or discarding changes as the driver's action requests ask.
#include "browser/SetupBrowser.h"

#include <Guid/HiiPlatformSetupFormset.h>
#include <Protocol/DevicePath.h>

#include <cstring>
#include <stdexcept>

namespace hearth {

namespace {

const EFI_GUID kHiiDatabaseProtocol = EFI_HII_DATABASE_PROTOCOL_GUID;
const EFI_GUID kHiiStringProtocol = EFI_HII_STRING_PROTOCOL_GUID;
const EFI_GUID kHiiConfigRoutingProtocol = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
const EFI_GUID kConfigAccessProtocol = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
const EFI_GUID kDevicePathProtocol = EFI_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kPlatformSetupClass = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;

bool sameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

void appendHex(std::u16string &text, uint64_t value, int digits) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text.push_back(kDigits[(value >> shift) & 0xF]);
}

void *locate(EFI_BOOT_SERVICES *bs, const EFI_GUID &guid) {
  void *interface = nullptr;
  EFI_GUID copy = guid;
  if (EFI_ERROR(bs->LocateProtocol(&copy, nullptr, &interface))) return nullptr;
  return interface;
}

uint64_t readLittle(const std::vector<uint8_t> &buffer, size_t offset, size_t width) {
  uint64_t value = 0;
  if (offset + width <= buffer.size()) std::memcpy(&value, buffer.data() + offset, width);
  return value;
}

}  // namespace

SetupBrowser::SetupBrowser(EFI_SYSTEM_TABLE *systemTable) : bs_(systemTable->BootServices) {
  database_ = static_cast<EFI_HII_DATABASE_PROTOCOL *>(locate(bs_, kHiiDatabaseProtocol));
  strings_ = static_cast<EFI_HII_STRING_PROTOCOL *>(locate(bs_, kHiiStringProtocol));
  routing_ = static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(locate(bs_, kHiiConfigRoutingProtocol));
  if (database_ == nullptr || strings_ == nullptr || routing_ == nullptr) {
    throw std::runtime_error("the setup browser needs the HII database, string and routing protocols");
  }
}

std::u16string SetupBrowser::stringOf(EFI_HII_HANDLE handle, EFI_STRING_ID id) const {
  if (id == 0) return {};
  UINTN size = 0;
  EFI_STATUS status = strings_->GetString(strings_, language_.c_str(), handle, id, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return {};
  std::u16string text(size / sizeof(char16_t), u'\0');
  if (EFI_ERROR(strings_->GetString(strings_, language_.c_str(), handle, id, text.data(), &size, nullptr))) return {};
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

std::vector<BrowserFormSet> SetupBrowser::platformFormSets() {
  std::vector<BrowserFormSet> result;
  UINTN length = 0;
  if (database_->ListPackageLists(database_, EFI_HII_PACKAGE_FORMS, nullptr, &length, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    return result;
  }
  std::vector<EFI_HII_HANDLE> handles(length / sizeof(EFI_HII_HANDLE));
  if (EFI_ERROR(database_->ListPackageLists(database_, EFI_HII_PACKAGE_FORMS, nullptr, &length, handles.data()))) {
    return result;
  }
  for (EFI_HII_HANDLE handle : handles) {
    UINTN size = 0;
    if (database_->ExportPackageLists(database_, handle, &size, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
    std::vector<uint8_t> bytes(size);
    if (EFI_ERROR(database_->ExportPackageLists(database_, handle, &size,
                                                reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(bytes.data())))) {
      continue;
    }
    // The first language that is not a configuration language is the one shown.
    UINTN languagesSize = 0;
    language_.clear();
    if (strings_->GetLanguages(strings_, handle, nullptr, &languagesSize) == EFI_BUFFER_TOO_SMALL) {
      std::string languages(languagesSize, '\0');
      if (!EFI_ERROR(strings_->GetLanguages(strings_, handle, languages.data(), &languagesSize))) {
        languages.resize(std::strlen(languages.c_str()));
        for (size_t start = 0; start <= languages.size();) {
          size_t end = languages.find(';', start);
          if (end == std::string::npos) end = languages.size();
          std::string tag = languages.substr(start, end - start);
          if (!tag.empty() && tag.rfind("x-UEFI", 0) != 0) {
            language_ = tag;
            break;
          }
          start = end + 1;
        }
      }
    }

    uint32_t total;
    std::memcpy(&total, bytes.data() + 16, sizeof(total));
    for (size_t offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); offset + 4 <= total;) {
      uint32_t header;
      std::memcpy(&header, bytes.data() + offset, sizeof(header));
      size_t packageLength = header & 0x00FFFFFF;
      if (packageLength < 4 || offset + packageLength > total) break;
      if ((header >> 24) == EFI_HII_PACKAGE_FORMS) {
        std::vector<uint8_t> package(bytes.begin() + offset, bytes.begin() + offset + packageLength);
        for (BrowserFormSet &set : decodeFormsPackage(package)) {
          bool platform = false;
          for (const EFI_GUID &guid : set.classGuids) platform = platform || sameGuid(guid, kPlatformSetupClass);
          if (!platform) continue;
          set.hiiHandle = handle;
          // Placeholders from the decoder become the texts of the package list's strings.
          auto resolve = [&](std::u16string &text) {
            if (text.size() == 1) text = stringOf(handle, static_cast<EFI_STRING_ID>(text[0]));
          };
          resolve(set.title);
          resolve(set.help);
          for (BrowserForm &form : set.forms) {
            resolve(form.title);
            for (BrowserStatement &statement : form.statements) {
              resolve(statement.prompt);
              resolve(statement.help);
              for (BrowserOption &option : statement.options) resolve(option.text);
            }
          }
          result.push_back(std::move(set));
        }
      }
      offset += packageLength;
    }
  }
  return result;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *SetupBrowser::configAccess() const {
  EFI_HANDLE driver = nullptr;
  if (EFI_ERROR(database_->GetPackageListHandle(database_, open_->hiiHandle, &driver))) return nullptr;
  void *interface = nullptr;
  EFI_GUID guid = kConfigAccessProtocol;
  if (EFI_ERROR(bs_->HandleProtocol(driver, &guid, &interface))) return nullptr;
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(interface);
}

std::u16string SetupBrowser::configHeader(const BrowserVarStore &store) const {
  std::u16string header = u"GUID=";
  const uint8_t *guid = reinterpret_cast<const uint8_t *>(&store.guid);
  for (size_t index = 0; index < sizeof(EFI_GUID); ++index) appendHex(header, guid[index], 2);
  header += u"&NAME=";
  for (char c : store.name) appendHex(header, static_cast<uint8_t>(c), 4);
  header += u"&PATH=";
  EFI_HANDLE driver = nullptr;
  void *path = nullptr;
  EFI_GUID pathGuid = kDevicePathProtocol;
  if (!EFI_ERROR(database_->GetPackageListHandle(database_, open_->hiiHandle, &driver)) &&
      !EFI_ERROR(bs_->HandleProtocol(driver, &pathGuid, &path))) {
    const uint8_t *node = static_cast<const uint8_t *>(path);
    for (;;) {
      size_t length = node[2] | (node[3] << 8);
      for (size_t index = 0; index < length; ++index) appendHex(header, node[index], 2);
      if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
      if (length < 4) break;
      node += length;
    }
  }
  return header;
}

BrowserStatement *SetupBrowser::find(EFI_QUESTION_ID questionId) {
  if (!open_ || questionId == 0) return nullptr;
  for (BrowserForm &form : open_->forms) {
    for (BrowserStatement &statement : form.statements) {
      if (statement.questionId == questionId) return &statement;
    }
  }
  return nullptr;
}

const BrowserStatement *SetupBrowser::statement(EFI_QUESTION_ID questionId) const {
  return const_cast<SetupBrowser *>(this)->find(questionId);
}

std::vector<const BrowserStatement *> SetupBrowser::statements() const {
  std::vector<const BrowserStatement *> result;
  if (!open_) return result;
  for (const BrowserForm &form : open_->forms) {
    for (const BrowserStatement &statement : form.statements) result.push_back(&statement);
  }
  return result;
}

BrowserVarStore *SetupBrowser::varStore(EFI_VARSTORE_ID id) {
  for (BrowserVarStore &store : open_->varStores) {
    if (store.id == id) return &store;
  }
  return nullptr;
}

// A request naming every question stored in the varstore, so the driver answers exactly those fields.
EFI_STATUS SetupBrowser::readVarStore(BrowserVarStore &store) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = configAccess();
  if (access == nullptr) return EFI_NOT_FOUND;
  std::u16string request = configHeader(store);
  for (const BrowserStatement *question : statements()) {
    if (question->varStoreId != store.id || question->width == 0) continue;
    request += u"&OFFSET=";
    appendHex(request, question->offset, 4);
    request += u"&WIDTH=";
    appendHex(request, question->width, 4);
  }
  requests_.push_back(request);
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  EFI_STATUS status = access->ExtractConfig(access, request.data(), &progress, &results);
  if (EFI_ERROR(status)) return status;
  store.buffer.assign(store.size, 0);
  UINTN size = store.buffer.size();
  status = routing_->ConfigToBlock(routing_, results, store.buffer.data(), &size, &progress);
  bs_->FreePool(results);
  if (EFI_ERROR(status)) return status;
  store.original = store.buffer;
  return EFI_SUCCESS;
}

void SetupBrowser::refreshValues() {
  for (BrowserForm &form : open_->forms) {
    for (BrowserStatement &statement : form.statements) {
      BrowserVarStore *store = statement.questionId != 0 ? varStore(statement.varStoreId) : nullptr;
      if (store == nullptr || statement.width == 0) continue;
      if (statement.opcode == EFI_IFR_STRING_OP) {
        std::u16string text;
        for (size_t index = 0; index + 1 < statement.width; index += 2) {
          char16_t c = static_cast<char16_t>(readLittle(store->buffer, statement.offset + index, 2));
          if (c == 0) break;
          text.push_back(c);
        }
        statement.valueText = text;
        continue;
      }
      statement.value = readLittle(store->buffer, statement.offset, statement.width);
      statement.valueText.clear();
      for (const BrowserOption &option : statement.options) {
        if (option.value == statement.value) {
          statement.valueText = option.text;
          break;
        }
      }
      statement.changed = readLittle(store->original, statement.offset, statement.width) != statement.value;
    }
  }
}

EFI_STATUS SetupBrowser::open(const EFI_GUID &formSetGuid) {
  open_.reset();
  for (BrowserFormSet &set : platformFormSets()) {
    if (sameGuid(set.guid, formSetGuid)) {
      open_ = std::move(set);
      break;
    }
  }
  if (!open_) return EFI_NOT_FOUND;
  for (BrowserVarStore &store : open_->varStores) {
    EFI_STATUS status = readVarStore(store);
    if (EFI_ERROR(status)) {
      open_.reset();
      return status;
    }
  }
  refreshValues();
  return EFI_SUCCESS;
}

EFI_STATUS SetupBrowser::selectOption(EFI_QUESTION_ID questionId, uint64_t value) {
  BrowserStatement *question = find(questionId);
  if (question == nullptr || question->opcode != EFI_IFR_ONE_OF_OP) return EFI_NOT_FOUND;
  if ((question->flags & EFI_IFR_FLAG_READ_ONLY) != 0) return EFI_WRITE_PROTECTED;
  bool offered = false;
  for (const BrowserOption &option : question->options) offered = offered || option.value == value;
  if (!offered) return EFI_INVALID_PARAMETER;
  BrowserVarStore *store = varStore(question->varStoreId);
  if (store == nullptr || question->offset + question->width > store->buffer.size()) return EFI_NOT_FOUND;
  std::memcpy(store->buffer.data() + question->offset, &value, question->width);
  refreshValues();
  return EFI_SUCCESS;
}

EFI_STATUS SetupBrowser::submit() {
  if (!open_) return EFI_NOT_READY;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = configAccess();
  if (access == nullptr) return EFI_NOT_FOUND;
  for (BrowserVarStore &store : open_->varStores) {
    std::u16string request = configHeader(store);
    bool any = false;
    for (const BrowserStatement *question : statements()) {
      if (question->varStoreId != store.id || !question->changed) continue;
      request += u"&OFFSET=";
      appendHex(request, question->offset, 4);
      request += u"&WIDTH=";
      appendHex(request, question->width, 4);
      any = true;
    }
    if (!any) continue;
    EFI_STRING configuration = nullptr;
    EFI_STRING progress = nullptr;
    EFI_STATUS status = routing_->BlockToConfig(routing_, request.data(), store.buffer.data(), store.buffer.size(),
                                                &configuration, &progress);
    if (EFI_ERROR(status)) return status;
    configurations_.emplace_back(configuration);
    status = access->RouteConfig(access, configuration, &progress);
    bs_->FreePool(configuration);
    if (EFI_ERROR(status)) return status;
    store.original = store.buffer;
  }
  refreshValues();
  return EFI_SUCCESS;
}

void SetupBrowser::discard() {
  if (!open_) return;
  for (BrowserVarStore &store : open_->varStores) store.buffer = store.original;
  refreshValues();
}

ActionOutcome SetupBrowser::pressAction(EFI_QUESTION_ID questionId) {
  ActionOutcome outcome;
  BrowserStatement *question = find(questionId);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = open_ ? configAccess() : nullptr;
  if (question == nullptr || question->opcode != EFI_IFR_ACTION_OP || access == nullptr) {
    outcome.callbackStatus = EFI_NOT_FOUND;
    return outcome;
  }
  if ((question->flags & EFI_IFR_FLAG_CALLBACK) == 0) return outcome;

  // A driver that does not take part in CHANGING answers EFI_UNSUPPORTED, which lets the change go on.
  EFI_IFR_TYPE_VALUE value{};
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS status =
      access->Callback(access, EFI_BROWSER_ACTION_CHANGING, questionId, EFI_IFR_TYPE_ACTION, &value, &request);
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) {
    outcome.callbackStatus = status;
    return outcome;
  }
  request = EFI_BROWSER_ACTION_REQUEST_NONE;
  status = access->Callback(access, EFI_BROWSER_ACTION_CHANGED, questionId, EFI_IFR_TYPE_ACTION, &value, &request);
  outcome.callbackStatus = status;
  if (EFI_ERROR(status)) return outcome;
  outcome.request = request;

  switch (request) {
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      outcome.submitStatus = submit();
      if (!EFI_ERROR(*outcome.submitStatus)) {
        close();
        outcome.exited = true;
      }
      break;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
      outcome.submitStatus = submit();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      discard();
      close();
      outcome.exited = true;
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      discard();
      break;
    default:
      break;
  }
  return outcome;
}

}  // namespace hearth
