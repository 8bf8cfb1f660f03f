#!/usr/bin/python3
"""Converts a tree with kelsor over a dask cluster, as `kelsor -r -d DST SRC` does on one machine.

    convert_tree.py SRC DST [--scheduler ADDRESS] [--workers N] [--to ENC] [--eol EOL] [--codes FILE] [-v]

The client plans the tree (kelsor.plan_tree: names, skip list, outputs' names),
and each task converts one file with kelsor.convert_file on whichever worker
takes it, into its place under DST, all or nothing. SRC and DST must be the same
paths on every worker: shared storage. Without --scheduler, a LocalCluster of N
worker processes on this machine (N: the CPUs this process may use). Messages,
the summary and the exit status are the program's: 0 all converted, 1 something
not converted, 2 a read or write failed; a file of the skip list is skipped,
counted apart and told with -v, as the program does. A task lost with its workers (dask's
KilledWorker) is looked at again afterwards: a file whose output this run put
in place, holding its input's conversion, was converted; the others failed.
dask's own logs and warnings are kept off stderr, which is for kelsor's messages.
"""

import argparse
import functools
import locale
import logging
import os
import stat
import sys
import warnings

import kelsor

def white_square(to):
    """□ in the messages' encoding: UTF-8 in a UTF-8 locale or beside UTF-8
    outputs, GB2312's bytes otherwise, as the program writes it."""
    if UTF8_LOCALE or to.lower() in ("utf-8", "utf8"):
        return "\u25a1"
    return b"\xa1\xf5".decode("utf-8", "surrogateescape")


def encoding_name(name):
    return {"gb2312": "GB2312", "gbk": "GBK", "utf-8": "UTF-8", "utf8": "UTF-8"}[name.lower()]


LARGEST_TABLE = 1 << 20  # as the program reads a table: an endless file is not read on
locale.setlocale(locale.LC_CTYPE, "")
UTF8_LOCALE = locale.nl_langinfo(locale.CODESET).upper().replace("-", "") == "UTF8"


