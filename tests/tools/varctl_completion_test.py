"""The bash completion of varctl in a plain bash (no bash-completion
package, no rc files): every subcommand and every flag of each, those of
--nats, file names after a FILE flag, and variable names from a running
vard.

Run by CTest with VARCTL and VARD naming the programs and COMPLETION the
completion file."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from vard_process import VardProcess

VARCTL = os.environ["VARCTL"]


def help_of(*args):
    return subprocess.run([VARCTL, *args, "--help"], capture_output=True, text=True,
                          timeout=60).stdout


def subcommands(help_text):
    part = help_text.split("Subcommands:\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^  ([a-z]+) ", part, re.M)


def long_flags(help_text):
    """The long names of every option ("  -t,--timeout,--max-wait SECONDS")."""
    names = set()
    for column in re.findall(r"^  (-\S+)", help_text, re.M):
        names.update(n for n in column.split(",") if n.startswith("--"))
    return sorted(names)


class Completion(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vscomp-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # varctl found on PATH as a user has it, and nothing else of the
        # environment: no bash-completion, no settings of the one running.
        self.env = {
            "PATH": os.path.dirname(VARCTL) + ":/usr/bin:/bin",
            "VARSTORE_RPC_ENDPOINT": f"ipc://{self.folder}/rpc",
        }

    def complete(self, line):
        """What TAB offers at the end of line."""
        script = ('source "$COMPLETION"; COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; _varctl; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        run = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c", script, "bash", line],
            env={**self.env, "COMPLETION": os.environ["COMPLETION"]},
            capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return sorted(w for w in run.stdout.split("\n") if w)

    def test_every_subcommand_and_flag(self):
        top = help_of()
        names = subcommands(top)
        for expected in ("export", "import", "status", "ping", "watch"):
            self.assertIn(expected, names)
        self.assertEqual(self.complete("varctl "), sorted(names))
        self.assertEqual(self.complete("varctl imp"), ["import"])
        self.assertIn("--nats", self.complete("varctl --"))
        self.assertIn("--endpoint", self.complete("varctl --"))
        for name in names:
            self.assertEqual(self.complete(f"varctl -t 3 {name} --"), long_flags(help_of(name)),
                             name)

    def test_through_nats(self):
        kind = ["--nats", "nats://127.0.0.1:4222", "--host", "h"]
        nats_help = help_of(*kind)
        line = "varctl --nats nats://127.0.0.1:4222 --host h "
        self.assertEqual(self.complete(line), sorted(subcommands(nats_help)))
        self.assertEqual(self.complete(line + "--nats-c"),
                         ["--nats-ca", "--nats-cert", "--nats-creds"])
        for name in subcommands(nats_help):
            self.assertEqual(self.complete(line + name + " --"),
                             long_flags(help_of(*kind, name)), name)

    def test_files_and_names(self):
        open(os.path.join(self.folder, "client.key"), "w").close()
        self.assertEqual(self.complete(f"varctl --client-key-file {self.folder}/cl"),
                         [f"{self.folder}/client.key"])
        self.assertEqual(self.complete(f"varctl import {self.folder}/cl"),
                         [f"{self.folder}/client.key"])
        self.assertEqual(self.complete("varctl --endpoint "), [])
        vard = VardProcess(self.folder)
        vard.start()
        try:
            for name in ("motor_a", "motor_b", "speed"):
                made = subprocess.run([VARCTL, "-e", vard.endpoint, "create", name],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(made.returncode, 0, made.stderr)
            self.assertEqual(self.complete("varctl get mo"), ["motor_a", "motor_b"])
            self.assertEqual(self.complete(f"varctl -e {vard.endpoint} --timeout 9 list sp"),
                             ["speed"])
        finally:
            self.assertEqual(vard.stop(), 0)


if __name__ == "__main__":
    unittest.main()
