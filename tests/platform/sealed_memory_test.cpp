// Sealed memory: the maker writes through its first mapping, a reader
// handed the descriptor cannot change the memory by any way the system
// offers, and descriptors travel over a unix socket.
#include "platform/sealed_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

using varstore::platform::free_sealed_memory;
using varstore::platform::make_sealed_memory;
using varstore::platform::map_sealed_for_reading;
using varstore::platform::SealedMemory;
using varstore::platform::unmap_for_reading;

// Half and twice this size serve below as the lengths to shrink and grow to, and twice it as a
// demand the memory cannot meet.
constexpr size_t kSize = 64 * 1024;

TEST(SealedMemory, TheMakerWritesAndAReaderSeesIt) {
  SealedMemory memory = make_sealed_memory("test", kSize);
  ASSERT_NE(memory.base, nullptr) << std::strerror(errno);
  // Five bytes take the NUL along, so the reader can compare the text as a string.
  std::memcpy(memory.base + 100, "seen", 5);
  size_t size = 0;
  const char *reader = map_sealed_for_reading(memory.fd, kSize, &size);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(size, kSize);
  EXPECT_STREQ(reader + 100, "seen");
  // Written after the reader has mapped the memory: a reader holding a copy would still see the
  // 's' of "seen".
  memory.base[100] = 'b';
  EXPECT_EQ(reader[100], 'b') << "one memory, two mappings";
  unmap_for_reading(reader, size);
  free_sealed_memory(memory);
}

// The attempts use the maker's own descriptor in the same process. That is enough, because the
// kernel judges the descriptor and its seals, not who holds it.
TEST(SealedMemory, EveryWayToChangeItIsRefusedToAReader) {
  SealedMemory memory = make_sealed_memory("test", kSize);
  ASSERT_NE(memory.base, nullptr);
  const int fd = memory.fd;
  struct Attempt {
    const char *what;
    std::function<int()> run;  // 0 when the attempt went through
  };
  const Attempt attempts[] = {
      {"mmap PROT_WRITE MAP_SHARED",
       [fd] {
         // A mapping that does succeed is removed before 0 is returned, so a failed expectation
         // leaves nothing mapped for the attempts after it.
         void *p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (p == MAP_FAILED) return -1;
         munmap(p, kSize);
         return 0;
       }},
      {"mprotect of a read-only mapping to PROT_WRITE",
       [fd] {
         // Here the first mmap has to succeed and the refusal has to come from mprotect, whose
         // result is passed on.
         void *p = mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
         if (p == MAP_FAILED) return 0;  // a reader must be able to map it
         const int rc = mprotect(p, kSize, PROT_READ | PROT_WRITE);
         munmap(p, kSize);
         return rc;
       }},
      {"ftruncate smaller", [fd] { return ftruncate(fd, kSize / 2); }},
      {"ftruncate larger", [fd] { return ftruncate(fd, kSize * 2); }},
      {"write", [fd] { return pwrite(fd, "x", 1, 0) == 1 ? 0 : -1; }},
      {"fallocate beyond the end", [fd] { return fallocate(fd, 0, kSize, 4096); }},
      {"fallocate punching a hole",
       [fd] { return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096); }},
      {"removing the seals", [fd] { return fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE); }},
  };
  // A marker written by the maker. The pwrite attempt would turn it into 'x' and the punched hole
  // into zero, so finding 'k' afterwards shows that the content stayed as it was.
  memory.base[0] = 'k';
  // The expectation is not fatal, so one attempt that goes through does not hide the result of the
  // others.
  for (const Attempt &a : attempts) {
    errno = 0;
    EXPECT_NE(a.run(), 0) << a.what << " went through";
  }
  EXPECT_EQ(memory.base[0], 'k');
  // A private writable mapping is allowed: its writes are the reader's own copy.
  void *own = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  // The system may refuse the private mapping as well; the check applies just when there is one.
  if (own != MAP_FAILED) {
    static_cast<char *>(own)[0] = 'p';
    EXPECT_EQ(memory.base[0], 'k');
    munmap(own, kSize);
  }
  free_sealed_memory(memory);
}

TEST(SealedMemory, AReaderRefusesAFileThatIsNotSealedOrTooSmall) {
  const int plain = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_GE(plain, 0);
  // The plain file has the full size demanded, so its missing seals are the reason left for the
  // refusal.
  ASSERT_EQ(ftruncate(plain, kSize), 0);
  size_t size = 0;
  EXPECT_EQ(map_sealed_for_reading(plain, kSize, &size), nullptr);
  EXPECT_EQ(errno, EPERM) << "its maker could still shrink it under the reader";
  close(plain);
  SealedMemory memory = make_sealed_memory("test", kSize);
  // This one is sealed but holds 64 KiB where 128 KiB are asked for; errno tells the two refusals
  // apart.
  EXPECT_EQ(map_sealed_for_reading(memory.fd, kSize * 2, &size), nullptr);
  EXPECT_EQ(errno, EINVAL);
  free_sealed_memory(memory);
}

TEST(SealedMemory, DescriptorsTravelWithTheFirstByte) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SealedMemory memory = make_sealed_memory("test", kSize);
  std::memcpy(memory.base, "over", 5);
  // The same descriptor is listed twice, so two arrive at the other end while one memory is enough
  // for the test.
  const int fds[2] = {memory.fd, memory.fd};
  // The result counts the bytes sent, here "ab", and not the descriptors; the receiving call
  // counts the same way.
  ASSERT_EQ(varstore::platform::send_descriptors(pair[0], "ab", 2, fds, 2), 2);
  char bytes[8];
  int got[1];
  int count = 0;
  // Room for one: the second is closed, not leaked.
  ASSERT_EQ(varstore::platform::receive_descriptors(pair[1], bytes, sizeof bytes, got, 1, &count),
            2);
  ASSERT_EQ(count, 1);
  size_t size = 0;
  const char *reader = map_sealed_for_reading(got[0], kSize, &size);
  ASSERT_NE(reader, nullptr);
  EXPECT_STREQ(reader, "over");
  // A received descriptor must be close-on-exec, or a program started later by the receiver would
  // inherit it.
  EXPECT_NE(fcntl(got[0], F_GETFD) & FD_CLOEXEC, 0);
  unmap_for_reading(reader, size);
  // The received descriptor is a separate one for the same memory, so it is closed here while
  // free_sealed_memory releases the maker's.
  close(got[0]);
  close(pair[0]);
  close(pair[1]);
  free_sealed_memory(memory);
}

}  // namespace
