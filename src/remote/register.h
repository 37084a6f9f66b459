// Registration of the remote procedures with the remote-call module.
#ifndef VARSTORE_REMOTE_REGISTER_H
#define VARSTORE_REMOTE_REGISTER_H

class CVarManage;

// Registers the handlers of the procedure catalog, in its order, while the
// rpc_register entry is bound.  The handlers serve the exported functions;
// the listing also holds the registry's lock across its count and copy.
void register_procedures(CVarManage *registry);

// Forgets the registry, once the remote-call module has stopped calling.
void unregister_procedures();

#endif
