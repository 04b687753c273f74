#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small valid files of each format (a few KB at most), made here byte by byte or by the
ffmpeg command from lavfi sources, so they can be remade at any time:
    python3 fuzz/make_corpus.py
"""
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def chunk(fcc, body):
    return fcc + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def lst(kind, fcc, body):
    return chunk(kind, fcc + body)


def ffmpeg(args, suffix):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out" + suffix)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-bitexact"] + args + [out], check=True)
        with open(out, "rb") as f:
            return f.read()


# ---- AVI ----
W, H, FRAMES = 4, 4, 3


def avi(odml, with_idx1=True, with_audio=True):
    frame = bytes((i * 7) & 0xFF for i in range(W * H * 3))
    sound = bytes(range(0, 200, 2))  # 100 8-bit mono samples per frame at 1000 Hz, 10 fps
    avih = struct.pack("<10I4I", 100000, 0, 0, 0x10, FRAMES, 0, 2 if with_audio else 1, 0, W, H, 0, 0, 0, 0)
    strh_v = b"vids" + b"DIB " + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, 10, 0, FRAMES, len(frame), 0, 0,
                                               0, 0, W, H)
    strf_v = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(frame), 0, 0, 0, 0)
    strh_a = b"auds" + b"\0\0\0\0" + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, 1000, 0, 100 * FRAMES, 100,
                                                   0, 1, 0, 0, 0, 0)
    strf_a = struct.pack("<HHIIHH", 1, 1, 1000, 1000, 1, 8)
    # movi: frames (and sound) interleaved; offsets relative to the "movi" fourcc for idx1.
    movi = b""
    idx1 = b""
    v_offsets = []
    for n in range(FRAMES):
        v_offsets.append(len(movi))
        idx1 += b"00db" + struct.pack("<III", 0x10, 4 + len(movi), len(frame))
        movi += chunk(b"00db", frame)
        if with_audio:
            idx1 += b"01wb" + struct.pack("<III", 0x10, 4 + len(movi), len(sound))
            movi += chunk(b"01wb", sound)
    strl_v = chunk(b"strh", strh_v) + chunk(b"strf", strf_v)
    odml_list = b""
    if odml:
        # A standard index (ix00) at the end of movi and a super index (indx) pointing at it.
        ix_entries = b"".join(struct.pack("<II", off + 8, len(frame)) for off in v_offsets)
        ix_body_len = 24 + len(ix_entries)
        indx_len = 24 + 16
        head_len = 12 + 8 + 4 + 8 + 56 + 8 + 4 + 8 + 56 + 8 + 40 + 8 + indx_len
        if with_audio:
            head_len += 8 + 4 + 8 + 56 + 8 + 16
        head_len += 8 + 4 + 8 + 4  # odml LIST with dmlh
        movi_pos = head_len + 8  # absolute position of the "movi" fourcc
        ix_pos = movi_pos + 4 + len(movi)
        ix = chunk(b"ix00", struct.pack("<HBBI4sQI", 2, 0, 1, FRAMES, b"00db", movi_pos + 4, 0) + ix_entries)
        movi += ix
        indx = struct.pack("<HBBI4sIII", 4, 0, 0, 1, b"00db", 0, 0, 0) + struct.pack("<QII", ix_pos, len(ix),
                                                                                       FRAMES)
        strl_v += chunk(b"indx", indx)
        odml_list = lst(b"LIST", b"odml", chunk(b"dmlh", struct.pack("<I", FRAMES)))
        assert ix_body_len + 8 == len(ix)
    hdrl = chunk(b"avih", avih) + lst(b"LIST", b"strl", strl_v)
    if with_audio:
        hdrl += lst(b"LIST", b"strl", chunk(b"strh", strh_a) + chunk(b"strf", strf_a))
    hdrl += odml_list
    body = lst(b"LIST", b"hdrl", hdrl) + lst(b"LIST", b"movi", movi)
    if odml:
        assert body.index(b"movi") + 12 == movi_pos, (body.index(b"movi"), movi_pos)
    if with_idx1:
        body += chunk(b"idx1", idx1)
    return lst(b"RIFF", b"AVI ", body)


def strip_junk(data):
    """Drops JUNK and INFO chunks from an AVI file (idx1 offsets are relative to movi, so they hold)."""
    def walk(b):
        out = b""
        off = 0
        while off + 8 <= len(b):
            fcc = b[off:off + 4]
            size = struct.unpack("<I", b[off + 4:off + 8])[0]
            body = b[off + 8:off + 8 + size]
            off += 8 + size + (size & 1)
            if fcc == b"JUNK" or (fcc == b"LIST" and body[:4] == b"INFO"):
                continue
            if fcc in (b"RIFF", b"LIST") and body[:4] != b"movi":
                out += chunk(fcc, body[:4] + walk(body[4:]))
            else:
                out += chunk(fcc, body)
        return out
    return walk(data)


def make_avi():
    put("avifile", "dib_pcm_idx1.avi", avi(odml=False))
    put("avifile", "dib_odml.avi", avi(odml=True, with_idx1=False, with_audio=False))
    put("avifile", "dib_odml_idx1_pcm.avi", avi(odml=True))
    put("avifile", "dib_noindex.avi", avi(odml=False, with_idx1=False))
    put("avifile", "mjpeg.avi", strip_junk(ffmpeg(["-f", "lavfi", "-i", "testsrc=s=16x16:d=0.2:r=10", "-c:v",
                                                   "mjpeg", "-q:v", "31"], ".avi")))


# ---- WAV ----
def wav(channels, bits, rate, frames, extra=b""):
    block = channels * bits // 8
    samples = bytes((i * 37) & 0xFF for i in range(frames * block))
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, bits)
    return lst(b"RIFF", b"WAVE", chunk(b"fmt ", fmt) + extra + chunk(b"data", samples))


def make_wave():
    # The wave target takes its last four input bytes as the requested format.
    tail = struct.pack(">HBB", 18050, 1, 1)
    put("wave", "s16_mono.wav", wav(1, 16, 8000, 200) + tail)
    put("wave", "u8_stereo.wav", wav(2, 8, 11025, 200) + tail)
    put("wave", "s16_stereo_list.wav", wav(2, 16, 22050, 100, chunk(b"LIST", b"INFOISFT" + struct.pack(
        "<I", 4) + b"test")) + struct.pack(">HBB", 40000, 0, 0))


# ---- Exif ----
def ifd(entries, next_offset, base):
    """entries: (tag, type, count, value bytes); values over four bytes go after the IFD at `base`."""
    head = struct.pack("<H", len(entries))
    data = b""
    data_at = base + 2 + 12 * len(entries) + 4
    for tag, typ, count, value in entries:
        if len(value) <= 4:
            head += struct.pack("<HHI", tag, typ, count) + value.ljust(4, b"\0")
        else:
            head += struct.pack("<HHII", tag, typ, count, data_at + len(data))
            data += value + (b"\0" if len(value) & 1 else b"")
    return head + struct.pack("<I", next_offset) + data


def tiff():
    ifd0_at = 8
    make = b"Maker\0"
    exif_entries_len = 2 + 12 * 3 + 4 + 8
    ifd0 = [(0x010F, 2, len(make), make), (0x0112, 3, 1, struct.pack("<H", 6)),
            (0x011A, 5, 1, struct.pack("<II", 72, 1)), (0x8769, 4, 1, b"")]
    size0 = len(ifd(ifd0, 0, ifd0_at))
    exif_at = ifd0_at + size0
    interop_at = exif_at + exif_entries_len
    ifd1_at = interop_at + 2 + 12 + 4
    ifd0[3] = (0x8769, 4, 1, struct.pack("<I", exif_at))
    exif = ifd([(0x9000, 7, 4, b"0210"), (0x829A, 5, 1, struct.pack("<II", 1, 60)),
                (0xA005, 4, 1, struct.pack("<I", interop_at))], 0, exif_at)
    assert len(exif) == exif_entries_len
    interop = ifd([(0x0001, 2, 4, b"R98\0")], 0, interop_at)
    ifd1 = ifd([(0x0103, 3, 1, struct.pack("<H", 6)), (0x0201, 4, 1, struct.pack("<I", 0)),
                (0x0202, 4, 1, struct.pack("<I", 0))], 0, ifd1_at)
    return b"II*\0" + struct.pack("<I", ifd0_at) + ifd(ifd0, ifd1_at, ifd0_at) + exif + interop + ifd1


def make_exif():
    t = tiff()
    app1 = b"Exif\0\0" + t
    jpeg = b"\xFF\xD8" + b"\xFF\xE0" + struct.pack(">H", 16) + b"JFIF\0\1\1\0\0\1\0\1\0\0" + b"\xFF\xE1" + \
        struct.pack(">H", len(app1) + 2) + app1 + b"\xFF\xD9"
    put("exif", "exif_le.jpg", jpeg)
    put("exif", "tiff_le.tif", t)
    # The same directory in big-endian order, with only IFD0's Orientation.
    be = b"MM\0*" + struct.pack(">I", 8) + struct.pack(">H", 1) + struct.pack(">HHIHH", 0x0112, 3, 1, 3, 0) + \
        struct.pack(">I", 0)
    put("exif", "tiff_be.tif", be)


# ---- .reg text ----
def make_regtext():
    text = ("Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Demo]\r\n"
            "@=\"default\"\r\n"
            "\"Name\"=\"a \\\"quoted\\\" value\"\r\n"
            "\"Count\"=dword:0000002a\r\n"
            "\"Data\"=hex:00,80,45,00,\\\r\n  00\r\n"
            "\"Multi\"=hex(7):61,00,00,00,00,00\r\n"
            "\"Expand\"=hex(2):25,00,54,00,00,00\r\n"
            "\r\n[HKEY_CURRENT_USER\\Software\\Demo\\Sub]\r\n"
            "\"Gone\"=-\r\n"
            "\r\n[-HKEY_CURRENT_USER\\Software\\Old]\r\n")
    put("regtext", "sample_utf8.reg", text.encode())
    put("regtext", "sample_utf16.reg", b"\xFF\xFE" + text.encode("utf-16-le"))


# ---- MPEG pack headers ----
def make_mpeg_pack():
    put("mpeg_pack", "mpeg1_pack", b"\0\0\1\xBA\x21\0\1\0\1\x80\x1B\x91")
    put("mpeg_pack", "mpeg2_pack", b"\0\0\1\xBA\x44\0\4\0\4\1\1\x89\xC3\xF8")
    put("mpeg_pack", "no_pack", b"\0\0\1\xB3\x02\0")


# ---- ASF (indexer, SD-Video editor) ----
def make_asf():
    src = ["-f", "lavfi", "-i", "testsrc=s=16x16:d=0.3:r=10"]
    snd = ["-f", "lavfi", "-i", "sine=duration=0.3:sample_rate=8000"]
    mp4s = ffmpeg(src + ["-c:v", "mpeg4", "-vtag", "MP4S", "-q:v", "31", "-packet_size", "256"], ".asf")
    mp4s_snd = ffmpeg(src + snd + ["-map", "0", "-map", "1", "-c:v", "mpeg4", "-vtag", "MP4S", "-q:v", "31",
                                   "-c:a", "wmav2", "-b:a", "32k", "-packet_size", "256"], ".asf")
    wmv = ffmpeg(src + ["-c:v", "wmv2", "-q:v", "31", "-packet_size", "256"], ".asf")
    for target in ("indexer", "sdvideo"):
        put(target, "mp4s.asf", mp4s)
        put(target, "mp4s_wma.asf", mp4s_snd)
    put("indexer", "wmv2.asf", wmv)


# ---- catalogue registration ----
def make_catalogue():
    # The catalogue target takes its last input byte as the file's extension (avi, wmv, asf, dvr-ms,
    # mpg, wav, jpg, bmp).
    src = ["-f", "lavfi", "-i", "testsrc=s=16x16:d=0.2:r=10"]
    put("catalogue", "dib_pcm.avi", avi(odml=False) + b"\0")
    put("catalogue", "mjpeg.avi", strip_junk(ffmpeg(src + ["-c:v", "mjpeg", "-q:v", "31"], ".avi")) + b"\0")
    put("catalogue", "mp4s.wmv", ffmpeg(src + ["-c:v", "mpeg4", "-vtag", "MP4S", "-q:v", "31", "-packet_size",
                                              "256"], ".asf") + b"\1")
    mpeg_src = ["-f", "lavfi", "-i", "testsrc=s=16x16:d=0.12:r=25"]
    put("catalogue", "mpeg1.mpg", ffmpeg(mpeg_src + ["-c:v", "mpeg1video", "-q:v", "31", "-f", "mpeg"], ".mpg") +
        b"\4")
    put("catalogue", "s16_mono.wav", wav(1, 16, 8000, 200) + b"\5")
    put("catalogue", "picture.jpg", ffmpeg(src + ["-frames:v", "1", "-q:v", "31"], ".jpg") + b"\6")
    put("catalogue", "picture.bmp", ffmpeg(["-f", "lavfi", "-i", "testsrc=s=8x8", "-frames:v", "1",
                                             "-pix_fmt", "bgr24"], ".bmp") + b"\7")


# ---- recordings read by the DVR-MS conversion ----
def make_dvrms():
    # An ordinary ASF file with MPEG-2 pictures and MPEG-1 layer II sound; the recorder's own layout
    # (sound stream in the header extension) is dvrms_layout.dvr-ms, made once by the tests' DVR-MS
    # writer (tests/support/dvrms_fixture, with 1 KB packets) from 16x16 MPEG-2 pictures without B
    # pictures and 0.12 s of stereo layer II sound, and kept as it is.
    src = ["-f", "lavfi", "-i", "testsrc=s=16x16:d=0.12:r=25"]
    snd = ["-f", "lavfi", "-i", "sine=duration=0.12:sample_rate=16000"]
    put("dvrms", "mpeg2_mp2.asf", ffmpeg(src + snd + ["-map", "0", "-map", "1", "-c:v", "mpeg2video", "-q:v",
                                                       "31", "-c:a", "mp2", "-b:a", "32k", "-ac", "1",
                                                       "-packet_size", "512"], ".asf"))


def main():
    make_avi()
    make_wave()
    make_exif()
    make_regtext()
    make_mpeg_pack()
    make_asf()
    make_catalogue()
    make_dvrms()
    big = [os.path.join(d, f) for d, _, fs in os.walk(ROOT) for f in fs
           if os.path.getsize(os.path.join(d, f)) > 8192]
    if big:
        sys.exit("seeds over 8 KB: " + ", ".join(big))


if __name__ == "__main__":
    main()
