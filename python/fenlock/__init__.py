"""fenlock: bans network addresses at the host firewall after repeated failures.

The library's ban manager through its C interface (fenlock/fenlock.h),
loaded with ctypes: every call releases the GIL while the library works,
and events reach a Python callable on the manager's own event thread.
"""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

__all__ = ["Manager", "Event", "Ban", "Error", "InvalidSettings", "EVENT_KINDS"]

__version__ = "0.22.0"
_SONAME = "libfenlock.so.0.22"


_ERROR_INVALID, _ERROR_SYSTEM, _ERROR_NULL = -1, -2, -3


class Error(Exception):
    """A fault the library reported; its text is the library's message."""


class InvalidSettings(Error, ValueError):
    """A setting, a path or a settings file the library refused."""


@dataclass(frozen=True)
class Event:
    """One event: what happened (one of EVENT_KINDS), to which address (as
    given, and as the firewall rule names it), when, the firewall tool's
    reply, the ban's length in seconds (None until lifted) and offence."""

    kind: str
    ip: str
    address: str
    time: int
    reply: str
    firewall_inactive: bool
    seconds: Optional[int]
    offence: int
    dry_run: bool


@dataclass(frozen=True)
class Ban:
    """One listed ban: the address or network, its start and end (seconds
    since the epoch; end None until lifted)."""

    ip: str
    start: int
    end: Optional[int]


class _CEvent(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int), ("ip", ctypes.c_char_p), ("address", ctypes.c_char_p),
        ("time", ctypes.c_int64), ("reply", ctypes.c_char_p),
        ("firewall_inactive", ctypes.c_int), ("seconds", ctypes.c_int64),
        ("offence", ctypes.c_uint32), ("dry_run", ctypes.c_int),
    ]


class _CBan(ctypes.Structure):
    _fields_ = [("ip", ctypes.c_char_p), ("start", ctypes.c_int64), ("end", ctypes.c_int64)]


class _CHealthItem(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("value", ctypes.c_double), ("text", ctypes.c_char_p),
                ("kind", ctypes.c_int)]


# fenlock_health_kind
_COUNT, _GAUGE, _FLAG, _SECONDS, _TIME, _TEXT = range(6)


_EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.POINTER(_CEvent), ctypes.c_void_p)
_UNTIL_LIFTED = 2**63 - 1


