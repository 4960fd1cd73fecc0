#!/usr/bin/env python3
"""A server at its descriptor limit: with a soft limit of LIMIT descriptors
and FLOOD connections held open, the server pauses accepting and says so in
one line, whatever the retries; it then sleeps (its CPU time over a second
stays far below that second). Every accept it makes has its two log lines,
and a failed one has none. Once the flood closes, the connection that waited
in the backlog with its request is answered, and so is a new one; a second
flood after that is a second shortage, with a line of its own. A server
destroyed while it pauses leaves nothing behind that wakes later. With
every timer slot taken by the program the server cannot pause, and its line
says that it tries again at every turn of the loop. Loopback only; every wait
is bounded."""
import os, re, resource, socket, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from zlktest import SLOW, argument_parser, cpu_seconds, on_free_ports, parse, read_until, run_alongside, wait_for

# Arguments: the address to serve on, then "full" to take every timer slot
# first. Each connection is announced on stdout; a request is answered with
# "pong " and itself, then closed; "quit\n" also destroys the server and
# gives the slots back, and 200 ms later a timer says "later" and stops.
PROGRAM = r"""
var server;;
var held;;

fun never timer = 0;;

fun takeAll n =
  let timerStart 1000000 #never -> t in
  if t == nil then n else (set held = t :: held; takeAll (n + 1));;

fun stopAll l = if l == nil then 0 else let l -> (t :: rest) in (timerStop t; stopAll rest);;

fun later timer =
  Secholn "later";
  timerStop timer;
  0;;

fun heard connection data =
  if (strlen data) == 0 then (tcpClose connection; 0) else
  (tcpSend connection strcat "pong " data 0;
   tcpClose connection;
   if (strcmp data "quit\n") == 0 then (tcpserverDestroy server; stopAll held; timerStart 200 #later; 0);
   0);;

fun accepted s connection =
  Secholn "accepted";
  tcpCbRead connection #heard;
  0;;

fun main args =
  setlogmask LOG_USER + 2;
  if (tl args) != nil then Secholn strcat "timers taken: " itoa takeAll 0;
  set server = tcpserverCreate hd args #accepted;
  Secholn if server == nil then "no server" else "listening";
  0;;
"""

LIMIT = 32
FLOOD = 2 * LIMIT
# What a server short of descriptors says, after "Sockets : server on FD ".
PAUSED = "pauses accepting: Too many open files; tries again every 100 ms"
UNPAUSED = ("cannot accept: Too many open files; no timer slot is free to pause with, so it tries again at every "
            "turn of the loop")
SHORTAGE = re.compile(r"^Sockets : server on \d+ (.*)$", re.M)
EVENT = "Sockets : server event on "
ACCEPT = "Sockets : server accept"
IDLE_SECONDS = 1.0
# The share of a core the paused server may use: a loop that spins on the
# readable socket takes all of one, or what a busy machine leaves it.
IDLE_SHARE = 0.05


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


