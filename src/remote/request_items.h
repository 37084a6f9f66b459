// The request items of one call, taken from the remote-call module as the
// procedure catalog lists them: each item's kind decides how it is taken
// and checked (an int32 of 4 bytes, a text of at most 255 bytes without NUL,
// a block of 256 bytes), so the server checks exactly what the catalog
// says.  A failed take leaves the procedure unrun, as the wire prescribes.
#ifndef VARSTORE_REMOTE_REQUEST_ITEMS_H
#define VARSTORE_REMOTE_REQUEST_ITEMS_H

#include <cstddef>
#include <cstdint>

#include "common/procedure_catalog.h"
#include "varstore/varstore.h"

class RequestItems {
 public:
  static constexpr std::size_t kMaxItems = 5;

  // Takes the request items of `procedure`: 0, VAR_ERR_RPC when a pop entry
  // is not bound, or the pop's failure unchanged.
  int take(void *ctx, varstore::common::ProcedureId procedure);

  // An int32 item in the host's byte order.
  std::int32_t int32(std::size_t i) const { return ints_[i]; }
  // A text or a block; a block's text always ends within the buffer.
  const char *text(std::size_t i) const { return texts_[i]; }
  // Whether a block held its NUL within its 256 bytes.
  bool terminated(std::size_t i) const;

 private:
  std::int32_t ints_[kMaxItems] = {};
  char texts_[kMaxItems][VAR_TEXT_SIZE + 1] = {};
};

#endif