def _load() -> ctypes.CDLL:
    lib = ctypes.CDLL(os.environ.get("FENLOCK_LIBRARY") or _SONAME)
    p, c = ctypes.c_void_p, ctypes.c_char_p
    signatures = {
        "fenlock_last_error": (c, []),
        "fenlock_settings_new": (p, []),
        "fenlock_settings_free": (None, [p]),
        "fenlock_settings_set_int": (ctypes.c_int, [p, c, ctypes.c_int64]),
        "fenlock_settings_set_double": (ctypes.c_int, [p, c, ctypes.c_double]),
        "fenlock_settings_set_bool": (ctypes.c_int, [p, c, ctypes.c_int]),
        "fenlock_settings_set_string": (ctypes.c_int, [p, c, c]),
        "fenlock_settings_set_strings": (ctypes.c_int, [p, c, ctypes.POINTER(c), ctypes.c_size_t]),
        "fenlock_create": (p, [p, _EVENT_FN, p]),
        "fenlock_create_from_file": (p, [c, _EVENT_FN, p]),
        "fenlock_destroy": (None, [p]),
        "fenlock_fail": (ctypes.c_int, [p, c]),
        "fenlock_unfail": (ctypes.c_int, [p, c]),
        "fenlock_ban": (ctypes.c_int, [p, c]),
        "fenlock_ban_until_lifted": (ctypes.c_int, [p, c]),
        "fenlock_lift": (ctypes.c_int, [p, c]),
        "fenlock_is_banned": (ctypes.c_int, [p, c]),
        "fenlock_wait_idle": (ctypes.c_int, [p, ctypes.c_double]),
        "fenlock_bans": (ctypes.POINTER(_CBan), [p, ctypes.POINTER(ctypes.c_size_t)]),
        "fenlock_free_bans": (None, [ctypes.POINTER(_CBan), ctypes.c_size_t]),
        "fenlock_health": (ctypes.POINTER(_CHealthItem), [p, ctypes.POINTER(ctypes.c_size_t)]),
        "fenlock_free_health": (None, [ctypes.POINTER(_CHealthItem), ctypes.c_size_t]),
        "fenlock_metrics": (ctypes.c_void_p, [p]),
        "fenlock_free_string": (None, [ctypes.c_void_p]),
        "fenlock_event_kind_name": (ctypes.c_char_p, [ctypes.c_int]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def _library() -> ctypes.CDLL:
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _load()
        return _lib


def _kind_name(lib: ctypes.CDLL, kind: int) -> str:
    name = lib.fenlock_event_kind_name(kind)
    return name.decode() if name is not None else str(kind)


def __getattr__(name: str):
    # EVENT_KINDS, the library's own names of the event kinds in its order,
    # read from the library when first asked for.
    if name == "EVENT_KINDS":
        lib = _library()
        kinds = []
        while lib.fenlock_event_kind_name(len(kinds)) is not None:
            kinds.append(_kind_name(lib, len(kinds)))
        return tuple(kinds)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _c_text(text: str) -> bytes:
    # The library takes C strings: a NUL would cut the text short there
    # ("203.0.113.77\0..." read as 203.0.113.77), so it is refused, as
    # Python's own calls refuse it in a path.
    if "\0" in text:
        raise ValueError("embedded null character")
    return text.encode()


def _text(b: Optional[bytes]) -> str:
    return b.decode("utf-8", "replace") if b else ""


def _raise(lib: ctypes.CDLL, result: int = _ERROR_INVALID) -> None:
    why = _text(lib.fenlock_last_error())
    if result == _ERROR_INVALID:
        raise InvalidSettings(why)
    raise Error(why)


SettingValue = Union[bool, int, float, str, Sequence[str], Mapping[str, Any]]


class Manager:
    """A ban manager. Every method may be called from any thread; close()
    (or the end of a `with`) stops it, and no other call may overlap that.

    Manager(settings_file) reads a settings file; Manager(**settings) sets
    each key of fenlock.toml(5) by its name, the tables' keys as dicts
    (escalation={"factor": 2.0}, fleet={"enabled": True, ...}). on_event is
    called with an Event on the manager's event thread.
    """

    def __init__(self, settings_file: Optional[str] = None, *,
                 on_event: Optional[Callable[[Event], Any]] = None,
                 **settings: SettingValue) -> None:
        self._lib = _library()
        self._handle: Optional[int] = None
        self._on_event = on_event
        self._event_thread: Optional[int] = None
        self.callback_errors = 0
        self.last_callback_error: Optional[BaseException] = None
        # Kept for the manager's life: the library calls it until close().
        self._callback = _EVENT_FN(self._deliver) if on_event is not None else _EVENT_FN()
        if settings_file is not None:
            if settings:
                raise InvalidSettings("give a settings file or keyword settings, not both")
            path = os.fsencode(settings_file)
            if b"\0" in path:
                raise ValueError("embedded null byte")
            handle = self._lib.fenlock_create_from_file(path, self._callback, None)
        else:
            built = self._lib.fenlock_settings_new()
            if not built:
                raise Error("out of memory")
            try:
                for name, value in self._flat(settings):
                    self._set(built, name, value)
                handle = self._lib.fenlock_create(built, self._callback, None)
            finally:
                self._lib.fenlock_settings_free(built)
        if not handle:
            _raise(self._lib)
        self._handle = handle

    @staticmethod
    def _flat(settings: Mapping[str, SettingValue], prefix: str = ""):
        for name, value in settings.items():
            if isinstance(value, Mapping):
                yield from Manager._flat(value, prefix + name + ".")
            else:
                yield prefix + name, value

    def _set(self, built: int, name: str, value: Any) -> None:
        key = _c_text(name)
        lib = self._lib
        if isinstance(value, bool):
            result = lib.fenlock_settings_set_bool(built, key, int(value))
        elif isinstance(value, int):
            result = lib.fenlock_settings_set_int(built, key, value)
        elif isinstance(value, float):
            result = lib.fenlock_settings_set_double(built, key, value)
        elif isinstance(value, str):
            result = lib.fenlock_settings_set_string(built, key, _c_text(value))
        elif isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
            texts = (ctypes.c_char_p * len(value))(*(_c_text(v) for v in value))
            result = lib.fenlock_settings_set_strings(built, key, texts, len(value))
        else:
            raise InvalidSettings(f"{name}: no setting takes a {type(value).__name__}")
        if result != 0:
            _raise(lib, result)

    def _deliver(self, event, _user) -> None:
        # On the manager's event thread, the GIL taken by ctypes. Nothing may
        # escape into the library.
        self._event_thread = threading.get_ident()
        try:
            e = event.contents
            self._on_event(Event(
                kind=_kind_name(self._lib, e.kind),
                ip=_text(e.ip), address=_text(e.address), time=e.time, reply=_text(e.reply),
                firewall_inactive=bool(e.firewall_inactive),
                seconds=None if e.seconds == _UNTIL_LIFTED else e.seconds,
                offence=e.offence, dry_run=bool(e.dry_run)))
        except BaseException as error:  # noqa: BLE001 - counted and kept instead
            self.callback_errors += 1
            self.last_callback_error = error

    def _live(self) -> int:
        if self._handle is None:
            raise Error("the manager is closed")
        return self._handle

    def _truth(self, function, ip: str) -> bool:
        result = function(self._live(), _c_text(ip))
        if result < 0:
            _raise(self._lib, result)
        return result == 1

    def fail(self, ip: str) -> None:
        """Counts one failure of ip (and of its prefix); at the limit the ban is decided."""
        self._truth(self._lib.fenlock_fail, ip)

    def unfail(self, ip: str) -> bool:
        """Forgets ip's failures; True if it had a record."""
        return self._truth(self._lib.fenlock_unfail, ip)

    def ban(self, ip: str) -> bool:
        """Bans ip (an address, or a network of a counted prefix) now and waits for its command."""
        return self._truth(self._lib.fenlock_ban, ip)

    def ban_until_lifted(self, ip: str) -> bool:
        """The same, for a ban that lasts until lift()."""
        return self._truth(self._lib.fenlock_ban_until_lifted, ip)

    def lift(self, ip: str) -> bool:
        """Lifts every listed ban of ip now; True when there was one and it is lifted."""
        return self._truth(self._lib.fenlock_lift, ip)

    def is_banned(self, ip: str) -> bool:
        """True from the decision to ban ip until its last ban is lifted."""
        return self._truth(self._lib.fenlock_is_banned, ip)

    def wait_idle(self, seconds: float) -> bool:
        """Waits until every ban decided so far is carried out, seconds at most."""
        result = self._lib.fenlock_wait_idle(self._live(), seconds)
        if result < 0:
            _raise(self._lib, result)
        return result == 1

    def bans(self) -> List[Ban]:
        """A copy of the ban list."""
        count = ctypes.c_size_t(0)
        entries = self._lib.fenlock_bans(self._live(), ctypes.byref(count))
        if not entries:
            if self._lib.fenlock_last_error():
                _raise(self._lib, _ERROR_SYSTEM)
            return []
        try:
            return [Ban(_text(entries[i].ip), entries[i].start,
                        None if entries[i].end == _UNTIL_LIFTED else entries[i].end)
                    for i in range(count.value)]
        finally:
            self._lib.fenlock_free_bans(entries, count)

    def health(self) -> Dict[str, Union[bool, int, float, str]]:
        """The manager's health: each metric's value by its name without
        "fenlock_" ("bans_total"): counts as int, flags ("fleet_up") as bool,
        seconds as float; and the texts ("last_failure",
        "fleet_down_reason", ...)."""
        count = ctypes.c_size_t(0)
        items = self._lib.fenlock_health(self._live(), ctypes.byref(count))
        if not items:
            _raise(self._lib, _ERROR_SYSTEM)
        try:
            out: Dict[str, Union[bool, int, float, str]] = {}
            for i in range(count.value):
                name = _text(items[i].name)
                value, kind = items[i].value, items[i].kind
                if kind == _TEXT:
                    out[name] = _text(items[i].text)
                elif kind == _FLAG:
                    out[name] = value != 0
                elif kind in (_SECONDS, _TIME):
                    out[name] = value
                else:
                    out[name] = int(value)  # a count or a gauge
            return out
        finally:
            self._lib.fenlock_free_health(items, count)

    def metrics(self) -> str:
        """health() in Prometheus's text exposition format."""
        text = self._lib.fenlock_metrics(self._live())
        if not text:
            _raise(self._lib, _ERROR_SYSTEM)
        try:
            return ctypes.string_at(text).decode()
        finally:
            self._lib.fenlock_free_string(text)

    def close(self) -> None:
        """Stops the manager as the C++ destructor does; later calls raise Error.

        Not from on_event: the manager's event thread cannot wait for itself
        to end, so that raises Error and leaves the manager open."""
        if self._handle is not None and threading.get_ident() == self._event_thread:
            raise Error("close() was called from on_event, on the manager's own event thread: "
                        "close it from another thread")
        if self._handle is not None:
            handle, self._handle = self._handle, None
            self._lib.fenlock_destroy(handle)

    def __enter__(self) -> "Manager":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - nothing may escape a finalizer
            pass
