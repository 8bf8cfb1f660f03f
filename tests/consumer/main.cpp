// A user's program of the installed library: it converts a line as the
// program would and checks the library against the header it was built with.
#include <kelsor/kelsor.h>

#include <iostream>
#include <string>
#include <string_view>

int main() {
  kelsor::Options options;
  options.to = kelsor::Encoding::utf8;
  // Markup gone, ASCII full-width, a bar into a tab, a space into two.
  const kelsor::Result result = kelsor::convert("A\\bf{b}|c d\\par.", options);
  const std::string expected = "\xEF\xBC\xA1\xEF\xBD\x82\t\xEF\xBD\x83  \xEF\xBD\x84";
  if (result.output != expected || !result.notices.empty()) {
    std::cerr << "kelsor::convert gave \"" << result.output << "\", not \"" << expected << "\"\n";
    return 1;
  }
  if (kelsor::version() != std::string_view(KELSOR_VERSION_STRING)) {
    std::cerr << "library " << kelsor::version() << ", header " << KELSOR_VERSION_STRING << '\n';
    return 1;
  }
  std::cout << "kelsor " << kelsor::version() << '\n';
  return 0;
}
