/* varstore: named, typed process variables.
 *
 * The library keeps a process's variables (integer, real or text values,
 * each with a definition: name, description, initial value, id and persist
 * flag), stores definitions and persisted values in one binary variable file
 * and serves the same operations to other processes through a remote-call
 * module.
 *
 * Threads.  Every function may be called from any thread at any time, except
 * var_init, var_deinit and var_load, which must not run while other threads
 * use the library (var_load frees every variable, and with it every handle).
 * Each value operation is atomic with respect to every other: a reader never
 * sees half a write, and a wait's test and flip are one step.
 *
 * Values.  A variable has no declared type: each write decides the type from
 * what is written.  A text that reads as a decimal integer within 32 bits is
 * an integer; any other decimal number with a finite value ("1.5", "3e9",
 * "3000000000") is a real, and a real with no fraction (within 1e-10) is
 * stored as an integer; everything else ("abc", "", "1e999", "0x10") is text.
 * A value read as text is the text as stored, "%d" of an integer, "%.8f" of
 * a real (the shortest exact "%g" form when that would not fit 255
 * characters), independent of the process locale.  Reading a text as a
 * number gives 0; reading a real as an integer truncates toward zero and
 * clamps to the int32 range.
 *
 * Sizes.  Names are identifiers (a letter or underscore, then letters,
 * digits or underscores) of at most 31 characters; descriptions at most 31
 * characters; initial values and text values at most 255.  A buffer that
 * receives a value holds at least VAR_TEXT_SIZE (256) bytes.
 *
 * Answers.  Each function below says what it returns when the library is not
 * started (before var_init, after var_deinit), when no variable has the name
 * or id, and when the variable is locked.  The by-name and by-id families
 * answer some of these cases differently (get_int_var of a missing name
 * gives VAR_ERR_NOT_FOUND, getd_int_var of a missing id gives 0;
 * get_double_var of a missing name gives 0.0, getd_double_var of a missing
 * id gives -988.0): hosts written against the library have relied on these
 * answers since its first version, so they stay.  A caller that must tell a
 * missing variable from a value asks get_var_id or get_var_info first, or
 * uses get_var / getd_var, whose result code says it.
 *
 * Locks.  A locked variable refuses writes by name and by id
 * (VAR_ERR_LOCKED) and update_var; reads, waits and every handle operation
 * go on.  The lock test and the write are two steps: a lock taken between
 * them does not stop a write already past its test.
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
#define VAR_ERR_DENIED (-990)      /* the peer may not have it (the view: it may not read all) */
#define VAR_ERR_NOT_FOUND (-988)   /* no variable has that id or name */
#define VAR_ERR_NAME (-986)        /* the name is not an identifier */
#define VAR_ERR_NAME_EXISTS (-985) /* another variable has that name */
#define VAR_ERR_LOCKED (-984)      /* the variable is locked */
#define VAR_ERR_OPEN (-981)        /* the variable file cannot be opened */
#define VAR_ERR_NO_SPACE (-977)    /* the disk takes no write: a remote write was refused */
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

/* ---- Lifecycle and variable file ---- */

/* Starts the library: loads and binds the companion modules found (each is
 * optional) and registers the remote procedures.  The store starts empty.
 * Returns VAR_OK, also when already started. */
VARSTORE_API int var_init(void);

/* Stops the library: remote calls stop (a call in flight finishes), pending
 * changes are saved to the current variable file, every variable is freed
 * and the modules are unloaded.  Returns VAR_OK, also when not started. */
VARSTORE_API int var_deinit(void);

/* Loads a variable file: path, else the location in the setting "var"/"path",
 * else "data\var.dat" (a backslash separates folders).  Pending changes are
 * first saved to the current file, then every variable is freed (handles
 * too).  A given path that differs from an existing setting becomes the
 * setting.  A load never creates a file.  The file belongs to this process
 * from the load until var_deinit or the load of another file: the load locks
 * FILE.lock beside it (making the folder when missing), and a file another
 * process holds is refused.  Returns VAR_OK;
 * VAR_ERR_UNAVAILABLE not started (or no memory); VAR_ERR_PARAM a location
 * of 256 characters or more (nothing changed); VAR_ERR_OPEN the file cannot
 * be opened (it is still the current file: the next save creates it), or
 * another process holds it or its lock file is a link or not this user's
 * (nothing changed, nothing saved); VAR_ERR_FILE a short or foreign file
 * (the whole records read before the fault are kept; a record that the
 * file's end cuts short is not). */
VARSTORE_API int var_load(const char *path);

/* Saves every definition and the values of persisted variables to the
 * current file, atomically, when anything changed since the last save.
 * Returns VAR_OK (also when nothing changed); VAR_ERR_UNAVAILABLE not
 * started; VAR_ERR_OPEN the file or its folder cannot be made; VAR_ERR_FILE
 * it cannot be written.  After a failure the old file is whole, the changes
 * stay pending for the next save and errno gives the system's reason. */
VARSTORE_API int var_save(void);

/* ---- Definitions ---- */

/* Creates a variable from info (name, desc, initval, persist; id: 0 or less
 * for the first free id above 100, else the first free id above info->id)
 * and writes the id given into info->id.  Its value is initval.  Returns
 * VAR_OK; VAR_ERR_UNAVAILABLE not started, no free id or no memory;
 * VAR_ERR_PARAM no info, or a text too long; VAR_ERR_NAME not an identifier;
 * VAR_ERR_NAME_EXISTS another variable has the name. */
