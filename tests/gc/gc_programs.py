"""Random zlk programs that keep the collector busy while they move references
around: deep and tail recursion, closures, lists built across calls, tables
changed while they are held, values returned up through deep calls. Every
program prints checksums that do not depend on the collector, so any two runs
of it must print the same thing.

A module of the differential driver (gc_differential.py), not a test."""
import random

PRELUDE = """\
fun spin n = if n == 0 then 0 else spin (n - 1);;
fun sum l acc = if l == nil then acc else sum (tl l) (acc + hd l);;
fun slen l acc = if l == nil then acc else slen (tl l) (acc + strlen hd l);;
fun deep d f = if d == 0 then call f [0] else 0 + deep (d - 1) f;;
fun deeptail d f = if d == 0 then call f [0] else deeptail (d - 1) f;;
// a list built by tail calls, a spin between the push of each cell and its use
fun down s acc i = if i == 0 then acc else (spin s; down s (i :: acc) (spin s) + i - 1);;
// the same, built on the way back from the calls
fun up s i = if i == 0 then nil else (spin s; let up s (i - 1) -> r in (spin s; i :: r));;
fun strs s acc i = if i == 0 then acc else strs s ((strcat "n" itoa i) :: acc) (spin s) + i - 1;;
fun pairs s i = if i == 0 then nil else let [i itoa i] -> p in (spin s; p :: pairs s (i - 1));;
fun psum l acc = if l == nil then acc else let hd l -> [a b] in psum (tl l) (acc + a + strlen b);;
fun adders s i = if i == 0 then nil else let down s nil i -> l in ((fun x = x + sum l 0) :: adders s (i - 1));;
fun callall l x acc = if l == nil then acc else callall (tl l) x (acc + call hd l [x]);;
// a held table whose slots move while the collector scans it
fun shuffle t s n k =
  let tablen t -> z in
  (for i = 0; i < n do
     (set t.((i * k) % z) = (i :: t.((i * k + 1) % z));
      set t.((i * k + 1) % z) = nil;
      spin s;
      let t.(z - 1) -> last in (set t.(z - 1) = t.(0); set t.(0) = last));
   let 0 -> acc in (for i = 0; i < z do set acc = acc + sum t.(i) 0; acc));;
fun tabs s n = let newtab n nil -> t in (for i = 0; i < n do (spin s; set t.(i) = strcat "t" itoa i); t);;
fun tlen t = let 0 -> acc in (for i = 0; i < tablen t do set acc = acc + strlen t.(i); acc);;
// a string made at the bottom of d calls and returned through each of them, k
// times: just after each return the top slot of the stack is all that holds it
fun rise d s = if d == 0 then (let strcat "r" itoa s -> b in (spin s; b)) else let rise (d - 1) s -> r in r;;
fun rises d s k = let 0 -> acc in (for i = 0; i < k do set acc = acc + strlen rise d s; acc);;
"""


def task(rng):
    """One expression of type I, and what it needs."""
    s = rng.choice([0, 1, 7, 40, 300, 1500])
    n = rng.randint(1, 30)
    kind = rng.randrange(8)
    if kind == 0:
        return "sum (down %d nil %d) 0" % (s, n)
    if kind == 1:
        return "sum (up %d %d) 0" % (s, n)
    if kind == 2:
        return "slen (strs %d nil %d) 0" % (s, n)
    if kind == 3:
        return "psum (pairs %d %d) 0" % (s, n)
    if kind == 4:
        return "callall (adders %d %d) %d 0" % (s, min(n, 12), rng.randint(0, 9))
    if kind == 5:
        z = rng.randint(2, 70)
        return "shuffle (newtab %d nil) %d %d %d" % (z, s, n * 3, rng.randint(1, 5))
    if kind == 6:
        return "tlen (tabs %d %d)" % (s, rng.randint(1, 90))
    return "rises %d %d %d" % (n * 15, s, rng.randint(1, 30))


def wrap(rng, expr):
    """The expression at some depth of calls, through a closure, or as it is."""
    d = rng.choice([0, 1, 2, 5, 11, 30, 120])
    how = rng.randrange(3)
    if how == 0:
        return "deep %d (fun u = %s)" % (d, expr)
    if how == 1:
        return "deeptail %d (fun u = %s)" % (d, expr)
    return expr


def program(seed):
    rng = random.Random(seed)
    lines = [PRELUDE, "fun main =\n"]
    held = []
    for k in range(rng.randint(2, 8)):
        e = wrap(rng, task(rng))
        if rng.random() < 0.3:
            # kept by main across the later tasks, checked at the end
            name = "h%d" % k
            held.append(name)
            lines.append("  let down %d nil %d -> %s in (\n" % (rng.choice([0, 7, 300]), rng.randint(1, 20), name))
        lines.append('  Secho "%d "; Iecholn %s;\n' % (k, e))
    for name in reversed(held):
        lines.append('  Secho "%s "; Iecholn sum %s 0);\n' % (name, name))
    lines.append("  0;;\n")
    return "// seed %d\n" % seed + "".join(lines)
