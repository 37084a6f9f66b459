"""Client for a varstore server (vard) over ZeroMQ, built on pyzmq.

    from varstore_client import Client

    with Client() as c:                      # the default endpoint, as vard's
        ident = c.create_var("speed", desc="motor speed", initval="0", persist=True)
        c.set_var("speed", "1500")
        print(c.get_var("speed"))            # '1500'
        for d in c.get_var_list():
            print(d.id, d.name, d.initval)

Each method is one remote procedure.  A procedure that reports a failure
raises VarstoreError with its result code (e.code, e.word); a server that
cannot be reached in time raises ServerUnreachable, a reply that does not
fit the procedure ProtocolError, both subclasses of VarstoreError.  No call
waits longer than the client's timeout; after a failure the next call starts
on a fresh connection, so a late reply is never taken for another's.

Batches: many calls on the one connection, with up to a window of them in
flight and the replies read in order (see Batch and Client.run_batch):

    b = Batch()
    speed = b.get_var("speed")               # the call's index
    b.set_var("ready", 1)
    c.run_batch(b)
    print(b.result(speed))

A Client is for one thread at a time; give each thread its own.

The change stream (see docs/protocol.md):

    from varstore_client import Subscription

    with Subscription(patterns=["motor_*"]) as sub:
        for e in sub:                        # blocks; sub.events(timeout=1.0) stops when idle
            if e.kind in ("current", "value"):
                print(e.name, e.value, e.time_ns, e.skipped)
            elif e.kind == "resync":         # forget what you hold: a fresh snapshot follows
                ...

Event kinds: "current" (the snapshot), "synced" (end of the snapshot; seq is
where it stands), "value", "define", "clear", "resync" (reason "restart",
"dropped" or "reconnect") and "stopped".  The subscription reconnects and
resubscribes by itself, over the events endpoint or over a local endpoint
(unix://PATH: the stream on a connection of its own), which it takes by
default where a Client would.
"""

import math
import os
import re
import select
import socket
import stat
import struct
import time
from typing import Callable, Dict, List, NamedTuple, Optional, Union

import zmq
from zmq.utils import z85
from zmq.utils.monitor import parse_monitor_message

__all__ = [
    "Batch",
    "Client",
    "Definition",
    "Event",
    "Subscription",
    "default_events_endpoint",
    "VarstoreError",
    "ServerUnreachable",
    "FolderNotPrivate",
    "ProtocolError",
    "default_endpoint",
    "result_word",
    "stored_type",
    "stored_value",
    "text_kind",
    "type_of_word",
    "type_word",
]

# Result codes of the library (varstore.h) and of the client (client.h).
VAR_OK = 0
VAR_ERR_PARAM = -1000
VAR_ERR_WAIT = -997
VAR_ERR_UNAVAILABLE = -996
VAR_ERR_RPC = -992
VAR_ERR_NOT_FOUND = -988
VAR_ERR_NAME = -986
VAR_ERR_NAME_EXISTS = -985
VAR_ERR_LOCKED = -984
VAR_ERR_OPEN = -981
VAR_ERR_NO_SPACE = -977
VAR_ERR_FILE = -976
VARC_ERR_TIMEOUT = -2001
VARC_ERR_REFUSED = -2002
VARC_ERR_HANDSHAKE = -2003
VARC_ERR_LOST = -2004
VARC_ERR_PROTOCOL = -2005
VARC_ERR_NO_PROCEDURE = -2006
VARC_ERR_ENDPOINT = -2007
VARC_ERR_KEY = -2008
VARC_ERR_SYSTEM = -2009
VARC_ERR_NOT_RUN = -2010
VARC_ERR_NOT_PRIVATE = -2011
VARC_ERR_STALE = -2012
VAR_ERR_DENIED = -990

# Value type codes (varstore.h) and their words, the same in every public
# format (src/common/type_words.h): "int", "real", "text"; the older words
# "double" and "string" are still read.
VAR_TYPE_STRING = 0
VAR_TYPE_INT = 1
VAR_TYPE_DOUBLE = 2
_TYPE_WORDS = {VAR_TYPE_INT: "int", VAR_TYPE_DOUBLE: "real", VAR_TYPE_STRING: "text"}
_OLD_TYPE_WORDS = {"double": VAR_TYPE_DOUBLE, "string": VAR_TYPE_STRING}


def type_word(code: int) -> str:
    """The word of a type code; any other code reads as text, as the library treats it."""
    return _TYPE_WORDS.get(code, "text")


def type_of_word(word: str) -> Optional[int]:
    """The type code of a word ("int", "real", "text", or "double", "string"), else None."""
    for code, known in _TYPE_WORDS.items():
        if word == known:
            return code
    return _OLD_TYPE_WORDS.get(word)


_INTEGER_TEXT = re.compile(r"[+-]?[0-9]+\Z")
_REAL_TEXT = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")


def text_kind(text: str):
    """How the library reads a text (src/common/value_text.h), before it
    decides a type: (VAR_TYPE_INT, n) for an integer text within 32 bits,
    (VAR_TYPE_DOUBLE, x) for any other decimal real with a finite value
    (too small ones read as 0.0), (VAR_TYPE_STRING, None) for the rest.
    A value as the server prints it reads as its own type."""
    if _INTEGER_TEXT.match(text):
        n = int(text)
        if -(2**31) <= n < 2**31:
            return VAR_TYPE_INT, n
    if not _REAL_TEXT.match(text):
        return VAR_TYPE_STRING, None
    real = float(text)  # correctly rounded as the library reads it; underflow gives 0.0
    if math.isinf(real):
        return VAR_TYPE_STRING, None  # beyond what a double holds
    return VAR_TYPE_DOUBLE, real


def stored_value(text: str):
    """The library's rule: the type code a value written as this text is
    stored with, and the number it is stored as (None for a text)."""
    kind, number = text_kind(text)
    if kind != VAR_TYPE_DOUBLE:
        return kind, number
    # Truncated toward zero, held within the 32-bit range: a real within
    # 1e-10 of that whole number is stored as the integer.
    whole = 2**31 - 1 if number >= 2147483647.0 else -(2**31) if number <= -2147483648.0 else int(number)
    if -1e-10 < number - whole < 1e-10:
        return VAR_TYPE_INT, whole
    return VAR_TYPE_DOUBLE, number


def stored_type(text: str) -> int:
    """The type code (VAR_TYPE_INT, VAR_TYPE_DOUBLE, VAR_TYPE_STRING) that a
    value written as this text gets: "42", "2.0", "1e3" and "1e-400" are
    integers, "2.5" and "3000000000" reals, "1e999" and "abc" texts."""
    return stored_value(text)[0]


_WORDS = {
    VAR_OK: "ok",
    VAR_ERR_PARAM: "bad argument",
    VAR_ERR_WAIT: "wait failed",
    VAR_ERR_UNAVAILABLE: "unavailable",
    VAR_ERR_RPC: "rpc unavailable",
    VAR_ERR_NOT_FOUND: "not found",
    VAR_ERR_NAME: "bad name",
    VAR_ERR_NAME_EXISTS: "name exists",
    VAR_ERR_LOCKED: "locked",
    VAR_ERR_OPEN: "cannot open file",
    VAR_ERR_NO_SPACE: "no space left on device",
    VAR_ERR_FILE: "bad file",
    VARC_ERR_TIMEOUT: "timeout",
    VARC_ERR_REFUSED: "refused",
    VARC_ERR_HANDSHAKE: "handshake failed",
    VARC_ERR_LOST: "connection lost",
    VARC_ERR_PROTOCOL: "protocol error",
    VARC_ERR_NO_PROCEDURE: "no such procedure",
    VARC_ERR_ENDPOINT: "bad endpoint",
    VARC_ERR_KEY: "bad key",
    VARC_ERR_SYSTEM: "system error",
    VARC_ERR_NOT_RUN: "not run",
    VARC_ERR_NOT_PRIVATE: "folder not private",
    VARC_ERR_STALE: "stale view",
    VAR_ERR_DENIED: "denied",
}

NAME_SIZE = 32  # name and desc hold at most 31 bytes
TEXT_SIZE = 256  # values and initial values hold at most 255 bytes
_STATUS_UNKNOWN_PROCEDURE = -988
_MAX_REPLY_FRAME = 64 * 1024
# The window of run_batch when given 0 (as VARC_DEFAULT_WINDOW), and its limit.
DEFAULT_WINDOW = 64
MAX_WINDOW = 1024


def result_word(code: int) -> str:
    """A word or two for a result code: 'locked', 'timeout', ..."""
    return _WORDS.get(code, "unknown")



def _close_monitored(socket, monitor) -> None:
    """Closes a socket and its monitor without waiting for what they hold."""
    if socket is not None:
        try:
            socket.disable_monitor()
        except zmq.ZMQError:
            pass
        socket.close(0)
    if monitor is not None:
        monitor.close(0)

