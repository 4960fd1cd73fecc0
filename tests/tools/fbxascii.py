"""A reader of ASCII FBX 6.1 files for the tests, written from the text
grammar: a file is a list of nodes, a node is a name followed by a colon,
values separated by commas on its line (a line that starts with a comma
continues the list) and an optional block of child nodes in braces; a line
whose first character is a semicolon is a comment. Values are quoted strings
(no quote or line end inside), numbers, or bare words such as Y.

read_mesh() goes on to check what a one-mesh file with materials must hold
and gives the mesh. A module, not a test."""
import re

TOKEN = re.compile(r"""
    (?P<space>[ \t]+)
  | (?P<nl>\n)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*):
  | (?P<string>"[^"\n]*")
  | (?P<number>[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)(?![A-Za-z0-9_.])
  | (?P<word>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>[,{}])
""", re.VERBOSE)


class FbxError(Exception):
    pass


class Node:
    def __init__(self, name, values, children, line):
        self.name, self.values, self.children, self.line = name, values, children, line

    def all(self, name):
        return [c for c in self.children or [] if c.name == name]

    def one(self, name):
        found = self.all(name)
        if len(found) != 1:
            raise FbxError("line %d: %s has %d %s children, want 1" % (self.line, self.name, len(found), name))
        return found[0]


def tokens(text):
    """(kind, value, line) for each token, line ends included; comments dropped."""
    out, line, at, start = [], 1, 0, True
    while at < len(text):
        if start and text.startswith(";", at):
            end = text.find("\n", at)
            at = len(text) if end < 0 else end
            continue
        m = TOKEN.match(text, at)
        if not m:
            raise FbxError("line %d: unexpected %r" % (line, text[at:at + 20]))
        kind = m.lastgroup
        at = m.end()
        if kind == "space":
            continue
        if kind == "nl":
            out.append(("nl", None, line))
            line, start = line + 1, True
            continue
        start = False
        if kind == "string":
            out.append(("value", m.group(kind)[1:-1], line))
        elif kind == "number":
            t = m.group(kind)
            out.append(("value", int(t) if re.fullmatch(r"[-+]?\d+", t) else float(t), line))
        elif kind == "word":
            out.append(("value", Word(m.group(kind)), line))
        elif kind == "name":
            out.append(("name", m.group(kind), line))
        else:
            out.append((m.group(kind), None, line))
    return out


class Word(str):
    """A bare word value, told apart from a quoted string."""


def parse(text):
    """The top-level nodes of text; FbxError when it breaks the grammar."""
    toks = tokens(text)
    toks.append(("end", None, toks[-1][2] if toks else 1))
    nodes, at = _nodes(toks, 0, None)
    return nodes


def _nodes(toks, at, opened):
    nodes = []
    while True:
        kind, value, line = toks[at]
        if kind == "nl":
            at += 1
            continue
        if kind == "end":
            if opened is not None:
                raise FbxError("the block opened at line %d is not closed" % opened)
            return nodes, at
        if kind == "}":
            if opened is None:
                raise FbxError("line %d: a closing brace without a block" % line)
            if toks[at - 1][0] != "nl":
                raise FbxError("line %d: a closing brace not alone on its line" % line)
            return nodes, at + 1
        if kind != "name":
            raise FbxError("line %d: a node name expected, found %s %r" % (line, kind, value))
        at += 1
        values = []
        if toks[at][0] == "value":
            values.append(toks[at][1])
            at += 1
            while toks[at][0] == ",":
                at += 1
                while toks[at][0] == "nl":   # the list continues on the next line
                    at += 1
                if toks[at][0] != "value":
                    raise FbxError("line %d: a value expected after a comma" % toks[at][2])
                values.append(toks[at][1])
                at += 1
        children = None
        if toks[at][0] == "{":
            children, at = _nodes(toks, at + 1, line)
        if toks[at][0] not in ("nl", "end"):
            raise FbxError("line %d: %s %r after the node %s" % (toks[at][2], toks[at][0], toks[at][1], value))
        nodes.append(Node(value, values, children, line))


def _numbers(node, name, kind=(int, float)):
    v = node.one(name).values
    for x in v:
        if isinstance(x, bool) or not isinstance(x, kind):
            raise FbxError("line %d: %s holds %r" % (node.one(name).line, name, x))
    return v


def _properties(node):
    """The Properties60 of a node as {name: values after the type and flags}."""
    props = {}
    for p in node.one("Properties60").all("Property"):
        if len(p.values) < 3 or not all(isinstance(x, str) and not isinstance(x, Word) for x in p.values[:3]):
            raise FbxError("line %d: a property needs a name, a type and flags" % p.line)
        if p.values[0] in props:
            raise FbxError("line %d: property %s twice" % (p.line, p.values[0]))
        props[p.values[0]] = p.values[3:]
    return props


