"""What the python scripts that drive the zlk binary share: their command line,
loopback ports, the assembler and bounded waits. A module, not a test.

Scripts import it after putting this folder on sys.path."""
import argparse, importlib, os, shlex, socket, subprocess, sys, time


def env_switch(name):
    """Whether an environment switch is on, as zlk reads it: unset, empty or
    "0" is off."""
    return os.environ.get(name, "") not in ("", "0")


def unchecked_collector():
    """None, or why the scripts refuse to run: the collector's stress mode and
    slices are there to bring out a store that breaks its rule, and only the
    check at the end of each mark phase (ZLK_GCVERIFY) reports one; without it
    they pass over the fault. ZLK_GCNOVERIFY on says that it is meant."""
    modes = [n for n in ("ZLK_GCSTRESS", "ZLK_GCSLICE") if env_switch(n)]
    if modes and not env_switch("ZLK_GCVERIFY") and not env_switch("ZLK_GCNOVERIFY"):
        return "%s on and ZLK_GCVERIFY off: set ZLK_GCVERIFY=1, or ZLK_GCNOVERIFY=1 to run without the check" % (
            " and ".join(modes))
    return None


_refusal = unchecked_collector()
if _refusal:
    sys.exit(_refusal)
# Under the collector's stress mode everything runs this many times slower.
SLOW = 20 if env_switch("ZLK_GCSTRESS") else 1
# Big corpora and tables of random cases run whole in the optimised build and
# every SAMPLE-th case in the slower ones (the build sets it).
SAMPLE = max(1, int(os.environ.get("ZLK_SAMPLE", "1")))


def system_module(name):
    """Imports a module of Debian's python3 (python3-pil...): when the running
    python lacks it, the script starts again under /usr/bin/python3."""
    try:
        return importlib.import_module(name)
    except ImportError:
        if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
            os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
        raise


def argument_parser(zlk=None, asm=None, **kw):
    """--zlk, --asm (required unless given a default) and --runner."""
    ap = argparse.ArgumentParser(**kw)
    ap.add_argument("--zlk", required=zlk is None, default=zlk)
    ap.add_argument("--asm", required=asm is None, default=asm)
    ap.add_argument("--runner", default="")
    return ap


def parse(ap):
    """The arguments with zlk and asm made absolute and runner split into a list."""
    a = ap.parse_args()
    a.zlk, a.asm = os.path.abspath(a.zlk), os.path.abspath(a.asm)
    a.runner = shlex.split(a.runner)
    return a


def assemble(a, source, program):
    """Assembles the file source into program; gives None, or what went wrong."""
    r = subprocess.run(a.runner + [a.asm, source, program], capture_output=True, text=True)
    return "assembler failed: %s %s" % (r.stdout, r.stderr) if r.returncode else None


def literal(text):
    """A zlk string literal of the text's bytes (ASCII): the printable ones as
    they are, the others and the quote and backslash escaped."""
    out = []
    for b in text.encode("ascii"):
        c = chr(b)
        out.append(c if 0x20 <= b < 0x7F and c not in '"\\' else "\\$%02x" % b)
    return '"' + "".join(out) + '"'


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port that nothing used a moment ago."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def refusing_port():
    """A socket bound to a loopback TCP port and never listening: while it is
    open, a connection to its port is refused, and no other program can take
    the port. Use it in a with statement."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


PORT_TRIES = 5


def on_free_ports(attempt, taken, kinds=(socket.SOCK_STREAM,)):
    """attempt(port, ...) with a free loopback port of each of kinds, for a
    program to bind. Another process may take one in the moment between
    free_port's look and the program's bind: while taken(result) says that the
    program found a port taken, attempt runs again on other ports, PORT_TRIES
    times in all; no port is handed out twice. Gives the last result."""
    tried = set()

    def fresh(kind):
        # The system may hand a port out again; a few looks find another.
        for _ in range(100):
            port = free_port(kind)
            if (kind, port) not in tried:
                break
        tried.add((kind, port))
        return port

    for _ in range(PORT_TRIES):
        result = attempt(*[fresh(k) for k in kinds])
        if not taken(result):
            break
    return result


def wait_for(predicate, seconds, step=0.05):
    """Polls predicate until it holds or seconds have passed; gives its last answer."""
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def connect(port, seconds, timeout):
    """A connection to the loopback port, tried again until seconds have passed; or None."""
    end = time.time() + seconds
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except OSError:
            if time.time() > end:
                return None
            time.sleep(0.05)


def read_until(sock, end):
    """What sock receives until it ends with end or the peer closes."""
    data = b""
    while not data.endswith(end):
        b = sock.recv(4096)
        if not b:
            break
        data += b
    return data


def run_source(a, tmp, name, source, timeout):
    """Writes source to tmp/name.zlk and runs it there to its end, its output
    captured; gives the subprocess.CompletedProcess."""
    path = os.path.join(tmp, name + ".zlk")
    with open(path, "w") as f:
        f.write(source)
    return subprocess.run(a.runner + [a.zlk, path], cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)


def run_alongside(a, tmp, name, source, args, during=None, preexec_fn=None):
    """Writes source to tmp/name.zlk and runs it with args; during(process), when
    given, plays the program's peers while it runs and gives a list of problems.
    The program must then end by itself; preexec_fn runs in its process
    before zlk starts (to set limits). Gives (problems, exit status or None
    when it had to be killed, stdout, stderr)."""
    src = os.path.join(tmp, name + ".zlk")
    with open(src, "w") as f:
        f.write(source)
    out, err = open(os.path.join(tmp, name + ".out"), "w+b"), open(os.path.join(tmp, name + ".err"), "w+b")
    p = subprocess.Popen(a.runner + [a.zlk, src] + args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=tmp,
                         preexec_fn=preexec_fn)
    problems = during(p) if during else []
    try:
        status = p.wait(30 * SLOW)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        status = None
        problems.append("the program did not end")
    out.seek(0)
    err.seek(0)
    with out, err:
        return problems, status, out.read().decode("latin-1"), err.read().decode("latin-1")


def cpu_seconds(pid):
    """The CPU time, user and system, that the process pid has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def send_quit(port):
    """The control datagram that stops the echo server (host_echo_server.zasm)."""
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.sendto(b"quit", ("127.0.0.1", port))
    u.close()


