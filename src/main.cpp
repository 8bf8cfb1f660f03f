#include "driver.h"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs windows.h before it.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

// Windows hands the arguments over in UTF-16; inside, the program speaks UTF-8.
// stderr is binary so that each message ends in the same bytes as elsewhere.
int main() {
  _setmode(_fileno(stderr), _O_BINARY);
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);  // the terminating zero
    args.push_back(std::move(s));
  }
  ::LocalFree(wargv);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return kelsor::Main(argc, argv.data());
}
#else
int main(int argc, char** argv) { return kelsor::Main(argc, argv); }
#endif
