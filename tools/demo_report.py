#!/usr/bin/env python3
"""The demo call's media and log checked end to end, each check a line with its figure.

  demo_report.py RUN_DIR

RUN_DIR is a scripts/demo run folder (camera.y4m, display*.y4m, speaker.wav, rec/, home/).
The checks:
  Log order   klav_log.txt holds the call's milestones in the order a call passes them
              (the bandwidth estimate only when estimate_bandwidth is not false); the
              client writes only its log's first 10,000 lines to the file, and a file
              cut there says so. The call's length (for the rates below) and the
              adaptive steps come from the file, or from the client's standard output
              (klav.out, every line) when the file stops before the call's end
  Video out   the recorded video stream decodes without a word from ffmpeg, at least
              two thirds of the pictures the client's logged frame rates call for (20 a
              second at 30; each rate the quality ladder or media control logged holds
              from its line on), each picture's tag readable and naming a
              camera picture, and the decoded pictures against those camera pictures
              at least PSNR_FLOOR_DB on average (ffmpeg's psnr filter); H.263+ (with
              "codec = H263p" in klav.conf) at least H263_PSNR_FLOOR_DB
  Video in    at least 90% of the pictures shown are bit-identical (ffmpeg framemd5) to
              pictures decoded from the recorded stream, and the tags of those sent at the
              camera's size rise (modulo 60; a repeat is the camera's own, a step back
              fails); for H.263+, whose decoders may round the inverse transform
              differently, within SHOWN_H263_PSNR_DB of a decoded picture of the same tag
  Audio out   every recorded audio packet has payload type 102 and a 60-byte payload,
              at least 45 a second of call
  Speaker     after its first 2 s speaker.wav has sox's rough frequency within
              950-1050 Hz and an RMS amplitude above 0.05
  Adaptive    the recorded stream's picture sizes (ffprobe -show_frames) follow the
              transmit sizes the client's quality steps logged (and the encoder's
              re-creations a desktop share's rates cause), in order (one size all
              through when it logged none; a size kept less than BRIEF_SIZE_MS, or the
              last, may carry no picture); when it degraded, its first two steps came
              within DEGRADE_WITHIN_MS of the connect, and a lowered receive level reached
              mcu_peer as a far-end offer whose largest video format is the logged size
  Sharing     for a run that asked for the presentation token (scripts/demo --share): granted,
              mcu_peer saw the content channel opened and then the token released, and
              the recorded content decodes (ffmpeg) to at least one picture, unless the
              sharing dialog was ended at once by a run without a user (headless); refused,
              the client showed "Unable to share desktop" and opened no content channel.
              A run that never asked passes with "no share", unless mcu_peer was to answer
              a request (--token in mcu.flags, the flags the demo gave it): a share that
              never started
  Sanitizers  neither program's standard error (klav.err, mcu.err) holds a sanitizer's
              report (a data race, a memory error, undefined behaviour), for runs of a
              sanitizer tree's programs
Prints "Report: OK" and exits 0 when every check passes, else "Report: FAILED (...)", exit 1.
The decoding and comparing is left to ffmpeg, ffprobe and sox, which share no code with
the client; the recorded stream becomes Annex B through tools/h264_stream.py.
"""
import functools
import hashlib
import json
import math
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
# With "codec = H263p" in klav.conf the stream is H.263+ (RFC 2190 or RFC 4629 packets); its
# first passing run (20 s, the optimised tree) averaged 43.5 dB, and the floor is a little below.
H263_PSNR_FLOOR_DB = 41.0
# The share of the pictures the logged frame rates call for that a run must carry: 20 a
# second at 30, and as much less as a degraded call logged (7.5 at mpi 4 calls for 5).
MIN_PICTURE_SHARE = 2 / 3
FULL_FRAME_RATE = 30.0
MIN_SHOWN_MATCHING = 0.90
# H.263+: a shown picture matches a decoded one of its tag within this (every 4th luma
# sample); the first H.263+ runs' shown pictures were 57-63 dB from ffmpeg's.
SHOWN_H263_PSNR_DB = 50.0
SHOWN_PSNR_SAMPLE_STEP = 4
AUDIO_PAYLOAD_TYPE = 102
AUDIO_PAYLOAD_BYTES = 60
MIN_AUDIO_PACKETS_PER_SECOND = 45
TONE_HZ = (950, 1050)
MIN_TONE_RMS = 0.05
CAMERA_PICTURES = 60  # tools/tagged_video.py's default, looped by the file camera
# The monitor samples once a second, so its first two steps come at about 1 s and 2 s.
DEGRADE_WITHIN_MS = 3000
# A picture size the client kept for less than this (three pictures' time at 30 a second)
# may have carried no picture to the MCU.
BRIEF_SIZE_MS = 100

