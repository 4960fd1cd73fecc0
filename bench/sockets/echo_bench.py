#!/usr/bin/env python3
"""Loopback TCP echo throughput: the zlk echo server (tests/cli/host_echo_server.zasm)
against a python3 asyncio echo server on the same machine. A python client
pumps the same bytes through each over a few connections at once and reports
MB/s (bytes sent one way per second) and the ratio zlk / asyncio.

  bench/sockets/echo_bench.py [--zlk build/zlk] [--asm build/tests/zlkasm] [--runner PREFIX]
                              [--connections 4] [--megabytes 32] [--rounds 3] [--zlk-env NAME=VALUE ...]

--zlk-env sets a variable for the zlk server alone, for instance
GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864 to see what the C
allocator's heap trimming costs it.
"""
import os, selectors, socket, subprocess, sys, tempfile, time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from zlktest import argument_parser, assemble, connect, free_port, parse, send_quit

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


def wait_listening(port, seconds=30):
    c = connect(port, seconds, 1)
    if c:
        c.close()
    return c is not None


def pump(port, connections, total, timeout):
    """Sends total bytes on each connection while reading the echo; gives seconds."""
    block = bytes(range(256)) * 256   # 64 KB
    sel = selectors.DefaultSelector()
    state = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.setblocking(False)
        c = {"s": s, "sent": 0, "got": 0}
        state.append(c)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    start = time.perf_counter()
    active, end = connections, time.time() + timeout
    while active and time.time() < end:
        for key, ev in sel.select(timeout=1):
            c = key.data
            if ev & selectors.EVENT_WRITE and c["sent"] < total:
                try:
                    c["sent"] += c["s"].send(block[:min(len(block), total - c["sent"])])
                except BlockingIOError:
                    pass
                if c["sent"] >= total:
                    sel.modify(c["s"], selectors.EVENT_READ, c)
            if ev & selectors.EVENT_READ:
                try:
                    b = c["s"].recv(1 << 20)
                except BlockingIOError:
                    continue
                c["got"] += len(b)
                if not b or c["got"] >= total:
                    sel.unregister(c["s"])
                    active -= 1
    seconds = time.perf_counter() - start
    for c in state:
        c["s"].close()
    if active:
        raise RuntimeError("echo incomplete: %r" % [(c["sent"], c["got"]) for c in state])
    return seconds


def measure(name, port, a):
    total = a.megabytes << 20
    best = None
    for _ in range(a.rounds):
        t = pump(port, a.connections, total, 600)
        best = t if best is None else min(best, t)
    rate = a.connections * total / best / 1e6
    print("%-8s %8.1f MB/s  (%d x %d MB, best of %d: %.2f s)" % (name, rate, a.connections, a.megabytes, a.rounds, best))
    return rate


def main():
    ap = argument_parser(zlk=os.path.join(ROOT, "build", "zlk"), asm=os.path.join(ROOT, "build", "tests", "zlkasm"))
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--megabytes", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--zlk-env", action="append", default=[])
    a = parse(ap)
    env = dict(os.environ)
    env.update(v.split("=", 1) for v in a.zlk_env)
    with tempfile.TemporaryDirectory() as tmp:
        prog = os.path.join(tmp, "echo.zko")
        failed = assemble(a, os.path.join(ROOT, "tests", "cli", "host_echo_server.zasm"), prog)
        if failed:
            sys.exit(failed)
        port, control = free_port(), free_port(socket.SOCK_DGRAM)
        zlk = subprocess.Popen(a.runner + [a.zlk, prog, "127.0.0.1:%d" % port, "127.0.0.1:%d" % control],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        try:
            if not wait_listening(port):
                sys.exit("the zlk server does not listen")
            zlk_rate = measure("zlk", port, a)
        finally:
            send_quit(control)
            try:
                zlk.wait(30)
            except subprocess.TimeoutExpired:
                zlk.kill()
        port = free_port()
        py = subprocess.Popen([sys.executable, "-c", ASYNCIO_SERVER, str(port)])
        try:
            if not wait_listening(port):
                sys.exit("the asyncio server does not listen")
            py_rate = measure("asyncio", port, a)
        finally:
            py.kill()
            py.wait()
    print("ratio zlk / asyncio: %.2f" % (zlk_rate / py_rate))


if __name__ == "__main__":
    main()
