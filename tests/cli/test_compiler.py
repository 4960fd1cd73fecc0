#!/usr/bin/env python3
"""The compiler through the real zlk binary, as tables of cases: bad programs
and their messages, the types inferred for definitions, list files, program
files written and loaded again (never written over a file that is not one,
through another user's link in a sticky folder or into a FIFO without a
reader), limits on nesting and on recursion. Each case runs in a fresh
directory with no standard input.
"""
import fcntl, os, shutil, struct, subprocess, sys, tempfile, threading, time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

SYNTAX = "Syntax error (-5)"
NOBODY = 65534

# (name, source, messages that must appear on standard error in this order).
# Every one fails to compile: status 1, nothing on standard output.
BAD = [
    ("operand missing", "fun main = 1 +;;",
     ["Compiler : unexpected term ';;'", "Compiler : error compiling function 'main'",
      ">line 1 in 'a.zlk' :", ">fun main = 1 +;;", ">              ^", SYNTAX]),
    ("position of the failing token", "fun main =\n\t1 +\n\t)\n;;",
     ["Compiler : unexpected term ')'", ">line 3 in 'a.zlk' :", ">\t)", ">\t^"]),
    ("type mismatch", 'fun main = "a" + 1;;',
     ["Compiler : S cannot be unified with I", "Compiler :", " S", "does not match with", " I",
      "Compiler : error compiling function 'main'"]),
    ("float operand", "fun main = 1.5 +. 2; 0;;",
     ["Compiler : I cannot be unified with F", "Compiler : error compiling function 'main'"]),
    ("argument count", "fun f a b = a;;\nfun main = (f 1);;",
     ["Compiler : unexpected term ')'", "Compiler : function requires 2 arguments"]),
    ("unknown name", "fun main = x;;", ["Compiler : unknown label 'x'"]),
    ("used before declared", "fun main = f;;\nfun f = 1;;", ["Compiler : unknown label 'f'"]),
    ("prototype never defined", "proto f 1;;\nfun main = f 1;;",
     ["Compiler : prototype 'f' not defined", SYNTAX]),
    ("main of a bad type", "fun main x = x + 1;;",
     ["Compiler : 'main' function must have type fun[list S]I", SYNTAX]),
    ("no main", "fun f = 1;;", ["Compiler : missing 'main' function"]),
    ("main a global", "var main = 1;;", ["Compiler : missing 'main' function"]),
    ("break outside a loop", "fun main = let 1 -> x in break x;;",
     ["Compiler : 'break' unexpected (not in a loop)"]),
    ("return outside a function body", "var v = return 1;;\nfun main = 0;;",
     ["Compiler : unknown label 'return'", "Compiler : error compiling var 'v'"]),
    ("unclosed parenthesis", "fun main = (1;;", ["Parser : ')' expected (found ';;')"]),
    ("missing end", "fun main = 1", ["Parser : ';;' expected (found EOF)"]),
    ("field as a value", "type T = [a b];;\nfun main = a;;", ["Compiler : impossible ref 'a'"]),
    ("native constant assigned", "fun main = set LOG_USER = 1;;",
     ["Compiler : native constant 'LOG_USER' cannot be modified"]),
    ("assignment to a number", "fun main = set 3 = 1;;", ["Compiler : reference expected (found '3')"]),
    ("prototype not a function", "proto f = I;;",
     ["Compiler : function type expected", "Compiler : error compiling proto 'f'", SYNTAX]),
    ("prototype by a bad count", "proto f x;;", ["Compiler : integer or '=' expected (found 'x')"]),
    ("definition smaller than its prototype", "proto g = fun[u0]u0;;\nfun g x = x + 1;;\nfun main = 0;;",
     ["Compiler : I is smaller than u0", "Compiler :", " fun [I] I", "does not match with or is smaller than",
      " fun [u0] u0", "Compiler : cannot unify with prototype declaration", "Compiler : error compiling function 'g'"]),
    ("stray end", "fun main = 1;;\n;;", ["Compiler : unknown token ;;"]),
    ("function without a name", "fun = 1;;", ["Compiler : name of function expected (found '=')"]),
    ("type without a name at the end", "type", ["Compiler : name of type expected (found EOF)"]),
    ("global without a name", "var 3;;", ["Compiler : name of reference expected (found '3')"]),
    ("global without its end", "var x", ["Compiler : ';;' expected (found EOF)"]),
    ("bad argument name", "fun f (x) = 1;;", ["Compiler : argument or '=' expected (found '(')"]),
    ("sum without constructor", "type T = A | ;;", ["Compiler : constructor expected (found ';;')",
                                                     "Compiler : error compiling type 'T'"]),
    ("structure field", "type T = [a 1];;", ["Compiler : field name or ']' expected (found '1')"]),
    ("type parameter", "type T(1) = A;;", ["Compiler : parameter or ')' expected (found '1')"]),
    ("type end", "type T x", ["Compiler : '=' or ';;' expected (found 'x')"]),
    ("polymorphic field", "type T(a) = [x: u0];;", ["Compiler : polymorphism (u0) not accepted here"]),
    ("type declared again otherwise", "type T;;\ntype T(a) = A;;",
     ["Compiler : cannot unify with previous declaration of type"]),
    ("unfinished string", 'fun main = "abc;;', ["uncomplete string reaches EOF", "Compiler : term expected (found EOF)"]),
    ("unfinished comment", "fun main = /* 1 ;;", ["unbalanced comment reaches EOF"]),
    ("for without in or =", "fun main = for x do 1;;", ["Compiler : 'in' or '=' expected (found EOF)"]),
    ("for without do", "fun main = for i = 0", ["Compiler : 'do' or ';' expected (found EOF)"]),
    ("match on a non-constructor", "type T = A;;\nfun main = match A with (X -> 1);;",
     ["Compiler : constructor expected (found 'X')"]),
    ("pattern too short", "fun main = let [1 2] -> [a] in a;;",
     ["Compiler : [u0] cannot be unified with [I I]"]),
    ("pattern start", "fun main = let 1 -> 2 in 0;;", ["Compiler : unexpected term '2'"]),
    ("not as an operand", "fun main = 1 + !0;;", ["Compiler : unexpected term '!'"]),
    ("character at the end", "fun main = '", ["Compiler : 'char expected (found EOF)"]),
    ("ifdef without a name", "ifdef { }", ["Compiler : label expected (found '{')"]),
    ("unclosed skipped block", "ifdef nothing { fun f = 1;;", ["Compiler : '}' expected (found EOF)"]),
    ("error inside a conditional block", "ifndef f { fun f = x;; }\nfun main = 0;;",
     ["Compiler : unknown label 'x'", "Compiler : error compiling function 'f'", SYNTAX]),
    ("update of a structure", "type P = [a b];;\nfun main = update [a: 1 b: 2] with [3 4]; 0;;",
     ["Compiler : error compiling function 'main'"]),
    ("nesting past the limit", "fun main = " + "(" * 1100 + "1" + ")" * 1100 + ";;",
     ["Compiler : too deeply nested", SYNTAX]),
    ("prefixes past the limit", "fun main = " + "- " * 5000 + "1;;", ["Compiler : too deeply nested"]),
    ("patterns past the limit", "fun main = let 1 -> " + "[" * 3000 + ";;", ["Compiler : too deeply nested"]),
    ("blocks past the limit", "ifndef x { " * 3000, ["Compiler : too deeply nested"]),
]

