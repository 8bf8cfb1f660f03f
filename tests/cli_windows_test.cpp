// Scenarios for the Windows build, with paths written as DOS writes them: a
// drive, backslashes, a drive-relative pattern, an output directory on a
// drive, and a file system that ignores case.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "expected_output.h"
#include "host/utf16.h"

namespace {

using kelsor::test::banner;
using kelsor::test::usage;
using kelsor::test::wide;

namespace fs = std::filesystem;

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring quote(const std::wstring& arg) {
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  q.append(2 * slashes, L'\\');
  return q + L"\"";
}

std::wstring program_path() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(self).parent_path() / KELSOR_PROGRAM_FROM_TEST).wstring();
}

struct RunResult {
  DWORD status = 0;
  std::string err;
};

class Sandbox {
 public:
  Sandbox() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("kelsor-win-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(root_ / "work");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  fs::path dir() const { return root_ / "work"; }
  fs::path path(const std::string& rel) const { return dir() / kelsor::utf16::from_utf8(rel); }
  std::string dir_utf8() const { return kelsor::utf16::to_utf8(dir().wstring()); }

  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(path(rel).parent_path());
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    if (!f) return "<missing " + rel + ">";
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> list(const std::string& rel = ".") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path(rel)))
      names.push_back(kelsor::utf16::to_utf8(e.path().filename().wstring()));
    std::sort(names.begin(), names.end());
    return names;
  }

  RunResult run(const std::vector<std::string>& args, const std::string& cwd = ".") {
    std::wstring line;
    for (const auto& a : args) line += L" " + quote(kelsor::utf16::from_utf8(a));
    return run_line(line, cwd);
  }

  // `arguments` as a command line holds them, after the program's name.
  RunResult run_line(const std::wstring& arguments, const std::string& cwd = ".") {
    std::wstring line = quote(program_path()) + arguments;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::wstring err_path = (root_ / L"stderr.txt").wstring();
    HANDLE err = ::CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = err;  // nothing is written there; if it were, the comparison shows it
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const std::wstring wd = (cwd == "." ? dir() : path(cwd)).wstring();
    RunResult r;
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, wd.c_str(), &si, &pi)) {
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      ::GetExitCodeProcess(pi.hProcess, &r.status);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    } else {
      r.status = 999;
    }
    ::CloseHandle(err);
    ::CloseHandle(null_in);
    std::ifstream f(fs::path(err_path), std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return r;
  }

 private:
  fs::path root_;
};

// "C:\my out\" keeps its closing quote (a backslash before a quote is a
// quote); the run stops there, in either interface, before anything is
// converted.
TEST(Windows, ArgumentWithAQuoteKeptByABackslash) {
  Sandbox box;
  box.write("A.TXT", "a");
  fs::create_directories(box.path("my out"));
  const std::string told =
      ": holds a quote: a backslash just before a closing quote keeps it; write \"C:\\my out\" or \"C:\\my "
      "out\\\\\"\n";
  const auto classic = box.run_line(L" A.TXT \"my out\\\"");
  EXPECT_EQ(classic.status, 64u);
  EXPECT_EQ(classic.err, "kelsor: my out\"" + told);
  const auto options = box.run_line(L" -d \"my out\\\" A.TXT");
  EXPECT_EQ(options.status, 64u);
  EXPECT_EQ(options.err, "kelsor: my out\" A.TXT" + told);
  EXPECT_EQ(box.list(), (std::vector<std::string>{"A.TXT", "my out"}));
  EXPECT_TRUE(box.list("my out").empty());
}

// kelsor.exe carries the manifest a process is created with: paths past
// 260 characters where the system allows them, UTF-8 as its code page, the
// versions of Windows it runs on.
TEST(Windows, ExecutableCarriesItsManifest) {
  HMODULE exe = ::LoadLibraryExW(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr);
  HRSRC found = ::FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const auto* text = static_cast<const char*>(::LockResource(::LoadResource(exe, found)));
  const std::string manifest(text, ::SizeofResource(exe, found));
  ::FreeLibrary(exe);
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<"),
            std::string::npos);
  EXPECT_NE(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8<"),
            std::string::npos);
  EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
}

