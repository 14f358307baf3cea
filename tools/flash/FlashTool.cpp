// hearth-flash: builds Hearth.fd for the firmware build (and a gdb script for it). The modules and DXE drivers are
// the platform's (image/PlatformModules.h) unless --modules or --dxe-drivers names others.
//   hearth-flash --platform platform/Hearth.toml --images build/firmware/images/flash
//                --sec build/firmware/images/SecCore.bin -o build/firmware/Hearth.fd
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "FlashImage.h"

// Turns the command line into flash inputs, has them built into one image in memory, and only then
// opens the output file, so a build that throws leaves an earlier image untouched. The gdb script
// is made from that same image object, so the two match. Errors thrown on the way end in one
// message on stderr and exit status 1.
int main(int argc, char **argv) {
  CLI::App app{"Build Hearth.fd, the flash image of the QEMU machine"};
  std::string platform, images, sec, output, gdb, debugImages, secElf, sourceDir = ".";
  // Optional, to tell an option left out from one that names nothing: without --modules the
  // platform's choice holds, while "--modules none" gives a list with no entries.
  std::optional<std::string> modules, dxeDrivers;
  app.add_option("--platform", platform, "platform description (TOML)")->required();
  app.add_option("--images", images, "directory of the PE32 and PE32+ images the flash holds")->required();
  app.add_option("--sec", sec, "SEC and the reset vector (SecCore.bin)")->required();
  app.add_option("--modules", modules,
                 "modules between the platform and report modules, comma separated, or none; dispatched as named, "
                 "whatever the machine (default: the platform's, each where the machine meets its conditions)");
  app.add_option("--dxe-drivers", dxeDrivers,
                 "DXE drivers after the DXE core, comma separated, or none (default: the tool's own list)");
  app.add_option("-o,--output", output, "the flash image to write")->required();
  app.add_option("--gdb-script", gdb, "also write a gdb script for the image");
  app.add_option("--debug-images", debugImages, "directory of the images with their DWARF (for --gdb-script)");
  app.add_option("--sec-elf", secElf, "SEC with its symbols (for --gdb-script)");
  app.add_option("--source-dir", sourceDir, "the source tree, for the debugger (for --gdb-script)");
  // The macro returns from main itself on a bad command line or --help, so the code below can rely
  // on the required options being set.
  CLI11_PARSE(app, argc, argv);
  try {
    auto split = [](const std::string &text) {
      std::vector<std::string> list;
      std::stringstream stream(text);
      for (std::string item; std::getline(stream, item, ',');) {
        // Empty items and the word none are dropped wherever they stand: "A,,B" gives A and B,
        // "none" gives an empty list.
        if (!item.empty() && item != "none") list.push_back(item);
      }
      return list;
    };
    std::optional<std::vector<std::string>> listed, drivers;
    if (modules) listed = split(*modules);
    if (dxeDrivers) drivers = split(*dxeDrivers);
    hearth::flash::FlashImage image =
        hearth::flash::buildFlashImage(hearth::flash::flashInputs(platform, images, sec, listed, drivers));
    for (const std::string &missing : image.missingModules)
      std::cerr << "hearth-flash: no image for " << missing << "\n";
    std::ofstream out(output, std::ios::binary);
    out.write(reinterpret_cast<const char *>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    // One check covers open, write and flush: a stream that failed to open ignores the write and
    // still reports failure here.
    if (!out.flush()) throw std::runtime_error("cannot write " + output);
    if (!gdb.empty()) {
      std::ofstream script(gdb);
      script << hearth::flash::gdbScript(image, secElf, debugImages, sourceDir, "localhost:1234");
    }
    std::cout << "hearth-flash: wrote " << output << ": VPD " << image.vpdUsed << " bytes, boot volume "
              << image.bootVolumeUsed << " of 1048576 bytes, SEC " << image.secUsed << " bytes\n";
    // Missing modules do not stop the build. The image is written and the summary printed, but
    // status 1 tells a calling script that it is incomplete.
    return image.missingModules.empty() ? 0 : 1;
  } catch (const std::exception &error) {
    std::cerr << "hearth-flash: " << error.what() << "\n";
    return 1;
  }
}
