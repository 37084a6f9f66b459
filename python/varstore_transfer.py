"""Export and import of a whole store (or of the names with given prefixes)
in the file formats of varctl export / varctl import.

    import varstore_client as vs
    import varstore_transfer as vt

    with vs.Client() as c:
        text = vt.export_store(c)                    # CSV; fmt="json" for JSON lines
        report = vt.import_store(c, text, dry_run=True)
        print("\\n".join(report.lines))

CSV has the header id,name,type,persist,description,initval,value; JSON
lines hold one object per variable with the same keys.  import_store
checks the whole text first: when any line is wrong it raises FileError
(naming the line) and changes nothing.  It creates the variables that are
missing and sets the others whose value differs; with
update_definitions=True it also replaces descriptions, initial values and
persist flags that differ.  Calls go in batches of CHUNK calls, each
within the client's timeout, so a file of any length can be imported.
Texts are str; bytes that are not UTF-8 travel as surrogate escapes (write
the text with errors="surrogateescape" to keep them).

As in varctl, the CSV neutralises a text that a spreadsheet would run as a
formula with a leading apostrophe (one that, after any apostrophes it
already starts with, starts with = + - @ TAB or CR and is not a number), and
the import takes that apostrophe away again; raw=True writes and reads every
field as it is.
"""

import csv
import json
import math
import re
from typing import Iterable, List, NamedTuple, Optional, Tuple, Union

import varstore_client as vs

__all__ = [
    "Record",
    "FileError",
    "ImportReport",
    "export_store",
    "format_records",
    "import_store",
    "parse_records",
    "read_store",
    "value_type",
    "written_type",
]

COLUMNS = ("id", "name", "type", "persist", "description", "initval", "value")
CHUNK = 1024  # calls per batch run: each run has the client's whole timeout
_INT32_MAX = 2**31 - 1


class Record(NamedTuple):
    id: int
    name: str
    type: str  # "int", "real" or "text"; "" when a file does not give it
    persist: bool
    description: str
    initval: str
    value: str


class _Read(NamedTuple):
    record: Record
    line: int
    has_persist: bool
    has_description: bool
    has_initval: bool


class FileError(vs.VarstoreError):
    """A file that import refuses; line is where the error is."""

    def __init__(self, line: int, what: str):
        self.line = line
        # The file's bytes reach a terminal only escaped.
        super().__init__(vs.VAR_ERR_FILE, f"line {line}: {_escaped(what)}")


class ImportReport(NamedTuple):
    lines: List[str]  # what was (or, on a dry run, would be) done, one line per record
    created: int
    updated: int
    set: int
    unchanged: int
    failures: List[str]  # the changes that the server refused, with their lines


def _size(text: str) -> int:
    return len(text.encode("utf-8", "surrogateescape"))


def value_type(value: str) -> str:
    """The type of a stored value as the server prints it: "int", "real" or
    "text", as in varctl list (an integer prints as its digits, a real with a
    point or an exponent, so the print form tells the type)."""
    return vs.type_word(vs.text_kind(value)[0])


def written_type(text: str) -> str:
    """The type that the server gives a value written as this text, by the
    library's rule: "2.0", "1e3" and "1e-400" are "int"."""
    return vs.type_word(vs.stored_type(text))


def _would_run(field: str) -> bool:
    # A spreadsheet would run it, after the apostrophes it already starts with.
    rest = field.lstrip("'")
    return bool(rest) and rest[0] in "=+-@\t\r" and written_type(rest) == "text"


def _csv_text(field: str, raw: bool) -> str:
    return _csv_field(field if raw or not _would_run(field) else "'" + field)


def _undo_neutralisation(field: str) -> str:
    return field[1:] if len(field) > 1 and field[0] == "'" and _would_run(field[1:]) else field


def _csv_field(field: str) -> str:
    # Quoted when a reader would change it otherwise: separators, quotes,
    # line breaks, or spaces at either end.
    if any(c in field for c in ',"\r\n') or (field and (field[0] in " \t\n\v\f\r" or field[-1] in " \t\n\v\f\r")):
        return '"' + field.replace('"', '""') + '"'
    return field