VARSTORE_API int create_var(var_info *info);

/* Changes the definition of the variable info->id: name (a rename), desc,
 * initval, persist.  The current value stays.  Returns VAR_OK;
 * VAR_ERR_UNAVAILABLE not started or no memory; VAR_ERR_PARAM, VAR_ERR_NAME
 * as create_var; VAR_ERR_NOT_FOUND no such id; VAR_ERR_LOCKED locked;
 * VAR_ERR_NAME_EXISTS the new name is taken. */
VARSTORE_API int update_var(const var_info *info);

/* Copies the definition of variable id into *info (info may be NULL to test
 * that it exists).  While changes are unsaved, a persisted variable's
 * initval may already hold its current value.  Returns VAR_OK;
 * VAR_ERR_UNAVAILABLE not started; VAR_ERR_NOT_FOUND no such id. */
VARSTORE_API int get_var_info(int id, var_info *info);

/* With list NULL: the number of variables.  Else copies every definition,
 * sorted by id, into list and returns how many; persisted values are synced
 * into initval first while changes are unsaved.  list must have room for
 * every variable: a count taken earlier is short if other threads create
 * variables in between.  Returns 0 when not started. */
VARSTORE_API int get_var_list(var_info *list);

/* The id of the variable of that name; 0 when not started or missing. */
VARSTORE_API int get_var_id(const char *name);

/* ---- Values by name ---- */

/* Writes the value as text into buf (256 bytes).  Returns VAR_OK;
 * VAR_ERR_UNAVAILABLE not started; VAR_ERR_NOT_FOUND missing (also for a
 * NULL name); VAR_ERR_PARAM buf NULL. */
VARSTORE_API int get_var(const char *name, char *buf);
/* Writes the value from text (see Values).  Returns VAR_OK;
 * VAR_ERR_UNAVAILABLE not started; VAR_ERR_NOT_FOUND missing;
 * VAR_ERR_LOCKED locked; VAR_ERR_PARAM text NULL. */
VARSTORE_API int set_var(const char *name, const char *text);
/* The value as an integer; 0 not started; VAR_ERR_NOT_FOUND missing. */
VARSTORE_API int get_int_var(const char *name);
/* Returns as set_var. */
VARSTORE_API int set_int_var(const char *name, int value);
/* The value as a real; 0.0 not started or missing. */
VARSTORE_API double get_double_var(const char *name);
/* Returns as set_var; VAR_ERR_PARAM for an infinite or NaN value (left as
 * it was), which no real holds. */
VARSTORE_API int set_double_var(const char *name, double value);
/* The handshake: when the value is the integer expected, flips it (0 becomes
 * 1, anything else 0) and returns VAR_OK, else VAR_ERR_WAIT; one step, so
 * that of many callers exactly one wins.  A lock does not stop it.
 * VAR_ERR_UNAVAILABLE not started; VAR_ERR_NOT_FOUND missing. */
VARSTORE_API int wait_int_var(const char *name, int expected);

/* ---- Values by id ---- */

/* As get_var, except that a NULL buf is refused (VAR_ERR_PARAM) before the
 * lookup. */
VARSTORE_API int getd_var(int id, char *buf);
/* As set_var. */
VARSTORE_API int setd_var(int id, const char *text);
/* The value as an integer; 0 not started or missing. */
VARSTORE_API int getd_int_var(int id);
/* As set_var. */
VARSTORE_API int setd_int_var(int id, int value);
/* The value as a real; 0.0 not started; -988.0 missing. */
VARSTORE_API double getd_double_var(int id);
/* As set_double_var. */
VARSTORE_API int setd_double_var(int id, double value);
/* As wait_int_var. */
VARSTORE_API int waitd_int_var(int id, int expected);

/* ---- Handles ----
 * A handle is the variable's cell itself: the fastest path, for a host that
 * reads or writes one variable often.  It is valid until the next var_load or
 * var_deinit.  The ipvar_ functions test neither the started state nor the
 * lock flag; given NULL they do nothing and return 0, 0.0 or VAR_ERR_PARAM. */

/* The handle of a variable; NULL when not started or missing. */
VARSTORE_API ipvar *get_ipvar(int id);
VARSTORE_API ipvar *get_ipvars(const char *name);
/* VAR_TYPE_STRING, VAR_TYPE_INT or VAR_TYPE_DOUBLE. */
VARSTORE_API int ipvar_type(ipvar *h);
/* Sets, clears and tests the lock flag that writes by name and by id obey. */
VARSTORE_API void ipvar_lock(ipvar *h);
VARSTORE_API void ipvar_unlock(ipvar *h);
VARSTORE_API int ipvar_islock(ipvar *h);
/* As wait_int_var. */
VARSTORE_API int ipvar_wait(ipvar *h, int expected);
/* Reads as the by-name functions; ipvar_gets returns VAR_OK or
 * VAR_ERR_PARAM for a NULL buf. */
VARSTORE_API int ipvar_geti(ipvar *h);
VARSTORE_API double ipvar_getd(ipvar *h);
VARSTORE_API int ipvar_gets(ipvar *h, char *buf);
/* Write; VAR_OK (ipvar_sets: VAR_ERR_PARAM for NULL text; ipvar_setd: for
 * an infinite or NaN value). */
VARSTORE_API int ipvar_seti(ipvar *h, int value);
VARSTORE_API int ipvar_setd(ipvar *h, double value);
VARSTORE_API int ipvar_sets(ipvar *h, const char *text);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARSTORE_VARSTORE_H */
