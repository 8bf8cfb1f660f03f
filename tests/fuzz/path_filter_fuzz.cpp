// libFuzzer target: the globs of --include and --exclude and the filter
// made of them. The input is a byte of choices (bit 0: Windows paths; bits 1
// and 2: how many globs are includes, bits 3 and 4: how many excludes), then
// globs and last a path, each ended by a NUL.
//
// Each glob's work stays within its bound; on Windows the path's case
// changes nothing, and on POSIX a glob matches as the C library's fnmatch
// does where both read it alike. `**` matches every path, and the path with
// its special bytes escaped matches the path. The filter takes a path when
// some include alone would (or there is none) and no exclude alone would
// leave it out; a name of the path, escaped, leaves it out as an exclude;
// its file name, escaped, takes it as an include, and so does the whole
// path anchored with a '/'.
#include <fnmatch.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "other_case.h"
#include "run/path_filter.h"

namespace {

using kelsor::glob_match;
using kelsor::GlobHost;
using kelsor::PathFilter;

bool separates(char c, GlobHost host) { return c == '/' || (host == GlobHost::windows && c == '\\'); }

// `s` as a glob that matches it alone: on POSIX each special byte after a
// '\', on Windows (where '\' separates) in a class of its own.
std::string literal(std::string_view s, GlobHost host) {
  std::string glob;
  for (const char c : s) {
    const bool special = c == '*' || c == '?' || c == '[' || (host == GlobHost::posix && c == '\\');
    if (!special) {
      glob += c;
    } else if (host == GlobHost::posix) {
      glob += {'\\', c};
    } else {
      glob += {'[', c, ']'};
    }
  }
  return glob;
}

// True for a glob the C library reads its own way: '**', a '\' that ends
// the glob (glob_match takes it as itself), classes by name, collating
// elements and equivalence classes, a '[' with a '/' before its ']' (POSIX
// and glob_match take it as a plain '['), and a '[' never closed where the
// glob ends in '-' (glibc then matches nothing, where an unclosed '[' is a
// plain one), and a '\' before a '/' (glob_match takes it as the '/' it
// escapes, glibc's fnmatch with FNM_PATHNAME as matching no '/'). The
// fuzzer runs in the C locale, where fnmatch reads bytes.
bool outside_common_ground(std::string_view glob) {
  if (glob.find("**") != std::string_view::npos || glob.find("\\/") != std::string_view::npos) return true;
  std::size_t backslashes = 0;
  while (backslashes < glob.size() && glob[glob.size() - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 1) return true;
  if (glob.find("[.") != std::string_view::npos || glob.find("[:") != std::string_view::npos ||
      glob.find("[=") != std::string_view::npos) {
    return true;
  }
  for (std::size_t open = glob.find('['); open != std::string_view::npos; open = glob.find('[', open + 1)) {
    if (glob.find('/', open) < glob.find(']', open + 2)) return true;
    if (glob.find(']', open + 1) == std::string_view::npos && glob.back() == '-') return true;
  }
  return false;
}

void check_glob(std::string_view glob, std::string_view path, GlobHost host) {
  std::size_t steps = 0;
  const bool matched = glob_match(glob, path, host, steps);
  if (steps > (glob.size() + 1) * (path.size() + 1)) std::abort();
  if (host == GlobHost::windows && glob_match(glob, other_case(path), host) != matched) std::abort();
  if (host == GlobHost::posix && !outside_common_ground(glob)) {
    const std::string g(glob), p(path);
    if (matched != (::fnmatch(g.c_str(), p.c_str(), FNM_PATHNAME) == 0)) std::abort();
  }
}

// The names of `path`, split at its separators.
std::vector<std::string_view> names_of(std::string_view path, GlobHost host) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separates(path[i], host)) {
      names.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

bool takes(GlobHost host, bool include, const std::string& glob, std::string_view path) {
  PathFilter filter(host);
  if (include) {
    filter.add_include(glob);
  } else {
    filter.add_exclude(glob);
  }
  return filter.takes(path);
}

// What escaped names of the path do, for a path as a walk gives them: no
// name empty.
void check_own_names(std::string_view path, GlobHost host) {
  const std::vector<std::string_view> names = names_of(path, host);
  if (std::ranges::any_of(names, &std::string_view::empty)) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (takes(host, false, literal(names[i], host), path)) std::abort();
    const bool a_folder_too = std::any_of(names.begin(), names.end() - 1, [&](std::string_view folder) {
      return host == GlobHost::windows ? kelsor::same_without_ascii_case(folder, names[i]) : folder == names[i];
    });
    if (takes(host, false, literal(names[i], host) + '/', path) == a_folder_too) std::abort();
  }
  if (!takes(host, true, literal(names.back(), host), path)) std::abort();
  if (!takes(host, true, '/' + literal(path, host), path)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const GlobHost host = (data[0] & 1U) != 0 ? GlobHost::windows : GlobHost::posix;
  const std::size_t include_count = (data[0] >> 1) & 3U;
  const std::size_t exclude_count = (data[0] >> 3) & 3U;
  std::vector<std::string> fields;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t cut = std::min(rest.find('\0', at), rest.size());
    fields.emplace_back(rest.substr(at, cut - at));
    at = cut + 1;
  }
  const std::string path = fields.back();
  fields.pop_back();

  for (const std::string& glob : fields) check_glob(glob, path, host);
  if (!glob_match("**", path, host) || !glob_match(literal(path, host), path, host)) std::abort();
  if (host == GlobHost::windows && !glob_match(literal(path, host), other_case(path), host)) std::abort();

  // The CLI refuses empty globs.
  PathFilter filter(host);
  bool some_include = false, included = false, excluded = false;
  for (std::size_t i = 0; i < fields.size() && i < include_count + exclude_count; ++i) {
    if (fields[i].empty()) continue;
    if (i < include_count) {
      filter.add_include(fields[i]);
      some_include = true;
      included = included || takes(host, true, fields[i], path);
    } else {
      filter.add_exclude(fields[i]);
      excluded = excluded || !takes(host, false, fields[i], path);
    }
  }
  if (filter.takes(path) != ((!some_include || included) && !excluded)) std::abort();
  if (host == GlobHost::windows && filter.takes(other_case(path)) != filter.takes(path)) std::abort();
  check_own_names(path, host);
  return 0;
}
