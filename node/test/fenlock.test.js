'use strict';
// The Node.js package against an installed shared build of the library, in
// a dry run (no firewall command runs): settings by object and by file, their
// faults as exceptions, counting, bans, health and lifts, events on the main
// loop, calls on the thread pool overlapping close(), and a process that
// ends with its manager open.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const fenlock = require('..');

function folder() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'fenlock-node-'));
}

function manager(settings = {}) {
  return new fenlock.Manager({ db_path: path.join(folder(), 'bans'), dry_run: true, ...settings });
}

test('failures ban, and the ban is listed, told and lifted', async () => {
  const bans = manager({ limit: 2, never_ban: ['127.0.0.0/8', '198.51.100.0/24'], escalation: { factor: 2 } });
  const events = [];
  const decided = [];
  bans.on('event', (e) => events.push(e));
  bans.on('ban_decided', (e) => decided.push(e));
  bans.fail('192.0.2.9');
  assert.equal(bans.isBanned('192.0.2.9'), false);
  bans.fail('192.0.2.9');
  assert.equal(bans.isBanned('192.0.2.9'), true);
  assert.equal(await bans.waitIdle(10), true);
  assert.equal(await bans.ban('198.51.100.1'), false, 'a never-ban address is refused');
  const [ban, ...more] = bans.bans();
  assert.deepEqual(more, []);
  assert.equal(ban.ip, '192.0.2.9');
  assert.equal(ban.end - ban.start, 3600);
  const health = bans.health();
  assert.equal(health.bans_total, 1);
  assert.equal(health.fleet_down_reason, '');
  assert.match(bans.metrics(), /\nfenlock_bans_total 1\n/);
  assert.equal(await bans.lift('192.0.2.9'), true);
  assert.equal(bans.isBanned('192.0.2.9'), false);
  assert.deepEqual(bans.bans(), []);
  assert.equal(bans.unfail('192.0.2.9'), false);
  await bans.close();
  // close() settles behind the last event: every one is delivered by then.
  const kinds = events.map((e) => e.kind);
  assert.deepEqual(kinds.filter((k) => k === 'ban_decided' || k === 'lift_done'), ['ban_decided', 'lift_done']);
  // The names are the library's, in its order.
  const { EVENT_KINDS } = fenlock;
  assert.equal(EVENT_KINDS[0], 'ban_decided');
  assert.equal(EVENT_KINDS.at(-1), 'nft_helper_down');
  assert.equal(new Set(EVENT_KINDS).size, EVENT_KINDS.length);
  assert.equal(decided.length, 1);
  const [d] = decided;
  assert.deepEqual([d.ip, d.seconds, d.offence, d.dryRun, d.firewallInactive], ['192.0.2.9', 3600, 1, true, false]);
});

test('a setting the library refuses throws its message', () => {
  const cases = [
    [{ ban_minute: 5 }, /ban_minute: unknown key/],
    [{ ipv6_prefix: 8 }, /ipv6_prefix: must be from 16 to 128/],
    [{ limit: '5' }, /limit: must be a whole number/],
    [{ limit: 2.5 }, /limit: must be a whole number/],
    [{ fleet: { port: 0 } }, /fleet\.port: must be from 1 to 65535/],
    [{ never_ban: ['192.0.2.300'] }, /not an address or network/],
    [{ never_ban: [7] }, /never_ban: must be a list of strings/],
    [{ limit: () => 1 }, /limit: no setting takes this value/],
  ];
  for (const [settings, message] of cases) {
    assert.throws(() => manager(settings), (e) => {
      assert.ok(e instanceof fenlock.InvalidSettings && e instanceof fenlock.FenlockError, String(e));
      assert.match(e.message, message);
      return true;
    });
  }
  assert.throws(() => new fenlock.Manager({ limit: 3 }), /db_path.*must be given|must be given/);
  assert.throws(() => new fenlock.Manager(7), TypeError);
});

