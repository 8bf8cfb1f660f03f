"""Marked-up Chinese text converted as the kelsor program converts it.

from_ is 'gb2312' (the default), 'gbk', 'utf-8', or 'auto': each input read as its first
64 KiB look (UTF-8, then GBK, then GB2312), as the program's -f auto reads it.

Ctrl-C (any signal whose handler raises) stops convert(), convert_with_notices(),
convert_file() and check() on a large input within about a block (some hundreds of KiB; while
other threads keep the interpreter busy, within 20 ms) and raises KeyboardInterrupt (or what
the handler raised): convert_file() then leaves whatever stood at its output as it was. Once
an output is in place, the call returns. Signals are looked at only on the main thread, as
Python runs their handlers there.
"""

import os
from typing import Iterable, Literal, Optional, Union

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Bytes = Union[bytes, bytearray, memoryview]
_Eol = Optional[Literal["keep", "lf", "crlf"]]
_NoticeKind = Literal["missed_code", "missing_character", "invalid_bytes", "swallowed"]

class Error(Exception):
    """What kelsor refused or failed to do."""
    reason: str
    path: Optional[str]
    line: Optional[int]

class OptionsError(Error, ValueError):
    """Options that kelsor does not take, or that cannot go together."""

class TableError(Error, ValueError):
    """A code table that is wrong: .path and .line say where."""

class FileError(Error, OSError):
    """A file that cannot be read, written or put in place: .filename names it.

    Where the system gave a reason, .errno is its errno and .strerror its text, and the error
    is also the OSError subclass open() raises for it: a missing file is a FileNotFoundError
    (the class FileError.FileNotFoundError), one that may not be read or written a
    PermissionError, a folder an IsADirectoryError (also a folder at an output's name), and
    NotADirectoryError and FileExistsError likewise. Otherwise .errno is None and .strerror
    is the reason in the program's words. Pickled, it keeps its class and every field.
    """
    FileNotFoundError: type[FileError]
    PermissionError: type[FileError]
    IsADirectoryError: type[FileError]
    NotADirectoryError: type[FileError]
    FileExistsError: type[FileError]

class RefusedError(FileError):
    """What the program refuses: an input that cannot be opened, an output whose name holds
    what must not be replaced (a link, a folder, the input itself). With an errno, also the
    OSError subclass it gives, as FileError is: RefusedError.FileNotFoundError is a
    FileError.FileNotFoundError too, and so on."""
    FileNotFoundError: type[RefusedError]
    PermissionError: type[RefusedError]
    IsADirectoryError: type[RefusedError]
    NotADirectoryError: type[RefusedError]
    FileExistsError: type[RefusedError]

class TextLostError(Error, ValueError):
    """A strict conversion refused: its output would lose text (a missed code, a character
    the output cannot hold, text a control sequence swallows, invalid bytes). .notices tell
    each loss, .line is the first one's (.path is the file's for convert_file(), None for
    convert())."""
    notices: list[Notice]
    count: int
    line: int

class InvalidInputError(TextLostError):
    """A strict conversion refused: the input holds bytes not valid in its encoding
    (.count of them, the first on .line)."""

class Notice:
    """Something the text asked for and the conversion could not give.

    kind 'missed_code': code is the escape's code, which the table lacks;
    'missing_character': code is the code point the output encoding lacks;
    'invalid_bytes': code is how many bytes are invalid, line the first one's;
    'swallowed': a control sequence that dropped a line end, or that the input's end ended
    after it dropped text (code 0, line its backslash's): bytes from its backslash through the
    last it dropped, lines the line ends among them, to_end whether the input's end ended it.
    """
    def __init__(
        self, kind: _NoticeKind, code: int, line: int, bytes: int = 0, lines: int = 0, to_end: bool = False
    ) -> None: ...
    @property
    def kind(self) -> _NoticeKind: ...
    @property
    def code(self) -> int: ...
    @property
    def line(self) -> int: ...
    @property
    def bytes(self) -> int: ...
    @property
    def lines(self) -> int: ...
    @property
    def to_end(self) -> bool: ...

class CodeTable:
    """The characters that character-code escapes (codes -9 to 999) name."""
    def __init__(self) -> None:
        """The built-in table."""
    @staticmethod
    def load(path: _Path, to: str = "gb2312") -> CodeTable:
        """The built-in table with the table file at `path` read over it."""
    def read(self, text: Union[str, bytes], to: str = "gb2312", name: str = "table") -> None:
        """Reads table text over this table; on an error it stays as it was."""
    def __len__(self) -> int: ...
    def __contains__(self, code: object) -> bool: ...
    def __getitem__(self, code: int) -> str:
        """The character `code` names ('' for one that writes nothing); KeyError if unknown."""
    @property
    def fits_gb2312(self) -> bool: ...