# (definitions, the lines they make, in order). main is added to each.
TYPES = [
    ("fun id x = x;;", ["Compiler (0): id : fun [u0] u0"]),
    ("fun k x y = x;;", ["Compiler (0): k : fun [u0 u1] u0"]),
    ("fun app f x = call f [x];;", ["Compiler (0): app : fun [fun [u0] u1 u0] u1"]),
    ("fun len l = if l == nil then 0 else let l -> (_ :: t) in 1 + len t;;", ["Compiler (0): len : fun [list u0] I"]),
    ("fun pair x = [x x];;", ["Compiler (0): pair : fun [u0] [u0 u0]"]),
    ("fun tab x = {x};;", ["Compiler (0): tab : fun [u0] tab u0"]),
    ("fun at t = t.0;;", ["Compiler (0): at : fun [tab u0] u0"]),
    ("fun neg x = -. x;;", ["Compiler (0): neg : fun [F] F"]),
    ("fun cmp a b = a == b;;", ["Compiler (0): cmp : fun [u0 u0] I"]),
    ("fun cons x l = x :: l;;", ["Compiler (0): cons : fun [u0 list u0] list u0"]),
    ("fun loop = while 1 do 0;;", ["Compiler (0): loop : fun [] I"]),
    ("fun nothing = nil;;", ["Compiler (0): nothing : fun [] u0"]),
    ('fun str = "s";;', ["Compiler (0): str : fun [] S"]),
    ("fun fl = 1.5;;", ["Compiler (0): fl : fun [] F"]),
    ("fun mk x = fun y = [x y];;",
     ["Compiler (1): dynamic function : fun [u0] [u1 u0]", "Compiler (0): mk : fun [u0] fun [u1] [u0 u1]"]),
    ("fun self = #self;;", ["Compiler (0): self : fun [] r0"]),
    ("var v;;\nfun setv = set v = 3;;", ["Compiler : var v :w0", "Compiler (0): setv : fun [] I"]),
    ("type Box(a) = [item: a];;\nfun unbox b = b.item;;",
     ["Compiler : item : fun [Box(u0)] u0", "Compiler : Box(u0) : struct (1)", "Compiler (0): unbox : fun [Box(u0)] u0"]),
    ("type L = A | B I;;\nfun f x = match x with (A -> 0) | (B n -> n);;",
     ["Compiler : A : L", "Compiler : B : fun [I] L", "Compiler : L : constructor (2)", "Compiler (0): f : fun [L] I"]),
    ("proto p 1;;\nfun p x = x;;", ["Compiler : proto p :fun [w0] w1", "Compiler (0): p : fun [w0] w0"]),
    ("fun sum l = let 0 -> s in (for x in l do set s = s + x; s);;", ["Compiler (0): sum : fun [list I] I"]),
    ("fun first p = let p -> [a _] in a;;", ["Compiler (0): first : fun [[u0 u1]] u0"]),
    ('fun apply2 f = call f [1 "a"];;', ["Compiler (0): apply2 : fun [fun [I S] u0] u0"]),
    ("fun upd t = update t with [_ 1];;", ["Compiler (0): upd : fun [[u0 I]] [u0 I]"]),
    ("fun callt f t = call f t;;", ["Compiler (0): callt : fun [fun u0 u1 u0] u1"]),
    ("fun rev l = let nil -> r in (for x in l do set r = x :: r; r);;", ["Compiler (0): rev : fun [list u0] list u0"]),
    ("fun native = #strlen;;", ["Compiler (0): native : fun [] fun [S] I"]),
    ("fun early x = (if x then return 1; 2);;", ["Compiler (0): early : fun [I] I"]),
]

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "hello.zlk")
LONG_LIST = " :: ".join(str(i % 10) for i in range(30000)) + " :: nil"

