// The host layer on Windows: ':', '\' and '/' all separate, "C:*.TXT" is the
// current directory of drive C, and names are the long names as stored.
// Paths are UTF-8 inside the program and UTF-16 at the system's wide API, so
// every name works whatever the console's code page.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "host/folder_listing.h"
#include "host/host.h"
#include "host/utf16.h"

namespace kelsor::host {
namespace {

HANDLE handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::optional<FileId> identity_of_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// FILETIME counts 100 ns from 1601; stamps count nanoseconds from 1970.
constexpr std::uint64_t filetime_1970 = 116444736000000000;

FILETIME filetime_of(std::int64_t nanoseconds_since_1970) {
  const auto ticks = static_cast<std::uint64_t>(nanoseconds_since_1970 / 100) + filetime_1970;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t nanoseconds_since_1970(FILETIME t) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(filetime_1970)) * 100;
}

}  // namespace

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

char separator() { return '\\'; }

std::string native(std::string_view typed) { return std::string(typed); }

bool is_native_separator(char c) { return is_separator(c); }

std::size_t native_prefix_length(std::string_view native_path) { return prefix_length(native_path); }

std::string file_name_key(std::string_view native_path) {
  // Both slashes separate.
  std::string key = name_without_case(native_path);
  std::replace(key.begin(), key.end(), '/', '\\');
  return key;
}

namespace {

FolderEntry entry_of(const WIN32_FIND_DATAW& data) {
  const DWORD a = data.dwFileAttributes;
  FolderEntry::Kind kind = FolderEntry::Kind::regular_file;
  if (a & FILE_ATTRIBUTE_DEVICE) {
    kind = FolderEntry::Kind::other;
  } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
    // A folder that is a link or junction is not walked into.
    kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? FolderEntry::Kind::other : FolderEntry::Kind::folder;
  }
  return {.name = utf16::to_utf8(data.cFileName),
          .kind = kind,
          .hidden = (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0};
}

}  // namespace

Listing list_entries(const std::string& dir, const std::function<bool(std::string_view)>& wanted,
                     std::vector<FolderEntry>& entries) {
  // "C:*" is drive C's current folder.
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(utf16::from_utf8(dir + "*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                         error == ERROR_NO_MORE_FILES || error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME;
    return missing ? Listing::missing : Listing::unreadable;
  }
  do {
    FolderEntry entry = entry_of(data);
    if (wanted(entry.name)) entries.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return Listing::listed;
}

std::optional<FolderEntry> look_up(const std::string& dir, std::string_view name) {
  // The name as stored, whatever the case it was asked in.
  WIN32_FIND_DATAW data{};
  HANDLE one = ::FindFirstFileExW(utf16::from_utf8(dir + std::string(name)).c_str(), FindExInfoBasic, &data,
                                  FindExSearchNameMatch, nullptr, 0);
  if (one == INVALID_HANDLE_VALUE) return std::nullopt;
  ::FindClose(one);
  return entry_of(data);
}

Unreached unreached(const std::string& dir, std::string_view name) {
  // A link to nothing has attributes of its own here, and is found.
  if (::GetFileAttributesW(utf16::from_utf8(dir + std::string(name)).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return Unreached::nothing;
  }
  const DWORD error = ::GetLastError();
  const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
                       error == ERROR_DIRECTORY || error == ERROR_BAD_PATHNAME;
  return missing ? Unreached::nothing : Unreached::closed;
}

bool folder_could_hold(std::string_view dir, bool make) {
  std::string path(dir);
  for (bool deepest = true;; deepest = false) {
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') && path[path.size() - 2] != ':') {
      path.pop_back();
    }
    if (path.empty()) return true;  // the current folder
    const DWORD a = ::GetFileAttributesW(utf16::from_utf8(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (a & FILE_ATTRIBUTE_DIRECTORY) return true;
      ::SetLastError(ERROR_DIRECTORY);
      return false;
    }
    const DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) || (deepest && !make)) return false;
    const std::size_t cut = native_prefix_length(path);
    if (cut == path.size()) return true;  // a drive's root, which a lookup may not tell
    path.resize(cut);
  }
}

bool remove_empty_folder(std::string_view dir) { return ::RemoveDirectoryW(utf16::from_utf8(dir).c_str()) != 0; }

namespace {

bool is_slash(char c) { return c == '\\' || c == '/'; }

// How much of `path` says where it starts, of which no folder is made: a
// drive (C: or C:\), a share (\\server\share\), the prefixes \\?\ and
// \\?\UNC\ with the drive or share after them, or the root \ alone.
std::size_t root_length(std::string_view path) {
  const auto past = [path](std::size_t at, int parts) {
    for (int k = 0; k < parts && at < path.size(); ++k) {
      while (at < path.size() && !is_slash(path[at])) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  };
  if (path.starts_with("\\\\?\\UNC\\")) return past(8, 2);
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return past(4, 1);
  if (path.size() >= 2 && is_slash(path[0]) && is_slash(path[1])) return past(2, 2);
  if (path.size() >= 2 && path[1] == ':') return path.size() > 2 && is_slash(path[2]) ? 3 : 2;
  return !path.empty() && is_slash(path[0]) ? 1 : 0;
}

}  // namespace

bool make_directories(std::string_view dir, std::string* first_made) {
  const std::size_t root = root_length(dir);
  for (std::size_t i = root; i <= dir.size(); ++i) {
    if ((i == dir.size() && i > root) || (i < dir.size() && is_slash(dir[i]) && i > root)) {
      const std::wstring path = utf16::from_utf8(dir.substr(0, i));
      const DWORD a = ::GetFileAttributesW(path.c_str());
      if (a != INVALID_FILE_ATTRIBUTES) {
        if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
          ::SetLastError(ERROR_DIRECTORY);  // the reason reported is this one, not an earlier call's
          return false;
        }
      } else if (::CreateDirectoryW(path.c_str(), nullptr)) {
        if (first_made != nullptr && first_made->empty()) *first_made = std::string(dir.substr(0, i));
      } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
      }
    }
  }
  return true;
}

