// The browser's work with the HII database and configuration routing: finding form sets and their texts,
// reading varstores, showing values, and submitting or discarding changes.
#include "browser/SetupBrowser.h"

#include <Guid/HiiPlatformSetupFormset.h>
#include <Protocol/DevicePath.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace hearth {

namespace {

const EFI_GUID kHiiDatabaseProtocol = EFI_HII_DATABASE_PROTOCOL_GUID;
const EFI_GUID kHiiStringProtocol = EFI_HII_STRING_PROTOCOL_GUID;
const EFI_GUID kHiiConfigRoutingProtocol = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
const EFI_GUID kDevicePathProtocol = EFI_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kPlatformSetupClass = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;

// A device path longer than this is taken for one without its end node.
constexpr size_t kMaxDevicePathBytes = 0x10000;

bool sameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

void appendHex(std::u16string &text, uint64_t value, int digits) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text.push_back(kDigits[(value >> shift) & 0xF]);
}

void appendBlockName(std::u16string &request, const BrowserStatement &question) {
  request += u"&OFFSET=";
  appendHex(request, question.offset, 4);
  request += u"&WIDTH=";
  appendHex(request, question.width, 4);
}

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Whether a configuration string is about the storage the header names (hex digits in either case).
bool answersHeader(const std::u16string &answer, const std::u16string &header) {
  if (answer.size() < header.size()) return false;
  for (size_t index = 0; index < header.size(); ++index) {
    if (lower(answer[index]) != lower(header[index])) return false;
  }
  return answer.size() == header.size() || answer[header.size()] == u'&';
}

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool takeField(const std::u16string &text, size_t &at, std::u16string_view field) {
  if (text.compare(at, field.size(), field) != 0) return false;
  at += field.size();
  return true;
}

// A hex number of at least one digit that fits in 64 bits.
bool takeNumber(const std::u16string &text, size_t &at, uint64_t &value) {
  size_t start = at;
  for (value = 0; at < text.size() && hexValue(text[at]) >= 0; ++at) {
    if (value >> 60 != 0) return false;
    value = value << 4 | static_cast<uint64_t>(hexValue(text[at]));
  }
  return at > start;
}

