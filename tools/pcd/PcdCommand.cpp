// Builds images from platform descriptions and lists images, live databases out of boot reports, or a state's.
#include "pcd/PcdCommand.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "hearth/boot/BootCommand.h"
#include "hearth/cli/CommandLine.h"
#include "hearth/format/Files.h"
#include "hearth/format/HexText.h"
#include "imagetools/Builder.h"
#include "imagetools/Description.h"
#include "imagetools/Inspector.h"

namespace hearth::cli {

namespace {

// Registers the build and show subcommands and runs whichever one was parsed. Building writes two
// files, the image and its VPD region; showing takes database bytes from a boot report, from a
// boot of a state directory or from an image file, then hands them to one listing routine that
// sets the exit code. The options object ties the two steps together: registration binds its
// fields to the parser and stores the subcommand pointers, so it must come before the run, and the
// object must outlive parsing.
void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// The listing is printed before its verdict is taken, so a database whose listing is not ok is
// still shown in full and then reported through kExitError.
int show(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &vpd) {
  pcd::Listing listing = pcd::inspect(bytes, {vpd});
  std::cout << pcd::formatListing(listing);
  return listing.ok() ? kExitOk : kExitError;
}

}  // namespace

void addPcdCommands(CLI::App &pcd, PcdOptions &o) {
  pcd.require_subcommand(1);
  o.build = pcd.add_subcommand("build", "build the image of a platform description (its VPD region goes to IMAGE.vpd)");
  o.build->add_option("description", o.description, "platform description (TOML)")->required()->check(readableFile());
  o.build->add_option("-o,--output", o.output, "image file to write")->required()->check(notEmpty("file to write"));
  o.build->add_flag("--list", o.list, "list the image after building it");

  o.show = pcd.add_subcommand("show", "list every token, space, SKU and patch of an image or a live database");
  // Left optional for the parser because --report and --state can replace it; runPcdCommand
  // rejects a call that gives none of the three.
  auto *image = o.show->add_option("image", o.image, "image or live database bytes")->check(readableFile());
  o.show->add_option("--vpd", o.vpd, "VPD region, to show VPD values")->check(readableFile());
  auto *report = o.show->add_option("--report", o.report, "the live database of a `hearth boot --json` report")
                     ->check(readableFile())
                     ->excludes(image);
  addStateOptions(*o.show, o.stateDir, o.noWait, "the live database of a boot on this state (boots it)")
      ->excludes(image)
      ->excludes(report);
}

int runPcdCommand(CLI::App &, const PcdOptions &o) {
  if (*o.build) {
    pcd::BuiltImage built = pcd::buildImage(pcd::loadDescription(o.description));
    writeFile(o.output, built.image);
    writeFile(o.output + ".vpd", built.vpd);
    std::cout << "hearth: wrote " << o.output << " (" << built.image.size() << " bytes) and " << o.output << ".vpd\n";
    if (o.list) show(built.image, built.vpd);
    return kExitOk;
  }
  if (!o.report.empty()) {
    Json report = Json::parse(readBoundedText(o.report, file_kind::kBootReport), nullptr, false);
    if (report.is_discarded() || !report.contains("pei") || !report["pei"].contains("database")) {
      throw std::runtime_error(o.report + " is not a hearth boot report");
    }
    return show(unhex(report["pei"]["database"].get<std::string>()), {});
  }
  if (!o.stateDir.empty()) {
    BootOptions options;
    options.stateDir = o.stateDir;
    StateDirectory state(o.stateDir, lockPolicy(o.noWait));
    FlashVariableStore variables(state.loadImage());
    std::unique_ptr<Boot> boot = runBoot(options, variables);
    return show(unhex(boot->pei["database"].get<std::string>()), {});
  }
  if (o.image.empty()) throw std::invalid_argument("pcd show needs an image, --report or --state");
  std::vector<uint8_t> vpd = o.vpd.empty() ? readOptionalFile(o.image + ".vpd", file_kind::kVpdRegion)
                                           : readFile(o.vpd, file_kind::kVpdRegion);
  return show(readFile(o.image, file_kind::kDatabaseImage), vpd);
}

}  // namespace hearth::cli
