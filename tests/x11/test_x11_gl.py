"""The gl package under Xvfb with Mesa's llvmpipe: scenes drawn through the
binding and read back with glReadPixels (into a bitmap) and, after a swap, with
xwd and ImageMagick; colours follow from GL's rules and must be exact. Also
feedback mode, matrices against python3's products, shaders and a framebuffer,
and the lifetimes of what OpenGL reads from (Floats, feedback buffers,
textures of another context) across collections."""
import re, struct, subprocess, sys

import xharness as xh

COMMON = """
fun px4 name t = let t -> [r g b a] in
  Secholn strcatlist name :: ": " :: (itoa r) :: " " :: (itoa g) :: " " :: (itoa b) :: " " :: (itoa a) :: nil;;
fun say name v = Secholn strcatlist name :: ": " :: (if v == nil then "nil" else itoa v) :: nil;;
fun isnil v = if v == nil then nil else 1;;
fun sayt name t = let "" -> s in
  (for i = 0; i < tablen t do set s = strcatlist s :: " " :: (ftoa t.i) :: nil; Secholn strcat name s);;
fun sayf name v = Secholn strcatlist name :: ": " :: (ftoa v) :: nil;;
fun unit w h = glViewport 0 0 w h; glMatrixMode GL_PROJECTION; glLoadIdentity;
  glOrtho (-1.0) 1.0 (-1.0) 1.0 (-1.0) 1.0; glMatrixMode GL_MODELVIEW; glLoadIdentity;;
fun black = glClearColor 0.0 0.0 0.0 1.0; glClear GL_COLOR_BUFFER_BIT;;
"""

TRIANGLE = COMMON + """
fun scene w h fresh =
  say "fresh" fresh; unit w h;
  glClearColor 1.0 0.0 0.0 1.0; glClear GL_COLOR_BUFFER_BIT;
  glColor3f 0.0 1.0 0.0;
  glBegin GL_TRIANGLES; glVertex2f (-0.8) (-0.8); glVertex2f 0.8 (-0.8); glVertex2f 0.0 0.8; glEnd;
  glFlush;
  px4 "centre" glReadPixel 32 32;
  px4 "corner" glReadPixel 0 63;
  0;;
fun main =
  let windowCreate 10 10 64 64 WINDOW_GL "GLT" -> w in
  let windowCreate 100 10 64 64 0 "Plain" -> p in
  (mglMakeCurrent w;
   say "drawframe" isnil mglDrawFrame w (fun w h f = scene w h f);
   mglDrawFrame w (fun w h f = say "fresh" f; 0);
   say "plain" isnil mglDrawFrame p (fun w h f = Secholn "called"; 0);
   mglSwapBuffers w;
   Secholn "swapped";
   0);;
"""

QUAD = COMMON + """
fun quad b =
  let bitmapFromTab (bitmapCreate 2 2) {0xFF0000 0x00FF00 0x0000FF 0xFFFFFF} -> t in
  let glGenTextures -> tex in
  (unit 64 64; black;
   say "upload" glTexImage2D tex GL_TEXTURE_2D 0 GL_RGBA 0 t;
   say "nil texture" glTexImage2D nil GL_TEXTURE_2D 0 GL_RGBA 0 t;
   say "nil bitmap" glTexImage2D tex GL_TEXTURE_2D 0 GL_RGBA 0 nil;
   glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MIN_FILTER GL_NEAREST;
   glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MAG_FILTER GL_NEAREST;
   glTexEnvi GL_TEXTURE_ENV GL_TEXTURE_ENV_MODE GL_REPLACE;
   glEnable GL_TEXTURE_2D;
   glBegin GL_QUADS;
   glTexCoord2f 0.0 0.0; glVertex2f (-1.0) 1.0; glTexCoord2f 1.0 0.0; glVertex2f 1.0 1.0;
   glTexCoord2f 1.0 1.0; glVertex2f 1.0 (-1.0); glTexCoord2f 0.0 1.0; glVertex2f (-1.0) (-1.0);
   glEnd; glDisable GL_TEXTURE_2D;
   say "readback" (glReadPixels b 0 0) == b;
   say "top left" bitmapGet b 16 16; say "top right" bitmapGet b 48 16;
   say "bottom left" bitmapGet b 16 48; say "bottom right" bitmapGet b 48 48;
   say "readnil" isnil glReadPixels nil 0 0);;
fun main =
  let windowCreate 10 10 64 64 WINDOW_GL "GLT" -> w in
  (quad bitmapCreate 64 64; Secholn "done"; 0);;
"""