def format_records(records: Iterable[Record], fmt: str = "csv", raw: bool = False) -> str:
    """The text of varctl export: "csv" (with its header) or "json" lines.
    raw=True keeps CSV fields that a spreadsheet would run as they are.
    JSON cannot hold bytes that are not UTF-8: ValueError then."""
    if fmt == "csv":
        out = [",".join(COLUMNS)]
        for r in records:
            out.append(
                ",".join(
                    [str(r.id), _csv_text(r.name, raw), r.type, "1" if r.persist else "0"]
                    + [_csv_text(t, raw) for t in (r.description, r.initval, r.value)]
                )
            )
        return "\n".join(out) + "\n"
    if fmt != "json":
        raise ValueError(f"the format is csv or json, not {fmt!r}")
    out = []
    for r in records:
        for t in (r.name, r.description, r.initval, r.value):
            try:
                t.encode("utf-8")
            except UnicodeEncodeError:
                raise ValueError(
                    "a value or description is not UTF-8 text, which JSON cannot hold; csv keeps every byte"
                ) from None
        out.append(json.dumps(dict(zip(COLUMNS, r)), ensure_ascii=False, separators=(",", ":")) + "\n")
    return "".join(out)


class _Checker:
    """Checks rows one by one, as varctl import does."""

    def __init__(self):
        self._first_line = {}

    def check(self, line: int, fields: dict) -> _Read:
        self._line = line
        for required in ("name", "value"):
            if required not in fields:
                raise self._fail(f"no {required}")
        name, value = self._text(fields, "name"), self._text(fields, "value")
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise self._fail(f"name '{name}' is not an identifier")
        if len(name) >= vs.NAME_SIZE:
            raise self._fail(f"name {name} has {len(name)} characters; at most {vs.NAME_SIZE - 1} fit")
        self._fits(name, "value", value, vs.TEXT_SIZE)
        if name in self._first_line:
            raise self._fail(f"variable {name} again (first on line {self._first_line[name]})")
        self._first_line[name] = line
        description = initval = kind = ""
        if "description" in fields:
            description = self._text(fields, "description")
            self._fits(name, "description", description, vs.NAME_SIZE)
        if "initval" in fields:
            initval = self._text(fields, "initval")
            self._fits(name, "initval", initval, vs.TEXT_SIZE)
        if "type" in fields:
            kind = self._text(fields, "type")
            if kind:
                code = vs.type_of_word(kind)  # the older double and string are read too
                if code is None:
                    raise self._fail(f"type '{kind}' is none of int, real, text")
                kind = vs.type_word(code)
            if kind and kind != written_type(value):
                raise self._fail(
                    f"value '{value}' of {name} is not of type {kind} (it reads as {written_type(value)})"
                )
        has_persist, persist = ("persist" in fields), False
        if has_persist:
            has_persist, persist = self._persist(fields["persist"])
        ident = self._id(fields["id"]) if "id" in fields else 0
        return _Read(
            Record(ident, name, kind, persist, description, initval, value),
            line,
            has_persist,
            "description" in fields,
            "initval" in fields,
        )

    def _fail(self, what: str) -> FileError:
        return FileError(self._line, what)

    def _text(self, fields: dict, key: str) -> str:
        v = fields[key]
        # A value or initial value of a JSON line may be a number ({"value": 5}),
        # which stands for its shortest text, as in varctl.
        number_allowed = key in ("value", "initval")
        if number_allowed and isinstance(v, (int, float)) and not isinstance(v, bool):
            return json.dumps(v)
        if not isinstance(v, str):
            kind = "neither a text nor a number" if number_allowed else "not a text"
            raise self._fail(f"{key} is {kind}")
        if "\0" in v:
            raise self._fail(f"{key} holds a NUL byte")
        return v

    def _fits(self, name: str, what: str, text: str, size: int) -> None:
        if _size(text) >= size:
            raise self._fail(f"{what} of {name} has {_size(text)} characters; at most {size - 1} fit")

    def _persist(self, v) -> Tuple[bool, bool]:
        if isinstance(v, bool):
            return True, v
        t = v if isinstance(v, str) else json.dumps(v)
        if t in ("1", "yes", "true"):
            return True, True
        if t in ("0", "no", "false"):
            return True, False
        if t == "":
            return False, False
        raise self._fail(f"persist '{t}' is none of 0, 1, yes, no, true, false")

    def _id(self, v) -> int:
        if isinstance(v, int) and not isinstance(v, bool):
            if 0 <= v <= _INT32_MAX:
                return v
        elif isinstance(v, str):
            if v == "":
                return 0
            if re.fullmatch(r"-?[0-9]+", v) and 0 <= int(v) <= _INT32_MAX:
                return int(v)
        shown = f"'{v}'" if isinstance(v, str) else json.dumps(v)
        raise self._fail(f"id {shown} is not a number of 0 or more")