def read_mesh(text):
    """Parses and checks a file of one mesh model with its materials; gives a
    dict: vertices [(x, y, z)], polygons [[index...]], normals [(x, y, z)] and
    materials [slot] per polygon, colours [(r, g, b)] per material slot of the
    model, unit_scale. FbxError names the first thing wrong."""
    if not text.startswith("; FBX 6.1.0 project file\n"):
        raise FbxError("not an FBX 6.1 text")
    top = parse(text)
    names = [n.name for n in top]
    if names != ["FBXHeaderExtension", "Definitions", "Objects", "Connections"]:
        raise FbxError("top-level nodes %s" % names)
    head, defs, objects, conns = top
    if _numbers(head, "FBXVersion") != [6100]:
        raise FbxError("FBXVersion %s" % head.one("FBXVersion").values)

    # Every object type defined with its count; the objects of each kind.
    defined = {}
    for t in defs.all("ObjectType"):
        if len(t.values) != 1 or t.values[0] in defined:
            raise FbxError("line %d: object type %s" % (t.line, t.values))
        defined[t.values[0]] = _numbers(t, "Count", int)
    kinds = {}
    for o in objects.children or []:
        kinds.setdefault(o.name, []).append(o)
    for kind in set(defined) | set(kinds):
        have = len(kinds.get(kind, []))
        if defined.get(kind) != [have]:
            raise FbxError("%s: definitions count %s, objects %d" % (kind, defined.get(kind), have))
    named = {}
    for o in objects.children or []:
        key = o.values[0] if o.values else o.name
        if key in named:
            raise FbxError("line %d: object %s twice" % (o.line, key))
        named[key] = o

    # Connections: child object, parent object; the scene root is the one
    # parent that needs no definition.
    parents = {}
    for c in conns.all("Connect"):
        if len(c.values) != 3 or c.values[0] != "OO":
            raise FbxError("line %d: connection %s" % (c.line, c.values))
        child, parent = c.values[1], c.values[2]
        if child not in named or (parent not in named and parent != "Model::Scene"):
            raise FbxError("line %d: connection of an undefined object" % c.line)
        if child in parents:
            raise FbxError("line %d: %s connected twice" % (c.line, child))
        parents[child] = parent
    everything = set(named) | set(parents.values())
    if _numbers(defs, "Count", int) != [len(everything)]:
        raise FbxError("definitions count %s, objects %d" % (defs.one("Count").values, len(everything)))

    models = kinds.get("Model", [])
    if len(models) != 1 or models[0].values != ["Model::default", "Mesh"]:
        raise FbxError("models %s" % [m.values for m in models])
    model = models[0]
    if parents.get("Model::default") != "Model::Scene":
        raise FbxError("the model is not under the scene")

    flat = _numbers(model, "Vertices")
    if len(flat) % 3:
        raise FbxError("%d vertex coordinates" % len(flat))
    vertices = [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)]
    polygons, current = [], []
    for i in _numbers(model, "PolygonVertexIndex", int):
        last = i < 0
        i = ~i if last else i
        if i >= len(vertices):
            raise FbxError("index %d of %d vertices" % (i, len(vertices)))
        current.append(i)
        if last:
            if len(current) < 3:
                raise FbxError("a polygon of %d vertices" % len(current))
            polygons.append(current)
            current = []
    if current:
        raise FbxError("the last polygon does not end with a negative index")

    elements = {}
    for kind, data, ref in (("LayerElementNormal", "Normals", "Direct"),
                            ("LayerElementMaterial", "Materials", "IndexToDirect")):
        e = model.one(kind)
        if e.values != [0]:
            raise FbxError("line %d: %s %s" % (e.line, kind, e.values))
        if e.one("MappingInformationType").values != ["ByPolygon"] or \
                e.one("ReferenceInformationType").values != [ref]:
            raise FbxError("line %d: %s mapping" % (e.line, kind))
        elements[kind] = _numbers(e, data, int if kind == "LayerElementMaterial" else (int, float))
    layer = model.one("Layer")
    if layer.values != [0] or sorted((x.one("Type").values[0], x.one("TypedIndex").values[0])
                                     for x in layer.all("LayerElement")) != \
            [("LayerElementMaterial", 0), ("LayerElementNormal", 0)]:
        raise FbxError("layer 0 does not use both elements")
    flat = elements["LayerElementNormal"]
    if len(flat) != 3 * len(polygons):
        raise FbxError("%d normal coordinates for %d polygons" % (len(flat), len(polygons)))
    normals = [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)]

    # The model's material slots: its connected materials in connection order.
    slots = [c.values[1] for c in conns.all("Connect") if c.values[2] == "Model::default"]
    colours = []
    for name in slots:
        m = named[name]
        if m.name != "Material":
            raise FbxError("%s under the model is not a material" % name)
        diffuse = _properties(m).get("DiffuseColor")
        if not diffuse or len(diffuse) != 3 or not all(isinstance(x, (int, float)) for x in diffuse):
            raise FbxError("%s has no diffuse colour" % name)
        colours.append(tuple(diffuse))
    if set(slots) != {o.values[0] for o in kinds.get("Material", [])}:
        raise FbxError("a material is not connected to the model")
    materials = elements["LayerElementMaterial"]
    if len(materials) != len(polygons) or any(not 0 <= k < len(slots) for k in materials):
        raise FbxError("%d material slots for %d polygons and %d materials" %
                       (len(materials), len(polygons), len(slots)))

    settings = kinds.get("GlobalSettings", [])
    unit = _properties(settings[0]).get("UnitScaleFactor") if len(settings) == 1 else None
    if not unit or len(unit) != 1:
        raise FbxError("no unit scale factor")
    return {"vertices": vertices, "polygons": polygons, "normals": normals, "materials": materials,
            "colours": colours, "unit_scale": unit[0]}
