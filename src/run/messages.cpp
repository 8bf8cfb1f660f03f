#include "run/messages.h"

#include <cstdio>
#include <utility>

#include "host/paths.h"
#include "host/process.h"

namespace kelsor::message {
namespace {

// Set once, by the option interface, before anything is shown: its paths
// show `\` doubled (where names can hold control bytes), and outside a
// UTF-8 locale each byte 0x80-0x9F that is not within a GBK character, as
// \xHH.
bool backslashes_doubled = false;
bool eight_bit_controls_escaped = false;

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
std::size_t show(unsigned char c, char* to, bool doubled) {
  if (c == '\\' && doubled) {
    to[0] = to[1] = '\\';
    return 2;
  }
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

bool is_c1(unsigned char c) { return c >= 0x80 && c <= 0x9F; }
bool is_gbk_lead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool is_gbk_trail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }
bool is_digit(unsigned char c) { return c >= 0x30 && c <= 0x39; }

// The bytes of the GBK character at `i` (a lead and its trail, or in
// GB18030 a lead, a digit, a lead and a digit); 0 when none begins there.
std::size_t gbk_character_at(std::string_view path, std::size_t i, bool four_bytes) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(path[i + k]); };
  const std::size_t left = path.size() - i;
  if (!is_gbk_lead(at(0)) || left < 2) return 0;
  if (is_gbk_trail(at(1))) return 2;
  if (four_bytes && left >= 4 && is_digit(at(1)) && is_gbk_lead(at(2)) && is_digit(at(3))) return 4;
  return 0;
}

// How many bytes at `i` are shown as \xHH, as what reads the messages
// would take them for a control (0 when none): in UTF-8, C2 80-C2 9F (C2 9B
// is CSI, as ESC [ is); a byte 0x80-0x9F alone is no character there, and
// no control. Elsewhere, once the option interface asks, the byte 0x80-0x9F
// itself; in a GBK locale a GBK character is kept whole (`kept` tells its
// bytes), and a lead byte without its trail is shown so too: raw, it would
// take what follows for its trail, the `\` of an escape among them, so that
// A1 0A would show as A1 5C then n. The classic interface leaves such bytes
// as they always were.
std::size_t shown_in_hex_at(std::string_view path, std::size_t i, std::size_t& kept) {
  static const host::NameBytes bytes = host::names_in_messages();
  const auto c = static_cast<unsigned char>(path[i]);
  const int next = i + 1 < path.size() ? static_cast<unsigned char>(path[i + 1]) : -1;
  kept = 0;
  if (bytes != host::NameBytes::utf8 && !eight_bit_controls_escaped) return 0;
  switch (bytes) {
    case host::NameBytes::utf8:
      return c == 0xC2 && next >= 0 && is_c1(static_cast<unsigned char>(next)) ? 2 : 0;
    case host::NameBytes::gbk:
    case host::NameBytes::gb18030:
      kept = gbk_character_at(path, i, bytes == host::NameBytes::gb18030);
      if (kept > 0) return 0;
      return is_c1(c) || is_gbk_lead(c) ? 1 : 0;
    case host::NameBytes::eight_bit:
      break;
  }
  return is_c1(c) ? 1 : 0;
}

// Gives `put` each piece of `path` as shown.
template <typename Put>
void show_each(std::string_view path, Put put, bool doubled = backslashes_doubled) {
  char piece[8];
  for (std::size_t i = 0; i < path.size();) {
    std::size_t kept = 0;
    const std::size_t control = shown_in_hex_at(path, i, kept);
    for (std::size_t k = 0; k < control; ++k) put(piece, escaped(static_cast<unsigned char>(path[i++]), piece));
    if (kept > 0) {
      put(path.data() + i, kept);
      i += kept;
    } else if (control == 0) {
      put(piece, show(static_cast<unsigned char>(path[i++]), piece, doubled));
    }
  }
}

}  // namespace

void escape_as_option_interface() {
  backslashes_doubled = host::separator() != '\\';
  eight_bit_controls_escaped = true;
}

std::string shown(std::string_view path) {
  std::string s;
  s.reserve(path.size());
  show_each(path, [&s](const char* bytes, std::size_t n) { s.append(bytes, n); });
  return s;
}

std::string field(std::string_view path) {
  std::string s;
  s.reserve(path.size());
  show_each(
      path, [&s](const char* bytes, std::size_t n) { s.append(bytes, n); }, true);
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
