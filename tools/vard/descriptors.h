// File descriptors: vard's limit and a few held back for saves.
#ifndef VARSTORE_VARD_DESCRIPTORS_H
#define VARSTORE_VARD_DESCRIPTORS_H

#include <sys/resource.h>

#include <vector>

namespace varstore::vard {

// Raises the soft limit of open descriptors to the hard limit, so that the
// server's connection cap (a share of the limit) is as high as the service
// allows; returns the soft limit in force afterwards.
rlim_t raise_descriptor_limit();

// Descriptors held open on /dev/null while vard serves, and handed back just
// before a save needs descriptors of its own (the file, its folder), so that
// a save works even when connections took every other descriptor.
class DescriptorReserve {
 public:
  explicit DescriptorReserve(int count);
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve &) = delete;
  DescriptorReserve &operator=(const DescriptorReserve &) = delete;

  void release();
  void retake();

 private:
  int count_;
  std::vector<int> held_;
};

// Releases a reserve for one scope.
class ReserveOpened {
 public:
  explicit ReserveOpened(DescriptorReserve &reserve) : reserve_(reserve) { reserve_.release(); }
  ~ReserveOpened() { reserve_.retake(); }
  ReserveOpened(const ReserveOpened &) = delete;
  ReserveOpened &operator=(const ReserveOpened &) = delete;

 private:
  DescriptorReserve &reserve_;
};

}  // namespace varstore::vard

#endif
