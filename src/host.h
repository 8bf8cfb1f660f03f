/// The host layer: the only code that asks the operating system about
/// directories, paths and files. The driver and the job speak DOS-style
/// paths; this layer spells them for the host and stands in for the DOS
/// services (directory search, directory test, binary file streams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_seam.h"

namespace kelsor::host {

/// True for a character that ends a directory or drive part of a path.
bool is_separator(char c);

/// Length of the directory (and drive) part of `path`: up to and including
/// its last separator; 0 when it has none.
std::size_t prefix_length(std::string_view path);

/// The separator appended to an output directory.
char separator();

/// `path` as the operating system must be given it.
std::string native(std::string_view path);

/// Wildcard match of one name: `*` any run, `?` any one character, letters
/// without regard to ASCII case; `*.*` matches every name.
bool wildcard_match(std::string_view pattern, std::string_view name);

/// First/next match of a pattern over one directory: regular files only (a
/// link to one counts), no hidden names, in ascending byte order. The
/// directory is read once, when the search starts.
class DirectorySearch {
 public:
  /// `pattern` is the whole first argument, prefix and all.
  /// Returns false when nothing matches.
  bool first(std::string_view pattern);
  bool next();
  /// The current match, as stored on disk.
  [[nodiscard]] const std::string& name() const { return names_[index_]; }

 private:
  std::vector<std::string> names_;
  std::size_t index_ = 0;
};

/// True when `path` is a directory the program can enter. The current
/// directory is not changed.
bool can_enter(std::string_view path);

/// Identity of a file, for telling when two paths name one file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

/// Identity of the file `path` names, if it exists.
std::optional<FileId> identity_of(std::string_view path);

/// An open file with checked, unbuffered reads and writes: the source or the
/// sink of a conversion.
class File final : public ByteSource, public ByteSink {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File() override;

  /// An existing regular file, for reading and writing (as DOS's "r+b").
  static File open_input(std::string_view path);
  /// Created or emptied, for reading and writing (as DOS's "w+b").
  static File open_output(std::string_view path);

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] std::optional<FileId> identity() const;

  /// The size when the file was opened (inputs only; 0 otherwise).
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  /// Does not move the file position; safe from several threads at once.
  [[nodiscard]] std::ptrdiff_t read_at(std::span<unsigned char> buffer, std::uint64_t offset) const override;
  bool write_all(std::span<const unsigned char> data) override;
  bool close() override;

 private:
  explicit File(std::intptr_t handle) : fd_(handle) {}
  std::intptr_t fd_ = -1;  // a descriptor, or a Windows handle; -1 when closed
  std::optional<FileId> id_;
  std::uint64_t size_ = 0;
};

/// Removes a file; used for an output left incomplete.
void remove_file(std::string_view path);

/// Makes a write beyond the file-size limit fail with an error instead of
/// ending the program.
void prepare_process();

}  // namespace kelsor::host