def convert(
    data: _Bytes,
    *,
    to: str = "gb2312",
    from_: str = "gb2312",
    eol: _Eol = None,
    strict: bool = False,
    keep_lines: bool = False,
    codes: Union[CodeTable, _Path, None] = None,
) -> bytes:
    """The bytes of `data` converted. Raises TextLostError when strict and any text is lost
    (InvalidInputError for invalid bytes). keep_lines lets a line end end a control sequence."""

def convert_with_notices(
    data: _Bytes,
    *,
    to: str = "gb2312",
    from_: str = "gb2312",
    eol: _Eol = None,
    strict: bool = False,
    keep_lines: bool = False,
    codes: Union[CodeTable, _Path, None] = None,
) -> tuple[bytes, list[Notice]]:
    """The bytes of `data` converted and what they lacked; never raises for text lost."""

class Converter:
    """A conversion fed in chunks cut anywhere, giving the bytes and notices of convert()."""
    def __init__(
        self,
        *,
        to: str = "gb2312",
        from_: str = "gb2312",
        eol: _Eol = None,
        strict: bool = False,
        keep_lines: bool = False,
        codes: Union[CodeTable, _Path, None] = None,
    ) -> None: ...
    def feed(self, chunk: _Bytes) -> bytes: ...
    def finish(self) -> bytes:
        """The rest of the output; the converter then starts a new input."""
    @property
    def notices(self) -> list[Notice]: ...
    @property
    def ok(self) -> bool:
        """False once finish() found text lost (any notice) in a strict conversion."""
    @property
    def read_as(self) -> str:
        """What the input is read as: 'gb2312', 'gbk' or 'utf-8'. With from_='auto', the first
        chunk fed chooses (from its first 64 KiB), before any of it is converted: feed a first
        chunk of 64 KiB, or the whole of a shorter input, for the choice convert() makes."""

def convert_file(
    src: _Path,
    dst: _Path,
    *,
    to: str = "gb2312",
    from_: str = "gb2312",
    eol: _Eol = None,
    strict: bool = False,
    keep_lines: bool = False,
    codes: Union[CodeTable, _Path, None] = None,
    make_folders: bool = False,
    skip_binary: bool = False,
) -> Optional[list[Notice]]:
    """Converts the file `src` into `dst`, all or nothing: whatever stood at `dst` survives a failure.

    Raises RefusedError for what the program refuses of a file named to it: a folder
    (IsADirectoryError too), a FIFO or device ("not converted: not a regular file"), a file of
    the skip list ("not converted: files with the extension exe are ..."); check() likewise.
    make_folders makes the output's missing folders as `kelsor -d` does; with skip_binary an input
    with a NUL byte in its first 64 KiB, or with holes (a sparse file), is left alone and None is
    returned.
    """

class TreeFile:
    """A file of a tree as `kelsor -r -d` takes it."""
    @property
    def input(self) -> str: ...
    @property
    def output(self) -> Optional[str]:
        """Its output's path; None when the skip list refuses it."""
    @property
    def refused(self) -> str:
        """Empty for a file to convert; otherwise why not, in the program's words.

        A file of the skip list (setup.exe, OLD.BAK) is here with output None; `kelsor -r`
        skips such a file without counting it refused, and convert_file() refuses it."""
    @property
    def failed(self) -> bool:
        """A folder that could not be listed (`input` is the folder)."""

def plan_tree(source: _Path, target: _Path, suffix: str = "NEW") -> list[TreeFile]:
    """The files under `source` as `kelsor -r -d target source` takes them; reads no file."""

def check(
    paths: Union[_Path, Iterable[_Path]],
    *,
    to: str = "gb2312",
    from_: str = "gb2312",
    eol: _Eol = None,
    strict: bool = False,
    keep_lines: bool = False,
    codes: Union[CodeTable, _Path, None] = None,
    skip_binary: bool = True,
) -> list[tuple[str, Union[int, str], int, int]]:
    """The program's --check report as rows (path, code or 'U+XXXX' or 'invalid' or 'swallowed',
    count, first_line).

    An input's first row says what it was read as with from_='auto' ('read-as-GBK', 0, 0), or,
    read as GB2312, what its first 64 KiB look like instead ('looks-like-UTF-8', 0, 0).

    A binary file (a NUL byte in its first 64 KiB) gives no rows, as --check passes it over;
    skip_binary=False checks it too, as --check --binary does.
    """