ARRAYS = COMMON + """
fun tri = tabToFloats {(-0.5) (-0.5) 0.5 (-0.5) 0.0 0.5};;
fun floatsdraw =
  unit 64 64; black; glColor3f 1.0 1.0 0.0;
  say "pointer" glVertexPointerFloats 2 tri;
  // The only reference to the Floats was dropped: the binding keeps it.
  gc; gc;
  say "unenabled" glDrawArrays GL_TRIANGLES 0 3;
  glEnableClientState GL_VERTEX_ARRAY;
  say "past the end" glDrawArrays GL_TRIANGLES 0 4;
  say "negative first" glDrawArrays GL_TRIANGLES (-1) 3;
  say "negative count" glDrawArrays GL_TRIANGLES 0 (-3);
  say "draw" glDrawArrays GL_TRIANGLES 0 3;
  px4 "floats" glReadPixel 32 28;
  px4 "outside" glReadPixel 2 60;
  say "size 1" glVertexPointerFloats 1 tri;
  say "size 5" glVertexPointerFloats 5 tri;
  say "nil floats" glVertexPointerFloats 2 nil;
  say "offset past" glVertexPointerFloatsEx 2 tri 0 7;
  say "negative stride" glVertexPointerFloatsEx 2 tri (-1) 0;
  // every other vertex of six, from the second: the same triangle
  say "strided" glVertexPointerFloatsEx 2 (tabToFloats {9.0 9.0 (-0.5) (-0.5) 9.0 9.0 0.5 (-0.5) 9.0 9.0 0.0 0.5}) 4 2;
  say "strided past" glDrawArrays GL_TRIANGLES 0 4;
  black; say "strided draw" glDrawArrays GL_TRIANGLES 0 3;
  px4 "strided" glReadPixel 32 28;
  say "table" glVertexPointer 2 {(-0.5) (-0.5) 0.5 (-0.5) 0.0 0.5 (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0)
      (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0)
      (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0) (-1.0)};
  black; glColor3f 0.0 1.0 1.0; say "table draw" glDrawArrays GL_TRIANGLES 0 3;
  px4 "table" glReadPixel 32 28;
  say "table past" glDrawArrays GL_TRIANGLES 0 21;
  glDisableClientState GL_VERTEX_ARRAY;;
fun main =
  let windowCreate 10 10 64 64 WINDOW_GL "GLT" -> w in
  (floatsdraw; Secholn "done"; 0);;
"""

