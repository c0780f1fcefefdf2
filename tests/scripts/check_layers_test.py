#!/usr/bin/env python3
"""The layering check on small source trees made for each case: one with a
wrong include must fail with the file, the line, the include and both
folders; a right one must pass."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers.py")


def run(files, common=None):
    """Writes files ({path below src/: text}) and, when given, the common
    library beside src/ ({path below common/: text}), and runs the check."""
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        os.mkdir(src)
        for top, tree in (("src", files), ("common", common or {})):
            for path, text in tree.items():
                full = os.path.join(root, top, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
        result = subprocess.run([sys.executable, SCRIPT, src], capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout, result.stderr


class CheckLayers(unittest.TestCase):
    BASE = {
        "core/String.h": "#pragma once\n",
        "config/Config.h": '#pragma once\n#include "core/String.h"\n',
        "web/Page.h": "#pragma once\n",
    }

    def test_includes_that_follow_the_order_pass(self):
        cases = [
            ("down", {"daemon/main.cpp": '#include "config/Config.h"\n#include "core/String.h"\n'}),
            ("within the folder", {"web/Page.cpp": '#include "web/Page.h"\n'}),
            ("beside the includer without a folder", {"web/Page.cpp": '#include "Page.h"\n'}),
            ("system header named like a folder", {"config/Config.cpp": "#include <web/Page.h>\n"}),
            ("commented out", {"config/Config.cpp": '// #include "web/Page.h"\n'}),
            ("other files are not read", {"config/notes.txt": '#include "web/Page.h"\n'}),
        ]
        for name, files in cases:
            with self.subTest(name):
                status, out, err = run({**self.BASE, **files})
                self.assertEqual(status, 0, out + err)
                self.assertIn("every include", out)

    def test_includes_against_the_order_fail_naming_file_line_include_and_folders(self):
        cases = [
            ("upward include", {"config/Config.cpp": '#include "core/String.h"\n#include "web/Page.h"\n'},
             'src/config/Config.cpp:2: #include "web/Page.h": config may not include web', "config -> web: 1"),
            ("upward include from a header, spaced",
             {"core/Log.h": '#pragma once\n  #  include "config/Config.h"\n'},
             'src/core/Log.h:2: #include "config/Config.h": core may not include config', "core -> config: 1"),
            ("folder of the include not in the order", {"web/Page.cpp": '#include "client/Reply.h"\n'},
             'src/web/Page.cpp:1: #include "client/Reply.h": folder client is not in the layer order', None),
            ("folder of the file not in the order", {"extra/Tool.cpp": '#include "core/String.h"\n'},
             "src/extra/Tool.cpp: folder extra is not in the layer order", None),
            ("no folder and nothing beside it", {"web/Page.cpp": '#include "String.h"\n'},
             'src/web/Page.cpp:1: #include "String.h": names no folder', None),
        ]
        for name, files, line, pair in cases:
            with self.subTest(name):
                status, out, err = run({**self.BASE, **files})
                self.assertEqual(status, 1, out + err)
                self.assertIn(line, out)
                if pair:
                    self.assertIn(pair, out)
                self.assertIn("1 problem(s)", err)

    def test_the_common_library_lies_below_every_folder_and_includes_only_itself(self):
        common = {"Sys.h": "#pragma once\n", "Sys.cpp": '#include "common/Sys.h"\n#include <cerrno>\n'}
        status, out, err = run({**self.BASE, "core/Log.cpp": '#include "common/Sys.h"\n',
                                "daemon/main.cpp": '#include "common/Sys.h"\n'}, common)
        self.assertEqual(status, 0, out + err)
        cases = [
            ("a folder of src/", '#include "core/String.h"\n'),
            ("no folder", '#include "Sys.h"\n'),
        ]
        for name, text in cases:
            with self.subTest(name):
                status, out, err = run(self.BASE, {**common, "Hex.cpp": '#include "common/Sys.h"\n' + text})
                self.assertEqual(status, 1, out + err)
                self.assertIn("common/Hex.cpp:2: " + text.strip() + ": common may include only common/ headers", out)
                self.assertIn("1 problem(s)", err)

    def test_each_wrong_include_is_counted_per_pair(self):
        status, out, _ = run({
            **self.BASE,
            "config/A.cpp": '#include "web/Page.h"\n#include "web/Page.h"\n',
            "core/B.cpp": '#include "web/Page.h"\n',
        })
        self.assertEqual(status, 1)
        self.assertIn("config -> web: 2", out)
        self.assertIn("core -> web: 1", out)

    def test_usage_errors(self):
        for args in (["--help"], ["/nonexistent/src"], ["a", "b"]):
            with self.subTest(args):
                result = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
