"""The Python module against the kelsor program: the same bytes, notices and --check report.

Run by ctest with PYTHONPATH at the built module and KELSOR_PROGRAM the program's path.
"""

import concurrent.futures
import errno
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import textwrap
import unittest

import kelsor

PROGRAM = os.environ["KELSOR_PROGRAM"]
SOURCE = pathlib.Path(os.environ.get("KELSOR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SAMPLES = sorted((SOURCE / "examples" / "docs").glob("*.TXT"))

ESCAPE = b"\\\xd7\xd6="  # the character-code escape, GB2312: backslash, the character for "character", '='
ESCAPE_UTF8 = "\\字=".encode()


def code_escape(code, escape=ESCAPE):
    return escape + str(code).encode() + b"."


def random_text(rng, size):
    """Markup-heavy GB2312 text with now and then a byte no encoding takes."""
    pieces = [
        lambda: bytes([0xB0 + rng.randrange(40), 0xA1 + rng.randrange(89)]),  # a GB2312 character
        lambda: rng.choice([b"the ", b"Kelsor ", b"2.1", b"ABC-123", b"a|b", b"  "]),
        lambda: rng.choice([b"\\bf{", b"}", b"\\par.", b"\\\\", b"\\{", b"\\}", b"\\%", b"\\|"]),
        lambda: code_escape(rng.choice([0, 15, 58, 99, 123, -5, 999])),
        lambda: rng.choice([b"\r\n", b"\n", b"\r"]),
        lambda: rng.choice([b"\xff", b"\x81", b"\xd7", b"\\"]),
    ]
    weights = [30, 20, 10, 5, 8, 1]
    out = bytearray()
    while len(out) < size:
        out += rng.choices(pieces, weights)[0]()
    return bytes(out[:size])


def program(args, path):
    return subprocess.run([PROGRAM, "-q", *args, "-c", str(path)], capture_output=True, check=False).stdout


class Scratch(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.dir = pathlib.Path(folder.name)

    def write(self, name, data):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path


class SameBytesAsTheProgram(Scratch):
    def option_table(self):
        table = self.write("codes.txt", "# a user's codes\n99 鑫\n123 U+20AC\n-5 -\n".encode())
        return [
            ({}, []),
            ({"to": "utf-8"}, ["-t", "utf-8"]),
            ({"from_": "gbk", "to": "UTF8"}, ["-f", "gbk", "-t", "utf-8"]),
            ({"eol": "lf"}, ["--eol=lf"]),
            ({"from_": "GB2312", "to": "utf-8", "eol": "crlf"}, ["-t", "utf-8", "--eol=crlf"]),
            ({"to": "utf-8", "codes": table}, ["-t", "utf-8", "--codes=" + str(table)]),
            ({"to": "utf-8", "codes": kelsor.CodeTable.load(table, to="utf-8")}, ["-t", "utf-8", "--codes", str(table)]),
            ({"from_": "auto", "to": "utf-8"}, ["-f", "auto", "-t", "utf-8"]),
        ]

    def test_samples_and_random_inputs(self):
        rng = random.Random(20200)
        inputs = [path.read_bytes() for path in SAMPLES]
        inputs += [random_text(rng, rng.randrange(0, 3000)) for _ in range(12)]
        inputs.append(random_text(rng, 1 << 16) * 17)  # past the size converted on several threads
        for n, data in enumerate(inputs):
            path = self.write(f"in{n}.txt", data)
            for keywords, args in self.option_table():
                with self.subTest(input=n, args=args):
                    self.assertEqual(kelsor.convert(data, **keywords), program(args, path))
        # Any bytes-like object is read as it is.
        self.assertEqual(kelsor.convert(bytearray(inputs[0])), kelsor.convert(memoryview(inputs[0])))


class Streaming(unittest.TestCase):
    def test_every_chunk_size_gives_the_whole(self):
        rng = random.Random(7)
        data = (SAMPLES[0].read_bytes() + random_text(rng, 400)).decode("gbk", "replace").encode()
        # An escape cut off by the end, which only finish() writes.
        data += b"\xff tail " + code_escape(77, ESCAPE_UTF8) + "\\字=9".encode()
        keywords = {"from_": "utf-8", "to": "gb2312", "eol": "lf"}
        whole, notices = kelsor.convert_with_notices(data, **keywords)
        self.assertEqual([n.kind for n in notices[-2:]], ["missed_code", "invalid_bytes"])
        # One converter for all: after finish() it starts a new input.
        converter = kelsor.Converter(**keywords)
        for size in range(1, len(data) + 1):
            with self.subTest(size=size):
                out = b"".join(converter.feed(data[at : at + size]) for at in range(0, len(data), size))
                out += converter.finish()
                self.assertEqual(out, whole)
                self.assertEqual(converter.notices, notices)


class AutoDetect(Scratch):
    def test_each_input_is_read_as_its_first_bytes_look(self):
        cases = [
            ("\\bf{乗}".encode("gbk"), "gbk"),
            ("\\bf{中文}".encode(), "utf-8"),
            ("\\bf{中文}".encode("gb2312"), "gb2312"),
        ]
        for data, read_as in cases:
            with self.subTest(read_as=read_as):
                named = kelsor.convert_with_notices(data, from_=read_as, to="utf-8")
                self.assertEqual(kelsor.convert_with_notices(data, from_="auto", to="utf-8"), named)
                converter = kelsor.Converter(from_="AUTO", to="utf-8")
                self.assertEqual(converter.feed(data) + converter.finish(), named[0])
                self.assertEqual(converter.read_as, read_as)
                path = self.write("in.txt", data)
                self.assertEqual(kelsor.convert_file(path, self.dir / "out.txt", from_="auto", to="utf-8"), named[1])
                self.assertEqual((self.dir / "out.txt").read_bytes(), named[0])
                self.assertEqual(kelsor.check(path, from_="auto")[0][1:], ("read-as-" + read_as.upper(), 0, 0))
        with self.assertRaises(kelsor.OptionsError):
            kelsor.convert(b"a", to="auto")


class Notices(unittest.TestCase):
    def test_notices_name_their_lines(self):
        cases = [
            ({}, b"a\r\nb" + code_escape(99) + b"\r\n\r\n" + code_escape(123) + code_escape(15),
             [("missed_code", 99, 2), ("missed_code", 123, 4)]),
            ({"from_": "utf-8"}, "one\ntwo €\rthree".encode() + b"\xff\n\xfe",
             [("missing_character", 0x20AC, 2), ("invalid_bytes", 2, 3)]),
            ({"from_": "gbk", "to": "utf-8"}, b"\n\n" + code_escape(-9) + b"\n\x81",
             [("missed_code", -9, 3), ("invalid_bytes", 1, 4)]),
        ]
        for keywords, data, expected in cases:
            with self.subTest(data=data):
                notices = kelsor.convert_with_notices(data, **keywords)[1]
                self.assertEqual([(n.kind, n.code, n.line) for n in notices], expected)


class Threads(unittest.TestCase):
    def test_threads_convert_side_by_side_as_one_does(self):
        rng = random.Random(3)
        small = random_text(rng, 1 << 16)
        big = small * 17  # past the size the library converts on threads of its own
        table = kelsor.CodeTable()
        table.read("99 鑫\n", to="utf-8")
        jobs = [((big if n % 8 == 0 else small)[n * 100 :],
                 {"to": ("utf-8" if n % 2 else "gb2312"), "codes": (table if n % 4 == 1 else None)})
                for n in range(64)]
        serial = [kelsor.convert_with_notices(data, **keywords) for data, keywords in jobs]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            parallel = list(pool.map(lambda job: kelsor.convert_with_notices(job[0], **job[1]), jobs))
        # The jobs that differ, not a diff of megabytes.
        self.assertEqual([n for n, result in enumerate(parallel) if result != serial[n]], [])


class Errors(Scratch):
    def test_errors_are_of_their_classes(self):
        missing = str(self.dir / "missing.TXT")
        wide = kelsor.CodeTable()
        wide.read("99 U+20AC\n", to="utf-8")
        cases = [
            (lambda: kelsor.convert(b"", to="gbk"), kelsor.OptionsError, ValueError),
            (lambda: kelsor.convert(b"", from_="latin-1"), kelsor.OptionsError, ValueError),
            (lambda: kelsor.Converter(eol="mac"), kelsor.OptionsError, ValueError),
            (lambda: kelsor.convert(b"", codes=wide), kelsor.OptionsError, ValueError),
            (lambda: kelsor.convert_file(missing, self.dir / "out.txt"), kelsor.RefusedError, OSError),
            (lambda: kelsor.CodeTable.load(missing), kelsor.FileError, OSError),
            (lambda: kelsor.check([missing]), kelsor.FileError, OSError),
            (lambda: kelsor.convert(b"\xff", from_="utf-8", strict=True), kelsor.InvalidInputError, ValueError),
        ]
        for call, cls, builtin in cases:
            with self.subTest(cls=cls.__name__), self.assertRaises(cls) as caught:
                call()
            self.assertIsInstance(caught.exception, builtin)
            self.assertIsInstance(caught.exception, kelsor.Error)
            if builtin is OSError:
                self.assertEqual(caught.exception.filename, missing)

    def test_a_name_holding_a_nul_is_refused_naming_it(self):
        # The system takes a name only up to a NUL: out.txt\0.NEW would replace out.txt.
        src = str(self.write("in.TXT", b"in"))
        dst = str(self.write("out.txt", b"precious"))
        codes = str(self.write("codes.txt", b"99 U+9F99\n"))
        before = sorted(p.name for p in self.dir.iterdir())
        cases = [
            (src + "\0x", lambda name: kelsor.convert_file(name, self.dir / "new.txt"), kelsor.RefusedError),
            ("\0" + src, lambda name: kelsor.convert_file(name, self.dir / "new.txt"), kelsor.RefusedError),
            (dst + "\0.NEW", lambda name: kelsor.convert_file(src, name.encode()), kelsor.FileError),
            (src + "\0", lambda name: kelsor.check([src, name]), kelsor.RefusedError),
            (str(self.dir) + "\0", lambda name: kelsor.plan_tree(name, self.dir / "mirror"), kelsor.FileError),
            (codes + "\0", kelsor.CodeTable.load, kelsor.FileError),
            (codes + "\0", lambda name: kelsor.convert(b"a", codes=pathlib.PurePath(name)), kelsor.FileError),
        ]
        for name, call, cls in cases:
            with self.subTest(name=name), self.assertRaises(cls) as caught:
                call(name)
            self.assertEqual(caught.exception.filename, name)
            self.assertIn("a file name cannot hold a NUL byte", caught.exception.reason)
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), before)
        self.assertEqual(pathlib.Path(dst).read_bytes(), b"precious")

    def test_the_code_table_read_is_never_an_output(self):
        codes = self.write("mycodes.txt", b"99 U+9F99\n")
        src = self.write("mycodes.doc", code_escape(99))
        for table in (str(codes), kelsor.CodeTable.load(codes, to="utf-8")):
            with self.subTest(table=table), self.assertRaises(kelsor.RefusedError) as caught:
                kelsor.convert_file(src, codes, to="utf-8", codes=table)
            self.assertEqual(caught.exception.filename, str(codes))
            self.assertEqual(codes.read_bytes(), b"99 U+9F99\n")

    def test_what_is_no_table_or_code_is_a_type_or_key_error(self):
        with self.assertRaises(TypeError):
            kelsor.convert(b"a", codes=123)
        with self.assertRaises(KeyError) as caught:
            kelsor.CodeTable()[99]
        self.assertEqual(caught.exception.args, (99,))

    def test_a_bad_table_line_is_named(self):
        bad = "# codes\n99 鑫\nnot a code\n"
        with self.assertRaises(ValueError) as caught:
            kelsor.CodeTable.load(self.write("bad.txt", bad.encode()), to="utf-8")
        self.assertIsInstance(caught.exception, kelsor.TableError)
        self.assertEqual((caught.exception.path, caught.exception.line), (str(self.dir / "bad.txt"), 3))
        table = kelsor.CodeTable()
        with self.assertRaises(kelsor.TableError) as caught:
            table.read(bad, to="utf-8", name="mine")
        self.assertEqual((caught.exception.path, caught.exception.line), ("mine", 3))
        self.assertNotIn(99, table)  # the table is as it was

    def test_what_the_program_refuses_of_a_named_file(self):
        (self.dir / "sub").mkdir()
        os.mkfifo(self.dir / "fifo.txt")
        self.write("setup.exe", b"MZ")
        self.write("notes.old.BAK", b"n")
        skip_listed = " are programs, archives, system files or outputs"
        cases = [
            (self.dir / "sub", "is a folder", errno.EISDIR),
            (self.dir / "fifo.txt", "not converted: not a regular file", None),
            ("/dev/null", "not converted: not a regular file", None),
            (self.dir / "setup.exe", "not converted: files with the extension exe" + skip_listed, None),
            (self.dir / "notes.old.BAK", "not converted: files with the extension BAK" + skip_listed, None),
        ]
        before = sorted(p.name for p in self.dir.iterdir())
        for name, reason, number in cases:
            for call in (lambda: kelsor.convert_file(name, self.dir / "out.txt"), lambda: kelsor.check(name)):
                with self.subTest(name=str(name)), self.assertRaises(kelsor.RefusedError) as caught:
                    call()
                self.assertEqual((caught.exception.reason, caught.exception.errno, caught.exception.filename),
                                 (reason, number, str(name)))
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), before)

    def test_strict_failure_is_told_not_raised_with_notices(self):
        out, notices = kelsor.convert_with_notices(b"ab\xff", from_="utf-8", strict=True)
        self.assertEqual(notices, [kelsor.Notice("invalid_bytes", 1, 1)])


