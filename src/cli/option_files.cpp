#include "cli/option_files.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "api/internal.h"
#include "cli/option_report.h"
#include "host/host.h"
#include "host/paths.h"
#include "run/messages.h"
#include "run/run.h"

namespace kelsor {

bool ListNames::feed(std::string_view bytes, const Take& take) {
  const char end = null_separated_ ? '\0' : '\n';
  // Room for a CR, which the line end drops.
  const std::size_t most = host::longest_path + (null_separated_ ? 0 : 1);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t cut = std::min(bytes.find(end, at), bytes.size());
    if (name_.size() + (cut - at) > most) {
      name_ = {};
      return false;
    }
    name_.append(bytes.substr(at, cut - at));
    if (cut == bytes.size()) break;
    if (!give(take)) return false;
    at = cut + 1;
  }
  return true;
}

bool ListNames::finish(const Take& take) { return give(take); }

bool ListNames::give(const Take& take) {
  if (!null_separated_ && !name_.empty() && name_.back() == '\r') name_.pop_back();
  if (name_.size() > host::longest_path) {
    name_ = {};
    return false;
  }
  if (!name_.empty()) take(name_);
  name_.clear();
  return true;
}

bool read_list(const std::string& name, bool null_separated, const ListNames::Take& take,
               std::optional<host::FileId>& read_from, std::string& reason) {
  try {
    const host::File file = name == "-" ? host::File::standard_input() : host::File::open_stream(name);
    if (!file.is_open()) {
      reason = host::last_error();
      return false;
    }
    read_from = file.identity();
    std::vector<unsigned char> block(std::size_t{1} << 16);
    ListNames names(null_separated);
    std::uint64_t offset = 0;  // standard input may be a regular file, read from where it stands
    std::ptrdiff_t n = 0;
    bool names_fit = true;
    while (names_fit && (n = file.read_at(block, offset)) > 0) {
      offset += static_cast<std::uint64_t>(n);
      names_fit = names.feed({reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n)}, take);
    }
    if (n < 0) {
      reason = host::last_error();
      return false;
    }
    if (!names_fit || !names.finish(take)) {
      reason = "a name in it is longer than the longest path (" + std::to_string(host::longest_path) + " bytes)";
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    // The block and the name held are let go of by now: room for these words.
    reason = "not enough memory for the names in it";
    return false;
  }
}

namespace {

// Reads the table `file`, shown as `shown`, over `table`: read_code_tables()
// for one file.
std::optional<int> read_code_table(const std::string& file, std::string_view shown, OutputEncoding to, CodeTable& table,
                                   std::vector<host::FileId>& read_from) {
  std::string text, reason;
  const host::File opened = file == "-" ? host::File::standard_input() : host::File::open_stream(host::native(file));
  if (!read_up_to(opened, largest_code_table, text, reason)) {
    message::line("kelsor: ", shown, join({": cannot read this table: ", reason, "\n"}));
    return exit_io_error;
  }
  if (const std::optional<host::FileId> id = opened.identity()) read_from.push_back(*id);
  if (text.size() > largest_code_table) {
    message::line("kelsor: ", shown, ": not a table of codes: it holds more than 1 MiB\n");
    return exit_usage_error;
  }
  // What is wrong may quote the table, whose bytes reach the terminal
  // only as messages show names.
  try {
    table.read(text, to == OutputEncoding::utf8 ? Encoding::utf8 : Encoding::gb2312, shown);
  } catch (const Error& error) {
    message::line("kelsor: ", {shown, ":", std::to_string(error.line()), ": ", error.reason()}, "\n");
    return exit_usage_error;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> read_code_tables(const std::vector<std::string>& files, OutputEncoding to, CodeTable& table,
                                    std::vector<host::FileId>& read_from) {
  for (const std::string& file : files) {
    const std::string_view shown = file == "-" ? std::string_view("standard input") : std::string_view(file);
    try {
      if (const std::optional<int> status = read_code_table(file, shown, to, table, read_from)) return status;
    } catch (const std::bad_alloc&) {
      // What the table took is let go of by now: room for these words.
      message::line("kelsor: ", shown, ": cannot read this table: not enough memory\n");
      return exit_io_error;
    }
  }
  return std::nullopt;
}

}  // namespace kelsor
