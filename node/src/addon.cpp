// fenlock's Node.js addon: the native side of lib/index.js's Manager, on the
// library's C interface (fenlock/fenlock.h).
//
// Every method runs on the main thread. The calls that can wait for a
// firewall command (ban, banUntilLifted, lift, waitIdle, close) run on
// libuv's thread pool and answer with a promise; the others answer at once.
// Events cross from the manager's event thread to the main loop through a
// thread-safe function, in order.
#include <fenlock/fenlock.h>
#include <napi.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// lib/index.js's two error classes, given once by setErrorClasses().
struct error_classes {
  Napi::FunctionReference error;
  Napi::FunctionReference invalid;
};

// The library's fault `code` with its text, as an instance of those classes.
Napi::Error library_error(Napi::Env env, int code, const std::string& why) {
  auto* classes = env.GetInstanceData<error_classes>();
  if (classes == nullptr) return Napi::Error::New(env, why);
  Napi::FunctionReference& type = code == FENLOCK_ERROR_INVALID ? classes->invalid : classes->error;
  return Napi::Error(env, type.New({Napi::String::New(env, why)}));
}

Napi::Error last_error(Napi::Env env, int code) {
  return library_error(env, code, fenlock_last_error());
}

// One event, copied off the event thread; or, with `closed` set, the mark
// close() leaves behind the last event, which settles close()'s promise.
struct event_copy {
  int kind = 0;
  std::string ip, address, reply;
  int64_t time = 0, seconds = 0;
  uint32_t offence = 0;
  bool firewall_inactive = false, dry_run = false;
  std::unique_ptr<Napi::Promise::Deferred> closed;
};

// On the main loop: the event to lib/index.js's deliver function. A listener
// that throws is the process's uncaught exception, as with any emitter.
void deliver(Napi::Env env, Napi::Function js, event_copy* raw) {
  std::unique_ptr<event_copy> e(raw);
  if (env == nullptr) return;  // the environment is going away
  if (e->closed) {
    e->closed->Resolve(env.Undefined());
    return;
  }
  Napi::Object o = Napi::Object::New(env);
  const char* const kind = fenlock_event_kind_name(e->kind);
  o.Set("kind", kind != nullptr ? Napi::String::New(env, kind)
                                : Napi::String::New(env, std::to_string(e->kind)));
  o.Set("ip", e->ip);
  o.Set("address", e->address);
  o.Set("time", Napi::Number::New(env, static_cast<double>(e->time)));
  o.Set("reply", e->reply);
  o.Set("firewallInactive", e->firewall_inactive);
  o.Set("seconds", e->seconds == INT64_MAX
                       ? env.Null()
                       : Napi::Number::New(env, static_cast<double>(e->seconds)));
  o.Set("offence", Napi::Number::New(env, e->offence));
  o.Set("dryRun", e->dry_run);
  try {
    js.Call({o});
  } catch (const Napi::Error& error) {
    napi_fatal_exception(env, error.Value());
  }
}

// On the manager's event thread.
void on_event(const fenlock_event* e, void* user) {
  auto* events = static_cast<Napi::ThreadSafeFunction*>(user);
  auto copy = std::make_unique<event_copy>();
  copy->kind = static_cast<int>(e->kind);
  copy->ip = e->ip;
  copy->address = e->address;
  copy->reply = e->reply;
  copy->time = e->time;
  copy->seconds = e->seconds;
  copy->offence = e->offence;
  copy->firewall_inactive = e->firewall_inactive != 0;
  copy->dry_run = e->dry_run != 0;
  if (events->NonBlockingCall(copy.get(), deliver) == napi_ok) copy.release();
}

// The address argument: short texts through a buffer of the thread's own,
// so that a call allocates nothing for them.
const char* address(const Napi::CallbackInfo& info) {
  thread_local std::string text(64, '\0');
  if (info.Length() < 1 || !info[0].IsString()) {
    throw Napi::TypeError::New(info.Env(), "the address must be a string");
  }
  std::size_t length = 0;
  napi_get_value_string_utf8(info.Env(), info[0], &text[0], text.size(), &length);
  if (length + 1 >= text.size()) {
    napi_get_value_string_utf8(info.Env(), info[0], nullptr, 0, &length);
    text.resize(length + 1);
    napi_get_value_string_utf8(info.Env(), info[0], &text[0], text.size(), &length);
  }
  // The library takes C strings: a NUL would cut the address short there.
  if (std::memchr(text.data(), '\0', length) != nullptr) {
    throw Napi::TypeError::New(info.Env(), "the address must not contain a null character");
  }
  return text.c_str();
}