# What a failure of a file is, as `except` clauses see it: run in this
# process, or in one that has dropped root's privileges.
DESCRIBE = """
import kelsor
def described(call):
    try:
        call()
    except Exception as e:
        classes = [c.__name__ for c in (kelsor.FileError, kelsor.RefusedError, FileNotFoundError, PermissionError,
                                        IsADirectoryError, NotADirectoryError) if isinstance(e, c)]
        return {"classes": classes, "errno": e.errno, "strerror": e.strerror, "filename": e.filename}
    return None
"""
exec(DESCRIBE)


class FileErrorsAreOSErrors(Scratch):
    """A file's failure is the OSError subclass open() would raise for it, and still kelsor's class."""

    def as_nobody(self, calls):
        """`calls` (a Python expression over SRC and DIR) run by a user root's bypass of permissions does not help."""
        script = DESCRIBE + textwrap.dedent(f"""
            import json, sys
            DIR = sys.argv[1]
            print(json.dumps([described(call) for call in {calls}]))
        """)
        if os.geteuid() != 0:
            return json.loads(subprocess.run([sys.executable, "-c", script, str(self.dir)], capture_output=True,
                                             check=True, text=True).stdout)
        os.chmod(self.dir, 0o755)
        try:
            done = subprocess.run([sys.executable, "-c", script, str(self.dir)], capture_output=True, text=True,
                                  user="nobody", group="nogroup", extra_groups=[])
        except (PermissionError, KeyError) as error:
            self.skipTest(f"cannot run as nobody: {error}")
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_missing_folder_and_permission(self):
        text = self.write("in.txt", b"x\n")
        self.write("sub/in.txt", b"x\n")
        missing = str(self.dir / "missing.txt")
        (self.dir / "link.NEW").symlink_to(text)
        ENOENT, EISDIR, EACCES = errno.ENOENT, errno.EISDIR, errno.EACCES
        cases = [
            ("an input that is not there", lambda: kelsor.convert_file(missing, self.dir / "out.NEW"),
             ["FileError", "RefusedError", "FileNotFoundError"], ENOENT, missing),
            ("a check of one", lambda: kelsor.check([missing]),
             ["FileError", "RefusedError", "FileNotFoundError"], ENOENT, missing),
            ("a table that is not there", lambda: kelsor.CodeTable.load(missing),
             ["FileError", "FileNotFoundError"], ENOENT, missing),
            ("a folder as the input", lambda: kelsor.convert_file(self.dir / "sub", self.dir / "out.NEW"),
             ["FileError", "RefusedError", "IsADirectoryError"], EISDIR, str(self.dir / "sub")),
            ("a folder at the output's name", lambda: kelsor.convert_file(text, self.dir / "sub"),
             ["FileError", "RefusedError", "IsADirectoryError"], EISDIR, str(self.dir / "sub")),
            ("an output's folder not there", lambda: kelsor.convert_file(text, self.dir / "no" / "out.NEW"),
             ["FileError", "FileNotFoundError"], ENOENT, str(self.dir / "no" / "out.NEW")),
            # A refusal of the program's own, with no errno: its class alone.
            ("a link at the output's name", lambda: kelsor.convert_file(text, self.dir / "link.NEW"),
             ["FileError", "RefusedError"], None, str(self.dir / "link.NEW")),
        ]
        for what, call, classes, number, filename in cases:
            with self.subTest(what):
                # Without an errno, strerror is the library's reason.
                strerror = os.strerror(number) if number else "not written: a symbolic link stands at this name"
                self.assertEqual(described(call),
                                 {"classes": classes, "errno": number, "strerror": strerror, "filename": filename})

        closed = self.write("closed.txt", b"x\n")
        closed.chmod(0)
        (self.dir / "shut").mkdir(mode=0o555)
        got = self.as_nobody('[lambda: kelsor.convert_file(DIR + "/closed.txt", DIR + "/out.NEW"), '
                             'lambda: kelsor.convert_file(DIR + "/in.txt", DIR + "/shut/out.NEW")]')
        self.assertEqual(got, [
            {"classes": ["FileError", "RefusedError", "PermissionError"], "errno": EACCES,
             "strerror": os.strerror(EACCES), "filename": str(closed)},
            {"classes": ["FileError", "PermissionError"], "errno": EACCES, "strerror": os.strerror(EACCES),
             "filename": str(self.dir / "shut" / "out.NEW")},
        ])
        self.assertFalse((self.dir / "out.NEW").exists())

    def test_the_joined_classes_pickle_as_themselves_and_a_refusal_is_a_file_errors(self):
        import pickle
        with self.assertRaises(FileNotFoundError) as caught:
            kelsor.convert_file(self.dir / "missing.txt", self.dir / "out.NEW")
        again = pickle.loads(pickle.dumps(caught.exception))
        self.assertIs(type(again), type(caught.exception))
        self.assertIs(type(again), kelsor.RefusedError.FileNotFoundError)
        self.assertEqual([str(again), again.errno, again.strerror, again.filename, again.reason, again.path],
                         [str(caught.exception), errno.ENOENT, os.strerror(errno.ENOENT),
                          str(self.dir / "missing.txt"), caught.exception.reason, str(self.dir / "missing.txt")])
        # A refusal is a FileError, of the same errno's class.
        self.assertIsInstance(again, kelsor.FileError.FileNotFoundError)