SHADERS = COMMON + """
fun shader kind src = let glCreateShader kind -> s in (glShaderSource s src; [s glCompileShader s]);;
fun main =
  let windowCreate 10 10 64 64 WINDOW_GL "GLT" -> w in
  let shader GL_FRAGMENT_SHADER "void main( { gl_FragColor = vec4(1.0); }" -> [bad k] in
  (say "bad" k;
   say "nil shader" glCompileShader nil;
   let shader GL_VERTEX_SHADER
     "attribute vec2 pos; void main() { gl_Position = vec4(pos, 0.0, 1.0); }" -> [vs kv] in
   let shader GL_FRAGMENT_SHADER
     "uniform vec4 tint; void main() { gl_FragColor = tint; }" -> [fs kf] in
   let glCreateProgram -> p in
   (say "vertex" kv; say "fragment" kf;
    glAttachShader p vs; glAttachShader p fs;
    say "bind" glBindAttribLocation p 0 "pos";
    say "link" glLinkProgram p;
    say "attrib" glGetAttribLocation p "pos";
    say "uniform" glGetUniformLocation p "tint";
    say "missing" glGetUniformLocation p "nothing";
    say "use" glUseProgram p;
    let glGetUniformLocation p "tint" -> u in
    (say "uniform past" glUniform4fv u 2 tabToFloats {0.0 0.0 1.0 1.0};
     say "uniform negative" glUniform4fv u (-1) tabToFloats {0.0 0.0 1.0 1.0};
     say "uniform" glUniform4fv u 1 tabToFloats {0.0 0.0 1.0 1.0});
    let glGenBuffers -> buf in
    (say "attrib without buffer" glVertexAttribPointer 0 2 0 0 nil 0;
     glBindBuffer GL_ARRAY_BUFFER buf;
     say "data" glBufferData GL_ARRAY_BUFFER (tabToFloats {(-0.5) (-0.5) 0.5 (-0.5) 0.0 0.5}) GL_STATIC_DRAW;
     say "client array with a buffer bound" glVertexAttribPointer 0 2 0 0 (tabToFloats {1.0 2.0}) 0;
     say "attrib" glVertexAttribPointer 0 2 0 0 nil 0;
     glEnableVertexAttribArray 0;
     unit 64 64; black;
     say "buffer past" glDrawArrays GL_TRIANGLES 1 3;
     say "buffer draw" glDrawArrays GL_TRIANGLES 0 3;
     px4 "shaded" glReadPixel 32 28;
     glDisableVertexAttribArray 0;
     glBindBuffer GL_ARRAY_BUFFER nil);
    glUseProgram nil);
   let mglGenFramebuffer 32 32 -> [fb tex] in
   (glBindFramebuffer GL_FRAMEBUFFER fb;
    glViewport 0 0 32 32; glClearColor 0.0 0.0 1.0 1.0; glClear GL_COLOR_BUFFER_BIT;
    px4 "framebuffer" glReadPixel 5 5;
    glBindFramebuffer GL_FRAMEBUFFER nil);
   Secholn "done"; 0);;
"""

FEEDBACK = COMMON + """
fun triangle = glBegin GL_TRIANGLES; glVertex2f 10.0 10.0; glVertex2f 20.0 10.0; glVertex2f 10.0 20.0; glEnd;;
fun dump fb n = let 0 -> i in while i < n do (sayf "fb" glFeedbackBufferGet fb i; set i = i + 1);;
fun main =
  let windowCreate 10 10 64 64 WINDOW_GL "GLT" -> w in
  (glViewport 0 0 64 64; glMatrixMode GL_PROJECTION; glLoadIdentity; glOrtho 0.0 64.0 0.0 64.0 (-1.0) 1.0;
   glMatrixMode GL_MODELVIEW; glLoadIdentity;
   say "size 0" isnil glFeedbackBuffer GL_3D 0;
   let glFeedbackBuffer GL_3D 100 -> fb in
   (glRenderMode GL_FEEDBACK; triangle;
    say "count" glRenderMode GL_RENDER;
    dump fb 11;
    say "at size" isnil glFeedbackBufferGet fb 100;
    say "negative" isnil glFeedbackBufferGet fb (-1);
    say "last" ftoi glFeedbackBufferGet fb 99);
   // The buffer is dropped and collected before feedback mode writes into it.
   glFeedbackBuffer GL_3D 100; gc; gc;
   glRenderMode GL_FEEDBACK; triangle; say "dropped count" glRenderMode GL_RENDER;
   glLoadIdentity; glTranslatef 1.0 2.0 3.0;
   sayt "modelview" glMatrix GL_MODELVIEW_MATRIX;
   sayt "formats" glMatrix 0x86A3;
   glLoadIdentity; glTranslatef 3.0 (-2.0) 0.25; glRotatef 30.0 0.0 0.0 1.0;
   let glProject3d 10.0 20.0 0.5 -> [x y z] in
   Secholn strcatlist "ortho " :: (ftoa x) :: " " :: (ftoa y) :: " " :: (ftoa z) :: nil;
   glMatrixMode GL_PROJECTION; glLoadIdentity; glFrustum (-1.0) 1.5 (-1.0) 1.0 1.0 10.0;
   glMatrixMode GL_MODELVIEW; glLoadIdentity; glTranslatef 0.5 0.25 (-4.0);
   let glProject3d 1.0 (-1.0) 0.5 -> [x y z] in
   Secholn strcatlist "frustum " :: (ftoa x) :: " " :: (ftoa y) :: " " :: (ftoa z) :: nil;
   say "mult 9" (glMultMatrixf {1.0 2.0 3.0 4.0 5.0 6.0 7.0 8.0 9.0}) == nil;
   Secholn "done"; 0);;
"""

