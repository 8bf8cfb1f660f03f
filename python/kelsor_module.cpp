/// The Python module `kelsor`: the library's conversions, code tables and
/// checks (include/kelsor/kelsor.h) for Python. Text is converted with the
/// interpreter's lock released, so that threads convert side by side; inputs
/// are read where they lie, through the buffer protocol. Ctrl-C stops a long
/// conversion between blocks; a file's failure is the OSError subclass its
/// errno gives, as Python's own open() raises it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "api/internal.h"
#include "base/ascii.h"
#include "kelsor/kelsor.h"
#include "text/encodings.h"

namespace py = pybind11;
using namespace pybind11::literals;

// A path from Python (str, bytes or os.PathLike) with its every character,
// a NUL too: pybind11's own conversion of paths turns a NUL into a TypeError
// that names no file, where the library refuses the name as the program does.
struct FileName {
  std::filesystem::path path;
};

namespace pybind11::detail {

template <>
struct type_caster<FileName> {
  PYBIND11_TYPE_CASTER(FileName, const_name("os.PathLike"));

  bool load(handle given, bool /*convert*/) {
    const auto spelled = reinterpret_steal<object>(PyOS_FSPath(given.ptr()));
    if (!spelled) {
      PyErr_Clear();
      return false;
    }
    using Unit = std::filesystem::path::value_type;
    if constexpr (std::is_same_v<Unit, char>) {
      // Encoded as os.fsencode does, NULs kept.
      const object bytes =
          PyBytes_Check(spelled.ptr()) ? spelled : reinterpret_steal<object>(PyUnicode_EncodeFSDefault(spelled.ptr()));
      if (!bytes) return cleared();
      value.path = std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    } else {
      const object text = PyUnicode_Check(spelled.ptr())
                              ? spelled
                              : reinterpret_steal<object>(PyUnicode_DecodeFSDefaultAndSize(
                                    PyBytes_AS_STRING(spelled.ptr()), PyBytes_GET_SIZE(spelled.ptr())));
      if (!text) return cleared();
      Py_ssize_t size = 0;
      wchar_t* units = PyUnicode_AsWideCharString(text.ptr(), &size);
      if (units == nullptr) return cleared();
      value.path = std::wstring(units, static_cast<std::size_t>(size));
      PyMem_Free(units);
    }
    return true;
  }

 private:
  static bool cleared() {
    PyErr_Clear();
    return false;
  }
};

}  // namespace pybind11::detail

