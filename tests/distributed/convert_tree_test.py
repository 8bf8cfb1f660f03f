"""The distributed example against the program: the same tree, byte for byte,
the same messages, the same status, on a LocalCluster of two worker processes.

Run by ctest with KELSOR_BINARY (the program), KELSOR_EXAMPLE (the script) and
PYTHONPATH (the built module) set.
"""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

PROGRAM = os.environ.get("KELSOR_BINARY", "")
EXAMPLE = os.environ.get("KELSOR_EXAMPLE", "")

CODE_99 = b"\\\xd7\xd6=99."  # a character-code escape the built-in table lacks
CODE_123 = b"\\\xd7\xd6=123."

# Paths under the tree, and what each holds: names the mirror renames, the
# skip list, a binary file, a hidden file, two inputs with one output name,
# missed codes on known lines, bytes not valid GB2312, a large input that
# the block pipeline converts.
TREE = {
    "chapter.one.txt": b"\\par. one " + CODE_99 + b"\r\nline two " + CODE_123 + b"\r\n",
    "README": b"plain | text  here\n",
    "setup.old.exe": b"MZ not text\n",
    "picture.txt": b"GIF89a\x00\x01\x02",
    ".hidden.txt": b"never taken\n",
    "x.txt": b"first x\n",
    "x.doc": b"second x: same output name\n",
    "a/b/deep.TXT": b"\xc4\xe3\xba\xc3 " + CODE_99 + b"\n\n" + CODE_99 + b"\n",
    "a/bad.txt": b"ok\n\xff\xfe broken\n",
    "a/install.bat": b"@echo off\n",  # refused, told among the files around it
    "a/blocked.txt": b"its output's name is a folder\n",
    # Names as messages show them: control bytes escaped, other bytes as they are.
    "odd/new\nline.txt": b"x\n",
    "odd/esc\x1b[31m.com": b"x\n",
    os.fsdecode(b"odd/bad\xffname.txt"): CODE_99,
    "odd/install\n.exe": b"x\n",
    "big/large.txt": b"\\bf{ASCII} \xb0\xa1 | text\n" * 120000 + CODE_99,
}


@unittest.skipUnless(PROGRAM and EXAMPLE, "needs KELSOR_BINARY and KELSOR_EXAMPLE")
class ConvertTreeAsTheProgramDoes(unittest.TestCase):
    def make_tree(self, root):
        for name, data in TREE.items():
            path = root / "src" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        (root / "codes.txt").write_text("123 U+9F99 a dragon\n", encoding="utf-8")
        for out in ("by-program", "by-cluster"):
            # What stands at an output's name is left alone, and told.
            (root / out / "a" / "blocked.NEW").mkdir(parents=True)

    def run_both(self, root, program_options, example_options, locale="C.UTF-8"):
        env = dict(os.environ, LC_ALL=locale)
        program = subprocess.run([PROGRAM, "-r", "-d", str(root / "by-program"), *program_options, str(root / "src")],
                                 capture_output=True, env=env, cwd=root)
        example = subprocess.run([sys.executable, EXAMPLE, str(root / "src"), str(root / "by-cluster"), "--workers",
                                  "2", "--files-per-task", "2", *example_options],
                                 capture_output=True, env=env, cwd=root)
        return program, example

    def files_under(self, top):
        return {p.relative_to(top).as_posix(): p.read_bytes() for p in sorted(top.rglob("*")) if p.is_file()}

    def test_same_tree_messages_and_status(self):
        every_run = ["skipped: binary file", "files with the extension exe", "comes from an earlier input",
                     "a folder stands at this name", "large.txt:120001: character code 99"]
        every_run += ["esc\\x1B[31m.com", "install\\n.exe", os.fsdecode(b"bad\xffname.txt:1")]
        cases = [
            ("as the classic conversion", [], [], every_run + ["character code 123"], "C.UTF-8"),
            ("into UTF-8 with a table", ["-t", "utf-8", "--eol=lf", "--codes=codes.txt"],
             ["--to", "utf-8", "--eol", "lf", "--codes", "codes.txt"], every_run + ["not valid GB2312"], "C.UTF-8"),
            ("in the C locale", [], [], every_run, "C"),
        ]
        for what, program_options, example_options, expected, locale in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                root = Path(scratch)
                self.make_tree(root)
                program, example = self.run_both(root, program_options, example_options, locale)
                self.assertEqual(example.returncode, program.returncode, example.stderr.decode(errors="replace"))
                produced = self.files_under(root / "by-cluster")
                expected_files = self.files_under(root / "by-program")
                self.assertEqual(sorted(produced), sorted(expected_files), example.stderr.decode(errors="replace"))
                differing = [name for name in produced if produced[name] != expected_files[name]]
                self.assertEqual(differing, [])
                self.assertIn("chapter.one.NEW", produced)
                self.assertIn("a/b/deep.NEW", produced)
                self.assertGreater(len(produced["big/large.NEW"]), 1 << 20)
                program_lines = program.stderr.replace(bytes(root / "by-program"), b"DST").splitlines()
                example_lines = example.stderr.replace(bytes(root / "by-cluster"), b"DST").splitlines()
                self.assertEqual(example_lines, program_lines)
                # The run met every kind of outcome.
                text = b"\n".join(program_lines).decode("utf-8", "surrogateescape")
                for seen in expected:
                    self.assertIn(seen, text)

    def test_a_table_that_is_wrong_or_missing_stops_the_run_as_the_program_stops(self):
        cases = [
            ("a wrong line", b"99 a b\n99\n"),
            ("not UTF-8", b"99 \xff\n"),
            ("missing", None),
        ]
        for what, table in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                root = Path(scratch)
                self.make_tree(root)
                if table is not None:
                    (root / "codes.txt").write_bytes(table)
                else:
                    (root / "codes.txt").unlink()
                program, example = self.run_both(root, ["-t", "utf-8", "--codes=codes.txt"],
                                                 ["--to", "utf-8", "--codes", "codes.txt"])
                self.assertIn(program.returncode, (2, 64))
                self.assertEqual(example.returncode, program.returncode)
                self.assertEqual(example.stderr, program.stderr)
                self.assertFalse((root / "by-cluster" / "README.NEW").exists())


if __name__ == "__main__":
    unittest.main()
