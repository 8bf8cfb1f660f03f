#include "run/run.h"

#include <algorithm>

namespace kelsor {

Match match_named(std::string_view stored_name) {
  // Names are not limited to 8.3 here: the extension is everything after the
  // first '.', so that a long PROGRAM-NAME.EXE is still refused.
  const std::size_t dot = stored_name.find('.');
  Match m;
  m.stored_name = stored_name;
  // With no dot, `dot` is npos and the base is the whole name; A.TAR.GZ gives A, TAR.GZ and, as
  // last extension, GZ.
  m.base = stored_name.substr(0, dot);
  if (dot != std::string_view::npos) {
    m.extension = stored_name.substr(dot + 1);
    m.last_extension = stored_name.substr(stored_name.rfind('.') + 1);
  }
  return m;
}

std::string_view output_suffix(std::string_view typed) {
  if (!typed.empty() && typed.front() == '.') typed.remove_prefix(1);
  const bool control =
      std::ranges::any_of(typed, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  // A name ending in a dot is one Windows and DOS take without it: `A.txt.`
  // would be another file's name there, and `A..` no extension at all.
  if (control || typed.find_first_of("/\\:") != std::string_view::npos || typed.ends_with('.')) return {};
  return typed;
}

Match whole_name_match(std::string_view stored_name) {
  Match m = match_named(stored_name);
  const std::size_t dot = stored_name.rfind('.');
  // Cut at the last dot, a.b.txt gives a.b; a name whose only dot leads it stays whole.
  m.base = stored_name.substr(0, dot == 0 ? std::string_view::npos : dot);
  return m;
}

Match name_match(const RunOptions& options, std::string_view stored_name) {
  Match m = match_named(stored_name);
  m.input = {options.input_dir.shown + m.stored_name, options.input_dir.native + m.stored_name};
  if (options.single_output_base) {
    m.output = *options.single_output_base;
  } else {
    m.output = {options.output_dir.shown + m.base, options.output_dir.native + m.base};
  }
  for (std::string* p : {&m.output.shown, &m.output.native}) {
    *p += '.';
    *p += output_extension;
  }
  return m;
}

}  // namespace kelsor
