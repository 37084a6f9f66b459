// The status procedure's reply: the store's health figures as pairs of
// texts (key, value), each within the wire's 255 bytes.  The keys, their
// order and the words of their values have this one home; docs/protocol.md
// lists them.
#ifndef VARSTORE_REMOTE_STATUS_ITEMS_H
#define VARSTORE_REMOTE_STATUS_ITEMS_H

#include <string>
#include <utility>
#include <vector>

#include "store/store_health.h"

using StatusItems = std::vector<std::pair<std::string, std::string>>;

StatusItems status_items(const StoreHealthFigures &figures);

#endif