namespace {

// The module's exception classes, made at import and kept by the module.
struct ExceptionClasses {
  PyObject* error = nullptr;
  PyObject* options = nullptr;
  PyObject* table = nullptr;
  PyObject* file = nullptr;
  PyObject* refused = nullptr;
  PyObject* text_lost = nullptr;
  PyObject* invalid_input = nullptr;
  // FileError and RefusedError joined with the OSError subclasses a file's
  // errno can give (FileError.FileNotFoundError, ...), by that subclass, so
  // that `except FileNotFoundError` catches a missing input as it catches
  // open()'s.
  std::vector<std::pair<PyObject*, PyObject*>> file_by_os_class;
  std::vector<std::pair<PyObject*, PyObject*>> refused_by_os_class;
};
ExceptionClasses exception_classes;

// The thread Python runs signal handlers on, the only one where looking for
// a signal can find one.
unsigned long main_thread_id = 0;

// A signal handler raised (Ctrl-C's KeyboardInterrupt) while a conversion
// asked between blocks: the Python error is set, and the conversion has
// stopped with nothing put in place.
struct Interrupted {};

// A strict conversion refused for the text it lost: raised as
// kelsor.InvalidInputError (for invalid bytes) or kelsor.TextLostError once
// the lock is held again.
struct InvalidInput {
  kelsor::Report report;
  std::string path;  // the file's, for convert_file()
};

// Names, paths and messages as the library holds them: bytes, UTF-8 for
// what it made itself, the file system's for paths; decoded as os.fsdecode
// does, so that a name that is not UTF-8 comes back as it was given.
py::str decoded(std::string_view text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

void raise_with(PyObject* type, std::string_view message, const std::function<void(py::object&)>& fill) {
  py::object instance = py::reinterpret_borrow<py::object>(type)(decoded(message));
  fill(instance);
  PyErr_SetObject(type, instance.ptr());
}

PyObject* class_of(kelsor::Error::Kind kind) {
  switch (kind) {
    case kelsor::Error::Kind::options:
      return exception_classes.options;
    case kelsor::Error::Kind::table:
      return exception_classes.table;
    case kelsor::Error::Kind::file:
      return exception_classes.file;
    case kelsor::Error::Kind::refused:
      return exception_classes.refused;
  }
  return exception_classes.error;
}

// The class of a file's failure with the system's errno: the FileError or
// RefusedError that is also the OSError subclass Python gives that errno
// (FileNotFoundError for ENOENT, PermissionError for EACCES and EPERM, ...).
PyObject* file_class_of(const kelsor::Error& e) {
  PyObject* const type = class_of(e.kind());
  if (e.error_number() == 0) return type;
  // OSError itself picks the subclass, as it does for open().
  const py::object probe = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.error_number(), "");
  auto* const os_class = reinterpret_cast<PyObject*>(Py_TYPE(probe.ptr()));
  const auto& joined = e.kind() == kelsor::Error::Kind::refused ? exception_classes.refused_by_os_class
                                                                : exception_classes.file_by_os_class;
  for (const auto& [os, both] : joined) {
    if (os == os_class) return both;
  }
  return type;
}

void raise_error(const kelsor::Error& e) {
  const bool of_a_file = e.kind() == kelsor::Error::Kind::file || e.kind() == kelsor::Error::Kind::refused;
  PyObject* const type = of_a_file ? file_class_of(e) : class_of(e.kind());
  raise_with(type, e.what(), [&e, of_a_file](py::object& instance) {
    const py::object path = e.path().empty() ? py::object(py::none()) : py::object(decoded(e.path()));
    instance.attr("reason") = decoded(e.reason());
    instance.attr("path") = path;
    instance.attr("line") = e.line() > 0 ? py::object(py::int_(e.line())) : py::object(py::none());
    if (of_a_file) {
      // OSError's own fields, as open() sets them: the errno and its text
      // where the system gave one, else the library's reason.
      instance.attr("filename") = path;
      if (e.error_number() != 0) {
        instance.attr("errno") = e.error_number();
        instance.attr("strerror") = py::module_::import("os").attr("strerror")(e.error_number());
      } else {
        instance.attr("strerror") = decoded(e.reason());
      }
    }
  });
}

// "2 missed codes, 1 control sequence that swallows text", as the program
// counts what a strict conversion lost besides invalid bytes.
std::string losses_of(const kelsor::Report& report) {
  std::uint64_t missed = 0, missing = 0, swallowed = 0;
  for (const kelsor::Notice& notice : report.notices) {
    if (notice.kind == kelsor::Notice::Kind::missed_code) ++missed;
    if (notice.kind == kelsor::Notice::Kind::missing_character) ++missing;
    if (notice.kind == kelsor::Notice::Kind::swallowed) ++swallowed;
  }
  std::string lost;
  const auto add = [&lost](std::uint64_t n, const char* one, const char* many) {
    if (n > 0) lost += (lost.empty() ? "" : ", ") + std::to_string(n) + (n == 1 ? one : many);
  };
  add(missed, " missed code", " missed codes");
  add(missing, " character the output cannot hold", " characters the output cannot hold");
  add(swallowed, " control sequence that swallows text", " control sequences that swallow text");
  return lost;
}

void raise_invalid_input(const kelsor::Report& report, const std::string& path) {
  const bool invalid = report.invalid_bytes > 0;
  // The first loss's line: the invalid bytes' when there are some, as the
  // program tells them.
  std::uint64_t first_line = 0;
  bool found = false;
  for (const kelsor::Notice& notice : report.notices) {
    if (invalid ? notice.kind == kelsor::Notice::Kind::invalid_bytes : !found) first_line = notice.line;
    found = true;
  }
  const std::string reason =
      invalid ? std::to_string(report.invalid_bytes) + (report.invalid_bytes == 1 ? " byte" : " bytes") +
                    " not valid in the input encoding (the first on this line); not converted (strict)"
              : losses_of(report) + "; not converted (strict)";
  const std::string message =
      (path.empty() ? "line " + std::to_string(first_line) : path + ":" + std::to_string(first_line)) + ": " + reason;
  raise_with(invalid ? exception_classes.invalid_input : exception_classes.text_lost, message,
             [&](py::object& instance) {
               instance.attr("reason") = decoded(reason);
               instance.attr("path") = path.empty() ? py::object(py::none()) : py::object(decoded(path));
               instance.attr("notices") = py::cast(report.notices);
               instance.attr("count") = report.invalid_bytes;
               instance.attr("line") = first_line;
             });
}

// An input read where it lies. The view keeps the object's bytes in place
// (a bytearray cannot be resized meanwhile) while the lock is released; it
// is made and let go with the lock held.
class InputBytes {
 public:
  explicit InputBytes(const py::handle& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  ~InputBytes() { PyBuffer_Release(&view_); }

  [[nodiscard]] std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// A large output's fresh pages, asked for as huge pages where the system
// gives them on request: a fault for every 4 KiB of a 300 MiB output costs
// more than converting it.
void prefer_huge_pages([[maybe_unused]] char* at, [[maybe_unused]] std::size_t size) {
#ifdef __linux__
  constexpr std::size_t huge = std::size_t{2} << 20;
  void* begin = at;
  std::size_t room = size;
  // Only advice: without it the pages are ordinary ones.
  if (std::align(huge, huge, begin, room) != nullptr) (void)madvise(begin, room - room % huge, MADV_HUGEPAGE);
#endif
}

// Faults in the pages of a large output on a thread of its own while the
// conversion writes it: the system clears each fresh page before it is
// written, and a single writer that meets every fault itself waits for all
// of them. Only as far as the output is likely to reach (a page faulted in
// and not written is cleared for nothing); on a system without
// MADV_POPULATE_WRITE the writer faults them in as before.
class PagesAhead {
 public:
  PagesAhead([[maybe_unused]] char* at, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(at) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(at) + size) / page * page;
    if (end <= begin) return;
    try {
      thread_ = std::thread([this, begin, end] {
        constexpr std::uintptr_t step = std::uintptr_t{16} << 20;
        for (std::uintptr_t from = begin; from < end && !done_.load(std::memory_order_relaxed); from += step) {
          if (madvise(reinterpret_cast<void*>(from), std::min(step, end - from), MADV_POPULATE_WRITE) != 0) return;
        }
      });
    } catch (const std::system_error&) {
      // No thread: the writer faults the pages in itself.
    }
#endif
  }
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;
  ~PagesAhead() {
    done_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// How far a conversion's output likely reaches: text of hanzi and ASCII
// grows by a quarter in GB2312 (ASCII doubles) and by some four fifths in
// UTF-8 (three bytes a hanzi).
std::size_t likely_output_size(std::size_t input_size, const kelsor::Options& options) {
  return options.to == kelsor::Encoding::utf8 ? input_size / 5 * 9 : input_size / 4 * 5;
}

// A bytes object of `text`: made with the lock held, filled without it, so
// that a large output does not hold up the other threads while it is copied.
py::bytes bytes_of(const std::string& text) {
  auto bytes =
      py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(text.size())));
  if (!bytes) throw py::error_already_set();
  char* at = PyBytes_AS_STRING(bytes.ptr());
  if (text.size() < (std::size_t{1} << 20)) {
    std::copy(text.begin(), text.end(), at);
  } else {
    const py::gil_scoped_release unlocked;
    prefer_huge_pages(at, text.size());
    std::copy(text.begin(), text.end(), at);
  }
  return bytes;
}

// What the program's -f, -t and --eol take, spelled as they take them.
kelsor::Encoding input_encoding(std::string_view name) {
  if (kelsor::same_without_ascii_case(name, kelsor::detect_from_name)) return kelsor::Encoding::auto_detect;
  const std::optional<kelsor::InputEncoding> from = kelsor::input_encoding_named(name);
  if (!from) {
    throw kelsor::Error(kelsor::Error::Kind::options,
                        "from_ reads gb2312, gbk, utf-8 or auto, not " + std::string(name));
  }
  switch (*from) {
    case kelsor::InputEncoding::gbk:
      return kelsor::Encoding::gbk;
    case kelsor::InputEncoding::utf8:
      return kelsor::Encoding::utf8;
    case kelsor::InputEncoding::gb2312:
      break;
  }
  return kelsor::Encoding::gb2312;
}

kelsor::Encoding output_encoding(std::string_view name) {
  const std::optional<kelsor::OutputEncoding> to = kelsor::output_encoding_named(name);
  if (!to) throw kelsor::Error(kelsor::Error::Kind::options, "to writes gb2312 or utf-8, not " + std::string(name));
  return *to == kelsor::OutputEncoding::utf8 ? kelsor::Encoding::utf8 : kelsor::Encoding::gb2312;
}

kelsor::Eol line_ends(const std::optional<std::string>& name) {
  if (!name) return kelsor::Eol::keep;
  const std::optional<kelsor::LineEnds> eol = kelsor::line_ends_named(*name);
  if (!eol) throw kelsor::Error(kelsor::Error::Kind::options, "eol is keep, lf or crlf, not " + *name);
  switch (*eol) {
    case kelsor::LineEnds::lf:
      return kelsor::Eol::lf;
    case kelsor::LineEnds::crlf:
      return kelsor::Eol::crlf;
    case kelsor::LineEnds::keep:
      break;
  }
  return kelsor::Eol::keep;
}

// Python runs a signal's handler only between bytecodes, and none run while
// the library converts with the lock released: so the library asks between
// blocks, and on the main thread, where handlers run, the lock is taken
// briefly to run them. Free, it takes some hundred nanoseconds a block of
// hundreds of KiB. Another thread running Python may keep it up to the
// switch interval (5 ms), which would hold up every block: once the lock
// was waited for, the conversion looks only every 20 ms, still prompt for
// whoever presses Ctrl-C.
constexpr auto lock_waited_for = std::chrono::milliseconds(1);
constexpr auto signals_looked_at_when_waited_for = std::chrono::milliseconds(20);

void stop_on_signals(kelsor::Options& options) {
  if (PyThread_get_thread_ident() != main_thread_id) return;
  options.on_block = [next = std::chrono::steady_clock::time_point()](std::uint64_t /*done*/) mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now < next) return;
    {
      const py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) throw Interrupted{};
    }
    if (std::chrono::steady_clock::now() - now > lock_waited_for) next = now + signals_looked_at_when_waited_for;
  };
}

