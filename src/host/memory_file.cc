#include "host/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quenzo::host {

namespace {

// Pieces smaller than this are gathered before they are written.
constexpr std::size_t kGather = 64 * 1024;

// Every write, growth and shrinking refused from now on, and the seals
// themselves fixed. Writes are refused with the future-write seal, not the
// write seal: the file has no writable mapping, so both refuse every write
// from now on, but the write seal also waits for every other reference to
// the file's pages to go, and fails ("Device or resource busy") when one is
// still held after about 80 ms, as the kernel's reclaim, compaction or
// migration may do for a while on a loaded machine.
constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;

}  // namespace

MemoryFile::~MemoryFile() {
  if (size_ > 0) {
    ::munmap(const_cast<char*>(data_), size_);
  }
  ::close(fd_);
}

MemoryFileWriter::MemoryFileWriter(const char* name) {
  fd_ = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) {
    failed_ = core::Fail(core::SystemError("memfd_create", errno));
  }
}

MemoryFileWriter::~MemoryFileWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void MemoryFileWriter::Append(std::string_view bytes) {
  if (!failed_) {
    return;
  }
  if (pending_.size() + bytes.size() <= kGather) {
    if (pending_.capacity() < kGather) {
      pending_.reserve(kGather);
    }
    pending_.append(bytes);
    return;
  }
  Flush();
  while (failed_ && !bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      failed_ = core::Fail(core::SystemError("write memfd", n < 0 ? errno : EIO));
      return;
    }
    size_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void MemoryFileWriter::Flush() {
  std::string_view rest = pending_;
  while (failed_ && !rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      failed_ = core::Fail(core::SystemError("write memfd", n < 0 ? errno : EIO));
      break;
    }
    size_ += static_cast<std::size_t>(n);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pending_.clear();
}

core::Result<std::shared_ptr<const MemoryFile>> MemoryFileWriter::Finish() && {
  Flush();
  std::string().swap(pending_);
  if (!failed_) {
    return core::Fail(failed_.error());
  }
  if (::fcntl(fd_, F_ADD_SEALS, kSeals) != 0) {
    return core::Fail(core::SystemError("seal memfd", errno));
  }
  const char* data = nullptr;
  if (size_ > 0) {
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
      return core::Fail(core::SystemError("mmap memfd", errno));
    }
    data = static_cast<const char*>(map);
  }
  std::unique_ptr<MemoryFile> file(new MemoryFile(fd_, data, size_));
  fd_ = -1;
  return std::shared_ptr<const MemoryFile>(std::move(file));
}

core::Result<std::shared_ptr<const MemoryFile>> MakeMemoryFile(const char* name, std::string_view text) {
  MemoryFileWriter out(name);
  out.Append(text);
  return std::move(out).Finish();
}

}  // namespace quenzo::host
