/// The host layer: the only code that asks the operating system about
/// directories, paths and files. What the user typed is DOS-style; native()
/// spells it for the host, and every file function here takes native paths,
/// so that a name the search returned is used byte for byte. It stands in
/// for the DOS services (directory search, directory test, binary files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/byte_io.h"

namespace kelsor::host {

/// True for a character that ends a directory or drive part of a path.
bool is_separator(char c);

/// Length of the directory (and drive) part of `path`: up to and including
/// its last separator; 0 when it has none.
std::size_t prefix_length(std::string_view path);

/// The separator appended to an output directory.
char separator();

/// `typed`, a path the user typed, as the operating system must be given it.
std::string native(std::string_view typed);

/// Length of the directory part of a native path.
std::size_t native_prefix_length(std::string_view native_path);

/// A native path as the host's file system compares names: as it is on
/// POSIX, without case on Windows.
std::string file_name_key(std::string_view native_path);

/// True when `a` and `b` are the same without regard to ASCII case, as DOS
/// compared names (every name came back upper case there).
bool same_without_ascii_case(std::string_view a, std::string_view b);

/// Wildcard match of one name: `*` any run, `?` any one character, letters
/// without regard to ASCII case. As on DOS, a name without a dot also
/// matches as if it ended in one, so `*.*` and `*.` match `README`.
bool wildcard_match(std::string_view pattern, std::string_view name);

/// How a search began.
enum class SearchResult { found, none, unreadable };

/// First/next match of a pattern over one directory: regular files only (a
/// link to one counts), no hidden names, in ascending byte order. The
/// directory is read once, when the search starts; a pattern without `*` or
/// `?` is looked up directly first, so that a folder that can be entered but
/// not listed still yields it.
class DirectorySearch {
 public:
  /// `pattern` is the whole first argument as typed, prefix and all.
  /// `unreadable`: the directory exists but cannot be listed.
  SearchResult first(std::string_view pattern);
  bool next();
  /// The current match, as stored on disk.
  [[nodiscard]] const std::string& name() const { return names_[index_]; }
  /// How many matches the search has.
  [[nodiscard]] std::size_t count() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  std::size_t index_ = 0;
};

/// The regular, unhidden files under the directory `dir` (native), as paths
/// relative to it with the native separator, in ascending byte order.
/// Hidden folders are skipped and links to folders are not followed. False
/// when a folder in the tree cannot be listed (`unreadable` names it).
bool walk_tree(std::string_view dir, std::vector<std::string>& files, std::string& unreadable);

/// Makes the directory `dir` (native) and those above it, as needed.
bool make_directories(std::string_view dir);

/// True when `path` is a directory the program can enter. The current
/// directory is not changed.
bool can_enter(std::string_view path);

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
  /// Standard input: a regular file is read as any input, anything else (a
  /// pipe, a terminal) as a stream of unknown size. It is never closed.
  static File standard_input();

  [[nodiscard]] bool is_open() const { return fd_ != -1; }
  [[nodiscard]] std::optional<FileId> identity() const;
  /// The permission bits of an input when it was opened.
  [[nodiscard]] std::uint32_t mode() const { return mode_; }
  /// Its modification time when it was opened, in nanoseconds.
  [[nodiscard]] std::int64_t modified_ns() const { return stamp_.modified_ns; }

  /// The size when the file was opened (inputs only; 0 otherwise).
  [[nodiscard]] std::uint64_t size() const override { return stamp_.size; }
  /// Size, modification and change time as when the input was opened.
  [[nodiscard]] bool unchanged_since_open() const override;
  /// Does not move the file position; safe from several threads at once.
  [[nodiscard]] std::ptrdiff_t read_at(std::span<unsigned char> buffer, std::uint64_t offset) const override;
  bool write_all(std::span<const unsigned char> data) override;
  bool close() override;
  /// Sets the modification time of the open file.
  bool set_modification_time(std::int64_t modified_ns);

 private:
  explicit File(std::intptr_t handle) : fd_(handle) {}
  bool close_handle();
  [[nodiscard]] std::optional<FileStamp> current_stamp() const;

  std::intptr_t fd_ = -1;  // a descriptor, or a Windows handle; -1 when closed
  std::optional<FileId> id_;
  FileStamp stamp_;
  std::uint32_t mode_ = 0666;
  bool stream_ = false;    // read in order, whatever the offset asked
  bool borrowed_ = false;  // a standard handle: let go of, never closed

  friend class Folder;
};

/// A folder held open, so that what is made in it stays in it, whatever is
/// renamed around it while the run goes on (on Windows, named by its path).
class Folder {
 public:
  /// `native_dir` with its separator, or empty for the current folder.
  explicit Folder(const std::string& native_dir);
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  [[nodiscard]] bool is_open() const;
  /// A file that did not exist, created exclusively and never through a
  /// link, with permission bits `mode & 0666` less the umask. When it cannot
  /// be created, `name_taken` tells whether something had that name.
  [[nodiscard]] File create_new(const std::string& name, std::uint32_t mode, bool& name_taken) const;
  /// Moves `from` over `to`, replacing what stood there.
  [[nodiscard]] bool rename(const std::string& from, const std::string& to) const;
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
  std::intptr_t fd_ = -1;  // POSIX: the folder's descriptor
  std::string dir_;        // Windows: its path, with its separator
  friend void set_removed_on_signal(const Folder* folder, const std::string* name);
};

