#!/usr/bin/env python3
"""UDP datagrams arrive whole, however long: a python3 peer sends 1, 4096,
8000 and 65507 bytes (the largest IPv4 datagram) and gets each back from the
program's receive callback, byte for byte; the program sends the same sizes to
a socket of its own and checks what arrives. A send the system refuses
(65508 and 70000 bytes) gives nil, not 0. Loopback only; every wait is bounded."""
import os, random, socket, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from zlktest import SLOW, argument_parser, on_free_ports, parse, run_alongside

SIZES = (1, 4096, 8000, 65507)

# Arguments: the python peer's address, then the address of the program's own
# socket; where that cannot be bound, the program says "cannot listen" and ends.
PROGRAM = r"""
var talk;;
var mine;;
var mineAddress;;
var expected = 0;;
var left = 8;;
var sizes = 1 :: 4096 :: 8000 :: 65507 :: nil;;
fun fill n = let "0123456789abcdefghijklmnopqrstuvwxyz" -> s in (while (strlen s) < n do set s = strcat s s; strleft s n);;
fun received = set left = left - 1; if left == 0 then (udpDestroy talk; udpDestroy mine; 0) else 0;;
fun sendnext = if sizes == nil then 0 else
  let sizes -> (n :: rest) in (set sizes = rest; set expected = n; udpSendTo talk (fill n) mineAddress);;
fun result r = if r == nil then "nil" else itoa r;;
fun main args =
  set mineAddress = hd tl args;
  set mine = udpCreate mineAddress (fun u d s =
    (Secholn strcatlist "self " :: (itoa strlen d) :: (if (strcmp d fill expected) == 0 then " whole" else " changed") :: nil;
     sendnext;
     received));
  if mine == nil then (Secholn "cannot listen"; return 0);
  set talk = udpCreate nil (fun u d s = (Secholn strcat "peer " itoa strlen d; udpSendTo u d s; received));
  for n in 65508 :: 70000 :: nil do
    Secholn strcatlist "send " :: (itoa n) :: ": " :: (result udpSendTo talk (fill n) mineAddress) :: nil;
  udpSendTo talk "hello" hd args;
  sendnext;
  0;;
"""


def main():
    a = parse(argument_parser())
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))

    def exchange(p):
        problems = []
        try:
            # The first datagram, unless the program ends first.
            peer.settimeout(0.1)
            end = time.time() + 30 * SLOW
            while True:
                try:
                    hello, sender = peer.recvfrom(65535)
                    break
                except socket.timeout:
                    if p.poll() is not None or time.time() > end:
                        return ["no datagram from the program"]
            peer.settimeout(30 * SLOW)
            if hello != b"hello":
                problems.append("first datagram %r" % hello)
            rng = random.Random(5)
            for n in SIZES:
                data = bytes(rng.getrandbits(8) for _ in range(n))
                peer.sendto(data, sender)
                back, _ = peer.recvfrom(65535)
                if back != data:
                    problems.append("%d bytes sent, %d came back%s" % (n, len(back), " changed" if len(back) == n else ""))
        except OSError as e:
            problems.append("peer: %s" % e)
        return problems

    with tempfile.TemporaryDirectory() as tmp:
        problems, status, out, err = on_free_ports(
            lambda port: run_alongside(a, tmp, "datagrams", PROGRAM,
                                       ["127.0.0.1:%d" % peer.getsockname()[1], "127.0.0.1:%d" % port], exchange),
            lambda r: r[2] == "cannot listen\n", (socket.SOCK_DGRAM,))
    got = sorted(out.splitlines())
    want = sorted(["send 65508: nil", "send 70000: nil"] + ["peer %d" % n for n in SIZES] +
                  ["self %d whole" % n for n in SIZES])
    if got != want:
        problems.append("stdout %r, expected %r" % (got, want))
    if status not in (0, None):
        problems.append("exit status %d" % status)
    if problems:
        print("\n".join(problems))
        print("--- stderr\n" + err[-3000:])
        return 1
    print("datagrams of %s bytes arrived whole both ways; refused sends gave nil" % ", ".join(map(str, SIZES)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
