// The parts of the host layer that are the same on every host.
#include <chrono>
#include <random>
#include <utility>
#include <vector>

#include "host/files.h"
#include "host/paths.h"
#include "host/pending_output.h"
#include "host/process.h"

namespace kelsor::host {

bool read_stream(const std::string& name, std::size_t limit, std::string& text, std::string& reason,
                 int* error_number) {
  File file = name == "-" ? File::standard_input() : File::open_stream(name);
  std::vector<unsigned char> block(std::size_t{1} << 16);
  std::ptrdiff_t n = 0;
  while (file.is_open() && text.size() <= limit && (n = file.read_at(block, text.size())) > 0) {
    text.append(block.begin(), block.begin() + n);
  }
  if (!file.is_open() || n < 0) {
    if (error_number != nullptr) *error_number = last_error_number();
    reason = last_error();
    return false;
  }
  file.close();
  return true;
}

std::size_t prefix_length(std::string_view path) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_separator(path[i])) cut = i + 1;
  }
  return cut;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      id_(std::exchange(other.id_, std::nullopt)),
      stamp_(other.stamp_),
      start_(other.start_),
      read_up_to_(other.read_up_to_.load()),
      mode_(other.mode_),
      stream_(other.stream_),
      borrowed_(other.borrowed_),
      write_error_(other.write_error_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_handle();
    fd_ = std::exchange(other.fd_, -1);
    id_ = std::exchange(other.id_, std::nullopt);
    stamp_ = other.stamp_;
    start_ = other.start_;
    read_up_to_.store(other.read_up_to_.load());
    mode_ = other.mode_;
    stream_ = other.stream_;
    borrowed_ = other.borrowed_;
    write_error_ = other.write_error_;
  }
  return *this;
}

File::~File() { close_handle(); }

bool File::close() {
  if (close_handle()) return true;
  write_error_ = last_error_code();
  return false;
}

std::string File::write_failure() const { return reason_of(write_error_); }

std::string StandardOutput::write_failure() const { return reason_of(write_error_); }

std::string last_error() { return reason_of(last_error_code()); }

void File::note_read_up_to(std::uint64_t end) const {
  std::uint64_t known = read_up_to_.load(std::memory_order_relaxed);
  while (end > known && !read_up_to_.compare_exchange_weak(known, end, std::memory_order_relaxed)) {
  }
}

