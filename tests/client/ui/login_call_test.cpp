// The login window in a real run against tools/mcu_peer (echoing, mirroring): started with no
// address, the address typed into it and Enter place the call, and the window is closed once
// the call is up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/client/client_home.h"
#include "tests/client/mcu_peer_process.h"
#include "tests/support/child_process.h"

namespace {

TEST(LoginCall, TheTypedAddressAndEnterPlaceTheCallAndTheWindowClosesWhenItIsUp) {
  const std::string client_udp = free_udp_port();
  ASSERT_FALSE(client_udp.empty());
  std::unique_ptr<ChildProcess> mcu;
  const std::string port = start_mcu_peer(&mcu, {"--echo", "--mirror", "--hangup-after", "3000"},
                                          {"TB_PORT_MAP=5082=" + client_udp});
  ASSERT_FALSE(port.empty());
  ClientHome home("estimate_bandwidth = true\n");
  ChildProcess client(home.command(
      {}, {"TB_PORT_MAP=80=" + port + ",5082=" + client_udp,
           "TB_UI_SCRIPT=type @2001 demo@127.0.0.1 after CM_SET_STATE 0\n"
           "key @2001 Enter after CM_SET_STATE 100"}));
  const std::string output = client.read_all();
  EXPECT_EQ(client.wait(), 0) << output;
  const std::string log = home.log();
  size_t at = 0;
  for (const char* line :
       {"KLAV: Login Win: CM_SET_STATE 1", "KLAV: Remote address parsed as : \"demo@127.0.0.1\"",
        "KLAV: Login Win: CM_SET_STATE 2", "KLAV: Calling demo@127.0.0.1. Tx = ",
        "KLAV: Callback: Call connected", "KLAV: animation: WM_DESTROY",
        "ENDED ENDED ENDED ENDED ENDED"}) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
}

}  // namespace