// A string argument for the library, which takes C strings: one with a NUL
// is refused, not cut short there.
std::string c_text(const Napi::Value& value, const std::string& what) {
  std::string text = value.As<Napi::String>().Utf8Value();
  if (text.find('\0') != std::string::npos) {
    throw Napi::TypeError::New(value.Env(), what + " must not contain a null character");
  }
  return text;
}

class manager : public Napi::ObjectWrap<manager> {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(
        env, "NativeManager",
        {InstanceMethod<&manager::fail>("fail"), InstanceMethod<&manager::unfail>("unfail"),
         InstanceMethod<&manager::is_banned>("isBanned"), InstanceMethod<&manager::ban>("ban"),
         InstanceMethod<&manager::ban_until_lifted>("banUntilLifted"),
         InstanceMethod<&manager::lift>("lift"), InstanceMethod<&manager::wait_idle>("waitIdle"),
         InstanceMethod<&manager::bans>("bans"), InstanceMethod<&manager::health>("health"),
         InstanceMethod<&manager::metrics>("metrics"), InstanceMethod<&manager::close>("close")});
  }

  // new NativeManager(settings, deliver): `settings` the path of a settings
  // file, or an array of [name, value] pairs; `deliver` called with each event.
  explicit manager(const Napi::CallbackInfo& info);

  ~manager() override {
    // Collected without close(): stopped here, as the C++ destructor would.
    fenlock_destroy(handle_);
    release_events();
  }

  // On the thread pool: `call` on the manager unless it is closed by then.
  int run(const std::function<int(fenlock_manager*)>& call, std::string& why) {
    std::shared_lock<std::shared_mutex> lock(in_use_);
    if (handle_ == nullptr) {
      why = "the manager is closed";
      return FENLOCK_ERROR_SYSTEM;
    }
    const int result = call(handle_);
    if (result < 0) why = fenlock_last_error();
    return result;
  }

  // On the thread pool: the manager stopped and freed, once no call holds it.
  void destroy() {
    std::unique_lock<std::shared_mutex> lock(in_use_);
    fenlock_destroy(handle_);
    handle_ = nullptr;
  }

  // On the main loop, after destroy(): close()'s promise, settled behind the
  // last event.
  void closed(std::unique_ptr<Napi::Promise::Deferred> done) {
    auto mark = std::make_unique<event_copy>();
    mark->closed = std::move(done);
    if (events_->NonBlockingCall(mark.get(), deliver) == napi_ok) {
      mark.release();
    } else {
      mark->closed->Resolve(Env().Undefined());
    }
    release_events();
  }

 private:
  fenlock_manager* live(Napi::Env env) const {
    if (closed_) throw library_error(env, FENLOCK_ERROR_SYSTEM, "the manager is closed");
    return handle_;
  }

  void release_events() {
    if (events_) events_->Release();
    events_.reset();
  }

  Napi::Value truth(const Napi::CallbackInfo& info, int (*call)(fenlock_manager*, const char*)) {
    fenlock_manager* m = live(info.Env());
    const int result = call(m, address(info));
    if (result < 0) throw last_error(info.Env(), result);
    return Napi::Boolean::New(info.Env(), result == 1);
  }

  Napi::Value fail(const Napi::CallbackInfo& info) {
    truth(info, fenlock_fail);
    return info.Env().Undefined();
  }
  Napi::Value unfail(const Napi::CallbackInfo& info) { return truth(info, fenlock_unfail); }
  Napi::Value is_banned(const Napi::CallbackInfo& info) {
    fenlock_manager* m = live(info.Env());
    const int result = fenlock_is_banned(m, address(info));
    if (result < 0) throw last_error(info.Env(), result);
    return Napi::Boolean::New(info.Env(), result == 1);
  }

  Napi::Value later(const Napi::CallbackInfo& info, std::function<int(fenlock_manager*)> call);

  Napi::Value later_on_address(const Napi::CallbackInfo& info,
                               int (*call)(fenlock_manager*, const char*)) {
    live(info.Env());
    std::string ip = address(info);
    return later(info, [call, ip](fenlock_manager* m) { return call(m, ip.c_str()); });
  }

  Napi::Value ban(const Napi::CallbackInfo& info) { return later_on_address(info, fenlock_ban); }
  Napi::Value ban_until_lifted(const Napi::CallbackInfo& info) {
    return later_on_address(info, fenlock_ban_until_lifted);
  }
  Napi::Value lift(const Napi::CallbackInfo& info) { return later_on_address(info, fenlock_lift); }

  Napi::Value wait_idle(const Napi::CallbackInfo& info) {
    live(info.Env());
    if (info.Length() < 1 || !info[0].IsNumber()) {
      throw Napi::TypeError::New(info.Env(), "the seconds must be a number");
    }
    const double seconds = info[0].As<Napi::Number>().DoubleValue();
    return later(info, [seconds](fenlock_manager* m) { return fenlock_wait_idle(m, seconds); });
  }

  Napi::Value bans(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::size_t count = 0;
    fenlock_ban_entry* entries = fenlock_bans(live(env), &count);
    if (entries == nullptr && fenlock_last_error()[0] != '\0') {
      throw last_error(env, FENLOCK_ERROR_SYSTEM);
    }
    std::unique_ptr<fenlock_ban_entry, std::function<void(fenlock_ban_entry*)>> kept(
        entries, [count](fenlock_ban_entry* e) { fenlock_free_bans(e, count); });
    Napi::Array out = Napi::Array::New(env, count);
    for (std::size_t i = 0; i < count; ++i) {
      Napi::Object b = Napi::Object::New(env);
      b.Set("ip", entries[i].ip);
      b.Set("start", Napi::Number::New(env, static_cast<double>(entries[i].start)));
      b.Set("end", entries[i].end == INT64_MAX
                       ? env.Null()
                       : Napi::Number::New(env, static_cast<double>(entries[i].end)));
      out.Set(static_cast<uint32_t>(i), b);
    }
    return out;
  }

  Napi::Value health(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::size_t count = 0;
    fenlock_health_item* items = fenlock_health(live(env), &count);
    if (items == nullptr) throw last_error(env, FENLOCK_ERROR_SYSTEM);
    std::unique_ptr<fenlock_health_item, std::function<void(fenlock_health_item*)>> kept(
        items, [count](fenlock_health_item* e) { fenlock_free_health(e, count); });
    Napi::Object out = Napi::Object::New(env);
    for (std::size_t i = 0; i < count; ++i) {
      if (items[i].kind == FENLOCK_HEALTH_TEXT) {
        out.Set(items[i].name, items[i].text);
      } else {
        out.Set(items[i].name, Napi::Number::New(env, items[i].value));
      }
    }
    return out;
  }

  Napi::Value metrics(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    char* text = fenlock_metrics(live(env));
    if (text == nullptr) throw last_error(env, FENLOCK_ERROR_SYSTEM);
    Napi::String out = Napi::String::New(env, text);
    fenlock_free_string(text);
    return out;
  }

  Napi::Value close(const Napi::CallbackInfo& info);

  // Guards handle_ against destroy() while a call on the thread pool holds it.
  std::shared_mutex in_use_;
  fenlock_manager* handle_ = nullptr;
  // Main thread only.
  bool closed_ = false;
  // Outlives handle_: the manager's event thread calls it until destroyed.
  std::unique_ptr<Napi::ThreadSafeFunction> events_;
};

