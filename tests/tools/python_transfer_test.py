"""Export and import of the Python client beside varctl's: the same text
either way, the same refusals (naming the same line, changing nothing), the
same plan on a dry run, and an import of 20,000 lines.

Run by CTest with VARD and VARCTL naming the programs and PYTHONPATH
holding the client modules."""

import csv
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import varstore_client as vs
import varstore_transfer as vt
from vard_process import VardProcess


class TransferTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vspyt-", dir="/tmp")
        self.vard = None
        self.client = None
        self.start()

    def start(self):
        if self.vard is not None:
            self.stop()
        self.vard = VardProcess(self.folder)
        self.vard.start()
        self.client = vs.Client(self.vard.endpoint, timeout=30)

    def stop(self):
        self.client.close()
        self.assertEqual(self.vard.stop(), 0)
        os.remove(os.path.join(self.folder, "var.dat"))

    def tearDown(self):
        self.client.close()
        if self.vard.process.poll() is None:
            self.vard.process.kill()
            self.vard.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def varctl(self, *args, stdin=None):
        env = dict(os.environ, VARSTORE_RPC_ENDPOINT=self.vard.endpoint)
        if os.environ.get("VARD_LIBRARY_PATH"):
            env["LD_LIBRARY_PATH"] = os.environ["VARD_LIBRARY_PATH"]
        return subprocess.run(
            [os.environ["VARCTL"], *args], input=stdin, capture_output=True, env=env, timeout=120
        )

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
            f.write(text)
        return path

    def make_store(self):
        c = self.client
        c.create_var("speed", "motor, fast", 0, True)
        c.create_var("label", initval=" padded ")
        c.create_var("ratio", initval="1.5")
        c.create_var("odd", "tab\there", "x")
        c.set_var("speed", 1500)
        c.set_var("label", 'say "hi"\nbye')
        c.set_var("ratio", 2.25)
        c.set_var("odd", "ünï,\r\x01")

    def test_round_trip_with_varctl(self):
        self.make_store()
        exported = {}
        for fmt in ("csv", "json"):
            theirs = self.varctl("export", "--" + fmt)
            self.assertEqual(theirs.returncode, 0, theirs.stderr)
            exported[fmt] = theirs.stdout.decode("utf-8", "surrogateescape")
            self.assertEqual(vt.export_store(self.client, fmt), exported[fmt], fmt)
        self.assertEqual(vt.export_store(self.client, prefixes=["ra", "sp"]).count("\n"), 3)
        for fmt in ("csv", "json"):
            with self.subTest(fmt=fmt):
                # varctl's file into an empty vard by Python: varctl exports the same text.
                self.start()
                report = vt.import_store(self.client, exported[fmt])
                self.assertEqual((report.created, report.failures), (4, []))
                self.assertEqual(self.varctl("export", "--" + fmt).stdout.decode(), exported[fmt])
                again = vt.import_store(self.client, exported[fmt].encode())
                self.assertEqual(again.lines, ["created 0, updated 0, set 0; 4 unchanged"])
                # And Python's file into an empty vard by varctl.
                text = vt.export_store(self.client, fmt)
                self.start()
                done = self.varctl("import", self.write("store", text))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(vt.export_store(self.client, fmt), text)

    def test_types_follow_the_librarys_rule(self):
        # The table the library's and varctl's tests read: the Python client
        # names each text's type as the library stores it, and an import that
        # gives those types is taken and then found unchanged.
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "value_types.json")
        with open(path, encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        for c in cases:
            self.assertEqual(vt.written_type(c["text"]), c["type"], c["text"])
            self.assertEqual(vs.type_word(vs.stored_type(c["text"])), c["type"], c["text"])
        text = "".join(
            json.dumps({"name": f"v{i}", "type": c["type"], "value": c["text"]}) + "\n" for i, c in enumerate(cases)
        )
        report = vt.import_store(self.client, text)
        self.assertEqual((report.created, report.failures), (len(cases), []))
        types = [json.loads(line)["type"] for line in vt.export_store(self.client, "json").splitlines()]
        self.assertEqual(types, [c["type"] for c in cases])
        again = vt.import_store(self.client, text)
        self.assertEqual(again.unchanged, len(cases))
        # A real that prints as a whole number (eight decimals) is listed as the real it is.
        self.client.create_var("tiny", initval="1e-9")
        self.assertEqual(vt.read_store(self.client, ["tiny"])[0].type, "real")

    def test_refused_files_name_the_line_and_change_nothing(self):
        self.make_store()
        before = vt.export_store(self.client)
        long_name = "n" * 32
        cases = [  # file, text, line; csv syntax errors are worded by each reader its own way
            ("column.csv", "name,value,colour\nspeed,1,red\n", 1),
            ("bad_name.csv", "name,value\nspeed,1\n9bad,2\n", 3),
            ("long_name.csv", f"name,value\nspeed,1\n{long_name},2\n", 3),
            ("long_value.csv", "name,value\nspeed," + "v" * 256 + "\n", 2),
            ("long_desc.csv", "name,description,value\nspeed," + "ü" * 16 + ",1\n", 2),
            ("fields.csv", "name,value\nspeed,1,2\n", 2),
            ("twice.csv", "name,value\nspeed,1\nspeed,2\n", 3),
            ("column_twice.csv", "name,value,name\nspeed,1,x\n", 1),
            ("type.csv", "name,type,value\nspeed,int,abc\nratio,real,7\n", 2),
            ("bad_type.csv", "name,type,value\nspeed,float,1\n", 2),
            ("persist.csv", "name,persist,value\nspeed,maybe,1\n", 2),
            ("id.csv", "id,name,value\n-3,speed,1\n", 2),
            ("no_value.csv", "name\nspeed\n", 2),
            ("open_quote.csv", 'name,value\nspeed,1\nratio,"2\n', None),
            ("json.jsonl", '{"name":"speed","value":"1"}\n{"name":"x","value":true}\n', 2),
            ("json_key.jsonl", '{"name":"speed","value":"1","size":3}\n', 1),
            ("not_json.jsonl", '{"name":"speed","value":"1"}\n\n{oops\n', 3),
            ("json_id.jsonl", '{"name":"speed","value":"1","id":1.5}\n', 1),
            ("json_persist.jsonl", '{"name":"speed","value":"1","persist":2}\n', 1),
            ("json_key_twice.jsonl", '{"name":"speed","value":"1","value":"2"}\n', 1),
            ("json_nested_twice.jsonl", '{"name":"speed","value":"1"}\n{"name":"x","id":{"a":1,"a":2}}\n', 2),
            ("json_huge.jsonl", '{"name":"speed","value":"1","id":1e999}\n', 1),
        ]
        for name, text, line in cases:
            with self.subTest(file=name):
                theirs = self.varctl("import", self.write(name, text))
                self.assertEqual(theirs.returncode, 2, theirs.stderr)
                with self.assertRaises(vt.FileError) as caught:
                    vt.import_store(self.client, text)
                if line is None:  # an unclosed quote: where the file ends
                    self.assertIn(f"line {caught.exception.line}:", theirs.stderr.decode())
                    continue
                self.assertEqual(caught.exception.line, line)
                said = theirs.stderr.decode().split(": ", 2)[2].removesuffix("; nothing was changed\n")
                self.assertEqual(caught.exception.message, said)
        self.assertEqual(vt.export_store(self.client), before)

    def test_formulas_are_neutralised_in_csv_and_restored_on_import(self):
        # value -> its CSV field: a cell that a spreadsheet would run gets a
        # leading ', numbers stay values, and a ' already there is counted.
        cases = {
            "cmd": ("=cmd|'/C calc'!A0", "'=cmd|'/C calc'!A0"),
            "plus": ("+SUM(A1:A2)", "'+SUM(A1:A2)"),
            "at": ("@SUM(1)", "'@SUM(1)"),
            "sum": ("-2+3", "'-2+3"),
            "tab": ("\tx", "'\tx"),
            "cr": ("\r=1", "'\r=1"),
            "minus": ("-", "'-"),
            "quoted": ("'=1", "''=1"),
            "negative": ("-5", "-5"),
            "fraction": ("-2.5", "-2.50000000"),
            "signed": ("+3", "3"),
            "exponent": ("-1e5", "-100000"),
            "apostrophe": ("'plain", "'plain"),
            "apostrophe_number": ("'-5", "'-5"),
        }
        for name, (value, _) in cases.items():
            self.client.create_var(name, desc="=1+1" if name == "cmd" else "", initval="x")
            self.client.set_var(name, value)
        theirs = self.varctl("export").stdout.decode()
        self.assertEqual(vt.export_store(self.client), theirs)
        fields = {row[1]: row[6] for row in csv.reader(io.StringIO(theirs, newline=""))}
        for name, (_, field) in cases.items():
            self.assertEqual(fields[name], field, name)
        self.assertIn(",'=1+1,x,", theirs, "descriptions too")

        raw = self.varctl("export", "--raw").stdout.decode()
        self.assertEqual(vt.export_store(self.client, raw=True), raw)
        self.assertIn(",=cmd|'/C calc'!A0\n", raw)
        self.assertIn(",''=1\n", self.varctl("export").stdout.decode())

        # Each import undoes exactly what its export did: nothing differs.
        same = f"created 0, updated 0, set 0; {len(cases)} unchanged"
        for text, flags in ((theirs, []), (raw, ["--raw"])):
            with self.subTest(flags=flags):
                done = self.varctl("import", *flags, self.write("store.csv", text))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(same, done.stdout.decode())
                self.assertEqual(vt.import_store(self.client, text, raw=bool(flags)).lines, [same])
        self.assertEqual(vt.export_store(self.client), theirs)
        self.assertEqual(self.client.get_var("cmd"), "=cmd|'/C calc'!A0")

    def test_import_errors_show_the_files_control_characters_escaped(self):
        text = "name,value\nred\x1b[31m\x07,1\n"
        theirs = self.varctl("import", self.write("bad.csv", text))
        self.assertEqual(theirs.returncode, 2)
        said = theirs.stderr.decode()
        self.assertIn("line 2: name 'red\\x1b[31m\\x07' is not an identifier", said)
        self.assertFalse(any(ord(c) < 0x20 for c in said[:-1]), said)
        with self.assertRaises(vt.FileError) as caught:
            vt.import_store(self.client, text)
        self.assertEqual(caught.exception.message, "line 2: name 'red\\x1b[31m\\x07' is not an identifier")

    def test_dry_run_and_definitions_as_varctl_says(self):
        self.make_store()
        text = "name,value,description,persist\nspeed,99,new words,1\nfresh,abc,made here,\nratio,2.250,,no\n"
        path = self.write("edit.csv", text)
        before = vt.export_store(self.client)
        for flags in ([], ["--update-definitions"]):
            with self.subTest(flags=flags):
                theirs = self.varctl("import", "--dry-run", *flags, path).stdout.decode().splitlines()
                report = vt.import_store(self.client, text, dry_run=True, update_definitions=bool(flags))
                self.assertEqual(report.lines, theirs)
                self.assertEqual(vt.export_store(self.client), before)
        report = vt.import_store(self.client, text, update_definitions=True)
        self.assertEqual((report.created, report.updated, report.set, report.unchanged), (1, 1, 1, 1))
        self.assertEqual(self.client.get_var_info(101).desc, "new words")
        self.assertEqual(self.client.get_var("fresh"), "abc")
        self.assertEqual(self.client.get_var_info(105), vs.Definition(105, "fresh", "made here", "abc", False))

    def test_numbers_in_json_lines_as_varctl_reads_them(self):
        self.make_store()
        text = '{"name":"speed","value":7}\n{"name":"fresh","value":2.5,"initval":1e300}\n'
        theirs = self.varctl("import", "--dry-run", self.write("numbers.jsonl", text))
        self.assertEqual(theirs.returncode, 0, theirs.stderr)
        report = vt.import_store(self.client, text, dry_run=True)
        self.assertEqual(report.lines, theirs.stdout.decode().splitlines())
        self.assertIn("line 2: create fresh = '2.5'", report.lines)
        vt.import_store(self.client, text)
        self.assertEqual(self.client.get_var("speed"), "7")
        self.assertEqual(self.client.get_var_info(105).initval, "1e+300")

    def test_a_hand_written_file_with_spaces_and_blank_lines(self):
        self.make_store()
        text = "name , value\r\nspeed , 7 \r\n\r\n  \nratio, \"2.5\"\nlabel,\" x \"\n"
        theirs = self.varctl("import", "--dry-run", self.write("hand.csv", text)).stdout.decode()
        self.assertEqual(vt.import_store(self.client, text, dry_run=True).lines, theirs.splitlines())
        self.assertIn("line 2: set speed: '1500' -> '7'", theirs)

    def test_an_absent_server_is_raised(self):
        absent = vs.Client(f"ipc://{self.folder}/nobody", timeout=30)
        with self.assertRaises(vs.ServerUnreachable) as caught:
            vt.import_store(absent, "name,value\na,3\n")
        self.assertEqual(caught.exception.code, vs.VARC_ERR_REFUSED)
        absent.close()

    def test_an_import_of_twenty_thousand_lines(self):
        text = "name,value\n" + "".join(f"v{i},{i}\n" for i in range(20000))
        # Each batch of the import has the whole timeout, however long the import takes.
        client = vs.Client(self.vard.endpoint, timeout=10)
        report = vt.import_store(client, text)
        self.assertEqual((report.created, report.failures), (20000, []))
        records = vt.read_store(client)
        self.assertEqual([(r.name, r.value) for r in records[::4999]],
                         [("v0", "0"), ("v4999", "4999"), ("v9998", "9998"), ("v14997", "14997"), ("v19996", "19996")])
        client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