# A call on a large input, interrupted by SIGINT from another thread once it
# is under way (the input held: the file open, the bytearray's buffer lent
# out). The handler tells whether it ran inside the call, or after it.
INTERRUPTED = """
import kelsor, os, signal, sys, threading, time
kind, busy, src, dst = sys.argv[1:]
if busy == "busy":
    # Python running on another thread keeps the interpreter's lock: the
    # call waits for it whenever it looks for signals.
    def spin():
        while True:
            pass
    threading.Thread(target=spin, daemon=True).start()
data = bytearray(open(src, "rb").read()) if kind == "convert" else None
during = None

def inside_the_call():
    if data is not None:
        try:
            data.append(0)
        except BufferError:
            return True
        try:
            data.pop()
        except BufferError:
            return True  # lent out in between: the byte more changes nothing here
        return False
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == src:
                return True
        except OSError:
            pass
    return False

def interrupted(signum, frame):
    global during
    during = inside_the_call()
    raise KeyboardInterrupt

signal.signal(signal.SIGINT, interrupted)
calls = {"convert_file": lambda: kelsor.convert_file(src, dst), "convert": lambda: kelsor.convert(data),
         "check": lambda: kelsor.check([src])}

def interrupt_once_under_way():
    while not inside_the_call():
        time.sleep(0.0002)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_once_under_way, daemon=True).start()
try:
    calls[kind]()
    print("returned")
except KeyboardInterrupt:
    print("interrupted", "inside the call" if during else "after it")
"""


