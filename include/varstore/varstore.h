/* varstore: named, typed process variables.
 *
 * The library keeps a process's variables (integer, real or text values,
 * each with a definition: name, description, initial value, id and persist
 * flag), stores definitions and persisted values in one binary variable file
 * and serves the same operations to other processes through a remote-call
 * module.  Every function may be called from any thread, except var_init,
 * var_deinit and var_load, which must not run while other threads use the
 * library.
 */
#ifndef VARSTORE_VARSTORE_H
#define VARSTORE_VARSTORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(VARSTORE_BUILDING_LIBRARY)
#define VARSTORE_API __attribute__((visibility("default")))
#else
#define VARSTORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 on success, negative on failure. */
#define VAR_OK 0
#define VAR_ERR_PARAM (-1000)      /* missing or over-long argument */
#define VAR_ERR_WAIT (-997)        /* wait condition does not hold */
#define VAR_ERR_UNAVAILABLE (-996) /* library not started, or module entry missing */
#define VAR_ERR_RPC (-992)         /* remote-call entry missing */
#define VAR_ERR_NOT_FOUND (-988)   /* no variable has that id or name */
#define VAR_ERR_NAME (-986)        /* the name is not an identifier */
#define VAR_ERR_NAME_EXISTS (-985) /* another variable has that name */
#define VAR_ERR_LOCKED (-984)      /* the variable is locked */
#define VAR_ERR_OPEN (-981)        /* the variable file cannot be opened */
#define VAR_ERR_FILE (-976)        /* the variable file is short, corrupt or of another version */

/* Value type codes. */
#define VAR_TYPE_STRING 0
#define VAR_TYPE_INT 1
#define VAR_TYPE_DOUBLE 2

/* Version number at the start of every variable file. */
#define VAR_FILE_VERSION 2011

#define VAR_NAME_SIZE 32
#define VAR_DESC_SIZE 32
#define VAR_TEXT_SIZE 256

/* The definition record: 328 bytes, no padding, little-endian integers. */
#pragma pack(push, 1)
typedef struct var_info {
  char name[VAR_NAME_SIZE];    /* identifier, at most 31 characters */
  char desc[VAR_DESC_SIZE];    /* description, at most 31 characters */
  char initval[VAR_TEXT_SIZE]; /* initial value as text, at most 255 characters */
  int32_t id;                  /* unique number */
  int32_t persist;             /* nonzero: the current value is saved */
} var_info;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(var_info) == 328, "var_info is 328 bytes");
static_assert(offsetof(var_info, desc) == 32, "desc at 32");
static_assert(offsetof(var_info, initval) == 64, "initval at 64");
static_assert(offsetof(var_info, id) == 320, "id at 320");
static_assert(offsetof(var_info, persist) == 324, "persist at 324");
#else
_Static_assert(sizeof(var_info) == 328, "var_info is 328 bytes");
#endif

#ifdef __cplusplus
} /* extern "C" */

/* A handle on one variable's value cell.  The order of these twelve
 * operations is part of the binary interface. */
class ipvar {
 public:
  virtual int32_t type() = 0;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual bool islock() = 0;
  virtual int32_t seti(int32_t value) = 0;
  virtual int32_t setd(double value) = 0;
  virtual int32_t sets(const char *text) = 0;
  virtual int32_t wait(int32_t expected) = 0;
  virtual int32_t geti() = 0;
  virtual double getd() = 0;
  virtual char *text() = 0;
  virtual int32_t gets(char *buf) = 0;

 protected:
  ~ipvar() = default;
};

extern "C" {
#else
typedef struct ipvar ipvar;
#endif

/* Lifecycle and variable file. */
VARSTORE_API int var_init(void);
VARSTORE_API int var_deinit(void);
VARSTORE_API int var_load(const char *path);
VARSTORE_API int var_save(void);

/* Definitions. */
VARSTORE_API int create_var(var_info *info);
VARSTORE_API int update_var(const var_info *info);
VARSTORE_API int get_var_info(int id, var_info *info);
VARSTORE_API int get_var_list(var_info *list);
VARSTORE_API int get_var_id(const char *name);

/* Values by name.  Buffers hold at least 256 bytes. */
VARSTORE_API int get_var(const char *name, char *buf);
VARSTORE_API int set_var(const char *name, const char *text);
VARSTORE_API int get_int_var(const char *name);
VARSTORE_API int set_int_var(const char *name, int value);
VARSTORE_API double get_double_var(const char *name);
VARSTORE_API int set_double_var(const char *name, double value);
VARSTORE_API int wait_int_var(const char *name, int expected);

/* Values by id. */
VARSTORE_API int getd_var(int id, char *buf);
VARSTORE_API int setd_var(int id, const char *text);
VARSTORE_API int getd_int_var(int id);
VARSTORE_API int setd_int_var(int id, int value);
VARSTORE_API double getd_double_var(int id);
VARSTORE_API int setd_double_var(int id, double value);
VARSTORE_API int waitd_int_var(int id, int expected);

/* Handles: valid until the next var_load or var_deinit. */
VARSTORE_API ipvar *get_ipvar(int id);
VARSTORE_API ipvar *get_ipvars(const char *name);
VARSTORE_API int ipvar_type(ipvar *h);
VARSTORE_API void ipvar_lock(ipvar *h);
VARSTORE_API void ipvar_unlock(ipvar *h);
VARSTORE_API int ipvar_islock(ipvar *h);
VARSTORE_API int ipvar_wait(ipvar *h, int expected);
VARSTORE_API int ipvar_geti(ipvar *h);
VARSTORE_API double ipvar_getd(ipvar *h);
VARSTORE_API int ipvar_gets(ipvar *h, char *buf);
VARSTORE_API int ipvar_seti(ipvar *h, int value);
VARSTORE_API int ipvar_setd(ipvar *h, double value);
VARSTORE_API int ipvar_sets(ipvar *h, const char *text);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARSTORE_VARSTORE_H */
