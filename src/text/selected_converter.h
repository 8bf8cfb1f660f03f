/// The converter the encodings select for a file: the byte converter for the
/// classic conversion, the character converter for any other encodings or
/// line ends. One value type, so that the serial loop and the block pipeline
/// hold, copy and resume either alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <variant>

#include "text/byte_converter.h"
#include "text/character_converter.h"
#include "text/encodings.h"
#include "text/notice.h"

namespace kelsor {

class SelectedConverter {
 public:
  using Report = std::function<void(TextNotice)>;

  explicit SelectedConverter(const Encodings& encodings = {}, Report report = {}) : impl_(make(encodings)) {
    set_report(std::move(report));
  }

  /// Room the output of feeding `n` bytes needs, whichever converter runs.
  static constexpr std::size_t max_output(std::size_t n) {
    return std::max(ByteConverter::max_output(n), CharacterConverter::max_output(n));
  }
  static constexpr std::size_t max_finish_output =
      std::max(ByteConverter::max_finish_output, CharacterConverter::max_finish_output);

  std::size_t feed(std::span<const unsigned char> in, unsigned char* out) {
    if (auto* bytes = std::get_if<ByteConverter>(&impl_)) return bytes->feed(in, out);
    return std::get<CharacterConverter>(impl_).feed(in, out);
  }
  std::size_t finish(unsigned char* out) {
    if (auto* bytes = std::get_if<ByteConverter>(&impl_)) return bytes->finish(out);
    return std::get<CharacterConverter>(impl_).finish(out);
  }
  [[nodiscard]] bool at_rest() const {
    if (const auto* bytes = std::get_if<ByteConverter>(&impl_)) return bytes->at_rest();
    return std::get<CharacterConverter>(impl_).at_rest();
  }
  void set_position(std::uint64_t position) {
    std::visit([position](auto& c) { c.set_position(position); }, impl_);
  }
  /// During a report: the position in the input it concerns; for text a
  /// control sequence swallowed, the position where the sequence ended
  /// (LineCounter::line_of_notice() gives the line where it began).
  [[nodiscard]] std::uint64_t notice_position() const {
    if (const auto* bytes = std::get_if<ByteConverter>(&impl_)) return bytes->notice_position();
    return std::get<CharacterConverter>(impl_).notice_position();
  }
  void set_report(Report report) {
    if (auto* bytes = std::get_if<ByteConverter>(&impl_)) {
      if (report) {
        bytes->set_missed([report](int code) { report(TextNotice{TextNotice::Kind::missed_code, code}); });
        bytes->set_swallowed(std::move(report));
      } else {
        bytes->set_missed({});
        bytes->set_swallowed({});
      }
      return;
    }
    std::get<CharacterConverter>(impl_).set_report(std::move(report));
  }
  /// The bytes not valid in the input encoding met since the last call.
  std::uint64_t take_invalid_count() {
    auto* characters = std::get_if<CharacterConverter>(&impl_);
    return characters != nullptr ? characters->take_invalid_count() : 0;
  }

 private:
  static std::variant<ByteConverter, CharacterConverter> make(const Encodings& encodings) {
    if (encodings.classic()) return ByteConverter{{}, codes_of(encodings), encodings.keep_lines};
    return CharacterConverter{encodings};
  }

  std::variant<ByteConverter, CharacterConverter> impl_;
};

}  // namespace kelsor
