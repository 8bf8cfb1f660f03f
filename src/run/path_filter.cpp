#include "run/path_filter.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace kelsor {
namespace {

bool separates(char c, GlobHost host) { return c == '/' || (host == GlobHost::windows && c == '\\'); }

bool escapes(char c, GlobHost host) { return c == '\\' && host == GlobHost::posix; }

bool same_byte(char a, char b, GlobHost host) {
  return host == GlobHost::windows ? ascii_upper(a) == ascii_upper(b) : a == b;
}

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Kind : std::uint8_t {
  byte,       // that byte
  separator,  // a separator
  one,        // any byte of a name
  one_of,     // a byte of a name in a class
  star,       // any run of bytes within a name
  any_run,    // any run of bytes, separators too
  may_skip,   // nothing itself: the match may go on here or `span` tokens further
};

struct Token {
  Kind kind = Kind::byte;
  char byte = 0;
  std::size_t index = 0;  // one_of: the class; may_skip: the span
};

using ByteSet = std::bitset<256>;

std::size_t index_of(char c) { return static_cast<unsigned char>(c); }

// A glob as the tokens the matcher walks. The matcher keeps the set of
// tokens it may stand at, never a stack of choices, so no glob makes it
// retry a path byte more than once per token.
class CompiledGlob {
 public:
  CompiledGlob(std::string_view glob, GlobHost host) : host_(host) {
    const std::vector<std::string_view> names = split(glob);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool last = i + 1 == names.size();
      if (!is_globstar(names[i])) {
        add_name(names[i]);
        if (!last) push(Kind::separator);
      } else if (last) {
        push(Kind::any_run);
      } else {
        // Any number of whole names with their separators, or none.
        tokens_.push_back({Kind::may_skip, 0, 2});
        push(Kind::any_run);
        push(Kind::separator);
      }
    }
  }

  bool match(std::string_view path, std::size_t& steps) const {
    std::vector<char> at(tokens_.size() + 1, 0);
    std::vector<char> next(at.size(), 0);
    at[0] = 1;
    close(at);
    for (const char c : path) {
      std::fill(next.begin(), next.end(), 0);
      bool any = false;
      for (std::size_t k = 0; k < tokens_.size(); ++k) {
        if (!at[k]) continue;
        ++steps;
        const std::optional<std::size_t> to = step(k, c);
        if (to) {
          next[*to] = 1;
          any = true;
        }
      }
      if (!any) return false;
      close(next);
      at.swap(next);
    }
    return at.back() != 0;
  }

 private:
  static bool is_globstar(std::string_view name) {
    return name.size() >= 2 && name.find_first_not_of('*') == std::string_view::npos;
  }

  // The names of `glob`, split at its separators; an escaped one stays.
  [[nodiscard]] std::vector<std::string_view> split(std::string_view glob) const {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i < glob.size(); ++i) {
      if (escapes(glob[i], host_)) {
        ++i;
      } else if (separates(glob[i], host_)) {
        names.push_back(glob.substr(start, i - start));
        start = i + 1;
      }
    }
    names.push_back(glob.substr(start));
    return names;
  }

  void push(Kind kind, char byte = 0) { tokens_.push_back({kind, byte, 0}); }

  void push_byte(char c) { push(separates(c, host_) ? Kind::separator : Kind::byte, c); }

  void add_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (c == '*') {
        const std::size_t run = std::min(name.find_first_not_of('*', i), name.size()) - i;
        push(run == 1 ? Kind::star : Kind::any_run);
        i += run - 1;
      } else if (c == '?') {
        push(Kind::one);
      } else if (c == '[' && add_class(name, i)) {
        continue;
      } else if (escapes(c, host_) && i + 1 < name.size()) {
        push_byte(name[++i]);
      } else {
        push_byte(c);
      }
    }
  }

  // Adds the class opening at name[i] and leaves i on its ']'; false, with
  // nothing added, when the name does not close it.
  bool add_class(std::string_view name, std::size_t& i) {
    std::size_t j = i + 1;
    const bool negated = j < name.size() && (name[j] == '!' || name[j] == '^');
    if (negated) ++j;
    ByteSet members;
    for (bool first = true; j < name.size(); first = false) {
      if (name[j] == ']' && !first) {
        if (host_ == GlobHost::windows) fold_case(members);
        classes_.push_back(negated ? ~members : members);
        tokens_.push_back({Kind::one_of, 0, classes_.size() - 1});
        i = j;
        return true;
      }
      const char low = member(name, j);
      if (j + 1 < name.size() && name[j] == '-' && name[j + 1] != ']') {
        ++j;
        const char high = member(name, j);
        for (std::size_t b = index_of(low); b <= index_of(high); ++b) members.set(b);
      } else {
        members.set(index_of(low));
      }
    }
    return false;
  }

  // The class member at name[j], escaped or not; leaves j after it.
  [[nodiscard]] char member(std::string_view name, std::size_t& j) const {
    if (escapes(name[j], host_) && j + 1 < name.size()) ++j;
    return name[j++];
  }

  static void fold_case(ByteSet& members) {
    for (char c = 'A'; c <= 'Z'; ++c) {
      if (members[index_of(c)] || members[index_of(ascii_lower(c))]) {
        members.set(index_of(c));
        members.set(index_of(ascii_lower(c)));
      }
    }
  }

  // Where the match goes from token k on byte c, if anywhere.
  [[nodiscard]] std::optional<std::size_t> step(std::size_t k, char c) const {
    const Token& token = tokens_[k];
    const bool in_name = !separates(c, host_);
    switch (token.kind) {
      case Kind::byte:
        return same_byte(c, token.byte, host_) ? std::optional(k + 1) : std::nullopt;
      case Kind::separator:
        return in_name ? std::nullopt : std::optional(k + 1);
      case Kind::one:
        return in_name ? std::optional(k + 1) : std::nullopt;
      case Kind::one_of:
        return in_name && classes_[token.index][index_of(c)] ? std::optional(k + 1) : std::nullopt;
      case Kind::star:
        return in_name ? std::optional(k) : std::nullopt;
      case Kind::any_run:
        return k;
      case Kind::may_skip:
        break;
    }
    return std::nullopt;
  }

  // Adds the tokens reached from those in `at` without taking a byte.
  void close(std::vector<char>& at) const {
    for (std::size_t k = 0; k < tokens_.size(); ++k) {
      if (!at[k]) continue;
      const Token& token = tokens_[k];
      if (token.kind == Kind::star || token.kind == Kind::any_run || token.kind == Kind::may_skip) at[k + 1] = 1;
      if (token.kind == Kind::may_skip) at[k + 1 + token.index] = 1;
    }
  }

  GlobHost host_;
  std::vector<Token> tokens_;
  std::vector<ByteSet> classes_;
};

