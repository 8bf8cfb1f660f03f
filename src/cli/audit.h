/// What --check finds in each input, told on standard output after the
/// input as tab-separated lines, `PATH<TAB>WHAT<TAB>COUNT<TAB>FIRST_LINE`:
/// each missed code (WHAT the code), then each character the outputs cannot
/// hold (U+XXXX), then the bytes not valid in the input encoding (invalid),
/// then the bytes control sequences swallowed (swallowed, the first line the
/// first such sequence's), so that a table of the codes an archive needs can
/// be made from it, and a clean report means nothing was lost.
/// Before them, a line says what the input was read as (`read-as-GBK`) with
/// -f auto, or what an input read as GB2312 looks like (`looks-like-UTF-8`),
/// with COUNT and FIRST_LINE 0: such a line alone leaves the input clean.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "host/host.h"
#include "run/messages.h"
#include "text/code_table.h"

namespace kelsor {

class Audit {
 public:
  void missed_code(std::string_view path, int code, std::uint64_t line) {
    begin(path);
    // An archive can miss millions: one index per notice, no search.
    const auto at =
        static_cast<std::size_t>(std::clamp(code, CodeChart::first_code, CodeChart::last_code) - CodeChart::first_code);
    count(codes_[at], 1, line);
    distinct_codes_.set(at);
  }
  void lacking(std::string_view path, char32_t code_point, std::uint64_t line) {
    begin(path);
    count(characters_[code_point], 1, line);
  }
  void invalid(std::string_view path, std::uint64_t bytes, std::uint64_t line) {
    begin(path);
    count(invalid_, bytes, line);
    invalid_bytes_ += bytes;
  }

  void swallowed(std::string_view path, std::uint64_t bytes, std::uint64_t line) {
    begin(path);
    count(swallowed_, bytes, line);
  }

  /// What the input's first bytes said of its encoding: `what` is `read-as`
  /// or `looks-like`.
  void encoding(std::string_view path, std::string_view what, std::string_view name) {
    encoding_line_ = message::field(path) + "\t" + std::string(what) + "-" + std::string(name) + "\t0\t0\n";
  }

  /// Tells what the input held; false when standard output could not take
  /// it, or memory ran out for its lines (write_failure() says why). The
  /// input is unclean either way, unless its encoding was all there was to tell.
  bool end_of_input() {
    std::string text = std::move(encoding_line_);
    encoding_line_.clear();
    if (path_.empty()) {
      out_of_memory_ = false;
      return text.empty() || told(text);
    }
    bool made = true;
    try {
      for (std::size_t at = 0; at < codes_.size(); ++at) {
        if (codes_[at].count > 0) {
          text += line(std::to_string(static_cast<int>(at) + CodeChart::first_code), codes_[at]);
        }
      }
      for (const auto& [code_point, tally] : characters_) {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
        text += line(name, tally);
      }
      if (invalid_.count > 0) text += line("invalid", invalid_);
      if (swallowed_.count > 0) text += line("swallowed", swallowed_);
    } catch (const std::bad_alloc&) {
      text = {};
      made = false;
    }
    path_.clear();
    codes_.fill({});
    characters_.clear();
    invalid_ = {};
    swallowed_ = {};
    ++unclean_inputs_;
    out_of_memory_ = !made;
    if (!made) return false;
    return told(text);
  }
  [[nodiscard]] std::string_view write_failure() const {
    return out_of_memory_ ? std::string_view("not enough memory") : std::string_view(write_failure_);
  }

  /// Inputs that held a missed code, a character the outputs cannot hold,
  /// an invalid byte or swallowed text.
  [[nodiscard]] std::uint64_t unclean_inputs() const { return unclean_inputs_; }
  [[nodiscard]] std::size_t distinct_codes() const { return distinct_codes_.count(); }
  [[nodiscard]] std::uint64_t invalid_bytes() const { return invalid_bytes_; }

 private:
  struct Tally {
    std::uint64_t count = 0;
    std::uint64_t first_line = 0;
  };

  bool told(const std::string& text) {
    host::StandardOutput out;
    if (out.write_all({reinterpret_cast<const unsigned char*>(text.data()), text.size()})) return true;
    write_failure_ = out.write_failure();
    return false;
  }

  // One field, and one-to-one: a backslash doubled, and tabs, line ends
  // and other control bytes escaped as messages show them.
  void begin(std::string_view path) {
    if (path_.empty()) path_ = message::field(path);
  }
  // Notices come in input order, so the first one's line is the first line.
  static void count(Tally& tally, std::uint64_t n, std::uint64_t line) {
    if (tally.count == 0) tally.first_line = line;
    tally.count += n;
  }
  [[nodiscard]] std::string line(std::string_view what, const Tally& tally) const {
    return path_ + "\t" + std::string(what) + "\t" + std::to_string(tally.count) + "\t" +
           std::to_string(tally.first_line) + "\n";
  }

  std::string path_;           // of the input being read, as shown; empty before its first finding
  std::string encoding_line_;  // what its first bytes said of its encoding, if anything
  static constexpr std::size_t code_count = CodeChart::last_code - CodeChart::first_code + 1;
  std::array<Tally, code_count> codes_{};  // by code, from the first
  std::map<char32_t, Tally> characters_;
  Tally invalid_;
  Tally swallowed_;  // bytes, with the first sequence's line
  std::bitset<code_count> distinct_codes_;
  std::uint64_t unclean_inputs_ = 0;
  std::uint64_t invalid_bytes_ = 0;
  std::string write_failure_;   // the system's reason, when standard output would not take a report
  bool out_of_memory_ = false;  // the last report was not made: no memory for its lines
};

}  // namespace kelsor