class VarstoreError(Exception):
    """A call that did not succeed; code is its result code."""

    def __init__(self, code: int, message: str = ""):
        self.code = code
        self.word = result_word(code)
        self.message = message
        text = f"{self.word} ({code})"
        super().__init__(f"{text}: {message}" if message else text)


class ServerUnreachable(VarstoreError):
    """No answer in time, no server, a refused handshake or a lost connection."""


class ProtocolError(VarstoreError):
    """The reply does not hold the items that the procedure puts."""


class FolderNotPrivate(VarstoreError):
    """The folder of the default endpoint is not this user's own and closed to
    group and others (mode 0700 or less, not a link), as the server makes it:
    another user's server could sit there.  folder, owner (uid) and mode (the
    permission bits) say what was found; owner and mode are None when the
    folder could not be inspected."""

    def __init__(self, folder: str, owner: Optional[int], mode: Optional[int], reason: str, endpoint: str):
        self.folder = folder
        self.owner = owner
        self.mode = mode
        super().__init__(
            VARC_ERR_NOT_PRIVATE,
            f"{reason}: not connecting to {endpoint}, which another user could serve "
            "(give the endpoint explicitly to trust it)",
        )


class Definition(NamedTuple):
    id: int
    name: str
    desc: str
    initval: str
    persist: bool


def _default_folder() -> str:
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return f"{runtime}/varstore"
    return f"/tmp/varstore-{os.getuid()}"


def default_endpoint() -> str:
    """The endpoint a server uses when none is configured (the same rule as vard's)."""
    configured = os.environ.get("VARSTORE_RPC_ENDPOINT", "")
    if configured:
        return configured
    return f"ipc://{_default_folder()}/rpc"


def default_local_endpoint() -> Optional[str]:
    """The local endpoint (unix://PATH) of the server the default rule names,
    or None (the server's rule, src/common/endpoint_rule.h):
    VARSTORE_LOCAL_ENDPOINT when set ("off": none), else "local" beside an
    ipc rpc endpoint of an absolute path."""
    configured = os.environ.get("VARSTORE_LOCAL_ENDPOINT", "")
    if configured:
        return None if configured == "off" else configured
    rpc = default_endpoint()
    if not rpc.startswith("ipc:///"):
        return None
    return "unix://" + rpc[6 : rpc.rfind("/") + 1] + "local"


def _choose_endpoint(endpoint: Optional[str], curve: bool):
    """(endpoint, local, own_user_only): the C client's choice.  A given
    endpoint is taken as given (unix:// is the local transport); without one
    and without CURVE keys the server's local endpoint is taken when its
    socket is there, held to the server's own uid; else ZeroMQ."""
    if endpoint:
        return endpoint, endpoint.startswith("unix://"), False
    configured = os.environ.get("VARSTORE_RPC_ENDPOINT", "")
    if configured.startswith("unix://"):
        return configured, True, False
    local = None if curve else default_local_endpoint()
    if local and os.environ.get("VARSTORE_LOCAL_ENDPOINT", ""):
        return local, True, False
    if local:
        try:
            if stat.S_ISSOCK(os.lstat(local[7:]).st_mode):
                return local, True, True
        except OSError:
            pass
    return default_endpoint(), False, False


def _local_message(frames: List[bytes]) -> bytes:
    """One message in the local endpoint's framing (docs/protocol.md)."""
    last = len(frames) - 1
    return b"".join(
        struct.pack("<I", len(f) | (0x80000000 if i < last else 0)) + f for i, f in enumerate(frames)
    )


# What a subscription over the local endpoint holds in place of a ZeroMQ
# socket while it is open.
_LOCAL_CHANNEL = object()


def _refusal_text(endpoint: str, reason: bytes) -> str:
    """What a client says of a local server's "refused" message."""
    why = reason.decode("utf-8", "replace")
    cause = {
        "connection limit": "it serves as many connections as it may (its connection limit)",
        "user not let in": f"it does not let this user (uid {os.geteuid()}) in",
    }.get(why, why)
    return f"the server at {endpoint} refused this connection: {cause}"


def _local_frames(buffer: bytes, at: int):
    """(frames, end) of the whole message at buffer[at:], or (None, at) while
    it is not all there."""
    frames = []
    while True:
        if len(buffer) - at < 4:
            return None, at
        (header,) = struct.unpack_from("<I", buffer, at)
        length = header & 0x7FFFFFFF
        if length > 1 << 21:
            raise ProtocolError(VARC_ERR_PROTOCOL, "a message of the local endpoint holds a frame too large")
        if len(buffer) - at - 4 < length:
            return None, at
        frames.append(buffer[at + 4 : at + 4 + length])
        at += 4 + length
        if not header & 0x80000000:
            return frames, at


def _folder_to_guard(endpoint: Optional[str], variable: str) -> str:
    """The default endpoint's folder when the endpoint comes from the default
    rule (none given, the variable not set), else "": a given endpoint is the
    user's choice."""
    if endpoint or os.environ.get(variable, "") or os.environ.get("VARSTORE_RPC_ENDPOINT", ""):
        return ""
    return _default_folder()


def _check_folder(folder: str, endpoint: str) -> None:
    """The C client's rule: nothing to check, a missing folder (nothing
    listens there) or a private one pass; anything else raises FolderNotPrivate."""
    if not folder:
        return
    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        return
    except OSError as e:
        raise FolderNotPrivate(folder, None, None, f"cannot inspect folder {folder}: {e.strerror}", endpoint) from None
    mode = stat.S_IMODE(st.st_mode)
    facts = f" (owner uid {st.st_uid}, mode {mode:04o})"
    if not stat.S_ISDIR(st.st_mode):
        reason = f"{folder} is not a folder"
    elif st.st_uid != os.geteuid():
        reason = f"folder {folder} belongs to another user{facts}, not to uid {os.geteuid()}"
    elif mode & 0o077:
        reason = f"folder {folder} is open to group or others{facts}; it needs mode 0700"
    else:
        return
    raise FolderNotPrivate(folder, st.st_uid, mode, reason, endpoint)


Text = Union[str, bytes]


def _encode(text: Text, size: int, what: str) -> bytes:
    if isinstance(text, str):
        data = text.encode("utf-8", "surrogateescape")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(text).__name__}")
    if b"\0" in data or len(data) >= size:
        raise VarstoreError(VAR_ERR_PARAM, f"{what} must have at most {size - 1} bytes and no NUL")
    return data


def _value_text(value: Union[Text, int, float], what: str) -> Text:
    """A value as the server takes it: a number is written as its text
    (the server then stores an integer or a real), text as it is."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be str, bytes, int or float, not bool")
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            # The store takes only finite reals; "inf" would be kept as text.
            raise ValueError(f"{what} must be a finite number, not {value!r}")
        return repr(value)
    return value


def _decode(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _int32(value: int, what: str = "the number") -> bytes:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not -(2**31) <= value < 2**31:
        raise ValueError(f"{what} must fit 32 bits (-2147483648 to 2147483647), not {value}")
    return struct.pack("<i", value)


def _real(value: float, what: str) -> bytes:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    if not math.isfinite(value):
        raise ValueError(f"{what} must be a finite number, not {value!r}")
    return struct.pack("<d", float(value))


def _block(data: bytes) -> bytes:
    return data + b"\0" * (TEXT_SIZE - len(data))


def _read_key_file(path: str) -> str:
    try:
        with open(path, "r", encoding="ascii", errors="replace") as f:
            content = f.read(64 * 1024)
    except OSError as e:
        raise VarstoreError(VARC_ERR_KEY, f"cannot read {path}: {e.strerror}") from None
    for line in content.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            return line
    raise VarstoreError(VARC_ERR_KEY, f"{path} holds no key")


def _check_key(key: str, what: str) -> bytes:
    try:
        if len(key) != 40:
            raise ValueError
        z85.decode(key)
    except (ValueError, KeyError, TypeError):
        raise VarstoreError(VARC_ERR_KEY, f"the {what} is not a z85 key of 40 characters") from None
    return key.encode("ascii")


class _Reply:
    """The items of a reply after its status frame, checked one by one."""

    def __init__(self, procedure: str, frames: List[bytes]):
        self._procedure = procedure
        self._frames = frames
        self._next = 1

    def _bad(self) -> ProtocolError:
        return ProtocolError(VARC_ERR_PROTOCOL, f"malformed reply to {self._procedure}")

    def int32(self) -> int:
        if self._next >= len(self._frames) or len(self._frames[self._next]) != 4:
            raise self._bad()
        self._next += 1
        return struct.unpack("<i", self._frames[self._next - 1])[0]

    def text(self, size: int = TEXT_SIZE, fills: bool = False) -> str:
        """The next text item; with fills, one that fills all size bytes of
        a definition's field without a NUL (a record loaded from a file) is
        taken as the field's bytes."""
        if self._next >= len(self._frames):
            raise self._bad()
        item = self._frames[self._next]
        if len(item) > (size if fills else size - 1) or b"\0" in item:
            raise self._bad()
        self._next += 1
        return _decode(item)

    def real(self) -> float:
        if self._next >= len(self._frames) or len(self._frames[self._next]) != 8:
            raise self._bad()
        self._next += 1
        return struct.unpack("<d", self._frames[self._next - 1])[0]

    def end(self) -> None:
        if self._next != len(self._frames):
            raise self._bad()

    def remaining(self) -> int:
        return len(self._frames) - self._next


