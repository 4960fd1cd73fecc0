#!/usr/bin/env python3
"""The end of a connection reaches its receive callback once: a refused
connect gives nil once, a peer that sends and closes gives its bytes and then
one empty string, a peer that resets gives nil once. For 300 ms after the end
the callback is not called again, while the connection stays open (its
remote port still reads) until the program closes it. A program that leaves
the ended connection open keeps running, sleeping: its CPU time over a second
stays far below that second, and only a signal ends it. Loopback only; every
wait is bounded."""
import os, signal, socket, struct, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from zlktest import SLOW, argument_parser, cpu_seconds, parse, refusing_port, run_alongside, wait_for

# Arguments: "close" or "keep", then the address to connect to. The callback
# prints the first five events and counts them all; 300 ms after the end a
# timer prints the count and whether the connection is still open, stops, and
# with "close" closes the connection, the last thing that keeps the program.
PROGRAM = r"""
var calls = 0;;
var ended = 0;;
var mode = "";;

fun later timer connection =
  timerStop timer;
  Secholn strcat "calls " itoa calls;
  Secholn if (tcpRemotePort connection) == nil then "closed" else "open";
  if (strcmp mode "close") == 0 then tcpClose connection;
  0;;

fun heard connection data =
  set calls = calls + 1;
  if calls <= 5 then
    Secholn if data == nil then "nil" else if (strlen data) == 0 then "end" else strcat "data " data;
  if (strlen data) == 0 && ended == 0 then
    (set ended = 1;
     timerStart 300 fixarg2 #later connection);
  0;;

fun main args =
  setlogmask LOG_USER;
  set mode = hd args;
  let tcpOpen hd tl args -> c in
  if c == nil then (Secholn "tcpOpen gave nil"; 0) else
  (tcpCbRead c #heard;
   0);;
"""

IDLE_SECONDS = 1.0
# The share of a core the program may use while it waits.
IDLE_SHARE = 0.1


def serve(behaviour, timeout):
    """A listening socket whose first connection gets behaviour(connection);
    gives (port, thread, problems)."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(timeout)
    problems = []

    def run():
        try:
            c, _ = server.accept()
            behaviour(c)
        except OSError as e:
            problems.append("server: %s" % e)
        finally:
            server.close()

    t = threading.Thread(target=run)
    t.start()
    return server.getsockname()[1], t, problems


def hello_and_close(c):
    c.sendall(b"hello")
    c.close()


def reset(c):
    # A zero linger makes close send a reset instead of the end of the stream.
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def kept_open(out_path):
    """While the program runs: once it printed whether the connection is
    open, it must go on running and sleep; then it is stopped by a signal."""
    def during(p):
        def reported():
            with open(out_path, "rb") as f:
                return p.poll() is not None or f.read().endswith(b"open\n")
        if not wait_for(reported, 30 * SLOW):
            return ["no report from the timer"]
        if p.poll() is not None:
            return ["the program ended with the connection still open"]
        problems = []
        start, used = time.time(), cpu_seconds(p.pid)
        time.sleep(IDLE_SECONDS)
        wall, used = time.time() - start, cpu_seconds(p.pid) - used
        if used > IDLE_SHARE * wall:
            problems.append("%.2f s of CPU in %.2f s of waiting" % (used, wall))
        if p.poll() is not None:
            problems.append("the program ended with the connection still open")
        p.send_signal(signal.SIGTERM)
        return problems
    return during


def main():
    a = parse(argument_parser(asm=""))
    timeout = 30 * SLOW
    results, threads = {}, []
    # Bound and never listening for the whole run: the connect is refused,
    # whatever else runs on the machine.
    with tempfile.TemporaryDirectory() as tmp, refusing_port() as refusing:
        peers = []

        def case(name, mode, port, want, status=0, during=None):
            def run():
                args = [mode, "127.0.0.1:%d" % port]
                problems, got, out, err = run_alongside(a, tmp, name.replace(" ", "_"), PROGRAM, args, during)
                if out != want:
                    problems.append("stdout %r, expected %r" % (out[:300], want))
                if got != status:
                    problems.append("exit status %s, expected %d" % (got, status))
                results[name] = (problems, err)
            threads.append(threading.Thread(target=run))
            results[name] = (["the case did not finish"], "")

        case("refused", "close", refusing.getsockname()[1], "nil\ncalls 1\nopen\n")
        port, t, p = serve(hello_and_close, timeout)
        peers.append((t, p))
        case("peer closes", "close", port, "data hello\nend\ncalls 2\nopen\n")
        port, t, p = serve(reset, timeout)
        peers.append((t, p))
        case("peer resets", "close", port, "nil\ncalls 1\nopen\n")
        port, t, p = serve(hello_and_close, timeout)
        peers.append((t, p))
        case("left open", "keep", port, "data hello\nend\ncalls 2\nopen\n", -signal.SIGTERM,
             kept_open(os.path.join(tmp, "left_open.out")))

        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for t, p in peers:
            t.join()
        peer_problems = [q for _, p in peers for q in p]

    failed = 0
    for name, (problems, err) in results.items():
        if problems:
            failed += 1
            print("FAIL: %s\n  %s\n--- stderr\n%s" % (name, "\n  ".join(problems), err[-2000:]))
        else:
            print("ok: %s" % name)
    if peer_problems:
        failed += 1
        print("FAIL: peers\n  %s" % "\n  ".join(peer_problems))
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
