// The shared view of the started store (store/shared_view.h), made when the
// setting "var"/"view" is on and handed to the remote-call module through
// its optional entry rpc_view (see companion.h).  Called by var_init and
// var_deinit only.
#ifndef VARSTORE_API_VIEW_OFFER_H
#define VARSTORE_API_VIEW_OFFER_H

class CVarManage;

// Opens the view when the settings ask for it and hands the module its
// segments; a failure is said in a trace line and the store runs without.
void offer_view(CVarManage &registry);
// Takes the handover back from the module and marks the view closed for its
// readers.
void withdraw_view(CVarManage &registry);

#endif