// Calls `found` with each folder name of `path`, then its file name when
// `with_file`, until one returns true.
template <typename Found>
bool any_name(std::string_view path, GlobHost host, bool with_file, Found found) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (separates(path[i], host)) {
      if (found(path.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return with_file && found(path.substr(start));
}

// True when `glob` matches a leading folder path of `path`.
bool any_leading_folder(std::string_view glob, std::string_view path, GlobHost host) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (separates(path[i], host) && glob_match(glob, path.substr(0, i), host)) return true;
  }
  return false;
}

std::string_view last_name(std::string_view path, GlobHost host) {
  const std::size_t separator = path.find_last_of(host == GlobHost::windows ? "/\\" : "/");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace

bool glob_match(std::string_view glob, std::string_view path, GlobHost host, std::size_t& steps) {
  return CompiledGlob(glob, host).match(path, steps);
}

bool glob_match(std::string_view glob, std::string_view path, GlobHost host) {
  std::size_t steps = 0;
  return glob_match(glob, path, host, steps);
}

PathFilter::Rule PathFilter::rule_for(std::string_view glob) const {
  const bool anchored = !glob.empty() && separates(glob.front(), host_);
  if (anchored) glob.remove_prefix(1);
  const bool folders_only = !glob.empty() && separates(glob.back(), host_);
  if (folders_only) glob.remove_suffix(1);
  const bool with_separator = anchored || std::ranges::any_of(glob, [&](char c) { return separates(c, host_); });
  if (folders_only) return {std::string(glob), with_separator ? Reach::leading_folders : Reach::each_folder};
  return {std::string(glob), with_separator ? Reach::whole_path : Reach::each_name};
}

void PathFilter::add_include(std::string_view glob) { includes_.push_back(rule_for(glob)); }

void PathFilter::add_exclude(std::string_view glob) { excludes_.push_back(rule_for(glob)); }

bool PathFilter::matches(const Rule& rule, std::string_view path, bool as_exclude) const {
  const auto glob_matches = [&](std::string_view piece) { return glob_match(rule.glob, piece, host_); };
  switch (rule.reach) {
    case Reach::each_name:
      return as_exclude ? any_name(path, host_, true, glob_matches) : glob_matches(last_name(path, host_));
    case Reach::whole_path:
      return glob_matches(path) || (as_exclude && any_leading_folder(rule.glob, path, host_));
    case Reach::each_folder:
      return any_name(path, host_, false, glob_matches);
    case Reach::leading_folders:
      return any_leading_folder(rule.glob, path, host_);
  }
  return false;
}

bool PathFilter::takes(std::string_view path_below_operand) const {
  const bool included = includes_.empty() || std::ranges::any_of(includes_, [&](const Rule& rule) {
                          return matches(rule, path_below_operand, false);
                        });
  return included &&
         std::ranges::none_of(excludes_, [&](const Rule& rule) { return matches(rule, path_below_operand, true); });
}

}  // namespace kelsor
