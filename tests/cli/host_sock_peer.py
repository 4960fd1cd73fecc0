#!/usr/bin/env python3
"""A zlk program talks to python3 peers on loopback, both ways: it connects
to a python server, serves a python client, exchanges UDP datagrams with a
python socket, and hears of a refused connect; then it ends by itself."""
import os, socket, subprocess, sys, tempfile, threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from zlktest import SLOW, argument_parser, assemble, connect, on_free_ports, parse, read_until, refusing_port

# Arguments: the python server, the zlk server, a port nobody listens on, the
# python UDP socket. A zlk server that cannot listen says so and ends.
PROGRAM = r"""
globals 2               // finished parts, the server
link tcpserverCreate
link tcpserverDestroy
link tcpOpen
link tcpClose
link tcpCbRead
link tcpCbWrite
link tcpSend
link udpCreate
link udpDestroy
link udpSendTo
link Secho
link Secholn
link exit
string "hello from zlk\n"
string "welcome\n"
string "refused"
string "ping"
string "unexpected data"
string "cannot listen"
fun 0 0                 // 0: finished(): the server goes once the four parts are done
  rglob.b 0
  int.b 1
  add
  sglob.b 0
  rglob.b 0
  int.b 4
  eq
  else more
  rglob.b 1
  execn tcpserverDestroy
  drop
more:
  int.b 0
  ret
fun 1 1                 // 1: client writable(conn)
  rloc.b 0
  string.b 0
  int.b 0
  execn tcpSend
  ret
fun 2 2                 // 2: read(conn, data), for both ends
  rloc.b 1
  execn Secho
  drop
  rloc.b 0
  execn tcpClose
  drop
  int.b 0
  exec
  ret
fun 2 2                 // 3: accept(server, conn)
  rloc.b 1
  int.b 2
  execn tcpCbRead
  drop
  rloc.b 1
  string.b 1
  int.b 0
  execn tcpSend
  ret
fun 2 2                 // 4: read on the refused connection
  rloc.b 1
  nil
  eq
  else unexpected
  string.b 2
  execn Secholn
  drop
  goto out
unexpected:
  string.b 4
  execn Secholn
  drop
out:
  rloc.b 0
  execn tcpClose
  drop
  int.b 0
  exec
  ret
fun 3 3                 // 5: datagram(socket, data, sender)
  rloc.b 1
  execn Secholn
  drop
  rloc.b 0
  execn udpDestroy
  drop
  int.b 0
  exec
  ret
fun 1 2                 // 6: main(arguments)
  int.b 0
  sglob.b 0
  rloc.b 0
  fetch.b 1
  fetch.b 0
  int.b 3
  execn tcpserverCreate
  sglob.b 1
  rglob.b 1
  nil
  eq
  else listening
  string.b 5
  execn Secholn
  drop
  execn exit
  ret
listening:
  rloc.b 0
  fetch.b 0
  execn tcpOpen
  sloc.b 1
  rloc.b 1
  int.b 1
  execn tcpCbWrite
  drop
  rloc.b 1
  int.b 2
  execn tcpCbRead
  drop
  rloc.b 0
  fetch.b 1
  fetch.b 1
  fetch.b 0
  execn tcpOpen
  sloc.b 1
  rloc.b 1
  nil
  eq
  else pending
  string.b 2
  execn Secholn
  drop
  int.b 0
  exec
  drop
  goto udp
pending:
  rloc.b 1
  int.b 4
  execn tcpCbRead
  drop
udp:
  nil
  int.b 5
  execn udpCreate
  sloc.b 1
  rloc.b 1
  string.b 3
  rloc.b 0
  fetch.b 1
  fetch.b 1
  fetch.b 1
  fetch.b 0
  execn udpSendTo
  drop
  int.b 0
  ret
fun 1 1
  rloc.b 0
  int.b 6
  exec
  ret
"""