def _csv_rows(text: str) -> List[Tuple[int, dict]]:
    # Lines end at "\n" only, as varctl counts them.  varctl's reader trims
    # spaces and tabs around unquoted fields (export quotes a field with
    # spaces at either end): spaces before a field go here as well, and a
    # row without quotes is trimmed at both ends of each field.
    lines = [line + "\n" for line in text.split("\n")]
    lines[-1] = lines[-1][:-1]
    if not lines[-1]:
        lines.pop()
    reader = csv.reader(iter(lines), strict=True, skipinitialspace=True)
    rows = []
    done = 0  # lines read before this row
    try:
        for fields in reader:
            if '"' not in "".join(lines[done : reader.line_num]):
                fields = [f.strip(" \t") for f in fields]
            done = reader.line_num
            if fields and fields != [""]:  # a blank line holds no row
                rows.append((reader.line_num, fields))
    except csv.Error as e:
        raise FileError(max(reader.line_num, 1), str(e)) from None
    if not rows:
        return []
    header_line, header = rows[0]
    for i, column in enumerate(header):
        if column not in COLUMNS:
            raise FileError(
                header_line, f"unknown column '{column}' (the columns are id,name,type,persist,description,initval,value)"
            )
        if column in header[:i]:
            raise FileError(header_line, f"column '{column}' twice")
    out = []
    for line, fields in rows[1:]:
        if len(fields) != len(header):
            raise FileError(line, f"{len(fields)} fields where the header has {len(header)}")
        out.append((line, dict(zip(header, fields))))
    return out


def _json_rows(text: str) -> List[Tuple[int, dict]]:
    out = []
    for line, content in enumerate(text.split("\n"), start=1):
        if not content.strip(" \t\r"):
            continue
        try:
            obj = json.loads(content, parse_constant=_no_constant, parse_float=_finite,
                             object_pairs_hook=_unique_keys)
        except _Refused as e:
            raise FileError(line, str(e)) from None
        except ValueError:
            obj = None
        if not isinstance(obj, dict):
            raise FileError(line, "not a JSON object")
        for key in obj:
            if key not in COLUMNS:
                raise FileError(
                    line, f"unknown key '{key}' (the keys are id, name, type, persist, description, initval, value)"
                )
        out.append((line, obj))
    return out


def _no_constant(name: str):
    raise ValueError(f"{name} is not JSON")


class _Refused(Exception):
    """JSON that the parser would take but varctl refuses."""


def _finite(text: str) -> float:
    number = float(text)
    if math.isinf(number):
        raise _Refused(f"the number {text} is too large for a real")
    return number


