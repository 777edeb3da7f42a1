// The declarations as a TypeScript user meets them: checked with
// `tsc --noEmit --strict`; each @ts-expect-error line must be refused.
import { Manager, FenlockError, InvalidSettings, FenlockEvent, Ban, EVENT_KINDS } from '..';

async function use(): Promise<void> {
  const bans = new Manager({ db_path: '/var/lib/fenlock/bans', limit: 5, never_ban: ['127.0.0.0/8'],
                             fleet: { enabled: false, port: 6379 } });
  const fromFile: Manager = new Manager('/etc/fenlock/fenlock.toml');
  bans.on('ban_decided', (e: FenlockEvent) => {
    const seconds: number | null = e.seconds;
    const kind: string = e.kind;
    void seconds, kind;
  });
  bans.fail('192.0.2.1');
  const banned: boolean = bans.isBanned('192.0.2.1');
  const done: boolean = await bans.ban('192.0.2.2');
  const list: Ban[] = bans.bans();
  const total: number = bans.health().bans_total;
  const why: string = bans.health().fleet_down_reason;
  const text: string = bans.metrics();
  await bans.waitIdle(5);
  await bans.close();
  await fromFile.close();
  void banned, done, list, total, why, text, EVENT_KINDS;
  try {
    new Manager({ limit: 0 });
  } catch (e) {
    if (e instanceof InvalidSettings || e instanceof FenlockError) void e.message;
  }
  // @ts-expect-error an address is a string
  bans.fail(42);
  // @ts-expect-error ban() answers with a promise
  const wrong: boolean = bans.ban('192.0.2.3');
  // @ts-expect-error no such event
  bans.on('banned', () => {});
  // @ts-expect-error a setting is no function
  new Manager({ limit: () => 1 });
  void wrong;
}
void use;
