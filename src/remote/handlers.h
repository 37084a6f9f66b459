// The procedure handlers that serve the exported functions to other
// processes.  Each takes the request's items through the remote-call
// module's pop entries, runs the exported function of its name and puts the
// result, then any data, through the push entries.  A handler returns 0 when
// the procedure ran, VAR_ERR_RPC when a pop entry it needs is not bound, and
// a failed pop's result unchanged.
//
// The writes keep the store's promises to remote writers whichever front end
// calls them: a write is answered only once on disk when the host asked for
// that, and refused with VAR_ERR_NO_SPACE before it is made while the disk
// takes none (see remote/handlers.cpp).
#ifndef VARSTORE_REMOTE_HANDLERS_H
#define VARSTORE_REMOTE_HANDLERS_H

class CVarManage;

// The registry whose lock remote_get_var_list holds across the count and the
// copy; nullptr answers as a stopped library.
void bind_listed_registry(CVarManage *registry);

int remote_create_var(void *ctx);
int remote_update_var(void *ctx);
int remote_get_var_info(void *ctx);
int remote_get_var_list(void *ctx);
int remote_get_var_id(void *ctx);
int remote_set_var(void *ctx);
int remote_get_var(void *ctx);
int remote_wait_int_var(void *ctx);
int remote_setd_var(void *ctx);
int remote_getd_var(void *ctx);
int remote_waitd_int_var(void *ctx);
// The store's health (see status_items.h): result, count, then count pairs
// of texts.
int remote_get_status(void *ctx);

#endif