CASES = [
    dict(name="a program compiles and runs", files={"a.zlk": 'fun main = Secholn "hi"; 0;;'},
         args=["a.zlk"], status=0, stdout="hi\n", err=["Zelk Virtual Machine", "Compiler (0): main : fun [] I"],
         err_absent=["cannot be unified"]),
    dict(name="the example program", args=[EXAMPLE, "hi"], status=0,
         stdout="Hello from Zelk!\ncoin: area 12\ndoor: area 2\ndust: area 0\ntotal area: 14\n"
                "three times: 42\nyou said: hi\n"),
    dict(name="a main without arguments raises no mismatch", files={"a.zlk": "fun main = 0;;"},
         args=["a.zlk", "x"], status=0, stdout="", err_absent=["cannot be unified", "does not match"]),
    dict(name="a main of a bad type: only the second attempt speaks", files={"a.zlk": "fun main x = x + 1;;"},
         args=["a.zlk"], status=1, stdout="",
         err=["Compiler : [I] cannot be unified with []", "Compiler : 'main' function must have type fun[list S]I"],
         err_absent=["list S cannot", "with list S"]),
    dict(name="sources are compiled in order and share their declarations",
         files={"a.zlk": "fun f x = x * 2;;", "b.zlk": "fun main = Iecholn f 21; 0;;"},
         args=["a.zlk", "b.zlk"], status=0, stdout="42\n"),
    dict(name="a program file is written, then loaded alone with the same result",
         files={"a.zlk": 'var s = "v";;\nfun main args = Secholn strcat s (hd args); 0;;'},
         args=["a.zlk", "out.zko", "1"], status=0, stdout="v1\n", err=["Compiler : out.zko written"],
         then=dict(args=["out.zko", "2"], status=0, stdout="v2\n")),
    dict(name="a program file that cannot be written fails the build",
         files={"a.zlk": "fun main = Iecholn 1; 0;;", "plain": "a file, not a directory"},
         args=["a.zlk", "plain/out.zko"], status=1, stdout="",
         err=["Compiler : cannot write plain/out.zko", "File not found (-7)"], err_absent=["written"]),
    dict(name="a source after the program file", files={"a.zlk": "fun main = 0;;"},
         args=["-verbose", "out.zko", "a.zlk"], status=1, stdout="",
         err=["Compiler : error : source file after a binary file in the command line", SYNTAX]),
    dict(name="a missing source", args=["-verbose", "none.zlk"], status=1, stdout="",
         err=["Parser : cannot open file none.zlk", "File not found (-7)"]),
    dict(name="a list file compiles the sources it names, in order",
         files={"list.lzlk": "# comment\r\nlib.zlk\n\nmain.ZLK\n/ skipped.zlk\n; skipped.zlk\nnotes.txt\n",
                "lib.zlk": "fun twice x = x * 2;;", "main.ZLK": "fun main = Iecholn twice 4; 0;;"},
         args=["list.lzlk"], status=0, stdout="8\n"),
    dict(name="a list file: a tab ends a line",
         files={"list.lzlk": "a.zlk\tb.zlk\n#a.zlk\n", "a.zlk": "fun five = 5;;",
                "b.zlk": "fun main = Iecholn five; 0;;"},
         args=["list.lzlk"], status=0, stdout="5\n"),
    dict(name="a list file that is missing", args=["-verbose", "none.lzlk"], status=1, stdout="",
         err=["Compiler : cannot open file none.lzlk", "File not found (-7)"]),
    dict(name="a failing source stops its list", files={"l.lzlk": "a.zlk\nb.zlk\n", "a.zlk": "fun main = x;;",
                                                          "b.zlk": "fun f = 1;;"},
         args=["l.lzlk"], status=1, stdout="", err=["Compiler : unknown label 'x'", ">line 1 in 'a.zlk' :", SYNTAX],
         err_absent=["Compiler (0): f"]),
    dict(name="nesting up to the limit compiles",
         files={"a.zlk": "fun main = Iecholn " + "(" * 900 + "1" + ")" * 900 + "; 0;;"},
         args=["a.zlk"], status=0, stdout="1\n"),
    dict(name="a long cons chain compiles and runs", files={"a.zlk": "fun main = Iecholn listlen " + LONG_LIST + "; 0;;"},
         args=["a.zlk"], status=0, stdout="30000\n"),
    # The stress mode runs a collector step at every instruction, each scanning
    # the whole VM stack: a million frames would take hours, and the heap has
    # nothing to find here anyway.
    dict(name="a million nested calls run out of memory",
         files={"a.zlk": "fun deep n = if n == 0 then 0 else 1 + (deep (n - 1));;\n"
                         "fun main = Iecholn deep 1000; Iecholn deep 1000000; 0;;"},
         args=["a.zlk"], status=1, stdout="1000\n", err=["Out of memory (-1)"], nostress=True),
]

