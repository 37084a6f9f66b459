#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small inputs that reach the interesting paths at once: whole
and broken variable files, texts of every kind, well-formed and malformed
requests of every procedure, and INI files of many layouts.  Run it again
after changing it; the files it writes are checked in.
"""
import os
import re
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- variable files -------------------------------------------------------

def record(name, initval, id_, persist=0, desc=b""):
    def field(text, size):
        text = text.encode("latin-1") if isinstance(text, str) else text
        return text[:size].ljust(size, b"\0")
    return field(name, 32) + field(desc, 32) + field(initval, 256) + struct.pack("<ii", id_, persist)


def var_file(records, count=None, version=2011):
    if count is None:
        count = len(records)
    return struct.pack("<ii", version, count) + b"".join(records)


def var_file_seeds():
    t = "var_file"
    write(t, "empty", b"")
    write(t, "three_bytes", b"\xdb\x07\x00")
    write(t, "version_only", struct.pack("<i", 2011))
    write(t, "short_count", struct.pack("<i", 2011) + b"\x01")
    write(t, "other_version", var_file([record("a", "1", 101)], version=2010))
    write(t, "no_variables", var_file([]))
    write(t, "negative_count", var_file([], count=-5))
    write(t, "two_variables", var_file([record("speed", "12", 101, 1, "km/h"),
                                        record("label", "hello", 102)]))
    write(t, "values_of_each_kind", var_file([
        record("i", "-42", 101, 1), record("d", "2.5", 102, 1),
        record("big", "1e300", 103, 1), record("tiny", "1e-9", 104, 1),
        record("s", "some text", 105, 1), record("over", "2147483648", 106, 1)]))
    write(t, "count_beyond_records", var_file([record("a", "1", 101), record("b", "2", 102)],
                                              count=3))
    write(t, "short_last_record", var_file([record("a", "1", 101)])[:8 + 100])
    write(t, "same_id", var_file([record("a", "1", 7), record("b", "2", 7)]))
    write(t, "same_name", var_file([record("a", "1", 7), record("a", "2", 8)]))
    write(t, "name_held_by_id_0", var_file([record("a", "1", 0), record("a", "2", 9)]))
    write(t, "negative_ids", var_file([record("a", "1", 0), record("a", "2", -5, 1)]))
    write(t, "fields_without_nul", var_file([record("n" * 32, "v" * 256, 101, 0, "d" * 32),
                                             record("p" * 32, "7" * 256, 102, 1)]))
    write(t, "trailing_bytes", var_file([record("a", "1", 101)]) + b"tail")


# ---- value texts ------------------------------------------------------------

def value_text_seeds():
    t = "value_text"
    texts = {
        "zero": "0", "negative": "-12", "plus": "+7", "int_max": "2147483647",
        "int_min": "-2147483648", "above_int": "2147483648", "real": "1.5",
        "leading_point": ".5", "trailing_point": "1.", "exponent": "1e10",
        "exponent_sign": "2.5E-3", "underflow": "1e-400", "overflow": "1e999",
        "nearly_whole": "2.99999999999", "word": "abc", "empty": "",
        "blank_before": " 1", "hexadecimal": "0x10", "nan": "nan", "inf": "-inf",
        "long_digits": "1" * 300, "cut_to_number": "1" * 255 + "x",
        "long_word": "w" * 400, "control": "a\tb\nc\x7f\xff",
    }
    for name, text in texts.items():
        write(t, name, text)
    for name, value in {"d_tenth": 0.1, "d_nan": float("nan"), "d_inf": float("inf"),
                        "d_huge": 1e300, "d_negative_zero": -0.0, "d_tiny": 1e-9,
                        "d_half": 2.5, "d_big_whole": 3e9}.items():
        write(t, name, b"\x01" + struct.pack("<d", value))


# ---- remote requests --------------------------------------------------------

def catalog_names():
    """The procedure names in the order of the catalog, which is the order of
    the fuzzer's selector."""
    path = os.path.join(HERE, "..", "src", "common", "procedure_catalog.h")
    with open(path, encoding="utf-8") as f:
        return re.findall(r'\{P::k\w+, "(\w+)"', f.read())


PROCEDURES = catalog_names()
RAW = 15  # any selector past the catalog: the name is the input's first frame


def frame(data):
    data = data.encode("latin-1") if isinstance(data, str) else data
    if len(data) == 256:
        return b"\xfe" + data
    if len(data) < 254:
        return bytes([len(data)]) + data
    return b"\xff" + struct.pack("<H", len(data)) + data


