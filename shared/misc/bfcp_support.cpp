/*
 * Clears and copies the plain record of a call's floor-control peer and answers the port query
 * with 0, whatever the address.
 */
#include "shared/misc/bfcp_support.h"

void bfcp_participant_info_clear(bfcp_participant_info* info) {
  *info = bfcp_participant_info{};
}

void bfcp_participant_info_copy(bfcp_participant_info* destination,
                                const bfcp_participant_info* source) {
  // Copied member by member, so a field added to the record needs a line here too.
  destination->address = source->address;
  destination->port = source->port;
  destination->connect = source->connect;
  destination->conference_id = source->conference_id;
  destination->floor_id = source->floor_id;
  destination->user_id = source->user_id;
  destination->peer_kind = source->peer_kind;
}

uint16_t bfcp_get_port(uint32_t /*local_address*/) {
  // No floor-control server is started in this program.
  return 0;
}
