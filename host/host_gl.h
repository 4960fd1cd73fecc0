// The OpenGL binding: fixed-function calls, vertex arrays from tables and
// Floats, textures from bitmaps, display lists, feedback mode, framebuffers
// and GLSL shaders, drawn into the GLX context of a WINDOW_GL window.
#pragma once
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glu.h>
#include <GL/glx.h>

#include "memory.h"

// Every GL, GLU and GLX call of the package goes through this table, so that
// unit tests can swap in a fake that checks what the driver would read.
#define ZLK_GL_FUNCTIONS(X)                                                                                          \
    X(glEnd) X(glPushMatrix) X(glPopMatrix) X(glLoadIdentity) X(glEndList) X(glFlush) X(glPopAttrib) X(glClear)      \
    X(glBegin) X(glEnable) X(glEnableClientState) X(glDisable) X(glDisableClientState) X(glMatrixMode)               \
    X(glShadeModel) X(glCullFace) X(glDepthFunc) X(glDepthMask) X(glPushAttrib) X(glActiveTextureARB)                \
    X(glEnableVertexAttribArray) X(glActiveTexture) X(glDisableVertexAttribArray) X(glFrontFace) X(glBlendFunc)      \
    X(glHint) X(glPolygonMode) X(glColorMaterial) X(glTexEnvi) X(glTexParameteri) X(glDrawArrays) X(glViewport)      \
    X(glScissor) X(glCopyTexImage2D) X(glCopyTexSubImage2D) X(glLineWidth) X(glPointSize) X(glPassThrough)           \
    X(glVertex2f) X(glTexCoord2f) X(glDepthRange) X(glRasterPos2f) X(glColor3f) X(glVertex3f) X(glTranslatef)        \
    X(glScalef) X(glNormal3f) X(glClearColor) X(glRotatef) X(glColor4f) X(glOrtho) X(glFrustum) X(glAlphaFunc)       \
    X(glFogf) X(glMultiTexCoord2fARB) X(glTexParameterf) X(glLightModelfv) X(glLightfv) X(glMaterialfv)              \
    X(glGenTextures) X(glDeleteTextures) X(glBindTexture) X(glTexImage2D) X(gluBuild2DMipmaps) X(glGenLists)          \
    X(glDeleteLists) X(glNewList) X(glCallList) X(glDrawPixels) X(glFeedbackBuffer) X(glVertexPointer)               \
    X(glColorPointer) X(glNormalPointer) X(glTexCoordPointer) X(glGetFloatv) X(glGetIntegerv) X(glReadPixels)        \
    X(glMultMatrixf) X(glCreateShader) X(glDeleteShader) X(glCreateProgram) X(glDeleteProgram) X(glCompileShader)    \
    X(glGetShaderiv) X(glGetShaderInfoLog) X(glAttachShader) X(glShaderSource) X(glBindAttribLocation)               \
    X(glVertexAttribPointer) X(glGenBuffers) X(glDeleteBuffers) X(glBindBuffer) X(glBufferData)                      \
    X(glGenFramebuffers) X(glDeleteFramebuffers) X(glGenRenderbuffers) X(glDeleteRenderbuffers)                      \
    X(glBindFramebuffer) X(glBindRenderbuffer) X(glRenderbufferStorage) X(glFramebufferRenderbuffer)                \
    X(glFramebufferTexture2D) X(glRenderMode) X(glUseProgram) X(glLinkProgram) X(glGetString)                        \
    X(glGetUniformLocation) X(glGetAttribLocation) X(glUniform1i) X(glUniform1fv) X(glUniform2fv) X(glUniform3fv)    \
    X(glUniform4fv) X(glUniformMatrix2fv) X(glUniformMatrix3fv) X(glUniformMatrix4fv) X(glXMakeCurrent)              \
    X(glXSwapBuffers) X(glXGetCurrentContext)

struct GlApi {
#define ZLK_GL_MEMBER(name) decltype(&::name) name;
    ZLK_GL_FUNCTIONS(ZLK_GL_MEMBER)
#undef ZLK_GL_MEMBER
};

// The table glInit fills with the library's functions; tests may replace entries.
extern GlApi zlkgl;
void glApiDefault(GlApi* api);

int glInit(Memory* memory);
