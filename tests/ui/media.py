"""Small real media files made with ffmpeg for the journeys."""

import os
import subprocess


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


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
