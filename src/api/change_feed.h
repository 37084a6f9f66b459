// The change feed that the library hands to the remote-call module: the C
// face of the started registry's change log (see var_change_feed in
// companion.h).
#ifndef VARSTORE_API_CHANGE_FEED_H
#define VARSTORE_API_CHANGE_FEED_H

#include "varstore/companion.h"

class CVarManage;

// Hands the module a feed of the registry's changes, when the module takes
// one.
void offer_change_feed(CVarManage &registry);
// Takes the feed back (the module may drain a last time meanwhile) and
// stops recording.
void withdraw_change_feed(CVarManage &registry);

#endif
