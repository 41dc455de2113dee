/*
 * Tests the bridge model's pure functions: command parsing against a mask of the cameras that are
 * switched on, JSON escaping, the building of texts, the topics, payloads and retain flags of the
 * outgoing messages, and the discovery records. Most tests are tables of input and expected
 * output, checked in a loop, so a new case is one more row. The parser is always given the prefix
 * "dv", and the main table uses the camera mask 0b1011.
 */
#include "mqttbridge/bridge_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mq = dv::mqtt;

namespace {

// One row of the command table. For a refused command, kind must be kNone and number is -1 and
// never compared.
struct CommandCase {
  const char* topic;
  std::string payload;
  bool ok;
  mq::Command::Kind kind;
  // For record commands this is checked against out.camera, for text commands against out.stream.
  int number;  // camera or stream
};

// The mask 0b1011 switches on cameras 0, 1 and 3. That is why camera 2 is refused although its
// number is in range, while camera 3 is accepted. Text payloads must be 1 to 255 bytes of valid
// UTF-8 with no newline. They are taken as data as they are, so "$(reboot)" passes unchanged.
TEST(ParseCommand, AcceptsOnlyWellFormedCommands) {
  const std::vector<CommandCase> cases = {
      {"dv/command/camera/0/record", "ON", true, mq::Command::kRecord, 0},
      {"dv/command/camera/3/record", "OFF", true, mq::Command::kRecord, 3},
      {"dv/command/camera/2/record", "ON", false, mq::Command::kNone, -1},  // camera off
      {"dv/command/camera/4/record", "ON", false, mq::Command::kNone, -1},
      {"dv/command/camera/01/record", "ON", false, mq::Command::kNone, -1},
      {"dv/command/camera/-1/record", "ON", false, mq::Command::kNone, -1},
      {"dv/command/camera/0/record/x", "ON", false, mq::Command::kNone, -1},
      {"dv/command/camera/0/record", "on", false, mq::Command::kNone, -1},
      {"dv/command/camera/0/record", "ON ", false, mq::Command::kNone, -1},
      {"dv/command/camera/0/record", "{\"state\":\"ON\"}", false, mq::Command::kNone, -1},
      {"dv/command/camera/0/record", std::string("ON\0", 3), false, mq::Command::kNone, -1},
      {"dv/command/text/200", "Garage door open", true, mq::Command::kText, 200},
      {"dv/command/text/255",
       "K\xC3\xBC"
       "che",
       true, mq::Command::kText, 255},
      {"dv/command/text/1", "x", false, mq::Command::kNone, -1},   // video stream
      {"dv/command/text/16", "x", false, mq::Command::kNone, -1},  // audio stream
      {"dv/command/text/256", "x", false, mq::Command::kNone, -1},
      {"dv/command/text/200", "", false, mq::Command::kNone, -1},
      {"dv/command/text/200", std::string(256, 'a'), false, mq::Command::kNone, -1},
      {"dv/command/text/200", std::string(255, 'a'), true, mq::Command::kText, 200},
      {"dv/command/text/200", "a\nb", false, mq::Command::kNone, -1},
      {"dv/command/text/200", "\xC3", false, mq::Command::kNone, -1},
      {"dv/command/text/200", "\xED\xA0\x80", false, mq::Command::kNone, -1},  // surrogate
      {"dv/command/text/200", "$(reboot)", true, mq::Command::kText, 200},     // data only
      {"dv/command/reboot", "", false, mq::Command::kNone, -1},
      {"other/command/text/200", "x", false, mq::Command::kNone, -1},
      {"dv/command/", "x", false, mq::Command::kNone, -1},
  };
  for (const CommandCase& c : cases) {
    // printable() is used on the payload so that rows holding NUL, invalid UTF-8 or 256 bytes
    // still give a readable trace.
    SCOPED_TRACE(c.topic + std::string(" / ") + mq::printable(c.payload));
    mq::Command out;
    std::string why;
    bool ok =
        mq::parse_command("dv", c.topic, c.payload.data(), c.payload.size(), 0b1011, &out, &why);
    EXPECT_EQ(ok, c.ok) << why;
    // The kind is compared on refusals too, so the parser must leave out.kind at kNone when it
    // fails.
    EXPECT_EQ(out.kind, c.kind);
    if (!ok) {
      // Every refusal must fill in a reason, because the bridge logs it.
      EXPECT_FALSE(why.empty());
    }
    if (ok && c.kind == mq::Command::kRecord) {
      EXPECT_EQ(out.camera, c.number);
    }
    if (ok && c.kind == mq::Command::kText) {
      EXPECT_EQ(out.stream, c.number);
      EXPECT_EQ(out.text, c.payload);
    }
  }
}

// A null payload with a nonzero length must be refused rather than read. The mask 0xF switches on
// all four cameras, so nothing else can cause the refusal.
TEST(ParseCommand, NullPayloadIsRefused) {
  mq::Command out;
  std::string why;
  EXPECT_FALSE(mq::parse_command("dv", "dv/command/text/200", nullptr, 5, 0xF, &out, &why));
}

TEST(JsonEscape, KeepsJsonValidForAnyBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {std::string("\x01\n\x7f", 3), "\\u0001\\u000a\\u007f"},
      {"K\xC3\xBC"
       "che",
       "K\xC3\xBC"
       "che"},
      {"\xFF"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mq::json_escape(in), want);
}

TEST(Texts, BuiltAsTheirProducersBuildThem) {
  // format_number fills only the first %d, so "%d and %d" with 1 gives "1 and %d". The result is
  // cut to 64 bytes, so 70 'x' give 64.
  EXPECT_EQ(mq::format_number("Camera %d off", 2), "Camera 2 off");
  EXPECT_EQ(mq::format_number("%d and %d", 1), "1 and %d");
  EXPECT_EQ(mq::format_number(std::string(70, 'x'), 1).size(), 64u);
  EXPECT_EQ(mq::format_name("%s - activating", "Door"), "Door - activating");
  // In format_name, "%%" becomes "%" and a lone trailing "%" is kept as it is.
  EXPECT_EQ(mq::format_name("100%% %s%", "a"), "100% a%");
  const uint8_t unterminated[] = {'a', 'b', 'c'};
  // payload_text stops at the first NUL. Without a NUL it takes all the given bytes.
  EXPECT_EQ(mq::payload_text(unterminated, 3), "abc");
  const uint8_t terminated[] = {'a', 0, 'c'};
  EXPECT_EQ(mq::payload_text(terminated, 3), "a");
}

// State messages are retained. A posted text is the only one here that is not. recorder_state
// leaves out the reason when recording is true.
TEST(Messages, TopicsAndPayloads) {
  const std::vector<std::pair<mq::Message, mq::Message>> cases = {
      {mq::availability("p", false), {"p/availability", "offline", true}},
      {mq::motion("p", 1, true, 42),
       {"p/camera/1/motion", "{\"state\":\"on\",\"level\":42}", true}},
      {mq::signal("p", 3, false), {"p/camera/3/signal", "{\"state\":\"lost\"}", true}},
      {mq::recording("p", 0, mq::Recording::kEvent),
       {"p/camera/0/recording", "{\"state\":\"event\"}", true}},
      {mq::recorder_state("p", true, "ignored"), {"p/recorder", "{\"state\":\"recording\"}", true}},
      {mq::recorder_state("p", false, "no place at the hub"),
       {"p/recorder", "{\"state\":\"not recording\",\"reason\":\"no place at the hub\"}", true}},
      {mq::alarm_input("p", 4, true), {"p/alarm/4/state", "{\"state\":\"on\"}", true}},
      {mq::general_event("p", false), {"p/event/state", "{\"state\":\"off\"}", true}},
      {mq::sound("p", 1, false, 0), {"p/audio/1/sound", "{\"state\":\"off\",\"level\":0}", true}},
      {mq::text_posted("p", 200, "a\"b"),
       {"p/text/200", "{\"stream\":200,\"text\":\"a\\\"b\"}", false}},
      {mq::system_info("p", 10, 20, "0000002a"),
       {"p/system", "{\"disc_free_mb\":10,\"disc_total_mb\":20,\"set\":\"0000002a\"}", true}},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got.topic, want.topic);
    EXPECT_EQ(got.payload, want.payload);
    EXPECT_EQ(got.retain, want.retain);
  }
}

