#!/usr/bin/python3
"""Converts a tree with kelsor over a dask cluster, as `kelsor -r -d DST SRC` does on one machine.

    convert_tree.py SRC DST [--scheduler ADDRESS] [--workers N] [--to ENC] [--eol EOL] [--codes FILE]

The client plans the tree (kelsor.plan_tree: names, skip list, outputs' names),
and each task converts one file with kelsor.convert_file on whichever worker
takes it, into its place under DST, all or nothing. SRC and DST must be the same
paths on every worker: shared storage. Without --scheduler, a LocalCluster of N
worker processes on this machine. Messages, the summary and the exit status are
the program's: 0 all converted, 1 something not converted, 2 a read or write failed.
"""

import argparse
import functools
import locale
import os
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


def convert_one(task, options):
    """Runs on a worker: one file, and what became of it. Never raises: a file
    that fails is told, not lost with the others of its task."""
    source, target = task
    settings = dict(options)
    try:
        settings["codes"] = code_table(settings.pop("codes_data"), settings["to"], settings.pop("codes_name"))
        notices = kelsor.convert_file(source, target, make_folders=True, skip_binary=True, **settings)
    except kelsor.InvalidInputError as error:
        return {"input": source, "notices": [(n.kind, n.code, n.line) for n in error.notices], "ok": False,
                "binary": False}
    except kelsor.Error as error:
        return {"input": source, "error": str(error), "refused": isinstance(error, kelsor.RefusedError)}
    except Exception as error:  # noqa: BLE001 -- whatever it was, the file is told as failed
        return {"input": source, "error": f"{source}: not converted: {error!r}", "refused": False}
    return {
        "input": source,
        "notices": [(n.kind, n.code, n.line) for n in notices or []],
        "ok": True,
        "binary": notices is None,
    }


def notice_text(path, kind, code, line, options):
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

    def __init__(self, options):
        self.options = options
        self.converted = self.skipped = self.refused = self.failed = 0
        self.missed = self.lacking = 0

    def say(self, text):
        sys.stderr.flush()
        sys.stderr.buffer.write(b"kelsor: " + shown(text) + b"\n")
        sys.stderr.buffer.flush()

    def planned(self, file):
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
        for kind, code, line in done["notices"]:
            self.missed += kind == "missed_code"
            self.lacking += kind == "missing_character"
            self.say(notice_text(done["input"], kind, code, line, self.options))
        if done["ok"]:
            self.converted += 1
        else:
            self.failed += 1

    def summary(self):
        skipped = f"{self.skipped} skipped as binary, " if self.skipped else ""
        codes = "missed code" if self.missed == 1 else "missed codes"
        lacking = ""
        if self.lacking:
            lacking = f", {self.lacking} character{'' if self.lacking == 1 else 's'} not in GB2312"
        self.say(f"{self.converted} converted, {skipped}{self.refused} refused, {self.failed} failed, "
                 f"{self.missed} {codes}{lacking}")

    def status(self):
        return 2 if self.failed else 1 if self.refused else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", metavar="SRC")
    parser.add_argument("target", metavar="DST")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running dask scheduler (tcp://host:8786)")
    parser.add_argument("--workers", metavar="N", type=int, default=os.cpu_count(),
                        help="worker processes of the local cluster when no scheduler is given")
    parser.add_argument("--to", default="gb2312", help="gb2312 or utf-8")
    parser.add_argument("--from", dest="from_", default="gb2312", help="gb2312, gbk or utf-8")
    parser.add_argument("--eol", default="keep", help="keep, lf or crlf")
    parser.add_argument("--strict", action="store_true")
    parser.add_argument("--codes", metavar="FILE", help="a table of codes, read over the built-in one")
    parser.add_argument("--files-per-task", type=int, default=64, metavar="N",
                        help="files converted by one task (default 64)")
    args = parser.parse_args(argv)

    options = {"to": args.to, "from_": args.from_, "eol": args.eol, "strict": args.strict, "codes_data": None,
               "codes_name": args.codes}
    tally = Tally(options)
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

        cluster = None
        # A dashboard already on its port (another cluster's) moves to another
        # one: said on stderr, which is for kelsor's messages here.
        warnings.filterwarnings("ignore", message="Port .* is already in use", category=UserWarning)
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = LocalCluster(n_workers=max(1, args.workers), threads_per_worker=1, processes=True,
                                   dashboard_address=None)
            client = Client(cluster)
        try:
            size = max(1, args.files_per_task)
            bag = db.from_sequence(tasks, partition_size=size).map(convert_one, options)
            # Partitions are told in order as they come, so the messages read
            # as the program's, and no more than one is held here at a time.
            for at, future in enumerate(client.compute(bag.to_delayed())):
                try:
                    results = future.result()
                except Exception as error:  # noqa: BLE001 -- a task lost (its workers died): its files failed
                    results = [{"input": source, "error": f"{source}: not converted: the task failed: {error!r}",
                                "refused": False} for source, _ in tasks[at * size:(at + 1) * size]]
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
