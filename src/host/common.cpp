// The parts of the host layer that are the same on every host.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "host/files.h"
#include "host/paths.h"
#include "host/pending_output.h"
#include "host/process.h"

namespace kelsor::host {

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
      write_error_(other.write_error_),
      read_error_(other.read_error_.load()) {}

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
    read_error_.store(other.read_error_.load());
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

std::string File::read_failure() const { return reason_of(read_error_.load(std::memory_order_relaxed)); }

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

std::size_t standing_folder_length(std::string_view native_path) {
  std::string dir(native_path.substr(0, native_prefix_length(native_path)));
  while (!dir.empty() && !is_folder(dir)) {
    dir.pop_back();
    dir.resize(native_prefix_length(dir));
  }
  return dir.size();
}

std::string by_names_below(std::string_view native_dir, std::size_t from) {
  std::vector<std::string_view> names;
  std::size_t climbs = 0;
  bool climbed = false;
  for (std::size_t begin = from; begin < native_dir.size();) {
    std::size_t end = begin;
    while (end < native_dir.size() && !is_native_separator(native_dir[end])) ++end;
    const std::string_view name = native_dir.substr(begin, end - begin);
    if (name == "..") {
      climbed = true;
      if (names.empty()) {
        ++climbs;
      } else {
        names.pop_back();
      }
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    begin = end + 1;
  }
  if (!climbed) return std::string(native_dir);
  std::string dir(native_dir.substr(0, from));
  for (; climbs > 0; --climbs) dir += std::string("..") + separator();
  for (const std::string_view name : names) {
    dir += name;
    dir += separator();
  }
  return dir;
}

namespace {

// The end of the folder name of `dir` that begins at `begin`.
std::size_t name_end(const std::string& dir, std::size_t begin) {
  while (begin < dir.size() && !is_native_separator(dir[begin])) ++begin;
  return begin;
}

// The folders of `dir` (native, with its separator) after its first `from`
// characters, reached one name at a time from `start`, never through a
// link; `reached` is how much of `dir` was, up to a separator, and
// `stopped` the end of the name it stopped at.
struct Reach {
  std::optional<Folder> folder;  // the deepest reached; none when that is `start` itself
  std::size_t reached = 0;
  std::size_t stopped = 0;
  Folder::Step step = Folder::Step::reached;
};

Reach reach_below(const Folder& start, const std::string& dir, std::size_t from) {
  Reach r;
  r.reached = from;
  while (r.reached < dir.size()) {
    const std::size_t end = name_end(dir, r.reached);
    if (end == r.reached) {  // a doubled separator
      ++r.reached;
      continue;
    }
    if (end == r.reached + 1 && dir[r.reached] == '.') {  // the same folder
      r.reached = end + 1;
      continue;
    }
    const Folder& at = r.folder ? *r.folder : start;
    Folder next = at.inside(dir.substr(r.reached, end - r.reached), r.step);
    if (r.step != Folder::Step::reached) {
      r.stopped = end;
      return r;
    }
    r.folder.emplace(std::move(next));
    r.reached = end + 1;
  }
  return r;
}

// The length of `dir`'s part that is the anchor: up to a separator, and no
// longer than `dir`.
std::size_t anchor_of(const std::string& dir, std::size_t anchor_length) {
  if (anchor_length >= dir.size()) return dir.size();
  return native_prefix_length(std::string_view(dir).substr(0, anchor_length));
}

}  // namespace

OutputRoot::OutputRoot(std::string native_dir) : path_(std::move(native_dir)), outputs_dir_(path_) {
  auto folder = std::make_shared<const Folder>(path_);
  // A Windows folder is its path, "open" whether or not it stands.
  if (folder->is_open() && (path_.empty() || is_folder(path_))) folder_ = std::move(folder);
}

OutputRoot::OutputRoot(std::string native_dir, std::shared_ptr<const Folder> held, std::string outputs_dir)
    : path_(std::move(native_dir)), outputs_dir_(std::move(outputs_dir)), folder_(std::move(held)) {}

std::shared_ptr<const Folder> OutputRoot::folder() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return folder_;
}

std::shared_ptr<const Folder> OutputRoot::make(std::string& first_made) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (folder_) return folder_;
  if (!make_directories(path_, &first_made)) return nullptr;
  auto folder = std::make_shared<const Folder>(path_);
  if (folder->is_open()) folder_ = std::move(folder);
  return folder_;
}

void OutputRoot::forget() {
  const std::lock_guard<std::mutex> lock(mutex_);
  folder_.reset();
}

namespace {

// True when `dir` (native) begins from the current folder, whose folder is
// then the shallowest on its way.
bool from_current_folder(std::string_view dir) {
#ifdef _WIN32
  if (dir.size() >= 2 && dir[1] == ':') return false;  // on a drive of its own
#endif
  return dir.empty() || !is_native_separator(dir.front());
}

}  // namespace

