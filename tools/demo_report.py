#!/usr/bin/env python3
"""The demo call's media and log checked end to end, each check a line with its figure.

  demo_report.py RUN_DIR

RUN_DIR is a scripts/demo run folder (camera.y4m, display*.y4m, speaker.wav, rec/, home/).
The checks:
  Log order   klav_log.txt holds the call's milestones in the order a call passes them
              (the bandwidth estimate only when estimate_bandwidth is not false)
  Video out   the recorded video stream decodes without a word from ffmpeg, at least
              20 pictures a second of call, each picture's tag readable and naming a
              camera picture, and the decoded pictures against those camera pictures
              at least PSNR_FLOOR_DB on average (ffmpeg's psnr filter)
  Video in    at least 90% of the pictures shown are bit-identical (ffmpeg framemd5) to
              pictures decoded from the recorded stream, and the tags of those sent at the
              camera's size rise (modulo 60; a repeat is the camera's own, a step back fails)
  Audio out   every recorded audio packet has payload type 102 and a 60-byte payload,
              at least 45 a second of call
  Speaker     after its first 2 s speaker.wav has sox's rough frequency within
              950-1050 Hz and an RMS amplitude above 0.05
  Adaptive    the recorded stream's picture sizes (ffprobe -show_frames) follow the
              transmit sizes the client's quality steps logged, in order (one size all
              through when it logged none); when it degraded, its first two steps came
              within DEGRADE_WITHIN_MS of the connect, and a lowered receive level reached
              mcu_peer as a far-end offer whose largest video format is the logged size
Prints "Report: OK" and exits 0 when every check passes, else "Report: FAILED (...)", exit 1.
The decoding and comparing is left to ffmpeg, ffprobe and sox, which share no code with
the client; the recorded stream becomes Annex B through tools/h264_stream.py.
"""
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOOLS)
import h264_stream  # noqa: E402
import tagged_video  # noqa: E402

# The first passing run (20 s, loopback MCU) averaged 45.0 dB; a little below it, so
# that a run no worse than that passes and a damaged picture path does not.
PSNR_FLOOR_DB = 43.0
MIN_PICTURES_PER_SECOND = 20
MIN_SHOWN_MATCHING = 0.90
AUDIO_PAYLOAD_TYPE = 102
AUDIO_PAYLOAD_BYTES = 60
MIN_AUDIO_PACKETS_PER_SECOND = 45
TONE_HZ = (950, 1050)
MIN_TONE_RMS = 0.05
CAMERA_PICTURES = 60  # tools/tagged_video.py's default, looped by the file camera
# The monitor samples once a second, so its first two steps come at about 1 s and 2 s.
DEGRADE_WITHIN_MS = 3000

LOG_NAME = "home/.config/VELDMARK/Tallowbridge/klav_log.txt"
CONF_NAME = "home/.config/VELDMARK/Tallowbridge/klav.conf"


def read_bytes(path):
    try:
        with open(path, "rb") as source:
            return source.read()
    except OSError:
        return b""


# --- Log ---

def estimate_bandwidth(run):
    """Whether the run's klav.conf leaves the bandwidth estimate on (the last line wins)."""
    on = True
    for line in read_bytes(os.path.join(run, CONF_NAME)).decode("latin-1").splitlines():
        key, _, value = line.partition("=")
        if key.strip() == "estimate_bandwidth":
            on = value.strip().lower() not in ("false", "0", "no", "off")
    return on


def call_seconds(log_lines):
    """Milliseconds between the connect and the end, from the log's own stamps."""
    start = end = None
    for line in log_lines:
        stamp = line.split(":", 1)[0]
        if not stamp.isdigit():
            continue
        if "KLAV: Callback: Call connected" in line:
            start = int(stamp)
        elif "ENDED ENDED ENDED ENDED ENDED" in line:
            end = int(stamp)
    return (end - start) / 1000 if start is not None and end is not None and end > start else 0.0


def check_log(run, log_lines):
    wanted = []
    if estimate_bandwidth(run):
        wanted.append("Estimated bandwidth - ")
    wanted += ["Calling demo@127.0.0.1. Tx = ", "Callback: Call connected",
               "Callback: Remote Capabilities"]
    wanted += ["%s: Created Successfully" % channel for channel in
               ("Audio Transmit", "Audio Receive", "Video Receive", "Content Receive",
                "Video Transmit")]
    wanted.append("ENDED ENDED ENDED ENDED ENDED")
    found = 0
    for line in log_lines:
        if found < len(wanted) and wanted[found] in line:
            found += 1
    ok = found == len(wanted)
    figure = "%d of %d milestones in order" % (found, len(wanted))
    if not ok:
        figure += "; missing from \"%s\"" % wanted[found].strip()
    return ok, figure