TWO = COMMON + """
fun quad tex =
  unit 64 64; black; glBindTexture GL_TEXTURE_2D tex;
  glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MIN_FILTER GL_NEAREST;
  glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MAG_FILTER GL_NEAREST;
  glTexEnvi GL_TEXTURE_ENV GL_TEXTURE_ENV_MODE GL_REPLACE; glEnable GL_TEXTURE_2D;
  glBegin GL_QUADS;
  glTexCoord2f 0.0 0.0; glVertex2f (-1.0) 1.0; glTexCoord2f 1.0 0.0; glVertex2f 1.0 1.0;
  glTexCoord2f 1.0 1.0; glVertex2f 1.0 (-1.0); glTexCoord2f 0.0 1.0; glVertex2f (-1.0) (-1.0);
  glEnd; glDisable GL_TEXTURE_2D;;
fun texture c = let glGenTextures -> t in (glTexImage2D t GL_TEXTURE_2D 0 GL_RGBA 0 bitmapFromTab (bitmapCreate 1 1) {c}; t);;
fun main =
  let windowCreate 10 10 64 64 WINDOW_GL "A" -> a in
  let windowCreate 100 10 64 64 WINDOW_GL "B" -> b in
  (mglMakeCurrent a; texture 0x00FF00;
   mglMakeCurrent b;
   let texture 0xFF00FF -> tb in
   (gc; gc; quad tb; px4 "b" glReadPixel 32 32;
    mglMakeCurrent a; mglMakeCurrent b; quad tb; px4 "b again" glReadPixel 32 32;
    mglSwapBuffers b);
   Secholn "done"; 0);;
"""

DRAWPIXELS = COMMON + """
fun column x = if x == 89 then 0x0000FF else if x >= 90 then 0xFFFFFF else 0x00FF00;;
fun pixels = let newtab 800 0 -> t in
  (for y = 0; y < 8 do for x = 0; x < 100 do set t.(y * 100 + x) = column x; set t.0 = 0xFFFF00; t);;
fun main =
  let windowCreate 10 10 128 32 WINDOW_GL "GLT" -> w in
  let bitmapFromTab (bitmapCreate 100 8) pixels -> b in
  (glViewport 0 0 128 32; glMatrixMode GL_PROJECTION; glLoadIdentity; glOrtho 0.0 128.0 0.0 32.0 (-1.0) 1.0;
   glMatrixMode GL_MODELVIEW; glLoadIdentity; black;
   glRasterPos2f 0.0 0.0;
   say "draw" glDrawPixels b (-10) 0 nil nil;
   say "nothing" glDrawPixels b 100 0 nil nil;
   say "nil" glDrawPixels nil 0 0 nil nil;
   px4 "first" glReadPixel 0 7;
   px4 "below first" glReadPixel 0 0;
   px4 "last drawn" glReadPixel 89 3;
   px4 "after" glReadPixel 90 3;
   px4 "above" glReadPixel 5 8;
   Secholn "done"; 0);;
"""


def values(prog):
    got = {}
    for line in prog.lines()[:-1]:
        if ": " in line:
            k, v = line.split(": ", 1)
            got.setdefault(k, v)
    return got