# A program file named on the command line is written over an existing file
# only when that file is a program file (it begins with the magic "ZLK" and a
# zero byte) or is empty; any other file is kept as it was, the build fails
# with status 1 and the program does not run. It is written as save writes a
# file: a new file renamed over the old where it can be, in place (taking a
# save's turn) where it cannot. before: name -> bytes, PROGRAM (a program file
# of another program, which prints "old"), a DIRECTORY, a STICKY folder that
# everyone may write (root's, when root runs the case), a FIFO, ("link",
# target) or ("hard", name): another name of a file made before it. owners:
# name -> the user a name made before belongs to (a link's own owner).
# after: name -> the bytes it must still hold, None (it must not be), NEW (a
# program file of the new program, which prints "ran") or ("link", target).
# inodes: name -> "new" (the file was replaced) or "same" (written in place).
# reader: a FIFO read from before zlk starts; what it reads must be a program
# file. lock_directory: another holds flock's lock of the directory meanwhile. timeout: the seconds zlk may take at most (else two minutes).
PROGRAM, DIRECTORY, STICKY, FIFO, NEW = "program", "directory", "sticky", "fifo", "new"
MAGIC = b"ZLK\0"
NEW_SOURCE = 'fun main = Secholn "ran"; 0;;'
OLD_SOURCE = 'fun main = Secholn "old"; 0;;'
DATA = b"precious data\n"


