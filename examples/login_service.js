#!/usr/bin/env node
'use strict';
// A small login service on Node.js's net that embeds fenlock through its
// Node.js package, the counterpart of login_service.cpp: a TCP server on
// [::] (IPv4 peers too), "USER PASSWORD" lines answered "OK" or "DENIED",
// and "BANNED" before a banned peer's connection is closed. A wrong password
// is fail(), a right one unfail(); isBanned() is asked on accept and before
// each line, and a ban decided closes every connection of its peer. The
// manager's events are the log lines.
//
//   login_service.js PORT BAN_LIST [BAN_MINUTES [NFT_SETUP_FILE]]
//   login_service.js --config FILE PORT
//
// The users are alice (password "wonderland") and bob ("builder"). SIGINT
// or SIGTERM stops it cleanly.

const net = require('node:net');
const readline = require('node:readline');
const fenlock = require('fenlock');

const USERS = new Map([['alice', 'wonderland'], ['bob', 'builder']]);

const WHAT = {
  ban_decided: 'ban decided for', ban_in_place: 'Ban', ban_failed: 'ban FAILED for',
  ban_left_to_operator: 'ban left to an existing rule for', lift_done: 'Unban',
  lift_failed: 'unban FAILED for', setup_done: 'nftables table set up',
  setup_failed: 'nftables setup FAILED', firewall_repaired: 'firewall REPAIRED: not as listed',
  file_failed: 'ban-list file NOT WRITTEN after', nft_helper_up: 'nft helper started',
  nft_helper_down: 'nft helper DOWN: each command through sudo',
  fleet_down: 'fleet link DOWN: banning alone', fleet_up: 'fleet link up',
  fleet_refused: 'fleet message REFUSED', fleet_never_ban: 'fleet ban not applied (never banned here):',
  journal_skipped: 'journal records skipped',
};
const WITH_REPLY = new Set(['ban_failed', 'lift_failed', 'setup_failed', 'file_failed', 'firewall_repaired',
  'nft_helper_down', 'fleet_down', 'fleet_refused', 'journal_skipped']);

function settingsFrom(argv) {
  if (argv.length === 3 && argv[0] === '--config') return [argv[2], argv[1]];
  if (argv.length < 2 || argv.length > 4) {
    process.stderr.write('usage: login_service.js PORT BAN_LIST [BAN_MINUTES [NFT_SETUP_FILE]]\n' +
                         '       login_service.js --config FILE PORT\n');
    process.exit(2);
  }
  const settings = { db_path: argv[1], ban_minutes: argv.length >= 3 ? Number(argv[2]) : 60,
                     window_minutes: 10, limit: 3 };
  if (argv.length === 4) Object.assign(settings, { firewall: 'nftables', nft_setup: argv[3] });
  return [argv[0], settings];
}

function main() {
  const [port, settings] = settingsFrom(process.argv.slice(2));
  let bans;
  try {
    bans = new fenlock.Manager(settings);
  } catch (e) {
    process.stderr.write(`login_service.js: ${e.message}\n`);
    process.exitCode = 1;
    return;
  }
  const open = new Map(); // peer -> its sockets
  bans.on('event', (e) => {
    let line = `fenlock: ${WHAT[e.kind] ?? 'event'}`;
    if (e.ip) line += ` ${e.ip}`;
    if (e.firewallInactive) line += ' (ufw is disabled: stored, not active)';
    if (WITH_REPLY.has(e.kind)) line += `: ${e.reply}`;
    console.log(line);
    if (e.kind === 'ban_decided') for (const s of open.get(e.ip) ?? []) s.destroy();
  });

  const server = net.createServer((socket) => {
    const peer = socket.remoteAddress;
    if (peer === undefined || bans.isBanned(peer)) { // its packets may still arrive until the rule stands
      socket.destroy();
      return;
    }
    if (!open.has(peer)) open.set(peer, new Set());
    open.get(peer).add(socket);
    socket.on('error', () => {});
    // A login is a line of a few bytes: a peer that sends more is cut off
    // before its unended line grows.
    socket.on('data', () => {
      if (socket.bytesRead > 65536) socket.destroy();
    });
    socket.on('close', () => {
      const mine = open.get(peer);
      mine.delete(socket);
      if (mine.size === 0) open.delete(peer);
    });
    const lines = readline.createInterface({ input: socket, crlfDelay: Infinity });
    lines.on('error', () => {});
    // Lines read before the end are still handed on: none is answered.
    const finish = (last) => {
      lines.close();
      socket.end(last);
    };
    lines.on('line', (line) => {
      if (socket.writableEnded || socket.destroyed) return;
      if (bans.isBanned(peer)) {
        finish('BANNED\n');
        return;
      }
      if (line.length > 4096) {
        socket.destroy();
        return;
      }
      const space = line.indexOf(' ');
      const user = space < 0 ? line : line.slice(0, space);
      const password = space < 0 ? '' : line.slice(space + 1);
      if (password !== '' && USERS.get(user) === password) {
        bans.unfail(peer);
        socket.write('OK\n');
      } else {
        bans.fail(peer);
        if (bans.isBanned(peer)) {
          finish('DENIED\nBANNED\n');
        } else {
          socket.write('DENIED\n');
        }
      }
    });
  });
  server.on('error', (e) => {
    process.stderr.write(`login_service.js: ${e.message}\n`);
    process.exitCode = 1;
    bans.close();
  });
  server.listen({ port: Number(port), host: '::', ipv6Only: false }, () => {
    console.log(`listening on [::]:${port}`);
  });
  const stop = async () => {
    server.close();
    for (const sockets of open.values()) for (const s of sockets) s.destroy();
    await bans.close();
    console.log('stopped');
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

main();