bool names_may_hold_wildcards() { return false; }

// The file system ignores case by its own table, which is the system's
// upper-casing: names are compared (file_name_key()) and wildcards matched
// by it, so that a wildcard finds what the exact lookup finds (Ä for ä).
std::string name_without_case(std::string_view name) {
  std::wstring w = utf16::from_utf8(name);
  if (!w.empty()) ::CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return utf16::to_utf8(w);
}

bool names_are_utf8() { return true; }

bool is_folder(std::string_view native_path) {
  if (native_path.empty()) return false;
  const DWORD attributes = ::GetFileAttributesW(utf16::from_utf8(native_path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// What a folder's permissions keep out of it is told when it is listed.
bool can_enter(std::string_view path) { return is_folder(native(path)); }

File File::open_input(std::string_view path, bool read_only, bool* is_link) {
  // Only worker threads ask, and a run has none here (no anonymous outputs).
  if (is_link != nullptr) *is_link = false;
  HANDLE h = ::CreateFileW(utf16::from_utf8(path).c_str(), read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_BAD_FILE_TYPE);
    return {};
  }
  File f(reinterpret_cast<std::intptr_t>(h));
  const auto stamp = f.current_stamp();
  if (!stamp) return {};
  f.id_ = identity_of_handle(h);
  f.stamp_ = *stamp;
  return f;
}

std::optional<FileStamp> File::current_stamp() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (fd_ == -1 || !::GetFileInformationByHandle(handle(fd_), &info)) return std::nullopt;
  const auto time = [](FILETIME t) { return nanoseconds_since_1970(t); };
  return FileStamp{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                   time(info.ftLastWriteTime), 0};
}

File File::open_stream(std::string_view path) {
  HANDLE h = ::CreateFileW(utf16::from_utf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  File f(reinterpret_cast<std::intptr_t>(h));
  f.stream_ = true;
  f.stamp_.size = ByteSource::unknown_size;
  return f;
}

File File::standard_input() {
  File f(reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE)));
  f.borrowed_ = true;
  const auto stamp = ::GetFileType(handle(f.fd_)) == FILE_TYPE_DISK ? f.current_stamp() : std::nullopt;
  if (stamp) {
    f.id_ = identity_of_handle(handle(f.fd_));
    f.stamp_ = *stamp;
    LARGE_INTEGER at{};
    if (::SetFilePointerEx(handle(f.fd_), LARGE_INTEGER{}, &at, FILE_CURRENT) && at.QuadPart > 0) {
      f.start_ = static_cast<std::uint64_t>(at.QuadPart);
    }
  } else {
    f.stream_ = true;
    f.stamp_.size = ByteSource::unknown_size;
  }
  return f;
}

