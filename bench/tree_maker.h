// The site trees the benchmark works on, made in a temporary folder from a
// fixed seed so that every run measures the same trees.
#ifndef QUILLMARK_BENCH_TREE_MAKER_H_
#define QUILLMARK_BENCH_TREE_MAKER_H_

#include <cstdint>
#include <string>

namespace bench {

struct TreeShape {
  int files = 0;
  int folders = 0;             // including the root
  double php_share = 0.85;     // of the files, how many match "*.php*"
  double hidden_share = 0.03;  // of the folders, how many have a "." name
  uint64_t min_size = 0;       // file sizes, spread evenly on a log scale
  uint64_t max_size = 0;
};

struct MadeTree {
  std::string root;
  int files = 0;
  int folders = 0;
  int php_files = 0;  // files whose name matches "*.php*"
  uint64_t bytes = 0;
};

/// Makes a tree of `shape` at `root` (which must not exist yet).
MadeTree MakeSiteTree(const std::string& root, const TreeShape& shape, uint32_t seed);

/// Makes a site with `php_files` small PHP files beside `media_files`
/// files of `media_size` bytes each.
MadeTree MakeMediaTree(const std::string& root, int php_files, int media_files,
                       uint64_t media_size);

}  // namespace bench

#endif  // QUILLMARK_BENCH_TREE_MAKER_H_
