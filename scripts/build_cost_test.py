#!/usr/bin/python3
"""scripts/build-cost's header fan-in against a made-up build folder: a
ninja log, a CMake cache naming the source tree and a saved `ninja -t deps`.
Only production units count, each once per header; system headers, files of
the build folder and sources are left out; paths are read absolute and
relative to the build folder.

Usage: scripts/build_cost_test.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COST = os.path.join(HERE, "build-cost")

LOG = """# ninja log v5
0\t900\t1\tcore/graph/CMakeFiles/kavio_graph.dir/Unity/unity_0_cxx.cxx.o\taa
0\t800\t1\tcore/webserver/CMakeFiles/kavio_webserver.dir/Unity/unity_0_cxx.cxx.o\tbb
0\t700\t1\tcore/webserver/CMakeFiles/kavio_webserver.dir/Unity/unity_1_cxx.cxx.o\tcc
0\t600\t1\tcore/graph/CMakeFiles/graph_test.dir/graph_test.cpp.o\tdd
0\t500\t1\tbench/CMakeFiles/graph_upsert_bench.dir/graph_upsert_bench.cpp.o\tee
"""

DEPS = """core/graph/CMakeFiles/kavio_graph.dir/Unity/unity_0_cxx.cxx.o: #deps 5, deps mtime 1 (VALID)
    {src}/build/core/graph/CMakeFiles/kavio_graph.dir/Unity/unity_0_cxx.cxx
    {src}/core/graph/graph.cpp
    {src}/core/graph/rows.hpp
    {src}/core/graph/nodes.hpp
    /usr/include/c++/12/vector

core/webserver/CMakeFiles/kavio_webserver.dir/Unity/unity_0_cxx.cxx.o: #deps 4, deps mtime 1 (VALID)
    ../core/graph/rows.hpp
    ../core/graph/nodes.hpp
    {src}/build/json-include/nlohmann/json.hpp
    {src}/core/webserver/server.hpp
core/webserver/CMakeFiles/kavio_webserver.dir/Unity/unity_1_cxx.cxx.o: #deps 2, deps mtime 1 (STALE)
    {src}/core/graph/rows.hpp
    {src}/core/graph/rows.hpp
core/graph/CMakeFiles/graph_test.dir/graph_test.cpp.o: #deps 2, deps mtime 1 (VALID)
    {src}/core/graph/rows.hpp
    {src}/core/graph/edges.hpp
bench/CMakeFiles/graph_upsert_bench.dir/graph_upsert_bench.cpp.o: #deps 1, deps mtime 1 (VALID)
    {src}/core/graph/edges.hpp
"""


class HeaderFanIn(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.src = self.tmp.name
        self.build = os.path.join(self.src, "build")
        os.makedirs(self.build)
        with open(os.path.join(self.build, ".ninja_log"), "w") as f:
            f.write(LOG)
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as f:
            f.write(f"CMAKE_HOME_DIRECTORY:INTERNAL={self.src}\n")
        self.deps = os.path.join(self.tmp.name, "deps.txt")
        with open(self.deps, "w") as f:
            f.write(DEPS.format(src=self.src))

    def tearDown(self):
        self.tmp.cleanup()

    def headers(self, *args):
        out = subprocess.run([sys.executable, COST, self.build, "--no-graph", "--deps", self.deps, *args],
                             check=True, capture_output=True, text=True).stdout
        section = out.split("\nHeaders by fan-in", 1)[1].split("\n\n", 1)[0]
        return [line.split() for line in section.splitlines()[1:]]

    def test_production_units_per_header_widest_first(self):
        self.assertEqual(self.headers(),
                         [["3", "core/graph/rows.hpp"], ["2", "core/graph/nodes.hpp"],
                          ["1", "core/webserver/server.hpp"]])

    def test_top_and_folder_bound_the_list(self):
        self.assertEqual(self.headers("--headers", "1"), [["3", "core/graph/rows.hpp"]])
        self.assertEqual(self.headers("--headers-under", "core/webserver"), [["1", "core/webserver/server.hpp"]])

    def test_no_section_when_asked_for_none(self):
        out = subprocess.run([sys.executable, COST, self.build, "--no-graph", "--deps", self.deps,
                              "--headers", "0"], check=True, capture_output=True, text=True).stdout
        self.assertNotIn("Headers by fan-in", out)


if __name__ == "__main__":
    unittest.main()
