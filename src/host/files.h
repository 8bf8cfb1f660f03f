/// Open files and folders: an input or output file for the byte seam, a
/// folder held open while outputs are made in it, standard output; and the
/// system's reason when one of these calls fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/byte_io.h"

namespace kelsor::host {

struct OutputName;
struct FolderEntry;
enum class Listing;

/// Identity of a file, for telling when two paths name one file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

/// What an input was when it was opened, to tell whether it changed since.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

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

  /// An existing regular file, for reading and writing (as DOS's "r+b"),
  /// or for reading only. Given `is_link`, a link at the name is not
  /// followed: the open fails, and says so there.
  static File open_input(std::string_view path, bool read_only = false, bool* is_link = nullptr);
  /// Standard input: a regular file is read as any input, from where its
  /// offset stands to its end (as `cat` reads it), and closing leaves the
  /// offset just after what was read; anything else (a pipe, a terminal) is
  /// read as a stream of unknown size. It is never closed.
  static File standard_input();
  /// Any file that can be read from its start to its end, read as a
  /// stream: a regular file, a FIFO or a pipe (a shell's `<(...)`), a
  /// device. For a list of names, not for an input.
  static File open_stream(std::string_view path);

  [[nodiscard]] bool is_open() const { return fd_ != -1; }
  [[nodiscard]] std::optional<FileId> identity() const;
  /// The permission bits of an input when it was opened.
  [[nodiscard]] std::uint32_t mode() const { return mode_; }
  /// Its modification time when it was opened, in nanoseconds.
  [[nodiscard]] std::int64_t modified_ns() const { return stamp_.modified_ns; }

  /// The size when the file was opened, from the offset standard input stood
  /// at then (inputs only; 0 otherwise).
  [[nodiscard]] std::uint64_t size() const override { return stamp_.size > start_ ? stamp_.size - start_ : 0; }
  /// Size, modification and change time as when the input was opened.
  [[nodiscard]] bool unchanged_since_open() const override;
  /// Does not move the file position; safe from several threads at once.
  [[nodiscard]] std::ptrdiff_t read_at(std::span<unsigned char> buffer, std::uint64_t offset) const override;
  [[nodiscard]] std::string read_failure() const override;
  /// True when the file has holes (it is sparse): what a hole reads back as
  /// is NUL bytes no one wrote. A file system that cannot tell says none.
  [[nodiscard]] bool has_holes() const;
  bool write_all(std::span<const unsigned char> data) override;
  bool close() override;
  [[nodiscard]] std::string write_failure() const override;
  /// Sets the modification time of the open file.
  bool set_modification_time(std::int64_t modified_ns);

 private:
  explicit File(std::intptr_t handle) : fd_(handle) {}
  // An input just opened as `handle`, kept when it is a regular file that
  // may be opened so (closed, with the reason, otherwise).
  static File adopt_input(std::intptr_t handle, bool read_only);
  bool close_handle();
  [[nodiscard]] std::optional<FileStamp> current_stamp() const;
  // Standard input's offset to leave when it is let go of: after the
  // farthest byte read, whichever thread read it.
  void note_read_up_to(std::uint64_t end) const;

  std::intptr_t fd_ = -1;  // a descriptor, or a Windows handle; -1 when closed
  std::optional<FileId> id_;
  FileStamp stamp_;                                   // of the whole file, whatever its offset
  std::uint64_t start_ = 0;                           // standard input: the offset it stood at, which reads start from
  mutable std::atomic<std::uint64_t> read_up_to_{0};  // standard input: the farthest read, from start_
  std::uint32_t mode_ = 0666;
  bool stream_ = false;                     // read in order, whatever the offset asked
  bool borrowed_ = false;                   // a standard handle: let go of, never closed
  int write_error_ = 0;                     // the system's code for the last write or close that failed
  mutable std::atomic<int> read_error_{0};  // the system's code for the last read that failed, from any thread

  friend class Folder;
};

/// A folder held open, so that what is made in it stays in it, whatever is
/// renamed around it while the run goes on (on Windows, named by its path).
class Folder {
 public:
  /// How reaching a folder inside another went.
  enum class Step {
    reached,
    missing,  // nothing has that name
    link,     // a symbolic link (on Windows, a reparse point) stands there: not followed
    failed,   // something else stands there, or it cannot be opened: last_error() says why
  };