LOG_NAME = "home/.config/VELDMARK/Tallowbridge/klav_log.txt"
CONF_NAME = "home/.config/VELDMARK/Tallowbridge/klav.conf"
OUTPUT_NAME = "klav.out"  # the client's standard output: every log line, uncut
LOG_FILE_LINES = 10000  # the client writes its log's first 10,000 lines to the file
END_LINE = "ENDED ENDED ENDED ENDED ENDED"


def read_bytes(path):
    try:
        with open(path, "rb") as source:
            return source.read()
    except OSError:
        return b""


# --- Log ---

def conf_value(run, wanted, default):
    """The run's klav.conf value of a key (the last line wins), or the default."""
    found = default
    for line in read_bytes(os.path.join(run, CONF_NAME)).decode("latin-1").splitlines():
        key, _, value = line.partition("=")
        if key.strip() == wanted:
            found = value.strip()
    return found


def estimate_bandwidth(run):
    """Whether the run's klav.conf leaves the bandwidth estimate on (the last line wins)."""
    return conf_value(run, "estimate_bandwidth", "true").lower() not in ("false", "0", "no", "off")


def log_writes(log_lines):
    """The log lines the client wrote (each starts with its stamp; a text holding newlines
    continues on lines without one)."""
    return sum(1 for line in log_lines if re.match(r"\d+: ", line))


def read_logs(run):
    """klav_log.txt's lines, and the lines of the whole call: the file's, or the client's
    standard output's when the file stops before the call's end (at its cap)."""
    file_lines = read_bytes(os.path.join(run, LOG_NAME)).decode("latin-1").splitlines()
    if any(END_LINE in line for line in file_lines):
        return file_lines, file_lines
    output_lines = read_bytes(os.path.join(run, OUTPUT_NAME)).decode("latin-1").splitlines()
    if any(END_LINE in line for line in output_lines):
        return file_lines, output_lines
    return file_lines, file_lines


def ends_the_call(line):
    """The call's end: its end-of-call text ("Call ended by MCU.", ...) when it has one, else
    the client's last line. An end-of-call box shown on a screen stays up after the text (for
    as long as the UI script's rule leaves it), and that wait is no part of the call."""
    return "KLAV: Call ended" in line or END_LINE in line


def call_seconds(log_lines):
    """Seconds between the connect and the end, from the log's own stamps."""
    start = end = None
    for line in log_lines:
        stamp = line.split(":", 1)[0]
        if not stamp.isdigit():
            continue
        if "KLAV: Callback: Call connected" in line:
            start = int(stamp)
        elif ends_the_call(line) and end is None:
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
    wanted.append(END_LINE)
    found = 0
    for line in log_lines:
        if found < len(wanted) and wanted[found] in line:
            found += 1
    ok = found == len(wanted)
    figure = "%d of %d milestones in order" % (found, len(wanted))
    if not ok:
        figure += "; missing from \"%s\"" % wanted[found].strip()
        if log_writes(log_lines) >= LOG_FILE_LINES:
            figure += " (the file stops at its %d lines)" % LOG_FILE_LINES
    return ok, figure


# --- Adaptive quality ---

def log_stamp(line):
    stamp = line.split(":", 1)[0]
    return int(stamp) if stamp.isdigit() else None


