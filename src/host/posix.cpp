// The host layer on POSIX systems: both '/' and '\' separate directories,
// ':' is an ordinary character, and a '\' is spelled '/' for the system.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "host/folder_listing.h"
#include "host/host.h"

namespace kelsor::host {

bool is_separator(char c) { return c == '/' || c == '\\'; }

char separator() { return '/'; }

std::string native(std::string_view typed) {
  std::string s(typed);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool is_native_separator(char c) { return c == '/'; }

std::size_t native_prefix_length(std::string_view native_path) { return native_path.rfind('/') + 1; }

std::string file_name_key(std::string_view native_path) { return std::string(native_path); }

namespace {

// An entry whose path is too long to be looked at is taken for a file, so
// that opening it reports it rather than the walk dropping it unseen.
FolderEntry::Kind kind_through_links(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENAMETOOLONG ? FolderEntry::Kind::regular_file : FolderEntry::Kind::other;
  }
  return S_ISREG(st.st_mode) ? FolderEntry::Kind::regular_file : FolderEntry::Kind::other;
}

// The type from the listing saves a look for the common case; links and
// file systems that do not report it are asked.
FolderEntry::Kind kind_of(const std::string& dir, const dirent& e) {
  switch (e.d_type) {
    case DT_REG:
      return FolderEntry::Kind::regular_file;
    case DT_DIR:
      return FolderEntry::Kind::folder;
    case DT_LNK:
      return kind_through_links(dir + e.d_name);
    case DT_UNKNOWN: {
      const std::string path = dir + e.d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENAMETOOLONG ? FolderEntry::Kind::regular_file : FolderEntry::Kind::other;
      }
      if (S_ISLNK(st.st_mode)) return kind_through_links(path);
      if (S_ISDIR(st.st_mode)) return FolderEntry::Kind::folder;
      return S_ISREG(st.st_mode) ? FolderEntry::Kind::regular_file : FolderEntry::Kind::other;
    }
    default:
      return FolderEntry::Kind::other;
  }
}

// Reads the listing `d` to its end, handing `add` each entry whose name
// `wanted` accepts, and closes it; errno is the reason when it failed.
template <typename Add>
Listing read_listing(DIR* d, const std::function<bool(std::string_view)>& wanted, const Add& add) {
  // readdir() tells its end from a failure only by errno.
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      error = errno;
      break;
    }
    if (wanted(e->d_name)) add(*e);
  }
  ::closedir(d);
  errno = error;
  return error == 0 ? Listing::listed : Listing::unreadable;
}

}  // namespace

Listing list_entries(const std::string& dir, const std::function<bool(std::string_view)>& wanted,
                     std::vector<FolderEntry>& entries) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return (errno == ENOENT || errno == ENOTDIR) ? Listing::missing : Listing::unreadable;
  return read_listing(d, wanted, [&](const dirent& e) {
    entries.push_back({.name = e.d_name, .kind = kind_of(dir, e), .hidden = false});
  });
}

std::optional<FolderEntry> look_up(const std::string& dir, std::string_view name) {
  struct stat st {};
  if (::stat((dir + std::string(name)).c_str(), &st) != 0) return std::nullopt;
  return FolderEntry{.name = std::string(name),
                     .kind = S_ISREG(st.st_mode) ? FolderEntry::Kind::regular_file : FolderEntry::Kind::other,
                     .hidden = false};
}

Unreached unreached(const std::string& dir, std::string_view name) {
  const std::string path = dir + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Unreached::nothing;
  if (errno != ENOENT && errno != ENOTDIR) return Unreached::closed;  // EACCES, ELOOP, ENAMETOOLONG...
  const bool link = ::lstat(path.c_str(), &st) == 0;
  errno = ENOENT;  // what opening it says
  return link ? Unreached::link_to_nothing : Unreached::nothing;
}

