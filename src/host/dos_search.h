/// The DOS directory search and the walk of a tree, the same on every host:
/// which names a pattern matches, which entries count as files, the order
/// they come in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "host/files.h"

namespace kelsor::host {

/// Names compare without regard to ASCII case, as DOS compared them (every
/// name came back upper case there).
using kelsor::same_without_ascii_case;

/// Wildcard match of one name: `*` any run, `?` any one character (a byte
/// on POSIX, a character of the UTF-8 name on Windows), letters without
/// regard to case as the host compares names (name_without_case()). As on
/// DOS, a name without a dot also matches as if it ended in one, so `*.*`
/// and `*.` match `README`.
bool wildcard_match(std::string_view pattern, std::string_view name);

/// How a search began.
enum class SearchResult { found, none, unreadable };

/// What a name taken as it is names.
enum class GivenName {
  file,         // a regular file, or a link to one
  other,        // a device, FIFO, socket or the like: not converted
  unreachable,  // a link to nothing, or a name in a folder closed to searching (last_error() says why)
  none,         // nothing at all
};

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
  /// `native_path` as it is, whatever characters it holds and hidden or
  /// not: a file there is the one match, named as stored.
  GivenName as_given(std::string_view native_path);
  bool next();
  /// The current match, as stored on disk.
  [[nodiscard]] const std::string& name() const { return names_[index_]; }
  /// How many matches the search has.
  [[nodiscard]] std::size_t count() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  std::size_t index_ = 0;
};

/// A folder of a tree that could not be listed, and why.
struct UnlistedFolder {
  std::string path;    // relative to the tree, with its separator; empty for the tree itself
  std::string reason;  // the system's, as last_error() gives it
};

/// A regular file a walk found, as it was then.
struct WalkedFile {
  std::string path;  // relative to the tree, with the native separator
  FileId id;
  std::uint64_t size = 0;
};

/// What a walk of a tree found, each in ascending byte order of its path.
struct TreeWalk {
  std::vector<WalkedFile> files;
  std::vector<std::string> links;  // symbolic links not followed, relative to the tree
  std::vector<UnlistedFolder> unlisted;
};

/// The regular, unhidden files under the folder `root`, held open (the
/// tree, reached as its user named it). Each folder is listed and reached
/// from the one above it by its descriptor, never by a path, so that one
/// swapped for a link while the walk goes on is not walked. What it finds
/// goes in `found`. A symbolic link
/// (to a file, a folder or nothing) is put in `links`, not followed, unless
/// `through_links`: then it is taken for what it leads to, and a folder
/// already among those above it is unlisted (the system's "Too many levels
/// of symbolic links"). Hidden folders are skipped. A folder that cannot be
/// listed is put in `unlisted` and the walk goes on without it; false when
/// there is one. A folder under the tree whose identity is `left_out` is not
/// walked (the tree itself always is): the folder the outputs go to, so
/// that a run never takes the outputs of an earlier one as inputs, however
/// that folder was spelled.
bool walk_tree(const Folder& root, TreeWalk& found, const std::optional<FileId>& left_out = std::nullopt,
               bool through_links = false);

/// How opening a file a walk found went.
enum class WalkedOpen {
  opened,
  link_at_name,     // a symbolic link stands at its name now
  link_on_the_way,  // a folder of its path is a symbolic link now
  replaced,         // another file stands there now
  failed,           // last_error() says why
};

/// The file at `relative` (a WalkedFile's path) below `root`, opened for
/// reading from `root` one folder at a time and never through a link
/// unless `through_links`; opened only when it is a regular file with the
/// identity `walked` that the walk saw, so that nothing swapped in since is
/// read. `how` says how it went.
File open_walked(const Folder& root, std::string_view relative, const FileId& walked, bool through_links,
                 WalkedOpen& how);

}  // namespace kelsor::host
