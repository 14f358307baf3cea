// Formats the summary of a boot from its JSON report, so the text and the JSON can never disagree.
#include "Summary.h"

#include <Platform/HearthDxeTokens.h>

#include <cstdio>
#include <sstream>

#include "ReportJson.h"
#include "common/Text.h"
#include "hearth/format/HexText.h"
#include "imagetools/Format.h"

namespace hearth::cli {

// The star takes the minimum digit count from digits and zeros fill the gap: 0x9E with 8 digits
// gives "0x0000009E", with the default 0 it gives "0x9E". A wider value is not cut. A 64-bit value
// has at most 16 digits, so prefix, digits and terminator take 19 of the 24 bytes; digits itself
// must stay at 21 or less to fit.
std::string hexNumber(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

namespace {

// A string of the report as a line shows it (world/common/Text.h).
std::string shown(const Json &value) { return text::displayText(value.get<std::string>()); }

// A value arrives as null, a number or a string. A string that starts with "0x" is passed on
// whole, while other text is cut after 32 characters and marked with "...". The null test has to
// come before the string reads, because get<std::string>() throws on a null.
std::string valueText(const Json &value) {
  if (value.is_null()) return "(unreadable)";
  if (value.is_number()) return hexNumber(value.get<uint64_t>());
  if (value.is_string() && value.get<std::string>().rfind("0x", 0) == 0) return value.get<std::string>();
  std::string text = value.get<std::string>();
  return text.size() > 32 ? text.substr(0, 32) + "..." : (text.empty() ? "(empty)" : text);
}

// A POINTER token of 16 bytes whose name says it holds a GUID, in the GUID's own form with its name here.
std::string tokenValueText(const Json &token, const Json &value) {
  // The name may be null, so its kind is tested before it is read. An empty name then fails the
  // GUID test below.
  std::string name = token["name"].is_string() ? token["name"].get<std::string>() : std::string();
  // 32 hex digits are 16 bytes, and this size test also bounds the copy into g. The name's length
  // is tested before the compare because name.size() - 4 would wrap round for a name shorter than
  // four characters.
  bool guid = value.is_string() && value.get<std::string>().size() == 32 && name.size() >= 4 &&
              name.compare(name.size() - 4, 4, "GUID") == 0;
  if (!guid) return valueText(value);
  std::vector<uint8_t> bytes = unhex(value.get<std::string>());
  GuidBytes g;
  std::copy(bytes.begin(), bytes.end(), g.begin());
  return namedGuid(pcd::formatGuid(g), guidName(g));
}

// Words for the codes that token 12 holds. formatPeiState tests for 3 itself as well, so the two
// must agree on what 3 means. A code outside the list still yields text, which lets callers build
// a std::string from the result without a null check.
const char *tpmInterfaceName(uint64_t type) {
  switch (type) {
    case 0:
      return "TIS 1.3";
    case 1:
      return "FIFO (TPM 2.0 platform profile)";
    case 2:
      return "CRB";
    case 3:
      return "none";
    case 0xFF:
      return "not determined";
  }
  return "unknown";
}

}  // namespace

std::string namedGuid(const std::string &guid, const std::string &name) {
  return name.empty() ? guid : name + " " + guid;
}

// Walks the bits from lowest to highest, so the words come in a fixed order: 0x1A is 0x02 + 0x08 +
// 0x10 and gives "closed, cacheable, allocated". The separator goes in front of each word but the
// first.
std::string smramRegionStateText(uint64_t state) {
  static const std::pair<uint64_t, const char *> kBits[] = {{0x01, "open"},
                                                            {0x02, "closed"},
                                                            {0x04, "locked"},
                                                            {0x08, "cacheable"},
                                                            {0x10, "allocated"},
                                                            {0x20, "needs testing"},
                                                            {0x40, "needs ECC initialization"}};
  std::string text;
  for (const auto &[bit, name] : kBits) {
    if (state & bit) text += (text.empty() ? "" : ", ") + std::string(name);
  }
  return text.empty() ? "no state bits" : text;
}

// Pads the label to 16 columns after an indent of two, so "SMRAM" gets 11 spaces. An empty label
// gets 16, which is how callers line up continuation rows under the first. A label of 16
// characters or more still gets one space, so it cannot run into the text.
void line(std::ostringstream &out, const std::string &label, const std::string &text) {
  out << "  " << label << std::string(label.size() < 16 ? 16 - label.size() : 1, ' ') << text << "\n";
}

// signal, address, offset and instruction fall back to a default when their key is absent, while
// access and image change the wording. With an image the place is given as module plus offset,
// otherwise as the bare instruction address.
std::string faultText(const Json &fault) {
  std::string text = fault.value("signal", "signal");
  if (fault.contains("access")) text += fault["access"] == "write" ? " writing" : " reading";
  text += " " + fault.value("address", "?") + " (instruction at ";
  if (fault.contains("image")) return text + fault["image"].get<std::string>() + "+" + fault.value("offset", "?") + ")";
  return text + fault.value("instruction", "?") + ", in no module's image)";
}

// The result decides which other key is read: fault for "faulted", assertion for "halted", status
// for anything else. A new result word that comes without a status needs a branch of its own here.
std::string moduleText(const Json &module) {
  std::string result = module["result"].get<std::string>();
  if (result == "faulted") return "faulted: " + faultText(module["fault"]);
  if (result == "halted") {
    const Json &a = module["assertion"];
    return "halted: ASSERT " + shown(a["unit"]) + "(" + std::to_string(a["line"].get<uint64_t>()) +
           "): " + shown(a["expression"]);
  }
  return result + " " + shown(module["status"]);
}

// What PEI left for later phases: PPIs, HOBs, SMRAM, the TPM and the tokens the boot changed.
void formatPeiState(std::ostringstream &out, const Json &pei, const Json &asked) {
  // Puts the label on the opening row and leaves it blank on the rest. If it is still true after
  // the loop, the list was empty and the row says so.
  bool first = true;
  for (const Json &ppi : pei["ppis"]) {
    line(out, first ? "PPIs" : "", namedGuid(ppi["guid"].get<std::string>(), ppi["name"].get<std::string>()));
    first = false;
  }
  if (first) line(out, "PPIs", "none listed");
  std::string hobs;
  for (const Json &hob : pei["hobs"]) {
    // Takes the first label that exists: a non-empty name, else the GUID, else the HOB type. The
    // number added in brackets is the HOB's length.
    std::string name = hob.contains("name") && !hob["name"].get<std::string>().empty() ? hob["name"].get<std::string>()
                       : hob.contains("guid")                                          ? hob["guid"].get<std::string>()
                                                                                       : hob["type"].get<std::string>();
    hobs += (hobs.empty() ? "" : ", ") + name + " (" + std::to_string(hob["length"].get<int>()) + ")";
  }
  line(out, "HOBs", hobs);
  first = true;
  for (const Json &hob : pei["hobs"]) {
    // HOBs without a GUID are skipped. One with a GUID must carry a name key too, though it may be
    // empty, in which case namedGuid prints the GUID alone.
    if (!hob.contains("guid")) continue;
    line(out, first ? "GUID HOBs" : "",
         namedGuid(hob["guid"].get<std::string>(), hob["name"].get<std::string>()) + " (" +
             std::to_string(hob["length"].get<int>()) + " bytes)");
    first = false;
  }
  // TokenVault adds the image as shipped at the end of PEI when no SKU was chosen, so that DXE can choose one.
  size_t databases = 0;
  // Each comparison adds 0 or 1, and a HOB without a name compares as an empty string. A count of
  // one gets no row of its own.
  for (const Json &hob : pei["hobs"]) databases += hob.value("name", "") == "TOKEN_DATABASE_HOB";
  if (databases == 2) {
    line(out, "database HOBs",
         "2: the live database, then (added at the end of PEI, as no SKU was chosen) the image "
         "as shipped with its SKU records, for DXE to choose a SKU from");
  }
  // The key may be missing or null, and either way there is no SKU row. asked affects just the
  // words in brackets.
  if (pei.contains("skuId") && !pei["skuId"].is_null()) {
    std::string wanted = asked.is_null() ? "none asked for" : "asked for " + asked.get<std::string>();
    line(out, "SKU", "in use " + pei["skuId"].get<std::string>() + " (" + wanted + ")");
  }

  const Json &chipset = pei["chipset"];
  if (chipset.contains("smram")) {
    const Json &smram = chipset["smram"];
    line(out, "SMRAM",
         std::string("TSEG ") + (smram["tsegEnabled"].get<bool>() ? "enabled" : "disabled") + " at " +
             hexNumber(hexValue(smram["tsegBase"]), 8) + ", " + (smram["open"].get<bool>() ? "open" : "closed") + ", " +
             (smram["locked"].get<bool>() ? "locked" : "not locked"));
  } else {
    line(out, "SMRAM", "none on this chipset");
  }
  if (pei.contains("smramMap") && !pei["smramMap"].is_null()) {
    const Json &map = pei["smramMap"];
    // A status key means the map was not read, so openState and lockState are looked at only
    // without it. The descriptors are walked in both cases, so that key has to be present even
    // when the list is empty.
    std::string state = map.contains("status")
                            ? "MM access PPI: not read (status " + hexNumber(map["status"].get<uint64_t>()) + ")"
                            : std::string("MM access PPI: ") + (map["openState"].get<bool>() ? "open" : "closed") +
                                  ", " + (map["lockState"].get<bool>() ? "locked" : "not locked");
    line(out, "SMRAM map", state);
    for (const Json &d : map["descriptors"]) {
      line(out, "",
           hexNumber(hexValue(d["physicalStart"]), 8) + " size " + hexNumber(hexValue(d["physicalSize"])) + " cpu " +
               hexNumber(hexValue(d["cpuStart"]), 8) + " state " + hexNumber(hexValue(d["regionState"])) + " (" +
               smramRegionStateText(hexValue(d["regionState"])) + ")");
    }
  }

  // TpmScout installs TPM_SETUP_FINISHED_PPI only when it found no TPM to set up.
  bool detected = true;
  // One match turns detected false for good, since each step also requires the earlier result.
  for (const Json &ppi : pei["ppis"]) detected = detected && ppi["name"] != "TPM_SETUP_FINISHED_PPI";
  for (const Json &token : pei["tokens"]) {
    // When token 12 is unreadable its value is no number, and the summary then has no TPM row.
    if (token["number"] == 12 && token["value"].is_number()) {
      uint64_t type = token["value"].get<uint64_t>();
      std::string recorded = std::string(tpmInterfaceName(type)) + " (token 12 = " + valueText(token["value"]) + ")";
      // With a TPM found, code 2 gives "interface CRB (token 12 = 0x2)". Without one, code 3 means
      // that nothing answered, while another code is quoted as what the registers read, so that
      // the row does not pass it off as a usable TPM.
      if (detected) {
        line(out, "TPM", "interface " + recorded);
      } else if (type == 3) {
        line(out, "TPM", "none detected: no interface answers at 0xFED40000, recorded as " + recorded);
      } else {
        line(out, "TPM",
             "none detected: the registers read as " + recorded +
                 " but no locality was granted; TPM_SETUP_FINISHED_PPI says so");
      }
    }
  }
  // Serves as a flag: it is empty until the first row is out, which gives that row the label, and
  // if it stays empty the "none" row follows.
  std::string changed;
  for (const Json &token : pei["changedTokens"]) {
    line(out, changed.empty() ? "tokens changed" : "",
         std::to_string(token["number"].get<int>()) + " " + shown(token["name"]) + ": " +
             tokenValueText(token, token["before"]) + " -> " + tokenValueText(token, token["after"]));
    changed = "yes";
  }
  if (changed.empty()) line(out, "tokens changed", "none");
}

std::string displayText(const Json &device) {
  // Shifting right by 20 turns bytes into MiB, rounding down: 0x1000000 gives 16.
  std::string where = device["name"].get<std::string>() + " at " + device["pci"].get<std::string>() + ", " +
                      std::to_string(hexValue(device["videoMemoryBytes"]) >> 20) + " MiB";
  if (!device["framebuffer"].is_null()) where += ", framebuffer at " + device["framebuffer"].get<std::string>();
  // This local hides the helper function of the same name for the rest of the body. The resolution
  // keys are read only when the display is enabled; 1280, 800 and 32 give "1280x800x32".
  std::string shown = device["enabled"].get<bool>() ? std::to_string(device["xres"].get<uint64_t>()) + "x" +
                                                          std::to_string(device["yres"].get<uint64_t>()) + "x" +
                                                          std::to_string(device["bpp"].get<uint64_t>())
                                                    : std::string("display off");
  return where + ": " + shown;
}

void formatDxeReportState(std::ostringstream &out, const Json &dxe) {
  // The form is an object with "unread", a null, or the form itself. contains() is false on a
  // null, so this test can come first, and the next one keeps a null out of the branch that reads
  // the title.
  if (dxe["form"].contains("unread")) {
    line(out, "form", "not read (status " + hexNumber(dxe["form"]["unread"].get<uint64_t>()) + ")");
  } else if (!dxe["form"].is_null()) {
    const Json &form = dxe["form"];
    line(out, "form", shown(form["title"]));
    for (const Json &statement : form["statements"]) {
      std::string text = shown(statement["prompt"]);
      // A statement with an empty value shows its prompt alone. options is an optional key, so its
      // presence is tested before the loop.
      if (!statement["value"].get<std::string>().empty()) text += " = " + shown(statement["value"]);
      if (statement.contains("options")) {
        std::string options;
        for (const Json &option : statement["options"])
          options += (options.empty() ? "" : ", ") + shown(option["text"]);
        text += "  [" + options + "]";
      }
      line(out, "", text);
    }
  }
  // A token the report could not read, or found absent, is said so.
  auto token = [&dxe](const char *number) {
    // tokens is an object keyed by the decimal number as text, which is why the callers pass
    // to_string() of the token number. A missing key gives "not read", a value that is no number
    // gives "absent".
    const Json &tokens = dxe["tokens"];
    if (!tokens.contains(number)) return std::string("not read");
    return tokens[number].is_number() ? std::to_string(tokens[number].get<uint64_t>()) : std::string("absent");
  };
  line(out, "DXE tokens",
       std::to_string(HEARTH_DXE_TOKEN_PREFERRED_WIDTH) +
           " preferred width = " + token(std::to_string(HEARTH_DXE_TOKEN_PREFERRED_WIDTH).c_str()) + ", " +
           std::to_string(HEARTH_DXE_TOKEN_PREFERRED_HEIGHT) +
           " preferred height = " + token(std::to_string(HEARTH_DXE_TOKEN_PREFERRED_HEIGHT).c_str()));
}

// Rows come in a fixed order: machine, module results, PEI state, variables, DXE, times. A dxe key
// that is missing or null both mean that DXE was not reached, and each block that reads it tests
// for the two first.
std::string formatSummary(const Json &report) {
  std::ostringstream out;
  const Json &machine = report["machine"];
  out << "Hearth boot summary\n";
  line(out, "machine",
       machine["type"].get<std::string>() + ", " + std::to_string(hexValue(machine["memoryBytes"]) >> 20) +
           " MiB, TPM " + machine["tpm"].get<std::string>() + ", SEV " + machine["sev"].get<std::string>() +
           ", boot mode " + machine["bootMode"].get<std::string>() +
           (machine["debugConsole"].get<bool>() ? "" : ", no debug console"));

  const Json &pei = report["pei"];
  for (const Json &module : pei["modules"]) line(out, shown(module["name"]), moduleText(module));
  if (report.contains("dxe") && !report["dxe"].is_null()) {
    line(out, "SetupPanel", moduleText(report["dxe"]["module"]));
    const Json &graphics = report["dxe"]["graphics"];
    // The driver entry has the same shape as a PEI module's, so moduleText serves for it.
    if (graphics.contains("driver")) line(out, "BochsDisplayDxe", moduleText(graphics["driver"]));
  }

  bool faulted = false;
  // One faulted module is enough to skip formatPeiState, which reads keys of a full PEI state such
  // as hobs and chipset. A halted module does not skip it.
  for (const Json &module : pei["modules"]) faulted = faulted || module["result"] == "faulted";
  if (faulted) {
    line(out, "PEI state", "not reported: a fault ends the PEI runner where it happens");
  } else {
    // The conditional yields a temporary Json that lives until the call returns, so the reference
    // parameter may bind to it. Without a configuration it is null, which prints as "none asked
    // for".
    formatPeiState(out, pei, report.contains("configuration") ? report["configuration"]["sku"] : Json(nullptr));
  }

  if (report.contains("variableStoreFindings")) {
    for (const Json &finding : report["variableStoreFindings"]) line(out, "VARS.fd", finding.get<std::string>());
  }
  line(out, "PlatformConfig",
       report["platformConfig"].is_null() ? "not set" : report["platformConfig"].get<std::string>());
  if (report.contains("dxe") && !report["dxe"].is_null()) {
    const Json &dxe = report["dxe"];
    std::string modes;
    for (const Json &mode : dxe["graphicsModes"]) modes += (modes.empty() ? "" : ", ") + mode.get<std::string>();
    // graphicsArrival picks the wording. "driver" also prints the adapter, "late" adds a remark to
    // the modes, and a word not tested for here prints the modes alone.
    if (dxe["graphicsArrival"] == "none") {
      line(out, "graphics", "no adapter");
    } else if (dxe["graphicsArrival"] == "driver") {
      std::string offered = modes.empty() ? std::string("no modes") : modes;
      // An unread status replaces the mode list, while the device row below is printed in either
      // case.
      if (dxe["graphics"].contains("unread")) {
        offered = "not read (status " + hexNumber(dxe["graphics"]["unread"].get<uint64_t>()) + ")";
      }
      line(out, "graphics", offered + " (BochsDisplayDxe after SetupPanel)");
      line(out, "", displayText(dxe["graphics"]["device"]));
    } else {
      line(out, "graphics", modes + (dxe["graphicsArrival"] == "late" ? " (arrived after SetupPanel started)" : ""));
    }
    formatDxeReportState(out, dxe);
  } else {
    line(out, "DXE", "not reached");
  }
  uint64_t peiNs = pei["virtualNanoseconds"].get<uint64_t>();
  // Stays 0 when DXE was not reached, so the total then equals the PEI time.
  uint64_t dxeNs =
      report.contains("dxe") && !report["dxe"].is_null() ? report["dxe"]["virtualNanoseconds"].get<uint64_t>() : 0;
  char time[96];
  // Nanoseconds divided by 1e6 are milliseconds, so 12345678 prints as 12.346. Even the largest
  // 64-bit counts take 18 characters each, which keeps the whole text below 96 bytes.
  std::snprintf(time, sizeof time, "%.3f ms (PEI %.3f ms, DXE %.3f ms)", (peiNs + dxeNs) / 1e6, peiNs / 1e6,
                dxeNs / 1e6);
  line(out, "virtual time", time);
  return out.str();
}

}  // namespace hearth::cli
