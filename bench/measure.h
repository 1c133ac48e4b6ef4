// Timing, process and memory helpers of the benchmark.
#ifndef QUILLMARK_BENCH_MEASURE_H_
#define QUILLMARK_BENCH_MEASURE_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values);

/// Runs `argv` with its output sent to /dev/null and returns the
/// milliseconds from spawn to exit. Throws when it cannot run or fails.
double TimeCommand(const std::vector<std::string>& argv);

/// Runs `argv` and returns its standard output. Throws on failure.
std::string CommandOutput(const std::vector<std::string>& argv);

/// A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); pid 0 is this
/// process. -1 when it cannot be read.
long long StatusBytes(const char* field, pid_t pid = 0);

/// Removes a tree (rm -rf), without timing it.
void RemoveTree(const std::string& path);

/// Free bytes for an unprivileged user on the file system of `path`.
unsigned long long FreeBytes(const std::string& path);

/// How long a program takes from spawn until its first top-level window is
/// mapped on the X display, seen from outside through the X server, and its
/// peak resident memory once it has settled.
struct StartupFigures {
  double ms = -1;
  long long peak_rss = -1;
};
StartupFigures TimeStartup(const std::string& program, bool read_memory);

}  // namespace bench

#endif  // QUILLMARK_BENCH_MEASURE_H_
