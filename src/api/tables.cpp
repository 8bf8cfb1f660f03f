/*
 * Builds and queries the code tables a conversion writes by. Each table points to a set of entries
 * that other tables may share, so reading never edits that set: it copies the entries, changes the
 * copy and swaps the pointer in last. A file is read up to a size limit, parsed as text, then
 * recorded by identity among the table's files. Failures are thrown as Error before the swap,
 * which leaves the earlier entries standing.
 */
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/internal.h"
#include "host/files.h"
#include "run/run.h"

namespace kelsor {

namespace {

std::shared_ptr<const CodeTable::Entries> built_in_entries() {
  static const auto entries = std::make_shared<const CodeTable::Entries>();
  return entries;
}

// A known code whose code point is 0 does not count against the table; one with a character but no
// GB2312 form does, and ends the search.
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
    case Encoding::auto_detect:
      throw Error(Error::Kind::options, "auto_detect chooses what an input is read as: write GB2312 or UTF-8");
  }
  // Reached by GBK through its break.
  throw Error(Error::Kind::options, "GBK is read, not written: write GB2312 or UTF-8");
}

CodeTable::CodeTable() : entries_(built_in_entries()) {}

CodeTable CodeTable::load(const std::filesystem::path& path, Encoding to) {
  CodeTable table;
  table.read_file(path, to);
  return table;
}

void CodeTable::read(std::string_view text, Encoding to, std::string_view name) {
  // The copy starts from what the table already holds, so a second read adds to the first, files
  // included.
  auto entries = std::make_shared<Entries>(*entries_);
  if (const std::optional<CodeChartError> error = read_code_table(text, output_encoding_of(to), entries->chart)) {
    throw Error(Error::Kind::table, error->what, std::string(name), error->line);
  }
  // Qualified because the member of the same name hides the free function here.
  entries->fits_gb2312 = kelsor::fits_gb2312(entries->chart);
  entries_ = std::move(entries);
}

bool read_up_to(const host::File& file, std::size_t limit, std::string& text, std::string& reason) {
  if (!file.is_open()) {
    reason = host::last_error();
    return false;
  }
  std::vector<unsigned char> block(std::size_t{1} << 16);
  std::ptrdiff_t n = 0;
  // The text's size is also the next offset, so `text` must come in empty. With a limit of
  // 1,048,576, sixteen full blocks of 65,536 reach it exactly and one more read tells whether the
  // file goes on.
  while (text.size() <= limit && (n = file.read_at(block, text.size())) > 0) {
    text.append(block.begin(), block.begin() + n);
  }
  if (n < 0) {
    reason = host::last_error();
    return false;
  }
  return true;
}

void CodeTable::read_file(const std::filesystem::path& path, Encoding to) {
  const std::string name = utf8_name(path);
  if (holds_nul(name)) throw Error(Error::Kind::file, "cannot read this table: " + std::string(nul_in_name), name);
  // A file named "-" is that file, never standard input.
  const host::File file = host::File::open_stream(name);
  std::string text, reason;
  if (!read_up_to(file, largest_code_table, text, reason)) {
    throw Error(Error::Kind::file, "cannot read this table: " + reason, name, 0, host::last_error_number());
  }
  if (text.size() > largest_code_table) {
    throw Error(Error::Kind::table, "not a table of codes: it holds more than 1 MiB", name);
  }
  read(text, to, name);
  // Known by its identity, so that no conversion with the table writes over it.
  if (const std::optional<host::FileId> id = file.identity()) {
    // Copied again, since the entries just swapped in are const.
    auto entries = std::make_shared<Entries>(*entries_);
    entries->files.push_back(*id);
    entries_ = std::move(entries);
  }
}

// Code 0 writes nothing whatever the table holds: no conversion misses it.
bool CodeTable::knows(int code) const { return code == 0 || entries_->chart[code].known; }

char32_t CodeTable::character(int code) const { return entries_->chart[code].code_point; }

std::size_t CodeTable::size() const { return entries_->chart.known(); }

bool CodeTable::fits_gb2312() const { return entries_->fits_gb2312; }

}  // namespace kelsor