# --- Adaptive quality ---

def log_stamp(line):
    stamp = line.split(":", 1)[0]
    return int(stamp) if stamp.isdigit() else None


def frame_sizes(stream_path):
    """The picture sizes of the stream in order, each run of one size once."""
    result = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-show_frames",
                             "-show_entries", "frame=width,height", "-of", "csv=p=0",
                             stream_path], capture_output=True, text=True)
    sizes = []
    for line in result.stdout.splitlines():
        size = "x".join(line.strip().split(",")[:2])
        if size and (not sizes or sizes[-1] != size):
            sizes.append(size)
    return sizes


def mcu_offer_sizes(run):
    """The video sizes of each far-end offer mcu_peer reported, in order."""
    offers = []
    for line in read_bytes(os.path.join(run, "mcu.jsonl")).decode("latin-1").splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "remote_capabilities" and event.get("far_end_offer") == 1:
            offers.append(event.get("video_formats", []))
    return offers


def check_adaptive(run, log_lines, stream_path):
    connected = None
    steps, tx_sizes, degrades, advertised = [], [], [], []
    for line in log_lines:
        if "KLAV: Callback: Call connected" in line:
            connected = log_stamp(line)
        match = re.search(r"KLAV: ((Decreasing|Increasing) .*|Unable to degrade further)$", line)
        if not match:
            continue
        steps.append(match.group(1))
        size = re.search(r"tx video resolution to (\d+x\d+)", line)
        if size:
            tx_sizes.append(size.group(1))
        if "Decreasing" in line and connected is not None:
            degrades.append(log_stamp(line) - connected)
        level = re.search(r"advertised rx video resolution to (\d+x\d+)", line)
        if level:
            advertised.append(level.group(1))
    recorded = frame_sizes(stream_path)
    if not recorded:
        return False, "no picture in the recorded stream"
    figure = "%d step(s) logged; stream sizes %s" % (len(steps), ", ".join(recorded))
    # The last change may come too late for a picture of its size to reach the MCU.
    expected = [recorded[0]] + tx_sizes
    if recorded != expected and recorded != expected[:-1]:
        return False, figure + "; the log's sizes were %s" % ", ".join(expected)
    if degrades:
        late = [ms for ms in degrades[:2] if ms > DEGRADE_WITHIN_MS]
        figure += "; first degrade steps %s ms after the connect" % \
            " and ".join(str(ms) for ms in degrades[:2])
        if len(degrades) < 2 or late:
            return False, figure
    offers = mcu_offer_sizes(run)
    for size in advertised:
        largest = [o for o in offers[1:] if o and max(
            (int(w) * int(h), "%sx%s" % (w, h)) for w, h in (x.split("x") for x in o))[1] == size]
        if not largest:
            return False, figure + "; no far-end offer up to %s reached mcu_peer" % size
        figure += "; mcu_peer's re-offer up to %s" % size
    return True, figure


# --- Pictures ---

def y4m_pictures(data):
    """(width, height, pictures) of a Y4M's whole 4:2:0 pictures."""
    end = data.find(b"\n")
    if not data.startswith(b"YUV4MPEG2") or end < 0:
        return 0, 0, []
    fields = {field[:1]: field[1:] for field in data[:end].split()[1:]}
    width, height = int(fields.get(b"W", 0)), int(fields.get(b"H", 0))
    size = width * height + 2 * ((width // 2) * (height // 2))
    pictures, position = [], end + 1
    while data.startswith(b"FRAME", position):
        start = data.find(b"\n", position) + 1
        if start == 0 or start + size > len(data):
            break
        pictures.append(data[start:start + size])
        position = start + size
    return width, height, pictures


def picture_tag(picture, width, height):
    return tagged_video.read_tag(lambda x, y: picture[y * width + x], width, height)


def decode_md5s(stream_path):
    """ffmpeg's errors, the md5 of each picture it decodes from Annex B, and each one's size
    in bytes."""
    # framemd5 hashes the decoder's own pictures: -autoscale 0 keeps a size change unscaled.
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", stream_path,
                             "-autoscale", "0", "-f", "framemd5", "-"],
                            capture_output=True, text=True)
    rows = [line.split(",") for line in result.stdout.splitlines()
            if line and not line.startswith("#")]
    md5s = [row[-1].strip() for row in rows]
    sizes = [int(row[-2]) if len(row) > 1 and row[-2].strip().isdigit() else 0 for row in rows]
    return result.stderr.strip(), md5s, sizes


