#!/usr/bin/env python3
"""The client's CPU cost of a call against an ffmpeg pipeline doing the same coding work.

  klav_call_cpu.py BIN_DIR [SECONDS]

A loopback call of SECONDS (default 60): klav, headless, sends the tagged 640x480 camera
file at 30 pictures a second to `mcu_peer --echo --mirror`, which sends every packet back,
so the client encodes and decodes one 640x480 stream. The client's CPU seconds per second
of call (utime + stime from /proc/PID/stat, between the call's connection and its end)
stand beside those of ffmpeg encoding the same camera pictures with libx264
(-preset ultrafast -tune zerolatency) at the bit rate and picture rate the client sent
(read from mcu_peer's record), piped into a second ffmpeg decoding them to -f null
(both ffmpegs' CPU from the kernel's accounting of finished children; the median of three
runs). Prints both figures, their ratio (client / ffmpeg) and the client's CPU by thread
(/proc/PID/task), which tells the coding threads from the display and audio ones. Only the Python standard library is used;
ffmpeg must be installed.
"""
import math
import os
import random
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CONF_FOLDER = "home/.config/VELDMARK/Tallowbridge"
POLL_SECONDS = 0.1
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of the process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS  # fields 14 and 15 of stat(5)


def thread_cpu_seconds(pid):
    """{thread id: (name, utime + stime)} of the process's threads now."""
    threads = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return threads
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        threads[tid] = (name, (int(fields[11]) + int(fields[12])) / TICKS)
    return threads


def free_udp_port():
    """A UDP port below the range the system hands to unbound senders, free a moment ago."""
    try:
        low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(200):
        port = random.randint(max(1024, low - 16384), low - 1)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            probe.close()
    sys.exit("klav_call_cpu: no free UDP port")


def write_tone(path, seconds):
    with wave.open(path, "wb") as tone:
        tone.setnchannels(1)
        tone.setsampwidth(2)
        tone.setframerate(16000)
        samples = (int(16000 * math.sin(2 * math.pi * 1000 * i / 16000)) for i in range(16000 * seconds))
        tone.writeframes(b"".join(struct.pack("<h", s) for s in samples))


def read_records(path):
    """(payload bytes, pictures) of mcu_peer's record: 2-byte length, then an RTP packet."""
    data = open(path, "rb").read() if os.path.exists(path) else b""
    payload = pictures = offset = 0
    while offset + 2 <= len(data):
        length = data[offset] << 8 | data[offset + 1]
        packet = data[offset + 2:offset + 2 + length]
        offset += 2 + length
        if len(packet) >= 12:
            payload += len(packet) - 12 - 4 * (packet[0] & 0x0F)
            pictures += 1 if packet[1] & 0x80 else 0
    return payload, pictures


def start_mcu(bin_dir, run, seconds, client_port):
    err = open(os.path.join(run, "mcu.err"), "w+")
    mcu = subprocess.Popen(
        [os.path.join(bin_dir, "mcu_peer"), "--http-port", "0", "--udp-port", "0", "--echo", "--mirror",
         "--record", os.path.join(run, "rec"), "--hangup-after", str(seconds * 1000)],
        env=dict(os.environ, TB_PORT_MAP="5082=%d" % client_port),
        stdout=subprocess.DEVNULL, stderr=err)
    for _ in range(600):
        err.seek(0)
        for line in err.read().splitlines():
            if line.startswith("ready http="):
                return mcu, int(line.split()[1].split("=")[1])
        if mcu.poll() is not None:
            break
        time.sleep(0.05)
    mcu.kill()
    sys.exit("klav_call_cpu: mcu_peer did not start:\n" + open(os.path.join(run, "mcu.err")).read())


def run_client(bin_dir, run, http_port, client_port, seconds):
    """The call; returns (client CPU seconds, call seconds, log text)."""
    home = os.path.join(run, "home")
    log_path = os.path.join(run, CONF_FOLDER, "klav_log.txt")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               XDG_CACHE_HOME=home + "/.cache", TB_PLATFORM="headless", TB_CAMERA="headless",
               TB_SOUND="headless", TB_PORT_MAP="80=%d,5082=%d" % (http_port, client_port),
               TB_CAMERA_Y4M=os.path.join(run, "camera.y4m"), TB_MIC_WAV=os.path.join(run, "tone.wav"),
               TB_SPEAKER_WAV=os.path.join(run, "speaker.wav"),
               # The idle reading pinned between the quality steps' thresholds, as the demo
               # does: the transmit size then stays 640x480 all through the call.
               TB_CPU_IDLE=os.environ.get("TB_CPU_IDLE", "10"))
    env.pop("TB_DISPLAY_Y4M", None)  # no picture file: writing it is no coding work
    with open(os.path.join(run, "klav.out"), "w") as out:
        client = subprocess.Popen([os.path.join(bin_dir, "klav"), "kwe:demo@127.0.0.1"], env=env,
                                  stdout=out, stderr=subprocess.STDOUT)
    start = end = last = None
    last_seen = {}
    deadline = time.monotonic() + seconds + 120
    text = ""
    while client.poll() is None and time.monotonic() < deadline:
        sample = (time.monotonic(), cpu_seconds(client.pid), thread_cpu_seconds(client.pid))
        try:
            text = open(log_path, errors="replace").read()
        except OSError:
            text = ""
        if sample[1] is not None:
            last = sample
            if start is None and "Callback: Call connected" in text:
                start = sample
            if start is not None and end is None:
                # Threads end before the call's last line: each keeps its last figure.
                last_seen.update(sample[2])
                if "ENDED ENDED ENDED ENDED ENDED" in text:
                    end = sample
        time.sleep(POLL_SECONDS)
    if client.poll() is None:
        client.kill()
    client.wait()
    try:
        text = open(log_path, errors="replace").read()
    except OSError:
        pass
    # The call's last line comes just before the process ends: when no poll saw it while the
    # process lived, the call ended after the last sample taken, which stands for its end.
    if start is not None and end is None and "ENDED ENDED ENDED ENDED ENDED" in text:
        end = last
    if start is None or end is None:
        return None, None, text, {}
    # CPU seconds of the call by thread name (threads of one name summed).
    by_name = {}
    for tid, (name, seconds) in last_seen.items():
        before = start[2].get(tid, (name, 0.0))[1]
        by_name[name] = by_name.get(name, 0.0) + seconds - before
    return end[1] - start[1], end[0] - start[0], text, by_name