std::shared_ptr<OutputRoot> output_root_for(const std::string& native_dir,
                                            const std::vector<std::shared_ptr<const Folder>>& trees) {
  std::vector<std::pair<FileId, const std::shared_ptr<const Folder>*>> held;
  for (const auto& tree : trees) {
    if (const std::optional<FileId> id = tree->identity()) held.emplace_back(*id, &tree);
  }
  // The outermost: what lies below it is reached without links, so that a
  // link inside a tree cannot pass for the tree itself.
  std::string dir = native_dir;
  for (std::size_t end = from_current_folder(dir) ? 0 : 1; !held.empty() && end <= dir.size(); ++end) {
    if (end != 0 && !is_native_separator(dir[end - 1])) continue;
    const std::string prefix = dir.substr(0, end);
    const std::optional<FileId> id = Folder(prefix).identity();
    if (!id) break;  // nothing deeper stands either
    const auto tree = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == *id; });
    if (tree == held.end()) continue;
    // A `..` below the tree climbs no folder of it that another may have
    // made a link meanwhile: taken by its name.
    dir = by_names_below(dir, end);
    const bool climbs_out = dir.size() >= end + 2 && dir.compare(end, 2, "..") == 0 &&
                            (dir.size() == end + 2 || is_native_separator(dir[end + 2]));
    if (!climbs_out) return std::make_shared<OutputRoot>(prefix, *tree->second, dir);
  }
  return std::make_shared<OutputRoot>(dir);
}

OutputName look_at_output(const std::string& path, std::size_t anchor_length, const OutputRoot* root) {
  const std::size_t cut = native_prefix_length(path);
  const std::string dir = path.substr(0, cut);
  if (root != nullptr && dir.starts_with(root->path())) {
    const std::shared_ptr<const Folder> start = root->folder();
    if (!start) return {};  // not made yet: nothing stands in it
    anchor_length = root->path().size();
    Reach r = reach_below(*start, dir, anchor_length);
    if (r.step == Folder::Step::link)
      return {.kept = OutputName::Kept::link, .existing = std::nullopt, .in_the_way = r.stopped};
    if (r.step != Folder::Step::reached) return {};
    return (r.folder ? *r.folder : *start).look_at(path.substr(cut));
  }
  const std::size_t anchor = anchor_of(dir, anchor_length);
  if (anchor == cut) return look_at_path(path);
  const Folder start(dir.substr(0, anchor));
  if (!start.is_open()) return {};  // making the output there fails, and says why
  Reach r = reach_below(start, dir, anchor);
  if (r.step == Folder::Step::link)
    return {.kept = OutputName::Kept::link, .existing = std::nullopt, .in_the_way = r.stopped};
  if (r.step != Folder::Step::reached) return {};  // nothing there yet, or making it says why
  return (r.folder ? *r.folder : start).look_at(path.substr(cut));
}