// The keywords every conversion takes.
struct Keywords {
  std::string to = "gb2312";
  std::string from = "gb2312";
  std::optional<std::string> eol;
  bool strict = false;
  bool keep_lines = false;
  py::object codes = py::none();

  [[nodiscard]] kelsor::Options options() const {
    kelsor::Options options;
    options.to = output_encoding(to);
    options.from = input_encoding(from);
    options.eol = line_ends(eol);
    options.strict = strict;
    options.keep_lines = keep_lines;
    if (py::isinstance<kelsor::CodeTable>(codes)) {
      options.codes = codes.cast<kelsor::CodeTable>();
    } else if (py::isinstance<py::str>(codes) || py::isinstance<py::bytes>(codes) || py::hasattr(codes, "__fspath__")) {
      options.codes = kelsor::CodeTable::load(codes.cast<FileName>().path, options.to);
    } else if (!codes.is_none()) {
      throw py::type_error("codes is a CodeTable or the path of a table file");
    }
    stop_on_signals(options);
    return options;
  }
};

// The keywords of a call, in the order the stub gives them.
#define KELSOR_KEYWORDS                                                                              \
  py::kw_only(), py::arg("to") = "gb2312", py::arg("from_") = "gb2312", py::arg("eol") = py::none(), \
                 py::arg("strict") = py::bool_(false), py::arg("keep_lines") = py::bool_(false),     \
                 py::arg("codes") = py::none()

