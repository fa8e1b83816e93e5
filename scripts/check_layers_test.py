#!/usr/bin/python3
"""scripts/check-layers against trees with a planted upward include, one for
every include form the tree uses: beside the file, from the root, from core/,
and from the folders the CMakeLists name (cloudkit's "Shared/...", platform/,
desktop/src/). Each plant must be reported; the tree without it passes.

Usage: scripts/check_layers_test.py [<source root>] (the real tree, whose
copy gets the last plant).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-layers")
SOURCE_ROOT = os.path.abspath(os.path.join(HERE, ".."))

MAP = """util: the ground. | platform: platform layers.
desktop: the desktop shell.
cloudkit: the companion mailbox helper.
"""

# Each tree file: path -> text.
TREE = {
    "LAYERS": MAP,
    "core/util/clock.hpp": "#pragma once\n",
    "core/util/clock.cpp": '#include "util/clock.hpp"\n',
    "core/CMakeLists.txt": "add_subdirectory(util)\n",
    "core/util/CMakeLists.txt": "target_include_directories(kavio_util PUBLIC ${CMAKE_SOURCE_DIR}/core)\n",
    "platform/keychain/keychain.hpp": "#pragma once\n",
    "platform/keychain/CMakeLists.txt":
        "target_include_directories(kavio_keychain PUBLIC ${CMAKE_SOURCE_DIR}/platform)\n",
    "desktop/src/lib/window.hpp": '#pragma once\n#include "util/clock.hpp"\n',
    "desktop/CMakeLists.txt": "target_include_directories(kavio_desktop_logic PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)\n",
    "cloudkit/Shared/envelope.hpp": '#pragma once\n#include "util/clock.hpp"\n',
    "cloudkit/Shared/envelope.cpp": '#include "Shared/envelope.hpp"\n',
    "cloudkit/CMakeLists.txt": "target_include_directories(cloudkit_shared\n  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})\n",
}

# (form, file that includes, include text, fault's rooms)
PLANTS = [
    ("the companion helper's Shared/ form", "core/util/planted.cpp", "Shared/envelope.hpp", "util includes cloudkit"),
    ("from the root", "core/util/planted.cpp", "cloudkit/Shared/envelope.hpp", "util includes cloudkit"),
    ("beside the file", "core/util/planted.cpp", "../../cloudkit/Shared/envelope.hpp", "util includes cloudkit"),
    ("from core/", "core/util/planted.hpp", "util/../../desktop/src/lib/window.hpp", "util includes desktop"),
    ("from desktop/src/", "platform/keychain/planted.cpp", "lib/window.hpp", "platform includes desktop"),
    ("a peer from platform/", "core/util/planted.cpp", "keychain/keychain.hpp", "util includes platform"),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def check(root):
    r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout


class PlantedUpwardIncludes(unittest.TestCase):
    def test_every_include_form_of_the_tree_is_resolved(self):
        with tempfile.TemporaryDirectory() as clean:
            write_tree(clean, TREE)
            code, out = check(clean)
            self.assertEqual(code, 0, out)
            self.assertIn(" 0 faults", out)
        for form, path, name, rooms in PLANTS:
            with self.subTest(form=form), tempfile.TemporaryDirectory() as root:
                write_tree(root, TREE)
                write_tree(root, {path: f'#include "{name}"\n'})
                code, out = check(root)
                self.assertEqual(code, 1, out)
                self.assertIn(f'{path}: #include "{name}": {rooms}', out)

    def test_a_sub_room_is_a_room_of_its_own(self):
        tree = dict(TREE)
        tree["LAYERS"] = MAP + "chat/verify: reply checks.\nchat: the chat assistant.\n"
        tree["core/chat/verify/policy.hpp"] = '#pragma once\n#include "util/clock.hpp"\n'
        tree["core/chat/loop.cpp"] = '#include "chat/verify/policy.hpp"\n'
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, tree)
            code, out = check(root)
            self.assertEqual(code, 0, out)
            self.assertIn(" in 6 rooms, 4 room-to-room includes", out)
            # The sub-room sits below its parent: including the parent points up.
            write_tree(root, {"core/chat/verify/planted.cpp": '#include "chat/loop.hpp"\n',
                              "core/chat/loop.hpp": "#pragma once\n"})
            code, out = check(root)
            self.assertEqual(code, 1, out)
            self.assertIn('core/chat/verify/planted.cpp: #include "chat/loop.hpp": chat/verify includes chat, a room above it',
                          out)

    def test_test_peers_keep_the_map_and_production_never_includes_one(self):
        tree = dict(TREE)
        tree["LAYERS"] = MAP + "store: the database.\ntesting: the shared test peers.\ngraph: the graph.\n"
        tree["core/store/db.hpp"] = '#pragma once\n#include "util/clock.hpp"\n'
        tree["core/store/testing/store_testing.hpp"] = '#pragma once\n#include "store/db.hpp"\n'
        tree["core/testing/peers/fake.hpp"] = '#pragma once\n#include "store/testing/store_testing.hpp"\n'
        tree["core/graph/graph.hpp"] = '#pragma once\n#include "store/db.hpp"\n'
        tree["core/graph/testing/graph_testing.hpp"] = '#pragma once\n#include "testing/peers/fake.hpp"\n'
        tree["core/graph/graph_test.cpp"] = '#include "graph/testing/graph_testing.hpp"\n'
        tree["bench/graph_bench.cpp"] = '#include "graph/testing/graph_testing.hpp"\n'
        with tempfile.TemporaryDirectory() as clean:
            write_tree(clean, tree)
            code, out = check(clean)
            self.assertEqual(code, 0, out)
        # (case, file, its text, the fault)
        faults = [
            ("production includes its own room's test peer", "core/store/planted.cpp",
             '#include "store/testing/store_testing.hpp"\n',
             'core/store/planted.cpp: #include "store/testing/store_testing.hpp": production code includes a test peer'),
            ("production includes the shared test peers", "core/graph/planted.hpp", '#include "testing/peers/fake.hpp"\n',
             'core/graph/planted.hpp: #include "testing/peers/fake.hpp": production code includes a test peer'),
            ("a tobrin-style testserver folder is a test peer", "tobrin/client.cpp",
             '#include "tobrin/testserver/server.hpp"\n',
             'tobrin/client.cpp: #include "tobrin/testserver/server.hpp": production code includes a test peer'),
            ("a room's test peer includes a room above it", "core/store/testing/planted.hpp",
             '#include "graph/graph.hpp"\n',
             'core/store/testing/planted.hpp: #include "graph/graph.hpp": store includes graph, a room above it'),
            ("the shared test peers include a room above them", "core/testing/peers/planted.cpp",
             '#include "graph/graph.hpp"\n',
             'core/testing/peers/planted.cpp: #include "graph/graph.hpp": testing includes graph, a room above it'),
        ]
        for case, path, text, fault in faults:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as root:
                write_tree(root, tree)
                write_tree(root, {"tobrin/testserver/server.hpp": "#pragma once\n", "LAYERS": tree["LAYERS"] + "tobrin: the client.\n"}
                           if path.startswith("tobrin/") else {})
                write_tree(root, {path: text})
                code, out = check(root)
                self.assertEqual(code, 1, out)
                self.assertIn(fault, out)

    def test_two_headers_with_one_path_ending(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, TREE)
            write_tree(root, {"platform/keychain/clock.hpp": "#pragma once\n", "core/util/keychain.hpp": "#pragma once\n"})
            code, out = check(root)
            self.assertEqual(code, 0, out)
            write_tree(root, {"platform/util/clock.hpp": "#pragma once\n"})
            code, out = check(root)
            self.assertEqual(code, 1, out)
            self.assertIn("core/util/clock.hpp and platform/util/clock.hpp share the ending util/clock.hpp", out)

    def test_a_header_declares_its_own_rooms_namespace(self):
        tree = dict(TREE)
        tree["LAYERS"] = MAP + "store: the database.\nllm: the model gateway.\n"
        tree["core/store/db.hpp"] = "#pragma once\nnamespace kavio::store {\nclass Db {};\n}\n"
        # (case, header text, fault or None)
        cases = [
            ("its own room", "namespace kavio::llm::gateway {\nint call();\n}\n", None),
            ("a forward declaration on one line", "namespace kavio::store { class Db; }\nnamespace kavio::llm {}\n", None),
            ("forward declarations over lines", "namespace kavio::store {\nclass Db;\nstruct Row;\nenum class Kind : int;\n}\n",
             None),
            ("a namespace that is no room's", "namespace kavio::model_words {\nint n();\n}\n", None),
            ("another room's", "namespace kavio::store {\nclass Db;\nint open(Db&);\n}\n",
             "core/llm/planted.hpp: declares namespace kavio::store, another room's"),
            ("another room's, nested", "namespace kavio::store::paths {\nint open();\n}\n",
             "core/llm/planted.hpp: declares namespace kavio::store, another room's"),
        ]
        for case, text, fault in cases:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as root:
                write_tree(root, tree)
                write_tree(root, {"core/llm/planted.hpp": "#pragma once\n" + text})
                code, out = check(root)
                if fault is None:
                    self.assertEqual(code, 0, out)
                    continue
                self.assertEqual(code, 1, out)
                self.assertIn(fault, out)
                # Listed, it passes; once renamed, the list must lose it.
                write_tree(root, {"LAYERS": tree["LAYERS"] + "# Known namespace strays\n"
                                  "core/llm/planted.hpp declares kavio::store\n"})
                code, out = check(root)
                self.assertEqual(code, 0, out)
                write_tree(root, {"core/llm/planted.hpp": "#pragma once\n"})
                code, out = check(root)
                self.assertEqual(code, 1, out)
                self.assertIn("known namespace stray core/llm/planted.hpp declares kavio::store no longer", out)

    def test_a_planted_shared_include_in_a_copy_of_the_tree(self):
        listed = subprocess.run(["git", "-C", SOURCE_ROOT, "ls-files", "-z"], capture_output=True, check=True,
                                timeout=60).stdout.decode().split("\0")
        wanted = [f for f in listed if f and (f == "LAYERS" or f.endswith(("CMakeLists.txt", ".cpp", ".hpp", ".h")))]
        with tempfile.TemporaryDirectory() as root:
            for f in wanted:
                src = os.path.join(SOURCE_ROOT, f)
                if not os.path.isfile(src):
                    continue
                os.makedirs(os.path.join(root, os.path.dirname(f)), exist_ok=True)
                shutil.copyfile(src, os.path.join(root, f))
            code, out = check(root)
            self.assertEqual(code, 0, out)
            write_tree(root, {"core/store/planted.cpp": '#include "Shared/mailbox.hpp"\n'})
            code, out = check(root)
            self.assertEqual(code, 1, out)
            self.assertIn('core/store/planted.cpp: #include "Shared/mailbox.hpp": store includes cloudkit, a room above it',
                          out)
            self.assertIn(" 1 faults", out)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SOURCE_ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