def refused(name):
    return ["Compiler : error : '%s' is not a program file; not overwritten" % name, "File not found (-7)"]


OVERWRITE = [
    dict(name="a data file named as the program file is kept",
         before={"victim.zko": DATA}, args=["a.zlk", "key.hex", "victim.zko"], status=1, stdout="",
         err=refused("victim.zko"), err_absent=["victim.zko written"], after={"victim.zko": DATA}),
    dict(name="a data file with the ending in upper case is kept",
         before={"NOTES.ZKO": DATA}, args=["a.zlk", "NOTES.ZKO"], status=1, stdout="",
         err=refused("NOTES.ZKO"), after={"NOTES.ZKO": DATA}),
    dict(name="a data file of one byte is kept",
         before={"one.zko": b"\n"}, args=["a.zlk", "one.zko"], status=1, stdout="",
         err=refused("one.zko"), after={"one.zko": b"\n"}),
    dict(name="a data file that is the magic cut short is kept",
         before={"cut.zko": MAGIC[:3]}, args=["a.zlk", "cut.zko"], status=1, stdout="",
         err=refused("cut.zko"), after={"cut.zko": MAGIC[:3]}),
    dict(name="a data file that begins with ZLK but no zero byte is kept",
         before={"zlk.zko": b"ZLK notes\n"}, args=["a.zlk", "zlk.zko"], status=1, stdout="",
         err=refused("zlk.zko"), after={"zlk.zko": b"ZLK notes\n"}),
    dict(name="a data file reached through a link is kept, and so is the link",
         before={"notes.txt": DATA, "link.zko": ("link", "notes.txt")}, args=["a.zlk", "link.zko"],
         status=1, stdout="", err=refused("link.zko"),
         after={"notes.txt": DATA, "link.zko": ("link", "notes.txt")}),
    dict(name="a data file named twice: the second name is an error before any write",
         before={"victim.zko": DATA}, args=["-verbose", "a.zlk", "out.zko", "victim.zko"], status=1, stdout="",
         err=["Compiler : error : too many binary files in the command line"],
         after={"victim.zko": DATA, "out.zko": None}),
    dict(name="a program file is written over",
         before={"prog.zko": PROGRAM}, args=["a.zlk", "prog.zko"], status=0, stdout="ran\n",
         err=["Compiler : prog.zko written"], after={"prog.zko": NEW}),
    dict(name="a program file is written over through its link, which stays",
         before={"real.zko": PROGRAM, "link.zko": ("link", "real.zko")}, args=["a.zlk", "link.zko"],
         status=0, stdout="ran\n", after={"real.zko": NEW, "link.zko": ("link", "real.zko")}),
    dict(name="a program file cut short (the magic and nothing more) is written over",
         before={"cut.zko": MAGIC}, args=["a.zlk", "cut.zko"], status=0, stdout="ran\n",
         after={"cut.zko": NEW}),
    dict(name="a missing program file is written",
         args=["a.zlk", "new.zko"], status=0, stdout="ran\n", err=["Compiler : new.zko written"],
         after={"new.zko": NEW}),
    dict(name="a missing program file is written with its missing directories",
         args=["a.zlk", "sub/dir/new.zko"], status=0, stdout="ran\n", after={"sub/dir/new.zko": NEW}),
    dict(name="an empty file holds no data and is written",
         before={"empty.zko": b""}, args=["a.zlk", "empty.zko"], status=0, stdout="ran\n",
         err=["Compiler : empty.zko written"], after={"empty.zko": NEW}),
    dict(name="a FIFO named as the program file passes it to its reader, as before",
         before={"pipe.zko": FIFO}, reader="pipe.zko", args=["a.zlk", "pipe.zko"], status=0, stdout="ran\n",
         err=["Compiler : pipe.zko written"]),
    # Writing would wait for ever for a reader (anyone may plant a FIFO in a
    # shared folder): refused at once.
    dict(name="a FIFO without a reader named as the program file is refused at once",
         before={"lonely.zko": FIFO}, args=["a.zlk", "lonely.zko"], status=1, stdout="", timeout=10,
         err=["Compiler : cannot write lonely.zko"], err_absent=["written"]),
    dict(name="a directory named as the program file cannot be written",
         before={"d.zko": DIRECTORY}, args=["a.zlk", "d.zko"], status=1, stdout="",
         err=["Compiler : cannot write d.zko", "File not found (-7)"], err_absent=["written"]),
]
if os.geteuid() == 0 and shutil.which("setpriv"):
    # Another user, who may write these files but not read them: what an
    # unreadable file holds cannot be seen, so only an empty one is written.
    OVERWRITE += [
        dict(name="a data file that can be written but not read is kept", user=NOBODY,
             before={"wo.zko": DATA}, modes={"wo.zko": 0o200}, args=["a.zlk", "wo.zko"], status=1, stdout="",
             err=["Compiler : error : 'wo.zko' cannot be read to see that it is a program file; not overwritten",
                  "File not found (-7)"], after={"wo.zko": DATA}),
        dict(name="an empty file that can be written but not read is written", user=NOBODY,
             before={"wo.zko": b""}, modes={"wo.zko": 0o200}, args=["a.zlk", "wo.zko"], status=0,
             stdout="ran\n", after={"wo.zko": NEW}),
    ]
    # In a sticky folder that everyone may write, root follows a link only of
    # its own (or of the folder's owner): another user's link there, planted
    # to send root's program file to a file of root's or to make one where
    # root would not, is refused as save refuses it.
    OVERWRITE += [
        dict(name="another user's link in a sticky folder to %s is not followed" % what,
             before=dict(target, shared=STICKY, **{"shared/a.zko": ("link", "../%s" % name)}),
             owners={"shared/a.zko": NOBODY}, args=["a.zlk", "shared/a.zko"], status=1, stdout="",
             err=["Compiler : cannot write shared/a.zko"], err_absent=["written"],
             after=dict({name: target.get(name)}, **{"shared/a.zko": ("link", "../%s" % name)}))
        for what, name, target in (("a root file", "root.zko", {"root.zko": b""}),
                                   ("a missing name", "made.zko", {}))]
