"""docs/tools.md against the programs: the vard synopsis names every flag
that vard --help lists and no other, and the varctl table every subcommand
of varctl --help.

Run by CTest with VARD and VARCTL naming the programs and DOCS the docs
folder."""

import os
import re
import subprocess
import unittest


def help_of(program, *args):
    env = dict(os.environ)
    if os.environ.get("VARD_LIBRARY_PATH"):
        env["LD_LIBRARY_PATH"] = os.environ["VARD_LIBRARY_PATH"]
    run = subprocess.run([program, *args, "--help"], capture_output=True, text=True, timeout=60,
                         env=env)
    return run.stdout


def long_flags(help_text):
    names = set()
    for column in re.findall(r"^  (-\S+)", help_text, re.M):
        names.update(n for n in column.split(",") if n.startswith("--"))
    return names - {"--help", "--version"}


class DocsMatch(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(os.environ["DOCS"], "tools.md"), encoding="utf-8") as f:
            self.tools = f.read()

    def test_vard_synopsis_names_every_flag(self):
        synopsis = re.search(r"```\n(vard \[--file.*?)```", self.tools, re.S)
        self.assertIsNotNone(synopsis, "no vard synopsis in docs/tools.md")
        given = set(re.findall(r"--[a-z][a-z-]*", synopsis.group(1)))
        flags = long_flags(help_of(os.environ["VARD"]))
        self.assertEqual(sorted(flags - given), [], "flags missing from the synopsis")
        self.assertEqual(sorted(given - flags), [], "flags vard no longer has")

    def test_varctl_table_names_every_subcommand(self):
        varctl = os.environ["VARCTL"]
        top = help_of(varctl)
        part = top.split("Subcommands:\n", 1)[1].split("\n\n", 1)[0]
        rows = re.findall(r"^\| `([a-z]+)[ `]", self.tools, re.M)
        rows += re.findall(r" / `([a-z]+)[ `]", self.tools)
        for name in re.findall(r"^  ([a-z]+) ", part, re.M):
            self.assertIn(name, rows, f"docs/tools.md has no row for varctl {name}")


if __name__ == "__main__":
    unittest.main()