def talk(a, prog, tmp, zlk_port):
    """The program's run with its zlk server on zlk_port, beside its python
    peers; gives the run and what the peers saw."""
    timeout = 30 * SLOW
    seen = {}
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(timeout)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(timeout)
    # The program connects to the python server once its own server listens.
    accepted, ended = threading.Event(), threading.Event()

    def serve():   # python server: reads the greeting, answers, waits for the close
        try:
            c, _ = server.accept()
            accepted.set()
            c.settimeout(timeout)
            seen["server got"] = read_until(c, b"\n")
            c.sendall(b"hello from python\n")
            seen["server end"] = c.recv(4096)
            c.close()
        except OSError as e:
            seen["server error"] = str(e)

    def answer():   # python UDP: answers the sender of the datagram
        try:
            data, sender = udp.recvfrom(4096)
            seen["udp got"] = (data, sender[0])
            udp.sendto(b"pong", sender)
        except OSError as e:
            seen["udp error"] = str(e)

    def client():   # python client: reads the welcome, says hello, waits for the close
        while not accepted.wait(0.1):
            if ended.is_set():
                return
        c = connect(zlk_port, timeout, timeout)
        if not c:
            seen["client error"] = "cannot connect"
            return
        try:
            seen["client got"] = read_until(c, b"\n")
            c.sendall(b"hello from python client\n")
            seen["client end"] = c.recv(4096)
            c.close()
        except OSError as e:
            seen["client error"] = str(e)

    threads = [threading.Thread(target=f, daemon=True) for f in (serve, answer, client)]
    for t in threads:
        t.start()
    addr = lambda port: "127.0.0.1:%d" % port
    # The port nobody listens on stays bound, never listening, for the run.
    with refusing_port() as refusing:
        cmd = a.runner + [a.zlk, prog, addr(server.getsockname()[1]), addr(zlk_port),
                          addr(refusing.getsockname()[1]), addr(udp.getsockname()[1])]
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=2 * timeout, cwd=tmp)
        except subprocess.TimeoutExpired:
            r = None
            seen["run"] = "TIMEOUT: " + " ".join(cmd)
    ended.set()
    if r and r.stdout == b"cannot listen\n":
        # No peer waits for a program that has gone: the accept ends, and a
        # datagram of this process comes to the UDP peer.
        server.shutdown(socket.SHUT_RDWR)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as wake:
            wake.sendto(b"", udp.getsockname())
    for t in threads:
        t.join(timeout)
    server.close()
    udp.close()
    return r, seen


def main():
    a = parse(argument_parser())
    with tempfile.TemporaryDirectory() as tmp:
        src, prog = os.path.join(tmp, "peer.zasm"), os.path.join(tmp, "peer.zko")
        with open(src, "w") as f:
            f.write(PROGRAM)
        failed = assemble(a, src, prog)
        if failed:
            print(failed)
            return 1
        r, seen = on_free_ports(lambda port: talk(a, prog, tmp, port),
                                lambda result: result[0] and result[0].stdout == b"cannot listen\n")
    if not r:
        print(seen)
        return 1

    out = sorted(r.stdout.decode("latin-1").splitlines())
    want = {
        "stdout": sorted(["hello from python", "hello from python client", "refused", "pong"]),
        "server got": b"hello from zlk\n", "server end": b"",
        "client got": b"welcome\n", "client end": b"",
        "udp got": (b"ping", "127.0.0.1"),
    }
    got = dict(seen, stdout=out)
    bad = [k for k in sorted(set(want) | set(got)) if want.get(k) != got.get(k)]
    if bad or r.returncode != 0:
        for k in bad:
            print("%s: expected %r, got %r" % (k, want.get(k), got.get(k)))
        print("exit status", r.returncode)
        print("--- stderr\n" + r.stderr.decode("latin-1")[-3000:])
        return 1
    print("zlk talked to its python peers both ways")
    return 0

if __name__ == "__main__":
    sys.exit(main())
