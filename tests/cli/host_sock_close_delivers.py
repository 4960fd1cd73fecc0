#!/usr/bin/env python3
"""What tcpSend took reaches the peer after tcpClose, and after the program
has ended: a zlk server sends a file of 4 MiB and closes the connection as
soon as its last tcpSend took the rest, and with nothing left open it ends.
The python peer stops reading 1 MiB before the end, so that the program
closes with that much still on its way; once the program has ended, the peer
reads to the end of the stream and compares every byte with the file. A
close that dropped what the kernel still held for the peer (a reset) fails
the comparison. Loopback only; every wait is bounded."""
import fcntl, os, random, select, socket, struct, subprocess, sys, tempfile, termios

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from zlktest import SLOW, argument_parser, on_free_ports, parse

# Argument: the port. One connection is served: the server goes at the
# accept, the connection at the close.
PROGRAM = r"""
var data = nil;;
var sent = 0;;
var server = nil;;

fun more connection =
  set sent = tcpSend connection data sent;
  if sent == nil then (Secholn "tcpSend gave nil"; tcpClose connection; 0)
  else if sent == strlen data then (tcpClose connection; Secholn "closed"; 0)
  else 0;;

fun accepted s connection =
  tcpserverDestroy server;
  tcpCbWrite connection #more;
  0;;

fun main args =
  setlogmask LOG_USER;
  set data = load "data.bin";
  set server = tcpserverCreate strcat "127.0.0.1:" hd args #accepted;
  Secholn if server == nil then strcat "cannot listen on " hd args else "listening";
  0;;
"""

SIZE = 4 << 20
HELD_BACK = 1 << 20
# The peer's receive buffer, kept small so that what it does not read stays
# with the sender.
RECEIVE_BUFFER = 64 << 10
CHUNK = 64 << 10


def line_of(p, seconds):
    """The program's next line of output, or None when none came in time."""
    ready, _, _ = select.select([p.stdout], [], [], seconds)
    return p.stdout.readline().decode("latin-1").rstrip("\n") if ready else None


def exchange(a, tmp, data, port):
    """Runs the program on port and plays its peer: (problems, whether the
    port was taken, bytes left with the program's kernel at its end)."""
    timeout = 30 * SLOW
    err = open(os.path.join(tmp, "zlk.err"), "w+b")
    p = subprocess.Popen(a.runner + [a.zlk, "close.zlk", str(port)], cwd=tmp, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=err)
    problems, taken, left = [], False, 0
    try:
        first = line_of(p, timeout)
        if first == "cannot listen on %d" % port:
            taken = True
            return problems, taken, left
        if first != "listening":
            problems.append("the program said %r instead of listening" % first)
            return problems, taken, left
        peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        peer.settimeout(timeout)
        peer.connect(("127.0.0.1", port))
        got = bytearray()
        with peer:
            try:
                while len(got) < SIZE - HELD_BACK:
                    b = peer.recv(CHUNK)
                    if not b:
                        break
                    got += b
                # The program can take the rest only where its kernel holds
                # it: where the kernel's buffers were smaller than the part
                # held back, more is read while the program has not ended.
                while True:
                    try:
                        p.wait(timeout / 30)
                        break
                    except subprocess.TimeoutExpired:
                        b = peer.recv(CHUNK)
                        if not b:
                            break
                        got += b
                status = p.wait(timeout)
                queued = struct.unpack("i", fcntl.ioctl(peer.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
                left = SIZE - len(got) - queued
                while True:
                    b = peer.recv(CHUNK)
                    if not b:
                        break
                    got += b
            except OSError as e:
                problems.append("the peer's read failed after %d bytes: %s" % (len(got), e))
                status = p.wait(timeout)
        if status != 0:
            problems.append("exit status %r" % status)
        rest = p.stdout.read().decode("latin-1")
        if rest != "closed\n":
            problems.append("the program printed %r after listening" % rest)
        if got != data:
            at = next((i for i in range(min(len(got), len(data))) if got[i] != data[i]), min(len(got), len(data)))
            problems.append("%d bytes of %d came, the first wrong one at %d" % (len(got), len(data), at))
        if not problems and left <= 0:
            problems.append("nothing was left on its way when the program ended: the case shows nothing")
        return problems, taken, left
    except subprocess.TimeoutExpired:
        problems.append("the program did not end")
        return problems, taken, left
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        p.stdout.close()
        err.seek(0)
        if problems:
            problems.append("stderr: " + err.read().decode("latin-1")[-1500:])
        err.close()


def main():
    a = parse(argument_parser(asm=""))
    data = random.Random(72).randbytes(SIZE)
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "data.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(tmp, "close.zlk"), "w") as f:
            f.write(PROGRAM)
        problems, taken, left = on_free_ports(lambda port: exchange(a, tmp, data, port), lambda r: r[1])
    if taken:
        problems.append("every port tried was taken")
    for p in problems:
        print(p)
    if problems:
        return 1
    print("all %d bytes came; %d were still on their way when the program ended" % (SIZE, left))
    return 0


if __name__ == "__main__":
    sys.exit(main())