// A temporary output is created hidden and shown as it takes its name
// (wine calls every name with a leading dot hidden, so only the second half
// can fail here).
TEST(Windows, OutputsAreNotLeftHidden) {
  Sandbox box;
  box.write("A.TXT", "a");
  box.write("B.NEW", "earlier");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-q", "-o", "R.TXT", "A.TXT"}, std::vector<std::string>{"A.TXT", "B.TXT"}}) {
    const auto r = box.run(args);
    EXPECT_EQ(r.status, 0u) << r.err;
  }
  for (const char* made : {"R.TXT", "B.NEW"}) {
    const DWORD a = ::GetFileAttributesW(box.path(made).c_str());
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES) << made;
    EXPECT_EQ(a & FILE_ATTRIBUTE_HIDDEN, 0u) << made;
  }
  EXPECT_EQ(box.read("B.NEW"), wide("a"));
}

// A console is given a message's characters, converted from its UTF-8, so
// that names and the white square read right under any code page. Wine's
// tests redirect stderr, where the bytes go as they are, so the conversion
// is what is held here.
TEST(Windows, ConsoleIsGivenTheCharactersOfAMessage) {
  const std::string message = "kelsor: \xE7\xAC\xAC\xE4\xB8\x80\xE7\xAB\xA0.TXT:1: written as \xE2\x96\xA1\n";
  EXPECT_EQ(kelsor::utf16::from_utf8(message), L"kelsor: \u7B2C\u4E00\u7AE0.TXT:1: written as \u25A1\n");
  EXPECT_EQ(kelsor::utf16::from_utf8("a\xFF"), L"a\uFFFD");  // a byte no name has: shown, not dropped
}

TEST(Windows, NoArgumentPrintsUsage) {
  Sandbox box;
  const auto r = box.run({});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.err, usage);
}

