// The archive's procedures for C callers, over varc_call: each request is
// built and each reply read by the items of common/procedure_catalog.h.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/procedure_catalog.h"
#include "common/wire_format.h"
#include "varstore/history.h"

namespace {

using varstore::common::ProcedureId;

// Builds a request frame by frame. The order of the calls is the order on the wire, so it must
// match what the procedure expects. Numbers become little-endian frames of fixed size.
struct Items {
  std::vector<std::string> frames;
  void int32(std::int32_t v) {
    std::string f(varstore::common::kInt32Size, '\0');
    varstore::common::encode_int32_le(v, reinterpret_cast<unsigned char *>(f.data()));
    frames.push_back(std::move(f));
  }
  void real(double v) {
    std::string f(varstore::common::kRealSize, '\0');
    varstore::common::encode_real_le(v, reinterpret_cast<unsigned char *>(f.data()));
    frames.push_back(std::move(f));
  }
  // t must not be null. The frame holds the characters without the closing NUL.
  void text(const char *t) { frames.emplace_back(t); }
};

// The reply's items, read in order with their sizes checked.
struct Reply {
  std::vector<std::string> items;
  std::size_t next = 0;
  // Once false it stays false and the number readers return 0, so a caller can read several items
  // in a row and test once at the end.
  bool good = true;

  // The callback given to varc_call, with the Reply as ctx. It copies each item, so reading can
  // wait until the call is over.
  static void take(void *ctx, const void *data, int size) {
    static_cast<Reply *>(ctx)->items.emplace_back(static_cast<const char *>(data),
                                                  static_cast<std::size_t>(size));
  }
  // A size of 0 accepts any length. next moves on only when an item is handed out.
  const std::string *item(std::size_t size) {
    if (!good || next >= items.size() || (size > 0 && items[next].size() != size)) {
      good = false;
      return nullptr;
    }
    return &items[next++];
  }
  std::int32_t int32() {
    const std::string *f = item(varstore::common::kInt32Size);
    return f ? varstore::common::decode_int32_le(reinterpret_cast<const unsigned char *>(f->data()))
             : 0;
  }
  double real() {
    const std::string *f = item(varstore::common::kRealSize);
    return f ? varstore::common::decode_real_le(reinterpret_cast<const unsigned char *>(f->data()))
             : 0;
  }
  // out may be null to skip the item, else it needs room for kMaxTextLength + 1 bytes. On a
  // missing or too long item it becomes an empty string.
  void text(char *out) {
    const std::string *f = item(0);
    if (f == nullptr || f->size() > varstore::common::kMaxTextLength) {
      good = false;
      if (out != nullptr) out[0] = '\0';
      return;
    }
    // The extra byte is the NUL that c_str() puts after the text.
    if (out != nullptr) std::memcpy(out, f->c_str(), f->size() + 1);
  }
  // Items left over count as a mismatch, just like missing ones.
  bool finished() const { return good && next == items.size(); }
};

bool name_fits(const char *name) {
  // Strictly less, which leaves room for the NUL: the longest name has kNameFieldSize - 1
  // characters.
  return name != nullptr && std::strlen(name) < varstore::common::kNameFieldSize;
}

// Runs the call; the status, or the result when the procedure ran (the
// reply then read up to its result).
int run(varc_client *client, ProcedureId procedure, const Items &request, Reply &reply) {
  // These entries only point into request.frames, which must stay unchanged until varc_call
  // returns.
  std::vector<varc_item> items;
  for (const std::string &f : request.frames)
    items.push_back({f.data(), static_cast<int>(f.size())});
  const char *name = varstore::common::procedure_entry(procedure).name.data();
  const int status =
      varc_call(client, name, items.data(), static_cast<int>(items.size()), &Reply::take, &reply);
  // As a status this means that the server does not know the procedure. The same code as the
  // result, read below, comes from the procedure itself and is passed on.
  if (status == VAR_ERR_NOT_FOUND) return VARC_ERR_NO_PROCEDURE;
  if (status != VAR_OK) return status;
  const std::int32_t result = reply.int32();
  if (!reply.good) return VARC_ERR_PROTOCOL;
  // A failing result must be the last item; anything after it makes the reply malformed.
  if (result != VAR_OK) return reply.finished() ? result : VARC_ERR_PROTOCOL;
  return VAR_OK;
}

}  // namespace

