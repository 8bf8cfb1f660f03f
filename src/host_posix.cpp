// The host layer on POSIX systems: both '/' and '\' separate directories,
// ':' is an ordinary character, and a '\' is spelled '/' for the system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "host.h"

namespace kelsor::host {

bool is_separator(char c) { return c == '/' || c == '\\'; }

char separator() { return '/'; }

std::string native(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

namespace {

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool DirectorySearch::first(std::string_view pattern) {
  names_.clear();
  index_ = 0;
  const std::size_t cut = prefix_length(pattern);
  const std::string dir = cut == 0 ? std::string(".") : native(pattern.substr(0, cut));
  const std::string_view last = pattern.substr(cut);

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry.empty() || entry.front() == '.' || !wildcard_match(last, entry)) continue;
    // The type from the listing saves a stat for the common case; links
    // and file systems that do not tell are asked.
    if (e->d_type == DT_REG ||
        ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) && is_regular(dir + '/' + e->d_name))) {
      names_.emplace_back(entry);
    }
  }
  ::closedir(d);
  std::sort(names_.begin(), names_.end());
  return !names_.empty();
}

bool can_enter(std::string_view path) {
  const std::string p = native(path);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<FileId> identity_of(std::string_view path) {
  struct stat st {};
  if (::stat(native(path).c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

File File::open_input(std::string_view path) {
  // Non-blocking, so that a FIFO or device put in the file's place after the
  // search cannot hang the open; anything but a regular file is refused, and
  // on a regular file the flag changes nothing.
  const int fd = ::open(native(path).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  File f(fd);
  f.id_ = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  return f;
}

File File::open_output(std::string_view path) {
  const int fd = ::open(native(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return {};
  return File(fd);
}

std::optional<FileId> File::identity() const {
  if (id_) return id_;
  struct stat st {};
  if (fd_ < 0 || ::fstat(static_cast<int>(fd_), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::ptrdiff_t File::read_at(std::span<unsigned char> buffer, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n =
        ::pread(static_cast<int>(fd_), buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}

bool File::write_all(std::span<const unsigned char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(fd_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool File::close() {
  id_.reset();
  if (fd_ < 0) return true;
  const int rc = ::close(static_cast<int>(std::exchange(fd_, -1)));
  return rc == 0;
}

void remove_file(std::string_view path) { ::unlink(native(path).c_str()); }

void prepare_process() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace kelsor::host
