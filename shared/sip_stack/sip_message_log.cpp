#include "shared/sip_stack/sip_message_log.h"

void messageLogLabel(SipMessageLogRecord* record, const char* summary) {
  size_t length = 0;
  for (; summary != nullptr && summary[length] != '\0' && length + 1 < sip_log_label_bytes;
       ++length) {
    // ASCII only: the label is for file names and must not depend on the locale.
    char c = summary[length];
    bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    record->label[length] = alphanumeric ? c : '_';
  }
  record->label[length] = '\0';
}