class CtrlC(Scratch):
    def test_a_large_call_stops_and_leaves_the_output_as_it_was(self):
        # Large enough that converting it takes far longer than the signal
        # takes to come (some 200 MB: a tenth of a second on fast machines).
        src = self.write("large.txt", b"\\bf{ASCII} \xb0\xa1 | text " + code_escape(99) + b"\n" * 2)
        with src.open("ab") as f:
            f.write((b"\\bf{ASCII} \xb0\xa1 | text" + code_escape(99) + b"\r\n") * (6 << 20))
        for kind, busy in [("convert_file", "alone"), ("convert", "alone"), ("check", "alone"),
                           ("convert_file", "busy")]:
            with self.subTest(kind=kind, beside=busy):
                dst = self.write("out.NEW", b"an earlier output")
                done = subprocess.run([sys.executable, "-c", INTERRUPTED, kind, busy, str(src), str(dst)],
                                      capture_output=True, text=True, timeout=300)
                self.assertEqual(done.stdout.strip(), "interrupted inside the call", done.stderr)
                self.assertEqual(dst.read_bytes(), b"an earlier output")
                self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["large.txt", "out.NEW"])


class CodeTables(unittest.TestCase):
    def test_a_table_holds_what_it_reads(self):
        table = kelsor.CodeTable()
        self.assertEqual((len(table), table[15], table[0]), (13, "发", ""))
        self.assertNotIn(99, table)
        table.read("99 鑫\n7 -\n", to="utf-8")
        self.assertEqual((len(table), table[99], table[7]), (15, "鑫", ""))
        for absent in (1000, -10, 5, "99"):
            self.assertNotIn(absent, table)
            with self.assertRaises(KeyError):
                table[absent]

    def test_the_first_and_last_codes_are_held_and_none_beyond(self):
        table = kelsor.CodeTable()
        table.read("-9 中\n999 文\n")
        self.assertEqual((-9 in table, 999 in table, table[-9], table[999]), (True, True, "中", "文"))
        # A number no int holds is no code whatever its low bits.
        for beyond in (-10, 1000, 2**32 + 15, -(2**32) + 15, 2**64 + 15):
            self.assertNotIn(beyond, table)
            with self.assertRaises(KeyError) as caught:
                table[beyond]
            self.assertEqual(caught.exception.args, (beyond,))