  /// `native_dir` with its separator, or empty for the current folder, as
  /// the user named it: links on its way are followed.
  explicit Folder(const std::string& native_dir);
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  ~Folder();

  [[nodiscard]] bool is_open() const;
  /// The folder `name` in this one, never through a link unless
  /// `through_links`; closed unless `step` is `reached`.
  [[nodiscard]] Folder inside(const std::string& name, Step& step, bool through_links = false) const;
  /// The regular file `name` in this one, for reading only, as
  /// File::open_input() opens one; never through a link unless
  /// `through_links` (`is_link` tells when one stood there).
  [[nodiscard]] File open_file(const std::string& name, bool through_links, bool& is_link) const;
  /// The entries of this folder whose names `wanted` accepts, as
  /// list_entries() gives them, each link marked and not followed, and each
  /// regular file with its identity and size.
  [[nodiscard]] Listing list(const std::function<bool(std::string_view)>& wanted,
                             std::vector<FolderEntry>& entries) const;
  /// The folder's own identity.
  [[nodiscard]] std::optional<FileId> identity() const;
  /// Makes the folder `name` in this one; `name_taken` when something
  /// stood there already.
  [[nodiscard]] bool make_folder(const std::string& name, bool& name_taken) const;
  /// Removes the folder `name` in this one when it is empty.
  [[nodiscard]] bool remove_folder(const std::string& name) const;
  /// What stands at `name` in this folder, as an output's name; never
  /// through a link.
  [[nodiscard]] OutputName look_at(const std::string& name) const;
  /// A file that did not exist, created exclusively and never through a
  /// link, with permission bits `mode & 0666` less the umask. When it cannot
  /// be created, `name_taken` tells whether something had that name.
  [[nodiscard]] File create_new(const std::string& name, std::uint32_t mode, bool& name_taken) const;
  /// Moves `from` over `to` in the folder `into` (on the same file system),
  /// replacing what stood there.
  [[nodiscard]] bool rename(const std::string& from, const Folder& into, const std::string& to) const;
  /// False when `name` was there and could not be removed.
  [[nodiscard]] bool remove(const std::string& name) const;
  /// Sets the modification time of `name` (never through a link).
  [[nodiscard]] bool set_modification_time(const std::string& name, std::int64_t modified_ns) const;
  /// A file in this folder that has no name yet, with permission bits
  /// `mode & 0666` less the umask; closed where the host or the file system
  /// has no such files (see anonymous_outputs()).
  [[nodiscard]] File create_anonymous(std::uint32_t mode) const;
  /// Gives a file from create_anonymous() the name `name`, which must be
  /// free: `name_taken` tells when it was not.
  [[nodiscard]] bool link(const File& file, const std::string& name, bool& name_taken) const;

 private:
  Folder() = default;

  std::intptr_t fd_ = -1;  // POSIX: the folder's descriptor
  std::string dir_;        // Windows: its path, with its separator
  bool open_ = false;      // Windows: it was found a folder
  friend void set_removed_on_signal(const Folder* folder, const std::string* name);
};

/// Standard output as the sink of a conversion; closing it only tells
/// whether everything written reached it. A pipe whose reader has gone ends
/// the process at once, quietly, as SIGPIPE would (end_for_closed_pipe()).
class StandardOutput final : public ByteSink {
 public:
  bool write_all(std::span<const unsigned char> data) override;
  bool close() override { return true; }
  [[nodiscard]] std::string write_failure() const override;

 private:
  int write_error_ = 0;  // the system's code for the last write that failed
};

/// The identity of standard output when it is a regular file.
std::optional<FileId> standard_output_identity();

/// The size of the file `path` (native), if it can be found.
std::optional<std::uint64_t> file_size(const std::string& path);

/// The identity of the file `path` (native), through links, if it can be found.
std::optional<FileId> identity_of(std::string_view path);

/// The system's reason for the last failure of a call here, as a short text
/// (empty when it gave none).
std::string last_error();
/// The same failure's errno (ENOENT, EACCES, ...), 0 when it gave none: what
/// the library's callers tell failures apart by.
int last_error_number();

/// The system's code for that failure (errno, or Windows' last error), to
/// be told later by reason_of(); 0 when it gave none.
int last_error_code();
/// What last_error() says of the code `code`.
std::string reason_of(int code);

/// How many more files the process may open now.
std::uint64_t free_descriptors();

}  // namespace kelsor::host