# A save written in place holds a lock on the file while it writes (lock: the
# file, held 1 s). A program file waits for it before it looks at the file,
# whether it is written in place (it has another hard link) or replaced.
OVERWRITE += [
    dict(name="a hard-linked program file locked by a save is written once the lock is let go",
         before={"prog.zko": PROGRAM, "other.zko": ("hard", "prog.zko")}, lock="prog.zko", held=1,
         args=["a.zlk", "prog.zko"], status=0, stdout="ran\n", after={"prog.zko": NEW, "other.zko": NEW},
         inodes={"prog.zko": "same"}),
    dict(name="a lone program file locked by a save is replaced once the lock is let go",
         before={"prog.zko": PROGRAM}, lock="prog.zko", held=1, args=["a.zlk", "prog.zko"], status=0,
         stdout="ran\n", after={"prog.zko": NEW}, inodes={"prog.zko": "new"}),
    # Anyone who may read a directory may lock it, as flock(1) does to keep
    # build steps apart: no lock of the directory holds a rebuild up.
    dict(name="a program file is rebuilt in a directory that another holds flock's lock of",
         before={"prog.zko": PROGRAM}, lock_directory=True, args=["a.zlk", "prog.zko"], status=0,
         stdout="ran\n", err=["Compiler : prog.zko written"], after={"prog.zko": NEW}, inodes={"prog.zko": "new"})]


