// The reports' JSON encoding: strings that are not UTF-8 and UTF-16 names, and the variable store's form.
#include "ReportEncoding.h"

#include "HexText.h"
#include "common/ByteOrder.h"
#include "common/Text.h"
#include "imagetools/Format.h"

namespace hearth::cli {

// A lone surrogate 0xD800 has no UTF-8 form and becomes {"utf16": "00d8"}.
Json textJson(const std::u16string &units) {
  if (text::isUtf16(units)) return text::utf8(units);
  std::vector<uint8_t> bytes;
  for (char16_t unit : units) appendLe16(bytes, unit);
  return Json{{"utf16", hex(bytes)}};
}

namespace {

// Works in place and reaches values only; object keys are left as they are.
void encodeStrings(Json &json) {
  if (json.is_string()) {
    const std::string &bytes = json.get_ref<const std::string &>();
    // The new object is complete before the assignment replaces the string that bytes refers to.
    if (!text::isUtf8(bytes)) json = Json{{"hex", hex(std::vector<uint8_t>(bytes.begin(), bytes.end()))}};
  } else if (json.is_structured()) {
    for (Json &item : json) encodeStrings(item);
  }
}

}  // namespace

std::string dumpReport(const Json &json, int indent) {
  // The caller's document stays unchanged. Encoding has to come before dump(), which by default
  // throws on a string that is not UTF-8.
  Json encoded = json;
  encodeStrings(encoded);
  return encoded.dump(indent);
}

Json decodeReport(Json json) {
  // Any object of exactly this shape is taken for an encoded string, so a report cannot use a lone
  // "hex" string member for something else. {"hex": "ff"} becomes a string of the one byte 0xFF.
  if (json.is_object() && json.size() == 1 && json.contains("hex") && json["hex"].is_string()) {
    std::vector<uint8_t> bytes = unhex(json["hex"].get<std::string>());
    return std::string(bytes.begin(), bytes.end());
  }
  if (json.is_structured()) {
    for (Json &item : json) item = decodeReport(std::move(item));
  }
  return json;
}

// The keys and forms here must match what variablesFromJson() reads. Data is a bare hex string,
// which decodeReport() leaves alone.
Json variablesToJson(const VariableStore &store) {
  Json list = Json::array();
  for (const Variable &v : store.all()) {
    list.push_back({{"name", textJson(v.name)},
                    {"guid", pcd::formatGuid(v.vendor)},
                    {"attributes", v.attributes},
                    {"data", hex(v.data)}});
  }
  return list;
}

namespace {

// Reverses textJson(): a plain string is UTF-8, otherwise the "utf16" member holds the units, and
// "00d8" gives 0xD800 again. An odd last byte is dropped.
std::u16string nameFromJson(const Json &name) {
  if (name.is_string()) return utf16(name.get<std::string>());
  std::vector<uint8_t> bytes = unhex(name.at("utf16").get<std::string>());
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(loadLe16(&bytes[i]));
  return units;
}

}  // namespace

// Variables are set in list order. A missing key or malformed hex throws, and no partly filled
// store is returned.
VariableStore variablesFromJson(const Json &json) {
  VariableStore store;
  for (const Json &v : json) {
    store.set(nameFromJson(v.at("name")), pcd::parseGuid(v.at("guid").get<std::string>()),
              v.at("attributes").get<uint32_t>(), unhex(v.at("data").get<std::string>()));
  }
  return store;
}

}  // namespace hearth::cli
