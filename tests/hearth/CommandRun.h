// Running the hearth command from a test through the shell: what it wrote to each stream and its exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Protocol.h"

namespace hearth::cli {

struct CommandRun {
  int status = -1;
  std::string out, err;
  Json json() const { return Json::parse(out); }
};

// Standard error goes through `errFile`, which is removed afterwards.
inline CommandRun runHearth(const std::string &arguments, const std::filesystem::path &errFile) {
  std::string command = std::string(HEARTH_COMMAND) + " " + arguments + " 2>'" + errFile.string() + "'";
  CommandRun run;
  FILE *pipe = popen(command.c_str(), "r");
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  run.status = WEXITSTATUS(pclose(pipe));
  std::ifstream in(errFile);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove(errFile);
  return run;
}

}  // namespace hearth::cli
