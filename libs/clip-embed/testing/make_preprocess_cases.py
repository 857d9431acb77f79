# Writes pictures and the 224 x 224 RGB bytes an independent numpy resize makes of them:
# separable triangle filter (vertical pass first), widened by the scale when shrinking, pixel
# centres, each pass rounded (halves up) and clamped to 0..255. Alpha is dropped, grey spread
# over three channels, 16-bit samples keep their high byte.
import os
import struct
import sys
import zlib

import numpy as np

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(11)


def png(path, pixels, colour_type, depth):
    h, w = pixels.shape[:2]
    raw = b""
    dtype = ">u2" if depth == 16 else "u1"
    for y in range(h):
        raw += b"\x00" + pixels[y].astype(dtype).tobytes()

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw)))
        f.write(chunk(b"IEND", b""))


def weights(n_in, n_out):
    scale = n_out / n_in
    widen = min(scale, 1.0)
    rows = []
    for i in range(n_out):
        centre = (i + 0.5) / scale
        taps = []
        for j in range(n_in):
            x = abs((j + 0.5 - centre) * widen)
            if x < 1.0:
                taps.append((j, 1.0 - x))
        total = sum(k for _, k in taps)
        rows.append([(j, k / total) for j, k in taps])
    return rows


def one_pass(img, rows, axis):
    # img: float array [h, w, 3]; resample along `axis` (0 rows, 1 columns).
    if axis == 0:
        out = np.zeros((len(rows), img.shape[1], 3))
        for i, taps in enumerate(rows):
            acc = np.zeros((img.shape[1], 3))
            for j, k in taps:
                acc = acc + k * img[j, :, :]
            out[i] = acc
    else:
        out = np.zeros((img.shape[0], len(rows), 3))
        for i, taps in enumerate(rows):
            acc = np.zeros((img.shape[0], 3))
            for j, k in taps:
                acc = acc + k * img[:, j, :]
            out[:, i] = acc
    return np.clip(np.floor(out + 0.5), 0, 255)


def resize(rgb, size=224):
    img = rgb.astype(np.float64)
    h, w = img.shape[:2]
    if h != size:
        img = one_pass(img, weights(h, size), 0)
    if w != size:
        img = one_pass(img, weights(w, size), 1)
    return img.astype(np.uint8)


def case(name, pixels, colour_type, depth, rgb8):
    png(os.path.join(out, name + ".png"), pixels, colour_type, depth)
    with open(os.path.join(out, name + ".rgb"), "wb") as f:
        f.write(resize(rgb8).tobytes())


# 1000 x 500 with distinct left and right edges.
wide = rng.integers(0, 256, (500, 1000, 3), dtype=np.uint8)
wide[:, :8] = [255, 0, 0]
wide[:, -8:] = [0, 0, 255]
case("wide", wide, 2, 8, wide)
tiny = rng.integers(0, 256, (3, 3, 3), dtype=np.uint8)
case("tiny", tiny, 2, 8, tiny)
exact = rng.integers(0, 256, (224, 224, 3), dtype=np.uint8)
case("exact", exact, 2, 8, exact)
rgba = rng.integers(0, 256, (30, 40, 4), dtype=np.uint8)
case("alpha", rgba, 6, 8, rgba[:, :, :3])
deep = rng.integers(0, 65536, (20, 50, 3), dtype=np.uint16)
case("deep", deep, 2, 16, (deep >> 8).astype(np.uint8))
grey = rng.integers(0, 256, (64, 48), dtype=np.uint8)
case("grey", grey, 0, 8, np.repeat(grey[:, :, None], 3, axis=2))
black = np.zeros((17, 31, 3), dtype=np.uint8)
case("black", black, 2, 8, black)
