#!/usr/bin/python3
"""Writes the small image fixtures of app/images/tests/fixtures and the reference numbers the
image tests compare against (expected.json). FITS files are written by astropy; XISF and DNG
files are laid out by hand after their published layouts. Run: /usr/bin/python3 tools/make_image_fixtures.py"""
import gzip
import json
import math
import os
import struct

import numpy as np
from astropy.io import fits

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'app', 'images', 'tests', 'fixtures')
os.makedirs(OUT, exist_ok=True)
expected = {}


def star_field(width, height, background, stars, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    image = background + rng.normal(0, 8, (height, width))
    for (cx, cy, peak, sigma) in stars:
        image += peak * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * sigma ** 2))
    return image


def sampled_statistics(a, step=4, mosaic=False):
    """The application's sampled statistics: every step-th 2x2 cell, 256 bins."""
    h, w = a.shape
    sixteen = a.dtype == np.uint16
    shift = 8 if sixteen else 0
    bins = np.zeros(256, dtype=np.int64)
    total = 0
    values = []
    for m in range(0, h // 2, step):
        for j in range(0, w // 2, step):
            cell = [int(a[2 * m, 2 * j]), int(a[2 * m, 2 * j + 1]), int(a[2 * m + 1, 2 * j]), int(a[2 * m + 1, 2 * j + 1])]
            total += sum(cell)
            if mosaic:
                mean = sum(cell) // 4
                values.append(mean)
                bins[mean >> shift] += 4
            else:
                values.extend(cell)
                for v in cell:
                    bins[v >> shift] += 1
    L = (w * h) // step // step
    cum = np.cumsum(bins)
    result = {'min': min(values), 'max': max(values), 'average': total // L}
    scale = 256 if sixteen else 1
    for name, threshold in (('q1', L >> 2), ('median', L >> 1), ('q3', (L >> 2) + (L >> 1))):
        result[name] = int(np.argmax(cum >= threshold)) * scale
    tb, tw = math.floor(0.004 * L), math.floor(0.002 * L)
    black = int(np.argmax(cum > tb))
    rcum = np.cumsum(bins[::-1])
    white = 255 - int(np.argmax(rcum > tw))
    if abs(white - black) <= 3:
        if black < 2:
            white += 2
        else:
            black -= 2
        if white > 253:
            black -= 2
        else:
            white += 2
    result['autoBlackPoint'] = black * scale
    result['autoWhitePoint'] = white * scale
    return result


# 16-bit mono star field with a colour-filter keyword; unsigned data are stored with BZERO 32768.
mono = np.clip(star_field(96, 64, 1200, [(30.3, 20.6, 20000, 1.6), (70, 45, 9000, 2.2)], 1), 0, 65535).astype(np.uint16)
hdu = fits.PrimaryHDU(mono)
hdu.header['BAYERPAT'] = 'GRBG'
hdu.header['EXPTIME'] = (30.0, 'seconds')
hdu.writeto(os.path.join(OUT, 'mono16.fits'), overwrite=True)
with open(os.path.join(OUT, 'mono16.fits'), 'rb') as f:
    raw = f.read()
with open(os.path.join(OUT, 'mono16.fits.gz'), 'wb') as f:
    f.write(gzip.compress(raw))
expected['mono16'] = {
    'width': 96, 'height': 64,
    # (x, y from the bottom) -> the sample astropy holds at row height - y
    'pixels': [[x, y, int(mono[64 - y, x])] for (x, y) in ((0, 64), (30, 43), (95, 1), (70, 19))],
    'mosaicStatistics': sampled_statistics(mono, mosaic=True),
    'statistics': sampled_statistics(mono),
}

# Signed 16-bit data without BZERO: negative values arrive clipped to 0.
signed = np.array([[-5, 0, 7], [300, -32768, 32767]], dtype=np.int16)
fits.PrimaryHDU(signed).writeto(os.path.join(OUT, 'signed16.fits'), overwrite=True)

# 32-bit float, values -1.5 ... 2.5.
ramp = np.linspace(-1.5, 2.5, 8 * 6, dtype=np.float32).reshape(6, 8)
fits.PrimaryHDU(ramp).writeto(os.path.join(OUT, 'float32.fits'), overwrite=True)
k = (2.5 - -1.5) / 65535
expected['float32'] = {'pixels': [[x, 6 - r, int((float(ramp[r, x]) - -1.5) / k)] for (x, r) in ((0, 0), (7, 5), (3, 2))]}

# Empty primary, a 16-bit image extension, a table with a null cell, named units.
primary = fits.PrimaryHDU()
primary.header['OBSERVER'] = 'test'
ext_data = (np.arange(20 * 10, dtype=np.uint16).reshape(10, 20) * 300).astype(np.uint16)
image_ext = fits.ImageHDU(ext_data, name='SCI')
table = fits.BinTableHDU.from_columns([
    fits.Column(name='ID', format='J', array=np.array([1, 2]), null=-999),
    fits.Column(name='FLUX', format='E', array=np.array([1.5, np.nan])),
    fits.Column(name='LABEL', format='120A', array=np.array(['a' * 100, 'short'])),
], name='STARS')
table.data['ID'][1] = -999
fits.HDUList([primary, image_ext, table]).writeto(os.path.join(OUT, 'extensions.fits'), overwrite=True)
expected['extensions'] = {'pixels': [[x, 10 - r, int(ext_data[r, x])] for (x, r) in ((0, 0), (19, 9), (5, 3))]}

# Three-axis 8-bit cube with four planes: only the first three are read, as R, G, B.
cube = np.zeros((4, 4, 5), dtype=np.uint8)
for plane in range(4):
    cube[plane] = np.arange(20, dtype=np.uint8).reshape(4, 5) + 50 * plane
fits.PrimaryHDU(cube).writeto(os.path.join(OUT, 'rgb8.fits'), overwrite=True)
expected['rgb8'] = {'pixels': [[x, 4 - r, [int(cube[p, r, x]) for p in range(3)]] for (x, r) in ((0, 0), (4, 3), (2, 1))]}


def xisf(path, image_attributes, block, offset, extra=''):
    xml = ('<?xml version="1.0" encoding="UTF-8"?>'
           '<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">'
           '<Image %s>%s</Image></xisf>' % (image_attributes, extra)).encode()
    header = b'XISF0100' + struct.pack('<II', len(xml), 0) + xml
    assert len(header) <= offset
    with open(os.path.join(OUT, path), 'wb') as f:
        f.write(header + b'\0' * (offset - len(header)) + block)


gray16 = (np.arange(100 * 50, dtype=np.uint32) * 13 % 65536).astype('<u2').reshape(50, 100)
xisf('gray16.xisf', 'geometry="100:50:1" sampleFormat="UInt16" colorSpace="Gray" location="attachment:4096:10000"',
     gray16.tobytes(), 4096,
     '<FITSKeyword name="EXPTIME" value="30" comment="s"/><Property id="Instrument:Camera:Name" type="String">Cam</Property>'
     '<ColorFilterArray pattern="GBRG" width="2" height="2"/>')
expected['gray16'] = {'pixels': [[x, 50 - r, int(gray16[r, x])] for (x, r) in ((0, 0), (99, 49), (10, 20))]}
rgb_normal = (np.arange(50 * 100 * 3) % 251).astype(np.uint8).reshape(50, 100, 3)
xisf('rgb8normal.xisf', 'geometry="100:50:3" sampleFormat="UInt8" pixelStorage="Normal" colorSpace="RGB" '
     'location="attachment:1024:15000"', rgb_normal.tobytes(), 1024)
expected['rgb8normal'] = {'pixels': [[x, 50 - r, [int(v) for v in rgb_normal[r, x]]] for (x, r) in ((0, 0), (99, 49))]}
planar = np.stack([np.full((3, 4), 0.25), np.full((3, 4), 0.5), np.linspace(0, 1, 12).reshape(3, 4)]).astype('<f4')
xisf('float32planar.xisf', 'geometry="4:3:3" sampleFormat="Float32" colorSpace="RGB" location="attachment:1024:144"',
     planar.tobytes(), 1024)
expected['float32planar'] = {'pixels': [[x, 3 - r, [int(float(planar[p, r, x]) * 65535) for p in range(3)]]
                                        for (x, r) in ((0, 0), (3, 2))]}
bad = np.full((3, 4), 2.0, dtype='<f4')
xisf('float32over.xisf', 'geometry="4:3:1" sampleFormat="Float32" location="attachment:1024:48"', bad.tobytes(), 1024)


def dng(path, mosaic, pattern):
    """A minimal uncompressed DNG: one IFD with the CFA mosaic as 16-bit samples."""
    height, width = mosaic.shape
    pixels = mosaic.astype('<u2').tobytes()
    entries = []

    def tag(number, kind, values):
        entries.append((number, kind, values))

    ascii_make, ascii_model = b'Velmora\0', b'Synthetic\0'
    tag(254, 4, [0])
    tag(256, 4, [width])
    tag(257, 4, [height])
    tag(258, 3, [16])
    tag(259, 3, [1])
    tag(262, 3, [32803])
    tag(271, 2, ascii_make)
    tag(272, 2, ascii_model)
    tag(273, 4, [0])  # patched below
    tag(274, 3, [1])
    tag(277, 3, [1])
    tag(278, 4, [height])
    tag(279, 4, [len(pixels)])
    tag(284, 3, [1])
    tag(33421, 3, [2, 2])
    tag(33422, 1, pattern)
    tag(50706, 1, [1, 4, 0, 0])
    tag(50708, 2, b'Velmora Synthetic\0')
    tag(50717, 4, [65535])
    tag(50721, 10, [1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1])
    tag(50778, 3, [21])
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 10: 8}
    ifd_offset = 8
    ifd_size = 2 + 12 * len(entries) + 4
    extra = b''
    extra_base = ifd_offset + ifd_size
    packed = []
    for number, kind, values in entries:
        if kind == 2:
            data = bytes(values)
            count = len(data)
        elif kind == 10:
            data = struct.pack('<%di' % len(values), *values)
            count = len(values) // 2
        else:
            fmt = {1: 'B', 3: 'H', 4: 'I'}[kind]
            data = struct.pack('<%d%s' % (len(values), fmt), *values)
            count = len(values)
        packed.append([number, kind, count, data])
    for item in packed:
        if len(item[3]) > 4:
            offset = extra_base + len(extra)
            extra += item[3] + (b'\0' if len(item[3]) % 2 else b'')
            item.append(struct.pack('<I', offset))
        else:
            item.append(item[3].ljust(4, b'\0'))
    strip_offset = extra_base + len(extra)
    for item in packed:
        if item[0] == 273:
            item[4] = struct.pack('<I', strip_offset)
    ifd = struct.pack('<H', len(packed)) + b''.join(struct.pack('<HHI', n, k, c) + v for n, k, c, _, v in packed) + b'\0\0\0\0'
    with open(os.path.join(OUT, path), 'wb') as f:
        f.write(b'II*\0' + struct.pack('<I', ifd_offset) + ifd + extra + pixels)


# GRBG mosaic: green sites 1000, red 3000, blue 500, and a bright spot.
mosaic = np.zeros((32, 48), dtype=np.uint16)
mosaic[0::2, 0::2] = 1000
mosaic[0::2, 1::2] = 3000
mosaic[1::2, 0::2] = 500
mosaic[1::2, 1::2] = 1000
mosaic[16, 24] = 40000
dng('mosaic.dng', mosaic, [1, 0, 2, 1])
expected['mosaic'] = {'width': 48, 'height': 32, 'colorFilter': 16,
                      'pixels': [[x, 32 - r, int(mosaic[r, x])] for (x, r) in ((0, 0), (1, 0), (0, 1), (24, 16))]}

with open(os.path.join(OUT, 'expected.json'), 'w') as f:
    json.dump(expected, f, indent=1, sort_keys=True)
print('wrote', sorted(os.listdir(OUT)))
