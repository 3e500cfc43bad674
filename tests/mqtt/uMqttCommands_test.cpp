// Commands from the broker as /set.xml parameters for the module the picture shows, and
// the JSON that answers them.
#include "mqtt/uMqttCommands.h"

#include <gtest/gtest.h>

#include "MqttBridgeRig.h"
#include "MqttPicture.h"

using namespace tarvo::mqtt;
using tarvo::core::TXMLCommandParams;

namespace {

// Joins the pairs as key=value with & between them, in the map's key order, so equal maps give
// equal text and a failed comparison is readable. An empty map gives an empty string.
std::string Text(const TXMLCommandParams& p) {
  std::string s;
  for (const auto& [k, v] : p) s += (s.empty() ? "" : "&") + k + "=" + v;
  return s;
}

TEST(MqttCommands, TheCommandPathsParametersOrTheReason) {
  // Four inputs and three outputs set the limits the rows probe: counter 4 and output 3 exist,
  // counter 5 and output 4 are refused.
  tarvo::core::TModulePicture p = TestPicture(4, 3);
  // The array counts from 0 and the topics from 1, so this is output 2, whose toggle has to become
  // type=r.
  p.Outputs[1] = true;
  auto& c = EditConfiguration(p);
  c.Outputs[2].PulseMode = true;
  c.Outputs[2].PulseBit0Inverted = true;  // rests on: its pulse goes off
  const TMqttTopics topics("b");
  struct TCase {
    const char* Topic;
    const char* Payload;
    const char* Params;  // empty: refused
    // A fragment looked for inside the reason, so the rest of the wording may change; not looked
    // at for accepted rows.
    const char* Reason;
  } cases[] = {
      {"b/output/1/set", "ON", "type=s&id=1", ""},
      {"b/output/1/set", " off\n", "type=r&id=1", ""},
      {"b/output/2/set", "toggle", "type=r&id=2", ""},  // output 2 is on
      {"b/output/1/set", "TOGGLE", "type=s&id=1", ""},
      {"b/output/1/set", "1", "", "ON, OFF or TOGGLE"},
      {"b/output/4/set", "ON", "", "no output 4"},
      {"b/output/1/pulse", "", "type=p&id=1", ""},
      {"b/output/1/pulse", "PRESS", "type=p&id=1", ""},
      {"b/output/1/pulse", "25", "id=1&len=25&pt=1&type=p", ""},
      {"b/output/3/pulse", "255", "id=3&len=255&pt=0&type=p", ""},
      {"b/output/1/pulse", "0", "", "from 1 to 255"},
      {"b/output/1/pulse", "2.5", "", "from 1 to 255"},
      {"b/counter/4/reset", "PRESS", "type=c&id=4", ""},
      {"b/counter/5/reset", "", "", "no counter 5"},
      {"b/outputs/set", "ON", "type=S", ""},
      {"b/outputs/set", "off", "type=R", ""},
      {"b/outputs/set", "TOGGLE", "", "ON or OFF"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(k.Topic) + " " + k.Payload);
    TMqttCommand cmd;
    cmd.Topic = topics.ParseCommand(k.Topic);
    cmd.Payload = k.Payload;
    TXMLCommandParams params;
    std::string reason;
    const bool ok = CommandParams(cmd, p, "online", params, reason);
    EXPECT_EQ(ok, k.Params[0] != '\0');
    if (ok) {
      // The map keeps its keys sorted; compare as a set of pairs.
      TXMLCommandParams want;
      std::string s = k.Params;
      // Splits at each &; when none is left, min turns npos into the end of the text. For
      // "type=s&id=1" (11 characters) the items start at 0 and 7, then at becomes 12 and the loop
      // ends.
      for (std::size_t at = 0; at <= s.size();) {
        const std::size_t amp = std::min(s.find('&', at), s.size());
        const std::string item = s.substr(at, amp - at);
        want.insert({item.substr(0, item.find('=')), item.substr(item.find('=') + 1)});
        at = amp + 1;
      }
      EXPECT_EQ(Text(params), Text(want));
    } else {
      EXPECT_NE(reason.find(k.Reason), std::string::npos) << reason;
    }
  }
}

TEST(MqttCommands, NothingGoesToAModuleThatIsNotOnline) {
  const TMqttTopics topics("b");
  TMqttCommand cmd;
  cmd.Topic = topics.ParseCommand("b/output/1/set");
  cmd.Payload = "ON";
  TXMLCommandParams params;
  std::string reason;
  // The first row of the table above has this command accepted for "online"; each of these link
  // states has to refuse it and say why.
  for (const char* link : {"offline", "connecting", "lost", "no-answer", "proxy"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(CommandParams(cmd, TestPicture(), link, params, reason));
    EXPECT_NE(reason.find("not online"), std::string::npos);
  }
  // The link is passed as online from here on, so this refusal comes from the picture.
  tarvo::core::TModulePicture invalid = TestPicture();
  invalid.Valid = false;
  EXPECT_FALSE(CommandParams(cmd, invalid, "online", params, reason));
  // TOGGLE needs a confirmed state.
  tarvo::core::TModulePicture stale = TestPicture();
  stale.OutputErrors = 3;
  // TOGGLE becomes type=s or type=r depending on the output's present state, so it cannot be
  // resolved while that state is in doubt.
  cmd.Payload = "TOGGLE";
  EXPECT_FALSE(CommandParams(cmd, stale, "online", params, reason));
  EXPECT_NE(reason.find("not known"), std::string::npos);
}

TEST(MqttCommands, AnswersAreJsonWhateverThePayload) {
  TMqttCommand cmd;
  cmd.Topic = TMqttTopics("b").ParseCommand("b/output/1/set");
  // A quote, a backslash, a control byte and a byte that is not valid UTF-8, then padding to 106
  // bytes, to exercise both the escaping and the length limit below.
  cmd.Payload = std::string("O\"N\\\x01\xff") + std::string(100, 'x');
  ptree e, r;
  ASSERT_TRUE(ParseJson(CommandErrorJson(cmd, "a \"quoted\" reason", 42), e)) << CommandErrorJson(cmd, "r", 42);
  EXPECT_EQ(e.get("command", ""), "output/1/set");
  EXPECT_EQ(e.get("reason", ""), "a \"quoted\" reason");
  EXPECT_EQ(e.get("time", ""), "42");
  EXPECT_LE(e.get("payload", "").size(), 70u);
  ASSERT_TRUE(ParseJson(CommandResultJson(cmd, false, "why"), r));
  EXPECT_EQ(r.get("done", ""), "false");
  EXPECT_EQ(r.get("reason", ""), "why");
}

}  // namespace
