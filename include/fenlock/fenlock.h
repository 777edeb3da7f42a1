/* fenlock's C interface: a ban manager for C programs and for other
 * languages through their foreign-function interfaces. Usable from C99 and
 * C++. No call lets an exception or an abort cross it: each that can fail
 * says so in its result, and fenlock_last_error() tells why.
 *
 * Every function may be called from any thread, on any manager, but
 * fenlock_destroy, which no other call on that manager may overlap.
 */
#ifndef FENLOCK_FENLOCK_H
#define FENLOCK_FENLOCK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A ban manager, and the settings a manager is made from: opaque. */
typedef struct fenlock_manager fenlock_manager;
typedef struct fenlock_settings fenlock_settings;

/* A result below zero: what kind of fault it was. */
enum {
  FENLOCK_ERROR_INVALID = -1, /* a setting, a path or a file's content refused */
  FENLOCK_ERROR_SYSTEM = -2,  /* the system refused: a file, a thread, memory */
  FENLOCK_ERROR_NULL = -3     /* a pointer that must be given was NULL */
};

/* Why the calling thread's latest call failed: a text owned by the library,
 * valid until that thread's next call; "" when that call did not fail (each
 * call of this interface clears it first). */
const char* fenlock_last_error(void);

/* Settings, each of fenlock.toml(5)'s keys by its name ("ban_minutes",
 * "never_ban", "fleet.port", ...), every other at its default. NULL when out
 * of memory. */
fenlock_settings* fenlock_settings_new(void);
void fenlock_settings_free(fenlock_settings* settings);

/* Sets the key `name` to a whole number, a number, a truth (0 or not), a
 * text, or a list of `count` texts. 0 when taken; FENLOCK_ERROR_INVALID for
 * an unknown key, a value of another type or one out of its range (the
 * error says which, "ipv6_prefix: must be from 16 to 128"), and the setting
 * is left as it was. */
int fenlock_settings_set_int(fenlock_settings* settings, const char* name, int64_t value);
int fenlock_settings_set_double(fenlock_settings* settings, const char* name, double value);
int fenlock_settings_set_bool(fenlock_settings* settings, const char* name, int value);
int fenlock_settings_set_string(fenlock_settings* settings, const char* name, const char* value);
int fenlock_settings_set_strings(fenlock_settings* settings, const char* name,
                                 const char* const* values, size_t count);

/* What an event reports: the same kinds, in the same order, as the C++
 * interface's _event_kind (fenlock/settings.hpp tells each). */
typedef enum fenlock_event_kind {
  FENLOCK_EVENT_BAN_DECIDED,
  FENLOCK_EVENT_BAN_IN_PLACE,
  FENLOCK_EVENT_BAN_FAILED,
  FENLOCK_EVENT_BAN_LEFT_TO_OPERATOR,
  FENLOCK_EVENT_LIFT_DONE,
  FENLOCK_EVENT_LIFT_FAILED,
  FENLOCK_EVENT_SETUP_DONE,
  FENLOCK_EVENT_SETUP_FAILED,
  FENLOCK_EVENT_FLEET_DOWN,
  FENLOCK_EVENT_FLEET_UP,
  FENLOCK_EVENT_FLEET_REFUSED,
  FENLOCK_EVENT_FLEET_NEVER_BAN,
  FENLOCK_EVENT_FILE_FAILED,
  FENLOCK_EVENT_JOURNAL_SKIPPED,
  FENLOCK_EVENT_FIREWALL_REPAIRED,
  FENLOCK_EVENT_NFT_HELPER_UP,
  FENLOCK_EVENT_NFT_HELPER_DOWN
} fenlock_event_kind;

/* The kind's name, "ban_decided" for FENLOCK_EVENT_BAN_DECIDED; NULL for a
 * number that is no kind (the kinds are 0 up to the first that gives NULL). */
const char* fenlock_event_kind_name(int kind);

/* One event, valid during the callback alone: the address as the
 * application gave it and as the firewall rule names it, when, the tool's
 * reply, the ban's length in seconds (INT64_MAX until lifted) and offence. */
typedef struct fenlock_event {
  fenlock_event_kind kind;
  const char* ip;
  const char* address;
  int64_t time;
  const char* reply;
  int firewall_inactive;
  int64_t seconds;
  uint32_t offence;
  int dry_run;
} fenlock_event;

