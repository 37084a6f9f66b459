/*
 * Runs one set of alarms for the process and connects it to the change stream of the already
 * loaded remote-call module. Starting builds a Service aside, loads its book, hands the stream
 * callbacks that work on that book, and only then publishes it for the procedures. Changes and
 * ticks reach the book straight through the evaluator's context, while procedures and figures go
 * through the global pointer under a shared lock. Stopping takes that pointer away under the
 * exclusive lock before it unsets the evaluator and stops the files.
 */
#include "alarm_service.h"

#include <dlfcn.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "alarm_files.h"
#include "alarm_procedures.h"
#include "platform/doorbell.h"
#include "platform/file.h"
#include "varstore/companion.h"

namespace varstore::vard::alarms {

namespace {

struct Service {
  explicit Service(const std::string &variable_file) : files(variable_file), book(&files) {}
  // Declared before the book, which holds its address: members are destroyed in reverse, so the
  // files outlive the book.
  AlarmFiles files;
  AlarmBook book;
  varstore::platform::Doorbell bell;
  rpc_stream_evaluate_fn evaluate = nullptr;
  rpc_stream_evaluator evaluator{};
  // The evaluator is set only while an alarm is defined, so that a store
  // without alarms is watched only for its subscribers, as before.
  std::mutex evaluating_mutex;
  bool evaluating = false;
};

// Shared by those who use the service, exclusive for those who replace the pointer; a stop thus
// waits until running calls are done.
std::shared_mutex service_mutex;
std::unique_ptr<Service> service;

void take_changes(void *ctx, const var_change *changes, int count, int64_t now_ns,
                  rpc_stream_emit_fn emit, void *emit_ctx);
void tick(void *ctx, int64_t now_ns, rpc_stream_emit_fn emit, void *emit_ctx);
void current(void *ctx, rpc_stream_emit_fn emit, void *emit_ctx);

// The book emits (name, bytes); the stream takes the variable's id too,
// which each record carries.
struct EmitThrough {
  rpc_stream_emit_fn emit;
  void *ctx;
};

void emit_record(void *ctx, const char *name, const void *record, int size) {
  const auto *through = static_cast<const EmitThrough *>(ctx);
  const auto *p = static_cast<const unsigned char *>(record);
  // The id is the little-endian 32-bit value in bytes 20 to 23, so a record must hold at least 24
  // bytes.
  const auto id = varstore::events::get_le<std::int32_t>(p + 20);
  through->emit(through->ctx, id, name, record, size);
}

void take_changes(void *ctx, const var_change *changes, int count, int64_t now_ns,
                  rpc_stream_emit_fn emit, void *emit_ctx) {
  // Lives on this stack frame, so the pointer to it is valid only until the book's call returns.
  EmitThrough through{emit, emit_ctx};
  static_cast<AlarmBook *>(ctx)->take_changes(changes, count, now_ns, &emit_record, &through);
}

void tick(void *ctx, int64_t now_ns, rpc_stream_emit_fn emit, void *emit_ctx) {
  EmitThrough through{emit, emit_ctx};
  static_cast<AlarmBook *>(ctx)->tick(now_ns, &emit_record, &through);
}

void current(void *ctx, rpc_stream_emit_fn emit, void *emit_ctx) {
  EmitThrough through{emit, emit_ctx};
  static_cast<AlarmBook *>(ctx)->current(&emit_record, &through);
}

void ring(void *ctx) {
  static_cast<varstore::platform::Doorbell *>(ctx)->ring();
}

// Sets or unsets the evaluator as alarms come and go; false when the
// stream takes none.
bool follow_alarms(Service &s) {
  std::lock_guard lock(s.evaluating_mutex);
  // Read under the mutex, as several callers may hold the shared service lock at once. Going from
  // 0 alarms to 1 sets the evaluator, 1 to 2 changes nothing, and back to 0 passes null.
  const bool wanted = s.book.size() > 0;
  if (wanted == s.evaluating) return true;
  if (s.evaluate(wanted ? &s.evaluator : nullptr) != 0) return false;
  s.evaluating = wanted;
  return true;
}

}  // namespace

bool start_alarms(const std::string &variable_file, std::string &error) {
  auto made = std::make_unique<Service>(varstore::platform::os_path(variable_file.c_str()));
  if (!made->files.load(made->book, error) || !made->files.start(error)) return false;
  // RTLD_NOLOAD yields a handle only if the module is already in the process; the dlclose below
  // drops just this extra reference.
  void *module = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) {
    error = "no remote-call module is loaded";
    return false;
  }
  made->evaluate = reinterpret_cast<rpc_stream_evaluate_fn>(dlsym(module, "rpc_stream_evaluate"));
  const bool procedures = bind_alarm_entries(module);
  dlclose(module);
  if (made->evaluate == nullptr || !procedures) {
    error = std::string("the remote-call module ") + VARSTORE_RPC_MODULE +
            " has no rpc_stream_evaluate or rpc_register: it cannot evaluate alarms";
    return false;
  }
  made->book.on_outbox(&ring, &made->bell);
  rpc_stream_evaluator &evaluator = made->evaluator;
  evaluator.ctx = &made->book;
  evaluator.changes = &take_changes;
  evaluator.tick = &tick;
  evaluator.current = &current;
  evaluator.wake_fd = made->bell.fd();
  if (!follow_alarms(*made)) {
    error = "the change stream takes no evaluator";
    return false;
  }
  {
    std::unique_lock lock(service_mutex);
    // Moving the pointer leaves the Service where it is, so the addresses given to the evaluator
    // and the outbox stay valid.
    service = std::move(made);
  }
  if (!register_alarm_procedures(error)) return false;
  return true;
}

void stop_alarms() {
  std::unique_ptr<Service> gone;
  {
    std::unique_lock lock(service_mutex);
    gone = std::move(service);
  }
  if (!gone) return;
  {
    std::lock_guard lock(gone->evaluating_mutex);
    // Must precede the end of this function, where the book that the evaluator's context points to
    // is freed.
    if (gone->evaluating) gone->evaluate(nullptr);
    gone->evaluating = false;
  }
  gone->files.stop();
}

bool alarm_figures(AlarmFigures &out) {
  std::shared_lock lock(service_mutex);
  if (!service) return false;
  out = service->book.figures();
  return true;
}

bool with_alarms(const std::function<void(AlarmBook &, AlarmJournal &)> &act) {
  std::shared_lock lock(service_mutex);
  if (!service) return false;
  act(service->book, service->files);
  // Comes after act, which may have added the first alarm or removed the last. The shared lock is
  // still held, so act must not call stop_alarms, which would wait for it forever.
  follow_alarms(*service);
  return true;
}

}  // namespace varstore::vard::alarms