class ConvertFile(Scratch):
    def test_all_or_nothing(self):
        src = self.write("in.TXT", b"one" + code_escape(99, ESCAPE_UTF8) + b"\n\xff")
        dst = self.write("out.txt", b"an earlier output")
        with self.assertRaises(kelsor.InvalidInputError) as caught:
            kelsor.convert_file(src, str(dst), from_="utf-8", strict=True)
        self.assertEqual((caught.exception.path, caught.exception.line, caught.exception.count), (str(src), 2, 1))
        self.assertTrue(caught.exception.reason.startswith("1 byte not valid"))
        self.assertEqual(dst.read_bytes(), b"an earlier output")
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["in.TXT", "out.txt"])
        notices = kelsor.convert_file(str(src), dst, from_="utf-8", to="utf-8")
        self.assertEqual(notices, [kelsor.Notice("missed_code", 99, 1), kelsor.Notice("invalid_bytes", 1, 2)])
        self.assertEqual(dst.read_bytes(), program(["-f", "utf-8", "-t", "utf-8"], src))


class FilesOfATree(Scratch):
    def test_folders_made_and_binary_inputs_skipped_when_asked(self):
        text = self.write("in.txt", b"\\bf{x} y\n")
        binary = self.write("picture.txt", b"GIF89a\x00\x01")
        out = self.dir / "a" / "b" / "in.NEW"
        with self.assertRaises(kelsor.FileError) as caught:
            kelsor.convert_file(text, out)
        self.assertNotIsInstance(caught.exception, kelsor.RefusedError)
        self.assertFalse((self.dir / "a").exists())
        with self.assertRaises(kelsor.RefusedError) as caught:
            kelsor.convert_file(text, self.dir)  # a folder stands at the output's name
        self.assertEqual(caught.exception.filename, str(self.dir))
        self.assertEqual(kelsor.convert_file(text, out, make_folders=True), [])
        self.assertEqual(out.read_bytes(), kelsor.convert(text.read_bytes()))
        self.assertIsNone(kelsor.convert_file(binary, self.dir / "picture.NEW", skip_binary=True))
        self.assertFalse((self.dir / "picture.NEW").exists())
        self.assertEqual(kelsor.convert_file(binary, self.dir / "picture.NEW"), [])

    def test_a_plan_takes_suffixes_as_the_program_does(self):
        self.write("src/a.txt", b"x")
        plan = kelsor.plan_tree(self.dir / "src", self.dir / "out", ".txt")
        self.assertEqual(plan[0].output, str(self.dir / "out" / "a.txt"))
        for suffix in ["", ".", "a/b", "x\ny", "../up", "t\x7fxt", "txt.", ".."]:
            with self.subTest(suffix=suffix), self.assertRaises(kelsor.OptionsError):
                kelsor.plan_tree(self.dir / "src", self.dir / "out", suffix)

    def test_a_plan_names_outputs_as_the_mirror_does(self):
        self.write("src/chapter.one.txt", b"x")
        self.write("src/setup.exe", b"MZ")
        # Links in the tree are not followed, as -r without -L does.
        os.symlink("chapter.one.txt", self.dir / "src" / "link.txt")
        os.symlink(self.dir, self.dir / "src" / "linked")
        plan = kelsor.plan_tree(self.dir / "src", self.dir / "out")
        self.assertEqual([(f.input, f.output, bool(f.refused)) for f in plan],
                         [(str(self.dir / "src" / "chapter.one.txt"), str(self.dir / "out" / "chapter.one.NEW"), False),
                          (str(self.dir / "src" / "setup.exe"), None, True)])
        with self.assertRaises(kelsor.FileError):
            kelsor.plan_tree(self.dir / "src" / "setup.exe", self.dir / "out")


