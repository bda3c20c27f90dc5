#!/usr/bin/env python3
# Moves the pointer, clicks or presses a key on the X display, through XTest (libXtst), for the screenshot run.
#   xinput.py click X Y | key NAME | move X Y | scroll X Y STEPS  (any number of them in a row)
import ctypes, sys, time
x11 = ctypes.CDLL('libX11.so.6'); xtst = ctypes.CDLL('libXtst.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
for f in (xtst.XTestFakeMotionEvent, xtst.XTestFakeButtonEvent, xtst.XTestFakeKeyEvent):
    f.argtypes = None
d = ctypes.c_void_p(x11.XOpenDisplay(None))
if not d:
    sys.exit('no display')
def flush():
    x11.XFlush(d); time.sleep(0.15)
args = sys.argv[1:]
while args:
    op = args.pop(0)
    if op in ('move', 'click'):
        x, y = int(args.pop(0)), int(args.pop(0))
        xtst.XTestFakeMotionEvent(d, -1, x, y, ctypes.c_ulong(0)); flush()
        if op == 'click':
            xtst.XTestFakeButtonEvent(d, 1, 1, ctypes.c_ulong(0)); flush()
            xtst.XTestFakeButtonEvent(d, 1, 0, ctypes.c_ulong(0)); flush()
    elif op == 'scroll':
        x, y, n = int(args.pop(0)), int(args.pop(0)), int(args.pop(0))
        xtst.XTestFakeMotionEvent(d, -1, x, y, ctypes.c_ulong(0)); flush()
        for _ in range(n):
            xtst.XTestFakeButtonEvent(d, 5, 1, ctypes.c_ulong(0)); x11.XFlush(d)
            xtst.XTestFakeButtonEvent(d, 5, 0, ctypes.c_ulong(0)); flush()
    elif op == 'key':
        code = x11.XKeysymToKeycode(d, x11.XStringToKeysym(args.pop(0).encode()))
        xtst.XTestFakeKeyEvent(d, code, 1, ctypes.c_ulong(0)); flush()
        xtst.XTestFakeKeyEvent(d, code, 0, ctypes.c_ulong(0)); flush()
x11.XCloseDisplay(d)
