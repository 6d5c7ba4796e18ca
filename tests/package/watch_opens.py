#!/usr/bin/python3
"""Prints the name of every file opened in a folder (inotify), one per line, until killed.

    watch_opens.py FOLDER READY_FILE
READY_FILE is created once the watch is in place, so that nothing opened after it is missed.
"""
import ctypes
import os
import struct
import sys

IN_OPEN = 0x20
libc = ctypes.CDLL("libc.so.6", use_errno=True)
fd = libc.inotify_init()
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_OPEN) < 0:
    sys.exit(f"inotify: {os.strerror(ctypes.get_errno())}")
open(sys.argv[2], "w").close()
while True:
    data = os.read(fd, 65536)
    offset = 0
    while offset < len(data):
        _, _, _, length = struct.unpack_from("iIII", data, offset)
        name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
        print(name, flush=True)
        offset += 16 + length
