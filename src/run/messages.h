/// How the program's lines reach stderr: each one written whole, with the
/// paths in it shown so that no name can split a line or reach the terminal
/// as a control sequence. The texts themselves stand at the call sites.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kelsor::message {

/// `path` with its control bytes (0x00-0x1F, 0x7F) written as `\n`, `\r`,
/// `\t` or `\xHH`, and in a UTF-8 locale the C1 controls (U+0080-U+009F)
/// as `\xC2\xHH`; every other byte (GB2312, GBK, UTF-8, `\`) as it is,
/// unless escape_as_option_interface() was called.
std::string shown(std::string_view path);

/// shown() with every `\` doubled, whatever escape_as_option_interface()
/// said: one to one, for a field of a tab-separated report.
std::string field(std::string_view path);

/// From now on shown paths are as the option interface shows them: outside
/// a UTF-8 locale each byte 0x80-0x9F (a C1 control to a terminal that
/// reads 8-bit controls; in a GBK locale, one that is not part of a GBK
/// character, and a GBK lead byte without its trail, which would take the
/// `\` of an escape after it for one) is `\xHH` too, and a `\` is `\\`, so
/// that a name holding the four characters `\x1B` is not read as one holding
/// ESC (not on Windows, where `\` separates folders and no name holds a
/// control byte). The classic interface's messages stay as they always were:
/// its DOS paths are full of backslashes. Called before any thread starts.
void escape_as_option_interface();

/// Writes `before`, the shown `path` and `after` to stderr as one line, in
/// one write unless it is long; allocates nothing.
void line(std::string_view before, std::string_view path, std::string_view after = "\n");

/// The same, with the path given in parts (a folder and a name).
void line(std::string_view before, std::initializer_list<std::string_view> path, std::string_view after = "\n");

/// Lines held to go out together: the notices of one block are written in
/// one call, at the block's end or before any other message, in the order
/// they came. Their room is taken once, up front, so that they can be held
/// whatever memory is left.
class HeldLines {
 public:
  /// `before_write`, when set, runs before each write of what is held (to
  /// clear a progress line, say).
  explicit HeldLines(std::function<void()> before_write = {});
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
  ~HeldLines();

  /// Holds `text`, a whole line or more, writing what was held first when
  /// there is no room for it. False, with nothing held, when `text` alone is
  /// larger than the room: write it yourself.
  bool hold(std::string_view text);
  /// Writes what is held, if anything.
  void flush();

 private:
  static constexpr std::size_t room = std::size_t{64} * 1024;
  std::string held_;
  std::function<void()> before_write_;
};

}  // namespace kelsor::message
