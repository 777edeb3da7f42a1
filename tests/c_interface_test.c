/* The C interface from a C99 program: settings by name and their faults, a
 * manager in a dry run (no firewall command runs) that counts, bans, lists,
 * tells its health and metrics and lifts, its events on the C callback, and
 * every fault as a result and a message, never a crash. */
#define _POSIX_C_SOURCE 200809L
#include <fenlock/fenlock.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Exercises the library's C interface in one process and counts what goes wrong in failures, which
   main turns into the exit status. A failed check prints its text and the last error and lets the
   run go on, so one run shows as many faults as it can. The tests that need files share a
   temporary directory made by main and removed at the end. Managers there are made with settings
   that are freed at once, then driven by calls, and their events arrive on another thread through
   a user pointer. */
static int failures = 0;

/* The last error is read only after the condition has failed, so it belongs to the last library
   call in that condition. The macro does not return: a test that cannot go on without a manager
   has to test for NULL itself. The do-while makes it one statement, usable in an if without
   braces. */
#define CHECK(condition)                                                                          \
  do {                                                                                            \
    if (!(condition)) {                                                                           \
      fprintf(stderr, "%s:%d: failed: %s (last error: \"%s\")\n", __FILE__, __LINE__, #condition, \
              fenlock_last_error());                                                              \
      ++failures;                                                                                 \
    }                                                                                             \
  } while (0)

/* The last error holds `text`. */
static int told(const char* text) { return strstr(fenlock_last_error(), text) != NULL; }

/* What the event callback saw; read once the manager is destroyed, which
 * waits for its event thread. */
struct seen {
  int decided, in_place, lifted;
  char decided_ip[64];
  void* user;
};

static void on_event(const fenlock_event* e, void* user) {
  struct seen* s = (struct seen*)user;
  s->user = user;
  if (e->kind == FENLOCK_EVENT_BAN_DECIDED) {
    ++s->decided;
    /* Copied into the struct's own buffer, so the check made after the manager is gone does not
       lean on the event's memory. */
    snprintf(s->decided_ip, sizeof s->decided_ip, "%s", e->ip);
  }
  /* Counted only with the dry-run mark set, so a count of 1 also shows that the event carried the
     mark. */
  if (e->kind == FENLOCK_EVENT_BAN_IN_PLACE && e->dry_run) ++s->in_place;
  if (e->kind == FENLOCK_EVENT_LIFT_DONE) ++s->lifted;
}

/* One settings object goes through refused and accepted calls in turn. Each told() must directly
   follow the call it is about, since a later call replaces the message. */
static void settings_by_name_refuse_what_the_file_would(void) {
  fenlock_settings* s = fenlock_settings_new();
  const char* bad_entry[] = {"192.0.2.300"};
  CHECK(s != NULL);
  CHECK(fenlock_settings_set_int(s, "ban_minute", 5) == FENLOCK_ERROR_INVALID);
  CHECK(told("ban_minute: unknown key"));
  CHECK(fenlock_settings_set_int(s, "ipv6_prefix", 8) == FENLOCK_ERROR_INVALID);
  CHECK(told("ipv6_prefix: must be from 16 to 128"));
  /* The digits would make a valid number, but a string given for a whole-number key is refused and
     not converted. */
  CHECK(fenlock_settings_set_string(s, "ban_minutes", "60") == FENLOCK_ERROR_INVALID);
  CHECK(told("ban_minutes: must be a whole number"));
  CHECK(fenlock_settings_set_strings(s, "never_ban", bad_entry, 1) == FENLOCK_ERROR_INVALID);
  CHECK(told("not an address or network"));
  CHECK(fenlock_settings_set_int(s, "fleet.port", 70000) == FENLOCK_ERROR_INVALID);
  CHECK(told("fleet.port: must be from 1 to 65535"));
  /* The key smuggles in a line break and a second assignment; pasted into settings text it would
     set two keys. It has to be refused as a name. */
  CHECK(fenlock_settings_set_string(s, "ban_minutes = 1\nlimit", "x") == FENLOCK_ERROR_INVALID);
  CHECK(fenlock_settings_set_int(NULL, "limit", 3) == FENLOCK_ERROR_NULL);
  CHECK(fenlock_settings_set_int(s, "limit", 3) == 0);
  /* A call that succeeds clears the message the refused calls before it left behind. */
  CHECK(fenlock_last_error()[0] == '\0');
  /* Without a ban-list file no manager is made. */
  CHECK(fenlock_create(s, NULL, NULL) == NULL);
  CHECK(told("db_path: must be given"));
  /* A setting checked against another only when the manager is made. */
  CHECK(fenlock_settings_set_string(s, "db_path", "/nonexistent/fenlock/bans") == 0);
  CHECK(fenlock_settings_set_double(s, "escalation.factor", 2.0) == 0);
  /* Accepted here although 10 is below 60, because the setter looks at this key alone. The 60 in
     the message below is the default: the attempt to set ban_minutes above was refused. */
  CHECK(fenlock_settings_set_int(s, "escalation.max_minutes", 10) == 0);
  CHECK(fenlock_create(s, NULL, NULL) == NULL);
  CHECK(told("escalation.max_minutes: must be ban_minutes (60) or more"));
  fenlock_settings_free(s);
}

