#!/usr/bin/env python3
"""prepare.py after an install killed half way, and after damage to a whole
one. In a copy of this folder, npm ci installs from a stand-in for the
registry on 127.0.0.1 that holds back the end of the validator's package:
once its package.json is in node_modules, the install is killed, and
prepare.py run again must install it whole (the stand-in serves it whole
once more) and the validator must run. Then npm's record of an install from
another lock file, and the validator's code cut short, must each be installed
again; a sound install is left alone. The packages come once from the npm
registry (npm pack); every install takes them from the stand-in. Without npm
and node the test does not run (77)."""
import base64, hashlib, http.server, io, json, os, shutil, signal, subprocess, sys, tarfile, tempfile, threading
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
from zlktest import wait_for
from prepare import TINY

COPIED = ("package.json", "package-lock.json", "prepare.py", "validate.js")
HELD = "gltf-validator"
SECONDS = 300


def packages(lock):
    """{name: (version, integrity)} of the packages a lock file pins."""
    with open(lock) as f:
        pinned = json.load(f)["packages"]
    return {k.rsplit("node_modules/", 1)[1]: (v["version"], v["integrity"]) for k, v in pinned.items() if k}


def fetch(name, version, integrity, tmp):
    """The package's tarball from the npm registry, checked against the lock
    file's integrity."""
    out = os.path.join(tmp, "packed")
    os.makedirs(out, exist_ok=True)
    r = subprocess.run(["npm", "pack", "--json", "--pack-destination", out, "%s@%s" % (name, version)],
                       env=dict(os.environ, npm_config_cache=os.path.join(tmp, "pack-cache")),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=SECONDS)
    if r.returncode:
        sys.exit("npm pack %s@%s failed: %s" % (name, version, r.stderr[-2000:]))
    with open(os.path.join(out, json.loads(r.stdout)[0]["filename"]), "rb") as f:
        data = f.read()
    algorithm, digest = integrity.split("-", 1)
    if base64.b64encode(hashlib.new(algorithm, data).digest()).decode() != digest:
        sys.exit("the tarball of %s@%s is not the one the lock file pins" % (name, version))
    return data


def members(tgz):
    """{path under the package's folder: bytes} of a package's regular files."""
    with tarfile.open(fileobj=io.BytesIO(tgz), mode="r:gz") as t:
        return {m.name.split("/", 1)[1]: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}


