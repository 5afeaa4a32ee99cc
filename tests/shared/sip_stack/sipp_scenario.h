// tests/shared/sip_stack/sipp_scenario.h: runs one sipp scenario (Debian's
// sip-tester) against a UDP socket of the test, as the far end of a call to
// service "conf".
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

inline bool sipp_installed() { return std::system("command -v sipp >/dev/null 2>&1") == 0; }

// The sipp command that plays tests/data/sip_stack/<scenario> once from
// 127.0.0.1:<sipp_port> to 127.0.0.1:<our_port>, giving up after 15 s.
// `options` (an injection file, ...) follow the scenario.
inline std::vector<std::string> sipp_scenario_command(const std::string& scenario,
                                                      uint16_t sipp_port, uint16_t our_port,
                                                      const std::vector<std::string>& options = {}) {
  const std::string data = std::string(TB_SOURCE_DIR) + "/tests/data/sip_stack/";
  std::vector<std::string> command = {"sipp", "-sf", data + scenario};
  for (const std::string& option : options) command.push_back(option);
  for (const char* argument : {"-m", "1", "-i", "127.0.0.1", "-p"}) command.push_back(argument);
  command.push_back(std::to_string(sipp_port));
  command.push_back("127.0.0.1:" + std::to_string(our_port));
  for (const char* argument : {"-s", "conf", "-nostdin", "-timeout", "15s"})
    command.push_back(argument);
  return command;
}