def frame_sizes(stream):
    """The picture sizes of the stream (path, form) in order, each run of one size once."""
    stream_path, form = stream
    result = subprocess.run(["ffprobe", "-v", "error", "-f", form, "-show_frames",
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


def sizes_that_may_miss(changes):
    """The indexes of the logged sizes (size, stamp) no picture may have carried: the last (it
    may come too late for a picture to reach the MCU) and each the client kept for less than
    BRIEF_SIZE_MS (a share that starts and ends at once has the encoder made again twice in
    a few milliseconds, and a picture reaches the brief one or not)."""
    brief = {len(changes) - 1}
    for i, ((_, stamp), (_, after)) in enumerate(zip(changes, changes[1:])):
        if stamp is not None and after is not None and after - stamp < BRIEF_SIZE_MS:
            brief.add(i)
    return brief


def sizes_follow(recorded, expected, may_miss):
    """Whether the stream's runs of one size are the logged sizes in order, those in
    may_miss (indexes) perhaps missing: the sizes either side of a missing one then make
    one run."""
    @functools.lru_cache(maxsize=None)
    def follows(i, j):
        if j == len(expected):
            return i == len(recorded)
        size = expected[j]
        return ((i < len(recorded) and recorded[i] == size and follows(i + 1, j + 1))
                or (i > 0 and recorded[i - 1] == size and follows(i, j + 1))
                or (j in may_miss and follows(i, j + 1)))
    return follows(0, 0)


def check_adaptive(run, log_lines, stream):
    connected = None
    steps, tx_sizes, degrades, advertised = [], [], [], []
    for line in log_lines:
        if "KLAV: Callback: Call connected" in line:
            connected = log_stamp(line)
        # A share of the desktop takes part of the video's rate, and gives it back at its end:
        # media control makes the encoder again at the size the rate calls for.
        remade = re.search(r"KLAV: Video encoder re-created at (\d+x\d+):", line)
        if remade:
            tx_sizes.append((log_stamp(line), remade.group(1)))
            continue
        match = re.search(r"KLAV: ((Decreasing|Increasing) .*|Unable to degrade further)$", line)
        if not match:
            continue
        steps.append(match.group(1))
        size = re.search(r"tx video resolution to (\d+x\d+)", line)
        if size:
            tx_sizes.append((log_stamp(line), size.group(1)))
        if "Decreasing" in line and connected is not None:
            degrades.append(log_stamp(line) - connected)
        level = re.search(r"advertised rx video resolution to (\d+x\d+)", line)
        if level:
            advertised.append(level.group(1))
    recorded = frame_sizes(stream)
    if not recorded:
        return False, "no picture in the recorded stream"
    figure = "%d step(s) logged; stream sizes %s" % (len(steps), ", ".join(recorded))
    expected = [(recorded[0], None)]
    for stamp, size in tx_sizes:
        if size != expected[-1][0]:
            expected.append((size, stamp))
    if not sizes_follow(recorded, [size for size, _ in expected], sizes_that_may_miss(expected)):
        return False, figure + "; the log's sizes were %s" % ", ".join(s for s, _ in expected)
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


def y4m_picture_stream(path):
    """(width, height, picture) for each whole 4:2:0 picture of a Y4M file, read one at a
    time: a long call's display file is larger than memory (an hour at 640x480 is 48 GB)."""
    try:
        source = open(path, "rb")
    except OSError:
        return
    with source:
        header = source.readline()
        if not header.startswith(b"YUV4MPEG2"):
            return
        fields = {field[:1]: field[1:] for field in header.split()[1:]}
        width, height = int(fields.get(b"W", 0)), int(fields.get(b"H", 0))
        size = width * height + 2 * ((width // 2) * (height // 2))
        while source.readline().startswith(b"FRAME"):
            picture = source.read(size)
            if len(picture) < size:
                return
            yield width, height, picture


def picture_tag(picture, width, height):
    return tagged_video.read_tag(lambda x, y: picture[y * width + x], width, height)


def decode_md5s(stream):
    """ffmpeg's errors, the md5 of each picture it decodes from the stream (path, form), and
    each one's size in bytes."""
    stream_path, form = stream
    # framemd5 hashes the decoder's own pictures: -autoscale 0 keeps a size change unscaled.
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", form, "-i", stream_path,
                             "-autoscale", "0", "-f", "framemd5", "-"],
                            capture_output=True, text=True)
    rows = [line.split(",") for line in result.stdout.splitlines()
            if line and not line.startswith("#")]
    md5s = [row[-1].strip() for row in rows]
    sizes = [int(row[-2]) if len(row) > 1 and row[-2].strip().isdigit() else 0 for row in rows]
    return result.stderr.strip(), md5s, sizes


def decoded_tops(stream, size=None):
    """The luma of each decoded picture's top strip (where the tag is), each picture scaled to
    `size` (width, height), else to the stream's first size; with that size."""
    stream_path, form = stream
    probe = subprocess.run(["ffprobe", "-v", "error", "-f", form, "-select_streams", "v:0",
                            "-show_entries", "stream=width,height", "-of", "csv=p=0",
                            stream_path], capture_output=True, text=True).stdout.split(",")
    try:
        width, height = size if size else (int(probe[0]), int(probe[1]))
    except (ValueError, IndexError):
        return 0, 0, []
    strip_bytes = width * tagged_video.BLOCK
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", form, "-i", stream_path,
                          "-vf", "scale=%d:%d,crop=%d:%d:0:0" % (width, height, width,
                                                                 tagged_video.BLOCK),
                          "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                         capture_output=True).stdout
    return width, height, [raw[i:i + strip_bytes]
                           for i in range(0, len(raw) - strip_bytes + 1, strip_bytes)]


def psnr_average(stream, camera, tags):
    """ffmpeg's average PSNR of the decoded pictures against the camera pictures their
    tags name; the camera pictures are fed on ffmpeg's standard input in decoding order."""
    stream_path, form = stream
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
        result = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-f", form,
                                 "-i", stream_path, "-f", "yuv4mpegpipe", "-i", "pipe:0",
                                 "-lavfi", graph, "-f", "null", "-"],
                                stdin=reference, capture_output=True, text=True)
    match = re.search(r"PSNR .*average:(\S+)", result.stderr)
    if not match:
        return None
    return float("inf") if match.group(1) == "inf" else float(match.group(1))