/* Each C kind names the C++ kind of its number; past the last, none. */
static void event_kinds_are_named_as_the_library_names_them(void) {
  /* Tested for NULL before strcmp, as a kind without a name yields NULL. The test takes this kind
     for the last one, so a kind added after it needs this line and the one-past-the-end check
     moved. */
  const char* last = fenlock_event_kind_name(FENLOCK_EVENT_NFT_HELPER_DOWN);
  CHECK(strcmp(fenlock_event_kind_name(FENLOCK_EVENT_BAN_DECIDED), "ban_decided") == 0);
  CHECK(strcmp(fenlock_event_kind_name(FENLOCK_EVENT_FLEET_UP), "fleet_up") == 0);
  CHECK(strcmp(fenlock_event_kind_name(FENLOCK_EVENT_FIREWALL_REPAIRED), "firewall_repaired") == 0);
  CHECK(last != NULL && strcmp(last, "nft_helper_down") == 0);
  CHECK(fenlock_event_kind_name(FENLOCK_EVENT_NFT_HELPER_DOWN + 1) == NULL);
  CHECK(fenlock_event_kind_name(-1) == NULL);
}

/* Two failures reach the limit and make the one ban, which is then looked for in the list, the
   health items, the metrics and, after the lift, in the events. A refused ban and a malformed
   address come in between and must leave no trace in those counts. */
