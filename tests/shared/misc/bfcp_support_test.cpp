#include "shared/misc/bfcp_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bfcp_participant_info sample() {
  bfcp_participant_info info;
  std::memset(&info, 0, sizeof info);
  info.address = 0xC0A80A01;
  info.port = 5070;
  info.connect = 1;
  info.conference_id = 0x01020304;
  info.floor_id = 2;
  info.user_id = 0xBEEF;
  info.peer_kind = 1;
  return info;
}

TEST(BfcpParticipantInfo, ClearGivesARecordWithoutFloorControl) {
  bfcp_participant_info info = sample();
  bfcp_participant_info_clear(&info);
  EXPECT_EQ(info.address, 0u);
  EXPECT_EQ(info.port, 0);
  EXPECT_EQ(info.connect, 0);
  EXPECT_EQ(info.conference_id, 0u);  // no floor-control section is written for it
  EXPECT_EQ(info.floor_id, 0);
  EXPECT_EQ(info.user_id, 0);
  EXPECT_EQ(info.peer_kind, 0);
}

TEST(BfcpParticipantInfo, CopyCarriesEveryField) {
  const bfcp_participant_info source = sample();
  bfcp_participant_info copy;
  std::memset(&copy, 0, sizeof copy);
  bfcp_participant_info_copy(&copy, &source);
  EXPECT_EQ(std::memcmp(&copy, &source, sizeof copy), 0);
}

TEST(BfcpParticipantInfo, PortIsZeroWhileNoServerRuns) {
  for (uint32_t address : {0u, 0x7F000001u, 0xC0A80A01u, 0xFFFFFFFFu})
    EXPECT_EQ(bfcp_get_port(address), 0) << address;
}

}  // namespace