def cut_after(tgz, path):
    """The length of the shortest start of tgz that unpacks past the file
    path (and its padding): what a reader has of it once that file is whole."""
    with tarfile.open(fileobj=io.BytesIO(tgz), mode="r:gz") as t:
        m = next(m for m in t.getmembers() if m.name.split("/", 1)[1] == path)
        end = m.offset_data + -(-m.size // 512) * 512
    unpack, have = zlib.decompressobj(16 + zlib.MAX_WBITS), 0
    for n in range(0, len(tgz), 64):
        have += len(unpack.decompress(tgz[n:n + 64]))
        if have >= end:
            return n + 64
    return len(tgz)


class Registry(http.server.ThreadingHTTPServer):
    """The stand-in for the registry: each package's document and tarball;
    while hold is clear, the held package's tarball stops at cut until it is
    set. whole counts the tarballs sent whole."""

    def __init__(self, tarballs, versions):
        super().__init__(("127.0.0.1", 0), Handler)
        self.tarballs, self.versions = tarballs, versions
        self.hold, self.cut, self.whole = threading.Event(), len(tarballs[HELD]), 0
        self.daemon_threads = True

    def url(self):
        return "http://127.0.0.1:%d/" % self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        s = self.server
        name = self.path.lstrip("/").replace("%2f", "/").replace("%2F", "/")
        if name in s.tarballs:
            version, integrity = s.versions[name]
            tarball = "%starballs/%s.tgz" % (s.url(), name.replace("/", "%2f"))
            body = json.dumps({"name": name, "dist-tags": {"latest": version}, "versions": {version: {
                "name": name, "version": version, "dist": {"tarball": tarball, "integrity": integrity}}}}).encode()
            return self.send(body, len(body))
        if self.path.startswith("/tarballs/"):
            name = self.path[len("/tarballs/"):-len(".tgz")].replace("%2f", "/")
            data = s.tarballs.get(name)
            if data is not None:
                if name == HELD and not s.hold.is_set():
                    self.send(data[:s.cut], len(data))
                    s.hold.wait(SECONDS)
                    self.close_connection = True
                    return
                self.send(data, len(data))
                s.whole += name == HELD
                return
        self.send_error(404)

    def send(self, body, length):
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()


def prepare(work, tmp, run, **kw):
    """Runs the copy's prepare.py with the stand-in as npm's registry and a
    cache of its own (so that every install fetches)."""
    env = dict(os.environ, npm_config_cache=os.path.join(tmp, "cache-%d" % run),
               npm_config_registry=kw.pop("registry"), npm_config_update_notifier="false")
    out = open(os.path.join(tmp, "prepare-%d.out" % run), "w+")
    return subprocess.Popen([sys.executable, os.path.join(work, "prepare.py")], env=env, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT, start_new_session=True, **kw), out


def installed_problems(work, files):
    """What differs between the copy's node_modules and a whole install."""
    problems = []
    folder = os.path.join(work, "node_modules", HELD)
    for path, data in sorted(files.items()):
        try:
            with open(os.path.join(folder, path), "rb") as f:
                if f.read() != data:
                    problems.append("%s differs from the package's" % path)
        except OSError as e:
            problems.append("%s: %s" % (path, e.strerror))
    r = subprocess.run(["node", os.path.join(work, "validate.js"), "/dev/stdin"], input=TINY, capture_output=True)
    if r.stdout.strip() != b'{"errors":0,"codes":[]}':
        problems.append("the validator gave %r %r on the smallest file" % (r.stdout, r.stderr[-500:]))
    return problems


def damage_record(work):
    """npm's record as an install from another lock file leaves it."""
    path = os.path.join(work, "node_modules", ".package-lock.json")
    with open(path) as f:
        record = json.load(f)
    record["packages"]["node_modules/" + HELD]["version"] = "0.0.1"
    with open(path, "w") as f:
        json.dump(record, f)


def damage_code(work):
    """The validator's code cut short, its record untouched."""
    with open(os.path.join(work, "node_modules", HELD, "gltf_validator.dart.js"), "r+b") as f:
        f.truncate(1000)


def main():
    if not shutil.which("npm") or not shutil.which("node"):
        print("npm or node is missing: not run")
        return 77
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "gltf")
        os.mkdir(work)
        for name in COPIED:
            shutil.copy(os.path.join(HERE, name), work)
        versions = packages(os.path.join(work, "package-lock.json"))
        tarballs = {name: fetch(name, v, i, tmp) for name, (v, i) in versions.items()}
        files = members(tarballs[HELD])
        server = Registry(tarballs, versions)
        server.cut = cut_after(tarballs[HELD], "package.json")
        if server.cut >= len(tarballs[HELD]):
            return "package.json is the last file of the package: nothing would be left to hold back"
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            # The killed install.
            p, out = prepare(work, tmp, 0, registry=server.url())
            marker = os.path.join(work, "node_modules", HELD, "package.json")
            seen = wait_for(lambda: os.path.exists(marker) or p.poll() is not None, SECONDS)
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            status = p.wait()
            server.hold.set()
            if not seen or status != -signal.SIGKILL:
                out.seek(0)
                return "the first install was not caught half way (status %s): %s" % (status, out.read()[-2000:])
            if os.path.exists(os.path.join(work, "node_modules", ".package-lock.json")):
                return "the killed install left npm's record of a whole one"
            # prepare.py again after it, then after each damage to a whole install.
            steps = [("after the killed install", None), ("a sound install", None),
                     ("npm's record of another lock file", damage_record), ("the validator's code cut", damage_code)]
            for run, (name, damage) in enumerate(steps, 1):
                if damage:
                    damage(work)
                before = server.whole
                p, out = prepare(work, tmp, run, registry=server.url())
                status = p.wait(SECONDS)
                out.seek(0)
                said = out.read()
                wrong = installed_problems(work, files)
                if status != 0:
                    wrong.append("prepare.py ended with %s" % status)
                fetched = server.whole - before
                if fetched != (0 if name == "a sound install" else 1):
                    wrong.append("the package was fetched whole %d times" % fetched)
                if wrong:
                    problems.append("%s:\n    %s\n--- prepare.py said\n%s" % (name, "\n    ".join(wrong), said[-2000:]))
                print("%s: %s" % ("FAIL" if wrong else "ok", name))
                if wrong:
                    # The steps after it start from a whole install.
                    break
        finally:
            server.hold.set()
            server.shutdown()
            server.server_close()
    for p in problems:
        print(p)
    print("%d passed, %d failed" % (run - len(problems), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