def decoded_tops(stream_path):
    """The luma of each decoded picture's top strip (where the tag is), with the size."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0",
                            "-show_entries", "stream=width,height", "-of", "csv=p=0",
                            stream_path], capture_output=True, text=True).stdout.split(",")
    try:
        width, height = int(probe[0]), int(probe[1])
    except (ValueError, IndexError):
        return 0, 0, []
    strip_bytes = width * tagged_video.BLOCK
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", stream_path,
                          "-vf", "scale=%d:%d,crop=%d:%d:0:0" % (width, height, width,
                                                                 tagged_video.BLOCK),
                          "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                         capture_output=True).stdout
    return width, height, [raw[i:i + strip_bytes]
                           for i in range(0, len(raw) - strip_bytes + 1, strip_bytes)]


def psnr_average(stream_path, camera, tags):
    """ffmpeg's average PSNR of the decoded pictures against the camera pictures their
    tags name; the camera pictures are fed on ffmpeg's standard input in decoding order."""
    width, height, pictures = camera
    header = b"YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n" % (width, height)
    # Each input counts its own pictures, so the pairs go by index, not by time stamp.
    graph = ("[0:v]scale=%d:%d,format=yuv420p,settb=1/30,setpts=N[decoded];"
             "[1:v]settb=1/30,setpts=N[source];"
             "[decoded][source]psnr" % (width, height))
    with tempfile.TemporaryFile() as reference:
        reference.write(header)
        for tag in tags:
            reference.write(b"FRAME\n" + pictures[tag])
        reference.seek(0)
        result = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-f", "h264",
                                 "-i", stream_path, "-f", "yuv4mpegpipe", "-i", "pipe:0",
                                 "-lavfi", graph, "-f", "null", "-"],
                                stdin=reference, capture_output=True, text=True)
    match = re.search(r"PSNR .*average:(\S+)", result.stderr)
    if not match:
        return None
    return float("inf") if match.group(1) == "inf" else float(match.group(1))


def check_video_out(stream_path, camera, seconds, decoded):
    errors, md5s, _ = decoded
    width, height, tops = decoded_tops(stream_path)
    tags = [picture_tag(top, width, tagged_video.BLOCK) for top in tops]
    named = [tag for tag in tags if 0 <= tag < len(camera[2])]
    rate = len(md5s) / seconds if seconds > 0 else 0.0
    psnr = None
    if named and len(named) == len(tags):
        psnr = psnr_average(stream_path, camera, named)
    ok = (not errors and rate >= MIN_PICTURES_PER_SECOND and tags and len(named) == len(tags)
          and psnr is not None and psnr >= PSNR_FLOOR_DB)
    figure = "%d pictures (%.1f/s), %d of %d tags name a camera picture, PSNR %s dB (floor %.1f)" % (
        len(md5s), rate, len(named), len(tags),
        "none" if psnr is None else "%.2f" % psnr, PSNR_FLOOR_DB)
    if errors:
        figure += "; ffmpeg said: %s" % errors.splitlines()[0][:100]
    return ok, figure


def shown_md5s(path):
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "framemd5", "-"],
                            capture_output=True, text=True)
    return [line.split(",")[-1].strip() for line in result.stdout.splitlines()
            if line and not line.startswith("#")]


