// Process-wide state of the library: the one store that the exported
// functions serve, from var_init to var_deinit.
#ifndef VARSTORE_API_LIBRARY_H
#define VARSTORE_API_LIBRARY_H

class CVarManage;

// The one registry object, created on first use; nullptr only when the
// memory for it cannot be had.
CVarManage *GetVarManage();

// True between var_init and var_deinit.
bool library_started();

// The registry while the library is started, else nullptr.
CVarManage *started_registry();

#endif
