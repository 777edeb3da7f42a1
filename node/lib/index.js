'use strict';
// fenlock: bans network addresses at the host firewall after repeated
// failures. The library's ban manager, through its C interface, for Node.js.

const { EventEmitter } = require('node:events');
const path = require('node:path');

const native = require(path.join(__dirname, '..', 'build', 'Release', 'fenlock.node'));

/** A fault the library reported; its message is the library's. */
class FenlockError extends Error {
  constructor(message) {
    super(message);
    this.name = 'FenlockError';
  }
}

/** A setting, a path or a settings file the library refused. */
class InvalidSettings extends FenlockError {
  constructor(message) {
    super(message);
    this.name = 'InvalidSettings';
  }
}

native.setErrorClasses(FenlockError, InvalidSettings);

// { fleet: { port: 1 } } as [['fleet.port', 1]]: each key by its name in the
// settings file, the tables' keys after their table's name.
function flat(settings, prefix, out) {
  for (const [name, value] of Object.entries(settings)) {
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      flat(value, `${prefix}${name}.`, out);
    } else {
      out.push([prefix + name, value]);
    }
  }
  return out;
}

/**
 * A ban manager. new Manager(settings) sets each key of fenlock.toml(5) by
 * its name (tables as objects: { fleet: { enabled: true } }); new
 * Manager(path) reads a settings file. Its events are emitted on the main
 * loop, each as 'event' and under its kind ('ban_decided', 'lift_done', ...).
 * close() stops it, as the C++ destructor does.
 */
class Manager extends EventEmitter {
  #native;

  constructor(settings) {
    super();
    let given;
    if (typeof settings === 'string') {
      given = settings;
    } else if (settings !== null && typeof settings === 'object' && !Array.isArray(settings)) {
      given = flat(settings, '', []);
    } else {
      throw new TypeError('new Manager(settings): an object of settings or the path of a settings file');
    }
    this.#native = new native.NativeManager(given, (event) => {
      this.emit('event', event);
      this.emit(event.kind, event);
    });
  }

  /** Counts one failure of ip (and of its prefix); at the limit the ban is decided. */
  fail(ip) {
    this.#native.fail(ip);
  }

  /** Forgets ip's failures; true if it had a record. */
  unfail(ip) {
    return this.#native.unfail(ip);
  }

  /** True from the decision to ban ip until its last ban is lifted. */
  isBanned(ip) {
    return this.#native.isBanned(ip);
  }

  /** Bans ip (an address, or a network of a counted prefix) now; true once its command has run. */
  ban(ip) {
    return this.#native.ban(ip);
  }

  /** The same, for a ban that lasts until lift(). */
  banUntilLifted(ip) {
    return this.#native.banUntilLifted(ip);
  }

  /** Lifts every listed ban of ip now; true when there was one and it is lifted. */
  lift(ip) {
    return this.#native.lift(ip);
  }

  /** Waits until every ban decided so far is carried out, seconds at most. */
  waitIdle(seconds) {
    return this.#native.waitIdle(seconds);
  }

  /** A copy of the ban list. */
  bans() {
    return this.#native.bans();
  }

  /** The manager's health: each metric by its name without "fenlock_", and the texts. */
  health() {
    return this.#native.health();
  }

  /** health() in Prometheus's text exposition format. */
  metrics() {
    return this.#native.metrics();
  }

  /** Stops the manager; settles after its last event. Later calls throw. */
  close() {
    return this.#native.close();
  }
}

const EVENT_KINDS = Object.freeze(native.eventKinds);

module.exports = { Manager, FenlockError, InvalidSettings, EVENT_KINDS, version: '0.22.0' };
