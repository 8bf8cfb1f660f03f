#include <memory>
#include <string>

#include "api/internal.h"
#include "host/files.h"

namespace kelsor {

namespace {

std::shared_ptr<const CodeTable::Entries> built_in_entries() {
  static const auto entries = std::make_shared<const CodeTable::Entries>();
  return entries;
}

bool fits_gb2312(const CodeChart& chart) {
  for (int code = CodeChart::first_code; code <= CodeChart::last_code; ++code) {
    const CodeChart::Entry& entry = chart[code];
    if (entry.known && entry.code_point != 0 && entry.gb2312 == 0) return false;
  }
  return true;
}

}  // namespace

std::string_view version() { return KELSOR_LIBRARY_VERSION; }

OutputEncoding output_encoding_of(Encoding to) {
  switch (to) {
    case Encoding::gb2312:
      return OutputEncoding::gb2312;
    case Encoding::utf8:
      return OutputEncoding::utf8;
    case Encoding::gbk:
      break;
  }
  throw Error(Error::Kind::options, "GBK is read, not written: write GB2312 or UTF-8");
}

CodeTable::CodeTable() : entries_(built_in_entries()) {}

CodeTable CodeTable::load(const std::filesystem::path& path, Encoding to) {
  CodeTable table;
  table.read_file(path, to);
  return table;
}

void CodeTable::read(std::string_view text, Encoding to, std::string_view name) {
  auto entries = std::make_shared<Entries>(*entries_);
  if (const std::optional<CodeChartError> error = read_code_table(text, output_encoding_of(to), entries->chart)) {
    throw Error(Error::Kind::table, error->what, std::string(name), error->line);
  }
  entries->fits_gb2312 = kelsor::fits_gb2312(entries->chart);
  entries_ = std::move(entries);
}

void CodeTable::read_file(const std::filesystem::path& path, Encoding to) {
  const std::u8string spelled = path.u8string();
  const std::string name(spelled.begin(), spelled.end());
  std::string text, reason;
  int error_number = 0;
  // The host reads "-" as standard input; here it is a file of that name.
  if (!host::read_stream(name == "-" ? "./-" : name, largest_code_table, text, reason, &error_number)) {
    throw Error(Error::Kind::file, "cannot read this table: " + reason, name, 0, error_number);
  }
  if (text.size() > largest_code_table) {
    throw Error(Error::Kind::table, "not a table of codes: it holds more than 1 MiB", name);
  }
  read(text, to, name);
}

// Code 0 writes nothing whatever the table holds: no conversion misses it.
bool CodeTable::knows(int code) const { return code == 0 || entries_->chart[code].known; }

char32_t CodeTable::character(int code) const { return entries_->chart[code].code_point; }

std::size_t CodeTable::size() const { return entries_->chart.known(); }

bool CodeTable::fits_gb2312() const { return entries_->fits_gb2312; }

}  // namespace kelsor