TEST(Windows, BackslashesAndAttributes) {
  Sandbox box;
  box.write("DOCS/B.TXT", "b");
  box.write("DOCS/a.txt", "a");
  box.write("DOCS/H.TXT", "h");
  box.write("DOCS/S.TXT", "s");
  fs::create_directories(box.path("DOCS/SUB.TXT"));
  ASSERT_TRUE(::SetFileAttributesW(box.path("DOCS/H.TXT").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(::SetFileAttributesW(box.path("DOCS/S.TXT").c_str(), FILE_ATTRIBUTE_SYSTEM));
  auto r = box.run({"DOCS\\*.TXT"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.err, banner + "Reformating: DOCS\\B.TXT \nReformating: DOCS\\a.txt \n");
  EXPECT_EQ(box.read("B.NEW"), wide("b"));
  EXPECT_EQ(box.read("a.NEW"), wide("a"));
  r = box.run({"DOCS/b.*"});
  EXPECT_EQ(r.err, banner + "Reformating: DOCS/B.TXT \n");
}

TEST(Windows, DrivePaths) {
  Sandbox box;
  box.write("DOCS/A.TXT", "A");
  box.write("OUT/keep", "");
  const std::string abs = box.dir_utf8();  // C:\...\work
  ASSERT_EQ(abs[1], ':');
  const std::string drive = abs.substr(0, 2);

  // An absolute pattern with a drive, into an output directory on a drive.
  auto r = box.run({abs + "\\DOCS\\*.TXT", abs + "\\OUT"});
  EXPECT_EQ(r.err, banner + "Reformating: " + abs + "\\DOCS\\A.TXT \n");
  EXPECT_EQ(box.read("OUT/A.NEW"), wide("A"));

  // A drive-relative pattern: the current directory of that drive.
  r = box.run({drive + "*.TXT", drive + "..\\OUT\\"}, "DOCS");
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.err, banner + "Reformating: " + drive + "A.TXT \n");
  EXPECT_EQ(box.list("OUT"), (std::vector<std::string>{"A.NEW", "keep"}));

  // File mode: the base is cut in the last component only.
  fs::create_directories(box.path("MY.DIR"));
  r = box.run({drive + "DOCS\\A.TXT", abs + "\\MY.DIR\\R.TXT"});
  EXPECT_EQ(r.err, banner + "Reformating: " + drive + "DOCS\\A.TXT \n");
  EXPECT_EQ(box.read("MY.DIR/R.NEW"), wide("A"));
}

TEST(Windows, OwnInputUnderAnotherName) {
  // A hard link at the output's name is the input itself: it is refused and
  // the input kept.
  Sandbox box;
  box.write("A.TXT", "keep me");
  ASSERT_TRUE(::CreateHardLinkW(box.path("A.NEW").c_str(), box.path("A.TXT").c_str(), nullptr));
  const auto r = box.run({"A.TXT"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.err, banner + "Cannot open out_file: A.NEW\n");
  EXPECT_EQ(box.read("A.TXT"), "keep me");
}

// The DOS rules as DOS users meet them on Windows: names as stored, in any
// case, on a file system that ignores case.
struct DosRule {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // made before the run, and checked unchanged after
  std::vector<std::string> args;
  std::string err;  // after the banner
  std::vector<std::pair<std::string, std::string>> outputs = {};
};

void PrintTo(const DosRule& r, std::ostream* os) { *os << r.name; }

const DosRule dos_rules[] = {
    {"SkipListWithoutCase",
     {{"setup.exe", "x"}, {"notes.bak", "x"}, {"old.new", "x"}, {"readme.txt", "r"}},
     {"*.*"},
     "Cannot open: notes.bak\nCannot overwrite: old.new\nReformating: readme.txt \nCannot open: setup.exe\n",
     {{"readme.NEW", wide("r")}}},
    {"ProducedNamesCompareWithoutCase",
     {{"C2/a.TXT", "t"}, {"C2/A.DOC", "d"}},
     {"C2\\*.*"},
     "Reformating: C2\\A.DOC \nFile: a.NEW has existed.\n",
     {{"A.NEW", wide("d")}}},
    {"NameWithoutDotMatchesPrefixDotStar",
     {{"README", "r"}, {"NOTE.TXT", "n"}},
     {"R*.*"},
     "Reformating: README \n",
     {{"README.NEW", wide("r")}}},
    {"NameWithoutDotMatchesItsNameDotStar",
     {{"README", "r"}, {"NOTE.TXT", "n"}},
     {"README.*"},
     "Reformating: README \n",
     {{"README.NEW", wide("r")}}},
    {"StarDotMatchesNamesWithoutDot",
     {{"README", "r"}, {"NOTE.TXT", "n"}},
     {"*."},
     "Reformating: README \n",
     {{"README.NEW", wide("r")}}},
    {"NameWithoutDotIsNoTxt",
     {{"README", "r"}, {"NOTE.TXT", "n"}},
     {"*.TXT"},
     "Reformating: NOTE.TXT \n",
     {{"NOTE.NEW", wide("n")}}},
    {"ExactNameLookedUpAlone",
     {{"docs/A.TXT", "a"}},
     {"docs\\a.txt"},
     "Reformating: docs\\A.TXT \n",
     {{"A.NEW", wide("a")}}},
    {"ControlBytesInAPatternAreShownEscaped", {}, {"x\ty"}, "No file matches: x\\ty\n"},
    {"ExpandedPatternIsNamed",
     {{"A.TXT", "a"}, {"B.TXT", "b"}},
     {"A.TXT", "B.TXT", "OUT\\"},
     "Ignored: B.TXT\nIgnored: OUT\\\nReformating: A.TXT \n",
     {{"A.NEW", wide("a")}}},
};

class DosRules : public testing::TestWithParam<DosRule> {};

TEST_P(DosRules, AsDosUsersExpect) {
  const DosRule& rule = GetParam();
  Sandbox box;
  for (const auto& [name, bytes] : rule.files) box.write(name, bytes);
  const auto r = box.run(rule.args);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.err, banner + rule.err);
  for (const auto& [name, bytes] : rule.files) EXPECT_EQ(box.read(name), bytes) << name;
  for (const auto& [name, bytes] : rule.outputs) EXPECT_EQ(box.read(name), bytes) << name;
  std::size_t made = 0;
  for (const auto& e : fs::recursive_directory_iterator(box.dir())) made += e.path().extension() == L".NEW" ? 1 : 0;
  EXPECT_EQ(made, rule.outputs.size()) << "outputs made";
}

INSTANTIATE_TEST_SUITE_P(Windows, DosRules, testing::ValuesIn(dos_rules),
                         [](const testing::TestParamInfo<DosRule>& info) { return std::string(info.param.name); });

TEST(Windows, UnicodeNamesAndNoMatch) {
  Sandbox box;
  box.write("\xE6\x96\x87.TXT", "1");  // a Chinese name, whatever the console's code page
  auto r = box.run({"*.TXT"});
  EXPECT_EQ(r.err, banner + "Reformating: \xE6\x96\x87.TXT \n");
  EXPECT_EQ(box.read("\xE6\x96\x87.NEW"), wide("1"));
  r = box.run({"*.XYZ"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.err, banner + "No file matches: *.XYZ\n");
}

// The option interface on Windows: the same parser, wildcard operands that
// kelsor matches itself (cmd.exe expands none), and trees with '\'.
struct OptionCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  DWORD status;
  std::string err;  // stdout and stderr together
  std::vector<std::pair<std::string, std::string>> outputs = {};
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

std::string summary(int converted, int refused) {
  return "kelsor: " + std::to_string(converted) + " converted, " + std::to_string(refused) +
         " refused, 0 failed, 0 missed codes\n";
}

const OptionCase option_cases[] = {
    {"UnknownOption",
     {},
     {"--bogus"},
     64,
     "kelsor: unknown option: --bogus\nTry 'kelsor --help' for more information.\n"},
    {"WildcardOperandsIntoAFolder",
     {{"A.TXT", "a"}, {"b.txt", "b"}, {"C.DOC", "c"}},
     {"-d", "OUT", "*.TXT"},
     0,
     summary(2, 0),
     {{"OUT/A.NEW", wide("a")}, {"OUT/b.NEW", wide("b")}}},
    {"ManyOperandsVerbose",
     {{"A.TXT", "a"}, {"D/B.TXT", "b"}},
     {"-v", "A.TXT", "D\\B.TXT"},
     0,
     "kelsor: A.TXT: converted into A.NEW\nkelsor: D\\B.TXT: converted into B.NEW\n" + summary(2, 0),
     {{"A.NEW", wide("a")}, {"B.NEW", wide("b")}}},
    {"TreeKeepsItsPaths",
     {{"docs/R.TXT", "1"}, {"docs/sub/R.TXT", "2"}},
     {"-r", "-d", "OUT", "docs"},
     0,
     summary(2, 0),
     {{"OUT/R.NEW", wide("1")}, {"OUT/sub/R.NEW", wide("2")}}},
    {"OutputNamedExactly", {{"A.TXT", "a"}}, {"-o", "R.TXT", "A.TXT"}, 0, summary(1, 0), {{"R.TXT", wide("a")}}},
    {"SkipListWithoutCase",
     {{"setup.exe", "x"}},
     {"--", "setup.exe"},
     1,
     "kelsor: setup.exe: not converted: files with the extension exe are programs, archives, system files or "
     "outputs\n" +
         summary(0, 1)},
    // Wildcards compare as the file system does, beyond ASCII, and '?' is
    // one character however many bytes its UTF-8 takes.
    {"WildcardsWithoutCaseBeyondAscii",
     {{"\xC3\x84rger.TXT", "a"}, {"\xEF\xBC\xA1\xEF\xBC\xA2.TXT", "b"}, {"\xC3\x9F.TXT", "c"}},
     {"-d", "OUT", "\xC3\xA4*.txt", "\xEF\xBD\x81?.txt", "?.txt"},
     0,
     summary(3, 0),
     {{"OUT/\xC3\x84rger.NEW", wide("a")},
      {"OUT/\xEF\xBC\xA1\xEF\xBC\xA2.NEW", wide("b")},
      {"OUT/\xC3\x9F.NEW", wide("c")}}},
    // Windows names cannot hold '?', so a name with one is always a pattern.
    {"QuestionMarkIsAlwaysAWildcard",
     {{"XA.TXT", "a"}, {"XB.TXT", "b"}},
     {"-d", "OUT", "X?.TXT"},
     0,
     summary(2, 0),
     {{"OUT/XA.NEW", wide("a")}, {"OUT/XB.NEW", wide("b")}}},
    {"WholeNamesAndTheLastExtensionScreened",
     {{"chapter.one.txt", "1"}, {"setup.old.exe", "x"}},
     {"-d", "OUT", "chapter.one.txt", "setup.old.exe"},
     1,
     "kelsor: setup.old.exe: not converted: files with the extension exe are programs, archives, system files or "
     "outputs\n" +
         summary(1, 1),
     {{"OUT/chapter.one.NEW", wide("1")}}},
};

// A device name stands in every folder, with any extension; a file another
// program holds cannot be replaced. Both are refused, in either interface,
// as what stands at the name.
TEST(Windows, DeviceOrFileInUseAtTheOutputsName) {
  Sandbox box;
  box.write("A.TXT", "a");
  for (const std::string device : {"NUL", "CON.TXT", "com1.new", "Lpt9"}) {
    const auto r = box.run({"-o", device, "A.TXT"});
    EXPECT_EQ(r.status, 1u) << device;
    EXPECT_EQ(r.err, "kelsor: " + device + ": not written: a device stands at this name\n" + summary(0, 1)) << device;
  }
  const auto classic = box.run({"A.TXT", "CON"});
  EXPECT_EQ(classic.status, 0u);
  EXPECT_NE(classic.err.find("Cannot open out_file: CON.NEW\n"), std::string::npos) << classic.err;
  box.write("R.TXT", "held");
  HANDLE held = ::CreateFileW(box.path("R.TXT").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto in_use = box.run({"-o", "R.TXT", "A.TXT"});
  ::CloseHandle(held);
  EXPECT_EQ(in_use.status, 1u);
  EXPECT_EQ(in_use.err,
            "kelsor: R.TXT: not written: a file in use by another program stands at this name\n" + summary(0, 1));
  EXPECT_EQ(box.read("R.TXT"), "held");
  const auto free_again = box.run({"-o", "R.TXT", "A.TXT"});
  EXPECT_EQ(free_again.status, 0u);
  EXPECT_EQ(box.read("R.TXT"), wide("a"));
}

// With the \\?\ prefix, which lets a path past 260 characters, folders are
// made from the first one below the drive, and outputs written there.
TEST(Windows, PathsWithTheLongPathPrefix) {
  Sandbox box;
  box.write("A.TXT", "a");
  box.write("docs/sub/B.TXT", "b");
  fs::create_directories(box.path("exists"));
  const std::string long_dir = "\\\\?\\" + box.dir_utf8();
  for (const std::string& folder : {long_dir + "\\exists", long_dir + "\\made\\deeper"}) {
    const auto r = box.run({"-q", "-d", folder, "A.TXT"});
    EXPECT_EQ(r.status, 0u) << folder;
    EXPECT_EQ(r.err, "") << folder;
  }
  EXPECT_EQ(box.read("exists/A.NEW"), wide("a"));
  EXPECT_EQ(box.read("made/deeper/A.NEW"), wide("a"));
  const auto one = box.run({"-q", "-o", long_dir + "\\exists\\R.TXT", "A.TXT"});
  EXPECT_EQ(one.status, 0u);
  EXPECT_EQ(box.read("exists/R.TXT"), wide("a"));
  const auto tree = box.run({"-q", "-r", "-d", long_dir + "\\mirror", "docs"});
  EXPECT_EQ(tree.status, 0u) << tree.err;
  EXPECT_EQ(box.read("mirror/sub/B.NEW"), wide("b"));
}

class WindowsOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(WindowsOptions, AsAUserExpects) {
  const OptionCase& c = GetParam();
  Sandbox box;
  for (const auto& [name, bytes] : c.files) box.write(name, bytes);
  const auto r = box.run(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  for (const auto& [name, bytes] : c.files) EXPECT_EQ(box.read(name), bytes) << name;
  for (const auto& [name, bytes] : c.outputs) EXPECT_EQ(box.read(name), bytes) << name;
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsOptions, testing::ValuesIn(option_cases),
                         [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

}  // namespace