class _Request(NamedTuple):
    """One call as it travels: the procedure's name, its items, and how its reply is read."""

    procedure: str
    items: List[bytes]
    parse: Callable[[_Reply], object]


def _open_reply(procedure: str, frames: List[bytes]) -> _Reply:
    """Checks the status frame: raises for a malformed reply or a refused request."""
    if not frames or len(frames[0]) != 4:
        raise ProtocolError(VARC_ERR_PROTOCOL, f"malformed reply to {procedure}")
    status = struct.unpack("<i", frames[0])[0]
    if status == _STATUS_UNKNOWN_PROCEDURE:
        raise VarstoreError(VARC_ERR_NO_PROCEDURE, f"the server has no procedure {procedure}")
    if status != 0:
        raise VarstoreError(status, f"the server refused the {procedure} request")
    return _Reply(procedure, frames)


def _result(r: _Reply, procedure: str) -> None:
    result = r.int32()
    if result != VAR_OK:
        r.end()
        raise VarstoreError(result, procedure)


def _done(procedure: str) -> Callable[[_Reply], None]:
    def parse(r: _Reply) -> None:
        _result(r, procedure)
        r.end()

    return parse


def _value(procedure: str) -> Callable[[_Reply], str]:
    def parse(r: _Reply) -> str:
        _result(r, procedure)
        value = r.text()
        r.end()
        return value

    return parse


def _waited(procedure: str) -> Callable[[_Reply], bool]:
    def parse(r: _Reply) -> bool:
        result = r.int32()
        r.end()
        if result == VAR_ERR_WAIT:
            return False
        if result != VAR_OK:
            raise VarstoreError(result, procedure)
        return True

    return parse


def _created(r: _Reply) -> int:
    try:
        _result(r, "create_var")
    except VarstoreError as e:
        if e.code != VAR_ERR_UNAVAILABLE:
            raise
        # A running server answers so when its store holds all it may.
        raise VarstoreError(
            e.code, "create_var (the server holds as many variables as it may: see vard --max-variables)"
        ) from None
    ident = r.int32()
    r.end()
    return ident


def _found_id(r: _Reply) -> int:
    ident = r.int32()
    r.end()
    return ident


def _definitions(r: _Reply) -> List[Definition]:
    count = r.int32()
    if count < 0 or r.remaining() != 5 * count:
        raise r._bad()
    out = []
    for _ in range(count):
        name, desc, initval = r.text(NAME_SIZE, True), r.text(NAME_SIZE, True), r.text(fills=True)
        out.append(Definition(r.int32(), name, desc, initval, r.int32() != 0))
    r.end()
    return out


def _pairs(procedure: str) -> Callable[[_Reply], Dict[str, str]]:
    """Reads a reply of key and value texts (get_status, history_status)."""
    def parse(r: _Reply) -> Dict[str, str]:
        _result(r, procedure)
        count = r.int32()
        if count < 0 or r.remaining() != 2 * count:
            raise r._bad()
        out = {}
        for _ in range(count):
            key = r.text()
            out[key] = r.text()
        r.end()
        return out

    return parse


_status = _pairs("get_status")


# The most points one history answer holds.
HISTORY_MAX_POINTS = 10000


def _history_points(r: _Reply):
    _result(r, "history_range")
    kind, next_time, count = r.int32(), r.real(), r.int32()
    if count < 0 or r.remaining() != 7 * count:
        raise r._bad()
    points = []
    for _ in range(count):
        t, samples, skipped = r.real(), r.int32(), r.int32()
        low, high, mean = r.real(), r.real(), r.real()
        numbers = [None if math.isnan(x) else x for x in (low, high, mean)]
        points.append({"time": t, "samples": samples, "skipped": skipped, "min": numbers[0],
                       "max": numbers[1], "mean": numbers[2], "last": r.text()})
    r.end()
    return kind, next_time, points


def _history_value(r: _Reply):
    _result(r, "history_at")
    out = {"time": r.real(), "type": r.int32(), "value": r.text()}
    r.end()
    return out


class _Procedures:
    """The remote procedures, each built as a _Request and handed to
    _do: a Client runs it at once, a Batch queues it."""

    def _do(self, build: Callable[[], _Request]):
        raise NotImplementedError

    def create_var(
        self, name: Text, desc: Text = "", initval: Union[Text, int, float] = "", persist: bool = False
    ) -> int:
        """Creates a variable and returns the id the server gave it.  A number
        as initval is written as its text."""
        return self._do(
            lambda: _Request(
                "create_var",
                [
                    _encode(name, NAME_SIZE, "the name"),
                    _encode(desc, NAME_SIZE, "the description"),
                    _encode(_value_text(initval, "the initial value"), TEXT_SIZE, "the initial value"),
                    _int32(1 if persist else 0),
                ],
                _created,
            )
        )

    def update_var(
        self, id: int, name: Text, desc: Text, initval: Union[Text, int, float], persist: bool
    ) -> None:
        """Replaces the whole definition of variable id."""
        return self._do(
            lambda: _Request(
                "update_var",
                [
                    _int32(id, "the id"),
                    _encode(name, NAME_SIZE, "the name"),
                    _encode(desc, NAME_SIZE, "the description"),
                    _encode(_value_text(initval, "the initial value"), TEXT_SIZE, "the initial value"),
                    _int32(1 if persist else 0),
                ],
                _done("update_var"),
            )
        )

    def get_var_info(self, id: int) -> Definition:
        def parse(r: _Reply) -> Definition:
            _result(r, "get_var_info")
            d = Definition(
                id, r.text(NAME_SIZE, True), r.text(NAME_SIZE, True), r.text(fills=True), r.int32() != 0
            )
            r.end()
            return d

        return self._do(lambda: _Request("get_var_info", [_int32(id, "the id")], parse))

    def get_status(self) -> Dict[str, str]:
        """The store's status: how its changes reach the disk (the file, the
        journal, the last save, the disk state...), as texts by key; the keys
        are listed in docs/protocol.md."""
        return self._do(lambda: _Request("get_status", [], _status))

    def get_var_list(self) -> List[Definition]:
        """Every definition, ascending by id."""
        return self._do(lambda: _Request("get_var_list", [], _definitions))

    def get_var_id(self, name: Text) -> int:
        """The id of the variable called name, 0 when there is none."""
        return self._do(lambda: _Request("get_var_id", [_encode(name, TEXT_SIZE, "the name")], _found_id))

    def set_var(self, name: Text, value: Union[Text, int, float]) -> None:
        """Writes value; a number is written as its text, and the server
        decides the type from the text (see docs/protocol.md)."""
        return self._do(
            lambda: _Request(
                "set_var",
                [
                    _encode(name, TEXT_SIZE, "the name"),
                    _encode(_value_text(value, "the value"), TEXT_SIZE, "the value"),
                ],
                _done("set_var"),
            )
        )

    def get_var(self, name: Text) -> str:
        return self._do(lambda: _Request("get_var", [_encode(name, TEXT_SIZE, "the name")], _value("get_var")))

    def wait_int_var(self, name: Text, expected: int) -> bool:
        """Test-and-flip: True when the variable held expected and was flipped
        (0 becomes 1, any other value 0), False when it did not hold it."""
        return self._do(
            lambda: _Request(
                "wait_int_var",
                [_block(_encode(name, TEXT_SIZE, "the name")), _int32(expected, "expected")],
                _waited("wait_int_var"),
            )
        )

    def setd_var(self, id: int, value: Union[Text, int, float]) -> None:
        return self._do(
            lambda: _Request(
                "setd_var",
                [
                    _int32(id, "the id"),
                    _block(_encode(_value_text(value, "the value"), TEXT_SIZE, "the value")),
                ],
                _done("setd_var"),
            )
        )

    def getd_var(self, id: int) -> str:
        return self._do(lambda: _Request("getd_var", [_int32(id, "the id")], _value("getd_var")))

    def waitd_int_var(self, id: int, expected: int) -> bool:
        return self._do(
            lambda: _Request(
                "waitd_int_var", [_int32(id, "the id"), _int32(expected, "expected")], _waited("waitd_int_var")
            )
        )


_NOT_RUN = object()


