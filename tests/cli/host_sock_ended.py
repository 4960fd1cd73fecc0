#!/usr/bin/env python3
"""Connections that end while the program does not listen to them: a refused
connect, a peer that sends and hangs up, an accepted connection whose client
hangs up, none with a receive callback. Each is closed by the host: the
program sleeps while it waits (its CPU time over a second of idling stays far
below that second) and ends by itself once its last other socket is gone. And a
refused connect whose error an early tcpSend took off the socket is still
reported as a refused connect. Loopback only; every wait is bounded."""
import os, socket, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from zlktest import (SLOW, argument_parser, connect, cpu_seconds, on_free_ports, parse, refusing_port,
                     run_alongside)

# Arguments: the control address, then the address the program connects to or
# serves on. The control socket says "ready" once the connection is made and
# goes when told "quit": then only the ended connection could keep the program.
# A server that cannot listen says so and ends.
IDLE = r"""
fun ready control = udpSendTo (udpCreate nil (fun u d s = (udpDestroy u; 0))) "ready" control;;
fun main args =
  if (strcmp hd tl tl args "serve") != 0 then (tcpOpen hd tl args; ready hd args; 0)
  else if (tcpserverCreate hd tl args (fun s c = (tcpserverDestroy s; 0))) == nil then (Secholn "cannot listen"; 0)
  else (ready hd args; 0);;
"""

EARLY = r"""
fun result r = if r == nil then "send: nil" else strcat "send: " itoa r;;
fun main args =
  let tcpOpen hd args -> c in
  (tcpCbRead c (fun c d = (Secholn if d == nil then "read: nil" else strcat "read: " d; tcpClose c; 0));
   tcpCbWrite c (fun c = (Secholn "writable"; 0));
   Secholn result tcpSend c "early" 0;
   0);;
"""

IDLE_SECONDS = 1.0
# The share of a core the program may use while it waits: a loop that spins
# takes all of one, or what a busy machine leaves it, far more than this.
IDLE_SHARE = 0.1
# Time for the last events to be handled before the measure starts.
SETTLE_SECONDS = 2.0 if SLOW > 1 else 0.5


def idle_case(a, tmp, name, target, mode, peer):
    """The IDLE program on target; peer() plays the other end once the program is ready."""
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    control.bind(("127.0.0.1", 0))
    control.settimeout(0.1)

    def during(p):
        end = time.time() + 30 * SLOW
        while True:
            try:
                _, sender = control.recvfrom(100)
                break
            except socket.timeout:
                if p.poll() is not None or time.time() > end:
                    return ["no ready datagram"]
        problems = peer()
        time.sleep(SETTLE_SECONDS)
        start, used = time.time(), cpu_seconds(p.pid)
        time.sleep(IDLE_SECONDS)
        wall, used = time.time() - start, cpu_seconds(p.pid) - used
        if used > IDLE_SHARE * wall:
            problems.append("%.2f s of CPU in %.2f s of waiting" % (used, wall))
        control.sendto(b"quit", sender)
        return problems

    args = ["127.0.0.1:%d" % control.getsockname()[1], "127.0.0.1:%d" % target, mode]
    return run_alongside(a, tmp, name, IDLE, args, during)


def main():
    a = parse(argument_parser())
    timeout = 30 * SLOW

    # A server that takes the program's connection, sends it bytes nobody reads
    # and hangs up.
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(timeout)

    def hang_up():
        try:
            c, _ = server.accept()
            c.sendall(b"x" * 100)
            c.close()
            return []
        except OSError as e:
            return ["server: %s" % e]

    def client_hangs_up(port):
        def peer():
            c = connect(port, timeout, timeout)
            if not c:
                return ["cannot connect to the program's server"]
            c.sendall(b"y" * 100)
            c.close()
            return []
        return peer

    results = {}
    # Ports bound and never listening for the whole run: their connects are
    # refused, whatever else runs on the machine.
    with tempfile.TemporaryDirectory() as tmp, refusing_port() as refusing, refusing_port() as refusing_early:
        cases = {
            "refused": lambda: idle_case(a, tmp, "refused", refusing.getsockname()[1], "open", lambda: []),
            "hung up": lambda: idle_case(a, tmp, "hungup", server.getsockname()[1], "open", hang_up),
            "accepted, hung up": lambda: on_free_ports(
                lambda port: idle_case(a, tmp, "accepted", port, "serve", client_hangs_up(port)),
                lambda r: r[2] == "cannot listen\n"),
            "early send": lambda: run_alongside(a, tmp, "early", EARLY,
                                        ["127.0.0.1:%d" % refusing_early.getsockname()[1]]),
        }
        threads = [threading.Thread(target=lambda k=k, f=f: results.__setitem__(k, f())) for k, f in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    failed = 0
    for name in cases:
        problems, status, out, err = results[name]
        want = "send: nil\nread: nil\n" if name == "early send" else ""
        if out != want:
            problems.append("stdout %r, expected %r" % (out, want))
        if status not in (0, None):
            problems.append("exit status %d" % status)
        if problems:
            failed += 1
            print("FAIL: %s\n  %s\n--- stderr\n%s" % (name, "\n  ".join(problems), err[-2000:]))
        else:
            print("ok: %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