namespace {

// Names nobody can guess ahead of us; creating exclusively is what makes
// them safe, so a poor seed only costs retries.
std::string random_name() {
  static std::mt19937_64 engine = [] {
    try {
      std::random_device device;
      return std::mt19937_64((std::uint64_t{device()} << 32) ^ device());
    } catch (const std::exception&) {
      return std::mt19937_64(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
  }();
  constexpr std::string_view letters = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name(8, '0');
  for (char& c : name) c = letters[engine() % letters.size()];
  return name;
}

}  // namespace

namespace {

// Made exclusively under a fresh hidden name in `folder` by `make`, and
// recorded for the signal handler at once; false when no name could be had.
template <typename Make>
bool make_named(const Folder& folder, const Make& make, std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = ".kelsor-" + random_name();
    bool name_taken = false;
    const SignalsHeld held;
    if (make(temporary, name_taken)) {
      set_removed_on_signal(&folder, &temporary);
      return true;
    }
    if (!name_taken) break;
  }
  temporary.clear();
  return false;
}

}  // namespace

namespace {

// The deepest folder of `dir` (native, with its separator) there is; empty
// for the current folder.
std::string deepest_existing(std::string dir) {
  while (!dir.empty() && !can_enter(dir)) {
    dir.pop_back();
    dir.resize(native_prefix_length(dir));
  }
  return dir;
}

}  // namespace

PendingOutput::PendingOutput(const std::string& final_path, std::uint32_t mode, Kind kind, bool make_folder)
    : final_dir_(final_path.substr(0, native_prefix_length(final_path))),
      temporary_dir_(make_folder ? deepest_existing(final_dir_) : final_dir_),
      folder_(temporary_dir_),
      final_(final_path.substr(native_prefix_length(final_path))) {
  // Beside the final name, so that moving it there is one rename on one file
  // system; the leading '.' keeps every search of ours from matching it.
  if (!folder_.is_open()) return;
  if (kind != Kind::named_only && anonymous_outputs()) {
    file_ = folder_.create_anonymous(mode);
    anonymous_ = file_.is_open();
  }
  if (!anonymous_ && kind != Kind::anonymous_only) {
    make_named(
        folder_,
        [&](const std::string& name, bool& name_taken) {
          file_ = folder_.create_new(name, mode, name_taken);
          return file_.is_open();
        },
        temporary_);
  }
  pending_ = file_.is_open();
}

PendingOutput::~PendingOutput() {
  if (pending_) discard();
}

// An anonymous file takes the final name in `into`, where nothing stands there.
bool PendingOutput::link_if_free(const Folder& into, bool& name_taken) {
  if (!into.link(file_, final_, name_taken)) return false;
  anonymous_ = false;
  pending_ = false;
  if (file_.close()) return true;
  // Not complete after all: the name was free, and is again.
  static_cast<void>(into.remove(final_));
  return false;
}

bool PendingOutput::commit_if_free(bool& name_taken) {
  name_taken = false;
  if (!can_commit_if_free()) return false;
  if (link_if_free(folder_, name_taken)) return true;
  failure_number_ = last_error_number();
  failure_reason_ = last_error();
  return false;
}

bool PendingOutput::commit() {
  if (!pending_) return false;
  // A folder made here gets its output before a signal can end the run.
  std::optional<SignalsHeld> held;
  std::string first_made;
  if (temporary_dir_ != final_dir_ && !made_) {
    held.emplace();
    if (!make_directories(final_dir_, &first_made)) {
      folder_not_made_ = true;
      return fail_commit(first_made);
    }
    made_.emplace(final_dir_);
    if (!made_->is_open()) return fail_commit(first_made);
  }
  if (!put_in_place(made_ ? *made_ : folder_)) return fail_commit(first_made);
  if (pending_) {  // a file linked in place had no name for a signal to remove
    set_removed_on_signal(nullptr, nullptr);
    pending_ = false;
  }
  return true;
}

bool PendingOutput::put_in_place(const Folder& into) {
  if (anonymous_) {
    bool name_taken = false;
    if (link_if_free(into, name_taken)) return true;
    // Something stands at the name: the file is named where it is, then
    // moved over it as a named temporary is.
    if (!name_taken ||
        !make_named(
            folder_, [&](const std::string& name, bool& taken) { return folder_.link(file_, name, taken); },
            temporary_)) {
      return false;
    }
    anonymous_ = false;
    if (!file_.close()) return false;
  }
  return folder_.rename(temporary_, into, final_);
}

// The folders this commit made are empty again (the output did not go in):
// they go, deepest first, so that a failed run leaves none of its own.
bool PendingOutput::fail_commit(const std::string& first_made) {
  failure_number_ = last_error_number();
  failure_reason_ = last_error();
  if (first_made.empty()) return false;
  made_.reset();
  std::string dir = final_dir_;
  while (dir.size() > first_made.size()) {
    while (dir.size() > first_made.size() && native_prefix_length(dir) == dir.size()) dir.pop_back();
    if (!remove_empty_folder(dir)) return false;
    dir.resize(native_prefix_length(dir));
  }
  return false;
}

bool PendingOutput::take_modification_time(const File& input) {
  if (!pending_) return false;
  const bool taken = anonymous_ ? file_.set_modification_time(input.modified_ns())
                                : folder_.set_modification_time(temporary_, input.modified_ns());
  if (!taken) failure_reason_ = last_error();
  return taken;
}

bool PendingOutput::discard() {
  if (!pending_) return true;
  file_.close();
  pending_ = false;
  if (anonymous_) return true;  // it had no name: closing it was its end
  const bool removed = folder_.remove(temporary_);
  set_removed_on_signal(nullptr, nullptr);
  return removed;
}

}  // namespace kelsor::host