def run(server, a, source):
    prog = xh.Program(a, server, source)
    ok = prog.wait_line("done", 120) is not None
    return prog, ok


def check_values(c, prog, want):
    got = values(prog)
    for k, v in want.items():
        c.check(k, got.get(k) == v, "got %r, want %r; %s" % (got.get(k), v, prog.stderr()[-1500:]))


def triangle(c, a, server):
    prog = xh.Program(a, server, TRIANGLE)
    try:
        w = server.find("GLT", 60)
        if not c.check("window", w and prog.wait_line("swapped", 60), prog.stderr()[-2000:]):
            return
        lines = [l for l in prog.lines() if l.split(":")[0] in ("fresh", "centre", "corner", "drawframe", "plain")]
        c.check("frames", lines == ["fresh: 1", "centre: 0 255 0 255", "corner: 255 0 0 255", "drawframe: nil",
                                    "fresh: 0", "plain: nil"], lines)
        c.check("no callback for a plain window", "called" not in prog.lines())
        # After the swap, the server's copy of the window.
        def picture():
            rgb = server.rgb(w)
            return rgb if len(rgb) == 64 * 64 * 3 and rgb[(32 * 64 + 32) * 3:(32 * 64 + 32) * 3 + 3] == b"\0\xff\0" \
                else None
        rgb = xh.wait_for(picture, 30) or server.rgb(w)
        px = lambda x, y: tuple(rgb[(y * 64 + x) * 3:(y * 64 + x) * 3 + 3])
        c.check("xwd centre", px(32, 32) == (0, 255, 0), px(32, 32))
        c.check("xwd corner", px(0, 0) == (255, 0, 0), px(0, 0))
    finally:
        prog.stop()


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def project(mv, pr, p):
    q = [sum(f32(mv[i + 4 * k]) * p[k] for k in range(4)) for i in range(4)]
    r = [sum(f32(pr[i + 4 * k]) * q[k] for k in range(4)) for i in range(4)]
    return [r[i] / r[3] for i in range(3)] if r[3] != 0 else r[:3]


def ortho(l, r, b, t, n, f):
    return [2 / (r - l), 0, 0, 0, 0, 2 / (t - b), 0, 0, 0, 0, -2 / (f - n), 0,
            -(r + l) / (r - l), -(t + b) / (t - b), -(f + n) / (f - n), 1]


def frustum(l, r, b, t, n, f):
    return [2 * n / (r - l), 0, 0, 0, 0, 2 * n / (t - b), 0, 0, (r + l) / (r - l), (t + b) / (t - b),
            -(f + n) / (f - n), -1, 0, 0, -2 * f * n / (f - n), 0]


def mul(a, b):
    return [sum(a[i + 4 * k] * b[k + 4 * j] for k in range(4)) for j in range(4) for i in range(4)]


def translate(x, y, z):
    return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]