bool File::unchanged_since_open() const { return stream_ || current_stamp() == stamp_; }

std::optional<FileId> File::identity() const {
  if (id_) return id_;
  if (fd_ == -1) return std::nullopt;
  return identity_of_handle(handle(fd_));
}

std::ptrdiff_t File::read_at(std::span<unsigned char> buffer, std::uint64_t offset) const {
  std::size_t total = 0;
  while (total < buffer.size()) {
    OVERLAPPED at{};
    const std::uint64_t pos = start_ + offset + total;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - total, 1u << 30));
    if (!::ReadFile(handle(fd_), buffer.data() + total, want, &got, stream_ ? nullptr : &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
      read_error_.store(static_cast<int>(error), std::memory_order_relaxed);
      return -1;
    }
    if (got == 0) break;
    total += got;
  }
  if (borrowed_ && !stream_) note_read_up_to(offset + total);
  return static_cast<std::ptrdiff_t>(total);
}

namespace {

bool write_all_to(HANDLE h, std::span<const unsigned char> data) {
  while (!data.empty()) {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), want, &put, nullptr)) return false;
    if (put == 0) {
      ::SetLastError(0);  // no reason given
      return false;
    }
    data = data.subspan(put);
  }
  return true;
}

}  // namespace

bool File::has_holes() const {
  // NTFS and ReFS mark a file that may hold unallocated ranges; no other
  // file on them has one.
  BY_HANDLE_FILE_INFORMATION info{};
  if (fd_ == -1 || stream_ || !::GetFileInformationByHandle(handle(fd_), &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

bool File::write_all(std::span<const unsigned char> data) {
  if (write_all_to(handle(fd_), data)) return true;
  write_error_ = last_error_code();
  return false;
}

bool StandardOutput::write_all(std::span<const unsigned char> data) {
  if (write_all_to(::GetStdHandle(STD_OUTPUT_HANDLE), data)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) end_for_closed_pipe();  // its reader has gone
  write_error_ = static_cast<int>(error);
  return false;
}

std::optional<FileId> standard_output_identity() {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr || ::GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
  return identity_of_handle(h);
}

unsigned usable_cpus() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return static_cast<unsigned>(__builtin_popcountll(static_cast<unsigned long long>(process)));
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// A console is written in UTF-16 (write_text()); redirected, the bytes are
// as before.
bool messages_in_utf8() { return stderr_is_terminal(); }

// Names are UTF-8 inside, and so reach messages, console or not.
NameBytes names_in_messages() { return NameBytes::utf8; }

void write_text(std::string_view text, bool to_stdout) {
  std::FILE* stream = to_stdout ? stdout : stderr;
  HANDLE console = ::GetStdHandle(to_stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(console, &mode)) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return;
  }
  std::fflush(stream);  // what the C library holds goes first
  const std::wstring wide = utf16::from_utf8(text);
  for (std::size_t done = 0; done < wide.size();) {
    DWORD written = 0;
    const auto n = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
    if (!::WriteConsoleW(console, wide.data() + done, n, &written, nullptr) || written == 0) return;
    done += written;
  }
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(utf16::from_utf8(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int last_error_code() { return static_cast<int>(::GetLastError()); }

std::string reason_of(int code) {
  const auto error = static_cast<DWORD>(code);
  if (error == 0) return {};
  wchar_t* text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w(text != nullptr ? text : L"", n);
  ::LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
  return utf16::to_utf8(w);
}

// The errno the C library gives these failures, so that callers tell them
// apart alike on every host.
int last_error_number() {
  switch (::GetLastError()) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return 0;  // no errno says it: callers have the text alone
  }
}

// Handles are limited only by memory.
std::uint64_t free_descriptors() { return UINT64_MAX; }

bool File::close_handle() {
  id_.reset();
  if (fd_ == -1) return true;
  if (borrowed_) {
    // Left as reading it in order would have left it, for whoever reads on.
    if (!stream_) {
      LARGE_INTEGER at{};
      at.QuadPart = static_cast<LONGLONG>(start_ + read_up_to_.load());
      ::SetFilePointerEx(handle(fd_), at, nullptr, FILE_BEGIN);
    }
    fd_ = -1;
    return true;
  }
  return ::CloseHandle(handle(std::exchange(fd_, -1))) != 0;
}

std::optional<FileId> identity_of(std::string_view path) {
  HANDLE h = ::CreateFileW(utf16::from_utf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto id = identity_of_handle(h);
  ::CloseHandle(h);
  return id;
}

namespace {

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 name devices in every folder,
// whatever extension follows (and blanks before it).
bool names_a_device(std::string_view path) {
  std::string_view name = path.substr(native_prefix_length(path));
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string upper(name);
  for (char& c : upper) c = ascii_upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// Another program holds the file open without letting it be removed, which
// replacing it needs.
bool held_by_another_program(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

OutputName look_at_path(const std::string& path) {
  using Kept = OutputName::Kept;
  if (names_a_device(path)) return {.kept = Kept::device, .existing = std::nullopt};
  const std::wstring wide = utf16::from_utf8(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return {.kept = Kept::link, .existing = std::nullopt};
  if (attributes & FILE_ATTRIBUTE_DEVICE) return {.kept = Kept::device, .existing = std::nullopt};
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {.kept = Kept::folder, .existing = std::nullopt};
  if (attributes & FILE_ATTRIBUTE_READONLY) return {.kept = Kept::read_only, .existing = std::nullopt};
  if (held_by_another_program(wide)) return {.kept = Kept::in_use, .existing = std::nullopt};
  return {.kept = Kept::none, .existing = identity_of(path)};
}

Folder::Folder(const std::string& native_dir) : dir_(native_dir), open_(true) {}

Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::move(other.dir_)), open_(std::exchange(other.open_, false)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ != -1) ::CloseHandle(handle(fd_));
  fd_ = std::exchange(other.fd_, -1);
  dir_ = std::move(other.dir_);
  open_ = std::exchange(other.open_, false);
  return *this;
}

Folder::~Folder() {
  if (fd_ != -1) ::CloseHandle(handle(fd_));
}

bool Folder::is_open() const { return open_; }

Folder Folder::inside(const std::string& name, Step& step, bool through_links) const {
  Folder folder;
  if (name.empty() || name == "." || name == "..") {
    ::SetLastError(ERROR_INVALID_NAME);  // only a name of its own is below this folder
    step = Step::failed;
    return folder;
  }
  // A junction or a symbolic link is a reparse point: the entry itself is
  // opened and looked at, not what it leads to. Held without sharing its
  // removal, the folder can be neither renamed nor replaced while the
  // outputs made in it are named by its path.
  const std::string path = dir_ + name;
  HANDLE h = ::CreateFileW(utf16::from_utf8(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (through_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    step = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Step::missing : Step::failed;
    return folder;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool looked = ::GetFileInformationByHandle(h, &info) != 0;
  if (looked && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !through_links) {
    ::CloseHandle(h);
    step = Step::link;
    return folder;
  }
  if (!looked || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_DIRECTORY);
    step = Step::failed;
    return folder;
  }
  folder.fd_ = reinterpret_cast<std::intptr_t>(h);
  folder.dir_ = path + '\\';
  folder.open_ = true;
  step = Step::reached;
  return folder;
}

bool Folder::make_folder(const std::string& name, bool& name_taken) const {
  const bool made = ::CreateDirectoryW(utf16::from_utf8(dir_ + name).c_str(), nullptr) != 0;
  name_taken = !made && ::GetLastError() == ERROR_ALREADY_EXISTS;
  return made;
}

bool Folder::remove_folder(const std::string& name) const {
  return ::RemoveDirectoryW(utf16::from_utf8(dir_ + name).c_str()) != 0;
}

OutputName Folder::look_at(const std::string& name) const { return look_at_path(dir_ + name); }

File Folder::open_file(const std::string& name, bool through_links, bool& is_link) const {
  const std::string path = dir_ + name;
  const DWORD a = ::GetFileAttributesW(utf16::from_utf8(path).c_str());
  is_link = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) && !through_links;
  if (is_link) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return {};
  }
  return File::open_input(path, true);
}

std::optional<FileId> Folder::identity() const { return identity_of(dir_.empty() ? std::string(".") : dir_); }

Listing Folder::list(const std::function<bool(std::string_view)>& wanted, std::vector<FolderEntry>& entries) const {
  std::vector<FolderEntry> listed;
  const Listing listing = list_entries(dir_, wanted, listed);
  if (listing != Listing::listed) return listing;
  for (FolderEntry& entry : listed) {
    const std::string path = dir_ + entry.name;
    const DWORD a = ::GetFileAttributesW(utf16::from_utf8(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      entry.link = true;
      if (a & FILE_ATTRIBUTE_DIRECTORY) entry.kind = FolderEntry::Kind::folder;
    }
    if (entry.kind == FolderEntry::Kind::regular_file) {
      entry.id = identity_of(path);
      entry.size = file_size(path).value_or(0);
    }
    entries.push_back(std::move(entry));
  }
  return Listing::listed;
}

File Folder::create_new(const std::string& name, std::uint32_t /*mode*/, bool& name_taken) const {
  // Shared for deletion, so that the console handler can remove it while
  // it is open. Permissions come from the folder's inherited rules.
  // Hidden while it is pending, as its dot says elsewhere; a forced end
  // leaves nothing in view.
  HANDLE h = ::CreateFileW(utf16::from_utf8(dir_ + name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  name_taken =
      h == INVALID_HANDLE_VALUE && (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS);
  if (h == INVALID_HANDLE_VALUE) return {};
  return File(reinterpret_cast<std::intptr_t>(h));
}

bool Folder::rename(const std::string& from, const Folder& into, const std::string& to) const {
  // The output is shown as it takes its name: the move keeps attributes.
  const std::wstring source = utf16::from_utf8(dir_ + from);
  const DWORD a = ::GetFileAttributesW(source.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD shown = a & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
  if ((a & FILE_ATTRIBUTE_HIDDEN) &&
      !::SetFileAttributesW(source.c_str(), shown != 0 ? shown : FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  return ::MoveFileExW(source.c_str(), utf16::from_utf8(into.dir_ + to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool Folder::remove(const std::string& name) const {
  return ::DeleteFileW(utf16::from_utf8(dir_ + name).c_str()) != 0 || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool Folder::set_modification_time(const std::string& name, std::int64_t modified_ns) const {
  HANDLE h =
      ::CreateFileW(utf16::from_utf8(dir_ + name).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const FILETIME t = filetime_of(modified_ns);
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &t) != 0;
  ::CloseHandle(h);
  return ok;
}

// Windows has no files without a name: outputs are named temporaries.
bool anonymous_outputs() { return false; }

File Folder::create_anonymous(std::uint32_t /*mode*/) const {
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return {};
}

bool Folder::link(const File& /*file*/, const std::string& /*name*/, bool& name_taken) const {
  name_taken = false;
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool File::set_modification_time(std::int64_t modified_ns) {
  const FILETIME t = filetime_of(modified_ns);
  return ::SetFileTime(reinterpret_cast<HANDLE>(fd_), nullptr, nullptr, &t) != 0;
}

namespace {

// The console handler runs on a thread of its own, so the path it removes
// is guarded by a lock rather than published atomically.
std::mutex removed_on_signal_lock;
std::wstring removed_on_signal;

BOOL WINAPI remove_on_console_event(DWORD /*event*/) {
  {
    const std::lock_guard lock(removed_on_signal_lock);
    if (!removed_on_signal.empty()) ::DeleteFileW(removed_on_signal.c_str());
    removed_on_signal.clear();
  }
  return FALSE;  // the default handler ends the process
}

}  // namespace

void prepare_process() { ::SetConsoleCtrlHandler(remove_on_console_event, TRUE); }

void end_for_closed_pipe() {
  {
    const std::lock_guard lock(removed_on_signal_lock);
    if (!removed_on_signal.empty()) ::DeleteFileW(removed_on_signal.c_str());
    removed_on_signal.clear();
  }
  std::_Exit(141);  // as a POSIX shell tells a writer ended by SIGPIPE
}

void set_removed_on_signal(const Folder* folder, const std::string* name) {
  std::wstring native_path =
      folder != nullptr && name != nullptr ? utf16::from_utf8(folder->dir_ + *name) : std::wstring();
  const std::lock_guard lock(removed_on_signal_lock);
  removed_on_signal = std::move(native_path);
}

SignalsHeld::SignalsHeld() = default;

SignalsHeld::~SignalsHeld() = default;

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace kelsor::host
