// The C interface (fenlock/fenlock.h): each call made on the C++ interface
// inside a catch of everything, its fault kept as the thread's last error.
#include "fenlock/fenlock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fenlock/fenlock.hpp"
#include "fenlock/settings_file.hpp"
#include "forked.hpp"
#include "health_fields.hpp"
#include "settings_keys.hpp"

// What the setters gather before a manager is made. fenlock_create() reads the values into
// settings of its own, so the handle can be changed, used again or freed afterwards without
// touching that manager.
struct fenlock_settings {
  std::map<std::string, vornik::internal::setting_value> values;  // each key set, its value
};

// The C handle owns the C++ manager. The callback and its `user` pointer are kept here because the
// event lambda made in create() reaches both through the handle's address, which therefore must
// not change.
struct fenlock_manager {
  std::unique_ptr<vornik::fenlock> self;
  // Taken once, when the handle is made; in_child() compares it with the count at the time of each
  // call.
  std::uint64_t made_in = vornik::internal::fork_generation();
  fenlock_event_fn on_event = nullptr;
  void* user = nullptr;
};

namespace {

thread_local std::string last_error;

// The manager whose event callback this thread is in, if any: its event
// thread cannot wait for itself to end.
thread_local const fenlock_manager* delivering = nullptr;

// Hands `kind` back so that a caller can record the reason and leave in one return statement.
int failed(int kind, const std::string& why) {
  last_error = why;
  return kind;
}

// A manager made before fork(), in the child: none of its threads run here.
bool in_child(const fenlock_manager* m) { return m->made_in != vornik::internal::forks_so_far(); }

int refused_in_child() {
  return failed(FENLOCK_ERROR_SYSTEM,
                "the manager was made before fork(): a child cannot use it (make one there)");
}

// Runs `call`, turning whatever it throws into an error result.
template <typename call_type>
int guarded(call_type call) {
  // Emptied first, so after a call that went well the text is empty. Functions that return only a
  // pointer or nothing rely on this to tell success from failure.
  last_error.clear();
  try {
    // The call's own result passes through unchanged. fenlock_bans() and fenlock_health() take a
    // result below zero for a failure, so the error kinds must stay negative and a call's own
    // results must not be.
    return call();
  } catch (const std::invalid_argument& e) {
    // The narrower types must be caught before std::exception, their base, or a bad argument would
    // be reported as a system error. A std::system_error has no clause of its own and ends in the
    // std::exception one.
    return failed(FENLOCK_ERROR_INVALID, e.what());
  } catch (const std::out_of_range& e) {
    return failed(FENLOCK_ERROR_INVALID, e.what());
  } catch (const std::bad_alloc&) {
    return failed(FENLOCK_ERROR_SYSTEM, "out of memory");
  } catch (const std::exception& e) {
    return failed(FENLOCK_ERROR_SYSTEM, e.what());
  } catch (...) {
    return failed(FENLOCK_ERROR_SYSTEM, "an unknown fault");
  }
}

using vornik::internal::setting;
using vornik::internal::setting_value;

// Every key set, for the settings' reader.
std::vector<setting> given(const std::map<std::string, setting_value>& values) {
  // The map is sorted, so the reader gets the keys in alphabetical order, whatever order they were
  // set in.
  std::vector<setting> all;
  for (const auto& [name, value] : values) all.push_back({name, value});
  return all;
}

// Sets `name` to `value` when the reader takes it alone; its faults
// otherwise, without a line (the interface has none).
int set(fenlock_settings* s, const char* name, const setting_value& value) {
  return guarded([&] {
    if (s == nullptr || name == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
    const std::string key = name;
    // Only the form of the key is checked here; whether a well-formed key exists is for
    // read_settings() to say. An empty key needs its own test, since find_first_not_of() finds
    // nothing in it.
    if (key.empty() ||
        key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.") != std::string::npos) {
      return failed(FENLOCK_ERROR_INVALID, key + ": unknown key");
    }
    // The key is read as if it were a whole list of settings. Just the faults matter: the settings
    // filled in on the way are dropped, and the value itself is kept for fenlock_create() to read
    // again.
    vornik::_settings unused;
    std::string why;
    for (const auto& f : vornik::internal::read_settings({{key, value}}, unused)) {
      // Alone, the key gives no ban-list file; that is for fenlock_create.
      if (f.key == "db_path" && key != "db_path") continue;
      // One fault to a line, as "key: reason", or the reason alone when the fault names no key.
      why += (why.empty() ? "" : "\n") + (f.key.empty() ? "" : f.key + ": ") + f.why;
    }
    if (!why.empty()) return failed(FENLOCK_ERROR_INVALID, why);
    // Setting a key again replaces its value. A refused value returns before this line, so the one
    // set earlier stays.
    s->values[key] = value;
    return 0;
  });
}

// The C kinds are the C++ ones, number for number.
constexpr bool same_kind(fenlock_event_kind c, vornik::_event_kind k) {
  return static_cast<int>(c) == static_cast<int>(k);
}
// c_kind() converts by a plain cast, so these checks are what keeps the two enums in step:
// renumbering one without the other stops the build.
static_assert(same_kind(FENLOCK_EVENT_BAN_DECIDED, vornik::_event_kind::ban_decided));
static_assert(same_kind(FENLOCK_EVENT_BAN_IN_PLACE, vornik::_event_kind::ban_in_place));
static_assert(same_kind(FENLOCK_EVENT_BAN_FAILED, vornik::_event_kind::ban_failed));
static_assert(same_kind(FENLOCK_EVENT_BAN_LEFT_TO_OPERATOR,
                        vornik::_event_kind::ban_left_to_operator));
static_assert(same_kind(FENLOCK_EVENT_LIFT_DONE, vornik::_event_kind::lift_done));
static_assert(same_kind(FENLOCK_EVENT_LIFT_FAILED, vornik::_event_kind::lift_failed));
static_assert(same_kind(FENLOCK_EVENT_SETUP_DONE, vornik::_event_kind::setup_done));
static_assert(same_kind(FENLOCK_EVENT_SETUP_FAILED, vornik::_event_kind::setup_failed));
static_assert(same_kind(FENLOCK_EVENT_FLEET_DOWN, vornik::_event_kind::fleet_down));
static_assert(same_kind(FENLOCK_EVENT_FLEET_UP, vornik::_event_kind::fleet_up));
static_assert(same_kind(FENLOCK_EVENT_FLEET_REFUSED, vornik::_event_kind::fleet_refused));
static_assert(same_kind(FENLOCK_EVENT_FLEET_NEVER_BAN, vornik::_event_kind::fleet_never_ban));
static_assert(same_kind(FENLOCK_EVENT_FILE_FAILED, vornik::_event_kind::file_failed));
static_assert(same_kind(FENLOCK_EVENT_JOURNAL_SKIPPED, vornik::_event_kind::journal_skipped));
static_assert(same_kind(FENLOCK_EVENT_FIREWALL_REPAIRED, vornik::_event_kind::firewall_repaired));
static_assert(same_kind(FENLOCK_EVENT_NFT_HELPER_UP, vornik::_event_kind::nft_helper_up));
static_assert(same_kind(FENLOCK_EVENT_NFT_HELPER_DOWN, vornik::_event_kind::nft_helper_down));
// Catches a kind added to the C++ side and counted in event_kinds but not given a C counterpart
// after the last one.
static_assert(FENLOCK_EVENT_NFT_HELPER_DOWN + 1 == vornik::event_kinds);

// The C kinds of health are the inside ones, number for number.
constexpr bool same_kind(fenlock_health_kind c, vornik::internal::health_kind k) {
  return static_cast<int>(c) == static_cast<int>(k);
}
// fenlock_health() casts the kind straight across, so it depends on these equalities.
static_assert(same_kind(FENLOCK_HEALTH_COUNT, vornik::internal::health_kind::count));
static_assert(same_kind(FENLOCK_HEALTH_GAUGE, vornik::internal::health_kind::gauge));
static_assert(same_kind(FENLOCK_HEALTH_FLAG, vornik::internal::health_kind::flag));
static_assert(same_kind(FENLOCK_HEALTH_SECONDS, vornik::internal::health_kind::seconds));
static_assert(same_kind(FENLOCK_HEALTH_TIME, vornik::internal::health_kind::time));
static_assert(same_kind(FENLOCK_HEALTH_TEXT, vornik::internal::health_kind::text));

fenlock_event_kind c_kind(vornik::_event_kind k) { return static_cast<fenlock_event_kind>(k); }

// The manager for `settings`, its events handed to the C callback.
fenlock_manager* create(vornik::_settings settings, fenlock_event_fn on_event, void* user) {
  // Held by a unique_ptr until the end: if the C++ manager's constructor throws, the handle is
  // freed on the way out to guarded().
  auto m = std::make_unique<fenlock_manager>();
  m->on_event = on_event;
  m->user = user;
  // Without a C callback the settings' on_event is left as it was, so no event is converted for
  // nobody.
  if (on_event != nullptr) {
    // The lambda keeps the bare address. It stays right after release(), which gives up ownership
    // without moving the object.
    fenlock_manager* raw = m.get();
    settings.on_event = [raw](const vornik::_event& e) {
      // The values are given by position and must follow the order of fenlock_event's fields. The
      // texts point into `e`, so a callback that wants them after it returns has to copy them.
      const fenlock_event c{c_kind(e.kind), e.ip.c_str(),    e.address.c_str(),
                            e.time,         e.reply.c_str(), e.firewall_inactive ? 1 : 0,
                            e.seconds,      e.offence,       e.dry_run ? 1 : 0};
      // Set just around the callback, so that fenlock_destroy() can tell a call made from inside
      // it. Only this manager is marked: destroying another one from here is not refused.
      delivering = raw;
      raw->on_event(&c, raw->user);
      delivering = nullptr;
    };
  }
  m->self = std::make_unique<vornik::fenlock>(settings);
  return m.release();
}

// Allocated with malloc() because the matching release is std::free(), in the fenlock_free
// functions. The extra byte takes the ending NUL along. It throws when memory runs out, so it must
// be called inside guarded().
char* copy_of(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// A call on a manager's C++ interface, 1 or 0 for its truth. The address
// goes in a string of the thread's own, whose room is kept from call to call,
// so that a call allocates nothing for it (no call of the interface runs
// inside another on one thread, and none keeps the reference).
template <typename call_type>
int on(const fenlock_manager* m, const char* ip, call_type call) {
  return guarded([&] {
    // The NULL test comes first, since in_child() reads through `m`.
    if (m == nullptr || ip == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
    if (in_child(m)) return refused_in_child();
    thread_local std::string address;
    const std::size_t length = std::strlen(ip);
    address.resize(length);
    std::memcpy(&address[0], ip, length);
    // A const unique_ptr still gives a non-const object, which is how the calls on a const
    // manager, such as fenlock_is_banned(), reach lambdas that take a plain reference.
    return call(*m->self, address) ? 1 : 0;
  });
}

}  // namespace

extern "C" {

// The pointer is into this thread's own string: a later call on the same thread may change or
// empty it, so a caller that needs the text longer copies it. Other threads' faults do not show
// here.
const char* fenlock_last_error(void) { return last_error.c_str(); }

const char* fenlock_event_kind_name(int kind) {
  // The range is checked before the cast, so a number from a newer or mistaken caller gives NULL.
  // The last error is left alone.
  if (kind < 0 || static_cast<std::size_t>(kind) >= vornik::event_kinds) return nullptr;
  return vornik::event_kind_name(static_cast<vornik::_event_kind>(kind));
}

fenlock_settings* fenlock_settings_new(void) {
  last_error.clear();
  // The nothrow form gives NULL when there is no room for the object, rather than an exception
  // leaving through a C function.
  return new (std::nothrow) fenlock_settings();
}

void fenlock_settings_free(fenlock_settings* settings) { delete settings; }

int fenlock_settings_set_int(fenlock_settings* s, const char* name, int64_t value) {
  setting_value v;
  // The tag tells the reader which member holds the value, so each setter fills both. Whether the
  // key takes that type is decided in set().
  v.is = setting_value::type::whole;
  v.whole = value;
  return set(s, name, v);
}

int fenlock_settings_set_double(fenlock_settings* s, const char* name, double value) {
  setting_value v;
  v.is = setting_value::type::number;
  v.number = value;
  return set(s, name, v);
}

int fenlock_settings_set_bool(fenlock_settings* s, const char* name, int value) {
  setting_value v;
  v.is = setting_value::type::truth;
  // Any value but 0 counts as true, so 2 and -1 are stored the same as 1.
  v.truth = value != 0;
  return set(s, name, v);
}

int fenlock_settings_set_string(fenlock_settings* s, const char* name, const char* value) {
  // Tested before the assignment below, because a std::string cannot be made from a null pointer.
  // `s` and `name` are tested in set().
  if (value == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
  setting_value v;
  v.is = setting_value::type::text;
  v.text = value;
  return set(s, name, v);
}

int fenlock_settings_set_strings(fenlock_settings* s, const char* name, const char* const* values,
                                 size_t count) {
  // A NULL array is accepted with a count of 0 and stands for an empty list.
  if (values == nullptr && count > 0) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
  setting_value v;
  v.is = setting_value::type::texts;
  for (size_t i = 0; i < count; ++i) {
    // One NULL among the values refuses the whole call: nothing has been stored yet, so the key
    // keeps what it had.
    if (values[i] == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
    v.texts.emplace_back(values[i]);
  }
  return set(s, name, v);
}

fenlock_manager* fenlock_create(const fenlock_settings* settings, fenlock_event_fn on_event,
                                void* user) {
  fenlock_manager* made = nullptr;
  // The result is dropped, as the caller gets a pointer: `made` stays NULL on a fault, and
  // fenlock_last_error() has the reason.
  guarded([&] {
    if (settings == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
    vornik::_settings s;
    std::string why;
    // All keys are read together here, so a fault that set() passes over, a ban-list file not
    // given, is reported now.
    for (const auto& f : vornik::internal::read_settings(given(settings->values), s)) {
      why += (why.empty() ? "" : "\n") + (f.key.empty() ? "" : f.key + ": ") + f.why;
    }
    if (!why.empty()) return failed(FENLOCK_ERROR_INVALID, why);
    made = create(s, on_event, user);
    return 0;
  });
  return made;
}

fenlock_manager* fenlock_create_from_file(const char* path, fenlock_event_fn on_event, void* user) {
  fenlock_manager* made = nullptr;
  guarded([&] {
    if (path == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
    // A fault thrown while the file is read or the manager is made ends the same way: NULL, with
    // its text as the last error.
    made = create(vornik::load_settings(path), on_event, user);
    return 0;
  });
  return made;
}

void fenlock_destroy(fenlock_manager* manager) {
  // The NULL test is needed: outside a callback `delivering` is NULL too, and a NULL manager would
  // otherwise be taken for one destroyed from its own callback.
  if (manager != nullptr && manager == delivering) {
    // From its own event callback: destroying it would wait for this very
    // thread. Refused, and said.
    last_error = "fenlock_destroy was called from its manager's own event callback: not destroyed";
    return;
  }
  // The function returns nothing, so the last error is the caller's only sign: guarded() empties
  // it here, while the refusal above leaves a text. Deleting a NULL manager does nothing.
  guarded([&] {
    delete manager;
    return 0;
  });
}

int fenlock_fail(fenlock_manager* m, const char* ip) {
  return on(m, ip, [](vornik::fenlock& f, const std::string& a) {
    f.fail(a);
    // fail() has no answer to pass on, so a call that went well gives 0, never 1.
    return false;
  });
}

int fenlock_unfail(fenlock_manager* m, const char* ip) {
  return on(m, ip, [](vornik::fenlock& f, const std::string& a) { return f.unfail(a); });
}

int fenlock_ban(fenlock_manager* m, const char* ip) {
  return on(m, ip, [](vornik::fenlock& f, const std::string& a) { return f.ban(a); });
}

int fenlock_ban_until_lifted(fenlock_manager* m, const char* ip) {
  return on(m, ip, [](vornik::fenlock& f, const std::string& a) { return f.ban_until_lifted(a); });
}

int fenlock_lift(fenlock_manager* m, const char* ip) {
  return on(m, ip, [](vornik::fenlock& f, const std::string& a) { return f.lift(a); });
}

int fenlock_is_banned(const fenlock_manager* m, const char* ip) {
  return on(m, ip, [](vornik::fenlock& f, const std::string& a) { return f.is_banned(a); });
}

int fenlock_wait_idle(const fenlock_manager* m, double seconds) {
  // There is no address to pass, so this makes the checks of on() itself.
  return guarded([&] {
    if (m == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
    if (in_child(m)) return refused_in_child();
    return m->self->wait_idle(seconds) ? 1 : 0;
  });
}

fenlock_ban_entry* fenlock_bans(const fenlock_manager* m, size_t* count) {
  fenlock_ban_entry* out = nullptr;
  size_t made = 0;
  const int r = guarded([&] {
    if (m == nullptr || count == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
    if (in_child(m)) return refused_in_child();
    const std::vector<vornik::_ban> bans = m->self->bans();
    // An empty list returns before calloc(), which may give NULL for a size of 0 and would then be
    // taken for lack of memory. The caller gets NULL and a count of 0, as after a fault; the last
    // error tells them apart.
    if (bans.empty()) return 0;
    out = static_cast<fenlock_ban_entry*>(std::calloc(bans.size(), sizeof(fenlock_ban_entry)));
    if (out == nullptr) throw std::bad_alloc();
    for (const vornik::_ban& b : bans) {
      out[made].ip = copy_of(b.ip);
      out[made].start = b.start;
      out[made].end = b.end;
      // Counted only after the text is copied. If the copy for the third ban fails, `made` is 2,
      // and the clean-up below frees two texts and the array.
      ++made;
    }
    return 0;
  });
  if (r < 0) {
    fenlock_free_bans(out, made);
    out = nullptr;
    made = 0;
  }
  // Written after a fault as well, as 0, so the caller's count always matches the pointer. The
  // test is for the case where `count` itself was the NULL argument.
  if (count != nullptr) *count = made;
  return out;
}

// `count` must be the one fenlock_bans() gave: a smaller one leaks texts, a larger one reads past
// the array.
void fenlock_free_bans(fenlock_ban_entry* bans, size_t count) {
  if (bans == nullptr) return;
  for (size_t i = 0; i < count; ++i) std::free(const_cast<char*>(bans[i].ip));
  std::free(bans);
}

fenlock_health_item* fenlock_health(const fenlock_manager* m, size_t* count) {
  fenlock_health_item* out = nullptr;
  size_t made = 0;
  const int r = guarded([&] {
    if (m == nullptr || count == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
    if (in_child(m)) return refused_in_child();
    const vornik::_health h = m->self->health();
    using vornik::internal::health_field_count;
    using vornik::internal::health_fields;
    out = static_cast<fenlock_health_item*>(
        std::calloc(health_field_count, sizeof(fenlock_health_item)));
    if (out == nullptr) throw std::bad_alloc();
    // Each item is counted once its name is made, so that a fault frees it.
    for (std::size_t i = 0; i < health_field_count; ++i) {
      const vornik::internal::health_field& f = health_fields[i];
      out[made].name = copy_of(f.name);
      ++made;
      out[made - 1].kind = static_cast<fenlock_health_kind>(f.kind);
      out[made - 1].value = vornik::internal::number_of(f, h);
      // Items of the other kinds get an allocated empty text, so a caller never meets NULL here.
      // If this copy fails, the item is already counted and its text is still the NULL from
      // calloc(), which std::free() accepts.
      out[made - 1].text =
          copy_of(f.kind == vornik::internal::health_kind::text ? f.text(h) : std::string());
    }
    return 0;
  });
  if (r < 0) {
    fenlock_free_health(out, made);
    out = nullptr;
    made = 0;
  }
  if (count != nullptr) *count = made;
  return out;
}

void fenlock_free_health(fenlock_health_item* items, size_t count) {
  if (items == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    std::free(const_cast<char*>(items[i].name));
    std::free(const_cast<char*>(items[i].text));
  }
  std::free(items);
}

char* fenlock_metrics(const fenlock_manager* m) {
  char* out = nullptr;
  guarded([&] {
    if (m == nullptr) return failed(FENLOCK_ERROR_NULL, "a NULL argument");
    if (in_child(m)) return refused_in_child();
    // The caller owns this copy and gives it back through fenlock_free_string().
    out = copy_of(m->self->metrics());
    return 0;
  });
  return out;
}

// For texts made by copy_of() and handed over whole, as fenlock_metrics() does. The pointer from
// fenlock_last_error() belongs to the library and must not come here.
void fenlock_free_string(char* text) { std::free(text); }

}  // extern "C"
