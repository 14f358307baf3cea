// The report channel's reader on any text: a report it accepts is decoded into the fields of a boot's document;
// anything else is refused with a line (ReportError).
#include <string_view>

#include "hearth/report/ReportJson.h"
#include "hearth/report/ReportReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace hearth::cli;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  try {
    ChannelReports reports = readChannel(text);
    peiStateJson(reports.pei, {}, {});
    if (reports.dxe) dxeStateJson(*reports.dxe);
  } catch (const ReportError &) {
  }
  try {
    readDxeReport(text);
  } catch (const ReportError &) {
  }
  return 0;
}
