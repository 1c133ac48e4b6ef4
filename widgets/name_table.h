// The file list's entries in as little memory as they fit in: a site of a
// million files must list in well under the memory of a million strings.
#ifndef QUILLMARK_WIDGETS_NAME_TABLE_H_
#define QUILLMARK_WIDGETS_NAME_TABLE_H_

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace widgets {

/// An array that grows in place: its pages are mapped on their own and moved
/// by the kernel, never copied, so growing costs neither a second copy at
/// the peak nor resident memory for capacity not yet used.
template <typename T>
class GrowingArray {
 public:
  GrowingArray() = default;
  ~GrowingArray() { Release(); }
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;

  size_t size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  /// Makes room for `count` more elements at the end and returns the first.
  T* Extend(size_t count);
  void PushBack(const T& value) { *Extend(1) = value; }
  /// Gives every page back.
  void Release();

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_bytes_ = 0;
};

template <typename T>
T* GrowingArray<T>::Extend(size_t count) {
  const size_t need = (size_ + count) * sizeof(T);
  if (need > capacity_bytes_) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t capacity = std::max(need, 2 * capacity_bytes_);
    capacity = (capacity + page - 1) / page * page;
    void* grown =
        data_ ? mremap(data_, capacity_bytes_, capacity, MREMAP_MAYMOVE)
              : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_bytes_ = capacity;
  }
  T* first = data_ + size_;
  size_ += count;
  return first;
}

template <typename T>
void GrowingArray<T>::Release() {
  if (data_) munmap(data_, capacity_bytes_);
  data_ = nullptr;
  size_ = 0;
  capacity_bytes_ = 0;
}

/// Relative paths (raw bytes) with one mark each, in the order they were
/// added. The entries of one folder share the folder's text: a path is kept
/// as its folder and its last part, each byte once.
class NameTable {
 public:
  void Clear();
  /// Appends `folder` + `name`, where `folder` is empty or ends in "/".
  void Add(std::string_view folder, std::string_view name);
  /// Appends a whole relative path.
  void Add(std::string_view path);

  size_t Count() const { return name_at_.size(); }
  /// The bytes of entry `i`'s path.
  std::string Path(size_t i) const;
  /// The same as its folder's text (empty or ending in "/") and its last part.
  void PathParts(size_t i, std::string_view* folder, std::string_view* name) const;
  /// The length in bytes of the longest path.
  size_t LongestPath() const { return longest_; }

  bool Marked(size_t i) const { return (marks_[i / 64] >> (i % 64)) & 1u; }
  void SetMark(size_t i, bool marked);
  void SetAllMarks(bool marked);

 private:
  struct Folder {
    uint32_t first_entry;
    uint32_t text_at;
    uint32_t text_length;
  };
  const Folder& FolderOf(size_t entry) const;
  uint32_t Store(std::string_view text);

  GrowingArray<char> bytes_;        // every text once, each ended by a NUL
  GrowingArray<uint32_t> name_at_;  // per entry: where its last part starts in bytes_
  GrowingArray<Folder> folders_;    // per run of entries of one folder
  GrowingArray<uint64_t> marks_;    // one bit per entry
  size_t longest_ = 0;
};

}  // namespace widgets

#endif  // QUILLMARK_WIDGETS_NAME_TABLE_H_
