/// How the program's lines reach stderr: each one written whole, with the
/// paths in it shown so that no name can split a line or reach the terminal
/// as a control sequence. The texts themselves stand at the call sites.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelsor::message {

/// `path` with its control bytes (0x00-0x1F, 0x7F) written as `\n`, `\r`,
/// `\t` or `\xHH`; every other byte (GB2312, UTF-8, `\`) as it is.
std::string shown(std::string_view path);

/// Writes `before`, the shown `path` and `after` to stderr as one line, in
/// one write unless it is long; allocates nothing.
void line(std::string_view before, std::string_view path, std::string_view after = "\n");

/// The same, with the path given in parts (a folder and a name).
void line(std::string_view before, std::initializer_list<std::string_view> path, std::string_view after = "\n");

}  // namespace kelsor::message
