#!/usr/bin/env python3
"""200 concurrent loopback connections through one zlk echo server: every byte
comes back in order, and the server holds as many descriptors afterwards as
before. Loopback only; every wait is bounded."""
import os, random, selectors, socket, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from zlktest import SLOW, argument_parser, assemble, on_free_ports, parse, send_quit, wait_for

CONNECTIONS = 200
BYTES = 32 * 1024          # sent on each connection
CHUNK = 8192


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settled(pid, seconds):
    """The descriptor count once two readings 0.1 s apart agree."""
    last, end = descriptors(pid), time.time() + seconds
    while time.time() < end:
        time.sleep(0.1)
        n = descriptors(pid)
        if n == last:
            return n
        last = n
    return last


def echo_once(port, data, seconds):
    """One connection that sends data and reads it back; the echoed bytes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    s.sendall(data)
    got = b""
    while len(got) < len(data):
        b = s.recv(65536)
        if not b:
            break
        got += b
    s.close()
    return got


def stress(port, seconds):
    """Opens every connection at once and pumps them together; gives a list of failures."""
    sel = selectors.DefaultSelector()
    rng = random.Random(7)
    conns = []
    for i in range(CONNECTIONS):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        c = {"sock": s, "data": bytes(rng.getrandbits(8) for _ in range(BYTES)), "sent": 0, "got": bytearray()}
        conns.append(c)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    open_count = CONNECTIONS
    end = time.time() + seconds
    while open_count and time.time() < end:
        for key, events in sel.select(timeout=1.0):
            c = key.data
            s = c["sock"]
            if events & selectors.EVENT_WRITE and c["sent"] < BYTES:
                try:
                    c["sent"] += s.send(c["data"][c["sent"]:c["sent"] + CHUNK])
                except (BlockingIOError, InterruptedError):
                    pass
                if c["sent"] == BYTES:
                    sel.modify(s, selectors.EVENT_READ, c)
            if events & selectors.EVENT_READ:
                try:
                    b = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                c["got"] += b
                if not b or len(c["got"]) >= BYTES:
                    sel.unregister(s)
                    s.close()
                    open_count -= 1
    failures = []
    for i, c in enumerate(conns):
        if bytes(c["got"]) != c["data"]:
            failures.append("connection %d: sent %d, got back %d bytes%s" %
                            (i, c["sent"], len(c["got"]), "" if len(c["got"]) != BYTES else " (different)"))
        if c["sock"].fileno() >= 0:
            c["sock"].close()
    return failures


def main():
    a = parse(argument_parser())

    with tempfile.TemporaryDirectory() as tmp:
        prog = os.path.join(tmp, "echo.zko")
        failed = assemble(a, os.path.join(HERE, "host_echo_server.zasm"), prog)
        if failed:
            print(failed)
            return 1

        def start(port, control):
            """The server, its standard output, and whether it answers: ready
            once a probe comes back."""
            out = open(os.path.join(tmp, "out-%d" % port), "w+b")
            p = subprocess.Popen(a.runner + [a.zlk, prog, "127.0.0.1:%d" % port, "127.0.0.1:%d" % control],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, cwd=tmp)
            probe = b"probe" * 100
            ready = False
            end = time.time() + 30 * SLOW
            while not ready and time.time() < end and p.poll() is None:
                try:
                    ready = echo_once(port, probe, 10 * SLOW) == probe
                except OSError:
                    time.sleep(0.1)
            return p, out, port, control, ready

        def taken(started):
            p, out, _, _, ready = started
            if ready or p.poll() is None:
                return False
            out.seek(0)
            return out.read() == b"cannot listen\n"

        p, out, port, control, ready = on_free_ports(start, taken, (socket.SOCK_STREAM, socket.SOCK_DGRAM))
        failures = []
        try:
            # Then the count settles with the probe closed.
            if not ready:
                failures.append("the server never answered")
            else:
                before = settled(p.pid, 5 * SLOW)
                failures += stress(port, 120 * SLOW)
                # The server closes its side once it reads each end.
                if not wait_for(lambda: descriptors(p.pid) == before, 20 * SLOW):
                    failures.append("descriptors: %d before, %d after" % (before, descriptors(p.pid)))
        finally:
            if p.poll() is None:
                send_quit(control)
            try:
                _, err = p.communicate(timeout=30 * SLOW)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
                failures.append("the server did not stop on the control datagram")
        with out:
            out.seek(0)
            out = out.read()
        if p.returncode != 0:
            failures.append("exit status %d" % p.returncode)
        if failures:
            print("\n".join(failures[:20]))
            print("--- stdout\n" + out.decode("latin-1")[-2000:])
            print("--- stderr\n" + err.decode("latin-1")[-2000:])
            return 1
    print("%d connections x %d bytes echoed; no descriptor left open" % (CONNECTIONS, BYTES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
