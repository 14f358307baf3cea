// hearth-pcd: builds a configuration database image from a platform description, and lists any image.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <iterator>

#include "Builder.h"
#include "Inspector.h"

namespace {

// Runs one of two subcommands: build loads a description, builds the image in memory and writes it
// out, while inspect reads an image back and prints its listing. Parsing fills local strings, and
// the branch on the build subcommand then picks the path. Exceptions thrown on either path end in
// a single handler that prints the message to stderr.
std::vector<uint8_t> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Configuration database images: build from a platform description, inspect any image"};
  // Exactly one subcommand must be given, so when build was not parsed the code below can take
  // inspect for granted.
  app.require_subcommand(1);

  std::string description, imagePath, vpdPath;
  CLI::App *build = app.add_subcommand("build", "build the image (and VPD region) of a platform description");
  build->add_option("description", description, "platform description (TOML)")->required();
  build->add_option("-o,--output", imagePath, "image file to write")->required();
  build->add_option("--vpd", vpdPath, "VPD region file to write");
  bool listAfter = false;
  build->add_flag("--list", listAfter, "list the image after building it");

  std::string inspectPath, inspectVpd;
  CLI::App *inspectCommand = app.add_subcommand("inspect", "list every token, space, SKU and patch of an image");
  inspectCommand->add_option("image", inspectPath, "image or live database bytes")->required();
  inspectCommand->add_option("--vpd", inspectVpd, "VPD region, to show VPD values");

  // The macro returns from main by itself on a parse error or a help request, so nothing below
  // runs with half-filled options.
  CLI11_PARSE(app, argc, argv);
  try {
    if (*build) {
      hearth::pcd::BuiltImage built = hearth::pcd::buildImage(hearth::pcd::loadDescription(description));
      writeFile(imagePath, built.image);
      if (!vpdPath.empty()) writeFile(vpdPath, built.vpd);
      if (listAfter) std::cout << hearth::pcd::formatListing(hearth::pcd::inspect(built.image, {built.vpd}));
      return 0;
    }
    std::vector<uint8_t> bytes = readFile(inspectPath);
    std::vector<uint8_t> vpd = inspectVpd.empty() ? std::vector<uint8_t>{} : readFile(inspectVpd);
    hearth::pcd::Listing listing = hearth::pcd::inspect(bytes, {vpd});
    std::cout << hearth::pcd::formatListing(listing);
    // Three exit codes are kept apart: 0 for a listing that is ok, 2 for one that was printed but
    // is not, and 1 for an exception.
    return listing.ok() ? 0 : 2;
  } catch (const std::exception &error) {
    std::cerr << "hearth-pcd: " << error.what() << "\n";
    return 1;
  }
}
