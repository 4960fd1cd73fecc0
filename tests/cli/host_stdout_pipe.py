#!/usr/bin/env python3
"""A program whose standard output is a pipe: what it prints before the event
loop waits reaches the reader while it still runs. A TCP server prints a line
and waits; the reader must get the line, then the line a connection's callback
prints, each within a time-out and before the program ends; a "quit" sent on
the connection ends it by itself. Loopback only; every wait is bounded."""
import os, select, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from zlktest import SLOW, argument_parser, connect, on_free_ports, parse

SERVER = r"""
fun heard server connection data =
  if (strcmp data "quit") == 0 then
    (Secholn "bye";
     tcpClose connection;
     tcpserverDestroy server;
     0)
  else 0;;

fun main args =
  setlogmask LOG_USER;
  Secholn strcat (if (tcpserverCreate hd args (fun s c = (Secholn "connected"; tcpCbRead c (fun c d = heard s c d); 0)))
                     == nil then "cannot listen on " else "listening on ")
    hd args;
  0;;
"""

TIMEOUT = 10 * SLOW


def read_line(p, pending):
    """The next line of the program's output within the time-out, or None;
    pending holds the bytes read past it."""
    end = time.time() + TIMEOUT
    while b"\n" not in pending[0]:
        left = end - time.time()
        if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
            return None
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            return None
        pending[0] += chunk
    line, pending[0] = pending[0].split(b"\n", 1)
    return line.decode("latin-1")


def serve(a, src, tmp, port):
    """Runs the server on port and reads it as it runs; gives the problems,
    standard error, and whether the program found the port taken."""
    address = "127.0.0.1:%d" % port
    problems = []
    with open(os.path.join(tmp, "err"), "w+b") as err:
        p = subprocess.Popen(a.runner + [a.zlk, src, address], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=err, cwd=tmp)
        pending = [b""]
        c = None
        taken = False
        try:
            for want, before in (("listening on " + address, None), ("connected", "connect")):
                if before:
                    c = connect(port, TIMEOUT, TIMEOUT)
                    if not c:
                        problems.append("cannot connect to the program")
                        break
                got = read_line(p, pending)
                if got != want:
                    taken = got == "cannot listen on " + address
                    problems.append("read %r while the program waits, expected %r" % (got, want))
                    break
                if p.poll() is not None:
                    problems.append("the program ended before %r was read" % want)
                    break
            if c and not problems:
                c.sendall(b"quit")
                try:
                    status = p.wait(TIMEOUT)
                    rest = pending[0] + p.stdout.read()
                    if status != 0 or rest != b"bye\n":
                        problems.append("ended with status %d and %r" % (status, rest))
                except subprocess.TimeoutExpired:
                    problems.append("quit did not end the program")
        finally:
            if c:
                c.close()
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            err.seek(0)
            log = err.read().decode("latin-1")
    return problems, log, taken


def main():
    a = parse(argument_parser())
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "server.zlk")
        with open(src, "w") as f:
            f.write(SERVER)
        problems, log, _ = on_free_ports(lambda port: serve(a, src, tmp, port), lambda r: r[2])
    if problems:
        print("FAIL:\n  %s\n--- stderr\n%s" % ("\n  ".join(problems), log[-2000:]))
        return 1
    print("ok: each line reached the pipe while the program waited")
    return 0

if __name__ == "__main__":
    sys.exit(main())
