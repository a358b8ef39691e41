// Memory files: the bytes as written, whichever way they were appended,
// readable both from the descriptor and from the mapping, and sealed so
// that no write, growth or shrinking reaches them afterwards.
#include "host/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenzo::host {
namespace {

// Bytes that differ from one position to the next, so a piece out of
// place or written twice shows.
std::string Pattern(std::size_t n, char salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(salt)) % 251);
  }
  return s;
}

// The whole content read from the descriptor at its offsets.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

TEST(MemoryFile, HoldsWhatWasAppendedAndRefusesChanges) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
  } cases[] = {
      {"nothing", {}},
      {"one small piece", {"[{\"name\":\"eth0\"}]\n"}},
      {"small pieces gathered past one write", std::vector<std::string>(3000, Pattern(100, 'a'))},
      {"small pieces around a large one", {Pattern(10, 'b'), Pattern(3 << 20, 'c'), Pattern(7, 'd')}},
      {"one large piece", {Pattern(5 << 20, 'e')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected;
    MemoryFileWriter out("memory-file-test");
    for (const std::string& p : c.pieces) {
      out.Append(p);
      expected += p;
    }
    auto file = std::move(out).Finish();
    ASSERT_TRUE(file) << file.error().Message();
    const MemoryFile& f = **file;
    EXPECT_EQ(f.size(), expected.size());
    EXPECT_TRUE(f.bytes() == expected);
    EXPECT_TRUE(ReadAll(f.fd()) == expected);
    struct stat st {};
    ASSERT_EQ(::fstat(f.fd(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), expected.size());

    // Sealed: the bytes an answer may still be sending cannot change.
    EXPECT_EQ(::pwrite(f.fd(), "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    if (!expected.empty()) {
      EXPECT_EQ(::ftruncate(f.fd(), 0), -1);
      EXPECT_EQ(errno, EPERM);
    }
    EXPECT_EQ(::ftruncate(f.fd(), static_cast<off_t>(expected.size()) + 4096), -1);
    EXPECT_EQ(errno, EPERM);
    // Nor through another descriptor of the same file.
    const int again = ::open(("/proc/self/fd/" + std::to_string(f.fd())).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_EQ(::write(again, "x", 1), -1);
    ::close(again);
    // Nor through a writable mapping made now.
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd(), 0), MAP_FAILED);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(f.bytes() == expected);
  }
}

TEST(MemoryFile, NamedInTheProcessDescriptorsAndClosedWithTheLastHolder) {
  auto file = MakeMemoryFile("interfaces", "[]\n");
  ASSERT_TRUE(file) << file.error().Message();
  const std::string link = "/proc/self/fd/" + std::to_string((*file)->fd());
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "/memfd:interfaces (deleted)");
  EXPECT_EQ((*file)->bytes(), "[]\n");
  file->reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

}  // namespace
}  // namespace quenzo::host
