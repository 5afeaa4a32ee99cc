// tests/support/private_pulse.h: a private PulseAudio for the sound layer's real-time tests:
// a 16 kHz mono null sink is the default sink, and its monitor (what the sink played, bit for
// bit) the default source, or a source of its own remapped from the monitor as a microphone
// is, or the monitor of a second null sink (the room) that a module-loopback of a given
// latency feeds from the first at 70% volume: an echo path with a real server's buffers. The
// loopback keeps one rate (adjust_time=0): left to steer its latency it resamples now and
// then, and its echo drifts by a few samples a second, which no room does and which costs any
// linear canceller 10-25 dB. Programs reach it on its own protocol (TB_SOUND=pulse) or through
// ALSA's pulse PCM ("default") under a private HOME (backend_under_test), and sound_check runs
// against it; another program (the client in a home of its own) takes client_environment()
// and, for ALSA, the set-up in its HOME (write_alsa_config). The
// server runs at the normal priority (with real-time scheduling, measured on a loaded machine,
// the echo of whole calls came 1-11 dB down where it came 26-32 dB down without). It can be
// stopped for a while (pause_ms): every stream's buffer then jumps. Inline, as the other test supports: the source folder is known to test programs only.
#pragma once
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/oracle_tool.h"

class private_pulse {
 public:
  enum class microphone { monitor, remapped, room };

