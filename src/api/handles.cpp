// Exported functions of the handle family.  A handle is the value cell
// itself: the ipvar_ functions call it directly, test neither the started
// flag nor the lock flag, and do nothing for a null handle.
#include "api/library.h"
#include "store/registry.h"
#include "varstore/varstore.h"

extern "C" VARSTORE_API ipvar *get_ipvar(int id) {
  CVarManage *reg = started_registry();
  return reg != nullptr ? reg->FindVarById(id) : nullptr;
}

extern "C" VARSTORE_API ipvar *get_ipvars(const char *name) {
  CVarManage *reg = started_registry();
  return reg != nullptr ? reg->FindVarByName(name) : nullptr;
}

extern "C" VARSTORE_API int ipvar_type(ipvar *h) {
  return h != nullptr ? h->type() : 0;
}

extern "C" VARSTORE_API void ipvar_lock(ipvar *h) {
  if (h != nullptr) h->lock();
}

extern "C" VARSTORE_API void ipvar_unlock(ipvar *h) {
  if (h != nullptr) h->unlock();
}

extern "C" VARSTORE_API int ipvar_islock(ipvar *h) {
  return h != nullptr && h->islock() ? 1 : 0;
}

extern "C" VARSTORE_API int ipvar_wait(ipvar *h, int expected) {
  return h != nullptr ? h->wait(expected) : VAR_ERR_PARAM;
}

extern "C" VARSTORE_API int ipvar_geti(ipvar *h) {
  return h != nullptr ? h->geti() : 0;
}

extern "C" VARSTORE_API double ipvar_getd(ipvar *h) {
  return h != nullptr ? h->getd() : 0.0;
}

extern "C" VARSTORE_API int ipvar_gets(ipvar *h, char *buf) {
  return h != nullptr ? h->gets(buf) : VAR_ERR_PARAM;
}

extern "C" VARSTORE_API int ipvar_seti(ipvar *h, int value) {
  return h != nullptr ? h->seti(value) : VAR_ERR_PARAM;
}

extern "C" VARSTORE_API int ipvar_setd(ipvar *h, double value) {
  return h != nullptr ? h->setd(value) : VAR_ERR_PARAM;
}

extern "C" VARSTORE_API int ipvar_sets(ipvar *h, const char *text) {
  return h != nullptr ? h->sets(text) : VAR_ERR_PARAM;
}