def rotate_z(deg):
    import math
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return [c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def close(got, want):
    return len(got) == len(want) and all(abs(g - w) <= 1e-4 * max(1, abs(w)) for g, w in zip(got, want))


def arrays_pictures(c, prog):
    lines = prog.lines()
    c.check("strided picture", "strided: 255 255 0 255" in lines, lines)
    c.check("table picture", "table: 0 255 255 255" in lines, lines)


def shader_log(c, prog):
    got = values(prog)
    c.check("uniform location", got.get("uniform", "-1").isdigit(), got.get("uniform"))
    text = "\n".join(prog.lines()) + prog.stderr()
    i = text.find("Error compiling shader:\n")
    c.check("the compiler's log", i >= 0 and len(text[i:].split("\n")[1].strip()) > 0, text[-2000:])


def feedback_values(c, prog):
    fb = [float(l.split(" ")[1]) for l in prog.lines() if l.startswith("fb: ")]
    c.check("feedback values", fb == [1795, 3, 10, 10, 0.5, 20, 10, 0.5, 10, 20, 0.5], fb)
    lines = {l.split(" ")[0]: [float(x) for x in l.split(" ")[1:]] for l in prog.lines()
             if l.split(" ")[0] in ("modelview", "formats", "ortho", "frustum")}
    c.check("modelview", lines.get("modelview") == [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1], lines)
    c.check("formats", len(lines.get("formats", [])) == 16, lines)
    want = project(mul(translate(3, -2, 0.25), rotate_z(30)), ortho(0, 64, 0, 64, -1, 1), [10, 20, 0.5, 1])
    c.check("project ortho", close(lines.get("ortho", []), want), (lines.get("ortho"), want))
    want = project(translate(0.5, 0.25, -4), frustum(-1, 1.5, -1, 1, 1, 10), [1, -1, 0.5, 1])
    c.check("project frustum", close(lines.get("frustum", []), want), (lines.get("frustum"), want))


def two_textures(c, prog):
    lines = prog.lines()
    c.check("B's texture", "b: 255 0 255 255" in lines and "b again: 255 0 255 255" in lines, lines)
    text = "\n".join(lines) + prog.stderr()
    c.check("A's texture forgotten", "Forget Texture" in text, text[-2000:])


# Programs that print "name: value" lines and end with "done": the values
# each must print, and a check of the rest of its output.
PROGRAMS = [
    ("a bitmap as a nearest quad", QUAD,
     {"upload": "0", "nil texture": "-1", "nil bitmap": "-1", "readback": "1",
      "top left": str(0xFF0000), "top right": str(0x00FF00),
      "bottom left": str(0x0000FF), "bottom right": str(0xFFFFFF), "readnil": "nil"}, None),
    ("client arrays", ARRAYS,
     {"pointer": "6", "unenabled": "0", "past the end": "nil", "negative first": "nil",
      "negative count": "nil", "draw": "0", "floats": "255 255 0 255",
      "outside": "0 0 0 255", "size 1": "nil", "size 5": "nil", "nil floats": "nil",
      "offset past": "nil", "negative stride": "nil", "strided": "12",
      "strided past": "nil", "strided draw": "0",
      "table": "40", "table draw": "0", "table past": "nil"}, arrays_pictures),
    ("shaders and a framebuffer", SHADERS,
     {"bad": "-1", "nil shader": "nil", "vertex": "0", "fragment": "0", "bind": "0",
      "link": "0", "attrib": "0", "missing": "-1", "use": "0", "uniform past": "nil",
      "uniform negative": "nil", "attrib without buffer": "nil", "data": "0",
      "client array with a buffer bound": "nil", "buffer past": "nil",
      "buffer draw": "0", "shaded": "0 0 255 255", "framebuffer": "0 0 255 255"}, shader_log),
    ("feedback and matrices", FEEDBACK,
     {"size 0": "nil", "count": "11", "at size": "nil", "negative": "nil", "last": "0",
      "dropped count": "11", "mult 9": "0"}, feedback_values),
    ("textures of two contexts", TWO, {}, two_textures),
    ("glDrawPixels clipped", DRAWPIXELS,
     {"draw": "0", "nothing": "nil", "nil": "nil", "first": "255 255 0 255",
      "below first": "0 255 0 255", "last drawn": "0 0 255 255", "after": "0 0 0 255",
      "above": "0 0 0 255"}, None),
]


def program_case(source, want, rest):
    def case(c, a, server):
        prog, ok = run(server, a, source)
        try:
            if not c.check("ran", ok, prog.stderr()[-2000:]):
                return
            check_values(c, prog, want)
            if rest:
                rest(c, prog)
        finally:
            prog.stop()
    return case


def main():
    a = xh.arguments()
    c = xh.Cases()
    server = xh.Xserver()
    try:
        print(server.tool("glxinfo", "-B"))
        sys.stdout.flush()
        c.run("a red clear with a green triangle", triangle, a, server)
        for title, source, want, rest in PROGRAMS:
            c.run(title, program_case(source, want, rest), a, server)
    finally:
        server.close()
    return c.status()


if __name__ == "__main__":
    sys.exit(main())