/* Called once for each event, in order, on the manager's event thread (not
 * the caller's), with the `user` pointer given at creation. It may call any
 * function but fenlock_destroy on its manager (which, called there, destroys
 * nothing and sets fenlock_last_error: the event thread cannot wait for
 * itself). */
typedef void (*fenlock_event_fn)(const fenlock_event* event, void* user);

/* Makes a manager from `settings` (which may be freed afterwards) or from
 * the settings file at `path`, with `on_event` (NULL: no events). NULL on a
 * fault: fenlock_last_error() names it (a setting, the ban-list file, the
 * control socket, the sudo rule's path, a thread). */
fenlock_manager* fenlock_create(const fenlock_settings* settings, fenlock_event_fn on_event,
                                void* user);
fenlock_manager* fenlock_create_from_file(const char* path, fenlock_event_fn on_event, void* user);

/* Stops the manager as the C++ destructor does (the bans decided are carried
 * out for stop_seconds at most) and frees it. NULL is ignored.
 *
 * A manager belongs to the process that made it: in a child forked after it
 * was made (where none of its threads run), every call on it gives
 * FENLOCK_ERROR_SYSTEM, and fenlock_destroy lets it go without a wait. Make
 * a manager in the process that uses it. */
void fenlock_destroy(fenlock_manager* manager);

/* The manager's calls, as fenlock/fenlock.hpp tells them. Each gives 1 for
 * true, 0 for false, or a FENLOCK_ERROR_ below zero. fenlock_fail gives 0
 * once counted (a text that is no address is counted as refused). */
int fenlock_fail(fenlock_manager* manager, const char* ip);
int fenlock_unfail(fenlock_manager* manager, const char* ip);
int fenlock_ban(fenlock_manager* manager, const char* ip);
int fenlock_ban_until_lifted(fenlock_manager* manager, const char* ip);
int fenlock_lift(fenlock_manager* manager, const char* ip);
int fenlock_is_banned(const fenlock_manager* manager, const char* ip);
int fenlock_wait_idle(const fenlock_manager* manager, double seconds);

/* One listed ban: the address or network, its start and end (seconds since
 * the epoch; INT64_MAX until lifted). */
typedef struct fenlock_ban_entry {
  const char* ip;
  int64_t start;
  int64_t end;
} fenlock_ban_entry;

/* The ban list, `*count` entries, freed with fenlock_free_bans; NULL with
 * `*count` 0 for an empty list, and for a fault, which sets
 * fenlock_last_error(). */
fenlock_ban_entry* fenlock_bans(const fenlock_manager* manager, size_t* count);
void fenlock_free_bans(fenlock_ban_entry* bans, size_t count);

/* What a health item holds: a count (it only grows), a gauge (a number
 * now), a flag (0 or 1), seconds (a length), a time (seconds since the
 * epoch, 0: never), or a text. */
typedef enum fenlock_health_kind {
  FENLOCK_HEALTH_COUNT,
  FENLOCK_HEALTH_GAUGE,
  FENLOCK_HEALTH_FLAG,
  FENLOCK_HEALTH_SECONDS,
  FENLOCK_HEALTH_TIME,
  FENLOCK_HEALTH_TEXT
} fenlock_health_kind;

/* One item of health, one for each field of the C++ interface's _health:
 * its name, as the metrics name it without "fenlock_" ("bans_total",
 * "bans_pending", "fleet_up"), with its value and an empty text; or a text
 * ("last_failure", "last_failure_command", "fleet_down_reason",
 * "fleet_master", "last_file_error", "last_setup_error", "last_check_error",
 * "firewall_listener_error", "nft_helper_error") with the value 0. */
typedef struct fenlock_health_item {
  const char* name;
  double value;
  const char* text;
  fenlock_health_kind kind;
} fenlock_health_item;

/* The manager's health, `*count` items, freed with fenlock_free_health;
 * NULL on a fault. */
fenlock_health_item* fenlock_health(const fenlock_manager* manager, size_t* count);
void fenlock_free_health(fenlock_health_item* items, size_t count);

/* The Prometheus text of the manager's health, freed with
 * fenlock_free_string; NULL on a fault. */
char* fenlock_metrics(const fenlock_manager* manager);
void fenlock_free_string(char* text);

#ifdef __cplusplus
}
#endif

#endif /* FENLOCK_FENLOCK_H */
