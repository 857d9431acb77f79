"""Small real media files made with ffmpeg for the journeys."""

import os
import shutil
import subprocess
import tempfile


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def lead_into_a_system_folder(path, test):
    """Moves the file `path` into a new folder under /dev/shm and leaves a link to it in its place:
    a file that now leads into one of the system's own folders, which stay closed whichever item
    names a path to them. The folder goes when `test` ends."""
    closed = tempfile.mkdtemp(prefix="kz-open-", dir="/dev/shm")
    test.addCleanup(shutil.rmtree, closed, ignore_errors=True)
    moved = os.path.join(closed, os.path.basename(path))
    shutil.move(path, moved)
    os.symlink(moved, path)


def make_folder(folder, photos=3, videos=1, audio=1):
    """Photos (JPEG and PNG of different test patterns), short H.264 videos and an AAC track;
    returns the file names."""
    os.makedirs(folder, exist_ok=True)
    names = []
    patterns = ["testsrc2", "smptebars", "rgbtestsrc", "mandelbrot", "life"]
    for i in range(photos):
        ext = "png" if i % 2 else "jpg"
        name = f"Harbour lights {i + 1}.{ext}" if i == 0 else f"Photo {i + 1}.{ext}"
        ffmpeg("-f", "lavfi", "-i", f"{patterns[i % len(patterns)]}=size=640x480:rate=1", "-frames:v", "1",
               os.path.join(folder, name))
        names.append(name)
    for i in range(videos):
        name = f"Beach walk {i + 1}.mp4"
        ffmpeg("-f", "lavfi", "-i", f"testsrc=size=320x240:rate=25:duration={2 + i}",
               "-f", "lavfi", "-i", f"sine=frequency={440 + 110 * i}:duration={2 + i}",
               "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart",
               os.path.join(folder, name))
        names.append(name)
    for i in range(audio):
        name = f"Song {i + 1}.m4a"
        ffmpeg("-f", "lavfi", "-i", f"sine=frequency={330 + 55 * i}:duration=2", "-c:a", "aac",
               os.path.join(folder, name))
        names.append(name)
    return names


def exif_date(jpeg_path, when):
    """Writes `when` ("YYYY:MM:DD HH:MM:SS") into a JPEG as its capture date (EXIF
    DateTimeOriginal), in an APP1 segment right after the start-of-image marker."""
    import struct
    stamp = when.encode() + b"\0"
    assert len(stamp) == 20
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8)
    # IFD0: one entry pointing at the Exif IFD (at 26), no next IFD.
    tiff += struct.pack(">H", 1) + struct.pack(">HHII", 0x8769, 4, 1, 26) + struct.pack(">I", 0)
    # Exif IFD: DateTimeOriginal, 20 ASCII bytes at 44.
    tiff += struct.pack(">H", 1) + struct.pack(">HHII", 0x9003, 2, 20, 44) + struct.pack(">I", 0)
    tiff += stamp
    payload = b"Exif\0\0" + tiff
    with open(jpeg_path, "rb") as f:
        data = f.read()
    assert data[:2] == b"\xff\xd8"
    with open(jpeg_path, "wb") as f:
        f.write(data[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + data[2:])


def make_dated_photos(folder, dates):
    """One small JPEG a date ("YYYY:MM:DD HH:MM:SS"), named after it; returns the names."""
    os.makedirs(folder, exist_ok=True)
    names = []
    for i, when in enumerate(dates):
        name = f"Shot {when[:10].replace(':', '-')}.jpg"
        path = os.path.join(folder, name)
        # A pattern of its own a photo (the library folds files with the same content).
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=1", "-vf", f"hue=h={(i * 37) % 360}", "-frames:v", "1",
               path)
        exif_date(path, when)
        names.append(name)
    return names