/// Standard output as the sink of a conversion; closing it only tells
/// whether everything written reached it.
class StandardOutput final : public ByteSink {
 public:
  bool write_all(std::span<const unsigned char> data) override;
  bool close() override { return true; }
};

/// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

/// True when standard error is a terminal (where a live progress line may go).
bool stderr_is_terminal();

/// The size of the file `path` (native), if it can be told.
std::optional<std::uint64_t> file_size(const std::string& path);

/// The system's reason for the last failure of a call here, as a short text
/// (empty when it gave none).
std::string last_error();

/// How many more files the process may open now.
std::uint64_t free_descriptors();

/// What stands at an output's name.
struct OutputName {
  /// Nothing is there (or the name cannot be looked at, and creating beside
  /// it will tell), or a regular file the program may write. A link, FIFO,
  /// device, directory or read-only file stands there otherwise, and is left
  /// alone.
  bool replaceable = true;
  /// The identity of the regular file there, if one is.
  std::optional<FileId> existing;
};

/// Looks at the output's name `path` (native), with one look where the host
/// allows.
OutputName look_at_output(const std::string& path);

/// True when outputs can be written as files without a name until they are
/// complete: on Linux, where /proc lets such a file be named. Whether a run
/// uses them is the run's decision (PendingOutput::Kind).
bool anonymous_outputs();

/// An output being written: a fresh file beside its final name that takes
/// that name only when complete, so that whatever stood there survives every
/// failure. Where the host allows, it has no name until then, and nothing of
/// it outlives the process whatever ends it; otherwise it is a hidden file
/// that a fatal signal removes while it is pending.
class PendingOutput final : public ByteSink {
 public:
  /// Where the temporary file may be: a named one only where an anonymous
  /// one cannot be had, anonymous only (nothing for a signal to remove, so
  /// any thread may make one; commit() it on the thread that prepared the
  /// process), or named only.
  enum class Kind { any, anonymous_only, named_only };
  /// Creates the temporary file in the directory of `final_path` (native),
  /// with permission bits no wider than `mode`; is_open() tells whether it
  /// could.
  PendingOutput(const std::string& final_path, std::uint32_t mode, Kind kind = Kind::any);
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  /// Removes the temporary file if it was neither committed nor discarded.
  ~PendingOutput() override;

  [[nodiscard]] bool is_open() const { return file_.is_open(); }
  bool write_all(std::span<const unsigned char> data) override { return file_.write_all(data); }
  /// An anonymous file stays open until commit(), which tells its close.
  bool close() override { return anonymous_ || file_.close(); }

  /// Moves the closed, complete file over the final name; false when that
  /// fails (the temporary file is then still there to discard). From the
  /// thread that prepared the process.
  bool commit();
  /// As commit(), where nothing stands at the final name; otherwise (and
  /// for a named temporary file) false, and commit() then moves it over
  /// what stands there.
  bool commit_if_free();
  /// Removes the temporary file; false when that fails. Allocates nothing.
  bool discard();
  /// Gives the closed temporary file the modification time of `input`.
  bool take_modification_time(const File& input);
  /// The temporary file's name, in the final name's directory.
  [[nodiscard]] const std::string& temporary_name() const { return temporary_; }

 private:
  Folder folder_;
  std::string final_;      // the final name, in the folder
  std::string temporary_;  // the temporary file's name, in the folder
  File file_;
  bool pending_ = false;
  bool anonymous_ = false;   // no name yet; temporary_ is empty until commit() gives it one
  bool name_taken_ = false;  // commit_if_free() found the final name taken
};

/// Makes the process safe from its surroundings before any file is opened:
/// closed standard descriptors are opened on the null device (so no input or
/// output lands on them), a closed pipe or the file-size limit makes a write
/// fail instead of ending the program, and SIGINT, SIGTERM, SIGHUP and
/// SIGQUIT remove the pending output before ending it.
void prepare_process();

/// The file that a fatal signal removes: the temporary output `name` in
/// `folder` while it is in progress, or none (null). Call from the thread
/// that prepared the process, with the fatal signals held (SignalsHeld).
void set_removed_on_signal(const Folder* folder, const std::string* name);

/// While one lives, the fatal signals wait on the calling thread, so that a
/// file and the record of it for the signal handler come into being together.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  bool held_ = false;
  alignas(8) unsigned char saved_[128] = {};  // the mask before, as the host keeps it
};

/// Starts a thread with the fatal signals blocked in it, so that they are
/// handled on the thread that prepared the process. Throws as std::thread
/// does when no thread can be had.
std::thread start_thread(std::function<void()> body);

}  // namespace kelsor::host