def lines_in_order(text, lines):
    """None when each of lines is a whole line of text, in this order (others may
    come between); otherwise what is missing."""
    have = text.split("\n")
    i = 0
    for w in lines:
        while i < len(have) and have[i] != w:
            i += 1
        if i == len(have):
            return "missing %r" % w
        i += 1
    return None


def run_problems(r, expect):
    """The checks every command case makes of a finished run r: the exit
    status, the exact stdout when given, texts that stderr must not have."""
    out = r.stdout.decode("latin-1")
    err = r.stderr.decode("latin-1")
    problems = []
    if r.returncode != expect["status"]:
        problems.append("exit status %d, expected %d" % (r.returncode, expect["status"]))
    if "stdout" in expect and out != expect["stdout"]:
        problems.append("stdout %r, expected %r" % (out[:500], expect["stdout"]))
    for absent in expect.get("err_absent", []):
        if absent in err:
            problems.append("stderr must not have %r" % absent)
    return problems


def report(cases, results):
    """Prints each case's outcome and a summary; gives the exit status."""
    failed = 0
    for case, problems in zip(cases, results):
        if problems:
            failed += 1
            print("FAIL: %s\n  %s" % (case["name"], "\n  ".join(problems)))
        else:
            print("ok: %s" % case["name"])
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return 1 if failed else 0


def report_errors(errors):
    """Prints each error found and their count; gives the exit status."""
    for e in errors:
        print(e)
    print("%d failures" % len(errors))
    return 1 if errors else 0


def rounds(a, full, short):
    """How many random cases to run: full in a plain build, short under an
    emulator or the collector's stress mode, which make each case slower, and
    never more than a SAMPLE-th of full (at least one)."""
    n = min(full if SLOW == 1 and not a.runner else short, -(-full // SAMPLE))
    assert n >= 1, "no random case would run"
    return n


def sampled(items, kind=None):
    """Every SAMPLE-th of items, the first among them, and with kind (a
    function naming an item's kind) the first item of each kind too, so that
    every way of being wrong a list holds is still tried (the rule of the RSA
    vectors); asserts that any is left."""
    out, seen = [], set()
    for i, item in enumerate(items):
        k = kind(item) if kind else None
        if i % SAMPLE == 0 or k not in seen:
            out.append(item)
        seen.add(k)
    assert out or not items, "sampling left no case"
    return out


def seeded_main(seed, body):
    """The frame of a test of random cases: parses the arguments, makes a
    generator seeded with seed (so that a failure comes back on the next run)
    and a temporary directory, runs body(a, rng, cwd), which gives a list of
    errors, and reports them; gives the exit status."""
    import random, tempfile
    a = parse(argument_parser(asm=""))
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as cwd:
        errors = body(a, rng, cwd)
    return report_errors(errors)
