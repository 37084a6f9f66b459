// The subscription entries of the C interface (first cut: not yet served).
#include "client_handle.hpp"
#include "varstore/client.h"

struct varc_subscription {};

extern "C" VARC_API int varc_subscribe(const varc_options *, const varc_filter *,
                                       varc_subscription **sub) {
  if (sub != nullptr) *sub = nullptr;
  return varstore::client::open_failed(VARC_ERR_SYSTEM, "subscriptions are not available yet");
}

extern "C" VARC_API int varc_next_event(varc_subscription *, varc_event *, int) {
  return VAR_ERR_PARAM;
}

extern "C" VARC_API const char *varc_subscription_endpoint(const varc_subscription *) {
  return "";
}

extern "C" VARC_API const char *varc_subscription_error(const varc_subscription *) {
  return "";
}

extern "C" VARC_API void varc_unsubscribe(varc_subscription *sub) {
  delete sub;
}