static void a_manager_counts_bans_lists_and_lifts(const char* dir) {
  char db[512];
  const char* never[] = {"127.0.0.0/8", "198.51.100.0/24"};
  struct seen seen;
  fenlock_settings* s = fenlock_settings_new();
  fenlock_manager* m;
  fenlock_ban_entry* bans;
  fenlock_health_item* health;
  size_t count = 0, i;
  int found_bans = 0, found_reason = 0, found_flag = 0, found_command = 0;
  char* metrics;
  /* Zeroed before the manager exists, since from then on the callback may write to it from the
     event thread. */
  memset(&seen, 0, sizeof seen);
  snprintf(db, sizeof db, "%s/bans", dir);
  CHECK(fenlock_settings_set_string(s, "db_path", db) == 0);
  CHECK(fenlock_settings_set_int(s, "limit", 2) == 0);
  CHECK(fenlock_settings_set_bool(s, "dry_run", 1) == 0);
  CHECK(fenlock_settings_set_strings(s, "never_ban", never, 2) == 0);
  /* The manager keeps the address of a local variable, so it must be destroyed before this
     function returns. */
  m = fenlock_create(s, on_event, &seen);
  fenlock_settings_free(s);
  CHECK(m != NULL);
  if (m == NULL) return;

  CHECK(fenlock_fail(m, "192.0.2.9") == 0);
  CHECK(fenlock_is_banned(m, "192.0.2.9") == 0);
  /* The limit is 2, so this second failure makes the ban. It returns 0 like the first: the result
     tells that the call went well, not that a ban followed. */
  CHECK(fenlock_fail(m, "192.0.2.9") == 0);
  CHECK(fenlock_is_banned(m, "192.0.2.9") == 1);
  CHECK(fenlock_wait_idle(m, 10) == 1);
  /* Text that is no address is not an error to the caller; the count of 1 below shows that it adds
     no ban. */
  CHECK(fenlock_fail(m, "not an address") == 0);
  CHECK(fenlock_ban(m, "198.51.100.1") == 0); /* on the never-ban list */
  CHECK(fenlock_is_banned(m, "198.51.100.1") == 0);

  bans = fenlock_bans(m, &count);
  CHECK(count == 1);
  if (count == 1) {
    CHECK(strcmp(bans[0].ip, "192.0.2.9") == 0);
    /* Both times are in seconds: the default 60 minutes times 60 is 3600. */
    CHECK(bans[0].end - bans[0].start == 3600);
  }
  fenlock_free_bans(bans, count);

  health = fenlock_health(m, &count);
  CHECK(health != NULL && count > 10);
  /* Items are found by name and kind, not by position, so that new items or another order do not
     break the test. */
  for (i = 0; i < count; ++i) {
    if (strcmp(health[i].name, "bans_total") == 0 && health[i].value == 1 &&
        health[i].kind == FENLOCK_HEALTH_COUNT) {
      found_bans = 1;
    }
    if (strcmp(health[i].name, "fleet_down_reason") == 0 && health[i].text[0] == '\0' &&
        health[i].kind == FENLOCK_HEALTH_TEXT) {
      found_reason = 1;
    }
    /* Fields the metrics once left out are items too. */
    if (strcmp(health[i].name, "firewall_listener_up") == 0 &&
        health[i].kind == FENLOCK_HEALTH_FLAG) {
      found_flag = 1;
    }
    if (strcmp(health[i].name, "last_failure_command") == 0 &&
        health[i].kind == FENLOCK_HEALTH_TEXT) {
      found_command = 1;
    }
  }
  CHECK(found_bans);
  CHECK(found_reason);
  CHECK(found_flag);
  CHECK(found_command);
  fenlock_free_health(health, count);

  metrics = fenlock_metrics(m);
  /* The line breaks on both sides pin a whole line, so a value such as 10 or a longer metric name
     cannot match. */
  CHECK(metrics != NULL && strstr(metrics, "\nfenlock_bans_total 1\n") != NULL);
  fenlock_free_string(metrics);

  CHECK(fenlock_lift(m, "192.0.2.9") == 1);
  CHECK(fenlock_is_banned(m, "192.0.2.9") == 0);
  bans = fenlock_bans(m, &count);
  /* An empty list is NULL with a count of 0. NULL could also mean a fault, and the empty last
     error tells the two apart. */
  CHECK(bans == NULL && count == 0 && fenlock_last_error()[0] == '\0');
  fenlock_destroy(m);

  CHECK(seen.decided == 1 && strcmp(seen.decided_ip, "192.0.2.9") == 0);
  CHECK(seen.in_place == 1);
  CHECK(seen.lifted == 1);
  CHECK(seen.user == &seen);
}

static void faults_are_results_never_crashes(const char* dir) {
  char path[512], missing[512];
  FILE* f;
  snprintf(path, sizeof path, "%s/fenlock.toml", dir);
  snprintf(missing, sizeof missing, "%s/none.toml", dir);
  f = fopen(path, "w");
  CHECK(f != NULL);
  if (f == NULL) return;
  /* The quoted 2 is the fault, placed on the second line so that the message can be checked for
     file, line and key. */
  fprintf(f, "db_path = \"%s/bans\"\nlimit = \"2\"\n", dir);
  fclose(f);
#ifdef FENLOCK_WITH_SETTINGS_FILE
  CHECK(fenlock_create_from_file(missing, NULL, NULL) == NULL);
  CHECK(told("none.toml: cannot be read"));
  CHECK(fenlock_create_from_file(path, NULL, NULL) == NULL);
  CHECK(told("fenlock.toml:2: limit: must be a whole number"));
#else
  /* A build without the file's reader says so; the setters above need none. */
  CHECK(fenlock_create_from_file(path, NULL, NULL) == NULL);
  CHECK(told("built without toml++"));
  (void)missing;
#endif
  /* Calls with a numeric result answer a null manager with an error code, those with a pointer
     result with NULL, and destroy simply returns. */
  CHECK(fenlock_create(NULL, NULL, NULL) == NULL);
  CHECK(fenlock_is_banned(NULL, "192.0.2.1") == FENLOCK_ERROR_NULL);
  CHECK(fenlock_fail(NULL, "192.0.2.1") == FENLOCK_ERROR_NULL);
  CHECK(fenlock_metrics(NULL) == NULL);
  fenlock_destroy(NULL);
}

