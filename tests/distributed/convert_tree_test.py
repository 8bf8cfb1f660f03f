"""The distributed example against the program: the same tree, byte for byte,
the same messages, the same status, on a LocalCluster of two worker processes.

Run by ctest with KELSOR_BINARY (the program), KELSOR_EXAMPLE (the script) and
PYTHONPATH (the built module) set.
"""

import os
import socket
import subprocess
import sys
import tempfile
import textwrap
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
    "a/install.bat": b"@echo off\n",  # skipped, told with -v among the files around it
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
        every_run = ["skipped: binary file", "4 skipped by name", "comes from an earlier input",
                     "a folder stands at this name", "large.txt:120001: character code 99"]
        every_run += [os.fsdecode(b"bad\xffname.txt:1")]
        # The skip list's files, told with -v only, with their names as messages show them.
        told = ["skipped: files with the extension exe", "esc\\x1B[31m.com", "install\\n.exe", "converted into DST/"]
        cases = [
            ("as the classic conversion", [], [], every_run + ["character code 123"], "C.UTF-8"),
            ("into UTF-8 with a table", ["-t", "utf-8", "--eol=lf", "--codes=codes.txt"],
             ["--to", "utf-8", "--eol", "lf", "--codes", "codes.txt"], every_run + ["not valid GB2312"], "C.UTF-8"),
            ("in the C locale", [], [], every_run, "C"),
            ("file by file", ["-v"], ["-v"], every_run + told, "C.UTF-8"),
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


# Put on the example's PYTHONPATH, so that every process of its cluster
# takes it: the worker that converts KELSOR_TEST_KILL_AFTER kills itself as
# kill -9 would, right after that file's output is in place, every time the
# task runs again, until dask gives the task up (KilledWorker).
KILLED_AFTER_CONVERTING = textwrap.dedent("""
    import os, signal
    victim = os.environ.get("KELSOR_TEST_KILL_AFTER")
    if victim:
        import kelsor
        convert_file = kelsor.convert_file
        def converted_then_killed(src, dst, **keywords):
            notices = convert_file(src, dst, **keywords)
            if os.fspath(src) == victim:
                os.kill(os.getpid(), signal.SIGKILL)
            return notices
        kelsor.convert_file = converted_then_killed
""")


@unittest.skipUnless(PROGRAM and EXAMPLE, "needs KELSOR_BINARY and KELSOR_EXAMPLE")
class WorkersAndSchedulerLost(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = Path(scratch.name)
        (self.root / "hook").mkdir()
        (self.root / "hook" / "sitecustomize.py").write_text(KILLED_AFTER_CONVERTING)
        # Two tasks: a.txt, b.txt and b0.txt (binary, skipped), then c.txt and d.txt.
        files = {"a.txt": b"one\n", "b.txt": b"two " + CODE_99 + b"\n", "b0.txt": b"GIF89a\x00",
                 "c.txt": b"three " + CODE_123 + b"\n", "d.txt": b"four\n"}
        for name, data in files.items():
            (self.root / "src" / name).parent.mkdir(parents=True, exist_ok=True)
            (self.root / "src" / name).write_bytes(data)
        for out in ("by-program", "by-cluster"):
            (self.root / out).mkdir()

    def example(self, *options, env=()):
        environment = dict(os.environ, LC_ALL="C.UTF-8", **dict(env))
        environment["PYTHONPATH"] = os.pathsep.join([str(self.root / "hook"), os.environ.get("PYTHONPATH", "")])
        return subprocess.run([sys.executable, EXAMPLE, str(self.root / "src"), str(self.root / "by-cluster"),
                               *options], capture_output=True, env=environment, cwd=self.root, timeout=240)

    def test_a_lost_task_counts_the_outputs_it_put_in_place(self):
        program = subprocess.run([PROGRAM, "-r", "-d", str(self.root / "by-program"), str(self.root / "src")],
                                 capture_output=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(program.returncode, 0, program.stderr)
        # An earlier run's output, the very bytes this run would write: only
        # its identity tells that this run did not put it there.
        earlier = (self.root / "by-program" / "d.NEW").read_bytes()
        program_lines = program.stderr.replace(bytes(self.root / "by-program"), b"DST").splitlines()
        d_lost = b"kelsor: " + bytes(self.root / "src" / "d.txt") + \
            b": not converted: its task was lost: the workers that ran it died"
        cases = [
            # The last file of its task (a binary one, skipped): every file
            # of it is in place, and told as the program tells it, notices
            # and all.
            ("after the last file of its task", "b0.txt", 0, program_lines, []),
            # The first: the one after it never was, and the earlier output
            # at its name is not taken for its own.
            ("after the first file of its task", "c.txt", 2,
             program_lines[:-1] + [d_lost, program_lines[-1].replace(b"4 converted", b"3 converted")
                                   .replace(b"0 failed", b"1 failed")], ["d.NEW"]),
        ]
        for what, victim, status, lines, not_written in cases:
            with self.subTest(what):
                for old in (self.root / "by-cluster").iterdir():
                    old.unlink()
                (self.root / "by-cluster" / "d.NEW").write_bytes(earlier)
                # The inode number alone may be given again to a file made after
                # it is gone (a task run twice replaces d.NEW twice).
                st = (self.root / "by-cluster" / "d.NEW").stat()
                earlier_file = (st.st_ino, st.st_ctime_ns)
                done = self.example("--workers", "2", "--files-per-task", "3",
                                    env={"KELSOR_TEST_KILL_AFTER": str(self.root / "src" / victim)})
                self.assertEqual(done.stderr.replace(bytes(self.root / "by-cluster"), b"DST").splitlines(), lines)
                self.assertEqual(done.returncode, status)
                for name in ("a.NEW", "b.NEW", "c.NEW", "d.NEW"):
                    self.assertEqual((self.root / "by-cluster" / name).read_bytes(),
                                     (self.root / "by-program" / name).read_bytes(), name)
                st = (self.root / "by-cluster" / "d.NEW").stat()
                written = (st.st_ino, st.st_ctime_ns) != earlier_file
                self.assertEqual(written, "d.NEW" not in not_written)

    def test_a_scheduler_that_cannot_be_reached_is_told(self):
        with socket.socket() as bound:  # bound, never listening: a connection is refused
            bound.bind(("127.0.0.1", 0))
            address = "tcp://127.0.0.1:%d" % bound.getsockname()[1]
            done = self.example("--scheduler", address, env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "10s"})
        # Refused, as each try is, unless the last try was still under way
        # when the time to connect ran out.
        reasons = ["Connection refused", f"Timed out trying to connect to {address} after 10 s"]
        self.assertIn(done.stderr.decode(), [f"kelsor: cannot reach the scheduler {address}: {reason}\n"
                                             for reason in reasons])
        self.assertEqual(done.returncode, 2)
        self.assertEqual(list((self.root / "by-cluster").iterdir()), [])


if __name__ == "__main__":
    unittest.main()