class TextLost(Scratch):
    def test_strict_fails_on_any_loss_with_its_class(self):
        cases = [
            ({}, b"a\n" + code_escape(99), kelsor.TextLostError, "1 missed code; not converted (strict)", 2),
            ({"from_": "utf-8"}, "\n한".encode(), kelsor.TextLostError,
             "1 character the output cannot hold; not converted (strict)", 2),
            ({"from_": "utf-8"}, b"a" + code_escape(99, ESCAPE_UTF8) + b"\n\xff", kelsor.InvalidInputError,
             "1 byte not valid in the input encoding (the first on this line); not converted (strict)", 2),
        ]
        for keywords, data, cls, reason, line in cases:
            with self.subTest(data=data):
                with self.assertRaises(cls) as caught:
                    kelsor.convert(data, strict=True, **keywords)
                self.assertIs(type(caught.exception), cls)
                self.assertIsInstance(caught.exception, kelsor.TextLostError)
                self.assertIsInstance(caught.exception, ValueError)
                self.assertEqual((caught.exception.reason, caught.exception.line), (reason, line))
                self.assertEqual(caught.exception.notices, kelsor.convert_with_notices(data, **keywords)[1])
                # Not strict, the same text converts and is told.
                self.assertTrue(kelsor.convert_with_notices(data, **keywords)[1])

    def test_strict_file_that_loses_a_code_is_not_written(self):
        src = self.write("in.TXT", b"one\n" + code_escape(99))
        dst = self.write("out.txt", b"an earlier output")
        with self.assertRaises(kelsor.TextLostError) as caught:
            kelsor.convert_file(src, dst, strict=True)
        self.assertEqual((caught.exception.path, caught.exception.line), (str(src), 2))
        self.assertEqual(caught.exception.notices, [kelsor.Notice("missed_code", 99, 2)])
        self.assertEqual(dst.read_bytes(), b"an earlier output")
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["in.TXT", "out.txt"])

    def test_swallowed_text_is_told_and_kept_with_keep_lines(self):
        stray = b"C:\\DOCS\nline 2\n"  # a stray backslash: nothing ends its sequence
        src = self.write("stray.TXT", stray)
        out, notices = kelsor.convert_with_notices(stray)
        self.assertEqual(out, program([], src))
        self.assertEqual(notices, [kelsor.Notice("swallowed", 0, 1, bytes=13, lines=2, to_end=True)])
        with self.assertRaises(kelsor.TextLostError) as caught:
            kelsor.convert(stray, strict=True)
        self.assertEqual(caught.exception.reason, "1 control sequence that swallows text; not converted (strict)")
        # The line end ends it: the next line is kept, and nothing was swallowed past it.
        kept, notices = kelsor.convert_with_notices(stray, keep_lines=True, to="utf-8")
        self.assertEqual(kept, program(["--keep-lines", "-t", "utf-8"], src))
        self.assertEqual(kept, "ＣＺ\nｌｉｎｅ  ２\n".replace("Ｚ", "：").encode())
        self.assertEqual(notices, [])
        converter = kelsor.Converter(keep_lines=True)
        self.assertEqual(converter.feed(stray[:4]) + converter.feed(stray[4:]) + converter.finish(),
                         program(["--keep-lines"], src))

    def test_a_swallowed_notice_has_its_fields(self):
        notice = kelsor.Notice("swallowed", 0, 3, bytes=40, lines=2, to_end=True)
        self.assertEqual((notice.kind, notice.code, notice.line, notice.bytes, notice.lines, notice.to_end),
                         ("swallowed", 0, 3, 40, 2, True))
        self.assertEqual(repr(notice), "Notice('swallowed', 0, 3, bytes=40, lines=2, to_end=True)")
        self.assertNotEqual(notice, kelsor.Notice("swallowed", 0, 3, bytes=40, lines=2, to_end=False))
        self.assertEqual(len({notice, kelsor.Notice("swallowed", 0, 3, bytes=40, lines=2, to_end=True)}), 1)
        self.assertEqual(kelsor.Notice("missed_code", 99, 1).bytes, 0)


