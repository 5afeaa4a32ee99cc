/*
 * Feeds parameter texts such as "|h264dec res=720x576;fps=25" to the Haivision parser and checks
 * the sizes, the flags and the logged warning. Each record goes through haivision_params_init
 * before it is parsed, because fields the text does not name keep their initial values. The table
 * covers accepted and refused texts, and separate tests cover the limit of eight sizes and the
 * initial values.
 */
#include "shared/sip_stack/haivision_params.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

// The sizes and fps25 are what the record holds afterwards even if the text is refused, so they
// need not be empty when valid is false.
struct HaivisionCase {
  const char* text;
  bool valid;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  bool fps25;
  const char* warning;  // "" for none
};

// Parsing stops at the first bad field and keeps what came before it. In
// "fps=25;fps=25;res=720x480" the second fps ends it, so fps25 is set but no size is read.
const HaivisionCase kCases[] = {
    {"|h264dec res=720x576,352x288;fps=25", true, {{720, 576}, {352, 288}}, true, ""},
    {"|h264dec fps=25", false, {}, true, "No valid resolutions found parsing Haivision parameters"},
    {"|h264dec res=352x480;widescreen=yes", true, {{352, 480}}, false, ""},
    {"|h264dec RES=720X480 ; FPS=29.97 ; Widescreen=no|next", true, {{720, 480}}, false, ""},
    {"|h264dec res=720x480,999x1", false, {{720, 480}}, false, "Invalid field in Haivision parameters"},
    {"|h264dec res:720x480", false, {}, false, "Haivision parameter 'res' field name invalid"},
    {"|h264dec res=720x480;res=352x288", false, {{720, 480}}, false,
     "Multiple resolution fields found in Haivision parameters"},
    {"|h264dec res=720x480;fps 25", false, {{720, 480}}, false,
     "Haivision parameter 'fps' field name invalid"},
    {"|h264dec res=720x480;fps=30", false, {{720, 480}}, false,
     "Haivision parameter 'fps' value invalid"},
    {"|h264dec fps=25;fps=25;res=720x480", false, {}, true,
     "Multiple fps fields found in Haivision parameters"},
    {"|h264dec res=720x480;widescreen=maybe", false, {{720, 480}}, false,
     "Haivision parameter 'widescreen' value invalid"},
    {"|h264dec widescreen yes", false, {}, false, "Haivision parameter 'widescreen' field name invalid"},
    {"|h264dec widescreen=no;widescreen=yes", false, {}, false,
     "Multiple widescreen fields found in Haivision parameters"},
    {"|h264dec", false, {}, false, "No valid resolutions found parsing Haivision parameters"},
    {"|h26", false, {}, false, ""},
};

TEST(HaivisionParams, parameter_table) {
  for (const HaivisionCase& c : kCases) {
    SCOPED_TRACE(c.text);
    // A new capture for each row keeps an earlier row's warning from satisfying this one.
    SipLogCapture log;
    HaivisionParams record;
    haivision_params_init(&record);
    parse_haivision_params(&record, c.text);
    EXPECT_EQ(record.valid, c.valid);
    // Must be an ASSERT, because the loop below indexes the expected sizes by the record's count.
    ASSERT_EQ(record.count, c.sizes.size());
    for (uint32_t i = 0; i < record.count; ++i) {
      EXPECT_EQ(record.widths[i], c.sizes[i].first);
      EXPECT_EQ(record.heights[i], c.sizes[i].second);
    }
    EXPECT_EQ(record.fps25, c.fps25);
    EXPECT_EQ(record.widescreen, 1u);
    if (c.warning[0] != '\0')
      EXPECT_TRUE(log.contains(log_level_warning, c.warning));
    else
      EXPECT_TRUE(log.all().empty());
  }
}

TEST(HaivisionParams, at_most_eight_sizes_are_read) {
  std::string text = "|h264dec res=";
  for (int i = 0; i < 10; ++i) text += i ? ",352x288" : "720x576";
  HaivisionParams record;
  haivision_params_init(&record);
  parse_haivision_params(&record, text.c_str());
  EXPECT_EQ(record.count, 8u);
  EXPECT_EQ(record.widths[0], 720u);
  EXPECT_EQ(record.heights[7], 288u);
  // The sizes not read are what ends the fields.
  EXPECT_FALSE(record.valid);
}

TEST(HaivisionParams, init_values) {
  HaivisionParams record;
  // Every field first gets a value other than its initial one, so a field that init forgets is
  // noticed.
  record.valid = true;
  record.count = 3;
  record.fps25 = true;
  record.widescreen = 0;
  haivision_params_init(&record);
  EXPECT_FALSE(record.valid);
  EXPECT_EQ(record.count, 0u);
  EXPECT_FALSE(record.fps25);
  EXPECT_EQ(record.widescreen, 1u);
}

}  // namespace
