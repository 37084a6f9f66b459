"""A vard of a test's own, on an ipc endpoint in the test's folder, for the
Python tests (VARD names the program, VARD_LIBRARY_PATH its libraries)."""

import os
import signal
import subprocess
import time


class VardProcess:
    def __init__(self, folder):
        self.folder = folder
        self.endpoint = f"ipc://{folder}/rpc"
        self.log = os.path.join(folder, "vard.err")
        self.process = None

    def start(self, *flags):
        env = dict(os.environ)
        env.update(
            VARSTORE_RPC_ENDPOINT=self.endpoint,
            VARSTORE_SETTINGS=os.path.join(self.folder, "settings.ini"),
            VARSTORE_TRACE_FILE=os.path.join(self.folder, "trace.log"),
        )
        if os.environ.get("VARD_LIBRARY_PATH"):
            env["LD_LIBRARY_PATH"] = os.environ["VARD_LIBRARY_PATH"]
        with open(self.log, "w") as err:
            self.process = subprocess.Popen(
                [os.environ["VARD"], "--file", os.path.join(self.folder, "var.dat"), *flags],
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=err,
            )
        give_up = time.monotonic() + 60
        while time.monotonic() < give_up:
            if self.process.poll() is not None:
                raise AssertionError("vard ended: " + self._log())
            if "serving" in self._log():
                return
            time.sleep(0.02)
        raise AssertionError("vard did not start: " + self._log())

    def _log(self):
        with open(self.log) as f:
            return f.read()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(60)