bool folder_could_hold(std::string_view dir, bool make) {
  std::string path(dir);
  for (bool deepest = true;; deepest = false) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return true;  // the current folder
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
      errno = ENOTDIR;
      return false;
    }
    // A folder past the longest path is made one name at a time below the
    // part that can be looked at, as a missing one is.
    if ((errno != ENOENT && errno != ENAMETOOLONG) || (deepest && !make)) return false;
    path.resize(native_prefix_length(path));
  }
}

bool remove_empty_folder(std::string_view dir) { return ::rmdir(std::string(dir).c_str()) == 0; }

bool make_directories(std::string_view dir, std::string* first_made) {
  std::string path;
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      path.assign(dir.substr(0, i));
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          errno = ENOTDIR;  // the reason reported is this one, not an earlier call's
          return false;
        }
      } else if (::mkdir(path.c_str(), 0777) == 0) {
        if (first_made != nullptr && first_made->empty()) *first_made = path;
      } else if (errno != EEXIST) {
        return false;
      }
    }
  }
  return true;
}

bool names_may_hold_wildcards() { return true; }

std::string name_without_case(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = ascii_upper(c);
  return upper;
}

bool names_are_utf8() { return false; }

bool is_folder(std::string_view native_path) {
  const std::string p(native_path);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool can_enter(std::string_view path) {
  const std::string p = native(path);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

namespace {

// The access time kept, the modification time set to `modified_ns`.
std::array<timespec, 2> modification_times(std::int64_t modified_ns) {
  constexpr std::int64_t ns = 1'000'000'000;
  return {{{0, UTIME_OMIT}, {static_cast<time_t>(modified_ns / ns), static_cast<long>(modified_ns % ns)}}};
}

FileId identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileStamp stamp_of(const struct stat& st) {
  constexpr std::int64_t ns = 1'000'000'000;
  return {static_cast<std::uint64_t>(st.st_size), std::int64_t{st.st_mtim.tv_sec} * ns + st.st_mtim.tv_nsec,
          std::int64_t{st.st_ctim.tv_sec} * ns + st.st_ctim.tv_nsec};
}

}  // namespace

namespace {

// Opens `path` for writing only when it is a regular file. Opening a device
// for writing may already act (a watchdog, a tape that rewinds), so the
// name is first held without opening what it names, and what it names is
// opened through that hold once it is seen to be a regular file: a device
// or FIFO swapped in after the search is never opened at all. -1 with errno
// otherwise (ELOOP for a link not to be followed).
int open_regular_for_writing(const std::string& path, int flags) {
#if defined(__linux__) && defined(O_PATH)
  const int held = ::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
  if (held < 0) return -1;
  struct stat st {};
  if (::fstat(held, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(held);
    errno = error;
    return -1;
  }
  char entry[40];
  std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", held);
  int fd = ::open(entry, flags & ~O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    // No /proc: by the name again, then it must still be the file held.
    fd = ::open(path.c_str(), flags);
    struct stat now {};
    if (fd >= 0 && (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
      ::close(fd);
      fd = -1;
      errno = EINVAL;
    }
  }
  const int error = errno;
  ::close(held);
  errno = error;
  return fd;
#else
  return ::open(path.c_str(), flags);
#endif
}

}  // namespace

File File::open_input(std::string_view path, bool read_only, bool* is_link) {
  // Non-blocking, so that a FIFO or device put in the file's place after the
  // search cannot hang the open; anything but a regular file is refused, and
  // on a regular file the flag changes nothing.
  const std::string name(path);
  const int flags =
      (read_only ? O_RDONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (is_link != nullptr ? O_NOFOLLOW : 0);
  const int fd = read_only ? ::open(name.c_str(), flags) : open_regular_for_writing(name, flags);
  if (is_link != nullptr) *is_link = fd < 0 && errno == ELOOP;
  return adopt_input(fd, read_only);
}

File File::adopt_input(std::intptr_t handle, bool read_only) {
  const int fd = static_cast<int>(handle);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    errno = folder ? EISDIR : EINVAL;  // "not a regular file" has no errno of its own
    return {};
  }
  // Write protection is the mode's, for every user: root's open would
  // succeed where the file says it is not to be written.
  if (!read_only && (st.st_mode & 0222) == 0) {
    ::close(fd);
    errno = EACCES;
    return {};
  }
  File f(fd);
  f.id_ = identity_of(st);
  f.stamp_ = stamp_of(st);
  f.mode_ = static_cast<std::uint32_t>(st.st_mode & 07777);
  return f;
}

File File::open_stream(std::string_view path) {
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  File f(fd);
  f.stream_ = true;
  f.stamp_.size = ByteSource::unknown_size;
  return f;
}

File File::standard_input() {
  File f(STDIN_FILENO);
  f.borrowed_ = true;
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    f.id_ = identity_of(st);
    f.stamp_ = stamp_of(st);
    const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    f.start_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    f.mode_ = static_cast<std::uint32_t>(st.st_mode & 07777);
  } else {
    f.stream_ = true;
    f.stamp_.size = ByteSource::unknown_size;
  }
  return f;
}

std::optional<FileStamp> File::current_stamp() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(static_cast<int>(fd_), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

bool File::unchanged_since_open() const { return stream_ || current_stamp() == stamp_; }

std::optional<FileId> File::identity() const {
  if (id_) return id_;
  struct stat st {};
  if (fd_ < 0 || ::fstat(static_cast<int>(fd_), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::ptrdiff_t File::read_at(std::span<unsigned char> buffer, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = stream_ ? ::read(static_cast<int>(fd_), buffer.data() + got, buffer.size() - got)
                              : ::pread(static_cast<int>(fd_), buffer.data() + got, buffer.size() - got,
                                        static_cast<off_t>(start_ + offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error_.store(errno, std::memory_order_relaxed);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (borrowed_ && !stream_) note_read_up_to(offset + got);
  return static_cast<std::ptrdiff_t>(got);
}

bool File::has_holes() const {
  if (fd_ < 0 || stream_) return false;
  const int fd = static_cast<int>(fd_);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  // A file that stores at least its size has no holes worth the name: only
  // one that stores less is asked, which spares the common file two calls.
  constexpr off_t stored_block = 512;
  if (st.st_blocks * stored_block >= st.st_size) return false;
#ifdef SEEK_HOLE
  // Asked of the file system, not guessed from st_blocks, which a small file
  // on tmpfs or a compressed file system makes odd. A file without holes
  // has its first one at its end. Reads never use the offset, but standard
  // input's is the user's, and is put back.
  const off_t at = borrowed_ ? ::lseek(fd, 0, SEEK_CUR) : -1;
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (at >= 0) static_cast<void>(::lseek(fd, at, SEEK_SET));
  if (hole >= 0) return hole < st.st_size;
#endif
  // Where the system cannot say: holes when far less is stored than the
  // size says (a compressed file stores less, but not that much less).
  return st.st_size > off_t{1} << 20 && st.st_blocks * stored_block < st.st_size / 64;
}

namespace {

bool write_all_to(int fd, std::span<const unsigned char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = 0;  // no reason given
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool File::write_all(std::span<const unsigned char> data) {
  if (write_all_to(static_cast<int>(fd_), data)) return true;
  write_error_ = errno;
  return false;
}

bool StandardOutput::write_all(std::span<const unsigned char> data) {
  if (write_all_to(STDOUT_FILENO, data)) return true;
  if (errno == EPIPE) end_for_closed_pipe();  // SIGPIPE is ignored, so that this is where it shows
  write_error_ = errno;
  return false;
}

std::optional<FileId> standard_output_identity() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

unsigned usable_cpus() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void write_text(std::string_view text, bool to_stdout) {
  std::fwrite(text.data(), 1, text.size(), to_stdout ? stdout : stderr);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

// The user's locale, lower case: the first of these that is set and not
// empty decides, as for setlocale().
std::string locale_name() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string name(value);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
  }
  return {};
}

}  // namespace

bool messages_in_utf8() {
  const std::string name = locale_name();
  return name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos;
}

NameBytes names_in_messages() {
  if (messages_in_utf8()) return NameBytes::utf8;
  const std::string name = locale_name();
  if (name.find("gb18030") != std::string::npos) return NameBytes::gb18030;
  for (const char* codeset : {"gbk", "cp936"}) {
    if (name.find(codeset) != std::string::npos) return NameBytes::gbk;
  }
  return NameBytes::eight_bit;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileId> identity_of(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

int last_error_code() { return errno; }

std::string reason_of(int code) { return code == 0 ? std::string() : std::string(std::strerror(code)); }

int last_error_number() { return errno; }

std::uint64_t free_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  // Those open now, inherited ones too, are counted where the system lists
  // them; elsewhere the limit is all that can be known.
  std::uint64_t open = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) open += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
    open = open > 0 ? open - 1 : 0;  // the listing's own
  }
  return limit.rlim_cur > open ? limit.rlim_cur - open : 0;
}

bool File::close_handle() {
  id_.reset();
  if (fd_ < 0) return true;
  if (borrowed_) {
    // Left as reading it in order would have left it, for whoever reads on.
    if (!stream_) ::lseek(static_cast<int>(fd_), static_cast<off_t>(start_ + read_up_to_.load()), SEEK_SET);
    fd_ = -1;
    return true;
  }
  const int rc = ::close(static_cast<int>(std::exchange(fd_, -1)));
  return rc == 0;
}

#ifndef O_PATH
#define O_PATH O_RDONLY  // where the system has no descriptor for a path alone
#endif

namespace {

// What the file `st` at `name` in the folder `dir` is as an output's name.
OutputName output_name_of(int dir, const char* name, const struct stat& st) {
  using Kept = OutputName::Kept;
  if (S_ISLNK(st.st_mode)) return {.kept = Kept::link, .existing = std::nullopt};
  if (S_ISFIFO(st.st_mode)) return {.kept = Kept::fifo, .existing = std::nullopt};
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return {.kept = Kept::device, .existing = std::nullopt};
  if (S_ISDIR(st.st_mode)) return {.kept = Kept::folder, .existing = std::nullopt};
  if (!S_ISREG(st.st_mode)) return {.kept = Kept::other, .existing = std::nullopt};
  // A file without any write bit is read-only for root too, who may write
  // anything; the access check stays for what ordinary users may not.
  const bool writable = (st.st_mode & 0222) != 0 && ::faccessat(dir, name, W_OK, AT_EACCESS) == 0;
  return {.kept = writable ? Kept::none : Kept::read_only, .existing = identity_of(st)};
}

}  // namespace

OutputName look_at_path(const std::string& path) {
  // Not following a link: a link is refused, so a regular file found here is
  // the file itself, and its identity is that of the name.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return output_name_of(AT_FDCWD, path.c_str(), st);
  if (errno != ENAMETOOLONG) return {};
  // A path too long to be looked at whole is looked at from its folder,
  // where the output is made: what stands there is told all the same.
  const std::size_t cut = native_prefix_length(path);
  const int dir = ::open(cut == 0 ? "." : path.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};  // making the output there fails, and says why
  const std::string name = path.substr(cut);
  const OutputName out = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                             ? output_name_of(dir, name.c_str(), st)
                             : OutputName{};
  ::close(dir);
  return out;
}

Folder::Folder(const std::string& native_dir)
    : fd_(::open(native_dir.empty() ? "." : native_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

bool Folder::is_open() const { return fd_ >= 0; }

Folder Folder::inside(const std::string& name, Step& step, bool through_links) const {
  Folder folder;
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;  // only a name of its own is below this folder
    step = Step::failed;
    return folder;
  }
  folder.fd_ = ::openat(static_cast<int>(fd_), name.c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC | (through_links ? 0 : O_NOFOLLOW));
  if (folder.fd_ >= 0) {
    step = Step::reached;
    return folder;
  }
  const int error = errno;
  struct stat st {};
  // A link opened with O_PATH and O_NOFOLLOW would be the link itself, which
  // O_DIRECTORY refuses as not a folder: only a look tells it from a file.
  if (error == ENOTDIR || error == ELOOP) {
    // A folder there now was something else a moment ago: swapped, as for a link.
    const bool looked = ::fstatat(static_cast<int>(fd_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (looked && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
      step = Step::link;
    } else {
      step = !looked && errno == ENOENT ? Step::missing : Step::failed;
    }
  } else {
    step = error == ENOENT ? Step::missing : Step::failed;
  }
  errno = error;
  return folder;
}

bool Folder::make_folder(const std::string& name, bool& name_taken) const {
  const bool made = ::mkdirat(static_cast<int>(fd_), name.c_str(), 0777) == 0;
  name_taken = !made && errno == EEXIST;
  return made;
}

bool Folder::remove_folder(const std::string& name) const {
  return ::unlinkat(static_cast<int>(fd_), name.c_str(), AT_REMOVEDIR) == 0;
}

File Folder::open_file(const std::string& name, bool through_links, bool& is_link) const {
  const int fd = ::openat(static_cast<int>(fd_), name.c_str(),
                          O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (through_links ? 0 : O_NOFOLLOW));
  is_link = fd < 0 && errno == ELOOP && !through_links;
  return File::adopt_input(fd, true);
}

std::optional<FileId> Folder::identity() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(static_cast<int>(fd_), &st) != 0) return std::nullopt;
  return identity_of(st);
}

namespace {

// An entry of a folder listed by its descriptor, looked at from there: a
// link is marked, and what it leads to is its kind.
FolderEntry entry_in(int dir, const char* name) {
  FolderEntry entry{.name = name, .kind = FolderEntry::Kind::other, .hidden = false};
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return entry;  // gone since it was listed
  if (S_ISLNK(st.st_mode)) {
    entry.link = true;
    if (::fstatat(dir, name, &st, 0) != 0) return entry;  // a link to nothing
  }
  if (S_ISDIR(st.st_mode)) entry.kind = FolderEntry::Kind::folder;
  if (S_ISREG(st.st_mode)) {
    entry.kind = FolderEntry::Kind::regular_file;
    entry.id = identity_of(st);
    entry.size = static_cast<std::uint64_t>(st.st_size);
  }
  return entry;
}

}  // namespace

Listing Folder::list(const std::function<bool(std::string_view)>& wanted, std::vector<FolderEntry>& entries) const {
  // Listed through a descriptor of its own, which needs the right to read it.
  const int fd = ::openat(static_cast<int>(fd_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? Listing::missing : Listing::unreadable;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return Listing::unreadable;
  }
  return read_listing(d, wanted, [&](const dirent& e) { entries.push_back(entry_in(fd, e.d_name)); });
}

OutputName Folder::look_at(const std::string& name) const {
  struct stat st {};
  if (::fstatat(static_cast<int>(fd_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return output_name_of(static_cast<int>(fd_), name.c_str(), st);
}

File Folder::create_new(const std::string& name, std::uint32_t mode, bool& name_taken) const {
  const int fd =
      ::openat(static_cast<int>(fd_), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
               static_cast<mode_t>(mode & 0666));
  name_taken = fd < 0 && errno == EEXIST;
  if (fd < 0) return {};
  return File(fd);
}

bool Folder::rename(const std::string& from, const Folder& into, const std::string& to) const {
  return ::renameat(static_cast<int>(fd_), from.c_str(), static_cast<int>(into.fd_), to.c_str()) == 0;
}

bool Folder::remove(const std::string& name) const {
  return ::unlinkat(static_cast<int>(fd_), name.c_str(), 0) == 0 || errno == ENOENT;
}

bool Folder::set_modification_time(const std::string& name, std::int64_t modified_ns) const {
  return ::utimensat(static_cast<int>(fd_), name.c_str(), modification_times(modified_ns).data(),
                     AT_SYMLINK_NOFOLLOW) == 0;
}

bool anonymous_outputs() {
#if defined(__linux__) && defined(O_TMPFILE)
  // Without /proc such a file could be named only with a privilege.
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
#else
  return false;
#endif
}

File Folder::create_anonymous(std::uint32_t mode) const {
#if defined(__linux__) && defined(O_TMPFILE)
  const int fd =
      ::openat(static_cast<int>(fd_), ".", O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode & 0666));
  if (fd >= 0) return File(fd);
#else
  static_cast<void>(mode);
  errno = EOPNOTSUPP;
#endif
  return {};
}

bool Folder::link(const File& file, const std::string& name, bool& name_taken) const {
  name_taken = false;
#if defined(__linux__)
  // Naming a descriptor directly needs a privilege on older kernels; its
  // /proc entry needs none.
  static std::atomic<bool> by_descriptor{true};
  const int fd = static_cast<int>(file.fd_);
  if (by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", static_cast<int>(fd_), name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) {
      name_taken = true;
      return false;
    }
    if (errno != ENOENT && errno != EPERM) return false;
    by_descriptor.store(false, std::memory_order_relaxed);
  }
  char entry[40];
  std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, entry, static_cast<int>(fd_), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  name_taken = errno == EEXIST;
#else
  static_cast<void>(file);
  static_cast<void>(name);
  errno = EOPNOTSUPP;
#endif
  return false;
}

bool File::set_modification_time(std::int64_t modified_ns) {
  return ::futimens(static_cast<int>(fd_), modification_times(modified_ns).data()) == 0;
}

namespace {

// SIGXCPU too: a CPU-time limit ends a run as these do.
constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU};

// The file a fatal signal removes: a name in a held folder. The handler runs
// on the thread that prepared the process only (other threads block the
// signals), and the record changes only while the signals are held there.
std::atomic<int> removed_on_signal_folder{-1};
std::atomic<const char*> removed_on_signal_name{nullptr};

extern "C" void remove_and_end(int signal_number) {
  if (const char* name = removed_on_signal_name.exchange(nullptr)) ::unlinkat(removed_on_signal_folder, name, 0);
  // The other fatal signals wait while this runs (the handler's mask); the
  // default action then ends the process with the signal's usual status.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &deflt, nullptr);
  ::raise(signal_number);
}

}  // namespace

void end_for_closed_pipe() {
  if (const char* name = removed_on_signal_name.exchange(nullptr)) ::unlinkat(removed_on_signal_folder, name, 0);
  ::_exit(128 + SIGPIPE);
}

namespace {

sigset_t fatal_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : fatal_signals) sigaddset(&set, s);
  return set;
}

}  // namespace

void prepare_process() {
  // The lowest free descriptor is taken first, so each closed one of 0, 1, 2
  // gets the null device in turn.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  action.sa_mask = fatal_signal_set();
  action.sa_flags = 0;  // no SA_RESETHAND: a second signal must not end the run before the removal
  for (int s : fatal_signals) {
    struct sigaction old {};
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(s, &action, nullptr);
  }
}

void set_removed_on_signal(const Folder* folder, const std::string* name) {
  removed_on_signal_name.store(nullptr);
  if (folder == nullptr || name == nullptr) return;
  removed_on_signal_folder.store(static_cast<int>(folder->fd_));
  removed_on_signal_name.store(name->c_str());
}

SignalsHeld::SignalsHeld() {
  static_assert(sizeof(sigset_t) <= sizeof(saved_), "room for the signal mask");
  const sigset_t fatal = fatal_signal_set();
  held_ = ::pthread_sigmask(SIG_BLOCK, &fatal, reinterpret_cast<sigset_t*>(saved_)) == 0;
}

// The mask as it was: a signal the caller blocked stays blocked.
SignalsHeld::~SignalsHeld() {
  if (held_) ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

std::thread start_thread(std::function<void()> body) {
  const sigset_t fatal = fatal_signal_set();
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &fatal, &saved);
  struct Restore {
    const sigset_t& saved;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  } restore{saved};
  return std::thread(std::move(body));
}

}  // namespace kelsor::host
