#!/usr/bin/env python3
"""A small login service in asyncio that embeds fenlock through its Python
package, the counterpart of login_service.cpp: a TCP server on [::] (IPv4
peers too), "USER PASSWORD" lines answered "OK" or "DENIED", and "BANNED"
before a banned peer's connection is closed. A wrong password is fail(), a
right one unfail(); is_banned() is asked on accept and before each line, and
a ban decided closes every connection of its peer. The manager's events are
the log lines.

  login_service.py PORT BAN_LIST [BAN_MINUTES [NFT_SETUP_FILE]]
  login_service.py --config FILE PORT

The users are alice (password "wonderland") and bob ("builder"). SIGINT or
SIGTERM stops it cleanly. The library is found by its soname, or at the path
in FENLOCK_LIBRARY.
"""

import asyncio
import signal
import socket
import sys
from collections import defaultdict

import fenlock

USERS = {"alice": "wonderland", "bob": "builder"}

WHAT = {
    "ban_decided": "ban decided for", "ban_in_place": "Ban", "ban_failed": "ban FAILED for",
    "ban_left_to_operator": "ban left to an existing rule for", "lift_done": "Unban",
    "lift_failed": "unban FAILED for", "setup_done": "nftables table set up",
    "setup_failed": "nftables setup FAILED", "firewall_repaired": "firewall REPAIRED: not as listed",
    "file_failed": "ban-list file NOT WRITTEN after", "nft_helper_up": "nft helper started",
    "nft_helper_down": "nft helper DOWN: each command through sudo",
    "fleet_down": "fleet link DOWN: banning alone", "fleet_up": "fleet link up",
    "fleet_refused": "fleet message REFUSED",
    "fleet_never_ban": "fleet ban not applied (never banned here):",
    "journal_skipped": "journal records skipped",
}
WITH_REPLY = {"ban_failed", "lift_failed", "setup_failed", "file_failed", "firewall_repaired",
              "nft_helper_down", "fleet_down", "fleet_refused", "journal_skipped"}


def log(text: str) -> None:
    print(text, flush=True)


class Service:
    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.open = defaultdict(set)  # peer -> its writers; touched on the loop alone
        self.bans = None

    def on_event(self, e: fenlock.Event) -> None:
        # On the manager's event thread: the log line here, the closing on the loop.
        line = "fenlock: " + WHAT.get(e.kind, "event")
        if e.ip:
            line += " " + e.ip
        if e.firewall_inactive:
            line += " (ufw is disabled: stored, not active)"
        if e.kind in WITH_REPLY:
            line += ": " + e.reply
        log(line)
        if e.kind == "ban_decided":
            self.loop.call_soon_threadsafe(self.close_all, e.ip)

    def close_all(self, peer: str) -> None:
        for writer in list(self.open.get(peer, ())):
            writer.close()

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        peer = writer.get_extra_info("peername")[0]
        if self.bans.is_banned(peer):  # its packets may still arrive until the rule stands
            writer.close()
            return
        self.open[peer].add(writer)
        try:
            while True:
                if self.bans.is_banned(peer):
                    writer.write(b"BANNED\n")
                    break
                line = await reader.readline()
                if not line or len(line) > 4096:
                    break
                if self.bans.is_banned(peer):
                    continue
                user, _, password = line.decode(errors="replace").rstrip("\r\n").partition(" ")
                if USERS.get(user) == password and password:
                    self.bans.unfail(peer)
                    writer.write(b"OK\n")
                else:
                    self.bans.fail(peer)
                    writer.write(b"DENIED\n")
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            self.open[peer].discard(writer)
            if not self.open[peer]:
                del self.open[peer]
            writer.close()


def settings_from(argv):
    if len(argv) == 4 and argv[1] == "--config":
        return argv[3], {"settings_file": argv[2]}
    if not 3 <= len(argv) <= 5:
        sys.stderr.write(f"usage: {argv[0]} PORT BAN_LIST [BAN_MINUTES [NFT_SETUP_FILE]]\n"
                         f"       {argv[0]} --config FILE PORT\n")
        sys.exit(2)
    settings = {"db_path": argv[2], "ban_minutes": int(argv[3]) if len(argv) >= 4 else 60,
                "window_minutes": 10, "limit": 3}
    if len(argv) == 5:  # ban through fenlock's nftables sets instead of ufw
        settings.update(firewall="nftables", nft_setup=argv[4])
    return argv[1], settings


async def main() -> int:
    port, settings = settings_from(sys.argv)
    loop = asyncio.get_running_loop()
    service = Service(loop)
    try:
        if "settings_file" in settings:
            service.bans = fenlock.Manager(settings["settings_file"], on_event=service.on_event)
        else:
            service.bans = fenlock.Manager(on_event=service.on_event, **settings)
    except fenlock.Error as e:
        sys.stderr.write(f"login_service.py: {e}\n")
        return 1
    with service.bans:
        # A dual-stack socket of its own: asyncio would make an IPv6-only one.
        listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("::", int(port)))
        server = await asyncio.start_server(service.serve, sock=listener)
        stop = asyncio.Event()
        for s in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(s, stop.set)
        log(f"listening on [::]:{port}")
        async with server:
            await stop.wait()
        for peer in list(service.open):
            service.close_all(peer)
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
