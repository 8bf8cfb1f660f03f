/// Paths as the host spells and compares them: what the user typed is
/// DOS-style, native() spells it for the host, and every other function of
/// the host layer takes native paths.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelsor::host {

/// The longest path the system opens, in the bytes the program holds it in
/// (UTF-8 on Windows, whose paths reach 32,767 UTF-16 units): no longer name
/// names a file.
#ifdef _WIN32
inline constexpr std::size_t longest_path = std::size_t{32767} * 3;
#elif defined(PATH_MAX)
inline constexpr std::size_t longest_path = PATH_MAX;
#else
inline constexpr std::size_t longest_path = 4096;
#endif

/// True for a character that ends a directory or drive part of a path.
bool is_separator(char c);

/// Length of the directory (and drive) part of `path`: up to and including
/// its last separator; 0 when it has none.
std::size_t prefix_length(std::string_view path);

/// The separator appended to an output directory.
char separator();

/// `typed`, a path the user typed, as the operating system must be given it.
std::string native(std::string_view typed);

/// True for a character that separates the folders of a native path.
bool is_native_separator(char c);

/// Length of the directory part of a native path.
std::size_t native_prefix_length(std::string_view native_path);

/// A native path as the host's file system compares names: as it is on
/// POSIX, without case on Windows.
std::string file_name_key(std::string_view native_path);

/// Makes the directory `dir` (native) and those above it, as needed; the
/// shallowest one it made, if any, goes in `first_made` (also when a deeper
/// one then fails).
bool make_directories(std::string_view dir, std::string* first_made = nullptr);

/// The length of the deepest folder of `native_path`'s folder that stands
/// (reached as named, links and all), with its separator; 0 when none does
/// but the current one.
std::size_t standing_folder_length(std::string_view native_path);

/// `native_dir` (with its separator) with the `.` and `..` of its part after
/// its first `from` characters (up to a separator) taken by their names,
/// never by what stands there: `new/../made/` is `made/`, and a `..` that
/// climbs above that part is kept at its start, for the system to take from
/// the first part, which is the user's. As it is when that part holds no `..`.
std::string by_names_below(std::string_view native_dir, std::size_t from);

/// True when the folder `dir` (native; empty for the current one) stands or,
/// with `make`, when the deepest part of its path that stands is a folder,
/// below which the rest can be made; false, with last_error() saying why,
/// otherwise (a file where a folder would be, a missing one not to be made).
bool folder_could_hold(std::string_view dir, bool make);

/// Removes the folder `dir` (native) when it is empty; false otherwise.
bool remove_empty_folder(std::string_view dir);

/// True when `path` is a directory the program can enter. The current
/// directory is not changed.
bool can_enter(std::string_view path);

/// True when `native_path` is a directory, whether or not it can be entered.
bool is_folder(std::string_view native_path);

/// True when a file's name may hold `*` and `?`, as on POSIX; Windows names
/// cannot.
bool names_may_hold_wildcards();

/// `name` as wildcards compare it: without case as the host's names are
/// compared, ASCII letters only on POSIX (where a name's bytes are GB2312 as
/// often as UTF-8), by the system's own upper-casing on Windows.
std::string name_without_case(std::string_view name);

/// True when names are UTF-8 (Windows, whose names are UTF-16 inside): `?`
/// then stands for one character, not one byte.
bool names_are_utf8();

}  // namespace kelsor::host
