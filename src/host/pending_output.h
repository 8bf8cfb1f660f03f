/// An output written beside its final name and moved there only when
/// complete, and what may stand at that name before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/byte_io.h"
#include "host/files.h"

namespace kelsor::host {

/// What stands at an output's name.
struct OutputName {
  /// What stands there that is left alone; `none` when nothing is there (or
  /// the name cannot be looked at, and creating beside it will report it),
  /// or a regular file the program may write.
  enum class Kept { none, link, fifo, device, folder, read_only, in_use, other };
  Kept kept = Kept::none;
  /// The identity of the regular file there, if one is.
  std::optional<FileId> existing;
  /// When not 0, what `kept` names stands in the way at the path's first
  /// `in_the_way` characters, a folder of the output below the one the user
  /// named, which is not followed.
  std::size_t in_the_way = 0;

  [[nodiscard]] bool replaceable() const { return kept == Kept::none; }
};

/// The folder a run puts its outputs below (the anchor), opened once, as
/// named, links and all, and held for the whole run: every output of the run
/// is reached from it, one name at a time, whatever is renamed or linked at
/// its path meanwhile. One not there yet is made by its path as the first
/// output is put in place, then held so. Safe to share between threads.
class OutputRoot {
 public:
  /// The folder `native_dir` (with its separator; empty for the current
  /// one), opened now if it stands.
  explicit OutputRoot(std::string native_dir);
  /// A folder held already, at `native_dir`: the folder of a tree the run
  /// walks, below which the outputs go in `outputs_dir` (which begins with
  /// `native_dir`).
  OutputRoot(std::string native_dir, std::shared_ptr<const Folder> held, std::string outputs_dir);

  /// Its path, a prefix of every output path below it.
  [[nodiscard]] const std::string& path() const { return path_; }
  /// The folder the outputs go in, as the run spells it: the one asked
  /// for, or with its `..` below a tree taken by their names.
  [[nodiscard]] const std::string& outputs_dir() const { return outputs_dir_; }
  /// The folder held; none while it is not there.
  [[nodiscard]] std::shared_ptr<const Folder> folder() const;
  /// The folder held, made by its path first (and those missing above it,
  /// the shallowest of which goes in `first_made`) when it is not held yet;
  /// none, with last_error() saying why, when it cannot be made or opened.
  [[nodiscard]] std::shared_ptr<const Folder> make(std::string& first_made);
  /// Lets go of the folder, removed again since make() made it: the next
  /// make() makes it anew.
  void forget();

 private:
  std::string path_;
  std::string outputs_dir_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Folder> folder_;  // guarded by mutex_
};

/// The root of the outputs in `native_dir` (with its separator; empty for
/// the current folder) for a run that walks the trees `trees`: when a folder
/// on the way to `native_dir` is one of those trees (the outermost such, told
/// by identity, however the path spells it), that tree's folder as the run
/// holds it, so that the rest of `native_dir`, in a tree others may write,
/// is reached one name at a time and never through a link, its `..` taken
/// by their names (by_names_below()); otherwise `native_dir` itself, as
/// named (but for a `..` climbing out of such a tree, so taken).
std::shared_ptr<OutputRoot> output_root_for(const std::string& native_dir,
                                            const std::vector<std::shared_ptr<const Folder>>& trees);

/// Looks at the output's name `path` (native). Its first `anchor_length`
/// characters are the folder the user named, reached as named, links and
/// all (or, given `root`, the folder it holds, whose path is that prefix);
/// each folder below it is reached one name at a time, and a link met there
/// is what stands in the way. With the whole folder the user's, one look
/// where the host allows.
OutputName look_at_output(const std::string& path, std::size_t anchor_length = std::string::npos,
                          const OutputRoot* root = nullptr);

/// look_at_output() of a path whose folder is the user's, looked at whole.
/// Inside the host layer only.
OutputName look_at_path(const std::string& path);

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
  /// could. The first `anchor_length` characters of the path are the folder
  /// the user named, opened as named (given `root`, the folder it holds,
  /// whose path is that prefix: `anchor_length` is then its length); every
  /// folder below it is reached one name at a time, made there and never
  /// entered through a link (one met is link_in_the_way()). With
  /// `make_folder`, that directory and those missing above it are made by
  /// commit() only, so that none is left empty whatever ends the run; the
  /// file is meanwhile in the deepest of them there is.
  PendingOutput(const std::string& final_path, std::uint32_t mode, Kind kind = Kind::any, bool make_folder = false,
                std::size_t anchor_length = std::string::npos, std::shared_ptr<OutputRoot> root = nullptr);
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  /// Removes the temporary file if it was neither committed nor discarded.
  ~PendingOutput() override;

