/* The remote-call module's figures of its calls: declared with the other
 * entries in varstore/companion.h, where a host finds them. */
#ifndef VARSTORE_RPC_CALL_STATS_H
#define VARSTORE_RPC_CALL_STATS_H

#include "varstore/companion.h"

#endif /* VARSTORE_RPC_CALL_STATS_H */