test('a text with a null character is refused, not cut short', async () => {
  const bans = manager({ limit: 1 });
  for (const call of ['fail', 'isBanned', 'ban', 'banUntilLifted', 'lift']) {
    assert.throws(() => bans[call]('203.0.113.77\0tail'), TypeError, call);
  }
  assert.deepEqual(bans.bans(), []);
  assert.equal(bans.isBanned('203.0.113.77'), false);
  await bans.close();
  assert.throws(() => manager({ never_ban: ['0.0.0.0/0\0'] }), TypeError);
  assert.throws(() => new fenlock.Manager(path.join(folder(), 'a.toml\0b')), TypeError);
});

test('a settings file is read, and its faults thrown with their line', async () => {
  const dir = folder();
  const good = path.join(dir, 'good.toml');
  fs.writeFileSync(good, `db_path = "${path.join(dir, 'bans')}"\ndry_run = true\nlimit = 1\n`);
  const bans = new fenlock.Manager(good);
  assert.equal(await bans.ban('192.0.2.20'), true);
  assert.equal(bans.isBanned('192.0.2.20'), true);
  await bans.close();
  const bad = path.join(dir, 'bad.toml');
  fs.writeFileSync(bad, 'db_path = "x"\nlimit = "1"\n');
  assert.throws(() => new fenlock.Manager(bad), /bad\.toml:2: limit: must be a whole number/);
  assert.throws(() => new fenlock.Manager(path.join(dir, 'none.toml')), fenlock.InvalidSettings);
});

test('calls on the thread pool overlapping close() all settle, and a closed manager refuses calls', async () => {
  const bans = manager({ limit: 1000 });
  assert.throws(() => bans.fail(42), TypeError);
  const pending = [];
  for (let i = 0; i < 200; i++) {
    pending.push(bans.ban(`203.0.113.${i % 250}`));
    bans.fail('192.0.2.50');
    if (i % 7 === 0) pending.push(bans.waitIdle(5));
    if (i % 11 === 0) pending.push(bans.lift(`203.0.113.${i % 250}`));
  }
  const closed = bans.close();
  const results = await Promise.allSettled(pending);
  await closed;
  for (const r of results) {
    if (r.status === 'rejected') {
      assert.ok(r.reason instanceof fenlock.FenlockError, String(r.reason));
      assert.equal(r.reason.message, 'the manager is closed');
    } else {
      assert.equal(typeof r.value, 'boolean');
    }
  }
  assert.throws(() => bans.fail('192.0.2.1'), { name: 'FenlockError', message: 'the manager is closed' });
  assert.throws(() => bans.isBanned('192.0.2.1'), fenlock.FenlockError);
  await assert.rejects(async () => bans.ban('192.0.2.1'), fenlock.FenlockError);
  await bans.close(); // a second close() is harmless
});

// A child process of its own, so that what ends it is what is tested.
function node(script, env = {}) {
  return execFileSync(process.execPath, ['-e', script], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 30000,
  });
}

test('a process ends with its manager open, and its bans are kept for the next', () => {
  const db = path.join(folder(), 'bans');
  const script = `
    const fenlock = require(${JSON.stringify(path.join(__dirname, '..'))});
    const bans = new fenlock.Manager({ db_path: process.env.DB, dry_run: true });
    bans.ban('192.0.2.60').then((done) => console.log('banned', done));`;
  assert.equal(node(script, { DB: db }).trim(), 'banned true');
  const next = new fenlock.Manager({ db_path: db, dry_run: true });
  assert.deepEqual(next.bans().map((b) => b.ip), ['192.0.2.60']);
  return next.close();
});

test('a listener that throws is the uncaught exception, and the manager goes on', () => {
  const script = `
    const fenlock = require(${JSON.stringify(path.join(__dirname, '..'))});
    const bans = new fenlock.Manager({ db_path: process.env.DB, dry_run: true });
    let caught = 0;
    process.on('uncaughtException', (e) => { caught++; console.log('caught', e.message); });
    bans.on('ban_decided', (e) => { throw new Error('the listener broke on ' + e.ip); });
    (async () => {
      await bans.ban('192.0.2.70');
      await bans.ban('192.0.2.71');
      await bans.close();
      console.log('caught', caught);
    })();`;
  const out = node(script, { DB: path.join(folder(), 'bans') }).trim().split('\n');
  assert.deepEqual(out, [
    'caught the listener broke on 192.0.2.70',
    'caught the listener broke on 192.0.2.71',
    'caught 2',
  ]);
});