class Batch(_Procedures):
    """Calls queued to be sent together by Client.run_batch, with many in
    flight on one connection and the replies read in order:

        b = Batch()
        speed = b.get_var("speed")          # each method returns the call's index
        made = b.create_var("flag", initval=0)
        client.run_batch(b)                 # one round trip instead of two
        print(b.result(speed), b.result(made))

    The methods are those of Client with the same arguments.  A call whose
    arguments cannot travel (a name too long...) takes its place all the
    same and gets that error as its result without being sent; a wrong
    argument type raises TypeError at once.  result(i) returns what the
    single call would return or raises its error; error(i) gives the error
    or None.  A batch may be run again (it sends every call again)."""

    def __init__(self):
        self._requests: List[Union[_Request, VarstoreError]] = []
        self._outcomes: List[object] = []

    def _do(self, build: Callable[[], _Request]) -> int:
        try:
            request: Union[_Request, VarstoreError] = build()
        except VarstoreError as e:
            request = e
        self._requests.append(request)
        self._outcomes.append(_NOT_RUN)
        return len(self._requests) - 1

    def __len__(self) -> int:
        return len(self._requests)

    def clear(self) -> None:
        self._requests.clear()
        self._outcomes.clear()

    def _outcome(self, index: int) -> object:
        if isinstance(index, bool) or not isinstance(index, int) or not 0 <= index < len(self._outcomes):
            raise IndexError(f"the batch holds no call {index!r}")
        outcome = self._outcomes[index]
        if outcome is _NOT_RUN:
            return VarstoreError(VARC_ERR_NOT_RUN, "the batch has not been run")
        return outcome

    def error(self, index: int) -> Optional[VarstoreError]:
        outcome = self._outcome(index)
        return outcome if isinstance(outcome, VarstoreError) else None

    def result(self, index: int):
        outcome = self._outcome(index)
        if isinstance(outcome, VarstoreError):
            raise outcome
        return outcome

    def results(self) -> list:
        """Every call's value or error, in order."""
        return [self._outcome(i) for i in range(len(self))]