def i32(v):
    return struct.pack("<i", v)


def block(text):
    return text.encode("latin-1").ljust(256, b"\0")


def request(procedure, items, delimiter=True):
    if isinstance(procedure, int):
        head = bytes([(procedure << 1) | int(delimiter)])
    else:
        head = bytes([(RAW << 1) | int(delimiter)]) + frame(procedure)
    return head + b"".join(frame(i) for i in items)


def rpc_seeds():
    t = "rpc_request"
    p = PROCEDURES.index
    good = {
        "create_var": [ "n", "desc", "5", i32(1)],
        "update_var": [i32(101), "i", "new", "3", i32(0)],
        "get_var_info": [i32(102)],
        "get_var_list": [],
        "get_var_id": ["d"],
        "set_var": ["i", "12"],
        "get_var": ["s"],
        "wait_int_var": [block("i"), i32(0)],
        "setd_var": [i32(103), block("9.75")],
        "getd_var": [i32(104)],
        "waitd_int_var": [i32(101), i32(0)],
        "get_status": [],
    }
    for name, items in good.items():
        write(t, name, request(p(name), items))
        write(t, name + "_dealer", request(p(name), items, delimiter=False))
    write(t, "set_var_locked", request(p("set_var"), ["locked", "1"]))
    write(t, "set_var_missing_item", request(p("set_var"), ["i"]))
    write(t, "set_var_text_with_nul", request(p("set_var"), ["i", "1\x002"]))
    write(t, "set_var_long_text", request(p("set_var"), ["i", "x" * 256]))
    write(t, "create_var_long_name", request(p("create_var"), ["n" * 40, "", "1", i32(0)]))
    write(t, "create_var_short_int", request(p("create_var"), ["n", "", "1", "\x01\x00"]))
    write(t, "wait_block_without_nul", request(p("wait_int_var"), ["i" * 256, i32(0)]))
    write(t, "getd_wrong_size", request(p("getd_var"), [i32(101) + b"\x00"]))
    write(t, "unknown_procedure", request("no_such_procedure", ["x"]))
    write(t, "name_with_nul", request("get_var\x00", ["i"]))
    write(t, "empty_name", request("", ["i"], delimiter=False))
    write(t, "nothing", b"")
    write(t, "many_frames", request(p("get_var_list"), ["x"] * 80))


# ---- settings files ---------------------------------------------------------

def settings(section, key, value, text):
    return f"{section}\0{key}\0{value}\0{text}"


def settings_seeds():
    t = "settings_ini"
    write(t, "change_path", settings("var", "path", "/srv/var.dat", "[var]\npath = old.dat\n"))
    write(t, "new_key", settings("var", "path", "x.dat", "[var]\nother = 1\n\n[next]\nk=v\n"))
    write(t, "new_section", settings("var", "path", "x.dat", "; comment\n[other]\na=b"))
    write(t, "empty_file", settings("var", "path", "x.dat", ""))
    write(t, "crlf", settings("var", "path", "y", "[var]\r\npath=z\r\n[b]\r\nq=1\r\n"))
    write(t, "continuation", settings("var", "path", "v", "[var]\npath = a\n  b\n  c\nn = 1\n"))
    write(t, "inline_comment", settings("var", "path", "v", "[var]\npath = a ; note\n"))
    write(t, "colon", settings("s", "k", "v", "[s]\nk: old\n"))
    write(t, "duplicate_key", settings("s", "k", "v", "[s]\nk=1\nk=2\n[s]\nk=3\n"))
    write(t, "byte_order_mark", settings("s", "k", "v", "\xef\xbb\xbf[s]\nk=1\n"))
    write(t, "long_line", settings("s", "k", "v", "[s]\nlong=" + "x" * 250 + "\nk=1\n"))
    write(t, "no_final_break", settings("s", "k", "v", "[s]\nk=1"))
    write(t, "refused_value", settings("s", "k", " v", "[s]\nk=1\n"))
    write(t, "refused_key", settings("s", "k=x", "v", "[s]\n"))
    write(t, "section_with_blank", settings("a b", "k", "v", "[a b]\nk = 1\n"))
    write(t, "keys_before_section", settings("", "k", "v", "k=1\n[s]\nk=2\n"))
    write(t, "hash_comment", settings("s", "k", "v", "# top\n[s]\n#k=0\nk=1\n"))


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    var_file_seeds()
    value_text_seeds()
    rpc_seeds()
    settings_seeds()


if __name__ == "__main__":
    main()
