// ExtractConfig and RouteConfig of the routing protocol: each <ConfigRequest> of a multi-request goes to the
// configuration access of the handle whose device path its PATH names.
#include <Protocol/HiiConfigAccess.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "dxe/HiiDatabase.h"

namespace hearth {

namespace {

// Splits a multi-request into segments, turns each header's PATH into device path bytes, finds the
// handle whose installed device path has those bytes and calls its configuration access with a
// copy of the segment. extractConfig joins the drivers' answers into one pool buffer, while
// routeConfig only hands settings out. Segments go left to right and the first failure ends the
// call, by which time the drivers of earlier segments have already run. A position that a driver
// reports in its copy is translated back into the caller's string.
const EFI_GUID kConfigAccessProtocol = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
const EFI_GUID kDevicePathProtocol = EFI_DEVICE_PATH_PROTOCOL_GUID;

constexpr char16_t kGuidField[] = u"GUID=";
constexpr char16_t kNameField[] = u"&NAME=";
constexpr char16_t kPathField[] = u"&PATH=";

// The -1 marks the end of a run for hexRunAt; headerPath shifts digits unchecked because it has
// measured the run first.
int hexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Near the end substr yields a shorter view, which compares unequal. It throws when at lies past
// the end, so callers advance only over characters they have matched.
bool fieldAt(std::u16string_view text, size_t at, std::u16string_view field) {
  return text.substr(at, field.size()) == field;
}

size_t hexRunAt(std::u16string_view text, size_t at) {
  size_t count = 0;
  while (at + count < text.size() && hexDigit(text[at + count]) >= 0) ++count;
  return count;
}

// One <ConfigRequest> (or <ConfigResp>) of a multi-string: from its GUID= to the next "&GUID=" or the end.
struct Segment {
  // Counted in CHAR16 from the start of the caller's string; Progress is computed from it.
  size_t start = 0;
  // A view into the caller's string with no terminator of its own, so a driver has to be given a
  // copy.
  std::u16string_view text;
};

// Yields at least one segment: an empty text gives one empty segment, which headerPath then
// refuses. "GUID=A&GUID=B" gives "GUID=A" at 0 and "GUID=B" at 7.
std::vector<Segment> splitSegments(std::u16string_view text) {
  std::vector<Segment> segments;
  size_t start = 0;
  for (;;) {
    size_t next = text.find(u"&GUID=", start);
    size_t end = next == std::u16string_view::npos ? text.size() : next;
    segments.push_back({start, text.substr(start, end - start)});
    if (next == std::u16string_view::npos) return segments;
    // Steps over the '&', which then belongs to neither segment and sits at start - 1.
    start = next + 1;
  }
}

// The device path bytes that the header's PATH carries; nothing when the header is not GUID=&NAME=&PATH=.
std::optional<std::vector<uint8_t>> headerPath(std::u16string_view segment) {
  size_t at = 0;
  if (!fieldAt(segment, at, kGuidField)) return std::nullopt;
  // std::size counts the literal's terminating zero, so "GUID=" advances by 5.
  at += std::size(kGuidField) - 1;
  // The GUID is checked for form only; the driver is chosen by PATH alone.
  if (hexRunAt(segment, at) != 32) return std::nullopt;
  at += 32;
  if (!fieldAt(segment, at, kNameField)) return std::nullopt;
  at += std::size(kNameField) - 1;
  size_t name = hexRunAt(segment, at);
  // Four digits make one CHAR16 of the name. An empty NAME passes, since 0 is a multiple of 4.
  if (name % 4 != 0) return std::nullopt;
  at += name;
  if (!fieldAt(segment, at, kPathField)) return std::nullopt;
  at += std::size(kPathField) - 1;
  size_t path = hexRunAt(segment, at);
  if (path == 0 || path % 2 != 0) return std::nullopt;
  // The path must end the segment or be followed by '&'. The length test comes first so that the
  // index stays inside the view.
  if (at + path != segment.size() && segment[at + path] != u'&') return std::nullopt;
  std::vector<uint8_t> bytes(path / 2);
  for (size_t index = 0; index < bytes.size(); ++index) {
    // Digits are in memory order, high half first: "0104" becomes the bytes 0x01, 0x04.
    bytes[index] = static_cast<uint8_t>(hexDigit(segment[at + 2 * index]) << 4 | hexDigit(segment[at + 2 * index + 1]));
  }
  return bytes;
}

// Where a driver's Progress into the copy it was handed falls in the caller's string.
const CHAR16 *mapProgress(const CHAR16 *original, const Segment &segment, const std::u16string &copy,
                          const CHAR16 *driverProgress) {
  const CHAR16 *base = copy.data();
  // The end is included because a driver that took everything points at the terminator. Null or a
  // pointer from elsewhere falls back to the segment's start.
  if (driverProgress >= base && driverProgress <= base + copy.size()) {
    // With a segment at 40 and a driver stopping 5 characters into its copy, the result is
    // character 45 of the original.
    return original + segment.start + static_cast<size_t>(driverProgress - base);
  }
  return original + segment.start;
}

// The driver a segment's PATH names. A malformed header stops at the '&' before it (or the start); one naming
// no driver at its 'G'.
template <typename Lookup>
EFI_STATUS segmentDriver(const CHAR16 *text, const Segment &segment, Lookup driverByPath,
                         EFI_HII_CONFIG_ACCESS_PROTOCOL **access, EFI_STRING *progress) {
  std::optional<std::vector<uint8_t>> path = headerPath(segment.text);
  if (!path) {
    *progress = const_cast<EFI_STRING>(text + (segment.start == 0 ? 0 : segment.start - 1));
    return EFI_INVALID_PARAMETER;
  }
  *access = driverByPath(*path);
  if (*access == nullptr) {
    *progress = const_cast<EFI_STRING>(text + segment.start);
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

}  // namespace

// The first match in the order of handlesWith wins; handles without a device path are passed over.
EFI_HII_CONFIG_ACCESS_PROTOCOL *HiiDatabase::driverByPath(const std::vector<uint8_t> &path) const {
  for (EFI_HANDLE handle : foundation_.handlesWith(kConfigAccessProtocol)) {
    auto *installed =
        static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(foundation_.handleProtocol(handle, kDevicePathProtocol));
    if (installed == nullptr) continue;
    // A malformed path names nothing.
    std::optional<size_t> size = devicePathBytes(installed);
    // An empty size never equals path.size(), so *size is read only when it exists. The size
    // includes the end node, so a PATH without one matches nothing.
    if (size == path.size() && std::memcmp(installed, path.data(), *size) == 0) {
      return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(foundation_.handleProtocol(handle, kConfigAccessProtocol));
    }
  }
  return nullptr;
}

EFI_STATUS HiiDatabase::extractConfig(const CHAR16 *request, EFI_STRING *progress, EFI_STRING *results,
                                      const void *caller) {
  *progress = const_cast<EFI_STRING>(request);
  *results = nullptr;
  if (request == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string_view text(request);
  std::u16string combined;
  auto byPath = [this](const std::vector<uint8_t> &path) { return driverByPath(path); };
  for (const Segment &segment : splitSegments(text)) {
    EFI_HII_CONFIG_ACCESS_PROTOCOL *access = nullptr;
    EFI_STATUS found = segmentDriver(request, segment, byPath, &access, progress);
    if (EFI_ERROR(found)) return found;
    // The driver sees its own <ConfigRequest> alone.
    std::u16string copy(segment.text);
    // Stays null if the driver sets no progress, which mapProgress turns into the segment's start.
    EFI_STRING driverProgress = nullptr;
    EFI_STRING driverResults = nullptr;
    EFI_STATUS status = access->ExtractConfig(access, copy.data(), &driverProgress, &driverResults);
    if (EFI_ERROR(status)) {
      *progress = const_cast<EFI_STRING>(mapProgress(request, segment, copy, driverProgress));
      return status;
    }
    // Success without a result string counts as a driver error.
    if (driverResults == nullptr) {
      *progress = const_cast<EFI_STRING>(request + segment.start);
      return EFI_DEVICE_ERROR;
    }
    if (!combined.empty()) combined.push_back(u'&');
    combined += driverResults;
    // The driver's string passes to this function on success and is freed once its text has been
    // appended.
    foundation_.freePool(driverResults, caller);
  }

  void *buffer = nullptr;
  size_t bytes = (combined.size() + 1) * sizeof(CHAR16);
  // If this fails, *results is still null and *progress is still the start of the request.
  if (EFI_ERROR(foundation_.allocatePool(EfiBootServicesData, bytes, &buffer, caller))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(buffer, combined.c_str(), bytes);
  *results = static_cast<EFI_STRING>(buffer);
  *progress = const_cast<EFI_STRING>(request + text.size());
  return EFI_SUCCESS;
}

// Follows the same walk as extractConfig. Nothing is rolled back: settings routed before a failing
// segment stay with their drivers.
EFI_STATUS HiiDatabase::routeConfig(const CHAR16 *configuration, EFI_STRING *progress) {
  *progress = const_cast<EFI_STRING>(configuration);
  if (configuration == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string_view text(configuration);
  auto byPath = [this](const std::vector<uint8_t> &path) { return driverByPath(path); };
  for (const Segment &segment : splitSegments(text)) {
    EFI_HII_CONFIG_ACCESS_PROTOCOL *access = nullptr;
    EFI_STATUS found = segmentDriver(configuration, segment, byPath, &access, progress);
    if (EFI_ERROR(found)) return found;
    // Must stay alive until mapProgress has run, since the driver's progress points into it.
    std::u16string copy(segment.text);
    EFI_STRING driverProgress = nullptr;
    EFI_STATUS status = access->RouteConfig(access, copy.data(), &driverProgress);
    if (EFI_ERROR(status)) {
      *progress = const_cast<EFI_STRING>(mapProgress(configuration, segment, copy, driverProgress));
      return status;
    }
  }
  *progress = const_cast<EFI_STRING>(configuration + text.size());
  return EFI_SUCCESS;
}

}  // namespace hearth
