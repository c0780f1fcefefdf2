#!/usr/bin/env python3
"""The configuration keys are checked by the compiler: a read through a key
constant compiles, while a misspelt constant, a key of another kind and a
bare item name do not.

  usage: config_keys_compile_test.py COMPILER SRC_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

COMPILER = None
SRC = None


def compiles(body):
    """Returns (status, error text) of a syntax-only compile of body; the
    daemon's headers include common/ beside SRC as well."""
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "keys.cpp")
        with open(path, "w", encoding="utf-8") as f:
            f.write('#include "config/Config.h"\nint read() {\n' + body + "\n}\n")
        top = os.path.dirname(os.path.normpath(SRC))
        result = subprocess.run([COMPILER, "-std=c++20", "-fsyntax-only", "-D_GNU_SOURCE", "-I", SRC, "-I", top, path],
                                capture_output=True, text=True, timeout=120)
        return result.returncode, result.stderr


class ConfigKeys(unittest.TestCase):
    def test_reads_by_key(self):
        cases = [
            ("a key constant", "return config().getActiveInt(key::portNo);", True, None),
            ("a name made at run time", 'return config().getActiveInt(IntKey("device.X-1.CD"));', True, None),
            ("a misspelt key", "return config().getActiveInt(key::portNumber);", False, "portNumber"),
            ("a key of another kind", "return config().getActiveInt(key::simulation);", False, "getActiveInt"),
            ("a bare item name", 'return config().getActiveInt("portNo");', False, "getActiveInt"),
        ]
        for name, body, ok, named in cases:
            with self.subTest(name):
                status, errors = compiles(body)
                self.assertEqual(status == 0, ok, errors)
                if named:
                    self.assertIn(named, errors)


if __name__ == "__main__":
    COMPILER, SRC = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
