// A boot's whole configuration as its report carries it, so that `hearth boot --from REPORT.json` boots it again.
#include <Platform/HearthMemoryMap.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "BootCommand.h"
#include "hearth/format/HexText.h"
#include "hearth/format/ReportEncoding.h"

namespace hearth::cli {

namespace {
// An empty path stays empty, since an empty path is how the request says that no file was given.
// Any other is tied to the current directory, so the report can be booted from elsewhere:
// ../a/./b.toml given in /work/x becomes /work/a/b.toml.
std::string absolute(const std::string &path) {
  return path.empty() ? path : std::filesystem::absolute(path).lexically_normal().string();
}
}  // namespace

Json bootOptionsJson(const BootOptions &o) {
  // Three cases stay apart here: null for the machine type's own list, an empty array for "none",
  // and an array of names otherwise.
  Json modules = nullptr;
  if (std::optional<std::vector<std::string>> list = peiModulesOption(o.modules)) modules = *list;
  // Memory is stored as a byte count, not as typed, so 4g and 4096M give the same configuration.
  // parseMemory throws on a bad size, so no report carries one.
  Json configuration = {{"machine", o.machine},
                        {"memoryBytes", hexString(parseMemory(o.memory, memory_map::kMinimumLowMemory))},
                        {"tpm", o.tpm},
                        {"graphics", o.gop},
                        {"sku", o.sku ? Json(hexString(*o.sku)) : Json(nullptr)},
                        {"defaultStore", o.defaultStore ? Json(*o.defaultStore) : Json(nullptr)},
                        {"bootMode", o.bootMode},
                        {"sev", o.sev},
                        {"debugConsole", !o.noDebugConsole},
                        {"platformFile", absolute(o.platformFile)},
                        {"pcdImageFile", absolute(o.pcdImageFile)},
                        {"modules", modules}};
  // Only where given: the machine's own size is what every report before the option meant.
  if (o.tsegMbytes) configuration["tsegMegabytes"] = *o.tsegMbytes;
  return configuration;
}

// Reads back what bootOptionsJson writes. Keys are fetched with at(), which throws when one is
// missing; `unchecked` is not carried and keeps its default.
BootOptions bootOptionsFromJson(const Json &c) {
  BootOptions o;
  o.machine = c.at("machine").get<std::string>();
  uint64_t bytes = hexValue(c.at("memoryBytes"));
  // The shift below would silently drop a remainder, so one is refused first. 2147483648 bytes
  // becomes "2048M".
  if (bytes % (1ULL << 20) != 0) throw std::invalid_argument("memoryBytes is not a whole number of MiB");
  o.memory = std::to_string(bytes >> 20) + "M";
  o.tpm = c.at("tpm").get<std::string>();
  o.gop = c.at("graphics").get<std::string>();
  if (!c.at("sku").is_null()) o.sku = hexValue(c["sku"]);
  if (!c.at("defaultStore").is_null()) o.defaultStore = c["defaultStore"].get<uint16_t>();
  if (c.contains("tsegMegabytes")) o.tsegMbytes = c["tsegMegabytes"].get<uint16_t>();
  o.bootMode = c.at("bootMode").get<std::string>();
  o.sev = c.at("sev").get<std::string>();
  o.noDebugConsole = !c.at("debugConsole").get<bool>();
  o.platformFile = c.at("platformFile").get<std::string>();
  o.pcdImageFile = c.at("pcdImageFile").get<std::string>();
  const Json &modules = c.at("modules");
  // Null has to be tested before empty(), which is true for null as well. Empty text selects the
  // machine's own list, so an empty array must become "none"; ["A","B"] becomes "A,B".
  if (modules.is_null()) {
    o.modules.clear();
  } else if (modules.empty()) {
    o.modules = "none";
  } else {
    for (const Json &module : modules) o.modules += (o.modules.empty() ? "" : ",") + module.get<std::string>();
  }
  return o;
}

BootOptions bootOptionsFromReport(const std::string &path) {
  // Opening a directory as a stream can succeed on some hosts and would then be reported as bad
  // JSON, so it is ruled out first.
  if (std::filesystem::is_directory(path))
    throw std::invalid_argument("--from " + path + " is a directory, not a report");
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("--from " + path + ": no such file");
  // With exceptions turned off, a syntax error yields a discarded value, which the next test turns
  // into a message naming the file.
  Json report = Json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
  if (report.is_discarded() || !report.is_object())
    throw std::invalid_argument("--from " + path + " is not a JSON report");
  if (!report.contains("configuration") || report.value("formatVersion", 0) != kReportFormatVersion) {
    throw std::invalid_argument("--from " + path + " is not a report of hearth boot --json in format " +
                                std::to_string(kReportFormatVersion) + " (it has no configuration)");
  }
  // A missing key, a wrong type or a bad size all surface here as one std::invalid_argument that
  // names the report.
  try {
    return bootOptionsFromJson(report["configuration"]);
  } catch (const std::exception &error) {
    throw std::invalid_argument("--from " + path + ": a damaged configuration (" + error.what() + ")");
  }
}

}  // namespace hearth::cli
