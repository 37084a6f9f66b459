/*
 * Moves a handler's arguments out of the request's frames and its results into reply frames.
 * begin() opens the call, from_handle() turns the handler's opaque pointer back into the context,
 * the pops advance next_ through items_, and the pushes append to replies_. Both pops check every
 * place before writing to one, so a refused pop leaves buffers and read position unchanged.
 */
#include "calls/call_context.h"

#include <cstring>

#include "calls/wire_format.h"

namespace varstore::rpc {

namespace {

// Used places come first; the first place without an address ends them.
template <typename Pointer>
int count_used(const Pointer places[kPlaces]) {
  int used = 0;
  while (used < kPlaces && places[used] != nullptr) ++used;
  return used;
}

}  // namespace

void CallContext::begin(const rpc_item *items, std::size_t count) {
  items_ = items;
  count_ = count;
  next_ = 0;
  replies_.clear();
  // Stored last, with release: a from_handle() that reads true also sees the new items and
  // position.
  in_call_.store(true, std::memory_order_release);
}

void CallContext::end() {
  in_call_.store(false, std::memory_order_release);
  items_ = nullptr;
  count_ = 0;
  next_ = 0;
}

CallContext *CallContext::from_handle(void *ctx) {
  auto *context = static_cast<CallContext *>(ctx);
  if (context == nullptr || context->magic_.load(std::memory_order_relaxed) != kMagic)
    return nullptr;
  if (!context->in_call_.load(std::memory_order_acquire)) return nullptr;
  return context;
}

int CallContext::pop_params(void *const buffers[kPlaces], const int sizes[kPlaces]) {
  const int used = count_used(buffers);
  // next_ never passes count_, so this cannot wrap: with 3 items and 2 read, 1 is left and a pop
  // of 2 is refused.
  if (count_ - next_ < static_cast<std::size_t>(used)) return kStatusBadRequest;
  for (int i = 0; i < used; ++i) {
    if (sizes[i] < 0 || items_[next_ + i].size != sizes[i]) {
      return kStatusBadRequest;
    }
  }
  for (int i = 0; i < used; ++i) {
    if (sizes[i] > 0) std::memcpy(buffers[i], items_[next_ + i].data, sizes[i]);
  }
  next_ += used;
  return 0;
}

int CallContext::pop_strings(char *const buffers[kPlaces]) {
  const int used = count_used(buffers);
  if (count_ - next_ < static_cast<std::size_t>(used)) return kStatusBadRequest;
  for (int i = 0; i < used; ++i) {
    const rpc_item &frame = items_[next_ + i];
    const auto size = static_cast<std::size_t>(frame.size);
    // A negative size becomes a huge size_t and is refused here too.
    if (size > kMaxTextLength) return kStatusBadRequest;
    if (size > 0 && std::memchr(frame.data, '\0', size) != nullptr) {
      return kStatusBadRequest;
    }
  }
  for (int i = 0; i < used; ++i) {
    const rpc_item &frame = items_[next_ + i];
    const auto size = static_cast<std::size_t>(frame.size);
    if (size > 0) std::memcpy(buffers[i], frame.data, size);
    // No buffer size is passed in, so each buffer needs room for kMaxTextLength bytes plus this
    // terminator.
    buffers[i][size] = '\0';
  }
  next_ += used;
  return 0;
}

int CallContext::push_params(const void *const values[kPlaces], const int sizes[kPlaces]) {
  const int used = count_used(values);
  for (int i = 0; i < used; ++i) {
    // Checked before the first push, so a bad size adds nothing to the reply.
    if (sizes[i] < 0) return kStatusBadRequest;
  }
  try {
    for (int i = 0; i < used; ++i) {
      replies_.emplace_back(values[i], static_cast<std::size_t>(sizes[i]));
    }
  } catch (...) {  // no memory: the reply misses items, and the caller is told
    return kStatusHandlerFailed;
  }
  return 0;
}

int CallContext::push_strings(const char *const texts[kPlaces]) {
  const int used = count_used(texts);
  // A text longer than the wire allows is cut at 255 bytes, so that the
  // reply keeps one frame per text and no buffer is read past its end.
  try {
    for (int i = 0; i < used; ++i) {
      replies_.emplace_back(texts[i], strnlen(texts[i], kMaxTextLength));
    }
  } catch (...) {
    return kStatusHandlerFailed;
  }
  return 0;
}

}  // namespace varstore::rpc
