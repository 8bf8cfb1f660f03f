// The input and output work of one kelsor conversion with no conversion in
// it, the floor kelsor's file-to-file time is held against:
//
//   io_limit IN OUT_SIZE OUT [BLOCK [THREADS]]
//
// reads IN in blocks of BLOCK bytes (kelsor's own block size unless given),
// writes after each block its share of OUT_SIZE bytes, so that the output is
// as large as kelsor's would be, into a temporary file beside OUT (on Linux
// one without a name, linked to OUT when that is free), closes it without a
// flush to disk and renames it over OUT otherwise, as kelsor does. One read
// and one write a block, straight from the buffer read into: nothing is
// copied that kelsor would not also move. With THREADS above 1, as many
// threads take the blocks in turn, each reading its block at its offset and
// writing its share at the share's offset, as kelsor's threaded conversion
// can: the floor of a machine with that many processors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file/block_sizes.h"

namespace {

bool read_full(int fd, unsigned char* data, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_full(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The output written once `done` input bytes are in, in proportion.
std::uint64_t output_after(std::uint64_t done, std::uint64_t in_size, std::uint64_t out_size) {
  if (done >= in_size) return out_size;
  return static_cast<std::uint64_t>(static_cast<long double>(out_size) * static_cast<long double>(done) /
                                    static_cast<long double>(in_size));
}

// Writes `size` bytes from the buffer, again from its start where one
// write would run past its end.
bool write_share(int fd, const std::vector<unsigned char>& buffer, std::uint64_t size) {
  while (size > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size));
    if (!write_full(fd, buffer.data(), n)) return false;
    size -= n;
  }
  return true;
}

// Writes `size` bytes from the buffer at `offset`, again from the buffer's
// start where one write would run past its end.
bool write_share_at(int fd, const std::vector<unsigned char>& buffer, std::uint64_t size, std::uint64_t offset) {
  while (size > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size));
    std::size_t put = 0;
    while (put < n) {
      const ssize_t w = ::pwrite(fd, buffer.data() + put, n - put, static_cast<off_t>(offset + put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      put += static_cast<std::size_t>(w);
    }
    size -= n;
    offset += n;
  }
  return true;
}

// The blocks taken in turn by `threads` threads, each with its own buffer.
bool copy_by_threads(int in, int out, std::uint64_t in_size, std::uint64_t out_size, std::size_t block,
                     std::size_t buffer_size, unsigned threads) {
  const std::uint64_t blocks = (in_size + block - 1) / block;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> ok{true};
  const auto work = [&] {
    std::vector<unsigned char> buffer(buffer_size, 0xA3);
    for (std::uint64_t k = next++; k < blocks && ok.load(std::memory_order_relaxed); k = next++) {
      const std::uint64_t from = k * block;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block, in_size - from));
      const std::uint64_t at = output_after(from, in_size, out_size);
      const std::uint64_t share = output_after(from + n, in_size, out_size) - at;
      if (!read_full(in, buffer.data(), n, from) || !write_share_at(out, buffer, share, at)) ok = false;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return ok;
}

int fail(const char* what, const std::string& path, int error) {
  std::fprintf(stderr, "io_limit: %s: %s: %s\n", path.c_str(), what, std::strerror(error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: io_limit IN OUT_SIZE OUT [BLOCK [THREADS]]\n");
    return 2;
  }
  const std::string in_path = argv[1];
  const std::uint64_t out_size = std::strtoull(argv[2], nullptr, 10);
  const std::string out_path = argv[3];
  const std::size_t block = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : kelsor::block_size;
  const auto threads = static_cast<unsigned>(argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 1);
  if (block == 0 || threads == 0) {
    std::fprintf(stderr, "io_limit: BLOCK and THREADS must be positive\n");
    return 2;
  }

  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("cannot open", in_path, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail("cannot stat", in_path, errno);
  const auto in_size = static_cast<std::uint64_t>(st.st_size);

  // A block's read lands at the start of the buffer; a longer output's share
  // runs on into bytes that stay as they are, so a write never needs a copy.
  const std::uint64_t biggest_share = output_after(block, in_size, out_size) + 1;
  std::vector<unsigned char> buffer(std::max<std::uint64_t>(block, biggest_share), 0xA3);

  const std::size_t slash = out_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : out_path.substr(0, slash + 1);
  std::string temporary = slash == std::string::npos ? std::string() : out_path.substr(0, slash + 1);
  temporary += ".io_limit-XXXXXX";
  int out = -1;
  bool anonymous = false;
#if defined(__linux__) && defined(O_TMPFILE)
  out = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  anonymous = out >= 0;
#endif
  if (!anonymous) out = ::mkstemp(temporary.data());
  if (out < 0) return fail("cannot create", temporary, errno);

  std::uint64_t read_so_far = 0;
  std::uint64_t written = 0;
  bool ok = true;
  if (threads > 1 && in_size > 0) {
    ok = copy_by_threads(in, out, in_size, out_size, block, buffer.size(), threads);
    read_so_far = in_size;
    written = out_size;
  }
  while (ok && read_so_far < in_size) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block, in_size - read_so_far));
    ok = read_full(in, buffer.data(), n, read_so_far);
    read_so_far += n;
    const std::uint64_t share = output_after(read_so_far, in_size, out_size) - written;
    ok = ok && write_share(out, buffer, share);
    written += share;
  }
  // An empty input still gives an output of the asked size.
  ok = ok && write_share(out, buffer, out_size - written);
  const int error = errno;
  ::close(in);
  const auto give_up = [&](const char* what, const std::string& path, int why) {
    if (!anonymous) ::unlink(temporary.c_str());
    return fail(what, path, why);
  };
  if (!ok) return give_up("cannot copy into", temporary, error);
#if defined(__linux__) && defined(O_TMPFILE)
  if (anonymous) {
    const std::string proc = "/proc/self/fd/" + std::to_string(out);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, out_path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return ::close(out) == 0 ? 0 : fail("cannot close", out_path, errno);
    }
    if (errno != EEXIST) return fail("cannot link", out_path, errno);
    // The name is taken: named beside it, then moved over it.
    anonymous = false;
    temporary.replace(temporary.size() - 6, 6, std::to_string(::getpid()));
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return fail("cannot name", temporary, errno);
    }
  }
#endif
  if (::close(out) != 0) return give_up("cannot close", temporary, errno);
  if (::rename(temporary.c_str(), out_path.c_str()) != 0) return give_up("cannot rename over", out_path, errno);
  return 0;
}