# A line that sets the transmit frame rate: media control's interval (30 / mpi pictures a
# second) or a step of the quality ladder ("Decreasing tx video frame rate to 7.5fps").
FRAME_RATE_LINE = re.compile(
    r"KLAV: (?:set video encoder mpi: (\d+)$|.*\btx (?:video )?frame rate to ([\d.]+) ?fps)")


def logged_picture_rate(log_lines):
    """The pictures a second the client's logged frame rates call for, averaged over the call
    (from the connect to the end): 30 until a line sets another, each rate from its line on."""
    rate, start, end, pictures, at = FULL_FRAME_RATE, None, None, 0.0, None
    for line in log_lines:
        stamp = log_stamp(line)
        if stamp is None:
            continue
        if "KLAV: Callback: Call connected" in line:
            start = at = stamp
        elif ends_the_call(line) and end is None:
            end = stamp
        match = FRAME_RATE_LINE.search(line)
        if not match:
            continue
        if at is not None:
            pictures += rate * max(0, stamp - at) / 1000
            at = stamp
        new_rate = FULL_FRAME_RATE / int(match.group(1)) if match.group(1) else float(match.group(2))
        rate = new_rate if new_rate > 0 else rate
    if start is None or end is None or end <= start:
        return FULL_FRAME_RATE
    pictures += rate * max(0, end - at) / 1000
    return pictures * 1000 / (end - start)


def check_video_out(stream, camera, seconds, decoded, floor_db, logged_rate=FULL_FRAME_RATE):
    errors, md5s, _ = decoded
    # The tags are drawn for the camera's size: a stream that starts below it (a low call
    # rate) is read at that size too, as one that steps down is.
    width, height, tops = decoded_tops(stream, camera[:2])
    tags = [picture_tag(top, width, tagged_video.BLOCK) for top in tops]
    named = [tag for tag in tags if 0 <= tag < len(camera[2])]
    rate = len(md5s) / seconds if seconds > 0 else 0.0
    psnr = None
    if named and len(named) == len(tags):
        psnr = psnr_average(stream, camera, named)
    rate_floor = MIN_PICTURE_SHARE * logged_rate
    ok = (not errors and rate >= rate_floor and tags and len(named) == len(tags)
          and psnr is not None and psnr >= floor_db)
    figure = ("%d pictures (%.1f/s, floor %.1f of a logged %.1f), %d of %d tags name a camera "
              "picture, PSNR %s dB (floor %.1f)") % (
        len(md5s), rate, rate_floor, logged_rate, len(named), len(tags),
        "none" if psnr is None else "%.2f" % psnr, floor_db)
    if errors:
        figure += "; ffmpeg said: %s" % errors.splitlines()[0][:100]
    return ok, figure


