#!/usr/bin/env python3
"""Loopback TCP echo throughput: the zlk echo server (tests/cli/host_echo_server.zasm)
against a python3 asyncio echo server on the same machine. Both servers run
for the whole benchmark; one python client pumps the same bytes through each in
turn (zlk, asyncio, zlk, ...) over a few connections at once, and times each
pump from the first byte sent to the last byte echoed (the client's own work,
the same for both, is in both times). Every echoed byte is checked against
the byte sent at that place of the stream; a wrong or missing byte fails the
benchmark. Rates are bytes sent one way per second.

  bench/sockets/echo_bench.py [--build build] [--runner PREFIX] [--connections 4]
                              [--megabytes 32] [--rounds 7] [--zlk-env NAME=VALUE ...]

--zlk-env sets a variable for the zlk server alone, for instance
GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864 to see what the C
allocator's heap trimming costs it.
"""
import argparse, os, selectors, shlex, socket, subprocess, sys, tempfile, time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from zlktest import assemble, connect, free_port, send_quit   # noqa: E402
import sidebyside as sbs   # noqa: E402

ASYNCIO_SERVER = r"""
import asyncio, sys
class Echo(asyncio.Protocol):
    def connection_made(self, transport): self.transport = transport
    def data_received(self, data): self.transport.write(data)
async def main():
    server = await asyncio.get_running_loop().create_server(Echo, "127.0.0.1", int(sys.argv[1]))
    async with server: await server.serve_forever()
asyncio.run(main())
"""

BLOCK = 1 << 16
RECEIVE = 1 << 20
# Byte i of every connection's stream is PATTERN[i % BLOCK]; the copies let a
# slice at any offset cover a whole send or receive.
PATTERN = bytes(range(256)) * (BLOCK // 256) * (RECEIVE // BLOCK + 2)


def wait_listening(port, seconds=30):
    c = connect(port, seconds, 1)
    if c:
        c.close()
    return c is not None


def pump(port, connections, total, timeout):
    """Sends total bytes on each connection while reading and checking the
    echo; gives (seconds, True or what went wrong)."""
    sel = selectors.DefaultSelector()
    state = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.setblocking(False)
        c = {"s": s, "sent": 0, "got": 0, "bad": None}
        state.append(c)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    view = memoryview(PATTERN)
    start = time.perf_counter()
    active, end = connections, time.time() + timeout
    while active and time.time() < end:
        for key, ev in sel.select(timeout=1):
            c = key.data
            if ev & selectors.EVENT_WRITE and c["sent"] < total:
                at = c["sent"] % BLOCK
                try:
                    c["sent"] += c["s"].send(view[at:at + min(BLOCK, total - c["sent"])])
                except BlockingIOError:
                    pass
                if c["sent"] >= total:
                    sel.modify(c["s"], selectors.EVENT_READ, c)
            if ev & selectors.EVENT_READ:
                try:
                    b = c["s"].recv(RECEIVE)
                except BlockingIOError:
                    continue
                at = c["got"] % BLOCK
                if c["bad"] is None and (c["got"] + len(b) > c["sent"] or b != view[at:at + len(b)]):
                    c["bad"] = "bytes %d to %d differ from those sent" % (c["got"], c["got"] + len(b))
                c["got"] += len(b)
                if not b or c["got"] >= total:
                    sel.unregister(c["s"])
                    active -= 1
    seconds = time.perf_counter() - start
    for c in state:
        c["s"].close()
    if active:
        return seconds, "echo incomplete: %r" % [(c["sent"], c["got"]) for c in state]
    bad = [c["bad"] for c in state if c["bad"]]
    short = [(c["sent"], c["got"]) for c in state if c["got"] != total]
    return seconds, bad[0] if bad else "echo length %r" % short if short else True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runner", default="", help="a prefix for the zlk server's command (valgrind...)")
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--megabytes", type=int, default=32, help="bytes sent on each connection")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--zlk-env", action="append", default=[])
    a = ap.parse_args()
    a.runner = shlex.split(a.runner)
    sbs.build(a.build, "zlk", "zlkasm")
    a.zlk, a.asm = os.path.join(a.build, "zlk"), os.path.join(a.build, "tests", "zlkasm")
    env = dict(os.environ)
    env.update(v.split("=", 1) for v in a.zlk_env)
    total = a.megabytes << 20
    with tempfile.TemporaryDirectory() as tmp:
        prog = os.path.join(tmp, "echo.zko")
        failed = assemble(a, os.path.join(ROOT, "tests", "cli", "host_echo_server.zasm"), prog)
        if failed:
            sys.exit(failed)
        zport, control, pport = free_port(), free_port(socket.SOCK_DGRAM), free_port()
        zlk = subprocess.Popen(a.runner + [a.zlk, prog, "127.0.0.1:%d" % zport, "127.0.0.1:%d" % control],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        py = subprocess.Popen([sys.executable, "-c", ASYNCIO_SERVER, str(pport)])
        agree = {}

        def side(name, port):
            def once():
                seconds, ok = pump(port, a.connections, total, 600)
                if ok is not True:
                    agree.setdefault(name, ok)
                return seconds
            return once

        try:
            for name, port in (("zlk", zport), ("asyncio", pport)):
                if not wait_listening(port):
                    sys.exit("the %s server does not listen" % name)
            print("%d connections x %d MB each way, %d rounds, interleaved; times are medians of one pump"
                  % (a.connections, a.megabytes, a.rounds))
            table = sbs.Table("asyncio")
            z, p = sbs.interleaved(side("zlk", zport), side("asyncio", pport), a.rounds)
            problems = ["%s: %s" % kv for kv in agree.items()]
            table.row("echo %dx%d MB" % (a.connections, a.megabytes), z, p, "; ".join(problems) or True,
                      "every byte echoed")
            rate = a.connections * total / 1e6
            print("%-28s %12.1f %12.1f MB/s" % ("", rate / z, rate / p))
        finally:
            send_quit(control)
            try:
                zlk.wait(30)
            except subprocess.TimeoutExpired:
                zlk.kill()
                zlk.wait()
            py.kill()
            py.wait()
    return table.status()


if __name__ == "__main__":
    sys.exit(main())
