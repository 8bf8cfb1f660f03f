/// What each host reports of a folder's entries, for the search and the walk
/// that are written once over it (dos_search.cpp): the host says what kind
/// of file an entry is and whether its own mark hides it; which entries count
/// is decided there, the same on every host. Inside the host layer only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files.h"

namespace kelsor::host {

/// One entry of a folder, as the host reports it.
struct FolderEntry {
  enum class Kind {
    regular_file,  // a regular file, or a link to one
    folder,        // in a listing, a folder itself, never a link to one
    other,         // a device, FIFO, socket, link to a folder, or dangling link
  };
  std::string name;  // as stored on disk
  Kind kind = Kind::other;
  bool hidden = false;  // hidden by the host's own mark (Windows' hidden and system attributes)
  // Folder::list() only: a symbolic link (on Windows, a reparse point), whose
  // `kind` is then what it leads to, a folder too; and for a regular file,
  // its identity and size as listed.
  bool link = false;
  std::optional<FileId> id = std::nullopt;
  std::uint64_t size = 0;
};

/// How listing a folder went.
enum class Listing { listed, missing, unreadable };

/// The entries of the folder `dir` (native, with its separator; empty for
/// the current folder) whose names `wanted` accepts, in the order the host
/// lists them. `wanted` is asked before the kind is found, so that an entry
/// it turns away costs no further look. `missing`: no such folder, or a
/// file where it would be.
Listing list_entries(const std::string& dir, const std::function<bool(std::string_view)>& wanted,
                     std::vector<FolderEntry>& entries);

/// The entry `name` in the folder `dir` (as for list_entries()), found
/// without listing the folder; none when it cannot be looked at.
std::optional<FolderEntry> look_up(const std::string& dir, std::string_view name);

/// What stands at `name` in `dir` when look_up() found nothing there; but
/// for `nothing`, last_error() says why it cannot be opened.
enum class Unreached {
  nothing,          // the name names nothing at all
  link_to_nothing,  // a symbolic link whose target is missing
  closed,           // it cannot be looked at: its folder is closed to searching, or the like
};
Unreached unreached(const std::string& dir, std::string_view name);

}  // namespace kelsor::host