def shown_md5s(path):
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "framemd5", "-"],
                            capture_output=True, text=True)
    return [line.split(",")[-1].strip() for line in result.stdout.splitlines()
            if line and not line.startswith("#")]


def decoded_lumas_by_tag(stream):
    """The luma of each picture ffmpeg decodes from the stream, by the tag it carries."""
    width, height, _ = decoded_tops(stream)
    stream_path, form = stream
    # The decoder's own 4:2:0 pictures, unconverted (a conversion to grey would rescale).
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", form, "-i", stream_path,
                          "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"], capture_output=True).stdout
    by_tag = {}
    luma_bytes = width * height
    picture_bytes = luma_bytes + 2 * ((width // 2) * (height // 2))
    for i in range(0, len(raw) - picture_bytes + 1, picture_bytes) if luma_bytes else ():
        luma = raw[i:i + luma_bytes]
        by_tag.setdefault(picture_tag(luma, width, height), []).append(luma)
    return width, height, by_tag


def sampled_luma_psnr(first, second):
    """PSNR of every SHOWN_PSNR_SAMPLE_STEP-th luma sample of two pictures of one size."""
    a, b = first[::SHOWN_PSNR_SAMPLE_STEP], second[::SHOWN_PSNR_SAMPLE_STEP]
    error = sum((x - y) * (x - y) for x, y in zip(a, b))
    return float("inf") if error == 0 else 10 * math.log10(255 * 255 * len(a) / error)


def check_video_in(display_paths, decoded, camera, stream):
    decoded_set = set(decoded[1])
    # Tags are read where the picture went out at the camera's size: a smaller picture that
    # adaptive quality chose carries its tag too small to be read back.
    camera_bytes = camera[0] * camera[1] * 3 // 2
    tagged_set = {md5 for md5, size in zip(decoded[1], decoded[2]) if size == camera_bytes}
    # H.263 leaves the inverse transform's rounding to each decoder (within IEEE 1180's
    # bounds), so the client's pictures and ffmpeg's differ by a little drift: a shown
    # picture then matches a decoded one of its tag that is within SHOWN_H263_PSNR_DB.
    h263 = stream[1] == "h263"
    decoded_width, decoded_height, lumas = decoded_lumas_by_tag(stream) if h263 else (0, 0, {})
    shown = matching = 0
    tags = []
    for path in display_paths:
        md5s = [] if h263 else shown_md5s(path)
        for index, (width, height, picture) in enumerate(y4m_picture_stream(path)):
            shown += 1
            tag = None
            if h263:
                tag = picture_tag(picture, width, height)
                same_size = (width, height) == (decoded_width, decoded_height)
                found = same_size and any(
                    sampled_luma_psnr(picture[:width * height], luma) >= SHOWN_H263_PSNR_DB
                    for luma in lumas.get(tag, []))
                tagged = (width, height) == (camera[0], camera[1])
            else:
                md5 = md5s[index] if index < len(md5s) else hashlib.md5(picture).hexdigest()
                found = md5 in decoded_set
                tagged = md5 in tagged_set
            if found:
                matching += 1
                if not tagged:
                    tags.append(None)
                else:
                    tags.append(tag if tag is not None else picture_tag(picture, width, height))
    falling, repeated, gaps = tag_steps(tags)
    unreadable = sum(1 for tag in tags if tag is not None and tag < 0)
    share = matching / shown if shown else 0.0
    ok = shown > 0 and share >= MIN_SHOWN_MATCHING and falling == 0 and unreadable == 0
    return ok, ("%d of %d shown pictures match the recorded stream (%.1f%%); tags: %d steps back, "
                "%d repeats, %d unreadable, %d gaps of unread tags") % (
                    matching, shown, 100 * share, falling, repeated, unreadable, gaps)


def tag_steps(tags):
    """Steps back, repeats and gaps in the tags of the matching shown pictures, in order.

    None stands for a picture whose tag was not read (it went out below the camera's size,
    as the video does while the desktop is sent): a step is counted only between two tags
    read with no such picture between them, and each run of them is one gap. Tags rise modulo
    CAMERA_PICTURES: a step of half of that or more is a step back. A step of 0 is no fault of
    the display: a camera that falls behind gives the encoder the same picture again, and the
    sent stream then carries that tag more than once."""
    falling = repeated = gaps = 0
    before = None
    gap = False
    for tag in tags:
        if tag is None:
            gaps += not gap
            gap = True
            continue
        if before is not None and not gap:
            step = (tag - before) % CAMERA_PICTURES
            repeated += step == 0
            falling += step >= CAMERA_PICTURES // 2
        before, gap = tag, False
    return falling, repeated, gaps


# --- The recorded video stream ---

def rtp_payload(packet):
    """The payload of an RTP packet (after CSRCs and extension, before padding), or b""."""
    if len(packet) < 12 or packet[0] >> 6 != 2:
        return b""
    start = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10 and len(packet) >= start + 4:
        start += 4 + 4 * struct.unpack_from(">H", packet, start + 2)[0]
    end = len(packet) - (packet[-1] if packet[0] & 0x20 and len(packet) > 12 else 0)
    return packet[start:end] if start < end else b""


def h263_depacketise(packets):
    """An H.263 bitstream from RTP packets: payload type 34 by RFC 2190 (modes A, B and C;
    a byte split between two packets by their EBIT and SBIT is joined), any other by
    RFC 4629 (the two zero bytes of a start code restored where P is set)."""
    out = bytearray()
    open_ebit = 0
    for packet in packets:
        payload = rtp_payload(packet)
        if len(packet) < 12 or len(payload) < 2:
            continue
        if packet[1] & 0x7F == 34:
            first = payload[0]
            sbit, ebit = (first >> 3) & 7, first & 7
            size = 4 if not first & 0x80 else (8 if not first & 0x40 else 12)
            data = bytearray(payload[size:])
            if not data:
                continue
            if sbit:
                mask = 0xFF >> sbit
                if open_ebit == 8 - sbit and out:
                    out[-1] = (out[-1] & ~mask & 0xFF) | (data[0] & mask)
                    data = data[1:]
                else:
                    data[0] &= mask
            out += data
            if ebit and out:
                out[-1] &= (0xFF << ebit) & 0xFF
            open_ebit = ebit
        else:
            header = payload[0] << 8 | payload[1]
            start = 2 + ((header >> 9) & 1) + ((header >> 3) & 0x3F)
            if header & 0x0400:
                out += b"\0\0"
            out += payload[start:]
    return bytes(out)


def write_video_stream(run, path):
    """Writes the recorded video as a file ffmpeg reads; returns (path, ffmpeg's format)."""
    packets = h264_stream.read_records(read_bytes(os.path.join(run, "rec", "video.rtp")))
    if conf_value(run, "codec", "H264") == "H263p":
        with open(path, "wb") as out:
            out.write(h263_depacketise(packets))
        return path, "h263"
    try:
        data = h264_stream.write_annexb(h264_stream.depacketise(packets))
    except h264_stream.StreamError as error:
        data = b""
        print("demo_report: the recorded video does not depacketise: %s" % error)
    with open(path, "wb") as out:
        out.write(data)
    return path, "h264"


# --- Sharing ---

REFUSAL_BOX = "box Error: Unable to share desktop"
DIALOG_ENDED_AT_ONCE = "ui script: dialog 131: left open; closed"
FLAGS_NAME = "mcu.flags"  # the flags the demo added to mcu_peer's command, one a line


def mcu_events(run):
    events = []
    for line in read_bytes(os.path.join(run, "mcu.jsonl")).decode("latin-1").splitlines():
        if line.startswith('{"event":'):
            try:
                events.append(json.loads(line))
            except ValueError:
                pass
    return events


def token_answer(run):
    """How mcu_peer was told to answer a request for the token (its --token, as the demo
    wrote its flags to mcu.flags, one a line; the last wins), or "" when it was not."""
    words = read_bytes(os.path.join(run, FLAGS_NAME)).decode("latin-1").split()
    answers = [after for flag, after in zip(words, words[1:]) if flag == "--token"]
    return answers[-1] if answers else ""


def check_sharing(run):
    names = [event.get("event") for event in mcu_events(run)]
    if "token_requested" not in names:
        # A run that meant to share and never asked has failed at its start, not passed.
        answer = token_answer(run)
        if answer:
            return False, "mcu_peer was to %s the token; the client never asked for it" % answer
        return True, "no share"
    err = read_bytes(os.path.join(run, "klav.err")).decode("latin-1")
    channels = [i for i, name in enumerate(names) if name == "content_channel"]
    if REFUSAL_BOX in err:
        if channels:
            return False, "refused, yet a content channel was opened"
        return True, "refused: \"Unable to share desktop\" shown"
    if not channels:
        return False, "asked for the token, no content channel opened"
    if "token_released" not in names[channels[0]:]:
        return False, "content channel opened, the token never released"
    packets = h264_stream.read_records(read_bytes(os.path.join(run, "rec", "content.rtp")))
    if DIALOG_ENDED_AT_ONCE in err:
        return True, ("granted and released; the dialog of a run without a user ended at "
                      "once (%d content packets)" % len(packets))
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "content.h264")
        try:
            data = h264_stream.write_annexb(h264_stream.depacketise(packets))
        except h264_stream.StreamError as error:
            return False, "the recorded content does not depacketise: %s" % error
        with open(path, "wb") as out:
            out.write(data)
        errors, md5s, _ = decode_md5s((path, "h264"))
    if errors or not md5s:
        return False, "%d content packets decode to %d pictures%s" % (
            len(packets), len(md5s), ": " + errors.splitlines()[0][:80] if errors else "")
    return True, "granted, %d content packets decode to %d pictures, released" % (
        len(packets), len(md5s))


# --- Audio ---

def rtp_payload_type_and_bytes(packet):
    if len(packet) < 12 or packet[0] >> 6 != 2:
        return None, 0
    return packet[1] & 0x7F, len(rtp_payload(packet))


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


# The first line of each report the sanitizers write to standard error.
SANITIZER_REPORTS = ("WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                     "runtime error:")


def check_sanitizers(run):
    found = {}
    for name in ("klav.err", "mcu.err"):
        for line in read_bytes(os.path.join(run, name)).decode("latin-1").splitlines():
            for report in SANITIZER_REPORTS:
                if report in line:
                    found.setdefault(name, []).append(line.strip())
    if not found:
        return True, "no report in klav.err or mcu.err"
    return False, "; ".join("%s: %d report(s), the first \"%s\"" % (name, len(lines), lines[0][:90])
                            for name, lines in sorted(found.items()))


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
    log_file_lines, log_lines = read_logs(run)
    seconds = call_seconds(log_lines)
    camera = y4m_pictures(read_bytes(os.path.join(run, "camera.y4m")))
    with tempfile.TemporaryDirectory() as scratch:
        stream = write_video_stream(run, os.path.join(scratch, "video.bits"))
        floor_db = H263_PSNR_FLOOR_DB if stream[1] == "h263" else PSNR_FLOOR_DB
        decoded = decode_md5s(stream)
        checks = [
            ("Log order", check_log(run, log_file_lines)),
            ("Video out", check_video_out(stream, camera, seconds, decoded, floor_db,
                                          logged_picture_rate(log_lines))),
            ("Video in", check_video_in(display_files(run), decoded, camera, stream)),
            ("Audio out", check_audio_out(os.path.join(run, "rec", "audio.rtp"), seconds)),
            ("Speaker", check_speaker(os.path.join(run, "speaker.wav"))),
            ("Adaptive", check_adaptive(run, log_lines, stream)),
            ("Sharing", check_sharing(run)),
            ("Sanitizers", check_sanitizers(run)),
        ]
    for name, (ok, figure) in checks:
        print("%-17s %s %s" % (name + ":", "ok  " if ok else "MISS", figure))
    missed = [name for name, (ok, _) in checks if not ok]
    print("Report:           %s" % ("OK" if not missed else "FAILED (%s)" % ", ".join(missed)))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