def check_after(a, tmp, case):
    problems = []
    for name, want in case.get("after", {}).items():
        path = os.path.join(tmp, name)
        if want is None:
            if os.path.lexists(path):
                problems.append("%s was made" % name)
        elif isinstance(want, tuple):
            if not os.path.islink(path) or os.readlink(path) != want[1]:
                problems.append("%s is no longer a link to %s" % (name, want[1]))
        elif want == NEW:
            with open(path, "rb") as f:
                head = f.read(4)
            r = subprocess.run(a.runner + [a.zlk, name], cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=120 * zlktest.SLOW)
            if head != MAGIC or r.returncode != 0 or r.stdout != b"ran\n":
                problems.append("%s is not the new program file: begins %r, runs with status %d and prints %r"
                                % (name, head, r.returncode, r.stdout))
        else:
            with open(path, "rb") as f:
                got = f.read()
            if got != want:
                problems.append("%s holds %r, not %r" % (name, got[:100], want))
    return problems


def run_overwrite(a, case):
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o777)
        for name, text in (("a.zlk", NEW_SOURCE), ("old.zlk", OLD_SOURCE)):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        zlk = a.zlk
        if "user" in case:
            zlk = os.path.join(tmp, "zlk-copy")   # the build may sit where nobody cannot go
            shutil.copy(a.zlk, zlk)
            os.chmod(zlk, 0o755)
        for name, what in case.get("before", {}).items():
            path = os.path.join(tmp, name)
            if what in (DIRECTORY, STICKY):
                os.mkdir(path)
                if what == STICKY:
                    os.chmod(path, 0o1777)
            elif what == FIFO:
                os.mkfifo(path)
            elif isinstance(what, tuple) and what[0] == "hard":
                os.link(os.path.join(tmp, what[1]), path)
            elif isinstance(what, tuple):
                os.symlink(what[1], path)
            elif what == PROGRAM:
                r = subprocess.run(a.runner + [a.zlk, "old.zlk", name], cwd=tmp, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120 * zlktest.SLOW)
                if r.returncode != 0 or r.stdout != b"old\n":
                    return ["the old program file could not be made: %r" % r.stderr[-2000:]]
            else:
                with open(path, "wb") as f:
                    f.write(what)
        for name, mode in case.get("modes", {}).items():
            os.chown(os.path.join(tmp, name), NOBODY, NOBODY)
            os.chmod(os.path.join(tmp, name), mode)
        for name, owner in case.get("owners", {}).items():
            os.lchown(os.path.join(tmp, name), owner, owner)
        inodes = {name: os.stat(os.path.join(tmp, name)).st_ino for name in case.get("inodes", {})}
        cmd = a.runner + [zlk] + case["args"]
        if "user" in case:
            cmd = ["setpriv", "--reuid=%d" % case["user"], "--regid=%d" % case["user"], "--clear-groups"] + cmd
        problems = []
        held = None
        if "lock" in case:
            held = os.open(os.path.join(tmp, case["lock"]), os.O_RDWR)
            # The lock a save takes: one byte, 1 << 62.
            fcntl.fcntl(held, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 1 << 62, 1, 0))
            before = open(os.path.join(tmp, case["lock"]), "rb").read()
        if case.get("lock_directory"):
            held = os.open(tmp, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(held, fcntl.LOCK_EX)
        read = []
        if "reader" in case:
            def reader():
                with open(os.path.join(tmp, case["reader"]), "rb") as f:
                    read.append(f.read())
            reading = threading.Thread(target=reader, daemon=True)
            reading.start()
        p = subprocess.Popen(cmd, cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if held is not None and case.get("held") is not None:
            time.sleep(case["held"])
            if open(os.path.join(tmp, case["lock"]), "rb").read() != before:
                problems.append("%s changed while a save held its lock" % case["lock"])
            os.close(held)
            held = None
        try:
            out, err = p.communicate(timeout=case.get("timeout", 120) * zlktest.SLOW)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            return ["timed out"]
        finally:
            if held is not None:
                os.close(held)
        r = subprocess.CompletedProcess(cmd, p.returncode, out, err)
        err = err.decode("latin-1")
        problems += zlktest.run_problems(r, case)
        why = zlktest.lines_in_order(err, case.get("err", []))
        if why:
            problems.append("stderr: " + why)
        problems += check_after(a, tmp, case)
        for name, want in case.get("inodes", {}).items():
            got = "new" if os.stat(os.path.join(tmp, name)).st_ino != inodes[name] else "same"
            if got != want:
                problems.append("%s: a %s inode, expected a %s one" % (name, got, want))
        if "reader" in case:
            reading.join(10)
            if not read or not read[0].startswith(MAGIC):
                problems.append("the reader of %s got %r" % (case["reader"], read[0][:20] if read else None))
        if problems:
            problems.append("command: %s\nstderr: %s" % (" ".join(case["args"]), err[-3000:]))
        return problems


for case in OVERWRITE:
    case.update(name="program file: " + case["name"], overwrite=True)
    CASES.append(case)
for name, source, messages in BAD:
    CASES.append(dict(name="bad program: " + name, files={"a.zlk": source}, args=["a.zlk"], status=1, stdout="",
                      err=messages + ([SYNTAX] if SYNTAX not in messages else [])))
for source, lines in TYPES:
    CASES.append(dict(name="types: " + source.split("\n")[-1], files={"a.zlk": source + "\nfun main = 0;;"},
                      args=["a.zlk"], status=0, stdout="", err=lines))


def run(a, tmp, case, step):
    env = dict(os.environ)
    if case.get("nostress"):
        env.pop("ZLK_GCSTRESS", None)
    timeout = 1200 if env.get("ZLK_GCSTRESS") else 120
    cmd = a.runner + [a.zlk] + step["args"]
    try:
        r = subprocess.run(cmd, cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return ["timed out: %s" % " ".join(step["args"])]
    err = r.stderr.decode("latin-1")
    problems = zlktest.run_problems(r, step)
    why = zlktest.lines_in_order(err, step.get("err", []))
    if why:
        problems.append("stderr: " + why)
    if problems:
        problems.append("command: %s\nstderr: %s" % (" ".join(step["args"]), err[-3000:]))
    return problems


def run_case(a, case):
    if case.get("overwrite"):
        return run_overwrite(a, case)
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in case.get("files", {}).items():
            with open(os.path.join(tmp, name), "w", encoding="latin-1") as f:
                f.write(text)
        problems = run(a, tmp, case, case)
        if not problems and "then" in case:
            problems = run(a, tmp, case, case["then"])
        return problems


def main():
    a = zlktest.parse(zlktest.argument_parser())
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda c: run_case(a, c), CASES))
    return zlktest.report(CASES, results)


if __name__ == "__main__":
    sys.exit(main())