def text(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def accepts_logged(out, err):
    """None when every accept the program heard of has its two log lines and
    there are no others; else what differs."""
    lines = err.split("\n")
    counts = (out.split("\n").count("accepted"), sum(l.startswith(EVENT) for l in lines), lines.count(ACCEPT))
    if counts[0] and counts[0] == counts[1] == counts[2]:
        return None
    return "%d accepts, %d event lines, %d accept lines" % counts


def request(port, data, seconds):
    """What a new connection that sends data gets back."""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as c:
        c.sendall(data)
        return read_until(c, b"\n")


def shortages(err):
    """What each line on a shortage of descriptors says, in order."""
    return SHORTAGE.findall(err)


def told(lines):
    """The lines on shortages, for a failure's message: how many, and what
    each different one says."""
    return "%d lines: %r" % (len(lines), sorted(set(lines)))


def flood_case(a, tmp, port, case, measured):
    """The program at the limit beside the flood: its server is destroyed
    while short of descriptors, or else measured and served, then flooded and
    served a second time."""
    out_path, err_path = os.path.join(tmp, "limit.out"), os.path.join(tmp, "limit.err")
    timeout = 30 * SLOW
    said = case["line"]

    def during(p):
        try:
            return play(p)
        except OSError as e:
            return ["a peer: %s" % e]

    def play(p):
        if not wait_for(lambda: p.poll() is not None or "listening\n" in text(out_path), timeout):
            return ["the program never said whether it listens"]
        if p.poll() is not None:
            return []
        problems = []
        episodes = 1 if case["destroy"] else 2
        for episode in range(1, episodes + 1):
            flood = []
            try:
                for _ in range(FLOOD):
                    flood.append(socket.create_connection(("127.0.0.1", port), timeout=timeout))
                if not wait_for(lambda: len(shortages(text(err_path))) >= episode, timeout):
                    return problems + ["shortage %d: no line says so" % episode]
                if shortages(text(err_path)) != [said] * episode:
                    return problems + ["shortage %d: %s" % (episode, told(shortages(text(err_path))))]
                if case["destroy"]:
                    return destroyed(flood)
                problems += held(p, flood, episode)
            finally:
                for c in flood:
                    c.close()
        got = request(port, b"quit\n", timeout)
        if got != b"pong quit\n":
            problems.append("a new connection got %r" % got)
        return problems

    def destroyed(flood):
        """The first of the flood was accepted: it asks for the end, and the
        timer's line comes after the pause's retry was due."""
        flood[0].sendall(b"quit\n")
        got = read_until(flood[0], b"\n")
        if not wait_for(lambda: "later\n" in text(out_path), timeout):
            return ["no line from the timer after the server was destroyed"]
        return [] if got == b"pong quit\n" else ["the quit got %r" % got]

    def held(p, flood, episode):
        """At the limit: the first time, the CPU used and the lines over a
        second of retries; then the flood goes and the connection that
        waited is served."""
        problems = []
        # Queued behind the flood, its request already sent.
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as waiting:
            waiting.sendall(b"ping\n")
            if episode == 1:
                start, used = time.time(), cpu_seconds(p.pid)
                time.sleep(IDLE_SECONDS)
                wall, used = time.time() - start, cpu_seconds(p.pid) - used
                measured[:] = [used, wall]
                if used > IDLE_SHARE * wall:
                    problems.append("%.2f s of CPU in %.2f s at the limit" % (used, wall))
                # The server retried many times meanwhile.
                out, err = text(out_path), text(err_path)
                if shortages(err) != [said]:
                    problems.append("after the retries, %s" % told(shortages(err)))
                wrong = accepts_logged(out, err)
                if wrong:
                    problems.append("at the limit: " + wrong)
            for c in flood:
                c.close()
            got = read_until(waiting, b"\n")
        if got != b"pong ping\n":
            problems.append("shortage %d: the connection that waited got %r" % (episode, got))
        return problems

    return run_alongside(a, tmp, "limit", PROGRAM, ["127.0.0.1:%d" % port] + case["args"], during,
                         limit_descriptors)


CASES = [
    {"name": "served, twice short", "args": [], "line": PAUSED, "destroy": False},
    {"name": "destroyed while paused", "args": [], "line": PAUSED, "destroy": True},
    {"name": "every timer slot taken", "args": ["full"], "line": UNPAUSED, "destroy": True},
]


def main():
    a = parse(argument_parser(asm=""))
    measured = [0, 0]
    failed = 0
    for case in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            problems, status, out, err = on_free_ports(lambda port: flood_case(a, tmp, port, case, measured),
                                                       lambda r: "no server\n" in r[2])
        if status != 0:
            problems.append("exit status %s" % status)
        wrong = accepts_logged(out, err)
        if wrong:
            problems.append("at the end: " + wrong)
        elif not case["destroy"] and out.count("accepted") != 2 * (FLOOD + 1) + 1:
            problems.append("%d accepts, expected %d" % (out.count("accepted"), 2 * (FLOOD + 1) + 1))
        if case["args"] and not re.search(r"^timers taken: [1-9]", out, re.M):
            problems.append("the program took no timer")
        if problems:
            failed += 1
            print("FAIL: %s\n  %s\n--- stdout\n%s\n--- stderr\n%s" %
                  (case["name"], "\n  ".join(problems), out[-300:], err[-3000:]))
        else:
            print("ok: %s" % case["name"])
    print("%d connections held at a limit of %d descriptors: %.2f s of CPU in %.2f s" %
          ((FLOOD, LIMIT) + tuple(measured)))
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
