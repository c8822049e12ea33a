"""Paths the tests of the qobonkel module share, from the environment CTest sets."""
import os
import struct

import numpy
import pytest


def _path(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (run the tests through CTest)")
    return value


@pytest.fixture(scope="session")
def bonkel():
    return _path("QOBONKEL_TEST_BONKEL")


@pytest.fixture(scope="session")
def media():
    """The demo's analysis files, by name."""
    folder = _path("QOBONKEL_TEST_MEDIA")
    return {name[:-5]: os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".bonk")}


@pytest.fixture(scope="session")
def source_dir():
    return _path("QOBONKEL_TEST_SOURCE_DIR")


def read_wav(path):
    """Samples ((frames,) or (frames, channels)) and rate of a 32-bit float or 16-bit PCM WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    offset, fmt, samples = 12, None, None
    while offset + 8 <= len(data):
        tag, size = data[offset:offset + 4], struct.unpack_from("<I", data, offset + 4)[0]
        body = data[offset + 8:offset + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
            if fmt[0] == 0xFFFE:  # extensible: the sub-format's first two bytes
                fmt = (struct.unpack_from("<H", body, 24)[0],) + fmt[1:]
        elif tag == b"data":
            samples = body
        offset += 8 + size + (size & 1)
    code, channels, rate, _, _, bits = fmt
    if code == 3 and bits == 32:
        frames = numpy.frombuffer(samples, dtype="<f4").astype(numpy.float32)
    elif code == 1 and bits == 16:
        frames = numpy.frombuffer(samples, dtype="<i2").astype(numpy.float64) / 32768.0
    else:
        raise AssertionError(f"unexpected WAV format {code}/{bits}")
    return (frames if channels == 1 else frames.reshape(-1, channels)), rate
