#!/usr/bin/env python3
"""scripts/check-layers on a small tree of its own: each kind of breach it
must find is planted once beside includes it must let pass, so that a check
that finds nothing cannot pass for a clean tree."""
import contextlib
import io
import os
import tempfile
import unittest
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-layers")
check = module_from_spec(spec_from_loader("check_layers", SourceFileLoader("check_layers", SCRIPT)))
check.__spec__.loader.exec_module(check)

# path: (text, the breaches it holds as the start of each line reported)
TREE = {
    "include/varstore/client.h": ("", []),
    "src/common/rule.h": ('#include "varstore/client.h"\n', []),
    "src/platform/environment.cpp": ('#include "common/rule.h"\nconst char *v = getenv("X");\n', []),
    "src/store/cell.h": ('#include "platform/file.h"\n#include "api/lifecycle.h"\n',
                         ["src/store/cell.h: includes api/lifecycle.h, a layer above store"]),
    "src/platform/file.h": ("", []),
    "src/api/lifecycle.h": ('#include "store/cell.h"\n',
                            ["circle: api/lifecycle.h -> store/cell.h -> api/lifecycle.h"]),
    "src/api/lifecycle.cpp": ('std::getenv ("X");\n',
                              ["src/api/lifecycle.cpp: reads the environment itself"]),
    "client/wire.cpp": ('#include "wire.h"\n#include "common/rule.h"\n#include "varstore/client.h"\n'
                        '#include "store/cell.h"\n#include "server.h"\n#include <zmq.h>\n'
                        '#include "generated_by_cmake.h"\n',
                        ["client/wire.cpp: includes src/store/cell.h",
                         "client/wire.cpp: includes modules/rpc/transport/server.h"]),
    "client/wire.h": ("", []),
    "modules/rpc/transport/server.h": ('#include "../calls/table.h"\n#include "platform/file.h"\n', []),
    "modules/rpc/calls/table.h": ("", []),
    "modules/trace/config.cpp": ('// getenv("X") in a comment\nconst char *t = "getenv(";\n'
                                 'const char *v = secure_getenv("X");\n',
                                 ["modules/trace/config.cpp: reads the environment itself"]),
    "tools/vard/log.h": ("", []),
    "tools/vard/http/route.cpp": ('#include "../log.h"\n#include "table.h"\n',
                                  ["tools/vard/http/route.cpp: includes modules/rpc/calls/table.h"]),
    "tools/vard/nats/bridge.h": ('#include "log.h"\n#include "fleet/names.h"\n', []),
    "tools/varctl/main.cpp": ('#include "fleet/names.h"\n#include "bridge.h"\n',
                              ["tools/varctl/main.cpp: includes tools/vard/nats/bridge.h"]),
    "fleet/names.h": ('#include "log.h"\n', ["fleet/names.h: includes tools/vard/log.h"]),
}


def report(root, known=()):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = check.main(root, list(known))
    return status, out.getvalue().splitlines()


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="check-layers-")
        self.root = self.folder.name
        for path, (text, _) in TREE.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
            with open(os.path.join(self.root, path), "w", encoding="utf-8") as f:
                f.write(text)

    def tearDown(self):
        self.folder.cleanup()

    def test_every_planted_breach_is_found_and_nothing_else(self):
        status, lines = report(self.root)
        expected = [b for _, breaches in TREE.values() for b in breaches]
        self.assertEqual(status, 1)
        for breach in expected:
            self.assertEqual(sum(line.startswith(breach) for line in lines), 1, (breach, lines))
        self.assertEqual(len(lines), len(expected), lines)

    def test_known_breaches_pass_until_they_are_gone(self):
        known = ["client/wire.cpp: includes src/store/cell.h", "client/gone.cpp: includes x.h"]
        _, lines = report(self.root, known)
        self.assertFalse(any(line.startswith(known[0]) for line in lines), lines)
        self.assertIn("client/gone.cpp: includes x.h: no longer occurs; take it out of "
                      "KNOWN_BREACHES", lines)


if __name__ == "__main__":
    unittest.main()