// A call on the thread pool, its promise settled on the main loop with its
// truth or its fault. Holds the manager's object until then.
class pooled_call : public Napi::AsyncWorker {
 public:
  pooled_call(Napi::Env env, manager* m, Napi::Object self,
              std::function<int(fenlock_manager*)> call)
      : Napi::AsyncWorker(env, "fenlock"),
        done_(Napi::Promise::Deferred::New(env)),
        manager_(m),
        call_(std::move(call)) {
    self_ = Napi::Persistent(self);
  }
  Napi::Promise promise() const { return done_.Promise(); }

  void Execute() override { result_ = manager_->run(call_, why_); }
  void OnOK() override {
    if (result_ < 0) {
      done_.Reject(library_error(Env(), result_, why_).Value());
    } else {
      done_.Resolve(Napi::Boolean::New(Env(), result_ == 1));
    }
  }

 private:
  Napi::Promise::Deferred done_;
  manager* manager_;
  std::function<int(fenlock_manager*)> call_;
  Napi::ObjectReference self_;
  int result_ = 0;
  std::string why_;
};

// close() on the thread pool: the manager stopped, then the promise settled
// behind its last event.
class pooled_close : public Napi::AsyncWorker {
 public:
  pooled_close(Napi::Env env, manager* m, Napi::Object self)
      : Napi::AsyncWorker(env, "fenlock"),
        done_(std::make_unique<Napi::Promise::Deferred>(Napi::Promise::Deferred::New(env))),
        manager_(m) {
    self_ = Napi::Persistent(self);
  }
  Napi::Promise promise() const { return done_->Promise(); }

  void Execute() override { manager_->destroy(); }
  void OnOK() override { manager_->closed(std::move(done_)); }

 private:
  std::unique_ptr<Napi::Promise::Deferred> done_;
  manager* manager_;
  Napi::ObjectReference self_;
};

