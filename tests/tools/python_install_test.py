"""The Python client installs as the README says: into a venv that sees
Debian's packages (python3-setuptools, python3-wheel and python3-zmq, which
scripts/install-deps brings), with pip install --no-build-isolation, and
offline.  Run by CTest with PYTHONPATH unset, so that only the installed
modules can be found."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")


class Install(unittest.TestCase):
    def test_no_build_isolation_into_a_venv_with_system_packages(self):
        try:
            import setuptools  # noqa: F401
            import wheel  # noqa: F401
        except ImportError as e:
            self.skipTest(f"{e} (apt-get install python3-setuptools python3-wheel)")
        folder = tempfile.mkdtemp(prefix="vspip-", dir="/tmp")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        # A copy: the build leaves its files beside the sources.
        source = shutil.copytree(SOURCE, os.path.join(folder, "python"))
        venv = os.path.join(folder, "venv")
        made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv],
                              capture_output=True, text=True, timeout=120)
        if made.returncode != 0:
            self.skipTest("no venv module (apt-get install python3-venv): " + made.stderr)
        pip = subprocess.run(
            [os.path.join(venv, "bin", "pip"), "install", "--no-build-isolation", "--no-index",
             source],
            capture_output=True, text=True, timeout=240, cwd=folder)
        self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
        imported = subprocess.run(
            [os.path.join(venv, "bin", "python"), "-c",
             "import varstore_client, varstore_transfer; print(varstore_client.__file__)"],
            capture_output=True, text=True, timeout=60, cwd=folder)
        self.assertEqual(imported.returncode, 0, imported.stderr)
        self.assertIn(os.path.join(venv, "lib"), imported.stdout)


if __name__ == "__main__":
    unittest.main()