def ffmpeg_cpu(camera, pictures, rate, bits_per_second):
    """CPU seconds of libx264 encoding `pictures` camera pictures, piped into a decoding ffmpeg."""
    encode = ("ffmpeg -v error -stream_loop -1 -r %s -i %s -frames:v %d -c:v libx264 -preset ultrafast "
              "-tune zerolatency -b:v %d -maxrate %d -bufsize %d -r %s -f h264 -" %
              (rate, camera, pictures, bits_per_second, bits_per_second, bits_per_second, rate))
    decode = "ffmpeg -v error -f h264 -i - -f null -"
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    subprocess.run("%s | %s" % (encode, decode), shell=True, check=True)
    took = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), took


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bin_dir = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    for tool in ("ffmpeg",):
        if shutil.which(tool) is None:
            sys.exit("klav_call_cpu: %s missing" % tool)
    run = tempfile.mkdtemp(prefix="klav_call_cpu.")
    try:
        os.makedirs(os.path.join(run, CONF_FOLDER))
        os.makedirs(os.path.join(run, "home/.local/share"))
        os.makedirs(os.path.join(run, "home/.cache"))
        with open(os.path.join(run, CONF_FOLDER, "klav.conf"), "w") as conf:
            conf.write("estimate_bandwidth = true\n")
        camera = os.path.join(run, "camera.y4m")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools/tagged_video.py"), "write", camera], check=True)
        write_tone(os.path.join(run, "tone.wav"), 10)
        client_cpu = call_seconds = None
        for _ in range(3):  # the client's port is picked, then bound by the client: retried if taken
            os.makedirs(os.path.join(run, "rec"), exist_ok=True)
            client_port = free_udp_port()
            mcu, http_port = start_mcu(bin_dir, run, seconds, client_port)
            try:
                client_cpu, call_seconds, log, by_thread = run_client(bin_dir, run, http_port, client_port,
                                                                      seconds)
            finally:
                mcu.terminate()
                mcu.wait()
            if "Could not open the media UDP port" not in log:
                break
        if client_cpu is None:
            sys.exit("klav_call_cpu: the call did not connect and end; the client said:\n" +
                     open(os.path.join(run, "klav.out"), errors="replace").read()[-2000:])
        payload, pictures = read_records(os.path.join(run, "rec/video.rtp"))
        bits_per_second = int(payload * 8 / call_seconds)
        rate = pictures / call_seconds
        # The pipeline three times, the median taken: a busy machine moves single runs a lot.
        runs = sorted(ffmpeg_cpu(camera, pictures, "%.3f" % rate, bits_per_second) for _ in range(3))
        ffmpeg_seconds, ffmpeg_wall = runs[1]
        ours = client_cpu / call_seconds
        theirs = ffmpeg_seconds / call_seconds
        print("call %.1f s: video out %.1f pictures/s at %d kbit/s (640x480)" %
              (call_seconds, rate, bits_per_second // 1000))
        print("%-34s %10s %14s" % ("", "CPU s", "CPU s per s"))
        print("%-34s %10.2f %14.3f" % ("klav (whole client)", client_cpu, ours))
        print("%-34s %10.2f %14.3f" % ("ffmpeg libx264 | ffmpeg decode", ffmpeg_seconds, theirs))
        print("ratio klav / ffmpeg: %.2f (target at most 1.5); ffmpeg took %.1f s of wall time "
              "(median of %s CPU s)" % (ours / theirs, ffmpeg_wall, ", ".join("%.2f" % r[0] for r in runs)))
        print("klav by thread (CPU s per s of call):")
        for name, spent in sorted(by_thread.items(), key=lambda item: -item[1]):
            if spent / call_seconds >= 0.002:
                print("  %-20s %6.3f" % (name, spent / call_seconds))
    finally:
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    main()
