// The PEI phase runs in a 32-bit process, as PEI runs on an IA32 processor; this side feeds it and reads back.
#include "PeiProcess.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "BootSettings.h"
#include "hearth/report/ReportJson.h"
#include "hearth/format/ReportEncoding.h"

extern char **environ;

#ifndef HEARTH_PEI_RUNNER_DEFAULT
#define HEARTH_PEI_RUNNER_DEFAULT "hearth-pei"
#endif

namespace hearth::cli {

namespace {

// A module's fault ended the runner: the modules that returned before it, the one that faulted, and of the
// machine's state only what the host knows without a report (the image's own tokens).
Json faultedPei(const Json &line, const BootRequest &request) {
  Json modules = Json::array();
  for (const Json &run : line.value("modules", Json::array())) {
    uint64_t status = run["status"].get<uint64_t>();
    modules.push_back({{"name", run["name"]},
                       {"result", (status & 0x80000000u) != 0 ? "failed" : "returned"},
                       {"status", statusText(status, true)}});
  }
  Json fault = line.at("fault");
  std::string module = fault.value("module", "");
  fault.erase("module");
  modules.push_back({{"name", module.empty() ? "(no module)" : module}, {"result", "faulted"}, {"fault", fault}});
  PeiBootConfig config = bootConfigFor(request);
  Json report = {{"completed", false}, {"console", ""}, {"modules", modules}};
  Json state = peiStateJson(PeiReportData{}, config.databaseImage, config.vpdRegion);
  for (auto &[key, value] : state.items()) report[key] = value;
  report["virtualNanoseconds"] = 0;
  return report;
}

}  // namespace

std::filesystem::path peiRunnerPath() {
  if (const char *path = std::getenv("HEARTH_PEI_RUNNER"); path != nullptr && *path != '\0') return path;
  return HEARTH_PEI_RUNNER_DEFAULT;
}

Json runPeiProcess(const BootRequest &request) {
  std::filesystem::path runner = peiRunnerPath();
  if (access(runner.c_str(), X_OK) != 0) {
    throw std::runtime_error("the PEI runner " + runner.string() + " is not built (scripts/build.sh builds it)");
  }
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string path = runner.string();
  char *argv[] = {path.data(), nullptr};
  pid_t child = 0;
  int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  if (spawned != 0) {
    close(toChild[1]);
    close(fromChild[0]);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));
  }

  // The runner reads the whole request before it writes anything, so writing first cannot deadlock.
  std::string input = dumpReport(toJson(request));
  const char *data = input.data();
  size_t left = input.size();
  while (left > 0) {
    ssize_t n = write(toChild[1], data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  close(toChild[1]);
  std::string output;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fromChild[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(fromChild[0]);
  int status = 0;
  waitpid(child, &status, 0);

  // A fault's line, then the console as it stood, if the runner got as far as writing it (reading the console
  // may fault again, which ends the runner by the signal).
  size_t end = output.find('\n');
  Json line = output.rfind("{\"fault\":", 0) == 0 && end != std::string::npos
                  ? Json::parse(output.substr(0, end), nullptr, false)
                  : Json();
  if (line.is_object() && line.contains("fault")) {
    Json report = faultedPei(line, request);
    Json console = Json::parse(output.substr(end + 1), nullptr, false);
    if (console.is_object() && console.contains("console")) report["console"] = decodeReport(console)["console"];
    return report;
  }
  Json report = decodeReport(Json::parse(output, nullptr, false));
  if (report.is_discarded() || !report.is_object()) {
    std::string how = WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                                strsignal(WTERMSIG(status)) + ")"
                                          : "ended with exit status " + std::to_string(WEXITSTATUS(status));
    throw std::runtime_error("the PEI runner " + how + " without a report");
  }
  if (report.contains("error")) throw std::runtime_error(report["error"].get<std::string>());
  return report;
}

}  // namespace hearth::cli