class Client(_Procedures):
    """A connection to one varstore server."""

    def __init__(
        self,
        endpoint: Optional[str] = None,
        timeout: float = 5.0,
        server_public_key: Optional[str] = None,
        server_public_key_file: Optional[str] = None,
        client_secret_key: Optional[str] = None,
        client_secret_key_file: Optional[str] = None,
        context: Optional[zmq.Context] = None,
    ):
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise TypeError(f"the timeout must be a number of seconds, not {type(timeout).__name__}")
        if not 0 < timeout <= 2147483:
            raise VarstoreError(VAR_ERR_PARAM, "the timeout must be above 0 and at most 2147483 s")
        if endpoint is not None and not isinstance(endpoint, str):
            raise TypeError(f"the endpoint must be str, not {type(endpoint).__name__}")
        self._guarded = _folder_to_guard(endpoint, "VARSTORE_RPC_ENDPOINT")
        self.timeout = timeout
        self._context = context or zmq.Context.instance()
        self._curve = self._curve_keys(
            server_public_key, server_public_key_file, client_secret_key, client_secret_key_file
        )
        self.endpoint, self._local, self._own_user_only = _choose_endpoint(endpoint, self._curve is not None)
        self._unix = None  # the local connection, once made
        self._socket = None
        self._monitor = None
        self._ready = False
        self._open()  # finds a bad endpoint at once

    def _do(self, build: Callable[[], _Request]):
        request = build()
        replies, failure = self._exchange([[request.procedure.encode("ascii"), *request.items]], 1)
        if failure is not None:
            raise failure
        try:
            return request.parse(_open_reply(request.procedure, replies[0]))
        except ProtocolError as e:
            raise self._fail(e) from None

    def run_batch(self, batch: Batch, window: int = 0) -> None:
        """Runs every call of the batch with at most window calls unanswered at
        a time (0: DEFAULT_WINDOW; at most MAX_WINDOW), the whole batch within
        the client's timeout.  Returns when every call got its answer, whatever
        each call's own result.  Otherwise raises what stopped the batch
        (ServerUnreachable: timeout, refused, lost...): the calls answered
        before keep their results and every other call gets that error; the
        next call starts on a fresh connection, so no late reply is ever
        taken for another call's."""
        if not isinstance(batch, Batch):
            raise TypeError(f"the batch must be a Batch, not {type(batch).__name__}")
        if isinstance(window, bool) or not isinstance(window, int):
            raise TypeError(f"the window must be an int, not {type(window).__name__}")
        if not 0 <= window <= MAX_WINDOW:
            raise VarstoreError(VAR_ERR_PARAM, f"the window must be 0 to {MAX_WINDOW}, not {window}")
        sent = [i for i, r in enumerate(batch._requests) if isinstance(r, _Request)]
        for i, r in enumerate(batch._requests):
            batch._outcomes[i] = r if isinstance(r, VarstoreError) else _NOT_RUN
        frames = [[batch._requests[i].procedure.encode("ascii"), *batch._requests[i].items] for i in sent]
        replies, failure = self._exchange(frames, window or DEFAULT_WINDOW) if frames else ([], None)
        malformed = False
        for n, i in enumerate(sent):
            request = batch._requests[i]
            if n >= len(replies):
                batch._outcomes[i] = failure
                continue
            try:
                batch._outcomes[i] = request.parse(_open_reply(request.procedure, replies[n]))
            except VarstoreError as e:
                batch._outcomes[i] = e
                malformed = malformed or isinstance(e, ProtocolError)
        if malformed:
            self._close_sockets()  # a server that garbles one reply is not trusted with the next call
        if failure is not None:
            raise failure

    # -- the archive of vard (docs/history.md) ---------------------------

    def history_at(self, name: Text, time: float) -> Dict[str, object]:
        """The value of name in force at time (seconds since the epoch; 0 or
        less: back from the server's now): {"time", "type", "value"}."""
        return self._do(lambda: _Request(
            "history_at", [_encode(name, NAME_SIZE, "the name"), _real(time, "the time")],
            _history_value))

    def history_range(self, name: Text, start: float, end: float = 0, points: int = 0,
                      most: int = 1000000) -> List[Dict[str, object]]:
        """[start, end] of name: every sample (points 0; asked for piece
        after piece, at most `most`), else that many buckets, each a dict
        (time, samples, skipped, min, max, mean: None for no number, last)."""
        if isinstance(points, bool) or not isinstance(points, int) or not 0 <= points <= HISTORY_MAX_POINTS:
            raise VarstoreError(VAR_ERR_PARAM, f"points must be 0 to {HISTORY_MAX_POINTS}, not {points!r}")
        out: List[Dict[str, object]] = []
        while True:
            request = [_encode(name, NAME_SIZE, "the name"), _real(start, "the start"),
                       _real(end, "the end"), _int32(points), _int32(0)]
            _, next_time, piece = self._do(lambda: _Request("history_range", request, _history_points))
            out += piece
            if next_time == 0 or len(out) >= most:
                return out
            start = next_time

    def history_ranges(self, names: List[Text], start: float, end: float = 0, points: int = 0,
                       most: int = 1000000) -> Dict[str, List[Dict[str, object]]]:
        """history_range of several variables, by name."""
        return {name: self.history_range(name, start, end, points, most) for name in names}

    def history_status(self) -> Dict[str, str]:
        """The archive's figures (docs/history.md), texts by key."""
        return self._do(lambda: _Request("history_status", [], _pairs("history_status")))

    # -- connection -----------------------------------------------------

    def close(self) -> None:
        self._close_sockets()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        try:
            self._close_sockets()
        except Exception:
            pass

    def _curve_keys(self, server_key, server_key_file, client_key, client_key_file):
        if server_key and server_key_file:
            raise VarstoreError(VARC_ERR_KEY, "give the server public key as text or as a file, not both")
        if client_key and client_key_file:
            raise VarstoreError(VARC_ERR_KEY, "give the client secret key as text or as a file, not both")
        if server_key_file:
            server_key = _read_key_file(server_key_file)
        if client_key_file:
            client_key = _read_key_file(client_key_file)
        if not server_key:
            if client_key:
                raise VarstoreError(VARC_ERR_KEY, "a client key needs the server's public key as well")
            return None
        server = _check_key(server_key.strip(), "server public key")
        if client_key:
            secret = _check_key(client_key.strip(), "client secret key")
            public = zmq.curve_public(secret)
        else:
            public, secret = zmq.curve_keypair()
        return server, public, secret

    def _open(self) -> None:
        _check_folder(self._guarded, self.endpoint)
        if self._local:
            return  # connects at the first call
        s = self._context.socket(zmq.DEALER)
        s.setsockopt(zmq.LINGER, 0)
        s.setsockopt(zmq.IMMEDIATE, 1)
        s.setsockopt(zmq.MAXMSGSIZE, _MAX_REPLY_FRAME)
        if self.endpoint.startswith("tcp://["):
            s.setsockopt(zmq.IPV6, 1)  # ZeroMQ reaches an IPv6 address only when told
        if self._curve:
            s.curve_serverkey, s.curve_publickey, s.curve_secretkey = self._curve
        self._monitor = s.get_monitor_socket(
            zmq.EVENT_CONNECT_RETRIED
            | zmq.EVENT_DISCONNECTED
            | zmq.EVENT_HANDSHAKE_SUCCEEDED
            | zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL
            | zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL
            | zmq.EVENT_HANDSHAKE_FAILED_AUTH
        )
        self._socket = s
        self._ready = False
        try:
            s.connect(self.endpoint)
        except zmq.ZMQError as e:
            self._close_sockets()
            raise VarstoreError(VARC_ERR_ENDPOINT, f"endpoint {self.endpoint} is not usable: {e}") from None

    def _close_sockets(self) -> None:
        if getattr(self, "_unix", None) is not None:  # __del__ may run on a half-made client
            self._unix.close()
            self._unix = None
        _close_monitored(self._socket, self._monitor)
        self._socket = None
        self._monitor = None
        self._ready = False

    def _fail(self, error: VarstoreError) -> VarstoreError:
        self._close_sockets()
        return error

    _FAILURE_EVENTS = {
        zmq.EVENT_CONNECT_RETRIED: "refused",
        zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL: "handshake",
        zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL: "handshake",
        zmq.EVENT_HANDSHAKE_FAILED_AUTH: "handshake",
        zmq.EVENT_DISCONNECTED: "disconnected",
    }

    def _drain_monitor(self, counting) -> Optional[str]:
        first = None
        while self._monitor.poll(0):
            event = parse_monitor_message(self._monitor.recv_multipart())["event"]
            if event == zmq.EVENT_HANDSHAKE_SUCCEEDED:
                self._ready = True
            elif event == zmq.EVENT_DISCONNECTED:
                self._ready = False
            kind = self._FAILURE_EVENTS.get(event)
            if first is None and kind in counting:
                first = kind
        return first

    def _exchange(self, requests: List[List[bytes]], window: int):
        """Sends the requests on the DEALER socket with at most window of them
        unanswered, and reads the replies (without their delimiter) in order,
        all within the timeout.  Returns (replies, None), or the replies
        read so far and the error that stopped the exchange, with the
        sockets closed so that no late reply can reach a later call."""
        try:
            return self._pipeline(requests, window)
        except BaseException:
            self._close_sockets()  # interrupted (KeyboardInterrupt...) with requests out
            raise

    def _connect_local(self, deadline: float) -> None:
        _check_folder(self._guarded, self.endpoint)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            s.connect(self.endpoint[len("unix://") :])
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            raise ServerUnreachable(VARC_ERR_REFUSED, f"no server listens at {self.endpoint}") from None
        except socket.timeout:
            s.close()
            raise ServerUnreachable(VARC_ERR_TIMEOUT, f"no connection to {self.endpoint} in {self.timeout} s") from None
        except OSError as e:
            s.close()
            raise ServerUnreachable(VARC_ERR_REFUSED, f"cannot connect to {self.endpoint}: {e.strerror}") from None
        if self._own_user_only:
            pid, uid, gid = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
            if uid != os.geteuid():
                s.close()
                raise VarstoreError(
                    VARC_ERR_NOT_PRIVATE,
                    f"the server at {self.endpoint} runs as uid {uid}, not as this user (uid {os.geteuid()}): "
                    "not calling it (give the endpoint explicitly to trust it)",
                )
        self._unix = s
        self._unix_buffer = b""
        self._unix_answered = False

    def _local_pipeline(self, requests: List[List[bytes]], window: int):
        """The local endpoint's exchange: requests framed and written together,
        replies read in as few reads as come (docs/protocol.md)."""
        deadline = time.monotonic() + self.timeout
        if self._unix is None:
            self._connect_local(deadline)
        s = self._unix
        replies: List[List[bytes]] = []
        sent = 0
        frames: List[bytes] = []

        def lost():
            what = (
                f"the connection to {self.endpoint} broke before the reply came"
                if self._unix_answered
                else f"the server at {self.endpoint} closed the connection before any reply"
            )
            return replies, self._fail(ServerUnreachable(VARC_ERR_LOST, what))

        while len(replies) < len(requests):
            if sent - len(replies) < window and sent < len(requests):
                out = b"".join(_local_message(r) for r in requests[sent : len(replies) + window])
                sent = min(len(requests), len(replies) + window)
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                s.settimeout(left)
                try:
                    s.sendall(out)
                except (BrokenPipeError, ConnectionResetError):
                    if sent > window or replies or self._unix_buffer:
                        return lost()
                    # The server closed this connection while it was idle (it
                    # stopped or restarted): nothing of this call left, so a
                    # fresh connection takes it whole.
                    self._close_sockets()
                    self._connect_local(deadline)
                    s = self._unix
                    try:
                        s.sendall(out)
                    except OSError:
                        return lost()
                except socket.timeout:
                    break
                except OSError:
                    return lost()
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                chunk = s.recv(1 << 16)
            except socket.timeout:
                break
            except OSError:
                return lost()
            if not chunk:
                return lost()
            buf = self._unix_buffer + chunk
            at = 0
            while len(buf) - at >= 4:
                (header,) = struct.unpack_from("<I", buf, at)
                length = header & 0x7FFFFFFF
                if length > _MAX_REPLY_FRAME:
                    return replies, self._fail(
                        ProtocolError(VARC_ERR_PROTOCOL, f"a reply from {self.endpoint} holds a frame too large")
                    )
                if len(buf) - at - 4 < length:
                    break
                frames.append(buf[at + 4 : at + 4 + length])
                at += 4 + length
                if not header & 0x80000000:
                    if not self._unix_answered and not replies and len(frames) == 2 and frames[0] == b"refused":
                        # The server said why it does not serve this connection.
                        self._close_sockets()
                        self._unix_buffer = b""
                        return [], self._fail(
                            ServerUnreachable(VARC_ERR_HANDSHAKE, _refusal_text(self.endpoint, frames[1]))
                        )
                    replies.append(frames)
                    frames = []
                    self._unix_answered = True
            self._unix_buffer = buf[at:]
            if len(replies) > len(requests):
                return replies, self._fail(
                    ProtocolError(VARC_ERR_PROTOCOL, f"a reply from {self.endpoint} answers no request")
                )
        if len(replies) == len(requests):
            return replies, None
        return replies, self._fail(ServerUnreachable(VARC_ERR_TIMEOUT, f"no reply from {self.endpoint} in {self.timeout} s"))

    def _pipeline(self, requests: List[List[bytes]], window: int):
        if self._local:
            return self._local_pipeline(requests, window)
        deadline = time.monotonic() + self.timeout
        if self._socket is not None:
            self._drain_monitor(())
            if not self._ready:
                self._close_sockets()
            else:
                # Made while the folder was missing, the connection may have
                # reached a folder that someone made since.
                try:
                    _check_folder(self._guarded, self.endpoint)
                except FolderNotPrivate:
                    self._close_sockets()
                    raise
        if self._socket is None:
            self._open()
        replies: List[List[bytes]] = []
        sent = 0
        while True:
            blocked = False  # the socket takes no more requests for now
            while not blocked and sent < len(requests) and sent - len(replies) < window:
                try:
                    # The empty delimiter first, as a REQ socket would put it.
                    self._socket.send_multipart([b"", *requests[sent]], flags=zmq.DONTWAIT)
                    sent += 1
                except zmq.Again:
                    blocked = True
            answered = len(replies)
            while len(replies) < sent:
                try:
                    frames = self._socket.recv_multipart(zmq.DONTWAIT)
                except zmq.Again:
                    break
                if not frames or frames[0] != b"":
                    return replies, self._fail(
                        ProtocolError(VARC_ERR_PROTOCOL, f"a reply from {self.endpoint} lacks the empty delimiter")
                    )
                replies.append(frames[1:])
            if len(replies) == len(requests):
                self._ready = True
                return replies, None
            if len(replies) > answered and not blocked and sent < len(requests):
                continue  # room in the window again
            # With requests out, any news of the connection means it broke
            # under them; before that, a retry or a refused handshake tells why not.
            waiting = sent > len(replies)
            failure = self._drain_monitor(
                ("refused", "handshake", "disconnected") if waiting else ("refused", "handshake")
            )
            if failure is not None and waiting:
                return replies, self._fail(
                    ServerUnreachable(VARC_ERR_LOST, f"the connection to {self.endpoint} broke before the reply came")
                )
            if failure == "refused":
                return replies, self._fail(ServerUnreachable(VARC_ERR_REFUSED, f"no server listens at {self.endpoint}"))
            if failure == "handshake":
                return replies, self._fail(
                    ServerUnreachable(
                        VARC_ERR_HANDSHAKE,
                        f"the server at {self.endpoint} refused the connection "
                        + (
                            "(CURVE keys wrong or not let in)"
                            if self._curve
                            else "(it may require CURVE: give its public key)"
                        ),
                    )
                )
            left = deadline - time.monotonic()
            if left <= 0:
                what = "no reply from" if waiting else "no connection to"
                return replies, self._fail(ServerUnreachable(VARC_ERR_TIMEOUT, f"{what} {self.endpoint} in {self.timeout} s"))
            poller = zmq.Poller()
            poller.register(self._socket, zmq.POLLIN | (zmq.POLLOUT if blocked else 0))
            poller.register(self._monitor, zmq.POLLIN)
            poller.poll(left * 1000)


# ---- The change stream ----

