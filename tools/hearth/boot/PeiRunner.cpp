// hearth-pei: the IA32 half of `hearth boot`. Reads a boot request (JSON) on stdin, runs the PEI phase on the
// emulated machine, and writes the report (JSON, with the HOB list for the DXE phase) on stdout.
#include <exception>
#include <iostream>
#include <iterator>

#include <unistd.h>

#include "BootRequest.h"
#include "PeiReport.h"
#include "hearth/format/ReportEncoding.h"
#include "machine/PhysicalRegion.h"
#include "pei/FaultReport.h"

int main(int, char **argv) {
  using namespace hearth::cli;
  // The flash sits just below 4 GiB, where a randomized stack may lie.
  hearth::restartWithoutAddressRandomization(argv);
  // A module that faults ends the runner with one line that says where, in place of the report.
  hearth::fault::installReport(STDOUT_FILENO);
  try {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    BootRequest request = bootRequestFromJson(decodeReport(Json::parse(input)));
    std::cout << dumpReport(runPeiPhase(request)) << '\n';
    return 0;
  } catch (const std::exception &error) {
    std::cout << dumpReport(Json{{"error", error.what()}}) << '\n';
    return 1;
  }
}
