#include "run/messages.h"

#include <cstdio>
#include <utility>

#include "host/process.h"

namespace kelsor::message {
namespace {

// Appends `c` as \xHH; returns the bytes written.
std::size_t escaped(unsigned char c, char* to) {
  constexpr char hex[] = "0123456789ABCDEF";
  to[0] = '\\';
  to[1] = 'x';
  to[2] = hex[c >> 4];
  to[3] = hex[c & 15];
  return 4;
}

// Appends `c` as shown; returns the bytes written.
std::size_t show(unsigned char c, char* to) {
  if (c >= 0x20 && c != 0x7F) {
    to[0] = static_cast<char>(c);
    return 1;
  }
  to[0] = '\\';
  if (c == '\n' || c == '\r' || c == '\t') {
    to[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    return 2;
  }
  return escaped(c, to);
}

// In a UTF-8 locale the terminal reads C2 80-C2 9F as the C1 controls (C2
// 9B is CSI, as ESC [ is): both bytes are shown as \xHH then. Elsewhere
// they may be a GBK character, and are left alone.
bool c1_control_at(std::string_view path, std::size_t i) {
  static const bool utf8 = host::messages_in_utf8();
  return utf8 && static_cast<unsigned char>(path[i]) == 0xC2 && i + 1 < path.size() &&
         static_cast<unsigned char>(path[i + 1]) >= 0x80 && static_cast<unsigned char>(path[i + 1]) <= 0x9F;
}

// Gives `put` each piece of `path` as shown.
template <typename Put>
void show_each(std::string_view path, Put put) {
  char piece[8];
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (c1_control_at(path, i)) {
      put(piece, escaped(static_cast<unsigned char>(path[i]), piece));
      put(piece, escaped(static_cast<unsigned char>(path[++i]), piece));
      continue;
    }
    put(piece, show(static_cast<unsigned char>(path[i]), piece));
  }
}

}  // namespace

std::string shown(std::string_view path) {
  std::string s;
  s.reserve(path.size());
  show_each(path, [&s](const char* bytes, std::size_t n) { s.append(bytes, n); });
  return s;
}

void line(std::string_view before, std::string_view path, std::string_view after) { line(before, {path}, after); }

void line(std::string_view before, std::initializer_list<std::string_view> path, std::string_view after) {
  // Built in a buffer of its own, so that a line can be written when memory has
  // run out; a line longer than the buffer goes in several writes.
  char buffer[1024] = {};
  std::size_t used = 0;
  const auto flush = [&] {
    host::write_text({buffer, used});
    used = 0;
  };
  const auto put = [&](const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (used == sizeof buffer) flush();
      buffer[used++] = bytes[i];
    }
  };
  put(before.data(), before.size());
  for (const std::string_view part : path) show_each(part, put);
  put(after.data(), after.size());
  flush();
}

HeldLines::HeldLines(std::function<void()> before_write) : before_write_(std::move(before_write)) {
  held_.reserve(room);
}

HeldLines::~HeldLines() { flush(); }

bool HeldLines::hold(std::string_view text) {
  if (held_.size() + text.size() > room) flush();
  if (text.size() > room) return false;
  held_ += text;
  return true;
}

void HeldLines::flush() {
  if (held_.empty()) return;
  if (before_write_) before_write_();
  host::write_text(held_);
  held_.clear();
}

}  // namespace kelsor::message
