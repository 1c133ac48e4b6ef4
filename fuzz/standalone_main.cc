// Runs a fuzz target without libFuzzer, as the normal test build does: over
// every file of the given corpus folders, then over random inputs from a
// fixed seed, so that a run is repeatable and a failure can be reproduced.
//
//   fuzz_<target> [--random=N] [--seed=S] [corpus folder or file]...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"

namespace {

std::vector<std::string> InputFiles(const std::string& path) {
  std::vector<std::string> files;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  if (!S_ISDIR(st.st_mode)) return {path};
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    std::fprintf(stderr, "cannot read folder %s\n", path.c_str());
    std::exit(2);
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string file = path + "/" + name;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(file);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

void RunOne(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Mostly bytes that mean something to paths, PHP strings and URLs, so that
// short random inputs still reach the interesting cases.
std::string RandomInput(std::mt19937& generator) {
  static const char kTelling[] = "/\"$\\{}.\n\r\t\x1b\x7f\xff\xc3%?<>0x7aC";
  const size_t telling = sizeof kTelling - 1;
  std::string input;
  input.push_back(generator() % 4 == 0 ? '\0' : ',');  // the separator
  const size_t length = generator() % 48;
  for (size_t i = 0; i < length; ++i) {
    unsigned pick = generator() % 8;
    if (pick == 0) {
      input.push_back(input[0]);  // start the next string
    } else if (pick < 6) {
      input.push_back(kTelling[generator() % telling]);
    } else {
      input.push_back(static_cast<char>(generator()));
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  long random_runs = 10000;
  unsigned long seed = 1;
  size_t corpus_runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--random=", 0) == 0) {
      random_runs = std::strtol(arg.c_str() + 9, nullptr, 10);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::strtoul(arg.c_str() + 7, nullptr, 10);
    } else {
      for (const std::string& file : InputFiles(arg)) {
        std::ifstream in(file, std::ios::binary);
        RunOne(std::string(std::istreambuf_iterator<char>(in), {}));
        ++corpus_runs;
      }
    }
  }
  std::mt19937 generator(static_cast<std::mt19937::result_type>(seed));
  for (long i = 0; i < random_runs; ++i) RunOne(RandomInput(generator));
  std::printf("%zu corpus inputs and %ld random inputs (seed %lu) passed\n", corpus_runs,
              random_runs, seed);
  return 0;
}
