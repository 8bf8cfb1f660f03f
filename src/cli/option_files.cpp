/*
 * Turns the extra files named on a command line into text, input names or code table entries.
 * Unreadable files come back as a false result or an exit status, and errors thrown while parsing
 * a table are caught here, printed and turned into a status.
 */
#include "cli/option_files.h"

#include <cstddef>
#include <vector>

#include "api/internal.h"
#include "cli/option_report.h"
#include "host/host.h"
#include "run/messages.h"
#include "run/run.h"

namespace kelsor {

bool read_whole(const std::string& name, std::string& text, std::string& reason) {
  // The largest limit short of npos, so in practice no size cap applies, unlike for code tables.
  return host::read_stream(name, std::string::npos - 1, text, reason);
}

std::vector<std::string> names_in_list(std::string_view text, bool null_separated) {
  std::vector<std::string> names;
  const char end = null_separated ? '\0' : '\n';
  // The last name needs no terminator: "a\r\n\nb" gives a and b, then at passes the end and the
  // loop stops.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t cut = text.find(end, at);
    if (cut == std::string_view::npos) cut = text.size();
    std::string name(text.substr(at, cut - at));
    if (!null_separated && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
    at = cut + 1;
  }
  return names;
}

std::optional<int> read_code_tables(const std::vector<std::string>& files, OutputEncoding to, CodeTable& table) {
  // Stops at the first failure; files already read stay merged in table.
  for (const std::string& file : files) {
    std::string text, reason;
    const std::string shown = file == "-" ? "standard input" : file;
    // "-" must skip the native conversion to reach standard input.
    if (!host::read_stream(file == "-" ? file : host::native(file), largest_code_table, text, reason)) {
      message::line("kelsor: ", shown, join({": cannot read this table: ", reason, "\n"}));
      return exit_io_error;
    }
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
  }
  return std::nullopt;
}

}  // namespace kelsor
