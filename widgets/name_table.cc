/*
 * Keeps each path as a folder text and a last part in one byte buffer, addressed by offset so that
 * growth may move the buffer. Consecutive entries with the same folder form a run sharing its
 * text; lookups find the run by binary search and join the two parts. Marks sit apart, as bits in
 * 64-bit words.
 */
#include "widgets/name_table.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace widgets {

void NameTable::Clear() {
  bytes_.Release();
  name_at_.Release();
  folders_.Release();
  marks_.Release();
  longest_ = 0;
}

// `text` must not point into this table, since Extend may move the bytes before they are copied.
uint32_t NameTable::Store(std::string_view text) {
  // Positions are 32 bits: four gigabytes of names is far beyond any site.
  if (bytes_.size() + text.size() + 1 > UINT32_MAX) throw std::length_error("Too many files");
  const auto at = static_cast<uint32_t>(bytes_.size());
  char* place = bytes_.Extend(text.size() + 1);
  if (!text.empty()) std::memcpy(place, text.data(), text.size());
  place[text.size()] = '\0';
  return at;
}

void NameTable::Add(std::string_view folder, std::string_view name) {
  const size_t entry = Count();
  if (entry >= INT_MAX) throw std::length_error("Too many files");
  // Discovery gives a folder's files one after the other, so a folder is
  // compared with the last one only.
  if (folders_.size() == 0 || folders_.back().text_length != folder.size() ||
      std::memcmp(bytes_.data() + folders_.back().text_at, folder.data(), folder.size()) != 0) {
    const uint32_t text_at = Store(folder);
    folders_.PushBack(
        Folder{static_cast<uint32_t>(entry), text_at, static_cast<uint32_t>(folder.size())});
  }
  name_at_.PushBack(Store(name));
  // Entries 0, 64, 128 and so on each open a new word.
  if (entry % 64 == 0) marks_.PushBack(0);
  SetMark(entry, false);
  longest_ = std::max(longest_, folder.size() + name.size());
}

void NameTable::Add(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "a/b/c" splits into "a/b/" and "c"; without a slash the folder is empty.
  const size_t split = slash == std::string_view::npos ? 0 : slash + 1;
  Add(path.substr(0, split), path.substr(split));
}

const NameTable::Folder& NameTable::FolderOf(size_t entry) const {
  const Folder* first = folders_.data();
  const Folder* last = first + folders_.size();
  // With runs starting at 0, 3 and 7, entry 5 finds the run at 7 and steps back to the one at 3.
  const Folder* after = std::upper_bound(
      first, last, entry, [](size_t e, const Folder& f) { return e < f.first_entry; });
  return after[-1];
}

// Both views point into bytes_, so the next Add or Clear may invalidate them.
void NameTable::PathParts(size_t i, std::string_view* folder, std::string_view* name) const {
  const Folder& in = FolderOf(i);
  *folder = std::string_view(bytes_.data() + in.text_at, in.text_length);
  *name = std::string_view(bytes_.data() + name_at_[i]);
}

std::string NameTable::Path(size_t i) const {
  std::string_view folder, name;
  PathParts(i, &folder, &name);
  std::string path;
  path.reserve(folder.size() + name.size());
  path.append(folder).append(name);
  return path;
}

void NameTable::SetMark(size_t i, bool marked) {
  const uint64_t bit = uint64_t{1} << (i % 64);
  if (marked) {
    marks_[i / 64] |= bit;
  } else {
    marks_[i / 64] &= ~bit;
  }
}

void NameTable::SetAllMarks(bool marked) {
  // Bits past the last entry stay clear, as Add expects of a new word.
  const size_t count = Count();
  if (count == 0) return;
  std::memset(marks_.data(), marked ? 0xff : 0, marks_.size() * sizeof(uint64_t));
  // For 70 entries the last word becomes (1 << 6) - 1, its low six bits.
  if (marked && count % 64 != 0) marks_.back() = (uint64_t{1} << (count % 64)) - 1;
}

}  // namespace widgets