PendingOutput::PendingOutput(const std::string& final_path, std::uint32_t mode, Kind kind, bool make_folder,
                             std::size_t anchor_length, std::shared_ptr<OutputRoot> root)
    : final_dir_(final_path.substr(0, native_prefix_length(final_path))),
      final_(final_path.substr(native_prefix_length(final_path))) {
  if (root && final_dir_.starts_with(root->path())) {
    root_ = std::move(root);
    anchor_ = root_->path().size();
  } else {
    anchor_ = anchor_of(final_dir_, anchor_length);
  }
  const std::string anchor = final_dir_.substr(0, anchor_);
  std::shared_ptr<const Folder> start;
  if (root_) {
    start = root_->folder();
  } else if (!make_folder || anchor.empty() || is_folder(anchor)) {
    start = std::make_shared<const Folder>(anchor);
  }
  if (!start && !make_folder) start = std::make_shared<const Folder>(anchor);  // fails, and says why
  if (!start) {
    // The folder the user named is made as named, by commit(); until then
    // the file waits in the deepest folder of that path there is.
    anchor_missing_ = true;
    temporary_dir_ = deepest_existing(anchor);
    folder_ = std::make_shared<const Folder>(temporary_dir_);
  } else if (start->is_open()) {
    Reach r = reach_below(*start, final_dir_, anchor_);
    if (r.step == Folder::Step::link) {
      link_at_ = r.stopped;
      return;
    }
    // What else stops the way is for commit() to meet and tell, where the
    // folders are to be made.
    if (r.step != Folder::Step::reached && !make_folder) return;
    temporary_dir_ = final_dir_.substr(0, r.reached);
    folder_ = r.folder ? std::make_shared<const Folder>(std::move(*r.folder)) : std::move(start);
  }
  // Beside the final name, so that moving it there is one rename on one file
  // system; the leading '.' keeps every search of ours from matching it.
  if (!folder_ || !folder_->is_open()) return;
  const Folder& folder = *folder_;
  if (kind != Kind::named_only && anonymous_outputs()) {
    file_ = folder.create_anonymous(mode);
    anonymous_ = file_.is_open();
  }
  if (!anonymous_ && kind != Kind::anonymous_only) {
    make_named(
        folder,
        [&](const std::string& name, bool& name_taken) {
          file_ = folder.create_new(name, mode, name_taken);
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

std::optional<OutputName> PendingOutput::look_at_final() const {
  if (!pending_ || folders_to_make() || !folder_) return std::nullopt;
  return folder_->look_at(final_);
}

bool PendingOutput::commit_if_free(bool& name_taken) {
  name_taken = false;
  if (!can_commit_if_free()) return false;
  if (link_if_free(*folder_, name_taken)) return true;
  failure_number_ = last_error_number();
  failure_reason_ = last_error();
  return false;
}

bool PendingOutput::commit() {
  if (!pending_) return false;
  // A folder made here gets its output before a signal can end the run.
  std::optional<SignalsHeld> held;
  if (folders_to_make() && !folders_made_) {
    held.emplace();
    if (!make_folders()) return fail_commit();
    folders_made_ = true;
  }
  if (!put_in_place(reached_.empty() ? commit_base() : reached_.back())) return fail_commit();
  if (pending_) {  // a file linked in place had no name for a signal to remove
    set_removed_on_signal(nullptr, nullptr);
    pending_ = false;
  }
  return true;
}

// The final name's folder, reached and made one name at a time below the
// folder of the temporary file (or the anchor, made first by its path, and
// held by the run's root from then on); false, with link_at_ or
// folder_not_made_ saying why, when it cannot be.
bool PendingOutput::make_folders() {
  std::size_t begin = temporary_dir_.size();
  if (anchor_missing_) {
    if (root_) {
      made_anchor_ = root_->make(first_made_);
    } else {
      const std::string anchor = final_dir_.substr(0, anchor_);
      if (make_directories(anchor, &first_made_)) made_anchor_ = std::make_shared<const Folder>(anchor);
    }
    if (!made_anchor_ || !made_anchor_->is_open()) {
      made_anchor_.reset();
      folder_not_made_ = true;
      return false;
    }
    begin = anchor_;
  }
  while (begin < final_dir_.size()) {
    const std::size_t end = name_end(final_dir_, begin);
    if (end == begin) {
      ++begin;
      continue;
    }
    const Folder& at = reached_.empty() ? commit_base() : reached_.back();
    const std::string name = final_dir_.substr(begin, end - begin);
    if (name == ".") {  // the same folder
      begin = end + 1;
      continue;
    }
    Folder::Step step = Folder::Step::failed;
    Folder next = at.inside(name, step);
    if (step == Folder::Step::missing) {
      bool name_taken = false;
      if (at.make_folder(name, name_taken)) {
        made_.push_back({reached_.size(), name});
      } else if (!name_taken) {
        folder_not_made_ = true;
        return false;
      }
      // Opened anew, never through a link: one put there meanwhile is met.
      next = at.inside(name, step);
    }
    if (step == Folder::Step::link) {
      link_at_ = end;
      return false;
    }
    if (step != Folder::Step::reached) {
      folder_not_made_ = true;
      return false;
    }
    reached_.push_back(std::move(next));
    begin = end + 1;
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
            *folder_, [&](const std::string& name, bool& taken) { return folder_->link(file_, name, taken); },
            temporary_)) {
      return false;
    }
    anonymous_ = false;
    if (!file_.close()) return false;
  }
  return folder_->rename(temporary_, into, final_);
}

// The folders this commit made are empty again (the output did not go in):
// they go, deepest first, so that a failed run leaves none of its own.
bool PendingOutput::fail_commit() {
  failure_number_ = last_error_number();
  failure_reason_ = last_error();
  bool removed = true;
  // Deepest first, each let go of before it goes (a held folder cannot be
  // removed on Windows).
  for (std::size_t left = made_.size(); left > 0 && removed; --left) {
    const Made& made = made_[left - 1];
    while (reached_.size() > made.depth) reached_.pop_back();
    removed = (made.depth == 0 ? commit_base() : reached_[made.depth - 1]).remove_folder(made.name);
  }
  made_.clear();
  reached_.clear();
  folders_made_ = false;
  if (!removed || first_made_.empty()) {
    made_anchor_.reset();
    return false;
  }
  // The anchor this commit made goes too: let go of first, here and by the
  // run, which makes it anew for its next output.
  made_anchor_.reset();
  if (root_) root_->forget();
  std::string dir = final_dir_.substr(0, anchor_);
  while (dir.size() > first_made_.size()) {
    while (dir.size() > first_made_.size() && native_prefix_length(dir) == dir.size()) dir.pop_back();
    if (!remove_empty_folder(dir)) return false;
    dir.resize(native_prefix_length(dir));
  }
  first_made_.clear();
  return false;
}

bool PendingOutput::take_modification_time(const File& input) {
  if (!pending_) return false;
  const bool taken = anonymous_ ? file_.set_modification_time(input.modified_ns())
                                : folder_->set_modification_time(temporary_, input.modified_ns());
  if (!taken) failure_reason_ = last_error();
  return taken;
}

bool PendingOutput::discard() {
  if (!pending_) return true;
  file_.close();
  pending_ = false;
  if (anonymous_) return true;  // it had no name: closing it was its end
  const bool removed = folder_->remove(temporary_);
  set_removed_on_signal(nullptr, nullptr);
  return removed;
}

}  // namespace kelsor::host