_EVENT_KINDS = {1: "value", 2: "define", 3: "clear", 4: "current"}
_RECORD = struct.Struct("<QqIiBBBBBBBB")  # 32 bytes: see docs/protocol.md
_BATCH_RESUBSCRIBE = 2.0
_PING_AFTER = 1.0
_SILENCE_LIMIT = 7.0


class Event(NamedTuple):
    kind: str
    seq: int = 0
    run_id: int = 0
    time_ns: int = 0
    id: int = 0
    name: str = ""
    type: int = 0
    value: str = ""
    desc: str = ""
    initval: str = ""
    persist: bool = False
    skipped: int = 0
    reason: str = ""


def default_events_endpoint() -> Optional[str]:
    """The events endpoint a server uses when none is configured, or None (a tcp server).

    The server's rule (src/common/endpoint_rule.h): VARSTORE_EVENTS_ENDPOINT
    when set and not empty, else "events" beside an ipc rpc endpoint."""
    configured = os.environ.get("VARSTORE_EVENTS_ENDPOINT", "")
    if configured:
        return configured
    rpc = default_endpoint()
    if not rpc.startswith("ipc://") or "/" not in rpc[6:]:
        return None
    return rpc[: rpc.rfind("/") + 1] + "events"


def _records(payload: bytes):
    offset = 0
    while offset < len(payload):
        if len(payload) - offset < _RECORD.size:
            raise ValueError("short record")
        seq, time_ns, skipped, ident, kind, vtype, persist, n, v, d, i, _ = _RECORD.unpack_from(payload, offset)
        offset += _RECORD.size
        if n > 31 or d > 31 or kind not in _EVENT_KINDS or len(payload) - offset < n + v + d + i:
            raise ValueError("bad record")
        texts = []
        for size in (n, v, d, i):
            texts.append(_decode(payload[offset : offset + size]))
            offset += size
        yield seq, time_ns, skipped, ident, _EVENT_KINDS[kind], vtype, persist, texts