Keywords keywords(std::string to, std::string from, std::optional<std::string> eol, bool strict, bool keep_lines,
                  py::object codes) {
  return {std::move(to), std::move(from), std::move(eol), strict, keep_lines, std::move(codes)};
}

// From this size the output is written straight into the bytes object,
// made at the largest size the output can have and cut to it after: no copy
// of a large output is made, and the pages past its end are never touched.
constexpr std::size_t written_in_place_from = std::size_t{1} << 20;

std::pair<py::bytes, kelsor::Report> converted(const py::handle& data, const kelsor::Options& options) {
  const InputBytes input(data);
  if (input.bytes().size() < written_in_place_from) {
    kelsor::Result result;
    {
      const py::gil_scoped_release unlocked;
      result = kelsor::convert(input.bytes(), options);
    }
    return {bytes_of(result.output), std::move(result)};
  }
  const std::size_t room = kelsor::max_output_size(input.bytes().size(), options);
  auto bytes = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room)));
  if (!bytes) throw py::error_already_set();
  char* at = PyBytes_AS_STRING(bytes.ptr());
  std::size_t size = 0;
  kelsor::Report report;
  {
    const py::gil_scoped_release unlocked;
    prefer_huge_pages(at, room);
    const PagesAhead faulted(at, std::min(room, likely_output_size(input.bytes().size(), options)));
    report = kelsor::convert_into(input.bytes(), {at, room}, size, options);
  }
  PyObject* cut = bytes.release().ptr();
  if (_PyBytes_Resize(&cut, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
  return {py::reinterpret_steal<py::bytes>(cut), std::move(report)};
}

// One conversion fed in chunks, by one thread at a time however Python
// threads share it.
class Converter {
 public:
  explicit Converter(const kelsor::Options& options) : stream_(options) {}

  py::bytes feed(const py::handle& chunk) {
    const InputBytes input(chunk);
    std::string out;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard lock(busy_);
      stream_.feed(input.bytes(), out);
    }
    return bytes_of(out);
  }

  py::bytes finish() {
    std::string out;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard lock(busy_);
      stream_.finish(out);
    }
    return bytes_of(out);
  }

  kelsor::Report report() {
    const py::gil_scoped_release unlocked;
    const std::lock_guard lock(busy_);
    return stream_.report();
  }

 private:
  kelsor::StreamConverter stream_;
  std::mutex busy_;
};

