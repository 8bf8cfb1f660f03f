#include "run/messages.h"

#include <cstdio>
#include <utility>

namespace kelsor::message {
namespace {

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
  constexpr char hex[] = "0123456789ABCDEF";
  to[1] = 'x';
  to[2] = hex[c >> 4];
  to[3] = hex[c & 15];
  return 4;
}

}  // namespace

std::string shown(std::string_view path) {
  std::string s;
  s.reserve(path.size());
  char piece[4];
  for (const char ch : path) s.append(piece, show(static_cast<unsigned char>(ch), piece));
  return s;
}

void line(std::string_view before, std::string_view path, std::string_view after) { line(before, {path}, after); }

void line(std::string_view before, std::initializer_list<std::string_view> path, std::string_view after) {
  // Built in a buffer of its own, so that a line can be written when memory has
  // run out; a line longer than the buffer goes in several writes.
  char buffer[1024] = {};
  std::size_t used = 0;
  const auto flush = [&] {
    std::fwrite(buffer, 1, used, stderr);
    used = 0;
  };
  const auto put = [&](const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (used == sizeof buffer) flush();
      buffer[used++] = bytes[i];
    }
  };
  put(before.data(), before.size());
  char piece[4];
  for (const std::string_view part : path) {
    for (const char ch : part) put(piece, show(static_cast<unsigned char>(ch), piece));
  }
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
  std::fwrite(held_.data(), 1, held_.size(), stderr);
  held_.clear();
}

}  // namespace kelsor::message