class Check(Scratch):
    def test_paths_as_str_bytes_path_or_a_list_of_them(self):
        path = self.write("a.TXT", b"a" + code_escape(99) + b"\n")
        row = (str(path), 99, 1, 1)
        for paths in (str(path), bytes(path), path, [str(path)], [path, bytes(path), str(path)], (p for p in [path])):
            with self.subTest(paths=repr(paths)):
                expected = [row] * (3 if isinstance(paths, list) and len(paths) == 3 else 1)
                self.assertEqual(kelsor.check(paths), expected)

    def test_rows_are_the_programs_check_lines(self):
        self.write("tree/a.TXT", b"a" + code_escape(99) + b"\n" + code_escape(5) + code_escape(99) + b"\n")
        self.write("tree/b.TXT", b"clean\n")
        self.write("tree/sub/c.TXT", "x €\n€ ".encode() + b"\xff\xfe\n" + code_escape(123, ESCAPE_UTF8))
        self.write("tree/d.TXT", b"C:\\DOCS\nthe rest\n\\bf")  # swallowed, twice
        self.write("tree/picture.TXT", b"GIF89a\x00" + code_escape(99))  # passed over, as --check passes it
        paths = [str(self.dir / "tree" / name) for name in ("a.TXT", "b.TXT", "d.TXT", "picture.TXT", "sub/c.TXT")]
        for keywords, args in [({}, []), ({"from_": "utf-8"}, ["-f", "utf-8"]), ({"from_": "auto"}, ["-f", "auto"])]:
            with self.subTest(args=args):
                report = subprocess.run([PROGRAM, "-q", "--check", *args, "-r", str(self.dir / "tree")],
                                        capture_output=True, check=False, text=True).stdout
                rows = kelsor.check(paths, **keywords)
                self.assertIn((paths[2], "swallowed", 18, 1), rows)
                self.assertEqual(["\t".join(map(str, row)) for row in rows], report.splitlines())


# Run in a process of its own, whose address space is then held to what it
# has: the block buffers of a conversion no longer fit.
OUT_OF_MEMORY = """
import resource, sys
import kelsor
for line in open("/proc/self/status"):
    if line.startswith("VmSize:"):
        size = int(line.split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 10), resource.RLIM_INFINITY))
try:
    kelsor.convert_file(sys.argv[1], sys.argv[2])
    print("converted")
except MemoryError:
    print("MemoryError")
except kelsor.Error as e:
    print(type(e).__name__, e)
"""


class OutOfMemory(Scratch):
    def test_convert_file_raises_memory_error_and_keeps_the_old_output(self):
        self.write("in.txt", b"abc\n" * 10)
        self.write("out.txt", b"old")
        ran = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, str(self.dir / "in.txt"), str(self.dir / "out.txt")],
                             capture_output=True, check=False, text=True)
        self.assertEqual(ran.stdout, "MemoryError\n", ran.stderr)
        self.assertEqual((self.dir / "out.txt").read_bytes(), b"old")
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["in.txt", "out.txt"])


if __name__ == "__main__":
    unittest.main()
