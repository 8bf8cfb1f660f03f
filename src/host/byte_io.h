/// The byte seam between the job and the conversion of one file: a source
/// read at offsets and a sink written in order. The host's files implement
/// both; tests put sources and sinks there that fail on purpose. It knows
/// nothing of what the bytes hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kelsor {

/// The input of a conversion.
class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  /// Fills `buffer` from `offset` unless the input ends first; returns the
  /// bytes read (fewer only at its end), or -1 on a read error. Safe from
  /// several threads at once.
  [[nodiscard]] virtual std::ptrdiff_t read_at(std::span<unsigned char> buffer, std::uint64_t offset) const = 0;
  /// The input's size when it was opened; unknown_size for a stream (a
  /// pipe), which is read in order up to its end.
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  static constexpr std::uint64_t unknown_size = UINT64_MAX;
  /// False when the input changed since it was opened (size, modification
  /// or change time), so that what was read may not be what it holds.
  [[nodiscard]] virtual bool unchanged_since_open() const = 0;
  /// The system's reason why the last read_at() that failed did
  /// (`Input/output error`); empty when it gave none, as for an input that
  /// changed while it was read. Kept when a read fails only.
  [[nodiscard]] virtual std::string read_failure() const { return {}; }

 protected:
  ByteSource(ByteSource&&) = default;
  ByteSource& operator=(ByteSource&&) = default;
};

/// The output of a conversion, written from one thread at a time.
class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  /// Writes all of `data`; false on a write error (disk full included).
  virtual bool write_all(std::span<const unsigned char> data) = 0;
  /// False when closing reports an error (as a delayed write failure).
  virtual bool close() = 0;
  /// The system's reason why the last write_all() or close() that failed
  /// did (`No space left on device`); empty when it gave none. Kept when the
  /// call fails, so that a write that succeeds costs nothing more.
  [[nodiscard]] virtual std::string write_failure() const { return {}; }

 protected:
  ByteSink(ByteSink&&) = default;
  ByteSink& operator=(ByteSink&&) = default;
};

}  // namespace kelsor
