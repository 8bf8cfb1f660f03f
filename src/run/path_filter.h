/// Which files of a tree or of an operand are converted: shell globs, as
/// --include and --exclude give them, over the path below each operand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelsor {

/// How a host spells and compares the paths a glob is matched against.
enum class GlobHost : std::uint8_t {
  posix,    // '/' separates; '\' in a glob takes the next character as it is; bytes compare as they are
  windows,  // '/' and '\' both separate, in the glob and in the path; ASCII letters compare without case
};

/// The host this program is built for.
#ifdef _WIN32
inline constexpr GlobHost native_glob_host = GlobHost::windows;
#else
inline constexpr GlobHost native_glob_host = GlobHost::posix;
#endif

/// True when `glob` matches the whole of `path`. `*` is any run of
/// characters within one name, `?` one character of a name, `[abc]`,
/// `[a-z]`, `[!x]` and `[^x]` one character of a name in (or not in) the
/// class; `**` is any run crossing separators too, and as a whole name of
/// the glob any number of whole names, or none: `**/x.txt` matches
/// `x.txt` and `a/b/x.txt`, `old/**` everything below `old`. A `[` without
/// its `]` in the same name is itself, and `[:alpha:]` and the like are not
/// read. A leading '.' is not special.
bool glob_match(std::string_view glob, std::string_view path, GlobHost host = native_glob_host);

/// glob_match, adding to `steps` the glob positions it tried at each byte of
/// `path`: at most (glob.size() + 1) * (path.size() + 1), whatever the glob.
bool glob_match(std::string_view glob, std::string_view path, GlobHost host, std::size_t& steps);

/// The --include and --exclude globs of a run. A file is taken when it
/// matches some include (or no include was given) and no exclude.
///
/// A glob without a separator is matched against the last name of the path
/// when it is an include (`*.txt`), and against each name of the path, the
/// folders' and the file's, when it is an exclude (`build` leaves out all
/// below any folder named build, `*.jpg` every jpg). A glob with a separator
/// is matched against the whole path below the operand and, when it is an
/// exclude, against each leading folder path of it too (`old/x` leaves out
/// `old/x/a.txt`). A leading '/' anchors a glob at the operand: it is taken
/// off and the glob counts as one with a separator. A trailing '/' means
/// folders only: the glob, without it, is matched against the leading folder
/// paths (or, without a separator, each folder name) and never against the
/// file's name; as an include, it takes the files below such a folder.
class PathFilter {
 public:
  explicit PathFilter(GlobHost host = native_glob_host) : host_(host) {}

  void add_include(std::string_view glob);
  void add_exclude(std::string_view glob);

  /// True when no glob was added: every file is taken.
  [[nodiscard]] bool empty() const { return includes_.empty() && excludes_.empty(); }

  /// True when the file at `path_below_operand` is converted.
  [[nodiscard]] bool takes(std::string_view path_below_operand) const;

 private:
  enum class Reach : std::uint8_t {
    each_name,       // no separator: the names one by one
    whole_path,      // a separator: the path from the operand on
    each_folder,     // trailing '/', no other separator: the folder names one by one
    leading_folders  // trailing '/' and a separator: the leading folder paths
  };
  struct Rule {
    std::string glob;
    Reach reach;
  };

  [[nodiscard]] Rule rule_for(std::string_view glob) const;
  [[nodiscard]] bool matches(const Rule& rule, std::string_view path, bool as_exclude) const;

  GlobHost host_;
  std::vector<Rule> includes_;
  std::vector<Rule> excludes_;
};

}  // namespace kelsor
