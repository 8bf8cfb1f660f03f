// libFuzzer target: the DOS wildcard match of one name, as operands and the
// classic command line use it. The input is a pattern, a NUL, then a name.
// The match agrees with a plain table of which pattern prefix matches which
// name prefix ('*' any run, '?' one byte, ASCII letters without case, and a
// name without a dot also taken as ending in one); a name matches itself,
// in any case, and '*' matches every name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_search.h"
#include "other_case.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// matched[j]: the pattern's first i bytes match the name's first j, row by
// row; quadratic, which the fuzzer's short inputs afford.
bool table_match(std::string_view pattern, std::string_view name) {
  std::vector<char> matched(name.size() + 1, 0), next(name.size() + 1, 0);
  matched[0] = 1;
  for (const char p : pattern) {
    next.assign(next.size(), 0);
    for (std::size_t j = 0; j <= name.size(); ++j) {
      if (p == '*') {
        next[j] = static_cast<char>(matched[j] || (j > 0 && next[j - 1]));
      } else if (j > 0 && matched[j - 1] && (p == '?' || upper(p) == upper(name[j - 1]))) {
        next[j] = 1;
      }
    }
    matched.swap(next);
  }
  return matched[name.size()] != 0;
}

bool dos_match(std::string_view pattern, std::string_view name) {
  if (table_match(pattern, name)) return true;
  return name.find('.') == std::string_view::npos && table_match(pattern, std::string(name) + '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelsor::host::wildcard_match;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? input : input.substr(cut + 1);
  if (wildcard_match(pattern, name) != dos_match(pattern, name)) std::abort();
  if (name.find_first_of("*?") == std::string_view::npos &&
      (!wildcard_match(name, name) || !wildcard_match(other_case(name), name))) {
    std::abort();
  }
  if (!wildcard_match("*", name)) std::abort();
  return 0;
}