  [[nodiscard]] bool is_open() const { return file_.is_open(); }
  bool write_all(std::span<const unsigned char> data) override { return file_.write_all(data); }
  /// An anonymous file stays open until commit(), which reports whether it closed.
  bool close() override { return anonymous_ || file_.close(); }
  /// Why writing, closing or take_modification_time() failed.
  [[nodiscard]] std::string write_failure() const override {
    std::string reason = file_.write_failure();
    return reason.empty() ? failure_reason_ : reason;
  }

  /// Moves the closed, complete file over the final name, making its folder
  /// first if asked; false when that fails (the temporary file is then still
  /// there to discard, and folder_not_made() tells whether the folder was
  /// what failed). From the thread that prepared the process.
  bool commit();
  [[nodiscard]] bool folder_not_made() const { return folder_not_made_; }
  /// When not 0, the output was not made, or commit() failed, because a link
  /// stands at the final path's first link_in_the_way() characters, a folder
  /// below the one the user named.
  [[nodiscard]] std::size_t link_in_the_way() const { return link_at_; }
  /// True when commit_if_free() can put the file in place: it has no name
  /// and is in the final name's folder.
  [[nodiscard]] bool can_commit_if_free() const { return pending_ && anonymous_ && !folders_to_make(); }
  /// What stands at the final name, looked at in the folder this file is in
  /// when that is the final name's (the folder commit() acts in, reached
  /// already); none while that folder is still to be made.
  [[nodiscard]] std::optional<OutputName> look_at_final() const;
  /// commit() of such a file where nothing stands at the final name, from
  /// any thread: it makes no folder and names nothing a signal must remove.
  /// False with `name_taken` when something stands there (commit() then
  /// moves the file over it), else false when commit() would fail.
  bool commit_if_free(bool& name_taken);
  /// Why commit() or take_modification_time() failed, as last_error() said then.
  [[nodiscard]] const std::string& failure_reason() const { return failure_reason_; }
  /// Its errno, 0 for none.
  [[nodiscard]] int failure_number() const { return failure_number_; }
  /// Removes the temporary file; false when that fails. Allocates nothing.
  bool discard();
  /// Gives the closed temporary file the modification time of `input`.
  bool take_modification_time(const File& input);
  /// The temporary file's name, in temporary_folder().
  [[nodiscard]] const std::string& temporary_name() const { return temporary_; }
  /// The folder of the temporary file (native, with its separator; empty for
  /// the current folder): the final name's, or the deepest one there was.
  [[nodiscard]] const std::string& temporary_folder() const { return temporary_dir_; }

 private:
  [[nodiscard]] bool folders_to_make() const { return anchor_missing_ || temporary_dir_.size() != final_dir_.size(); }
  bool make_folders();
  // Where commit() reaches the final name's folder from: the anchor it
  // made, or the temporary file's folder.
  [[nodiscard]] const Folder& commit_base() const { return made_anchor_ ? *made_anchor_ : *folder_; }
  bool link_if_free(const Folder& into, bool& name_taken);
  bool put_in_place(const Folder& into);
  bool fail_commit();

  // A folder commit() made below the anchor: reached_[depth], in the one
  // before it (or commit_base()).
  struct Made {
    std::size_t depth;
    std::string name;
  };

  std::string final_dir_;                      // the final name's folder, with its separator
  std::size_t anchor_ = 0;                     // the length of final_dir_'s part the user named
  bool anchor_missing_ = false;                // that part is still to be made, by its path
  std::shared_ptr<OutputRoot> root_;           // the anchor as the run holds it, if it does
  std::string temporary_dir_;                  // where the temporary file is: final_dir_ or a folder above it
  std::shared_ptr<const Folder> folder_;       // temporary_dir_, held open
  std::shared_ptr<const Folder> made_anchor_;  // the anchor, once commit() made it
  bool folders_made_ = false;                  // commit() reached the final name's folder
  std::deque<Folder> reached_;                 // the folders commit() reached below commit_base(), final_dir_ last
  std::vector<Made> made_;                     // those of them it made, in order
  std::string first_made_;                     // the shallowest folder of the anchor commit() made, by its path
  std::size_t link_at_ = 0;                    // see link_in_the_way()
  std::string final_;                          // the final name, in final_dir_
  std::string temporary_;                      // the temporary file's name, in folder_
  File file_;
  bool pending_ = false;
  bool anonymous_ = false;  // no name yet; temporary_ is empty until commit() gives it one
  bool folder_not_made_ = false;
  std::string failure_reason_;
  int failure_number_ = 0;
};

}  // namespace kelsor::host
