// fenlock's Node.js binding: bans network addresses at the host firewall
// after repeated failures.
import { EventEmitter } from 'node:events';

/** What an event reports, in the library's order. */
export type EventKind =
  | 'ban_decided' | 'ban_in_place' | 'ban_failed' | 'ban_left_to_operator'
  | 'lift_done' | 'lift_failed' | 'setup_done' | 'setup_failed'
  | 'fleet_down' | 'fleet_up' | 'fleet_refused' | 'fleet_never_ban'
  | 'file_failed' | 'journal_skipped' | 'firewall_repaired'
  | 'nft_helper_up' | 'nft_helper_down';

export const EVENT_KINDS: readonly EventKind[];
export const version: string;

/** One event: the address as given and as the firewall rule names it, when
 * (seconds since the epoch), the firewall tool's reply, the ban's length in
 * seconds (null until lifted) and its offence. */
export interface FenlockEvent {
  kind: EventKind;
  ip: string;
  address: string;
  time: number;
  reply: string;
  firewallInactive: boolean;
  seconds: number | null;
  offence: number;
  dryRun: boolean;
}

/** One listed ban: the address or network, its start and end (seconds
 * since the epoch; end null until lifted). */
export interface Ban {
  ip: string;
  start: number;
  end: number | null;
}

/** A value of one setting of fenlock.toml(5); a table as an object. */
export type SettingValue = boolean | number | string | readonly string[] | Settings;
export interface Settings {
  [name: string]: SettingValue;
}

/** The manager's health: each metric by its name without "fenlock_"
 * ("bans_total"), and the texts ("last_failure", "fleet_down_reason", ...). */
export interface Health {
  [name: string]: number | string;
  bans_total: number;
  bans_pending: number;
  last_failure: string;
  fleet_down_reason: string;
  fleet_master: string;
}

/** A fault the library reported; its message is the library's. */
export class FenlockError extends Error {}
/** A setting, a path or a settings file the library refused. */
export class InvalidSettings extends FenlockError {}

/** A ban manager: its events on the main loop, as 'event' and under their kind. */
export class Manager extends EventEmitter {
  /** Each setting by its name in fenlock.toml(5), or the path of a settings file. */
  constructor(settings: Settings | string);
  fail(ip: string): void;
  unfail(ip: string): boolean;
  isBanned(ip: string): boolean;
  ban(ip: string): Promise<boolean>;
  banUntilLifted(ip: string): Promise<boolean>;
  lift(ip: string): Promise<boolean>;
  waitIdle(seconds: number): Promise<boolean>;
  bans(): Ban[];
  health(): Health;
  metrics(): string;
  close(): Promise<void>;

  on(event: 'event' | EventKind, listener: (event: FenlockEvent) => void): this;
  once(event: 'event' | EventKind, listener: (event: FenlockEvent) => void): this;
  off(event: 'event' | EventKind, listener: (event: FenlockEvent) => void): this;
}
