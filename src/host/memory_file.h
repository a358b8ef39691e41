// Bytes kept in an anonymous file in memory (memfd) instead of on the heap:
// a large answer body that many requests send as it is. A plain connection
// hands the file to the kernel (sendfile), which sends its pages without
// copying them through this process. The file is sealed once written, so
// nothing, this process included, can change, grow or shrink it while the
// kernel may still be sending its pages; new bytes are a new file. Its
// pages belong to the file, not to the heap: when the last holder lets go
// they are given back at once, leaving no heap behind that the allocator
// would keep.
//
//   host::MemoryFileWriter out("interfaces");
//   out.Append(text);
//   auto file = std::move(out).Finish();  // sealed: file->fd(), file->bytes()
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::host {

// An answer body at least this large is worth a memory file: below it, the
// file's own system calls cost more than the copy they save.
inline constexpr std::size_t kMemoryFileMinBytes = 64 * 1024;

class MemoryFile {
 public:
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();

  // Open for reading as long as the object lives; its content is the whole
  // file, from offset 0.
  int fd() const { return fd_; }
  std::size_t size() const { return size_; }
  // The same bytes through a read-only mapping, for writers that cannot
  // hand the descriptor to the kernel (TLS, in-process callers): its pages
  // count as this process's memory only while they are read.
  std::string_view bytes() const { return {data_, size_}; }

 private:
  friend class MemoryFileWriter;
  MemoryFile(int fd, const char* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_;
  const char* data_;
  std::size_t size_;
};

// Writes a memory file once, front to back. Small pieces are gathered into
// one write; a failure (no descriptor left, no memory) is kept and
// reported by Finish, so a caller appends without checking every piece.
class MemoryFileWriter {
 public:
  // The name shows in /proc/PID/fd as "/memfd:NAME (deleted)".
  explicit MemoryFileWriter(const char* name);
  MemoryFileWriter(const MemoryFileWriter&) = delete;
  MemoryFileWriter& operator=(const MemoryFileWriter&) = delete;
  ~MemoryFileWriter();

  void Append(std::string_view bytes);
  // Seals the file and maps it for reading. Errors: "memfd_create: Too
  // many open files", "write memfd: No space left on device", ...
  core::Result<std::shared_ptr<const MemoryFile>> Finish() &&;

 private:
  void Flush();

  int fd_ = -1;
  std::size_t size_ = 0;
  std::string pending_;  // small pieces, written together
  core::Result<void> failed_;
};

// A memory file holding text.
core::Result<std::shared_ptr<const MemoryFile>> MakeMemoryFile(const char* name, std::string_view text);

}  // namespace quenzo::host