def _unique_keys(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise _Refused(f"key '{key}' twice")
        seen[key] = value
    return seen


def parse_records(text: Union[str, bytes], raw: bool = False) -> List[_Read]:
    """Reads a whole file (JSON lines when its first non-blank character is
    '{', else CSV); raises FileError naming the line of the first error.
    raw=True takes CSV fields as they are (a file written raw); otherwise
    the apostrophe that export puts before a formula is taken away."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "surrogateescape")
    stripped = text.lstrip(" \t\r\n")
    if stripped.startswith("{"):
        rows = _json_rows(text)
    else:
        rows = _csv_rows(text)
        if not raw:
            for _, fields in rows:
                for column in ("name", "description", "initval", "value"):
                    if column in fields:
                        fields[column] = _undo_neutralisation(fields[column])
    checker = _Checker()
    return [checker.check(line, fields) for line, fields in rows]


def _run_in_chunks(client: "vs.Client", calls: list) -> list:
    """Runs queued calls, each a function that adds one call to a batch, in
    batches of CHUNK; returns every call's value or error in order.  A
    failure that stops a batch (no server, timeout) is raised."""
    outcomes = []
    for start in range(0, len(calls), CHUNK):
        batch = vs.Batch()
        for add in calls[start : start + CHUNK]:
            add(batch)
        client.run_batch(batch)
        outcomes.extend(batch.results())
    return outcomes


def read_store(client: "vs.Client", prefixes: Optional[Iterable[str]] = None) -> List[Record]:
    """The definitions (from get_var_info, which holds the initial value as
    stored) and current values of the variables whose names start with one
    of the prefixes (all when none is given), ascending by id."""
    prefixes = list(prefixes or [])
    ids = [d.id for d in client.get_var_list() if not prefixes or any(d.name.startswith(p) for p in prefixes)]
    calls = []
    for ident in ids:
        calls.append(lambda b, i=ident: b.get_var_info(i))
        calls.append(lambda b, i=ident: b.getd_var(i))
    outcomes = _run_in_chunks(client, calls)
    out = []
    for n in range(len(ids)):
        info, value = outcomes[2 * n], outcomes[2 * n + 1]
        for o in (info, value):
            if isinstance(o, vs.VarstoreError):
                raise o
        out.append(Record(info.id, info.name, value_type(value), info.persist, info.desc, info.initval, value))
    return out


def export_store(
    client: "vs.Client", fmt: str = "csv", prefixes: Optional[Iterable[str]] = None, raw: bool = False
) -> str:
    """The text that varctl export writes: fmt "csv" or "json" (lines); raw as export --raw."""
    return format_records(read_store(client, prefixes), fmt, raw)


def _same_value(a: str, b: str) -> bool:
    # Two values that the server would store alike (2.5 and 2.50000000).
    if a == b:
        return True
    kind, x = vs.stored_value(a)
    return kind != vs.VAR_TYPE_STRING and (kind, x) == vs.stored_value(b)


def _shown(text: str) -> str:
    return "'" + _escaped(text) + "'"


def _escaped(text: str) -> str:
    out = []
    for c in text:
        if c in "\n\t\r\\":
            out.append({"\n": "\\n", "\t": "\\t", "\r": "\\r", "\\": "\\\\"}[c])
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append(f"\\x{ord(c):02x}")
        else:
            out.append(c)
    return "".join(out)


def import_store(
    client: "vs.Client",
    text: Union[str, bytes],
    dry_run: bool = False,
    update_definitions: bool = False,
    raw: bool = False,
) -> ImportReport:
    """Creates what is missing and sets the rest, as varctl import does; the
    report's lines are those that varctl prints.  Raises FileError (nothing
    changed) for a wrong file, ServerUnreachable when the server cannot be
    reached; a change that the server refuses is listed in failures and
    the other changes are made."""
    records = parse_records(text, raw)
    current = {r.name: r for r in read_store(client)}
    lines, calls, owners = [], [], []
    created = updated = changed_values = unchanged = 0
    for r in records:
        want = r.record
        found = current.get(want.name)
        steps = []
        if found is None:
            initval = want.initval if r.has_initval else want.value
            description = want.description if r.has_description else ""
            persist = r.has_persist and want.persist
            steps.append(("create_var", lambda b, n=want.name, d=description, i=initval, p=persist: b.create_var(n, d, i, p)))
            steps.append(("set_var", lambda b, n=want.name, v=want.value: b.set_var(n, v)))
            created += 1
            lines.append(f"line {r.line}: create {want.name} = {_shown(want.value)}")
        else:
            changed, definition = [], [found.description, found.initval, found.persist]
            if r.has_description and want.description != found.description:
                changed.append("description")
                definition[0] = want.description
            if r.has_initval and want.initval != found.initval:
                changed.append("initval")
                definition[1] = want.initval
            if r.has_persist and want.persist != found.persist:
                changed.append("persist")
                definition[2] = want.persist
            update = update_definitions and bool(changed)
            set_value = update or not _same_value(want.value, found.value)
            fields = ", ".join(changed)
            text_line = f"line {r.line}: "
            if update:
                steps.append(("update_var", lambda b, i=found.id, n=found.name, d=definition: b.update_var(i, n, *d)))
                updated += 1
                text_line += f"update {want.name} ({fields})" + ("; " if set_value else "")
            if set_value:
                steps.append(("set_var", lambda b, n=want.name, v=want.value: b.set_var(n, v)))
                changed_values += 1
                text_line += f"set {want.name}: {_shown(found.value)} -> {_shown(want.value)}"
            if not update and changed:
                text_line += ("; " if set_value else "") + (
                    f"definition of {want.name} differs ({fields}), kept: --update-definitions replaces it"
                )
            if not steps:
                unchanged += 1
            if steps or changed:
                lines.append(text_line)
        for what, add in steps:
            calls.append(add)
            owners.append((r.line, what, want.name))
    if dry_run:
        lines.append(
            f"dry run: would create {created}, update {updated}, set {changed_values}; "
            f"{unchanged} unchanged; nothing was changed"
        )
        return ImportReport(lines, created, updated, changed_values, unchanged, [])
    failures = []
    for (line, what, name), outcome in zip(owners, _run_in_chunks(client, calls)):
        if isinstance(outcome, vs.VarstoreError):
            failures.append(f"line {line}: {what} {name}: {outcome.word}")
    lines.append(f"created {created}, updated {updated}, set {changed_values}; {unchanged} unchanged")
    return ImportReport(lines, created, updated, changed_values, unchanged, failures)
