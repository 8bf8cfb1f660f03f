#include "run.h"

namespace kelsor {

Match name_match(const RunOptions& options, std::string_view stored_name) {
  // Names are not limited to 8.3 here: the extension is everything after the
  // first '.', so that a long PROGRAM-NAME.EXE is still refused.
  const std::size_t dot = stored_name.find('.');
  Match m;
  m.stored_name = stored_name;
  m.base = stored_name.substr(0, dot);
  if (dot != std::string_view::npos) m.extension = stored_name.substr(dot + 1);
  m.input_path = options.input_dir + m.stored_name;
  m.output_path = options.single_output_base.value_or(options.output_dir + m.base);
  m.output_path += '.';
  m.output_path += output_extension;
  return m;
}

}  // namespace kelsor