const char* name_of(kelsor::Notice::Kind kind) {
  switch (kind) {
    case kelsor::Notice::Kind::missing_character:
      return "missing_character";
    case kelsor::Notice::Kind::invalid_bytes:
      return "invalid_bytes";
    case kelsor::Notice::Kind::swallowed:
      return "swallowed";
    case kelsor::Notice::Kind::read_as:
      return "read_as";
    case kelsor::Notice::Kind::looks_like:
      return "looks_like";
    case kelsor::Notice::Kind::missed_code:
      break;
  }
  return "missed_code";
}

// An encoding read as the program's messages name it ("GBK"), or as -f
// takes it ("gbk").
std::string_view spelled(kelsor::Encoding encoding, bool as_option) {
  switch (encoding) {
    case kelsor::Encoding::gbk:
      return as_option ? "gbk" : "GBK";
    case kelsor::Encoding::utf8:
      return as_option ? "utf-8" : "UTF-8";
    case kelsor::Encoding::gb2312:
    case kelsor::Encoding::auto_detect:
      break;
  }
  return as_option ? "gb2312" : "GB2312";
}

kelsor::Notice::Kind notice_kind_named(std::string_view name) {
  for (const auto kind : {kelsor::Notice::Kind::missed_code, kelsor::Notice::Kind::missing_character,
                          kelsor::Notice::Kind::invalid_bytes, kelsor::Notice::Kind::swallowed}) {
    if (name == name_of(kind)) return kind;
  }
  throw py::value_error("a notice is missed_code, missing_character, invalid_bytes or swallowed, not " +
                        std::string(name));
}

// A check's finding as a line of the program's --check report:
// (path, code or 'U+XXXX' or 'invalid' or 'swallowed' or 'read-as-GBK' and the like, count, first line).
py::tuple finding_row(const kelsor::Finding& finding) {
  py::object what;
  switch (finding.kind) {
    case kelsor::Notice::Kind::missed_code:
      what = py::int_(finding.code);
      break;
    case kelsor::Notice::Kind::missing_character: {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(finding.code));
      what = py::str(name);
      break;
    }
    case kelsor::Notice::Kind::invalid_bytes:
      what = py::str("invalid");
      break;
    case kelsor::Notice::Kind::swallowed:
      what = py::str("swallowed");
      break;
    case kelsor::Notice::Kind::read_as:
    case kelsor::Notice::Kind::looks_like:
      what = py::str(std::string(finding.kind == kelsor::Notice::Kind::read_as ? "read-as-" : "looks-like-") +
                     std::string(spelled(static_cast<kelsor::Encoding>(finding.code), false)));
      break;
  }
  return py::make_tuple(decoded(finding.path), what, finding.count, finding.first_line);
}

std::vector<std::filesystem::path> paths_of(const py::object& paths) {
  // One path alone is one path, not the characters of a name.
  if (py::isinstance<py::str>(paths) || py::isinstance<py::bytes>(paths) || py::hasattr(paths, "__fspath__")) {
    return {paths.cast<FileName>().path};
  }
  std::vector<std::filesystem::path> all;
  for (const py::handle path : paths) all.push_back(path.cast<FileName>().path);
  return all;
}

bool in_range(const py::handle& code, int& value) {
  if (!PyLong_Check(code.ptr())) return false;
  int overflow = 0;
  const long n = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
  if (overflow != 0 || n < kelsor::CodeTable::first_code || n > kelsor::CodeTable::last_code) return false;
  value = static_cast<int>(n);
  return true;
}

py::str character_string(char32_t c) {
  if (c == 0) return {};  // the empty string
  const auto code_point = static_cast<Py_UCS4>(c);
  return py::reinterpret_steal<py::str>(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &code_point, 1));
}

