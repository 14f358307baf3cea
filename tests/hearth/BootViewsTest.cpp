// What `hearth boot` shows besides its summary: the trace of every access, the memory map, the comparison of two
// reports, and the report as a program reads it (its format, its configuration, its errors).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "HearthCommandFixture.h"
#include "hearth/format/HexText.h"

namespace hearth::cli {
namespace {

// Runs the command once or more in each test and checks either the JSON report or the text printed
// from the same kind of boot. The tests call boot() where they parse a report, and hearth() with a
// whole argument line where they match text or run diff. field() and findRecord() reduce a trace
// array to what a test compares, and save() puts a report or platform file on disk so that a later
// command can read it back. Several checks compare separate boots with each other, so they hold
// only while a boot is reproducible, virtual times included.
std::set<std::string> field(const Json &trace, const char *key) {
  std::set<std::string> values;
  for (const Json &record : trace) values.insert(record[key].get<std::string>());
  return values;
}

// Returns the first match in trace order, or nullptr, so callers assert before they dereference.
// The pointer refers into `trace`, which must outlive it: pass a named report's trace, not that of
// a temporary.
const Json *findRecord(const Json &trace, const std::string &name, const std::string &access,
                       const std::string &value) {
  for (const Json &record : trace) {
    // A record without a "value" key compares as the empty string; name and access are read with
    // [], so each record must have them.
    if (record["name"] == name && record["access"] == access && record.value("value", "") == value) return &record;
  }
  return nullptr;
}

class BootViewsTest : public HearthCommandTest {
 protected:
  // Creates the directory first, since opening a stream in a missing one fails without an
  // exception. The stream is a temporary, closed at the end of its statement, so the text is on
  // disk before the path is returned. A second save under the same name replaces the first.
  std::filesystem::path save(const std::string &name, const std::string &text) {
    std::filesystem::create_directories(state_);
    std::filesystem::path path = state_ / name;
    std::ofstream(path) << text;
    return path;
  }
};

// Each access is put down to the image whose code made it, in the order and at the virtual time it was made, and
// the chipset's registers carry their datasheet names.
TEST_F(BootViewsTest, TheTraceShowsEachModulesAccessesInOrderWithTheRegistersNames) {
  CommandRun run = boot("--trace");
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = run.json();
  const Json &trace = report["trace"];
  ASSERT_GT(trace.size(), 100u);
  EXPECT_FALSE(report["pei"].contains("trace")) << "the pei part keeps the shape both worlds compare";
  std::set<std::string> modules = field(trace, "module");
  for (const char *module :
       {"HearthPlatform", "SmramGate", "TpmScout", "HearthReport", "SetupPanel", "BochsDisplayDxe"}) {
    EXPECT_TRUE(modules.count(module)) << module;
  }
  uint64_t last = 0;
  bool dxe = false;
  // Equal times pass, as two accesses may share one virtual instant. `dxe` latches at the first
  // DXE record and each record from then on must be DXE too: pei, dxe, pei fails at the third.
  for (const Json &record : trace) {
    uint64_t time = record["nanoseconds"].get<uint64_t>();
    EXPECT_GE(time, last) << record.dump();
    last = time;
    dxe = dxe || record["phase"] == "dxe";
    if (dxe) EXPECT_EQ(record["phase"], "dxe") << "DXE follows PEI";
  }
  // Without this a trace holding PEI records alone would pass the loop above.
  EXPECT_TRUE(dxe);

  // SmramGate opens TSEG with ESMRAMC = T_EN | TSEG 8M+ | the read-only cache bits.
  const Json *esmramc = findRecord(trace, "Q35 ESMRAMC", "write", "0x3F");
  ASSERT_NE(esmramc, nullptr);
  EXPECT_EQ((*esmramc)["module"], "SmramGate");
  EXPECT_EQ((*esmramc)["kind"], "pci");
  EXPECT_EQ((*esmramc)["pci"], "00:00.0");
  EXPECT_EQ((*esmramc)["address"], "0x9E");
  EXPECT_EQ((*esmramc)["width"], 1);
  // HearthReport writes at the end of PEI, from a callback: still its own code, so still its accesses.
  std::set<std::string> reporters;
  // A set, so the number of writes does not matter, but the equality below fails if any other
  // module or phase writes to the channel.
  for (const Json &record : trace) {
    if (record["name"] == "report channel")
      reporters.insert(record["phase"].get<std::string>() + " " + record["module"].get<std::string>());
  }
  EXPECT_EQ(reporters, (std::set<std::string>{"pei HearthReport", "dxe HearthDxeReport"}));

  CommandRun text = hearth("boot --trace --state '" + state_.string() + "'");
  ASSERT_EQ(text.status, 0) << text.err;
  // Column padding may vary, but the value must end its line, so a longer number beginning with
  // 0x3F does not match.
  EXPECT_TRUE(
      std::regex_search(text.out, std::regex(R"(us  SmramGate +pci 00:00\.0 0x9E +Q35 ESMRAMC +write 1  0x3F\n)")))
      << text.out.substr(0, 2000);
}

TEST_F(BootViewsTest, TheTraceKeepsOnlyWhatItsFiltersAskFor) {
  // The module and kind sets are compared for equality, so a filter fails both when it lets
  // something else through and when it loses something named here. The addresses are an inclusive
  // range: 0 to ~0 leaves them unchecked, and 0x9D to 0x9D allows that register alone. No row
  // passes --trace, so a filter by itself must turn the trace on.
  const struct {
    std::string options;
    std::set<std::string> modules, kinds;
    uint64_t first, last;
  } cases[] = {
      {"--trace-module SmramGate --trace-kind pci,flag", {"SmramGate"}, {"pci", "flag"}, 0, ~0ULL},
      {"--trace-kind mmio --trace-range 0xFED40000-0xFED40FFF", {"TpmScout"}, {"mmio"}, 0xFED40000, 0xFED40FFF},
      // SMRAM's control: programmed in PEI, locked at the end of DXE and read by both reports.
      {"--trace-range 0x9D", {"SmramGate", "HearthReport", "SmramAccessDxe", "HearthDxeReport"}, {"pci"}, 0x9D, 0x9D},
      {"--machine pc --trace-kind pci --trace-module TpmScout", {"TpmScout"}, {"pci"}, 0, ~0ULL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    CommandRun run = boot(c.options);
    ASSERT_EQ(run.status, 0) << run.err;
    Json report = run.json();
    const Json &trace = report["trace"];
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(field(trace, "module"), c.modules);
    EXPECT_EQ(field(trace, "kind"), c.kinds);
    for (const Json &record : trace) {
      // Addresses are text in the report and have to become numbers before the range can be
      // compared.
      uint64_t address = hexValue(record["address"]);
      EXPECT_TRUE(address >= c.first && address <= c.last) << record.dump();
    }
  }
  // A limit keeps the first records and counts the rest.
  Json all = boot("--trace").json(), some = boot("--trace-limit 10").json();
  // Fatal, because the loop below indexes the first ten records.
  ASSERT_EQ(some["trace"].size(), 10u);
  // The two traces come from separate boots, so this needs both to make the same number of
  // accesses: 250 in all would mean 240 dropped.
  EXPECT_EQ(some["traceDropped"].get<uint64_t>(), all["trace"].size() - 10);
  // Whole records are compared, times included, so the limit must not change what the kept records
  // say.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(some["trace"][i], all["trace"][i]);
  // The count must be present even when nothing was dropped: a missing key would read as null,
  // which is not equal to 0.
  EXPECT_EQ(all["traceDropped"], 0);
  CommandRun text = hearth("boot --trace-limit 10 --state '" + state_.string() + "'");
  EXPECT_NE(text.out.find("... and " + std::to_string(all["trace"].size() - 10) + " more accesses past the first 10"),
            std::string::npos)
      << text.out;

  // The i440FX's registers have names of their own: TpmScout reaches the PM block through the PIIX4.
  std::set<std::string> names =
      field(boot("--machine pc --trace-kind pci --trace-module TpmScout").json()["trace"], "name");
  EXPECT_TRUE(names.count("PIIX4 PM PMBA")) << Json(names).dump();
  names = field(boot("--trace-kind mmio --trace-module TpmScout").json()["trace"], "name");
  EXPECT_TRUE(names.count("TPM CRB LOC_STATE (locality 0)")) << Json(names).dump();
}

TEST_F(BootViewsTest, TheMapDrawsTheMemoryTheBootLeaves) {
  CommandRun q35 = hearth("boot --map --state '" + state_.string() + "'");
  ASSERT_EQ(q35.status, 0) << q35.err;
  for (const char *expected :
       {"(q35, 2 GiB)", "TSEG reserved page: closed, cacheable, allocated", "TSEG: closed, cacheable",
        "PEI memory: HOBs and pool", "flash: SEC and the reset vector", "flash: boot firmware volume",
        "flash unit 1, VARS.fd", "TPM registers (crb)", "standard VGA framebuffer", "PCI Express configuration window",
        "0x7F000000 +", "0xFFC00000 +", "0x100000000 +"}) {
    EXPECT_NE(q35.out.find(expected), std::string::npos) << expected << "\n" << q35.out;
  }
  // Top down, each region's bottom above the next one's top.
  std::regex edge(R"(^ *(0x[0-9A-F]+) \+)");
  // Starts at the largest value so that the first region passes whatever its address. The
  // comparison is strict, so a region drawn twice fails.
  uint64_t previous = ~0ULL;
  std::stringstream lines(q35.out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    // Titles and other lines that do not begin with an address and a plus sign take no part in the
    // ordering.
    if (!std::regex_search(text, m, edge)) continue;
    uint64_t address = std::stoull(m[1].str(), nullptr, 16);
    EXPECT_LT(address, previous) << text;
    previous = address;
  }
  // The lowest region must start at address 0. This also fails if no line matched the pattern,
  // since `previous` would still be ~0.
  EXPECT_EQ(previous, 0u);

  // 8G puts part of the RAM above 4 GiB, while the i440FX machine and the two "none" options take
  // away the regions that must be absent below.
  CommandRun pc = hearth("boot --map --machine pc --memory 8G --tpm none --gop none --state '" + state_.string() + "'");
  ASSERT_EQ(pc.status, 0) << pc.err;
  EXPECT_NE(pc.out.find("RAM above 4 GiB"), std::string::npos) << pc.out;
  for (const char *absent : {"TSEG", "TPM registers", "framebuffer", "PCI Express"}) {
    EXPECT_EQ(pc.out.find(absent), std::string::npos) << absent;
  }
}

TEST_F(BootViewsTest, DiffPrintsOnlyWhatTwoReportsShowDifferently) {
  std::filesystem::path plain = save("plain.json", boot().out);
  // A second boot, not a copy of the first file, so "no differences" also shows that repeated
  // boots agree in what diff compares.
  std::filesystem::path again = save("again.json", boot().out);
  std::filesystem::path sku = save("sku.json", boot("--sku 2").out);
  CommandRun same = hearth("diff '" + plain.string() + "' '" + again.string() + "'");
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "no differences\n");

  CommandRun differ = hearth("diff '" + plain.string() + "' '" + sku.string() + "'");
  // The exit status separates the outcomes: 0 for no differences, 1 for differences, and 2 when an
  // input cannot be compared.
  EXPECT_EQ(differ.status, 1) << differ.err;
  // SKU 2's patches: a later board revision, and the SKU the database now names; its TSEG is the machine's, which
  // HearthPlatform writes over the SKU's.
  EXPECT_NE(differ.out.find("/pei/tokens/14 BOARD_REVISION/value: 2 -> 3"), std::string::npos) << differ.out;
  EXPECT_EQ(differ.out.find("TOKEN_TSEG_MEGABYTES"), std::string::npos) << differ.out;
  // rfind with position 0 can match only at the start, so this asks that the output begin with the
  // console section.
  EXPECT_EQ(differ.out.rfind("console:\n", 0), 0u) << differ.out;
  // The leading newline ties the plus sign to the start of a line, where it marks a line that only
  // the second report has.
  EXPECT_NE(differ.out.find("\n+ TokenVault - Set current SKU Id to 0x2.\n"), std::string::npos) << differ.out;
  EXPECT_EQ(differ.out.find("+ TpmScoutEntryPoint"), std::string::npos) << "lines both consoles have stay out";
  EXPECT_EQ(differ.out.find("virtualNanoseconds"), std::string::npos) << "time is not something a module shows";
  EXPECT_EQ(differ.out.find("/configuration"), std::string::npos);

  CommandRun missing = hearth("diff '" + plain.string() + "' '" + (state_ / "nowhere.json").string() + "'");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("nowhere.json: no such file"), std::string::npos) << missing.err;
  // Valid JSON of the wrong shape, so the refusal comes from the check for a report and not from
  // the parser.
  CommandRun notReport = hearth("diff '" + plain.string() + "' '" + save("x.json", "[1, 2]").string() + "'");
  EXPECT_EQ(notReport.status, 2);
  EXPECT_NE(notReport.err.find("is not a report"), std::string::npos) << notReport.err;
}

TEST_F(BootViewsTest, AReportCarriesItsConfigurationAndBootsAgainFromIt) {
  CommandRun first = boot(
      "--machine q35 --memory 1G --tpm tis --gop 800x600,1024x768 --sku 2 --default-store 1 "
      "--boot-mode s3 --modules TpmScout --tseg-mbytes 8");
  ASSERT_EQ(first.status, 0) << first.err;
  Json report = first.json();
  EXPECT_EQ(report["formatVersion"], 2);
  const Json &c = report["configuration"];
  // 1G is 2^30, or 0x40000000, and is carried as hexadecimal text, unlike small figures such as
  // the default store.
  EXPECT_EQ(c["memoryBytes"], "0x40000000");
  EXPECT_EQ(c["sku"], "0x2");
  EXPECT_EQ(c["defaultStore"], 1);
  EXPECT_EQ(c["graphics"], "800x600,1024x768");
  EXPECT_EQ(c["modules"], Json::array({"TpmScout"}));
  EXPECT_EQ(c["tsegMegabytes"], 8);
  EXPECT_EQ(c["platformFile"], "");

  std::filesystem::path saved = save("first.json", first.out);
  CommandRun again = boot("--from '" + saved.string() + "'");
  ASSERT_EQ(again.status, 0) << again.err;
  // Compares the output byte for byte, so an option that the configuration failed to carry would
  // show here if it changes anything in the report.
  EXPECT_EQ(again.out, first.out) << "the same machine gives the same report";

  // A platform file travels as its absolute path.
  std::filesystem::path description = save("platform.toml", "");
  // save() has just created an empty file under this name, so without overwrite_existing the copy
  // would throw.
  std::filesystem::copy_file(HEARTH_SOURCE_DIR "/platform/Hearth.toml", description,
                             std::filesystem::copy_options::overwrite_existing);
  Json withFile = boot("--platform '" + description.string() + "'").json();
  EXPECT_EQ(withFile["configuration"]["platformFile"], description.string());
  // Null means that no module list was asked for, which differs from a list naming some, as in the
  // first report.
  EXPECT_TRUE(withFile["configuration"]["modules"].is_null()) << "the machine type's own list";

  // The first two rows show that a machine option beside --from is refused and does not override
  // the saved value. The last file parses as JSON but lacks the configuration to boot from.
  const struct {
    std::string options, message;
  } refused[] = {{"--from '" + saved.string() + "' --tpm crb", "--tpm"},
                 {"--from '" + saved.string() + "' --tseg-mbytes 16", "--tseg-mbytes"},
                 {"--machine pc --tseg-mbytes 8", "an i440FX machine has no TSEG"},
                 {"--from '" + (state_ / "none.json").string() + "'", "none.json: no such file"},
                 {"--from '" + save("old.json", R"({"pei": {}})").string() + "'", "has no configuration"}};
  for (const auto &c : refused) {
    SCOPED_TRACE(c.options);
    CommandRun run = boot(c.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// The summary says what its figures mean, not only what they are.
TEST_F(BootViewsTest, TheSummaryDecodesWhatItShows) {
  // The absent texts matter as much as the present ones: with --tpm none the registers still read
  // as TIS, yet the summary must not claim a TIS interface.
  const struct {
    std::string options;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"",
       {"PCD_ACCESS_PPI 06E81C58-4AD7-44BC-8390-F10265F72480",
        "TOKEN_DATABASE_HOB EA296D92-0B69-423C-8C28-33B4E0A91268", "state 0x1A (closed, cacheable, allocated)",
        "state 0xA (closed, cacheable)",
        "9 TOKEN_TPM_DEVICE_GUID: 00000000-0000-0000-0000-000000000000 -> DISCRETE_TPM2_DEVICE "
        "286BF25A-C2C3-408C-B3B4-25E6758B7317",
        "database HOBs   2: the live database, then", "SKU             in use 0x0 (none asked for)",
        "TPM             interface CRB (token 12 = 0x2)",
        "DXE tokens      34 preferred width = 800, 30 preferred height = 600"},
       {}},
      // With a SKU chosen, TokenVault hands on only the live database.
      {"--sku 2", {"SKU             in use 0x2 (asked for 0x2)"}, {"database HOBs"}},
      {"--tpm none",
       {"none detected: the registers read as TIS 1.3 (token 12 = 0x0) but no locality was granted"},
       {"interface TIS"}},
      {"--tpm floating", {"none detected: no interface answers at 0xFED40000, recorded as none (token 12 = 0x3)"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    CommandRun run = hearth("boot --state '" + state_.string() + "' " + c.options);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string &text : c.present)
      EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    for (const std::string &text : c.absent) EXPECT_EQ(run.out.find(text), std::string::npos) << text;
  }
}

// A program that asked for JSON gets JSON, an error included; 64-bit values keep every bit.
TEST_F(BootViewsTest, JsonReportsStayJsonAndLoseNoBits) {
  for (const std::string options : {"--memory 3X", "--trace-kind bogus", "--trace-range 0x10-0x1", "--sku"}) {
    SCOPED_TRACE(options);
    CommandRun run = boot(options);
    EXPECT_EQ(run.status, 1);
    // With exceptions turned off, text that is not JSON gives a discarded value, so the next line
    // can fail with the output shown instead of the parser throwing.
    Json error = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(error.is_discarded()) << run.out;
    EXPECT_EQ(error["formatVersion"], 2);
    EXPECT_FALSE(error["completed"].get<bool>());
    // The same message must reach both streams: the JSON on standard output and the plain error on
    // standard error.
    EXPECT_NE(run.err.find(error["error"].get<std::string>()), std::string::npos) << run.err;
  }

  std::ifstream in(HEARTH_SOURCE_DIR "/platform/Hearth.toml");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Above 2^63 and odd: a double would have rounded it.
  size_t at = text.find("value = 0xB0000000");
  // Guards the replace, which would throw on npos if the shipped description no longer held this
  // text.
  ASSERT_NE(at, std::string::npos);
  // 18 is the length of the text searched for: 8 characters up to the number and 10 for the
  // number. The new value is quoted because a TOML integer is a signed 64-bit number and cannot
  // hold it.
  text.replace(at, 18, "value = \"0xFEDCBA9876543211\"");
  std::filesystem::path description = save("wide.toml", text);
  CommandRun run = boot("--platform '" + description.string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  // The edited entry is token 5, and its value must come back digit for digit, down to the final
  // 1.
  EXPECT_EQ(token(run.json(), 5), "0xFEDCBA9876543211");
  EXPECT_EQ(run.json()["machine"]["memoryBytes"], "0x80000000");
}

}  // namespace
}  // namespace hearth::cli