/* A callback that destroys its own manager: refused there, said, and the
 * manager goes on (the event thread cannot wait for itself). */
struct destroyer {
  /* Set by the main thread when create returns, which is before the ban whose event makes the
     callback read it. */
  fenlock_manager* m;
  int tried, refused;
};

static void destroy_from_event(const fenlock_event* e, void* user) {
  struct destroyer* d = (struct destroyer*)user;
  /* Only the first decided ban tries the destroy; other events pass by untouched. */
  if (e->kind != FENLOCK_EVENT_BAN_DECIDED || d->tried) return;
  d->tried = 1;
  fenlock_destroy(d->m);
  d->refused = strstr(fenlock_last_error(), "own event callback") != NULL;
}

static void a_destroy_from_its_own_event_callback_is_refused(const char* dir) {
  char db[512];
  struct destroyer d;
  fenlock_settings* s = fenlock_settings_new();
  memset(&d, 0, sizeof d);
  snprintf(db, sizeof db, "%s/destroyed", dir);
  CHECK(fenlock_settings_set_string(s, "db_path", db) == 0);
  CHECK(fenlock_settings_set_bool(s, "dry_run", 2) == 0); /* any C truth is true */
  d.m = fenlock_create(s, destroy_from_event, &d);
  fenlock_settings_free(s);
  CHECK(d.m != NULL);
  if (d.m == NULL) return;
  /* The ban sets off the callback. That the address is still banned after the wait shows the
     refused destroy did no harm. */
  CHECK(fenlock_ban(d.m, "192.0.2.44") == 1);
  CHECK(fenlock_wait_idle(d.m, 10) == 1);
  CHECK(fenlock_is_banned(d.m, "192.0.2.44") == 1);
  fenlock_destroy(d.m); /* waits for the event thread */
  CHECK(d.tried && d.refused);
}

/* In a child forked after the manager was made, every call is an error
 * that says why, and its destroy does not wait. */
static void a_manager_made_before_fork_is_refused_in_the_child(const char* dir) {
  char db[512];
  fenlock_settings* s = fenlock_settings_new();
  fenlock_manager* m;
  pid_t child;
  int status = 0;
  snprintf(db, sizeof db, "%s/forked", dir);
  CHECK(fenlock_settings_set_string(s, "db_path", db) == 0);
  CHECK(fenlock_settings_set_bool(s, "dry_run", 1) == 0);
  m = fenlock_create(s, NULL, NULL);
  fenlock_settings_free(s);
  CHECK(m != NULL);
  if (m == NULL) return;
  child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    /* Counted apart from failures, because the child's copy of that variable is never seen by the
       parent. The sum, at most 3, travels as the exit status. */
    int faults = 0;
    /* Should a call block, the signal ends the child; WIFEXITED is then false and the parent
       reports a failure instead of waiting forever. */
    alarm(20);
    faults += fenlock_ban(m, "192.0.2.64") != FENLOCK_ERROR_SYSTEM || !told("before fork()");
    faults += fenlock_fail(m, "192.0.2.64") != FENLOCK_ERROR_SYSTEM;
    faults += fenlock_wait_idle(m, 1) != FENLOCK_ERROR_SYSTEM;
    fenlock_destroy(m);
    /* Leaves without flushing output buffers copied from the parent, and without going on into
       main, whose clean-up would remove the directory the parent still uses. */
    _exit(faults);
  }
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(fenlock_ban(m, "192.0.2.64") == 1); /* the parent's goes on */
  fenlock_destroy(m);
}

int main(void) {
  /* A writable array, since mkdtemp replaces the X characters in place. */
  char dir[] = "/tmp/fenlock-c-XXXXXX";
  char command[64];
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  settings_by_name_refuse_what_the_file_would();
  event_kinds_are_named_as_the_library_names_them();
  a_manager_counts_bans_lists_and_lifts(dir);
  faults_are_results_never_crashes(dir);
  a_destroy_from_its_own_event_callback_is_refused(dir);
  a_manager_made_before_fork_is_refused_in_the_child(dir);
  snprintf(command, sizeof command, "rm -rf %s", dir);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", dir);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  /* Not the count itself: an exit status keeps only eight bits, so 256 failures would look like
     success. */
  return failures == 0 ? 0 : 1;
}