PyObject* new_exception(py::module_& m, const char* name, std::initializer_list<PyObject*> bases, const char* doc,
                        const py::dict& members = py::dict()) {
  py::tuple base_tuple(bases.size());
  std::size_t at = 0;
  for (PyObject* base : bases) base_tuple[at++] = py::reinterpret_borrow<py::object>(base);
  const std::string qualified = std::string("kelsor.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base_tuple.ptr(), members.ptr());
  if (type == nullptr) throw py::error_already_set();
  m.add_object(name, py::reinterpret_borrow<py::object>(type));
  return type;  // the module keeps the reference this one came with
}

// `ours` joined with `os_class`, an OSError subclass or a class joined with
// one already, kept as the attribute of `ours` named as that subclass
// (kelsor.RefusedError.FileNotFoundError), where pickle finds it again.
PyObject* joined_exception(PyObject* ours, PyObject* os_class, const std::string& name) {
  const auto base = py::reinterpret_borrow<py::object>(ours);
  py::dict members;
  members["__module__"] = "kelsor";
  members["__qualname__"] = base.attr("__qualname__").cast<std::string>() + "." + name;
  members["__doc__"] = base.attr("__doc__");
  const py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      name, py::make_tuple(base, py::reinterpret_borrow<py::object>(os_class)), members);
  base.attr(name.c_str()) = type;
  return type.ptr();  // kept by `ours`, which the module keeps
}

}  // namespace