// The block elements of a driver's answer, from `at` on: each &OFFSET=&WIDTH=&VALUE= must lie inside the
// varstore before the routing protocol writes it there.
EFI_STATUS checkBlockElements(const std::u16string &answer, size_t at, size_t size) {
  while (at < answer.size()) {
    uint64_t offset = 0;
    uint64_t width = 0;
    if (!takeField(answer, at, u"&OFFSET=") || !takeNumber(answer, at, offset) || !takeField(answer, at, u"&WIDTH=") ||
        !takeNumber(answer, at, width) || width == 0 || !takeField(answer, at, u"&VALUE=")) {
      return EFI_INVALID_PARAMETER;
    }
    size_t digits = 0;
    while (at + digits < answer.size() && hexValue(answer[at + digits]) >= 0) ++digits;
    if (width > size || offset > size - width) return EFI_BUFFER_TOO_SMALL;
    if (digits == 0 || digits > 2 * width) return EFI_INVALID_PARAMETER;
    at += digits;
    if (at < answer.size() && answer[at] != u'&') return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

void *locate(EFI_BOOT_SERVICES *bs, const EFI_GUID &guid) {
  void *interface = nullptr;
  EFI_GUID copy = guid;
  if (EFI_ERROR(bs->LocateProtocol(&copy, nullptr, &interface))) return nullptr;
  return interface;
}

uint64_t readLittle(const std::vector<uint8_t> &buffer, size_t offset, size_t width) {
  uint64_t value = 0;
  if (width <= sizeof(value) && offset <= buffer.size() && width <= buffer.size() - offset) {
    std::memcpy(&value, buffer.data() + offset, width);
  }
  return value;
}

bool rangeDiffers(const BrowserVarStore &store, const BrowserStatement &question) {
  size_t end = size_t{question.offset} + question.width;
  if (end > store.buffer.size() || end > store.original.size()) return false;
  return !std::equal(store.buffer.begin() + question.offset, store.buffer.begin() + end,
                     store.original.begin() + question.offset);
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

std::u16string SetupBrowser::stringOf(EFI_HII_HANDLE handle, const std::string &language, EFI_STRING_ID id) const {
  if (id == 0) return {};
  UINTN size = 0;
  EFI_STATUS status = strings_->GetString(strings_, language.c_str(), handle, id, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return {};
  // An odd size still gets room for its last byte; the text ends at its terminator or the buffer's end.
  std::u16string text((size + 1) / sizeof(char16_t), u'\0');
  UINTN capacity = text.size() * sizeof(char16_t);
  if (EFI_ERROR(strings_->GetString(strings_, language.c_str(), handle, id, text.data(), &capacity, nullptr))) {
    return {};
  }
  text.resize(std::min(text.size(), text.find(u'\0')));
  return text;
}

void SetupBrowser::resolveTexts(BrowserFormSet &set) const {
  auto text = [&](EFI_STRING_ID id) { return stringOf(set.hiiHandle, set.language, id); };
  set.title = text(set.titleId);
  set.help = text(set.helpId);
  for (BrowserForm &form : set.forms) {
    form.title = text(form.titleId);
    for (BrowserStatement &statement : form.statements) {
      statement.prompt = text(statement.promptId);
      statement.help = text(statement.helpId);
      for (BrowserOption &option : statement.options) option.text = text(option.textId);
    }
  }
}

namespace {

std::vector<uint8_t> exportList(EFI_HII_DATABASE_PROTOCOL *database, EFI_HII_HANDLE handle) {
  UINTN size = 0;
  if (database->ExportPackageLists(database, handle, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
  std::vector<uint8_t> bytes(size);
  if (EFI_ERROR(database->ExportPackageLists(database, handle, &size,
                                             reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(bytes.data())))) {
    return {};
  }
  bytes.resize(std::min<size_t>(bytes.size(), size));
  return bytes;
}

// The first language that is not a configuration language is the one shown.
std::string displayLanguage(EFI_HII_STRING_PROTOCOL *strings, EFI_HII_HANDLE handle) {
  UINTN size = 0;
  if (strings->GetLanguages(strings, handle, nullptr, &size) != EFI_BUFFER_TOO_SMALL) return {};
  std::string languages(size, '\0');
  if (EFI_ERROR(strings->GetLanguages(strings, handle, languages.data(), &size))) return {};
  languages.resize(std::min(languages.size(), languages.find('\0')));
  for (size_t start = 0; start <= languages.size();) {
    size_t end = std::min(languages.size(), languages.find(';', start));
    std::string tag = languages.substr(start, end - start);
    if (!tag.empty() && tag.rfind("x-UEFI", 0) != 0) return tag;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::vector<BrowserFormSet> SetupBrowser::platformFormSets() {
  std::vector<BrowserFormSet> result;
  UINTN length = 0;
  if (database_->ListPackageLists(database_, EFI_HII_PACKAGE_FORMS, nullptr, &length, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    return result;
  }
  std::vector<EFI_HII_HANDLE> handles(length / sizeof(EFI_HII_HANDLE));
  length = handles.size() * sizeof(EFI_HII_HANDLE);
  if (handles.empty() ||
      EFI_ERROR(database_->ListPackageLists(database_, EFI_HII_PACKAGE_FORMS, nullptr, &length, handles.data()))) {
    return result;
  }
  handles.resize(std::min(handles.size(), length / sizeof(EFI_HII_HANDLE)));

  for (EFI_HII_HANDLE handle : handles) {
    std::vector<uint8_t> bytes = exportList(database_, handle);
    if (bytes.empty()) continue;
    uint32_t total = 0;
    if (bytes.size() >= sizeof(EFI_HII_PACKAGE_LIST_HEADER)) std::memcpy(&total, bytes.data() + 16, sizeof(total));
    if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || total > bytes.size()) {
      throw std::invalid_argument("package list length outside the exported bytes");
    }
    std::string language = displayLanguage(strings_, handle);
    for (size_t offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); offset < total;) {
      if (total - offset < sizeof(uint32_t)) throw std::invalid_argument("truncated package header");
      uint32_t header;
      std::memcpy(&header, bytes.data() + offset, sizeof(header));
      size_t packageLength = header & 0x00FFFFFF;
      if (packageLength < sizeof(uint32_t) || packageLength > total - offset) {
        throw std::invalid_argument("package length outside its list");
      }
      if ((header >> 24) == EFI_HII_PACKAGE_END) break;
      if ((header >> 24) == EFI_HII_PACKAGE_FORMS) {
        std::vector<uint8_t> package(bytes.begin() + offset, bytes.begin() + offset + packageLength);
        for (BrowserFormSet &set : decodeFormsPackage(package)) {
          bool platform = std::any_of(set.classGuids.begin(), set.classGuids.end(),
                                      [](const EFI_GUID &guid) { return sameGuid(guid, kPlatformSetupClass); });
          if (!platform) continue;
          set.hiiHandle = handle;
          set.language = language;
          resolveTexts(set);
          result.push_back(std::move(set));
        }
      }
      offset += packageLength;
    }
  }
  return result;
}

// GUID=<varstore GUID>&NAME=<varstore name>&PATH=<device path of the driver that published the form>.
std::optional<std::u16string> SetupBrowser::configHeader(const BrowserVarStore &store) const {
  EFI_HANDLE driver = nullptr;
  void *path = nullptr;
  EFI_GUID pathGuid = kDevicePathProtocol;
  if (EFI_ERROR(database_->GetPackageListHandle(database_, open_->hiiHandle, &driver)) ||
      EFI_ERROR(bs_->HandleProtocol(driver, &pathGuid, &path)) || path == nullptr) {
    return std::nullopt;
  }
  std::u16string header = u"GUID=";
  const uint8_t *guid = reinterpret_cast<const uint8_t *>(&store.guid);
  for (size_t index = 0; index < sizeof(EFI_GUID); ++index) appendHex(header, guid[index], 2);
  header += u"&NAME=";
  for (char c : store.name) appendHex(header, static_cast<uint8_t>(c), 4);
  header += u"&PATH=";
  const uint8_t *node = static_cast<const uint8_t *>(path);
  for (size_t total = 0;;) {
    size_t length = node[2] | (node[3] << 8);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > kMaxDevicePathBytes - total) return std::nullopt;
    for (size_t index = 0; index < length; ++index) appendHex(header, node[index], 2);
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return header;
    total += length;
    node += length;
  }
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
  if (!open_ || form_ >= open_->forms.size()) return result;
  for (const BrowserStatement &statement : open_->forms[form_].statements) result.push_back(&statement);
  return result;
}

bool SetupBrowser::inOpenForm(const BrowserStatement &question) const {
  if (!open_ || form_ >= open_->forms.size()) return false;
  const std::vector<BrowserStatement> &shown = open_->forms[form_].statements;
  return !shown.empty() && &question >= shown.data() && &question < shown.data() + shown.size();
}

BrowserVarStore *SetupBrowser::varStore(EFI_VARSTORE_ID id) {
  if (id == 0) return nullptr;
  for (BrowserVarStore &store : open_->varStores) {
    if (store.id == id) return &store;
  }
  return nullptr;
}

// A request naming every question of the form set stored in the varstore, so the driver answers those fields.
EFI_STATUS SetupBrowser::readVarStore(BrowserVarStore &store) {
  store.buffer.assign(store.size, 0);
  store.original = store.buffer;
  std::optional<std::u16string> header = configHeader(store);
  if (!header) return EFI_NOT_FOUND;
  std::u16string request = *header;
  for (const BrowserForm &form : open_->forms) {
    for (const BrowserStatement &question : form.statements) {
      if (question.questionId != 0 && question.varStoreId == store.id && question.width != 0) {
        appendBlockName(request, question);
      }
    }
  }
  if (request.size() == header->size()) return EFI_SUCCESS;  // no question shows this storage
  requests_.push_back(request);
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  EFI_STATUS status = routing_->ExtractConfig(routing_, request.data(), &progress, &results);
  if (EFI_ERROR(status)) return status;
  if (results == nullptr) return EFI_DEVICE_ERROR;
  std::u16string answer(results);
  bs_->FreePool(results);
  // The first <ConfigResp> is the current state; alternative configurations may follow it.
  answer.resize(std::min(answer.size(), answer.find(u"&GUID=")));
  // An answer about other storage than was asked for is not taken into this one.
  if (!answersHeader(answer, *header)) return EFI_NOT_FOUND;
  status = checkBlockElements(answer, header->size(), store.buffer.size());
  if (EFI_ERROR(status)) return status;
  UINTN size = store.buffer.size();
  status = routing_->ConfigToBlock(routing_, answer.data(), store.buffer.data(), &size, &progress);
  if (EFI_ERROR(status)) {
    store.buffer.assign(store.size, 0);
    return status;
  }
  store.original = store.buffer;
  return EFI_SUCCESS;
}

// Values come from the edit buffer; a question without storage keeps the value its callbacks gave it.
void SetupBrowser::refreshValues() {
  for (BrowserForm &form : open_->forms) {
    for (BrowserStatement &statement : form.statements) {
      if (statement.questionId == 0 || statement.width == 0) continue;
      BrowserVarStore *store = varStore(statement.varStoreId);
      statement.changed = store != nullptr && rangeDiffers(*store, statement);
      if (statement.opcode == EFI_IFR_STRING_OP) {
        if (store == nullptr) continue;
        std::u16string text;
        for (size_t index = 0; index + 1 < statement.width; index += 2) {
          char16_t c = static_cast<char16_t>(readLittle(store->buffer, size_t{statement.offset} + index, 2));
          if (c == 0) break;
          text.push_back(c);
        }
        statement.valueText = text;
        continue;
      }
      if (store != nullptr) statement.value = readLittle(store->buffer, statement.offset, statement.width);
      statement.valueText.clear();
      for (const BrowserOption &option : statement.options) {
        if (option.value == statement.value) {
          statement.valueText = option.text;
          break;
        }
      }
    }
  }
}

EFI_STATUS SetupBrowser::submit() {
  return submitWhere([](const BrowserStatement &) { return true; });
}

void SetupBrowser::discard() {
  discardWhere([](const BrowserStatement &) { return true; });
}

EFI_STATUS SetupBrowser::submitWhere(const QuestionFilter &filter) {
  if (!open_) return EFI_NOT_READY;
  for (BrowserVarStore &store : open_->varStores) {
    std::vector<const BrowserStatement *> sent;
    for (const BrowserForm &form : open_->forms) {
      for (const BrowserStatement &question : form.statements) {
        if (question.questionId != 0 && question.varStoreId == store.id && question.changed && filter(question)) {
          sent.push_back(&question);
        }
      }
    }
    if (sent.empty()) continue;
    std::optional<std::u16string> header = configHeader(store);
    if (!header) return EFI_NOT_FOUND;
    std::u16string request = *header;
    for (const BrowserStatement *question : sent) appendBlockName(request, *question);
    EFI_STRING configuration = nullptr;
    EFI_STRING progress = nullptr;
    EFI_STATUS status = routing_->BlockToConfig(routing_, request.data(), store.buffer.data(), store.buffer.size(),
                                                &configuration, &progress);
    if (EFI_ERROR(status)) return status;
    configurations_.emplace_back(configuration);
    status = routing_->RouteConfig(routing_, configuration, &progress);
    bs_->FreePool(configuration);
    if (EFI_ERROR(status)) return status;
    for (const BrowserStatement *question : sent) {
      std::copy_n(store.buffer.begin() + question->offset, question->width, store.original.begin() + question->offset);
    }
  }
  refreshValues();
  return EFI_SUCCESS;
}

void SetupBrowser::discardWhere(const QuestionFilter &filter) {
  if (!open_) return;
  for (BrowserForm &form : open_->forms) {
    for (BrowserStatement &question : form.statements) {
      BrowserVarStore *store = question.questionId != 0 ? varStore(question.varStoreId) : nullptr;
      if (store == nullptr || question.width == 0 || !question.changed || !filter(question)) continue;
      std::copy_n(store->original.begin() + question.offset, question.width, store->buffer.begin() + question.offset);
    }
  }
  refreshValues();
}

}  // namespace hearth