TEST(Discovery, NamesOurTopicsAndRemovesWithEmptyPayloads) {
  const std::string url = "http://h/cgi-bin/snapget?camera=%d&width=352&height=288&quality=75";
  mq::DiscoveryNames n{"p", "homeassistant", "nvr", url};
  // With a snapshot URL, camera 2 yields four messages: the motion config first, the recording
  // config at index 2, and an info message last, whose URL has %d replaced by the camera number.
  std::vector<mq::Message> on = mq::camera_discovery(n, 2, true);
  ASSERT_EQ(on.size(), 4u);
  EXPECT_EQ(on[0].topic, "homeassistant/binary_sensor/nvr/camera2_motion/config");
  EXPECT_NE(on[0].payload.find("\"state_topic\":\"p/camera/2/motion\""), std::string::npos);
  EXPECT_NE(on[0].payload.find("\"availability_topic\":\"p/availability\""), std::string::npos);
  EXPECT_EQ(on[2].topic, "homeassistant/sensor/nvr/camera2_recording/config");
  EXPECT_EQ(on[3].topic, "p/camera/2/info");
  EXPECT_EQ(on[3].payload,
            "{\"snapshot_url\":\"http://h/cgi-bin/snapget?camera=2&width=352&height=288&"
            "quality=75\"}");
  // Removal gives the same topics with empty payloads. An empty payload clears a retained record
  // at the broker.
  std::vector<mq::Message> off = mq::camera_discovery(n, 2, false);
  ASSERT_EQ(off.size(), on.size());
  for (size_t i = 0; i < off.size(); ++i) {
    EXPECT_EQ(off[i].topic, on[i].topic);
    EXPECT_TRUE(off[i].payload.empty());
  }
  // Without a snapshot URL there is no info message, so three are left.
  n.snapshot_url.clear();
  EXPECT_EQ(mq::camera_discovery(n, 0, true).size(), 3u);
  // With images on, the fourth message is a camera record that points at the image topic and has
  // no state_topic.
  n.images = true;
  std::vector<mq::Message> with_image = mq::camera_discovery(n, 1, true);
  ASSERT_EQ(with_image.size(), 4u);
  EXPECT_EQ(with_image[3].topic, "homeassistant/camera/nvr/camera1/config");
  EXPECT_NE(with_image[3].payload.find("\"topic\":\"p/camera/1/image\""), std::string::npos);
  EXPECT_EQ(with_image[3].payload.find("state_topic"), std::string::npos);
  EXPECT_EQ(mq::device_discovery(n).size(), 8u);
}

}  // namespace