PYBIND11_MODULE(kelsor, m) {
  m.doc() =
      "Marked-up Chinese text converted as the kelsor program converts it: in memory, in chunks,\n"
      "file to file, or checked for what it lacks.\n\n"
      "Every conversion takes the keywords to= ('gb2312' or 'utf-8'), from_= ('gb2312', 'gbk', 'utf-8' or\n"
      "'auto'), eol= (None or 'keep', 'lf', 'crlf'), strict=, keep_lines= and codes= (a CodeTable or the\n"
      "path of a table file). Errors are kelsor.Error: OptionsError and TableError are ValueErrors,\n"
      "FileError (and RefusedError, what the program refuses) an OSError, and with the system's errno the\n"
      "OSError subclass open() raises for it (FileNotFoundError, PermissionError, IsADirectoryError, ...).\n"
      "Ctrl-C stops a long conversion and raises KeyboardInterrupt, leaving convert_file()'s output as it was.\n"
      "A strict conversion that loses text raises TextLostError from convert() and convert_file()\n"
      "(which then writes nothing), InvalidInputError (one of them) for invalid bytes;\n"
      "convert_with_notices() and Converter tell them as notices instead.";
  m.attr("__version__") = std::string(kelsor::version());

  exception_classes.error = new_exception(m, "Error", {PyExc_Exception}, "What kelsor refused or failed to do.");
  exception_classes.options = new_exception(m, "OptionsError", {exception_classes.error, PyExc_ValueError},
                                            "Options that kelsor does not take, or that cannot go together.");
  exception_classes.table = new_exception(m, "TableError", {exception_classes.error, PyExc_ValueError},
                                          "A code table that is wrong: .path and .line say where.");
  // Its message is the library's, "PATH: REASON", not OSError's "[Errno ...]" of a number it lacks.
  py::dict file_members;
  file_members["__str__"] = py::reinterpret_borrow<py::object>(PyExc_BaseException).attr("__str__");
  exception_classes.file =
      new_exception(m, "FileError", {exception_classes.error, PyExc_OSError},
                    "A file that cannot be read, written or put in place: .filename names it.", file_members);
  // Pickled with OSError's fields, which OSError's own __reduce__ keeps only
  // for arguments (errno, strerror): the error crosses processes (from a dask
  // worker) as it was raised.
  const auto file_type = py::reinterpret_borrow<py::object>(exception_classes.file);
  file_type.attr("__reduce__") = py::cpp_function(
      [](const py::object& self) {
        auto fields = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
        if (!fields) throw py::error_already_set();
        for (const char* field : {"errno", "strerror", "filename"}) fields[field] = self.attr(field);
        return py::make_tuple(py::type::handle_of(self), self.attr("args"), fields);
      },
      py::is_method(file_type));
  exception_classes.refused = new_exception(
      m, "RefusedError", {exception_classes.file},
      "What the program refuses: an input that cannot be opened, an output whose name holds what must not be "
      "replaced (a link, a folder, the input itself).",
      file_members);
  exception_classes.text_lost =
      new_exception(m, "TextLostError", {exception_classes.error, PyExc_ValueError},
                    "A strict conversion refused: the output would lose text (a missed code, a character the "
                    "output cannot hold, text a control sequence swallows, invalid bytes).");
  exception_classes.invalid_input =
      new_exception(m, "InvalidInputError", {exception_classes.text_lost},
                    "A strict conversion refused: the input holds bytes not valid in its encoding.");
  for (PyObject* os_class : {PyExc_FileNotFoundError, PyExc_PermissionError, PyExc_IsADirectoryError,
                             PyExc_NotADirectoryError, PyExc_FileExistsError}) {
    const auto name = py::reinterpret_borrow<py::object>(os_class).attr("__name__").cast<std::string>();
    PyObject* const file = joined_exception(exception_classes.file, os_class, name);
    exception_classes.file_by_os_class.emplace_back(os_class, file);
    // A refusal is a FileError, so RefusedError.FileNotFoundError is a FileError.FileNotFoundError.
    exception_classes.refused_by_os_class.emplace_back(os_class,
                                                       joined_exception(exception_classes.refused, file, name));
  }
  main_thread_id = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

  // pybind11 takes a function of this very type.
  py::register_exception_translator([](std::exception_ptr thrown) {  // NOLINT(performance-unnecessary-value-param)
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const kelsor::Error& e) {
      raise_error(e);
    } catch (const InvalidInput& e) {
      raise_invalid_input(e.report, e.path);
    } catch (const Interrupted&) {
      // The handler's exception is set already, on this thread.
      if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });

  py::class_<kelsor::Notice>(m, "Notice", "Something the text asked for and the conversion could not give.")
      .def(py::init([](std::string_view kind, std::int64_t code, std::uint64_t line, std::uint64_t bytes,
                       std::uint64_t lines, bool to_end) {
             return kelsor::Notice{notice_kind_named(kind), code, line, bytes, lines, to_end};
           }),
           "kind"_a, "code"_a, "line"_a, "bytes"_a = 0, "lines"_a = 0, "to_end"_a = false)
      .def_property_readonly("kind", [](const kelsor::Notice& n) { return name_of(n.kind); })
      .def_readonly("code", &kelsor::Notice::code)
      .def_readonly("line", &kelsor::Notice::line)
      .def_readonly("bytes", &kelsor::Notice::bytes)
      .def_readonly("lines", &kelsor::Notice::lines)
      .def_readonly("to_end", &kelsor::Notice::to_end)
      .def("__eq__", [](const kelsor::Notice& a, const kelsor::Notice& b) { return a == b; })
      .def("__hash__",
           [](const kelsor::Notice& n) {
             return py::hash(py::make_tuple(static_cast<int>(n.kind), n.code, n.line, n.bytes, n.lines, n.to_end));
           })
      .def("__repr__", [](const kelsor::Notice& n) {
        std::string text =
            "Notice('" + std::string(name_of(n.kind)) + "', " + std::to_string(n.code) + ", " + std::to_string(n.line);
        if (n.kind == kelsor::Notice::Kind::swallowed) {
          text += ", bytes=" + std::to_string(n.bytes) + ", lines=" + std::to_string(n.lines) +
                  ", to_end=" + (n.to_end ? "True" : "False");
        }
        return text + ")";
      });

  py::class_<kelsor::CodeTable>(m, "CodeTable", "The characters that character-code escapes name.")
      .def(py::init<>())
      .def_static(
          "load",
          [](const FileName& file, std::string_view to) {
            return kelsor::CodeTable::load(file.path, output_encoding(to));
          },
          "path"_a, "to"_a = "gb2312")
      .def(
          "read",
          [](kelsor::CodeTable& table, std::string_view text, std::string_view to, std::string_view name) {
            table.read(text, output_encoding(to), name);
          },
          "text"_a, "to"_a = "gb2312", "name"_a = "table")
      .def("__len__", &kelsor::CodeTable::size)
      .def("__contains__",
           [](const kelsor::CodeTable& table, const py::handle& code) {
             int value = 0;
             return in_range(code, value) && table.knows(value);
           })
      .def("__getitem__",
           [](const kelsor::CodeTable& table, const py::handle& code) {
             int value = 0;
             if (!in_range(code, value) || !table.knows(value)) {
               PyErr_SetObject(PyExc_KeyError, code.ptr());
               throw py::error_already_set();
             }
             return character_string(table.character(value));
           })
      .def_property_readonly("fits_gb2312", &kelsor::CodeTable::fits_gb2312)
      .def("__repr__", [](const kelsor::CodeTable& table) {
        return "<kelsor.CodeTable of " + std::to_string(table.size()) + " codes>";
      });

  m.def(
      "convert",
      [](const py::handle& data, std::string to, std::string from, std::optional<std::string> eol, bool strict,
         bool keep_lines, py::object codes) {
        const kelsor::Options options =
            keywords(std::move(to), std::move(from), std::move(eol), strict, keep_lines, std::move(codes)).options();
        auto [bytes, report] = converted(data, options);
        if (!report.ok) throw InvalidInput{std::move(report), {}};
        return bytes;
      },
      "data"_a, KELSOR_KEYWORDS, "The bytes of `data` converted.");

  m.def(
      "convert_with_notices",
      [](const py::handle& data, std::string to, std::string from, std::optional<std::string> eol, bool strict,
         bool keep_lines, py::object codes) {
        const kelsor::Options options =
            keywords(std::move(to), std::move(from), std::move(eol), strict, keep_lines, std::move(codes)).options();
        auto [bytes, report] = converted(data, options);
        return py::make_tuple(bytes, py::cast(report.notices));
      },
      "data"_a, KELSOR_KEYWORDS, "The bytes of `data` converted, and the notices of what they lacked.");

  py::class_<Converter>(m, "Converter", "A conversion fed in chunks cut anywhere.")
      .def(py::init([](std::string to, std::string from, std::optional<std::string> eol, bool strict, bool keep_lines,
                       py::object codes) {
             return std::make_unique<Converter>(
                 keywords(std::move(to), std::move(from), std::move(eol), strict, keep_lines, std::move(codes))
                     .options());
           }),
           KELSOR_KEYWORDS)
      .def("feed", &Converter::feed, "chunk"_a)
      .def("finish", &Converter::finish)
      .def_property_readonly("notices", [](Converter& c) { return c.report().notices; })
      .def_property_readonly("ok", [](Converter& c) { return c.report().ok; })
      .def_property_readonly("read_as", [](Converter& c) { return spelled(c.report().read_as, true); });

  m.def(
      "convert_file",
      [](const FileName& src, const FileName& dst, std::string to, std::string from, std::optional<std::string> eol,
         bool strict, bool keep_lines, py::object codes, bool make_folders, bool skip_binary) -> py::object {
        kelsor::Options options =
            keywords(std::move(to), std::move(from), std::move(eol), strict, keep_lines, std::move(codes)).options();
        options.make_folders = make_folders;
        options.skip_binary = skip_binary;
        kelsor::Report report;
        {
          const py::gil_scoped_release unlocked;
          report = kelsor::convert_file(src.path, dst.path, options);
        }
        if (!report.ok) throw InvalidInput{std::move(report), kelsor::utf8_name(src.path)};
        if (report.binary) return py::none();
        return py::cast(report.notices);
      },
      "src"_a, "dst"_a, KELSOR_KEYWORDS, "make_folders"_a = false, "skip_binary"_a = false,
      "Converts the file `src` into `dst`, all or nothing; the notices, or None for a binary input skipped.");

  py::class_<kelsor::TreeFile>(m, "TreeFile", "A file of a tree as -r -d takes it.")
      .def_property_readonly("input", [](const kelsor::TreeFile& f) { return decoded(kelsor::utf8_name(f.input)); })
      .def_property_readonly("output",
                             [](const kelsor::TreeFile& f) -> py::object {
                               if (f.output.empty()) return py::none();
                               return decoded(kelsor::utf8_name(f.output));
                             })
      .def_readonly("refused", &kelsor::TreeFile::refused)
      .def_readonly("failed", &kelsor::TreeFile::failed)
      .def("__repr__", [](const kelsor::TreeFile& f) {
        return "<kelsor.TreeFile " + kelsor::utf8_name(f.input) + (f.refused.empty() ? "" : ": " + f.refused) + ">";
      });

  m.def(
      "plan_tree",
      [](const FileName& source, const FileName& target, std::string_view suffix) {
        std::vector<kelsor::TreeFile> plan;
        {
          const py::gil_scoped_release unlocked;
          plan = kelsor::plan_tree(source.path, target.path, suffix);
        }
        return plan;
      },
      "source"_a, "target"_a, "suffix"_a = "NEW",
      "The files under `source` as `kelsor -r -d target source` takes them, each with its output or why not.");

  m.def(
      "check",
      [](const py::object& paths, std::string to, std::string from, std::optional<std::string> eol, bool strict,
         bool keep_lines, py::object codes, bool skip_binary) {
        kelsor::Options options =
            keywords(std::move(to), std::move(from), std::move(eol), strict, keep_lines, std::move(codes)).options();
        options.skip_binary = skip_binary;
        const std::vector<std::filesystem::path> all = paths_of(paths);
        std::vector<kelsor::Finding> findings;
        {
          const py::gil_scoped_release unlocked;
          findings = kelsor::check(all, options);
        }
        py::list rows;
        for (const kelsor::Finding& finding : findings) rows.append(finding_row(finding));
        return rows;
      },
      "paths"_a, KELSOR_KEYWORDS, "skip_binary"_a = true,
      "What --check tells of each file: (path, code, count, first_line) rows.");
}