def check_video_in(display_paths, decoded, camera):
    decoded_set = set(decoded[1])
    # Tags are read where the picture went out at the camera's size: a smaller picture that
    # adaptive quality chose carries its tag too small to be read back.
    camera_bytes = camera[0] * camera[1] * 3 // 2
    tagged_set = {md5 for md5, size in zip(decoded[1], decoded[2]) if size == camera_bytes}
    shown = matching = 0
    tags = []
    for path in display_paths:
        width, height, pictures = y4m_pictures(read_bytes(path))
        md5s = shown_md5s(path)
        for index, picture in enumerate(pictures):
            shown += 1
            md5 = md5s[index] if index < len(md5s) else hashlib.md5(picture).hexdigest()
            if md5 in decoded_set:
                matching += 1
                if md5 in tagged_set:
                    tags.append(picture_tag(picture, width, height))
    # Rising modulo 60: each matching picture's tag is a little after the one before. A
    # step of 0 is no fault of the display: a camera that falls behind gives the encoder
    # the same picture again, and the sent stream then carries that tag more than once.
    steps = [(after - before) % CAMERA_PICTURES for before, after in zip(tags, tags[1:])]
    unreadable = sum(1 for tag in tags if tag < 0)
    repeated = sum(1 for step in steps if step == 0)
    falling = sum(1 for step in steps if step >= CAMERA_PICTURES // 2)
    share = matching / shown if shown else 0.0
    ok = shown > 0 and share >= MIN_SHOWN_MATCHING and falling == 0 and unreadable == 0
    return ok, ("%d of %d shown pictures match the recorded stream (%.1f%%); tags: %d steps back, "
                "%d repeats, %d unreadable") % (matching, shown, 100 * share, falling, repeated,
                                                 unreadable)


# --- Audio ---

def rtp_payload_type_and_bytes(packet):
    if len(packet) < 12 or packet[0] >> 6 != 2:
        return None, 0
    start = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10 and len(packet) >= start + 4:
        start += 4 + 4 * struct.unpack_from(">H", packet, start + 2)[0]
    end = len(packet) - (packet[-1] if packet[0] & 0x20 else 0)
    return packet[1] & 0x7F, end - start


def check_audio_out(path, seconds):
    packets = h264_stream.read_records(read_bytes(path))
    good = sum(1 for packet in packets
               if rtp_payload_type_and_bytes(packet) == (AUDIO_PAYLOAD_TYPE, AUDIO_PAYLOAD_BYTES))
    rate = len(packets) / seconds if seconds > 0 else 0.0
    ok = packets and good == len(packets) and rate >= MIN_AUDIO_PACKETS_PER_SECOND
    return ok, "%d packets (%.1f/s), %d with payload type %d and a %d-byte payload" % (
        len(packets), rate, good, AUDIO_PAYLOAD_TYPE, AUDIO_PAYLOAD_BYTES)


def check_speaker(path):
    if not os.path.isfile(path):
        return False, "no speaker.wav"
    # The first 2 s hold the call's start: silence while the channels come up.
    result = subprocess.run(["sox", path, "-n", "trim", "2", "stat"], capture_output=True, text=True)
    stats = {}
    for line in result.stderr.splitlines():
        key, _, value = line.partition(":")
        stats[" ".join(key.split())] = value.strip()
    try:
        frequency = float(stats["Rough frequency"])
        rms = float(stats["RMS amplitude"])
    except (KeyError, ValueError):
        return False, "sox read no statistics: %s" % result.stderr.strip()[:100]
    ok = TONE_HZ[0] <= frequency <= TONE_HZ[1] and rms > MIN_TONE_RMS
    return ok, "rough frequency %.0f Hz (%d-%d), RMS %.3f (above %.2f)" % (
        frequency, TONE_HZ[0], TONE_HZ[1], rms, MIN_TONE_RMS)


def display_files(run):
    """display.y4m, then display.1.y4m, ...: a file at each change of picture size."""
    paths = []
    if os.path.isfile(os.path.join(run, "display.y4m")):
        paths.append(os.path.join(run, "display.y4m"))
        n = 1
        while os.path.isfile(os.path.join(run, "display.%d.y4m" % n)):
            paths.append(os.path.join(run, "display.%d.y4m" % n))
            n += 1
    return paths


def main(arguments):
    if len(arguments) != 1 or not os.path.isdir(arguments[0]):
        raise SystemExit(__doc__)
    run = arguments[0]
    log_lines = read_bytes(os.path.join(run, LOG_NAME)).decode("latin-1").splitlines()
    seconds = call_seconds(log_lines)
    camera = y4m_pictures(read_bytes(os.path.join(run, "camera.y4m")))
    with tempfile.TemporaryDirectory() as scratch:
        stream = os.path.join(scratch, "video.264")
        try:
            units = h264_stream.depacketise(
                h264_stream.read_records(read_bytes(os.path.join(run, "rec", "video.rtp"))))
            with open(stream, "wb") as out:
                out.write(h264_stream.write_annexb(units))
        except h264_stream.StreamError as error:
            with open(stream, "wb"):
                pass
            print("demo_report: the recorded video does not depacketise: %s" % error)
        decoded = decode_md5s(stream)
        checks = [
            ("Log order", check_log(run, log_lines)),
            ("Video out", check_video_out(stream, camera, seconds, decoded)),
            ("Video in", check_video_in(display_files(run), decoded, camera)),
            ("Audio out", check_audio_out(os.path.join(run, "rec", "audio.rtp"), seconds)),
            ("Speaker", check_speaker(os.path.join(run, "speaker.wav"))),
            ("Adaptive", check_adaptive(run, log_lines, stream)),
        ]
    for name, (ok, figure) in checks:
        print("%-17s %s %s" % (name + ":", "ok  " if ok else "MISS", figure))
    missed = [name for name, (ok, _) in checks if not ok]
    print("Report:           %s" % ("OK" if not missed else "FAILED (%s)" % ", ".join(missed)))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
