"""scripts/check-includes: standard names used without their header."""

import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
loader = importlib.machinery.SourceFileLoader("check_includes", os.path.join(REPO, "scripts", "check-includes"))
module_spec = importlib.util.spec_from_loader("check_includes", loader)
check_includes = importlib.util.module_from_spec(module_spec)
loader.exec_module(check_includes)


class MissingTest(unittest.TestCase):
    def missing(self, text, own_header=None):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.cc")
            if own_header is not None:
                with open(os.path.join(d, "x.h"), "w") as f:
                    f.write(own_header)
            return [h for h, _, _ in check_includes.missing(path, text)]

    def test_table(self):
        cases = [
            ("uint64_t without <cstdint>", "#include <string>\nuint64_t n;\n", ["cstdint"]),
            ("std::int64_t too", "std::int64_t n;\n", ["cstdint"]),
            ("<stdint.h> serves", "#include <stdint.h>\nuint64_t n;\n", []),
            ("errno", "int f() { return errno == EINTR; }\n", ["cerrno"]),
            ("a std::string and a vector", "#include <vector>\nstd::vector<std::string> v;\n", ["string"]),
            ("string_view is not string", "#include <string_view>\nstd::string_view s;\n", []),
            ("C calls, plain and qualified", "void f() { ::memcpy(a, b, 1); std::snprintf(b, 1, \"\"); }\n",
             ["cstdio", "cstring"]),
            ("members and other namespaces are not C calls",
             "void f() { s.remove(1); fs::remove(p); p->free(); Tree::exit(); }\n", []),
            ("comments and literals do not count",
             "// uint64_t errno\n/* std::vector */ const char* s = \"std::map<int, int> size_t\";\n"
             "auto r = R\"x(std::optional)x\"; char c = '\\'';\n", []),
            ("the own header's includes count", "std::optional<int> o;\n", []),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                own = "#include <optional>\n" if name == "the own header's includes count" else None
                self.assertEqual(sorted(self.missing(text, own)), want)

    def test_line_of_first_use(self):
        found = check_includes.missing("/nonexistent/x.h", "// a\n\nstd::vector<int> v;\nstd::vector<int> w;\n")
        self.assertEqual(found, [("vector", 3, "std::vector")])

    def test_fix_adds_before_the_first_include(self):
        text = "// x\n#pragma once\n\n#include <string>\n\nuint64_t n;\n"
        self.assertEqual(check_includes.add_includes(text, ["cstdint"]),
                         "// x\n#pragma once\n\n#include <cstdint>\n#include <string>\n\nuint64_t n;\n")


if __name__ == "__main__":
    unittest.main()