Napi::Value manager::later(const Napi::CallbackInfo& info,
                           std::function<int(fenlock_manager*)> call) {
  auto* worker = new pooled_call(info.Env(), this, info.This().As<Napi::Object>(), std::move(call));
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

Napi::Value manager::close(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (closed_) {
    auto done = Napi::Promise::Deferred::New(env);
    done.Resolve(env.Undefined());
    return done.Promise();
  }
  closed_ = true;
  events_->Ref(env);  // the loop lives until the last event is delivered
  auto* worker = new pooled_close(env, this, info.This().As<Napi::Object>());
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

// One setting by the JavaScript type of its value.
int set(fenlock_settings* s, const std::string& name, const Napi::Value& value) {
  Napi::Env env = value.Env();
  if (value.IsBoolean()) {
    return fenlock_settings_set_bool(s, name.c_str(), value.As<Napi::Boolean>().Value() ? 1 : 0);
  }
  if (value.IsNumber()) {
    const double d = value.As<Napi::Number>().DoubleValue();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.0e15 && d < 9.0e15) {
      return fenlock_settings_set_int(s, name.c_str(), static_cast<int64_t>(d));
    }
    return fenlock_settings_set_double(s, name.c_str(), d);
  }
  if (value.IsString()) {
    return fenlock_settings_set_string(s, name.c_str(), c_text(value, name).c_str());
  }
  if (value.IsArray()) {
    Napi::Array list = value.As<Napi::Array>();
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < list.Length(); ++i) {
      Napi::Value item = list.Get(i);
      if (!item.IsString()) {
        throw library_error(env, FENLOCK_ERROR_INVALID, name + ": must be a list of strings");
      }
      texts.push_back(c_text(item, name));
    }
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    return fenlock_settings_set_strings(s, name.c_str(), pointers.data(), pointers.size());
  }
  throw library_error(env, FENLOCK_ERROR_INVALID, name + ": no setting takes this value");
}

manager::manager(const Napi::CallbackInfo& info) : Napi::ObjectWrap<manager>(info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[1].IsFunction() || !(info[0].IsString() || info[0].IsArray())) {
    throw Napi::TypeError::New(env, "NativeManager(settings, deliver)");
  }
  events_ = std::make_unique<Napi::ThreadSafeFunction>(
      Napi::ThreadSafeFunction::New(env, info[1].As<Napi::Function>(), "fenlock events", 0, 1));
  events_->Unref(env);  // a manager alone does not keep the process alive
  if (info[0].IsString()) {
    std::string path;
    try {
      path = c_text(info[0], "the settings file's path");
    } catch (...) {
      release_events();
      throw;
    }
    handle_ = fenlock_create_from_file(path.c_str(), on_event, events_.get());
  } else {
    std::unique_ptr<fenlock_settings, void (*)(fenlock_settings*)> s(fenlock_settings_new(),
                                                                     fenlock_settings_free);
    if (!s) {
      release_events();
      throw library_error(env, FENLOCK_ERROR_SYSTEM, "out of memory");
    }
    Napi::Array pairs = info[0].As<Napi::Array>();
    try {
      for (uint32_t i = 0; i < pairs.Length(); ++i) {
        Napi::Array pair = pairs.Get(i).As<Napi::Array>();
        const std::string name = c_text(pair.Get(0u), "a setting's name");
        const int result = set(s.get(), name, pair.Get(1u));
        if (result < 0) throw last_error(env, result);
      }
    } catch (...) {
      release_events();
      throw;
    }
    handle_ = fenlock_create(s.get(), on_event, events_.get());
  }
  if (handle_ == nullptr) {
    Napi::Error error = last_error(env, FENLOCK_ERROR_INVALID);
    release_events();
    closed_ = true;
    throw error;
  }
}

Napi::Value set_error_classes(const Napi::CallbackInfo& info) {
  auto* classes = new error_classes();
  classes->error = Napi::Persistent(info[0].As<Napi::Function>());
  classes->invalid = Napi::Persistent(info[1].As<Napi::Function>());
  info.Env().SetInstanceData(classes);
  return info.Env().Undefined();
}

// The binding's own least cost, for the benchmark: a call that reads its
// address as every call does, and answers false.
Napi::Value binding_floor(const Napi::CallbackInfo& info) {
  address(info);
  return Napi::Boolean::New(info.Env(), false);
}

// The event kinds' names, in the library's order.
Napi::Array event_kinds(Napi::Env env) {
  Napi::Array kinds = Napi::Array::New(env);
  for (int k = 0; fenlock_event_kind_name(k) != nullptr; ++k) {
    kinds.Set(static_cast<uint32_t>(k), fenlock_event_kind_name(k));
  }
  return kinds;
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("eventKinds", event_kinds(env));
  exports.Set("NativeManager", manager::define(env));
  exports.Set("setErrorClasses", Napi::Function::New(env, set_error_classes));
  exports.Set("bindingFloor", Napi::Function::New(env, binding_floor));
  return exports;
}

}  // namespace

NODE_API_MODULE(fenlock, init)