class Subscription:
    """A subscriber of a server's change stream; iterate it for events."""

    def __init__(
        self,
        endpoint: Optional[str] = None,
        patterns: Optional[List[str]] = None,
        deadband: float = 0.0,
        interval: float = 0.0,
        server_public_key: Optional[str] = None,
        server_public_key_file: Optional[str] = None,
        client_secret_key: Optional[str] = None,
        client_secret_key_file: Optional[str] = None,
        context: Optional[zmq.Context] = None,
        final_after_quiet: bool = False,
    ):
        self._curve = Client._curve_keys(
            self, server_public_key, server_public_key_file, client_secret_key, client_secret_key_file
        )
        # As the C client: an endpoint given is taken as it is (unix://: the
        # local endpoint, which carries the stream too); else
        # VARSTORE_EVENTS_ENDPOINT; else the local endpoint where calls take
        # it by default (under the same checks); else the default events one.
        self._guarded = _folder_to_guard(endpoint, "VARSTORE_EVENTS_ENDPOINT")
        self._own_user_only = False
        if not endpoint and not os.environ.get("VARSTORE_EVENTS_ENDPOINT", ""):
            chosen, local, own_user_only = _choose_endpoint(None, self._curve is not None)
            if local:
                endpoint, self._own_user_only = chosen, own_user_only
                self._guarded = _folder_to_guard(None, "VARSTORE_LOCAL_ENDPOINT") if own_user_only else ""
        self.endpoint = endpoint or default_events_endpoint()
        self._local = bool(self.endpoint) and self.endpoint.startswith("unix://")
        self._refusal: Optional[VarstoreError] = None
        if not self.endpoint:
            raise VarstoreError(VARC_ERR_ENDPOINT, "no events endpoint: set VARSTORE_EVENTS_ENDPOINT or give one")
        _check_folder(self._guarded, self.endpoint)  # before a context is made for nothing
        self._patterns = [_encode(p, NAME_SIZE, "a pattern") for p in (patterns or [])]
        for p in self._patterns:
            if not p or (b"*" in p and p.index(b"*") != len(p) - 1):
                raise VarstoreError(VAR_ERR_PARAM, "a pattern is empty or has a '*' that is not at its end")
        if len(self._patterns) > 1024:
            raise VarstoreError(VAR_ERR_PARAM, "more than 1024 patterns")
        if not (0 <= deadband <= 1e300) or not (0 <= interval <= 86400):
            raise VarstoreError(VAR_ERR_PARAM, "the deadband or interval is out of range")
        self._deadband = float(deadband)
        self._final_after_quiet = bool(final_after_quiet)
        self._interval_ms = int(round(interval * 1000))
        self._own_context = context is None and not self._local
        self._context = None if self._local else context or zmq.Context()
        self.error = ""
        self._token = 0
        self._phase = "waiting"  # waiting, snapshot, live, stopped, refused
        self._run_id = 0
        self._had_stream = False
        self._reason = "reconnect"
        self._queue: List[Event] = []
        self._socket = None
        self._monitor = None
        self._unix = None  # over the local endpoint: the connection, once made
        self._unix_buffer = b""
        self._retry_at = 0.0
        self._broke = ""  # why the local connection went, until said
        self._open()

    def _open(self) -> None:
        _check_folder(self._guarded, self.endpoint)
        now = time.monotonic()
        self._sent_at = self._heard_at = self._pinged_at = now
        self._connected = False
        if self._local:
            self._socket = _LOCAL_CHANNEL  # the connection (self._unix) is made in _read_local_news
            self._retry_at = 0.0
            return
        s = self._context.socket(zmq.DEALER)
        s.setsockopt(zmq.LINGER, 0)
        s.setsockopt(zmq.IMMEDIATE, 1)
        s.setsockopt(zmq.RCVHWM, 64)
        s.setsockopt(zmq.MAXMSGSIZE, 1 << 20)
        s.setsockopt(zmq.RECONNECT_IVL, 100)
        s.setsockopt(zmq.RECONNECT_IVL_MAX, 1000)
        if self._curve:
            s.curve_serverkey, s.curve_publickey, s.curve_secretkey = self._curve
        self._monitor = s.get_monitor_socket(
            zmq.EVENT_CONNECT_RETRIED
            | zmq.EVENT_DISCONNECTED
            | zmq.EVENT_HANDSHAKE_SUCCEEDED
            | zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL
            | zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL
            | zmq.EVENT_HANDSHAKE_FAILED_AUTH
        )
        self._socket = s
        try:
            s.connect(self.endpoint)
        except zmq.ZMQError as e:
            self.close()
            raise VarstoreError(VARC_ERR_ENDPOINT, f"endpoint {self.endpoint} is not usable: {e}") from None

    def _close_sockets(self) -> None:
        if self._local:
            self._drop_local()
        else:
            _close_monitored(self._socket, self._monitor)
        self._socket = None
        self._monitor = None

    def _drop_local(self) -> None:
        if self._unix is not None:
            self._unix.close()
        self._unix = None
        self._unix_buffer = b""

    def _send(self, frames: List[bytes]) -> None:
        """Sends one message now; nothing when not connected (sent again
        once the connection is made)."""
        if self._local:
            if self._unix is None:
                return
            # Whole or not at all: a message cut by a full socket would
            # garble the stream (the server reads the subscriber's requests
            # at once, so the wait is short).
            self._unix.settimeout(5.0)
            try:
                self._unix.sendall(_local_message(frames))
            except OSError:
                pass  # the read finds the end, and what the server said before it
            finally:
                self._unix.setblocking(False)
            return
        try:
            self._socket.send_multipart(frames, zmq.DONTWAIT)
        except zmq.ZMQError:
            pass

    def close(self) -> None:
        if self._socket is not None and self._phase in ("snapshot", "live"):
            self._send([b"bye"])
        self._close_sockets()
        if self._own_context and self._context is not None:
            self._context.term()
            self._context = None

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __iter__(self):
        while True:
            yield self.next(None)

    def events(self, timeout: Optional[float] = None):
        """Yields events until none comes within timeout seconds (None: never stops)."""
        while True:
            e = self.next(timeout)
            if e is None:
                return
            yield e

    def _subscribe(self) -> None:
        self._token = (self._token + 1) & 0xFFFFFFFF
        self._sent_at = time.monotonic()
        params = struct.pack("<Iid", self._token, self._interval_ms, self._deadband)
        if self._final_after_quiet:
            params += struct.pack("<I", 1)  # flags: the final value after quiet
        self._send([b"subscribe", params] + self._patterns)

    def _lose(self, reason: str) -> None:
        if self._phase in ("snapshot", "live"):
            self._reason = reason
        if self._phase != "refused":
            self._phase = "waiting"

    def _push(self, kind: str, **fields) -> None:
        self._queue.append(Event(kind, run_id=self._run_id, **fields))

    def _connection_made(self) -> bool:
        """A new connection: subscribes on it; False when it may not be used."""
        # A folder missing at the start may have been made since by someone else.
        try:
            _check_folder(self._guarded, self.endpoint)
        except FolderNotPrivate as e:
            self._refuse(e)
            return False
        self._connected = True
        self.error = ""
        self._heard_at = time.monotonic()
        if self._phase != "refused":
            self._lose("reconnect")
            self._subscribe()
        return True

    def _refuse(self, e: VarstoreError) -> None:
        self._refusal = e
        self.error = e.message
        self._phase = "refused"
        self._close_sockets()

    def _read_local_news(self) -> None:
        """The local connection's news: a break, or a new connection when one is due."""
        if self._broke:
            self.error, self._broke = self._broke, ""
            self._connected = False
        if self._unix is not None or time.monotonic() < self._retry_at:
            return
        self._retry_at = time.monotonic() + 0.1
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(1.0)
        try:
            s.connect(self.endpoint[len("unix://") :])
        except OSError as e:
            s.close()
            if "refused this connection" not in self.error:  # a retry after a refusal is no news
                self.error = (
                    f"no server listens at {self.endpoint}"
                    if isinstance(e, (FileNotFoundError, ConnectionRefusedError))
                    else f"cannot connect to {self.endpoint}: {e}"
                )
            return
        if self._own_user_only:
            pid, uid, gid = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
            if uid != os.geteuid():
                s.close()
                self._refuse(
                    VarstoreError(
                        VARC_ERR_NOT_PRIVATE,
                        f"the server at {self.endpoint} runs as uid {uid}, not as this user (uid {os.geteuid()}): "
                        "not subscribing (give the endpoint explicitly to trust it)",
                    )
                )
                return
        s.setblocking(False)
        self._unix = s
        self._unix_buffer = b""
        self._connection_made()

    def _receive_local(self) -> Optional[List[bytes]]:
        """One whole message of the local connection, or None."""
        if self._unix is None:
            return None
        frames, end = _local_frames(self._unix_buffer, 0)
        if frames is None:
            try:
                data = self._unix.recv(1 << 16)
            except (BlockingIOError, InterruptedError):
                return None
            except OSError:
                data = b""
            if not data:
                self._drop_local()
                self._broke = f"the connection to {self.endpoint} broke"
                return None
            self._unix_buffer += data
            frames, end = _local_frames(self._unix_buffer, 0)
            if frames is None:
                return None
        self._unix_buffer = self._unix_buffer[end:]
        if len(frames) == 2 and frames[0] == b"refused":
            # The server does not serve this connection and said why.
            self._drop_local()
            self._connected = False
            self.error = _refusal_text(self.endpoint, frames[1])
            return None
        return frames

    def _read_monitor(self) -> None:
        if self._local:
            self._read_local_news()
            return
        while self._monitor.poll(0):
            event = parse_monitor_message(self._monitor.recv_multipart())["event"]
            if event == zmq.EVENT_HANDSHAKE_SUCCEEDED:
                if not self._connection_made():
                    return
            elif event == zmq.EVENT_DISCONNECTED:
                self._connected = False
                if "CURVE" not in self.error:
                    self.error = f"the connection to {self.endpoint} broke"
            elif event == zmq.EVENT_CONNECT_RETRIED:
                if "CURVE" not in self.error:  # a retry after a refusal is no news
                    self.error = f"no server listens at {self.endpoint}"
            elif event in (
                zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL,
                zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL,
                zmq.EVENT_HANDSHAKE_FAILED_AUTH,
            ):
                self.error = f"the server at {self.endpoint} refused the connection (CURVE keys)"

    def _maintain(self) -> None:
        now = time.monotonic()
        if not self._connected or self._phase == "refused":
            return
        if now - self._heard_at > _SILENCE_LIMIT:
            self.error = f"the server at {self.endpoint} went silent"
            self._close_sockets()
            self._lose("reconnect")
            self._open()
            return
        if self._phase == "waiting" and now - self._sent_at > _BATCH_RESUBSCRIBE:
            self._subscribe()
        # One ping per silence: a server that does not answer is given up at
        # the silence limit, so pings never pile up while it is stopped.
        if now - self._heard_at > _PING_AFTER and self._pinged_at <= self._heard_at:
            self._send([b"ping"])
            self._pinged_at = now

    def _handle(self, frames: List[bytes]) -> None:
        if len(frames) < 2 or len(frames[1]) != 8:
            return
        kind = frames[0]
        run = struct.unpack("<Q", frames[1])[0]
        payload = frames[2] if len(frames) > 2 else b""
        if kind == b"subscribed":
            if len(payload) != 4 or struct.unpack("<I", payload)[0] != self._token or self._phase == "refused":
                return
            resync = self._had_stream
            reason = "restart" if run != self._run_id else self._reason
            self._had_stream = True
            self._run_id = run
            if resync:
                self._push("resync", reason=reason)
            self._phase = "snapshot"
        elif kind == b"events":
            if self._phase not in ("snapshot", "live") or run != self._run_id:
                return
            try:
                records = list(_records(payload))
            except ValueError:
                self.error = f"malformed events from {self.endpoint}"
                self._lose("reconnect")
                self._subscribe()
                return
            for seq, time_ns, skipped, ident, k, vtype, persist, (n, v, d, i) in records:
                self._push(k, seq=seq, time_ns=time_ns, id=ident, name=n, type=vtype, value=v,
                           desc=d, initval=i, persist=bool(persist), skipped=skipped)
        elif kind == b"synced":
            if self._phase == "snapshot" and run == self._run_id and len(payload) == 8:
                self._push("synced", seq=struct.unpack("<Q", payload)[0])
                self._phase = "live"
        elif kind == b"stopped":
            if self._phase in ("snapshot", "live"):
                self._push("stopped")
            if self._phase != "refused":
                self._phase = "stopped"
            self._reason = "restart"
        elif kind == b"dropped":
            self._lose("dropped")
            self._subscribe()
        elif kind == b"unknown":
            if self._phase != "waiting" or time.monotonic() - self._sent_at > _BATCH_RESUBSCRIBE:
                self._lose("reconnect")
                self._subscribe()
        elif kind == b"error" and len(payload) >= 4 and self._phase == "waiting":
            code = struct.unpack("<i", payload[:4])[0]
            self.error = "the server refused the subscription: " + _decode(payload[4:])
            if code == VAR_ERR_PARAM:
                self._phase = "refused"

    def next(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event, or None when none came within timeout seconds (None: no limit).

        Raises VarstoreError(VAR_ERR_PARAM) when the server refused the subscription, and
        FolderNotPrivate when a connection was made into a default folder that is not private."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if self._queue:
                return self._queue.pop(0)
            if self._phase == "refused":
                raise self._refusal or VarstoreError(VAR_ERR_PARAM, self.error)
            self._read_monitor()
            if self._socket is None:
                continue
            self._maintain()
            if self._local:
                try:
                    frames = self._receive_local()
                except ProtocolError as e:
                    self.error = e.message
                    self._drop_local()
                    frames = None
            else:
                try:
                    frames = self._socket.recv_multipart(zmq.DONTWAIT)
                except zmq.Again:
                    frames = None
            if frames is not None:
                self._heard_at = time.monotonic()
                self._handle(frames)
                continue
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                return None
            wait = 0.2 if deadline is None else min(0.2, deadline - now)
            if self._local:
                if self._unix is None:
                    time.sleep(max(0.0, min(wait, self._retry_at - now)))
                else:
                    select.select([self._unix], [], [], wait)
                continue
            poller = zmq.Poller()
            poller.register(self._socket, zmq.POLLIN)
            poller.register(self._monitor, zmq.POLLIN)
            poller.poll(int(wait * 1000) + 1)


# ---- The shared view (docs/view.md) ----
#
# The numbers of its layout, as src/common/view_layout.h holds them.
_VIEW_MAGIC = 0x3157454956524156
_VIEW_LAYOUT = 1
_VIEW_HEADER = 4096
_VIEW_SLOT = 320
_VIEW_FIRST_SLOTS = 1024
_VIEW_MAX_SEGMENTS = 20
_SLOT_FREE = -1
_HEADER = struct.Struct("<QIIQIIIIIIQ")  # magic, layout, segment, boot, slot size, first slots,
#                                           closed, segments, slot count, (pad), directory
_SLOT = struct.Struct("<QIiiIq32s")  # version, serial, id, type, length, number, name


class ViewVar(NamedTuple):
    """A value read through the view."""

    name: str
    id: int
    type: int  # VAR_TYPE_*
    value: Union[int, float, str]
    text: str  # as get_var gives it
    version: int


class View:
    """A read-only image of the whole store that the server on this machine
    hands over on its local endpoint; reads copy a value out of shared memory
    without a call.  Only a user that may read every variable gets it (the
    server's own, and those of vard --view-allow-user): else VarstoreError
    with VAR_ERR_DENIED.

        with View() as v:
            print(v.get("speed").value)      # 1500
            v.get("speed").version           # grows with every change

    get() finds a variable by name (or by id: get(id=101)), also one defined
    after the view was opened.  A stopped store raises VarstoreError with
    VARC_ERR_STALE: reopen() takes the image of the server running now.  One
    thread at a time."""

    def __init__(self, endpoint: Optional[str] = None, timeout: float = 5.0):
        import mmap as _mmap

        self._mmap_module = _mmap
        self._timeout = timeout
        chosen, local, own_user_only = _choose_endpoint(endpoint, False)
        if not local:
            if endpoint:
                raise VarstoreError(VARC_ERR_ENDPOINT, f"the view comes only over a local endpoint (unix://PATH), not {chosen}")
            raise ServerUnreachable(VARC_ERR_REFUSED, "no server offers a local endpoint here")
        _check_folder(_folder_to_guard(endpoint, "VARSTORE_LOCAL_ENDPOINT"), chosen)
        self.endpoint = chosen
        self._path = chosen[len("unix://"):]
        self._own_user_only = own_user_only
        self._sock = None
        self._segments: List = []
        self._index: Dict = {}
        self._ids: Dict = {}
        self._indexed = None
        self._open()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        for m in self._segments:
            m.close()
        self._segments = []
        self._index, self._ids, self._indexed = {}, {}, None
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def reopen(self) -> None:
        self.close()
        self._open()

    def _open(self) -> None:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self._timeout)
        try:
            s.connect(self._path)
        except OSError as e:
            s.close()
            raise ServerUnreachable(VARC_ERR_REFUSED, f"no server listens at {self.endpoint}: {e.strerror}") from None
        if self._own_user_only:
            creds = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            if struct.unpack("3i", creds)[1] != os.geteuid():
                s.close()
                raise VarstoreError(VARC_ERR_NOT_PRIVATE, f"the server at {self.endpoint} does not run as this user")
        self._sock = s
        self._take_segments(0)

    def _take_segments(self, first: int) -> None:
        s = self._sock
        s.sendall(_local_message([b"view", struct.pack("<i", first)]))
        data, fds = b"", []
        frames = None
        while frames is None:
            try:
                chunk, got, _flags, _addr = socket.recv_fds(s, 4096, 8 + _VIEW_MAX_SEGMENTS)
            except OSError as e:
                raise ServerUnreachable(VARC_ERR_TIMEOUT, f"no view came: {e}") from None
            fds += got
            if not chunk:
                for fd in fds:
                    os.close(fd)
                raise ServerUnreachable(VARC_ERR_LOST, "the server closed the view's connection")
            data += chunk
            frames = self._frames(data)
        try:
            if len(frames) == 2 and frames[0] == b"refused":
                raise ServerUnreachable(VARC_ERR_HANDSHAKE, "the server refused the connection: " + _decode(frames[1]))
            if frames and frames[0] == struct.pack("<i", _STATUS_UNKNOWN_PROCEDURE):
                raise VarstoreError(VAR_ERR_UNAVAILABLE, "the server hands over no view")
            if len(frames) != 3 or any(len(f) != 4 for f in frames) or frames[0] != b"\0\0\0\0":
                raise ProtocolError(VARC_ERR_PROTOCOL, "the reply to view is malformed")
            result, count = struct.unpack("<i", frames[1])[0], struct.unpack("<i", frames[2])[0]
            if result == VAR_ERR_DENIED:
                raise VarstoreError(result, "the server hands its view only to users that may read every variable")
            if result != VAR_OK:
                raise VarstoreError(result, "the server serves no view" if result == VAR_ERR_UNAVAILABLE else "")
            if count != len(fds) or (first == 0 and not fds):
                raise ProtocolError(VARC_ERR_PROTOCOL, f"{len(fds)} descriptors for {count} segments")
            for i, fd in enumerate(fds):
                index = first + i
                size = os.fstat(fd).st_size
                need = _VIEW_HEADER + (_VIEW_FIRST_SLOTS << index) * _VIEW_SLOT
                if index != len(self._segments) or size < need:
                    raise ProtocolError(VARC_ERR_PROTOCOL, f"segment {index} is not of this view")
                m = self._mmap_module.mmap(fd, size, self._mmap_module.MAP_SHARED, self._mmap_module.PROT_READ)
                h = _HEADER.unpack_from(m, 0)
                boot = _HEADER.unpack_from(self._segments[0], 0)[3] if self._segments else h[3]
                if h[0] != _VIEW_MAGIC or h[1] != _VIEW_LAYOUT or h[2] != index or h[4] != _VIEW_SLOT or h[5] != _VIEW_FIRST_SLOTS or h[3] != boot:
                    m.close()
                    raise ProtocolError(VARC_ERR_PROTOCOL, f"segment {index} is not of this view")
                self._segments.append(m)
        finally:
            for fd in fds:
                os.close(fd)

    @staticmethod
    def _frames(data: bytes):
        frames, at, more = [], 0, True
        while more:
            if len(data) < at + 4:
                return None
            (header,) = struct.unpack_from("<I", data, at)
            length = header & 0x7FFFFFFF
            if len(data) < at + 4 + length:
                return None
            frames.append(data[at + 4 : at + 4 + length])
            at += 4 + length
            more = bool(header & 0x80000000)
        return frames

    def _header(self):
        if not self._segments:
            raise VarstoreError(VARC_ERR_STALE, "the view is closed")
        return _HEADER.unpack_from(self._segments[0], 0)

    def _slot(self, index: int):
        """(memory, offset) of a slot, taking new segments when the view grew."""
        n = index // _VIEW_FIRST_SLOTS + 1
        segment = n.bit_length() - 1
        if segment >= _VIEW_MAX_SEGMENTS:
            return None
        if segment >= len(self._segments):
            if segment >= self._header()[7]:
                return None
            self._take_segments(len(self._segments))
            if segment >= len(self._segments):
                return None
        base = _VIEW_FIRST_SLOTS * ((1 << segment) - 1)
        return self._segments[segment], _VIEW_HEADER + (index - base) * _VIEW_SLOT

    def _read(self, index: int, with_text: bool = True):
        """The slot's fields under its sequence lock: (version, serial, id, type, number, name, text)."""
        place = self._slot(index)
        if place is None:
            return None
        m, at = place
        deadline = None
        while True:
            (before,) = struct.unpack_from("<Q", m, at)
            version, serial, ident, kind, length, number, name = _SLOT.unpack_from(m, at)
            text = bytes(m[at + 64 : at + 64 + min(length, TEXT_SIZE - 1)]) if with_text and kind == VAR_TYPE_STRING else b""
            if before % 2 == 0 and version == before and struct.unpack_from("<Q", m, at)[0] == before:
                return version, serial, ident, kind, number, _decode(name.split(b"\0", 1)[0]), _decode(text)
            if deadline is None:
                deadline = time.monotonic() + 1.0
            elif time.monotonic() > deadline:
                raise VarstoreError(VARC_ERR_TIMEOUT, "a variable stayed in mid-write: its writer stopped")

    def _stale(self) -> None:
        if self._header()[6] != 0:
            raise VarstoreError(VARC_ERR_STALE, "the store behind the view stopped")

    def _rebuild(self) -> None:
        for _ in range(64):
            directory, count = self._header()[10], self._header()[8]
            index, ids = {}, {}
            for i in range(count):
                got = self._read(i, with_text=False)
                if got is None:
                    break
                if got[3] != _SLOT_FREE:
                    index.setdefault(got[5], i)
                    ids.setdefault(got[2], i)
            self._index, self._ids = index, ids
            if self._header()[10] == directory:
                self._indexed = directory
                return

    def _find(self, name: Optional[str], ident: Optional[int]) -> int:
        for round in range(2):
            if round == 1 or self._header()[10] != self._indexed:
                self._rebuild()
            slot = self._index.get(name) if name is not None else self._ids.get(ident)
            if slot is None:
                continue
            got = self._read(slot, with_text=False)
            if got is not None and got[3] != _SLOT_FREE and (got[5] == name if name is not None else got[2] == ident):
                return slot
        raise VarstoreError(VAR_ERR_NOT_FOUND, f"no variable {name if name is not None else ident} in the view")

    def get(self, name: Optional[str] = None, id: Optional[int] = None) -> ViewVar:
        """The variable's current value, found by name or id."""
        if (name is None) == (id is None):
            raise VarstoreError(VAR_ERR_PARAM, "give a name or an id")
        self._stale()
        slot = self._find(name, id)
        got = self._read(slot)
        if got is None or got[3] == _SLOT_FREE:
            raise VarstoreError(VAR_ERR_NOT_FOUND, "the variable left the view")
        version, _serial, ident, kind, number, vname, text = got
        if kind == VAR_TYPE_INT:
            value = struct.unpack("<q", struct.pack("<q", number))[0]
            text = str(value)
        elif kind == VAR_TYPE_DOUBLE:
            value = struct.unpack("<d", struct.pack("<q", number))[0]
            text = f"{value:.8f}"
        else:
            value = text
        return ViewVar(vname, ident, kind, value, text, version)

    def check(self) -> None:
        """Raises VarstoreError with VARC_ERR_STALE once the store stopped,
        restarted or its server died (one poll of the view's connection)."""
        self._stale()
        import select

        if self._sock is None or select.select([self._sock], [], [], 0)[0]:
            raise VarstoreError(VARC_ERR_STALE, "the server of the view has gone")

