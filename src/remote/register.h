// Registration of the remote procedures with the remote-call module.
#ifndef VARSTORE_REMOTE_REGISTER_H
#define VARSTORE_REMOTE_REGISTER_H

// Registers the eleven procedure handlers, in their fixed order, while the
// rpc_register entry is bound.
void register_procedures();

#endif