extern "C" {

// Writes the outputs only after the whole reply has been checked, so a failure leaves them
// untouched. Each of at, type and value may be null.
VARC_API int varc_history_at(varc_client *client, const char *name, double time, double *at,
                             int32_t *type, char *value) try {
  if (client == nullptr || !name_fits(name)) return VAR_ERR_PARAM;
  Items request;
  request.text(name);
  request.real(time);
  Reply reply;
  const int rc = run(client, ProcedureId::kHistoryAt, request, reply);
  if (rc != VAR_OK) return rc;
  const double t = reply.real();
  const std::int32_t ty = reply.int32();
  char text[VAR_TEXT_SIZE];
  reply.text(text);
  if (!reply.finished()) return VARC_ERR_PROTOCOL;
  if (at != nullptr) *at = t;
  if (type != nullptr) *type = ty;
  if (value != nullptr) std::memcpy(value, text, std::strlen(text) + 1);
  return VAR_OK;
} catch (const std::bad_alloc &) {
  return VARC_ERR_SYSTEM;
}

// On VAR_OK the caller owns *out and frees it with varc_free_history; no points give a null array
// and a count of 0. type and next may be null. On failure no output is written.
VARC_API int varc_history_range(varc_client *client, const char *name, double from, double to,
                                int32_t points, int32_t limit, varc_history_point **out,
                                int32_t *count, int32_t *type, double *next) try {
  if (client == nullptr || !name_fits(name) || out == nullptr || count == nullptr)
    return VAR_ERR_PARAM;
  Items request;
  request.text(name);
  request.real(from);
  request.real(to);
  request.int32(points);
  request.int32(limit);
  Reply reply;
  const int rc = run(client, ProcedureId::kHistoryRange, request, reply);
  if (rc != VAR_OK) return rc;
  const std::int32_t ty = reply.int32();
  const double nx = reply.real();
  const std::int32_t n = reply.int32();
  // The items the loop below reads for one point, from time to last; the two must change together.
  constexpr std::size_t kPerPoint = 7;
  // Checks the count against the items that really came before any memory is sized by it: n = 2
  // needs exactly 14 more items. The test for a negative n comes before the cast to an unsigned
  // type.
  if (!reply.good || n < 0 || n > VARC_HISTORY_MAX_POINTS ||
      reply.items.size() != reply.next + kPerPoint * static_cast<std::size_t>(n))
    return VARC_ERR_PROTOCOL;
  varc_history_point *array = nullptr;
  if (n > 0) {
    // calloc and not new, because the array goes to C callers and is released with free.
    array = static_cast<varc_history_point *>(
        std::calloc(static_cast<std::size_t>(n), sizeof(varc_history_point)));
    if (array == nullptr) return VARC_ERR_SYSTEM;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    varc_history_point &p = array[i];
    p.time = reply.real();
    p.samples = reply.int32();
    p.skipped = reply.int32();
    p.min = reply.real();
    p.max = reply.real();
    p.mean = reply.real();
    reply.text(p.last);
  }
  // The count of items was right, but their sizes are tested only as they are read, so a bad one
  // shows here and the array must be freed.
  if (!reply.finished()) {
    std::free(array);
    return VARC_ERR_PROTOCOL;
  }
  *out = array;
  *count = n;
  if (type != nullptr) *type = ty;
  if (next != nullptr) *next = nx;
  return VAR_OK;
} catch (const std::bad_alloc &) {
  return VARC_ERR_SYSTEM;
}

VARC_API void varc_free_history(varc_history_point *points) {
  // free ignores null, so the array of an empty result can be passed too.
  std::free(points);
}

// Follows the pattern of varc_history_range with an empty request: the array is the caller's, and
// it is null when the count is 0.
VARC_API int varc_history_status(varc_client *client, varc_status_item **items,
                                 int32_t *count) try {
  if (client == nullptr || items == nullptr || count == nullptr) return VAR_ERR_PARAM;
  Reply reply;
  const int rc = run(client, ProcedureId::kHistoryStatus, Items{}, reply);
  if (rc != VAR_OK) return rc;
  const std::int32_t n = reply.int32();
  // Each entry is a key and a value, so n = 3 needs 6 more items. This also bounds n by what was
  // received before calloc uses it.
  if (!reply.good || n < 0 || reply.items.size() != reply.next + 2 * static_cast<std::size_t>(n))
    return VARC_ERR_PROTOCOL;
  varc_status_item *array = nullptr;
  if (n > 0) {
    array = static_cast<varc_status_item *>(
        std::calloc(static_cast<std::size_t>(n), sizeof(varc_status_item)));
    if (array == nullptr) return VARC_ERR_SYSTEM;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    reply.text(array[i].key);
    reply.text(array[i].value);
  }
  // Catches a text that was too long, which the count of items cannot show.
  if (!reply.finished()) {
    std::free(array);
    return VARC_ERR_PROTOCOL;
  }
  *items = array;
  *count = n;
  return VAR_OK;
} catch (const std::bad_alloc &) {
  return VARC_ERR_SYSTEM;
}

}  // extern "C"
