// A doorbell: a descriptor that a sleeping thread polls and another thread
// makes readable.
//
// It lets a consumer that found nothing to do sleep in poll() beside its
// other descriptors until a producer rings, instead of waking on a timer to
// look.  A ring is one write(2); rings before the clear count as one.
#ifndef VARSTORE_PLATFORM_DOORBELL_H
#define VARSTORE_PLATFORM_DOORBELL_H

namespace varstore::platform {

class Doorbell {
 public:
  // Without descriptors left, fd() is -1 and ring() does nothing: a consumer
  // must then wake on its own timer.
  Doorbell();
  ~Doorbell();
  Doorbell(const Doorbell &) = delete;
  Doorbell &operator=(const Doorbell &) = delete;

  int fd() const { return fd_; }
  void ring();
  // Makes the descriptor unreadable again until the next ring.
  void clear() { clear(fd_); }
  // The same for a doorbell's descriptor handed over on its own.
  static void clear(int fd);

 private:
  int fd_;
};

}  // namespace varstore::platform

#endif
