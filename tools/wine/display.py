"""A virtual display for Wine's windows: Xvfb on a display number of its own choosing.

Wine's desktop takes its display driver from the first program of its server, so DISPLAY must
name the display before that server starts. Used by the progress window's test and by the
docs' picture of it."""
import os
import subprocess


def start_display(size="1280x800"):
    """Starts Xvfb with a screen of `size` (WIDTHxHEIGHT, 24-bit); returns the process and the
    DISPLAY value that names it (":N"). Raises RuntimeError when Xvfb ends before it says."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{size}x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    with os.fdopen(read, "rb") as said:
        while not number.endswith(b"\n"):
            byte = said.read(1)
            if not byte:
                xvfb.wait()
                raise RuntimeError("Xvfb ended before it named its display")
            number += byte
    return xvfb, ":" + number.decode().strip()
