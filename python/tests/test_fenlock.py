"""The Python package against a shared build of the library, in a dry run
(no firewall command runs): settings by keyword and by file, their faults as
exceptions, counting, bans, health and lifts, events on the event thread, a
callback that raises, and calls from many threads at once."""

import threading

import pytest

import fenlock


def manager(tmp_path, **settings):
    return fenlock.Manager(db_path=str(tmp_path / "bans"), dry_run=True, **settings)


def test_failures_ban_and_the_ban_is_listed_told_and_lifted(tmp_path):
    events = []
    with manager(tmp_path, limit=2, never_ban=["127.0.0.0/8", "198.51.100.0/24"],
                 escalation={"factor": 2.0}, on_event=events.append) as bans:
        bans.fail("192.0.2.9")
        assert not bans.is_banned("192.0.2.9")
        bans.fail("192.0.2.9")
        assert bans.is_banned("192.0.2.9")
        assert bans.wait_idle(10)
        assert not bans.ban("198.51.100.1"), "a never-ban address is refused"
        [ban] = bans.bans()
        assert (ban.ip, ban.end - ban.start) == ("192.0.2.9", 3600)
        health = bans.health()
        assert health["bans_total"] == 1 and type(health["bans_total"]) is int
        assert health["dry_run"] is True and health["fleet_up"] is False
        assert health["fleet_down_reason"] == ""
        assert "\nfenlock_bans_total 1\n" in bans.metrics()
        assert bans.lift("192.0.2.9")
        assert not bans.is_banned("192.0.2.9")
        assert bans.bans() == []
    kinds = [e.kind for e in events]
    assert kinds.count("ban_decided") == 1 and kinds.count("lift_done") == 1
    # The names are the library's, in its order.
    assert fenlock.EVENT_KINDS[0] == "ban_decided" and fenlock.EVENT_KINDS[-1] == "nft_helper_down"
    assert len(set(fenlock.EVENT_KINDS)) == len(fenlock.EVENT_KINDS) and "fleet_up" in fenlock.EVENT_KINDS
    decided = next(e for e in events if e.kind == "ban_decided")
    assert (decided.ip, decided.seconds, decided.offence, decided.dry_run) == ("192.0.2.9", 3600, 1, True)


@pytest.mark.parametrize("settings, message", [
    ({"ban_minute": 5}, "ban_minute: unknown key"),
    ({"ipv6_prefix": 8}, "ipv6_prefix: must be from 16 to 128"),
    ({"limit": "5"}, "limit: must be a whole number"),
    ({"fleet": {"port": 0}}, "fleet.port: must be from 1 to 65535"),
    ({"never_ban": ["192.0.2.300"]}, "not an address or network"),
    ({"limit": 2.5}, "limit: must be a whole number"),
    ({"limit": object()}, "limit: no setting takes a object"),
])
def test_a_setting_the_library_refuses_raises_its_message(tmp_path, settings, message):
    with pytest.raises(fenlock.InvalidSettings, match=message):
        manager(tmp_path, **settings)


def test_a_text_with_a_null_character_is_refused_not_cut_short(tmp_path):
    with manager(tmp_path, limit=1) as bans:
        for call in (bans.fail, bans.ban, bans.ban_until_lifted, bans.is_banned, bans.lift):
            with pytest.raises(ValueError, match="null"):
                call("203.0.113.77\0tail")
        assert bans.bans() == [] and not bans.is_banned("203.0.113.77")
    with pytest.raises(ValueError, match="null"):
        manager(tmp_path, never_ban=["0.0.0.0/0\0"])
    with pytest.raises(ValueError, match="null"):
        fenlock.Manager(str(tmp_path / "a.toml\0b"))


def test_close_from_on_event_raises_and_the_manager_goes_on(tmp_path):
    raised = []

    def on_event(event):
        if event.kind == "ban_decided":
            try:
                bans.close()
            except fenlock.Error as error:
                raised.append(str(error))

    bans = manager(tmp_path, on_event=on_event)
    assert bans.ban("192.0.2.45")
    assert bans.wait_idle(10)
    assert bans.is_banned("192.0.2.45")
    bans.close()
    assert len(raised) == 1 and "on_event" in raised[0]


def test_a_settings_file_is_read_and_its_faults_raised_with_their_line(tmp_path):
    good = tmp_path / "good.toml"
    good.write_text(f'db_path = "{tmp_path / "bans"}"\ndry_run = true\nlimit = 1\n')
    with fenlock.Manager(str(good)) as bans:
        assert bans.ban("192.0.2.20")
        assert bans.is_banned("192.0.2.20")
    bad = tmp_path / "bad.toml"
    bad.write_text('db_path = "x"\nlimit = "1"\n')
    with pytest.raises(fenlock.InvalidSettings, match=r"bad.toml:2: limit: must be a whole number"):
        fenlock.Manager(str(bad))
    with pytest.raises(fenlock.InvalidSettings, match="cannot be read"):
        fenlock.Manager(str(tmp_path / "none.toml"))
    with pytest.raises(fenlock.InvalidSettings, match="must be given"):
        fenlock.Manager(limit=3)


def test_a_callback_that_raises_is_counted_and_the_manager_goes_on(tmp_path):
    def broken(event):
        raise RuntimeError("the callback broke on " + event.kind)

    with manager(tmp_path, on_event=broken) as bans:
        assert bans.ban("192.0.2.30")
        assert bans.lift("192.0.2.30")
    assert bans.callback_errors >= 2
    assert "the callback broke" in str(bans.last_callback_error)
    with pytest.raises(fenlock.Error, match="closed"):
        bans.is_banned("192.0.2.30")


def test_calls_from_many_threads_at_once_count_every_failure(tmp_path):
    with manager(tmp_path, limit=1000, ipv4_prefix=32) as bans:
        def worker(n):
            for i in range(200):
                bans.fail(f"203.0.113.{n}")
                bans.is_banned(f"203.0.113.{n}")
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(1, 9)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert bans.health()["failures_total"] == 1600
        assert bans.bans() == []
