'use strict';
// fail() and isBanned() through the Node.js package, each beside the
// package's own floor: a method that makes the same kind of call (one call
// of the addon, its address read) to a function of the addon that does
// nothing else. Prints one line of JSON: nanoseconds per call, the best of
// five runs.
//
//   node binding_bench.js FOLDER        (NODE_PATH finds the package)
//
// The managers are dry runs: no firewall command runs.
const fs = require('node:fs');
const path = require('node:path');
const fenlock = require('fenlock');
const native = require(path.join(require.resolve('fenlock'), '..', '..', 'build', 'Release', 'fenlock.node'));

const NEVER = 4294967295; // a limit that is never reached
const CALLS = 1000000;

function address(n) {
  return `2001:db8::${(n >>> 16).toString(16)}:${(n & 0xffff).toString(16)}`;
}

class Floor {
  #native = native;
  call(ip) {
    return this.#native.bindingFloor(ip);
  }
}

function best(loop) {
  loop(CALLS / 10); // warm
  let least = Infinity;
  for (let r = 0; r < 5; r++) {
    const start = process.hrtime.bigint();
    loop(CALLS);
    least = Math.min(least, Number(process.hrtime.bigint() - start) / CALLS);
  }
  return least;
}

async function main() {
  const folder = process.argv[2];
  const counting = new fenlock.Manager({
    db_path: path.join(folder, 'js-counting.db'), dry_run: true,
    limit: NEVER, prefix_limit: NEVER, prefix56_limit: NEVER, prefix48_limit: NEVER,
  });
  for (let n = 0; n < 1000; n++) counting.fail(address(n));
  const listed = path.join(folder, 'js-listed.db');
  const now = Math.floor(Date.now() / 1000);
  const lines = [];
  for (let i = 0; i < 100000; i++) lines.push(`2001:db8:2::${i}-${now}\n`);
  fs.writeFileSync(listed, lines.join(''));
  const banned = new fenlock.Manager({ db_path: listed, dry_run: true, limit: 3, window_minutes: 30 });
  const floor = new Floor();
  const hit = '2001:db8:2::0', miss = '192.0.2.1', ip = address(0);
  if (!banned.isBanned(hit) || banned.isBanned(miss)) throw new Error('the listed bans did not load');
  let sink = false;
  const figures = {
    fail: best((n) => { for (let i = 0; i < n; i++) counting.fail(ip); }),
    fail_floor: best((n) => { for (let i = 0; i < n; i++) sink = floor.call(ip) || sink; }),
    is_banned: best((n) => {
      for (let i = 0; i < n; i++) sink = banned.isBanned(hit) !== banned.isBanned(miss) || sink;
    }),
    is_banned_floor: best((n) => {
      for (let i = 0; i < n; i++) sink = floor.call(hit) !== floor.call(miss) || sink;
    }),
  };
  await counting.close();
  await banned.close();
  if (sink === undefined) console.log(sink);
  console.log(JSON.stringify(figures));
}

main();