def shown(text):
    """A message as the program writes it: its bytes, the control bytes of names
    shown as \\n, \\r, \\t or \\xHH (and in a UTF-8 locale the C1 controls too)."""
    data = text.encode("utf-8", "surrogateescape")
    out = bytearray()
    i = 0
    while i < len(data):
        c = data[i]
        if UTF8_LOCALE and c == 0xC2 and i + 1 < len(data) and 0x80 <= data[i + 1] <= 0x9F:
            out += b"\\x%02X\\x%02X" % (c, data[i + 1])
            i += 2
            continue
        if c in (0x0A, 0x0D, 0x09):
            out += {0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t"}[c]
        elif c < 0x20 or c == 0x7F:
            out += b"\\x%02X" % c
        else:
            out.append(c)
        i += 1
    return bytes(out)


@functools.lru_cache(maxsize=4)
def code_table(data, to, name):
    """The table a worker converts by, read once per process."""
    table = kelsor.CodeTable()
    if data is not None:
        table.read(data, to=to, name=name)
    return table


def noticed(notice):
    """A notice as a result carries it back from a worker."""
    return (notice.kind, notice.code, notice.line, notice.bytes, notice.lines, notice.to_end)


def convert_one(task, options):
    """Runs on a worker: one file, and what became of it. Never raises: a file
    that fails is told, not lost with the others of its task."""
    source, target = task
    settings = dict(options)
    try:
        settings["codes"] = code_table(settings.pop("codes_data"), settings["to"], settings.pop("codes_name"))
        notices = kelsor.convert_file(source, target, make_folders=True, skip_binary=True, **settings)
    except kelsor.TextLostError as error:
        return {"input": source, "output": target, "notices": [noticed(n) for n in error.notices],
                "ok": False, "binary": False}
    except kelsor.Error as error:
        return {"input": source, "error": str(error), "refused": isinstance(error, kelsor.RefusedError)}
    except Exception as error:  # noqa: BLE001 -- whatever it was, the file is told as failed
        return {"input": source, "error": f"{source}: not converted: {error!r}", "refused": False}
    return {
        "input": source,
        "output": target,
        "notices": [noticed(n) for n in notices or []],
        "ok": True,
        "binary": notices is None,
    }


def identity(path):
    """What stands at `path` now: (device, inode, change time) of a file, None for nothing or anything else.
    An output put in place is a new file, so another identity than what stood there before; the
    change time tells it apart from an earlier file whose inode number the file system gave again."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_ctime_ns) if stat.S_ISREG(st.st_mode) else None


def notices_if_converted(source, target, options):
    """The notices of `source` converted, when `target` holds exactly that conversion; else None."""
    settings = dict(options)
    codes = code_table(settings.pop("codes_data"), settings["to"], settings.pop("codes_name"))
    converter = kelsor.Converter(codes=codes, **settings)
    try:
        with open(source, "rb") as data, open(target, "rb") as output:
            while chunk := data.read(1 << 20):
                expected = converter.feed(chunk)
                if output.read(len(expected)) != expected:
                    return None
            expected = converter.finish()
            if output.read(len(expected) + 1) != expected or not converter.ok:
                return None
    except (OSError, kelsor.Error):
        return None
    return [noticed(n) for n in converter.notices]


def lost_task_reason(error):
    from distributed import KilledWorker

    if isinstance(error, KilledWorker):
        return "its task was lost: the workers that ran it died"
    return f"its task failed: {type(error).__name__}: {error}"


BINARY_CHECK_BYTES = 64 * 1024  # what the program looks at for a NUL byte


def is_binary(source):
    try:
        with open(source, "rb") as data:
            return b"\0" in data.read(BINARY_CHECK_BYTES)
    except OSError:
        return False


def outcome_of_lost(source, target, before, reason, options):
    """A file of a task that was lost: converted when this run put its output in place (another
    file than `before`, what stood there when the run began) and the output is the input's
    conversion, whose notices are told again; a binary file skipped, as its task skipped it;
    otherwise failed."""
    now = identity(target)
    if now is not None and now != before:
        notices = notices_if_converted(source, target, options)
        if notices is not None:
            return {"input": source, "output": target, "notices": notices, "ok": True, "binary": False}
    elif is_binary(source):
        return {"input": source, "output": target, "notices": [], "ok": True, "binary": True}
    return {"input": source, "error": f"{source}: not converted: {reason}", "refused": False}


def scheduler_unreachable_reason(error):
    """The deepest reason the system gave (Connection refused, Name or service not known), else dask's."""
    cause = error
    while cause is not None:
        if isinstance(cause, OSError) and cause.strerror:
            return cause.strerror
        cause = cause.__cause__ or cause.__context__
    return str(error)


# Above every level dask logs at, tracebacks included.
QUIET = logging.CRITICAL + 10


def keep_dask_off_stderr():
    """dask's logs, tracebacks and warnings (a nanny restarting a worker, an extension's
    AssertionError) go nowhere: stderr is for kelsor's messages. For this process, and through
    the environment for the worker processes a local cluster starts."""
    os.environ["PYTHONWARNINGS"] = "ignore"
    os.environ["DASK_LOGGING__DISTRIBUTED"] = str(QUIET)
    warnings.simplefilter("ignore")
    for name in ["distributed", "dask", "tornado", "asyncio", "bokeh", *logging.root.manager.loggerDict]:
        if name.split(".")[0] in ("distributed", "dask", "tornado", "asyncio", "bokeh"):
            logger = logging.getLogger(name)
            logger.handlers[:] = [logging.NullHandler()]
            logger.propagate = False
            logger.setLevel(QUIET)


def stderr_nowhere_on_workers():
    """A dask plugin for the workers of this run's own local cluster: what they would print
    themselves (the traceback of an extension that fails as they close) goes nowhere. Each
    worker started again after one died takes it too."""
    from distributed import WorkerPlugin

    class StderrNowhere(WorkerPlugin):
        name = "kelsor-stderr-nowhere"

        def setup(self, worker):
            nowhere = os.open(os.devnull, os.O_WRONLY)
            os.dup2(nowhere, 2)
            os.close(nowhere)

    return StderrNowhere()


def plural(n, one, many):
    return f"{n}{one if n == 1 else many}"


def notice_text(path, notice, options):
    kind, code, line, swallowed, lines, to_end = notice
    if kind == "swallowed":
        text = f"{path}:{line}: a control sequence from here drops {plural(swallowed, ' byte', ' bytes')}"
        if lines:
            text += f" and {plural(lines, ' line end', ' line ends')}"
        text += ", to the end of the input" if to_end else f", to line {line + lines}"
        if lines and not options["keep_lines"]:
            text += " (--keep-lines ends it at its line's end)"
        return text
    if kind == "missed_code":
        return f"{path}:{line}: character code {code} is not in the table; written as {white_square(options['to'])}"
    if kind == "missing_character":
        return f"{path}:{line}: character U+{code:04X} is not in GB2312; written as {white_square(options['to'])}"
    outcome = "not converted" if options["strict"] else (
        "written as U+FFFD" if options["to"].lower() in ("utf-8", "utf8") else "passed through")
    unit = "byte" if code == 1 else "bytes"
    return f"{path}:{line}: {code} {unit} not valid {encoding_name(options['from_'])} (the first on this line); {outcome}"


class Tally:
    """Counts as the program's summary does, and says each thing as it does."""

    def __init__(self, options, verbose=False):
        self.options = options
        self.verbose = verbose
        self.converted = self.skipped = self.skipped_by_name = self.refused = self.failed = 0
        self.missed = self.lacking = self.invalid = self.swallowed = self.swallowed_bytes = 0

    def say(self, text):
        sys.stderr.flush()
        sys.stderr.buffer.write(b"kelsor: " + shown(text) + b"\n")
        sys.stderr.buffer.flush()

    def planned(self, file):
        # A file of the skip list is the one refusal without an output:
        # skipped, as -r skips it, and told only with -v.
        if not file.failed and file.output is None:
            self.skipped_by_name += 1
            if self.verbose:
                self.say(f"{file.input}: skipped: {file.refused.removeprefix('not converted: ')}")
            return
        if file.failed:
            self.failed += 1
        else:
            self.refused += 1
        self.say(f"{file.input}: {file.refused}")

    def result(self, done):
        if "error" in done:
            if done["refused"]:
                self.refused += 1
            else:
                self.failed += 1
            return self.say(done["error"])
        if done["binary"]:
            self.skipped += 1
            return self.say(f"{done['input']}: skipped: binary file")
        for notice in done["notices"]:
            kind = notice[0]
            self.missed += kind == "missed_code"
            self.lacking += kind == "missing_character"
            self.invalid += notice[1] if kind == "invalid_bytes" else 0
            self.swallowed += kind == "swallowed"
            self.swallowed_bytes += notice[3]
            self.say(notice_text(done["input"], notice, self.options))
        kinds = [notice[0] for notice in done["notices"]]
        if not done["ok"] and "invalid_bytes" not in kinds:
            # Strict, and text lost besides invalid bytes, whose notice says so itself.
            lost = [plural(kinds.count(kind), one, many) for kind, one, many in (
                ("missed_code", " missed code", " missed codes"),
                ("missing_character", " character not in GB2312", " characters not in GB2312"),
                ("swallowed", " control sequence that swallows text", " control sequences that swallow text"))
                if kind in kinds]
            self.say(f"{done['input']}: not converted (--strict): {', '.join(lost)}")
        if done["ok"]:
            self.converted += 1
            if self.verbose:
                self.say(f"{done['input']}: converted into {done['output']}")
        else:
            self.failed += 1

    def summary(self):
        skipped = f"{self.skipped} skipped as binary, " if self.skipped else ""
        if self.skipped_by_name:
            skipped += f"{self.skipped_by_name} skipped by name, "
        codes = "missed code" if self.missed == 1 else "missed codes"
        lacking = ""
        if self.lacking:
            lacking = f", {self.lacking} character{'' if self.lacking == 1 else 's'} not in GB2312"
        if self.invalid:
            lacking += f", {plural(self.invalid, ' byte', ' bytes')} not valid {encoding_name(self.options['from_'])}"
        if self.swallowed:
            lacking += (f", {plural(self.swallowed, ' control sequence', ' control sequences')} swallowed "
                        f"{plural(self.swallowed_bytes, ' byte', ' bytes')}")
        self.say(f"{self.converted} converted, {skipped}{self.refused} refused, {self.failed} failed, "
                 f"{self.missed} {codes}{lacking}")

    def status(self):
        return 2 if self.failed else 1 if self.refused else 0


def usable_cpus():
    """The CPUs this process may run on (a taskset or a container's share), not the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", metavar="SRC")
    parser.add_argument("target", metavar="DST")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running dask scheduler (tcp://host:8786)")
    parser.add_argument("--workers", metavar="N", type=int, default=usable_cpus(),
                        help="worker processes of the local cluster when no scheduler is given "
                             "(default: the CPUs this process may use)")
    parser.add_argument("--to", default="gb2312", help="gb2312 or utf-8")
    parser.add_argument("--from", dest="from_", default="gb2312", help="gb2312, gbk or utf-8")
    parser.add_argument("--eol", default="keep", help="keep, lf or crlf")
    parser.add_argument("--strict", action="store_true")
    parser.add_argument("--keep-lines", action="store_true")
    parser.add_argument("--codes", metavar="FILE", help="a table of codes, read over the built-in one")
    parser.add_argument("-v", "--verbose", action="store_true", help="name each file as it is converted or skipped")
    parser.add_argument("--files-per-task", type=int, default=64, metavar="N",
                        help="files converted by one task (default 64)")
    args = parser.parse_args(argv)

    options = {"to": args.to, "from_": args.from_, "eol": args.eol, "strict": args.strict,
               "keep_lines": args.keep_lines, "codes_data": None,
               "codes_name": args.codes}
    tally = Tally(options, args.verbose)
    # Checked here, before the cluster is asked for anything, with the
    # program's words and statuses.
    if args.codes:
        try:
            with open(args.codes, "rb") as table:
                options["codes_data"] = table.read(LARGEST_TABLE + 1)
        except OSError as error:
            tally.say(f"{args.codes}: cannot read this table: {error.strerror}")
            return 2
        if len(options["codes_data"]) > LARGEST_TABLE:
            tally.say(f"{args.codes}: not a table of codes: it holds more than 1 MiB")
            return 64
    if not os.path.isdir(args.source):
        tally.say(f"{args.source}: not a folder: this converts the files of a tree")
        return 64
    try:
        code_table(options["codes_data"], args.to, args.codes)
        kelsor.convert(b"", to=args.to, from_=args.from_, eol=args.eol)
        plan = kelsor.plan_tree(args.source, args.target)
    except kelsor.Error as error:
        tally.say(str(error))
        return 2 if isinstance(error, kelsor.FileError) else 64

    tasks = [(os.fspath(file.input), os.fspath(file.output)) for file in plan if not file.refused]
    # What the plan refused is told in its place among the results.
    refused = iter([file for file in plan if file.refused] + [None])
    waiting = next(refused)
    position = {os.fspath(file.input): at for at, file in enumerate(plan)}

    def tell_refused_before(at):
        nonlocal waiting
        while waiting is not None and position[os.fspath(waiting.input)] < at:
            tally.planned(waiting)
            waiting = next(refused)

    if tasks:
        import dask.bag as db
        from dask.distributed import Client, LocalCluster

        keep_dask_off_stderr()
        # What stood at each output's name before, to tell afterwards what
        # a lost task put in place.
        before = {target: identity(target) for _, target in tasks}
        cluster = None
        if args.scheduler:
            try:
                client = Client(args.scheduler)
            except (OSError, ValueError, TimeoutError) as error:
                tally.say(f"cannot reach the scheduler {args.scheduler}: {scheduler_unreachable_reason(error)}")
                return 2
        else:
            cluster = LocalCluster(n_workers=max(1, args.workers), threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=QUIET)
            client = Client(cluster)
            client.register_worker_plugin(stderr_nowhere_on_workers())
        try:
            size = max(1, args.files_per_task)
            bag = db.from_sequence(tasks, partition_size=size).map(convert_one, options)
            # Partitions are told in order as they come, so the messages read
            # as the program's, and no more than one is held here at a time.
            for at, future in enumerate(client.compute(bag.to_delayed())):
                try:
                    results = future.result()
                except Exception as error:  # noqa: BLE001 -- a task lost (its workers died): its files looked at
                    reason = lost_task_reason(error)
                    results = [outcome_of_lost(source, target, before[target], reason, options)
                               for source, target in tasks[at * size:(at + 1) * size]]
                for done in results:
                    tell_refused_before(position[done["input"]])
                    tally.result(done)
                future.release()
        finally:
            client.close()
            if cluster is not None:
                cluster.close()

    tell_refused_before(len(plan))
    tally.summary()
    return tally.status()


if __name__ == "__main__":
    sys.exit(main())
