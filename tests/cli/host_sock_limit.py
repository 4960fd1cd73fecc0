#!/usr/bin/env python3
"""A server at its descriptor limit: with a soft limit of LIMIT descriptors
and FLOOD connections held open, the server pauses accepting and says so in
one line, whatever the retries; it then sleeps (its CPU time over a second
stays far below that second). Every accept it makes has its two log lines,
and a failed one has none. Once the flood closes, the connection that waited
in the backlog with its request is answered, and so is a new one. A server
destroyed while it pauses leaves nothing behind that wakes later. Loopback
only; every wait is bounded."""
import os, resource, socket, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from zlktest import SLOW, argument_parser, cpu_seconds, on_free_ports, parse, read_until, run_alongside, wait_for

# Argument: the address to serve on. Each connection is announced on stdout;
# a request is answered with "pong " and itself, then closed; "quit\n" also
# destroys the server, and 200 ms later a timer says "later" and stops.
PROGRAM = r"""
var server;;

fun later timer =
  Secholn "later";
  timerStop timer;
  0;;

fun heard connection data =
  if (strlen data) == 0 then (tcpClose connection; 0) else
  (tcpSend connection strcat "pong " data 0;
   tcpClose connection;
   if (strcmp data "quit\n") == 0 then (tcpserverDestroy server; timerStart 200 #later; 0);
   0);;

fun accepted s connection =
  Secholn "accepted";
  tcpCbRead connection #heard;
  0;;

fun main args =
  setlogmask LOG_USER + 2;
  set server = tcpserverCreate hd args #accepted;
  Secholn if server == nil then "no server" else "listening";
  0;;
"""

LIMIT = 32
FLOOD = 2 * LIMIT
PAUSED = "pauses accepting: Too many open files"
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


def flood_case(a, tmp, port, destroy, measured):
    """The program at the limit beside the flood; with destroy, its server is
    destroyed while it pauses, else it is measured and then served."""
    out_path, err_path = os.path.join(tmp, "limit.out"), os.path.join(tmp, "limit.err")
    timeout = 30 * SLOW

    def during(p):
        try:
            return play(p)
        except OSError as e:
            return ["a peer: %s" % e]

    def play(p):
        if not wait_for(lambda: p.poll() is not None or text(out_path).startswith("listening\n"), timeout):
            return ["the program never said whether it listens"]
        if p.poll() is not None:
            return []
        flood = []
        try:
            for _ in range(FLOOD):
                flood.append(socket.create_connection(("127.0.0.1", port), timeout=timeout))
            if not wait_for(lambda: PAUSED in text(err_path), timeout):
                return ["no line says that accepting paused"]
            if destroy:
                # The first of the flood was accepted: it asks for the end,
                # and the timer's line comes after the pause's retry was due.
                flood[0].sendall(b"quit\n")
                got = read_until(flood[0], b"\n")
                if not wait_for(lambda: "later\n" in text(out_path), timeout):
                    return ["no line from the timer after the server was destroyed"]
                return [] if got == b"pong quit\n" else ["the quit got %r" % got]
            return held(p, flood)
        finally:
            for c in flood:
                c.close()

    def held(p, flood):
        """At the limit: the CPU used and the lines, then the flood goes and
        the connection that waited is served, then a new one."""
        problems = []
        # Queued behind the flood, its request already sent.
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as waiting:
            waiting.sendall(b"ping\n")
            start, used = time.time(), cpu_seconds(p.pid)
            time.sleep(IDLE_SECONDS)
            wall, used = time.time() - start, cpu_seconds(p.pid) - used
            measured[:] = [used, wall]
            if used > IDLE_SHARE * wall:
                problems.append("%.2f s of CPU in %.2f s at the limit" % (used, wall))
            # The server retried many times meanwhile.
            out, err = text(out_path), text(err_path)
            if err.count(PAUSED) != 1:
                problems.append("%d lines say that accepting paused" % err.count(PAUSED))
            wrong = accepts_logged(out, err)
            if wrong:
                problems.append("at the limit: " + wrong)
            for c in flood:
                c.close()
            got = read_until(waiting, b"\n")
        if got != b"pong ping\n":
            problems.append("the connection that waited got %r" % got)
        got = request(port, b"quit\n", timeout)
        if got != b"pong quit\n":
            problems.append("a new connection got %r" % got)
        return problems

    return run_alongside(a, tmp, "limit", PROGRAM, ["127.0.0.1:%d" % port], during, limit_descriptors)


def main():
    a = parse(argument_parser(asm=""))
    measured = [0, 0]
    failed = 0
    for name, destroy in (("served", False), ("destroyed while paused", True)):
        with tempfile.TemporaryDirectory() as tmp:
            problems, status, out, err = on_free_ports(lambda port: flood_case(a, tmp, port, destroy, measured),
                                                       lambda r: r[2] == "no server\n")
        if status != 0:
            problems.append("exit status %s" % status)
        wrong = accepts_logged(out, err)
        if wrong:
            problems.append("at the end: " + wrong)
        elif not destroy and out.count("accepted") != FLOOD + 2:
            problems.append("%d accepts, expected %d" % (out.count("accepted"), FLOOD + 2))
        if problems:
            failed += 1
            print("FAIL: %s\n  %s\n--- stdout\n%s\n--- stderr\n%s" %
                  (name, "\n  ".join(problems), out[-300:], err[-3000:]))
        else:
            print("ok: %s" % name)
    print("%d connections held at a limit of %d descriptors: %.2f s of CPU in %.2f s" %
          ((FLOOD, LIMIT) + tuple(measured)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
