/*
 * Fills a new folder with generated files and returns the totals of what it wrote. MakeSiteTree
 * takes parents, names, file kinds and sizes from one seeded generator, so adding, dropping or
 * moving a draw changes what follows it; MakeMediaTree draws nothing at random. Both end with an
 * exception at the first folder or file they cannot create, leaving what was already made.
 */
#include "bench/tree_maker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {

const char* const kWords[] = {"admin", "user",  "cart",   "shop",  "blog",   "lib",
                              "core",  "theme", "plugin", "ajax",  "api",    "cache",
                              "form",  "mail",  "menu",   "page",  "search", "util",
                              "view",  "model", "image",  "media", "config", "lang"};
// The plain ending fills four of the seven places, so about 57% of the PHP files get it. Each
// entry contains ".php", which the php_files count relies on.
const char* const kPhpEndings[] = {".php",     ".php",  ".php",      ".php",
                                   ".inc.php", ".php5", ".class.php"};
const char* const kOtherEndings[] = {".html", ".css", ".js", ".png", ".txt", ".tpl"};

template <typename T, size_t N>
const T& Pick(const T (&items)[N], std::mt19937& random) {
  return items[std::uniform_int_distribution<size_t>(0, N - 1)(random)];
}

void MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) throw std::runtime_error("cannot create " + path);
}

// Content that looks like a PHP source, repeated as far as needed.
const std::string& Filler() {
  // Built once, at the first call, to at least 1 MiB. Each added line carries the offset at which
  // it starts, so no two are the same.
  static const std::string text = [] {
    std::string line = "<?php\n// generated for the Quillmark benchmark\n";
    std::string body;
    while (body.size() < (1u << 20)) {
      body += line;
      line = "$value = strtolower(trim($input)) . \"" + std::to_string(body.size()) + "\";\n";
    }
    return body;
  }();
  return text;
}

void WriteFileOfSize(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const std::string& filler = Filler();
  // write may take less than asked, so only what it took is subtracted. Each round starts again at
  // the top of the filler, and a size of 0 leaves an empty file.
  while (size > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, filler.size()));
    ssize_t written = write(fd, filler.data(), chunk);
    if (written <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    size -= static_cast<uint64_t>(written);
  }
  close(fd);
}

}  // namespace

MadeTree MakeSiteTree(const std::string& root, const TreeShape& shape, uint32_t seed) {
  std::mt19937 random(seed);
  MadeTree made;
  made.root = root;
  std::vector<std::string> folders{root};
  MakeFolder(root);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 1; i < shape.folders; ++i) {
    // A parent among the folders made so far gives a tree about ln(n) deep.
    const std::string& parent =
        folders[std::uniform_int_distribution<size_t>(0, folders.size() - 1)(random)];
    // The running number keeps names apart even when the same word is drawn twice under one
    // parent.
    std::string name = (unit(random) < shape.hidden_share ? "." : "") +
                       std::string(Pick(kWords, random)) + std::to_string(i);
    // parent refers into folders and may dangle once push_back grows it, so the new path is read
    // through back().
    folders.push_back(parent + "/" + name);
    MakeFolder(folders.back());
  }
  made.folders = shape.folders;
  // Limits of 0 are raised to 1, because the logarithm of 0 is not finite.
  const double log_min = std::log(static_cast<double>(std::max<uint64_t>(shape.min_size, 1)));
  const double log_max = std::log(static_cast<double>(std::max<uint64_t>(shape.max_size, 1)));
  for (int i = 0; i < shape.files; ++i) {
    const std::string& folder =
        folders[std::uniform_int_distribution<size_t>(0, folders.size() - 1)(random)];
    bool php = unit(random) < shape.php_share;
    std::string name = std::string(Pick(kWords, random)) + "_" + Pick(kWords, random) +
                       std::to_string(i) +
                       (php ? Pick(kPhpEndings, random) : Pick(kOtherEndings, random));
    uint64_t size = 0;
    if (shape.max_size > 0) {
      // With sizes from 100 to 10000, a draw of 0.5 gives about 1000, so roughly half of the files
      // fall below that.
      size = static_cast<uint64_t>(std::exp(log_min + (log_max - log_min) * unit(random)));
    }
    WriteFileOfSize(folder + "/" + name, size);
    made.bytes += size;
    made.php_files += php ? 1 : 0;
  }
  made.files = shape.files;
  return made;
}

MadeTree MakeMediaTree(const std::string& root, int php_files, int media_files,
                       uint64_t media_size) {
  MadeTree made;
  made.root = root;
  MakeFolder(root);
  MakeFolder(root + "/media");
  made.folders = 2;
  for (int i = 0; i < php_files; ++i) {
    WriteFileOfSize(root + "/page" + std::to_string(i) + ".php", 2000);
    made.bytes += 2000;
  }
  for (int i = 0; i < media_files; ++i) {
    WriteFileOfSize(root + "/media/film" + std::to_string(i) + ".mp4", media_size);
    made.bytes += media_size;
  }
  // With 10 pages and 2 films of 5000 bytes, files is 12 and bytes is 30000.
  made.files = php_files + media_files;
  made.php_files = php_files;
  return made;
}

}  // namespace bench