  // `room_ms`: the room's latency (microphone::room).
  explicit private_pulse(microphone mic, int room_ms = 0) {
    std::string found;
    if (oracle_tool_run({"sh", "-c", "command -v pulseaudio"}, &found) != 0) {
      skip_reason_ = "pulseaudio is not installed (scripts/install-deps installs it)";
      return;
    }
    run_ = scratch_.path() + "/run";
    home_ = scratch_.path() + "/home";
    if (scratch_.path().empty() || oracle_tool_run({"mkdir", "-p", run_, home_}, nullptr) != 0) {
      skip_reason_ = "no scratch directory";
      return;
    }
    socket_ = run_ + "/native";
    std::string script =
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ +
        "\n"
        "load-module module-null-sink sink_name=tb_null rate=16000 channels=1 format=s16le\n"
        "set-default-sink tb_null\n";
    if (mic == microphone::monitor) script += "set-default-source tb_null.monitor\n";
    if (mic == microphone::remapped)
      script +=
          "load-module module-remap-source source_name=tb_mic master=tb_null.monitor\n"
          "set-default-source tb_mic\n";
    if (mic == microphone::room) {
      room_ms_ = room_ms;
      script += "load-module module-null-sink sink_name=tb_room rate=16000 channels=1 "
                "format=s16le\n"
                "load-module " + room_module_text() + "\n"
                "set-default-source tb_room.monitor\n";
    }
    oracle_write_file(scratch_.path() + "/server.pa",
                      std::vector<uint8_t>(script.begin(), script.end()));
    write_alsa_config(home_);
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"env", "HOME=" + home_, "XDG_RUNTIME_DIR=" + run_, "pulseaudio",
                                 "-n", "-F", scratch_.path() + "/server.pa", "--daemonize=no",
                                 "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes"});
    // Ready when its socket answers (pactl is part of the same package's client side); the
    // bound only guards against a server that never comes up.
    if (server_->started() && eventually([&] { return pactl({"info"}, nullptr) == 0; })) {
      if (mic == microphone::room) room_at_70_percent();
      return;
    }
    skip_reason_ = "the private PulseAudio did not start in this sandbox";
  }

  bool ready() const { return skip_reason_.empty(); }
  // The sound backend (TB_SOUND) through which the programs of the tests reach the server:
  // TB_PULSE_TEST_SOUND when it names one (alsa: ALSA's pulse PCM; pulse: the server's own
  // protocol), else alsa, the product's default.
  static std::string backend_under_test() {
    const char* named = std::getenv("TB_PULSE_TEST_SOUND");
    return named && std::string(named) == "pulse" ? "pulse" : "alsa";
  }
  // The variables a program needs beside an ALSA set-up in its HOME to reach the server.
  std::vector<std::string> client_environment() const { return {"PULSE_SERVER=unix:" + socket_}; }
  // ALSA's default PCM and control through the server, for a program whose HOME is `home`.
  static void write_alsa_config(const std::string& home) {
    const std::string asoundrc = "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
    oracle_write_file(home + "/.asoundrc", std::vector<uint8_t>(asoundrc.begin(), asoundrc.end()));
  }
  // Stops the server for `milliseconds` (SIGSTOP, then SIGCONT): its clients' streams run dry
  // and fill up meanwhile, and the server takes up their buffers again where it left them.
  // The stop is real time to a real server (no test clock reaches it): a steady-clock deadline.
  // The room then holds what it held before: a stop while the microphone records grows the
  // loopback's buffer by up to the stop's length (the monitor hands over at once what the stop
  // held back, and at adjust_time=0 the loopback never gives it up), so that a 60 ms room held
  // 150-170 ms from the first stop on, for the server's whole life. A room does not grow when
  // a server stalls: the loopback is loaded again, as it was.
  void pause_ms(int milliseconds) const {
    if (!server_) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    ::kill(server_->pid(), SIGSTOP);
    std::this_thread::sleep_until(until);
    ::kill(server_->pid(), SIGCONT);
    if (room_ms_ < 0) return;
    static_cast<void>(pactl({"unload-module", "module-loopback"}, nullptr));
    std::vector<std::string> load = room_module();
    load.insert(load.begin(), "load-module");
    if (pactl(load, nullptr) == 0) room_at_70_percent();
  }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& scratch() const { return scratch_.path(); }

  // sound_check --loop against the server: `play` in, the capture blocks to `record`, the
  // layer's lines to `log`; `latency_ms` (when positive) the client streams' buffer
  // (PULSE_LATENCY_MSEC); `sound` the backend that reaches the server (alsa: through ALSA's
  // pulse PCM; pulse: on the server's own protocol). Its exit code.
  int sound_check(int generation, int seconds, const std::string& play, const std::string& record,
                  const std::string& log, bool echo_wish = true, int latency_ms = 0,
                  const std::string& sound = backend_under_test()) const {
    std::string command = "exec env HOME='" + home_ + "' XDG_RUNTIME_DIR='" + run_ +
                          "' PULSE_SERVER='unix:" + socket_ +
                          "' TB_SOUND=" + sound + " TB_OS_GENERATION=" + std::to_string(generation) +
                          " '" TB_BIN_DIR "/sound_check' --loop " + std::to_string(seconds) +
                          " --play '" + play + "' --record '" + record + "'";
    if (latency_ms > 0)
      command.insert(std::string("exec env ").size(),
                     "PULSE_LATENCY_MSEC=" + std::to_string(latency_ms) + " ");
    if (!echo_wish) command += " --echo-wish off";
    return oracle_tool_run({"sh", "-c", command + " 2> '" + log + "'"}, nullptr);
  }

  // The room (microphone::room): the sink whose monitor is the microphone. A near talker
  // played into it is heard beside the echo, as a person in the room is.
  static const char* room_sink() { return "tb_room"; }
  static const char* room_microphone() { return "tb_room.monitor"; }
  // A command of the server's client tools (pacat, parecord...) that reaches this server.
  std::vector<std::string> tool_command(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"env", "PULSE_SERVER=unix:" + socket_, "HOME=" + home_});
    return arguments;
  }

  // pactl against the server: its exit code, its output in `out`.
  int pactl(std::vector<std::string> arguments, std::string* out) const {
    arguments.insert(arguments.begin(), "pactl");
    return oracle_tool_run(tool_command(std::move(arguments)), out);
  }

  // What the room (microphone::room) holds now, in ms: the loopback's buffer and the room
  // sink's latency behind it, as the server reports them; -1 when it does not say.
  int room_latency_ms() const {
    std::string inputs;
    if (pactl({"list", "sink-inputs"}, &inputs) != 0) return -1;
    const size_t loopback = inputs.find("media.name = \"Loopback");
    if (loopback == std::string::npos) return -1;
    const size_t block = inputs.rfind("Sink Input #", loopback);
    auto usec = [&](const std::string& label) -> long {
      const size_t at = inputs.find(label, block == std::string::npos ? 0 : block);
      return at == std::string::npos || at > loopback
                 ? -1
                 : std::strtol(inputs.c_str() + at + label.size(), nullptr, 10);
    };
    const long buffer = usec("Buffer Latency: "), sink = usec("Sink Latency: ");
    return buffer < 0 || sink < 0 ? -1 : static_cast<int>((buffer + sink + 500) / 1000);
  }

 private:

  // The room's loopback, as loaded: the module and its arguments, and the same as one line.
  std::vector<std::string> room_module() const {
    return {"module-loopback", "source=tb_null.monitor", "sink=tb_room", "adjust_time=0",
            "latency_msec=" + std::to_string(room_ms_)};
  }
  std::string room_module_text() const {
    std::string text;
    for (const std::string& word : room_module()) text += (text.empty() ? "" : " ") + word;
    return text;
  }

  // The loopback's stream at 70%: a speaker heard across a room.
  void room_at_70_percent() const {
    std::string inputs;
    if (pactl({"list", "short", "sink-inputs"}, &inputs) != 0) return;
    for (const std::string& line : oracle_output_lines(inputs))
      if (line.find("module-loopback") != std::string::npos)
        static_cast<void>(pactl({"set-sink-input-volume", line.substr(0, line.find('\t')), "70%"}, nullptr));
  }

  scratch_directory scratch_;
  std::string run_, home_, socket_, skip_reason_;
  int room_ms_ = -1;  // microphone::room's latency; -1 without a room
  std::unique_ptr<ChildProcess> server_;
};
